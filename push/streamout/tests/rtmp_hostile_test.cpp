// The RTMP client's open against a server that misbehaves: messages cut off
// part-way and messages restarted again and again on one chunk stream must
// not leave their bodies behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "rtmpconn.h"

namespace {

bool ReadN(int s, size_t n) {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(s, buf.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void SendAll(int s, const std::string& d) {
    size_t off = 0;
    while (off < d.size()) {
        const ssize_t n = ::send(s, d.data() + off, d.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// A full (type 0) chunk header on chunk stream 3 announcing a command
// message of size bytes.
std::string FullHeader(u32 size) {
    std::string h = {char(0x03), 0, 0, 0};
    h += {char(size >> 16), char(size >> 8), char(size), char(0x14)};
    h += {0, 0, 0, 0};
    return h;
}

// A one-connection server: the handshake, then what play(s) sends, then it
// closes.
class HostileServer {
public:
    explicit HostileServer(std::function<void(int)> play) : m_play(std::move(play)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 4);
        socklen_t l = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &l);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            const int s = ::accept(m_listen, nullptr, nullptr);
            if (s < 0) return;
            // C0 C1, then S0 S1 S2, then C2.
            if (ReadN(s, 1 + 1536)) {
                SendAll(s, std::string(1, '\x03') + std::string(1536 * 2, '\0'));
                if (ReadN(s, 1536)) m_play(s);
            }
            ::close(s);
        });
    }
    ~HostileServer() {
        m_thread.join();
        ::close(m_listen);
    }
    std::string Url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/x"; }

private:
    std::function<void(int)> m_play;
    int m_listen = -1;
    u16 m_port = 0;
    std::thread m_thread;
};

bool OpenAgainst(const HostileServer& srv) {
    const char* failed = nullptr;
    sio::TRtmpSession s = sio::RtmpSetup(srv.Url().c_str(), 3, true, &failed);
    if (!s.get()) return false;
    return sio::RtmpOpen(s.get(), true, &failed);
}

// Allocated bytes, large (mapped) blocks included.
size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Each open gets a message that announces 1 MiB and ends after 100 bytes.
TEST(RtmpHostileServer, MessageCutOffPartWayLeavesNoBody) {
    const size_t before = HeapInUse();
    for (int i = 0; i < 10; ++i) {
        HostileServer srv([](int s) { SendAll(s, FullHeader(1 << 20) + std::string(100, 'x')); });
        EXPECT_FALSE(OpenAgainst(srv));
    }
    EXPECT_LT(HeapInUse(), before + (2u << 20)) << "bodies of cut-off messages were kept";
}

// One open gets a message of almost 16 MiB started again and again on the same
// chunk stream: the client gives up before it has allocated much.
TEST(RtmpHostileServer, MessagesRestartedOnOneChunkStreamAreBounded) {
    const size_t before = HeapInUse();
    HostileServer srv([](int s) {
        for (int i = 0; i < 64; ++i) SendAll(s, FullHeader(0xFFFFFF) + std::string(128, 'x'));
    });
    EXPECT_FALSE(OpenAgainst(srv));
    EXPECT_LT(HeapInUse(), before + (64u << 20)) << "restarted messages piled up";
}

}  // namespace
