// The HTTP/WebSocket server: parses on the DuvUV select thread, runs every
// callback and answer as a pool job.
#include "zorb/rzhttp.h"

#include "zep/zepnode.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "pushcommon/semhelper.h"
#include "zep/zeplog.h"
#include "zorb/duvuv.h"
#include "zorb/httpparse.h"
#include "zorb/rzconn.h"
#include "zorb/thdpool.h"

namespace {

// Largest total of a connection's messages waiting for the callback; a
// client that sends faster than its requests are taken loses its connection.
constexpr size_t kMaxQueued = 64 * (WS_MAX_MESSAGE + 4);

// While the server's table is three quarters full, a connection that has not
// finished a request is closed once it has been idle this long.
constexpr u64 kBusyIdleMs = 500;
// While its accepts fail for want of descriptors, sooner: the connections
// waiting to be accepted (a new client among them) wait for this, and a flood
// that fills the descriptors also fills the listen queue, whose further
// connections the kernel drops, to be tried again by their clients only after
// a second. A client sends its request as soon as it is connected.
constexpr u64 kStarvedIdleMs = 100;

struct TClientInfo {
    explicit TClientInfo(i32 nNetId) : conn(nNetId) {}
    u32 dwRemoteIp = 0;
    u64 qwAcceptMs = 0;    // monotonic
    u64 qwLastMs = 0;      // monotonic: accepted, or its last request finished
    // Closed when still idle at this time (monotonic); 0 for an open
    // WebSocket, which is never timed out.
    u64 qwDeadlineMs = 0;
    bool bServed = false;  // a request or a handshake was finished
    bool bClosing = false; // its close was asked for
    CRzConn conn;
    // Messages waiting for the callback, in arrival order (net id, text,
    // a zero byte); one drain job at a time hands them over, so that the
    // requests of one client are handled in the order they were sent.
    std::deque<std::vector<u8>> msgs;
    size_t dwQueued = 0;
    bool bDraining = false;
};

}  // namespace

class CNet : public CThdProc {
public:
    explicit CNet(const TRzServerParam& p)
        : m_pfEventLong(p.pfEventLong), m_pfEvent(p.pfEvent), m_pUser(p.pUser),
          m_strOrigins(p.szOriginAllow ? p.szOriginAllow : RZ_DEFAULT_ORIGINS),
          m_strBindIp(p.szBindIp ? p.szBindIp : "127.0.0.1"), m_wPort(p.wPort), m_nMaxConn(p.nMaxConn),
          m_nMaxPerPeer(p.nMaxPerPeer), m_dwIdleMs(p.dwIdleMs) {
        m_cLock.CreateSem();
    }
    ~CNet() override;

    BOOL32 Start();
    BOOL32 AddClient(i32 nNetId, u32 dwRemoteIp);
    void DelClient(i32 nNetId);
    u8 GetClientType(i32 nNetId);
    void ProcNetRcvMsg(i32 nNetId, const u8* pData, i32 nLen);
    BOOL32 SendData(i32 nHandle, const char* szText);
    void ThdProcFun(i32 nJob, void* pParam, i32 nLen) override;
    i32 ClientCount();

private:
    void GiveJob(i32 nJob, const void* p, i32 nLen) { m_cPool.GetThdRun(this, nJob, p, nLen); }
    void GiveNetIdJob(i32 nJob, i32 nNetId) { GiveJob(nJob, &nNetId, sizeof nNetId); }
    // Moves the messages among a receive's jobs to the client's queue (under
    // m_cLock); true when a drain job must be started.
    static bool QueueMessages(TClientInfo& c, std::vector<std::pair<i32, std::vector<u8>>>& jobs, bool* pOverflow);
    void DrainMessages(i32 nNetId);
    // Closes the connections whose idle time is over (pool thread).
    void CloseIdleClients();
    // Makes room for a new client of dwRemoteIp within the per-address
    // bound (under m_cLock); false when there is none to be made.
    bool RoomForPeerLocked(u32 dwRemoteIp);

