// DuvUV outgoing TCP connections: started on request, watched until they
// complete, fail or time out; a completed one is served like an accepted
// connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "duvuv_manager.h"
#include "platform/clock.h"
#include "zep/zeplog.h"

using namespace duvuv;

namespace {
std::atomic<u32> g_dwConnectTimeoutMs{DUVUV_CONNECT_TIMEOUT_MS};
}  // namespace

// The value is atomic, so any thread may change it; it is read only when a connection starts
// (fixing its deadline) and when a time-out is logged, so connections already under way keep the
// deadline they got.
void DuvUVSetConnectTimeout(u32 dwMs) { g_dwConnectTimeoutMs = dwMs; }
u32 DuvUVGetConnectTimeout() { return g_dwConnectTimeoutMs; }

// Runs where the request queue is served. The parameters are read back in the order
// DuvUVAddConnect packed them. Every failure before the connector is stored reports net id 0
// through pfConnect, and the socket closes as s goes out of scope.
void CNetManager::HandleAddConnectEvent(TDuvUvMsg& msg) {
    const i64 appId = static_cast<i64>(msg.aqwParam[0]);
    const u32 localIp = static_cast<u32>(msg.aqwParam[1]);
    const u16 localPort = static_cast<u16>(msg.aqwParam[2]);
    const u32 ip = static_cast<u32>(msg.aqwParam[3]);
    const u16 port = static_cast<u16>(msg.aqwParam[4]);
    const u8 dump = static_cast<u8>(msg.aqwParam[5]);
    const TDuvUvCallbacks* cb = msg.pCallbacks.get();
    if (!cb || !cb->pfConnect || !cb->pfTcpRecv) {
        NetLog("[CNetManager][HandleAddConnectEvent] AppID:%d callback function is null!\n", static_cast<int>(appId));
        return;
    }
    NetLog("[CNetManager][HandleAddConnectEvent] AppID:%d, Dst IP:0x%x, Port:%d\n", static_cast<int>(appId), ip, port);
    // The socket is non-blocking, so connect below returns at once and the result arrives later as
    // socket readiness.
    plat::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ZepPrintf(TRUE, FALSE, "[HandleAddConnectEvent] socket:%d \n", s.Get());
    if (!s.Valid()) {
        NetLog("[CNetManager][HandleAddConnectEvent] AppID:%d can't create socket\n", static_cast<int>(appId));
        cb->pfConnect(appId, 0, ip, port, 0, 0);
        return;
    }
    SetSocketOption(true, s.Get());
    const u32 id = m_cNetIds.Alloc();
    if (id == 0 || m_mapConnector.count(id)) {
        NetLog("[CNetManager][HandleAddConnectEvent] Key:%d exists in the carrier Map, refuse it\n", id);
        cb->pfConnect(appId, 0, ip, port, 0, 0);
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    // A would-block error here means the connect is still under way, which is the normal case for
    // a non-blocking socket; only other errors end the attempt now.
    if (connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !WouldBlock(errno)) {
        NetLog("[ConnectSocket] socket:%d Connect fail! nErr:%d \n", s.Get(), errno);
        NetLog("[CNetManager][HandleAddConnectEvent] AppID:%d can't connect IP:0x%x Port:%d\n", static_cast<int>(appId),
               ip, port);
        m_cNetIds.Free(id);
        UpdateStats();
        cb->pfConnect(appId, 0, ip, port, 0, 0);
        return;  // s closes
    }
    // Both read and write are watched: a connect that completes or fails makes the socket ready,
    // and CheckAppCnnctSocks then finds out which.
    if (!m_cIoEvent.AddHandle(s.Get(), id, CIoEvent::EV_READ | CIoEvent::EV_WRITE)) {
        NetLog("[EpollAdd] fail to add sock:%d, NetId:%d, errno:%d\n", s.Get(), id, errno);
        m_cNetIds.Free(id);
        UpdateStats();
        cb->pfConnect(appId, 0, ip, port, 0, 0);
        return;
    }
    TConnectorInfo& k = m_mapConnector[id];
    k.hSock = std::move(s);
    k.dwNetId = id;
    k.callbacks = *cb;
    k.llAppId = appId;
    k.dwLocalIp = localIp;
    k.wLocalPort = localPort;
    k.dwRemoteIp = ip;
    k.wRemotePort = port;
    k.byDumpMode = dump;
    // Deadline example: with a timeout of 3000 and a clock at 10000, qwDeadlineMs is 13000, and
    // CheckConnectTimeouts gives up from 13000 on unless the connect finished first.
    k.qwDeadlineMs = plat::MonotonicMs() + g_dwConnectTimeoutMs;
    UpdateStats();
}

// The fields are copied out before the erase because k refers into the map. The callback runs
// last, so the application sees a state in which the connector is already gone.
void CNetManager::GiveUpConnector(u32 dwNetId, bool bFreeId) {
    auto it = m_mapConnector.find(dwNetId);
    if (it == m_mapConnector.end()) return;
    TConnectorInfo& k = it->second;
    NetLog("[CNetManager][CheckAppCnnctSocks] Close Socket NetId:%d!\n", dwNetId);
    CloseSocket(k.hSock);
    const i64 app = k.llAppId;
    const DuvUVConnectCB cb = k.callbacks.pfConnect;
    const u32 ip = k.dwRemoteIp;
    const u16 port = k.wRemotePort;
    m_mapConnector.erase(it);
    if (bFreeId) m_cNetIds.Free(dwNetId);
    UpdateStats();
    if (cb) cb(app, 0, ip, port, 0, 0);
}

// k is taken with at(), so the caller must pass an id that is in m_mapConnector.
void CNetManager::CheckAppCnnctSocks(u32 dwNetId, u8 byFlags) {
    TConnectorInfo& k = m_mapConnector.at(dwNetId);
    const int s = k.hSock.Get();
    // The outcome of a started connect: its pending error, else whether the
    // socket has a peer now.
    int err = 0;
    socklen_t el = sizeof err;
    // Reading SO_ERROR also clears the pending error; if the call itself fails, its errno is taken
    // as the outcome.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    if (err == 0) {
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        // While a connect is still running there is no peer yet, so getpeername fails. That only
        // counts as a failure when the event also carried EV_ERROR.
        if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
            if (!(byFlags & CIoEvent::EV_ERROR)) return;  // still under way
            err = errno;
        }
    }
    if (err != 0) {
        NetLog("[CNetManager][CheckAppCnnctSocks] NetId:%d can't connect IP:0x%x Port:%d, errno:%d\n", dwNetId,
               k.dwRemoteIp, k.wRemotePort, err);
        GiveUpConnector(dwNetId);
        return;
    }
    if (!k.callbacks.pfConnect || !k.callbacks.pfTcpRecv) {
        NetLog("[CNetManager][CheckAppCnnctSocks] NetId:%d callback function is null!\n", dwNetId);
        GiveUpConnector(dwNetId);
        return;
    }
    if (m_mapCarrier.count(dwNetId)) {
        // The id is the carrier's: it stays allocated.
        NetLog("[CNetManager][CheckAppCnnctSocks] Key:%d exists in the carrier Map, refuse it\n", dwNetId);
        GiveUpConnector(dwNetId, false);
        return;
    }
    // Write interest is dropped: once connected, the socket should only wake the loop for incoming
    // data, and the send path adds write interest again when it has queued bytes.
    if (!m_cIoEvent.ModHandle(s, dwNetId, CIoEvent::EV_READ))
        NetLog("[EpollMod] fail to modify sock:%d, NetId:%d, errno:%d\n", s, dwNetId, errno);
    // The connector's net id becomes the connection's id. Its fields move over, and the descriptor
    // number in s stays usable after hSock has been moved.
    TCarrierInfo& c = m_mapCarrier[dwNetId];
    c.hSock = std::move(k.hSock);
    c.dwListenId = dwNetId;
    c.pfRecv = k.callbacks.pfTcpRecv;
    c.dwRemoteIp = k.dwRemoteIp;
    c.wRemotePort = k.wRemotePort;
    c.byDumpMode = k.byDumpMode;
    c.wSendFail = 0;
    c.llAppId = k.llAppId;
    sockaddr_in loc{};
    socklen_t ll = sizeof loc;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&loc), &ll) == 0) {
        c.dwLocalIp = loc.sin_addr.s_addr;
        c.wLocalPort = ntohs(loc.sin_port);
    }
    // pfConnect is copied before the erase, which destroys k.
    const DuvUVConnectCB cb = k.callbacks.pfConnect;
    m_mapConnector.erase(dwNetId);
    UpdateStats();
    NetLog("[CNetManager][CheckAppCnnctSocks] Socket:%d, NetId:%d, Remote[0x%x-%d], Local[0x%x-%d]\n", s, dwNetId,
           c.dwRemoteIp, c.wRemotePort, c.dwLocalIp, c.wLocalPort);
    // Success reports the connection's own net id together with both addresses, the local one as
    // getsockname gave it.
    cb(c.llAppId, dwNetId, c.dwRemoteIp, c.wRemotePort, c.dwLocalIp, c.wLocalPort);
}

