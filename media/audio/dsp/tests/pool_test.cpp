/*
 * Tests the DSP memory pool's C API: a fixed-size arena, aligned allocations surrounded by guard
 * bytes, freeing, and the reports printed in tracking mode. Tracking is chosen by
 * VXC_VideoManage_MODE when the pool is created. PoolEnv sets or clears that variable for one
 * test, and MakePool creates a pool of the given size expecting return code 0. Reports are
 * compared byte for byte with captured stdout, so their text, spacing and \r\n endings are all
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "audio_dsp.h"

namespace {

// Must be constructed before MakePool, since the mode is read at creation. The destructor always
// unsets the variable rather than restoring an earlier value.
struct PoolEnv {
    explicit PoolEnv(const char* pMode)
    {
        if (pMode)
            setenv("VXC_VideoManage_MODE", pMode, 1);
        else
            unsetenv("VXC_VideoManage_MODE");
    }
    ~PoolEnv() { unsetenv("VXC_VideoManage_MODE"); }
};

TDspPool* MakePool(int32_t nSize)
{
    TDspPool* p = nullptr;
    TDspPoolParam param{nSize};
    EXPECT_EQ(DspPoolCreate(&p, &param), 0);
    return p;
}

TEST(DspPool, ArenaOf1000ServesOne900ByteBlockOnly)
{
    PoolEnv env(nullptr);
    TDspPool* p = MakePool(1000);
    // The arguments after the pool are size, alignment, guard value and the caller's file and line
    // used in reports; 220 is 0xDC, the byte found around blocks below.
    void* a = DspPoolAlloc(p, 900, 64, 220, "f", 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    EXPECT_EQ(DspPoolAlloc(p, 1, 64, 220, "f", 2), nullptr);  // 1000 - 964 < 65
    EXPECT_EQ(DspPoolDestroy(p), 0);
}

TEST(DspPool, NullAndZeroArguments)
{
    PoolEnv env(nullptr);
    TDspPool* p = nullptr;
    // A null param fails with -1 and leaves p null. A size of 0 allocates nothing, and a null pool
    // or pointer makes free and destroy return -1.
    EXPECT_EQ(DspPoolCreate(&p, nullptr), -1);
    EXPECT_EQ(p, nullptr);
    p = MakePool(100);
    EXPECT_EQ(DspPoolAlloc(nullptr, 10, 64, 220, "f", 1), nullptr);
    EXPECT_EQ(DspPoolAlloc(p, 0, 64, 220, "f", 1), nullptr);
    EXPECT_EQ(DspPoolFree(nullptr, p, "f", 1), -1);
    EXPECT_EQ(DspPoolFree(p, nullptr, "f", 1), -1);
    EXPECT_EQ(DspPoolDestroy(nullptr), -1);
    EXPECT_EQ(DspPoolDestroy(p), 0);
}

// Tracking is bit 0 of the variable's decimal value.
TEST(DspPool, TrackingModeFollowsBitZero)
{
    struct Case {
        const char* pMode;
        bool bTracks;
    } cases[] = {{"3", true}, {"2", false}, {"1", true}, {"abc", false}, {"5x", true}};
    for (const auto& c : cases) {
        PoolEnv env(c.pMode);
        TDspPool* p = MakePool(4096);
        int dummy = 0;
        testing::internal::CaptureStdout();
        // Freeing a stack address is the probe: with tracking it is refused with -1 and a report,
        // without it free returns 0 and prints nothing.
        int rc = DspPoolFree(p, &dummy, "caller.c", 7);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.bTracks ? -1 : 0) << c.pMode;
        EXPECT_EQ(out.empty(), !c.bTracks) << c.pMode;
        DspPoolDestroy(p);
    }
}

TEST(DspPool, OverflowAfterReportsOffsetZeroAndFreeSucceeds)
{
    PoolEnv env("3");
    TDspPool* p = MakePool(1000);
    auto* b = static_cast<uint8_t*>(DspPoolAlloc(p, 100, 64, 220, "alloc.c", 11));
    ASSERT_NE(b, nullptr);
    // The byte just before the block is front guard filled with the guard value.
    EXPECT_EQ(b[-1], 0xDC);
    // One byte past the end spoils the trailing guard. Free still returns 0 and reports offset 0,
    // counted from the end, dumping four bytes from the damaged one: 0x12, then three intact 0xdc.
    b[100] = 0x12;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DspPoolFree(p, b, "free.c", 22), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[$videomanager]:   memory overflow-after at \r\n\t[alloc.c] line:11!\r\n"
              "                  [offset:0] 0x12 0xdc 0xdc 0xdc .... .... \r\n"
              "               free at free.c \t line:22\r\n");
    testing::internal::CaptureStdout();
    // Freeing removed the block's record, so destroy has nothing to list.
    EXPECT_EQ(DspPoolDestroy(p), 0);  // nothing left recorded: no list
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DspPool, OverflowBeforeReportsNegativeOffset)
{
    PoolEnv env("1");
    TDspPool* p = MakePool(1000);
    auto* b = static_cast<uint8_t*>(DspPoolAlloc(p, 16, 64, 0xABCD, "a.c", 3));
    // The front guard reaches back at least 1024 bytes, and only the low byte of 0xABCD is stored.
    EXPECT_EQ(b[-1024], 0xCD);  // the guard is the low byte
    // Writing inside the block is not reported; only b[-2] is, at offset -2 from the start,
    // dumping b[-2]=0, b[-1]=0xcd and the zeroed b[0], b[1].
    std::memset(b, 0, 16);
    b[-2] = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DspPoolFree(p, b, "f.c", 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[$videomanager]:   memory overflow-before at \r\n\t[a.c] line:3!\r\n"
              "                  [offset:-2] 0x0 0xcd 0x0 0x0 .... .... \r\n"
              "               free at f.c \t line:4\r\n");
    DspPoolDestroy(p);
}

TEST(DspPool, DestroyListsLeaks)
{
    PoolEnv env("3");
    TDspPool* p = MakePool(1000);
    ASSERT_NE(DspPoolAlloc(p, 100, 64, 220, "x.c", 5), nullptr);
    auto* b2 = static_cast<uint8_t*>(DspPoolAlloc(p, 40, 64, 220, "y.c", 6));
    ASSERT_NE(b2, nullptr);
    b2[40] = 1;
    testing::internal::CaptureStdout();
    // Destroy still returns 0 with blocks left. It lists unfreed blocks in allocation order, then
    // guard reports, then the summary: 2 leaks, 100 + 40 = 140 bytes, 1 overflow.
    EXPECT_EQ(DspPoolDestroy(p), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\r\n============= $videomanager: memory usage list =============\r\n"
              "      100 bytes, alloc at x.c \tline:5\r\n"
              "       40 bytes, alloc at y.c \tline:6\r\n"
              "[$videomanager]:   memory overflow-after at \r\n\t[y.c] line:6!\r\n"
              "                  [offset:0] 0x1 0xdc 0xdc 0xdc .... .... \r\n"
              "===== $leaking: 2 , $total 140 bytes, $overflow:1 =====\r\n\r\n");
}

TEST(DspPool, InvalidFreeInTrackingMode)
{
    PoolEnv env("3");
    TDspPool* p = MakePool(1000);
    int x = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DspPoolFree(p, &x, "z.c", 9), -1);
    std::string out = testing::internal::GetCapturedStdout();
    char expect[256];
    // The address is printed with %x, so the expected text is built from the same cast of &x to
    // unsigned.
    std::snprintf(expect, sizeof expect,
                  "[$videomanager]:trying to free invalid memory:0x%x\r\n                free at z.c \t line:9\r\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(&x)));
    EXPECT_EQ(out, expect);
    DspPoolDestroy(p);
}

TEST(DspPool, Block129HasGuardsButNoRecord)
{
    PoolEnv env("3");
    TDspPool* p = MakePool(20000);
    void* blocks[129];
    for (auto& b : blocks) {
        b = DspPoolAlloc(p, 8, 64, 220, "m.c", 1);
        ASSERT_NE(b, nullptr);
    }
    // The 129th block still gets its trailing guard but no record: free refuses it as invalid. The
    // first 128 free normally, and destroy stays silent, so the unrecorded block is not listed as
    // a leak either.
    EXPECT_EQ(static_cast<uint8_t*>(blocks[128])[8], 0xDC);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DspPoolFree(p, blocks[128], "m.c", 2), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("trying to free invalid memory"), std::string::npos);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(DspPoolFree(p, blocks[i], "m.c", 3), 0);
    testing::internal::CaptureStdout();
    DspPoolDestroy(p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DspPool, ModeIsReadOnceAtCreation)
{
    PoolEnv env("3");
    TDspPool* p = MakePool(1000);
    // Clearing the variable after creation changes nothing: free of a foreign address is still
    // refused with -1. The captured text is fetched only to end the capture.
    unsetenv("VXC_VideoManage_MODE");
    int x = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DspPoolFree(p, &x, "z.c", 9), -1);
    testing::internal::GetCapturedStdout();
    DspPoolDestroy(p);
}

}  // namespace
