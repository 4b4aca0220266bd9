// DuvUV: one select thread owns every socket; other threads post requests
// into a locked queue and wake it. This file holds the manager's core: the
// shared helpers, the event set, the select loop, the request queue and the
// flat calls.
#include "zorb/duvuv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>

#include "duvuv_manager.h"
#include "platform/clock.h"
#include "platform/sem.h"
#include "platform/thread.h"
#include "platform/wakeup.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"

namespace {
// Switch read by NetLog. It is atomic so a debug command on any thread can flip it while the
// select thread is logging.
std::atomic<bool> g_bNetLog{false};   // netlogon / netlogoff
// Switch read by DumpData; netdataon and netdataoff flip it independently of g_bNetLog.
std::atomic<bool> g_bNetData{false};  // netdataon / netdataoff
}  // namespace

namespace duvuv {

// Returns at once while logging is off. Otherwise it writes a local-time stamp and the [NETLIB]
// tag into one 5120-byte buffer, appends the formatted message, and prints the whole line in a
// single ZepPrintf call.
void NetLog(const char* fmt, ...) {
    if (!g_bNetLog) return;
    char buf[5120];
    std::time_t now = std::time(nullptr);
    std::tm t{};
    // The reentrant localtime_r is used because NetLog runs on the select thread and on posting
    // threads alike.
    localtime_r(&now, &t);
    int n = std::snprintf(buf, sizeof buf, "[%.4d-%.2d-%.2d %.2d:%.2d:%.2d][NETLIB]", t.tm_year + 1900, t.tm_mon + 1,
                          t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    va_list ap;
    va_start(ap, fmt);
    // The message goes after the prefix. vsnprintf cuts anything that does not fit in the
    // remaining space.
    std::vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    ZepPrintf(TRUE, TRUE, "%s", buf);
}

// Reports the netlogon switch as it stands at the call.
bool NetLogOn() { return g_bNetLog; }

// Errors meaning "nothing now, try later" rather than a broken socket: no data on a non-blocking
// socket, a non-blocking connect still under way, or an interrupted call.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR; }

std::string IpText(u32 dwIpNet) {
    char s[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr a{};
    a.s_addr = dwIpNet;
    inet_ntop(AF_INET, &a, s, sizeof s);
    return s;
}

// Applies keep-alive, a 64 KiB receive buffer, an abortive linger and TCP_NODELAY in that order. A
// failed option is only logged and the remaining options are still tried. O_NONBLOCK is added
// last, only when asked, keeping the socket's other status flags.
void SetSocketOption(bool bNonBlock, int s) {
    int on = 1;
    int r = setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (r == 0) NetLog("[SetSocketOption]: set socket:%d Keep live ok:%d!\n", s, on);
    else NetLog("[SetSocketOption]: set socket:%d Keep live error:%d!\n", s, errno);
    int rcv = 65536;
    r = setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    if (r == 0) NetLog("[SetSocketOption]: set socket:%d recv buffer ok,size:%d!\n", s, rcv);
    else NetLog("[SetSocketOption]: set socket:%d recv buffer error:%d!\n", s, errno);
    linger lg{1, 0};  // closing resets the connection at once
    // With l_onoff 1 and l_linger 0, close discards unsent data instead of waiting for it to
    // drain.
    r = setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (r == 0) NetLog("[SetSocketOption]: set socket:%d LINGER(%d,%d) ok! \n", s, lg.l_onoff, lg.l_linger);
    else NetLog("[SetSocketOption]: set socket:%d LINGER error:%d!\n", s, errno);
    r = setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (r == 0) NetLog("[SetSocketOption]: set socket:%d nodelay ok:%d!\n", s, on);
    else NetLog("[SetSocketOption]: set socket:%d nodelay error:%d!\n", s, errno);
    if (bNonBlock) fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
}

// Binds s to dwIpNet (network order) and wPort (host order, converted with htons). Only nMode 1
// also calls listen. Either failure returns -1 and leaves the socket open for the caller to close.
int BindListenSocket(u16 wPort, int s, u32 dwIpNet, int nMode) {
    NetLog("[BindListenSocket] Bind Sock:%d, IP:0x%x, Port:%d\n", s, dwIpNet, wPort);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = dwIpNet;
    a.sin_port = htons(wPort);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        NetLog("[BindListenSocket] fail to Bind Sock:%d, Port:%d, errno:%d\n", s, wPort, errno);
        return -1;
    }
    // The longest queue the kernel allows (its net.core.somaxconn caps it).
    // A full queue here does not refuse a connection, it drops its SYN, and
    // the client tries again only a second later: with 256, the connections
    // of a burst beyond the free descriptors overflowed it, and a client that
    // came while their SYNs were sent again waited over a second.
    if (nMode == 1 && listen(s, SOMAXCONN) != 0) {
        NetLog("[BindListenSocket] fail to Listen Sock:%d, Port:%d, errno:%d\n", s, wPort, errno);
        return -1;
    }
    return 0;
}

// Hex or text dump of one buffer, gated by netdataon. byMode 0 prints the bytes as text; any other
// mode prints hex rows of 16 bytes, each prefixed by its offset. The length shown, and the span
// the hex dump covers, is dwLen modulo 65536: 70000 bytes show as 4464 and only the first 4464 are
// dumped.
void DumpData(bool bRecv, u8 byMode, const u8* p, u32 dwLen) {
    if (!g_bNetData) return;
    const char* dir = bRecv ? "Recv" : "Send";
    u32 len16 = dwLen % 65536;
    if (byMode == 0) {
        char buf[5120];
        // The text copy is capped at 5119 bytes so the terminator always fits. A zero byte inside
        // the data ends the printed text early.
        u32 n = dwLen < sizeof buf - 1 ? dwLen : static_cast<u32>(sizeof buf - 1);
        std::memcpy(buf, p, n);
        buf[n] = 0;
        ZepPrintf(TRUE, TRUE, "==================== %s Net Txt Msg (Len:%d) ====================\n%s", dir,
                  static_cast<int>(len16), buf);
    } else {
        ZepPrintf(TRUE, TRUE, "==================== %s Net Bin Msg (Len:%d) ====================\n%s", dir,
                  static_cast<int>(len16), "");
        for (u32 i = 0; i < len16; ++i) {
            if (i % 16 == 0) ZepPrintf(TRUE, FALSE, "0x%.2X: ", i);
            ZepPrintf(TRUE, FALSE, "%.2X ", p[i]);
            if (i % 16 == 15) ZepPrintf(TRUE, FALSE, "\n");
        }
    }
    ZepPrintf(TRUE, TRUE, "============================================================\n");
}

}  // namespace duvuv

using namespace duvuv;

// ---- net ids -------------------------------------------------------------

u32 CNetIdSet::Alloc() {
    // Ids run from 1 to DUVUV_MAX_NETID and 0 is never handed out; the event loop reserves 0 for
    // its internal handles. The search starts after the last id given, so a freed id is not reused
    // at once. Example with a maximum of 5, m_dwNext 5 and ids 5 and 1 taken: 5 is taken, the
    // search wraps to 1 (taken), then 2 is free, so it returns 2 and m_dwNext becomes 3.
    if (m_dwNext == 0 || m_dwNext > DUVUV_MAX_NETID) m_dwNext = 1;
    const u32 start = m_dwNext;
    u32 id = start;
    do {
        if (!m_setIds.count(id)) {
            m_setIds.insert(id);
            m_dwNext = id + 1;
            return id;
        }
        // Wraps from the top id back to 1, never to 0.
        id = id >= DUVUV_MAX_NETID ? 1 : id + 1;
    } while (id != start);
    // A full circle found no free id, so 0 means the id space is exhausted.
    return 0;
}

// ---- event set -----------------------------------------------------------

namespace {
// Read interest also asks for EPOLLRDHUP, so a peer's half-close wakes the loop as a readable
// event.
u32 EpollBits(u8 byInterest) {
    u32 ev = 0;
    if (byInterest & CIoEvent::EV_READ) ev |= EPOLLIN | EPOLLRDHUP;
    if (byInterest & CIoEvent::EV_WRITE) ev |= EPOLLOUT;
    return ev;
}
}  // namespace

// m_vReady gets one entry per slot, so a single wait reports at most dwSlots events, the same
// bound AddHandle puts on registrations.
BOOL32 CIoEvent::Init(u32 dwSlots) {
    m_epfd.Reset(epoll_create1(EPOLL_CLOEXEC));
    if (!m_epfd.Valid()) return FALSE;
    m_cLock.CreateSem();
    m_dwSlots = dwSlots;
    m_vReady.resize(dwSlots);
    return TRUE;
}

// Packs the net id into the high 32 bits of the event data and the descriptor into the low 32.
// Example: id 7 with socket 12 gives 0x000000070000000C. GetEventHandle unpacks both, so the loop
// can check that the descriptor still belongs to that id. When all slots are used it fails with
// ENOSPC and epoll is not touched.
BOOL32 CIoEvent::AddHandle(int hSock, u32 dwNetId, u8 byInterest) {
    CSemLockGuard g(m_cLock, "CIoEvent::AddHandle");
    if (m_dwUsed >= m_dwSlots) {
        errno = ENOSPC;
        return FALSE;
    }
    epoll_event ev{};
    ev.events = EpollBits(byInterest);
    ev.data.u64 = (static_cast<u64>(dwNetId) << 32) | static_cast<u32>(hSock);
    // On an epoll_ctl failure errno is left from that call and nothing is counted.
    if (epoll_ctl(m_epfd.Get(), EPOLL_CTL_ADD, hSock, &ev) != 0) return FALSE;
    m_setSocks.insert(hSock);
    ++m_dwUsed;
    return TRUE;
}

// EPOLL_CTL_MOD replaces the event data as well as the mask, so the id and descriptor are packed
// again.
BOOL32 CIoEvent::ModHandle(int hSock, u32 dwNetId, u8 byInterest) {
    CSemLockGuard g(m_cLock, "CIoEvent::ModHandle");
    epoll_event ev{};
    ev.events = EpollBits(byInterest);
    ev.data.u64 = (static_cast<u64>(dwNetId) << 32) | static_cast<u32>(hSock);
    return epoll_ctl(m_epfd.Get(), EPOLL_CTL_MOD, hSock, &ev) == 0;
}

// Only a socket that AddHandle recorded is removed and uncounted. An unknown or already removed
// socket returns FALSE without an epoll call, so m_dwUsed cannot be decremented twice.
BOOL32 CIoEvent::DelHandle(int hSock) {
    CSemLockGuard g(m_cLock, "CIoEvent::DelHandle");
    if (!m_setSocks.erase(hSock)) return FALSE;
    --m_dwUsed;
    epoll_ctl(m_epfd.Get(), EPOLL_CTL_DEL, hSock, nullptr);
    return TRUE;
}

int CIoEvent::WaitForEvent(int nTimeoutMs) {
    int n = epoll_wait(m_epfd.Get(), m_vReady.data(), static_cast<int>(m_vReady.size()), nTimeoutMs);
    // An interrupted wait counts as zero events rather than an error.
    if (n < 0 && errno == EINTR) n = 0;
    // On any error no stale events from an earlier wait are reported, because m_nReady becomes 0.
    m_nReady = n < 0 ? 0 : n;
    return n;
}

// *pPos is the caller's cursor into the events of the last wait. Each call yields one event and
// advances it; FALSE means all events have been read.
BOOL32 CIoEvent::GetEventHandle(u32* pPos, int* phSock, u32* pdwNetId, u8* pbyFlags) {
    if (static_cast<int>(*pPos) >= m_nReady) return FALSE;
    const epoll_event& e = m_vReady[*pPos];
    *phSock = static_cast<int>(static_cast<u32>(e.data.u64));
    *pdwNetId = static_cast<u32>(e.data.u64 >> 32);
    u8 f = 0;
    if (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) f |= EV_READ;  // a read reports the error
    if (e.events & EPOLLOUT) f |= EV_WRITE;
    // Hang-up or error is flagged in addition to EV_READ, so the handler both reads and sees the
    // failure.
    if (e.events & (EPOLLHUP | EPOLLERR)) f |= EV_ERROR;
    *pbyFlags = f;
    ++*pPos;
    return TRUE;
}

u32 CIoEvent::Used() {
    CSemLockGuard g(m_cLock, "CIoEvent::Used");
    return m_dwUsed;
}

// ---- the manager ---------------------------------------------------------

int CNetManager::Init() {
    // A second Init returns 1 without touching any state.
    if (m_bInit) {
        NetLog("[CNetManager][init] Aleardy Init,return\n");
        return 1;
    }
    // The lock wait is bounded by kLockWaitMs; the code continues whether or not the lock was
    // taken.
    CSemLockGuard g(m_cLock, "CNetManager::Init", kLockWaitMs);
    // The internal connection is a socket pair: only this process holds its
    // ends, so no other local user can reach the select thread through it.
    int sv[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        NetLog("[CNetManager][init] Fail to Create Inter Sock, Init fails, errno:%d\n", errno);
        return -1;
    }
    m_hInterRcv.Reset(sv[0]);
    plat::Fd snd(sv[1]);
    ZepPrintf(TRUE, FALSE, " InterRecvSock:%d InterSendSock:%d \n", m_hInterRcv.Get(), snd.Get());
    // The receiving end is non-blocking so HandleInterRcvSocks can drain it without stalling the
    // select thread.
    fcntl(m_hInterRcv.Get(), F_SETFL, fcntl(m_hInterRcv.Get(), F_GETFL) | O_NONBLOCK);
    if (!m_cIoEvent.Init(kIoSlots)) {
        NetLog("[CNetManager::DoSockThread] m_ioevent init failed  error: %d\n", errno);
        m_hInterRcv.Reset();
        return -3;
    }
    // Both ends are registered under net id 0, which CNetIdSet never hands out. Read interest on
    // the sending end lets the loop notice when that end fails or receives data.
    m_cIoEvent.AddHandle(m_hInterRcv.Get(), 0, CIoEvent::EV_READ);
    m_cIoEvent.AddHandle(snd.Get(), 0, CIoEvent::EV_READ);
    m_hInterSnd = std::move(snd);
    m_bInterSndUp = true;
    // The wake-up event is opened only once and kept across Stop, so a later Init reuses it.
    if (!m_cWake.Valid() && !m_cWake.Open()) {
        NetLog("[CNetManager][init] Fail to create the wake-up event, errno:%d\n", errno);
        return -3;
    }
    m_cIoEvent.AddHandle(m_cWake.Get(), 0, CIoEvent::EV_READ);
    // Set before the thread starts, so its loop does not find it false and exit at once.
    m_bRunning = true;
    m_pThread = plat::Thread::Start([this] { DoSockThread(); }, 0);
    if (!m_pThread) {
        m_bRunning = false;
        return -4;
    }
    // Only a fully successful Init marks the manager initialised. The failure codes are -1 for the
    // socket pair, -3 for the event set or wake-up event, and -4 for the thread.
    m_bInit = true;
    return 0;
}

// Does nothing without a running thread. After the flag is cleared and the wake-up is signalled,
// the thread finishes its current pass and runs its cleanup. The wait is capped at 10 s; on
// timeout the failure is logged and the thread handle is dropped anyway.
void CNetManager::Stop() {
    if (!m_pThread) return;
    m_bRunning = false;
    m_cWake.Signal();  // the thread sees it at once
    if (!m_pThread->WaitExit(10000)) ZepPrintf(TRUE, TRUE, "[CNetManager][UnInit] select thread did not stop\n");
    m_pThread.reset();
    m_bInit = false;
}

// The counters are the values UpdateStats last recorded on the select thread. Only the queue
// length is read live, under the queue lock.
TDuvUvStats CNetManager::Stats() {
    TDuvUvStats s;
    s.dwListeners = m_dwStatListeners;
    s.dwCarriers = m_dwStatCarriers;
    s.dwNetIds = m_dwStatIds;
    s.dwConnectors = m_dwStatConnectors;
    s.dwUdpEndpoints = m_dwStatUdp;
    s.dwRefusedPeers = m_dwStatRefused;
    s.dwAcceptPauses = m_dwStatPauses;
    CSemLockGuard g(m_cQueueLock, "CNetManager::Stats");
    s.dwQueuedRequests = static_cast<u32>(m_dqMsg.size());
    return s;
}

void CNetManager::UpdateStats() {
    m_dwStatListeners = static_cast<u32>(m_mapAcceptor.size());
    m_dwStatCarriers = static_cast<u32>(m_mapCarrier.size());
    m_dwStatIds = static_cast<u32>(m_cNetIds.Size());
    m_dwStatConnectors = static_cast<u32>(m_mapConnector.size());
    m_dwStatUdp = static_cast<u32>(m_mapUdp.size());
}

BOOL32 CNetManager::ConnectInterSock() {
    // The pair is made by Init; once its sending end is gone (the select
    // thread saw it fail) no request can be posted any more.
    return m_bInterSndUp.load(std::memory_order_acquire) ? TRUE : FALSE;
}

// Returns -1 once the sending end is gone. Otherwise the request is moved into the queue and 0 is
// returned, which means queued, not yet served.
int CNetManager::Post(TDuvUvMsg&& msg) {
    if (!ConnectInterSock()) return -1;
    bool wasEmpty;
    {
        CSemLockGuard g(m_cQueueLock, "CNetManager::Post");
        wasEmpty = m_dqMsg.empty();
        m_dqMsg.push_back(std::move(msg));
    }
    // A queue that already held requests is served without a new signal:
    // the select thread only sleeps after it found the queue empty.
    if (wasEmpty) m_cWake.Signal();
    return 0;
}

// Each pass waits, dispatches every ready event, checks connect timeouts, resumes paused
// listeners, and then serves up to ten queued requests. All socket maps are touched only from this
// thread.
void CNetManager::DoSockThread() {
    NetLog("[CNetManager::DoSockThread] Start Listen...\n");
    while (m_bRunning) {
        // Asleep until there is work; a pass that left requests queued (each
        // pass serves up to ten) looks again at once.
        int n = m_cIoEvent.WaitForEvent(QueueEmpty() ? NextWaitMs() : 0);
        // A failed wait is logged and the loop retries on the next pass.
        if (n < 0) {
            NetLog("epoll_wait event count < 0, error: %d, continue!\n", errno);
            continue;
        }
        u32 pos = 0;
        int sock;
        u32 id;
        u8 flags;
        while (m_cIoEvent.GetEventHandle(&pos, &sock, &id, &flags)) {
            // Id 0 marks the wake-up event and the two ends of the internal socket pair.
            if (id == 0) {
                if (sock == m_cWake.Get()) m_cWake.Drain();  // the queue is read below
                else if (sock == m_hInterRcv.Get()) HandleInterRcvSocks();
                else HandleInterSndSocks(sock);
                continue;
            }
            // An event is handled only when both its id and its descriptor match a registered
            // socket. The acceptor, carrier, connector and UDP maps are tried in that order.
            auto a = m_mapAcceptor.find(id);
            if (a != m_mapAcceptor.end() && a->second.hSock.Get() == sock) {
                CheckAppListenSocks(id);
                continue;
            }
            auto c = m_mapCarrier.find(id);
            if (c != m_mapCarrier.end() && c->second.hSock.Get() == sock) {
                CheckAppRecvSocks(id, flags);
                continue;
            }
            auto k = m_mapConnector.find(id);
            if (k != m_mapConnector.end() && k->second.hSock.Get() == sock) {
                CheckAppCnnctSocks(id, flags);
                continue;
            }
            auto u = m_mapUdp.find(id);
            if (u != m_mapUdp.end() && u->second.hSock.Get() == sock) {
                CheckAppUdpListenSocks(id, flags);
                continue;
            }
            // Its owner closed it earlier in this pass; the descriptor number
            // may already belong to a new socket, so it is left alone.
            NetLog("[MsgRecvThread] socket:%d NetId:%d fail to handle Message!\n", sock, id);
        }
        CheckConnectTimeouts();
        ResumeListeners();
        ReadQueueMsg();
    }
    // Everything still open is closed without callbacks: the applications
    // are going away.
    m_mapConnector.clear();
    m_mapUdp.clear();
    m_mapCarrier.clear();
    m_mapAcceptor.clear();
    m_hInterRcv.Reset();
    // The wake-up event leaves the event set but stays open, so Init can reuse it.
    m_cIoEvent.DelHandle(m_cWake.Get());
    // m_cLock is shared with HandleInterSndSocks and PrintStateList. Once m_bInterSndUp is false,
    // ConnectInterSock fails and Post refuses new requests.
    CSemLockGuard g(m_cLock, "DoSockThread exit");
    m_bInterSndUp = false;
    m_hInterSnd.Reset();
    UpdateStats();
}

// Byte 1 serves a batch of the queue and byte 3 prints the state list; other bytes are ignored. A
// closed pair or a hard error removes the receiving end, and after that only the wake-up event
// brings requests in.
void CNetManager::HandleInterRcvSocks() {
    // Several wake-up bytes are read at once; each one still serves up to
    // ten requests.
    u8 buf[64];
    ssize_t n = recv(m_hInterRcv.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == 1) ReadQueueMsg();
            else if (buf[i] == 3) PrintStateList();
        }
        return;
    }
    if (n < 0 && WouldBlock(errno)) return;
    NetLog("[CNetManager][HandleInterRcvSocks] fail to recv inter sock, errno:%d\n", n < 0 ? errno : 0);
    m_cIoEvent.DelHandle(m_hInterRcv.Get());
    m_hInterRcv.Reset();
}

