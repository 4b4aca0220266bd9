// Pacing on the module's manual clock: when pictures are shown in each
// render mode, the start gate, the delay control tables, catch-up dropping,
// the reference clock, pause and resume, and the receive state.
#include "platform/clock.h"
#include "vdharness.h"

namespace {

using namespace vdtest;

// A frame with its own raw (media) time stamp.
struct StampedFrame : Frame {
    StampedFrame(u32 id, u8 kind, u64 rawTs) : Frame(id, kind) { raw.m_qwRawTimeStamp = rawTs; }
};

class PacingTest : public StreamFixture {
protected:
    // Created in the given render mode with a decode delay, opened, started.
    void StartIn(int mode, u32 decodeDelay = 0, u32 ringBytes = 4 * 1024 * 1024) {
        ASSERT_EQ(VXVD_Create(&port, 0), 0);
        ASSERT_EQ(VXVD_GetStream(port, &stream), 0);
        ASSERT_EQ(VXVD_SetRenderMode(port, mode), 0);
        ASSERT_EQ(VXVD_SetPDecCallBack(port, &rec), 0);
        ASSERT_EQ(VXVD_SetDecCallBack(port, &rec), 0);
        ASSERT_EQ(stream->SetDecodeDelay(decodeDelay), 0);
        ASSERT_EQ(stream->Open(ringBytes), 0);
        ASSERT_EQ(VXVD_StartVideoDec(port), 0);
    }
    int FeedAt(u32 id, u64 rawTs, u8 kind = 1) {
        StampedFrame f(id, kind, rawTs);
        return VXVD_InputAFrame(port, &f.raw);
    }
    // Feeds ids first..last, the first a key frame, 40 ms apart from ts0.
    void FeedRun(u32 first, u32 last, u64 ts0 = 0) {
        for (u32 id = first; id <= last; ++id)
            ASSERT_EQ(FeedAt(id, ts0 + (id - first) * 40, id == first ? 0 : 1), 0) << id;
    }
    std::vector<u64> Times() {
        std::lock_guard<std::mutex> g(rec.mx);
        return rec.displayTimes;
    }
    static std::vector<i64> Intervals(const std::vector<u64>& t) {
        std::vector<i64> v;
        for (size_t i = 1; i < t.size(); ++i) v.push_back(static_cast<i64>(t[i] - t[i - 1]));
        return v;
    }
    // A paused stream in render mode 2 whose loop buffer spans exactly t ms.
    void PausedWithBuffered(u32 t) {
        ASSERT_EQ(VXVD_PauseVideoDec(port), 0);
        ASSERT_EQ(VXVD_ResetBuffer(port, 1), 0);
        ASSERT_EQ(FeedAt(100, 5000, 0), 0);
        ASSERT_EQ(FeedAt(101, 5000 + t, 0), 0);
        ASSERT_EQ(VDStreamProbe::LoopBuf(stream)->GetTimeLen(), t);
    }

    ManualClock clock;
};

// The system clock of the module is the monotonic one: a step of the wall
// clock (here its distance from the monotonic clock) never reaches pacing.
TEST(DecoderClock, RunsOnTheMonotonicClock) {
    const u64 before = plat::MonotonicMs();
    const u64 now = VDClock().Now();
    const u64 after = plat::MonotonicMs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST_F(PacingTest, FrameRateModeShowsPictures40msApartAt25fps) {
    StartIn(1);
    FeedRun(1, 10);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 10; }));
    EXPECT_EQ(rec.Ids(), (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    for (i64 d : Intervals(Times())) EXPECT_EQ(d, 40);
    // One wait per picture, to the instant it is due: no fixed pause after
    // a shown picture cuts it in two.
    EXPECT_EQ(clock.Sleeps(), std::vector<u32>(9, 40u));
}

TEST_F(PacingTest, DecodeDelayHoldsDecodingUntilBufferedOutsideFileMode) {
    struct Case {
        int mode;
        u32 framesBeforeStart;  // frames after which the first picture may come
    };
    // 25 fps: 13 frames span 480 ms, 14 frames 520 ms.
    for (const Case c : {Case{1, 14}, Case{0, 1}}) {
        SCOPED_TRACE(c.mode);
        StartIn(c.mode, 500);
        for (u32 id = 1; id < c.framesBeforeStart; ++id) ASSERT_EQ(FeedAt(id, 0, id == 1 ? 0 : 1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(rec.Pictures(), 0u);
        ASSERT_EQ(FeedAt(c.framesBeforeStart, 0, c.framesBeforeStart == 1 ? 0 : 1), 0);
        EXPECT_TRUE(WaitUntil([&] { return rec.Pictures() >= 1; }));
        ASSERT_EQ(VXVD_StopVideoDec(port), 0);
        VXVD_Cleanup();
        std::lock_guard<std::mutex> g(rec.mx);
        rec.displayIds.clear();
        rec.displayTimes.clear();
    }
}

TEST_F(PacingTest, CameraModeHalvesTheWaitWhileMoreThanTwoFramesWait) {
    StartIn(3);
    ASSERT_EQ(VXVD_PauseVideoDec(port), 0);
    FeedRun(1, 10);
    ASSERT_EQ(VXVD_ResumeVideoDec(port), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 10; }));
    // Picture k is shown with 10 - k frames left behind it; the first one
    // goes out at once without a wait after it.
    EXPECT_EQ(Intervals(Times()), (std::vector<i64>{0, 20, 20, 20, 20, 20, 20, 40, 40}));
}

TEST_F(PacingTest, PauseAndResumeKeepTheSchedule) {
    StartIn(1);
    FeedRun(1, 5);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 5; }));
    ASSERT_EQ(VXVD_PauseVideoDec(port), 0);
    clock.Advance(1000);
    ASSERT_EQ(VXVD_ResumeVideoDec(port), 0);
    for (u32 id = 6; id <= 7; ++id) ASSERT_EQ(FeedAt(id, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 7; }));
    // The paused second moves the schedule: 40 ms plus the pause.
    EXPECT_EQ(Intervals(Times()), (std::vector<i64>{40, 40, 40, 40, 1040, 40}));
}

