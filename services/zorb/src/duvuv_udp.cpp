// DuvUV UDP endpoints: open on request, bound or left unbound, receive one
// datagram per ready pass and send from a queue to each datagram's own
// destination.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "duvuv_manager.h"
#include "zep/zeplog.h"

using namespace duvuv;

namespace {

// Errors that concern one datagram (its destination or size), not the
// endpoint: the datagram is dropped and the endpoint goes on.
bool DatagramError(int err) {
    // An errno of 0 is in this group too, so a failed send that leaves errno at 0 costs one
    // datagram, not the endpoint.
    switch (err) {
        case 0:
        case EACCES:
        case EPERM:
        case EINVAL:
        case EMSGSIZE:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case ECONNREFUSED:
        case EADDRNOTAVAIL:
        case EAFNOSUPPORT:
        case EDESTADDRREQ:
            return true;
        default:
            return false;
    }
}

// Takes a host-order IPv4 address, as kept in queued datagrams and request parameters, and turns
// it to network order before formatting, since IpText is given raw sin_addr values elsewhere in
// this file.
std::string HostIpText(u32 dwIpHost) { return IpText(htonl(dwIpHost)); }

}  // namespace

// Runs on the manager side for a request posted by DuvUVAddUdpListener, so its parameter slots 0,
// 1, 2 and 5 must match the ones that function fills. Past the callback check, each failure calls
// pfListen with 0 and success calls it with the new NetId.
void CNetManager::HandleAddUdpListenEvent(TDuvUvMsg& msg) {
    const i64 appId = static_cast<i64>(msg.aqwParam[0]);
    const u32 ip = static_cast<u32>(msg.aqwParam[1]);
    const u16 port = static_cast<u16>(msg.aqwParam[2]);
    const u8 dump = static_cast<u8>(msg.aqwParam[5]);
    NetLog("[CNetManager][HandleAddUdpListenEvent] AppID:%lld, Bind IP:0x%x, Port:%d\n", static_cast<long long>(appId),
           ip, port);
    const TDuvUvCallbacks* cb = msg.pCallbacks.get();
    if (!cb || !cb->pfListen || !cb->pfUdpRecv) {
        NetLog("[CNetManager][HandleAddUdpListenEvent] AppID:%d callback function is null!\n", static_cast<int>(appId));
        return;
    }
    // plat::Fd owns the descriptor, so each early return below closes it. The socket is
    // non-blocking, so recvfrom and sendto can report EAGAIN instead of stalling the loop.
    plat::Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.Valid()) {
        ZepPrintf(TRUE, FALSE, "[HandleAddUdpListenEvent] CreateSocket failed   !!\n");
        cb->pfListen(appId, 0);
        NetLog("[CNetManager][HandleAddUdpListenEvent] AppID:%lld can't create socket\n", static_cast<long long>(appId));
        return;
    }
    // The socket is bound only when both IP and port are nonzero. With either one at 0 it stays
    // unbound, and the kernel picks a local address on the first sendto.
    if (ip != 0 && port != 0 && BindListenSocket(port, s.Get(), ip, 2) != 0) {
        ZepPrintf(TRUE, FALSE, "[HandleAddUdpListenEvent] BindListenSocket failed   !!\n");
        NetLog("[CNetManager][HandleAddUdpListenEvent] AppID:%lld, Can't Bind[0x%x-%d]\n", static_cast<long long>(appId),
               ip, port);
        cb->pfListen(appId, 0);
        return;  // s closes
    }
    SetSocketOption(true, s.Get());
    // A NetId of 0 is taken as an allocation failure. An id already in the map is refused, so an
    // existing endpoint is never overwritten.
    const u32 id = m_cNetIds.Alloc();
    if (id == 0 || m_mapUdp.count(id)) {
        NetLog("[CNetManager][HandleAddUdpListenEvent] Key:%d exists in the acceptor Map!\n", id);
        ZepPrintf(TRUE, FALSE, "[HandleAddUdpListenEvent] MAP_HAS1    !!\n");
        cb->pfListen(appId, 0);
        return;
    }
    // The socket is registered for reads before the map entry exists. On failure the id is freed
    // and no entry is created, so the map holds only registered sockets.
    if (!m_cIoEvent.AddHandle(s.Get(), id, CIoEvent::EV_READ)) {
        NetLog("[EpollAdd] fail to add sock:%d, NetId:%d, errno:%d\n", s.Get(), id, errno);
        m_cNetIds.Free(id);
        UpdateStats();
        cb->pfListen(appId, 0);
        return;
    }
    TUdpListenInfo& u = m_mapUdp[id];
    u.hSock = std::move(s);
    u.llAppId = appId;
    u.dwBindIp = ip;
    u.wPort = port;
    u.byDumpMode = dump;
    u.pfListen = cb->pfListen;
    u.pfUdpRecv = cb->pfUdpRecv;
    NetLog("[CNetManager][HandleAddUdpListenEvent] AppID:%lld, NetId:%d, Socket:%d, Listen OK!!!\n",
           static_cast<long long>(appId), id, u.hSock.Get());
    UpdateStats();
    u.pfListen(appId, id);
}

