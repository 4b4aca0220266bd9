// Locks, time stamps, rfind and the interval meter's activity rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

#include "nexort/nexolock.h"

namespace {

TEST(NexoLock, RecursiveAndExcludesOtherThreads) {
    // Two CAutoLock holds from one thread do not deadlock. The other thread stays out until both
    // scopes end, and the 20 ms sleep gives it time to try first.
    CNexoLock lock;
    std::atomic<int> inside{0};
    std::thread t;
    {
        CAutoLock a(&lock);
        CAutoLock b(&lock);  // the same thread enters again
        t = std::thread([&] {
            CAutoLock c(&lock);
            inside = 1;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(inside.load(), 0);
    }
    t.join();  // both holds released: the other thread got in
    EXPECT_EQ(inside.load(), 1);
    // Built from nullptr, CAutoLock takes and releases nothing.
    CAutoLock none(nullptr);  // holds nothing
}

TEST(NexoLock, CopyGetsAFreshLock) {
    CNexoLock a;
    a.Lock();
    // a stays locked, yet another thread takes b (copy-built from a) and c (assigned from a), so
    // neither copy shares a's held state.
    CNexoLock b(a);
    CNexoLock c;
    c = a;
    std::atomic<bool> got{false};
    std::thread t([&] {
        CAutoLock x(&b);
        CAutoLock y(&c);
        got = true;
    });
    t.join();
    EXPECT_TRUE(got.load());
    a.Unlock();
}

TEST(NexoLock, DecoderGuardHoldsForItsScope) {
    CNexoLock lock;
    std::atomic<bool> got{false};
    std::thread t;
    {
        // CMfxDecFuncLock keeps other threads out of the lock for as long as it lives, as
        // CAutoLock does.
        CMfxDecFuncLock g(&lock);
        t = std::thread([&] {
            CAutoLock x(&lock);
            got = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(got.load());
    }
    t.join();
    EXPECT_TRUE(got.load());
}

TEST(NexoTime, TextAndDayStartAgreeWithTheMilliseconds) {
    const CNexoTimeStamp ts;
    // The test treats m_qwMilliSeconds minus 11644473600000 as milliseconds since 1970. m_szTime
    // must match local time as "YYYY-MM-DD hh:mm:ss.mmm", and m_llDayStart must be that day's
    // local midnight, in seconds and not later than now.
    const u64 ms1970 = ts.m_qwMilliSeconds - 11644473600000ull;
    const time_t secs = static_cast<time_t>(ms1970 / 1000);
    tm local{};
    localtime_r(&secs, &local);
    char want[96];
    std::snprintf(want, sizeof want, "%d-%02d-%02d %02d:%02d:%02d.%03u", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<unsigned>(ms1970 % 1000));
    EXPECT_STREQ(ts.m_szTime, want);
    tm day{};
    const time_t start = static_cast<time_t>(ts.m_llDayStart);
    localtime_r(&start, &day);
    EXPECT_EQ(day.tm_hour, 0);
    EXPECT_EQ(day.tm_min, 0);
    EXPECT_EQ(day.tm_mday, local.tm_mday);
    EXPECT_LE(ts.m_llDayStart, static_cast<i64>(secs));
    EXPECT_GE(VDMilliseconds(), ts.m_qwMilliSeconds);
}

TEST(NexoString, RfindTable) {
    struct Case {
        const char *str, *sub;
        int want;
    } cases[] = {{"a/b/c", "/", 3}, {"abc", "x", -1}, {"abc", "", 3}, {"abcabc", "bc", 4},
                 {"ab", "abc", -1}, {"", "", 0},     {"aaa", "aa", 1}};
    for (const auto& c : cases) EXPECT_EQ(rfind(c.str, c.sub), c.want) << c.str << " / " << c.sub;
    EXPECT_EQ(rfind(nullptr, "a"), -1);
}

TEST(NexoMeter, ActiveOnlyUpToThePrintLevel) {
    // With timer level 0, a meter whose fourth argument is 0 is active and one with 1 is not; an
    // inactive meter reports 0.0. After NexoConfigTimer(1), a new meter with 1 is active. The
    // level is set back to 0 for the other tests.
    NexoConfigTimer(0);
    CMfxDecFrequency on("m", 1, __LINE__, 0, 40, 0);
    CMfxDecFrequency off("m", 1, __LINE__, 1, 40, 0);
    EXPECT_TRUE(on.IsActive());
    EXPECT_FALSE(off.IsActive());
    EXPECT_EQ(off.GetInsertInter(0), 0.0);  // measures nothing
    EXPECT_GE(on.GetInsertInter(0), 0.0);
    NexoConfigTimer(1);
    CMfxDecFrequency later("m", 1, __LINE__, 1, 40, 0);
    EXPECT_TRUE(later.IsActive());
    NexoConfigTimer(0);
}

}  // namespace