// Returns when the lock is not taken in time or hSock is no longer the current sending end. Any
// data, end of stream or hard error on the sending end removes it, and from then on Post fails.
void CNetManager::HandleInterSndSocks(int hSock) {
    CSemLockGuard g(m_cLock, "HandleInterSndSocks", kLockWaitMs);
    if (!g.IsLocked() || hSock != m_hInterSnd.Get()) return;
    char buf[512];
    ssize_t n = recv(hSock, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && WouldBlock(errno)) return;
    if (n < 0) NetLog("[CNetManager][HandleInterSndSocks] socket: %d error, disconnect!\n", hSock);
    NetLog("[CNetManager][HandleInterSndSocks] socket: %d msg > 0, disconnect!\n", hSock);
    m_cIoEvent.DelHandle(hSock);
    m_bInterSndUp = false;
    m_hInterSnd.Reset();
}

bool CNetManager::QueueEmpty() {
    CSemLockGuard g(m_cQueueLock, "CNetManager::QueueEmpty");
    return m_dqMsg.empty();
}

// The batch is moved out under the queue lock and the handlers then run without it, so other
// threads can keep posting meanwhile.
void CNetManager::ReadQueueMsg() {
    // Up to ten requests, taken from the queue under one lock.
    TDuvUvMsg batch[10];
    size_t count = 0;
    {
        CSemLockGuard g(m_cQueueLock, "ReadQueueMsg");
        while (count < 10 && !m_dqMsg.empty()) {
            batch[count++] = std::move(m_dqMsg.front());
            m_dqMsg.pop_front();
        }
    }
    for (size_t i = 0; i < count; ++i) {
        TDuvUvMsg& msg = batch[i];
        // Narrows the parameters to 32 bits for the log lines only.
        auto w = [&](int k) { return static_cast<u32>(msg.aqwParam[k]); };
        NetLog("[CNetManager][ReadQueueMsg] NetId:%d, Msg:%d, Param[%u--%u--%u--%u--%u--%u]\n", msg.dwNetId, msg.wType,
               w(0), w(1), w(2), w(3), w(4), w(5));
        switch (msg.wType) {
            case DUVUV_MSG_TYPE_ADD_LISTEN: HandleAddListenEvent(msg); break;
            case DUVUV_MSG_TYPE_DEL_LISTEN:
                NetLog("[CNetManager][业务主动删除][HandleDelListenEvent] NetId:%d, Msg:%d, Param[%u--%u--%u--%u--%u--%u]\n",
                       msg.dwNetId, msg.wType, w(0), w(1), w(2), w(3), w(4), w(5));
                HandleDelListenEvent(msg.dwNetId);
                break;
            case DUVUV_MSG_TYPE_DISCONNECT:
                NetLog("[CNetManager][DUVUV_MSG_TYPE_DISCONNECT][上层业务主动断链] NetId:%d, Msg:%d, Param[%u--%u--%u--%u--%u--%u]\n",
                       msg.dwNetId, msg.wType, w(0), w(1), w(2), w(3), w(4), w(5));
                NetLog("[CNetManager][HandleDisconnectEvent] NetId:%d\n", msg.dwNetId);
                // Parameter 1 comes from DuvUVDelNetIdAfterSend. An unknown id is ignored there,
                // while any other value closes the carrier at once through ClearCarrierInfo.
                if (msg.aqwParam[0] == 1) {
                    auto c = m_mapCarrier.find(msg.dwNetId);
                    if (c != m_mapCarrier.end()) {
                        c->second.bCloseAfterSend = true;
                        SendBufferMsg(msg.dwNetId, nullptr, 0);  // closes once the queue is out
                    }
                } else {
                    ClearCarrierInfo(msg.dwNetId);
                }
                break;
            case DUVUV_MSG_TYPE_SEND: HandleSendOutMsgEvent(msg); break;
            case DUVUV_MSG_TYPE_ADD_CONNECT: HandleAddConnectEvent(msg); break;
            case DUVUV_MSG_TYPE_ADD_UDP_LISTEN: HandleAddUdpListenEvent(msg); break;
            case DUVUV_MSG_TYPE_DEL_UDP_LISTEN: HandleDelUdpListenEvent(msg.dwNetId); break;
            case DUVUV_MSG_TYPE_SEND_UDP: HandleSendUdpOutMsgEvent(msg); break;
            case DUVUV_MSG_TYPE_DEL_APP:
                HandleDelApp(static_cast<i64>(msg.aqwParam[0]));
                // The semaphore is given only after the app's sockets are removed, which wakes
                // DuvUVDelApp.
                if (msg.pDone) msg.pDone->Give();
                break;
            default:
                NetLog("[CNetManager][ReadQueueMsg] drop unknown msg, Type:%d\n", msg.wType);
                break;
        }
    }
}

