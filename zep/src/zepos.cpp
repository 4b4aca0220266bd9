/*
 * Wraps Linux and POSIX services behind a flat C-style API: threads, semaphores, pipes that carry
 * pointers, sockets, wall and monotonic time, CPU idle sampling, a table of loaded modules, serial
 * ports and a ring buffer of length-prefixed records. Task, semaphore and loop-buffer handles are
 * heap objects that the caller owns until the matching close, delete or destroy call, while pipe,
 * socket and serial handles are plain file descriptors. Process-wide state lives in function-local
 * statics: the CPU probe, the module table and the prompt each have their own mutex, and the
 * socket flag and receive-time maximum are atomics. The loop buffer takes no lock itself. Results
 * come back as BOOL32, or as ZEP_LB_ codes for the loop buffer.
 */
#include "zep/zepos.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/module.h"
#include "platform/pipe.h"
#include "platform/thread.h"
#include "zep/zeplog.h"

// ---------------------------------------------------------------- tasks

struct TZepTask {
    // Tasks from ZepTaskCreate own their thread here. For a foreign-thread handle this is null, so
    // the running checks and exit waits fall back to polling the thread id.
    std::unique_ptr<plat::Thread> thread;  // null for a handle of a foreign thread (ZepTaskSelf)
    u32 tid = 0;
};

// Lower numbers mean higher priority, and each band is half-open. For example, 110 falls in
// [100,120) and maps to AboveNormal, and anything from 200 to 255 maps to Lowest.
EZepThreadPrio ZepPrioToThreadPrio(u8 p) {
    if (p < 50) return EZepThreadPrio::TimeCritical;
    if (p < 100) return EZepThreadPrio::Highest;
    if (p < 120) return EZepThreadPrio::AboveNormal;
    if (p < 150) return EZepThreadPrio::Normal;
    if (p < 200) return EZepThreadPrio::BelowNormal;
    return EZepThreadPrio::Lowest;
}

namespace {

// Converts by integer value, so the two enums must keep the same numeric order and values.
plat::ThreadPriority ToPlat(EZepThreadPrio p) { return static_cast<plat::ThreadPriority>(static_cast<int>(p)); }

// A refused raise (no CAP_SYS_NICE) is reported once per process.
void ReportRefusedRaise(const char* szName, u8 byPriority) {
    // std::call_once logs only the first refusal in the process, with that call's name and
    // priority; later refusals stay silent.
    static std::once_flag once;
    std::call_once(once, [&] {
        ZepLog(WARNING_LEV, "Zep: task %s keeps its priority, the system refused priority %d (logged once)\n",
               szName ? szName : "", byPriority);
    });
}

}  // namespace

// The thread starts before its priority is set, so the entry may run briefly at the default
// priority. A refused priority does not fail creation. wFlag is ignored.
TASKHANDLE ZepTaskCreate(TZepTaskEntry entry, const char* szName, u8 byPriority, u32 dwStackSize, ZepParam dwParam,
                         u16 /*wFlag*/, u32* pdwTaskId) {
    if (!entry) return nullptr;
    // entry and dwParam are captured by value, so the caller's variables need not outlive this
    // call.
    auto th = plat::Thread::Start([entry, dwParam] { entry(dwParam); }, dwStackSize);
    if (!th) return nullptr;
    auto task = std::make_unique<TZepTask>();
    // The id is read before th is moved into the task, because th is empty after the move.
    task->tid = th->Id();
    task->thread = std::move(th);
    if (!task->thread->SetPriority(ToPlat(ZepPrioToThreadPrio(byPriority)))) ReportRefusedRaise(szName, byPriority);
    if (pdwTaskId) *pdwTaskId = task->tid;
    return task.release();  // owned by the caller until ZepTaskClose
}

// Taking ownership in a unique_ptr deletes the handle, and with it any owned thread object; a null
// handle is a no-op.
void ZepTaskClose(TASKHANDLE h) { std::unique_ptr<TZepTask> owned(h); }

BOOL32 ZepTaskSetPriority(TASKHANDLE h, u8 p) {
    if (!h) return FALSE;
    // Values below 100 are capped at Highest, so this call never asks for TimeCritical, even
    // though ZepTaskCreate maps values below 50 to it.
    EZepThreadPrio cls = p < 100 ? EZepThreadPrio::Highest : ZepPrioToThreadPrio(p);
    return plat::SetThreadPriorityById(h->tid, ToPlat(cls)) ? TRUE : FALSE;
}

// Each class maps back to one representative number. A task created with 130 is Normal and reads
// back as 120, and any class not listed also reads back as 120.
BOOL32 ZepTaskGetPriority(TASKHANDLE h, u8* pbyPriority) {
    if (!h || !pbyPriority) return FALSE;
    plat::ThreadPriority p;
    if (!plat::GetThreadPriorityById(h->tid, &p)) return FALSE;
    switch (p) {
        case plat::ThreadPriority::TimeCritical: *pbyPriority = 0; break;
        case plat::ThreadPriority::Highest: *pbyPriority = 50; break;
        case plat::ThreadPriority::AboveNormal: *pbyPriority = 100; break;
        case plat::ThreadPriority::BelowNormal: *pbyPriority = 150; break;
        case plat::ThreadPriority::Lowest: *pbyPriority = 200; break;
        default: *pbyPriority = 120; break;
    }
    return TRUE;
}

