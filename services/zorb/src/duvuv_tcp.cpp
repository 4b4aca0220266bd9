// DuvUV TCP listeners and connections: accepting, receiving, the send
// queue of a connection and its closing. Outgoing connections join them once
// connected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "duvuv_manager.h"
#include "platform/clock.h"
#include "platform/sockowner.h"
#include "zep/zeplog.h"

using namespace duvuv;

// Sets up a listener for a queued request. Parameter 4 is not read here. pfListen gets the new net
// id on success and 0 on any failure, and a socket that is not kept closes as s goes out of scope.
void CNetManager::HandleAddListenEvent(TDuvUvMsg& msg) {
    const i64 appId = static_cast<i64>(msg.aqwParam[0]);
    const u32 ip = static_cast<u32>(msg.aqwParam[1]);
    const u16 port = static_cast<u16>(msg.aqwParam[2]);
    const i32 maxConn = static_cast<i32>(msg.aqwParam[3]);
    const u8 dump = static_cast<u8>(msg.aqwParam[5]);
    const bool ownUserOnly = msg.aqwParam[6] != 0;
    NetLog("[CNetManager][HandleAddListenEvent] AppID:%lld, Bind IP:0x%x, Port:%d, MaxAccpetNum:%d\n",
           static_cast<long long>(appId), ip, port, maxConn);
    const TDuvUvCallbacks* cb = msg.pCallbacks.get();
    if (!cb || !cb->pfListen || !cb->pfAccept || !cb->pfTcpRecv) {
        NetLog("[CNetManager][HandleAddListenEvent] AppID:%d callback function is null!\n", static_cast<int>(appId));
        return;
    }
    plat::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.Valid()) {
        ZepPrintf(TRUE, FALSE, "[DUVUV] HandleAddListenEvent CreateSocket failed !!!!\n ");
        cb->pfListen(appId, 0);
        NetLog("[CNetManager][HandleAddListenEvent] AppID:%lld can't create socket\n", static_cast<long long>(appId));
        return;
    }
    // Linux keeps a closed port in TIME_WAIT; address reuse lets a restarted
    // server bind again but still refuses a second listener on a live port.
    int on = 1;
    setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Mode 1 binds and then listens with a backlog of 256. The net id is only allocated after this
    // succeeds, so a failed bind uses up no id.
    if (BindListenSocket(port, s.Get(), ip, 1) != 0) {
        NetLog("[CNetManager][HandleAddListenEvent] AppID:%lld, Can't Bind[0x%x-%d]\n", static_cast<long long>(appId), ip,
               port);
        ZepPrintf(TRUE, FALSE, "[HandleAddListenEvent] BindListenSocket  !!!  !!\n");
        cb->pfListen(appId, 0);
        return;
    }
    u32 id = m_cNetIds.Alloc();
    if (id == 0 || m_mapAcceptor.count(id)) {
        NetLog("[CNetManager][HandleAddListenEvent] Key:%d exists in the acceptor Map!\n", id);
        ZepPrintf(TRUE, FALSE, "[HandleAddListenEvent] MAP_HAS1  !!!  !!\n");
        cb->pfListen(appId, 0);
        return;
    }
    TAcceptorInfo& a = m_mapAcceptor[id];
    a.llAppId = appId;
    a.dwBindIp = ip;
    a.wPort = port;
    a.nMaxConn = maxConn;
    a.byDumpMode = dump;
    a.bOwnUserOnly = ownUserOnly;
    a.pfListen = cb->pfListen;
    a.pfAccept = cb->pfAccept;
    a.pfRecv = cb->pfTcpRecv;
    NetLog("[CNetManager][HandleAddListenEvent] AppID:%lld, NetId:%d, Socket:%d, Listen OK!!!\n",
           static_cast<long long>(appId), id, s.Get());
    // A failure here is only logged; the listener is already in m_mapAcceptor and its success is
    // still reported.
    if (!m_cIoEvent.AddHandle(s.Get(), id, CIoEvent::EV_READ))
        NetLog("[EpollAdd] fail to add sock:%d, NetId:%d, errno:%d\n", s.Get(), id, errno);
    a.hSock = std::move(s);
    UpdateStats();
    a.pfListen(appId, id);
}

