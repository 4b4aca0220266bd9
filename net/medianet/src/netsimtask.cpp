// Socket listings and the UDP simulation tasks of the console (test aids:
// each task starts once per process and runs until the process ends). The
// debug shell that calls them listens on loopback and admits only its own
// user or a login.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "medianet/mediasnd.h"
#include "medianet/netlog.h"
#include "medianet/netsettings.h"
#include "medianet/rtpwire.h"
#include "netinternal.h"
#include "platform/fd.h"
#include "zep/zeplog.h"
#include "zep/zepos.h"

using medianet::Net;
using medianet::TMedianet;

namespace {

constexpr u16 kSimUdpPort = 20599;
constexpr u16 kSimRawPort = 20600;
constexpr u32 kSimMaxLen = 8192;
// Largest receive buffer tried, 80 MiB. The send figure is 40 MiB and the default 64000 bytes, and
// printsock reports all three.
constexpr int kMaxRcvBuf = 83886080;
constexpr int kMaxSndBuf = 41943040;
constexpr int kDefaultBuf = 64000;

// The simulation tasks' settings and counters, written by the commands and
// the tasks on any thread.
struct TSim {
    std::mutex startLock;  // guards rcvTask, sndTask
    ZepTaskPtr rcvTask, sndTask;
    // Counters and settings are atomics, so the console commands and the tasks read and write them
    // without the start lock.
    std::atomic<int> nRcvPort{0}, nRcvNum{0};
    std::atomic<int> nSndLeft{0}, nSndLen{4}, nSndRaw{0}, nSndPort{0}, nSndNum{0};
    std::atomic<u32> dwSndAddr{0};  // network order
};

TSim& Sim() {
    static TSim s;
    return s;
}

// The spare socket of sendaddsock/senddelsock: port 0, no address.
CVxvSocket& SpareSocket() {
    static CVxvSocket s;
    return s;
}

void NewRcvTaskProc(ZepParam) {
    TSim& s = Sim();
    plat::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port comes from nRcvPort when the task starts, and the socket binds every local address;
    // a later startrcvtask does not move it.
    sa.sin_port = htons(static_cast<u16>(s.nRcvPort.load()));
    if (fd.Get() < 0 || ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ZepPrintf(TRUE, FALSE, "[NewRcvTaskProc] CreateSocket Error  \n");
        return;
    }
    // Halves from 80 MiB until the kernel accepts a size: 83886080, 41943040 and so on down to
    // 81920, the last value not below 64000. If none is accepted the socket keeps its default.
    for (int size = kMaxRcvBuf; size >= kDefaultBuf; size /= 2)
        if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) break;
    std::unique_ptr<u8[]> buf(new (std::nothrow) u8[medianet::RCV_MAX_DATAGRAM]);
    if (!buf) {
        ZepPrintf(TRUE, FALSE, "[medianet]NewRcvTaskProc new pbuf fail ####2 \n");
        return;
    }
    for (;;) {
        // Receive errors are retried at once. The loop never ends, so the socket stays open for
        // the life of the process.
        const ssize_t n = ::recv(fd.Get(), buf.get(), medianet::RCV_MAX_DATAGRAM, 0);
        if (n < 0) continue;
        ++s.nRcvNum;
        MedianetLevelLine(10, "[NewRcvTaskProc] received %d bytes, count %d\n", static_cast<int>(n), s.nRcvNum.load());
    }
}

// The first local address that is not loopback (network order), else 0.
u32 FirstLocalAddr() {
    u32 addrs[16];
    const u16 n = ZepAddrListGet(addrs, 16);
    for (u16 i = 0; i < n; ++i)
        if ((ntohl(addrs[i]) >> 24) != 127) return addrs[i];
    return 0;
}