// The socket leaves the event set before it is closed, because the descriptor number may be reused
// by a new socket. Release leaves the Fd invalid, so a second call returns early.
void CNetManager::CloseSocket(plat::Fd& s) {
    if (!s.Valid()) return;
    m_cIoEvent.DelHandle(s.Get());
    if (close(s.Release()) != 0) NetLog("[CNetManager][CloseSocket] SockClose Fail! errno:%d \n", errno);
}

// Ids are gathered first and removed afterwards, because the clearing calls change the map being
// iterated. Acceptors are erased in place through the iterator that erase returns, and their net
// ids go back to the set.
void CNetManager::HandleDelApp(i64 llAppId) {
    std::vector<u32> ids;
    for (auto& [id, c] : m_mapCarrier)
        if (c.llAppId == llAppId) ids.push_back(id);
    for (u32 id : ids) ClearCarrierInfo(id);
    ids.clear();
    for (auto& [id, k] : m_mapConnector)
        if (k.llAppId == llAppId) ids.push_back(id);
    for (u32 id : ids) GiveUpConnector(id);
    ids.clear();
    for (auto& [id, u] : m_mapUdp)
        if (u.llAppId == llAppId) ids.push_back(id);
    for (u32 id : ids) ClearUdpListenInfo(id);
    for (auto it = m_mapAcceptor.begin(); it != m_mapAcceptor.end();) {
        if (it->second.llAppId == llAppId) {
            NetLog("[CNetManager][HandleDelListenEvent] NetId:%d\n", it->first);
            CloseSocket(it->second.hSock);
            m_cNetIds.Free(it->first);
            it = m_mapAcceptor.erase(it);
        } else {
            ++it;
        }
    }
    UpdateStats();
}