// byTaskType 0 pins the whole process and 1 pins one thread. With type 1, a null handle pins the
// calling thread, because sched_setaffinity treats id 0 as the caller. The mask always holds
// exactly one CPU.
BOOL32 ZepTaskSetAffinity(TASKHANDLE h, u32 dwCpuId, u8 byTaskType) {
    if (dwCpuId >= 33) {
        ZepLog(ERROR_LEV, "zep:ZepTaskSetAffinity set dwCpuId is too big! dwCpuId=%d\n", dwCpuId);
        return FALSE;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(dwCpuId & 31, &set);
    if (byTaskType == 0) {
        // The whole process: every thread of it.
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            ZepLog(ERROR_LEV, "zep:ZepTaskSetAffinity set ProcessAffinityMask Failed! WSAGetLastError=%d\n", errno);
            return FALSE;
        }
        return TRUE;
    }
    if (byTaskType == 1) {
        pid_t tid = h ? static_cast<pid_t>(h->tid) : 0;
        if (sched_setaffinity(tid, sizeof set, &set) != 0) {
            ZepLog(ERROR_LEV, "zep:ZepTaskSetAffinity set ThreadAffinityMask Failed! WSAGetLastError=%d\n", errno);
            return FALSE;
        }
        return TRUE;
    }
    ZepLog(ERROR_LEV, "zep:ZepTaskSetAffinity set tasktype error! byTaskType=%d\n", byTaskType);
    return FALSE;
}

// Ends only the calling thread, and no C++ stack unwinding is promised. Any handle to this task
// still needs ZepTaskClose.
void ZepTaskExit() { pthread_exit(nullptr); }

// Never stops a thread. It returns TRUE only when the task has already finished, and otherwise
// logs and returns FALSE.
BOOL32 ZepTaskTerminate(TASKHANDLE h) {
    if (!h) return FALSE;
    if (!ZepTaskIsRunning(h)) return TRUE;
    ZepLog(ERROR_LEV, "Zep: task %u cannot be stopped safely, it is left running\n", h->tid);
    return FALSE;
}

// Suspend and resume are not supported and always fail.
BOOL32 ZepTaskSuspend(TASKHANDLE) { return FALSE; }
BOOL32 ZepTaskResume(TASKHANDLE) { return FALSE; }

// Returns a fresh handle with no owned thread on every call, so each call needs its own
// ZepTaskClose.
TASKHANDLE ZepTaskSelf() {
    auto task = std::make_unique<TZepTask>();
    task->tid = plat::CurrentThreadId();
    return task.release();  // owned by the caller until ZepTaskClose
}

BOOL32 ZepTaskIsRunning(TASKHANDLE h) {
    if (!h) return FALSE;
    if (h->thread) return h->thread->IsRunning() ? TRUE : FALSE;
    return plat::ThreadIdAlive(h->tid) ? TRUE : FALSE;
}

// A null handle counts as already exited. Foreign threads are polled every 10 ms against a
// monotonic deadline, so the wait can overrun ms by up to one poll step.
BOOL32 ZepTaskWaitExit(TASKHANDLE h, u32 ms) {
    if (!h) return TRUE;
    if (h->thread) return h->thread->WaitExit(ms) ? TRUE : FALSE;
    u64 end = plat::MonotonicMs() + ms;
    while (plat::ThreadIdAlive(h->tid)) {
        if (plat::MonotonicMs() >= end) return FALSE;
        plat::SleepMs(10);
    }
    return TRUE;
}

u32 ZepTaskId(TASKHANDLE h) { return h ? h->tid : 0; }

u32 ZepTaskIdSelf() { return plat::CurrentThreadId(); }

void ZepDelay(u32 dwMs) { plat::SleepMs(dwMs); }

// ---------------------------------------------------------------- semaphores

BOOL32 ZepSemBCreate(SEMHANDLE* ph) { return ZepSemCCreate(ph, 1, 1); }

// Rejects a zero maximum and a start count above the maximum. ZepSemBCreate is the case
// init=max=1.
BOOL32 ZepSemCCreate(SEMHANDLE* ph, u32 dwInitCount, u32 dwMaxCount) {
    if (!ph || dwMaxCount == 0 || dwInitCount > dwMaxCount) return FALSE;
    *ph = std::make_unique<plat::Semaphore>(dwInitCount, dwMaxCount).release();  // freed by ZepSemDelete
    return TRUE;
}

BOOL32 ZepSemTake(SEMHANDLE h) {
    if (!h) return FALSE;
    h->Take();
    return TRUE;
}

BOOL32 ZepSemTakeByTime(SEMHANDLE h, u32 dwMilliseconds) {
    if (!h) {
        // Reports the null handle on stdout only; the printed second value is a fixed constant,
        // not an error code.
        std::printf("ZepSemTakeByTime :%x return :%x\n", dwMilliseconds, 0xFFFFFFFFu);
        return FALSE;
    }
    return h->TakeFor(dwMilliseconds) ? TRUE : FALSE;
}

// Fails on a null handle or when Give reports failure, for example at the count limit.
BOOL32 ZepSemGive(SEMHANDLE h) { return h && h->Give() ? TRUE : FALSE; }

BOOL32 ZepSemDelete(SEMHANDLE h) {
    if (!h) return FALSE;
    std::unique_ptr<plat::Semaphore> owned(h);
    return TRUE;
}

// ---------------------------------------------------------------- pipes

BOOL32 ZepPipeCreate(PIPEHANDLE* phRead, PIPEHANDLE* phWrite, u32 dwCount) {
    if (!phRead || !phWrite) return FALSE;
    plat::Fd r, w;
    if (!plat::PipeCreate(&r, &w, static_cast<std::size_t>(dwCount) * 28)) return FALSE;
    *phRead = r.Release();
    *phWrite = w.Release();
    return TRUE;
}

void ZepPipeClose(PIPEHANDLE hRead, PIPEHANDLE hWrite) {
    if (hRead >= 0) ::close(hRead);
    if (hWrite >= 0) ::close(hWrite);
}

// pValue points to a pointer. The stored pointer value, not the bytes it points to, is written to
// the pipe.
BOOL32 ZepPipeWritePtr(PIPEHANDLE hWrite, const void* pValue) {
    if (!pValue) return FALSE;
    return plat::PipeWritePtr(hWrite, *static_cast<void* const*>(pValue)) ? TRUE : FALSE;
}

