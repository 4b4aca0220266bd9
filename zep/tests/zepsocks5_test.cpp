// The SOCKS5 client against a proxy scripted here: the answers a real proxy
// seldom gives (refusals, odd address types, short and long replies) and the
// bytes the client sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "zep/zep.h"
#include "zep/zepnode.h"

namespace {

using Bytes = std::vector<u8>;

// Reads exactly n bytes (2 s at most); fewer when the peer stops.
Bytes ReadN(int fd, size_t n) {
    // recv can return fewer bytes than asked, so it loops, and each read is capped to what remains
    // so later bytes stay unread.
    Bytes b;
    while (b.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        u8 c[512];
        const ssize_t k = recv(fd, c, std::min(sizeof c, n - b.size()), 0);
        if (k <= 0) break;
        b.insert(b.end(), c, c + k);
    }
    return b;
}
// MSG_NOSIGNAL makes writing to a closed peer fail instead of raising SIGPIPE; a failed ASSERT
// returns only from Write.
void Write(int fd, const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
// True when the peer closed (or reset, when it left bytes unread) within ms
// and nothing else arrived.
bool ClosedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // A poll timeout means the peer neither wrote nor closed; a readable socket whose recv gives 0
    // or an error means EOF or reset.
    if (poll(&p, 1, ms) <= 0) return false;
    u8 c;
    return recv(fd, &c, 1, 0) <= 0;
}

// Reads and drops what comes until the peer closes; false if it has not
// closed within ms. (A node that got through may already talk.)
bool DrainedUntilClosed(int fd, int ms) {
    const u64 end = plat::MonotonicMs() + static_cast<u64>(ms);
    u8 buf[512];
    for (u64 now; (now = plat::MonotonicMs()) < end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(end - now)) <= 0) return false;
        // Data is read and dropped; only EOF or an error ends the drain successfully.
        if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

// A proxy on 127.0.0.1 that runs a script on its first connection.
class ScriptProxy {
public:
    explicit ScriptProxy(std::function<void(int)> script) : m_script(std::move(script)) {
        // Binds port 0 on loopback so the kernel picks a free port, which getsockname then reads
        // back.
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listen, 4);
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            pollfd p{m_listen, POLLIN, 0};
            // Waits up to 5 s for a connection and serves only the first one.
            if (poll(&p, 1, 5000) <= 0) return;
            const int c = accept(m_listen, nullptr, nullptr);
            if (c < 0) return;
            // Counted before the script runs, so Accepted shows whether the client connected at
            // all.
            ++m_accepted;
            m_script(c);
            close(c);
        });
    }
    ~ScriptProxy() {
        // The listener is shut down before the join and closed only after it, so the thread never
        // polls a closed descriptor.
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    u16 Port() const { return m_port; }
    int Accepted() const { return m_accepted; }
    // Lets the script end (its client saw what it needed).
    void Join() { m_thread.join(); m_thread = std::thread([] {}); }

private:
    std::function<void(int)> m_script;
    int m_listen = -1;
    u16 m_port = 0;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

TZepSock5ProxyParam Param(u16 port, std::initializer_list<u8> methods, const char* user = "", const char* pass = "") {
    TZepSock5ProxyParam p{};
    p.dwProxyIpv4 = htonl(INADDR_LOOPBACK);
    p.wProxyPort = port;
    // The count and the methods follow the list as given; an empty list gives zero methods.
    p.byMethodNum = static_cast<u8>(methods.size());
    std::copy(methods.begin(), methods.end(), p.abyMethods);
    std::snprintf(p.szUserName, sizeof p.szUserName, "%s", user);
    std::snprintf(p.szPassword, sizeof p.szPassword, "%s", pass);
    return p;
}

class ZepSocks5 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ZepInit(FALSE)); }
    void TearDown() override { ZepQuit(); }
};

TEST_F(ZepSocks5, UserNameAndPasswordAreSentAsTheRfcWantsThenAccepted) {
    Bytes greeting, auth;
    bool closedAfter = false;
    ScriptProxy px([&](int c) {
        // 4 bytes: version 5, a count of 2, then methods 0x00 and 0x02; the proxy picks 0x02.
        greeting = ReadN(c, 4);
        Write(c, {0x05, 0x02});
        // 3 + 5 + 6 = 14: sub-negotiation version, the name length, "alice", the password length,
        // then the 6 bytes of "pa:ss!".
        auth = ReadN(c, 3 + 5 + 6);
        Write(c, {0x01, 0x00});
        // After the success reply the client must send nothing more, so this is true only once the
        // test closes s.
        closedAfter = ClosedWithin(c, 3000);
    });
    const TZepSock5ProxyParam p = Param(px.Port(), {0x00, 0x02}, "alice", "pa:ss!");
    const int s = ZepConnectToSock5Proxy(&p, 2000);
    ASSERT_GE(s, 0);
    EXPECT_EQ(greeting, (Bytes{0x05, 0x02, 0x00, 0x02}));
    EXPECT_EQ(auth, (Bytes{0x01, 5, 'a', 'l', 'i', 'c', 'e', 6, 'p', 'a', ':', 's', 's', '!'}));
    close(s);
    // Joined after close(s), so the script's wait sees that close.
    px.Join();
    EXPECT_TRUE(closedAfter);
}

