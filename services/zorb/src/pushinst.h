#pragma once
// zorb's push application (Zep app 205): starts, watches, restarts and stops
// the push worker qepush, relays audio and OSD control to it and answers the
// web clients.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zep/zep.h"
#include "zorb/jsonreq.h"
#include "zorb/pushproto.h"
#include "zorb/thdpool.h"

// A display mode: 0 x 0 means nothing to restore.
struct TDisplayMode {
    u32 dwWidth = 0;
    u32 dwHeight = 0;
    u32 dwBitsPerPel = 0;
};

class CPushData {
public:
    // The mode from before the last desktop start; written on the Zep task
    // of app 205, read by the main thread once when the watchdog ends zorb.
    TDisplayMode m_tSavedMode;
};

// zorb's own events to its push application (not part of the protocol with
// qepush): the probe's time limit ran out; the probe worker has ended.
enum : u16 {
    ZORB_EVT_PROBE_TIMEOUT = 1100,
    ZORB_EVT_PROBE_ENDED = 1101,
};

class CPushInst : public CInstance, public CThdProc {
public:
    // A probe worker that has not answered this long after its start is
    // ended, and the requests waiting for it are answered with an error.
    static constexpr u32 PROBE_LIMIT_MS = 5000;

    void DaemonInstanceEntry(const CMessage* pMsg, CApp* pApp) override;
    void InstanceEntry(const CMessage*) override {}
    void ThdProcFun(i32 nJob, void* pParam, i32 nLen) override;

    // Display mode pair; the saved record lives in CPushData.
    static TDisplayMode GetBastDisplay(u32 dwWidth, u32 dwHeight, TDisplayMode* pSaved);
    static void ChangeDisplay(const TDisplayMode& mode);

    // The folder qepush is started from (zorb's own folder, with "/").
    static void SetWorkerDir(const std::string& dir);

private:
    void ProcStartPushMsg(const CMessage* pMsg);
    void ProcStartResp(u32 dwError);
    void ProcStartTimeout();
    void ProcStopMsg(const CMessage* pMsg);
    void ProcAudioCtrl(const CMessage* pMsg);
    void ProcAudioCtrlResp(const CMessage* pMsg);
    void ProcOsdCtrl(const CMessage* pMsg);
    void ProcOsdCtrlResp(const CMessage* pMsg);
    void ProcPushState(const CMessage* pMsg);
    void ProcGetCapReslnMsg(const CMessage* pMsg);
    void ProcGetCapReslnResp(const CMessage* pMsg);
    // Starts the probe worker's job; false when no pool thread took it.
    bool StartProbe();
    void ProcProbeEnded();

    void ProcStartPush(const char* szText, u32 dwGen);
    void ProcGetCapResolution();
    // Starts qepush with argv when go() allows and waits for it; the pid is
    // kept in *pPid while it runs. 0 when it ran, -1 when it could not be
    // started, 1 when go() said no.
    int RunWorker(const std::vector<std::string>& argv, pid_t* pPid, const std::function<bool()>& go);
    // Sleeps up to dwMs while go() holds; false when go() stopped holding.
    bool PauseWhile(u32 dwMs, const std::function<bool()>& go);
    // Wakes a push job out of its pause after the push changed.
    void WakeJob();
    // Waits up to dwMs until no push job is left; true when none is.
    bool WaitPushJobsEnd(u32 dwMs);
    // Ends the push: the worker is told to stop (or killed when it cannot be
    // told), killed after the grace time, and the push jobs have returned.
    void EndPush();
    // The pending start request gets its answer (once).
    void AnswerStart(i32 nError);
    // End zorb's own qepush children by their process ids.
    bool PushWorkerRuns();
    void KillPushWorker();
    void KillProbeWorker();
    // Answer to a client whose control could not reach qepush.
    void ReplyNoWorker(const CMessage* pMsg, const char* szReq);
    CPushData& Data();

    std::atomic<BOOL32> m_bPushing{FALSE};  // a push is wanted
    BOOL32 m_bResp = TRUE;                  // the pending start is answered; Zep task only
    TMpStartParam m_tStartParam{};          // guarded by m_cProcLock
    THttpReqCtx m_tReqCtx{};                // pending start/probe request; Zep task only
    u32 m_dwPushNode = 0;                   // node of the running qepush; Zep task only
    // Capture resolution requests waiting for the one probe worker, which
    // runs while m_bProbing is set and answered when m_bProbeAnswered is;
    // Zep task only.
    std::vector<THttpReqCtx> m_vProbeWaiters;
    bool m_bProbing = false;
    bool m_bProbeAnswered = false;
    // A new start makes jobs of earlier starts stop restarting.
    std::atomic<u32> m_dwPushGen{0};
    // The current worker answered its start with success (written by the Zep
    // task, cleared by the push job before each worker), or the error it
    // answered instead.
    std::atomic<BOOL32> m_bWorkerUp{FALSE};
    std::atomic<i32> m_nStartError{0};
    std::mutex m_cPauseLock;  // with m_cvPause: the push job's pause between workers
    std::condition_variable m_cvPause;

    // Guards m_tStartParam, m_pidPush, m_pidProbe, m_nPushJobs and
    // m_bJobActive; m_cvProc is told when a push job becomes inactive.
    std::mutex m_cProcLock;
    std::condition_variable m_cvProc;
    pid_t m_pidPush = 0;     // unreaped push worker, 0 when none
    pid_t m_pidProbe = 0;    // unreaped probe worker, 0 when none
    // Push jobs handed to the pool and not yet returned. Only one of them at a
    // time (m_bJobActive) starts workers: a job of a new start waits until the
    // job before it has reaped its last worker, so m_pidPush always belongs to
    // the one active job and no worker outlives the push it was started for.
    i32 m_nPushJobs = 0;
    BOOL32 m_bJobActive = FALSE;
};

using CPushApp = zTemplate<CPushInst, 1, CPushData>;
