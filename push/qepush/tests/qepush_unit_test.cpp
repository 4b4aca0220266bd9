// The command line, the ADTS dump header, and the adapters and pipeline
// against the fixture libraries (this program lives in their folder).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "medianet/mediatype.h"
#include "nexoadp.h"
#include "platform/clock.h"
#include "streampush.h"
#include "testing/media.h"

namespace {

struct TCmdCase {
    std::vector<std::string> args;  // after argv[0]
    int mode;
    i32 frameRate, hwEncode, preview, audio;
    u16 keyInterval;
};

TEST(QePushCmdLine, ArgumentCountsFillTheStartParameter) {
    const std::vector<std::string> base12 = {"rtmp://h/live/a", "1", "1", "800", "2", "640", "480", "1",
                                             "8", "16", "320", "240"};
    auto with = [&](std::vector<std::string> extra) {
        auto v = base12;
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    const TCmdCase cases[] = {
        {{}, 1, 0, 1, 0, 1, 0},                                   // probe: presets only
        {{"rtmp://h/live/a", "1"}, 2, 0, 1, 0, 1, 0},             // test mode
        {{"rtmp://h/live/a", "1", "2", "3"}, -1, 0, 1, 0, 1, 0},  // 5 arguments
        {with({}), 0, 0, 1, 0, 1, 2},
        {with({"30"}), 0, 0, 1, 0, 1, 2},  // 14: the frame rate is not read
        {with({"30", "0"}), 0, 30, 0, 0, 1, 2},
        {with({"30", "0", "77"}), 0, 30, 0, 77, 1, 2},
        {with({"30", "0", "77", "0"}), 0, 30, 0, 77, 0, 2},
        {with({"30", "0", "77", "0", "9", "9"}), 0, 30, 0, 77, 0, 2},  // extras ignored
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"qepush"};
        for (const auto& a : c.args) argv.push_back(a.c_str());
        TMpStartParam p{};
        SCOPED_TRACE(argv.size());
        ASSERT_EQ(MpParseCmdLine(static_cast<int>(argv.size()), argv.data(), &p), c.mode);
        EXPECT_EQ(p.m_nFrameRate, c.frameRate);
        EXPECT_EQ(p.m_nHwEncode, c.hwEncode);
        EXPECT_EQ(p.m_hPreviewWnd, c.preview);
        EXPECT_EQ(p.m_bAudio, c.audio);
        if (c.mode == 0) {
            EXPECT_STREQ(p.m_szUrl, "rtmp://h/live/a");
            EXPECT_EQ(p.m_wKeyFrameInterval, c.keyInterval);
            EXPECT_EQ(p.m_bAudioHighQuality, 1);
            EXPECT_EQ(p.m_bWriteAudioFile, 1);
            EXPECT_EQ(p.m_nBitrate, 800);
            EXPECT_EQ(p.m_nOutW, 640);
            EXPECT_EQ(p.m_nOutH, 480);
            EXPECT_EQ(p.m_bDesktop, 1);
            EXPECT_EQ(p.m_nRectX, 8);
            EXPECT_EQ(p.m_nRectY, 16);
            EXPECT_EQ(p.m_nRectW, 320);
            EXPECT_EQ(p.m_nRectH, 240);
        }
        if (c.mode == 1 || c.mode == -1) {
            EXPECT_EQ(p.m_nBitrate, 512);
        }
        if (c.mode == 2) {
            EXPECT_EQ(p.m_bDesktop, 1);
        }
    }
}

TEST(QePushCmdLine, LongUrlIsCutAndKeyIntervalKeeps16Bits) {
    const std::string url(300, 'u');
    std::vector<const char*> argv = {"qepush", url.c_str(), "0", "0", "512", "65537", "0", "0", "0", "0", "0",
                                     "0", "0"};
    TMpStartParam p{};
    ASSERT_EQ(MpParseCmdLine(static_cast<int>(argv.size()), argv.data(), &p), 0);
    EXPECT_EQ(std::string(p.m_szUrl), url.substr(0, 255));
    EXPECT_EQ(p.m_wKeyFrameInterval, 1);
}

TEST(QePushAdts, HeaderNamesTheCaptureRate) {
    u8 h[7];
    CStreamPush::MakeAdtsHeader(300, h);
    const u8 want[7] = {0xFF, 0xF9, 0x4C, 0x40, 0x26, 0x7F, 0xFC};
    EXPECT_EQ(std::vector<u8>(h, h + 7), std::vector<u8>(want, want + 7));
}

// Pictures and sound captured at one moment get one stamp, on the tick
// clock, whatever the wall clock reads; each stream's stamps never go back.
TEST(QePushStamps, CaptureTimesMapOntoTheTickClock) {
    constexpr u64 kMsFrom1601To1970 = 11644473600000ull;
    CCaptureTick tick;
    const u64 wallNow = plat::RealtimeMs() + kMsFrom1601To1970;
    const u32 tickNow = plat::TickCount32();
    const u32 a = tick.ToTick(wallNow - 90);
    EXPECT_NEAR(static_cast<double>(static_cast<i32>(tickNow - a)), 90.0, 20.0);
    EXPECT_EQ(tick.ToTick(wallNow - 90), a);
    EXPECT_EQ(tick.ToTick(wallNow - 90 + 33), a + 33);

    CStreamTick s;
    const u32 cases[][2] = {{1000, 1000}, {1021, 1021}, {1015, 1021}, {1043, 1043}};
    for (const auto& c : cases) EXPECT_EQ(s.Next(c[0]), c[1]) << c[0];
    // Across the tick's wrap the stamps still count forward.
    CStreamTick w;
    EXPECT_EQ(w.Next(0xFFFFFFF0u), 0xFFFFFFF0u);
    EXPECT_EQ(w.Next(5), 5u);
    EXPECT_EQ(w.Next(0xFFFFFFF8u), 5u);
}

TEST(QePushLibName, MapsToTheSharedObjectName) {
    EXPECT_EQ(PushLibFileName("nexovideocap"), "libnexovideocap.so");
    EXPECT_EQ(PushLibFileName("libfoo"), "libfoo.so");
}

// ---- against the fixture libraries ----

class QePushFixtureLibs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = rig::MakeTempDir("qepush-unit");
        rig::TMediaParams params;
        params.channels = 1;
        params.fps = 25;
        params.gop = 25;
        params.seconds = 2;
        ASSERT_TRUE(rig::MakeMedia(s_dir, params));
        ::setenv("QEPUSH_FIXTURE_MEDIA", s_dir.c_str(), 1);
    }
    static void TearDownTestSuite() { rig::Run("rm -rf " + s_dir); }
    void TearDown() override { ::unsetenv("QEPUSH_FIXTURE_NO_MIC"); }
    static std::string s_dir;
};
std::string QePushFixtureLibs::s_dir;