u32 ZepPipeCount(PIPEHANDLE hRead, u32 dwSize) {
    if (hRead < 0 || dwSize == 0) return 0;
    // Estimates the number of entries as bytes waiting divided by dwSize + 24. For example, 280
    // bytes with dwSize 4 gives 10. A zero dwSize returns 0 before the division.
    return static_cast<u32>(plat::PipeBytesWaiting(hRead) / (dwSize + 24));
}

// ---------------------------------------------------------------- sockets

namespace {
// Set by SockInit and read by nothing in this file.
std::atomic<bool> g_sockStarted{false};
// Slowest recv seen so far, in milliseconds, shared by every socket.
std::atomic<u32> g_maxRecvMs{0};
}  // namespace

BOOL32 SockInit() {
    // BSD sockets need no start-up; the flag only records the call.
    g_sockStarted = true;
    return TRUE;
}

// Sends until all dwLen bytes have gone. A zero dwLen sends nothing and returns TRUE. When
// bLogError is FALSE, every error is retried, so the call then fails silently after three tries.
BOOL32 SockSend(SOCKHANDLE s, const char* pBuf, u32 dwLen, BOOL32 bLogError) {
    if (s < 0 || !pBuf) return FALSE;
    u32 pos = 0;
    while (pos < dwLen) {
        // Up to three tries per piece; a piece that never goes leaves the position where it was.
        bool sent = false;
        for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
            // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
            ssize_t n = ::send(s, pBuf + pos, dwLen - pos, MSG_NOSIGNAL);
            if (n > 0) {
                pos += static_cast<u32>(n);
                sent = true;
                break;
            }
            // A return of 0 is treated like EAGAIN, so the same piece is tried again.
            int err = n < 0 ? errno : EAGAIN;
            // With bLogError TRUE, only busy or interrupted errors retry. Any other error logs and
            // fails at once, and the bytes already sent stay sent.
            bool retry = err == ENOBUFS || err == EAGAIN || err == EWOULDBLOCK || err == EINTR || !bLogError;
            if (!retry) {
                ZepLog(ERROR_LEV, "Zep: SockSend error : %d\n", err);
                return FALSE;
            }
            // Waits 50 ms between tries, so a piece that never goes costs about 150 ms before the
            // call fails.
            plat::SleepMs(50);
        }
        if (!sent) return FALSE;
    }
    return TRUE;
}

// A zero-size request succeeds without touching the socket. Otherwise one recv is made, retried
// only on EINTR. The return value can be fewer bytes than dwSize.
BOOL32 SockRecv(SOCKHANDLE s, char* pBuf, u32 dwSize, u32* pdwLen) {
    if (dwSize == 0) {
        if (pdwLen) *pdwLen = 0;
        return TRUE;
    }
    if (s < 0 || !pBuf) return FALSE;
    u64 t0 = plat::MonotonicMs();
    ssize_t n;
    do {
        n = ::recv(s, pBuf, dwSize, 0);
    } while (n < 0 && errno == EINTR);
    // The time counts the whole call, including EINTR retries and failed receives.
    u32 took = static_cast<u32>(plat::MonotonicMs() - t0);
    u32 cur = g_maxRecvMs.load();
    // The compare-exchange loop raises the maximum without a lock. On failure it reloads cur, and
    // it stops once cur is already at least as large.
    while (took > cur && !g_maxRecvMs.compare_exchange_weak(cur, took)) {
    }
    // A peer that closed the connection (n == 0) is treated as an error and logged with errno 0.
    if (n <= 0) {
        ZepLog(ERROR_LEV, "Zep: sock receive error, errno %d\n", n == 0 ? 0 : errno);
        return FALSE;
    }
    if (pdwLen) *pdwLen = static_cast<u32>(n);
    return TRUE;
}

BOOL32 SockClose(SOCKHANDLE s) {
    if (s < 0) return FALSE;
    return ::close(s) == 0 ? TRUE : FALSE;
}

BOOL32 ZepIsLocalAddr(u32 dwIpv4) {
    if (dwIpv4 == htonl(INADDR_LOOPBACK)) return TRUE;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return FALSE;
    BOOL32 found = FALSE;
    // Stops at the first IPv4 match. Entries without an address, or with other families, are
    // skipped.
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == dwIpv4)
            found = TRUE;
    }
    freeifaddrs(list);
    return found;
}

u32 ZepMaxRecvTimeMs() { return g_maxRecvMs.load(); }

// ---------------------------------------------------------------- time

u64 ZepGetTick64() { return plat::MonotonicMs(); }  // 64-bit monotonic: no wrap to carry
// Truncates, so 2999 ms reads as 2 seconds.
u64 ZepGetSecond() { return ZepGetTick64() / 1000; }
// Ticks are milliseconds, the unit ZepGetTick64 returns.
u32 ZepGetTickRate() { return 1000; }

namespace {

// Copies a formatted string of length n into pBuf and returns the length kept. If pBuf is too
// small it truncates: n 19 with dwSize 10 copies 9 characters plus a terminator and returns 9. A
// negative n, meaning snprintf failed, returns 0.
u32 CutCopy(const char* text, int n, u32 dwSize, char* pBuf) {
    if (!pBuf || dwSize == 0 || n < 0) return 0;
    if (static_cast<u32>(n) >= dwSize) {
        std::memcpy(pBuf, text, dwSize - 1);
        pBuf[dwSize - 1] = '\0';
        return dwSize - 1;
    }
    // Copies n + 1 bytes so the terminator snprintf wrote comes along.
    std::memcpy(pBuf, text, static_cast<size_t>(n) + 1);
    return static_cast<u32>(n);
}

// Wall-clock time converted to the local time zone. Milliseconds are taken from the same clock
// reading, so they match the seconds.
void LocalNow(tm* out, u32* ms) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    localtime_r(&ts.tv_sec, out);
    if (ms) *ms = static_cast<u32>(ts.tv_nsec / 1000000);
}

}  // namespace

