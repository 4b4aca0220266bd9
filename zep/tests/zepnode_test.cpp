#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/module.h"
#include "testing/rigenv.h"
#include "zep/zep.h"
#include "zep/zepnode.h"
#include "zeppeerproc.h"
#include "zepwire.h"

#include <zlib.h>

extern char** environ;

namespace {

constexpr u16 PEER_APP = 50;
constexpr u16 EV_DATA = 1000;
constexpr u16 EV_MUTE = 2000;
constexpr u16 MY_APP = 60;

struct Got {
    u16 event;
    u32 srcnode;
    std::string content;
};

struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Got> got;
    void Add(Got g) {
        {
            std::lock_guard<std::mutex> lk(mu);
            got.push_back(std::move(g));
        }
        cv.notify_all();
    }
    bool WaitFor(size_t n, int ms) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
    }
    std::vector<Got> Take() {
        std::lock_guard<std::mutex> lk(mu);
        return std::exchange(got, {});
    }
} g_inbox;

class CCollect : public CInstance {
    void InstanceEntry(const CMessage* m) override {
        g_inbox.Add({m->event, m->srcnode, std::string(reinterpret_cast<const char*>(m->content), m->length)});
    }
};

// The peer process (zep_node_peer): a node server that echoes what app 50 receives.
using Peer = ZepPeerProcess;

class ZepNodes : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ZepInit(FALSE));
        ASSERT_EQ(app.CreateApp("collect", MY_APP, 80, 1000), 0);
        g_inbox.Take();
    }
    void TearDown() override { ZepQuit(); }
    u32 Connect(const Peer& peer, u16 hb, u8 misses) {
        return ZepConnectTcpNode(htonl(INADDR_LOOPBACK), peer.port, hb, misses);
    }
    int PostTo(u32 node, u16 event, const std::string& s) {
        return ZepPost(ZEP_IID(PEER_APP, 1), event, s.data(), static_cast<u16>(s.size()), node, ZEP_IID(MY_APP, 1));
    }
    zTemplate<CCollect, 1> app;
};

TEST_F(ZepNodes, MessagesCrossBothWaysAndLargeContentIsCompressed) {
    Peer peer;
    ASSERT_NE(peer.port, 0);
    const u32 node = Connect(peer, 10, 3);
    ASSERT_NE(node, 0u);
    // The compression handshake completes within a moment.
    for (int i = 0; i < 200 && !ZepNodeCompressOn(node); ++i) plat::SleepMs(5);
    ASSERT_EQ(ZepNodeCompressOn(node), 1u);

    const std::string small = "ping";
    const std::string big(40000, 'r');
    ASSERT_EQ(PostTo(node, EV_DATA, small), 0);
    ASSERT_EQ(PostTo(node, EV_DATA + 1, big), 0);
    ASSERT_TRUE(g_inbox.WaitFor(2, 5000));
    auto got = g_inbox.Take();
    EXPECT_EQ(got[0].event, EV_DATA);
    EXPECT_EQ(got[0].content, small);
    EXPECT_EQ(got[0].srcnode, node);  // the receiver's own id of the connection
    EXPECT_EQ(got[1].event, EV_DATA + 1);
    EXPECT_EQ(got[1].content, big);
    TZepNodeSendStats s = ZepNodeSendStatsGet(node);
    EXPECT_EQ(s.msgSend, 4u);  // two of the handshake and the two posts
    EXPECT_GE(s.msgRecv, 3u);
}

