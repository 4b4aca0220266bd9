// The file timer: manager, thread loop, counted start and stop, and its two
// debug commands.
#include "vxmtimermgr.h"

#include <cinttypes>

#include "asflib.h"
#include "asftimer.h"
#include "vxmfile/vxmtimer.h"
#include "zep/zeplog.h"

// The base constructor takes the base tick here, so every list time is counted from the moment
// this manager was built.
CVxmTimerMgr::CVxmTimerMgr(TVxmTickFn pfnTick) : CVxmTimerThread(pfnTick) {}

CVxmTimerMgr::~CVxmTimerMgr() {
    // Unloading with the thread still running: end it before the memory goes.
    if (ThreadRunning()) {
        AskQuit();
        JoinThread(VXM_TIMER_JOIN_MS);
    }
    // Reset takes m_mtx itself, so it frees the nodes and closes the sockets under the lock.
    Reset();
}

// ResetLocked first drops whatever an earlier run left (nodes, sockets, queued commands), so each
// start begins empty; the three texts are passed to VxmOpenTimerSockets for its failure logs.
bool CVxmTimerMgr::Init() {
    std::lock_guard<std::mutex> lk(m_mtx);
    ResetLocked();
    if (!m_tList.Allocate()) return false;
    return VxmOpenTimerSockets(&m_tSocks, VXM_TIMER_PORT_FIRST, VXM_TIMER_PORT_LAST,
                               {"[vxmfileinterface]create control socket error in file timer thread!\n",
                                "\n [vxmfileinterface] WatchSock bind Error  \n",
                                "[vxmfileinterface]create client socket error in asf timer thread\n"});
}

void CVxmTimerMgr::Reset() {
    std::lock_guard<std::mutex> lk(m_mtx);
    ResetLocked();
}

void CVxmTimerMgr::ResetLocked() {
    m_tList.Free();
    m_tSocks.Close();
    m_queue.clear();
    m_dwQueuedAdds = 0;
    m_bWakePending = false;
    // Counts every sequence number given so far as carried out, so a dropped command never looks
    // pending; m_qwSeq itself keeps growing across runs, so numbers never repeat.
    m_qwDoneSeq = m_qwSeq;
}

u16 CVxmTimerMgr::ControlPort() const {
    std::lock_guard<std::mutex> lk(m_mtx);
    // 0 stands for no control socket.
    return m_tSocks.ctl.Valid() ? m_tSocks.wCtlPort : 0;
}

bool CVxmTimerMgr::HasControlSocket() const {
    std::lock_guard<std::mutex> lk(m_mtx);
    return m_tSocks.ctl.Valid();
}

bool CVxmTimerMgr::Preempt(const TVxmTimerMsg& tMsg) {
    std::lock_guard<std::mutex> lk(m_mtx);
    return EnqueueLocked(tMsg, nullptr);
}

// Only add commands count against VXM_TIMER_QUEUE_MAX: with 4096 adds waiting the next add is
// refused, but a delete or a wake is still queued.
bool CVxmTimerMgr::EnqueueLocked(const TVxmTimerMsg& tMsg, u64* pqwSeq) {
    if (!m_tSocks.ctl.Valid()) {
        ZepPrintf(TRUE, FALSE, "[vxmfileinterface]CVxmTimerMgr::Preempt(), control socket is -1,no action return.\n");
        return false;
    }
    if (tMsg.dwCommand == VXM_TIMER_CMD_ADD) {
        if (m_dwQueuedAdds >= VXM_TIMER_QUEUE_MAX) {
            ZepPrintf(TRUE, FALSE, "[vxmfileinterface]timer commands not served: %u waiting, add refused\n",
                      m_dwQueuedAdds);
            return false;
        }
        ++m_dwQueuedAdds;
    }
    // Pre-increment: the first command ever gets 1, so a sequence number of 0 can mean "not
    // queued" to DeleteUserAndWait.
    m_queue.push_back({tMsg, ++m_qwSeq});
    // Set before the send, so the caller gets the number even when the wake fails and the command
    // waits for a later wake.
    if (pqwSeq) *pqwSeq = m_qwSeq;
    // One datagram per batch: ServeQueue takes the whole deque when it wakes and only then clears
    // the flag, so commands queued meanwhile need no datagram of their own.
    if (m_bWakePending) return true;
    const TVxmWakeDatagram tWake{VXM_TIMER_CMD_WAKE, 0, 0, 0};
    const long n = VxmSendLoopback(m_tSocks.client.Get(), m_tSocks.wCtlPort, &tWake, sizeof tWake);
    // Any result other than the full 16 bytes counts as a failed wake; m_bWakePending stays false
    // so the next command tries again.
    if (n != static_cast<long>(sizeof tWake)) {
        // The command stays queued and goes with the next wake.
        ZepPrintf(TRUE, FALSE, "[vxmfileinterface]socket sendto mag error, sendto return value is [%d]\n",
                  static_cast<int>(n));
        return false;
    }
    m_bWakePending = true;
    return true;
}

