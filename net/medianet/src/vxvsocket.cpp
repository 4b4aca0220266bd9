// The UDP socket class and its raw send path.
#include "medianet/vxvsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "medianet/netlog.h"
#include "medianet/netsettings.h"
#include "netinternal.h"
#include "platform/netif.h"
#include "zep/zeplog.h"

using namespace medianet;

namespace {

// Preferred buffer sizes: send sockets ask for a large SO_SNDBUF and receive sockets a large
// SO_RCVBUF, while the other direction asks for kDefaultBuf. SetBufSizes halves a refused request
// but never goes below kDefaultBuf.
constexpr int kSndSockSndBuf = 41943040;  // 40 MiB
constexpr int kRcvSockRcvBuf = 83886080;  // 80 MiB
constexpr int kDefaultBuf = 64000;

// A local address that cannot serve as a source.
bool UnusableLocal(u32 a) { return a == 0 || a == LOOPBACK_ADDR || IsMulticast(a) || IsBroadcastLike(a); }

// dwAddr goes into s_addr unchanged, so it must already be in network order; wPort is in host
// order and goes through htons.
sockaddr_in SockAddr(u32 dwAddr, u16 wPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    a.sin_addr.s_addr = dwAddr;
    return a;
}

// Writes v big-endian, high byte first: Put16(p, 0x1234) leaves p[0] = 0x12 and p[1] = 0x34, the
// byte order the raw IP and UDP headers need.
void Put16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

}  // namespace

// Copies at most wMax local IPv4 addresses, in the order the platform lists them, and returns how
// many it wrote. A null buffer or a zero wMax returns 0 without asking the platform.
u16 ZepAddrListGet(u32* pdwAddrs, u16 wMax) {
    if (!pdwAddrs || wMax == 0) return 0;
    const auto addrs = plat::LocalIpv4Addresses();
    u16 n = 0;
    for (u32 a : addrs) {
        if (n == wMax) break;
        pdwAddrs[n++] = a;
    }
    return n;
}

// Sums 16-bit big-endian words in a 64-bit accumulator: first a pseudo header (source,
// destination, protocol, UDP length), then the UDP header and payload. The addresses are read byte
// by byte from memory, so they are taken in the network order held in s_addr.
u16 VxvUdpChecksum(u32 dwSrcAddr, u32 dwDstAddr, const u8* pbyUdp, u32 dwUdpLen) {
    u64 sum = 0;
    const u8* src = reinterpret_cast<const u8*>(&dwSrcAddr);
    const u8* dst = reinterpret_cast<const u8*>(&dwDstAddr);
    sum += (src[0] << 8 | src[1]) + (src[2] << 8 | src[3]);
    sum += (dst[0] << 8 | dst[1]) + (dst[2] << 8 | dst[3]);
    sum += IPPROTO_UDP + dwUdpLen;
    u32 i = 0;
    for (; i + 1 < dwUdpLen; i += 2) sum += static_cast<u32>(pbyUdp[i] << 8 | pbyUdp[i + 1]);
    if (i < dwUdpLen) sum += static_cast<u32>(pbyUdp[i] << 8);  // odd length: padded with a zero byte
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const u16 c = static_cast<u16>(~sum);
    // A computed checksum of 0 is sent as 0xFFFF, because a zero in the UDP checksum field means
    // that no checksum was computed.
    return c == 0 ? 0xFFFF : c;
}

// Both semaphores start empty with a maximum count of one. The Take calls in Create and Close
// therefore block until the receive thread answers a CTL_ADD or CTL_DEL request.
CVxvSocket::CVxvSocket()
    : m_hDelSem(std::make_unique<plat::Semaphore>(0, 1)), m_hCreateSem(std::make_unique<plat::Semaphore>(0, 1)) {}

// Close(TRUE) unregisters the socket as well, so it is taken out of the receive thread's set or
// the send list before the object goes.
CVxvSocket::~CVxvSocket() { Close(TRUE); }

void CVxvSocket::SetCallBack(TVxvRcvCallBack pCallBack, ZepParam dwContext) {
    m_tCallBack.m_pCallBack = pCallBack;
    m_tCallBack.m_dwContext = dwContext;
}

