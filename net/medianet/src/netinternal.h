#pragma once
// Library-wide state of the RTP media network: one instance per process,
// living until the process ends (the library has no stop).
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "medianet/vxvsocket.h"
#include "platform/pipe.h"
#include "zep/zepos.h"

namespace medianet {

constexpr u16 WATCH_PORT_FIRST = 20400;
constexpr u16 WATCH_PORT_LAST = 20599;
constexpr int SND_SOCK_MAX = 1024;
constexpr u32 RCV_BUF_LEN = 8205;       // receive buffer of the receive thread
constexpr u32 RCV_MAX_DATAGRAM = 8204;  // longer datagrams are dropped
constexpr u32 CTL_WAIT_MS = 2000;       // wait for the receive thread's answer
constexpr u32 LOOPBACK_ADDR = 0x0100007F;  // 127.0.0.1 in network byte order

struct TSemDeleter {
    void operator()(plat::Semaphore* h) const { ZepSemDelete(h); }
};
using SemPtr = std::unique_ptr<plat::Semaphore, TSemDeleter>;

// Control requests to the receive thread.
enum : u32 { CTL_ADD = 0, CTL_DEL = 3 };
struct TCtlRequest {
    CVxvSocket* pSock;
    u32 dwMode;
};

// One facade of the sender or receiver list as the RTCP thread sees it.
struct TMediaFacadeRef {
    void* pFacade = nullptr;
    void (*pfnPeriodic)(void* pFacade, u64 qwTick) = nullptr;  // receivers' periodic work
    void (*pfnRtcpReport)(void* pFacade) = nullptr;            // one RTCP report
};

// Takes a semaphore when it exists.
class CSemHold {
public:
    explicit CSemHold(plat::Semaphore* h) : m_h(h) {
        if (m_h) ZepSemTake(m_h);
    }
    ~CSemHold() {
        if (m_h) ZepSemGive(m_h);
    }
    CSemHold(const CSemHold&) = delete;
    CSemHold& operator=(const CSemHold&) = delete;
    bool Held() const { return m_h != nullptr; }

private:
    plat::Semaphore* m_h;
};

// The facade lists (caller holds the list's semaphore): a facade joins once,
// while the list holds fewer than dwMax; it leaves keeping the others' order.
inline void JoinMediaList(std::vector<TMediaFacadeRef>& l, const TMediaFacadeRef& f, std::size_t dwMax) {
    for (const auto& e : l)
        if (e.pFacade == f.pFacade) return;
    if (l.size() < dwMax) l.push_back(f);
}
inline void LeaveMediaList(std::vector<TMediaFacadeRef>& l, const void* pFacade) {
    std::erase_if(l, [pFacade](const TMediaFacadeRef& e) { return e.pFacade == pFacade; });
}

struct TMedianet {
    TMedianet() = default;
    TMedianet(const TMedianet&) = delete;
    TMedianet& operator=(const TMedianet&) = delete;
    // The library has no stop, but its state goes at process exit: the
    // receive and RTCP threads are ended first, so neither reads a list,
    // semaphore or socket being destroyed.
    ~TMedianet();

    std::mutex startLock;  // serialises start-up; guards g_nRefCount and the start steps
    int g_nRefCount = 0;
    bool bRcvTaskStarted = false;  // the receive thread runs (it never stops)
    std::atomic<bool> bRunning{false};  // a start-up succeeded; sockets may be made

    // Receive thread only: the served sockets, each registered with the
    // thread's epoll set (no limit on descriptor numbers or count).
    std::vector<CVxvSocket*> g_tRcvSockList;
    plat::Fd rcvEpoll;
    int g_nMaxRcvSockNum = 512;
    u64 qwListGen = 0;  // bumped on every change of the list
    // Copies for other threads to read.
    std::atomic<u32> dwRcvSockCount{0}, dwRcvSockCapacity{512};
    std::atomic<u32> dwRcvThreadId{0};  // set once the thread serves the watch socket

    std::vector<CVxvSocket*> sndSockList;  // guarded by g_hSndSockSem

    SemPtr g_hSem, g_hTaskSem, g_hCreateDelSem, g_hMediaRcvSem, g_hMediaSndSem, g_hSndSockSem,
        g_hGetTimeStampSem, g_hRawSocketSem;

    plat::Fd rawSocket;       // IP header included; guarded by g_hRawSocketSem
    plat::Fd g_hWatchSocket;  // loop-back socket that wakes the receive thread
    u16 watchPort = WATCH_PORT_FIRST;

    std::deque<TCtlRequest> ctlQueue;  // guarded by g_hCreateDelSem
    u32 dwCtlIndex = 0;                // guarded by g_hCreateDelSem
    std::atomic<bool> bCtlPending{false};

    std::atomic<BOOL32> g_bExitTask{0}, bRtcpExit{0};
    ZepTaskPtr rcvTask, rtcpTask;

    std::vector<TMediaFacadeRef> mediaRcvList;  // guarded by g_hMediaRcvSem
    std::vector<TMediaFacadeRef> mediaSndList;  // guarded by g_hMediaSndSem
};

TMedianet& Net();

// Threads started by VxvSocketStartup.
void SocketRcvTaskProc(ZepParam dwParam);
void RtcpSndTaskProc(ZepParam dwParam);

// Queues one request and wakes the receive thread. FALSE when the watch
// socket is closed or the wake did not go out (the request is withdrawn).
BOOL32 SendCtlMsg(CVxvSocket* pSock, u32 dwMode);
// Sends a 16-byte wake-up to the watch socket; the bytes sent, or -1.
ssize_t SendWatchMsg(const TMedianet& n, const u8 (&msg)[16]);
// Takes a request back while the receive thread has not picked it up.
bool WithdrawCtlMsg(CVxvSocket* pSock, u32 dwMode);
// True on the receive thread itself.
bool OnRcvThread();
// When the datagram a receive callback is handling arrived (monotonic
// microseconds), as the kernel stamped it on arrival; outside such a
// callback, or without the kernel's stamp, the time now.
u64 DatagramArrivalUs();
// Runs a request at once; only on the receive thread.
void RunCtlRequest(const TCtlRequest& r);

bool IsMulticast(u32 dwAddr);
bool IsBroadcastLike(u32 dwAddr);  // ends in .255

}  // namespace medianet