// Runs on the select thread when a byte 3 arrives. m_cLock is held only while the internal socket
// pair is printed.
void CNetManager::PrintStateList() {
    ZepPrintf(TRUE, FALSE, "\n================ DuvUV Libary List ========================\n");
    ZepPrintf(TRUE, FALSE, "============ DuvUV Init Status:%d\n", m_bInit ? 1 : 0);
    {
        CSemLockGuard g(m_cLock, "PrintStateList", kLockWaitMs);
        ZepPrintf(TRUE, FALSE, "============ Internal Recv Sock:%d, Send Sock:%d\n", m_hInterRcv.Get(),
                  m_hInterSnd.Get());
    }
    ZepPrintf(TRUE, FALSE, "============ DropParam CheckMode:%d, SafeQuesize:%d, WarnQuesize:%d, FatalQuesize:%d\n",
              m_dwCheckMode, m_dwSafeQue, m_dwWarnQue, m_dwFatalQue);
    ZepPrintf(TRUE, FALSE, "============ DuvUV TCPAccept MAP SIZE [%d]  ============\n",
              static_cast<int>(m_mapAcceptor.size()));
    int i = 0;
    for (auto& [id, a] : m_mapAcceptor)
        ZepPrintf(TRUE, FALSE, "[%d] NetId:%d, Sock:%d, AppId:%d, IP:%s, Port:%d, MaxNum:%d, CurNum:%d\n", i++, id,
                  a.hSock.Get(), static_cast<int>(a.llAppId), IpText(a.dwBindIp).c_str(), a.wPort, a.nMaxConn,
                  a.nCurConn);
    ZepPrintf(TRUE, FALSE, "============ DuvUV TCPCarrier MAP SIZE [%d]  ============\n",
              static_cast<int>(m_mapCarrier.size()));
    i = 0;
    for (auto& [id, c] : m_mapCarrier)
        ZepPrintf(TRUE, FALSE, "[%d] NetId:%d, Sock:%d, ListenId:%d, [%s:%d--%s:%d]\n", i++, id, c.hSock.Get(),
                  c.dwListenId, IpText(c.dwLocalIp).c_str(), c.wLocalPort, IpText(c.dwRemoteIp).c_str(), c.wRemotePort);
    ZepPrintf(TRUE, FALSE, "============ UniqueId SET SIZE [%d] ============\n", static_cast<int>(m_cNetIds.Size()));
    i = 0;
    for (u32 id : m_cNetIds.Ids()) {
        if (i % 16 == 0) ZepPrintf(TRUE, FALSE, "[%d] ", i);
        ZepPrintf(TRUE, FALSE, "%d  ", id);
        ++i;
    }
    ZepPrintf(TRUE, FALSE, "===================================================\n\n");
}

