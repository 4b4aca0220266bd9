// The video statistics: the 2-second frame-rate and loss window, the
// 50-frame bitrate window, the 60-second average, and the record at Close.
#include <gtest/gtest.h>

#include <cstring>

#include "vdharness.h"
#include "vdstatis.h"

namespace {

u64 g_now = 0;
u64 Now() { return g_now; }

tagRawData Frame(u32 id, u8 kind, u32 len, u32 media = 106) {
    tagRawData f{};
    f.m_dwFrameId = id;
    f.m_dwDataLen = len;
    f.m_dwMediaType = media;
    VDKind(f) = kind;
    return f;
}

class Statis : public ::testing::Test {
protected:
    void SetUp() override { g_now = 1000000; }
    // n frames of len bytes, dt ms apart, starting now.
    void Run(u32 n, u32 dt, u8 kind, u32 len, u32 media = 106) {
        for (u32 i = 0; i < n; ++i) {
            tagRawData f = Frame(++id, kind, len, media);
            ASSERT_EQ(st.Update(rec, f, 0, nullptr), 0);
            g_now += dt;
        }
    }
    CVDStatis st{5, &Now};
    TVxvDecStatisEx rec{};
    u32 id = 0;
};

TEST_F(Statis, TwentyFiveFramesASecondForTwoSeconds) {
    Run(50, 40, 1, 1000);
    bool report = false;
    tagRawData f = Frame(++id, 1, 1000);
    ASSERT_EQ(st.Update(rec, f, 1, &report), 0);  // 2000 ms after the first
    EXPECT_TRUE(report);
    EXPECT_EQ(rec.byVideoFrameRate, 25);
    EXPECT_EQ(rec.wVideoLoseRatio, 0);
    EXPECT_EQ(rec.dwDecodeType, 1u);
}

TEST_F(Statis, FramesLostToAGapGiveTheLossRatio) {
    Run(39, 50, 1, 100);
    st.AddWindowLost(10);
    g_now += 100;  // past 1999 ms at the 40th frame
    Run(1, 0, 1, 100);
    EXPECT_EQ(rec.wVideoLoseRatio, 20);
    EXPECT_EQ(rec.byVideoFrameRate, 19);  // 40 frames in 2050 ms: 19.5
}

TEST_F(Statis, H264KeyFramesLeaveTheirParameterSetsOut) {
    // 50 frames of 600 bytes in one second: the window's bytes decide.
    struct Case {
        u8 kind;
        u32 media;
        u16 kbps;
    } cases[] = {{0, 106, 50 * 88 * 8 / 1000}, {1, 106, 50 * 600 * 8 / 1000}, {0, 111, 50 * 600 * 8 / 1000}};
    for (const Case& c : cases) {
        CVDStatis fresh(5, &Now);
        TVxvDecStatisEx r{};
        for (u32 i = 0; i < 50; ++i) {
            g_now += i ? 20 : 0;
            tagRawData f = Frame(i + 1, c.kind, 600, c.media);
            ASSERT_EQ(fresh.Update(r, f, 0, nullptr), 0);
        }
        EXPECT_EQ(r.wVideoBitRate, 0);  // 980 ms: not a whole second yet
        CVDStatis again(5, &Now);
        r = {};
        for (u32 i = 0; i < 50; ++i) {
            g_now += i ? 21 : 0;  // 1029 ms
            tagRawData f = Frame(i + 1, c.kind, 600, c.media);
            ASSERT_EQ(again.Update(r, f, 0, nullptr), 0);
        }
        EXPECT_EQ(r.wVideoBitRate, c.kbps) << int(c.kind) << " " << c.media;
    }
}

TEST_F(Statis, SixtySecondAverageOverTheFrameList) {
    // 50 frames inside one second: no whole second, the average stays.
    rec.dwAvrVideoBitRate = 77;
    Run(50, 10, 1, 1000);
    EXPECT_EQ(rec.dwAvrVideoBitRate, 77u);
    EXPECT_EQ(rec.wVideoBitRate, 0);
    // Then 100 frames 100 ms apart: the list spans 10 whole seconds.
    Run(100, 100, 1, 1000);
    // 150 frames of 1000 bytes over 10.4 s of list: 150000 * 8 / 10 / 1000.
    EXPECT_EQ(rec.dwAvrVideoBitRate, 120u);
    // A minute later the old nodes are gone: 50 frames over 4.9 s.
    g_now += 61000;
    Run(50, 100, 1, 2000);
    EXPECT_EQ(rec.dwAvrVideoBitRate, 50u * 2000 * 8 / 4 / 1000);
}

TEST(FrameInfoList, NullArgumentsAndEmptyList) {
    TFrameInfoList list;
    tagRawData f = Frame(1, 0, 10);
    EXPECT_EQ(AddFrameInfoFromEnd(&list, nullptr, 5), 0);
    EXPECT_EQ(AddFrameInfoFromEnd(nullptr, &f, 5), 1024);
    EXPECT_EQ(RemoveFrameInfoFromHead(&list), 1024);
    EXPECT_EQ(RemoveFrameInfoFromHead(nullptr), 0);
    ASSERT_EQ(AddFrameInfoFromEnd(&list, &f, 5), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().dwBytes, 10u);
    EXPECT_EQ(list.front().qwArrival, 5u);
    EXPECT_EQ(RemoveFrameInfoFromHead(&list), 0);
    EXPECT_TRUE(list.empty());
}

using vdtest::StreamFixture;

TEST_F(StreamFixture, CloseClearsTheVideoPartOfTheRecord) {
    Start(0);
    TVxvDecStatisEx& t = VDStreamProbe::Statis(stream);
    std::memset(&t, 0xAB, sizeof t);
    ASSERT_EQ(VXVD_StopVideoDec(port), 0);
    ASSERT_EQ(VXVD_Close(port), 0);
    const auto* b = reinterpret_cast<const u8*>(&t);
    for (size_t i = 0; i < 84; ++i) ASSERT_EQ(b[i], 0) << i;
    for (size_t i = 84; i < sizeof t; ++i) ASSERT_EQ(b[i], 0xAB) << i;
}

// A stop and a new start 20 s later: the new play's first reports are its
// own (25 fps, 40 kbit/s over its first 50 frames), not diluted by the gap.
TEST_F(StreamFixture, ANewStartStartsNewStatisticsWindows) {
    vdtest::ManualClock clock;
    Start(0);
    const auto play = [&](u32 frames) {
        for (u32 id = 1; id <= frames; ++id) {
            ASSERT_EQ(Feed(id, id == 1 ? 0 : 1), 0);
            ASSERT_TRUE(vdtest::WaitUntil([&] { return rec.Pictures() == id; })) << id;
            if (id < frames) clock.Advance(40);
        }
    };
    play(50);
    ASSERT_EQ(VXVD_StopVideoDec(port), 0);
    clock.Advance(20000);
    {
        std::lock_guard<std::mutex> g(rec.mx);
        rec.displayIds.clear();
    }
    ASSERT_EQ(VXVD_StartVideoDec(port), 0);
    play(51);  // the 51st 2000 ms after the first
    const TVxvDecStatisEx& t = VDStreamProbe::Statis(stream);
    EXPECT_EQ(t.byVideoFrameRate, 25);
    EXPECT_EQ(t.dwAvrVideoBitRate, 50u * 100 * 8 / 1 / 1000);  // 50 frames of 100 bytes, a whole second
}

TEST_F(StreamFixture, CurrentFrameNeedsAStartedStreamWithACodec) {
    script.hwFactoryResult = VD_ERR_HW;
    ASSERT_EQ(VXVD_Create(&port, 3), 0);
    ASSERT_EQ(VXVD_GetStream(port, &stream), 0);
    u8 buf[16];
    __tVXFrameInfo f{};
    f.m_pData = buf;
    f.m_dwLength = sizeof buf;
    ASSERT_EQ(stream->Open(1024 * 1024), 0);
    EXPECT_EQ(VXVD_GetCurrentFrame(port, &f), VD_ERR_STATUS);
    ASSERT_EQ(VXVD_StartVideoDec(port), 0);
    EXPECT_EQ(VXVD_GetCurrentFrame(port, &f), VD_ERR_HW);
}

}  // namespace