// Closes one listener, frees its id and reports that id back through pfListen. Connections it
// already accepted stay open.
void CNetManager::HandleDelListenEvent(u32 dwNetId) {
    NetLog("[CNetManager][HandleDelListenEvent] NetId:%d\n", dwNetId);
    auto it = m_mapAcceptor.find(dwNetId);
    if (it == m_mapAcceptor.end()) {
        NetLog("[CNetManager][DelTcpAcceptMap] Key:%d not exists in the acceptor Map!\n", dwNetId);
        return;
    }
    CloseSocket(it->second.hSock);
    i64 app = it->second.llAppId;
    DuvUVListenCB cb = it->second.pfListen;
    m_mapAcceptor.erase(it);
    m_cNetIds.Free(dwNetId);
    UpdateStats();
    if (cb) cb(app, dwNetId);
}

// Decides whether the owner of an accepted socket may be served, by comparing it with this
// process's effective user.
CNetManager::EPeer CNetManager::PeerAdmitted(const TAcceptorInfo& a, int hSock) {
    if (!a.bOwnUserOnly) return EPeer::Admit;
    // errno is cleared first, so a stale value is not mistaken for the reason LocalPeerOwner
    // failed.
    errno = 0;
    const std::optional<uid_t> owner = plat::LocalPeerOwner(hSock);
    if (owner) return *owner == geteuid() ? EPeer::Admit : EPeer::Refuse;
    // The kernel could not be asked: the connection cannot be vouched for.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return EPeer::NoDescriptor;
    // Unknown owner: a remote host, unless the listener serves loopback only.
    return (ntohl(a.dwBindIp) >> 24) != 127 ? EPeer::Admit : EPeer::Refuse;
}

void CNetManager::PauseListener(u32 dwNetId, TAcceptorInfo& a) {
    // Connections closing meanwhile free what the next accept needs.
    a.qwPausedUntilMs = plat::MonotonicMs() + DUVUV_ACCEPT_BACKOFF_MS;
    m_dwStatPauses++;
    // An interest of 0 keeps the socket registered but unwatched. NextWaitMs wakes the loop at
    // qwPausedUntilMs, and ResumeListeners restores read interest then.
    if (!m_cIoEvent.ModHandle(a.hSock.Get(), dwNetId, 0))
        NetLog("[EpollMod] fail to modify sock:%d, NetId:%d, errno:%d\n", a.hSock.Get(), dwNetId, errno);
}

void CNetManager::ResumeListeners() {
    const u64 now = plat::MonotonicMs();
    for (auto& [id, a] : m_mapAcceptor) {
        // A value of 0 marks a listener that is not paused; listeners whose pause has not yet run
        // out are skipped until a later pass.
        if (a.qwPausedUntilMs == 0 || now < a.qwPausedUntilMs) continue;
        a.qwPausedUntilMs = 0;
        if (!m_cIoEvent.ModHandle(a.hSock.Get(), id, CIoEvent::EV_READ))
            NetLog("[EpollMod] fail to modify sock:%d, NetId:%d, errno:%d\n", a.hSock.Get(), id, errno);
    }
}