// ---- flat calls ----------------------------------------------------------

namespace {
// The process's one manager; posting calls share it, Init and UnInit own it.
std::shared_mutex g_mgrMutex;  // guards g_pManager
// Shared-locked by every posting call and exclusively locked by DuvUVInit and DuvUVUnInit.
std::unique_ptr<CNetManager> g_pManager;
}  // namespace

namespace {
bool g_bDuvStartedZep = false;  // under g_mgrMutex: Init started the platform, UnInit stops it
}  // namespace

// Returns 1 when a manager already exists. The platform is started only if nobody else has started
// it, and that is remembered for DuvUVUnInit.
int DuvUVInit() {
    std::unique_lock lk(g_mgrMutex);
    if (g_pManager) return 1;
    if (!ZepIsInitialized()) g_bDuvStartedZep = ZepInit(FALSE, 2500) != FALSE;
    auto m = std::make_unique<CNetManager>();
    int r = m->Init();
    // Example: an Init result of -3 is returned as -3, while Init's 1 becomes -1. On any failure
    // the new manager is destroyed without being stored.
    if (r != 0) return r < 0 ? r : -1;
    g_pManager = std::move(m);
    return 0;
}

// Always returns 1.
int DuvUVUnInit() {
    {
        // Stop the thread first without the exclusive lock: its callbacks
        // may still post.
        std::shared_lock lk(g_mgrMutex);
        if (!g_pManager) return 1;
        g_pManager->Stop();
    }
    // The exclusive lock waits until every call holding the shared lock has finished, and only
    // then is the manager destroyed.
    std::unique_lock lk(g_mgrMutex);
    g_pManager.reset();
    if (g_bDuvStartedZep) {
        g_bDuvStartedZep = false;
        ZepQuit();
    }
    return 1;
}

