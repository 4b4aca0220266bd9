// The frame clock: its rules for periods and registrations, and the render
// ticks it posts to registered threads, counted against the wall clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/msgqueue.h"
#include "platform/thread.h"
#include "testing/threads.h"
#include "videotimer.h"

namespace {

TEST(FrameClock, CreateRulesAndRestart) {
    CvxvVideoTimer t;
    struct Case {
        int period, resolution, ok;
    };
    for (const Case& c : {Case{3, 2, 0}, Case{1, 2, 0}, Case{2, 0, 0}, Case{4, -1, 0}})
        EXPECT_EQ(t.Create(c.period, c.resolution), c.ok) << c.period << "/" << c.resolution;
    ASSERT_EQ(t.Create(2, 1), 1);
    ASSERT_EQ(t.RegisterEx(101, 40.0), 1);
    ASSERT_EQ(t.RegisterEx(102, 33.0), 1);
    // The same values keep the timer and its table.
    ASSERT_EQ(t.Create(2, 1), 1);
    EXPECT_EQ(t.Count(), 2);
    // Other values restart it empty.
    ASSERT_EQ(t.Create(4, 2), 1);
    EXPECT_EQ(t.Count(), 0);
    EXPECT_EQ(t.Period(), 4);
    t.Stop();
    EXPECT_EQ(t.Period(), 0);
}

TEST(FrameClock, RegistrationsAreRefusedBelowThePeriodAndPastSixtyFour) {
    CvxvVideoTimer t;
    ASSERT_EQ(t.Create(2, 1), 1);
    EXPECT_EQ(t.RegisterEx(7, 1.5), 0);
    for (u32 i = 1; i <= 64; ++i) ASSERT_EQ(t.RegisterEx(1000 + i, 40.0), 1) << i;
    EXPECT_EQ(t.Count(), 64);
    EXPECT_EQ(t.RegisterEx(5000, 40.0), 0);
    // A registered thread is re-timed in place while the table is full.
    EXPECT_EQ(t.RegisterEx(1001, 20.0), 1);
    EXPECT_EQ(t.Count(), 64);
    double df = 0;
    ASSERT_TRUE(t.Interval(1001, &df));
    EXPECT_EQ(df, 20.0);
}

TEST(FrameClock, StoppedTimerAcceptsAnyIntervalAndReRegisteringReplacesIt) {
    CvxvVideoTimer t;
    ASSERT_EQ(t.RegisterEx(9, 0.5), 1);
    ASSERT_EQ(t.RegisterEx(9, 1000.0 / 30), 1);
    EXPECT_EQ(t.Count(), 1);
    double df = 0;
    ASSERT_TRUE(t.Interval(9, &df));
    EXPECT_NEAR(df, 33.333, 0.001);
}

TEST(FrameClock, UnregisteringTheMiddleKeepsTheOrderOfTheOthers) {
    CvxvVideoTimer t;
    EXPECT_EQ(t.UnRegister(1), 0);
    for (u32 id : {1u, 2u, 3u}) ASSERT_EQ(t.RegisterEx(id, 40.0), 1);
    EXPECT_EQ(t.UnRegister(2), 1);
    EXPECT_EQ(t.UnRegister(99), 0);
    EXPECT_EQ(t.Count(), 2);
    EXPECT_EQ(t.ThreadAt(0), 1u);
    EXPECT_EQ(t.ThreadAt(1), 3u);
    EXPECT_EQ(t.UnRegister(3), 1);
    EXPECT_EQ(t.ThreadAt(0), 1u);
    EXPECT_EQ(t.ThreadAt(1), 0u);
}

// A thread with a queue that counts render ticks until it is told to quit.
struct TickCounter {
    std::atomic<int> ticks{0};
    std::unique_ptr<plat::Thread> th;
    void Start() {
        th = plat::Thread::Start(
            [this] {
                plat::ThreadMsgQueue q;
                plat::ThreadMsg m;
                while (q.Get(&m) == 1)
                    if (m.msg == kVpMsgRender) ++ticks;
            },
            0);
        ASSERT_TRUE(th);
        ASSERT_TRUE(plat::WaitThreadQueue(th->Id(), 2000));
    }
    void Stop() {
        plat::PostThreadQuit(th->Id());
        th->WaitExit(2000);
    }
};

TEST(FrameClock, TicksFollowEachThreadsFrameRateOverTwoSeconds) {
    CvxvVideoTimer t;
    TickCounter at25, at30;
    at25.Start();
    at30.Start();
    ASSERT_EQ(t.Create(2, 1), 1);
    const u64 t0 = plat::MonotonicMs();
    ASSERT_EQ(t.RegisterEx(at25.th->Id(), 1000 / 25), 1);
    ASSERT_EQ(t.RegisterEx(at30.th->Id(), 1000.0 / 30), 1);
    plat::SleepMs(2000);
    const int n25 = at25.ticks, n30 = at30.ticks;
    const double secs = static_cast<double>(plat::MonotonicMs() - t0) / 1000.0;
    t.Stop();
    at25.Stop();
    at30.Stop();
    // Each thread keeps its own rate: the two counts stand as 30 to 25. A
    // loaded machine may hold the clock's thread back now and then, which
    // costs both alike, so the wall clock bounds them more loosely.
    ASSERT_GT(n25, 0);
    EXPECT_NEAR(static_cast<double>(n30) / n25, 30.0 / 25.0, 0.06);
    EXPECT_NEAR(n25, 25 * secs, 25 * secs * 0.2);
    EXPECT_NEAR(n30, 30 * secs, 30 * secs * 0.2);
}

// The clock thread's wake-ups over 500 ms (its voluntary context switches).
long WakeupsIn500Ms(pid_t tid) {
    auto switches = [&] {
        const std::string st = rig::ThreadFile(tid, "status");
        const auto at = st.find("voluntary_ctxt_switches:");
        return at == std::string::npos ? -1L : std::atol(st.c_str() + at + 24);
    };
    const long a = switches();
    plat::SleepMs(500);
    return switches() - a;
}

// The clock sleeps while no thread is registered, and wakes once per due
// tick, not every period, while one is.
TEST(FrameClock, SleepsUntilATickIsDue) {
    const std::vector<pid_t> before = rig::ThreadIds();
    CvxvVideoTimer t;
    ASSERT_EQ(t.Create(2, 1), 1);
    std::vector<pid_t> after = rig::ThreadIds();
    std::vector<pid_t> added;
    for (pid_t id : after)
        if (std::find(before.begin(), before.end(), id) == before.end()) added.push_back(id);
    ASSERT_EQ(added.size(), 1u);
    const pid_t clock = added[0];
    EXPECT_LE(WakeupsIn500Ms(clock), 2) << "no registration";
    TickCounter at25;
    at25.Start();
    ASSERT_EQ(t.RegisterEx(at25.th->Id(), 40.0), 1);
    const long busy = WakeupsIn500Ms(clock);
    EXPECT_GE(busy, 8);
    EXPECT_LE(busy, 20) << "12.5 ticks are due in 500 ms";
    ASSERT_EQ(t.UnRegister(at25.th->Id()), 1);
    plat::SleepMs(50);
    EXPECT_LE(WakeupsIn500Ms(clock), 2) << "every registration gone";
    t.Stop();
    at25.Stop();
}

}  // namespace