// Accepts one waiting connection per call. Any refusal returns while s still owns the descriptor,
// which closes it.
void CNetManager::CheckAppListenSocks(u32 dwNetId) {
    TAcceptorInfo& a = m_mapAcceptor.at(dwNetId);
    sockaddr_in rem{};
    socklen_t rl = sizeof rem;
    // The accepted socket is made non-blocking later by SetSocketOption, once the peer checks have
    // passed.
    plat::Fd s(accept4(a.hSock.Get(), reinterpret_cast<sockaddr*>(&rem), &rl, SOCK_CLOEXEC));
    if (!s.Valid()) {
        const int err = errno;
        NetLog("[CNetManager][CheckAppListenSocks] socket:%d fail to accept, errno:%d, refuse it\n", a.hSock.Get(), err);
        // The waiting connection stays queued and keeps the listener ready:
        // without a pause the loop would spin on it.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) PauseListener(dwNetId, a);
        return;
    }
    const EPeer peer = PeerAdmitted(a, s.Get());
    if (peer == EPeer::NoDescriptor) {
        // The last descriptor went to this connection: it cannot be vouched
        // for, so it is closed, and the listener pauses as for a failed accept.
        NetLog("[CNetManager][CheckAppListenSocks] NetId:%d, no descriptor to ask for the peer's user, refuse it\n",
               dwNetId);
        PauseListener(dwNetId, a);
        return;  // closed by s
    }
    if (peer == EPeer::Refuse) {
        NetLog("[CNetManager][CheckAppListenSocks] NetId:%d, Remote[0x%x-%d] belongs to another user, refuse it\n",
               dwNetId, rem.sin_addr.s_addr, ntohs(rem.sin_port));
        m_dwStatRefused++;
        return;  // closed by s
    }
    sockaddr_in loc{};
    socklen_t ll = sizeof loc;
    getsockname(s.Get(), reinterpret_cast<sockaddr*>(&loc), &ll);
    NetLog("[CNetManager][CheckAppListenSocks] Socket:%d, NetId:%d, Remote[0x%x-%d], Local[0x%x-%d]\n", s.Get(), dwNetId,
           rem.sin_addr.s_addr, ntohs(rem.sin_port), loc.sin_addr.s_addr, ntohs(loc.sin_port));
    // nCurConn is raised before the id is allocated and lowered again on each failure that
    // follows, so it counts only connections actually stored as carriers.
    if (a.nMaxConn > 0 && a.nCurConn > a.nMaxConn) {
        NetLog("[CNetManager][CheckAppListenSocks] socket:%d exceed MaxAcceptNum:%d, refuse it\n", s.Get(), a.nMaxConn);
        return;  // closed by s
    }
    if (!a.pfAccept) {
        NetLog("[CNetManager][CheckAppListenSocks] NetId:%d acceptCbFunction is null, refuse it\n", dwNetId);
        return;
    }
    a.nCurConn++;
    SetSocketOption(true, s.Get());
    u32 id = m_cNetIds.Alloc();
    if (id == 0 || m_mapCarrier.count(id)) {
        NetLog("[CNetManager][CheckAppListenSocks] Key:%d exists in the carrier Map, refuse it\n", id);
        a.nCurConn--;
        return;
    }
    if (!m_cIoEvent.AddHandle(s.Get(), id, CIoEvent::EV_READ)) {
        NetLog("[EpollAdd] fail to add sock:%d, NetId:%d, errno:%d\n", s.Get(), id, errno);
        m_cNetIds.Free(id);
        a.nCurConn--;
        return;
    }
    TCarrierInfo& c = m_mapCarrier[id];
    c.hSock = std::move(s);
    c.dwListenId = dwNetId;
    c.pfRecv = a.pfRecv;
    c.dwLocalIp = loc.sin_addr.s_addr;
    c.wLocalPort = ntohs(loc.sin_port);
    c.dwRemoteIp = rem.sin_addr.s_addr;
    c.wRemotePort = ntohs(rem.sin_port);
    c.byDumpMode = a.byDumpMode;
    c.llAppId = a.llAppId;
    UpdateStats();
    // The application receives both the listener's id and the new connection's id; the
    // connection's id is the one used for sends and disconnects.
    a.pfAccept(a.llAppId, dwNetId, id, c.dwLocalIp, c.wLocalPort, c.dwRemoteIp, c.wRemotePort);
}