BOOL32 DuvUVIsInit() {
    std::shared_lock lk(g_mgrMutex);
    return g_pManager != nullptr;
}

TDuvUvStats DuvUVGetStats() {
    std::shared_lock lk(g_mgrMutex);
    return g_pManager ? g_pManager->Stats() : TDuvUvStats();
}

// Checks the three required callbacks and a dotted IPv4 bind address before looking at the
// manager. The callbacks are copied into the message, so the caller's struct need not outlive the
// call. A return of 0 means the request was queued.
int DuvUVAddListener(const TDuvUvCallbacks* pCallbacks, i64 llAppId, u8 byDumpMode, const TDuvUvListenParam& param) {
    if (!pCallbacks || !pCallbacks->pfListen || !pCallbacks->pfAccept || !pCallbacks->pfTcpRecv) {
        ZepPrintf(TRUE, TRUE, "[DuvUVAddListener] Param fail!\n");
        return -1;
    }
    in_addr ip{};
    if (!param.szBindIp || inet_pton(AF_INET, param.szBindIp, &ip) != 1) {
        ZepPrintf(TRUE, TRUE, "[DuvUVAddListener] Param fail!\n");
        return -1;
    }
    std::shared_lock lk(g_mgrMutex);
    if (!g_pManager) return -1;
    if (!g_pManager->ConnectInterSock()) {
        ZepPrintf(TRUE, TRUE, "[CNetManager][AddListener] ConnectInterSock == FALSE fail!\n");
        return -1;
    }
    TDuvUvMsg msg;
    msg.wType = DUVUV_MSG_TYPE_ADD_LISTEN;
    msg.aqwParam[0] = static_cast<u64>(llAppId);
    msg.aqwParam[1] = ip.s_addr;
    msg.aqwParam[2] = param.wPort;
    // The connection limit travels as its 32-bit pattern: -1 becomes 0xFFFFFFFF in the slot.
    msg.aqwParam[3] = static_cast<u64>(static_cast<u32>(param.nMaxConn));
    msg.pCallbacks = std::make_unique<TDuvUvCallbacks>(*pCallbacks);
    msg.aqwParam[5] = byDumpMode;
    msg.aqwParam[6] = param.bOwnUserOnly ? 1 : 0;
    return g_pManager->Post(std::move(msg));
}

