// A 20 Mbit/s stream into a GA/T 669 port whose vendor library takes every
// record at once: through the play-by-file spool, and straight to the vendor
// (the floor). Prints the delivered rate, the records lost and the delay
// from DUDOVO_InputStreamData to the vendor (median, 99th percentile), then
// the highest rate each way when the input is not paced.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "gat669/gat669test.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"

namespace {

constexpr int kRecordsPerSecond = 100;
constexpr std::size_t kRecordBytes = 20'000'000 / 8 / kRecordsPerSecond;  // 25,000 bytes
constexpr int kSeconds = 5;

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct TRun {
    double mbps = 0;
    int lost = 0;
    SampleFigures delayMs{};
};

// Feeds n records (paced at kRecordsPerSecond when bPaced) and waits for the vendor.
TRun Feed(bool bSpool, bool bPaced, int n) {
    TRun r;
    i32 port = -1;
    if (!DUDOVO_GetPort("abc", 0, &port)) return r;
    gat669test::Vendor v(GAT669_VENDOR_LIB);
    v.Reset();
    v.Set("DropData", 1);
    if (bSpool) DUDOVO_SetStreamMode(port, 1);
    DUDOVO_OpenStream(port, nullptr, 0, 1 << 20);
    std::vector<u8> rec(kRecordBytes, 0x47);
    std::vector<long long> sent(static_cast<std::size_t>(n));
    const long long start = NowNs();
    for (int i = 0; i < n; ++i) {
        if (bPaced) {
            const long long due = start + static_cast<long long>(i) * 1'000'000'000LL / kRecordsPerSecond;
            while (NowNs() < due) std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
        }
        const long long seq = i;
        std::memcpy(rec.data(), &seq, 8);
        tagRawData rd{};
        rd.m_pbyData = rec.data();
        rd.m_dwDataLen = static_cast<u32>(rec.size());
        sent[static_cast<std::size_t>(i)] = NowNs();
        if (!DUDOVO_InputStreamData(port, &rd)) ++r.lost;
    }
    const long long deadline = NowNs() + 10'000'000'000LL;
    while (v.Count("InputVideoData") < n - r.lost && NowNs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int got = v.Count("InputVideoData");
    r.lost += n - got;
    std::vector<double> delays;
    long long last = start;
    for (int i = 0; i < got; ++i) {
        const TGat669TestCall c = v.Call("InputVideoData", i);
        if (c.a >= 0 && c.a < n) delays.push_back(static_cast<double>(c.ns - sent[static_cast<std::size_t>(c.a)]) / 1e6);
        last = std::max(last, c.ns);
    }
    r.mbps = static_cast<double>(got) * kRecordBytes * 8 / (static_cast<double>(last - start) / 1e9) / 1e6;
    if (!delays.empty()) r.delayMs = SampleStats(delays);
    DUDOVO_CloseStream(port);
    DUDOVO_FreePort(port);
    return r;
}

}  // namespace

int main() {
    // The spool file goes into the working directory: a folder of our own.
    char dir[] = "/tmp/gat669benchXXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0) return 1;
    if (!DUDOVO_Startup() || !DUDOVO_RegisterCompany("abc", GAT669_VENDOR_LIB)) {
        std::fprintf(stderr, "no nexoplay or no vendor library at %s\n", GAT669_VENDOR_LIB);
        return 1;
    }
    const int n = kRecordsPerSecond * kSeconds;
    std::printf("%d records of %zu bytes at %d/s (20 Mbit/s), vendor takes each at once\n", n, kRecordBytes,
                kRecordsPerSecond);
    std::printf("%-22s %10s %6s %12s %12s\n", "path", "Mbit/s", "lost", "median ms", "p99 ms");
    for (bool bSpool : {true, false}) {
        const TRun r = Feed(bSpool, true, n);
        std::printf("%-22s %10.2f %6d %12.3f %12.3f\n", bSpool ? "spool" : "straight (floor)", r.mbps, r.lost,
                    r.delayMs.median, r.delayMs.p99);
    }
    std::printf("unpaced, %d records:\n", n);
    for (bool bSpool : {true, false}) {
        const TRun r = Feed(bSpool, false, n);
        std::printf("%-22s %10.2f %6d %12.3f %12.3f\n", bSpool ? "spool" : "straight (floor)", r.mbps, r.lost,
                    r.delayMs.median, r.delayMs.p99);
    }
    DUDOVO_Cleanup();
    ::chdir("/");
    ::rmdir(dir);
    return 0;
}