void CVxmTimerMgr::DeleteUserAndWait(void* pUser) {
    std::unique_lock<std::mutex> lk(m_mtx);
    // Adds of this user that the thread has not taken yet never reach the list.
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->tMsg.dwCommand == VXM_TIMER_CMD_ADD && it->tMsg.pUser == pUser) {
            --m_dwQueuedAdds;
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
    if (!m_bServing) return;  // no thread: nothing fires; the next start clears the lists
    // On the timer thread (a callback) waiting would block the only thread that serves the queue,
    // so the list is cleared directly; the lock is released first because the list is not guarded
    // by m_mtx.
    if (OnTimerThread()) {
        lk.unlock();
        m_tList.DeleteUser(pUser);
        return;
    }
    u64 qwMine = 0;
    // The delete goes behind every command queued before it, since the thread carries out a batch
    // in queue order.
    EnqueueLocked({VXM_TIMER_CMD_DELETE, pUser, 0, nullptr}, &qwMine);
    if (qwMine == 0) return;  // no control socket
    // Wakes when a finished batch reached this number or the thread ended; e.g. with qwMine 7, a
    // batch ending at sequence 9 sets m_qwDoneSeq to 9 and ends the wait.
    m_cvDone.wait(lk, [&] { return m_qwDoneSeq >= qwMine || !m_bServing; });
}

void CVxmTimerMgr::AddTimer(u32 dwInterval, TVxmTimerProc pfnCallback, void* pUser) {
    if (!pfnCallback) {
        ZepPrintf(TRUE, FALSE, "[vxmfileinterface] AddTimer Handler is null!\n");
        return;
    }
    // Checked against the nodes in use, so a full list logs and drops the add without queuing it
    // again.
    if (m_tList.Used() >= VXM_TIMER_MAX) {
        ZepPrintf(TRUE, FALSE, "[vxmfileinterface]exist timer[%d] more than the max count[%d]\n",
                  static_cast<int>(m_tList.Used()), static_cast<int>(VXM_TIMER_MAX));
        return;
    }
    // Intervals beyond VXM_TIMER_PAST become 0, so the timer is due on the next pass.
    if (dwInterval > VXM_TIMER_PAST) {
        ZepPrintf(TRUE, FALSE, "[vxmfileinterface]because interval is too bigger : %d,so set it to 0\n",
                  static_cast<int>(dwInterval));
        dwInterval = 0;
    }
    // Unsigned subtraction wraps modulo 2^32, so times relative to the base tick stay consistent
    // when the tick counter wraps.
    if (m_tList.Add(Tick() - m_dwBaseTick, dwInterval, pfnCallback, pUser, nullptr) != CVxmTimerList::EAdd::Added)
        ZepPrintf(TRUE, FALSE, "[vxmfileinterface]New Timer Failed.\n");
}

void CVxmTimerMgr::DelTimerByUser(void* pUser) { m_tList.DeleteUser(pUser); }

u32 CVxmTimerMgr::WaitTime(u32 dwNow) const { return m_tList.WaitMs(dwNow - m_dwBaseTick); }

// The list works on ticks relative to the base tick, like AddTimer.
u32 CVxmTimerMgr::FireDue(u32 dwNow) { return m_tList.FireDue(dwNow - m_dwBaseTick); }

