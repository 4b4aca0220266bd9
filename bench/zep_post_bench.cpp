// In-process ZepPost throughput between two applications and post-to-handler
// latency. Run by hand: build/bin/zep_post_bench
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/clock.h"
#include "platform/sem.h"
#include "zep/zep.h"

namespace {

constexpr u16 EV_LOAD = 1000;
constexpr u16 EV_PING = 1001;
constexpr u16 APP_SRC = 200, APP_DST = 201;

// Uses the monotonic clock, as tv_sec*1000000000 + tv_nsec, so stamps taken in the sender and the
// receiver are comparable.
u64 NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
}

// Shared by the main thread, the CSource task and the CSink task.
struct Shared {
    // Atomic because the sink task increments it while the main thread resets it between runs.
    std::atomic<u64> received{0};
    plat::Semaphore done{0, 1};
    u64 target = 0;
    std::vector<u64> latencies;  // written by the receiver task only
    plat::Semaphore pong{0, 1};
} g;

// Receiver: counts load messages; for pings, measures the time since the stamp in the content.
class CSink : public CInstance {
    // A ping's content is the main thread's NowNs stamp; the latency is the receive time minus
    // that stamp.
    void InstanceEntry(const CMessage* m) override {
        if (m->event == EV_PING) {
            u64 sent;
            std::memcpy(&sent, m->content, sizeof sent);
            g.latencies.push_back(NowNs() - sent);
            g.pong.Give();
            return;
        }
        // The equality test gives done exactly once per run, at the target-th load message.
        if (++g.received == g.target) g.done.Give();
    }
};

// Sender: on a start message, posts `count` messages of `size` bytes from inside its handler.
struct TStart {
    u32 count;
    u32 size;
};
class CSource : public CInstance {
    void InstanceEntry(const CMessage* m) override {
        TStart s;
        std::memcpy(&s, m->content, sizeof s);
        // With size 0 the buffer still holds one byte, but the post sends a null pointer with
        // length 0.
        std::vector<u8> buf(s.size ? s.size : 1, 0x5A);
        for (u32 i = 0; i < s.count; ++i) {
            // The destination may be full for a moment: retry a dropped post.
            while (post(ZEP_IID(APP_DST, 1), EV_LOAD, s.size ? buf.data() : nullptr, static_cast<u16>(s.size)) != 0) {
                // Yields so the receiver task can drain its queue before the retry.
                sched_yield();
            }
        }
    }
};

zTemplate<CSource, 1> g_src;
zTemplate<CSink, 1> g_dst;

// One TStart to the source starts the run; every load post happens inside CSource's handler, and
// the timer stops when the sink gives done.
void Throughput(const char* label, u32 size, u32 count) {
    g.received = 0;
    g.target = count;
    TStart s{count, size};
    u64 t0 = NowNs();
    // CSource ignores the event and reads the content as a TStart.
    ZepPost(ZEP_IID(APP_SRC, 1), EV_LOAD, &s, sizeof s);
    g.done.Take();
    double secs = static_cast<double>(NowNs() - t0) / 1e9;
    std::printf("%-10s %8u msgs  %8.3f s  %10.0f msg/s  %8.1f MiB/s\n", label, count, secs, count / secs,
                count * static_cast<double>(size) / secs / (1 << 20));
}

// Each ping waits for its pong before the next, so every ping finds the receiver idle.
void Latency(u32 rounds) {
    g.latencies.clear();
    g.latencies.reserve(rounds);
    for (u32 i = 0; i < rounds; ++i) {
        u64 now = NowNs();
        ZepPost(ZEP_IID(APP_DST, 1), EV_PING, &now, sizeof now);
        g.pong.Take();
    }
    std::sort(g.latencies.begin(), g.latencies.end());
    // The index is floor(p*(n-1)), so p = 1.0 is the maximum; for 20000 rounds, p99 is element
    // 19799.
    auto pct = [&](double p) { return g.latencies[static_cast<size_t>(p * (g.latencies.size() - 1))] / 1000.0; };
    std::printf("latency    %u posts one at a time: median %.1f us, p99 %.1f us, max %.1f us\n", rounds, pct(0.5),
                pct(0.99), pct(1.0));
}

}  // namespace

int main() {
    ZepMemPoolInit(nullptr, ZepGlobalMemPool());
    ZepLogSettings().globalScrnLogLevel = 0;  // drops under load are retried, not printed
    // Because of the short-circuit, the destination is not created when the source fails.
    if (g_src.CreateApp("benchsrc", APP_SRC, 80, 1000) || g_dst.CreateApp("benchdst", APP_DST, 80, 4096)) {
        std::fprintf(stderr, "cannot create the applications\n");
        return 1;
    }
    std::printf("ZepPost between two applications (one sender task, one receiver task)\n");
    // Two repetitions, so the second shows figures after warm-up.
    for (int rep = 0; rep < 2; ++rep) {
        Throughput("empty", 0, 1000000);
        Throughput("1 KiB", 1024, 1000000);
        Throughput("48 KiB", 49152, 100000);
    }
    Latency(20000);
    std::printf("receiver dropped %u posts (retried by the sender)\n", g_dst.msgdropped);
    // Sends ZEP_QUIT to each application, then polls every 10 ms until both are gone.
    ZepPostMsg(ZEP_IID(APP_SRC, 1), ZEP_QUIT, nullptr, 0, 0, ZEP_IID(0, CInstance::ALIAS), 0, FALSE, 0);
    ZepPostMsg(ZEP_IID(APP_DST, 1), ZEP_QUIT, nullptr, 0, 0, ZEP_IID(0, CInstance::ALIAS), 0, FALSE, 0);
    while (ZepGetApp(APP_SRC) || ZepGetApp(APP_DST)) plat::SleepMs(10);
    return 0;
}
