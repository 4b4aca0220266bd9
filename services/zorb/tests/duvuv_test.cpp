/*
 * Exercises the duvuv network manager through its C-style API. In each test a Rec serves as the
 * application, and its address travels as the i64 app handle to the listen, accept and receive
 * callbacks, which run on the manager's thread. Tests wait for those records with WaitUntil,
 * always reading under the Rec's mutex, and check the DuvUVGetStats counters. The fixture starts a
 * manager in SetUp and stops it in TearDown. Separate tests cover CNetIdSet and the log output
 * captured from the Zep screen sink.
 */
#include "zorb/duvuv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "duvuv_internal.h"
#include "testnet.h"
#include "wsclient.h"
#include "zep/zepnode.h"
#include "testing/zeprig.h"

namespace {

// What the library reported to one application.
struct Rec {
    // Guards every field below, because the callbacks write from the manager's thread while the
    // test thread reads through With.
    std::mutex mu;
    std::vector<u32> listens;
    std::vector<u32> accepts;
    // Keyed by net id, holding the peer's port as reported at accept.
    std::map<u32, u16> remotePort;
    std::map<u32, std::string> data;
    // Counts close reports per id, so a close reported twice would show as 2 rather than be lost.
    std::map<u32, int> closes;

    // Turns the i64 handle back into the Rec; it is the inverse of Id, so the Rec must outlive
    // every callback made for it.
    static Rec* Of(i64 app) { return reinterpret_cast<Rec*>(static_cast<uintptr_t>(app)); }
    static void OnListen(i64 app, u32 id) {
        std::lock_guard l(Of(app)->mu);
        Of(app)->listens.push_back(id);
    }
    // Keeps only the new net id (the third argument) and the remote port (the last); the other
    // arguments are ignored.
    static void OnAccept(i64 app, u32, u32 id, u32, u16, u32, u16 rport) {
        std::lock_guard l(Of(app)->mu);
        Of(app)->accepts.push_back(id);
        Of(app)->remotePort[id] = rport;
    }
    // A negative length marks a close; otherwise the bytes are appended, so data split over
    // several receives joins into one string.
    static void OnRecv(i64 app, u32 id, const u8* p, i32 n) {
        std::lock_guard l(Of(app)->mu);
        if (n < 0) Of(app)->closes[id]++;
        else Of(app)->data[id].append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    // Runs f under mu and returns its result, so a check such as size() == 1 sees one consistent
    // state.
    template <class F>
    auto With(F f) {
        std::lock_guard l(mu);
        return f();
    }
    i64 Id() { return static_cast<i64>(reinterpret_cast<uintptr_t>(this)); }
};

// Sets only the listen, accept and TCP-receive hooks.
TDuvUvCallbacks Callbacks() {
    TDuvUvCallbacks cb;
    cb.pfListen = Rec::OnListen;
    cb.pfAccept = Rec::OnAccept;
    cb.pfTcpRecv = Rec::OnRecv;
    return cb;
}

class DuvUV : public ::testing::Test {
protected:
    void SetUp() override {
        // The 300-connection test needs a client and a server descriptor for each connection.
        wstest::RaiseFdLimit(8192);
        ASSERT_EQ(DuvUVInit(), 0);
    }
    // PostingAfterUnInitFails stops the manager itself, then starts a new one so this call still
    // has a manager to stop.
    void TearDown() override { DuvUVUnInit(); }
    // Outlive the manager: its thread reports to them until it stops.
    Rec rec, other;