// The socket and client port are copied under the lock, and the socket is drained without it, so
// callers of Preempt are not held up by reading.
bool CVxmTimerMgr::ServeWake() {
    int nSock;
    u16 wFrom;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        nSock = m_tSocks.ctl.Get();
        wFrom = m_tSocks.wClientPort;
    }
    u32 dwForeign = 0;
    // Only datagrams from the manager's own client port count; datagrams from any other sender are
    // read and thrown away.
    const u32 dwOwn = VxmDrainLoopback(nSock, wFrom, &dwForeign);
    if (dwForeign > 0 && m_bDetail)
        ZepPrintf(TRUE, FALSE, "[vxmfile]dropped %u datagram(s) of another sender\n", dwForeign);
    if (dwOwn == 0) return false;
    ServeQueue();
    return true;
}

// The swap takes the whole queue at once; with the counters reset under the lock, commands sent
// while this batch runs land in a fresh queue and send a fresh wake.
void CVxmTimerMgr::ServeQueue() {
    std::deque<TQueued> batch;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        batch.swap(m_queue);
        m_dwQueuedAdds = 0;
        m_bWakePending = false;
    }
    for (const TQueued& q : batch) {
        const TVxmTimerMsg& m = q.tMsg;
        // Only the low byte selects the command; a wake falls to the default branch.
        switch (m.dwCommand & 0xFF) {
        case VXM_TIMER_CMD_ADD:
            if (m_bDetail) ZepPrintf(TRUE, FALSE, "[vxmfile]add param timer 0x%08" PRIxPTR "\n", reinterpret_cast<uintptr_t>(m.pUser));
            AddTimer(m.dwInterval, m.pfnCallback, m.pUser);
            break;
        case VXM_TIMER_CMD_DELETE:
            if (m_bDetail) ZepPrintf(TRUE, FALSE, "[vxmfile]delete param timer 0x%08" PRIxPTR "\n", reinterpret_cast<uintptr_t>(m.pUser));
            DelTimerByUser(m.pUser);
            break;
        default:
            break;  // a wake only
        }
    }
    if (batch.empty()) return;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        // Sequence numbers rise in queue order, so the last entry's number covers every command of
        // the batch.
        m_qwDoneSeq = batch.back().qwSeq;
    }
    // Notified after the lock is released; each waiter rechecks its own sequence number.
    m_cvDone.notify_all();
}

void CVxmTimerMgr::Run() {
    EnterThread("[vxmfileinterface]vxm timer thread");
    // The control socket is read once under the lock; the loop uses this copy.
    const int nSock = [&] {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_tSocks.ctl.Get();
    }();
    while (!m_bQuit) {
        if (nSock < 0) {
            ZepPrintf(TRUE, FALSE, "[vxmfileinterface]control socket is -1,no action return,asf timer\n");
            break;
        }
        // Every pass first fires what is due, on a fresh clock after each
        // batch, so the wait below is always measured from a head that is
        // not yet due.
        u32 dwNow = Tick();
        while (FireDue(dwNow) > 0) dwNow = Tick();
        // Equal to VXM_TIMER_WAIT_FOREVER while no timer is pending, so the wait ends only on a
        // datagram.
        const u32 dwWait = WaitTime(dwNow);
        if (m_bDetail) {
            if (dwWait == VXM_TIMER_WAIT_FOREVER)
                ZepPrintf(TRUE, FALSE, "[vxmfileinterface]used list is null, blocked select,asf timer\n");
            else
                ZepPrintf(TRUE, FALSE, "[vxmfileinterface]used list is not null, blocked select,tv:%u\n", dwWait);
        }
        // Above 0 means a datagram is waiting, 0 that the wait timed out, below 0 that it failed.
        const int rc = VxmWaitReadable(nSock, dwWait);
        if (rc < 0) {
            ZepPrintf(TRUE, FALSE, "[vxmfile]vxmfile select error\n");
            plat::SleepMs(1);  // never spin on a failing wait
        } else if (rc == 0) {
            if (m_tList.Used() == 0 && m_bDetail)
                ZepPrintf(TRUE, FALSE, "[vxmfileinterface]used list is null,no action, return directly,asf timer\n");
        } else {
            // The result is ignored: a datagram from another sender just starts another pass.
            ServeWake();
        }
    }
    if (m_bDetail) ZepPrintf(TRUE, FALSE, "[vxmfileinterface]exit the thread\n");
    // The thread id is cleared before m_bServing, so OnTimerThread is already false when waiters
    // resume.
    LeaveThread();
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bServing = false;
    }
    // Releases every DeleteUserAndWait caller, whose predicate also accepts a thread that is gone.
    m_cvDone.notify_all();
}

