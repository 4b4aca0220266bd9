// The test agents of the self-test kit and the kit's start. An agent's state
// is the test it runs; its controller starts a test with event 16, sends its
// parameters with event 18 and fetches the counters with event 19.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "zep/zepnode.h"
#include "zepagentrec.h"
#include "zepinternal.h"

using namespace zepagent;

namespace {

constexpr u32 kRoundTimer = 1;
constexpr u32 kPeriodTimer = 2;
constexpr u32 kCalendarTimer = 3;
constexpr u32 kManyTimerBase = 1000;

// The node to the test server that an agent of this process connected (0 when none).
std::atomic<u32> g_agentNode{0};

u32 Now() { return plat::TickCount32(); }

// Each agent instance runs one test at a time, chosen by its state. OnStart resets that test's
// counters, the parameter event runs the test, and OnResult returns the counters in network byte
// order.
class CZepAgtIns : public CInstance {
public:
    void InstanceEntry(const CMessage* pMsg) override;

private:
    void OnStart(const CMessage* m);
    void OnResult(const CMessage* m);
    void OnMsgParam(const CMessage* m);
    void RunRound();
    void Received(const CMessage* m);
    void OnLogParam(const CMessage* m);
    void OnTimerParam(const CMessage* m);
    void OnTimer(u32 id);

