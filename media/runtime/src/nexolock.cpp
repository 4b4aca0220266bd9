/*
 * Wraps a mutex with a scoped locker, takes wall-clock timestamps, searches a string from its end,
 * and meters the spacing of repeated calls. A timestamp holds a millisecond count, a text time and
 * the local day start; NexoPrintLog builds one per line, and VDMilliseconds reads the same count.
 * Each meter copies the process-wide print level set through NexoConfigTimer when it is built, so
 * a new level reaches only meters built afterwards. Each meter times its steps from the instant it
 * was built.
 */
#include "nexort/nexolock.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nexort/nexolog.h"

// ---------------------------------------------------------------- locks

CNexoLock::CNexoLock() = default;
CNexoLock::~CNexoLock() = default;
// Copies get their own unlocked mutex and assignment keeps the target's, so types holding a
// CNexoLock stay copyable.
CNexoLock::CNexoLock(const CNexoLock&) {}
CNexoLock& CNexoLock::operator=(const CNexoLock&) { return *this; }
void CNexoLock::Lock() { m_cs.lock(); }
void CNexoLock::Unlock() { m_cs.unlock(); }

CAutoLock::CAutoLock(CNexoLock* pLock) : m_pLock(pLock) {
    if (m_pLock) m_pLock->Lock();
}
CAutoLock::~CAutoLock() {
    if (m_pLock) m_pLock->Unlock();
    m_pLock = nullptr;
}

// ---------------------------------------------------------------- time

namespace {
constexpr u64 kMsFrom1601To1970 = 11644473600000ull;
}

CNexoTimeStamp::CNexoTimeStamp() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const u64 ms1970 = static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
    // Adding kMsFrom1601To1970 moves the Unix-epoch count to the epoch that the constant names.
    m_qwMilliSeconds = ms1970 + kMsFrom1601To1970;
    const time_t secs = static_cast<time_t>(ms1970 / 1000);
    tm local{};
    localtime_r(&secs, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%03u", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<unsigned>(ms1970 % 1000));
    // The text is year-month-day hours:minutes:seconds.milliseconds, which fills 23 characters
    // when the year has four digits.
    std::snprintf(m_szTime, sizeof m_szTime, "%.23s", text);  // at most 23 characters
    // mktime is costly and the day start changes once a day: each thread
    // keeps the last one it computed.
    thread_local int t_year = -1, t_yday = -1;
    thread_local i64 t_dayStart = 0;
    // With the date fields copied and the clock fields left at zero, mktime gives local midnight
    // in Unix seconds; tm_isdst -1 lets mktime work out daylight saving itself.
    if (local.tm_year != t_year || local.tm_yday != t_yday) {
        tm midnight{};
        midnight.tm_year = local.tm_year;
        midnight.tm_mon = local.tm_mon;
        midnight.tm_mday = local.tm_mday;
        midnight.tm_isdst = -1;
        t_dayStart = static_cast<i64>(std::mktime(&midnight));
        t_year = local.tm_year;
        t_yday = local.tm_yday;
    }
    m_llDayStart = t_dayStart;
}

NEXO_API u64 VDMilliseconds() { return CNexoTimeStamp().m_qwMilliSeconds; }

// qwUs is in microseconds: the result is the count VDMilliseconds gives, moved qwUs earlier
// (2500000 gives 2500 ms earlier). When qwUs exceeds the present, the result is kMsFrom1601To1970.
NEXO_API u64 VDMillisecondsAgo(u64 qwUs) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const u64 us1970 = static_cast<u64>(ts.tv_sec) * 1000000u + static_cast<u64>(ts.tv_nsec) / 1000u;
    return (us1970 > qwUs ? us1970 - qwUs : 0) / 1000u + kMsFrom1601To1970;
}

NEXO_API int rfind(const char* str, const char* sub) {
    if (!str || !sub) return -1;
    const size_t len = std::strlen(str);
    const size_t subLen = std::strlen(sub);
    // i starts at len, the terminator, and the post-decrement test stops after 0 without wrapping.
    // The length check keeps memcmp inside str, so rfind("abcabc", "bc") returns 4. An empty sub
    // matches the terminator and returns len.
    for (size_t i = len + 1; i-- > 0;) {
        if (str[i] != sub[0]) continue;
        if (len - i >= subLen && std::memcmp(str + i, sub, subLen) == 0) return static_cast<int>(i);
    }
    return -1;
}

