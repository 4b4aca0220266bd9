// The decode thread with scripted codecs: order, gaps, format changes,
// codec answers, the hardware to software fall-back and the frame gates.
#include "vdharness.h"

using namespace vdtest;

namespace {

// The fixture adds helpers that read the script's decode calls, the recorder's run-time events and
// the port's statistics.
class DecodeTest : public StreamFixture {
protected:
    std::vector<u32> DecodedIds() {
        std::vector<u32> ids;
        for (const DecodeCall& c : script.Calls()) ids.push_back(c.id);
        return ids;
    }
    std::vector<TVxRunTimeInfo> Events() {
        std::lock_guard<std::mutex> g(rec.mx);
        // The events are copied under rec.mx, so the caller can inspect them while the decode
        // thread keeps appending.
        return rec.events;
    }
    TVxvDecStatisEx Statis() {
        TVxvDecStatisEx st{};
        EXPECT_EQ(VXVD_GetDecoderStatis(port, &st), 0);
        return st;
    }
};

TEST_F(DecodeTest, FramesReachTheCodecAndTheCallbacksInOrder) {
    Start(0);
    ASSERT_EQ(Feed(1, 0), 0);
    // Ids 11, 21, 31 and 41 are key frames as well. The rest are P-frames.
    for (u32 id = 2; id <= 50; ++id) ASSERT_EQ(Feed(id, id % 10 == 1 ? 0 : 1), 0);
    // The check expects the decode order and the callback order to both equal the feed order.
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 50; }));
    std::vector<u32> want;
    for (u32 id = 1; id <= 50; ++id) want.push_back(id);
    EXPECT_EQ(DecodedIds(), want);
    EXPECT_EQ(rec.Ids(), want);
    std::lock_guard<std::mutex> g(rec.mx);
    EXPECT_EQ(rec.userPorts.size(), 50u);  // the user callback saw each picture too
    EXPECT_EQ(rec.userPorts.front(), port);
}

TEST_F(DecodeTest, AGapWaitsForTheNextKeyFrameAndCountsTheFramesBetweenAsLost) {
    // The format check is off here.
    Start(0, /*formatCheck=*/false);
    for (u32 id = 1; id <= 3; ++id) ASSERT_EQ(Feed(id, id == 1 ? 0 : 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 3; }));
    // 4 and 5 never come; 6..8 are P-frames, 9 a key frame.
    for (u32 id = 6; id <= 8; ++id) ASSERT_EQ(Feed(id, 1), 0);
    ASSERT_EQ(Feed(9, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 4; }));
    ASSERT_EQ(Feed(10, 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 5; }));
    EXPECT_EQ(DecodedIds(), (std::vector<u32>{1, 2, 3, 9, 10}));
    const auto events = Events();
    ASSERT_FALSE(events.empty());
    // One event is raised at the first frame after the gap, 6, and it asks for a key frame.
    EXPECT_EQ(events[0].dwMode, 2u);
    EXPECT_EQ(events[0].dwSubKind, 1u);
    EXPECT_EQ(events[0].dwFrameId, 6u);
    EXPECT_EQ(events[0].dwErrCode, static_cast<u32>(VD_ERR_NEED_KEY));
    const TVxvDecStatisEx st = Statis();
    // The gap counts once. The three P-frames that can't be decoded count as lost. Received counts
    // all eight frames fed: 1 to 3 and 6 to 10.
    EXPECT_EQ(st.dwIndexLose, 1u);
    EXPECT_EQ(st.dwVideoLoseFrame, 3u);  // 6, 7 and 8
    EXPECT_EQ(st.dwVideoRecvFrame, 8u);
}

