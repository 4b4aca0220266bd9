// The SOCKS5 client: a connection to the proxy with its authentication, a
// node through it, and UDP ASSOCIATE. Credentials are never logged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/clock.h"
#include "zepnodepool.h"
#include "zepsocks5.h"

using namespace zepnode;
using namespace zepsocks5;

namespace {

// Reads the current file flags and changes only O_NONBLOCK. Returns false if either fcntl call
// fails.
bool SetBlocking(int s, bool blocking) {
    const int fl = ::fcntl(s, F_GETFL);
    if (fl < 0) return false;
    return ::fcntl(s, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK)) == 0;
}

// Repeats send until every byte is out, retrying on EINTR. A return of 0 or any other error gives
// false. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool SendAll(int s, const u8* p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(s, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Reads one reply within a time limit for the whole of it (0 = none).
class CReplyReader {
public:
    // The start time is taken once, at construction. The time limit therefore covers all ReadTo
    // calls on the same reader, as in ReadAddrReply's loop.
    CReplyReader(int s, u32 timeoutMs) : m_s(s), m_timeoutMs(timeoutMs), m_start(plat::MonotonicMs()) {}

    // Reads until buf holds n bytes (have counts those already there). False
    // on time-out, close or error; nRet() and PollFailed() then say which.
    bool ReadTo(u8* buf, size_t& have, size_t n) {
        while (have < n) {
            int wait = -1;
            if (m_timeoutMs != 0) {
                const u64 spent = plat::MonotonicMs() - m_start;
                // The poll wait is whatever time is left. For example, with a 3000 ms limit and
                // 2200 ms spent, it waits 800 ms. Once the limit is used up it waits 0 and only
                // checks, while -1 waits without limit.
                wait = spent >= m_timeoutMs ? 0 : static_cast<int>(m_timeoutMs - spent);
            }
            pollfd pf{m_s, POLLIN, 0};
            const int r = ::poll(&pf, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                // A timeout is recorded as nRet 0 with PollFailed false. A poll error is recorded
                // as a negative nRet with PollFailed true.
                m_nRet = r;
                m_pollFailed = r < 0;
                m_err = errno;
                return false;
            }
            const ssize_t k = ::recv(m_s, buf + have, n - have, 0);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                // A peer close is recorded as nRet 0 and a recv error as -1. In both cases
                // PollFailed stays false.
                m_nRet = static_cast<int>(k);
                m_err = errno;
                return false;
            }
            have += static_cast<size_t>(k);
        }
        return true;
    }
    // True when more bytes than the reply came at once: a reply of another length.
    bool Overlong() const {
        u8 b;
        // Peeks without consuming or blocking, so a reply's trailing bytes stay in the socket.
        return ::recv(m_s, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    int nRet() const { return m_nRet; }
    bool PollFailed() const { return m_pollFailed; }
    int Err() const { return m_err; }

private:
    int m_s;
    u32 m_timeoutMs;
    u64 m_start;
    int m_nRet = 0;
    bool m_pollFailed = false;
    int m_err = 0;
};

// Reads a reply of exactly n bytes; logs a failed wait with the texts given.
// -1 for nothing or an error, 0 for a reply of another length, 1 read.
int ReadFixed(int s, u8* buf, size_t n, u32 timeoutMs, const char* recvFailFmt, const char* selectFailFmt) {
    // A timeout or close after part of the reply has arrived gives 0, meaning wrong length. If
    // nothing arrived, or on a poll or recv error, the failure is logged and -1 is returned.
    CReplyReader rd(s, timeoutMs);
    size_t have = 0;
    if (!rd.ReadTo(buf, have, n)) {
        if (have > 0 && rd.nRet() == 0 && !rd.PollFailed()) return 0;  // cut short
        ZepLog(ERROR_LEV, recvFailFmt, rd.nRet());
        if (rd.PollFailed()) ZepLog(ERROR_LEV, selectFailFmt, rd.Err());
        return -1;
    }
    return rd.Overlong() ? 0 : 1;
}

// Reads a CONNECT or UDP ASSOCIATE reply whole, whatever its address type,
// and no byte beyond it. As ReadFixed; *pLen gets its length.
int ReadAddrReply(int s, u8* buf, size_t* pLen, u32 timeoutMs, const char* recvFailFmt, const char* selectFailFmt) {
    // Reads the first four bytes, then asks ReplyLength for the whole length and reads up to it.
    // ReplyLength is asked again after each read, so a length that depends on later bytes is found
    // in steps. A length of 0 from ReplyLength gives 0. rep buffers of 262 bytes fit the largest
    // reply.
    CReplyReader rd(s, timeoutMs);
    size_t have = 0, need = 4;
    for (;;) {
        if (!rd.ReadTo(buf, have, need)) {
            *pLen = have;
            if (have > 0 && rd.nRet() == 0 && !rd.PollFailed()) return 0;
            ZepLog(ERROR_LEV, recvFailFmt, rd.nRet());
            if (rd.PollFailed()) ZepLog(ERROR_LEV, selectFailFmt, rd.Err());
            return -1;
        }
        const size_t full = ReplyLength(buf, have);
        if (full == 0) {
            *pLen = have;
            return 0;
        }
        if (have >= full) break;
        need = full;
    }
    *pLen = have;
    return rd.Overlong() ? 0 : 1;
}

// The connect of step one: non-blocking, waiting at most waitMs.
bool ConnectProxy(int s, u32 ipv4, u16 port, u32 waitMs) {
    // The socket is made non-blocking so that connect returns EINPROGRESS and the wait can be
    // bounded by poll. SO_ERROR then gives the connect's outcome.
    if (!SetBlocking(s, false)) {
        std::perror("Zep: fcntl regist nonblock failed.");
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ipv4;
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd pf{s, POLLOUT, 0};
        int r;
        do r = ::poll(&pf, 1, static_cast<int>(waitMs));
        while (r < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof err;
        // A poll timeout (r == 0), a poll error or a non-zero SO_ERROR all count as a failed
        // connect.
        ok = r > 0 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectToSock5Proxy() connecting failed!\n");
        return false;
    }
    // The socket is put back to blocking mode because the later sends and reads rely on blocking
    // calls.
    if (!SetBlocking(s, true)) {
        std::perror("Zep: fcntl unregist nonblock failed.");
        return false;
    }
    return true;
}

// The user name and password exchange (RFC 1929).
bool Authenticate(int s, const TZepSock5ProxyParam& p, u32 timeoutMs) {
    // The buffer holds the version byte, two length bytes and two credentials of at most kCredMax
    // bytes each. BuildAuth returning 0 is treated as a send failure.
    u8 req[3 + 2 * kCredMax];
    const size_t n = BuildAuth(p, req);
    const bool sent = n > 0 && SendAll(s, req, n);
    std::fill(std::begin(req), std::end(req), 0);  // no copy of the password stays behind
    if (!sent) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectToSock5Proxy() send detailed authenticate request failed!\n");
        return false;
    }
    u8 rep[2];
    const int r = ReadFixed(s, rep, sizeof rep, timeoutMs,
                            "Zep: ZepConnectToSock5Proxy() recv detailed authenticate reply failed! nRet =%d\n",
                            "Zep: ZepConnectToSock5Proxy select again failed! WSAGetLastError = %d\n");
    if (r < 0) return false;
    // A reply of the wrong length is reported the same way as a rejected user name or password.
    if (r == 0 || !ParseAuthReply(rep, sizeof rep)) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectToSock5Proxy() detailed authenticate UserName or Password incorrect!\n");
        return false;
    }
    return true;
}

}  // namespace

