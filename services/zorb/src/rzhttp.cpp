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
#include "zorb/thdpool.h"

namespace {

enum : i32 {
    JOB_HTTP = 1,
    JOB_UPGRADE = 2,
    JOB_MESSAGE = 3,
    JOB_CLOSED = 4,
    JOB_PONG = 5,
    JOB_DROP = 6,
    JOB_IDLE = 7,
    JOB_DRAIN = 8,
};

constexpr u32 kInitBuf = 3072;
// Largest pending input of one connection: a whole message of the largest
// size with generous room for frame headers.
constexpr u32 kMaxPending = 2 * WS_MAX_MESSAGE + 16384;
// Largest total of a connection's messages waiting for the callback; a
// client that sends faster than its requests are taken loses its connection.
constexpr size_t kMaxQueued = 64 * (WS_MAX_MESSAGE + 4);

// Bytes received and not yet consumed: [m_dwRead, m_dwWrite).
class TIOBuffer {
public:
    void Init(u32 dwSize) {
        if (m_vData.size() < dwSize) m_vData.assign(dwSize, 0);
        else std::fill(m_vData.begin(), m_vData.end(), 0);
        m_dwRead = m_dwWrite = 0;
    }
    // False when the bytes would pass the bound (nothing stored then).
    bool Write(const u8* pSrc, u32 dwLen) {
        if (!pSrc || dwLen == 0) return true;
        if (m_dwWrite - m_dwRead + dwLen > kMaxPending) return false;
        if (m_dwWrite + dwLen > m_vData.size()) {
            std::memmove(m_vData.data(), m_vData.data() + m_dwRead, m_dwWrite - m_dwRead);
            m_dwWrite -= m_dwRead;
            m_dwRead = 0;
            if (m_dwWrite + dwLen > m_vData.size()) m_vData.resize(m_dwWrite + dwLen + 1);
        }
        std::memcpy(m_vData.data() + m_dwWrite, pSrc, dwLen);
        m_dwWrite += dwLen;
        return true;
    }
    void Consume(u32 dwLen) {
        m_dwRead += dwLen;
        if (m_dwRead >= m_dwWrite) Init(0);
    }
    const u8* Data() const { return m_vData.data() + m_dwRead; }
    u32 Pending() const { return m_dwWrite - m_dwRead; }

private:
    std::vector<u8> m_vData;
    u32 m_dwRead = 0;
    u32 m_dwWrite = 0;
};

struct TClientInfo {
    u32 dwRemoteIp = 0;
    u8 hstype = 0;  // 0 undecided, 1 plain HTTP, 2 WebSocket; never changes once set
    bool bRefused = false;  // upgrade refused: its input is ignored until it closes
    TIOBuffer buf;
    // Messages waiting for the callback, in arrival order (net id, text,
    // a zero byte); one drain job at a time hands them over, so that the
    // requests of one client are handled in the order they were sent.
    std::deque<std::vector<u8>> msgs;
    size_t dwQueued = 0;
    bool bDraining = false;
};

bool OriginAllowed(const std::string& list, const TWsUpgradeReq& req) {
    if (!req.bHasOrigin) return true;
    const std::string origin = req.szOrigin;
    size_t s = 0;
    for (;;) {
        size_t e = list.find(',', s);
        std::string ent = list.substr(s, e == std::string::npos ? std::string::npos : e - s);
        size_t a = ent.find_first_not_of(' '), b = ent.find_last_not_of(' ');
        ent = a == std::string::npos ? "" : ent.substr(a, b - a + 1);
        if (ent == "*") return true;
        if (!ent.empty() && origin.size() >= ent.size() && strncasecmp(origin.c_str(), ent.c_str(), ent.size()) == 0) {
            std::string rest = origin.substr(ent.size());
            if (rest.empty()) return true;
            if (rest[0] == ':' && rest.size() > 1 && rest.find_first_not_of("0123456789", 1) == std::string::npos)
                return true;
        }
        if (e == std::string::npos) return false;
        s = e + 1;
    }
}

}  // namespace

class CNet : public CThdProc {
public:
    explicit CNet(const TRzServerParam& p)
        : m_pfEventLong(p.pfEventLong), m_pfEvent(p.pfEvent), m_pUser(p.pUser),
          m_strOrigins(p.szOriginAllow ? p.szOriginAllow : RZ_DEFAULT_ORIGINS),
          m_strBindIp(p.szBindIp ? p.szBindIp : "127.0.0.1"), m_wPort(p.wPort), m_nMaxConn(p.nMaxConn) {
        m_cLock.CreateSem();
    }
    ~CNet() override;

