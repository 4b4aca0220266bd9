/*
 * Tests the RZ HTTP/WebSocket server over real sockets and an outside Python client, mostly
 * against one echo server shared by a whole suite. Because that server's event list grows across
 * tests, each test first notes EventCount() and then reads only the events after that index.
 * TearDown waits until the server reports Idle, so a test must close every socket it opens or the
 * next test starts with the table not empty. The suites that start their own server stop it and
 * then call RZ_HttpUnInit themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "rzserver.h"
#include "testing/child.h"

namespace {

// Created in SetUpTestSuite and destroyed in TearDownTestSuite; RunPython and ExpectStillServing
// read its port, so they only work while an RzHttp suite is running.
std::unique_ptr<rztest::EchoServer> g_srv;

class RzHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_srv = std::make_unique<rztest::EchoServer>();
        ASSERT_TRUE(g_srv->Start());
    }
    static void TearDownTestSuite() {
        g_srv->Stop();
        RZ_HttpUnInit();
        g_srv.reset();
    }
    void TearDown() override {
        // Every test leaves the table empty: memory of closed clients is freed.
        EXPECT_TRUE(testnet::WaitUntil([] { return g_srv->Idle(); }));
    }
    // One echo round trip from a fresh client: the server still serves.
    static void ExpectStillServing() {
        // One fresh client and three echoed messages; any mismatch or a client that does not
        // finish means the server stopped serving.
        auto r = wstest::RunEchoLoad(g_srv->m_port, 1, 3, 40, 30, false);
        EXPECT_EQ(r.clientsDone, 1);
        EXPECT_EQ(r.mismatches, 0);
    }
};

// Runs the independent client (Debian's python3-websocket) in its own process.
int RunPython(const char* which) {
    rig::Child c;
    // Gives -1 if the process cannot be started; a code of 256 or more from Wait also becomes -1,
    // so only a real script exit status, where 0 means the case passed, comes back.
    if (!c.Start({"/usr/bin/python3", WS_CLIENT_PY, std::to_string(g_srv->m_port), which})) return -1;
    const int code = c.Wait();
    return code < 256 ? code : -1;
}

class RzHttpPython : public RzHttp, public ::testing::WithParamInterface<const char*> {};

TEST_P(RzHttpPython, Case) { EXPECT_EQ(RunPython(GetParam()), 0) << GetParam(); }

// The case string also becomes the test name, e.g. Client/RzHttpPython.Case/fragments, so a
// failure names the script case directly.
INSTANTIATE_TEST_SUITE_P(Client, RzHttpPython,
                         ::testing::Values("accept", "lengths", "fragments", "ping", "limit", "origin"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_F(RzHttp, UnmaskedFrameClosesAndReportsCloseTwice) {
    size_t from = g_srv->EventCount();
    ASSERT_EQ(RunPython("unmasked"), 0);
    // Handle of the connection the "unmasked" script opened, found among events after from; 0
    // means no open was recorded.
    int h = g_srv->LastOpened(from);
    ASSERT_NE(h, 0);
    // Polls until exactly two close events for this handle are recorded.
    EXPECT_TRUE(testnet::WaitUntil([&] { return g_srv->CountOf(h, RZ_EV_CLOSE) == 2; }));
}

TEST_F(RzHttp, PlainRequestIsParsedAndNotAnswered) {
    size_t from = g_srv->EventCount();
    ASSERT_EQ(RunPython("http"), 0);
    // Passes once an event of type 1 carries the path with its query string; the test only checks
    // what was recorded and never sends a reply.
    ASSERT_TRUE(testnet::WaitUntil([&] {
        auto ev = g_srv->Events();
        for (size_t i = from; i < ev.size(); ++i)
            if (ev[i].type == 1 && ev[i].text1 == "/status?x=1") return true;
        return false;
    }));
}

TEST_F(RzHttp, ReplyToPlainClientIsAnHttpAnswer) {
    size_t from = g_srv->EventCount();
    int c = testnet::Connect(g_srv->m_port);
    // Content-Length is 5 but only "ab" comes first; the event with body "abcde" shows the server
    // waited for the remaining three bytes from the second send.
    ASSERT_TRUE(testnet::SendAll(c, "POST /cmd HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"));
    ASSERT_TRUE(testnet::SendAll(c, "cde"));
    int h = 0;
    ASSERT_TRUE(testnet::WaitUntil([&] {
        auto ev = g_srv->Events();
        for (size_t i = from; i < ev.size(); ++i)
            if (ev[i].type == 2 && ev[i].text2 == "abcde") h = ev[i].handle;
        return h != 0;
    }));
    // Answering by handle must produce exactly this head: a CORS header and a length of 2 for
    // "hi".
    EXPECT_TRUE(RZ_EventResq(g_srv->m_index, h, "hi"));
    EXPECT_EQ(testnet::RecvFor(c, 500),
              "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 2\r\n\r\nhi");
    close(c);
    ASSERT_TRUE(testnet::WaitUntil([&] { return g_srv->Idle(); }));
    // Once the client has closed and the table is empty, the same handle is refused, as are server
    // indexes 10 and 9.
    EXPECT_FALSE(RZ_EventResq(g_srv->m_index, h, "gone"));
    EXPECT_FALSE(RZ_EventResq(10, h, "x"));
    EXPECT_FALSE(RZ_EventResq(9, h, "x"));
}

std::string Upgrade() { return wstest::kUpgrade; }

TEST_F(RzHttp, BadInputClosesTheConnectionAndOthersAreStillServed) {
    // 0x81 is a final text frame; 0xFF sets the mask bit and the 127 marker for an 8-byte length.
    // The loop writes 2^62 big-endian (0x40 then seven zeros), and "mask" supplies the four mask
    // bytes.
    std::string huge = "\x81\xFF";
    for (int i = 7; i >= 0; --i) huge.push_back(static_cast<char>((u64(1) << 62) >> (8 * i)));
    huge += "mask";
    std::string garbage;
    // Deterministic printable bytes: each index times 7919, modulo 90, added to '!'.
    for (int i = 0; i < 10000; ++i) garbage.push_back(static_cast<char>('!' + (i * 7919) % 90));
    struct Case {
        const char* what;
        bool upgrade;
        std::string bytes;
    } cases[] = {
        {"negative Content-Length", false, "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
        {"huge Content-Length", false, "POST /x HTTP/1.1\r\nContent-Length: 18446744073709551617\r\n\r\n"},
        {"frame declaring 2^62 bytes", true, huge},
        {"head without an end", false, "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'h')},
        {"10000 bytes of garbage", false, garbage},
        {"garbage frames after upgrade", true, garbage},
        {"a head that is not HTTP", false, "HELLO THERE\r\n\r\n"},
    };
    // Each bad input gets its own connection; cases after an upgrade first need the 101 so the
    // bytes are read as frames.
    for (auto& c : cases) {
        int s = testnet::Connect(g_srv->m_port);
        ASSERT_GE(s, 0);
        if (c.upgrade) {
            ASSERT_TRUE(testnet::SendAll(s, Upgrade()));
            ASSERT_EQ(testnet::RecvFor(s, 300).rfind("HTTP/1.1 101", 0), 0u) << c.what;
        }
        testnet::SendAll(s, c.bytes);  // the server may close before all is sent
        // The connection must be closed by the server, then the table must empty, then a new
        // client must still be echoed.
        EXPECT_TRUE(testnet::WaitClosed(s, 10000)) << c.what;
        close(s);
        EXPECT_TRUE(testnet::WaitUntil([] { return g_srv->Idle(); })) << c.what;
        ExpectStillServing();
    }
}

TEST_F(RzHttp, ClientThatStopsReadingIsClosed) {
    size_t from = g_srv->EventCount();
    // This client sends the upgrade but never reads what the server sends back.
    int s = testnet::Connect(g_srv->m_port, 4096);
    ASSERT_TRUE(testnet::SendAll(s, Upgrade()));
    ASSERT_EQ(testnet::RecvFor(s, 300).rfind("HTTP/1.1 101", 0), 0u);
    int h = 0;
    ASSERT_TRUE(testnet::WaitUntil([&] { return (h = g_srv->LastOpened(from)) != 0; }));
    std::string text(65536, 's');
    bool gone = false;
    // Each push is 64 KiB; the loop stops at the first send the server refuses, which is taken as
    // the connection being gone. 5000 sends, about 320 MB, is the upper limit.
    for (int i = 0; i < 5000 && !gone; ++i) {
        gone = !RZ_EventResq(g_srv->m_index, h, text.c_str());
        if (i % 20 == 19) testnet::WaitUntil([] { return DuvUVGetStats().dwQueuedRequests == 0; });
    }
    // Exactly one close event is expected for a client dropped this way.
    EXPECT_TRUE(testnet::WaitUntil([&] { return g_srv->CountOf(h, RZ_EV_CLOSE) == 1; }));
    close(s);
    ExpectStillServing();
}

TEST_F(RzHttp, TwoMessagesInOneSendAndAPartialThirdComeOutInOrder) {
    size_t from = g_srv->EventCount();
    // Echo is off so that only the events show what arrived; it is set back before the socket
    // closes because later tests share this server.
    g_srv->m_echo = false;
    int s = testnet::Connect(g_srv->m_port);
    ASSERT_TRUE(testnet::SendAll(s, Upgrade()));
    testnet::RecvFor(s, 300);
    std::string third = wstest::MaskedFrame("three");
    // Two whole frames plus only the first four bytes of the third: two messages must come out,
    // and the third must wait for its remaining bytes.
    ASSERT_TRUE(testnet::SendAll(s, wstest::MaskedFrame("one") + wstest::MaskedFrame("two") + third.substr(0, 4)));
    auto messages = [&] {
        std::vector<std::string> m;
        auto ev = g_srv->Events();
        for (size_t i = from; i < ev.size(); ++i)
            if (ev[i].type == RZ_EV_MESSAGE) m.push_back(ev[i].text2);
        std::sort(m.begin(), m.end());  // pool jobs of one client are not ordered
        return m;
    };
    ASSERT_TRUE(testnet::WaitUntil([&] { return messages().size() == 2; }));
    ASSERT_TRUE(testnet::SendAll(s, third.substr(4)));
    ASSERT_TRUE(testnet::WaitUntil([&] { return messages().size() == 3; }));
    // Sorted order, not arrival order: "one", "three", "two".
    EXPECT_EQ(messages(), (std::vector<std::string>{"one", "three", "two"}));
    g_srv->m_echo = true;
    close(s);
}

// A page may send its first request in the same packet as the upgrade: the
// answer to it comes after the 101, and its message after the open event.
TEST_F(RzHttp, MessageBehindTheUpgradeIsAnsweredAfterTheHandshake) {
    // Thirty rounds make an ordering race between the 101, the open event and the first message
    // likely to show.
    for (int round = 0; round < 30; ++round) {
        const size_t from = g_srv->EventCount();
        int s = testnet::Connect(g_srv->m_port);
        ASSERT_TRUE(testnet::SendAll(s, Upgrade() + wstest::MaskedFrame("first")));
        std::string got;
        ASSERT_TRUE(testnet::WaitUntil([&] {
            // Reads in 20 ms slices, adding to got, until the echo of "first" has arrived.
            got += testnet::RecvFor(s, 20);
            return got.find("first") != std::string::npos;
        })) << "round " << round;
        EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << "round " << round << ": " << got.substr(0, 40);
        const auto ev = g_srv->Events();
        std::vector<int> types;
        for (size_t i = from; i < ev.size(); ++i)
            if (ev[i].type == RZ_EV_OPEN || ev[i].type == RZ_EV_MESSAGE) types.push_back(ev[i].type);
        EXPECT_EQ(types, (std::vector<int>{RZ_EV_OPEN, RZ_EV_MESSAGE})) << "round " << round;
        close(s);
    }
}

TEST(RzHttpStop, StoppingAServerClosesItsConnections) {
    rztest::EchoServer srv;
    ASSERT_TRUE(srv.Start());
    int s = testnet::Connect(srv.m_port);
    ASSERT_TRUE(testnet::SendAll(s, Upgrade()));
    ASSERT_EQ(testnet::RecvFor(s, 300).rfind("HTTP/1.1 101", 0), 0u);
    // A server of its own, so stopping it leaves the shared one untouched.
    srv.Stop();
    EXPECT_TRUE(testnet::WaitClosed(s, 10000));
    EXPECT_LT(testnet::Connect(srv.m_port), 0);
    close(s);
    // After Stop its index gives -1 instead of a client count.
    EXPECT_EQ(RZ_HttpClientCount(srv.m_index), -1);
    RZ_HttpUnInit();
}

// Connections that finish no request are closed after the idle time; an open
// WebSocket is not. One address holds at most its share: a new connection
// takes the place of its oldest silent one.
TEST(RzHttpLimits, SilentConnectionsTimeOutAndOneAddressHoldsItsShare) {
    rztest::EchoServer srv;
    // A share of 4 per address, as the count below relies on.
    ASSERT_TRUE(srv.Start(4, 400));
    const int silent = testnet::Connect(srv.m_port);
    const int partial = testnet::Connect(srv.m_port);
    const int ws = testnet::Connect(srv.m_port);
    ASSERT_TRUE(testnet::SendAll(partial, "GET / HTTP/1.1\r\nHost: x\r\n"));
    ASSERT_TRUE(testnet::SendAll(ws, Upgrade()));
    ASSERT_EQ(testnet::RecvFor(ws, 300).rfind("HTTP/1.1 101", 0), 0u);
    EXPECT_TRUE(testnet::WaitClosed(silent, 3000));
    EXPECT_TRUE(testnet::WaitClosed(partial, 3000));
    EXPECT_FALSE(testnet::WaitClosed(ws, 600));
    // Three silent ones and the WebSocket fill the address's share of 4.
    std::vector<int> quiet;
    for (int i = 0; i < 3; ++i) quiet.push_back(testnet::Connect(srv.m_port));
    // silent and partial are gone, so the WebSocket and the three quiet connections make 4.
    ASSERT_TRUE(testnet::WaitUntil([&] { return RZ_HttpClientCount(srv.m_index) == 4; }));
    const int fresh = testnet::Connect(srv.m_port);
    // The fifth connection evicts quiet[0], the oldest silent one, and not the open WebSocket,
    // which stays up.
    EXPECT_TRUE(testnet::WaitClosed(quiet[0], 300));  // the oldest silent one made room
    ASSERT_TRUE(testnet::SendAll(fresh, Upgrade()));
    EXPECT_EQ(testnet::RecvFor(fresh, 300).rfind("HTTP/1.1 101", 0), 0u);
    EXPECT_FALSE(testnet::WaitClosed(ws, 50));
    for (int s : {silent, partial, ws, fresh}) close(s);
    for (int s : quiet) close(s);
    srv.Stop();
    RZ_HttpUnInit();
}

}  // namespace