// Returns a connected, authenticated socket owned by the caller, or -1. The steps run in order:
// check the parameters, connect, set socket options, send the greeting, read the method reply, and
// authenticate if needed.
int ZepConnectToSock5Proxy(const TZepSock5ProxyParam* pParam, u32 dwTimeoutMs) {
    if (!pParam) return -1;
    const TZepSock5ProxyParam& p = *pParam;
    if (p.byMethodNum == 0) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectToSock5Proxy() authenticate method Num incorrect!\n");
        return -1;
    }
    if (CredTooLong(p)) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectToSock5Proxy() UserName or Password length incorrect!\n");
        return -1;
    }
    plat::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int s = sock.Get();
    if (s < 0) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectToSock5Proxy() create socket failed!\n");
        return -1;
    }
    const AddrText proxy(p.dwProxyIpv4);
    ZepLog(21, "Zep: ZepConnectToSock5Proxy %s@%d, please wait...\n", proxy.text, p.wProxyPort);
    // The connect waits at least 1000 ms: dwTimeoutMs values of 300 and 0 both become 1000. The
    // later reads use dwTimeoutMs as given, where 0 means no limit.
    if (!ConnectProxy(s, p.dwProxyIpv4, p.wProxyPort, std::max<u32>(dwTimeoutMs, 1000))) return -1;
    SetNodeOptions(s, "\nZep: ZepConnectToSock5Proxy() set sock option fail  %d\n");
    ZepLog(ERROR_LEV, "Zep: ZepConnectToSock5Proxy %s@%d OK!\n", proxy.text, p.wProxyPort);

    // Room for the version byte, the method count and up to 255 methods.
    u8 greeting[2 + 255];
    if (!SendAll(s, greeting, BuildGreeting(p, greeting))) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectToSock5Proxy() send authenticate request failed!\n");
        return -1;
    }
    u8 rep[2];
    const int r = ReadFixed(s, rep, sizeof rep, dwTimeoutMs,
                            "Zep: ZepConnectToSock5Proxy() recv authenticate reply failed! nRet =%d\n",
                            "Zep: ZepConnectToSock5Proxy select failed! WSAGetLastError = %d\n");
    if (r < 0) return -1;
    // A reply of the wrong length counts as an unknown method.
    const int method = r == 0 ? -1 : ParseMethodReply(rep, sizeof rep);
    if (method < 0) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectToSock5Proxy() authenticate reply message unknown!\n");
        return -1;
    }
    // Only a method that was offered is taken: a proxy that picks another is refused.
    if (!MethodOffered(p, static_cast<u8>(method)) || (method != kMethodNone && method != kMethodUserPass)) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectToSock5Proxy() authenticate be denied!\n");
        return -1;
    }
    if (method == kMethodUserPass && !Authenticate(s, p, dwTimeoutMs)) return -1;
    ZepLog(ERROR_LEV, "Zep: ZepConnectToSock5Proxy() authenticate success!\n\n");
    return sock.Release();  // the caller owns the connection
}

