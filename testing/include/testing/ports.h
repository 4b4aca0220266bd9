#pragma once
// Free ports on 127.0.0.1 for a server, a session or a peer that a test
// starts a moment later.
//
// A port the kernel handed out for a bind to port 0 and that was closed
// again lies in the ephemeral range: the next socket anywhere on the machine
// that sends from no bound port, or connects, may be given it before the test
// binds it. Ports are therefore picked below that range, where the kernel
// never hands one out by itself. Test processes running in parallel pick
// from a random start and step on, and every pick is checked with a bind.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

namespace rig {

namespace detail {

struct TPortRange {
    uint32_t first = 0, count = 0;
};

// Below the ephemeral range, from 10000; above it when too little lies below.
inline TPortRange PickRange() {
    uint32_t lo = 32768, hi = 60999;
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    f >> lo >> hi;
    if (lo >= 12000) return {10000, lo - 10000};
    return {hi + 1, 65535 - hi};
}

inline bool CanBind(int type, uint16_t port) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace detail

// The first of count consecutive ports free for sockets of the type
// (SOCK_DGRAM or SOCK_STREAM) on 127.0.0.1, or 0. A process is never given
// the same port twice until it has gone once round the range.
inline uint16_t FreeLoopbackPorts(int type, uint32_t count = 1) {
    static const detail::TPortRange range = detail::PickRange();
    static std::atomic<uint32_t> next{std::random_device{}()};
    if (count == 0 || range.count < count) return 0;
    for (int tries = 0; tries < 500; ++tries) {
        const uint32_t at = next.fetch_add(count) % (range.count - count + 1);
        const auto first = static_cast<uint16_t>(range.first + at);
        bool ok = true;
        for (uint32_t i = 0; i < count && ok; ++i) ok = detail::CanBind(type, static_cast<uint16_t>(first + i));
        if (ok) return first;
    }
    return 0;
}

}  // namespace rig