    std::map<i32, TClientInfo> m_mapClient;  // guarded by m_cLock
    CSemHelper m_cLock;
    CThdPool m_cPool;
    THttpEventLongCB m_pfEventLong;
    THttpEventCB m_pfEvent;
    void* m_pUser;
    std::atomic<i32> m_bRunning{0};
    std::atomic<i32> m_bIdleEnded{1};
    // Settings of this server.
    std::string m_strOrigins;
    std::string m_strBindIp;
    u16 m_wPort;
    i32 m_nMaxConn;
    i32 m_nMaxPerPeer;
    u32 m_dwIdleMs;
    u32 m_dwSeenPauses = 0;  // the idle job's: accept pauses counted at its last look
};

namespace {

// DuvUV callbacks: the application id is the server's address.
void NetListenAppCB(i64 /*llAppId*/, u32 dwNetId) { HsLog("[NetListenAppCB] netid:%d ", dwNetId); }

void NetAcceptAppCB(i64 llAppId, u32 dwListenId, u32 dwNewId, u32 /*dwLocalIp*/, u16 /*wLocalPort*/, u32 dwRemoteIp,
                    u16 wRemotePort) {
    char ip[INET_ADDRSTRLEN] = "127.0.0.1";
    in_addr a{};
    a.s_addr = dwRemoteIp;
    if (!inet_ntop(AF_INET, &a, ip, sizeof ip)) std::strcpy(ip, "127.0.0.1");
    HsLog("[NetAcceptAppCB] netid:%d accpetnetid:%d  remote:[%s-%d]", dwListenId, dwNewId, ip, wRemotePort);
    if (llAppId) reinterpret_cast<CNet*>(static_cast<uintptr_t>(llAppId))->AddClient(static_cast<i32>(dwNewId), dwRemoteIp);
}

void NetConnectAppCB(i64, u32, u32, u16, u32, u16) {}

void NetRecvAppCB(i64 llAppId, u32 dwNetId, const u8* pData, i32 nLen) {
    if (llAppId) reinterpret_cast<CNet*>(static_cast<uintptr_t>(llAppId))->ProcNetRcvMsg(static_cast<i32>(dwNetId), pData, nLen);
}

}  // namespace

BOOL32 CNet::Start() {
    TDuvUvCallbacks cb;
    cb.pfListen = NetListenAppCB;
    cb.pfAccept = NetAcceptAppCB;
    cb.pfConnect = NetConnectAppCB;
    cb.pfTcpRecv = NetRecvAppCB;
    TDuvUvListenParam lp;
    lp.szBindIp = m_strBindIp.c_str();
    lp.wPort = m_wPort;
    lp.nMaxConn = m_nMaxConn;
    lp.bOwnUserOnly = true;
    int r = DuvUVAddListener(&cb, static_cast<i64>(reinterpret_cast<uintptr_t>(this)), 0, lp);
    if (r < 0) {
        HsLog("DuvUVAddListener failed ret:%d !!", r);
        return FALSE;
    }
    m_bRunning = 1;
    m_bIdleEnded = 0;
    GiveJob(RZ_JOB_IDLE, nullptr, 0);
    return TRUE;
}

CNet::~CNet() {
    // No DuvUV callback may reach this object once it goes: its listener
    // and connections are removed first.
    DuvUVDelApp(static_cast<i64>(reinterpret_cast<uintptr_t>(this)));
    m_bRunning = 0;
    while (!m_bIdleEnded) plat::SleepMs(100);
}

i32 CNet::ClientCount() {
    CSemLockGuard g(m_cLock, "ClientCount");
    return static_cast<i32>(m_mapClient.size());
}