// m_bServing is set before the thread exists, so the thread's own clearing at exit always comes
// after it and waiters cannot wait for a thread that has already ended.
bool CVxmTimerMgr::LaunchThread() {
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bServing = true;
    }
    if (Launch(&VxmTimerThreadProc, this)) return true;
    std::lock_guard<std::mutex> lk(m_mtx);
    m_bServing = false;
    return false;
}

void CVxmTimerMgr::AskQuit() {
    // Set before the wake, so the thread sees it once the wake ends its wait.
    m_bQuit = true;
    Preempt({VXM_TIMER_CMD_WAKE, nullptr, 0, nullptr});
}

void VxmTimerThreadProc(void* pParam) { static_cast<CVxmTimerMgr*>(pParam)->Run(); }

CVxmTimerMgr& VxmFileTimer() {
    // A function-local static: built on the first call, with thread-safe initialisation.
    static CVxmTimerMgr s_mgr;
    return s_mgr;
}

// Counted start under StartLock: only the first start opens the ASF library, initialises the
// manager and launches the thread; later starts only raise the count.
BOOL32 VxmTimerThreadStart() {
    CVxmTimerMgr& mgr = VxmFileTimer();
    std::lock_guard<std::mutex> lk(mgr.StartLock());
    int& nRef = mgr.RefCount();
    if (nRef > 0) {
        ++nRef;
        if (mgr.m_bDetail) ZepPrintf(TRUE, FALSE, "[vxmfileinterface]vxm timer thread refernce:[%d]\n", nRef);
        return TRUE;
    }
    // A thread of an earlier run that has not ended yet would share the manager.
    if (!mgr.JoinThread(VXM_TIMER_JOIN_MS)) {
        ZepPrintf(TRUE, FALSE, "[vxmfileinterface]the previous timer thread is still running, start refused\n");
        return FALSE;
    }
    // The ASF library (and its timer) comes up with the file timer's first start.
    asfstartup();
    if (!mgr.Init()) {
        ZepPrintf(TRUE, FALSE, "[VxmTimerThreadProc]Create timer error!\n");
        // Each failure path undoes the start in reverse order: manager reset, then ASF library
        // cleanup.
        mgr.Reset();
        asfcleanup();
        return FALSE;
    }
    if (!mgr.LaunchThread()) {
        ZepPrintf(TRUE, FALSE, "[VxmTimerThreadProc]Create timer error!\n");
        mgr.Reset();
        asfcleanup();
        return FALSE;
    }
    nRef = 1;
    ZepPrintf(TRUE, FALSE, "[vxmfileinterface]vxmtimerthreadproc created!\n");
    return TRUE;
}

void VxmTimerThreadStop() {
    CVxmTimerMgr& mgr = VxmFileTimer();
    std::lock_guard<std::mutex> lk(mgr.StartLock());
    int& nRef = mgr.RefCount();
    // A count above 1 only goes down; a count of 0 stays 0, so an unmatched stop does nothing.
    if (nRef != 1) {
        if (nRef > 0) --nRef;
        ZepPrintf(TRUE, FALSE, "vxm timer thread refernce:[%d]\n", nRef);
        return;
    }
    asfcleanup();
    mgr.AskQuit();
    // The count is already 0 if the join times out, so the next start runs JoinThread again and
    // refuses while the old thread lives; in that case the nodes and sockets stay until Init frees
    // them.
    nRef = 0;
    ZepPrintf(TRUE, FALSE, "[vxmfileinterface]vxmtimerthreadproc exited\n");
    if (!mgr.JoinThread(VXM_TIMER_JOIN_MS)) {
        ZepPrintf(TRUE, FALSE, "[vxmfileinterface]vxm timer thread did not end within %u ms\n", VXM_TIMER_JOIN_MS);
        return;
    }
    // The thread has ended: its port and nodes go back until the next start.
    mgr.Reset();
}

// m_bDetail is atomic, so the switch takes effect on the timer thread without a lock.
ZEP_API void vxmfiletimeron() { VxmFileTimer().m_bDetail = true; }
ZEP_API void vxmfiletimeroff() { VxmFileTimer().m_bDetail = false; }
