// The owner of a local peer socket, asked of the kernel over NETLINK_SOCK_DIAG.
#include "platform/sockowner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"

namespace plat {

// Walks the reply message by message and returns the uid of the first socket-diagnostic answer. An
// error or end-of-dump message, a bad length, or data running out first gives no value.
std::optional<uid_t> ParseSockDiagReply(const void* pReply, size_t dwLen) {
    const auto* p = static_cast<const unsigned char*>(pReply);
    while (p && dwLen >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, p, sizeof h);
        // A length below the header size would never advance the walk, and one above the remaining
        // bytes would run past the buffer.
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > dwLen) return std::nullopt;
        if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) return std::nullopt;
        if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && h.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg m;
            // Copied out, since reply bytes need not be aligned for the struct.
            std::memcpy(&m, p + NLMSG_HDRLEN, sizeof m);
            return static_cast<uid_t>(m.idiag_uid);
        }
        const size_t step = NLMSG_ALIGN(h.nlmsg_len);
        // The last message, or padding reaching the end, ends the walk.
        if (step >= dwLen) break;
        p += step;
        dwLen -= step;
    }
    return std::nullopt;
}

// Works only when both ends are IPv4. The peer must be a socket on this host, since the kernel
// reports only its own sockets.
std::optional<uid_t> LocalPeerOwner(int sock) {
    sockaddr_in self{}, peer{};
    socklen_t sl = sizeof self, pl = sizeof peer;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
        ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || self.sin_family != AF_INET ||
        peer.sin_family != AF_INET)
        return std::nullopt;

    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.Valid()) return std::nullopt;
    timeval tv{1, 0};  // the kernel answers at once; never hang a caller
    ::setsockopt(nl.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr h;
        inet_diag_req_v2 r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.h.nlmsg_seq = 1;
    req.r.sdiag_family = AF_INET;
    req.r.sdiag_protocol = IPPROTO_TCP;
    // Any TCP state matches; the exact four-tuple below selects the one socket.
    req.r.idiag_states = ~0U;
    // The peer's socket: its source is our peer, its destination is us.
    req.r.id.idiag_sport = peer.sin_port;
    req.r.id.idiag_dport = self.sin_port;
    req.r.id.idiag_src[0] = peer.sin_addr.s_addr;
    req.r.id.idiag_dst[0] = self.sin_addr.s_addr;
    // Interface 0 and no cookie leave the match to addresses and ports alone.
    req.r.id.idiag_if = 0;
    req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.Get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof req))
        return std::nullopt;
    // A request without NLM_F_DUMP gets a single reply message, taken in one recv.
    alignas(nlmsghdr) unsigned char buf[8192];
    ssize_t n;
    do {
        n = ::recv(nl.Get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    // A one-second receive timeout, set above, and any failure both give no value.
    if (n <= 0) return std::nullopt;
    return ParseSockDiagReply(buf, static_cast<size_t>(n));
}

bool PeerIsOwnUser(int sock, bool bAdmitRoot) {
    const std::optional<uid_t> owner = LocalPeerOwner(sock);
    if (!owner) return false;
    // An owner that cannot be learned is refused, and uid 0 is accepted only when bAdmitRoot is
    // set.
    return *owner == ::geteuid() || (bAdmitRoot && *owner == 0);
}

}  // namespace plat
