// The file timer: its manager driven step by step on a clock of the test, and
// the real thread with its counted start and stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "asftimer.h"
#include "portblock.h"
#include "vxmfile/vxmtimer.h"
#include "vxmtimermgr.h"
#include "testing/zeprig.h"

namespace {

// Test clock for the stepped manager, set to 5000 in each SetUp.
std::atomic<u32> g_now{5000};
u32 TestTick() { return g_now.load(); }

// Each firing's user tag and how many ms late it ran, in firing order.
std::vector<std::pair<intptr_t, u32>> g_calls;  // user tag, late ms
void Record(void* pUser, u32 dwLate) { g_calls.emplace_back(reinterpret_cast<intptr_t>(pUser), dwLate); }
void* Tag(intptr_t n) { return reinterpret_cast<void*>(n); }

// An add command that calls Record with the given tag.
TVxmTimerMsg AddMsg(intptr_t tag, u32 interval) { return {VXM_TIMER_CMD_ADD, Tag(tag), interval, &Record}; }

class FileTimerSteps : public testing::Test {
protected:
    void SetUp() override {
        rig.Up(false);
        g_calls.clear();
        g_now = 5000;
        // Init opens the control socket. Without it Preempt is refused, as
        // PreemptWithoutControlSocketIsRefused shows.
        ASSERT_TRUE(mgr.Init());
    }
    void TearDown() override {
        mgr.Reset();
        rig.Down();
    }
    ZepRig rig;
    CVxmTimerMgr mgr{&TestTick};
};

// Preempt only queues the command. One ServeWake applies the whole batch, and a second one with
// nothing new returns false.
TEST_F(FileTimerSteps, ControlPortInRangeAndCommandsWaitForTheWake) {
    EXPECT_GE(mgr.ControlPort(), VXM_TIMER_PORT_FIRST);
    EXPECT_LE(mgr.ControlPort(), VXM_TIMER_PORT_LAST);
    ASSERT_TRUE(mgr.Preempt(AddMsg(1, 10)));
    EXPECT_EQ(mgr.Used(), 0u);  // queued until the thread serves the wake
    EXPECT_TRUE(mgr.ServeWake());
    EXPECT_EQ(mgr.Used(), 1u);
    EXPECT_FALSE(mgr.ServeWake());  // one wake per batch
}

// All three are added at 5000. At 5019 only tag 3, due at 5010, fires, 9 ms late. At 5022 both 20
// ms timers fire 2 ms late, in the order they were added.
TEST_F(FileTimerSteps, SameExpiryFiresInOrderAdded) {
    mgr.Preempt(AddMsg(1, 20));
    mgr.Preempt(AddMsg(2, 20));
    mgr.Preempt(AddMsg(3, 10));
    mgr.ServeWake();
    g_now += 19;
    EXPECT_EQ(mgr.FireDue(g_now), 1u);
    g_now += 3;
    EXPECT_EQ(mgr.FireDue(g_now), 2u);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0], std::make_pair(intptr_t{3}, 9u));
    EXPECT_EQ(g_calls[1], std::make_pair(intptr_t{1}, 2u));
    EXPECT_EQ(g_calls[2], std::make_pair(intptr_t{2}, 2u));
}

// With no timer the wait is forever. Otherwise it is the head's remaining time, 0 when exactly
// due, and 40 once the head is overdue, however far.
TEST_F(FileTimerSteps, DueTimerWaitsFortyAndTheWaitFollowsTheHead) {
    EXPECT_EQ(mgr.WaitTime(g_now), VXM_TIMER_WAIT_FOREVER);
    mgr.Preempt(AddMsg(1, 30));
    mgr.ServeWake();
    EXPECT_EQ(mgr.WaitTime(g_now), 30u);
    EXPECT_EQ(mgr.WaitTime(g_now + 30), 0u);
    EXPECT_EQ(mgr.WaitTime(g_now + 31), 40u);
    EXPECT_EQ(mgr.WaitTime(g_now + 100000), 40u);
}