// The bytes on the wire, seen by a hand-made peer: the connector starts the
// compression handshake, and after it a large repeated content leaves as
// event 547 with the zlib envelope while a small one leaves as it is.
TEST_F(ZepNodes, WireCarriesTheHandshakeAndTheCompressedEnvelope) {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t al = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
    const u32 node = ZepConnectTcpNode(htonl(INADDR_LOOPBACK), ntohs(a.sin_port), 0, 0);
    ASSERT_NE(node, 0u);
    const int s = accept(ls, nullptr, nullptr);
    ASSERT_GE(s, 0);
    auto readMsg = [&](TZepNodeMsgHead* h, std::string* content) {
        u8 head[ZEP_NODE_HEAD_LEN];
        ASSERT_EQ(recv(s, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
        ZepNodeHeadUnpack(head, h);
        content->assign(h->length, '\0');
        if (h->length) {
            ASSERT_EQ(recv(s, content->data(), h->length, MSG_WAITALL), static_cast<ssize_t>(h->length));
        }
    };
    TZepNodeMsgHead h;
    std::string body;
    readMsg(&h, &body);
    EXPECT_EQ(h.event, ZEP_COMPRESS_SUPPORT);
    EXPECT_EQ(h.dstid, ZEP_IID(122, 1));
    // Before the handshake completes, a large content goes uncompressed.
    ASSERT_EQ(PostTo(node, EV_DATA, std::string(1000, 'r')), 0);
    readMsg(&h, &body);
    EXPECT_EQ(h.event, EV_DATA);
    EXPECT_EQ(h.length, 1000);
    // Answer the handshake as the acceptor does; the connector answers back once.
    CMessage hs{};
    hs.dstid = ZEP_IID(122, 1);
    hs.srcid = ZEP_IID(122, 1);
    hs.event = ZEP_COMPRESS_SUPPORT;
    u8 wire[ZEP_NODE_MAX_WIRE];
    const u32 n = ZepNodeMsgEncode(&hs, wire);
    ASSERT_EQ(send(s, wire, n, 0), static_cast<ssize_t>(n));
    readMsg(&h, &body);
    EXPECT_EQ(h.event, ZEP_COMPRESS_SUPPORT);
    EXPECT_EQ(ZepNodeCompressOn(node), 1u);

    ASSERT_EQ(PostTo(node, EV_DATA, std::string(1000, 'r')), 0);
    readMsg(&h, &body);
    EXPECT_EQ(h.event, ZEP_COMPRESS_MSG);
    ASSERT_GT(body.size(), 4u);
    EXPECT_LT(body.size(), 100u);
    EXPECT_EQ(static_cast<u8>(body[0]) | (static_cast<u8>(body[1]) << 8), EV_DATA);
    EXPECT_EQ(static_cast<u8>(body[2]) | (static_cast<u8>(body[3]) << 8), 1000);
    std::string plain(1000, '\0');
    uLongf plainLen = plain.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &plainLen,
                         reinterpret_cast<const Bytef*>(body.data() + 4), body.size() - 4),
              Z_OK);
    EXPECT_EQ(plain, std::string(1000, 'r'));
    // Too small to gain: sent as it is.
    ASSERT_EQ(PostTo(node, EV_DATA, "abc"), 0);
    readMsg(&h, &body);
    EXPECT_EQ(h.event, EV_DATA);
    EXPECT_EQ(body, "abc");
    // A header announcing more than 49152 bytes cannot be framed: the node goes (reason 3).
    const u32 before = ZepNodeStatsGet().discRecv;
    u8 bad[ZEP_NODE_HEAD_LEN];
    ZepNodeHeadPack(&hs, bad);
    bad[20] = 0xC0;
    bad[21] = 0x01;
    ASSERT_EQ(send(s, bad, sizeof bad, 0), static_cast<ssize_t>(sizeof bad));
    for (int i = 0; i < 300 && ZepIsValidTcpNode(node); ++i) plat::SleepMs(10);
    EXPECT_EQ(ZepIsValidTcpNode(node), 0u);
    EXPECT_EQ(ZepNodeStatsGet().discRecv, before + 1);
    close(s);
    close(ls);
}

