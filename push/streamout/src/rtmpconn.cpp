#include "rtmpconn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <librtmp/amf.h>
#include <librtmp/log.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/pipe.h"
#include "flvmsg.h"

namespace sio {

namespace {

void PutBE32(char* p, int v) {
    p[0] = char(v >> 24); p[1] = char(v >> 16); p[2] = char(v >> 8); p[3] = char(v);
}

void SetTimeouts(int fd, u32 ms) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Time left of the open, at least 1 ms (0 means no limit to the kernel).
u32 Left(u64 deadline) {
    const u64 now = plat::MonotonicMs();
    return now >= deadline ? 1 : static_cast<u32>(std::max<u64>(1, deadline - now));
}

// Non-blocking connect to the session's host within the limit; the socket is
// blocking again afterwards, with no-delay and 256 KiB buffers.
int TcpConnect(RTMP* r, u64 deadline) {
    std::string host(r->Link.hostname.av_val, r->Link.hostname.av_len);
    const std::string port = std::to_string(r->Link.port ? r->Link.port : 1935);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return -1;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        plat::Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.Valid()) continue;
        int on = 1, buf = SOCKET_BUF_BYTES;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) continue;
            pollfd p{fd.Get(), POLLIN | POLLOUT, 0};
            int n;
            do n = ::poll(&p, 1, static_cast<int>(Left(deadline)));
            while (n < 0 && errno == EINTR);
            if (n <= 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
        }
        const int fl = ::fcntl(fd.Get(), F_GETFL);
        ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
        return fd.Release();
    }
    return -1;
}

// Bytes of messages a server may announce during one open. librtmp
// allocates each message's full announced size at its first chunk, and keeps
// (and leaks) that body when the server starts a new message on the same
// chunk stream before finishing it: a server past this bound is given up.
constexpr u64 OPEN_ANNOUNCED_BYTES = 8u << 20;

// Reads the next chunk into pkt within the open's bound; false when the read
// failed or the server announced too much. A body left behind by a failed
// read is freed, unless librtmp still holds it for its chunk stream (it frees
// those itself when it closes).
bool ReadChunk(RTMP* r, RTMPPacket* pkt, u64* pqwAnnounced) {
    if (!RTMP_ReadPacket(r, pkt)) {
        if (pkt->m_body) {
            const int ch = pkt->m_nChannel;
            const bool held = ch >= 0 && ch < r->m_channelsAllocatedIn && r->m_vecChannelsIn[ch] &&
                              r->m_vecChannelsIn[ch]->m_body == pkt->m_body;
            if (held) pkt->m_body = nullptr;
            else RTMPPacket_Free(pkt);
        }
        return false;
    }
    // The first chunk of a message: its whole size was just allocated.
    const u32 chunk = static_cast<u32>(std::max(r->m_inChunkSize, 1));
    if (pkt->m_nBodySize > 0 && pkt->m_nBytesRead == std::min(pkt->m_nBodySize, chunk)) {
        *pqwAnnounced += pkt->m_nBodySize;
        if (*pqwAnnounced > OPEN_ANNOUNCED_BYTES) {
            if (RTMPPacket_IsReady(pkt)) RTMPPacket_Free(pkt);
            RTMP_Close(r);
            return false;
        }
    }
    return true;
}

bool IsPong(const RTMPPacket& pkt) {
    return pkt.m_packetType == RTMP_PACKET_TYPE_CONTROL && pkt.m_nBodySize >= 2 && pkt.m_body[0] == 0 &&
           pkt.m_body[1] == 7;
}

// RTMP_ConnectStream with refused streams failing at once. A live play that
// waits for its publisher gets no status until the publisher comes (nginx
// with play_restart): a ping answered after the play command shows that the
// server took the play.
bool ConnectStream(RTMP* r, bool publish, u64* pqwAnnounced) {
    RTMPPacket pkt{};
    bool pinged = false;
    while (!r->m_bPlaying && RTMP_IsConnected(r) && ReadChunk(r, &pkt, pqwAnnounced)) {
        if (!RTMPPacket_IsReady(&pkt)) continue;
        if (pkt.m_nBodySize == 0) { RTMPPacket_Free(&pkt); continue; }
        const bool refused = IsErrorStatus(pkt);
        const bool accepted = pinged && IsPong(pkt);
        if (!refused && !accepted && pkt.m_packetType != RTMP_PACKET_TYPE_AUDIO &&
            pkt.m_packetType != RTMP_PACKET_TYPE_VIDEO && pkt.m_packetType != RTMP_PACKET_TYPE_INFO)
            RTMP_ClientPacket(r, &pkt);
        RTMPPacket_Free(&pkt);
        if (refused) return false;
        if (accepted) {
            r->m_bPlaying = TRUE;
            break;
        }
        // The play command goes out when createStream has been answered.
        if (!publish && !pinged && r->m_stream_id != 0 && !r->m_bPlaying) {
            if (!RTMP_SendCtrl(r, 6, 0x5A5A, 0)) return false;
            pinged = true;
        }
    }
    return r->m_bPlaying && RTMP_IsConnected(r);
}

