// The ASF library's timer thread and its counted start and stop.
#include "asftimer.h"

#include "zep/zeplog.h"

namespace {
// Content of a wake datagram; the thread drains it without reading the bytes.
constexpr char kWake[2] = {'X', 'X'};
}

CAsfTimerMgr::CAsfTimerMgr(TVxmTickFn pfnTick) : CVxmTimerThread(pfnTick) {}

// The thread uses the list and the sockets, so it is stopped and joined before Reset frees them.
CAsfTimerMgr::~CAsfTimerMgr() {
    if (ThreadRunning()) {
        AskQuit();
        JoinThread(VXM_TIMER_JOIN_MS);
    }
    Reset();
}

// Reset drops the nodes and sockets of an earlier run, while the lock stays. The control socket
// takes the first free port from ASF_TIMER_PORT_FIRST to ASF_TIMER_PORT_LAST.
bool CAsfTimerMgr::Init() {
    Reset();
    // Made once and kept: ASF code may take it at any time.
    if (!m_hLock) {
        SEMHANDLE h = nullptr;
        if (!ZepSemBCreate(&h)) return false;
        m_hLock.reset(h);
    }
    if (!m_tList.Allocate()) return false;
    if (m_bMemLog)
        ZepPrintf(TRUE, FALSE, "[asflib 44 ]Create new mem: %d at tick:%d\n",
                  static_cast<int>(sizeof(TVxmTimerNode) * VXM_TIMER_MAX), static_cast<int>(Tick()));
    return VxmOpenTimerSockets(&m_tSocks, ASF_TIMER_PORT_FIRST, ASF_TIMER_PORT_LAST,
                               {"create control socket error in asf timer thread!\n", "\n WatchSock bind Error  \n",
                                "create client socket error in asf timer thread\n"});
}

void CAsfTimerMgr::Reset() {
    m_tList.Free();
    m_tSocks.Close();
}

// False when there is no control socket or when the datagram was not sent whole.
bool CAsfTimerMgr::Wake() {
    return m_tSocks.ctl.Valid() &&
           VxmSendLoopback(m_tSocks.client.Get(), m_tSocks.wCtlPort, kWake, sizeof kWake) == static_cast<long>(sizeof kWake);
}

// Times reach the list relative to m_dwBaseTick, the same base WaitTime and FireDue subtract, so
// expiries and now compare on one scale. Without allocated nodes the add counts as NoFreeNode and
// is logged as a failed new timer.
bool CAsfTimerMgr::AddTimer(u32 dwInterval, TVxmTimerProc pfnCallback, void* pUser, BOOL32 bTakeLock) {
    if (bTakeLock && !Lock()) return false;
    bool bHead = false;
    const CVxmTimerList::EAdd eAdd =
        m_tList.Allocated() ? m_tList.Add(Tick() - m_dwBaseTick, dwInterval, pfnCallback, pUser, &bHead)
                            : CVxmTimerList::EAdd::NoFreeNode;
    if (eAdd == CVxmTimerList::EAdd::Full)
        ZepPrintf(TRUE, FALSE, "[asftimer]exist timer[%d] more than the max count[%d]\n",
                  static_cast<int>(m_tList.Used()), static_cast<int>(VXM_TIMER_MAX));
    else if (eAdd == CVxmTimerList::EAdd::NoFreeNode)
        ZepPrintf(TRUE, FALSE, "New Timer Failed.\n");
    // The thread waits for the earliest timer: a new earliest one has to
    // shorten that wait.
    if (bHead) Wake();
    if (bTakeLock) Unlock();
    return eAdd == CVxmTimerList::EAdd::Added;
}

void CAsfTimerMgr::DelTimerByUser(void* pUser) {
    if (!Lock()) return;
    m_tList.DeleteUser(pUser);
    Unlock();
}

u32 CAsfTimerMgr::Used() const {
    if (!Lock()) return 0;
    const u32 n = m_tList.Used();
    Unlock();
    return n;
}

u32 CAsfTimerMgr::WaitTime(u32 dwNow) const { return m_tList.WaitMs(dwNow - m_dwBaseTick); }

u32 CAsfTimerMgr::FireDue(u32 dwNow) { return m_tList.FireDue(dwNow - m_dwBaseTick); }