TEST_F(DecodeTest, ANewSsrcOrSizeDrainsTheOldCodecAndRefusesTheFollowingPFrame) {
    script.latency = 2;  // the codec holds two pictures back
    Start(0, /*formatCheck=*/false);
    for (u32 id = 1; id <= 4; ++id) ASSERT_EQ(Feed(id, id == 1 ? 0 : 1), 0);
    // With a latency of 2, four calls give only pictures 1 and 2, while 3 and 4 stay held in the
    // codec.
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 2 && script.CallCount() == 4; }));
    ASSERT_EQ(Feed(5, 1, /*ssrc=*/8), 0);  // P-frame of a new source
    // The new SSRC drains the held pictures before frame 5 is refused.
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 4; }));  // 3 and 4 drained
    EXPECT_EQ(rec.Ids(), (std::vector<u32>{1, 2, 3, 4}));
    ASSERT_TRUE(WaitUntil([&] { return !Events().empty(); }));
    EXPECT_EQ(Events()[0].dwFrameId, 5u);
    EXPECT_EQ(Events()[0].dwErrCode, static_cast<u32>(VD_ERR_NEED_KEY));
    ASSERT_EQ(Feed(6, 0, 8), 0);
    // Frame 7 keeps SSRC 8 but has a new size. It drains 6 and is refused like frame 5.
    ASSERT_EQ(Feed(7, 1, 8, 704, 576), 0);  // the size changes too
    ASSERT_TRUE(WaitUntil([&] { return Events().size() == 2; }));
    EXPECT_EQ(Events()[1].dwFrameId, 7u);
    EXPECT_EQ(DecodedIds(), (std::vector<u32>{1, 2, 3, 4, 6}));
    EXPECT_EQ(rec.Ids(), (std::vector<u32>{1, 2, 3, 4, 6}));  // 6 drained at the size change
}

TEST_F(DecodeTest, AFrameNotTakenIsOfferedAgain) {
    // The results are used one per call, so frame 2 is offered three times before it is taken.
    script.results = {0, VD_ERR_NOT_TAKEN, VD_ERR_NOT_TAKEN};
    Start(0);
    for (u32 id = 1; id <= 3; ++id) ASSERT_EQ(Feed(id, id == 1 ? 0 : 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 3; }));
    EXPECT_EQ(DecodedIds(), (std::vector<u32>{1, 2, 2, 2, 3}));
    EXPECT_EQ(rec.Ids(), (std::vector<u32>{1, 2, 3}));
}

TEST_F(DecodeTest, HardwareRefusedDecodesInSoftwareAndANewSourceTriesHardwareAgain) {
    script.hwFactoryResult = VD_ERR_HW;
    Start(1);
    for (u32 id = 1; id <= 3; ++id) ASSERT_EQ(Feed(id, id == 1 ? 0 : 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 3; }));
    EXPECT_EQ(script.swCreated, 1);
    EXPECT_EQ(Statis().dwDecodeType, 0u);
    // Falling back when the codec is created raises no -2 notice.
    EXPECT_EQ(rec.Count(-2), 0);
    {
        std::lock_guard<std::mutex> g(script.mx);
        script.hwFactoryResult = 0;  // the new source finds hardware
    }
    // A key frame from SSRC 9 tries hardware again. This time a -2 notice is raised and a
    // different codec decodes it.
    ASSERT_EQ(Feed(4, 0, /*ssrc=*/9), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 4; }));
    EXPECT_EQ(rec.Count(-2), 1);
    EXPECT_EQ(script.hwCreated, 1);
    const auto calls = script.Calls();
    EXPECT_NE(calls.back().codec, calls.front().codec);
    EXPECT_EQ(Statis().dwDecodeType, 1u);
}