u32 ZepGetTimeString(u32 dwSize, char* pBuf) {
    if (!pBuf) return 0;
    tm t;
    LocalNow(&t, nullptr);
    char tmp[64];
    // Produces 19 characters, such as 2024-01-02 03:04:05, so a dwSize of 20 keeps all of it.
    int n = std::snprintf(tmp, sizeof tmp, "%04u-%02u-%02u %02u:%02u:%02u", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                          t.tm_hour, t.tm_min, t.tm_sec);
    return CutCopy(tmp, n, dwSize, pBuf);
}

u32 ZepGetTimeStringMs(u32 dwSize, char* pBuf) {
    if (!pBuf) return 0;
    tm t;
    u32 ms;
    LocalNow(&t, &ms);
    char tmp[64];
    // The millisecond suffix follows a hyphen, making 23 characters, so dwSize must be 24 or more
    // to avoid truncation.
    int n = std::snprintf(tmp, sizeof tmp, "%04u-%02u-%02u %02u:%02u:%02u-%03u", t.tm_year + 1900, t.tm_mon + 1,
                          t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
    return CutCopy(tmp, n, dwSize, pBuf);
}

void ZepTimeGetCurrent(TZepTime* z) {
    if (!z) return;
    tm t;
    u32 ms;
    LocalNow(&t, &ms);
    *z = TZepTime{static_cast<u16>(t.tm_year + 1900), static_cast<u8>(t.tm_mon + 1), static_cast<u8>(t.tm_mday),
                  static_cast<u8>(t.tm_hour),          static_cast<u8>(t.tm_min),     static_cast<u8>(t.tm_sec),
                  static_cast<u16>(ms)};
}

// Reads dwSeconds as seconds since the Unix epoch and converts to local time. Milliseconds are set
// to 0 because whole seconds carry none.
void ZepTimeFromSeconds(TZepTime* z, u32 dwSeconds) {
    if (!z) return;
    time_t s = static_cast<time_t>(dwSeconds);
    tm t;
    localtime_r(&s, &t);
    *z = TZepTime{static_cast<u16>(t.tm_year + 1900), static_cast<u8>(t.tm_mon + 1), static_cast<u8>(t.tm_mday),
                  static_cast<u8>(t.tm_hour),          static_cast<u8>(t.tm_min),     static_cast<u8>(t.tm_sec),
                  0};
}

// Out-of-range fields are replaced by fixed defaults instead of failing: a bad month becomes
// January and a bad day becomes 1. Milliseconds are ignored. Times that mktime cannot represent,
// or that fall before the epoch, return 0.
u32 ZepTimeToSeconds(const TZepTime* z) {
    if (!z) return 0;
    tm t{};
    t.tm_year = (z->year < 1900 ? 2006 : z->year) - 1900;
    t.tm_mon = (z->month >= 1 && z->month <= 12) ? z->month - 1 : 0;
    t.tm_mday = (z->day >= 1 && z->day <= 31) ? z->day : 1;
    t.tm_hour = z->hour < 24 ? z->hour : 0;
    t.tm_min = z->minute < 60 ? z->minute : 0;
    t.tm_sec = z->second < 60 ? z->second : 0;
    t.tm_isdst = -1;  // let the system decide daylight saving
    time_t s = mktime(&t);
    return s < 0 ? 0 : static_cast<u32>(s);
}

// Compares every field including milliseconds. Null on either side returns FALSE, even when both
// are null.
BOOL32 ZepTimeEqual(const TZepTime* a, const TZepTime* b) {
    if (!a || !b) return FALSE;
    return a->year == b->year && a->month == b->month && a->day == b->day && a->hour == b->hour &&
           a->minute == b->minute && a->second == b->second && a->millisecond == b->millisecond;
}

void ZepTimeCopy(TZepTime* dst, const TZepTime* src) {
    if (dst && src) *dst = *src;
}

void ZepTimeClear(TZepTime* t) {
    if (t) *t = TZepTime{};
}

u32 ZepTimeFormat(const TZepTime* z, u32 dwSize, char* pBuf) {
    if (!z || !pBuf) return 0;
    char tmp[64];
    // The %.2d precision pads with zeros, so month 3 prints as 03. Values stored in the fields are
    // printed unchecked.
    int n = std::snprintf(tmp, sizeof tmp, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", z->year, z->month, z->day, z->hour,
                          z->minute, z->second);
    return CutCopy(tmp, n, dwSize, pBuf);
}

// Returns a minus b in milliseconds, worked in 64 bits before narrowing. For example, (10 s, 200
// ms) minus (9 s, 900 ms) gives 1000 - 700 = 300.
i32 ZepTimeDiffMs(u32 aSec, u32 aMs, u32 bSec, u32 bMs) {
    return static_cast<i32>((static_cast<int64_t>(aSec) - bSec) * 1000 + (static_cast<int64_t>(aMs) - bMs));
}

// Milliseconds are dropped, because TZepSysTime has no field for them.
BOOL32 ZepGetLocalTime(TZepSysTime* st) {
    if (!st) return FALSE;
    TZepTime z;
    ZepTimeGetCurrent(&z);
    *st = TZepSysTime{z.year, z.month, z.day, z.hour, z.minute, z.second};
    return TRUE;
}

// Fields are not range-checked, and mktime normalises overflow, so month 13 becomes January of the
// next year. Setting CLOCK_REALTIME needs the right to change the system clock, or the call
// returns FALSE.
BOOL32 ZepSetLocalTime(const TZepSysTime* st) {
    if (!st) return FALSE;
    tm t{};
    t.tm_year = st->year - 1900;
    t.tm_mon = st->month - 1;
    t.tm_mday = st->day;
    t.tm_hour = st->hour;
    t.tm_min = st->minute;
    t.tm_sec = st->second;
    t.tm_isdst = -1;
    time_t s = mktime(&t);
    if (s < 0) return FALSE;
    timespec ts{s, 0};
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? TRUE : FALSE;
}

// ---------------------------------------------------------------- CPU probe

namespace {

// Probe state; guarded by mu.
struct TCpuProbe {
    std::mutex mu;
    // While true, no earlier sample exists, so the first successful call only records a baseline
    // and reports the initial lastIdle of 100.
    bool first = true;
    u8 lastIdle = 100;
    u64 lastTick = 0;
    double lastIdleTime = 0, lastTotalTime = 0;
    u32 calls = 0, successes = 0, failures = 0, shortAnswers = 0;
    // Each successful sample widens this range, including the first one that reports 100.
    u32 minIdle = 100, maxIdle = 0;
};

// Built on first use; C++ makes that start-up thread-safe.
TCpuProbe& CpuProbe() {
    static TCpuProbe p;
    return p;
}

// Idle and all jiffies from /proc/stat.
bool ReadCpuTimes(double* idle, double* total) {
    FILE* f = std::fopen("/proc/stat", "re");
    if (!f) return false;
    unsigned long long v[8] = {};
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

// The caller must hold p.mu. Calls less than 3 whole seconds after the last sample return the
// cached value without reading /proc/stat, so 2999 ms counts as 2 s and still uses the cache.
BOOL32 CpuInfoLocked(TCpuProbe& p, u8* pbyIdlePercent) {
    if (!pbyIdlePercent) return FALSE;
    ++p.calls;
    u64 now = plat::MonotonicMs();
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
        return FALSE;
    }
    // The idle share is the ratio of the deltas, rounded. An idle delta of 300 in a total delta of
    // 400 gives 75 + 0.5, truncated to 75. If total has not grown, the previous value is kept.
    if (!p.first && total > p.lastTotalTime) {
        p.lastIdle = static_cast<u8>(100.0 * (idle - p.lastIdleTime) / (total - p.lastTotalTime) + 0.5);
    }
    ++p.successes;
    if (p.lastIdle < p.minIdle) p.minIdle = p.lastIdle;
    if (p.lastIdle > p.maxIdle) p.maxIdle = p.lastIdle;
    ZepLog(255, "ZepGetCpuInfo Idle Cpu percent : %d!\n", p.lastIdle);
    // Stores the new baseline only after a successful read, so a failed read leaves the next delta
    // measured from the last good sample.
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

// Takes a sample through the same path as ZepGetCpuInfo, so showing also adds to the counters and
// can refresh the baseline.
ZEP_API void ZepCpuInfoShow() {
    TCpuProbe& p = CpuProbe();
    std::lock_guard<std::mutex> lk(p.mu);
    u8 idle = 0;
    if (CpuInfoLocked(p, &idle)) ZepPrintf(TRUE, FALSE, "Last Idle Cpu percent : %d\n", idle);
    ZepPrintf(TRUE, FALSE, "g_dwZepGetCpuNum : %d\n", p.calls);
    ZepPrintf(TRUE, FALSE, "g_dwZepGetCpuSuccessNum : %d\n", p.successes);
    ZepPrintf(TRUE, FALSE, "g_dwZepGetCpuFailedNum : %d\n", p.failures);
    ZepPrintf(TRUE, FALSE, "g_dwZepGetCpuReturnLittleInterval : %d\n", p.shortAnswers);
    ZepPrintf(TRUE, FALSE, "g_dwMinIdleCpu : %d\n", p.minIdle);
    ZepPrintf(TRUE, FALSE, "g_dwMaxIdleCpu : %d\n", p.maxIdle);
}

// ---------------------------------------------------------------- module registry

namespace {

constexpr int kMaxModules = 20;

struct TModuleEntry {
    // Each entry holds its own dlopen reference, which ZepUnRegistModule releases.
    void* handle = nullptr;  // dlopen reference; null = free entry
    char name[32] = {};
};

struct TModuleRegistry {
    std::mutex mu;  // guards entries
    TModuleEntry entries[kMaxModules];
};

TModuleRegistry& Modules() {
    static TModuleRegistry r;
    return r;
}

// Returns the base name of the running executable, or an empty string if /proc/self/exe cannot be
// read.
std::string ProgramName() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    const char* slash = std::strrchr(buf, '/');
    return slash ? slash + 1 : buf;
}

// A reference to an already loaded module by name: the program itself by its
// own name, else a loaded shared object (never loads a new one).
void* LoadedModule(const char* szName) {
    std::string name = szName;
    // A null path gives the handle for the main program, whose symbols dlsym can then search.
    if (name == ProgramName()) return dlopen(nullptr, RTLD_NOW);
    std::string so = plat::SharedObjectName(name);
    void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h && so.find(".so") == std::string::npos) h = dlopen(("lib" + so + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    return h;
}

}  // namespace

// Keeps the reference returned by LoadedModule in the first free slot. Registering the same name
// twice uses two slots.
BOOL32 ZepRegistModule(const char* szModuleName) {
    if (!szModuleName) return FALSE;
    void* h = LoadedModule(szModuleName);
    if (!h) {
        ZepLog(ERROR_LEV, "[GetModuleHandle] regist Module :%s return NULL,error :%d\n", szModuleName, ENOENT);
        std::printf("[GetModuleHandle] return NULL,error :%d\n", ENOENT);
        return FALSE;
    }
    auto& r = Modules();
    std::lock_guard<std::mutex> lk(r.mu);
    for (auto& e : r.entries) {
        if (e.handle) continue;
        e.handle = h;
        std::snprintf(e.name, sizeof e.name, "%s", szModuleName);
        return TRUE;
    }
    // When all 20 slots are full, the new reference is released so the object's reference count is
    // left as it was.
    dlclose(h);
    ZepLog(ERROR_LEV, "ahRegModule attr is full ,i :%d\n", kMaxModules);
    std::printf("ahRegModule attr is full ,i :%d\n", kMaxModules);
    return FALSE;
}

// Opens a second reference only to find the slot, since dlopen returns the same handle for the
// same object. It closes the stored reference and then the temporary one. Only the first matching
// slot is cleared.
BOOL32 ZepUnRegistModule(const char* szModuleName) {
    if (!szModuleName) return FALSE;
    void* h = LoadedModule(szModuleName);
    if (!h) {
        std::printf("[GetModuleHandle] return NULL,error :%d\n", ENOENT);
        return FALSE;
    }
    auto& r = Modules();
    BOOL32 ok = FALSE;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        for (auto& e : r.entries) {
            if (e.handle != h) continue;
            dlclose(e.handle);
            e = TModuleEntry{};
            ok = TRUE;
            break;
        }
    }
    dlclose(h);
    if (!ok) {
        ZepLog(ERROR_LEV, "[zep]cann't find module :%s,Maby you didn't regist this mode this time before\n",
               szModuleName);
        std::printf("[zep]cann't find module :%s,Maby you didn't regist this mode this time before\n", szModuleName);
    }
    return ok;
}

// Searches slots in index order and returns the first symbol found, so when two modules export the
// same name, the lower slot wins.
void* ZepFindModuleSymbol(const char* szSymbol) {
    if (!szSymbol) return nullptr;
    auto& r = Modules();
    std::lock_guard<std::mutex> lk(r.mu);
    for (auto& e : r.entries) {
        if (!e.handle) continue;
        if (void* p = dlsym(e.handle, szSymbol)) return p;
    }
    return nullptr;
}

// Indexes raw slots, and freed slots leave gaps. A caller listing modules should walk 0 to 19 and
// skip FALSE results rather than stop at the first one.
BOOL32 ZepModuleEntryGet(u32 dwIndex, void** ppHandle, char* pName, u32 dwNameLen) {
    if (dwIndex >= static_cast<u32>(kMaxModules)) return FALSE;
    auto& r = Modules();
    std::lock_guard<std::mutex> lk(r.mu);
    const TModuleEntry& e = r.entries[dwIndex];
    if (!e.handle) return FALSE;
    if (ppHandle) *ppHandle = e.handle;
    if (pName && dwNameLen) std::snprintf(pName, dwNameLen, "%s", e.name);
    return TRUE;
}

// Every non-null result holds a dlopen reference that must be released with dlclose.
void* ZepLoadedModuleOpen(const char* szName) { return szName ? LoadedModule(szName) : nullptr; }

namespace {
struct TPrompt {
    std::mutex mu;  // guards text
    // 22 bytes: up to 21 characters plus the terminator, matching the length check in
    // ZepSetTelePrompt.
    char text[22] = {};
};
TPrompt& Prompt() {
    static TPrompt p;
    return p;
}
}  // namespace

BOOL32 ZepSetTelePrompt(const char* szName) {
    if (!szName || std::strlen(szName) > 21) return FALSE;
    auto& p = Prompt();
    std::lock_guard<std::mutex> lk(p.mu);
    std::snprintf(p.text, sizeof p.text, "%s", szName);
    return TRUE;
}

// Returns the shared buffer itself, so the text can change after this returns if ZepSetTelePrompt
// runs.
const char* ZepGetTelePrompt() { return Prompt().text; }

// Keeps the trailing slash: /opt/app/bin/prog gives /opt/app/bin/. Output longer than dwLen - 1 is
// truncated by CutCopy.
u32 ZepGetModuleDir(char* pBuf, u32 dwLen) {
    if (!pBuf || dwLen == 0) return 0;
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return 0;
    buf[n] = '\0';
    char* slash = std::strrchr(buf, '/');
    if (!slash) return 0;
    slash[1] = '\0';
    return CutCopy(buf, static_cast<int>(std::strlen(buf)), dwLen, pBuf);
}

BOOL32 ZepGetDiskInfo(const char* szPath, TZepDiskInfo* pInfo) {
    if (!szPath || !pInfo) return FALSE;
    size_t len = std::strlen(szPath);
    if (len < 1 || len > 255) return FALSE;
    struct statvfs v;
    if (statvfs(szPath, &v) != 0) return FALSE;
    // Block counts are scaled by the fragment size in 64 bits before being shifted to MiB.
    // f_bavail excludes blocks reserved for the superuser, so usedMiB counts those as used.
    u64 total = static_cast<u64>(v.f_blocks) * v.f_frsize;
    u64 avail = static_cast<u64>(v.f_bavail) * v.f_frsize;
    pInfo->totalMiB = static_cast<u32>(total >> 20);
    pInfo->freeMiB = static_cast<u32>(avail >> 20);
    pInfo->usedMiB = pInfo->totalMiB - pInfo->freeMiB;
    return TRUE;
}

// ---------------------------------------------------------------- serial ports

SERIALHANDLE ZepSerialOpen(u8 byPort) {
    // Port numbers start at 1, so port 1 opens /dev/ttyS0. Port 0 is rejected. Failures return -1,
    // the same value other calls treat as an invalid handle.
    if (byPort == 0) return -1;
    char dev[32];
    std::snprintf(dev, sizeof dev, "/dev/ttyS%d", byPort - 1);
    int fd = ::open(dev, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::ioctl(fd, TIOCEXCL) != 0) {  // exclusive, as the port is for one user
        ::close(fd);
        return -1;
    }
    return fd;
}

BOOL32 ZepSerialClose(SERIALHANDLE h) { return h >= 0 && ::close(h) == 0 ? TRUE : FALSE; }

// A return of 0 bytes is still success, for example when the timeout set by ZepSerialSetTimeout
// runs out.
BOOL32 ZepSerialRead(SERIALHANDLE h, void* pBuf, u32 dwLen, u32* pdwRead) {
    if (h < 0 || !pBuf || !pdwRead) return FALSE;
    ssize_t n = ::read(h, pBuf, dwLen);
    if (n < 0) return FALSE;
    *pdwRead = static_cast<u32>(n);
    return TRUE;
}

// A short write is reported through pdwWritten and is not retried.
BOOL32 ZepSerialWrite(SERIALHANDLE h, const void* pBuf, u32 dwLen, u32* pdwWritten) {
    if (h < 0 || !pBuf || !pdwWritten) return FALSE;
    ssize_t n = ::write(h, pBuf, dwLen);
    if (n < 0) return FALSE;
    *pdwWritten = static_cast<u32>(n);
    return TRUE;
}

// Reports VTIME in tenths of a second, whatever VMIN is currently set to.
BOOL32 ZepSerialGetTimeout(SERIALHANDLE h, u32* pdwTenths) {
    termios t;
    if (h < 0 || !pdwTenths || tcgetattr(h, &t) != 0) return FALSE;
    *pdwTenths = t.c_cc[VTIME];
    return TRUE;
}

// With VMIN 0, a read returns as soon as any byte arrives, or with 0 bytes once VTIME tenths pass.
// The value is capped at 255, which is 25.5 s, and 0 makes reads return at once.
BOOL32 ZepSerialSetTimeout(SERIALHANDLE h, u32 dwTenths) {
    termios t;
    if (h < 0 || tcgetattr(h, &t) != 0) return FALSE;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = static_cast<cc_t>(dwTenths > 255 ? 255 : dwTenths);
    return tcsetattr(h, TCSANOW, &t) == 0 ? TRUE : FALSE;
}

namespace {
struct TBaud {
    u32 rate;
    speed_t code;
};
// Only these rates are accepted or reported; any other speed reads back as baud 0.
constexpr TBaud kBauds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},
                            {19200, B19200}, {38400, B38400}, {57600, B57600},   {115200, B115200},
                            {230400, B230400}, {460800, B460800}, {921600, B921600}};
}  // namespace