int DuvUVPostRequest(TDuvUvMsg&& msg) {
    std::shared_lock lk(g_mgrMutex);
    if (!g_pManager) return -1;
    return g_pManager->Post(std::move(msg));
}

namespace {
// Builds a request carrying only a type, a net id and the first parameter, and posts it through
// the shared-locked path.
int PostSimple(u16 wType, u32 dwNetId, u64 qwParam0) {
    TDuvUvMsg msg;
    msg.wType = wType;
    msg.dwNetId = dwNetId;
    msg.aqwParam[0] = qwParam0;
    return DuvUVPostRequest(std::move(msg));
}
}  // namespace

int DuvUVDelListener(u32 dwNetId) { return PostSimple(DUVUV_MSG_TYPE_DEL_LISTEN, dwNetId, 0); }
int DuvUVDelNetId(u32 dwNetId) { return PostSimple(DUVUV_MSG_TYPE_DISCONNECT, dwNetId, 0); }
// Parameter 1 selects close-after-send in ReadQueueMsg.
int DuvUVDelNetIdAfterSend(u32 dwNetId) { return PostSimple(DUVUV_MSG_TYPE_DISCONNECT, dwNetId, 1); }

// Waits for the select thread to remove the app. The shared lock is released before waiting, so
// DuvUVUnInit is not blocked meanwhile. The semaphore is shared with the message, so a Give after
// this call has timed out still touches live memory. After a timeout (-1) the removal may still
// happen later.
int DuvUVDelApp(i64 llAppId) {
    auto done = std::make_shared<plat::Semaphore>(0, 1);
    {
        std::shared_lock lk(g_mgrMutex);
        if (!g_pManager) return -1;
        TDuvUvMsg msg;
        msg.wType = DUVUV_MSG_TYPE_DEL_APP;
        msg.aqwParam[0] = static_cast<u64>(llAppId);
        msg.pDone = done;
        if (g_pManager->Post(std::move(msg)) != 0) return -1;
    }
    if (!done->TakeFor(10000)) {
        ZepPrintf(TRUE, TRUE, "[DuvUVDelApp] AppId:%lld not removed within 10000 ms\n", static_cast<long long>(llAppId));
        return -1;
    }
    return 0;
}