    // ---- message test ----
    TMsgParams m_msg;
    u8 m_pattern[ZEP_AGT_PATTERN_MAX] = {};
    u32 m_rounds = 0, m_tried = 0, m_posted = 0, m_timedOut = 0, m_bytesPosted = 0, m_durationMs = 0;
    u32 m_received = 0, m_lenMismatch = 0, m_contentMismatch = 0, m_bytesReceived = 0, m_recvDurationMs = 0;
    u32 m_testStart = 0, m_roundStart = 0, m_recvStart = 0;
    u16 m_nextSend = 0, m_nextExpected = 0;
    // ---- log test: the log task's screen, file and error-log counts when it started and when last asked ----
    TLogParams m_log;
    u32 m_logResults[6] = {};
    // ---- timer test ----
    TTimerParams m_timer;
    u32 m_fired = 0, m_elapsedMs = 0, m_timerStart = 0;
};

// Timeouts are handled first; for them the event field carries the timer id. Next come the events
// accepted in every state: disconnect, start and result. Any other event is handled only in the
// state that expects it and is dropped otherwise.
void CZepAgtIns::InstanceEntry(const CMessage* m) {
    if (m->type == ZEP_MSG_TIMEOUT) {
        OnTimer(m->event);
        return;
    }
    switch (m->event) {
        // Going back to idle does not clear the counters, so a later result request still reports
        // what was counted before the link dropped.
        case ZEP_DISCONNECT: GotoState(ZEP_AGT_IDLE); return;
        case ZEP_AGT_EV_START: OnStart(m); return;
        case ZEP_AGT_EV_RESULT: OnResult(m); return;
        default: break;
    }
    switch (CurState()) {
        case ZEP_AGT_MSG:
            switch (m->event) {
                case ZEP_AGT_EV_PARAM: OnMsgParam(m); return;
                case ZEP_AGT_EV_PATTERN:
                    // At most the pattern buffer; a longer one is refused, not cut.
                    if (m->length > ZEP_AGT_PATTERN_MAX) {
                        log(1, "ZepAgent: pattern of %u bytes refused.\n", m->length);
                        return;
                    }
                    std::memcpy(m_pattern, m->content, m->length);
                    m_msg.patternLen = m->length;
                    return;
                // The receiving agent echoes each message to its sender as an acknowledgement on
                // the node it came from, then counts it. The sender counts those acknowledgements
                // through the same Received.
                case ZEP_AGT_EV_MSG:
                    post(m->srcid, ZEP_AGT_EV_MSGACK, m->content, m->length, m->srcnode);
                    Received(m);
                    return;
                case ZEP_AGT_EV_MSGACK: Received(m); return;
                // exchange(0) takes the node and clears the slot in one step, so only one caller
                // disconnects it.
                case ZEP_AGT_EV_MSGEND:
                    if (const u32 node = g_agentNode.exchange(0)) ZepDisconnectTcpNode(node);
                    GotoState(ZEP_AGT_IDLE);
                    return;
                default: return;
            }
        case ZEP_AGT_LOG:
            if (m->event == ZEP_AGT_EV_PARAM) OnLogParam(m);
            return;
        case ZEP_AGT_TIMER:
            if (m->event == ZEP_AGT_EV_PARAM) OnTimerParam(m);
            return;
        default: return;
    }
}

// The test kind is the first 4 bytes of the content, in network order. Content shorter than 4
// bytes gives 0.
u32 Kind(const CMessage* m) {
    if (m->length < 4) return 0;
    u32 v;
    std::memcpy(&v, m->content, 4);
    return ntohl(v);
}

// The start is answered synchronously with this instance's id and alias, cut to the size of
// achAlias. Registering for the source node's disconnect is what delivers ZEP_DISCONNECT to the
// handler above. An unknown kind still gets the answer but keeps the current state.
void CZepAgtIns::OnStart(const CMessage* m) {
    TZepAgtIdent id{};
    id.dwInstId = htonl(ZEP_IID(GetAppID(), GetInsID()));
    id.byAliasLen = m_aliasLen > sizeof id.achAlias ? sizeof id.achAlias : m_aliasLen;
    std::memcpy(id.achAlias, m_alias, id.byAliasLen);
    SetSyncAck(&id, sizeof id);
    if (m->srcnode != 0) ZepSetNodeDiscInst(m->srcnode, GetAppID(), GetInsID());
    switch (Kind(m)) {
        case ZEP_AGT_KIND_TIMER:
            m_fired = m_elapsedMs = 0;
            GotoState(ZEP_AGT_TIMER);
            return;
        case ZEP_AGT_KIND_MSG:
            m_rounds = m_tried = m_posted = m_timedOut = m_bytesPosted = m_durationMs = 0;
            m_received = m_lenMismatch = m_contentMismatch = m_bytesReceived = m_recvDurationMs = 0;
            GotoState(ZEP_AGT_MSG);
            return;
        case ZEP_AGT_KIND_LOG:
            std::memset(m_logResults, 0, sizeof m_logResults);
            GotoState(ZEP_AGT_LOG);
            return;
        default: return;
    }
}

// The result is a synchronous reply built from the current counters.
void CZepAgtIns::OnResult(const CMessage* m) {
    switch (Kind(m)) {
        case ZEP_AGT_KIND_TIMER: {
            const TZepAgtTimerResult r{htonl(m_fired), htonl(m_elapsedMs)};
            SetSyncAck(&r, sizeof r);
            return;
        }
        case ZEP_AGT_KIND_MSG: {
            const TZepAgtMsgResult r{htonl(m_rounds),        htonl(m_tried),          htonl(m_posted),
                                     htonl(m_timedOut),      htonl(m_bytesPosted),    htonl(m_durationMs),
                                     htonl(m_received),      htonl(m_lenMismatch),    htonl(m_contentMismatch),
                                     htonl(m_bytesReceived), htonl(m_recvDurationMs)};
            SetSyncAck(&r, sizeof r);
            return;
        }
        case ZEP_AGT_KIND_LOG: {
            TZepLogStats s{};
            ZepLogGetStats(&s);
            m_logResults[3] = s.scrnLogNum;
            m_logResults[4] = s.fileLogNum;
            m_logResults[5] = s.errLogNum;
            // The counts at indices 3..5 are compared with the baseline at 0..2 taken in
            // OnLogParam; any change sets the first field to 1.
            const bool changed = m_logResults[3] != m_logResults[0] || m_logResults[4] != m_logResults[1] ||
                                 m_logResults[5] != m_logResults[2];
            const TZepAgtLogResult r{htonl(changed ? 1u : 0u), htonl(1)};
            SetSyncAck(&r, sizeof r);
            return;
        }
        default: return;
    }
}

// ---------------------------------------------------------------- message test

void CZepAgtIns::OnMsgParam(const CMessage* m) {
    TMsgParams p;
    // The parameters are kept and the expected length starts at minLen. Without the connect flag
    // this instance only receives, so it stops here.
    if (!ParseMsgParam(m->content, m->length, &p)) return;  // not a parameter record: ignored
    m_msg = p;
    m_nextExpected = p.minLen;
    if (!p.connect) return;
    if (const u32 old = g_agentNode.exchange(0)) ZepDisconnectTcpNode(old);
    // With serverPort 0 no node is made, g_agentNode stays 0, and the messages go to the target in
    // this process.
    if (p.serverPort != 0) {
        const u32 node = ZepConnectTcpNode(p.serverIpv4, p.serverPort, 0, 0);
        if (node == 0) {
            // Without its node the test would run against this process: it does not start.
            log(1, "ZepAgent: connect to server failed.\n");
            return;
        }
        g_agentNode = node;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // The pattern is filled two bytes at a time while a whole pair fits. With patternLen 5, bytes
    // 0..3 are filled and byte 4 keeps its old value.
    for (u32 i = 0; i + 1 < p.patternLen; i += 2) {
        const u16 v = static_cast<u16>(std::rand());
        std::memcpy(m_pattern + i, &v, 2);
    }
    // The target needs the pattern before any message so it can check content. If this post fails,
    // the test does not start.
    if (post(p.targetIid, ZEP_AGT_EV_PATTERN, m_pattern, p.patternLen, g_agentNode) != 0) return;
    m_testStart = Now();
    m_nextSend = p.minLen;
    RunRound();
}

// One round posts perRound messages on the node captured at the start of the round.
void CZepAgtIns::RunRound() {
    m_roundStart = Now();
    const u32 node = g_agentNode;
    for (u32 i = 0; i < m_msg.perRound; ++i) {
        const u16 len = m_nextSend;
        const int r = ZepPost(m_msg.targetIid, ZEP_AGT_EV_MSG, m_pattern, len, node, ZEP_IID(GetAppID(), GetInsID()));
        ++m_tried;
        // The length advances only after a successful post, so the sent sequence matches what the
        // receiver derives from each length it gets. A result of 3 counts as a time-out; any other
        // failure is counted only in m_tried.
        if (r == 0) {
            ++m_posted;
            m_bytesPosted += len;
            m_nextSend = NextLen(m_nextSend, m_msg.minLen, m_msg.maxLen);
        } else if (r == 3) {
            ++m_timedOut;
        }
    }
    ++m_rounds;
    m_durationMs = Now() - m_testStart;
    if (m_rounds < m_msg.rounds) {
        const u32 spent = Now() - m_roundStart;
        // The next round waits for what is left of the interval, or 10 when the round took the
        // whole interval. Interval 100 with 30 spent waits 70; with 120 spent it waits 10.
        SetTimer(kRoundTimer, spent < m_msg.interval ? m_msg.interval - spent : 10);
    } else {
        post(m_msg.targetIid, ZEP_AGT_EV_MSGEND, nullptr, 0, node);
    }
}

// The receive clock starts at the first message of this test, since m_received was reset in
// OnStart.
void CZepAgtIns::Received(const CMessage* m) {
    if (m_received == 0) m_recvStart = Now();
    ++m_received;
    m_bytesReceived += m->length;
    if (m_msg.lenCheck && m->length != m_nextExpected) ++m_lenMismatch;
    if (m_msg.contentCheck && !ContentMatches(m_pattern, m->content, m->length, m_nextExpected)) ++m_contentMismatch;
    // The next expected length comes from the length actually received, not from the one expected.
    // A lost message then causes one length mismatch, and the sequence lines up again.
    m_nextExpected = NextLen(m->length, m_msg.minLen, m_msg.maxLen);
    m_recvDurationMs = Now() - m_recvStart;
}

// ---------------------------------------------------------------- log test

void CZepAgtIns::OnLogParam(const CMessage* m) {
    TLogParams p;
    if (!ParseLogParam(m->content, m->length, &p)) return;
    m_log = p;
    const u16 app = GetAppID();
    // The levels and masks of app 0 and of this app are cleared first. Then only the chosen way
    // (0: app 0, else this app) gets levelSet, in the file slot for target 0 and the screen slot
    // otherwise.
    ZepSetAppLogLevels(0, 0, 0);
    ZepSetAppTraceMasks(0, 0, 0);
    ZepSetAppLogLevels(app, 0, 0);
    ZepSetAppTraceMasks(app, 0, 0);
    const u16 levelsOf = p.way == 0 ? 0 : app;
    if (p.target == 0) ZepSetAppLogLevels(levelsOf, p.levelSet, 0);
    else ZepSetAppLogLevels(levelsOf, 0, p.levelSet);
    // The agent log file is opened only for the file target and only while the platform is
    // initialised.
    if (p.target == 0 && ZepIsInitialized()) ZepOpenAgentLogFile(p.maxFiles, p.maxSizeKB);
    TZepLogStats s{};
    ZepLogGetStats(&s);
    // These counts are taken before any line is written; OnResult compares against them.
    m_logResults[0] = s.scrnLogNum;
    m_logResults[1] = s.fileLogNum;
    m_logResults[2] = s.errLogNum;
    for (u32 i = 0; i < p.lines; ++i) {
        if (p.way == 0) ZepLog(p.lineLevel, "Hello, world\n");
        else log(p.lineLevel, "Hello, world\n");
    }
}

// ---------------------------------------------------------------- timer test

void CZepAgtIns::OnTimerParam(const CMessage* m) {
    TTimerParams p;
    if (!ParseTimerParam(m->content, m->length, &p)) return;
    m_timer = p;
    CApp* a = ZepGetApp(GetAppID());
    // Timer tracing for this app is turned on for the screen and off for the file; the other mask
    // bits are kept.
    if (a) ZepSetAppTraceMasks(GetAppID(), a->fileTraceFlag & ~ZEP_TRCTIMER, a->scrnTraceFlag | ZEP_TRCTIMER);
    m_timerStart = Now();
    switch (p.mode) {
        case ZEP_AGT_TM_PERIODIC: SetTimer(kPeriodTimer, p.interval); return;
        // Each timer is killed after half its interval, so none should fire and m_fired should
        // stay 0. The sleeps block this instance.
        case ZEP_AGT_TM_SETKILL:
            for (u32 i = 0; i < p.count; ++i) {
                SetTimer(kPeriodTimer, p.interval);
                plat::SleepMs(p.interval / 2);
                KillTimer(kPeriodTimer);
            }
            return;
        case ZEP_AGT_TM_MANY:
            // The timers are set in descending k with interval + 5k, so id 1001 expires first. A
            // count of 0 sets none.
            for (u32 k = p.count; k >= 1; --k) {
                SetTimer(kManyTimerBase + k, p.interval + 5 * k);
                plat::SleepMs(1);
            }
            return;
        case ZEP_AGT_TM_CALENDAR:
            SetAbsTimer(kCalendarTimer, p.year, static_cast<u8>(p.month), static_cast<u8>(p.day),
                        static_cast<u8>(p.hour), static_cast<u8>(p.minute), static_cast<u8>(p.second));
            return;
        default: return;
    }
}

// The round timer runs only in the message test. The other timers count only in the timer test and
// only for the matching mode.
void CZepAgtIns::OnTimer(u32 id) {
    if (id == kRoundTimer) {
        if (CurState() == ZEP_AGT_MSG) RunRound();
        return;
    }
    if (CurState() != ZEP_AGT_TIMER) return;
    if (id == kPeriodTimer && m_timer.mode == ZEP_AGT_TM_PERIODIC) {
        // The periodic timer is set again until count firings have happened. With count 3 it is
        // set twice more, and the third firing records the elapsed time.
        if (++m_fired < m_timer.count) SetTimer(kPeriodTimer, m_timer.interval);
        else m_elapsedMs = Now() - m_timerStart;
    } else if (id == kCalendarTimer && m_timer.mode == ZEP_AGT_TM_CALENDAR) {
        ++m_fired;
        m_elapsedMs = Now() - m_timerStart;
    } else if (m_timer.mode == ZEP_AGT_TM_MANY && id > kManyTimerBase && id <= kManyTimerBase + m_timer.count) {
        if (++m_fired == m_timer.count) m_elapsedMs = Now() - m_timerStart;
    }
}

using CZepAgtApp = zTemplate<CZepAgtIns, ZEP_AGT_INST_NUM, CAppNoData, 20>;

// Function-local statics, built on first call.
CZepAgtApp& ServerApp() {
    static CZepAgtApp a;
    return a;
}
CZepAgtApp& ClientApp() {
    static CZepAgtApp a;
    return a;
}

// An app id already registered means the kit is running, and that counts as success. Each alias
// length includes the terminating NUL; instance aliases come from instFmt with numbers
// 1..ZEP_AGT_INST_NUM.
bool CreateAgentApp(CZepAgtApp& a, const char* name, u16 id, const char* daemonAlias, const char* instFmt) {
    if (ZepGetApp(id)) return true;  // the kit runs already
    if (a.CreateApp(name, id, 100, 100) != 0) return false;
    a.Daemon().SetAlias(daemonAlias, static_cast<u8>(std::strlen(daemonAlias) + 1));
    for (u16 i = 1; i <= ZEP_AGT_INST_NUM; ++i) {
        char alias[20];
        const int n = std::snprintf(alias, sizeof alias, instFmt, i);
        a.Instance(i).SetAlias(alias, static_cast<u8>(n + 1));
    }
    // Trace masks and log levels start at 0, keeping the agents quiet until a log or timer test
    // sets them.
    ZepSetAppTraceMasks(id, 0, 0);
    ZepSetAppLogLevels(id, 0, 0);
    return true;
}

}  // namespace

// This initialises the platform if needed, reuses an existing node server's port, or else listens
// on ZEP_AGT_NODE_PORT. It returns that port, or 0 when any step fails.
u16 ZepAgentStart() {
    if (!ZepIsInitialized() && !ZepInit(TRUE, 0, nullptr, 512, 1024)) return 0;
    u16 port = ZepNodeServerPort();
    if (port == 0) {
        // Loopback only: the agents are driven by a controller on this machine.
        if (ZepCreateTcpNode(ZEP_AGT_NODE_PORT, FALSE, htonl(INADDR_LOOPBACK)) < 0) return 0;
        port = ZEP_AGT_NODE_PORT;
    }
    if (!CreateAgentApp(ServerApp(), "ZepTestServer", ZEP_AGT_SERVER_APP, "ZepServerDaemon", "svrInst%d") ||
        !CreateAgentApp(ClientApp(), "ZepTestClient", ZEP_AGT_CLIENT_APP, "ZepClientDaemon", "cltInst%d"))
        return 0;
    return port;
}
