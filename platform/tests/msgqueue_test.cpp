// Per-thread message queues: order, time-outs, the quit message, posts to
// threads without a queue, the bound, and cross-thread wake-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "platform/msgqueue.h"
#include "platform/thread.h"

using namespace plat;

// A quit message makes Get answer 0 instead of 1 and carries its code in wParam. Messages come out
// in the order they were posted.
TEST(MsgQueue, MessagesArriveInOrderAndQuitAnswersZero) {
    ThreadMsgQueue q;
    ASSERT_TRUE(q.Ok());
    const std::uint32_t me = CurrentThreadId();
    EXPECT_TRUE(ThreadHasQueue(me));
    // Posting to one's own queue is allowed. The queue must exist first, since posts to a thread
    // without one fail.
    ASSERT_TRUE(PostThreadMsg(me, kMsgUser + 1, 7, -3));
    ASSERT_TRUE(PostThreadMsg(me, kMsgUser + 2));
    ASSERT_TRUE(PostThreadQuit(me, 5));
    ThreadMsg m;
    ASSERT_EQ(q.Get(&m, 0), 1);
    EXPECT_EQ(m.msg, kMsgUser + 1);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(m.lParam, -3);
    ASSERT_EQ(q.Get(&m, 0), 1);
    EXPECT_EQ(m.msg, kMsgUser + 2);
    ASSERT_EQ(q.Get(&m, 0), 0);
    EXPECT_EQ(m.msg, kMsgQuit);
    EXPECT_EQ(m.wParam, 5u);
    EXPECT_EQ(q.Pending(), 0u);
}

TEST(MsgQueue, GetTimesOutOnAnEmptyQueue) {
    ThreadMsgQueue q;
    const std::uint64_t t0 = MonotonicMs();
    ThreadMsg m;
    // With a 50 ms limit and nothing posted, Get answers -1. The 45 ms check leaves slack for
    // clock granularity.
    EXPECT_EQ(q.Get(&m, 50), -1);
    EXPECT_GE(MonotonicMs() - t0, 45u);
}

TEST(MsgQueue, SecondQueueOnOneThreadIsRefusedAndPostsFailAfterTheQueueIsGone) {
    const std::uint32_t me = CurrentThreadId();
    {
        ThreadMsgQueue q;
        ThreadMsgQueue again;
        // Only one queue per thread: the second reports not Ok, and its Get answers -1 at once.
        EXPECT_FALSE(again.Ok());
        ThreadMsg m;
        EXPECT_EQ(again.Get(&m, 0), -1);
    }
    EXPECT_FALSE(ThreadHasQueue(me));
    EXPECT_FALSE(PostThreadMsg(me, kMsgUser));
    // Thread id 0 has no queue either.
    EXPECT_FALSE(PostThreadMsg(0, kMsgUser));
}

TEST(MsgQueue, FullQueueRefusesFurtherPosts) {
    ThreadMsgQueue q;
    const std::uint32_t me = CurrentThreadId();
    // kMsgQueueLimit posts fill the queue; taking one message frees room for exactly one more
    // post.
    for (std::size_t i = 0; i < kMsgQueueLimit; ++i) ASSERT_TRUE(PostThreadMsg(me, kMsgUser));
    EXPECT_FALSE(PostThreadMsg(me, kMsgUser));
    ThreadMsg m;
    ASSERT_EQ(q.Get(&m, 0), 1);
    EXPECT_TRUE(PostThreadMsg(me, kMsgUser));
}

TEST(MsgQueue, BlockedOwnerWakesOnPostsFromOtherThreads) {
    std::atomic<std::uint32_t> tid{0};
    std::atomic<int> got{0};
    auto t = Thread::Start([&] {
        ThreadMsgQueue q;
        tid = CurrentThreadId();
        ThreadMsg m;
        while (q.Get(&m) == 1) got += static_cast<int>(m.wParam);
    }, 0);
    ASSERT_TRUE(t);
    // Posts fail for a thread that has no queue yet, so posting waits until the new thread has
    // built one.
    ASSERT_TRUE(WaitThreadQueue(t->Id(), 2000));
    std::vector<std::unique_ptr<Thread>> posters;
    for (int i = 0; i < 4; ++i)
        posters.push_back(Thread::Start([&] {
            for (int k = 0; k < 100; ++k) PostThreadMsg(t->Id(), kMsgUser + 1, 1);
        }, 0));
    for (auto& p : posters) ASSERT_TRUE(p->WaitExit(2000));
    ASSERT_TRUE(PostThreadQuit(t->Id()));
    ASSERT_TRUE(t->WaitExit(2000));
    // Four posters each send 100 messages with wParam 1: 4*100 = 400.
    EXPECT_EQ(got.load(), 400);
}

TEST(MsgQueue, WaitThreadQueueTimesOutForAThreadWithoutOne) {
    EXPECT_FALSE(WaitThreadQueue(CurrentThreadId(), 20));
}
