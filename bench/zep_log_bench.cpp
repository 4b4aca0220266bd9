// Log and timer figures. Run by hand: build/bin/zep_log_bench [lines]
//  - lines per second through the log task into the run log file, beside a
//    caller that writes and flushes each line itself (what the queue saves);
//  - how long one ZepLog call holds its caller (median, 99th percentile);
//  - expiry jitter of 1000 timers against their 100 ms tick boundary.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/sem.h"
#include "zep/zep.h"
#include "zepinternal.h"

namespace {

u64 NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
}

double Pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

TZepLogStats Stats() {
    TZepLogStats s;
    ZepLogGetStats(&s);
    return s;
}

// Keeps the producer below the queue limit so that nothing is dropped.
void Pace() {
    for (;;) {
        TZepLogStats s = Stats();
        if (s.msgIncome - s.msgProcessed < 1800) return;
        sched_yield();
    }
}

const char kLine[] = "bench line %08d: the quick brown fox jumps over the lazy dog 0123456789\n";

void LogThroughput(const std::string& dir, int lines) {
    ZepOpenLogFileEx("bench", dir.c_str(), 10240, 5);
    ZepLogSettings().globalScrnLogLevel = 0;  // file only
    const TZepLogStats s0 = Stats();
    const u64 t0 = NowNs();
    for (int i = 0; i < lines; ++i) {
        if ((i & 63) == 0) Pace();
        ZepLog(1, kLine, i);
    }
    ZepLogWaitIdle(60000);
    const double secs = static_cast<double>(NowNs() - t0) / 1e9;
    const TZepLogStats s1 = Stats();
    ZepCloseLogFile();
    std::printf("log to file:   %.0f lines/s through ZepLogTask (%u lines written, %u dropped)\n",
                (s1.fileLogNum - s0.fileLogNum) / secs, s1.fileLogNum - s0.fileLogNum, s1.msgDropped - s0.msgDropped);

    // The same lines written and flushed by the caller itself.
    const std::string path = dir + "direct.log";
    std::FILE* f = std::fopen(path.c_str(), "a+");
    const u64 t1 = NowNs();
    char buf[200];
    for (int i = 0; i < lines; ++i) {
        int n = std::snprintf(buf, sizeof buf, kLine, i);
        std::fwrite(buf, 1, static_cast<size_t>(n), f);
        std::fflush(f);
    }
    const double dsecs = static_cast<double>(NowNs() - t1) / 1e9;
    std::fclose(f);
    ::unlink(path.c_str());
    std::printf("  beside: caller fwrite+fflush per line: %.0f lines/s\n", lines / dsecs);
}

void CallerBlockTime(const std::string& dir) {
    ZepOpenLogFileEx("bench", dir.c_str(), 10240, 5);
    std::vector<double> ns;
    ns.reserve(200000);
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 1000; ++i) {
            const u64 t0 = NowNs();
            ZepLog(1, kLine, i);
            ns.push_back(static_cast<double>(NowNs() - t0));
        }
        ZepLogWaitIdle(10000);  // not timed: keep the queue below its limit
    }
    ZepCloseLogFile();
    std::printf("ZepLog caller block time: median %.2f us, p99 %.2f us, max %.2f us (%zu calls)\n",
                Pct(ns, 0.5) / 1000, Pct(ns, 0.99) / 1000, Pct(ns, 1.0) / 1000, ns.size());
}

constexpr int kTimers = 1000;
// Timer ids become events: keep clear of the system events (288 is ZEP_QUIT).
constexpr u16 kFirstId = 1000;
constexpr u16 APP_TIMED = 300;

struct TimerRun {
    std::vector<u64> dueNs = std::vector<u64>(kTimers);  // tick boundary per timer id
    std::vector<double> lateMs;                             // written by the app task only
    plat::Semaphore done{0, 1};
} g;

class CTimed : public CInstance {
    void InstanceEntry(const CMessage* m) override {
        if (m->type != ZEP_MSG_TIMEOUT || m->event < kFirstId || m->event >= kFirstId + kTimers) return;
        g.lateMs.push_back((static_cast<double>(NowNs()) - static_cast<double>(g.dueNs[m->event - kFirstId])) / 1e6);
        if (g.lateMs.size() == kTimers) g.done.Give();
    }
};

void TimerJitter() {
    zTemplate<CTimed, 1> app;
    if (app.CreateApp("timed", APP_TIMED, 100, 4000) != 0) {
        std::printf("timer app failed\n");
        return;
    }
    g.lateMs.reserve(kTimers);
    std::srand(7);
    // MonotonicMs and NowNs read the same clock; the boundary is the first
    // multiple of 100 ms at or after set time + interval.
    for (u32 id = kFirstId; id < kFirstId + kTimers; ++id) {
        const u32 ms = 100 + static_cast<u32>(std::rand() % 2900);
        const u64 setMs = plat::MonotonicMs();
        const u64 dueMs = (setMs + ms + 99) / 100 * 100;
        g.dueNs[id - kFirstId] = dueMs * 1000000u;
        app.Instance(1).SetTimer(id, ms);
    }
    if (!g.done.TakeFor(10000)) {
        TZepTimerStats st;
        ZepTimerGetStats(&st);
        std::printf("timers: only %zu of %d arrived; active %u requeued %u dropped %u killed %u, app in %u processed %u dropped %u\n",
                    g.lateMs.size(), kTimers, st.active, st.requeued, st.dropped, st.killed, app.msgInCome,
                    app.msgProcessed, app.msgdropped);
    }
    std::printf("timer expiry after its 100 ms boundary (%zu timers): median %.2f ms, p99 %.2f ms, max %.2f ms, "
                "min %.2f ms\n",
                g.lateMs.size(), Pct(g.lateMs, 0.5), Pct(g.lateMs, 0.99), Pct(g.lateMs, 1.0), Pct(g.lateMs, 0.0));
    ZepPostMsg(ZEP_IID(APP_TIMED, 1), ZEP_QUIT, nullptr, 0, 0, 0, 0, FALSE, 0);
    for (int i = 0; i < 300 && ZepGetApp(APP_TIMED); ++i) plat::SleepMs(10);
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 1000000;
    if (!ZepMemPoolInit(nullptr, ZepGlobalMemPool()) || !ZepTimerPoolsCreate() || !ZepLogStart() ||
        !ZepTimerStart()) {
        std::printf("start-up failed\n");
        return 1;
    }
    ZepState().initialised = true;
    char tmpl[] = "/tmp/zeplogbenchXXXXXX";
    std::string dir = mkdtemp(tmpl);
    dir += "/";

    LogThroughput(dir, lines);
    CallerBlockTime(dir);
    TimerJitter();

    ZepState().quitting = true;
    ZepLogStop();
    plat::SleepMs(200);
    std::error_code ec;
    if (std::filesystem::remove_all(dir, ec) == static_cast<std::uintmax_t>(-1))
        std::printf("could not remove %s\n", dir.c_str());
    return 0;
}
