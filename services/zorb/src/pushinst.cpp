/*
 * Drives the qepush worker process for the push application's daemon instance. DaemonInstanceEntry
 * handles each event on the Zep task; a checked start is handed to a pool thread where
 * ProcStartPush spawns the worker and restarts it after pauses while the push is still wanted. The
 * worker's answers and controls come back as events. m_dwPushGen and m_bPushing decide whether a
 * job is still wanted, m_cProcLock guards start parameters, pids and job counters, and m_cvProc
 * and m_cvPause wake waiters. Resolution probes run the same binary one at a time.
 */
#include "pushinst.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mainapp.h"
#include "zorb/backoff.h"
#include "platform/clock.h"
#include "pushcommon/midlog.h"
#include "zep/zepnode.h"
#include "zorb/reqparse.h"

extern char** environ;

namespace {

// How long a start waits for its worker's answer before ProcStartTimeout answers the client with
// ZORB_ERR_NOANSWER.
constexpr u32 START_TIMEOUT_MS = 16000;
// A worker told to stop closes its stream and ends by itself; one that has
// not ended after this long is killed.
constexpr u32 STOP_GRACE_MS = 3000;
// A killed worker is normally reaped within milliseconds.
constexpr u32 KILL_WAIT_MS = 5000;
constexpr u16 ZEP_DAEMON = CInstance::DAEMON;

// Prefixed directly to "qepush", so it must end with a path separator; posix_spawn does not search
// PATH, so a relative prefix is taken from the working directory.
std::string g_strWorkerDir = "./";  // set once by main before any job runs

// Content is a THttpReqCtx followed by the request text; copying the text into buf gives it a
// terminating zero, and an empty string comes back when no text follows. The pointer lives only as
// long as buf.
const char* ReqText(const CMessage* pMsg, std::string& buf) {
    buf.clear();
    if (pMsg->length > sizeof(THttpReqCtx))
        buf.assign(reinterpret_cast<const char*>(pMsg->content) + sizeof(THttpReqCtx),
                   pMsg->length - sizeof(THttpReqCtx));
    return buf.c_str();
}

// A message too short for a whole context yields a zeroed one.
THttpReqCtx CtxOf(const CMessage* pMsg) {
    THttpReqCtx ctx{};
    if (pMsg->length >= sizeof ctx) std::memcpy(&ctx, pMsg->content, sizeof ctx);
    return ctx;
}

std::string Joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

// An X display for a mode change; none means the change is a logged no-op.
struct XDisplay {
    // A null name makes XOpenDisplay use the DISPLAY environment variable; the destructor closes
    // the connection when the scope ends.
    Display* p = XOpenDisplay(nullptr);
    ~XDisplay() {
        if (p) XCloseDisplay(p);
    }
};

}  // namespace

void CPushInst::SetWorkerDir(const std::string& dir) { g_strWorkerDir = dir; }

CPushData& CPushInst::Data() { return TheMainApp().m_cPush.Data(); }

