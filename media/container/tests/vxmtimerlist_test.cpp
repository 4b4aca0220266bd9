// The timer node list shared by both timer threads.
#include <gtest/gtest.h>

#include <vector>

#include "vxmtimerlist.h"

namespace {

// Collects each callback's tag and lateness in firing order.
struct Fired {
    std::vector<std::pair<int, u32>> calls;  // user tag, late ms
};
// `Record` reaches the running fixture only through this pointer. `SetUp` sets it, and `TearDown`
// clears it.
Fired* g_fired = nullptr;

void Record(void* pUser, u32 dwLate) { g_fired->calls.emplace_back(static_cast<int>(reinterpret_cast<intptr_t>(pUser)), dwLate); }

// Packs a small integer into the user pointer, so `DeleteUser` and the recorded calls identify
// timers by value.
void* Tag(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

class TimerList : public testing::Test {
protected:
    void SetUp() override {
        g_fired = &fired;
        ASSERT_TRUE(list.Allocate());
    }
    void TearDown() override { g_fired = nullptr; }
    std::vector<int> Order() const {
        std::vector<int> v;
        for (auto& c : fired.calls) v.push_back(c.first);
        return v;
    }
    CVxmTimerList list;
    Fired fired;
};

// Expiries: tags 1 and 2 at 110, tag 3 at 105+5=110, tag 4 at 104. `FireDue(109)` fires only 4,
// and `FireDue(110)` fires 1, 2 and 3 in the order they were added.
TEST_F(TimerList, EqualExpiryFiresInOrderAdded) {
    EXPECT_EQ(list.Add(100, 10, Record, Tag(1), nullptr), CVxmTimerList::EAdd::Added);
    EXPECT_EQ(list.Add(100, 10, Record, Tag(2), nullptr), CVxmTimerList::EAdd::Added);
    EXPECT_EQ(list.Add(105, 5, Record, Tag(3), nullptr), CVxmTimerList::EAdd::Added);  // same expiry, added later
    EXPECT_EQ(list.Add(100, 4, Record, Tag(4), nullptr), CVxmTimerList::EAdd::Added);  // earlier
    EXPECT_EQ(list.FireDue(109), 1u);
    EXPECT_EQ(list.FireDue(110), 3u);
    EXPECT_EQ(Order(), (std::vector<int>{4, 1, 2, 3}));
    EXPECT_EQ(list.Used(), 0u);
}

// Intervals `0..VXM_TIMER_MAX-1` from time 0: only the interval-0 timer is due at 0, so exactly
// one slot frees.
TEST_F(TimerList, FourHundredFirstIsRefusedUntilOneFires) {
    for (u32 i = 0; i < VXM_TIMER_MAX; ++i)
        ASSERT_EQ(list.Add(0, i, Record, Tag(static_cast<int>(i)), nullptr), CVxmTimerList::EAdd::Added);
    EXPECT_EQ(list.Add(0, 1, Record, Tag(999), nullptr), CVxmTimerList::EAdd::Full);
    EXPECT_EQ(list.Used(), VXM_TIMER_MAX);
    EXPECT_EQ(list.FireDue(0), 1u);  // the interval-0 one
    EXPECT_EQ(list.Add(0, 1, Record, Tag(999), nullptr), CVxmTimerList::EAdd::Added);
    EXPECT_EQ(list.Used(), VXM_TIMER_MAX);
}

TEST_F(TimerList, DeleteByUserRemovesAllOfThatUser) {
    // Tags alternate 0 and 1, giving three of each.
    for (int i = 0; i < 6; ++i) list.Add(0, 10 + i, Record, Tag(i % 2), nullptr);
    EXPECT_EQ(list.DeleteUser(Tag(1)), 3u);
    EXPECT_EQ(list.DeleteUser(Tag(1)), 0u);
    EXPECT_EQ(list.Used(), 3u);
    list.FireDue(100);
    EXPECT_EQ(Order(), (std::vector<int>{0, 0, 0}));
}

TEST_F(TimerList, WaitIsTheHeadsDistanceAndFortyWhenOverdue) {
    EXPECT_EQ(list.WaitMs(0), VXM_TIMER_WAIT_FOREVER);
    list.Add(1000, 25, Record, Tag(1), nullptr);  // expiry 1025
    struct {
        u32 now, wait;
    } cases[] = {{1000, 25}, {1024, 1}, {1025, 0}, {1026, VXM_TIMER_OVERDUE_WAIT}, {5000, VXM_TIMER_OVERDUE_WAIT}};
    for (auto& c : cases) EXPECT_EQ(list.WaitMs(c.now), c.wait) << "now " << c.now;
}

// Tag 2 expires at 0xFFFFFFF0+40, which wraps to 0x18, and tag 1 at 0xFFFFFFF8.
// `FireDue(0xFFFFFFF9)` fires tag 1 one ms late. `WaitMs(0x10)` is 0x18-0x10=8. `FireDue(0x1F)`
// fires tag 2 seven ms late.
TEST_F(TimerList, LateCountsFromExpiryAndOrderHoldsAcrossTheWrap) {
    const u32 dwNear = 0xFFFFFFF0u;
    list.Add(dwNear, 40, Record, Tag(2), nullptr);  // expiry wraps to 0x18
    list.Add(dwNear, 8, Record, Tag(1), nullptr);   // 0xFFFFFFF8
    EXPECT_EQ(list.WaitMs(dwNear), 8u);
    EXPECT_EQ(list.FireDue(0xFFFFFFF9u), 1u);
    EXPECT_EQ(list.WaitMs(0x10), 8u);
    EXPECT_EQ(list.FireDue(0x1F), 1u);
    ASSERT_EQ(fired.calls.size(), 2u);
    EXPECT_EQ(fired.calls[0], std::make_pair(1, 1u));
    EXPECT_EQ(fired.calls[1], std::make_pair(2, 7u));
}

TEST_F(TimerList, CallbackMayAddWhileTheTableIsFull) {
    // A node leaves the list before its callback runs, so a full table
    // still takes the re-armed timer.
    static CVxmTimerList* s_list = nullptr;
    // Static because the lambda must stay captureless to convert to the plain callback pointer
    // that `Add` takes.
    s_list = &list;
    auto rearm = [](void* pUser, u32) {
        EXPECT_EQ(s_list->Add(0, 50, Record, pUser, nullptr), CVxmTimerList::EAdd::Added);
    };
    list.Add(0, 0, rearm, Tag(7), nullptr);
    // Fills the remaining slots, so the table is full when the interval-0 timer fires and re-arms.
    for (u32 i = 1; i < VXM_TIMER_MAX; ++i) list.Add(0, 10, Record, Tag(0), nullptr);
    EXPECT_EQ(list.FireDue(0), 1u);
    EXPECT_EQ(list.Used(), VXM_TIMER_MAX);
}

}  // namespace