TEST_F(FileTimerSteps, FourHundredFirstRefusedAndAcceptedAfterOneFired) {
    // The intervals run from 0 to 399 at VXM_TIMER_MAX, which the log gives as 400. Only the
    // interval-0 timer is due at once, so FireDue returns 1.
    for (u32 i = 0; i < VXM_TIMER_MAX; ++i) ASSERT_TRUE(mgr.Preempt(AddMsg(1, i)));
    mgr.ServeWake();
    ASSERT_EQ(mgr.Used(), VXM_TIMER_MAX);
    rig.Begin();
    mgr.Preempt(AddMsg(2, 5));
    mgr.ServeWake();
    EXPECT_EQ(rig.Take(), "[vxmfileinterface]exist timer[400] more than the max count[400]\n");
    EXPECT_EQ(mgr.Used(), VXM_TIMER_MAX);
    EXPECT_EQ(mgr.FireDue(g_now), 1u);
    // The slot freed by that firing takes tag 2. Deleting tag 1 then drops all 399 of its timers
    // together.
    mgr.Preempt(AddMsg(2, 5));
    mgr.ServeWake();
    EXPECT_EQ(mgr.Used(), VXM_TIMER_MAX);
    mgr.Preempt({VXM_TIMER_CMD_DELETE, Tag(1), 0, nullptr});
    mgr.ServeWake();
    ASSERT_EQ(mgr.Used(), 1u);
    EXPECT_EQ(mgr.Head()->pUser, Tag(2));
}

// A null callback is refused with a log line. An interval of 1000000001 is logged and stored as 0.
TEST_F(FileTimerSteps, AddRulesNullCallbackAndHugeInterval) {
    rig.Begin();
    mgr.Preempt({VXM_TIMER_CMD_ADD, Tag(1), 10, nullptr});
    mgr.Preempt(AddMsg(2, 1000000001));
    mgr.ServeWake();
    EXPECT_EQ(rig.Take(),
              "[vxmfileinterface] AddTimer Handler is null!\n"
              "[vxmfileinterface]because interval is too bigger : 1000000001,so set it to 0\n");
    ASSERT_EQ(mgr.Used(), 1u);
    EXPECT_EQ(mgr.Head()->dwInterval, 0u);
}