// m_bResp, m_bProbing and m_vProbeWaiters are touched only from the handlers dispatched here; pool
// threads share state with them through m_cProcLock.
void CPushInst::DaemonInstanceEntry(const CMessage* pMsg, CApp*) {
    const u16 ev = pMsg->event;
    MIDLog(MIDLOG_DEBUG, "[CPushInst::DaemonInstanceEntry] event:%d  IN !!!", ev);
    switch (ev) {
        case ZEP_DISCONNECT: {
            MIDLog(MIDLOG_DEBUG, "rcv:ZEP_DISCONNECT qepush exit !!!!");
            u32 node = 0;
            // A disconnect of any other node, such as an earlier worker's, leaves the current node
            // in place.
            if (pMsg->length >= 4) std::memcpy(&node, pMsg->content, 4);
            // Controls must not go to a node that is gone.
            if (node == m_dwPushNode) m_dwPushNode = 0;
            break;
        }
        case MPEVT_START: ProcStartPushMsg(pMsg); break;
        case MPEVT_START_RSP: {
            // Each answer, the first or one after a restart, names the worker's node. An answer
            // shorter than four bytes records the node but answers nothing, so the start then ends
            // by its timeout.
            m_dwPushNode = pMsg->srcnode;
            ZepSetNodeDiscInst(m_dwPushNode, MP_ZORB_APP, ZEP_DAEMON);
            MIDLog(MIDLOG_DEBUG, "MPEVT_START_RSP!!!!!!!!!!!msglen:%d", pMsg->length);
            if (pMsg->length >= 4) {
                u32 err = 0;
                std::memcpy(&err, pMsg->content, 4);
                ProcStartResp(err);
            }
            break;
        }
        case MPEVT_STOP: ProcStopMsg(pMsg); break;
        case MPEVT_ADCTL:
            if (pMsg->length) ProcAudioCtrl(pMsg);
            break;
        case MPEVT_ADCTL_RSP: ProcAudioCtrlResp(pMsg); break;
        case MPEVT_OSDCTL:
            if (pMsg->length) ProcOsdCtrl(pMsg);
            break;
        case MPEVT_OSDCTL_RSP: ProcOsdCtrlResp(pMsg); break;
        case MPEVT_RTMPLOST:
            // Only the current worker's report counts: one from a worker of an
            // earlier push must not end the push that runs now.
            if (pMsg->srcnode == 0 || pMsg->srcnode != m_dwPushNode) break;
            MIDLog(MIDLOG_DEBUG, "qepush  will  exit 1 !!!");
            // m_bPushing stays set, so the job sees its worker end and starts a new one after the
            // backoff pause.
            KillPushWorker();
            MIDLog(MIDLOG_DEBUG, "qepush  will  exit 2 !!!");
            break;
        case MPEVT_START_TIMEOUT: ProcStartTimeout(); break;
        case MPEVT_PUSHSTATE:
            if (pMsg->length) ProcPushState(pMsg);
            break;
        case MPEVT_GET_CAP_RESOLUTION: ProcGetCapReslnMsg(pMsg); break;
        case MPEVT_GET_CAP_RESOLUTION_RSP: ProcGetCapReslnResp(pMsg); break;
        // The killed probe's job then posts ZORB_EVT_PROBE_ENDED, and since no answer came, its
        // waiters get ZORB_ERR_NORES.
        case ZORB_EVT_PROBE_TIMEOUT:
            MIDLog(MIDLOG_ERR, "[CPushInst] probe worker gave no answer within %u ms, ended", PROBE_LIMIT_MS);
            KillProbeWorker();
            break;
        case ZORB_EVT_PROBE_ENDED: ProcProbeEnded(); break;
        default: break;
    }
    MIDLog(MIDLOG_DEBUG, "[CPushInst::DaemonInstanceEntry] event:%d  Out !!!", ev);
}

void CPushInst::ProcStartPushMsg(const CMessage* pMsg) {
    THttpReqCtx ctx = CtxOf(pMsg);
    std::string buf;
    const char* text = ReqText(pMsg, buf);
    // Busy both while a worker runs and during the job's restart pauses.
    if (m_bPushing) {
        // Answered on its own context: the pending client keeps its slot.
        MIDLog(MIDLOG_ERR, "already  pushing !!!!!!!!");
        ctx.nError = ZORB_ERR_BUSY;
        TheMainApp().SendMsgToClient(ctx);
        return;
    }
    // The URL is checked before anything changes, the display mode included.
    TMpStartParam p{};
    TStartDisplay disp;
    const EStartUrl url = ParseStartRequest(text, &p, &disp);
    if (url != EStartUrl::Ok) {
        if (url == EStartUrl::Missing) MIDLog(MIDLOG_ERR, "[CPushInst::ProcStartPush]  can not find url !!!");
        else MIDLog(MIDLOG_ERR, "[CPushInst::ProcStartPush] url refused: over %zu bytes or a control character",
                    sizeof p.m_szUrl - 1);
        // Before m_tReqCtx is overwritten, an earlier start still awaiting its answer gets
        // ZORB_ERR_BUSY; m_bResp stays as it was, so the refused request's ZORB_ERR_PARAM is its
        // only answer.
        AnswerStart(ZORB_ERR_BUSY);
        m_tReqCtx = ctx;
        m_tReqCtx.nError = ZORB_ERR_PARAM;
        TheMainApp().SendMsgToClient(m_tReqCtx);
        return;
    }
    // The current mode goes into m_tSavedMode before the requested one is set; a stop or the
    // keep-alive exit puts it back.
    if (p.m_bDesktop)
        ChangeDisplay(GetBastDisplay(static_cast<u32>(disp.nWidth), static_cast<u32>(disp.nHeight), &Data().m_tSavedMode));

    // As above: a pending start is closed before its context is replaced.
    AnswerStart(ZORB_ERR_BUSY);
    m_tReqCtx = ctx;
    {
        std::lock_guard<std::mutex> lk(m_cProcLock);
        m_tStartParam = p;
    }
    // The timer, the cleared m_bResp and m_dwPushNode begin this push's wait for its worker's
    // first answer.
    SetTimer(MPEVT_START_TIMEOUT, START_TIMEOUT_MS);
    m_bResp = FALSE;
    m_dwPushNode = 0;
    // The new generation makes wanted() false for any earlier job; WakeJob cuts its restart pause
    // short, so it ends and frees m_bJobActive.
    ++m_dwPushGen;
    m_bPushing = TRUE;
    WakeJob();
    {
        std::lock_guard<std::mutex> lk(m_cProcLock);
        // Counted before the pool gets the job so that EndPush's wait includes it; TJobEnd
        // decrements it.
        ++m_nPushJobs;
    }
    // If no thread takes the job, the count is undone, but m_bPushing stays set and the start
    // timer runs: the client gets ZORB_ERR_NOANSWER after 16 s.
    if (!TheMainApp().m_cPool.GetThdRun(this, MPEVT_START, pMsg->content, pMsg->length)) {
        MIDLog(MIDLOG_ERR, "[CPushInst::ProcStartPushMsg] no worker thread !!!");
        {
            std::lock_guard<std::mutex> lk(m_cProcLock);
            --m_nPushJobs;
        }
        m_cvProc.notify_all();
    }
}

