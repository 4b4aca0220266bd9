#include "zorb/thdpool.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "zep/zeplog.h"

struct CThd::State {
    CSemHelper cLock;  // guards bBusy, bRetired, pProc, abyParam, nLen, nJob
    BOOL32 bBusy = FALSE;
    BOOL32 bRetired = FALSE;  // left for idleness: takes no job any more
    BOOL32 bIdleCounted = FALSE;  // counted in the pool's idle number
    std::shared_ptr<CThd::TIdle> pIdle;
    std::atomic<BOOL32> bRun{FALSE};
    CThdProc* pProc = nullptr;
    // One byte beyond the largest block stays zero, so a text filling the
    // whole block is still terminated.
    std::vector<u8> abyParam = std::vector<u8>(MAXTHD_PARAM_LEN + 1, 0);
    i32 nLen = 0;
    i32 nJob = -1;
    CSemHelper cStart;  // one give per accepted job
    std::unique_ptr<plat::Thread> hThread;
    std::atomic<BOOL32> bExited{TRUE};
};

namespace {

// An idle thread leaves when more than the pool's idle number wait; the
// count is taken under the thread's own lock, so no job is taken meanwhile.
bool RetireIdle(CThd::State& s) {
    CSemLockGuard g(s.cLock, "RetireIdle");
    if (s.bBusy || !s.pIdle || !s.bIdleCounted) return false;
    i32 n = s.pIdle->nIdle.load();
    while (n > s.pIdle->nKeep.load()) {
        if (s.pIdle->nIdle.compare_exchange_weak(n, n - 1)) {
            s.bRetired = TRUE;
            s.bIdleCounted = FALSE;
            // The pool forgets the thread at its next call; its parameter
            // block (100 KiB) goes now.
            std::vector<u8>().swap(s.abyParam);
            return true;
        }
    }
    return false;
}

void ThdProc(const std::shared_ptr<CThd::State>& s) {
    while (s->bRun) {
        plat::SleepMs(5);
        const u32 wait = s->pIdle ? s->pIdle->dwRetireMs.load() : SEM_WAIT_FOREVER;
        // An idle thread's wait ends in a time-out every retire period.
        if (!s->cStart.WaitSem("CThd::ThdProc", wait)) {
            if (RetireIdle(*s)) break;
            continue;
        }
        if (!s->bRun) break;
        CThdProc* proc;
        BOOL32 busy;
        {
            CSemLockGuard g(s->cLock, "ThdFun");
            proc = s->pProc;
            busy = s->bBusy;
        }
        if (proc && busy) proc->ThdProcFun(s->nJob, s->abyParam.data(), s->nLen);
        CSemLockGuard g(s->cLock, "ThdFun");
        if (s->bBusy && s->pIdle) {
            ++s->pIdle->nIdle;
            s->bIdleCounted = TRUE;
        }
        s->bBusy = FALSE;
        s->nLen = 0;
        s->pProc = nullptr;
        s->nJob = -1;
        std::memset(s->abyParam.data(), 0, s->abyParam.size());
    }
    s->bExited = TRUE;
}

}  // namespace

CThd::CThd() : m_pState(std::make_shared<State>()) {}

BOOL32 CThd::Create(std::shared_ptr<TIdle> pIdle) {
    State& s = *m_pState;
    s.pIdle = std::move(pIdle);
    s.bExited = FALSE;
    s.bRun = TRUE;
    s.cStart.CreateSem();
    s.cStart.TakeSem("CThd::Create");
    std::shared_ptr<State> keep = m_pState;
    s.hThread = plat::Thread::Start([keep] { ThdProc(keep); }, 0);
    if (!s.hThread) {
        s.bRun = FALSE;
        s.bExited = TRUE;
        return FALSE;
    }
    s.cLock.CreateSem();
    return TRUE;
}

BOOL32 CThd::Active(CThdProc* pProc, i32 nJob, const void* pParam, i32 nLen) {
    State& s = *m_pState;
    CSemLockGuard g(s.cLock, "Active", 15000);
    if (!g.IsLocked()) return FALSE;
    if (s.bBusy || s.bRetired || !s.bRun) return FALSE;
    if (nLen > MAXTHD_PARAM_LEN) {
        ZepPrintf(TRUE, TRUE, "CThd::Active nLen>MAXTHD_PARAM_LEN!! \n");
        return FALSE;
    }
    if (s.bIdleCounted) {
        --s.pIdle->nIdle;
        s.bIdleCounted = FALSE;
    }
    s.nJob = nJob;
    s.pProc = pProc;
    if (nLen > 0 && pParam) {
        std::memcpy(s.abyParam.data(), pParam, static_cast<size_t>(nLen));
        s.nLen = nLen;
    }
    s.bBusy = TRUE;
    s.cStart.GiveSem();
    return TRUE;
}