void CNetManager::CheckConnectTimeouts() {
    if (m_mapConnector.empty()) return;
    const u64 now = plat::MonotonicMs();
    // The expired ids are gathered first because GiveUpConnector erases from m_mapConnector, and
    // doing that during the loop would invalidate the iterator.
    std::vector<u32> late;
    for (auto& [id, k] : m_mapConnector)
        if (now >= k.qwDeadlineMs) late.push_back(id);
    for (u32 id : late) {
        NetLog("[CNetManager][CheckConnectTimeouts] NetId:%d still connecting after %u ms, give up\n", id,
               g_dwConnectTimeoutMs.load());
        GiveUpConnector(id);
    }
}

// Computes how long the loop may sleep. Examples: an earliest deadline 1500 ms ahead gives 1500;
// one 90 s ahead is capped at 60000; one already passed gives 0; with no connector and no paused
// listener the result is -1.
int CNetManager::NextWaitMs() {
    u64 first = UINT64_MAX;
    for (auto& [id, k] : m_mapConnector) first = std::min(first, k.qwDeadlineMs);
    for (auto& [id, a] : m_mapAcceptor)
        if (a.qwPausedUntilMs != 0) first = std::min(first, a.qwPausedUntilMs);
    if (first == UINT64_MAX) return -1;
    const u64 now = plat::MonotonicMs();
    return first <= now ? 0 : static_cast<int>(std::min<u64>(first - now, 60000));
}