// Runs on a pool thread with the message content ProcStartPushMsg passed, context first.
void CPushInst::ThdProcFun(i32 nJob, void* pParam, i32 nLen) {
    if (!pParam) return;
    if (nJob == MPEVT_START) {
        // The pool keeps a zero byte behind every block, so the text ends.
        const char* text = nLen > static_cast<i32>(sizeof(THttpReqCtx))
                               ? static_cast<const char*>(pParam) + sizeof(THttpReqCtx)
                               : "";
        // The job takes the generation current when it begins and stops once it changes or
        // m_bPushing is cleared.
        ProcStartPush(text, m_dwPushGen);
    } else if (nJob == MPEVT_GET_CAP_RESOLUTION) {
        ProcGetCapResolution();
    }
}

void CPushInst::ProcStartPush(const char* szText, u32 dwGen) {
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcStartPush]  msg:%s", szText);
    {
        // The job of an earlier push first reaps its last worker.
        std::unique_lock<std::mutex> lk(m_cProcLock);
        // Only one job runs workers at a time; TJobEnd clears the flag, drops m_nPushJobs and
        // notifies on every return, which also ends EndPush's wait.
        m_cvProc.wait(lk, [&] { return !m_bJobActive; });
        m_bJobActive = TRUE;
    }
    struct TJobEnd {
        CPushInst& self;
        ~TJobEnd() {
            {
                std::lock_guard<std::mutex> lk(self.m_cProcLock);
                self.m_bJobActive = FALSE;
                --self.m_nPushJobs;
            }
            self.m_cvProc.notify_all();
        }
    } jobEnd{*this};
    std::vector<std::string> argv;
    {
        // Read under the lock ProcStartPushMsg writes under; strnlen bounds the URL by its buffer
        // even without a terminating zero.
        std::lock_guard<std::mutex> lk(m_cProcLock);
        const TMpStartParam& p = m_tStartParam;
        // Each value is one argv element: no shell and no quoting involved.
        argv = {g_strWorkerDir + "qepush",
                std::string(p.m_szUrl, ::strnlen(p.m_szUrl, sizeof p.m_szUrl)),
                std::to_string(p.m_bAudioHighQuality),
                std::to_string(p.m_bWriteAudioFile),
                std::to_string(p.m_nBitrate),
                std::to_string(p.m_wKeyFrameInterval),
                std::to_string(p.m_nOutW),
                std::to_string(p.m_nOutH),
                std::to_string(p.m_bDesktop),
                std::to_string(p.m_nRectX),
                std::to_string(p.m_nRectY),
                std::to_string(p.m_nRectW),
                std::to_string(p.m_nRectH),
                std::to_string(p.m_nFrameRate),
                std::to_string(p.m_nHwEncode),
                "0",
                std::to_string(p.m_bAudio)};
    }
    // Checked before each spawn and during each pause.
    auto wanted = [&] { return m_bPushing && m_dwPushGen == dwGen; };
    CRestartBackoff backoff;
    // The failure last logged: 0 none, -1 not started, -2 ended without an
    // answer, else the error the worker answered.
    i32 logged = 0;
    for (;;) {
        m_bWorkerUp = FALSE;
        m_nStartError = 0;
        MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcStartPush]call:%s", Joined(argv).c_str());
        // RunWorker returns 1 when it spawned nothing because the push is no longer wanted, -1
        // when the spawn failed, 0 when the worker ended. ProcStartResp sets m_bWorkerUp and
        // m_nStartError on the Zep task meanwhile.
        const int ret = RunWorker(argv, &m_pidPush, wanted);
        if (ret == 1) break;
        MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcStartPush]  ret:%d", ret);
        if (!wanted()) break;
        u32 pause;
        if (m_bWorkerUp) {
            pause = backoff.Started();
            if (logged != 0) MIDLog(MIDLOG_ERR, "[CPushInst::ProcStartPush] worker started again");
            logged = 0;
        } else {
            pause = backoff.Failed();
            // A repeated failure logs once: two silent ends log -2 once, and a later answered
            // error such as 5 logs again because it differs.
            const i32 why = ret < 0 ? -1 : m_nStartError != 0 ? m_nStartError.load() : -2;
            if (why != logged)
                MIDLog(MIDLOG_ERR, "[CPushInst::ProcStartPush] worker failed to start (%d); restarts wait %u ms, doubling up to %u ms",
                       why, pause, CRestartBackoff::MAX_MS);
            logged = why;
        }
        if (!PauseWhile(pause, wanted)) break;
    }
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcStartPush]Quit !!!");
    // A newer start has set m_bPushing for itself, so only the current generation's job clears it.
    if (m_dwPushGen == dwGen) m_bPushing = FALSE;
}