// Returns the registered node id, or 0. sock owns the proxy connection, so every early return
// closes it. Only the IPv4 CONNECT form is built. The proxy's bound address in the reply is not
// used.
u32 ZepConnectTcpNodeThroughSock5Proxy(const TZepSock5ProxyParam* pParam, u32 dwDstIpv4, u16 wDstPort, u16 wHbTime,
                                       u8 byHbNum, u32* pdwLocalIpv4, u32 dwTimeoutMs) {
    plat::Fd sock(ZepConnectToSock5Proxy(pParam, dwTimeoutMs));
    const int s = sock.Get();
    if (s < 0) return 0;
    const AddrText dst(dwDstIpv4);
    ZepLog(ERROR_LEV, "Zep: ZepConnectTcpNodeThroughSock5Proxy to %s@%d, please wait...\n", dst.text, wDstPort);
    u8 req[kIpv4MsgLen];
    BuildIpv4Request(kCmdConnect, dwDstIpv4, wDstPort, req);
    if (!SendAll(s, req, sizeof req)) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectTcpNodeThroughSock5Proxy() send connect request failed!\n");
        return 0;
    }
    u8 rep[4 + 1 + 255 + 2];
    size_t n = 0;
    const int r = ReadAddrReply(s, rep, &n, dwTimeoutMs,
                                "Zep: ZepConnectTcpNodeThroughSock5Proxy() recv connect reply failed! nRet =%d\n",
                                "Zep: ZepConnectTcpNodeThroughSock5Proxy select failed! WSAGetLastError = %d\n");
    if (r < 0) return 0;
    if (r == 0 || !ParseIpv4Reply(rep, n, nullptr, nullptr)) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectTcpNodeThroughSock5Proxy() connect failed!\n");
        return 0;
    }
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    // getsockname gives the local end of the connection to the proxy, not to dwDstIpv4. If it
    // fails, *pdwLocalIpv4 gets 0.
    const bool haveLocal = ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &llen) == 0;
    CNodePool& p = Pool();
    u32 id;
    {
        // Registration happens under the node pool lock, as the Locked name of the call requires.
        std::lock_guard<std::mutex> lk(p.lock);
        id = RegisterLocked(sock, 0, wHbTime, byHbNum);
    }
    if (id == 0) {  // the socket closes with sock
        ZepLog(ERROR_LEV, "Zep: ZepConnectTcpNodeThroughSock5Proxy() regist socket failed, close it.\n");
        return 0;
    }
    if (pdwLocalIpv4) *pdwLocalIpv4 = haveLocal ? local.sin_addr.s_addr : 0;
    ZepLog(ERROR_LEV, "Zep: ZepConnectTcpNodeThroughSock5Proxy to %s@%d OK, the nodeid = %d!\n\n", dst.text, wDstPort,
           id);
    // After a successful registration, the node manager is told about the new node with
    // ZEP_COMPRESS_SUPPORT, and the receiver is woken.
    ZepPost(kNodeManIid, ZEP_COMPRESS_SUPPORT, nullptr, 0, id, kAliasSrc);
    WakeReceiver();
    return id;
}