struct TSink {
    std::atomic<int> frames{0};
    std::atomic<int> keys{0};
    std::atomic<int> type{-1};
    std::atomic<int> mode{-1};
    static void On(FRAMEHDR* f, void* ctx) {
        auto* s = static_cast<TSink*>(ctx);
        if (f->m_byMediaType == MEDIA_TYPE_H264 && f->m_bKeyFrame) ++s->keys;
        s->type = f->m_byMediaType;
        if (f->m_byMediaType == MEDIA_TYPE_AACLC) s->mode = f->m_byAudioMode;
        ++s->frames;
    }
    bool WaitFrames(int n) {
        for (int i = 0; i < 500 && frames < n; ++i) plat::SleepMs(10);
        return frames >= n;
    }
};

TEST_F(QePushFixtureLibs, FailedMicrophoneOpensGiveTheirPortBack) {
    CNexoPlayAdp play;
    ASSERT_TRUE(play.Init());
    TSink sink;
    ::setenv("QEPUSH_FIXTURE_NO_MIC", "1", 1);
    // More failures than the library has ports.
    for (int i = 0; i < DUDOVO_PORT_NUM + 10; ++i) {
        i32 port = -1;
        ASSERT_EQ(play.OpenCaptureAudio(&port, &sink, &TSink::On), 0) << i;
    }
    ::unsetenv("QEPUSH_FIXTURE_NO_MIC");
    i32 port = -1;
    ASSERT_EQ(play.OpenCaptureAudio(&port, &sink, &TSink::On), 1);
    // AAC-LC mono at 48000 Hz arrives with audio mode 0x11.
    ASSERT_TRUE(sink.WaitFrames(5));
    EXPECT_EQ(sink.type, MEDIA_TYPE_AACLC);
    EXPECT_EQ(sink.mode, 0x11);
    // A mute the library refuses is answered as refused; a valid one is done.
    EXPECT_EQ(play.SetCapMute(port, 7), 0);
    EXPECT_EQ(play.SetCapMute(port, 1), 1);
    i32 mute = 0;
    EXPECT_EQ(play.GetCapMute(port, &mute), 1);
    EXPECT_EQ(mute, 1);
    EXPECT_EQ(play.CloseCaptureAudio(port), 1);
}

