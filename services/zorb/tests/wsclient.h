/*
 * Drives WebSocket echo traffic against a loopback server. RaiseFdLimit lifts the soft descriptor
 * limit so thousands of sockets can be open. MaskedFrame builds client frames, and ServerFrame
 * measures server frames at the front of a buffer. RunEchoLoad joins them: it opens nonblocking
 * connections in batches, sends kUpgrade, then keeps exactly one message outstanding per
 * connection. Every connection sits in one epoll set whose event data is its index in conns, and
 * all counts and timings gather in one LoadResult.
 */
#pragma once
// A small WebSocket client for the load test and the benchmark: many
// connections driven from one thread over epoll, each sending a masked text
// message and waiting for its echo before the next.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wstest {

// Only the soft limit moves, clamped to the hard limit; both calls' results are ignored, so on
// failure the old limit simply stays.
inline void RaiseFdLimit(rlim_t want) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < want) {
        r.rlim_cur = want < r.rlim_max ? want : r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// A client frame: FIN, the opcode, masked, in the shortest length form.
inline std::string MaskedFrame(const std::string& payload, uint8_t opcode = 1, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const size_t n = payload.size();
    // Length forms: under 126 fits in the second byte; 200 bytes gives 0xFE then 0x00 0xC8; over
    // 65535 takes eight big-endian bytes. The 0x80 bit marks the payload as masked.
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 65535) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<uint64_t>(n) >> (8 * i)));
    }
    // Byte i is XORed with mask[i % 4], so payload byte 5 uses 0xfa.
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

inline const char* kUpgrade =
    "GET /load HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Parses one server frame at the front of buf: payload length of the frame
// and its header size, or false when it is not complete yet.
inline bool ServerFrame(const std::string& buf, size_t* hdr, uint64_t* len) {
    // Only the length is read: the first byte (FIN and opcode) is not examined, and the mask bit
    // is stripped without counting a mask key in the header.
    if (buf.size() < 2) return false;
    uint64_t n = static_cast<unsigned char>(buf[1]) & 0x7F;
    size_t h = 2;
    if (n == 126) {
        if (buf.size() < 4) return false;
        n = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
        h = 4;
    } else if (n == 127) {
        if (buf.size() < 10) return false;
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(buf[2 + i]);
        h = 10;
    }
    // A 300-byte payload gives h = 4, so 304 bytes must be buffered before this succeeds.
    if (buf.size() < h + n) return false;
    *hdr = h;
    *len = n;
    return true;
}

struct LoadResult {
    int clientsDone = 0;       // clients that got every echo back
    long messagesEchoed = 0;   // echoes that matched what was sent
    long mismatches = 0;
    int failures = 0;          // connections lost or refused
    double seconds = 0;
    std::vector<double> rttUs;  // one per message
};