TEST_F(PacingTest, MediaTimeStampRunningBackwardsRestartsTheRenderClock) {
    StartIn(2);
    FeedRun(1, 3, 1000);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 3; }));
    // Before the first shown stamp: without a restart it would never be due.
    ASSERT_EQ(FeedAt(4, 500), 0);
    ASSERT_EQ(FeedAt(5, 540), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 5; }));
    const std::vector<i64> d = Intervals(Times());
    EXPECT_LE(d[2], 40);
    EXPECT_EQ(d[3], 40);
}

TEST_F(PacingTest, AudioClockDrivesTimeStampMode) {
    StartIn(2);
    EXPECT_EQ(stream->SetClock(1, 5000), 0);
    FeedRun(1, 6);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 1; }));
    struct Step {
        u64 clock;
        size_t shown;
    };
    for (const Step s : {Step{5000, 1}, Step{5080, 3}, Step{5100, 3}, Step{5200, 6}}) {
        SCOPED_TRACE(s.clock);
        EXPECT_EQ(stream->SetClock(1, s.clock), 0);
        EXPECT_TRUE(WaitUntil([&] { return rec.Pictures() == s.shown; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(rec.Pictures(), s.shown);
    }
}

TEST_F(PacingTest, SettersRefuseOutsideTheirModesAndStatuses) {
    StartIn(1);
    EXPECT_EQ(stream->SetClock(1, 5000), VD_ERR_HW);
    EXPECT_EQ(stream->SetClock(2, 5000), VD_ERR_HW);
    EXPECT_EQ(stream->SetClock(0, 5000), 0);
    EXPECT_EQ(stream->SetDecodeDelay(1201), VD_ERR_PARAM);
    EXPECT_EQ(stream->SetDecodeDelay(100), VD_ERR_STATUS);  // started
    EXPECT_EQ(VXVD_SetPlaySpeed(port, 5), VD_ERR_STATUS);   // render mode 1
    ASSERT_EQ(VXVD_SetRenderMode(port, 2), 0);
    EXPECT_EQ(VXVD_SetPlaySpeed(port, 5), VD_ERR_STATUS);
    EXPECT_EQ(stream->SetClock(1, 5000), 0);
    ASSERT_EQ(VXVD_SetRenderMode(port, 0), 0);
    EXPECT_EQ(VXVD_SetPlaySpeed(port, 5), 0);
}

// Fast play at 8 and 16 times in the paced modes: the decode thread sleeps
// until each picture is due (on the manual clock a thread that spins never
// moves the time, and the second picture never comes).
TEST_F(PacingTest, FastPlayAt8And16SleepsUntilEachPictureIsDue) {
    struct Case {
        int mode;
        int speedIndex;
        i64 interval;  // 800 ms of media time at that speed
    };
    for (const Case c : {Case{2, 7, 100}, Case{1, 8, 50}}) {
        SCOPED_TRACE(::testing::Message() << c.mode << "/" << c.speedIndex);
        StartIn(0);
        const u32 noSkip = 0;  // every picture shown
        ASSERT_EQ(stream->SetDecodeState(1, &noSkip), 0);
        ASSERT_EQ(VXVD_SetPlaySpeed(port, c.speedIndex), 0);
        ASSERT_EQ(VXVD_SetRenderMode(port, c.mode), 0);
        ASSERT_EQ(VXVD_PauseVideoDec(port), 0);
        for (u32 id = 1; id <= 4; ++id) ASSERT_EQ(FeedAt(id, (id - 1) * 800, id == 1 ? 0 : 1), 0);
        ASSERT_EQ(VXVD_ResumeVideoDec(port), 0);
        ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 4; }, 5000)) << rec.Pictures();
        if (c.mode == 2) {
            EXPECT_EQ(Intervals(Times()), (std::vector<i64>(3, c.interval)));
        }
        for (u32 s : clock.Sleeps()) EXPECT_LE(s, 40u);
        ASSERT_EQ(VXVD_StopVideoDec(port), 0);
        VXVD_Cleanup();
        std::lock_guard<std::mutex> g(rec.mx);
        rec.displayIds.clear();
        rec.displayTimes.clear();
    }
}

