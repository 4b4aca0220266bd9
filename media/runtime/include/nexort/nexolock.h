#pragma once
// Locks, time stamps and the interval meter shared by the media modules.
#include <mutex>

#include "nexort/nexoapi.h"

// A recursive lock (the design's critical section).
class NEXO_EXPORT CNexoLock {
public:
    CNexoLock();
    ~CNexoLock();
    // A lock is never copied: a copy gets a fresh lock of its own.
    CNexoLock(const CNexoLock&);
    CNexoLock& operator=(const CNexoLock&);
    void Lock();
    void Unlock();
    // The underlying lock, for guards that take it directly.
    std::recursive_mutex& Native() { return m_cs; }

private:
    std::recursive_mutex m_cs;
};

// Scoped holder of a CNexoLock; NULL holds nothing.
class NEXO_EXPORT CAutoLock {
public:
    explicit CAutoLock(CNexoLock* pLock);
    virtual ~CAutoLock();
    // A copy would unlock twice.
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CNexoLock* m_pLock;
};

// Enters the given lock at construction and leaves it at destruction; a
// NULL lock holds nothing. Guards code that also takes the native lock.
class NEXO_EXPORT CMfxDecFuncLock {
public:
    explicit CMfxDecFuncLock(std::recursive_mutex* pCs) : m_pCs(pCs) {
        if (m_pCs) m_pCs->lock();
    }
    explicit CMfxDecFuncLock(CNexoLock* pLock) : CMfxDecFuncLock(pLock ? &pLock->Native() : nullptr) {}
    virtual ~CMfxDecFuncLock() {
        if (m_pCs) m_pCs->unlock();
    }
    CMfxDecFuncLock(const CMfxDecFuncLock&) = delete;
    CMfxDecFuncLock& operator=(const CMfxDecFuncLock&) = delete;

private:
    std::recursive_mutex* m_pCs;
};

// Wall clock of the media libraries, taken at construction.
struct NEXO_EXPORT CNexoTimeStamp {
    CNexoTimeStamp();
    u64 m_qwMilliSeconds;  // since 1601-01-01 UTC
    i64 m_llDayStart;      // seconds since 1970 of the local midnight of that day
    char m_szTime[25];     // local "YYYY-MM-DD hh:mm:ss.mmm"
};

// Milliseconds since 1601-01-01 UTC.
NEXO_API u64 VDMilliseconds();
// The same of the moment qwUs microseconds before now (to the microsecond,
// then cut to the millisecond).
NEXO_API u64 VDMillisecondsAgo(u64 qwUs);

// Index of the last occurrence of sub in str, -1 when none; "" gives strlen(str).
NEXO_API int rfind(const char* str, const char* sub);

// Interval meter: as a scoped object it reports sections longer than the
// upper bound or shorter than the lower one; held as a member and called per
// frame it reports irregular intervals and, every 5 s, the frame rate.
// A meter belongs to one thread. Meters whose level is above the print
// level are inactive and measure nothing.
class NEXO_EXPORT CMfxDecFrequency {
public:
    CMfxDecFrequency(const char* szName, int id, int line, int level, int maxInterval, int minInterval);
    virtual ~CMfxDecFrequency();
    CMfxDecFrequency(const CMfxDecFrequency&) = default;
    CMfxDecFrequency& operator=(const CMfxDecFrequency&) = default;
    double GetInsertInter(int bLogRate);
    u32 GetFrameRate() const { return m_dwFrameRate; }
    bool IsActive() const { return m_nLevel <= m_nPrintLevel; }

    static void SetPrintLevel(int level);
    static int PrintLevel();

private:
    BOOL32 GetInsertTime();

    u32 m_dwCount = 0;
    u64 m_qwStart = 0;  // counter at construction (active meters only)
    double m_dfNow = 0;
    double m_dfPrev = 0;
    char m_szName[128] = {};
    u32 m_dwId = 0;
    u32 m_dwLine = 0;
    i32 m_nPrintLevel = 0;
    i32 m_nLevel = 0;
    u32 m_dwFrameRate = 0;
    i32 m_nNextMark = 0;
    u32 m_dwMarkCount = 0;
    double m_dfMarkTime = 0;
    i32 m_nMaxInterval = 0;
    i32 m_nMinInterval = 0;
};

// Print level of meters constructed afterwards; returns 0.
NEXO_API int NexoConfigTimer(int level);
