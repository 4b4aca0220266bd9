// Node connections: the node server, connecting to another process, and the
// loop-back pair that wakes the receive task.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "zepnodepool.h"

namespace zepnode {

namespace {
// Both the send and the receive buffer of each node socket are asked to be 262144 bytes (256 KiB)
// by SetNodeOptions.
constexpr int kSockBuf = 262144;
}  // namespace

namespace {

// Reads the file status flags, then clears or sets only O_NONBLOCK; if either fcntl call fails it
// logs and returns false, leaving the flags as they were.
bool SetBlocking(int s, bool bBlocking) {
    const int fl = ::fcntl(s, F_GETFL);
    if (fl < 0 || ::fcntl(s, F_SETFL, bBlocking ? fl & ~O_NONBLOCK : fl | O_NONBLOCK) != 0) {
        ZepLog(ERROR_LEV, "\nZep: ZepConnectTcpNode() Set Socket NonBlock Failed!\n");
        return false;
    }
    return true;
}

// Connects without a time limit of its own (the system's connect timeout
// ends a peer that never answers) and leaves the socket blocking again.
bool ConnectWaiting(int s, const sockaddr_in& a) {
    // The socket is made non-blocking so that connect returns at once with EINPROGRESS instead of
    // blocking inside the call.
    if (!SetBlocking(s, false)) return false;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        // Any errno other than "in progress" means the connect attempt failed outright.
        if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
            ZepLog(ERROR_LEV, "\nZep: ZepConnectTcpNode() Connecting Failed!\n");
            return false;
        }
        // POLLOUT is raised once the handshake ends, whether it succeeded or failed, so the real
        // outcome is read from SO_ERROR below.
        pollfd pf{s, POLLIN | POLLOUT, 0};
        int rc;
        do {
            // A timeout of -1 waits with no limit, and a signal (EINTR) restarts the wait rather
            // than failing the connect.
            rc = ::poll(&pf, 1, -1);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0) {
            ZepLog(ERROR_LEV, "\nZep: ZepConnectTcpNode() Connect TimeOut!\n");
            return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the result of the pending connect: 0 means connected, otherwise it is the
        // errno the connect failed with.
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            ZepLog(ERROR_LEV, "\nZep: ZepConnectTcpNode() Get Socket Error !\n");
            return false;
        }
        if (err != 0) {
            ZepLog(ERROR_LEV, "\nZep: ZepConnectTcpNode() Socket Error %d !\n", err);
            return false;
        }
    }
    // Blocking mode is restored so later sends and receives on the node socket behave as blocking
    // calls.
    return SetBlocking(s, true);
}

}  // namespace

// Each option is tried even if an earlier one failed; failures are only logged, with failFmt and
// errno. TCP_NODELAY turns off Nagle batching so small messages leave at once.
void SetNodeOptions(int s, const char* failFmt) {
    int one = 1, buf = kSockBuf;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) ZepLog(ERROR_LEV, failFmt, errno);
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) != 0) ZepLog(ERROR_LEV, failFmt, errno);
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) != 0) ZepLog(ERROR_LEV, failFmt, errno);
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
        ZepLog(ERROR_LEV, "\nZep: ZepConnectTcpNode() set sock option fail, errno %d\n", errno);
}

}  // namespace zepnode

using namespace zepnode;

int ZepCreateTcpNode(u16 wPort, BOOL32 bReuseAddr, u32 dwListenIpv4) {
    CNodePool& p = Pool();
    {
        std::lock_guard<std::mutex> lk(p.lock);
        // Only one server socket may exist in the pool; a second call is refused with -1.
        if (p.serverSock.Valid()) {
            std::printf("Zep: ZepCreateTcpNode() failed: create server node twice NOT allowed.\n");
            ZepLog(ERROR_LEV, "Zep: ZepCreateTcpNode() failed: create server node twice NOT allowed.\n");
            return -1;
        }
    }
    std::printf("Zep: ZepCreateTcpNode() port :%hu\n", wPort);
    plat::Fd server(PassiveTcp(wPort, bReuseAddr, dwListenIpv4));
    if (!server.Valid()) return -1;
    const int s = server.Get();
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    // With port 0 the system picks a free port, so the real one is read back, e.g. 40123, and that
    // is what ZepNodeServerPort later reports.
    if (wPort == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) wPort = ntohs(bound.sin_port);
    {
        std::lock_guard<std::mutex> lk(p.lock);
        p.serverSock = std::move(server);
        p.serverPort = wPort;
        // dwListenIpv4 is in network byte order, so it is compared with htonl(INADDR_LOOPBACK).
        p.serverLoopback = dwListenIpv4 == htonl(INADDR_LOOPBACK);
    }
    WakeReceiver();
    // The descriptor returned is owned by the pool, not by the caller.
    return s;
}