int CPushInst::RunWorker(const std::vector<std::string>& argv, pid_t* pPid, const std::function<bool()>& go) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // The worker gets standard input, output and error only.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The child gets SIGPIPE back at its default action and an empty signal mask, whatever zorb
    // set for itself.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The worker learns the node port from its environment (6215 unless
    // zorb was told another).
    std::vector<std::string> env;
    // An inherited ZORB_NODE_PORT is dropped and replaced with the port the node server actually
    // uses.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ZORB_NODE_PORT=", 15) != 0) env.emplace_back(*e);
    env.push_back("ZORB_NODE_PORT=" + std::to_string(ZepNodeServerPort()));
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc;
    {
        // Decided under the lock the killers take: a stop that has cleared
        // the push either sees this worker's pid or prevents its start.
        std::lock_guard<std::mutex> lk(m_cProcLock);
        // A null go, as the probe passes, always spawns.
        if (go && !go()) {
            posix_spawn_file_actions_destroy(&fa);
            posix_spawnattr_destroy(&attr);
            return 1;
        }
        rc = posix_spawn(&pid, a[0], &fa, &attr, a.data(), envp.data());
        // The pid is set under the lock, so the kill functions see either no worker or this one.
        if (rc == 0) *pPid = pid;
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    // Wait without reaping, so that a kill by pid cannot hit a reused id.
    siginfo_t si{};
    // Retries only on EINTR; the child stays a zombie, so its pid cannot be reused while it is
    // still published.
    while (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lk(m_cProcLock);
        *pPid = 0;
    }
    // Reaped only after the pid is cleared under the lock.
    waitpid(pid, nullptr, 0);
    return 0;
}

bool CPushInst::PauseWhile(u32 dwMs, const std::function<bool()>& go) {
    std::unique_lock<std::mutex> lk(m_cPauseLock);
    // Returns early once go turns false; a stop during a long pause wakes the job at once, and the
    // false result ends its loop.
    m_cvPause.wait_for(lk, std::chrono::milliseconds(dwMs), [&] { return !go(); });
    return go();
}

void CPushInst::WakeJob() {
    { std::lock_guard<std::mutex> lk(m_cPauseLock); }
    m_cvPause.notify_all();
}

bool CPushInst::WaitPushJobsEnd(u32 dwMs) {
    std::unique_lock<std::mutex> lk(m_cProcLock);
    return m_cvProc.wait_for(lk, std::chrono::milliseconds(dwMs), [&] { return m_nPushJobs == 0; });
}

