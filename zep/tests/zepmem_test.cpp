/*
 * Tests the size-class memory pool through its public calls. Each fixture test initialises the
 * global pool and destroys its stacks afterwards. To find a block's owning stack and block size,
 * the tests step back from the returned pointer to the header that sits just before it. Free and
 * total block counts are checked by capturing what ZepMemShow prints through the shared rig and
 * matching the line for one block size. Exact-block sanitizer builds skip the caching checks and
 * instead check that the byte right past the requested size is poisoned.
 */
#include <gtest/gtest.h>

#include "zep/zepmem.h"
#if ZEP_MEM_EXACT
#include <sanitizer/asan_interface.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "zep/zepmem.h"
#include "platform/clock.h"
#include "testing/zeprig.h"
#include "zepinternal.h"

namespace {

// Counts of the global pool's 64-byte class as ZepMemShow prints them.
ZepRig g_rig;

// Captures one ZepMemShow run and returns only the line for blockSize, up to the next newline (or
// to the end of the output if none follows). An empty string means no line for that size was
// printed; the size is printed in hex, so 64 appears as 40.
std::string ShowLineFor(u32 blockSize) {
    g_rig.Begin();
    ZepMemShow();
    std::string out = g_rig.Take();
    char key[64];
    // The key ends with the tab, so the key for 0x40 cannot match the start of a line for 0x400.
    std::snprintf(key, sizeof key, "m_dwStackMemBlkSize :%x\t", blockSize);
    auto at = out.find(key);
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

// Builds the line ShowLineFor must return, with the same field order and separators: block size in
// hex, both counts in decimal.
std::string Expected(u32 blockSize, u32 freeBlocks, u32 total) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "m_dwStackMemBlkSize :%x\t,m_dwStackAvailbleBlkNum :%u\t,m_dwdStackTotalBlkNum :%u\t",
                  blockSize, freeBlocks, total);
    return buf;
}

// Because every test ends by destroying the stacks, blocks cached by one test never show up in the
// counts of the next.
class MemPool : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ZepMemPoolInit(nullptr, ZepGlobalMemPool()));
        g_rig.Up(false);  // the counts below are of the pool's blocks alone
    }
    void TearDown() override {
        g_rig.Down();
        ZepMemPoolDestroyStacks(ZepGlobalMemPool());
    }
};

// Runs without the fixture, so the global pool is not initialised here and allocation must be
// refused.
TEST(MemPoolBeforeInit, AllocIsRefused) {
    ASSERT_FALSE(ZepGlobalMemPool()->initialised);
    EXPECT_EQ(ZepAllocMem(16), nullptr);
}

TEST_F(MemPool, SizeClassesFollowPowersOfTwoFromSixtyFour) {
    struct Case {
        u32 size;
        u32 blockSize;  // 0: refused
    } cases[] = {{1, 64}, {64, 64}, {65, 128}, {1024, 1024}, {1025, 2048}, {2097152, 2097152}, {2097153, 0}};
    for (const auto& c : cases) {
        void* p = ZepAllocMem(c.size);
        if (c.blockSize == 0) {
            EXPECT_EQ(p, nullptr) << c.size;
            continue;
        }
        ASSERT_NE(p, nullptr) << c.size;
        // Stepping back sizeof(TZepMemBlkHdr) bytes from the user pointer reaches the header,
        // whose owner names the stack that served the block.
        auto* h = reinterpret_cast<TZepMemBlkHdr*>(static_cast<u8*>(p) - sizeof(TZepMemBlkHdr));
        EXPECT_EQ(h->owner->m_dwStackMemBlkSize, c.blockSize) << c.size;
        ZepFree(p);
    }
    // A zero-byte request is refused rather than served from the 64-byte class.
    EXPECT_EQ(ZepAllocMem(0), nullptr);
}

TEST_F(MemPool, ShowCountsFollowAllocAndFree) {
    if (ZEP_MEM_EXACT_BLOCKS) GTEST_SKIP() << "sanitizer build: no block is cached";
    // Each case: how many 64-byte blocks to take, how many of them to give back,
    // and the free/total counts ZepMemShow must print afterwards.
    struct Case {
        int take, giveBack;
        u32 freeBlocks, total;
    } cases[] = {
        {3, 3, 1, 1},  // a class that is entirely unused keeps one cached block
        {3, 2, 2, 3},  // blocks stay cached while any is in use
        {1, 1, 0, 0},  // the last block in use goes back to the heap
        {5, 0, 0, 5},
    };
    for (const auto& c : cases) {
        std::vector<void*> blocks;
        // A 40-byte request falls in the 64-byte class, so every block here is counted on the one
        // line checked below.
        for (int i = 0; i < c.take; ++i) blocks.push_back(ZepAllocMem(40));
        for (int i = 0; i < c.giveBack; ++i) ZepFree(blocks[i]);
        EXPECT_EQ(ShowLineFor(64), Expected(64, c.freeBlocks, c.total)) << c.take << "/" << c.giveBack;
        // The remaining blocks are freed only after the check, so the counts above reflect the
        // partial give-back.
        for (size_t i = c.giveBack; i < blocks.size(); ++i) ZepFree(blocks[i]);
        // Reset the class between cases.
        ZepMemPoolDestroyStacks(ZepGlobalMemPool());
        // Destroying and reinitialising empties the class, so the cached block a case leaves
        // behind does not change the counts of the next case.
        ZepMemPoolInit(nullptr, ZepGlobalMemPool());
    }
}

