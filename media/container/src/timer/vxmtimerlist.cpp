/*
 * Implements the fixed-array timer list and the loopback UDP helpers that timer threads wait and
 * wake with. Allocate chains all VXM_TIMER_MAX nodes into the free list; Add moves one into the
 * used list, sorted by expiry; DeleteUser and PopDue hand nodes back through Release. Times are
 * u32 milliseconds relative to a base the caller picks, and they are compared through wrapping
 * differences, so the order survives the 32-bit wrap. A thread waits on its control socket with
 * VxmWaitReadable, other threads wake it with VxmSendLoopback from the client socket, and the
 * thread then empties the socket with VxmDrainLoopback.
 */
#include "vxmtimerlist.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <new>

#include "zep/zeplog.h"

// Free runs first so that neither list keeps pointers into an earlier array; the ()
// value-initialises every node before the chaining below.
bool CVxmTimerList::Allocate() {
    Free();
    m_pNodes.reset(new (std::nothrow) TVxmTimerNode[VXM_TIMER_MAX]());
    if (!m_pNodes) return false;
    for (u32 i = 0; i < VXM_TIMER_MAX; ++i) m_pNodes[i].pNext = i + 1 < VXM_TIMER_MAX ? &m_pNodes[i + 1] : nullptr;
    m_pFree = &m_pNodes[0];
    return true;
}

void CVxmTimerList::Free() {
    m_pNodes.reset();
    m_pFree = nullptr;
    m_pUsed = nullptr;
    m_dwUsed = 0;
}

// The expiry wraps modulo 2^32. With used expiries 10 and 20, a new expiry of 20 stops at the
// first node whose signed difference is positive, so it goes after the existing 20, and *pbHead
// stays false.
CVxmTimerList::EAdd CVxmTimerList::Add(u32 dwNowRel, u32 dwInterval, TVxmTimerProc pfn, void* pUser, bool* pbHead) {
    if (pbHead) *pbHead = false;
    if (m_dwUsed >= VXM_TIMER_MAX) return EAdd::Full;
    if (!m_pFree) return EAdd::NoFreeNode;
    TVxmTimerNode* p = m_pFree;
    m_pFree = p->pNext;
    p->pUser = pUser;
    p->dwInterval = dwInterval;
    p->pfnCallback = pfn;
    p->dwExpiry = dwNowRel + dwInterval;
    // Expiries compare by their signed distance, so the order holds across
    // the wrap of the 32-bit tick.
    TVxmTimerNode** pp = &m_pUsed;
    while (*pp && static_cast<i32>((*pp)->dwExpiry - p->dwExpiry) <= 0) pp = &(*pp)->pNext;
    p->pNext = *pp;
    *pp = p;
    ++m_dwUsed;
    if (pbHead) *pbHead = m_pUsed == p;
    return EAdd::Added;
}

// The node is cleared before it joins the free list, so no old user or callback is left in it.
void CVxmTimerList::Release(TVxmTimerNode* p) {
    *p = TVxmTimerNode{};
    p->pNext = m_pFree;
    m_pFree = p;
    if (m_dwUsed > 0) --m_dwUsed;
}

// Walking by pointer-to-link lets the head be unlinked the same way as any inner node, without a
// special case.
u32 CVxmTimerList::DeleteUser(const void* pUser) {
    u32 n = 0;
    TVxmTimerNode** pp = &m_pUsed;
    while (*pp) {
        TVxmTimerNode* p = *pp;
        if (p->pUser == pUser) {
            *pp = p->pNext;
            Release(p);
            ++n;
        } else {
            pp = &p->pNext;
        }
    }
    return n;
}

// A difference at or above VXM_TIMER_PAST means the expiry has passed. For expiry 100 and now 105
// the difference wraps to 0xFFFFFFFB, and the wait becomes VXM_TIMER_OVERDUE_WAIT instead of
// nearly 50 days.
u32 CVxmTimerList::WaitMs(u32 dwNowRel) const {
    if (!m_pUsed) return VXM_TIMER_WAIT_FOREVER;
    const u32 dwWait = m_pUsed->dwExpiry - dwNowRel;
    return dwWait >= VXM_TIMER_PAST ? VXM_TIMER_OVERDUE_WAIT : dwWait;
}