// Blocks the Zep task: up to 3000 ms for a told worker, 5000 ms more if it then has to be killed,
// or 5000 ms for one killed at once. Callers clear m_bPushing and wake the job first, so the job
// returns once its worker ends.
void CPushInst::EndPush() {
    // A worker that answered its start is told to stop: it closes its stream
    // and ends by itself. One that has not answered yet cannot be told, and
    // has no stream to close: it is killed at once.
    const bool told = m_dwPushNode != 0 && PushWorkerRuns() &&
                      ZepPost(ZEP_IID(MP_QEPUSH_APP, ZEP_DAEMON), MPEVT_STOP, nullptr, 0, m_dwPushNode) == 0;
    if (!told) KillPushWorker();
    // Controls from now on find no worker, and are answered so.
    m_dwPushNode = 0;
    const u64 t0 = plat::MonotonicMs();
    // Success means the job has returned, not only that the worker ended.
    if (WaitPushJobsEnd(told ? STOP_GRACE_MS : KILL_WAIT_MS)) {
        MIDLog(MIDLOG_DEBUG, "[CPushInst::EndPush] push ended after %llu ms",
               static_cast<unsigned long long>(plat::MonotonicMs() - t0));
        return;
    }
    if (told) {
        MIDLog(MIDLOG_ERR, "[CPushInst::EndPush] worker still runs %u ms after its stop: killed", STOP_GRACE_MS);
        KillPushWorker();
        if (WaitPushJobsEnd(KILL_WAIT_MS)) return;
    }
    MIDLog(MIDLOG_ERR, "[CPushInst::EndPush] worker still runs %u ms after it was killed", KILL_WAIT_MS);
}

void CPushInst::AnswerStart(i32 nError) {
    // Each start is answered once; killing the timer with the answer keeps it from answering
    // again.
    if (m_bResp) return;
    KillTimer(MPEVT_START_TIMEOUT);
    m_tReqCtx.nError = nError;
    TheMainApp().SendMsgToClient(m_tReqCtx);
    m_bResp = TRUE;
}

void CPushInst::KillPushWorker() {
    // Under the lock, so the pid cannot be cleared and reaped between the check and the kill.
    std::lock_guard<std::mutex> lk(m_cProcLock);
    if (m_pidPush > 0) kill(m_pidPush, SIGKILL);
}

bool CPushInst::PushWorkerRuns() {
    std::lock_guard<std::mutex> lk(m_cProcLock);
    return m_pidPush > 0;
}

void CPushInst::KillProbeWorker() {
    std::lock_guard<std::mutex> lk(m_cProcLock);
    if (m_pidProbe > 0) kill(m_pidProbe, SIGKILL);
}

void CPushInst::ProcStartResp(u32 dwError) {
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcStartResp] err:%d  m_bResp:%d", static_cast<i32>(dwError), m_bResp);
    // For the job's loop: 0 makes the ended worker count as started for the backoff, and an error
    // is the reason it logs.
    if (dwError == 0) m_bWorkerUp = TRUE;
    else m_nStartError = static_cast<i32>(dwError);
    // Only a push's first answer reaches the client. An error there ends the push without retries;
    // an error after a restart only kills the worker, and the job retries because m_bPushing stays
    // set.
    if (!m_bResp) {
        if (dwError != 0) {
            m_bPushing = FALSE;
            WakeJob();
        }
        AnswerStart(static_cast<i32>(dwError));
    }
    if (dwError != 0) KillPushWorker();
}

void CPushInst::ProcStartTimeout() {
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcStartResp] err:%d  m_bResp:%d", ZORB_ERR_NOANSWER, m_bResp);
    // m_bPushing is cleared before the kill, so the job does not start another worker.
    if (!m_bResp) {
        m_bPushing = FALSE;
        WakeJob();
        AnswerStart(ZORB_ERR_NOANSWER);
    }
    KillPushWorker();
}