// ---- debug commands ------------------------------------------------------

int netiover() {
    ZepPrintf(TRUE, FALSE, "%s Version: %s (Compile Time: %s, %s)\r\n", "\"RovArAro\"", "\"V1R1\"", __TIME__, __DATE__);
    return 0;
}
// netlogon through netdataoff only flip the two logging switches and return 0.
int netlogon() { g_bNetLog = true; return 0; }
int netlogoff() { g_bNetLog = false; return 0; }
int netdataon() { g_bNetData = true; return 0; }
int netdataoff() { g_bNetData = false; return 0; }
int netiolist() { return 0; }
// Prints the help table line by line.
int netiohelp() {
    static const char* const lines[] = {
        "\t===================DuvUV帮助命令====================\n",
        "\tnetiohelp                       => duvuv帮助命令\n",
        "\tnetiover                        => netiover版本信息\n",
        "\tnetlogon                        => 打开duvuv日志打印\n",
        "\tnetlogoff                       => 关闭duvuv日志打印\n",
        "\tnetiolist                       => 打印net状态列表\n",
        "\tnetdataon                       => 打开duvuv数据打印\n",
        "\tnetdataoff                      => 关闭duvuv数据打印\n",
    };
    for (const char* l : lines) ZepPrintf(TRUE, FALSE, "%s", l);
    return 0;
}
