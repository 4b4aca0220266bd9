// Node messages between two processes on loopback: round trip (median, p99)
// and one-way throughput for 1 KiB and 48 KiB contents, compressible and not.
// Run by hand from the build folder: bin/zep_node_bench
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/module.h"
#include "testing/child.h"
#include "zep/zep.h"
#include "zep/zepnode.h"

namespace {

// PEER_APP is the application addressed on the peer process; MY_APP is this process's collecting
// application, named as the sender of each post so that answers come back to it.
constexpr u16 PEER_APP = 50, MY_APP = 60;
// RoundTrip waits for one answer to each EV_ECHO; Throughput sends a run of EV_COUNT messages and
// then one EV_TALLY, and waits for one answer.
constexpr u16 EV_ECHO = 1000, EV_COUNT = 2001, EV_TALLY = 2002;

// Shared by the task that runs CCollect and the main thread: mu guards both counters, and cv wakes
// WaitAnswers.
struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;
    // Cumulative count of every message CCollect receives, whatever its event; callers take a
    // snapshot and wait for it to grow.
    u32 answers = 0;
    // Raw 4-byte copy of the last EV_TALLY content, in host byte order.
    u32 tally = 0;
} g_box;

class CCollect : public CInstance {
    void InstanceEntry(const CMessage* m) override {
        std::lock_guard<std::mutex> lk(g_box.mu);
        // Only an EV_TALLY of exactly 4 bytes updates tally; any other message still counts as an
        // answer and leaves tally as it was.
        if (m->event == EV_TALLY && m->length == 4) std::memcpy(&g_box.tally, m->content, 4);
        ++g_box.answers;
        g_box.cv.notify_all();
    }
};
zTemplate<CCollect, 1> g_app;

// The predicate form returns at once when the answer came before the wait, and it ignores spurious
// wakeups.
void WaitAnswers(u32 n) {
    std::unique_lock<std::mutex> lk(g_box.mu);
    g_box.cv.wait(lk, [&] { return g_box.answers >= n; });
}

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

int Post(u32 node, u16 ev, const std::string& s) {
    // The content length goes out as u16, so 49152 bytes fit.
    return ZepPost(ZEP_IID(PEER_APP, 1), ev, s.data(), static_cast<u16>(s.size()), node, ZEP_IID(MY_APP, 1));
}

void RoundTrip(u32 node, u32 rounds) {
    std::vector<double> us;
    us.reserve(rounds);
    const std::string payload(64, 'p');
    for (u32 i = 0; i < rounds; ++i) {
        u32 before;
        {
            std::lock_guard<std::mutex> lk(g_box.mu);
            // The snapshot is taken before the post, so an answer that arrives before WaitAnswers
            // starts is still counted.
            before = g_box.answers;
        }
        u64 t0 = NowNs();
        Post(node, EV_ECHO, payload);
        WaitAnswers(before + 1);
        us.push_back((NowNs() - t0) / 1000.0);
    }
    // For 20000 rounds, the median is element 10000 and p99 is element floor(0.99*19999) = 19799.
    std::sort(us.begin(), us.end());
    std::printf("round trip, 64 B, %u rounds: median %.1f us, p99 %.1f us\n", rounds, us[us.size() / 2],
                us[static_cast<size_t>(0.99 * (us.size() - 1))]);
}

void Throughput(u32 node, const char* label, const std::string& content, u32 count) {
    u32 before;
    {
        std::lock_guard<std::mutex> lk(g_box.mu);
        before = g_box.answers;
    }
    // The timed span covers every post plus the answer to the closing EV_TALLY.
    u64 t0 = NowNs();
    for (u32 i = 0; i < count; ++i) Post(node, EV_COUNT, content);
    Post(node, EV_TALLY, "");
    WaitAnswers(before + 1);
    double secs = (NowNs() - t0) / 1e9;
    // MiB/s is count*size/secs/1048576; for example, 200000 messages of 1024 bytes in 2 s give
    // 97.7 MiB/s.
    std::printf("%-28s %7u msgs %7.3f s %9.0f msg/s %8.1f MiB/s (peer counted %u)\n", label, count, secs, count / secs,
                count * static_cast<double>(content.size()) / secs / (1 << 20), g_box.tally);
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string peer = plat::ProgramFolder() + "zep_node_peer";
    rig::TChildSpec spec;
    spec.argv = {peer};
    spec.pipeIn = spec.pipeOut = true;  // the peer ends when its input closes
    rig::Child c;
    if (!c.Start(spec)) {
        std::fprintf(stderr, "cannot start %s\n", peer.c_str());
        return 1;
    }
    std::string line;
    unsigned port = 0;
    // Reads the peer's output line by line until the first "port N" line; if the output ends
    // first, port stays 0.
    while (c.ReadLine(&line, 60000))
        if (std::sscanf(line.c_str(), "port %u", &port) == 1) break;

    if (!ZepInit(FALSE) || g_app.CreateApp("bench", MY_APP, 80, 4000) != 0) return 1;
    // The loopback address is passed in network byte order through htonl.
    u32 node = ZepConnectTcpNode(htonl(INADDR_LOOPBACK), static_cast<u16>(port), 0, 0);
    if (!node) return 1;
    while (!ZepNodeCompressOn(node)) plat::SleepMs(1);

    // The 1000 warm-up rounds are printed but are separate from the 20000-round measurement.
    RoundTrip(node, 1000);  // warm-up
    RoundTrip(node, 20000);
    // The fixed seed gives the same random contents on every run.
    std::mt19937 rng(7);
    auto randomBytes = [&](size_t len) {
        std::string s(len, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    };
    Throughput(node, "1 KiB, compressible", std::string(1024, 'a'), 200000);
    Throughput(node, "1 KiB, random (uncompressed)", randomBytes(1024), 200000);
    Throughput(node, "48 KiB, compressible", std::string(49152, 'a'), 20000);
    Throughput(node, "48 KiB, random (uncompressed)", randomBytes(49152), 20000);

    ZepQuit();
    // Closing the peer's input ends it, and Wait then reaps it.
    c.CloseIn();
    c.Wait();
    return 0;
}