// The lock is held except during the wait. FireDue's callbacks therefore run under it, which is
// why a callback adds timers with bTakeLock FALSE.
void CAsfTimerMgr::Run() {
    EnterThread("asf timer thread");
    Lock();
    while (!m_bQuit) {
        if (!m_tSocks.ctl.Valid()) {
            ZepPrintf(TRUE, FALSE, "control socket is -1,no action return,asf timer\n");
            break;
        }
        u32 dwNow = Tick();
        while (FireDue(dwNow) > 0) dwNow = Tick();
        const u32 dwWait = WaitTime(dwNow);
        if (m_bDetail) {
            if (dwWait == VXM_TIMER_WAIT_FOREVER)
                ZepPrintf(TRUE, FALSE, "used list is null, blocked select,asf timer\n");
            else
                ZepPrintf(TRUE, FALSE, "used list is not null, timer tv:%u\n", dwWait);
        }
        // The socket number is taken while still locked; Reset must not run while this thread
        // does.
        const int nSock = m_tSocks.ctl.Get();
        Unlock();
        // The lock is released only for the wait, so other threads can add and delete timers and
        // wake the thread.
        const int rc = VxmWaitReadable(nSock, dwWait);
        Lock();
        if (rc < 0) {
            ZepPrintf(TRUE, FALSE, "asflib select error\n");
            Unlock();
            plat::SleepMs(1);  // never spin on a failing wait
            Lock();
        } else if (rc == 0) {
            if (m_tList.Used() == 0 && m_bDetail)
                ZepPrintf(TRUE, FALSE, "used list is null,no action, return directly,asf timer\n");
        } else {
            VxmDrainLoopback(nSock, m_tSocks.wClientPort, nullptr);  // the content only wakes
        }
    }
    LeaveThread();
    Unlock();
}

bool CAsfTimerMgr::LaunchThread() { return Launch(&AsfTimerThreadProc, this); }

void CAsfTimerMgr::AskQuit() {
    m_bQuit = true;
    Wake();
}

void AsfTimerThreadProc(void* pParam) { static_cast<CAsfTimerMgr*>(pParam)->Run(); }

CAsfTimerMgr& AsfTimer() {
    static CAsfTimerMgr s_mgr;
    return s_mgr;
}

// StartLock keeps starts and stops in order. A running count only grows. Otherwise the previous
// thread must end within VXM_TIMER_JOIN_MS, since Init may not run while a thread uses the
// manager.
BOOL32 AsfTimerThreadStart() {
    CAsfTimerMgr& mgr = AsfTimer();
    std::lock_guard<std::mutex> lk(mgr.StartLock());
    int& nRef = mgr.RefCount();
    if (nRef > 0) {
        ++nRef;
        ZepPrintf(TRUE, FALSE, "asf timer thread refernce+1:[%d]\n", nRef);
        return TRUE;
    }
    if (!mgr.JoinThread(VXM_TIMER_JOIN_MS)) {
        ZepPrintf(TRUE, FALSE, "the previous asf timer thread is still running, start refused\n");
        return FALSE;
    }
    // On failure Reset frees whatever Init had opened, and the count stays 0.
    if (!mgr.Init() || !mgr.LaunchThread()) {
        ZepPrintf(TRUE, FALSE, "[AsfTimerThreadProc]Create timer error!\n");
        mgr.Reset();
        return FALSE;
    }
    ZepPrintf(TRUE, FALSE, "asftimerthreadproc created!\n");
    ++nRef;
    return TRUE;
}

// Only the stop that finds the count at 1 ends the thread; a count of 0 stays 0.
void AsfTimerThreadStop() {
    CAsfTimerMgr& mgr = AsfTimer();
    std::lock_guard<std::mutex> lk(mgr.StartLock());
    int& nRef = mgr.RefCount();
    if (nRef != 1) {
        if (nRef > 0) --nRef;
        ZepPrintf(TRUE, FALSE, "asf timer thread refernce-1:[%d]\n", nRef);
        return;
    }
    mgr.AskQuit();
    ZepPrintf(TRUE, FALSE, "asftimerthreadproc exited\n");
    --nRef;
    // If the join times out, Reset is skipped and the running thread keeps the nodes and sockets.
    // A later start then refuses until that thread ends.
    if (!mgr.JoinThread(VXM_TIMER_JOIN_MS)) {
        ZepPrintf(TRUE, FALSE, "asf timer thread did not end within %u ms\n", VXM_TIMER_JOIN_MS);
        return;
    }
    mgr.Reset();
}