    // Opens a listener for rec; returns its port.
    u16 Listen(Rec& rec, i32 maxConn = 2048) {
        TDuvUvListenParam p;
        p.wPort = testnet::FreePort();
        p.nMaxConn = maxConn;
        auto cb = Callbacks();
        // Passes dump mode 0 as the third argument; the dump test passes 1 for hex.
        EXPECT_EQ(DuvUVAddListener(&cb, rec.Id(), 0, p), 0);
        EXPECT_TRUE(testnet::WaitUntil([&] { return rec.With([&] { return rec.listens.size() == 1; }); }));
        // A listen id of 0 marks a failed bind, as SecondListenerOnAPortInUseReportsZero shows.
        EXPECT_NE(rec.With([&] { return rec.listens[0]; }), 0u);
        return p.wPort;
    }
};

// Ids start at 1. Setting the counter to DUVUV_MAX_NETID hands out that id next, then wraps past 1
// and 2, which are still held, to 3. Once 1 is freed and the counter reset, 1 is given again.
TEST(NetIdSet, WrapsAfterTheLastIdAndSkipsIdsInUse) {
    CNetIdSet s;
    EXPECT_EQ(s.Alloc(), 1u);
    EXPECT_EQ(s.Alloc(), 2u);
    s.SetCounter(DUVUV_MAX_NETID);
    EXPECT_EQ(s.Alloc(), DUVUV_MAX_NETID);
    EXPECT_EQ(s.Alloc(), 3u);  // 1 and 2 are in use
    s.Free(1);
    s.SetCounter(0);
    EXPECT_EQ(s.Alloc(), 1u);
}

TEST_F(DuvUV, EchoOnAcceptedConnectionAndCloseReportedOnce) {
    u16 port = Listen(rec);
    int c = testnet::Connect(port);
    ASSERT_GE(c, 0);
    sockaddr_in me{};
    socklen_t ml = sizeof me;
    // The client's local port must equal the remote port that OnAccept recorded for the id.
    getsockname(c, reinterpret_cast<sockaddr*>(&me), &ml);
    ASSERT_TRUE(testnet::WaitUntil([&] { return rec.With([&] { return rec.accepts.size() == 1; }); }));
    u32 id = rec.With([&] { return rec.accepts[0]; });
    EXPECT_EQ(rec.With([&] { return rec.remotePort[id]; }), ntohs(me.sin_port));
    ASSERT_TRUE(testnet::SendAll(c, "hello"));
    ASSERT_TRUE(testnet::WaitUntil([&] { return rec.With([&] { return rec.data[id] == "hello"; }); }));
    ASSERT_EQ(DuvUVSendMessage(id, "world", 5), 0);
    EXPECT_EQ(testnet::RecvFor(c, 300), "world");
    // Closing from the server side must reach the client and bring the carrier count to 0.
    ASSERT_EQ(DuvUVDelNetId(id), 0);
    EXPECT_TRUE(testnet::WaitClosed(c, 10000));
    ASSERT_TRUE(testnet::WaitUntil([&] { return DuvUVGetStats().dwCarriers == 0; }));
    // A send and a close for the gone id change nothing.
    EXPECT_EQ(DuvUVSendMessage(id, "late", 4), 0);
    EXPECT_EQ(DuvUVDelNetId(id), 0);
    // Waiting for the queue to drain ensures the late send and close were handled before the close
    // count is checked.
    ASSERT_TRUE(testnet::WaitUntil([&] { return DuvUVGetStats().dwQueuedRequests == 0; }));
    EXPECT_EQ(rec.With([&] { return rec.closes[id]; }), 1);
    // Closing a connection leaves its listener in place.
    EXPECT_EQ(DuvUVGetStats().dwListeners, 1u);
    close(c);
}

TEST_F(DuvUV, SecondListenerOnAPortInUseReportsZero) {
    Rec& b = other;
    u16 port = Listen(rec);
    TDuvUvListenParam p;
    p.wPort = port;
    auto cb = Callbacks();
    // The add call only posts the request, so it returns 0 even for a busy port; the failure shows
    // up as listen id 0 in the callback.
    ASSERT_EQ(DuvUVAddListener(&cb, b.Id(), 0, p), 0);
    ASSERT_TRUE(testnet::WaitUntil([&] { return b.With([&] { return b.listens.size() == 1; }); }));
    EXPECT_EQ(b.With([&] { return b.listens[0]; }), 0u);
}

// With a maximum of 2, three connections are accepted and the fourth is closed. After one closes,
// carriers drop to 2 and a new connection is accepted again and stays open for at least 200 ms.
TEST_F(DuvUV, ListenerAdmitsOneMoreThanItsMaximum) {
    u16 port = Listen(rec, 2);
    std::vector<int> cs;
    for (int i = 0; i < 3; ++i) cs.push_back(testnet::Connect(port));
    ASSERT_TRUE(testnet::WaitUntil([&] { return rec.With([&] { return rec.accepts.size() == 3; }); }));
    int extra = testnet::Connect(port);
    EXPECT_TRUE(testnet::WaitClosed(extra, 10000));
    close(extra);
    close(cs[0]);
    ASSERT_TRUE(testnet::WaitUntil([&] { return DuvUVGetStats().dwCarriers == 2; }));
    int again = testnet::Connect(port);
    ASSERT_TRUE(testnet::WaitUntil([&] { return rec.With([&] { return rec.accepts.size() == 4; }); }));
    EXPECT_FALSE(testnet::WaitClosed(again, 200));
    close(again);
    for (int i = 1; i < 3; ++i) close(cs[static_cast<size_t>(i)]);
}

// 300 connections are opened but only the last one sends, so the data can arrive only if that
// socket is watched too.
TEST_F(DuvUV, EverySocketIsWatchedNotOnlyTheFirst64) {
    u16 port = Listen(rec);
    const int n = 300;
    std::vector<int> cs;
    for (int i = 0; i < n; ++i) cs.push_back(testnet::Connect(port));
    ASSERT_TRUE(testnet::WaitUntil([&] { return rec.With([&] { return rec.accepts.size() == n; }); }));
    // Only the last connection speaks: it must be heard.
    ASSERT_TRUE(testnet::SendAll(cs.back(), "last"));
    ASSERT_TRUE(testnet::WaitUntil([&] {
        return rec.With([&] {
            for (auto& [id, d] : rec.data)
                if (d == "last") return true;
            return false;
        });
    }));
    for (int c : cs) close(c);
    ASSERT_TRUE(testnet::WaitUntil([&] { return DuvUVGetStats().dwCarriers == 0; }));
    // closes is keyed by id, so its size counts how many distinct connections reported a close:
    // one per client here.
    EXPECT_EQ(rec.With([&] { return rec.closes.size(); }), size_t(n));
}

// The client never reads. The loop sends 64 KiB chunks up to 5000 times, and every 50 sends it
// waits for the queue to drain and checks whether the server has closed the id. In the end exactly
// one close is expected and no carriers remain.
TEST_F(DuvUV, PeerThatStopsReadingIsClosedAfterRepeatedWouldBlock) {
    u16 port = Listen(rec);
    int c = testnet::Connect(port, 4096);
    ASSERT_TRUE(testnet::WaitUntil([&] { return rec.With([&] { return rec.accepts.size() == 1; }); }));
    u32 id = rec.With([&] { return rec.accepts[0]; });
    std::string chunk(65536, 'f');
    bool closed = false;
    for (int i = 0; i < 5000 && !closed; ++i) {
        DuvUVSendMessage(id, chunk.data(), static_cast<u32>(chunk.size()));
        if (i % 50 == 0) {
            testnet::WaitUntil([&] { return DuvUVGetStats().dwQueuedRequests == 0; });
            closed = rec.With([&] { return rec.closes[id] == 1; });
        }
    }
    EXPECT_TRUE(testnet::WaitUntil([&] { return rec.With([&] { return rec.closes[id] == 1; }); }));
    EXPECT_EQ(DuvUVGetStats().dwCarriers, 0u);
    close(c);
}

// DelApp completes synchronously: both closes are reported and the listener and ids are gone by
// the time it returns, so no WaitUntil is needed. After that, a new connect to the port fails.
TEST_F(DuvUV, RemovingAnApplicationClosesItsListenerAndConnections) {
    u16 port = Listen(rec);
    int c1 = testnet::Connect(port), c2 = testnet::Connect(port);
    ASSERT_TRUE(testnet::WaitUntil([&] { return rec.With([&] { return rec.accepts.size() == 2; }); }));
    ASSERT_EQ(DuvUVDelApp(rec.Id()), 0);
    // Done by the time the call returns.
    EXPECT_EQ(rec.With([&] { return rec.closes.size(); }), 2u);
    EXPECT_EQ(DuvUVGetStats().dwListeners, 0u);
    EXPECT_EQ(DuvUVGetStats().dwNetIds, 0u);
    EXPECT_TRUE(testnet::WaitClosed(c1, 10000));
    EXPECT_TRUE(testnet::WaitClosed(c2, 10000));
    EXPECT_LT(testnet::Connect(port), 0);
    close(c1);
    close(c2);
}

// Runs fn and returns what the running platform's log showed on the Zep screen.
std::string CaptureScreen(const std::function<void()>& fn) {
    // The sink is a plain function that gets the Capture through ctx; text is read under the same
    // lock once the sink has been removed.
    struct Capture {
        std::mutex mu;  // guards text
        std::string text;
        static void Sink(const char* p, u32 n, void* ctx) {
            auto* self = static_cast<Capture*>(ctx);
            std::lock_guard<std::mutex> lk(self->mu);
            self->text.append(p, n);
        }
    } cap;
    EXPECT_TRUE(ZepIsInitialized());  // the library started the platform
    // Waiting for the log to go idle before installing the sink keeps earlier output out, and
    // waiting again after fn lets all of fn's output arrive.
    ZepLogWaitIdle(3000);
    ZepSetScreenSink(&Capture::Sink, &cap);
    fn();
    ZepLogWaitIdle(3000);
    // The sink is removed before cap goes out of scope, so no write can reach a destroyed Capture.
    ZepSetScreenSink(nullptr, nullptr);
    std::lock_guard<std::mutex> lk(cap.mu);
    return cap.text;
}

// Logging and data dumps are switched on only inside the first capture. It must contain the
// listener log line, the receive header with length 5, and the hex line at offset 0x00 holding the
// five bytes sent.
TEST_F(DuvUV, DataDumpInHexAndLogLinesWhenSwitchedOn) {
    TDuvUvListenParam p;
    p.wPort = testnet::FreePort();
    auto cb = Callbacks();
    int c = -1;
    std::string out = CaptureScreen([&] {
        netlogon();
        netdataon();
        ASSERT_EQ(DuvUVAddListener(&cb, rec.Id(), 1, p), 0);  // dump mode 1: hex
        ASSERT_TRUE(testnet::WaitUntil([&] { return rec.With([&] { return rec.listens.size() == 1; }); }));
        c = testnet::Connect(p.wPort);
        ASSERT_TRUE(testnet::SendAll(c, "hello"));
        ASSERT_TRUE(testnet::WaitUntil([&] { return rec.With([&] { return rec.data.size() == 1; }); }));
        // Switching off inside fn means the second capture runs with logging already off.
        netdataoff();
        netlogoff();
    });
    close(c);
    EXPECT_NE(out.find("[NETLIB][CNetManager][HandleAddListenEvent]"), std::string::npos);
    EXPECT_NE(out.find("==================== Recv Net Bin Msg (Len:5) ====================\n"), std::string::npos);
    EXPECT_NE(out.find("0x00: 68 65 6C 6C 6F "), std::string::npos) << out;
    // Switched off again: nothing more.
    std::string quiet = CaptureScreen([&] {
        int c2 = testnet::Connect(p.wPort);
        testnet::SendAll(c2, "x");
        // The second connection gets a new id, so data gains a second key.
        testnet::WaitUntil([&] { return rec.With([&] { return rec.data.size() == 2; }); });
        close(c2);
    });
    EXPECT_EQ(quiet.find("NETLIB"), std::string::npos);
}

TEST_F(DuvUV, PostingAfterUnInitFails) {
    DuvUVUnInit();
    // Once the manager is stopped, posting returns -1.
    EXPECT_EQ(DuvUVSendMessage(1, "x", 1), -1);
    EXPECT_EQ(DuvUVDelNetId(1), -1);
    EXPECT_EQ(DuvUVInit(), 0);  // and a new manager starts cleanly
}

}  // namespace
