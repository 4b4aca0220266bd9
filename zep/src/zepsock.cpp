// Socket helpers: whole sends, timed receives, local address check.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/clock.h"
#include "zep/zeplog.h"
#include "zep/zepos.h"

namespace {
// g_sockStarted only records that SockInit was called. g_maxRecvMs holds the longest single recv
// wait seen, in milliseconds.
std::atomic<bool> g_sockStarted{false};
std::atomic<u32> g_maxRecvMs{0};
}  // namespace

BOOL32 SockInit() {
    // BSD sockets need no start-up; the flag only records the call.
    g_sockStarted = true;
    return TRUE;
}

// Loops until all dwLen bytes are sent. Each piece gets up to three attempts, 50 ms apart. A
// partial send advances the position, and the next piece gets fresh attempts. An invalid socket or
// null buffer gives FALSE.
BOOL32 SockSend(SOCKHANDLE s, const char* pBuf, u32 dwLen, BOOL32 bLogError) {
    if (s < 0 || !pBuf) return FALSE;
    u32 pos = 0;
    while (pos < dwLen) {
        // Up to three tries per piece; a piece that never goes leaves the position where it was.
        bool sent = false;
        for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
            ssize_t n = ::send(s, pBuf + pos, dwLen - pos, MSG_NOSIGNAL);
            if (n > 0) {
                pos += static_cast<u32>(n);
                sent = true;
                break;
            }
            // A return of 0 is treated as EAGAIN and retried.
            int err = n < 0 ? errno : EAGAIN;
            // When bLogError is FALSE, every error is retried and failure after three attempts
            // returns FALSE without a log line. When it is TRUE, only temporary errors are retried
            // and any other error is logged at once.
            bool retry = err == ENOBUFS || err == EAGAIN || err == EWOULDBLOCK || err == EINTR || !bLogError;
            if (!retry) {
                ZepLog(ERROR_LEV, "Zep: SockSend error : %d\n", err);
                return FALSE;
            }
            plat::SleepMs(50);
        }
        if (!sent) return FALSE;
    }
    return TRUE;
}

// A zero size succeeds with length 0 before the socket is even checked. Otherwise a single recv is
// made, retried only on EINTR, so fewer bytes than dwSize may come back.
BOOL32 SockRecv(SOCKHANDLE s, char* pBuf, u32 dwSize, u32* pdwLen) {
    if (dwSize == 0) {
        if (pdwLen) *pdwLen = 0;
        return TRUE;
    }
    if (s < 0 || !pBuf) return FALSE;
    u64 t0 = plat::MonotonicMs();
    ssize_t n;
    do {
        n = ::recv(s, pBuf, dwSize, 0);
    } while (n < 0 && errno == EINTR);
    u32 took = static_cast<u32>(plat::MonotonicMs() - t0);
    u32 cur = g_maxRecvMs.load();
    // This keeps the maximum without a lock. On failure, compare_exchange_weak reloads cur, and
    // the loop stops once the stored value is at least took.
    while (took > cur && !g_maxRecvMs.compare_exchange_weak(cur, took)) {
    }
    if (n <= 0) {
        // A peer close (recv returns 0) is logged with errno 0 and fails like an error.
        ZepLog(ERROR_LEV, "Zep: sock receive error, errno %d\n", n == 0 ? 0 : errno);
        return FALSE;
    }
    if (pdwLen) *pdwLen = static_cast<u32>(n);
    return TRUE;
}

BOOL32 SockClose(SOCKHANDLE s) {
    if (s < 0) return FALSE;
    return ::close(s) == 0 ? TRUE : FALSE;
}

BOOL32 ZepIsLocalAddr(u32 dwIpv4) {
    if (dwIpv4 == htonl(INADDR_LOOPBACK)) return TRUE;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return FALSE;
    BOOL32 found = FALSE;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == dwIpv4)
            found = TRUE;
    }
    freeifaddrs(list);
    return found;
}

// Returns the largest recv wait since start. Nothing in this file resets it.
u32 ZepMaxRecvTimeMs() { return g_maxRecvMs.load(); }