// A publish the server refuses after announcing its start (an address denied
// by nginx-rtmp) ends in a closed connection. A ping answered proves the
// server still holds the stream: it handles our messages in order.
bool PublishHeld(RTMP* r, u64* pqwAnnounced) {
    const u32 stamp = 0x5A5A;
    if (!RTMP_SendCtrl(r, 6, stamp, 0)) return false;
    RTMPPacket pkt{};
    while (RTMP_IsConnected(r) && ReadChunk(r, &pkt, pqwAnnounced)) {
        if (!RTMPPacket_IsReady(&pkt)) continue;
        const bool pong = IsPong(pkt);
        if (!pong && pkt.m_packetType != RTMP_PACKET_TYPE_AUDIO && pkt.m_packetType != RTMP_PACKET_TYPE_VIDEO)
            RTMP_ClientPacket(r, &pkt);
        RTMPPacket_Free(&pkt);
        if (pong) return true;
    }
    return false;
}

// Larger chunks than librtmp's 128 bytes: one write per chunk.
bool SetOutChunkSize(RTMP* r, int size) {
    char buf[RTMP_MAX_HEADER_SIZE + 4];
    RTMPPacket pkt{};
    pkt.m_nChannel = 0x02;
    pkt.m_headerType = RTMP_PACKET_SIZE_LARGE;
    pkt.m_packetType = RTMP_PACKET_TYPE_CHUNK_SIZE;
    pkt.m_body = buf + RTMP_MAX_HEADER_SIZE;
    pkt.m_nBodySize = 4;
    PutBE32(pkt.m_body, size);
    if (!RTMP_SendPacket(r, &pkt, FALSE)) return false;
    r->m_outChunkSize = size;
    return true;
}

}  // namespace

void IgnoreSigPipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

TRtmpSession RtmpSetup(const char* url, int timeoutSec, bool publish, const char** pszFailed) {
    TRtmpSession s;
    s.rtmp.reset(RTMP_Alloc());
    if (!s.rtmp) { *pszFailed = "RTMP_Alloc"; return {}; }
    RTMP_Init(s.get());
    if (timeoutSec > 0) s.get()->Link.timeout = timeoutSec;
    // librtmp writes into the URL and keeps pointers into it.
    const size_t n = std::strlen(url);
    s.url = std::make_unique<char[]>(n + 1);
    std::memcpy(s.url.get(), url, n + 1);
    if (!RTMP_SetupURL(s.get(), s.url.get())) { *pszFailed = "RTMP_SetupURL"; return {}; }
    if (publish) RTMP_EnableWrite(s.get());
    else s.get()->Link.lFlags |= RTMP_LF_LIVE;
    return s;
}

bool RtmpOpen(RTMP* r, bool publish, const char** pszFailed) {
    IgnoreSigPipe();
    const u64 deadline = plat::MonotonicMs() + CONNECT_LIMIT_MS;
    const u32 timeoutMs = static_cast<u32>(std::max(1, r->Link.timeout)) * 1000u;
    const int fd = TcpConnect(r, deadline);
    if (fd < 0) { *pszFailed = "RTMP_Connect"; return false; }
    r->m_sb.sb_socket = fd;
    SetTimeouts(fd, std::min(timeoutMs, Left(deadline)));
    if (!RTMP_Connect1(r, nullptr)) { *pszFailed = "RTMP_Connect"; return false; }
    SetTimeouts(fd, std::min(timeoutMs, Left(deadline)));
    u64 announced = 0;
    if (!ConnectStream(r, publish, &announced)) { *pszFailed = "RTMP_ConnectStream"; return false; }
    if (publish) {
        SetTimeouts(fd, std::min(timeoutMs, Left(deadline)));
        if (!PublishHeld(r, &announced) || !SetOutChunkSize(r, OUT_CHUNK_SIZE)) { *pszFailed = "RTMP_ConnectStream"; return false; }
    }
    SetTimeouts(fd, timeoutMs);
    return true;
}

int DupSocket(RTMP* r) {
    return r && r->m_sb.sb_socket >= 0 ? ::fcntl(r->m_sb.sb_socket, F_DUPFD_CLOEXEC, 0) : -1;
}

}  // namespace sio
