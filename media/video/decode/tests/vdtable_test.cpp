// The stream table: 256 streams, reuse of a deleted entry, the per-port
// checks and the setters' statuses.
#include "vdharness.h"

using namespace vdtest;

namespace {

// Adds nothing to StreamFixture; the table tests only get a suite name of their own.
class TableTest : public StreamFixture {};

// Ports are handed out in order 0 to 255; the 257th Create is refused and leaves p at -1. Deleting
// entry 117 frees only that one, so the next Create reuses it and the one after is refused again.
TEST_F(TableTest, TwoHundredFiftySixStreamsThenBusyAndADeletedEntryIsReused) {
    std::vector<int> ports;
    for (int i = 0; i < 256; ++i) {
        int p = -1;
        ASSERT_EQ(VXVD_Create(&p, 0), 0) << i;
        ports.push_back(p);
    }
    for (int i = 0; i < 256; ++i) EXPECT_EQ(ports[i], i);
    int p = -1;
    EXPECT_EQ(VXVD_Create(&p, 0), VD_ERR_NO_STREAM_FREE);
    EXPECT_EQ(p, -1);

    CVDStream* s = nullptr;
    ASSERT_EQ(VXVD_GetStream(117, &s), 0);
    EXPECT_EQ(s->Delete(), 0);
    EXPECT_EQ(s->GetStatus(), VD_ST_NONE);
    ASSERT_EQ(VXVD_Create(&p, 1), 0);
    EXPECT_EQ(p, 117);
    // The reused entry is the same CVDStream object, so the old pointer s sees the decode type 1
    // passed to the new Create.
    EXPECT_EQ(VDStreamProbe::DecodeType(s), 1);
    EXPECT_EQ(VXVD_Create(&p, 0), VD_ERR_NO_STREAM_FREE);
}

// Every per-port operation on port 256 and on an empty entry; the argument
// checks come before the port check.
TEST_F(TableTest, BadPortOrEmptyEntryGives1025AfterTheArgumentChecks) {
    __tVXFrameInfo info{};
    TVxvDecStatisEx st{};
    int type = 0;
    Frame f(1, 0);
    struct Row {
        const char* name;
        std::function<int(int)> call;
        int expect;
    };
    // Speed 4, frame type 1 and decoder mode 4 are in range and reach the port check; 9 and -1, 3
    // and 5 are refused with VD_ERR_PARAM on every port, bad or not. GetStream with a null pointer
    // still answers VD_ERR_PORT on these ports.
    const std::vector<Row> rows = {
        {"InputAFrame", [&](int p) { return VXVD_InputAFrame(p, &f.raw); }, VD_ERR_PORT},
        {"StartVideoDec", [](int p) { return VXVD_StartVideoDec(p); }, VD_ERR_PORT},
        {"StopVideoDec", [](int p) { return VXVD_StopVideoDec(p); }, VD_ERR_PORT},
        {"PauseVideoDec", [](int p) { return VXVD_PauseVideoDec(p); }, VD_ERR_PORT},
        {"ResumeVideoDec", [](int p) { return VXVD_ResumeVideoDec(p); }, VD_ERR_PORT},
        {"Close", [](int p) { return VXVD_Close(p); }, VD_ERR_PORT},
        {"ResetBuffer", [](int p) { return VXVD_ResetBuffer(p, 1); }, VD_ERR_PORT},
        {"GetCurrentFrame", [&](int p) { return VXVD_GetCurrentFrame(p, &info); }, VD_ERR_PORT},
        {"GetBufFrameNum", [](int p) { return VXVD_GetBufFrameNum(p); }, VD_ERR_PORT},
        {"SetPlaySpeed 4", [](int p) { return VXVD_SetPlaySpeed(p, 4); }, VD_ERR_PORT},
        {"SetPlaySpeed 9", [](int p) { return VXVD_SetPlaySpeed(p, 9); }, VD_ERR_PARAM},
        {"SetPlaySpeed -1", [](int p) { return VXVD_SetPlaySpeed(p, -1); }, VD_ERR_PARAM},
        {"SetDecodeFrameType 1", [](int p) { return VXVD_SetDecodeFrameType(p, 1); }, VD_ERR_PORT},
        {"SetDecodeFrameType 3", [](int p) { return VXVD_SetDecodeFrameType(p, 3); }, VD_ERR_PARAM},
        {"SetDecoderMode 4", [](int p) { return VXVD_SetDecoderMode(p, 4); }, VD_ERR_PORT},
        {"SetDecoderMode 5", [](int p) { return VXVD_SetDecoderMode(p, 5); }, VD_ERR_PARAM},
        {"SetOutputMode", [](int p) { return VXVD_SetOutputMode(p, 1, nullptr); }, VD_ERR_PORT},
        {"SetRtpNtpDiff", [](int p) { return VXVD_SetRtpNtpDiff(p, 5, 1); }, VD_ERR_PORT},
        {"SetModuRegion", [](int p) { return VXVD_SetModuRegion(p); }, VD_ERR_PORT},
        {"GetDecoderStatis", [&](int p) { return VXVD_GetDecoderStatis(p, &st); }, VD_ERR_PORT},
        {"SetDecodeType", [](int p) { return VXVD_SetDecodeType(p, 1); }, VD_ERR_PORT},
        {"SetRenderMode", [](int p) { return VXVD_SetRenderMode(p, 0); }, VD_ERR_PORT},
        {"GetDecodeFrameType", [&](int p) { return VXVD_GetDecodeFrameType(p, &type); }, VD_ERR_PORT},
        {"SetPDecCallBack", [](int p) { return VXVD_SetPDecCallBack(p, nullptr); }, VD_ERR_PORT},
        {"SetDecCallBack", [](int p) { return VXVD_SetDecCallBack(p, nullptr); }, VD_ERR_PORT},
        {"SetAllocateMMCallback", [](int p) { return VXVD_SetAllocateMMCallback(p, nullptr, nullptr); }, VD_ERR_PORT},
        {"SetRunTimeInfoCallBack", [](int p) { return VXVD_SetRunTimeInfoCallBack(p, nullptr); }, VD_ERR_PORT},
        {"SetTSSampleRate", [](int p) { return VXVD_SetTSSampleRate(p, 90000); }, VD_ERR_PORT},
        {"GetStream", [](int p) { return VXVD_GetStream(p, nullptr); }, VD_ERR_PORT},
    };
    // Entry 1 stays empty: only entry 0 is ever created.
    int p0 = -1;
    // Only entry 0 is created, so entry 1 is an empty slot with a live one before it.
    ASSERT_EQ(VXVD_Create(&p0, 0), 0);
    for (const Row& r : rows) {
        // Past the end, negative, and empty all give the same answer.
        EXPECT_EQ(r.call(256), r.expect) << r.name << " port 256";
        EXPECT_EQ(r.call(-1), r.expect) << r.name << " port -1";
        EXPECT_EQ(r.call(1), r.expect) << r.name << " empty entry";
    }
    vdsurface(256);  // does nothing
    // Only that the call returns is checked.
    vdsurface(1);
}

TEST_F(TableTest, SettersStoreTheirValuesAndRefuseOtherStatuses) {
    Start(0);
    // STARTED: only the render mode, the frame-type query and the clock rate.
    EXPECT_EQ(VXVD_SetDecodeType(port, 1), VD_ERR_STATUS);
    EXPECT_EQ(VXVD_SetPDecCallBack(port, nullptr), VD_ERR_STATUS);
    EXPECT_EQ(VXVD_SetDecCallBack(port, nullptr), VD_ERR_STATUS);
    EXPECT_EQ(VXVD_SetAllocateMMCallback(port, nullptr, nullptr), VD_ERR_STATUS);
    EXPECT_EQ(VXVD_SetRunTimeInfoCallBack(port, nullptr), VD_ERR_STATUS);
    EXPECT_EQ(VDStreamProbe::PDecUser(stream), &rec);
    EXPECT_EQ(VXVD_SetRenderMode(port, 0), 0);
    // A rate of 0 is stored as 1000; any other value is stored as given.
    EXPECT_EQ(VXVD_SetTSSampleRate(port, 0), 0);
    EXPECT_EQ(VDStreamProbe::TsRate(stream), 1000u);
    EXPECT_EQ(VXVD_SetTSSampleRate(port, 90000), 0);
    EXPECT_EQ(VDStreamProbe::TsRate(stream), 90000u);
    EXPECT_EQ(VXVD_SetModuRegion(port), VD_ERR_NOT_SUPPORT);
    int type = -1;
    EXPECT_EQ(VXVD_GetDecodeFrameType(port, &type), 0);
    EXPECT_EQ(type, 0);

    // PAUSED: not even the render mode.
    ASSERT_EQ(VXVD_PauseVideoDec(port), 0);
    // Refused in PAUSED, and the render mode keeps the 0 set while started.
    EXPECT_EQ(VXVD_SetRenderMode(port, 1), VD_ERR_STATUS);
    EXPECT_EQ(VDStreamProbe::RenderMode(stream), 0);

    // Stopping brings the stream to OPENED, where the remaining setters are accepted.
    ASSERT_EQ(VXVD_StopVideoDec(port), 0);
    // OPENED: the decode type, 7 read as hardware only.
    EXPECT_EQ(VXVD_SetDecodeType(port, 7), 0);
    EXPECT_EQ(VDStreamProbe::DecodeType(stream), 3);
    EXPECT_EQ(VXVD_SetDecodeType(port, 0), 0);
    EXPECT_EQ(VDStreamProbe::DecodeType(stream), 0);
    // The decoder modes map onto render modes.
    const int modes[5] = {0, 1, 1, 2, 3};
    for (int m = 0; m < 5; ++m) {
        EXPECT_EQ(VXVD_SetDecoderMode(port, m), 0);
        EXPECT_EQ(VDStreamProbe::RenderMode(stream), modes[m]);
    }
    u32 len = 0;
    char text[64] = {};
    // The text is read by the length returned, so it need not end in a zero byte.
    EXPECT_EQ(static_cast<u32>(VXVD_GetVersionEx(&len, text)), 0x01020000u);
    EXPECT_EQ(std::string(text, len), "VXVIDEODECODE 1.2.0 4183 4228");
}

}  // namespace
