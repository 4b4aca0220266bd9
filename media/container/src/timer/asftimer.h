#pragma once
// The ASF library's own timer thread. The same design as the file timer, but
// the ASF code adds and deletes its timers directly, under the timer's lock;
// the thread holds that lock at all times except while it waits. A datagram to
// its control socket only ends the wait.
#include <atomic>
#include <memory>

#include "platform/pipe.h"
#include "vxmtimerlist.h"
#include "vxmtimerthread.h"
#include "zep/zepos.h"

constexpr u16 ASF_TIMER_PORT_FIRST = 20800;
constexpr u16 ASF_TIMER_PORT_LAST = 20849;

class CAsfTimerMgr : public CVxmTimerThread {
public:
    explicit CAsfTimerMgr(TVxmTickFn pfnTick = &plat::TickCount32);
    ~CAsfTimerMgr();

    // Creates the lock, the nodes and the sockets. Only while no timer thread
    // runs on this manager.
    bool Init();
    void Reset();

    // Adds a one-shot timer. bTakeLock is FALSE when the caller holds the lock
    // already (a timer callback, which runs under it). False when the table is
    // full or the manager is not initialised.
    bool AddTimer(u32 dwInterval, TVxmTimerProc pfnCallback, void* pUser, BOOL32 bTakeLock);
    // Removes every timer of the user, under the lock: once it returns, no
    // callback for that user runs (unless called from a callback, which holds
    // the lock already and must not call this).
    void DelTimerByUser(void* pUser);

    // ---- the timer thread, under the lock (or a test that holds none) ----
    u32 WaitTime(u32 dwNow) const;
    u32 FireDue(u32 dwNow);
    void Run();

    bool LaunchThread();
    void AskQuit();

    u16 ControlPort() const { return m_tSocks.wCtlPort; }
    bool HasControlSocket() const { return m_tSocks.ctl.Valid(); }
    // Under the lock; a snapshot for callers that do not hold it.
    u32 Used() const;

    std::atomic<bool> m_bDetail{false};  // the ASF library's debug level: detail lines
    std::atomic<bool> m_bMemLog{false};  // the ASF library's memory print

private:
    struct TSemDelete {
        void operator()(plat::Semaphore* h) const { ZepSemDelete(h); }
    };
    bool Wake();
    bool Lock() const { return m_hLock && ZepSemTake(m_hLock.get()); }
    void Unlock() const {
        if (m_hLock) ZepSemGive(m_hLock.get());
    }

    std::unique_ptr<plat::Semaphore, TSemDelete> m_hLock;  // count 1, maximum 1
    // Guarded by m_hLock while a thread runs; Init and Reset touch them only
    // while none does.
    CVxmTimerList m_tList;
    TVxmTimerSockets m_tSocks;
};

// The ASF timer of this process.
CAsfTimerMgr& AsfTimer();
// Thread procedure of the ASF timer; pParam is the manager.
void AsfTimerThreadProc(void* pParam);

// Counted start and stop of the ASF timer thread, as the ASF library's start
// and stop run them: the first start initialises the timer and creates the
// thread, the last stop ends it.
BOOL32 AsfTimerThreadStart();
void AsfTimerThreadStop();