void CVxvSocket::LogErr(const char* szText, bool bArgs) const {
    ZepPrintf(TRUE, FALSE, "\n CVxvSocket::szErrMsg: %s (%d - %d)\n", szText, errno, errno);
    if (!bArgs) return;
    ZepPrintf(TRUE, FALSE, "Print Argument List   \n");
    ZepPrintf(TRUE, FALSE, "LocalAddr     MultiAddr    Port    bRcv\n");
    ZepPrintf(TRUE, FALSE, "%x     %x     %d     %d \n", ntohl(m_dwLocalAddr), ntohl(m_dwMultiAddr), m_wSocketPort,
              m_bRcv);
}

// Marks the handle -1 even when close fails, so a second call does nothing.
void CVxvSocket::CloseHandle() {
    if (m_hSocket < 0) return;
    if (::close(m_hSocket) != 0) ZepPrintf(TRUE, FALSE, "SockClose error!(%d) \n", errno);
    m_hSocket = -1;
}

// Send sockets are opened here on the calling thread and added to the shared send list. Receive
// sockets are opened through a CTL_ADD request that the receive thread serves: it stores the
// outcome in m_nCreateResult and gives m_hCreateSem. Any earlier socket on this object is closed
// and unregistered first.
BOOL32 CVxvSocket::Create(BOOL32 bRcv, u32 dwMultiAddr, u16 wPort, u32 dwLocalAddr) {
    TMedianet& n = Net();
    // Refuses before touching any state when the medianet layer is not running.
    if (!n.bRunning) return FALSE;
    Close(TRUE);
    m_bRcv = bRcv ? TRUE : FALSE;
    m_dwMultiAddr = dwMultiAddr;
    m_wSocketPort = wPort;
    m_dwLocalAddr = dwLocalAddr;
    m_dwFlag = 1;

    BOOL32 ok = FALSE;
    if (!m_bRcv) {
        ok = OpenSocket(true);
        if (ok) {
            ZepSemTake(n.g_hSndSockSem.get());
            // The send list is capped at SND_SOCK_MAX and holds each socket once. A socket that
            // does not fit stays open, and Create still returns TRUE.
            if (n.sndSockList.size() < static_cast<std::size_t>(SND_SOCK_MAX) &&
                std::find(n.sndSockList.begin(), n.sndSockList.end(), this) == n.sndSockList.end())
                n.sndSockList.push_back(this);
            ZepSemGive(n.g_hSndSockSem.get());
        }
    } else if (OnRcvThread()) {
        // From a callback: the receive thread serves the request itself.
        RunCtlRequest(TCtlRequest{this, CTL_ADD});
        // The semaphore is taken on this path too, so the signal given while the request was
        // served does not stay behind for the next Create.
        m_hCreateSem->Take();
        ok = m_nCreateResult;
    } else {
        // Cleared before the request goes out, so a request that times out or is withdrawn reads
        // as failure.
        m_nCreateResult = 0;
        if (!SendCtlMsg(this, CTL_ADD)) {
            LogErr("Socket Create SendCtlMsg Error, Print Argument", true);
            ZepPrintf(TRUE, FALSE, "g_hWatchSocket:%d  \n", n.g_hWatchSocket.Get());
        } else {
            // After a timeout, m_nCreateResult is read as it stands, which is 0 unless the thread
            // answered while the request was being withdrawn.
            if (!m_hCreateSem->TakeFor(CTL_WAIT_MS)) {
                ZepPrintf(TRUE, FALSE, "Socket Create ZepSemTakeByTime Error\n");
                // A request the thread has not picked up is taken back; one it
                // holds is answered soon, and the answer must not arrive later
                // at a socket its owner thinks closed.
                if (!WithdrawCtlMsg(this, CTL_ADD)) m_hCreateSem->Take();
            }
            ok = m_nCreateResult;
        }
    }
    if (!ok) {
        LogErr("Socket Create Error", true);
        return FALSE;
    }
    MedianetLevelPrint(25, "Socket Create OK handle %d port %d rcv %d", m_hSocket, m_wSocketPort, m_bRcv);
    return TRUE;
}