BOOL32 ZepSerialGetLine(SERIALHANDLE h, TZepSerialLine* pLine) {
    termios t;
    if (h < 0 || !pLine || tcgetattr(h, &t) != 0) return FALSE;
    speed_t sp = cfgetospeed(&t);
    pLine->baud = 0;
    for (const auto& b : kBauds)
        if (b.code == sp) pLine->baud = b.rate;
    switch (t.c_cflag & CSIZE) {
        case CS5: pLine->dataBits = 5; break;
        case CS6: pLine->dataBits = 6; break;
        case CS7: pLine->dataBits = 7; break;
        default: pLine->dataBits = 8; break;
    }
    pLine->stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    // The parity codes are 0 for none, 1 for odd and 2 for even, the same codes ZepSerialSetLine
    // takes.
    pLine->parity = !(t.c_cflag & PARENB) ? 0 : ((t.c_cflag & PARODD) ? 1 : 2);
    return TRUE;
}

// Fails before changing anything if the baud is not in the table or dataBits is outside 5 to 8.
// Any stopBits other than 2 means one stop bit, and any parity other than 1 or 2 means none.
BOOL32 ZepSerialSetLine(SERIALHANDLE h, const TZepSerialLine* pLine) {
    termios t;
    if (h < 0 || !pLine || tcgetattr(h, &t) != 0) return FALSE;
    const TBaud* b = nullptr;
    for (const auto& x : kBauds)
        if (x.rate == pLine->baud) b = &x;
    if (!b || pLine->dataBits < 5 || pLine->dataBits > 8) return FALSE;
    // cfmakeraw comes first, so any earlier line discipline and flow settings are replaced by raw
    // mode. The requested fields are then applied on top.
    cfmakeraw(&t);
    cfsetispeed(&t, b->code);
    cfsetospeed(&t, b->code);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // CLOCAL ignores modem control lines, and CREAD turns the receiver on.
    t.c_cflag = (t.c_cflag & ~CSIZE) | kSizes[pLine->dataBits - 5] | CLOCAL | CREAD;
    if (pLine->stopBits == 2) t.c_cflag |= CSTOPB; else t.c_cflag &= ~CSTOPB;
    t.c_cflag &= ~(PARENB | PARODD);
    if (pLine->parity == 1) t.c_cflag |= PARENB | PARODD;
    if (pLine->parity == 2) t.c_cflag |= PARENB;
    return tcsetattr(h, TCSANOW, &t) == 0 ? TRUE : FALSE;
}