BOOL32 CNet::AddClient(i32 nNetId, u32 dwRemoteIp) {
    CSemLockGuard g(m_cLock, "AddClient", 50000);
    if (!g.IsLocked()) {
        HsLog("Lock Failed  !!!");
        DuvUVDelNetId(static_cast<u32>(nNetId));
        return FALSE;
    }
    if (m_mapClient.count(nNetId)) {
        HsLog("NetId:%d already exists  !!!!!!", nNetId);
        return FALSE;
    }
    if (!RoomForPeerLocked(dwRemoteIp)) {
        HsLog("[CNet::AddClient] netid:%d: its address holds %d connections already, close", nNetId, m_nMaxPerPeer);
        DuvUVDelNetId(static_cast<u32>(nNetId));
        return FALSE;
    }
    TClientInfo& c = m_mapClient.try_emplace(nNetId, nNetId).first->second;
    c.dwRemoteIp = dwRemoteIp;
    c.qwAcceptMs = c.qwLastMs = plat::MonotonicMs();
    c.qwDeadlineMs = c.qwAcceptMs + m_dwIdleMs;
    return TRUE;
}

bool CNet::RoomForPeerLocked(u32 dwRemoteIp) {
    if (m_nMaxPerPeer <= 0) return true;
    i32 held = 0;
    auto oldest = m_mapClient.end();  // the oldest that has finished no request
    for (auto it = m_mapClient.begin(); it != m_mapClient.end(); ++it) {
        const TClientInfo& c = it->second;
        if (c.dwRemoteIp != dwRemoteIp || c.bClosing) continue;
        ++held;
        if (!c.bServed && (oldest == m_mapClient.end() || c.qwAcceptMs < oldest->second.qwAcceptMs)) oldest = it;
    }
    if (held < m_nMaxPerPeer) return true;
    if (oldest == m_mapClient.end()) return false;
    oldest->second.bClosing = true;
    DuvUVDelNetId(static_cast<u32>(oldest->first));
    return true;
}

void CNet::CloseIdleClients() {
    const u32 pauses = DuvUVGetStats().dwAcceptPauses;
    const bool noDescriptors = pauses != m_dwSeenPauses;
    m_dwSeenPauses = pauses;
    std::vector<u32> late;
    {
        CSemLockGuard g(m_cLock, "CloseIdleClients");
        if (!g.IsLocked()) return;
        const u64 now = plat::MonotonicMs();
        const bool busy = m_nMaxConn > 0 && m_mapClient.size() >= static_cast<size_t>(m_nMaxConn) * 3 / 4;
        const u64 shortIdle = noDescriptors ? kStarvedIdleMs : busy ? kBusyIdleMs : 0;
        for (auto& [id, c] : m_mapClient) {
            if (c.bClosing || c.qwDeadlineMs == 0) continue;
            if (now < c.qwDeadlineMs && !(shortIdle != 0 && now >= c.qwLastMs + shortIdle)) continue;
            c.bClosing = true;
            late.push_back(static_cast<u32>(id));
        }
    }
    for (u32 id : late) {
        HsLog("[CNet::CloseIdleClients] netid:%u idle for %u ms, close", id, m_dwIdleMs);
        DuvUVDelNetId(id);
    }
}

void CNet::DelClient(i32 nNetId) {
    HsLog("[CNet::DelClient]  netid:%d ", nNetId);
    CSemLockGuard g(m_cLock, "DelClient");
    m_mapClient.erase(nNetId);
}

u8 CNet::GetClientType(i32 nNetId) {
    CSemLockGuard g(m_cLock, "GetClientType");
    if (!g.IsLocked()) {
        HsLog("[CNet::GetClientType]  lock !!!!!");
        return 0;
    }
    auto it = m_mapClient.find(nNetId);
    if (it == m_mapClient.end()) {
        HsLog("[CNet::SendData] not findd netid:%d ", nNetId);
        return 0;
    }
    return it->second.conn.Type();
}

namespace {

// The receive path's sink: jobs wait until the client-table lock is released
// (the pool threads' replies need that lock too, and holding it while the
// pool looks for a free thread makes them queue up behind each other); bytes
// and the close are queued on the connection at once, in order.
class CRecvSink final : public IRzConnSink {
public:
    explicit CRecvSink(i32 nNetId) : m_dwNetId(static_cast<u32>(nNetId)) {}
    void Job(i32 nJob, const void* pParam, u32 dwLen) override {
        const u8* b = static_cast<const u8*>(pParam);
        m_vJobs.emplace_back(nJob, std::vector<u8>(b, b + dwLen));
    }
    void Send(const void* pData, u32 dwLen) override { DuvUVSendMessage(m_dwNetId, pData, dwLen); }
    void CloseAfterSend() override { DuvUVDelNetIdAfterSend(m_dwNetId); }