TEST_F(PacingTest, CalcFrameDelayFollowsTheBufferAgainstTheTarget) {
    StartIn(2);
    struct Case {
        u32 expected, buffered;
        i64 want;
    };
    const i64 i = 120;  // media interval to the last shown picture
    const Case cases[] = {
        {300, 100, i / 3},  {300, 149, i / 3},  {300, 200, i / 6}, {300, 300, 0},   {300, 500, 0},
        {300, 600, -i / 6}, {150, 150, i / 6},  // target raised to 200
        {2500, 2100, 0},    {2500, 2300, -i / 6},  // target lowered to 2000
        {0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.expected << "/" << c.buffered);
        PausedWithBuffered(c.buffered);
        VDStreamProbe::SetExpectedDelay(stream, c.expected);
        VDStreamProbe::SetLastShown(stream, 5, 1000);
        __tVXFrameInfo f{};
        f.m_dwFrameId = 6;
        f.m_qwMediaTimeStamp = 1000 + i;
        EXPECT_EQ(VDStreamProbe::CalcFrameDelay(stream, f), c.want);
        if (c.expected) {
            const u32 d = std::min(std::max(c.expected, 200u), 2000u);
            EXPECT_EQ(VDStreamProbe::Hold1(stream), d + 1000);
            EXPECT_EQ(VDStreamProbe::Hold2(stream), d + 1500);
        }
        ASSERT_EQ(VXVD_ResumeVideoDec(port), 0);
    }
}

TEST_F(PacingTest, FrameDelayOfAnIdJumpIsZeroAndClearsThePlayTimeAdjustment) {
    StartIn(2);
    PausedWithBuffered(100);
    VDStreamProbe::SetExpectedDelay(stream, 300);
    VDStreamProbe::SetLastShown(stream, 5, 1000);
    __tVXFrameInfo f{};
    f.m_dwFrameId = 8;
    f.m_qwMediaTimeStamp = 1120;
    for (int mrtc : {0, 1}) {
        EXPECT_EQ(mrtc ? VDStreamProbe::CalcMRtcFrameDelay(stream, f) : VDStreamProbe::CalcFrameDelay(stream, f), 0);
        EXPECT_EQ(VDStreamProbe::PlayTimeAdjust(stream), 0);
    }
}

// Fast play skips pictures on purpose: their ids jump by the speed, which
// is no loss, so the render clock runs on (a restart per picture would show
// each at once).
TEST_F(PacingTest, FastPlaySkippingKeepsTheRenderClockInFrameRateMode) {
    StartIn(1);
    ASSERT_EQ(VXVD_PauseVideoDec(port), 0);
    VDStreamProbe::SetExpectedDelay(stream, 300);
    VDStreamProbe::SetLastShown(stream, 4, 1000);
    VDStreamProbe::SetRenderStart(stream, 5000);
    __tVXFrameInfo f{};
    f.m_dwFrameId = 8;
    f.m_qwMediaTimeStamp = 1160;
    struct Case {
        i32 speed;
        u64 renderStart;  // after the jump
    };
    for (const Case c : {Case{4, 5000}, Case{1, 0}}) {
        SCOPED_TRACE(c.speed);
        VDStreamProbe::SetSpeedApplied(stream, c.speed);
        EXPECT_EQ(VDStreamProbe::CalcFrameDelay(stream, f), 0);
        EXPECT_EQ(VDStreamProbe::RenderStart(stream), c.renderStart);
    }
}