TEST_F(DecodeTest, HardwareFailuresWhileDecoding) {
    // 1106: software from now on; 1111: a fresh hardware codec. Either way
    // the same frame is decoded again, after the -2 notice.
    struct Row {
        int code;
        int hwCodecs;
        int swCodecs;
    };
    // VD_ERR_HW switches to one software codec. VD_ERR_HW_PROC makes a second hardware codec.
    for (const Row& row : {Row{VD_ERR_HW, 1, 1}, Row{VD_ERR_HW_PROC, 2, 0}}) {
        SCOPED_TRACE(row.code);
        {
            std::lock_guard<std::mutex> g(script.mx);
            // Both rows share one fixture, so the script and recorder are reset here. The end of
            // the loop stops, closes and deletes the stream so the next Start begins clean.
            script.calls.clear();
            script.hwCreated = script.swCreated = 0;
            script.results = {0, row.code};
        }
        {
            std::lock_guard<std::mutex> g(rec.mx);
            rec.displayIds.clear();
            rec.displayPorts.clear();
        }
        Start(1);
        for (u32 id = 1; id <= 3; ++id) ASSERT_EQ(Feed(id, id == 1 ? 0 : 1), 0);
        ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 3; }));
        EXPECT_EQ(DecodedIds(), (std::vector<u32>{1, 2, 2, 3}));
        EXPECT_EQ(rec.Count(-2), 1);
        EXPECT_EQ(script.hwCreated, row.hwCodecs);
        EXPECT_EQ(script.swCreated, row.swCodecs);
        const auto calls = script.Calls();
        // The retried call for frame 2 goes to a different codec object.
        EXPECT_NE(calls[1].codec, calls[2].codec);
        ASSERT_EQ(VXVD_StopVideoDec(port), 0);
        ASSERT_EQ(VXVD_Close(port), 0);
        ASSERT_EQ(stream->Delete(), 0);
    }
}

TEST_F(DecodeTest, KeyFramesOnlyMarksEveryFrameAndPassesKeyAndGateFrames) {
    Start(0);
    ASSERT_EQ(VXVD_SetDecodeFrameType(port, 1), 0);
    // Kind 0x41 passes the key-only gate along with the 0 frames. Kinds 1, 2 and 3 are dropped
    // before the codec.
    const u8 kinds[] = {0, 1, 2, 0x41, 3, 0};
    for (u32 id = 1; id <= 6; ++id) ASSERT_EQ(Feed(id, kinds[id - 1]), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 3; }));
    const auto calls = script.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].id, 1u);
    EXPECT_EQ(calls[1].id, 4u);
    EXPECT_EQ(calls[2].id, 6u);
    // Every frame passed on carries 0x20 added to its kind, so 0x41 arrives as 0x61.
    for (const DecodeCall& c : calls) EXPECT_TRUE(c.kind & 0x20) << c.id;
    EXPECT_EQ(calls[1].kind, 0x61);
    int type = -1;
    EXPECT_EQ(VXVD_GetDecodeFrameType(port, &type), 0);
    EXPECT_EQ(type, 1);
}

TEST_F(DecodeTest, FastPlayAtSpeedFourOutputsOneFrameInFour) {
    Start(0);
    ASSERT_EQ(VXVD_SetPlaySpeed(port, 6), 0);  // speed 4
    for (u32 id = 1; id <= 16; ++id) ASSERT_EQ(Feed(id, id == 1 ? 0 : 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return script.CallCount() == 16; }));
    const auto calls = script.Calls();
    std::vector<u32> out;
    for (const DecodeCall& c : calls) {
        // Flag 0 means the frame is output, and 0x10 means it is decoded without output.
        EXPECT_TRUE(c.flags == 0 || c.flags == 0x10) << c.id;
        if (c.flags == 0) out.push_back(c.id);
    }
    // Four frames fill the counter first, then every fourth is output.
    EXPECT_EQ(out, (std::vector<u32>{5, 9, 13}));
    // Only the frames decoded with flag 0 become pictures.
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 3; }));
    EXPECT_EQ(rec.Ids(), out);
}

TEST_F(DecodeTest, EndOfStreamMarkerDrainsTheCodec) {
    // With a latency of 3, three calls give no pictures until the marker.
    script.latency = 3;
    Start(0);
    for (u32 id = 1; id <= 3; ++id) ASSERT_EQ(Feed(id, id == 1 ? 0 : 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return script.CallCount() == 3; }));
    EXPECT_EQ(rec.Pictures(), 0u);
    // Kind 0x80 drains the three held pictures. The marker itself is never decoded, and the buffer
    // ends empty.
    ASSERT_EQ(Feed(4, 0x80), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 3; }));
    EXPECT_EQ(rec.Ids(), (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(script.CallCount(), 3u);  // the marker is not decoded
    EXPECT_EQ(VXVD_GetBufFrameNum(port), 0);
}

}  // namespace
