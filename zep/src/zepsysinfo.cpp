// What the machine has to spare: idle CPU share and disk space.
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "zep/zeplog.h"
#include "zep/zepos.h"

namespace {

// Probe state; guarded by mu.
struct TCpuProbe {
    std::mutex mu;
    bool first = true;
    // Starts at 100, so the first successful sample, which has no earlier counters to diff
    // against, reports 100.
    u8 lastIdle = 100;
    u64 lastTick = 0;
    double lastIdleTime = 0, lastTotalTime = 0;
    u32 calls = 0, successes = 0, failures = 0, shortAnswers = 0;
    // minIdle starts high and maxIdle low, so the first recorded value sets both.
    u32 minIdle = 100, maxIdle = 0;
};

TCpuProbe& CpuProbe() {
    static TCpuProbe p;
    return p;
}

// Idle and all jiffies from /proc/stat.
bool ReadCpuTimes(double* idle, double* total) {
    FILE* f = std::fopen("/proc/stat", "re");
    if (!f) return false;
    unsigned long long v[8] = {};
    // Reads the aggregate "cpu" line; fields it does not parse stay zero, and fewer than four
    // fields count as failure.
    int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                        &v[6], &v[7]);
    std::fclose(f);
    if (n < 4) return false;
    *idle = static_cast<double>(v[3] + v[4]);
    double t = 0;
    for (auto x : v) t += static_cast<double>(x);
    *total = t;
    return true;
}

BOOL32 CpuInfoLocked(TCpuProbe& p, u8* pbyIdlePercent) {
    if (!pbyIdlePercent) return FALSE;
    ++p.calls;
    u64 now = plat::MonotonicMs();
    // Samples closer than 3 seconds reuse the last value: integer seconds make 2999 ms a short
    // interval and 3000 ms a new sample.
    if (!p.first && (now - p.lastTick) / 1000 < 3) {
        ZepLog(255, "ZepGetCpuInfo in short time interval , reserved IdleCpu percent : %d!\n", p.lastIdle);
        ++p.shortAnswers;
        *pbyIdlePercent = p.lastIdle;
        return TRUE;
    }
    double idle, total;
    if (!ReadCpuTimes(&idle, &total)) {
        ++p.failures;
        ZepLog(ERROR_LEV, "ZepGetCpuInfo GetSystemTimes fail\n");
        // A failed read leaves lastTick unchanged, so the next call samples again instead of
        // answering from cache.
        return FALSE;
    }
    if (!p.first && total > p.lastTotalTime) {
        // Idle share of the time since the last sample, rounded: 300 idle of 400 total jiffies
        // gives 75.0 + 0.5, stored as 75. If the total did not advance, the previous value is
        // kept.
        p.lastIdle = static_cast<u8>(100.0 * (idle - p.lastIdleTime) / (total - p.lastTotalTime) + 0.5);
    }
    ++p.successes;
    if (p.lastIdle < p.minIdle) p.minIdle = p.lastIdle;
    if (p.lastIdle > p.maxIdle) p.maxIdle = p.lastIdle;
    ZepLog(255, "ZepGetCpuInfo Idle Cpu percent : %d!\n", p.lastIdle);
    p.lastIdleTime = idle;
    p.lastTotalTime = total;
    p.lastTick = now;
    p.first = false;
    *pbyIdlePercent = p.lastIdle;
    return TRUE;
}

}  // namespace

BOOL32 ZepGetCpuInfo(u8* pbyIdlePercent) {
    TCpuProbe& p = CpuProbe();
    std::lock_guard<std::mutex> lk(p.mu);
    return CpuInfoLocked(p, pbyIdlePercent);
}

ZEP_API void ZepCpuInfoShow() {
    TCpuProbe& p = CpuProbe();
    std::lock_guard<std::mutex> lk(p.mu);
    u8 idle = 0;
    // Takes a sample of its own, so showing the figures also adds to the call count and may count
    // as a short answer.
    if (CpuInfoLocked(p, &idle)) ZepPrintf(TRUE, FALSE, "Last Idle Cpu percent : %d\n", idle);
    ZepPrintf(TRUE, FALSE, "g_dwZepGetCpuNum : %d\n", p.calls);
    ZepPrintf(TRUE, FALSE, "g_dwZepGetCpuSuccessNum : %d\n", p.successes);
    ZepPrintf(TRUE, FALSE, "g_dwZepGetCpuFailedNum : %d\n", p.failures);
    ZepPrintf(TRUE, FALSE, "g_dwZepGetCpuReturnLittleInterval : %d\n", p.shortAnswers);
    ZepPrintf(TRUE, FALSE, "g_dwMinIdleCpu : %d\n", p.minIdle);
    ZepPrintf(TRUE, FALSE, "g_dwMaxIdleCpu : %d\n", p.maxIdle);
}


BOOL32 ZepGetDiskInfo(const char* szPath, TZepDiskInfo* pInfo) {
    if (!szPath || !pInfo) return FALSE;
    size_t len = std::strlen(szPath);
    // Paths must be 1 to 255 bytes long.
    if (len < 1 || len > 255) return FALSE;
    struct statvfs v;
    if (statvfs(szPath, &v) != 0) return FALSE;
    u64 total = static_cast<u64>(v.f_blocks) * v.f_frsize;
    u64 avail = static_cast<u64>(v.f_bavail) * v.f_frsize;
    // Shifting by 20 converts bytes to MiB: 1,000,000 blocks of 4096 bytes give 4,096,000,000
    // bytes, which is 3906 MiB.
    pInfo->totalMiB = static_cast<u32>(total >> 20);
    pInfo->freeMiB = static_cast<u32>(avail >> 20);
    // Free counts only blocks available to unprivileged users, so used also takes in the reserved
    // blocks.
    pInfo->usedMiB = pInfo->totalMiB - pInfo->freeMiB;
    return TRUE;
}