TEST_F(PacingTest, CalcMRtcFrameDelayScalesTheIntervalBySinglePrecisionFactors) {
    StartIn(2);
    struct Case {
        u32 buffered;  // against a target of 300 ms
        i64 want;      // trunc(f * 120) - 120
    };
    const Case cases[] = {
        {510, -48},  // 1.7: factor 0.6
        {420, -24},  // 1.4: 0.8
        {360, -12},  // 1.2: 0.9
        {300, 0},    // 1.0
        {250, 30},   // 0.83: 1.25
        {210, 60},   // 0.7: 1.5
        {180, 120},  // 0.6: 2.0
        {150, 240},  // 0.5: 3.0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffered);
        PausedWithBuffered(c.buffered);
        VDStreamProbe::SetExpectedDelay(stream, 300);
        VDStreamProbe::SetLastShown(stream, 5, 1000);
        __tVXFrameInfo f{};
        f.m_dwFrameId = 6;
        f.m_qwMediaTimeStamp = 1120;
        EXPECT_EQ(VDStreamProbe::CalcMRtcFrameDelay(stream, f), c.want);
        ASSERT_EQ(VXVD_ResumeVideoDec(port), 0);
    }
}

TEST_F(PacingTest, CatchUpDropsQuarterThenHalfOfThePictures) {
    StartIn(2, 300);
    ASSERT_EQ(VDStreamProbe::Hold1(stream), 1300u);
    ASSERT_EQ(VDStreamProbe::Hold2(stream), 1800u);
    struct Case {
        u32 buffered;
        std::vector<u32> refused;
        u32 drop4, drop2;
    };
    // The counts are those of the eight pictures below: the resumed decode
    // thread drops pictures of its own (frame 100 with 1400 ms buffered), and
    // the paused one has finished its step, so counts read while paused are
    // stable.
    const Case cases[] = {
        {1299, {}, 0, 0},
        {1400, {4, 8}, 2, 0},
        {2000, {2, 4, 6, 8}, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffered);
        PausedWithBuffered(c.buffered);
        VDStreamProbe::SetHolds(stream, 1300, 1800);  // as the decode delay set them
        const u32 drop4 = VDStreamProbe::Drop4(stream), drop2 = VDStreamProbe::Drop2(stream);
        std::vector<u32> refused;
        for (u32 id = 1; id <= 8; ++id) {
            __tVXFrameInfo f{};
            f.m_dwFrameId = id;
            if (VDStreamProbe::DecCallBack(stream, &f) == VD_ERR_NOT_SHOWN) refused.push_back(id);
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(VDStreamProbe::Drop4(stream) - drop4, c.drop4);
        EXPECT_EQ(VDStreamProbe::Drop2(stream) - drop2, c.drop2);
        ASSERT_EQ(VXVD_ResumeVideoDec(port), 0);
        // Let the resumed thread take both frames, as the next case pauses it.
        ASSERT_TRUE(WaitUntil([&] { return VDStreamProbe::LoopBuf(stream)->FrameCount() == 0; }));
    }
}

TEST_F(PacingTest, ReceiveStateGrowsAndLaterHalvesTheLoopBuffer) {
    ASSERT_EQ(VXVD_Create(&port, 0), 0);
    ASSERT_EQ(VXVD_GetStream(port, &stream), 0);
    TMrtcRecvState st{8000000, 1000, {}};
    EXPECT_EQ(stream->SetMrtcRecvState(&st), VD_ERR_STATUS);  // no loop buffer yet
    EXPECT_EQ(stream->SetMrtcRecvState(nullptr), VD_ERR_NULL);
    ASSERT_EQ(stream->Open(512 * 1024), 0);
    struct Step {
        u32 bitrate, delay;
        u32 size, max;
    };
    const Step steps[] = {
        {8000000, 1000, 976562, 976562},     // need (8e6 * 1000) >> 13 above the ring: grown
        {8000000, 1020, 976562, 996093},     // within a third of the maximum: only the maximum moves
        {32000000, 1100, 4296875, 4296875},  // grown again
        {0, 100, 2148437, 4296875},          // the larger bitrate stays; a mostly free big ring is halved
        {0, 100, 2148437, 4296875},          // below 3 MiB: kept
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.delay);
        st.dwStrmBitrate = s.bitrate;
        st.dwExpectedDelay = s.delay;
        ASSERT_EQ(stream->SetMrtcRecvState(&st), 0);
        EXPECT_EQ(VDStreamProbe::LoopBufSize(stream), s.size);
        EXPECT_EQ(VDStreamProbe::LoopBufMax(stream), s.max);
        EXPECT_EQ(VDStreamProbe::LoopBuf(stream)->RingBytes(), s.size);
        EXPECT_EQ(VDStreamProbe::ExpectedDelay(stream), s.delay);
        EXPECT_EQ(VDStreamProbe::Hold1(stream), s.delay + 1000);
        EXPECT_EQ(VDStreamProbe::Hold2(stream), s.delay + 1500);
    }
}

}  // namespace