// ---------------------------------------------------------------- interval meter

namespace {
// Print level of meters; set by NexoConfigTimer, read at construction.
std::atomic<i32> g_dwPrintLevel{0};

u64 CounterNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}
}  // namespace

void CMfxDecFrequency::SetPrintLevel(int level) { g_dwPrintLevel.store(level, std::memory_order_relaxed); }
int CMfxDecFrequency::PrintLevel() { return g_dwPrintLevel.load(std::memory_order_relaxed); }

CMfxDecFrequency::CMfxDecFrequency(const char* szName, int id, int line, int level, int maxInterval,
                                   int minInterval)
    : m_nPrintLevel(g_dwPrintLevel.load(std::memory_order_relaxed)),
      m_nLevel(level),
      m_nMaxInterval(maxInterval),
      m_nMinInterval(minInterval) {
    if (!IsActive()) return;  // inactive: costs this one comparison
    m_qwStart = CounterNs();
    std::snprintf(m_szName, sizeof m_szName, "%s", szName ? szName : "");
    m_dwId = static_cast<u32>(id);
    m_dwLine = static_cast<u32>(line);
}

// An inactive meter only counts: it never read a start value to measure from.
BOOL32 CMfxDecFrequency::GetInsertTime() {
    // The count grows even for an inactive meter.
    ++m_dwCount;
    if (!IsActive()) return FALSE;
    m_dfPrev = m_dfNow;
    m_dfNow = static_cast<double>(CounterNs() - m_qwStart) / 1e6;
    return TRUE;
}

double CMfxDecFrequency::GetInsertInter(int bLogRate) {
    if (!GetInsertTime()) return m_dfNow;
    const double interval = m_dfNow - m_dfPrev;
    // Only a positive interval, in milliseconds, strictly below the minimum or above the maximum
    // is logged.
    if ((interval > m_nMaxInterval || interval < m_nMinInterval) && interval > 0)
        NexoPrintLog(NEXO_LOG_WARN, m_szName, "[%d]<intertime>line:%d num: %d; time: %lf; interval: %f", m_dwId,
                     m_dwLine, m_dwCount, m_dfNow, interval);
    const int elapsed = static_cast<int>(m_dfNow - m_dfMarkTime);
    // Past each 5000 ms mark, the rate is calls per second since the previous mark: 150 calls over
    // 5012 ms give 150*1000/5012 = 29. The mark moves by 5000 only, and the elapsed check avoids a
    // division by zero.
    if (m_dfNow > m_nNextMark + 5000.0 && elapsed > 0) {
        m_nNextMark += 5000;
        m_dfMarkTime = m_dfNow;
        m_dwFrameRate = (m_dwCount - m_dwMarkCount) * 1000u / static_cast<u32>(elapsed);
        m_dwMarkCount = m_dwCount;
        // Only the value 1 logs the rate; other non-zero values do not.
        if (bLogRate == 1)
            NexoPrintLog(NEXO_LOG_ERROR, m_szName, "[%d]<framerate>%d line:%d num: %d; time: %lf", m_dwId,
                         m_dwFrameRate, m_dwLine, m_dwCount, m_dfNow);
    }
    return m_dfNow;
}

CMfxDecFrequency::~CMfxDecFrequency() {
    // This final step counts the exit too, and here an interval equal to the maximum also warns.
    if (!GetInsertTime()) return;
    const double interval = m_dfNow - m_dfPrev;
    if ((interval >= m_nMaxInterval || interval < m_nMinInterval) && interval > 0)
        NexoPrintLog(NEXO_LOG_WARN, m_szName, "[%d]<outtime>line:%d num: %d; time: %lf; interval: %f", m_dwId,
                     m_dwLine, m_dwCount, m_dfNow, interval);
}

NEXO_API int NexoConfigTimer(int level) {
    CMfxDecFrequency::SetPrintLevel(level);
    return 0;
}