void CNetManager::CheckAppRecvSocks(u32 dwNetId, u8 byFlags) {
    auto it = m_mapCarrier.find(dwNetId);
    TCarrierInfo& c = it->second;
    NetLog("[CNetManager][CheckAppRecvSocks] Socket:%d, NetId:%d, Event:%d\n", c.hSock.Get(), dwNetId, byFlags);
    if (byFlags & CIoEvent::EV_READ) {
        // At most kRecvChunk bytes are read per event into the shared receive area, and the
        // callback sees them only for the length of this call.
        ssize_t n = recv(c.hSock.Get(), m_abyRecv.data(), kRecvChunk, 0);
        if (n > 0) {
            DumpData(true, c.byDumpMode, m_abyRecv.data(), static_cast<u32>(n));
            c.pfRecv(c.llAppId, dwNetId, m_abyRecv.data(), static_cast<i32>(n));
        } else if (n == 0 || !WouldBlock(errno)) {
            int err = n < 0 ? errno : 0;
            NetLog("[CNetManager][CheckAppRecvSocks] NetId:%d Socket:%d fail to recv, close socket(errno=%d)\n", dwNetId,
                   c.hSock.Get(), err);
            NetLog("[CNetManager][CheckAppRecvSocks] Socket:%d, nRet=%d, m_wLocalPort=%d, remoteIp=0x%x,remotePort=%d\n",
                   c.hSock.Get(), static_cast<int>(n), c.wLocalPort, c.dwRemoteIp, c.wRemotePort);
            ClearCarrierInfo(dwNetId);
            return;
        }
    }
    if (byFlags & CIoEvent::EV_WRITE) {
        // The id is looked up again because the connection may have been removed while the read
        // was handled; an empty call only pushes out what is already queued.
        if (m_mapCarrier.count(dwNetId)) SendBufferMsg(dwNetId, nullptr, 0);
    }
    // No ready flags at all is treated as an error and closes the connection.
    if (byFlags == 0) {
        NetLog("[CNetManager][CheckAppRecvSocks] NetId:%d Sock:%d Event:%d Error, close socket\n", dwNetId,
               c.hSock.Get(), byFlags);
        ClearCarrierInfo(dwNetId);
    }
}

// The data buffer moves into the connection's queue. If the id is unknown, the buffer is freed
// together with the message.
void CNetManager::HandleSendOutMsgEvent(TDuvUvMsg& msg) {
    const u32 len = static_cast<u32>(msg.aqwParam[1]);
    NetLog("[CNetManager][HandleSendOutMsgEvent] NetId:%d MsgPtr:0x%x, MsgLen:%d\n", msg.dwNetId,
           static_cast<u32>(reinterpret_cast<uintptr_t>(msg.pData.get())), len);
    auto it = m_mapCarrier.find(msg.dwNetId);
    if (it == m_mapCarrier.end()) {
        NetLog("[CNetManager][HandleSendOutMsgEvent] NetId:%d not exists in the carrier map\n", msg.dwNetId);
        return;
    }
    NetLog("[CNetManager][HandleSendOutMsgEvent] Socket:%d, NetId:%d\n", it->second.hSock.Get(), msg.dwNetId);
    SendBufferMsg(msg.dwNetId, std::move(msg.pData), len);
}

