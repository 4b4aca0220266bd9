// Nodes through Debian's microsocks, started by the rig on loopback with a
// user name and password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "testing/rigenv.h"
#include "zep/zep.h"
#include "zep/zepnode.h"

namespace {

constexpr u16 kApp = 480;
constexpr u16 kPing = 1000, kPong = 1001;

// Answers a ping on the node it came from; counts the pongs.
struct TSeen {
    // pingNode is the node the ping arrived on, the server side's accepted connection; pongNode is
    // the node the pong came back on.
    std::atomic<u32> pingNode{0};
    std::atomic<u32> pongNode{0};
    std::atomic<int> pongs{0};
} g_seen;

class CEchoIns : public CInstance {
public:
    // A ping is echoed to its source id on the node it came from; only a pong carrying exactly
    // "hello" is counted.
    void InstanceEntry(const CMessage* m) override {
        if (m->event == kPing) {
            g_seen.pingNode = m->srcnode;
            post(m->srcid, kPong, m->content, m->length, m->srcnode);
        } else if (m->event == kPong && m->length == 5 && std::memcmp(m->content, "hello", 5) == 0) {
            g_seen.pongNode = m->srcnode;
            ++g_seen.pongs;
        }
    }
};
using CEchoApp = zTemplate<CEchoIns, 2>;

// Builds a proxy on loopback at the rig's port that offers only method 0x02, SOCKS5 user name and
// password; snprintf truncates to each field and always terminates it.
TZepSock5ProxyParam RigProxy(const std::string& password) {
    TZepSock5ProxyParam p{};
    p.dwProxyIpv4 = htonl(INADDR_LOOPBACK);
    // atoi gives 0 for a value that is not a number; SetUp has already skipped when the variable
    // is empty.
    p.wProxyPort = static_cast<u16>(std::atoi(rig::Var("ZORB_SOCKS_PORT").c_str()));
    p.byMethodNum = 1;
    p.abyMethods[0] = 0x02;
    std::snprintf(p.szUserName, sizeof p.szUserName, "%s", rig::Var("ZORB_SOCKS_USER").c_str());
    std::snprintf(p.szPassword, sizeof p.szPassword, "%s", password.c_str());
    return p;
}

class ZepSocks5Rig : public ::testing::Test {
protected:
    void SetUp() override {
        if (rig::Var("ZORB_SOCKS_PORT").empty()) GTEST_SKIP() << "no SOCKS5 proxy in the rig";
        ASSERT_TRUE(ZepInit(FALSE));
        ASSERT_EQ(m_app.CreateApp("Socks5Echo", kApp, 100, 50), 0);
    }
    void TearDown() override {
        // A skipped test returned from SetUp before ZepInit, so there is nothing to quit.
        if (!IsSkipped()) ZepQuit();
    }
    CEchoApp m_app;
};

TEST_F(ZepSocks5Rig, NodeThroughTheProxyCarriesMessagesBothWays) {
    ASSERT_GE(ZepCreateTcpNode(0, FALSE, htonl(INADDR_LOOPBACK)), 0);
    const TZepSock5ProxyParam p = RigProxy(rig::Var("ZORB_SOCKS_PASS"));
    u32 local = 0;
    const u32 id = ZepConnectTcpNodeThroughSock5Proxy(&p, htonl(INADDR_LOOPBACK), ZepNodeServerPort(), 10, 3, &local,
                                                      5000);
    ASSERT_NE(id, 0u);
    // local receives the address this side used for the connection, which on loopback is expected
    // to be 127.0.0.1.
    EXPECT_EQ(local, htonl(INADDR_LOOPBACK));
    // Ping from instance 1 over the proxied node; the server side's node
    // answers on the connection the proxy made to it.
    ASSERT_EQ(ZepPost(ZEP_IID(kApp, 2), kPing, "hello", 5, id, ZEP_IID(kApp, 1)), 0);
    // Polls for up to 1000 × 10 ms = 10 s for the pong.
    for (int i = 0; i < 1000 && g_seen.pongs == 0; ++i) plat::SleepMs(10);
    EXPECT_EQ(g_seen.pongs, 1);
    EXPECT_EQ(g_seen.pongNode, id);
    EXPECT_NE(g_seen.pingNode, 0u);
    // The ping arrived on a different node from id: the server's node for the connection the proxy
    // opened to it.
    EXPECT_NE(g_seen.pingNode, id);
    // The compression hand-shake passes through the proxy too.
    for (int i = 0; i < 500 && !ZepNodeCompressOn(id); ++i) plat::SleepMs(10);
    EXPECT_EQ(ZepNodeCompressOn(id), 1u);
    EXPECT_EQ(ZepDisconnectTcpNode(id), 1u);
}

TEST_F(ZepSocks5Rig, WrongPasswordIsRefused) {
    const TZepSock5ProxyParam p = RigProxy(rig::Var("ZORB_SOCKS_PASS") + "x");
    // A rejected password gives -1; the correct one gives a socket the caller owns and closes.
    EXPECT_EQ(ZepConnectToSock5Proxy(&p, 5000), -1);
    const TZepSock5ProxyParam good = RigProxy(rig::Var("ZORB_SOCKS_PASS"));
    const int s = ZepConnectToSock5Proxy(&good, 5000);
    EXPECT_GE(s, 0);
    if (s >= 0) close(s);
}

}  // namespace