// Works on a proxy connection that the caller already holds and keeps; it is never closed here.
// The local address and port are sent in the request. The relay outputs are written only on
// success, and either pointer may be null.
BOOL32 ZepUdpAssociateThroughSock5Proxy(int sockProxy, u32 dwLocalIpv4, u16 wLocalPort, u32* pdwRelayIpv4,
                                        u16* pwRelayPort, u32 dwTimeoutMs) {
    ZepLog(ERROR_LEV, "Zep: ZepUdpAssociateThroughSock5Proxy from local %s@%d, please wait...\n",
           AddrText(dwLocalIpv4).text, wLocalPort);
    u8 req[kIpv4MsgLen];
    BuildIpv4Request(kCmdUdpAssociate, dwLocalIpv4, wLocalPort, req);
    // The request is built before the handle is checked. A negative handle fails the same way a
    // failed send does.
    if (sockProxy < 0 || !SendAll(sockProxy, req, sizeof req)) {
        ZepLog(ERROR_LEV, "Zep: ZepUdpAssociateThroughSock5Proxy() send udp associate request failed!\n");
        return FALSE;
    }
    u8 rep[4 + 1 + 255 + 2];
    size_t n = 0;
    const int r = ReadAddrReply(sockProxy, rep, &n, dwTimeoutMs,
                                "Zep: ZepUdpAssociateThroughSock5Proxy() recv udp associate reply failed! nRet =%d\n",
                                "Zep: ZepUdpAssociateThroughSock5Proxy select failed! WSAGetLastError = %d\n");
    if (r < 0) return FALSE;
    u32 relay = 0;
    u16 relayPort = 0;
    if (r == 0 || !ParseIpv4Reply(rep, n, &relay, &relayPort)) {
        ZepLog(ERROR_LEV, "Zep: ZepUdpAssociateThroughSock5Proxy() udp associate failed!\n");
        return FALSE;
    }
    if (pdwRelayIpv4) *pdwRelayIpv4 = relay;
    if (pwRelayPort) *pwRelayPort = relayPort;
    ZepLog(ERROR_LEV, "Zep: ZepUdpAssociateThroughSock5Proxy to %s@%d OK!\n\n", AddrText(relay).text, relayPort);
    return TRUE;
}