int DuvUVAddConnect(const TDuvUvCallbacks* pCallbacks, i64 llAppId, u32 dwLocalIp, u16 wLocalPort, u32 dwRemoteIp,
                    u16 wRemotePort, u8 byDumpMode) {
    // The callbacks are checked here in the caller's thread, so a bad request fails at once with
    // -1 instead of being queued.
    if (!pCallbacks || !pCallbacks->pfConnect || !pCallbacks->pfTcpRecv) {
        ZepPrintf(TRUE, TRUE, "[DuvUVAddConnect] Param fail!\n");
        return -1;
    }
    TDuvUvMsg msg;
    msg.wType = DUVUV_MSG_TYPE_ADD_CONNECT;
    msg.aqwParam[0] = static_cast<u64>(llAppId);
    msg.aqwParam[1] = dwLocalIp;
    msg.aqwParam[2] = wLocalPort;
    msg.aqwParam[3] = dwRemoteIp;
    msg.aqwParam[4] = wRemotePort;
    msg.aqwParam[5] = byDumpMode;
    // The callback table is copied into the message, so the caller's struct does not need to
    // outlive this call.
    msg.pCallbacks = std::make_unique<TDuvUvCallbacks>(*pCallbacks);
    // The return value only says whether the request was posted; how the connect ends is reported
    // later through pfConnect.
    return DuvUVPostRequest(std::move(msg));
}
