#pragma once
// The frame clock of the video player: one timer thread that keeps a table
// of registered render threads, each with its own frame interval, and posts
// the render tick (1025) to each thread whose next frame is due. Time runs in
// slots of the period (2 ms for all 64 players) from the timer's start; a
// thread is due in the first slot whose elapsed time reaches its next
// frame. The thread sleeps to the slot where the earliest registration is
// due, and without registrations until one comes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/thread.h"
#include "vpdefs.h"

class CvxvVideoTimer {
public:
    static constexpr int kMaxThreads = 64;

    CvxvVideoTimer() = default;
    virtual ~CvxvVideoTimer();
    CvxvVideoTimer(const CvxvVideoTimer&) = delete;
    CvxvVideoTimer& operator=(const CvxvVideoTimer&) = delete;

    // 1 running, 0 refused (resolution <= 0, period < resolution, period not
    // a multiple of resolution) or no thread. The same values keep a running
    // timer and its table; other values restart it with an empty table.
    int Create(int nPeriodMs, int nResolutionMs);
    // 1 registered (or re-timed), 0 refused: table full, or an interval
    // shorter than the period.
    int RegisterEx(u32 dwThreadId, double dfIntervalMs);
    // 1 removed, 0 not registered.
    int UnRegister(u32 dwThreadId);
    // Ends the timer thread and clears the table.
    void Stop();

    // For checks: the registration count, a thread's interval (false when
    // not registered) and the period (0 while stopped).
    int Count();
    bool Interval(u32 dwThreadId, double* pdfMs);
    // The thread id of registration i in table order, 0 past the end.
    u32 ThreadAt(int i);
    int Period();

private:
    struct TVTimerReg {
        u32 dwThreadId = 0;
        double dfInterval = 0;  // ms
        i32 nNextIndex = 0;     // index of the next due tick
    };
    using TClock = std::chrono::steady_clock;
    // Brings the slot count up to the wall clock (m_cs held).
    void CatchUpLocked(TClock::time_point now);
    // Posts the ticks due at the current slot (m_cs held).
    void TickLocked();
    // The first slot, not before the current one, where a registration is
    // due (m_cs held; at least one registered).
    long long NextDueSlotLocked() const;
    void Loop(int nPeriodMs);
    // Stops under the lock: hands the thread out to be joined after unlocking.
    std::unique_ptr<plat::Thread> StopLocked();

    std::atomic<bool> m_bRun{false};     // the timer thread's loop condition
    std::unique_ptr<plat::Thread> m_th;  // guarded by m_cs
    int m_nPeriod = 0;                   // guarded by m_cs
    int m_nResolution = 0;               // guarded by m_cs
    double m_dfElapsed = 0;              // guarded by m_cs: m_llSlot x the period
    long long m_llSlot = 0;              // guarded by m_cs: slots passed since m_tBase
    TClock::time_point m_tBase;          // guarded by m_cs: the start of slot 0
    std::condition_variable m_cv;        // with m_cs: a registration, or the stop
    u8 m_byCount = 0;                    // guarded by m_cs
    TVTimerReg m_aReg[kMaxThreads];      // guarded by m_cs
    std::mutex m_cs;
    std::mutex m_csLife;  // serialises Create and Stop, which join the timer thread outside m_cs
};