    BOOL32 Start();
    BOOL32 AddClient(i32 nNetId, u32 dwRemoteIp);
    void DelClient(i32 nNetId);
    u8 GetClientType(i32 nNetId);
    void ProcNetRcvMsg(i32 nNetId, const u8* pData, i32 nLen);
    // The parse of one receive, under the lock; the jobs it finds go to addJob.
    template <class AddJob>
    void ParseReceived(i32 nNetId, const u8* pData, u32 dwLen, AddJob&& addJob);
    BOOL32 SendData(i32 nHandle, const char* szText);
    void ThdProcFun(i32 nJob, void* pParam, i32 nLen) override;
    i32 ClientCount();

private:
    void GiveJob(i32 nJob, const void* p, i32 nLen) { m_cPool.GetThdRun(this, nJob, p, nLen); }
    void GiveNetIdJob(i32 nJob, i32 nNetId) { GiveJob(nJob, &nNetId, sizeof nNetId); }
    // Queues the client's messages; true when a drain job must be started.
    bool QueueMessages(i32 nNetId, std::vector<std::vector<u8>>& msgs, bool* pOverflow);
    void DrainMessages(i32 nNetId);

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
    // Frame assembly area of the receive path (select thread, under m_cLock).
    std::unique_ptr<TWsMessage> m_pWsMsg = std::make_unique<TWsMessage>();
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
    int r = DuvUVAddListener(&cb, static_cast<i64>(reinterpret_cast<uintptr_t>(this)), 0, lp);
    if (r < 0) {
        HsLog("DuvUVAddListener failed ret:%d !!", r);
        return FALSE;
    }
    m_bRunning = 1;
    m_bIdleEnded = 0;
    GiveJob(JOB_IDLE, nullptr, 0);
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
        return FALSE;
    }
    if (m_mapClient.count(nNetId)) {
        HsLog("NetId:%d already exists  !!!!!!", nNetId);
        return FALSE;
    }
    TClientInfo& c = m_mapClient[nNetId];
    c.dwRemoteIp = dwRemoteIp;
    c.buf.Init(kInitBuf);
    return TRUE;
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
    return it->second.hstype;
}

void CNet::ProcNetRcvMsg(i32 nNetId, const u8* pData, i32 nLen) {
    HsLog("[CNet::ProcNetRcvMsg] netid:%d   len:%d ", nNetId, nLen);
    if (nLen < 0) {
        DelClient(nNetId);
        GiveNetIdJob(JOB_CLOSED, nNetId);
        return;
    }
    // Jobs are handed to the pool in order once the lock is released: the
    // pool threads' replies need this lock too, and holding it while the
    // pool looks for a free thread makes them queue up behind each other.
    std::vector<std::pair<i32, std::vector<u8>>> jobs;
    auto addJob = [&](i32 job, const void* p, size_t n) {
        const u8* b = static_cast<const u8*>(p);
        jobs.emplace_back(job, std::vector<u8>(b, b + n));
    };
    ParseReceived(nNetId, pData, static_cast<u32>(nLen), addJob);
    std::vector<std::vector<u8>> msgs;
    for (auto& [job, param] : jobs)
        if (job == JOB_MESSAGE) msgs.push_back(std::move(param));
    bool overflow = false;
    const bool drain = !msgs.empty() && QueueMessages(nNetId, msgs, &overflow);
    for (auto& [job, param] : jobs)
        if (job != JOB_MESSAGE) GiveJob(job, param.data(), static_cast<i32>(param.size()));
    if (overflow) {
        HsLog("[CNet::ProcNetRcvMsg] netid:%d more than %zu bytes of requests waiting, close", nNetId, kMaxQueued);
        GiveNetIdJob(JOB_DROP, nNetId);
    } else if (drain) {
        GiveNetIdJob(JOB_DRAIN, nNetId);
    }
}