// A call with pData null or dwLen 0 queues nothing and only tries to drain the queue.
void CNetManager::SendBufferMsg(u32 dwNetId, std::unique_ptr<u8[]> pData, u32 dwLen) {
    TCarrierInfo& c = m_mapCarrier.at(dwNetId);
    const int s = c.hSock.Get();
    NetLog("[CNetManager][SendBufferMsg] Socket:%d, NetId:%d Msg From Quque ,Send fail count:%d!\n", s, dwNetId,
           c.wSendFail);
    if (pData && dwLen > 0) {
        TNetItem item;
        item.pData = std::move(pData);
        item.dwLen = dwLen;
        c.queue.push_back(std::move(item));
    }
    // Each call sends at most 10 whole items, so one busy connection cannot hold the loop for
    // long; whatever is left waits for the next write readiness.
    for (int sent = 0; !c.queue.empty() && sent < 10;) {
        TNetItem& item = c.queue.front();
        const u32 left = item.dwLen - item.dwOff;
        ssize_t n = send(s, item.pData.get() + item.dwOff, left, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(left)) {
            c.wSendFail = 0;
            DumpData(false, c.byDumpMode, item.pData.get() + item.dwOff, left);
            c.queue.pop_front();
            ++sent;
            continue;
        }
        if (n > 0) {
            // The rest stays at the head of the queue.
            c.wSendFail = 0;
            DumpData(false, c.byDumpMode, item.pData.get() + item.dwOff, static_cast<u32>(n));
            item.dwOff += static_cast<u32>(n);
            break;
        }
        if (n == 0) {
            NetLog("[CNetManager][SendBufferMsg] Socket:%d, NetId:%d, send legth is 0:%d\n", s, dwNetId, 0);
            break;
        }
        const int err = errno;
        NetLog("[CNetManager][SendBufferMsg] Socket:%d, NetId:%d, fail to send:%d\n", s, dwNetId, err);
        if (WouldBlock(err)) {
            // Consecutive would-block results are counted and reset by any progress. Example:
            // starting at 0, 257 blocks raise wSendFail to 257, and the 258th block closes the
            // connection.
            if (c.wSendFail <= kMaxSendFail) {
                c.wSendFail++;
                break;
            }
            NetLog("[CNetManager][SendBufferMsg] Socket:%d, NetId:%d, reach max send count[256]\n", s, dwNetId);
        }
        NetLog("[CNetManager][SendBufferMsg] Socket:%d, NetId:%d, fail to send,close\n", s, dwNetId);
        ClearCarrierInfo(dwNetId);
        return;
    }
    // A connection marked to close after sending is closed gracefully once its queue is empty.
    if (c.queue.empty() && c.bCloseAfterSend) {
        ClearCarrierInfo(dwNetId, true);
        return;
    }
    // Write interest is kept only while bytes are waiting, so an idle socket does not keep waking
    // the loop.
    u8 interest = c.queue.empty() ? CIoEvent::EV_READ : CIoEvent::EV_READ | CIoEvent::EV_WRITE;
    if (!m_cIoEvent.ModHandle(s, dwNetId, interest))
        NetLog("[EpollMod] fail to modify sock:%d, NetId:%d, errno:%d\n", s, dwNetId, errno);
}

// Closes a connection, frees its id and lowers the connection count of the listener that accepted
// it, if that listener still exists.
void CNetManager::ClearCarrierInfo(u32 dwNetId, bool bGraceful) {
    NetLog("[CNetManager][ClearCarrierInfo] NetId:%d\n", dwNetId);
    auto it = m_mapCarrier.find(dwNetId);
    if (it == m_mapCarrier.end()) return;
    TCarrierInfo& c = it->second;
    c.queue.clear();
    if (bGraceful && c.hSock.Valid()) {
        // What was handed to the system goes out before the close.
        linger lg{0, 0};
        setsockopt(c.hSock.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    CloseSocket(c.hSock);
    const i64 app = c.llAppId;
    const DuvUVTcpRecvCB cb = c.pfRecv;
    const u32 listenId = c.dwListenId;
    // The fields the callback needs are copied out first, because the erase destroys c.
    m_mapCarrier.erase(it);
    m_cNetIds.Free(dwNetId);
    auto a = m_mapAcceptor.find(listenId);
    if (a != m_mapAcceptor.end()) a->second.nCurConn--;
    UpdateStats();
    // A null pointer with length -1 tells the application that the connection has closed.
    if (cb) cb(app, dwNetId, nullptr, -1);
}

// Copies the caller's bytes, so the caller may reuse its buffer as soon as this returns. It
// returns -1 when there is no data or the copy cannot be allocated.
int DuvUVSendMessage(u32 dwNetId, const void* pData, u32 dwLen) {
    if (!pData || dwLen == 0) return -1;
    TDuvUvMsg msg;
    msg.wType = DUVUV_MSG_TYPE_SEND;
    msg.dwNetId = dwNetId;
    msg.pData.reset(new (std::nothrow) u8[dwLen]);
    if (!msg.pData) return -1;
    std::memcpy(msg.pData.get(), pData, dwLen);
    msg.aqwParam[0] = reinterpret_cast<uintptr_t>(msg.pData.get());
    msg.aqwParam[1] = dwLen;
    return DuvUVPostRequest(std::move(msg));
}
