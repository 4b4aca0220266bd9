#include "vxmtimerthread.h"

#include "zep/zeplog.h"

bool CVxmTimerThread::ThreadRunning() const { return m_pThread && m_pThread->IsRunning(); }

bool CVxmTimerThread::OnTimerThread() const {
    const u32 tid = m_dwThreadTid.load();
    return tid != 0 && tid == plat::CurrentThreadId();
}

bool CVxmTimerThread::JoinThread(u32 dwMs) {
    if (!m_pThread) return true;
    if (OnTimerThread()) return false;
    if (!m_pThread->WaitExit(dwMs)) return false;
    m_pThread.reset();
    return true;
}

bool CVxmTimerThread::Launch(void (*pfnProc)(void*), void* pParam) {
    // Cleared here, not by the new thread: a stop right after the start must
    // not be undone by a thread that enters late.
    m_bQuit = false;
    m_pThread = plat::Thread::Start([pfnProc, pParam] { pfnProc(pParam); }, VXM_TIMER_STACK);
    return m_pThread != nullptr;
}

void CVxmTimerThread::EnterThread(const char* szWho) {
    m_dwThreadTid = plat::CurrentThreadId();
    if (!plat::SetThreadPriorityById(m_dwThreadTid, plat::ThreadPriority::Highest) && !m_bPrioLogged.exchange(true))
        ZepPrintf(TRUE, FALSE, "%s runs at normal priority: the raise was refused\n", szWho);
}

void CVxmTimerThread::LeaveThread() { m_dwThreadTid = 0; }