TEST_F(ZepNodes, KilledPeerGivesTheRegisteredInstanceTheDisconnect) {
    Peer peer;
    const u32 node = Connect(peer, 10, 3);
    ASSERT_NE(node, 0u);
    ASSERT_EQ(ZepSetNodeDiscInst(node, MY_APP, 1), 0);
    peer.Kill();
    ASSERT_TRUE(g_inbox.WaitFor(1, 3000));
    auto got = g_inbox.Take();
    ASSERT_EQ(got[0].event, ZEP_DISCONNECT);
    ASSERT_EQ(got[0].content.size(), 4u);
    u32 id;
    std::memcpy(&id, got[0].content.data(), 4);
    EXPECT_EQ(id, node);
    EXPECT_EQ(ZepIsValidTcpNode(node), 0u);
    // The receive task sees the connection end, unless an answer to the
    // peer's heartbeat was being sent to it at that moment.
    const TZepNodeStats st = ZepNodeStatsGet();
    EXPECT_EQ(st.discTotal, 1u);
    EXPECT_EQ(st.discRecv + st.discSend, 1u);
    // A post to the gone node fails at once.
    EXPECT_EQ(PostTo(node, EV_DATA, "x"), 1);
}

TEST_F(ZepNodes, UnansweredHeartbeatsDisconnect) {
    Peer peer;
    // Echo every second, three misses in a row allowed (a loaded machine may
    // answer one late).
    const u32 node = Connect(peer, 1, 3);
    ASSERT_NE(node, 0u);
    ASSERT_EQ(ZepSetNodeDiscInst(node, MY_APP, 1), 0);
    ASSERT_EQ(PostTo(node, EV_DATA, "still here"), 0);
    ASSERT_TRUE(g_inbox.WaitFor(1, 3000));
    g_inbox.Take();
    // While the peer answers, three seconds pass without a disconnect.
    plat::SleepMs(3000);
    EXPECT_EQ(ZepIsValidTcpNode(node), 1u);
    // The peer stops answering echoes on its side of this connection.
    ASSERT_EQ(PostTo(node, EV_MUTE, ""), 0);
    const u64 t0 = plat::MonotonicMs();
    ASSERT_TRUE(g_inbox.WaitFor(1, 12000));
    const u64 took = plat::MonotonicMs() - t0;
    auto got = g_inbox.Take();
    EXPECT_EQ(got[0].event, ZEP_DISCONNECT);
    EXPECT_EQ(ZepNodeStatsGet().discEcho, 1u);
    std::printf("heartbeat disconnect after %llu ms\n", static_cast<unsigned long long>(took));
}

TEST_F(ZepNodes, NodeIdsGoRoundRobinAndPostsToUnknownNodesFail) {
    Peer peer;
    const u32 a = Connect(peer, 0, 0);
    const u32 b = Connect(peer, 0, 0);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(ZepDisconnectTcpNode(a), 1u);
    EXPECT_EQ(ZepDisconnectTcpNode(a), 0u);
    const u32 c = Connect(peer, 0, 0);
    EXPECT_EQ(c, b + 1);  // the search starts after the id handed out last
    EXPECT_EQ(PostTo(513, EV_DATA, "x"), 1);
    EXPECT_EQ(ZepSetNodeDiscInst(a, MY_APP, 1), 7);  // not in use: told at once
    ASSERT_TRUE(g_inbox.WaitFor(1, 2000));
    EXPECT_EQ(g_inbox.Take()[0].event, ZEP_DISCONNECT);
    EXPECT_EQ(ZepSetNodeDiscInst(0, MY_APP, 1), 8);
    // Alias posts cannot be framed on a node.
    EXPECT_EQ(ZepPost("alias", 5, PEER_APP, EV_DATA, nullptr, 0, b), 1);
}

TEST_F(ZepNodes, DisconnectListHoldsThirtyOneDistinctInstances) {
    Peer peer;
    const u32 node = Connect(peer, 0, 0);
    ASSERT_NE(node, 0u);
    for (u16 ins = 1; ins <= 31; ++ins) EXPECT_EQ(ZepAddNodeDiscInst(node, MY_APP, ins), 0) << ins;
    EXPECT_EQ(ZepAddNodeDiscInst(node, MY_APP, 32), 1);  // full
    ASSERT_EQ(ZepDisconnectTcpNode(node), 1u);
    const u32 again = Connect(peer, 0, 0);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(ZepAddNodeDiscInst(again, MY_APP, 1), 0);
    EXPECT_EQ(ZepAddNodeDiscInst(again, MY_APP, 1), 1);  // already listed
    EXPECT_EQ(ZepAddNodeDiscInst(again, MY_APP, 2), 0);
}

