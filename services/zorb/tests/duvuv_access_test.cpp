// Who reaches DuvUV's sockets, and what a listener does when descriptors run
// out.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testnet.h"
#include "zep/zepnode.h"
#include "zorb/duvuv.h"

namespace {

struct AccessRec {
    std::mutex mu;  // guards everything below
    std::vector<u32> listens;
    std::vector<u32> accepts;
    std::map<u32, std::string> data;

    static AccessRec* Of(i64 app) { return reinterpret_cast<AccessRec*>(static_cast<uintptr_t>(app)); }
    static void OnListen(i64 app, u32 id) {
        std::lock_guard l(Of(app)->mu);
        Of(app)->listens.push_back(id);
    }
    static void OnAccept(i64 app, u32, u32 id, u32, u16, u32, u16) {
        std::lock_guard l(Of(app)->mu);
        Of(app)->accepts.push_back(id);
    }
    static void OnRecv(i64 app, u32 id, const u8* p, i32 n) {
        std::lock_guard l(Of(app)->mu);
        if (n > 0) Of(app)->data[id].append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    size_t Accepts() {
        std::lock_guard l(mu);
        return accepts.size();
    }
    i64 Id() { return static_cast<i64>(reinterpret_cast<uintptr_t>(this)); }
};

// A client in a forked copy of the test, as nobody: connects to port,
// sends a byte and exits 0 when the server closed the connection within
// 5 s, 1 when it kept it, 9 when it could not connect.
int NobodyClientClosed(u16 port, const std::string& bytes) {
    rig::Child c;
    if (!c.Fork(rig::TChildSpec{}, [&] {
            if (!rig::BecomeNobody()) return 8;
            const int s = testnet::Connect(port);
            if (s < 0) return 9;
            testnet::SendAll(s, bytes);
            return testnet::WaitClosed(s, 5000) ? 0 : 1;
        }))
        return -1;
    return c.Wait(20000);
}

class DuvUVAccess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ZepIsInitialized()) m_bStartedZep = ZepInit(FALSE, 0) != FALSE;
        m_before = testnet::OwnListeningPorts();
        ASSERT_EQ(DuvUVInit(), 0);
    }
    void TearDown() override {
        DuvUVUnInit();
        if (m_bStartedZep) ZepQuit();
    }
    u16 Listen(const char* ip = "127.0.0.1") {
        TDuvUvListenParam p;
        p.szBindIp = ip;
        p.wPort = testnet::FreePort();
        TDuvUvCallbacks cb;
        cb.pfListen = AccessRec::OnListen;
        cb.pfAccept = AccessRec::OnAccept;
        cb.pfTcpRecv = AccessRec::OnRecv;
        EXPECT_EQ(DuvUVAddListener(&cb, rec.Id(), 0, p), 0);
        EXPECT_TRUE(testnet::WaitUntil([&] {
            std::lock_guard l(rec.mu);
            return rec.listens.size() == 1 && rec.listens[0] != 0;
        }));
        return p.wPort;
    }
    AccessRec rec;  // outlives the manager
    std::set<uint16_t> m_before;
    bool m_bStartedZep = false;
};

// The select thread's own wake-up and command channel is no listener that
// another user could connect to (a byte 3 there dumps the whole state list).
TEST_F(DuvUVAccess, InternalChannelOpensNoPort) {
    ASSERT_EQ(DuvUVDelNetId(12345), 0);  // a request posted: the channel is up
    ASSERT_TRUE(testnet::WaitUntil([] { return DuvUVGetStats().dwQueuedRequests == 0; }));
    const std::set<uint16_t> after = testnet::OwnListeningPorts();
    std::vector<uint16_t> added;
    for (uint16_t p : after)
        if (!m_before.count(p)) added.push_back(p);
    EXPECT_TRUE(added.empty()) << "new listening port " << added.front();
    if (geteuid() != 0) return;
    for (uint16_t p : added) EXPECT_EQ(NobodyClientClosed(p, std::string(64, '\x03')), 0) << p;
}

// A loopback listener serves its own user: another user's client is closed
// before the application hears of it; the owner's is served.
TEST_F(DuvUVAccess, AnotherUsersClientIsClosedBeforeTheApplicationHearsOfIt) {
    if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    const u16 port = Listen();
    EXPECT_EQ(NobodyClientClosed(port, "GET / HTTP/1.1\r\n\r\n"), 0);
    EXPECT_EQ(rec.Accepts(), 0u);
    EXPECT_GE(DuvUVGetStats().dwRefusedPeers, 1u);
    const int own = testnet::Connect(port);
    ASSERT_GE(own, 0);
    ASSERT_TRUE(testnet::SendAll(own, "mine"));
    EXPECT_TRUE(testnet::WaitUntil([&] {
        std::lock_guard l(rec.mu);
        return rec.data.size() == 1 && rec.data.begin()->second == "mine";
    }));
    close(own);
}

// Connections wait in the backlog while the process has no descriptor left:
// the listener pauses instead of waking the select thread again and again,
// and serves them once descriptors are free.
TEST_F(DuvUVAccess, AcceptWithoutDescriptorsPausesInsteadOfSpinning) {
    const u16 port = Listen();
    constexpr int kClients = 20;
    // The clients live in another process, with descriptors of their own,
    // and connect only once this process is out of descriptors: a client
    // that came earlier would be accepted.
    rig::Child clients;
    rig::TChildSpec spec;
    spec.pipeOut = true;
    spec.pipeIn = true;
    ASSERT_TRUE(clients.Fork(spec, [&] {
        char go = 0;
        if (read(0, &go, 1) != 1) return 3;
        std::vector<int> held;
        for (int i = 0; i < kClients; ++i) held.push_back(testnet::Connect(port));
        if (write(1, "up\n", 3) != 3) return 2;
        for (;;) pause();
    }));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);  // not one descriptor more
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bool told = clients.Write("g");
    std::string line;
    const bool up = told && clients.ReadLine(&line);
    const bool paused = testnet::WaitUntil([] { return DuvUVGetStats().dwAcceptPauses > 0; });
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const u32 pauses0 = DuvUVGetStats().dwAcceptPauses;
    usleep(1000 * 1000);
    getrusage(RUSAGE_SELF, &r1);
    const u32 pauses1 = DuvUVGetStats().dwAcceptPauses;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(up);
    ASSERT_TRUE(paused);
    auto cpuMs = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
    };
    EXPECT_LT(cpuMs(r1) - cpuMs(r0), 300) << "CPU time while the accepts failed";
    EXPECT_LE(pauses1 - pauses0, 1000u / DUVUV_ACCEPT_BACKOFF_MS + 2);
    EXPECT_EQ(rec.Accepts(), 0u);
    // Descriptors again: every waiting client is served.
    EXPECT_TRUE(testnet::WaitUntil([&] { return rec.Accepts() == static_cast<size_t>(kClients); }));
}

}  // namespace