// With bUnregister, a receive socket is removed by the receive thread through CTL_DEL, and a send
// socket is erased from the send list under its semaphore. The descriptor is closed only after
// that, and then the raw-send and last-destination fields are reset.
void CVxvSocket::Close(BOOL32 bUnregister) {
    if (m_hSocket < 0) return;
    TMedianet& n = Net();
    // Memberships are dropped while the descriptor is still open, because IP_DROP_MEMBERSHIP is
    // set on it.
    LeaveGroups();
    if (bUnregister) {
        if (m_bRcv) {
            if (OnRcvThread()) {
                RunCtlRequest(TCtlRequest{this, CTL_DEL});
                m_hDelSem->Take();
            } else if (!SendCtlMsg(this, CTL_DEL)) {
                LogErr("Socket Close SendCtlMsg Error, Print Argument", true);
            } else if (!m_hDelSem->TakeFor(CTL_WAIT_MS)) {
                // The thread still lists the socket: it must let go before the
                // object may go.
                ZepPrintf(TRUE, FALSE, "Socket Close ZepSemTakeByTime Error\n");
                m_hDelSem->Take();
            }
        } else {
            ZepSemTake(n.g_hSndSockSem.get());
            auto it = std::find(n.sndSockList.begin(), n.sndSockList.end(), this);
            if (it != n.sndSockList.end()) n.sndSockList.erase(it);
            ZepSemGive(n.g_hSndSockSem.get());
        }
    }
    CloseHandle();
    m_dwSendAddr = 0;
    m_wSendPort = 0;
    m_bUseRawSend = FALSE;
    m_dwRawSrcAddr = 0;
    m_wRawSrcPort = 0;
    m_dwFlag = 1;
}

