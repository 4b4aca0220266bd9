// The receive thread, its control requests, and the RTCP thread.
//
// Other threads never touch the receive socket list: they queue a request
// under g_hCreateDelSem and send one datagram to the watch socket, which only
// wakes the thread. No datagram names an object; whatever arrives at the
// watch socket, from any source, is read and dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "medianet/netlog.h"
#include "medianet/netsettings.h"
#include "netinternal.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "zep/zeplog.h"
#include "zep/zepmem.h"

// The receive thread's access to a socket's private parts.
struct TVxvSocketAccess {
    static BOOL32 OpenRcv(CVxvSocket& s) { return s.OpenSocket(false); }
    static void AnswerCreate(CVxvSocket& s, BOOL32 bOk) {
        s.m_nCreateResult = bOk ? 1 : 0;
        s.m_hCreateSem->Give();
    }
    static void CloseHandle(CVxvSocket& s) { s.CloseHandle(); }
    static void NoteSender(CVxvSocket& s, u32 dwAddr, u16 wPort) {
        s.m_dwFromAddr = dwAddr;
        s.m_wFromPort = wPort;
    }
    static void CloseByThread(CVxvSocket& s) {
        s.CloseHandle();
        s.m_hDelSem->Give();
    }
    static void LogErr(const CVxvSocket& s, const char* szText) { s.LogErr(szText, true); }
};