void CPushInst::ProcStopMsg(const CMessage* pMsg) {
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcStopMsg] In !!!");
    // The push is cleared before EndPush waits, so the job's wanted() is already false when its
    // worker ends.
    m_bPushing = FALSE;
    WakeJob();
    // A start still waiting for its worker's answer will not get one: it is
    // answered now, so that no later start takes its place unanswered.
    AnswerStart(ZORB_ERR_BUSY);
    // The answer comes once the worker has ended and its job has returned:
    // a start right after it cannot meet a worker of this push.
    EndPush();
    THttpReqCtx ctx = CtxOf(pMsg);
    TheMainApp().SendMsgToClient(ctx);
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcStopMsg] Out !!!");
    TMpStartParam p;
    {
        std::lock_guard<std::mutex> lk(m_cProcLock);
        p = m_tStartParam;
    }
    // The last start's parameters decide; a second stop finds m_tSavedMode zeroed, and
    // ChangeDisplay leaves a zero mode alone.
    if (p.m_bDesktop) {
        ChangeDisplay(Data().m_tSavedMode);
        Data().m_tSavedMode = TDisplayMode{};
    }
}

void CPushInst::ReplyNoWorker(const CMessage* pMsg, const char* szReq) {
    THttpReqCtx ctx = CtxOf(pMsg);
    ReqCtxSetName(ctx, szReq);
    ctx.nError = ZORB_ERR_BUSY;
    TheMainApp().SendMsgToClient(ctx);
}

void CPushInst::ProcAudioCtrl(const CMessage* pMsg) {
    const THttpReqCtx ctx = CtxOf(pMsg);
    std::string buf;
    const char* text = ReqText(pMsg, buf);
    i32 type = 0, value = 0;
    AnalyzeKeyValue(text, "type", &type);
    AnalyzeKeyValue(text, "value", &value);
    TMpAdCtl rec{};
    // Handle and ssno ride in the record and come back in the worker's answer, which routes the
    // reply; type is cut to eight bits, so 300 becomes 44.
    rec.m_dwClient = static_cast<u32>(ctx.nHandle);
    rec.m_nSsno = ctx.nSsno;
    rec.m_byType = static_cast<u8>(type);
    rec.m_nValue = value;
    // With no known worker node or a failed post, the client gets ZORB_ERR_BUSY at once.
    if (!m_dwPushNode || ZepPost(ZEP_IID(MP_QEPUSH_APP, ZEP_DAEMON), MPEVT_ADCTL, &rec, sizeof rec, m_dwPushNode) != 0)
        ReplyNoWorker(pMsg, "audioctrl");
}

void CPushInst::ProcAudioCtrlResp(const CMessage* pMsg) {
    // A short answer is dropped, and its client gets no reply.
    if (pMsg->length < sizeof(TMpAdCtl)) return;
    TMpAdCtl rec;
    std::memcpy(&rec, pMsg->content, sizeof rec);
    std::string param;
    THttpReqCtx ctx = AudioCtrlReplyCtx(rec, &param);
    TheMainApp().SendMsgToClient(ctx, param.c_str());
}

void CPushInst::ProcOsdCtrl(const CMessage* pMsg) {
    const THttpReqCtx ctx = CtxOf(pMsg);
    std::string buf;
    const char* text = ReqText(pMsg, buf);
    TMpOsdCtl rec{};
    rec.m_dwClient = static_cast<u32>(ctx.nHandle);
    rec.m_nSsno = ctx.nSsno;
    AnalyzeKeyValue(text, "iscreate", &rec.m_bCreate);
    AnalyzeKeyValue(text, "x", &rec.m_nX);
    AnalyzeKeyValue(text, "y", &rec.m_nY);
    // The file name is bounded by the record's buffer.
    AnalyzeKeyValue(text, "file", rec.m_szFile, sizeof rec.m_szFile);
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcOsdCtrl] iscreate:%d file:%s x:%d y:%d", rec.m_bCreate, rec.m_szFile, rec.m_nX,
           rec.m_nY);
    if (!m_dwPushNode || ZepPost(ZEP_IID(MP_QEPUSH_APP, ZEP_DAEMON), MPEVT_OSDCTL, &rec, sizeof rec, m_dwPushNode) != 0)
        ReplyNoWorker(pMsg, "osdctrl");
}

void CPushInst::ProcOsdCtrlResp(const CMessage* pMsg) {
    if (pMsg->length < sizeof(TMpOsdCtl)) return;
    TMpOsdCtl rec;
    std::memcpy(&rec, pMsg->content, sizeof rec);
    // The reply context is rebuilt from the record alone: handle, ssno and error all come back
    // from the worker.
    THttpReqCtx ctx{};
    ReqCtxSetName(ctx, "osdctrl");
    ctx.nHandle = static_cast<i32>(rec.m_dwClient);
    ctx.nSsno = rec.m_nSsno;
    ctx.nError = rec.m_nError;
    TheMainApp().SendMsgToClient(ctx);
}