TEST_F(FileTimerSteps, DatagramsOfOtherSendersCarryNothing) {
    // The old control message asked the thread to call an address; from any
    // sender it now only wakes, and from another sender not even that.
    struct {
        u32 cmd, user, interval, callback;
    } msg{1, 0x1234, 0, 0x41414141};
    plat::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(mgr.ControlPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The message is four u32 fields, so 16 bytes are sent.
    ASSERT_EQ(::sendto(s.Get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 16);
    plat::SleepMs(5);
    EXPECT_FALSE(mgr.ServeWake());
    EXPECT_EQ(mgr.Used(), 0u);
    // A queued command is served only with the manager's own wake.
    mgr.Preempt(AddMsg(1, 10));
    ::sendto(s.Get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    plat::SleepMs(5);
    EXPECT_TRUE(mgr.ServeWake());
    EXPECT_EQ(mgr.Used(), 1u);
}

// The delete also drops tag 1's add, which is still queued. Without a serving thread it does not
// block.
TEST_F(FileTimerSteps, DeleteAndWaitDropsQueuedAddsWithoutAThread) {
    mgr.Preempt(AddMsg(1, 10));
    mgr.Preempt(AddMsg(2, 10));
    mgr.DeleteUserAndWait(Tag(1));  // no thread serves this manager: returns at once
    mgr.ServeWake();
    ASSERT_EQ(mgr.Used(), 1u);
    EXPECT_EQ(mgr.Head()->pUser, Tag(2));
}

// No Init, so there is no control socket.
TEST(FileTimerSocket, PreemptWithoutControlSocketIsRefused) {
    ZepRig rig;
    rig.Up(false);
    CVxmTimerMgr mgr(&TestTick);
    rig.Begin();
    EXPECT_FALSE(mgr.Preempt(AddMsg(1, 10)));
    EXPECT_EQ(rig.Take(), "[vxmfileinterface]CVxmTimerMgr::Preempt(), control socket is -1,no action return.\n");
    rig.Down();
}

// ---- the real thread ----

struct Waiter {
    // Guards fired, which Wake writes on the timer thread while the test reads it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::chrono::steady_clock::time_point, u32>> fired;
};
Waiter g_w;
// Runs on the timer thread. It records when it fired and how late, then wakes the waiting test.
void Wake(void*, u32 dwLate) {
    std::lock_guard<std::mutex> lk(g_w.mu);
    g_w.fired.emplace_back(std::chrono::steady_clock::now(), dwLate);
    g_w.cv.notify_all();
}

class FileTimerThread : public testing::Test {
protected:
    void SetUp() override { rig.Up(false); }
    void TearDown() override {
        while (VxmFileTimer().RefCount() > 0) VxmTimerThreadStop();
        rig.Down();
    }
    ZepRig rig;
};

// The ASF timer comes up with the first start only, so its count stays at 1 over two starts.
// Stopping from a count of 2 logs the count left, 1, and keeps the thread. The last stop joins
// both threads.
TEST_F(FileTimerThread, CountedStartAndStopJoinsOnTheLast) {
    CVxmTimerMgr& mgr = VxmFileTimer();
    ASSERT_TRUE(VxmTimerThreadStart());
    ASSERT_TRUE(VxmTimerThreadStart());
    EXPECT_EQ(mgr.RefCount(), 2);
    EXPECT_TRUE(mgr.ThreadRunning());
    EXPECT_TRUE(AsfTimer().ThreadRunning());
    EXPECT_EQ(AsfTimer().RefCount(), 1);

    rig.Begin();
    VxmTimerThreadStop();
    EXPECT_EQ(rig.Take(), "vxm timer thread refernce:[1]\n");
    EXPECT_TRUE(mgr.ThreadRunning());

    VxmTimerThreadStop();
    EXPECT_EQ(mgr.RefCount(), 0);
    EXPECT_FALSE(mgr.ThreadRunning());  // joined
    EXPECT_FALSE(AsfTimer().ThreadRunning());
    EXPECT_EQ(AsfTimer().RefCount(), 0);

    rig.Begin();
    // An extra stop leaves the count at 0 and logs 0.
    VxmTimerThreadStop();
    EXPECT_EQ(mgr.RefCount(), 0);
    EXPECT_EQ(rig.Take(), "vxm timer thread refernce:[0]\n");

    // A later first start brings everything up again.
    ASSERT_TRUE(VxmTimerThreadStart());
    EXPECT_TRUE(mgr.ThreadRunning());
    EXPECT_TRUE(AsfTimer().ThreadRunning());
}

TEST_F(FileTimerThread, AllPortsTakenFailsTheStartWithoutAThread) {
    // Every control port in the range is held, so binding fails.
    PortBlock block(VXM_TIMER_PORT_FIRST, VXM_TIMER_PORT_LAST);
    rig.Begin();
    EXPECT_FALSE(VxmTimerThreadStart());
    const std::string text = rig.Take();
    EXPECT_NE(text.find("\n [vxmfileinterface] WatchSock bind Error  \n"), std::string::npos);
    EXPECT_NE(text.find("[VxmTimerThreadProc]Create timer error!\n"), std::string::npos);
    EXPECT_EQ(VxmFileTimer().RefCount(), 0);
    EXPECT_FALSE(VxmFileTimer().ThreadRunning());
    // The ASF timer started with it goes down again.
    EXPECT_EQ(AsfTimer().RefCount(), 0);
    EXPECT_FALSE(AsfTimer().ThreadRunning());
    // Clearing the block's sockets frees the range, after which a start succeeds.
    block.socks.clear();
    EXPECT_TRUE(VxmTimerThreadStart());
}

// The 0 ms timer fires first. The 30 ms one arrives at least 29 ms after t0.
TEST_F(FileTimerThread, TimersFireOnTheThreadNeverEarly) {
    ASSERT_TRUE(VxmTimerThreadStart());
    { std::lock_guard<std::mutex> lk(g_w.mu); g_w.fired.clear(); }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(VxmFileTimer().Preempt({VXM_TIMER_CMD_ADD, nullptr, 30, &Wake}));
    ASSERT_TRUE(VxmFileTimer().Preempt({VXM_TIMER_CMD_ADD, nullptr, 0, &Wake}));
    std::unique_lock<std::mutex> lk(g_w.mu);
    ASSERT_TRUE(g_w.cv.wait_for(lk, std::chrono::seconds(5), [] { return g_w.fired.size() >= 2; }));
    // Milliseconds from t0 to the i-th firing.
    const auto ms = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(g_w.fired[i].first - t0).count();
    };
    EXPECT_LE(ms(0), ms(1));
    EXPECT_GE(ms(1), 29);
}

}  // namespace