// Drops the group on each interface that JoinGroupEverywhere recorded, ignoring setsockopt
// failures, then clears the list so a second call does nothing.
void CVxvSocket::LeaveGroups() {
    if (!m_bMultiCastJoined) return;
    for (u16 i = 0; i < m_dwAdapterNum; ++i) {
        if (m_adwAdapterAddr[i] == LOOPBACK_ADDR) continue;
        ip_mreq m{};
        m.imr_multiaddr.s_addr = m_dwMultiAddr;
        m.imr_interface.s_addr = m_adwAdapterAddr[i];
        ::setsockopt(m_hSocket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
    }
    m_bMultiCastJoined = FALSE;
    m_dwAdapterNum = 0;
    std::memset(m_adwAdapterAddr, 0, sizeof m_adwAdapterAddr);
}

// Joins m_dwMultiAddr on every non-loopback local address and records each joined address for
// LeaveGroups. Because SetMCastOpt sets m_dwLocalAddr on each join, it ends up holding the address
// joined last. On any failure other than EADDRINUSE, the joins made so far are undone and the call
// returns FALSE.
BOOL32 CVxvSocket::JoinGroupEverywhere() {
    u32 addrs[VXV_MAX_ADAPTERS];
    const u16 count = ZepAddrListGet(addrs, VXV_MAX_ADAPTERS);
    if (count == 0) {
        LogErr("Socket setsockopt IP_ADD_MEMBERSHIP: ZepAddrListGet Error", true);
        return FALSE;
    }
    // Copied first because SetMCastOpt rewrites m_dwMultiAddr on each call.
    const u32 group = m_dwMultiAddr;
    m_dwAdapterNum = 0;
    for (u16 i = 0; i < count; ++i) {
        if (addrs[i] == LOOPBACK_ADDR) continue;
        if (!SetMCastOpt(addrs[i], TRUE, group)) {
            // A second address of an interface that has joined already.
            if (errno == EADDRINUSE) continue;
            ZepPrintf(TRUE, FALSE,
                      "Socket setsockopt IP_ADD_MEMBERSHIP: SetMCastOpt Error,ip:%x, dwAdapter:%d  \n", ntohl(addrs[i]),
                      i);
            // Marks the socket joined only if some interface succeeded, so LeaveGroups undoes
            // exactly those joins before the call returns FALSE.
            m_bMultiCastJoined = m_dwAdapterNum > 0;
            LeaveGroups();
            return FALSE;
        }
        m_adwAdapterAddr[m_dwAdapterNum++] = addrs[i];
    }
    m_bMultiCastJoined = TRUE;
    return TRUE;
}

// When settings ask for raw send, send sockets become raw UDP sockets with IP_HDRINCL, so SendTo
// writes the IP header itself. Otherwise a nonblocking datagram socket is bound to m_dwLocalAddr
// and m_wSocketPort, and a receive socket also joins its multicast group or enables broadcast. Any
// failure closes the descriptor and returns FALSE.
BOOL32 CVxvSocket::OpenSocket(bool bSendMode) {
    const TMedianetSettings& s = MedianetSettings();
    const bool bRaw = bSendMode && s.bUseRawSend;
    if (bRaw) {
        m_hSocket = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
        if (m_hSocket < 0) {
            LogErr("Socket socket() Error", true);
            return FALSE;
        }
        int on = 1;
        if (::setsockopt(m_hSocket, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) {
            LogErr("setsockopt(IP_HDRINCL) Error", true);
            CloseHandle();
            return FALSE;
        }
        // A raw socket is not bound, so the local address only fills the IP source field. An
        // unusable address is replaced with a local interface address.
        if (UnusableLocal(m_dwLocalAddr)) ResetLocalIP();
    } else {
        m_hSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_hSocket < 0) {
            LogErr("Socket socket() Error", true);
            return FALSE;
        }
        int on = 1;
        // Set before bind so that it applies to the bind.
        if (::setsockopt(m_hSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            LogErr("Socket setsockopt SO_REUSEADDR Error", true);
            CloseHandle();
            return FALSE;
        }
        const sockaddr_in a = SockAddr(m_dwLocalAddr, m_wSocketPort);
        if (::bind(m_hSocket, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            LogErr("Socket bind Error", true);
            CloseHandle();
            return FALSE;
        }
        if (!bSendMode) {
            if (IsMulticast(m_dwMultiAddr) && !JoinGroupEverywhere()) {
                CloseHandle();
                return FALSE;
            }
            // A broadcast failure is only logged, and the socket stays open.
            if (IsBroadcastLike(m_dwMultiAddr) && !SetBroadcast()) LogErr("Socket setsockopt SO_BROADCAST Error", true);
        }
    }
    // m_bUseRawSend is set only after every step has succeeded, so a failed open leaves it as
    // Close reset it.
    SetBufSizes(bSendMode);
    m_bUseRawSend = bRaw ? TRUE : FALSE;
    return TRUE;
}

// For each direction it asks for the wanted size and reads back the grant, accepting a grant at
// least as large as the request. Otherwise it halves and retries: from 41943040 the tries run
// 20971520, 10485760, and down to 81920. Since 40960 is below kDefaultBuf, it then logs and keeps
// the last value read, which is 0 if getsockopt failed.
void CVxvSocket::SetBufSizes(bool bSendMode) {
    struct {
        int opt;
        int want;
        int* granted;
        const char* err;
    } bufs[] = {
        {SO_SNDBUF, bSendMode ? kSndSockSndBuf : kDefaultBuf, &m_nSndBufSize, "Socket setsockopt SO_SNDBUF Error"},
        {SO_RCVBUF, bSendMode ? kDefaultBuf : kRcvSockRcvBuf, &m_nRcvBufSize, "Socket setsockopt SO_RCVBUF Error"},
    };
    for (auto& b : bufs) {
        int want = b.want;
        for (;;) {
            int got = 0;
            socklen_t len = sizeof got;
            if (::setsockopt(m_hSocket, SOL_SOCKET, b.opt, &want, sizeof want) == 0 &&
                ::getsockopt(m_hSocket, SOL_SOCKET, b.opt, &got, &len) == 0 && got >= want) {
                *b.granted = got;
                break;
            }
            if (want / 2 < kDefaultBuf) {
                LogErr(b.err, true);
                *b.granted = got;
                break;
            }
            want /= 2;
        }
    }
}

// Sets the multicast TTL from settings, then either joins dwMultiAddr on dwIfAddr or, for sending,
// selects the outgoing interface and turns multicast loopback off. The group and the chosen
// interface end up in m_dwMultiAddr and m_dwLocalAddr.
BOOL32 CVxvSocket::SetMCastOpt(u32 dwIfAddr, BOOL32 bJoin, u32 dwMultiAddr) {
    if (m_hSocket < 0) return FALSE;
    m_dwMultiAddr = dwMultiAddr;
    const int ttl = MedianetSettings().byTTL;
    if (::setsockopt(m_hSocket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return FALSE;
    if (bJoin) {
        ip_mreq m{};
        m.imr_multiaddr.s_addr = dwMultiAddr;
        m.imr_interface.s_addr = dwIfAddr;
        if (::setsockopt(m_hSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return FALSE;
        m_dwLocalAddr = dwIfAddr;
    } else {
        // An unusable interface address falls back to ResetLocalIP. If that fails, the current
        // m_dwLocalAddr is used as it is.
        if (!UnusableLocal(dwIfAddr)) {
            m_dwLocalAddr = dwIfAddr;
        } else {
            const u32 old = m_dwLocalAddr;
            if (ResetLocalIP()) {
                MedianetLevelPrint(4, "[SetMCastOpt] ResetLocalIP OK. OldLocalAddr=%d, NewLocalAddr=%d \n", old,
                                   m_dwLocalAddr);
            } else {
                MedianetLevelPrint(4, "[SetMCastOpt] ResetLocalIP Err. LocalAddr=%d \n", m_dwLocalAddr);
            }
        }
        in_addr ifa{};
        ifa.s_addr = m_dwLocalAddr;
        if (::setsockopt(m_hSocket, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) return FALSE;
        // With loopback off, members of the group on this host get no copy of what this socket
        // sends.
        const unsigned char loop = 0;
        if (::setsockopt(m_hSocket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return FALSE;
    }
    if (MedianetLevelOn(bJoin ? 3 : 4))
        ZepPrintf(TRUE, FALSE, "Socket setsockopt IP_MULTICAST_IF: SetMCastOpt OK,ip:%x \n", ntohl(dwIfAddr));
    return TRUE;
}

// Keeps a usable m_dwLocalAddr, or else takes the first non-loopback local address. Returns FALSE,
// leaving m_dwLocalAddr unchanged, when the platform lists no address or only loopback.
BOOL32 CVxvSocket::ResetLocalIP() {
    if (!UnusableLocal(m_dwLocalAddr)) return TRUE;
    u32 addrs[VXV_MAX_ADAPTERS];
    const u16 count = ZepAddrListGet(addrs, VXV_MAX_ADAPTERS);
    if (count == 0) {
        ZepPrintf(TRUE, FALSE, "ZepAddrListGet Error\n");
        return FALSE;
    }
    for (u16 i = 0; i < count; ++i) {
        if (addrs[i] != LOOPBACK_ADDR) {
            m_dwLocalAddr = addrs[i];
            return TRUE;
        }
    }
    return FALSE;
}

BOOL32 CVxvSocket::SetBroadcast() {
    if (m_hSocket < 0) return FALSE;
    int on = 1;
    return ::setsockopt(m_hSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 ? TRUE : FALSE;
}

// Plain sockets hand the payload straight to sendto. Raw sockets build the IP and UDP headers in
// m_abyRawPacket in front of a copy of the payload. Either way the destination is remembered in
// m_dwSendAddr and m_wSendPort, and a send that reports fewer than 1 byte counts as an error, a
// zero-length send included.
u16 CVxvSocket::SendTo(u32 dwLen, const u8* pbyData, u32 dwDstAddr, u16 wDstPort) {
    if (m_hSocket < 0) return VXVSOCK_ERR_NO_SOCKET;
    // A null buffer is accepted only together with a zero length.
    if (!pbyData && dwLen) return VXVSOCK_ERR_SEND;
    m_dwSendAddr = dwDstAddr;
    m_wSendPort = wDstPort;
    const sockaddr_in dst = SockAddr(dwDstAddr, wDstPort);
    ssize_t sent;
    if (!m_bUseRawSend) {
        sent = ::sendto(m_hSocket, pbyData, dwLen, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    } else {
        // The packet buffer holds one MTU's payload; a longer one cannot go raw.
        if (dwLen > VXV_RAW_MAX_PAYLOAD) return VXVSOCK_ERR_SEND;
        const TMedianetSettings& s = MedianetSettings();
        u8* ip = m_abyRawPacket;
        u8* udp = ip + 20;
        // 0x45 means IPv4 with a five-word, 20-byte header, which matches udp starting at ip + 20.
        ip[0] = 0x45;
        switch (m_byMediaKind) {
        case VXV_KIND_AUDIO: ip[1] = s.byAudTos; break;
        case VXV_KIND_VIDEO: ip[1] = s.byVidTos; break;
        case VXV_KIND_DATA: ip[1] = s.byDataTos; break;
        default: break;  // keeps the byte last written
        }
        Put16(ip + 2, static_cast<u16>(dwLen + VXV_RAW_HDR_LEN));
        // Identification, fragment field and header checksum are left 0; with IP_HDRINCL the Linux
        // kernel fills in the IP header checksum.
        Put16(ip + 4, 0);
        Put16(ip + 6, 0);
        ip[8] = s.byTTL;
        ip[9] = IPPROTO_UDP;
        Put16(ip + 10, 0);
        // A raw source address or port overrides the socket's own when it is nonzero; Close resets
        // both to 0.
        const u32 src = m_dwRawSrcAddr ? m_dwRawSrcAddr : m_dwLocalAddr;
        std::memcpy(ip + 12, &src, 4);
        std::memcpy(ip + 16, &dwDstAddr, 4);
        Put16(udp, m_wRawSrcPort ? m_wRawSrcPort : m_wSocketPort);
        Put16(udp + 2, wDstPort);
        // The UDP length covers the 8-byte header plus the payload, so 100 bytes of payload give
        // 108.
        Put16(udp + 4, static_cast<u16>(dwLen + 8));
        Put16(udp + 6, 0);
        if (dwLen) std::memcpy(udp + 8, pbyData, dwLen);
        // The checksum runs over the 8-byte header, whose checksum field is still 0, and the
        // payload. When checksums are off in settings or no source address is known, the field
        // stays 0.
        if (s.byChecksum && src != 0) Put16(udp + 6, VxvUdpChecksum(src, dwDstAddr, udp, dwLen + 8));
        sent = ::sendto(m_hSocket, m_abyRawPacket, dwLen + VXV_RAW_HDR_LEN, 0, reinterpret_cast<const sockaddr*>(&dst),
                        sizeof dst);
    }
    if (sent < 1) {
        MedianetLevelPrint(2, "SendTo error %d len %u", errno, dwLen);
        return VXVSOCK_ERR_SEND;
    }
    return VXVSOCK_OK;
}

// Sends the buffer as given, with no header building and no update of m_dwSendAddr. On a raw
// socket the buffer must therefore already hold the IP and UDP headers.
u16 CVxvSocket::SendUserDefinedBuff(u32 dwDstAddr, u16 wDstPort, const u8* pbyData, u32 dwLen) {
    if (m_hSocket < 0) return VXVSOCK_ERR_NO_SOCKET;
    const sockaddr_in dst = SockAddr(dwDstAddr, wDstPort);
    const ssize_t sent = ::sendto(m_hSocket, pbyData, dwLen, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    return sent < 1 ? VXVSOCK_ERR_SEND : VXVSOCK_OK;
}

// A zero length with a non-null buffer is accepted and empties the stored data. A length above
// VXV_MAX_USERDATA is refused, and the old data is kept.
BOOL32 CVxvSocket::SetUserData(u32 dwLen, const u8* pbyData) {
    if (!pbyData || dwLen > VXV_MAX_USERDATA) return FALSE;
    std::memcpy(m_abyUserData, pbyData, dwLen);
    m_dwUserDataLen = dwLen;
    return TRUE;
}

// Passes the packet and the context given to SetCallBack on to the receive callback. With no
// callback set, the packet is dropped after an optional log line.
void CVxvSocket::CallBack(u32 dwLen, u8* pbyData) {
    if (!m_tCallBack.m_pCallBack) {
        if (MedianetLevelOn(1)) ZepPrintf(TRUE, FALSE, "[CVxvSocket::CallBack] m_tCallBack.m_pCallBack == NULL   \n");
        return;
    }
    m_tCallBack.m_pCallBack(pbyData, dwLen, m_tCallBack.m_dwContext);
}