bool CNet::QueueMessages(i32 nNetId, std::vector<std::vector<u8>>& msgs, bool* pOverflow) {
    CSemLockGuard g(m_cLock, "QueueMessages");
    auto it = m_mapClient.find(nNetId);
    if (it == m_mapClient.end()) return false;
    TClientInfo& c = it->second;
    for (auto& m : msgs) {
        m.push_back(0);
        c.dwQueued += m.size();
        c.msgs.push_back(std::move(m));
    }
    if (c.dwQueued > kMaxQueued) {
        c.msgs.clear();
        c.dwQueued = 0;
        *pOverflow = true;
        return false;
    }
    if (c.bDraining) return false;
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

template <class AddJob>
void CNet::ParseReceived(i32 nNetId, const u8* pData, u32 dwLen, AddJob&& addJob) {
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
    if (c.bRefused) return;
    auto drop = [&] {
        c.buf.Init(0);
        addJob(JOB_DROP, &nNetId, sizeof nNetId);
    };
    if (!c.buf.Write(pData, dwLen)) {
        HsLog("[CNet::ProcNetRcvMsg] netid:%d more than %u bytes pending, close", nNetId, kMaxPending);
        drop();
        return;
    }
    const u32 pending = c.buf.Pending();
    u32 consumed = 0;
    while (pending > consumed) {
        const u8* p = c.buf.Data() + consumed;
        u32 cur = pending - consumed;
        if (c.hstype == 0) {
            TWsUpgradeReq req;
            u32 l = cur;
            if (CHttpParse::Parse(p, &req, &l)) {
                HsLog("Recv len:%d msg:%.*s", l, static_cast<int>(l), reinterpret_cast<const char*>(p));
                c.hstype = 2;
                if (!OriginAllowed(m_strOrigins, req)) {
                    ZepPrintf(TRUE, TRUE, "[vuveziririvov]netid:%d upgrade from origin \"%s\" refused (403)\n", nNetId,
                              req.szOrigin);
                    static const char kForbidden[] =
                        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    DuvUVSendMessage(static_cast<u32>(nNetId), kForbidden, sizeof kForbidden - 1);
                    DuvUVDelNetIdAfterSend(static_cast<u32>(nNetId));
                    c.bRefused = true;
                    c.buf.Init(0);
                    return;
                }
                req.nNetId = nNetId;
                addJob(JOB_UPGRADE, &req, sizeof req);
                consumed += l;
                continue;
            }
        }
        if (c.hstype != 2) {
            auto rsp = std::make_unique<THttpRsp>();
            u32 l = cur;
            EParse r = rsp->Parse(p, &l);
            if (r == EParse::Ok) {
                c.hstype = 1;
                rsp->nNetId = nNetId;
                addJob(JOB_HTTP, rsp.get(), sizeof *rsp);
                consumed += l;
                continue;
            }
            if (r == EParse::Bad) {
                HsLog("UnKownMsg !!!!!!!!!!! netid:%d, close", nNetId);
                drop();
                return;
            }
            break;  // wait for the rest
        }
        HsLog("nCurLen:%d", cur);
        TWsMessage& msg = *m_pWsMsg;
        msg.byOpcode = 0;
        msg.bComplete = 0;
        std::memcpy(msg.acData, &nNetId, 4);
        msg.dwLen = 4;
        u32 l = cur;
        i32 ok = ProcWebSocketMsg(&msg, p, &l);
        consumed += l;
        HsLog("IfWebSocketDataOK:%d dwRead:%d", ok, l);
        if (!ok) {
            drop();
            return;
        }
        if (!msg.bComplete) {
            HsLog("[CNet::ProcNetRcvMsg]  not bComplete  !!!! ");
            break;
        }
        if (msg.byOpcode == 9) addJob(JOB_PONG, &nNetId, sizeof nNetId);
        else if (msg.byOpcode == 8) HsLog("[CNet::ProcNetRcvMsg] net:%d need close by client !!", nNetId);
        else if (msg.dwLen > 4) addJob(JOB_MESSAGE, msg.acData, msg.dwLen);
    }
    HsLog("nCurLen<=0  nBufLen:%d dwRead:%d", pending, consumed);
    c.buf.Consume(consumed);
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
        case JOB_HTTP: {
            const auto* rsp = static_cast<const THttpRsp*>(pParam);
            if (m_pfEvent) m_pfEvent(rsp->nNetId, static_cast<i32>(rsp->dwMethod), rsp->szUrl, rsp->szBody, m_pUser);
            else if (m_pfEventLong)
                m_pfEventLong(rsp->nNetId, static_cast<i32>(rsp->dwMethod), rsp->szUrl, rsp->szBody, rsp->szHead, m_pUser);
            else HsLog("[CNet::ThdProcFun]  What ????????????????????  ");
            break;
        }
        case JOB_UPGRADE: {
            const auto* req = static_cast<const TWsUpgradeReq*>(pParam);
            std::string reply = WsHandshakeReply(req->szKey);
            HsLog("accpet:%s", reply.c_str());
            int r = DuvUVSendMessage(static_cast<u32>(req->nNetId), reply.data(), static_cast<u32>(reply.size()));
            ZepPrintf(TRUE, FALSE, "DuvUVSendMessage  ret :%d netid:%d \n", r, req->nNetId);
            if (m_pfEvent) m_pfEvent(req->nNetId, RZ_EV_OPEN, req->szPath, nullptr, m_pUser);
            break;
        }
        case JOB_DRAIN: DrainMessages(netIdOf()); break;
        case JOB_CLOSED:
            if (m_pfEvent) m_pfEvent(netIdOf(), RZ_EV_CLOSE, "", nullptr, m_pUser);
            break;
        case JOB_PONG: SendData(netIdOf(), ""); break;
        case JOB_DROP: {
            i32 id = netIdOf();
            HsLog("[CNet::ThdProcFun] will del net:%d", id);
            DuvUVDelNetId(static_cast<u32>(id));
            if (m_pfEvent) m_pfEvent(id, RZ_EV_CLOSE, "", nullptr, m_pUser);
            break;
        }
        case JOB_IDLE:
            while (m_bRunning) plat::SleepMs(100);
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
