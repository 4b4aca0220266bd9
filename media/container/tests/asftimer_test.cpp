// The ASF library's timer thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "asftimer.h"
#include "portblock.h"
#include "testing/zeprig.h"

namespace {

using Clock = std::chrono::steady_clock;

// Collects firings that arrive on the timer thread. RecordTick appends under mu and notifies.
// WaitFor blocks until n firings are seen and returns false when the timeout (5 s by default)
// passes first.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<intptr_t, Clock::time_point>> fired;
    bool WaitFor(size_t n, int ms = 5000) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return fired.size() >= n; });
    }
};
// The timer callbacks get only their user pointer, so they report through this global.
Seen g_seen;

void RecordTick(void* pUser, u32) {
    std::lock_guard<std::mutex> lk(g_seen.mu);
    g_seen.fired.emplace_back(reinterpret_cast<intptr_t>(pUser), Clock::now());
    g_seen.cv.notify_all();
}

// Re-arms itself from the callback, which runs under the timer's lock.
std::atomic<int> g_rearms{0};
// Each firing is recorded. While fewer than three have run, a 5 ms timer with the same tag is
// added, so exactly three firings follow one start. The EXPECT shows AddTimer succeeds from inside
// a callback.
void Rearm(void* pUser, u32 dwLate) {
    RecordTick(pUser, dwLate);
    if (++g_rearms < 3) {
        EXPECT_TRUE(AsfTimer().AddTimer(5, &Rearm, pUser, FALSE));
    }
}

// Turns a small integer into the user pointer so firings can be told apart by tag.
void* TickTag(intptr_t n) { return reinterpret_cast<void*>(n); }

class AsfTimerTest : public testing::Test {
protected:
    void SetUp() override {
        rig.Up(false);
        std::lock_guard<std::mutex> lk(g_seen.mu);
        g_seen.fired.clear();
    }
    // Stops until the count is zero, so a test that started the thread twice leaves it stopped.
    void TearDown() override {
        while (AsfTimer().RefCount() > 0) AsfTimerThreadStop();
        rig.Down();
    }
    ZepRig rig;
};

TEST_F(AsfTimerTest, CountedStartBindsItsOwnPortRange) {
    rig.Begin();
    ASSERT_TRUE(AsfTimerThreadStart());
    ASSERT_TRUE(AsfTimerThreadStart());
    EXPECT_EQ(rig.Take(), "asftimerthreadproc created!\nasf timer thread refernce+1:[2]\n");
    // The thread's control port must fall inside the timer's range.
    const u16 port = AsfTimer().ControlPort();
    EXPECT_GE(port, ASF_TIMER_PORT_FIRST);
    EXPECT_LE(port, ASF_TIMER_PORT_LAST);
    // The port is really taken on the loop-back address.
    plat::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A second bind to that port on loop-back must fail, because the timer thread holds it.
    EXPECT_FALSE(BindLoopbackUdp(s, port));

    // The first stop only drops the count to 1 and the thread keeps running. The second stop ends
    // the thread. The third, with the count already zero, adds no line to the output.
    rig.Begin();
    AsfTimerThreadStop();
    EXPECT_TRUE(AsfTimer().ThreadRunning());
    AsfTimerThreadStop();
    EXPECT_FALSE(AsfTimer().ThreadRunning());
    AsfTimerThreadStop();
    EXPECT_EQ(rig.Take(),
              "asf timer thread refernce-1:[1]\nasftimerthreadproc exited\nasf timer thread refernce-1:[0]\n");
    EXPECT_EQ(AsfTimer().RefCount(), 0);
}

TEST_F(AsfTimerTest, AllPortsTakenFailsTheStart) {
    // Every port of the range is held, so the timer's bind fails. The start then reports failure
    // and leaves the count at zero.
    PortBlock block(ASF_TIMER_PORT_FIRST, ASF_TIMER_PORT_LAST);
    rig.Begin();
    EXPECT_FALSE(AsfTimerThreadStart());
    EXPECT_EQ(rig.Take(), "\n WatchSock bind Error  \n[AsfTimerThreadProc]Create timer error!\n");
    EXPECT_EQ(AsfTimer().RefCount(), 0);
    EXPECT_FALSE(AsfTimer().ThreadRunning());
}

TEST_F(AsfTimerTest, AnEarlierTimerShortensAPendingWait) {
    ASSERT_TRUE(AsfTimerThreadStart());
    const auto t0 = Clock::now();
    ASSERT_TRUE(AsfTimer().AddTimer(3000, &RecordTick, TickTag(1), TRUE));
    // The 20 ms timer added while the 3 s wait is pending must fire first and well under 1500 ms,
    // so the pending wait has to be cut short.
    plat::SleepMs(20);  // the thread now waits for the 3 s timer
    ASSERT_TRUE(AsfTimer().AddTimer(20, &RecordTick, TickTag(2), TRUE));
    ASSERT_TRUE(g_seen.WaitFor(1));
    std::lock_guard<std::mutex> lk(g_seen.mu);
    EXPECT_EQ(g_seen.fired[0].first, 2);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(g_seen.fired[0].second - t0).count(), 1500);
}

TEST_F(AsfTimerTest, CallbackReArmsUnderTheLockAndDeleteStopsAUser) {
    ASSERT_TRUE(AsfTimerThreadStart());
    g_rearms = 0;
    ASSERT_TRUE(AsfTimer().AddTimer(0, &Rearm, TickTag(7), TRUE));
    ASSERT_TRUE(g_seen.WaitFor(3));
    // Tag 8 has two timers and tag 9 has one. Deleting by user removes both tag-8 timers, and the
    // rearm chain has ended, so one timer stays in use.
    ASSERT_TRUE(AsfTimer().AddTimer(100, &RecordTick, TickTag(8), TRUE));
    ASSERT_TRUE(AsfTimer().AddTimer(150, &RecordTick, TickTag(8), TRUE));
    ASSERT_TRUE(AsfTimer().AddTimer(120, &RecordTick, TickTag(9), TRUE));
    AsfTimer().DelTimerByUser(TickTag(8));
    EXPECT_EQ(AsfTimer().Used(), 1u);
    ASSERT_TRUE(g_seen.WaitFor(4));
    // The extra 100 ms lets a tag-8 firing show up if one was left. Only three rearm ticks and the
    // tag-9 tick may be recorded.
    plat::SleepMs(100);
    std::lock_guard<std::mutex> lk(g_seen.mu);
    ASSERT_EQ(g_seen.fired.size(), 4u);
    EXPECT_EQ(g_seen.fired[3].first, 9);
}

TEST_F(AsfTimerTest, FullTableRefusesWithItsLine) {
    ASSERT_TRUE(AsfTimerThreadStart());
    // Every slot is filled with a 60 s timer, so none fires during the test. Deleting tag 1 frees
    // them all, and the refused add then succeeds.
    for (u32 i = 0; i < VXM_TIMER_MAX; ++i) ASSERT_TRUE(AsfTimer().AddTimer(60000, &RecordTick, TickTag(1), TRUE));
    rig.Begin();
    EXPECT_FALSE(AsfTimer().AddTimer(10, &RecordTick, TickTag(2), TRUE));
    EXPECT_EQ(rig.Take(), "[asftimer]exist timer[400] more than the max count[400]\n");
    AsfTimer().DelTimerByUser(TickTag(1));
    EXPECT_TRUE(AsfTimer().AddTimer(10, &RecordTick, TickTag(2), TRUE));
}

}  // namespace
