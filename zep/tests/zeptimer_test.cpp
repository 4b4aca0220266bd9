/*
 * Tests the timer service on a clock the test moves by hand. Two atomics replace its millisecond
 * and second clocks, and each ZepTimerRunOnce call makes one pass. Expiries arrive as messages to
 * the three instances of app 30. CTimed records each one under g_seen's mutex and wakes anyone
 * waiting in Seen::WaitFor. Stats reads the service's counters, and most tests compare them with a
 * snapshot taken at their start. TearDown quits the app, waits until it is gone, then restores the
 * real clocks before taking the rig down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "testing/zeprig.h"
#include "zepinternal.h"

namespace {

// Relative timers below are driven through g_ms and calendar timers through g_sec; SetUp resets
// both to fixed start values for each test.
std::atomic<u64> g_ms{0};
std::atomic<u64> g_sec{0};
u64 FakeMs() { return g_ms.load(); }
u64 FakeSec() { return g_sec.load(); }

struct Expiry {
    u16 inst, type, event;
    u32 length, param;
};

struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Expiry> list;
    // Returns false if fewer than n expiries are recorded within 3 s; the predicate also catches
    // expiries recorded before the wait began.
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(3), [&] { return list.size() >= n; });
    }
};
Seen g_seen;

class CTimed : public CInstance {
public:
    void InstanceEntry(const CMessage* m) override {
        u32 param = 0;
        // Only a 4-byte content is read as the timer's parameter; any other length leaves param at
        // 0.
        if (m->length == 4) std::memcpy(&param, m->content, 4);
        {
            std::lock_guard<std::mutex> lk(g_seen.mu);
            g_seen.list.push_back({GetInsID(), m->type, m->event, m->length, param});
        }
        // Notified after the lock is released, so the woken waiter can take the mutex at once.
        g_seen.cv.notify_all();
    }
};
using CTimedApp = zTemplate<CTimed, 3>;

TZepTimerStats Stats() {
    TZepTimerStats s;
    ZepTimerGetStats(&s);
    return s;
}

// The timer service on a clock the test moves by hand.
class ZepTimers : public testing::Test {
protected:
    void SetUp() override {
        rig.Up();
        g_ms = 1000;
        g_sec = 2000000000;
        ZepTimerSetClocks(FakeMs, FakeSec);
        {
            std::lock_guard<std::mutex> lk(g_seen.mu);
            g_seen.list.clear();
        }
        // App id 30 is the id TearDown's quit message and its ZepGetApp loop refer to.
        ASSERT_EQ(app.CreateApp("timed", 30, 100, 50), 0);
    }
    void TearDown() override {
        ZepPostMsg(ZEP_IID(30, 1), ZEP_QUIT, nullptr, 0, 0, 0, 0, FALSE, 0);
        // Polls at most 300 times 10 ms, about 3 s, for the app to finish quitting before the
        // clocks and the rig are reset.
        for (int i = 0; i < 300 && ZepGetApp(30); ++i) plat::SleepMs(10);
        ZepTimerSetClocks(nullptr, nullptr);
        rig.Down();
        ZepMemPoolDestroyStacks(ZepGlobalMemPool());
    }
    void RunAt(u64 ms) {
        g_ms = ms;
        ZepTimerRunOnce(FALSE);
    }
    ZepRig rig;
    CTimedApp app;
};

TEST_F(ZepTimers, ARelativeTimerFiresAtTheNextTickBoundaryAfterItsTime) {
    const u32 before = Stats().active;
    ASSERT_EQ(app.Instance(2).SetTimer(5, 250), 0);  // set at 1000 ms: due 1250, boundary 1300
    RunAt(1250);
    // Neither the due time nor a pass just short of the 100 ms boundary fires it, so it still
    // counts as active.
    RunAt(1299);
    EXPECT_EQ(Stats().active, before + 1);
    RunAt(1300);
    EXPECT_EQ(Stats().active, before);
    ASSERT_TRUE(g_seen.WaitFor(1));
    const Expiry e = g_seen.list[0];
    EXPECT_EQ(e.inst, 2);
    EXPECT_EQ(e.type, ZEP_MSG_TIMEOUT);
    EXPECT_EQ(e.event, 5);
    EXPECT_EQ(e.length, 4u);
    EXPECT_EQ(e.param, 0u);
    EXPECT_EQ(app.Instance(2).KillTimer(5), 1);  // fired timers leave no record
}

TEST_F(ZepTimers, SettingAnIdAgainReplacesItAndKillOfAnUnknownIdFails) {
    const TZepTimerStats s0 = Stats();
    ASSERT_EQ(app.Instance(1).SetTimer(5, 30000), 0);
    // Replacing id 5 kills the 30 s timer: active grows by one only and killed by one.
    ASSERT_EQ(app.Instance(1).SetTimer(5, 200), 0);
    EXPECT_EQ(Stats().active, s0.active + 1);
    EXPECT_EQ(Stats().killed, s0.killed + 1);
    EXPECT_EQ(app.Instance(1).KillTimer(77), 1);
    // A 30-second timer lives in level 2 and is cascaded down before it fires.
    ASSERT_EQ(app.Instance(3).SetTimer(6, 30000), 0);
    // Passes every 100 ms from 1100 to 31000; event 5, due at 1200, fires first, and event 6, set
    // at 1000 for 30000 ms, fires by 31000.
    for (u64 t = 1100; t <= 31000; t += 100) RunAt(t);
    ASSERT_TRUE(g_seen.WaitFor(2));
    EXPECT_EQ(g_seen.list[0].event, 5);
    EXPECT_EQ(g_seen.list[1].event, 6);
    EXPECT_EQ(g_seen.list[1].inst, 3);
    EXPECT_EQ(Stats().active, s0.active);
}

TEST_F(ZepTimers, RefusedExpiriesAreRetriedAHundredTimesThenDropped) {
    const TZepTimerStats s0 = Stats();
    ASSERT_NE(ZepTimerAddRel(77, 1, 9, 0, 0), nullptr);  // application 77 does not exist
    // One refusal per tick (the first tick may already have passed when it was set).
    u64 t = 1000;
    // The bound of 12000 caps the loop at 110 passes, so a counter that stops growing ends the
    // loop instead of hanging the test.
    for (; Stats().requeued < s0.requeued + 100 && t < 12000; t += 100) RunAt(t);
    EXPECT_EQ(Stats().requeued, s0.requeued + 100);
    EXPECT_EQ(Stats().dropped, s0.dropped);
    EXPECT_EQ(Stats().active, s0.active + 1);
    RunAt(t);  // the 101st refusal
    EXPECT_EQ(Stats().dropped, s0.dropped + 1);
    EXPECT_EQ(Stats().active, s0.active);
}

time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // A tm_isdst of -1 lets mktime decide daylight saving, so the result is the given local
    // wall-clock time.
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST_F(ZepTimers, CalendarTimersFireAtTheirLocalTimeInTheOrderSet) {
    const time_t when = LocalTime(2031, 3, 4, 5, 6, 7);
    // Ten seconds before the target, so 2031 lies ahead and 2020 behind; a refused timer returns 1
    // and an accepted one 0.
    g_sec = static_cast<u64>(when) - 10;
    EXPECT_EQ(app.Instance(1).SetAbsTimer(7, 2031, 13, 4, 5, 6, 7), 1);   // month 13
    EXPECT_EQ(app.Instance(1).SetAbsTimer(7, 2020, 3, 4, 5, 6, 7), 1);    // in the past
    ASSERT_EQ(app.Instance(2).SetAbsTimer(8, 2031, 3, 4, 5, 6, 7), 0);
    ASSERT_EQ(app.Instance(1).SetAbsTimer(7, 2031, 3, 4, 5, 6, 7), 0);
    // One second early: the pass fires nothing and both timers stay active.
    g_sec = static_cast<u64>(when) - 1;
    ZepTimerRunOnce(TRUE);
    EXPECT_EQ(Stats().active, 2u);
    g_sec = static_cast<u64>(when);
    ZepTimerRunOnce(TRUE);
    ASSERT_TRUE(g_seen.WaitFor(2));
    // Both share the same second; instance 2's timer was set first and fires first.
    EXPECT_EQ(g_seen.list[0].event, 8);
    EXPECT_EQ(g_seen.list[1].event, 7);
    EXPECT_EQ(g_seen.list[1].type, ZEP_MSG_TIMEOUT);
    EXPECT_EQ(Stats().active, 0u);
    EXPECT_EQ(app.Instance(1).DelAbsTimer(7), 1);
}

TEST_F(ZepTimers, ShowCommandCountsTheTimers) {
    ASSERT_EQ(app.Instance(1).SetTimer(3, 500), 0);
    // What the show command prints between Begin and Take is captured.
    rig.Begin();
    ZepTimerShowItems();
    const std::string out = rig.Take();
    EXPECT_NE(out.find("total active timer 1 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Timer Item0: target appId=30, instId=1, timerid=3, timeleft=500 ticks\n"), std::string::npos)
        << out;
    // A live timer is killed with 0, unlike the unknown ids above that give 1.
    EXPECT_EQ(app.Instance(1).KillTimer(3), 0);
}

}  // namespace