// Functions 1 and 2 set and clear DTR, 3 and 4 set and clear RTS, and 5 sends a break. Any other
// code fails.
BOOL32 ZepSerialEscape(SERIALHANDLE h, u32 dwFunc) {
    if (h < 0) return FALSE;
    int bits;
    switch (dwFunc) {
        case 1: bits = TIOCM_DTR; return ::ioctl(h, TIOCMBIS, &bits) == 0;
        case 2: bits = TIOCM_DTR; return ::ioctl(h, TIOCMBIC, &bits) == 0;
        case 3: bits = TIOCM_RTS; return ::ioctl(h, TIOCMBIS, &bits) == 0;
        case 4: bits = TIOCM_RTS; return ::ioctl(h, TIOCMBIC, &bits) == 0;
        case 5: return tcsendbreak(h, 0) == 0;
        default: return FALSE;
    }
}

BOOL32 ZepSerialPurge(SERIALHANDLE h) { return h >= 0 && tcflush(h, TCIOFLUSH) == 0 ? TRUE : FALSE; }

// Line errors are not latched on Linux: there is nothing to clear.
BOOL32 ZepSerialClearError(SERIALHANDLE h) { return h >= 0 ? TRUE : FALSE; }

// ---------------------------------------------------------------- loop buffer

struct TZepLoopBuf {
    // Together with created, lets LbCheck reject a buffer that was destroyed or never created.
    u32 signature = 0;  // 0x88AB1435 while created
    u32 ringSize = 0;
    u32 maxRecord = 0;
    // Each record is a 4-byte length followed by its data. Records begin below ringSize but may
    // end up to maxRecord + 4 bytes past it, so the buffer needs no split copies.
    std::unique_ptr<u8[]> buf;  // ringSize + maxRecord + 4: a record may run past the ring's end
    u32 readPos = 0;
    u32 writePos = 0;
    u32 created = 0;
    u32 writerBusy = 0, readerBusy = 0;
    u8 userFlag = 0;
};

