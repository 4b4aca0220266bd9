#include "zorb/thdpool.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <mutex>
#include <vector>

#include "testing/threads.h"
#include "testnet.h"

namespace {

// A job object that records what it was given and can be held inside a job.
class Recorder : public CThdProc {
public:
    void ThdProcFun(i32 nJob, void* pParam, i32 nLen) override {
        std::unique_lock lk(m_mu);
        Seen s{nJob, nLen, {}, false};
        const u8* p = static_cast<const u8*>(pParam);
        s.block.assign(p, p + MAXTHD_PARAM_LEN + 1);
        m_seen.push_back(std::move(s));
        m_cv.notify_all();
        m_cv.wait(lk, [&] { return !m_hold; });
    }
    struct Seen {
        i32 job;
        i32 len;
        std::vector<u8> block;
        bool unused;
    };
    std::vector<Seen> Seen_() {
        std::lock_guard lk(m_mu);
        return m_seen;
    }
    size_t Count() {
        std::lock_guard lk(m_mu);
        return m_seen.size();
    }
    void Hold(bool h) {
        std::lock_guard lk(m_mu);
        m_hold = h;
        m_cv.notify_all();
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Seen> m_seen;
    bool m_hold = false;
};

TEST(ThdPool, BusyThreadMakesASecondOneAndIdleThreadsAreReused) {
    Recorder r;  // outlives the pool's threads
    CThdPool pool;
    r.Hold(true);
    int a = 1, b = 2;
    ASSERT_TRUE(pool.GetThdRun(&r, 10, &a, sizeof a));
    ASSERT_TRUE(testnet::WaitUntil([&] { return r.Count() == 1; }));
    ASSERT_TRUE(pool.GetThdRun(&r, 11, &b, sizeof b));
    EXPECT_EQ(pool.ThreadCount(), 2);
    ASSERT_TRUE(testnet::WaitUntil([&] { return r.Count() == 2; }));
    r.Hold(false);
    // Both threads go idle and take the later jobs; with the pool capped at
    // two, a job is refused only while both are still busy.
    pool.m_nMaxThd = 2;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(testnet::WaitUntil([&] { return pool.GetThdRun(&r, 20 + i, &a, sizeof a) != 0; }));
    }
    ASSERT_TRUE(testnet::WaitUntil([&] { return r.Count() == 8; }));
    EXPECT_EQ(pool.ThreadCount(), 2);
}

TEST(ThdPool, ParameterBlockSizesAndZeroing) {
    Recorder r;  // outlives the pool's threads
    CThdPool pool;
    std::vector<u8> full(MAXTHD_PARAM_LEN, 'q');
    ASSERT_TRUE(pool.GetThdRun(&r, 1, full.data(), MAXTHD_PARAM_LEN));
    ASSERT_TRUE(testnet::WaitUntil([&] { return r.Count() == 1; }));
    std::vector<u8> over(MAXTHD_PARAM_LEN + 1, 'q');
    EXPECT_FALSE(pool.GetThdRun(&r, 2, over.data(), MAXTHD_PARAM_LEN + 1));
    // After the refusal a zero-length job still finds a thread.
    ASSERT_TRUE(testnet::WaitUntil([&] { return pool.GetThdRun(&r, 3, nullptr, 0) != 0; }));
    ASSERT_TRUE(testnet::WaitUntil([&] { return r.Count() == 2; }));
    auto seen = r.Seen_();
    EXPECT_EQ(seen[0].len, MAXTHD_PARAM_LEN);
    EXPECT_EQ(seen[0].block[MAXTHD_PARAM_LEN - 1], 'q');
    EXPECT_EQ(seen[0].block[MAXTHD_PARAM_LEN], 0);  // a full block still ends in a zero
    EXPECT_EQ(seen[1].job, 3);
    EXPECT_EQ(seen[1].len, 0);
    EXPECT_EQ(std::vector<u8>(MAXTHD_PARAM_LEN + 1, 0), seen[1].block);  // the earlier job's bytes are gone
}

TEST(ThdPool, FullPoolRefusesAndTerminatFindsOnlyJob1000) {
    Recorder r;
    CThdPool pool;
    pool.m_nMaxThd = 2;
    r.Hold(true);
    ASSERT_TRUE(pool.GetThdRun(&r, 1000, nullptr, 0));
    ASSERT_TRUE(pool.GetThdRun(&r, 5, nullptr, 0));
    ASSERT_TRUE(testnet::WaitUntil([&] { return r.Count() == 2; }));
    EXPECT_FALSE(pool.GetThdRun(&r, 6, nullptr, 0));
    Recorder other;
    pool.Terminat(&other);  // not its job: nothing goes
    EXPECT_EQ(pool.ThreadCount(), 2);
    r.Hold(false);
    // Both threads take a new job only once job 1000 has returned.
    ASSERT_TRUE(testnet::WaitUntil([&] { return pool.GetThdRun(&r, 7, nullptr, 0) != 0; }));
    ASSERT_TRUE(testnet::WaitUntil([&] { return pool.GetThdRun(&r, 8, nullptr, 0) != 0; }));
    pool.Terminat(&r);
    EXPECT_EQ(pool.ThreadCount(), 2);
}

TEST(ThdPool, TerminatRemovesTheThreadOfARunningJob1000) {
    Recorder r;  // outlives the pool's threads
    CThdPool pool;
    r.Hold(true);
    ASSERT_TRUE(pool.GetThdRun(&r, 1000, nullptr, 0));
    ASSERT_TRUE(testnet::WaitUntil([&] { return r.Count() == 1; }));
    // Released shortly, so the thread stops within the destructor's wait.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r.Hold(false);
    });
    pool.Terminat(&r);
    t.join();
    EXPECT_EQ(pool.ThreadCount(), 0);
}