void NewSndTaskProc(ZepParam) {
    TSim& s = Sim();
    plat::Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kSimUdpPort);
    // The UDP socket binds port 20599 on every address. A failed socket or bind is not reported
    // here; the send then fails and is logged.
    if (udp.Get() >= 0) ::bind(udp.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    plat::Fd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    const int one = 1;
    // IP_HDRINCL makes the raw socket take the IP header from the buffer built below.
    if (raw.Get() >= 0) ::setsockopt(raw.Get(), IPPROTO_IP, IP_HDRINCL, &one, sizeof one);
    u32 dwLocal = 0;
    ZepPrintf(TRUE, FALSE, "[CreateSocket] Set New LocalIP Start LocalSndIP=%d\n", static_cast<int>(dwLocal));
    dwLocal = FirstLocalAddr();
    ZepPrintf(TRUE, FALSE, "[CreateSocket] Set New LocalIP End -- LocalSndIP=%d\n", static_cast<int>(dwLocal));
    (void)kSimRawPort;  // the raw socket sends with its own header; its port is not bound
    std::unique_ptr<u8[]> data(new (std::nothrow) u8[kSimMaxLen + 16]());
    if (!data) return;
    // The payload starts with the sent count at task start, in host byte order, and the rest stays
    // zero.
    const int nStart = s.nSndNum;
    std::memcpy(data.get(), &nStart, 4);
    // Room for a 20-byte IPv4 header, an 8-byte UDP header and the largest payload.
    u8 pack[28 + kSimMaxLen];
    for (;;) {
        // With nothing queued the task sleeps for a second and checks again.
        if (s.nSndLeft <= 0) {
            ZepDelay(1000);
            continue;
        }
        --s.nSndLeft;
        // Length, target and port are read for each packet, so a startsndtask call while the task
        // runs takes effect on the next send.
        const u32 len = static_cast<u32>(s.nSndLen.load());
        const u32 dst = s.dwSndAddr;
        const u16 port = static_cast<u16>(s.nSndPort.load());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = dst;
        to.sin_port = htons(port);
        ssize_t sent;
        if (s.nSndRaw) {
            const TMedianetSettings& set = MedianetSettings();
            const u32 total = 28 + len;
            std::memset(pack, 0, 28);
            // Version 4 with a five-word header. The TOS byte comes from the audio setting and the
            // TTL from the settings table.
            pack[0] = 0x45;
            pack[1] = set.byAudTos;
            // Total length is the 28 header bytes plus the payload, so a 4-byte payload gives 32.
            // The UDP length at offset 24 is 8 plus the payload, here 12.
            RtpPut16(pack + 2, static_cast<u16>(total));
            pack[8] = set.byTTL;
            pack[9] = IPPROTO_UDP;
            std::memcpy(pack + 12, &dwLocal, 4);
            std::memcpy(pack + 16, &dst, 4);
            RtpPut16(pack + 20, kSimUdpPort);
            RtpPut16(pack + 22, port);
            RtpPut16(pack + 24, static_cast<u16>(8 + len));
            std::memcpy(pack + 28, data.get(), len);
            // The UDP checksum is filled only when the checksum setting is on; otherwise it stays
            // 0 from the memset.
            if (set.byChecksum) RtpPut16(pack + 26, VxvUdpChecksum(dwLocal, dst, pack + 20, 8 + len));
            sent = ::sendto(raw.Get(), pack, total, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            sent = ::sendto(udp.Get(), data.get(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        // Only a send that returns more than 0 bytes counts.
        if (sent > 0) {
            ++s.nSndNum;
        } else {
            ZepPrintf(TRUE, FALSE, "[NewSndTaskProc] SendData Err-- Raw=%d, dwDataLen=%d, DstIP=%d, DstPort=%d \n",
                      s.nSndRaw.load(), static_cast<int>(len), static_cast<int>(dst), port);
        }
        // One millisecond between packets paces the stream.
        ZepDelay(1);
    }
}

}  // namespace

// Both send a control message for the spare socket.
int sendaddsock() { return medianet::SendCtlMsg(&SpareSocket(), medianet::CTL_ADD); }
int senddelsock() { return medianet::SendCtlMsg(&SpareSocket(), medianet::CTL_DEL); }

int printsock() {
    TMedianet& n = Net();
    ZepPrintf(TRUE, FALSE, "FD_SETSIZE:%d\n", 1024);
    int ref;
    {
        std::lock_guard<std::mutex> lk(n.startLock);
        // The reference count is read under startLock.
        ref = n.g_nRefCount;
    }
    ZepPrintf(TRUE, FALSE, "tRecvDataTask status is g_nRefCount=%d \n", ref);
    ZepPrintf(TRUE, FALSE, "Prinf davEzodiZed Lib Valid Socket \n");
    ZepPrintf(TRUE, FALSE, "Max Rcv Socket BufSize:%d Bytes  \n", kMaxRcvBuf);
    ZepPrintf(TRUE, FALSE, "Max Snd Socket BufSize:%d Bytes  \n", kMaxSndBuf);
    ZepPrintf(TRUE, FALSE, "Default Rcv&Snd Socket BufSize:%d Bytes  \n", kDefaultBuf);
    // The receive sockets belong to the receive thread: only their count.
    ZepPrintf(TRUE, FALSE, "Valid Rcv Socket Total Num:%d   \n", static_cast<int>(n.dwRcvSockCount.load()));
    // Without the send-socket semaphore only the summary lines print.
    if (!n.g_hSndSockSem) return 0;
    ZepSemTake(n.g_hSndSockSem.get());
    ZepPrintf(TRUE, FALSE, "Valid Snd Socket Total Num:%d   \n", static_cast<int>(n.sndSockList.size()));
    ZepPrintf(TRUE, FALSE, "Valid Snd Socket List   \n");
    ZepPrintf(TRUE, FALSE, "SOCKET    IP    MultiIP    PROT    SndBufSize    RcvBufSize\n");
    for (const CVxvSocket* s : n.sndSockList)
        ZepPrintf(TRUE, FALSE, "%d     %x        %x        %d       %d       %d\n", s->Handle(), s->LocalAddr(),
                  s->MultiAddr(), s->Port(), s->SndBufSize(), s->RcvBufSize());
    ZepSemGive(n.g_hSndSockSem.get());
    return 0;
}

int mediasocketinfo() {
    TMedianet& n = Net();
    int nSnd = 0, nRcv = 0, nSndSock = 0;
    // Each list size is read under its own semaphore, one at a time, and all are printed
    // afterwards. A missing semaphore leaves that count at 0.
    if (n.g_hMediaSndSem) {
        ZepSemTake(n.g_hMediaSndSem.get());
        nSnd = static_cast<int>(n.mediaSndList.size());
        ZepSemGive(n.g_hMediaSndSem.get());
    }
    if (n.g_hMediaRcvSem) {
        ZepSemTake(n.g_hMediaRcvSem.get());
        nRcv = static_cast<int>(n.mediaRcvList.size());
        ZepSemGive(n.g_hMediaRcvSem.get());
    }
    if (n.g_hSndSockSem) {
        ZepSemTake(n.g_hSndSockSem.get());
        nSndSock = static_cast<int>(n.sndSockList.size());
        ZepSemGive(n.g_hSndSockSem.get());
    }
    ZepPrintf(TRUE, FALSE, "FD_SETSIZE:%d\n", 1024);
    ZepPrintf(TRUE, FALSE, "Cur Rcv object count:%d Total:%d\n", nRcv, static_cast<int>(MEDIA_LIST_MAX));
    ZepPrintf(TRUE, FALSE, "Cur Snd object count:%d Total:%d\n", nSnd, static_cast<int>(MEDIA_LIST_MAX));
    ZepPrintf(TRUE, FALSE, "Cur Rcv socket count:%d Total:%d\n", static_cast<int>(n.dwRcvSockCount.load()), 1);
    ZepPrintf(TRUE, FALSE, "Cur Snd socket count:%d Total:%d\n", nSndSock, 1);
    return 0;
}

int startrcvtask(int nPort) {
    TSim& s = Sim();
    std::lock_guard<std::mutex> lk(s.startLock);
    // Only the first successful start creates the task, and later calls leave the port unchanged.
    // A failed create leaves rcvTask empty, so the next call tries again.
    if (s.rcvTask) {
        ZepPrintf(TRUE, FALSE, " [startrcvtask]  tNewRcvTask is running...  \n");
        return 0;
    }
    s.nRcvPort = nPort;
    s.rcvTask.reset(ZepTaskCreate(NewRcvTaskProc, "tNewRcvTask", 10, 0x80000, 0, 0, nullptr));
    if (!s.rcvTask) ZepPrintf(TRUE, FALSE, " [startrcvtask] ZepTaskCreate tNewRcvTask Error...  \n");
    return 0;
}

int showrcvresult() {
    ZepPrintf(TRUE, FALSE, "[showrcvresult] Current Port:%d, Recived Packet Num:%d   \n", Sim().nRcvPort.load(),
              Sim().nRcvNum.load());
    return 0;
}

int startsndtask(int nCount, int nLen, int nRaw, int nPort, const char* szAddr) {
    TSim& s = Sim();
    // 0 (no address) means 127.0.0.1.
    const u32 a = szAddr ? inet_addr(szAddr) : 0;
    // inet_addr gives 0xFFFFFFFF for text it cannot parse, which also falls back to loopback, as
    // does 255.255.255.255.
    s.dwSndAddr = a == 0 || a == 0xFFFFFFFFu ? medianet::LOOPBACK_ADDR : a;
    s.nSndRaw = nRaw;
    s.nSndPort = nPort;
    // Lengths of 0 or less become 4, and longer ones are capped at 8192.
    s.nSndLen = nLen <= 0 ? 4 : std::min<int>(nLen, kSimMaxLen);
    // Counts add to what is still queued; negative counts add nothing.
    s.nSndLeft += nCount > 0 ? nCount : 0;
    // The settings above change even when the task is already running, which is how a second call
    // retargets it.
    std::lock_guard<std::mutex> lk(s.startLock);
    if (s.sndTask) {
        ZepPrintf(TRUE, FALSE, " [startsndtask]  tNewSndTask is running...  \n");
        return 0;
    }
    s.sndTask.reset(ZepTaskCreate(NewSndTaskProc, "tNewSndTask", 10, 0x80000, 0, 0, nullptr));
    if (!s.sndTask) ZepPrintf(TRUE, FALSE, " [startsndtask] ZepTaskCreate tNewSndTask Error...  \n");
    return 0;
}

int showsimresult() {
    TSim& s = Sim();
    ZepPrintf(TRUE, FALSE,
              "[showsimresult] Current RcvPort:%d, Current SndPort:%d, Received PackNum:%d, Sended PackNum:%d   \n",
              s.nRcvPort.load(), s.nSndPort.load(), s.nRcvNum.load(), s.nSndNum.load());
    return 0;
}