namespace {
constexpr u32 kLbSign = 0x88AB1435;
u32 LbCheck(const TZepLoopBuf* lb) {
    if (!lb) return ZEP_LB_BADARG;
    if (!lb->created) return ZEP_LB_NOTCREATED;
    if (lb->signature != kLbSign) return ZEP_LB_BADSIGN;
    return ZEP_LB_OK;
}
}  // namespace

// dwRingSize must be at least dwMaxRecord, and both must be non-zero. Both positions start at 0,
// which means empty.
u32 ZepLoopBufCreate(TZepLoopBuf** ppLb, u32 dwRingSize, u32 dwMaxRecord) {
    if (!ppLb || dwRingSize == 0 || dwMaxRecord == 0 || dwRingSize < dwMaxRecord) return ZEP_LB_BADARG;
    auto lb = std::make_unique<TZepLoopBuf>();
    size_t bytes = static_cast<size_t>(dwRingSize) + dwMaxRecord + 4;
    // nothrow new makes an allocation failure return ZEP_LB_NOMEM instead of throwing.
    lb->buf.reset(new (std::nothrow) u8[bytes]);
    if (!lb->buf) {
        std::printf("lb malloc size[%d[ fail\n", static_cast<int>(bytes));
        return ZEP_LB_NOMEM;
    }
    lb->signature = kLbSign;
    lb->ringSize = dwRingSize;
    lb->maxRecord = dwMaxRecord;
    lb->created = 1;
    *ppLb = lb.release();  // owned by the caller until ZepLoopBufDestroy
    return ZEP_LB_OK;
}