    std::vector<std::pair<i32, std::vector<u8>>> m_vJobs;

private:
    u32 m_dwNetId;
};

}  // namespace

void CNet::ProcNetRcvMsg(i32 nNetId, const u8* pData, i32 nLen) {
    HsLog("[CNet::ProcNetRcvMsg] netid:%d   len:%d ", nNetId, nLen);
    if (nLen < 0) {
        DelClient(nNetId);
        GiveNetIdJob(RZ_JOB_CLOSED, nNetId);
        return;
    }
    CRecvSink sink(nNetId);
    bool overflow = false;
    bool drain = false;
    {
        CSemLockGuard g(m_cLock, "ProcNetRcvMsg", 10000);
        if (!g.IsLocked()) {
            // The table cannot be touched without the lock: the bytes are lost,
            // so the connection cannot go on either.
            HsLog("CNet::ProcNetRcvMsg cLock failed !!!!!!!!!!!!!!!!");
            DuvUVDelNetId(static_cast<u32>(nNetId));
            return;
        }
        auto it = m_mapClient.find(nNetId);
        if (it == m_mapClient.end()) {
            HsLog("[ProcNetRcvMsg] NetId:%d  Not Find !!  !!!!!!", nNetId);
            return;
        }
        TClientInfo& c = it->second;
        c.conn.Receive(pData, static_cast<u32>(nLen), m_strOrigins, sink);
        for (auto& [job, param] : sink.m_vJobs) {
            if (job == RZ_JOB_HTTP) {
                c.bServed = true;
                c.qwLastMs = plat::MonotonicMs();
                if (c.qwDeadlineMs != 0) c.qwDeadlineMs = c.qwLastMs + m_dwIdleMs;
            } else if (job == RZ_JOB_UPGRADE) {
                c.bServed = true;
                c.qwDeadlineMs = 0;
                // Messages sent right behind the upgrade wait for the
                // handshake: the upgrade's job serves them once the answer
                // and the open event are out, so no reply overtakes the 101.
                c.bDraining = true;
            }
        }
        drain = QueueMessages(c, sink.m_vJobs, &overflow);
    }
    for (auto& [job, param] : sink.m_vJobs)
        if (job != RZ_JOB_MESSAGE) GiveJob(job, param.data(), static_cast<i32>(param.size()));
    if (overflow) {
        HsLog("[CNet::ProcNetRcvMsg] netid:%d more than %zu bytes of requests waiting, close", nNetId, kMaxQueued);
        GiveNetIdJob(RZ_JOB_DROP, nNetId);
    } else if (drain) {
        GiveNetIdJob(RZ_JOB_DRAIN, nNetId);
    }
}

bool CNet::QueueMessages(TClientInfo& c, std::vector<std::pair<i32, std::vector<u8>>>& jobs, bool* pOverflow) {
    bool any = false;
    for (auto& [job, m] : jobs) {
        if (job != RZ_JOB_MESSAGE) continue;
        m.push_back(0);
        c.dwQueued += m.size();
        c.msgs.push_back(std::move(m));
        any = true;
    }
    if (c.dwQueued > kMaxQueued) {
        c.msgs.clear();
        c.dwQueued = 0;
        *pOverflow = true;
        return false;
    }
    if (!any || c.bDraining) return false;
    c.bDraining = true;
    return true;
}

void CNet::DrainMessages(i32 nNetId) {
    for (;;) {
        std::vector<u8> m;
        {
            CSemLockGuard g(m_cLock, "DrainMessages");
            auto it = m_mapClient.find(nNetId);
            if (it == m_mapClient.end()) return;
            TClientInfo& c = it->second;
            if (c.msgs.empty()) {
                c.bDraining = false;
                return;
            }
            m = std::move(c.msgs.front());
            c.msgs.pop_front();
            c.dwQueued -= m.size();
        }
        if (m_pfEvent) m_pfEvent(nNetId, RZ_EV_MESSAGE, "", reinterpret_cast<const char*>(m.data()) + 4, m_pUser);
    }
}