// nClients connections to 127.0.0.1:port, each exchanging nMessages echoes
// of msgSize bytes; gives up after limitSeconds.
inline LoadResult RunEchoLoad(uint16_t port, int nClients, int nMessages, size_t msgSize, double limitSeconds,
                              bool keepRtts) {
    using Clock = std::chrono::steady_clock;
    // out holds unsent bytes, in holds received bytes, expect holds the outstanding payload, sent
    // counts echoes received, and t0 is when that message was queued.
    struct Conn {
        int fd = -1;
        int state = 0;  // 0 connecting, 1 handshake sent, 2 waiting echo, 3 done, 4 failed
        std::string out, in, expect;
        int sent = 0;
        Clock::time_point t0;
    };
    LoadResult res;
    std::vector<Conn> conns(static_cast<size_t>(nClients));
    int ep = epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto start = Clock::now();
    int opened = 0, active = 0;
    // Callers decrement connecting themselves when the connection was still in its handshake.
    auto fail = [&](Conn& c) {
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        c.state = 4;
        res.failures++;
        active--;
    };
    auto nextMessage = [&](Conn& c) {
        // The letter cycles with the message number. From 8 bytes up, the first four bytes carry
        // sent, so consecutive echoes differ. Message 0 of 8 bytes copies four zero bytes, which
        // become "0000", followed by "aaaa".
        c.expect.assign(msgSize, static_cast<char>('a' + (c.sent % 26)));
        if (msgSize >= 8) std::memcpy(&c.expect[0], &c.sent, sizeof c.sent);
        for (auto& ch : c.expect)
            if (ch == 0) ch = '0';  // texts end at their first zero byte
        c.out += MaskedFrame(c.expect);
        c.t0 = Clock::now();
        c.state = 2;
    };
    // Sends until the socket would block, then re-arms with EPOLLOUT only while bytes remain, so a
    // drained connection is not woken for writability.
    auto flush = [&](Conn& c) {
        while (!c.out.empty()) {
            ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            fail(c);
            return;
        }
        if (c.fd >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
            // The index is stable because conns is sized once and never resized.
            ev.data.u64 = static_cast<uint64_t>(&c - conns.data());
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
    };
    // connecting counts handshakes not yet finished; new sockets open only while fewer than 128
    // are pending.
    const int kMaxConnecting = 128;  // stay inside the server's accept backlog
    int connecting = 0;
    std::vector<epoll_event> evs(1024);
    while (true) {
        while (opened < nClients && connecting < kMaxConnecting) {
            Conn& c = conns[static_cast<size_t>(opened++)];
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            active++;
            connecting++;
            // A nonblocking connect normally reports EINPROGRESS; the queued upgrade goes out on
            // the first EPOLLOUT.
            if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
                connecting--;
                fail(c);
                continue;
            }
            c.out = kUpgrade;
            c.state = 1;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT;
            ev.data.u64 = static_cast<uint64_t>(&c - conns.data());
            epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        }
        // Connections still open when the time limit hits are closed below and count as neither
        // done nor failed.
        if (active == 0 && opened == nClients) break;
        if (std::chrono::duration<double>(Clock::now() - start).count() > limitSeconds) break;
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
        for (int i = 0; i < n; ++i) {
            Conn& c = conns[evs[static_cast<size_t>(i)].data.u64];
            if (c.fd < 0) continue;
            if (evs[static_cast<size_t>(i)].events & EPOLLOUT) flush(c);
            if (c.fd < 0) continue;
            // Hang-up and error fall through, so recv reports the loss and the connection fails.
            if (!(evs[static_cast<size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            char buf[65536];
            // One recv per event; level-triggered epoll reports the socket again while data
            // remains.
            ssize_t r = recv(c.fd, buf, sizeof buf, 0);
            if (r <= 0) {
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                if (c.state == 1) connecting--;
                fail(c);
                continue;
            }
            c.in.append(buf, static_cast<size_t>(r));
            if (c.state == 1) {
                // Bytes after the blank line stay in in and are parsed as frames later.
                size_t e = c.in.find("\r\n\r\n");
                if (e == std::string::npos) continue;
                connecting--;
                if (c.in.compare(0, 12, "HTTP/1.1 101") != 0) {
                    fail(c);
                    continue;
                }
                c.in.erase(0, e + 4);
                nextMessage(c);
                flush(c);
                continue;
            }
            size_t hdr;
            uint64_t len;
            // A mismatched echo still advances to the next message, so one bad echo does not stall
            // the client.
            while (c.state == 2 && ServerFrame(c.in, &hdr, &len)) {
                auto now = Clock::now();
                if (c.in.compare(hdr, len, c.expect) == 0) res.messagesEchoed++;
                else res.mismatches++;
                if (keepRtts) res.rttUs.push_back(std::chrono::duration<double, std::micro>(now - c.t0).count());
                c.in.erase(0, hdr + len);
                if (++c.sent == nMessages) {
                    c.state = 3;
                    res.clientsDone++;
                    close(c.fd);
                    c.fd = -1;
                    active--;
                } else {
                    nextMessage(c);
                    flush(c);
                }
            }
        }
    }
    for (auto& c : conns)
        if (c.fd >= 0) close(c.fd);
    close(ep);
    // The duration covers the whole run, including connection setup and the handshakes.
    res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return res;
}

}  // namespace wstest
