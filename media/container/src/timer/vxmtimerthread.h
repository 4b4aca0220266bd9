#pragma once
// What both timer threads of the container library share besides their node
// lists: the tick source and base tick, the thread with its quit flag, and
// the counted start.
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread.h"
#include "zep/zeptypes.h"

using TVxmTickFn = u32 (*)();

// Stack asked for the timer threads (the platform gives at least 1 MiB).
constexpr u32 VXM_TIMER_STACK = 0x20000;
// How long the last stop waits for a timer thread to end.
constexpr u32 VXM_TIMER_JOIN_MS = 3000;

class CVxmTimerThread {
public:
    CVxmTimerThread(const CVxmTimerThread&) = delete;
    CVxmTimerThread& operator=(const CVxmTimerThread&) = delete;

    u32 BaseTick() const { return m_dwBaseTick; }
    u32 Tick() const { return m_pfnTick(); }

    bool ThreadRunning() const;
    bool OnTimerThread() const;
    // Waits up to dwMs for the thread to end; true when none runs. Never
    // waits for itself (a stop from a timer callback).
    bool JoinThread(u32 dwMs);

    // The counted start: m_mtxStart guards the count and the thread handle.
    std::mutex& StartLock() { return m_mtxStart; }
    int& RefCount() { return m_nRefCount; }

protected:
    // The base tick is taken here: all expiries count from it.
    explicit CVxmTimerThread(TVxmTickFn pfnTick) : m_pfnTick(pfnTick), m_dwBaseTick(pfnTick()) {}
    ~CVxmTimerThread() = default;

    // Clears the quit flag and starts pfnProc(pParam) on a new thread. False
    // when no thread could be made.
    bool Launch(void (*pfnProc)(void*), void* pParam);
    // Called first on the new thread: notes its id and asks the highest
    // priority, best effort. szWho names the thread in the one log line of a
    // refused raise.
    void EnterThread(const char* szWho);
    // Called last on the thread.
    void LeaveThread();

    const TVxmTickFn m_pfnTick;
    const u32 m_dwBaseTick;
    std::atomic<bool> m_bQuit{false};

private:
    std::atomic<u32> m_dwThreadTid{0};
    std::mutex m_mtxStart;
    int m_nRefCount = 0;
    std::unique_ptr<plat::Thread> m_pThread;
    std::atomic<bool> m_bPrioLogged{false};
};