TEST(ThdPool, ThreadsBeyondTheIdleNumberLeaveAfterTheIdleTime) {
    Recorder r;  // outlives the pool's threads
    CThdPool pool;
    pool.SetIdleLimits(2, 200);
    const int before = rig::ThreadCountStill();
    r.Hold(true);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.GetThdRun(&r, i, nullptr, 0));
    ASSERT_TRUE(testnet::WaitUntil([&] { return r.Count() == 8; }));
    EXPECT_EQ(pool.ThreadCount(), 8);
    EXPECT_EQ(rig::ThreadCount(), before + 8);
    r.Hold(false);
    // Two stay; the others end, in the pool and in the process.
    ASSERT_TRUE(testnet::WaitUntil([&] { return pool.ThreadCount() == 2 && rig::ThreadCount() == before + 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(pool.ThreadCount(), 2);
    // The two that stayed take jobs as before, and a busy pool grows again.
    r.Hold(true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.GetThdRun(&r, 100 + i, nullptr, 0));
    ASSERT_TRUE(testnet::WaitUntil([&] { return r.Count() == 11; }));
    EXPECT_EQ(pool.ThreadCount(), 3);
    r.Hold(false);
    ASSERT_TRUE(testnet::WaitUntil([&] { return pool.ThreadCount() == 2; }));
}

#if !defined(__SANITIZE_ADDRESS__)
// (The sanitizer's allocator keeps its own books.)
TEST(ThdPool, AThreadThatLeftHoldsNoParameterBlock) {
    Recorder r;
    CThdPool pool;
    pool.SetIdleLimits(2, 200);
    const int before = rig::ThreadCountStill();
    r.Hold(true);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.GetThdRun(&r, i, nullptr, 0));
    ASSERT_TRUE(testnet::WaitUntil([&] { return r.Count() == 20; }));
    const std::size_t busy = mallinfo2().uordblks;
    r.Hold(false);
    // The pool is not called again: the 18 that leave give their blocks
    // back on their own.
    ASSERT_TRUE(testnet::WaitUntil([&] { return rig::ThreadCount() == before + 2; }));
    const std::size_t left = mallinfo2().uordblks;
    EXPECT_LT(left + 18 * MAXTHD_PARAM_LEN * 9 / 10, busy) << busy << " bytes in use before, " << left << " after";
}
#endif

}  // namespace