TEST_F(ZepNodes, PingIsAnsweredByThePeersNodeManager) {
    Peer peer;
    const u32 node = Connect(peer, 0, 0);
    ASSERT_NE(node, 0u);
    // The compression handshake settles first, so the counts below are the ping's.
    for (int i = 0; i < 200 && !ZepNodeCompressOn(node); ++i) plat::SleepMs(5);
    plat::SleepMs(100);
    const TZepNodeSendStats before = ZepNodeSendStatsGet(node);
    ZepPingNode(node);
    TZepNodeSendStats after = before;
    for (int i = 0; i < 500 && after.msgRecv == before.msgRecv; ++i) {
        plat::SleepMs(10);
        after = ZepNodeSendStatsGet(node);
    }
    EXPECT_EQ(after.msgSend, before.msgSend + 1);
    EXPECT_EQ(after.msgRecv, before.msgRecv + 1);  // the ping's answer
    ZepPingNode(0);  // no node: nothing happens
    ZepPingNode(node + 1000);  // beyond the table: every valid node is pinged
    for (int i = 0; i < 500 && after.msgRecv < before.msgRecv + 2; ++i) {
        plat::SleepMs(10);
        after = ZepNodeSendStatsGet(node);
    }
    EXPECT_EQ(after.msgRecv, before.msgRecv + 2);
}

TEST_F(ZepNodes, NodeServerOnceAndNotOnABusyPort) {
    Peer peer;
    // The peer's port is taken: this process cannot serve on it.
    EXPECT_EQ(ZepCreateTcpNode(peer.port, FALSE, htonl(INADDR_LOOPBACK)), -1);
    ASSERT_GE(ZepCreateTcpNode(0, TRUE, htonl(INADDR_LOOPBACK)), 0);
    const u16 mine = ZepNodeServerPort();
    EXPECT_NE(mine, 0);
    EXPECT_EQ(ZepCreateTcpNode(0, TRUE, htonl(INADDR_LOOPBACK)), -1);  // a second server is refused
    EXPECT_EQ(ZepNodeServerPort(), mine);
}

// A loopback node server serves this user's processes only: a socket of
// another local user is closed before it becomes a node.
TEST_F(ZepNodes, LoopbackServerRefusesAnotherUsersSocket) {
    if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    ASSERT_GE(ZepCreateTcpNode(0, TRUE, htonl(INADDR_LOOPBACK)), 0);
    const std::string port = std::to_string(ZepNodeServerPort());
    auto nodesInUse = [] {
        u32 n = 0;
        for (u32 id = 1; id <= 600; ++id) n += ZepIsValidTcpNode(id);
        return n;
    };
    const u32 inUse = nodesInUse();
    // As nobody: connect and report whether the server closed the connection.
    const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "
                            "'exec 3<>/dev/tcp/127.0.0.1/" + port + " || exit 9; "
                            "if timeout 5 cat <&3 >/dev/null; then exit 0; else exit 1; fi'";
    const int st = rig::Shell(cmd);
    ASSERT_NE(st, -1) << "the client was ended by a signal";
    EXPECT_EQ(st, 0) << "the server kept another user's connection";
    EXPECT_EQ(nodesInUse(), inUse);
    // The owner's own connection becomes a node.
    const u32 own = ZepConnectTcpNode(htonl(INADDR_LOOPBACK), ZepNodeServerPort(), 0, 0);
    EXPECT_NE(own, 0u);
    for (int i = 0; i < 300 && nodesInUse() < inUse + 2; ++i) plat::SleepMs(10);
    EXPECT_EQ(nodesInUse(), inUse + 2);  // both ends, in this one process
}