TEST_F(ZepSocks5, RefusalsAndBadAnswersFailAndCloseTheConnection) {
    struct Case {
        const char* what;
        std::initializer_list<u8> offered;
        Bytes methodReply;
        Bytes authReply;  // empty: none expected
    };
    const Case cases[] = {
        {"method 0xFF", {0x00, 0x02}, {0x05, 0xFF}, {}},
        {"a method not offered", {0x00}, {0x05, 0x02}, {}},
        {"version 4 answer", {0x00}, {0x04, 0x00}, {}},
        {"three bytes", {0x00}, {0x05, 0x00, 0x00}, {}},
        {"one byte then close", {0x00}, {0x05}, {}},
        {"wrong password", {0x02}, {0x05, 0x02}, {0x01, 0x01}},
        {"auth reply of another version", {0x02}, {0x05, 0x02}, {0x05, 0x00}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        bool closed = false;
        ScriptProxy px([&](int c) {
            // 2 + the number of offered methods is the greeting's size.
            ReadN(c, 2 + k.offered.size());
            Write(c, k.methodReply);
            // The script returns and the thread closes the socket, so closed is not checked for
            // this case.
            if (k.methodReply.size() == 1) return;  // the proxy hangs up
            if (!k.authReply.empty()) {
                // 3 + 1 + 1: version and the two length bytes, plus the one-byte "u" and "p".
                ReadN(c, 3 + 1 + 1);
                Write(c, k.authReply);
            }
            // After each failure the client is expected to close its end.
            closed = ClosedWithin(c, 3000);
        });
        const TZepSock5ProxyParam p = Param(px.Port(), k.offered, "u", "p");
        EXPECT_EQ(ZepConnectToSock5Proxy(&p, 2000), -1);
        px.Join();
        if (k.methodReply.size() != 1) {
            EXPECT_TRUE(closed);
        }
    }
}

TEST_F(ZepSocks5, NoAuthenticationMethodNeedsNoSecondExchange) {
    bool quiet = false;
    ScriptProxy px([&](int c) {
        ReadN(c, 3);
        // Method 0x00 needs no sub-negotiation, so 300 ms of silence from the client is expected.
        Write(c, {0x05, 0x00});
        pollfd p{c, POLLIN, 0};
        quiet = poll(&p, 1, 300) == 0;  // nothing more comes from the client
    });
    const TZepSock5ProxyParam p = Param(px.Port(), {0x00}, "", "");
    const int s = ZepConnectToSock5Proxy(&p, 2000);
    EXPECT_GE(s, 0);
    px.Join();
    EXPECT_TRUE(quiet);
    if (s >= 0) close(s);
}

TEST_F(ZepSocks5, OverlongCredentialsOrNoMethodAreRefusedBeforeConnecting) {
    ScriptProxy px([](int) {});
    const std::string u65(65, 'u');
    TZepSock5ProxyParam p = Param(px.Port(), {0x02}, "", "pw");
    // Fills all 65 bytes with 'u' and leaves no terminator; the client must refuse without
    // connecting.
    std::memcpy(p.szUserName, u65.data(), 65);  // no NUL within the field
    EXPECT_EQ(ZepConnectToSock5Proxy(&p, 1000), -1);
    p = Param(px.Port(), {0x00, 0x02}, "user", "");
    // The whole password field is filled with 'p', leaving no terminator inside it.
    std::memset(p.szPassword, 'p', sizeof p.szPassword);
    EXPECT_EQ(ZepConnectToSock5Proxy(&p, 1000), -1);
    p = Param(px.Port(), {}, "", "");
    EXPECT_EQ(ZepConnectToSock5Proxy(&p, 1000), -1);
    EXPECT_EQ(ZepConnectToSock5Proxy(nullptr, 1000), -1);
    // Exactly 64 characters are allowed.
    p = Param(px.Port(), {0x02}, std::string(64, 'u').c_str(), "pw");
    // With 64 characters the terminator lands at index 64, so the field holds at least 65 bytes.
    EXPECT_EQ(p.szUserName[64], '\0');
    plat::SleepMs(100);
    // After 100 ms no connection reached the proxy, so every refusal happened before connecting.
    EXPECT_EQ(px.Accepted(), 0);
}

TEST_F(ZepSocks5, SilentProxyTimesOut) {
    // The proxy answers nothing, and its script waits up to 4 s for the client to close.
    ScriptProxy px([](int c) { ClosedWithin(c, 4000); });
    const TZepSock5ProxyParam p = Param(px.Port(), {0x00});
    const u64 t0 = plat::MonotonicMs();
    EXPECT_EQ(ZepConnectToSock5Proxy(&p, 300), -1);
    // The client gives up at 300 ms; the 3000 ms bound leaves room for scheduling.
    EXPECT_LT(plat::MonotonicMs() - t0, 3000u);
}

// The proxy's answer to CONNECT: only exactly 10 bytes with an IPv4 address
// and success make a node.
TEST_F(ZepSocks5, ConnectRepliesOtherThanTenBytesOfIpv4FailTheNode) {
    struct Case {
        const char* what;
        Bytes reply;
        bool ok;
    };
    // A good reply: version 5, success, reserved, address type 1, four address bytes and two port
    // bytes, 10 in all.
    const Case cases[] = {
        {"IPv4, 10 bytes", {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 7, 0x1F, 0x90}, true},
        {"domain name", {0x05, 0x00, 0x00, 0x03, 3, 'a', '.', 'b', 0x1F, 0x90}, false},
        {"IPv6", {0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}, false},
        {"9 bytes", {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 7, 0x1F}, false},
        {"11 bytes", {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 7, 0x1F, 0x90, 0x00}, false},
        {"refused (5)", {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bytes request;
        ScriptProxy px([&](int c) {
            ReadN(c, 3);
            Write(c, {0x05, 0x00});
            request = ReadN(c, 10);
            Write(c, k.reply);
            // A node that got through may already send data, so it is drained until the client
            // disconnects.
            DrainedUntilClosed(c, 3000);
        });
        const TZepSock5ProxyParam p = Param(px.Port(), {0x00});
        u32 local = 0;
        const u32 id = ZepConnectTcpNodeThroughSock5Proxy(&p, inet_addr("192.0.2.9"), 6215, 0, 0, &local, 2000);
        EXPECT_EQ(request, (Bytes{0x05, 0x01, 0x00, 0x01, 192, 0, 2, 9, 0x18, 0x47}));
        if (k.ok) {
            ASSERT_NE(id, 0u);
            EXPECT_EQ(local, htonl(INADDR_LOOPBACK));
            EXPECT_EQ(ZepIsValidTcpNode(id), 1u);
            EXPECT_EQ(ZepNodeIpGet(id), 0u);  // a node reached through a proxy has no address
            ZepDisconnectTcpNode(id);
        } else {
            EXPECT_EQ(id, 0u);
        }
        px.Join();
    }
}

TEST_F(ZepSocks5, UdpAssociateStoresTheRelayAndKeepsTheControlConnection) {
    Bytes request, after;
    ScriptProxy px([&](int c) {
        ReadN(c, 3);
        Write(c, {0x05, 0x00});
        request = ReadN(c, 10);
        Write(c, {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 5, 0x30, 0x39});
        request.push_back(0xEE);  // marks where the second request starts
        const Bytes second = ReadN(c, 10);
        request.insert(request.end(), second.begin(), second.end());
        // Address type 3 is a domain name, which the client must refuse; the caller still holds
        // the socket.
        Write(c, {0x05, 0x00, 0x00, 0x03, 1, 'x', 0, 0});  // a domain-name relay: refused
        after = ReadN(c, 1);
    });
    const TZepSock5ProxyParam p = Param(px.Port(), {0x00});
    const int s = ZepConnectToSock5Proxy(&p, 2000);
    ASSERT_GE(s, 0);
    u32 relay = 0;
    u16 relayPort = 0;
    ASSERT_TRUE(ZepUdpAssociateThroughSock5Proxy(s, inet_addr("127.0.0.1"), 40000, &relay, &relayPort, 2000));
    EXPECT_EQ(relay, inet_addr("127.0.0.5"));
    EXPECT_EQ(relayPort, 12345);
    // A refused association leaves the output pointers untouched, so nullptr is passed for both.
    EXPECT_FALSE(ZepUdpAssociateThroughSock5Proxy(s, 0, 0, nullptr, nullptr, 2000));
    // The control connection is still the caller's and still open.
    ASSERT_EQ(send(s, "!", 1, MSG_NOSIGNAL), 1);
    px.Join();
    close(s);
    EXPECT_EQ(request, (Bytes{0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, 0x9C, 0x40, 0xEE, 0x05, 0x03, 0x00, 0x01, 0, 0, 0,
                              0, 0, 0}));
    EXPECT_EQ(after, (Bytes{'!'}));
}

}  // namespace