BOOL32 CNet::SendData(i32 nHandle, const char* szText) {
    if (szText) HsLog("[CNet::SendData] send:%.3000s", szText);
    u8 type = GetClientType(nHandle);
    if (type == 0) {
        HsLog("Can not find hstype !!!!!");
        return FALSE;
    }
    int r;
    if (type == 1) {
        const size_t n = szText ? std::strlen(szText) : 0;
        std::string out = "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " + std::to_string(n) +
                          "\r\n\r\n" + (szText ? szText : "");
        HsLog("[CNet::SendData] ->%.3000s", out.c_str());
        r = DuvUVSendMessage(static_cast<u32>(nHandle), out.data(), static_cast<u32>(out.size()));
    } else if (type == 2) {
        std::vector<u8> frame = PackHttpData(szText);
        HsLog("[CNet::SendData] PackWebSocektData len:%d ", static_cast<int>(frame.size()));
        r = DuvUVSendMessage(static_cast<u32>(nHandle), frame.data(), static_cast<u32>(frame.size()));
    } else {
        return TRUE;
    }
    if (r < 0) {
        HsLog("[CNet::SendData]DuvUVSendMessage failed ret:%d !!", r);
        return FALSE;
    }
    return TRUE;
}

void CNet::ThdProcFun(i32 nJob, void* pParam, i32 nLen) {
    auto netIdOf = [&] {
        i32 id = 0;
        if (nLen >= 4) std::memcpy(&id, pParam, 4);
        return id;
    };
    switch (nJob) {
        case RZ_JOB_HTTP: {
            const auto* rsp = static_cast<const THttpRsp*>(pParam);
            if (m_pfEvent) m_pfEvent(rsp->nNetId, static_cast<i32>(rsp->dwMethod), rsp->szUrl, rsp->szBody, m_pUser);
            else if (m_pfEventLong)
                m_pfEventLong(rsp->nNetId, static_cast<i32>(rsp->dwMethod), rsp->szUrl, rsp->szBody, rsp->szHead, m_pUser);
            else HsLog("[CNet::ThdProcFun]  What ????????????????????  ");
            break;
        }
        case RZ_JOB_UPGRADE: {
            const auto* req = static_cast<const TWsUpgradeReq*>(pParam);
            std::string reply = WsHandshakeReply(req->szKey);
            HsLog("accpet:%s", reply.c_str());
            int r = DuvUVSendMessage(static_cast<u32>(req->nNetId), reply.data(), static_cast<u32>(reply.size()));
            ZepPrintf(TRUE, FALSE, "DuvUVSendMessage  ret :%d netid:%d \n", r, req->nNetId);
            if (m_pfEvent) m_pfEvent(req->nNetId, RZ_EV_OPEN, req->szPath, nullptr, m_pUser);
            DrainMessages(req->nNetId);  // what came behind the upgrade
            break;
        }
        case RZ_JOB_DRAIN: DrainMessages(netIdOf()); break;
        case RZ_JOB_CLOSED:
            if (m_pfEvent) m_pfEvent(netIdOf(), RZ_EV_CLOSE, "", nullptr, m_pUser);
            break;
        case RZ_JOB_PONG: SendData(netIdOf(), ""); break;
        case RZ_JOB_DROP: {
            i32 id = netIdOf();
            HsLog("[CNet::ThdProcFun] will del net:%d", id);
            DuvUVDelNetId(static_cast<u32>(id));
            if (m_pfEvent) m_pfEvent(id, RZ_EV_CLOSE, "", nullptr, m_pUser);
            break;
        }
        case RZ_JOB_IDLE:
            while (m_bRunning) {
                plat::SleepMs(100);
                CloseIdleClients();
            }
            m_bIdleEnded = 1;
            break;
        default: break;
    }
}