TEST_F(QePushFixtureLibs, CaptureStartsChooseEncoderSettings) {
    struct TCase {
        bool desktop;
        i32 fps, outW, outH, rectW, rectH;
        u32 kfi;
        i32 wantFps, wantW, wantH, wantKey, wantProfile;
    };
    const TCase cases[] = {
        // Desktop defaults: 15 fps, a key frame a second, the whole virtual screen.
        {true, 0, 0, 0, 0, 0, 0, 15, 1920, 1080, 15, 66},
        // A rectangle without an output size encodes at the rectangle's size.
        {true, 10, 0, 0, 640, 360, 2, 10, 640, 360, 20, 66},
        // A zero-width rectangle means the whole screen; the output size wins.
        {true, 20, 1280, 720, 0, 360, 1, 20, 1280, 720, 20, 66},
        // Camera: 640x480 at 30 fps or less (the 60 fps entry is passed over), 3 s key interval.
        {false, 0, 0, 0, 0, 0, 0, 30, 640, 480, 90, 77},
        // Camera without a matching format: its first format.
        {false, 0, 800, 600, 0, 0, 1, 30, 800, 600, 30, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.desktop) + "/" + std::to_string(c.wantW));
        CNexoplayCapAdp cap;
        ASSERT_TRUE(cap.Init());
        TSink sink;
        cap.SetSink(&TSink::On);
        const u32 err = c.desktop ? cap.StartDeskTopCap(&sink, 700, c.kfi, c.fps, 1, c.rectW, c.rectH, 0, 0, c.outW,
                                                        c.outH)
                                  : cap.StartCap(c.fps, &sink, 700, c.kfi, 1, c.outW, c.outH);
        ASSERT_EQ(err, 0u);
        const VideoCodecInfo& ci = cap.CodecInfo();
        EXPECT_EQ(ci.m_nCodec, 2);
        EXPECT_EQ(ci.m_nFrameRate, c.wantFps);
        EXPECT_EQ(ci.m_nWidth, c.wantW);
        EXPECT_EQ(ci.m_nHeight, c.wantH);
        EXPECT_EQ(ci.m_nKeyInterval, c.wantKey);
        EXPECT_EQ(ci.m_nProfile, c.wantProfile);
        EXPECT_EQ(ci.m_nBitrate, 700);
        EXPECT_EQ(ci.m_nQP, 40);
        EXPECT_EQ(ci.m_nFlags, 128);
        // Encoded frames arrive as H.264 FRAMEHDRs; key frames are marked.
        ASSERT_TRUE(sink.WaitFrames(30));
        EXPECT_GE(sink.keys, 1);
        cap.StopCap();
        EXPECT_FALSE(cap.IsCapStarted());
    }
}

// An encoder that will not start leaves a capture that the clean-up stops:
// the next start on the channel is not refused as "already capturing".
TEST_F(QePushFixtureLibs, FailedEncoderStartLeavesNoCaptureRunning) {
    CNexoplayCapAdp cap;
    ASSERT_TRUE(cap.Init());
    TSink sink;
    cap.SetSink(&TSink::On);
    ::setenv("QEPUSH_FIXTURE_MEDIA", (s_dir + "/none").c_str(), 1);  // the fixture encoder has nothing to play
    EXPECT_EQ(cap.StartDeskTopCap(&sink, 512, 1, 15, 1, 0, 0, 0, 0, 0, 0), static_cast<u32>(MPERR_ENCODER));
    cap.StopCap();
    ::setenv("QEPUSH_FIXTURE_MEDIA", s_dir.c_str(), 1);
    EXPECT_EQ(cap.StartDeskTopCap(&sink, 512, 1, 15, 1, 0, 0, 0, 0, 0, 0), 0u);
    cap.StopCap();
}