#if ZEP_MEM_EXACT
// Sanitizer builds: a block ends where its size ends, so that writing past a
// message or a log record is reported.
TEST_F(MemPool, SanitizerBuildBlocksHaveTheirExactSize) {
    for (u32 size : {1u, 40u, 64u, 100u, 5000u}) {
        auto* p = static_cast<u8*>(ZepAllocMem(size));
        ASSERT_NE(p, nullptr);
        // The last requested byte must be addressable and the byte right after it poisoned,
        // whether or not the size matches a class size such as 64.
        EXPECT_FALSE(__asan_address_is_poisoned(p + size - 1)) << size;
        EXPECT_TRUE(__asan_address_is_poisoned(p + size)) << size;
        ZepFree(p);
    }
    // Nothing is cached in these builds, so after every free the 64-byte class shows zero free and
    // zero total.
    EXPECT_EQ(ShowLineFor(64), Expected(64, 0, 0));
}
#endif

TEST_F(MemPool, DoubleFreeIsCountedOnceAndReusedBlocksAreZero) {
    if (ZEP_MEM_EXACT_BLOCKS) GTEST_SKIP() << "sanitizer build: a freed block goes back to the system";
    void* a = ZepAllocMem(64);
    void* b = ZepAllocMem(64);
    // The nonzero fill lets the later loop prove that a reused block is cleared, not handed back
    // with old contents.
    std::memset(a, 0xAB, 64);
    ZepFree(a);
    ZepFree(a);  // second return is harmless
    // After the double free the class holds b in use and a once on its free list: one free out of
    // two.
    EXPECT_EQ(ShowLineFor(64), Expected(64, 1, 2));
    void* c = ZepAllocMem(64);
    // The cached block is handed out again, so c has a's address.
    EXPECT_EQ(c, a);
    const u8* bytes = static_cast<const u8*>(c);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], 0) << i;
    ZepFree(b);
    ZepFree(c);
}

TEST_F(MemPool, ForeignStackIsRefusedByItsMark) {
    auto timers = StackCreate(56, ZEP_TIMER_ITEM_MARK);
    void* p = ZepAllocMem(64);
    testing::internal::CaptureStdout();
    // The block carries the global pool's mark, not ZEP_TIMER_ITEM_MARK, so the timer stack
    // refuses it, prints both marks, and counts no block.
    EXPECT_FALSE(StackReturn(p, timers.get()));
    std::string out = testing::internal::GetCapturedStdout();
    char expect[80];
    std::snprintf(expect, sizeof expect, "StackReturn flag %x is not %x\n",
                  reinterpret_cast<TZepMemBlkHdr*>(static_cast<u8*>(p) - sizeof(TZepMemBlkHdr))->mark,
                  ZEP_TIMER_ITEM_MARK);
    EXPECT_EQ(out, expect);
    EXPECT_EQ(timers->m_dwdStackTotalBlkNum, 0u);
    ZepFree(p);
    // Freed through its own header, the block goes back to its own class. As the last block in use
    // it returns to the heap, giving 0 and 0.
    EXPECT_EQ(ShowLineFor(64), Expected(64, 0, 0));
}

TEST_F(MemPool, DestroyFreesBlocksStillInUseWithAWarning) {
    auto s = StackCreate(12, ZEP_INST_TIMER_MARK);
    void* a = StackAlloc(s.get());
    void* b = StackAlloc(s.get());
    ASSERT_TRUE(a && b);
    StackReturn(a, s.get());
    testing::internal::CaptureStdout();
    // Destroy succeeds even though b is still out; it warns once with the stack's block size and
    // ends with no blocks counted.
    EXPECT_TRUE(ZepStackDestroy(s.get()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[zep]this is still mem not ZepFree,size:12\n");
    EXPECT_EQ(s->m_dwdStackTotalBlkNum, 0u);
}

TEST_F(MemPool, LargeClassesExistOnlyWithAStep) {
    TZepMemPool* pool = nullptr;
    TZepMemPoolSettings settings{100, 1};
    ASSERT_TRUE(ZepMemPoolCreate(&settings, &pool));
    // With a step set in its settings, the pool gains classes past 2 MiB that grow by 1 MiB each.
    // A request one byte over 2 MiB therefore lands in class 16, of 2 MiB + 1 MiB.
    void* p = ZepAlloc(pool, 2097153);  // class 16: 2 MiB + 1 MiB
    ASSERT_NE(p, nullptr);
    auto* h = reinterpret_cast<TZepMemBlkHdr*>(static_cast<u8*>(p) - sizeof(TZepMemBlkHdr));
    EXPECT_EQ(h->owner->m_dwStackMemBlkSize, 2097152u + (1u << 20));
    ZepFree(p);
    // Counting on from class 16, class 31 is 2 MiB + 16 MiB, so a request 17 MiB past 2 MiB fits
    // no class.
    EXPECT_EQ(ZepAlloc(pool, 2097152 + 17 * (1u << 20)), nullptr);  // beyond class 31
    EXPECT_TRUE(ZepMemPoolDestroy(pool));
}

}  // namespace