void CPushInst::ProcPushState(const CMessage* pMsg) {
    // Answered from zorb's own flag without asking the worker, so during a restart pause the
    // parameter still reads {"pushstate":1}.
    const BOOL32 pushing = m_bPushing ? 1 : 0;
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcPushState] pushstate:%d", pushing);
    THttpReqCtx ctx = CtxOf(pMsg);
    char param[32];
    std::snprintf(param, sizeof param, "{\"pushstate\":%d}", pushing);
    TheMainApp().SendMsgToClient(ctx, param);
}

void CPushInst::ProcGetCapReslnMsg(const CMessage* pMsg) {
    MIDLog(MIDLOG_DEBUG, "[%s] In !!!", "CPushInst::ProcGetCapReslnMsg");
    // One probe at a time: a request meanwhile waits for its answer.
    m_vProbeWaiters.push_back(CtxOf(pMsg));
    // Queued first, so this request is answered by the probe that runs or the one started here.
    if (!m_bProbing && !StartProbe()) {
        for (THttpReqCtx& ctx : m_vProbeWaiters) {
            ctx.nError = ZORB_ERR_NORES;
            TheMainApp().SendMsgToClient(ctx);
        }
        m_vProbeWaiters.clear();
    }
    MIDLog(MIDLOG_DEBUG, "[%s] Out !!!", "CPushInst::ProcGetCapReslnMsg");
}

bool CPushInst::StartProbe() {
    const u8 none = 0;  // the job takes no parameter, but jobs come with one
    if (!TheMainApp().m_cPool.GetThdRun(this, MPEVT_GET_CAP_RESOLUTION, &none, sizeof none)) {
        MIDLog(MIDLOG_ERR, "[CPushInst::ProcGetCapReslnMsg] no worker thread !!!");
        return false;
    }
    // The time limit starts only once the pool has taken the job.
    m_bProbing = true;
    m_bProbeAnswered = false;
    SetTimer(ZORB_EVT_PROBE_TIMEOUT, PROBE_LIMIT_MS);
    return true;
}

void CPushInst::ProcGetCapResolution() {
    // No arguments and no go check, so the probe always spawns.
    const std::vector<std::string> argv = {g_strWorkerDir + "qepush"};
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcGetCapResolution]call:%s", argv[0].c_str());
    const int ret = RunWorker(argv, &m_pidProbe, nullptr);
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcGetCapResolution]  ret:%d", ret);
    // The worker has been reaped: the Zep task may start the next one.
    ZepPost(ZEP_IID(MP_ZORB_APP, ZEP_DAEMON), ZORB_EVT_PROBE_ENDED, nullptr, 0);
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ProcGetCapResolution]Quit !!!");
}

void CPushInst::ProcGetCapReslnResp(const CMessage* pMsg) {
    MIDLog(MIDLOG_DEBUG, "[%s] begin", "CPushInst::ProcGetCapReslnResp");
    // A short answer fails every waiting request with ZORB_ERR_NORES.
    const bool full = pMsg->length >= sizeof(TMpCapResolution);
    TMpCapResolution rec{};
    if (full) std::memcpy(&rec, pMsg->content, sizeof rec);
    for (THttpReqCtx& ctx : m_vProbeWaiters) {
        if (full) {
            TheMainApp().SendMsgToClientEx(ctx, rec);
        } else {
            ctx.nError = ZORB_ERR_NORES;
            TheMainApp().SendMsgToClient(ctx);
        }
    }
    m_vProbeWaiters.clear();
    m_bProbeAnswered = true;
    KillTimer(ZORB_EVT_PROBE_TIMEOUT);
    // The answer has come, so the probe worker is ended; its job then posts ZORB_EVT_PROBE_ENDED.
    KillProbeWorker();
    MIDLog(MIDLOG_DEBUG, "[%s] over", "CPushInst::ProcGetCapReslnResp");
}

