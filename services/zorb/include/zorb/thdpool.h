#pragma once
// zorb's worker pool: blocking jobs (push jobs, HTTP callbacks) run on
// threads created on demand and reused when idle.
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

    BOOL32 Create();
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

    i32 m_nMaxThd = 5000;

private:
    std::list<std::unique_ptr<CThd>> m_lstThd;  // guarded by m_cLock, creation order
    CSemHelper m_cLock;
};
