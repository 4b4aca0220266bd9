/*
 * Tests the synchronous send, both from a plain thread and from inside an instance, against two
 * applications built from one instance class. The peer's handler answers according to the event.
 * Every handled message then appends an "app:event" line to a shared log, after any "send=N" line
 * its own send produced, so the tests can count lines and check their order. A semaphore holds a
 * handler until the test releases it, which produces timeouts and late answers. Each test brings
 * the rig up fresh, creates apps 50 and 51, and quits both before the rig goes down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sem.h"
#include "platform/clock.h"
#include "testing/zeprig.h"
#include "zepinternal.h"

namespace {

constexpr u16 EV_SEND_ASK = 2000;     // answered with content
constexpr u16 EV_PLAIN = 2001;   // answered without content
// The handler blocks on g_log.release, so a sender waiting on it times out; each Give lets exactly
// one held handler go on.
constexpr u16 EV_HOLD = 2002;    // held until released, then answered with content
constexpr u16 EV_SEND = 2003;    // the instance sends EV_SEND_ASK/EV_HOLD (content) to app 51 instance 1
// The content's first two bytes hold the event to send, in host order; a third byte selects the
// alias form of send instead of the instance id.
constexpr u16 EV_NOTE = 2004;    // recorded only

struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    // Starts at zero, with a maximum of 10, so every Take blocks until the test calls Give.
    plat::Semaphore release{0, 10};
    void Add(std::string s) {
        {
            std::lock_guard<std::mutex> lk(mu);
            lines.push_back(std::move(s));
        }
        // Notifies after the lock is released, so woken waiters do not block on mu at once.
        cv.notify_all();
    }
    // Returns false if fewer than n lines arrived within 5 seconds, which the tests turn into a
    // failed assertion instead of a hang.
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(5), [&] { return lines.size() >= n; });
    }
};
Log g_log;

class CPeer : public CInstance {
public:
    // The log line is added after the event's own action, so for EV_SEND "send=N" comes before
    // "50:2003", and for EV_HOLD the line appears only after release.
    void InstanceEntry(const CMessage* m) override {
        switch (m->event) {
            case EV_SEND_ASK:
                SetSyncAck("ok", 2);
                break;
            case EV_HOLD:
                g_log.release.Take();
                SetSyncAck("late", 4);
                break;
            case EV_SEND: {
                u16 ev;
                std::memcpy(&ev, m->content, 2);
                // With more than two bytes the alias "peer" set on app 51 in SetUp is used;
                // otherwise the message goes straight to instance 1 of app 51.
                const int r = m->length > 2 ? send("peer", 4, 51, ev) : send(ZEP_IID(51, 1), ev);
                g_log.Add("send=" + std::to_string(r));
                break;
            }
            default:
                break;
        }
        g_log.Add(std::to_string(GetAppID()) + ":" + std::to_string(m->event));
    }
};
using CPeerApp = zTemplate<CPeer, 2, CAppNoData, 8>;

class ZepSends : public testing::Test {
protected:
    void SetUp() override {
        rig.Up();
        {
            std::lock_guard<std::mutex> lk(g_log.mu);
            // g_log is global across tests, so lines are cleared before the apps exist and can
            // log.
            g_log.lines.clear();
        }
        ASSERT_EQ(a.CreateApp("sender", 50, 100, 50), 0);
        ASSERT_EQ(b.CreateApp("peer", 51, 100, 50), 0);
        ASSERT_EQ(b.Instance(1).SetAlias("peer", 4), 0);
    }
    void TearDown() override {
        for (u16 id : {50, 51}) {
            // Quits each app through instance 1, then waits up to 300 × 10 ms = 3 s for ZepGetApp
            // to stop finding it, before the rig stops log and timers.
            ZepPostMsg(ZEP_IID(id, 1), ZEP_QUIT, nullptr, 0, 0, 0, 0, FALSE, 0);
            for (int i = 0; i < 300 && ZepGetApp(id); ++i) plat::SleepMs(10);
        }
        rig.Down();
        ZepMemPoolDestroyStacks(ZepGlobalMemPool());
    }
    ZepRig rig;
    CPeerApp a, b;
};

TEST_F(ZepSends, AGlobalSendFromAPlainThreadGetsItsAnswer) {
    int r1 = -1, r2 = -1, r3 = -1;
    // The sends run on a std::thread, not an instance, to exercise the global form; the results
    // are read only after join.
    std::thread t([&] {
        r1 = ZepSend(ZEP_IID(51, 1), EV_SEND_ASK, "q", 1);
        r2 = ZepSend(ZEP_IID(51, 2), EV_PLAIN, nullptr, 0);
        r3 = ZepSend("peer", 4, 51, EV_SEND_ASK, nullptr, 0);  // reached by alias
    });
    t.join();
    // Expected codes: 4 for an answer with content, 0 for an answer without, and 1 for an
    // application that does not exist (99).
    EXPECT_EQ(r1, 4);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(r3, 4);
    EXPECT_EQ(ZepSend(ZEP_IID(99, 1), EV_SEND_ASK, nullptr, 0), 1);  // no such application
}

TEST_F(ZepSends, AGlobalSendTimesOutAndItsLateAnswerIsNotHandedOn) {
    const u64 t0 = plat::MonotonicMs();
    // 3 marks a timeout; the time spent is only recorded as a test property, not checked.
    EXPECT_EQ(ZepSend(ZEP_IID(51, 1), EV_HOLD, nullptr, 0), 3);
    const u64 waited = plat::MonotonicMs() - t0;
    RecordProperty("waited_ms", static_cast<int>(waited));
    // The held handler now answers, after its sender gave up.
    g_log.release.Give();
    ASSERT_TRUE(g_log.WaitFor(1));
    // The next send, answered without content, must not see that content.
    EXPECT_EQ(ZepSend(ZEP_IID(51, 2), EV_PLAIN, nullptr, 0), 0);
}

TEST_F(ZepSends, AnInstanceSendGetsItsAnswerOrTimesOut) {
    const u16 ask = EV_SEND_ASK, hold = EV_HOLD;
    ZepPost(ZEP_IID(50, 1), EV_SEND, &ask, 2);
    // Three lines: the peer's "51:2000", the sender's "send=4", then its "50:2003", so index 1
    // holds the result.
    ASSERT_TRUE(g_log.WaitFor(3));  // peer, then the sender's result and its own line
    {
        std::lock_guard<std::mutex> lk(g_log.mu);
        EXPECT_EQ(g_log.lines[1], "send=4");
    }
    // Reached by alias too.
    char aliasForm[3] = {static_cast<char>(ask & 0xFF), static_cast<char>(ask >> 8), 'a'};
    // The bytes are built low byte first, which is what memcpy reads back on a little-endian host;
    // the third byte switches to the alias path.
    ZepPost(ZEP_IID(50, 1), EV_SEND, aliasForm, 3);
    ASSERT_TRUE(g_log.WaitFor(6));
    {
        std::lock_guard<std::mutex> lk(g_log.mu);
        EXPECT_EQ(g_log.lines[4], "send=4");
    }
    // No answer: 3 after the send timer; what arrives meanwhile waits, in order.
    ZepPost(ZEP_IID(50, 1), EV_SEND, &hold, 2);
    // The held send must already be under way before the notes are posted.
    plat::SleepMs(50);
    ZepPost(ZEP_IID(50, 2), EV_NOTE, nullptr, 0);
    ZepPost(ZEP_IID(50, 1), EV_NOTE, nullptr, 0);
    ASSERT_TRUE(g_log.WaitFor(9));
    {
        std::lock_guard<std::mutex> lk(g_log.mu);
        // Both notes, including the one for instance 2, are expected only after "send=3", so
        // nothing handled during the send jumps ahead of the sender's own line.
        EXPECT_EQ(g_log.lines[6], "send=3");
        EXPECT_EQ(g_log.lines[7], "50:2003");
        EXPECT_EQ(g_log.lines[8], "50:2004");
    }
    // Lets the held peer answer and log, so app 51 can quit in TearDown; 11 lines means both notes
    // plus the peer's line.
    g_log.release.Give();
    ASSERT_TRUE(g_log.WaitFor(11));
}

}  // namespace