u16 ZepNodeServerPort() {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    // Yields 0 while no server socket exists.
    return p.serverSock.Valid() ? p.serverPort : 0;
}

// Returns a bound, listening descriptor, or -1; on every failure path the Fd wrapper closes the
// socket.
int PassiveTcp(u16 wPort, BOOL32 bReuseAddr, u32 dwListenIpv4) {
    plat::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int s = sock.Get();
    if (s < 0) {
        ZepLog(ERROR_LEV, "\nZep: Tcp server can't create socket!\n");
        return -1;
    }
    if (bReuseAddr) {
        int one = 1;
        // A failure to set SO_REUSEADDR is ignored; bind then decides whether the port is usable.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    a.sin_addr.s_addr = dwListenIpv4;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ZepLog(ERROR_LEV, "\nZep: PassiveTcp: bind error!\n");
        return -1;
    }
    if (::listen(s, 15) != 0) {
        ZepLog(ERROR_LEV, "\nZep: PassiveTcp can't listen on port = %d!\n", wPort);
        return -1;
    }
    return sock.Release();  // the caller owns the listening socket
}

// Returns the new node id, or 0 when the socket, the connect or the registration fails.
u32 ZepConnectTcpNode(u32 dwIpv4, u16 wPort, u16 wHbTime, u8 byHbNum) {
    CNodePool& p = Pool();
    plat::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int s = sock.Get();
    if (s < 0) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectTcpNode() create socket failed!\n");
        return 0;
    }
    const AddrText addr(dwIpv4);
    ZepLog(ERROR_LEV, "Zep: connecting to %s@%d, please wait...\n", addr.text, wPort);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    a.sin_addr.s_addr = dwIpv4;
    if (!ConnectWaiting(s, a)) return 0;  // the socket closes with sock
    SetNodeOptions(s, "\nZep: ZepConnectTcpNode() set sock option fail  %d\n");
    u32 id;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        // Registration happens under the pool lock, after the socket options are set.
        id = RegisterLocked(sock, dwIpv4, wHbTime, byHbNum);
    }
    if (id == 0) {  // the socket closes with sock
        ZepLog(ERROR_LEV, "\nZep: ZepConnectTcpNode() regist socket failed, close it.\n");
        return 0;
    }
    ZepLog(ERROR_LEV, "Zep: connect to %s@%d OK, the nodeid = %d!\n", addr.text, wPort, id);
    // The new node's id is posted to the node manager along with ZEP_COMPRESS_SUPPORT.
    ZepPost(kNodeManIid, ZEP_COMPRESS_SUPPORT, nullptr, 0, id, kAliasSrc);
    WakeReceiver();
    return id;
}

BOOL32 ZepLoopbackCreate() {
    CNodePool& p = Pool();
    // A connected pair that no other process can reach: no port is taken,
    // so no other user's listener can stop start-up or join the pair.
    int sv[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        ZepLog(ERROR_LEV, "Zep: create internal socket pair fail, errno %d\n", errno);
        std::printf("Zep: create internal socket pair fail\n");
        ZepLog(ERROR_LEV, "Zep: initial fail\n");
        std::printf("Zep: initial fail\n");
        return FALSE;
    }
    // sv[0] becomes localInSock and sv[1] becomes localOutSock; the pool lock is taken only after
    // the pair exists.
    plat::Fd writer(sv[0]);
    plat::Fd reader(sv[1]);
    std::lock_guard<std::mutex> lk(p.lock);
    p.localInSock = std::move(writer);
    p.localOutSock = std::move(reader);
    return TRUE;
}

void ZepLoopbackClose() {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    // Shutting the read end down first makes the receive task's poll return at once.
    p.localInSock.Reset();
    // localOutSock is shut down but stays open in the pool, so its descriptor remains valid for
    // the receive task.
    if (p.localOutSock.Valid()) ::shutdown(p.localOutSock.Get(), SHUT_RDWR);
}
