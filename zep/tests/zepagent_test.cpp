// The self-test kit between two real processes: this test program is the
// controller and runs the kit too; zep_agent_peer runs the other half.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "zep/zep.h"
#include "zep/zepagent.h"
#include "zep/zepnode.h"
#include "zepinternal.h"
#include "zeppeerproc.h"

namespace {

// Instance 1 of the agent's server and client applications. The server half is addressed in this
// process (node 0), the client half in the peer through m_node.
constexpr u32 kServer1 = ZEP_IID(ZEP_AGT_SERVER_APP, 1);
constexpr u32 kClient1 = ZEP_IID(ZEP_AGT_CLIENT_APP, 1);

// Holds what the screen sink receives. The mutex is taken both in Sink and by the test when it
// searches the text.
struct TScreen {
    std::mutex mu;  // guards text
    std::string text;
} g_screen;

void Sink(const char* p, u32 n, void*) {
    std::lock_guard<std::mutex> lk(g_screen.mu);
    g_screen.text.append(p, n);
}

// The agent's parameter and result records carry their integers in network order.
u32 Net(u32 v) { return htonl(v); }
u16 Net16(u16 v) { return htons(v); }

class ZepAgent : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free loopback port for the node server, and ZepAgentStart is
    // expected to reuse that server. The peer runs with m_dir as its working folder, so its agent
    // log files land there. Connecting to its port yields m_node for every remote call.
    void SetUp() override {
        char tmpl[] = "/tmp/zepagent.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ASSERT_TRUE(ZepInit(FALSE));
        ASSERT_GE(ZepCreateTcpNode(0, FALSE, htonl(INADDR_LOOPBACK)), 0);
        m_port = ZepAgentStart();
        ASSERT_EQ(m_port, ZepNodeServerPort());  // the kit keeps the node server it finds
        m_peer = std::make_unique<ZepPeerProcess>("zep_agent_peer", m_dir.c_str());
        ASSERT_NE(m_peer->port, 0);
        m_node = ZepConnectTcpNode(htonl(INADDR_LOOPBACK), m_peer->port, 0, 0);
        ASSERT_NE(m_node, 0u);
    }
    // The peer is stopped first, since it serves until its standard input closes. Then this
    // process's Zep quits, and finally the temporary folder is removed.
    void TearDown() override {
        m_peer.reset();
        ZepQuit();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    // A synchronous send to an agent; the answer's bytes.
    std::string Send(u32 iid, u32 node, u16 event, u32 kind) {
        // The kind goes out as one network-order u32. A return of 4 is taken as an answer, whose
        // bytes are copied from the shared answer buffer under its lock; any other result yields
        // an empty string.
        const u32 k = Net(kind);
        const int r = ZepSend(iid, event, &k, sizeof k, node);
        EXPECT_EQ(r, 4) << "no answer from " << std::hex << iid;
        TZepState& st = ZepState();
        std::lock_guard<std::mutex> lk(st.answerLock);
        return r == 4 ? std::string(reinterpret_cast<const char*>(st.answerBuf), st.answerLen) : std::string();
    }
    template <class R>
    R Result(u32 iid, u32 node, u32 kind) {
        // Copies at most sizeof R bytes into a zeroed record, so a short or empty answer fails the
        // size check and leaves the remaining fields zero.
        const std::string a = Send(iid, node, ZEP_AGT_EV_RESULT, kind);
        R r{};
        EXPECT_EQ(a.size(), sizeof r);
        std::memcpy(&r, a.data(), std::min(a.size(), sizeof r));
        return r;
    }
    TZepAgtMsgResult MsgResult(u32 iid, u32 node) {
        TZepAgtMsgResult r = Result<TZepAgtMsgResult>(iid, node, ZEP_AGT_KIND_MSG);
        // Converts every u32 from dwRounds through dwRecvDurationMs, which relies on those fields
        // being consecutive u32 members of the record.
        for (u32* p = &r.dwRounds; p <= &r.dwRecvDurationMs; ++p) *p = ntohl(*p);
        return r;
    }

    std::string m_dir;
    u16 m_port = 0;
    std::unique_ptr<ZepPeerProcess> m_peer;
    u32 m_node = 0;
};

// Three rounds 100 ms apart with four messages each, lengths 10 to 12 and both checks on, which
// makes 12 messages in all.
TZepAgtMsgParam MsgParam(u32 target, bool connect, u16 port) {
    TZepAgtMsgParam p{};
    p.dwTargetIid = Net(target);
    p.dwConnect = Net(connect ? 1 : 0);
    p.dwServerIpv4 = Net(INADDR_LOOPBACK);
    p.wServerPort = Net16(port);
    p.dwRounds = Net(3);
    p.wInterval = Net16(100);
    p.wPerRound = Net16(4);
    p.wMinLen = Net16(10);
    p.wMaxLen = Net16(12);
    p.dwLenCheck = Net(1);
    p.dwContentCheck = Net(1);
    p.wPatternLen = Net16(64);
    return p;
}

TEST_F(ZepAgent, MessageTestCyclesLengthsWithoutMismatchAndIgnoresBadRecords) {
    // Starting the message test answers with the instance's identity. The alias length of 9 counts
    // its terminating zero byte.
    std::string a = Send(kServer1, 0, ZEP_AGT_EV_START, ZEP_AGT_KIND_MSG);
    ASSERT_EQ(a.size(), sizeof(TZepAgtIdent));
    TZepAgtIdent id;
    std::memcpy(&id, a.data(), sizeof id);
    EXPECT_EQ(ntohl(id.dwInstId), kServer1);
    EXPECT_EQ(id.byAliasLen, 9);
    EXPECT_EQ(std::string(id.achAlias, 9), std::string("svrInst1\0", 9));
    a = Send(kClient1, m_node, ZEP_AGT_EV_START, ZEP_AGT_KIND_MSG);
    ASSERT_EQ(a.size(), sizeof(TZepAgtIdent));
    std::memcpy(&id, a.data(), sizeof id);
    EXPECT_EQ(std::string(id.achAlias, id.byAliasLen), std::string("cltInst1\0", 9));

    // The receiving half here, the sending half in the peer, which connects back to this process.
    const TZepAgtMsgParam recv = MsgParam(kServer1, false, 0);
    ASSERT_EQ(ZepPost(kServer1, ZEP_AGT_EV_PARAM, &recv, sizeof recv), 0);
    // The valid record is copied into a 69-byte buffer and posted with two lengths that differ
    // from the record's size. Neither may start the test, which is checked after 300 ms.
    u8 bad[69] = {};
    const TZepAgtMsgParam send = MsgParam(kServer1, true, m_port);
    std::memcpy(bad, &send, sizeof send);
    for (u16 len : {67, 69}) ASSERT_EQ(ZepPost(kClient1, ZEP_AGT_EV_PARAM, bad, len, m_node), 0);
    plat::SleepMs(300);
    TZepAgtMsgResult r = MsgResult(kClient1, m_node);
    EXPECT_EQ(r.dwTried, 0u) << "a record of the wrong size started the test";
    EXPECT_EQ(MsgResult(kServer1, 0).dwReceived, 0u);

    ASSERT_EQ(ZepPost(kClient1, ZEP_AGT_EV_PARAM, &send, sizeof send, m_node), 0);
    // Polls for up to 20 s. The lengths cycle over 10, 11 and 12, four times each, so 4 × 33 = 132
    // bytes arrive.
    for (int i = 0; i < 1000 && (r = MsgResult(kServer1, 0)).dwReceived < 12; ++i) plat::SleepMs(20);
    EXPECT_EQ(r.dwReceived, 12u);
    EXPECT_EQ(r.dwBytesReceived, 4u * (10 + 11 + 12));
    EXPECT_EQ(r.dwLenMismatch, 0u);
    EXPECT_EQ(r.dwContentMismatch, 0u);
    // The end of the test returns the receiver to idle.
    CApp* srv = ZepGetApp(ZEP_AGT_SERVER_APP);
    for (int i = 0; i < 500 && srv->GetInstById(1)->CurState() != ZEP_AGT_IDLE; ++i) plat::SleepMs(10);
    EXPECT_EQ(srv->GetInstById(1)->CurState(), ZEP_AGT_IDLE);

    TZepAgtMsgResult s;
    // Polls the peer's client until it has counted all 12 answers; its totals must then agree with
    // the receiver's.
    for (int i = 0; i < 500 && (s = MsgResult(kClient1, m_node)).dwReceived < 12; ++i) plat::SleepMs(20);
    EXPECT_EQ(s.dwRounds, 3u);
    EXPECT_EQ(s.dwTried, 12u);
    EXPECT_EQ(s.dwPosted, 12u);
    EXPECT_EQ(s.dwTimedOut, 0u);
    EXPECT_EQ(s.dwBytesPosted, 132u);
    EXPECT_GE(s.dwDurationMs, 200u);  // three rounds 100 ms apart
    EXPECT_EQ(s.dwReceived, 12u);     // every message answered
    EXPECT_EQ(s.dwLenMismatch, 0u);
    EXPECT_EQ(s.dwContentMismatch, 0u);
}

TEST_F(ZepAgent, ManyTimersModeSetsItsTimersLongestFirst) {
    // Screen output is captured so the test can check the order in which the timers are set.
    ZepSetScreenSink(Sink, nullptr);
    const u32 ins = ZEP_IID(ZEP_AGT_SERVER_APP, 2);
    Send(ins, 0, ZEP_AGT_EV_START, ZEP_AGT_KIND_TIMER);
    TZepAgtTimerParam t{};
    t.dwCount = Net(3);
    t.byMode = ZEP_AGT_TM_MANY;
    t.dwInterval = Net(100);
    // Only ZEP_AGT_TIMER_PARAM_SHORT bytes of the record are posted, so this mode must run from
    // the shortened form.
    ASSERT_EQ(ZepPost(ins, ZEP_AGT_EV_PARAM, &t, ZEP_AGT_TIMER_PARAM_SHORT), 0);
    TZepAgtTimerResult r{};
    for (int i = 0; i < 500 && ntohl(r.dwFired) < 3; ++i) {
        plat::SleepMs(20);
        r = Result<TZepAgtTimerResult>(ins, 0, ZEP_AGT_KIND_TIMER);
    }
    EXPECT_EQ(ntohl(r.dwFired), 3u);
    // Elapsed is taken when the third fires: timer 1003 at 115 ms.
    EXPECT_GE(ntohl(r.dwElapsedMs), 115u);
    EXPECT_LT(ntohl(r.dwElapsedMs), 3000u);
    // Waits for the log to drain so every set-timer line has reached the sink before the text is
    // searched.
    ZepLogWaitIdle(3000);
    std::lock_guard<std::mutex> lk(g_screen.mu);
    const size_t t3 = g_screen.text.find("app 120, ins 2 set timer 1003\n");
    const size_t t2 = g_screen.text.find("app 120, ins 2 set timer 1002\n");
    const size_t t1 = g_screen.text.find("app 120, ins 2 set timer 1001\n");
    // t3 < t2 < t1 together with t1 found also proves that t3 and t2 were found, since npos is the
    // largest value. So the timers were set from 1003 down to 1001.
    EXPECT_TRUE(t3 < t2 && t2 < t1 && t1 != std::string::npos) << g_screen.text;
}

TEST_F(ZepAgent, PeriodicTimerInThePeerFiresCountTimes) {
    const u32 ins = ZEP_IID(ZEP_AGT_CLIENT_APP, 4);
    Send(ins, m_node, ZEP_AGT_EV_START, ZEP_AGT_KIND_TIMER);
    TZepAgtTimerParam t{};
    t.dwCount = Net(3);
    t.byMode = ZEP_AGT_TM_PERIODIC;
    t.dwInterval = Net(40);
    ASSERT_EQ(ZepPost(ins, ZEP_AGT_EV_PARAM, &t, sizeof t, m_node), 0);
    TZepAgtTimerResult r{};
    // Elapsed stays 0 until the periodic test ends, so it serves as the signal to stop polling.
    // Three fires 40 ms apart give at least 120 ms.
    for (int i = 0; i < 500 && ntohl(r.dwElapsedMs) == 0; ++i) {
        plat::SleepMs(20);
        r = Result<TZepAgtTimerResult>(ins, m_node, ZEP_AGT_KIND_TIMER);
    }
    EXPECT_EQ(ntohl(r.dwFired), 3u);
    EXPECT_GE(ntohl(r.dwElapsedMs), 120u);
}

TEST_F(ZepAgent, LogTestWritesItsLinesIntoTheAgentLogFolder) {
    const u32 ins = ZEP_IID(ZEP_AGT_CLIENT_APP, 3);
    Send(ins, m_node, ZEP_AGT_EV_START, ZEP_AGT_KIND_LOG);
    TZepAgtLogParam p{};
    p.byTarget = 0;
    p.byMaxSizeKB = 100;
    p.dwMaxFiles = Net(2);
    p.byWay = 1;
    p.dwLines = Net(5);
    p.byLevelSet = 5;
    p.byLineLevel = 1;
    ASSERT_EQ(ZepPost(ins, ZEP_AGT_EV_PARAM, &p, sizeof p, m_node), 0);
    // The peer's working folder is m_dir, so its agent log folder sits directly below it.
    const std::string folder = m_dir + "/ZepAgent_log";
    size_t hellos = 0;
    // The count is rebuilt from zero on each pass, because the files keep growing. Names starting
    // with a dot are skipped.
    for (int i = 0; i < 500 && hellos < 5; ++i) {
        plat::SleepMs(20);
        hellos = 0;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream f(folder + "/" + e->d_name);
                std::stringstream ss;
                ss << f.rdbuf();
                const std::string text = ss.str();
                // Each new search starts one byte after the last match, so every occurrence of the
                // greeting is counted across all log files.
                for (size_t at = 0; (at = text.find("Hello, world", at)) != std::string::npos; ++at) ++hellos;
            }
            closedir(d);
        }
    }
    EXPECT_GE(hellos, 5u);
    const TZepAgtLogResult r = Result<TZepAgtLogResult>(ins, m_node, ZEP_AGT_KIND_LOG);
    // One change of log settings and one completed run are expected.
    EXPECT_EQ(ntohl(r.dwChanged), 1u);
    EXPECT_EQ(ntohl(r.dwDone), 1u);
}

}  // namespace