u32 ZepLoopBufDestroy(TZepLoopBuf* pLb) {
    if (u32 rc = LbCheck(pLb)) return rc;
    std::unique_ptr<TZepLoopBuf> owned(pLb);
    // Fields are cleared before the free; the pointer is invalid afterwards all the same.
    owned->signature = 0;
    owned->created = 0;
    return ZEP_LB_OK;
}

// Only one writer and one reader may act at a time, since positions change without any lock.
u32 ZepLoopBufWrite(TZepLoopBuf* lb, const void* pData, u32 dwLen) {
    if (u32 rc = LbCheck(lb)) return rc;
    if (!pData || dwLen == 0 || dwLen > lb->maxRecord) return ZEP_LB_BADARG;
    // Wraps only once the last record has crossed ringSize. It refuses while the reader is still
    // at 0, because moving writePos to 0 would then look empty. With ringSize 100, a 20-byte
    // record at 90 ends at 114, and the next write wraps.
    if (lb->writePos >= lb->ringSize) {
        if (lb->readPos == 0) return ZEP_LB_FULL;
        lb->writePos = 0;
    }
    // While the writer is at or ahead of the reader, there is always room, thanks to the overrun
    // space after ringSize. Behind the reader, the gap must strictly exceed dwLen + 4. With
    // readPos 50, writePos 26 and dwLen 20, the gap is 24, so the buffer is full.
    bool fits = lb->writePos >= lb->readPos ? true : (lb->readPos - lb->writePos) >= dwLen + 4;
    // Writing may not catch the reader up: equal positions mean empty.
    if (lb->writePos < lb->readPos && lb->readPos - lb->writePos == dwLen + 4) fits = false;
    if (!fits) return ZEP_LB_FULL;
    std::memcpy(lb->buf.get() + lb->writePos, &dwLen, 4);
    std::memcpy(lb->buf.get() + lb->writePos + 4, pData, dwLen);
    lb->writePos += dwLen + 4;
    return ZEP_LB_OK;
}

// A record larger than dwBufLen is left in place and ZEP_LB_BADARG is returned, so the reader can
// retry with a bigger buffer.
u32 ZepLoopBufRead(TZepLoopBuf* lb, void* pBuf, u32 dwBufLen, u32* pdwLen) {
    if (u32 rc = LbCheck(lb)) return rc;
    if (!pBuf || !pdwLen) return ZEP_LB_BADARG;
    if (lb->readPos == lb->writePos) return ZEP_LB_EMPTY;
    // The reader wraps at ringSize the same way the writer does. It checks for empty again,
    // because the writer may already be waiting at 0.
    if (lb->readPos >= lb->ringSize) {
        lb->readPos = 0;
        if (lb->readPos == lb->writePos) return ZEP_LB_EMPTY;
    }
    u32 len;
    std::memcpy(&len, lb->buf.get() + lb->readPos, 4);
    // A stored length above maxRecord means the buffer contents are damaged, and the read is
    // refused.
    if (len > lb->maxRecord) return ZEP_LB_BADLEN;
    if (len > dwBufLen) return ZEP_LB_BADARG;
    std::memcpy(pBuf, lb->buf.get() + lb->readPos + 4, len);
    lb->readPos += len + 4;
    *pdwLen = len;
    return ZEP_LB_OK;
}

// Drops every stored record without clearing the bytes themselves.
u32 ZepLoopBufReset(TZepLoopBuf* lb) {
    if (u32 rc = LbCheck(lb)) return rc;
    lb->readPos = lb->writePos = 0;
    return ZEP_LB_OK;
}

u32 ZepLoopBufSize(const TZepLoopBuf* lb) { return LbCheck(lb) == ZEP_LB_OK ? lb->ringSize : 0; }

BOOL32 ZepLoopBufIsEmpty(const TZepLoopBuf* lb) {
    return LbCheck(lb) == ZEP_LB_OK && lb->readPos == lb->writePos ? TRUE : FALSE;
}

u32 ZepLoopBufDistance(const TZepLoopBuf* lb) {
    if (LbCheck(lb) != ZEP_LB_OK) return 0;
    // When the writer has wrapped behind the reader, the distance counts from readPos to ringSize
    // and then from 0 to writePos. With ringSize 100, readPos 80 and writePos 10, that gives 30.
    return lb->writePos >= lb->readPos ? lb->writePos - lb->readPos : lb->ringSize - lb->readPos + lb->writePos;
}