void CPushInst::ProcProbeEnded() {
    KillTimer(ZORB_EVT_PROBE_TIMEOUT);
    m_bProbing = false;
    if (m_vProbeWaiters.empty()) return;
    // Requests that came after the answer get a probe of their own; those of
    // a probe that ended without answering get the error.
    if (m_bProbeAnswered && StartProbe()) return;
    // After a timeout kill, m_bProbeAnswered is false, so the waiters get the error.
    for (THttpReqCtx& ctx : m_vProbeWaiters) {
        ctx.nError = ZORB_ERR_NORES;
        TheMainApp().SendMsgToClient(ctx);
    }
    m_vProbeWaiters.clear();
}

TDisplayMode CPushInst::GetBastDisplay(u32 dwWidth, u32 dwHeight, TDisplayMode* pSaved) {
    MIDLog(MIDLOG_DEBUG, "[CPushInst::GetBastDisplay] w:%d h:%d", dwWidth, dwHeight);
    *pSaved = TDisplayMode{};
    // pSaved is always written: the current screen size at 32 bits per pixel, or a zero mode
    // without a display.
    XDisplay d;
    if (d.p) {
        const int s = DefaultScreen(d.p);
        pSaved->dwWidth = static_cast<u32>(DisplayWidth(d.p, s));
        pSaved->dwHeight = static_cast<u32>(DisplayHeight(d.p, s));
        pSaved->dwBitsPerPel = 32;
    }
    // A request for 1280x720 on a 1920x1080 screen saves 1920x1080x32 and returns 1280x720x32; a
    // zero side returns the saved size, which ChangeDisplay finds already set.
    if (dwWidth && dwHeight) {
        MIDLog(MIDLOG_DEBUG, "[CPushInst::GetBastDisplay] Will Use width:%d height:%d", dwWidth, dwHeight);
        return TDisplayMode{dwWidth, dwHeight, 32};
    }
    return *pSaved;
}

void CPushInst::ChangeDisplay(const TDisplayMode& mode) {
    // A zero side, as in a cleared saved mode, changes nothing.
    if (mode.dwWidth == 0 || mode.dwHeight == 0) {
        MIDLog(MIDLOG_DEBUG, "[CPushInst::ChangeDisplay]  11");
        return;
    }
    XDisplay d;
    if (!d.p) {
        MIDLog(MIDLOG_ERR, "[CPushInst::ChangeDisplay] no display, mode left as it is");
        return;
    }
    const int s = DefaultScreen(d.p);
    if (static_cast<u32>(DisplayWidth(d.p, s)) == mode.dwWidth &&
        static_cast<u32>(DisplayHeight(d.p, s)) == mode.dwHeight) {
        MIDLog(MIDLOG_DEBUG, "[CPushInst::ChangeDisplay]  22 w:%d h:%d", mode.dwWidth, mode.dwHeight);
        return;
    }
    MIDLog(MIDLOG_DEBUG, "[CPushInst::ChangeDisplay] will change width:%d, height:%d", mode.dwWidth, mode.dwHeight);
    int evBase = 0, errBase = 0;
    if (!XRRQueryExtension(d.p, &evBase, &errBase)) {
        MIDLog(MIDLOG_ERR, "[CPushInst::ChangeDisplay]  failed !!!!:%d", -1);
        return;
    }
    const Window root = RootWindow(d.p, s);
    XRRScreenConfiguration* conf = XRRGetScreenInfo(d.p, root);
    if (!conf) {
        MIDLog(MIDLOG_ERR, "[CPushInst::ChangeDisplay]  failed !!!!:%d", -2);
        return;
    }
    int n = 0;
    XRRScreenSize* sizes = XRRConfigSizes(conf, &n);
    int idx = -1;
    // There is no break, so of equal sizes the last one listed is used.
    for (int i = 0; i < n; ++i)
        if (static_cast<u32>(sizes[i].width) == mode.dwWidth && static_cast<u32>(sizes[i].height) == mode.dwHeight)
            idx = i;
    int rc = -3;  // the display offers no such size
    if (idx >= 0) {
        Rotation rot;
        // The current rotation is kept, and XSync sends the request before the display is closed.
        XRRConfigCurrentConfiguration(conf, &rot);
        rc = XRRSetScreenConfig(d.p, conf, root, idx, rot, CurrentTime);
        XSync(d.p, False);
    }
    XRRFreeScreenConfigInfo(conf);
    if (rc != 0) MIDLog(MIDLOG_ERR, "[CPushInst::ChangeDisplay]  failed !!!!:%d", rc);
}