// Due means now minus expiry is below VXM_TIMER_PAST. Expiry 100 at now 100 gives 0, which is due;
// at now 99 it gives 0xFFFFFFFF, which is not. The copy is taken before Release zeroes the node.
bool CVxmTimerList::PopDue(u32 dwNowRel, TVxmTimerNode* pOut) {
    TVxmTimerNode* p = m_pUsed;
    if (!p || dwNowRel - p->dwExpiry >= VXM_TIMER_PAST) return false;
    *pOut = *p;
    pOut->pNext = nullptr;
    m_pUsed = p->pNext;
    Release(p);
    return true;
}

// Each callback runs after its node is back on the free list, so a callback that adds a timer can
// reuse that node. The late value is now minus expiry, 0 when the timer fires exactly on time.
u32 CVxmTimerList::FireDue(u32 dwNowRel) {
    u32 n = 0;
    TVxmTimerNode t;
    while (PopDue(dwNowRel, &t)) {
        if (t.pfnCallback) t.pfnCallback(t.pUser, dwNowRel - t.dwExpiry);
        ++n;
    }
    return n;
}

namespace {

sockaddr_in Loopback(u16 wPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Non-blocking, so the drain loop ends on an empty socket instead of blocking.
plat::Fd UdpSocket() { return plat::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); }

}  // namespace

// One socket is tried against each port in turn. On NoPort it is closed when s goes out of scope,
// and *pSock and *pwPort stay untouched.
EVxmBind VxmBindLoopbackInRange(plat::Fd* pSock, u16 wFirst, u16 wLast, u16* pwPort) {
    plat::Fd s = UdpSocket();
    if (!s.Valid()) return EVxmBind::NoSocket;
    for (u32 port = wFirst; port <= wLast; ++port) {
        sockaddr_in a = Loopback(static_cast<u16>(port));
        if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            *pwPort = static_cast<u16>(port);
            *pSock = std::move(s);
            return EVxmBind::Bound;
        }
    }
    return EVxmBind::NoPort;
}

// Port 0 lets the system choose; getsockname reads back the chosen port so the receiver can match
// the source.
bool VxmBindLoopbackClient(plat::Fd* pSock, u16* pwPort) {
    plat::Fd s = UdpSocket();
    if (!s.Valid()) return false;
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    *pwPort = ntohs(a.sin_port);
    *pSock = std::move(s);
    return true;
}

long VxmSendLoopback(int nSock, u16 wPort, const void* pData, u32 dwLen) {
    sockaddr_in a = Loopback(wPort);
    return ::sendto(nSock, pData, dwLen, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Reads until recvfrom fails with anything but EINTR. A datagram longer than 64 bytes is cut
// short, which does not matter here because the content is never used.
u32 VxmDrainLoopback(int nSock, u16 wFromPort, u32* pdwForeign) {
    u32 own = 0, foreign = 0;
    for (;;) {
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(nSock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // EAGAIN: drained
        }
        if (from.sin_family == AF_INET && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            ntohs(from.sin_port) == wFromPort)
            ++own;
        else
            ++foreign;
    }
    if (pdwForeign) *pdwForeign = foreign;
    return own;
}

// Waits above INT_MAX ms are clamped to INT_MAX. An interrupted poll is reported as a time-out, so
// the caller just loops.
int VxmWaitReadable(int nSock, u32 dwWaitMs) {
    pollfd p{nSock, POLLIN, 0};
    const int timeout = dwWaitMs == VXM_TIMER_WAIT_FOREVER ? -1
                        : dwWaitMs > static_cast<u32>(INT_MAX) ? INT_MAX
                                                                : static_cast<int>(dwWaitMs);
    const int rc = ::poll(&p, 1, timeout);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc > 0 ? 1 : 0;
}

// On a failed client bind both sockets are closed, so a half-opened pair never remains. On the
// bind errors ctl stays closed from the Close above.
bool VxmOpenTimerSockets(TVxmTimerSockets* pSocks, u16 wFirst, u16 wLast, const TVxmSocketTexts& tTexts) {
    pSocks->Close();
    switch (VxmBindLoopbackInRange(&pSocks->ctl, wFirst, wLast, &pSocks->wCtlPort)) {
    case EVxmBind::Bound:
        break;
    case EVxmBind::NoSocket:
        ZepPrintf(TRUE, FALSE, "%s", tTexts.szNoControl);
        return false;
    case EVxmBind::NoPort:
        ZepPrintf(TRUE, FALSE, "%s", tTexts.szNoPort);
        return false;
    }
    if (!VxmBindLoopbackClient(&pSocks->client, &pSocks->wClientPort)) {
        ZepPrintf(TRUE, FALSE, "%s", tTexts.szNoClient);
        pSocks->Close();
        return false;
    }
    return true;
}