// Serves one readiness pass and requires dwNetId to be in m_mapUdp. Read is served first, one
// datagram at most, then write; a pass with neither flag set closes the endpoint.
void CNetManager::CheckAppUdpListenSocks(u32 dwNetId, u8 byFlags) {
    TUdpListenInfo& u = m_mapUdp.at(dwNetId);
    const int s = u.hSock.Get();
    NetLog("[CNetManager][CheckAppUdpListenSocks] Socket:%d, NetId:%d Event:%d\n", s, dwNetId, byFlags);
    if (byFlags & CIoEvent::EV_READ) {
        // Zeroed so that the log line after a failed recvfrom prints address 0 and port 0 rather
        // than stack contents.
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(s, m_abyRecv.data(), m_abyRecv.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // errno is saved at once, before NetLog can overwrite it.
        const int err = n < 0 ? errno : 0;
        if (NetLogOn())
            NetLog("[CNetManager][CheckAppUdpListenSocks] recvfrom Socket:%d, nRet=%d, remoteIp=%s,remotePort=%d\n", s,
                   static_cast<int>(n), IpText(from.sin_addr.s_addr).c_str(), ntohs(from.sin_port));
        if (n > 0) {
            DumpData(true, u.byDumpMode, m_abyRecv.data(), static_cast<u32>(n));
            u.pfUdpRecv(u.llAppId, dwNetId, m_abyRecv.data(), static_cast<i32>(n), ntohl(from.sin_addr.s_addr),
                        ntohs(from.sin_port));
            // The callback may have posted, never closed: the endpoint is
            // still there.
        } else if (n < 0 && !WouldBlock(err)) {
            NetLog("[CNetManager][CheckAppUdpListenSocks] NetId:%d Socket:%d Event:%d fail to recv, close socket(errno=%d)\n",
                   dwNetId, s, byFlags, err);
            // The entry is erased here, so u must not be used again; the return also skips the
            // write branch.
            ClearUdpListenInfo(dwNetId);
            return;
        }
    }
    // The return keeps the no-flag check below from running on a write pass.
    if (byFlags & CIoEvent::EV_WRITE) {
        SendUdpBufferMsg(dwNetId);
        return;
    }
    if (!(byFlags & (CIoEvent::EV_READ | CIoEvent::EV_WRITE))) {
        NetLog("[CNetManager][CheckAppUdpListenSocks] NetId:%d Sock:%d Event:%d Error, close socket\n", dwNetId, s,
               byFlags);
        ClearUdpListenInfo(dwNetId);
    }
}

// Queues one datagram posted by DuvUVSendUdp and tries to send at once. The payload buffer moves
// from the message into the queue and lives until the datagram is sent or dropped. An unknown
// NetId drops the datagram with only a log line.
void CNetManager::HandleSendUdpOutMsgEvent(TDuvUvMsg& msg) {
    const u32 len = static_cast<u32>(msg.aqwParam[1]);
    const u32 ip = static_cast<u32>(msg.aqwParam[2]);
    const u16 port = static_cast<u16>(msg.aqwParam[3]);
    if (NetLogOn())
        NetLog("[CNetManager][HandleSendUdpOutMsgEvent] NetId:%d MsgLen:%d Ip:%s Port:%d\n", msg.dwNetId, len,
               HostIpText(ip).c_str(), port);
    auto it = m_mapUdp.find(msg.dwNetId);
    if (it == m_mapUdp.end()) {
        NetLog("[CNetManager][HandleSendUdpOutMsgEvent] NetId:%d not exists in the carrier map\n", msg.dwNetId);
        return;
    }
    if (NetLogOn())
        NetLog("[CNetManager][HandleSendUdpOutMsgEvent] Socket:%d, NetId:%d Ip:%s Port:%d\n", it->second.hSock.Get(),
               msg.dwNetId, HostIpText(ip).c_str(), port);
    TNetItem item;
    item.pData = std::move(msg.pData);
    item.dwLen = len;
    item.dwIp = ip;
    item.wPort = port;
    it->second.queue.push_back(std::move(item));
    SendUdpBufferMsg(msg.dwNetId);
}

// Sends queued datagrams in order, with at most ten successful sends per call; the rest wait for
// the next write-ready pass. It may close the endpoint, so callers must not use its entry
// afterwards.
void CNetManager::SendUdpBufferMsg(u32 dwNetId) {
    TUdpListenInfo& u = m_mapUdp.at(dwNetId);
    const int s = u.hSock.Get();
    NetLog("[CNetManager][SendUdpBufferMsg] Socket:%d, NetId:%d Msg From Quque ,Send fail count:%d!\n", s, dwNetId,
           u.wSendFail);
    // sent counts only datagrams that went out, so dropped ones do not use up the ten.
    for (int sent = 0; !u.queue.empty() && sent < 10;) {
        TNetItem& item = u.queue.front();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(item.dwIp);
        to.sin_port = htons(item.wPort);
        ssize_t n = sendto(s, item.pData.get(), item.dwLen, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (n > 0) {
            // A datagram goes whole or not at all.
            u.wSendFail = 0;
            DumpData(false, u.byDumpMode, item.pData.get(), static_cast<u32>(n));
            u.queue.pop_front();
            ++sent;
            continue;
        }
        // A zero-byte result keeps the datagram at the head of the queue until the next pass.
        if (n == 0) {
            if (NetLogOn())
                NetLog("[CNetManager][SendUdpBufferMsg] Socket:%d, NetId:%d, send legth is 0:%d Ip:%s Port:%d\n", s,
                       dwNetId, 0, HostIpText(item.dwIp).c_str(), item.wPort);
            break;
        }
        const int err = errno;
        if (NetLogOn())
            NetLog("[CNetManager][SendUdpBufferMsg] Socket:%d, NetId:%d, fail to send:%d Ip:%s Port:%d\n", s, dwNetId,
                   err, HostIpText(item.dwIp).c_str(), item.wPort);
        // Back-pressure keeps the datagram and ends the pass. wSendFail counts such passes in a
        // row and any success resets it. A counter of 0 up to kMaxSendFail still retries, which
        // gives kMaxSendFail + 1 retries; the next failure falls through and closes the endpoint.
        if (WouldBlock(err) || err == ENOBUFS) {
            if (u.wSendFail <= kMaxSendFail) {
                u.wSendFail++;
                break;
            }
            if (NetLogOn())
                NetLog("[CNetManager][SendUdpBufferMsg] Socket:%d, NetId:%d, reach max send count[256] Ip:%s Port:%d\n", s,
                       dwNetId, HostIpText(item.dwIp).c_str(), item.wPort);
        } else if (DatagramError(err)) {
            u.queue.pop_front();
            continue;
        }
        // Reached for any errno not handled above, or once the retry limit is passed; the return
        // avoids touching the erased entry.
        NetLog("[CNetManager][SendUdpBufferMsg] Socket:%d, NetId:%d, fail to send,close\n", s, dwNetId);
        ClearUdpListenInfo(dwNetId);
        return;
    }
    // The interest changes only when the queue empties or fills.
    const bool watchWrite = !u.queue.empty();
    // bWatchWrite mirrors the interest last set. It changes only when ModHandle succeeds, so a
    // failed change is tried again on the next call.
    if (watchWrite != u.bWatchWrite) {
        const u8 interest = watchWrite ? CIoEvent::EV_READ | CIoEvent::EV_WRITE : CIoEvent::EV_READ;
        if (m_cIoEvent.ModHandle(s, dwNetId, interest)) u.bWatchWrite = watchWrite;
        else NetLog("[EpollMod] fail to modify sock:%d, NetId:%d, errno:%d\n", s, dwNetId, errno);
    }
}

// Drops queued datagrams, closes the socket, erases the entry and frees the NetId. The app id and
// the callback are copied first because erase destroys the entry. The callback then gets a null
// buffer and length -1 as the close notice; by then the NetId is free and may already be handed
// out again.
void CNetManager::ClearUdpListenInfo(u32 dwNetId) {
    NetLog("[CNetManager][ClearUdpListenInfo] NetId:%d\n", dwNetId);
    auto it = m_mapUdp.find(dwNetId);
    if (it == m_mapUdp.end()) return;
    TUdpListenInfo& u = it->second;
    u.queue.clear();
    CloseSocket(u.hSock);
    const i64 app = u.llAppId;
    const DuvUVUdpRecvCB cb = u.pfUdpRecv;
    m_mapUdp.erase(it);
    m_cNetIds.Free(dwNetId);
    UpdateStats();
    if (cb) cb(app, dwNetId, nullptr, -1, 0, 0);
}

void CNetManager::HandleDelUdpListenEvent(u32 dwNetId) {
    NetLog("[CNetManager][HandleDelUdpListenEvent] NetId:%d\n", dwNetId);
    // Unknown ids are only logged, so a repeated delete does nothing more.
    if (!m_mapUdp.count(dwNetId)) {
        NetLog("[CNetManager][DelUdpAcceptMap] Key:%d not exists in the acceptor Map!\n", dwNetId);
        return;
    }
    ClearUdpListenInfo(dwNetId);
}

// Runs on the caller's side and returns DuvUVPostRequest's result, or -1 when callbacks are
// missing. The callback table is copied into the message, so the caller's table need not outlive
// the call; the outcome arrives later through pfListen.
int DuvUVAddUdpListener(const TDuvUvCallbacks* pCallbacks, i64 llAppId, u32 dwBindIp, u16 wPort, u8 byDumpMode) {
    if (!pCallbacks || !pCallbacks->pfListen || !pCallbacks->pfUdpRecv) {
        ZepPrintf(TRUE, TRUE, "[DuvUVAddUdpListener] Param fail!\n");
        return -1;
    }
    TDuvUvMsg msg;
    msg.wType = DUVUV_MSG_TYPE_ADD_UDP_LISTEN;
    msg.aqwParam[0] = static_cast<u64>(llAppId);
    msg.aqwParam[1] = dwBindIp;
    msg.aqwParam[2] = wPort;
    msg.aqwParam[5] = byDumpMode;
    msg.pCallbacks = std::make_unique<TDuvUvCallbacks>(*pCallbacks);
    return DuvUVPostRequest(std::move(msg));
}

int DuvUVDelUdpListener(u32 dwNetId) {
    TDuvUvMsg msg;
    msg.wType = DUVUV_MSG_TYPE_DEL_UDP_LISTEN;
    msg.dwNetId = dwNetId;
    return DuvUVPostRequest(std::move(msg));
}

// Copies the payload, so the caller may reuse its buffer at once. A null, empty or
// over-DUVUV_MAX_UDP_PAYLOAD payload, or a failed allocation, returns -1 without posting. dwDstIp
// is in host order, e.g. 0x7F000001 for 127.0.0.1.
int DuvUVSendUdp(u32 dwNetId, const void* pData, u32 dwLen, u32 dwDstIp, u16 wDstPort) {
    if (!pData || dwLen == 0 || dwLen > DUVUV_MAX_UDP_PAYLOAD) return -1;
    TDuvUvMsg msg;
    msg.wType = DUVUV_MSG_TYPE_SEND_UDP;
    msg.dwNetId = dwNetId;
    msg.pData.reset(new (std::nothrow) u8[dwLen]);
    if (!msg.pData) return -1;
    std::memcpy(msg.pData.get(), pData, dwLen);
    msg.aqwParam[0] = reinterpret_cast<uintptr_t>(msg.pData.get());
    msg.aqwParam[1] = dwLen;
    msg.aqwParam[2] = dwDstIp;
    msg.aqwParam[3] = wDstPort;
    return DuvUVPostRequest(std::move(msg));
}