BOOL32 CThd::Retired() {
    State& s = *m_pState;
    CSemLockGuard g(s.cLock, "Retired");
    return s.bRetired && s.bExited;
}

BOOL32 CThd::RunsJob(CThdProc* pProc, i32 nJob) {
    State& s = *m_pState;
    CSemLockGuard g(s.cLock, "RunsJob");
    return s.nJob == nJob && s.pProc == pProc;
}

CThd::~CThd() {
    State& s = *m_pState;
    {
        CSemLockGuard g(s.cLock, "~CThd");
        if (s.bIdleCounted) {
            --s.pIdle->nIdle;
            s.bIdleCounted = FALSE;
        }
    }
    s.bRun = FALSE;
    s.cStart.GiveSem();
    if (s.hThread) {
        if (!s.hThread->WaitExit(1000) && !s.bExited) {
            // A job that does not return is left running on its own copy of
            // the state (threads are never cut off on Linux).
            ZepPrintf(TRUE, TRUE, "CThd: thread %u did not stop within 1000 ms, left running\n", s.hThread->Id());
            s.bExited = TRUE;
        }
        s.hThread.reset();
    }
    s.cStart.GiveSem();
    // The semaphores are destroyed with the state, after the thread is done
    // with it.
}

CThdPool::CThdPool() { m_cLock.CreateSem(); }

CThdPool::~CThdPool() {
    CSemLockGuard g(m_cLock, "CThdPool::CThdPool");
    m_lstThd.clear();
}

i32 CThdPool::ThreadCount() {
    CSemLockGuard g(m_cLock, "CThdPool::ThreadCount");
    DropRetired();
    return static_cast<i32>(m_lstThd.size());
}

void CThdPool::SetIdleLimits(i32 nKeep, u32 dwRetireMs) {
    m_pIdle->nKeep = nKeep;
    m_pIdle->dwRetireMs = dwRetireMs;
}

void CThdPool::DropRetired() {
    m_lstThd.remove_if([](const std::unique_ptr<CThd>& t) { return t->Retired(); });
}

BOOL32 CThdPool::GetThdRun(CThdProc* pProc, i32 nJob, const void* pParam, i32 nLen) {
    CSemLockGuard g(m_cLock, "CThdPool::GetThd");
    if (!g.IsLocked()) {
        ZepPrintf(TRUE, TRUE, "[GetThdRun] Lock failed !!! \n");
        return FALSE;
    }
    DropRetired();
    for (auto& t : m_lstThd) {
        if (t->Active(pProc, nJob, pParam, nLen)) return TRUE;
    }
    if (static_cast<i32>(m_lstThd.size()) >= m_nMaxThd) {
        ZepPrintf(TRUE, FALSE, "CThdPool::GetThdRun Thd num:%d >m_nMaxThd(%d) ", static_cast<i32>(m_lstThd.size()),
                  m_nMaxThd);
        return FALSE;
    }
    auto t = std::make_unique<CThd>();
    if (!t->Create(m_pIdle) || !t->Active(pProc, nJob, pParam, nLen)) {
        ZepPrintf(TRUE, TRUE, "CThd create failed !!!\n");
        return FALSE;
    }
    ZepPrintf(TRUE, TRUE, "CThdPool Create thd:%d   !!\n", static_cast<i32>(m_lstThd.size()) + 1);
    m_lstThd.push_back(std::move(t));
    return TRUE;
}

void CThdPool::Terminat(CThdProc* pProc) {
    CSemLockGuard g(m_cLock, "CThdPool::Terminat");
    if (!g.IsLocked()) {
        ZepPrintf(TRUE, TRUE, "[Terminat] Lock failed !!! \n");
        return;
    }
    for (auto it = m_lstThd.begin(); it != m_lstThd.end(); ++it) {
        if ((*it)->RunsJob(pProc, 1000)) {
            m_lstThd.erase(it);
            return;
        }
    }
}