namespace medianet {

namespace {

constexpr int kBurst = 64;    // datagrams read from one socket per pass
constexpr int kEvents = 256;  // ready sockets taken per wait

void SyncCounts(TMedianet& n) {
    ++n.qwListGen;
    n.dwRcvSockCount = static_cast<u32>(n.g_tRcvSockList.size());
    n.dwRcvSockCapacity = static_cast<u32>(n.g_nMaxRcvSockNum);
}

void AddRcvSocket(TMedianet& n, CVxvSocket* s) {
    if (n.g_tRcvSockList.size() >= static_cast<std::size_t>(n.g_nMaxRcvSockNum)) {
        TVxvSocketAccess::LogErr(*s, "g_tRcvSockList.m_nSockCount >= g_nMaxRcvSockNum");
        const int nNewMax = n.g_nMaxRcvSockNum * 2;
        try {
            n.g_tRcvSockList.reserve(nNewMax);
        } catch (const std::bad_alloc&) {
            TVxvSocketAccess::AnswerCreate(*s, FALSE);
            return;
        }
        n.g_nMaxRcvSockNum = nNewMax;
    }
    BOOL32 ok = TVxvSocketAccess::OpenRcv(*s);
    if (ok) {
        // Each datagram carries the kernel's arrival stamp (see ReadSocket).
        const int on = 1;
        if (::setsockopt(s->Handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
            TVxvSocketAccess::LogErr(*s, "setsockopt SO_TIMESTAMPNS");
    }
    if (ok && std::find(n.g_tRcvSockList.begin(), n.g_tRcvSockList.end(), s) == n.g_tRcvSockList.end()) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = s;
        if (::epoll_ctl(n.rcvEpoll.Get(), EPOLL_CTL_ADD, s->Handle(), &ev) == 0) {
            n.g_tRcvSockList.push_back(s);
        } else {
            // A socket that cannot be watched is not reported as made.
            TVxvSocketAccess::LogErr(*s, "Socket epoll_ctl Error");
            TVxvSocketAccess::CloseHandle(*s);
            ok = FALSE;
        }
    }
    SyncCounts(n);
    TVxvSocketAccess::AnswerCreate(*s, ok);
}

void DelRcvSocket(TMedianet& n, CVxvSocket* s) {
    auto it = std::find(n.g_tRcvSockList.begin(), n.g_tRcvSockList.end(), s);
    if (it != n.g_tRcvSockList.end()) {
        ::epoll_ctl(n.rcvEpoll.Get(), EPOLL_CTL_DEL, s->Handle(), nullptr);
        n.g_tRcvSockList.erase(it);
        SyncCounts(n);
    }
    TVxvSocketAccess::CloseByThread(*s);
}

void RunRequests(TMedianet& n) {
    std::deque<TCtlRequest> batch;
    ZepSemTake(n.g_hCreateDelSem.get());
    n.bCtlPending = false;
    batch.swap(n.ctlQueue);
    ZepSemGive(n.g_hCreateDelSem.get());
    for (const TCtlRequest& r : batch) RunCtlRequest(r);
}

void DrainWatch(int fd) {
    u8 msg[64];
    while (::recv(fd, msg, sizeof msg, MSG_DONTWAIT) >= 0) {
    }
}

// The arrival of the datagram the receive thread is handing to a callback
// (monotonic microseconds); 0 outside a callback.
thread_local u64 t_qwArrivalUs = 0;

// The kernel's arrival stamp of a received datagram (the real-time clock, as
// SO_TIMESTAMPNS gives it) on the monotonic clock; 0 without one. Taken on
// arrival, it does not move with the time the receive thread waited for a
// processor, which a peer's jitter must not include.
u64 ArrivalFromControl(msghdr& mh) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        const u64 stampUs = static_cast<u64>(ts.tv_sec) * 1000000u + static_cast<u64>(ts.tv_nsec) / 1000u;
        const u64 realUs = plat::RealtimeUs();
        const u64 monoUs = plat::MonotonicUs();
        // A stamp from the future or of long ago means the real-time clock
        // was set meanwhile: the time now is the better arrival.
        if (stampUs > realUs || realUs - stampUs > 10'000'000u) return monoUs;
        return monoUs - (realUs - stampUs);
    }
    return 0;
}

// Reads what is waiting on the socket; stops early when a callback changed
// the list (the socket may be gone).
void ReadSocket(TMedianet& n, CVxvSocket* s, u8* pbyBuf) {
    const int fd = s->Handle();
    const u64 gen = n.qwListGen;
    for (int k = 0; k < kBurst; ++k) {
        sockaddr_in from{};
        iovec iov{pbyBuf, RCV_MAX_DATAGRAM};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t len = ::recvmsg(fd, &mh, MSG_TRUNC | MSG_DONTWAIT);
        if (len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (len <= 0 || len > static_cast<ssize_t>(RCV_MAX_DATAGRAM)) {
            // Longer datagrams arrive cut; MSG_TRUNC tells their real length.
            if (MedianetLevelOn(9))
                ZepPrintf(TRUE, FALSE, "[SocketRcvTaskProc] recvfrom Exception: nRcvNum = %d   \n", static_cast<int>(len));
            if (len < 0) return;
            continue;
        }
        const u32 t0 = plat::TickCount32();
        TVxvSocketAccess::NoteSender(*s, from.sin_family == AF_INET ? from.sin_addr.s_addr : 0,
                                     from.sin_family == AF_INET ? ntohs(from.sin_port) : 0);
        t_qwArrivalUs = ArrivalFromControl(mh);
        s->CallBack(static_cast<u32>(len), pbyBuf);
        t_qwArrivalUs = 0;
        const u32 dt = plat::TickCount32() - t0;
        if (dt > 40) ZepPrintf(TRUE, FALSE, "[SocketRcvTaskProc] CallBack take %u ticks.\n", dt);
        if (gen != n.qwListGen) return;
    }
}

}  // namespace

void RunCtlRequest(const TCtlRequest& r) {
    TMedianet& n = Net();
    if (r.dwMode == CTL_ADD) AddRcvSocket(n, r.pSock);
    else if (r.dwMode == CTL_DEL) DelRcvSocket(n, r.pSock);
}

bool OnRcvThread() { return Net().dwRcvThreadId == plat::CurrentThreadId(); }

u64 DatagramArrivalUs() { return t_qwArrivalUs != 0 ? t_qwArrivalUs : plat::MonotonicUs(); }

ssize_t SendWatchMsg(const TMedianet& n, const u8 (&msg)[16]) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(n.watchPort);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(n.g_hWatchSocket.Get(), msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
}

BOOL32 SendCtlMsg(CVxvSocket* pSock, u32 dwMode) {
    TMedianet& n = Net();
    if (!n.g_hWatchSocket.Valid() || !n.g_hCreateDelSem) return FALSE;
    ZepSemTake(n.g_hCreateDelSem.get());
    n.ctlQueue.push_back(TCtlRequest{pSock, dwMode});
    n.bCtlPending = true;
    // The wake-up: no context, the mode and the running index.
    u8 msg[16] = {};
    const u32 idx = n.dwCtlIndex++;
    std::memcpy(msg + 8, &dwMode, 4);
    std::memcpy(msg + 12, &idx, 4);
    const ssize_t sent = SendWatchMsg(n, msg);
    if (sent < static_cast<ssize_t>(sizeof msg)) n.ctlQueue.pop_back();
    MedianetLevelPrint(25, "SendCtlMsg mode %u index %u sent %d", dwMode, idx, static_cast<int>(sent));
    ZepSemGive(n.g_hCreateDelSem.get());
    return sent == static_cast<ssize_t>(sizeof msg) ? TRUE : FALSE;
}

bool WithdrawCtlMsg(CVxvSocket* pSock, u32 dwMode) {
    TMedianet& n = Net();
    ZepSemTake(n.g_hCreateDelSem.get());
    auto it = std::find_if(n.ctlQueue.begin(), n.ctlQueue.end(),
                           [&](const TCtlRequest& r) { return r.pSock == pSock && r.dwMode == dwMode; });
    const bool found = it != n.ctlQueue.end();
    if (found) n.ctlQueue.erase(it);
    ZepSemGive(n.g_hCreateDelSem.get());
    return found;
}

void SocketRcvTaskProc(ZepParam) {
    TMedianet& n = Net();
    if (!n.g_hWatchSocket.Valid()) {
        ZepPrintf(TRUE, FALSE, "SocketRcvTaskProc g_hWatchSocket INVALID_SOCKET!\n");
        ZepSemGive(n.g_hTaskSem.get());
        return;
    }
    if (!n.g_hSem) {
        ZepPrintf(TRUE, FALSE, "SocketRcvTaskProc g_hSem NULL!\n");
        ZepSemGive(n.g_hTaskSem.get());
        return;
    }
    std::unique_ptr<u8, ZepFreeDeleter> buf(static_cast<u8*>(ZepAllocMem(RCV_BUF_LEN)));
    if (!buf) {
        ZepPrintf(TRUE, FALSE, "[medianet]SocketRcvTaskProc new pBuf #####1 fail\n");
        ZepSemGive(n.g_hTaskSem.get());
        return;
    }
    n.rcvEpoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.ptr = nullptr;  // the watch socket
    if (!n.rcvEpoll.Valid() ||
        ::epoll_ctl(n.rcvEpoll.Get(), EPOLL_CTL_ADD, n.g_hWatchSocket.Get(), &watch) != 0) {
        ZepPrintf(TRUE, FALSE, "SocketRcvTaskProc epoll Error %d!\n", errno);
        ZepSemGive(n.g_hTaskSem.get());
        return;
    }
    ZepSemTake(n.g_hSem.get());
    n.dwRcvThreadId = plat::CurrentThreadId();
    SyncCounts(n);
    ZepSemGive(n.g_hTaskSem.get());

    epoll_event events[kEvents];
    while (!n.g_bExitTask) {
        const int ready = ::epoll_wait(n.rcvEpoll.Get(), events, kEvents, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            if (MedianetLevelOn(25)) ZepPrintf(TRUE, FALSE, "[SocketRcvTaskProc] select error %d.\n", errno);
            ZepDelay(100);
            continue;
        }
        const u64 gen = n.qwListGen;
        for (int i = 0; i < ready && gen == n.qwListGen; ++i) {
            if (!events[i].data.ptr) DrainWatch(n.g_hWatchSocket.Get());
            else ReadSocket(n, static_cast<CVxvSocket*>(events[i].data.ptr), buf.get());
        }
        if (n.bCtlPending) RunRequests(n);
        if (!n.g_hWatchSocket.Valid())
            ZepPrintf(TRUE, FALSE, "\n Warning: g_hWatchSocket == INVALID_SOCKET, Ctl Thread Exception..... \n");
    }
    ZepPrintf(TRUE, FALSE, "[medianet]SocketRcvTaskProc g_bExitTask == TRUE\n");
    buf.reset();
    ZepSemGive(n.g_hSem.get());
    ZepPrintf(TRUE, FALSE, "[SocketRcvTaskProc]  is running over.....   \n");
}

void RtcpSndTaskProc(ZepParam) {
    TMedianet& n = Net();
    const TMedianetSettings& s = MedianetSettings();
    u64 qwLastReport = ZepGetTick64();
    while (!n.bRtcpExit) {
        if (MedianetLevelOn(6)) ZepPrintf(TRUE, FALSE, "[RtcpSndTaskProc] is running   \n");
        const u64 qwTick = ZepGetTick64();
        ZepSemTake(n.g_hMediaRcvSem.get());
        for (const TMediaFacadeRef& f : n.mediaRcvList)
            if (f.pFacade && f.pfnPeriodic) f.pfnPeriodic(f.pFacade, qwTick);
        ZepSemGive(n.g_hMediaRcvSem.get());
        if (s.bRtcpTaskStart && qwTick - qwLastReport >= static_cast<u64>(s.nRtcpIntervalMs.load())) {
            ZepSemTake(n.g_hMediaSndSem.get());
            for (const TMediaFacadeRef& f : n.mediaSndList)
                if (f.pFacade && f.pfnRtcpReport) f.pfnRtcpReport(f.pFacade);
            ZepSemGive(n.g_hMediaSndSem.get());
            ZepSemTake(n.g_hMediaRcvSem.get());
            for (const TMediaFacadeRef& f : n.mediaRcvList)
                if (f.pFacade && f.pfnRtcpReport) f.pfnRtcpReport(f.pFacade);
            ZepSemGive(n.g_hMediaRcvSem.get());
            qwLastReport = qwTick;
        }
        ZepDelay(1000);
    }
    ZepPrintf(TRUE, FALSE, "RtcpSndTaskProc is over ...... \n");
    n.bRtcpExit = FALSE;
}

}  // namespace medianet