TEST_F(QePushFixtureLibs, OsdImageIsCheckedBeforeItIsRead) {
    CNexoplayCapAdp cap;
    ASSERT_TRUE(cap.Init());
    const std::string bmp = s_dir + "/osd.bmp", big = s_dir + "/big.bmp";
    {
        std::ofstream f(bmp, std::ios::binary);
        std::string img(54 + 4 * 16, '\0');
        img[0] = 'B';
        img[1] = 'M';
        f << img;
    }
    ASSERT_EQ(::truncate(big.c_str(), 0), -1);  // not there yet
    { std::ofstream f(big, std::ios::binary); f << "BM"; }
    ASSERT_EQ(::truncate(big.c_str(), VXCAP_OSD_IMAGE_MAX + 1), 0);

    EXPECT_EQ(cap.OsdCreateRegion(bmp.c_str(), 0, 0), -1);  // no capture yet
    TSink sink;
    cap.SetSink(&TSink::On);
    ASSERT_EQ(cap.StartDeskTopCap(&sink, 512, 1, 15, 1, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cap.OsdCreateRegion(big.c_str(), 0, 0), -1);
    EXPECT_EQ(cap.OsdCreateRegion((s_dir + "/missing.bmp").c_str(), 0, 0), -1);
    EXPECT_EQ(cap.OsdCreateRegion("", 0, 0), -1);
    const i32 idx = cap.OsdCreateRegion(bmp.c_str(), 4, 8);
    EXPECT_GE(idx, 0);
    EXPECT_EQ(cap.OsdDestroyRegion(idx), 1);
    cap.StopCap();
}

TEST_F(QePushFixtureLibs, ControlsWithoutARunningPush) {
    CStreamPush push;
    // No URL: refused before anything is loaded or created.
    TMpStartParam p{};
    EXPECT_EQ(push.ProcStartPush(&p), static_cast<u32>(MPERR_NO_CONTENT));
    EXPECT_EQ(push.ProcStartPush(nullptr), static_cast<u32>(MPERR_NO_CONTENT));

    struct TAdCase {
        u8 type;
        i32 value;
        BOOL32 ok;
        i32 valueOut;
    };
    // Nothing is loaded yet, so nothing can be opened.
    const TAdCase cases[] = {
        {1, 9, TRUE, 1},   // get mute: not capturing reads as muted
        {3, 9, TRUE, 0},   // get volume: 0
        {2, 1, FALSE, 1},  // set mute 1 without a capture fails
        {2, 0, FALSE, 0},  // set mute 0 would open the capture: the library is not loaded
        {4, 30, FALSE, 30},
        {9, 0, FALSE, 0},
    };
    for (const auto& c : cases) {
        TMpAdCtl ad{};
        ad.m_byType = c.type;
        ad.m_nValue = c.value;
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(push.ProcAudioCapCtl(&ad), c.ok);
        EXPECT_EQ(ad.m_nValue, c.valueOut);
    }
    TMpOsdCtl osd{};
    EXPECT_EQ(push.ProcOsdCtl(&osd), 0u);  // destroying a missing region
    osd.m_bCreate = 1;
    std::snprintf(osd.m_szFile, sizeof osd.m_szFile, "%s", "/nonexistent.bmp");
    EXPECT_EQ(push.ProcOsdCtl(&osd), static_cast<u32>(MPERR_CTL_FAILED));
    // The probe loads the capture library and lists camera 0's formats at 30 fps or less.
    TMpCapResolution res{};
    ASSERT_TRUE(push.ProcGetResolution(&res));
    ASSERT_EQ(res.m_dwCount, 3u);
    EXPECT_EQ(res.m_atRes[0].w, 1280u);
    EXPECT_EQ(res.m_atRes[1].h, 480u);
    EXPECT_EQ(res.m_atRes[2].w, 320u);
}

}  // namespace