// ---- the flat interface --------------------------------------------------

namespace {
constexpr int kMaxServers = 10;
std::atomic<bool> g_bHttpInit{false};
CSemHelper g_cLibLock;  // guards g_pHttpServerRzNet
std::unique_ptr<CNet> g_pHttpServerRzNet[kMaxServers];
}  // namespace

namespace {
bool g_bHttpStartedZep = false;  // RZ_HttpInit started the platform; RZ_HttpUnInit stops it
}  // namespace

BOOL32 RZ_HttpInit() {
    if (g_bHttpInit) return TRUE;
    if (!ZepIsInitialized()) g_bHttpStartedZep = ZepInit(FALSE, 0) != FALSE;
    int r = DuvUVInit();
    if (r < 0) {
        HsLog("DuvUVInit init failed !!");
        return FALSE;
    }
    g_cLibLock.CreateSem();
    for (auto& s : g_pHttpServerRzNet) s.reset();
    g_bHttpInit = true;
    return TRUE;
}

BOOL32 RZ_HttpServerStart(int* pnIndex, const TRzServerParam& param) {
    if (!g_bHttpInit) {
        HsLog("[RZ_HttpServerStart] failed !!! not init !!!");
        return FALSE;
    }
    CSemLockGuard g(g_cLibLock, "RZ_HttpServerStart");
    if (!g.IsLocked()) {
        HsLog("RZ_HttpServerStart cLock  failed !!!\n");
        return FALSE;
    }
    for (int i = 0; i < kMaxServers; ++i) {
        if (g_pHttpServerRzNet[i]) continue;
        auto net = std::unique_ptr<CNet>(new (std::nothrow) CNet(param));
        if (!net) continue;
        g_pHttpServerRzNet[i] = std::move(net);
        if (pnIndex) *pnIndex = i;
        return g_pHttpServerRzNet[i]->Start();
    }
    HsLog("[RZ_HttpServerStart] no resource !!!!");
    return FALSE;
}

void RZ_HttpServerStop(int nIndex) {
    if (nIndex < 0 || nIndex >= kMaxServers) {
        HsLog("[RZ_HttpServerStop] nIndex:%d  failed !!!!!!", nIndex);
        return;
    }
    std::unique_ptr<CNet> net;
    {
        CSemLockGuard g(g_cLibLock, "RZ_HttpServerStop");
        net = std::move(g_pHttpServerRzNet[nIndex]);
    }
    // Destroyed outside the library lock: its pool jobs may be waiting for
    // that lock in RZ_EventResq.
    net.reset();
}

BOOL32 RZ_EventResq(int nIndex, int nHandle, const char* szText) {
    if (nIndex < 0 || nIndex >= kMaxServers) {
        HsLog("[RZ_EventResq] nIndex:%d  failed !!!!!!", nIndex);
        return FALSE;
    }
    CSemLockGuard g(g_cLibLock, "RZ_EventResq");
    if (!g_pHttpServerRzNet[nIndex]) {
        HsLog("[RZ_EventResq] g_pHttpServerRzNet[%d]  is null  !!!!!! ", nIndex);
        return FALSE;
    }
    return g_pHttpServerRzNet[nIndex]->SendData(nHandle, szText);
}

i32 RZ_HttpClientCount(int nIndex) {
    if (nIndex < 0 || nIndex >= kMaxServers) return -1;
    CSemLockGuard g(g_cLibLock, "RZ_HttpClientCount");
    return g_pHttpServerRzNet[nIndex] ? g_pHttpServerRzNet[nIndex]->ClientCount() : -1;
}

void RZ_HttpUnInit() {
    if (!g_bHttpInit) return;
    DuvUVUnInit();
    for (int i = 0; i < kMaxServers; ++i) RZ_HttpServerStop(i);
    // Cleared, so that a later RZ_HttpInit starts afresh.
    g_bHttpInit = false;
    if (g_bHttpStartedZep) {
        g_bHttpStartedZep = false;
        ZepQuit();
    }
}
