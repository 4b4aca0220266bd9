#pragma once
// zorb's worker pool: blocking jobs (push jobs, HTTP callbacks) run on
// threads created on demand and reused when idle. Threads beyond the idle
// number that wait for a job longer than the idle time leave the pool.
#include <atomic>
#include <list>
#include <memory>

#include "pushcommon/semhelper.h"
#include "zep/zeptypes.h"

constexpr i32 MAXTHD_PARAM_LEN = 102400;

class CThdProc {
public:
    virtual ~CThdProc() = default;
    virtual void ThdProcFun(i32 nJob, void* pParam, i32 nLen) {
        (void)nJob, (void)pParam, (void)nLen;
    }
};

class CThd {
public:
    CThd();
    virtual ~CThd();
    CThd(const CThd&) = delete;
    CThd& operator=(const CThd&) = delete;

    // Threads of one pool share its idle count and its limits.
    struct TIdle {
        std::atomic<i32> nIdle{0};       // threads waiting for a job
        std::atomic<i32> nKeep{2};       // idle threads that stay
        std::atomic<u32> dwRetireMs{5000};  // idle time after which a thread beyond those may leave
    };
    BOOL32 Create(std::shared_ptr<TIdle> pIdle = nullptr);
    // The thread has left on its own (idle too long).
    BOOL32 Retired();
    BOOL32 Active(CThdProc* pProc, i32 nJob, const void* pParam, i32 nLen);
    // For CThdPool::Terminat: the job this thread runs.
    BOOL32 RunsJob(CThdProc* pProc, i32 nJob);

    struct State;

private:
    // Shared with the thread, so a thread that will not stop can be left
    // running without touching freed memory.
    std::shared_ptr<State> m_pState;
};

class CThdPool {
public:
    CThdPool();
    ~CThdPool();
    CThdPool(const CThdPool&) = delete;
    CThdPool& operator=(const CThdPool&) = delete;

    BOOL32 GetThdRun(CThdProc* pProc, i32 nJob, const void* pParam, i32 nLen);
    // Ends the thread running job 1000 of pProc.
    void Terminat(CThdProc* pProc);
    i32 ThreadCount();
    // Idle threads kept, and the idle time after which others leave.
    void SetIdleLimits(i32 nKeep, u32 dwRetireMs);

    i32 m_nMaxThd = 5000;

private:
    // Under m_cLock: forgets threads that have left.
    void DropRetired();
    std::shared_ptr<CThd::TIdle> m_pIdle = std::make_shared<CThd::TIdle>();
    std::list<std::unique_ptr<CThd>> m_lstThd;  // guarded by m_cLock, creation order
    CSemHelper m_cLock;
};