// Connections come and go while two steady ones carry numbered messages: a
// descriptor freed by a disconnect and taken by the next connection must never
// carry a message of the old node, in either direction.
TEST_F(ZepNodes, ChurningConnectionsNeverCrossMessagesBetweenPeers) {
    Peer p1, p2;
    ASSERT_NE(p1.port, 0);
    ASSERT_NE(p2.port, 0);
    const u32 a = Connect(p1, 0, 0);
    const u32 b = Connect(p2, 0, 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    constexpr int kSteady = 400;
    constexpr int kRounds = 120;
    auto tag = [](u32 node, int seq) { return std::to_string(node) + ":" + std::to_string(seq); };
    auto steady = [&](u32 node) {
        for (int k = 0; k < kSteady; ++k) {
            EXPECT_EQ(PostTo(node, EV_DATA, tag(node, k)), 0);
            if (k % 8 == 7) plat::SleepMs(1);
        }
    };
    std::thread ta(steady, a), tb(steady, b);
    std::thread churn([&] {
        for (int r = 0; r < kRounds; ++r) {
            const u32 c = Connect(r % 2 ? p1 : p2, 0, 0);
            if (c == 0) continue;
            for (int k = 0; k < 6; ++k) PostTo(c, EV_DATA, tag(c, k));
            if (r % 3 == 0) plat::SleepMs(1);
            ZepDisconnectTcpNode(c);
        }
    });
    ta.join();
    tb.join();
    churn.join();
    // The steady peers answer every message.
    const u64 end = plat::MonotonicMs() + 20000;
    std::vector<Got> got;
    int steadyGot = 0;
    while (steadyGot < 2 * kSteady && plat::MonotonicMs() < end) {
        g_inbox.WaitFor(1, 200);
        for (Got& g : g_inbox.Take()) {
            if (g.srcnode == a || g.srcnode == b) ++steadyGot;
            got.push_back(std::move(g));
        }
    }
    EXPECT_EQ(steadyGot, 2 * kSteady);
    std::map<u32, int> last;
    for (const Got& g : got) {
        if (g.event != EV_DATA) continue;
        u32 node = 0;
        int seq = -1;
        ASSERT_EQ(std::sscanf(g.content.c_str(), "%u:%d", &node, &seq), 2) << g.content;
        EXPECT_EQ(g.srcnode, node) << "message " << g.content << " came back on node " << g.srcnode;
        auto it = last.find(node);
        if (node == a || node == b) {
            EXPECT_EQ(seq, it == last.end() ? 0 : it->second + 1) << "node " << node << " out of order";
        } else if (it != last.end()) {
            EXPECT_GT(seq, it->second) << "node " << node << " out of order";
        }
        last[node] = seq;
    }
    EXPECT_EQ(ZepIsValidTcpNode(a), 1u);
    EXPECT_EQ(ZepIsValidTcpNode(b), 1u);
}

TEST(ZepLifecycle, InitTwiceFailsAndQuitAllowsAnotherInit) {
    ASSERT_TRUE(ZepInit(FALSE, 0, "lifecycle", 4, 16));
    EXPECT_TRUE(ZepIsInitialized());
    EXPECT_FALSE(ZepInit(FALSE));
    EXPECT_NE(ZepGetApp(122), nullptr);  // the node manager
    ZepQuit();
    EXPECT_FALSE(ZepIsInitialized());
    EXPECT_EQ(ZepGetApp(122), nullptr);
    TZepTaskRec rec;
    EXPECT_FALSE(ZepTaskRegFirst(&rec));  // every task ended
    ASSERT_TRUE(ZepInit(FALSE));
    ZepQuit();
    ZepQuit();  // not initialised: returns at once
}

TEST(ZepLifecycle, BadLimitsAndLongModuleNamesFailWithoutLeavingTasks) {
    EXPECT_FALSE(ZepInit(FALSE, 0, nullptr, 0, 1024));
    EXPECT_FALSE(ZepInit(FALSE, 0, nullptr, 10241, 1024));
    EXPECT_FALSE(ZepInit(FALSE, 0, std::string(257, 'm').c_str(), 512, 1024));
    EXPECT_FALSE(ZepIsInitialized());
    TZepTaskRec rec;
    EXPECT_FALSE(ZepTaskRegFirst(&rec));
    ASSERT_TRUE(ZepInit(FALSE, 0, std::string(256, 'm').c_str(), 512, 1024));
    ZepQuit();
}

}  // namespace
