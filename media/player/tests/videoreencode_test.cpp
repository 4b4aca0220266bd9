// The video re-encoder over a real encoder port: parameters derived from the
// pictures, the codec chosen by the source, refused configurations, no
// encoder without a taker, the pace decision, and its frames read back by
// ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "nexoplay/nexoplay.h"
#include "testing/rigenv.h"
#include "videoreencode.h"
#include "vxmedia/mediatype.h"

namespace fs = std::filesystem;

// x265 keeps process-wide allocations of its encoder until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

struct TSink {
    std::mutex mu;  // guards below
    std::condition_variable cv;
    std::vector<u8> bytes;
    int frames = 0;
    u32 type = 0;
    static void OnFrame(int, __tVXFrameInfo* f, void* u) {
        auto* s = static_cast<TSink*>(u);
        std::lock_guard lk(s->mu);
        s->bytes.insert(s->bytes.end(), f->m_pData, f->m_pData + f->m_dwLength);
        ++s->frames;
        s->type = f->m_dwFrameType;
        s->cv.notify_all();
    }
    int Frames() {
        std::lock_guard lk(mu);
        return frames;
    }
    bool WaitFrames(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return frames >= n; });
    }
};

// A grey I420 picture with a moving bar, as the decoder hands it on.
struct TPicture {
    std::vector<u8> buf;
    __tVXFrameInfo info{};
    TPicture(u16 w, u16 h, u32 srcType, u32 id) : buf(static_cast<size_t>(w) * h * 3 / 2, 128) {
        for (u16 y = 0; y < h; ++y)
            for (u16 x = static_cast<u16>(id * 8 % w); x < w && x < id * 8 % w + 16; ++x) buf[size_t{y} * w + x] = 230;
        info.m_pData = buf.data();
        info.m_dwLength = static_cast<u32>(buf.size());
        info.m_dwKind = VXFRAME_KIND_MEMORY;
        info.m_dwState = srcType;
        info.m_dwFrameId = id;
        info.m_qwNetTimeStamp = id * 3000;
        info.m_qwMediaTimeStamp = id * 33;
        info.m_dwFrameType = VE_FRAME_I420;
        info.video.m_wFrameRate = 30;
        info.video.m_wWidth = w;
        info.video.m_wHeight = h;
    }
};

class ReEncode : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(DUDOVO_Startup()); }
    static void TearDownTestSuite() { DUDOVO_Cleanup(); }
};

std::string Probe(const std::vector<u8>& bytes, const std::string& name) {
    const std::string path = fs::temp_directory_path() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    int st = 0;
    std::string out = rig::Run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + path, &st);
    fs::remove(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

TEST_F(ReEncode, BitrateFollowsThePictureSize) {
    struct Row {
        u16 w, h;
        i32 kbps;
    };
    for (const Row& r : {Row{1280, 720, 2000}, Row{1280, 719, 1000}, Row{1920, 1080, 4000}}) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        TSink sink;  // outlives the re-encoder, whose encoder thread calls it
        CVideoReEncode re;
        re.SetReEncodeCallback(&TSink::OnFrame, &sink);
        TPicture pic(r.w, r.h, MEDIA_TYPE_H264, 1);
        // The encoder port may refuse an odd height; the parameters it was
        // started with are the point here.
        re.InputVideoData(&pic.info);
        EXPECT_NE(re.EncPort(), -1);
        EXPECT_EQ(re.EncParam().m_nBitrate, r.kbps);
        EXPECT_EQ(re.EncParam().m_nWidth, r.w);
        EXPECT_EQ(re.EncParam().m_nFrameRate, 30);
    }
}

TEST_F(ReEncode, CodecFollowsTheSourceAndFramesReadBack) {
    struct Row {
        u32 src;
        i32 configured;
        u32 want;
        const char* codec;
    };
    for (const Row& r : {Row{MEDIA_TYPE_MPEG4, VE_MEDIA_H265, MEDIA_TYPE_H264, "h264"},
                         Row{MEDIA_TYPE_H265, VE_MEDIA_H265, MEDIA_TYPE_H265, "hevc"},
                         Row{MEDIA_TYPE_H264, VE_MEDIA_H264, MEDIA_TYPE_H264, "h264"}}) {
        SCOPED_TRACE(r.codec);
        TSink sink;  // outlives the re-encoder, whose encoder thread calls it
        CVideoReEncode re;
        re.SetReEncodeCallback(&TSink::OnFrame, &sink);
        TVEEncParam p = re.EncParam();
        p.m_nWidth = 320;
        p.m_nHeight = 240;
        p.m_nBitrate = 500;
        p.m_nMediaType = r.configured;
        ASSERT_EQ(re.ConfigReEncode(&p), 0);
        // The encoder holds a few pictures back: 30 in, at least 10 out.
        for (u32 i = 1; i <= 30; ++i) {
            TPicture pic(320, 240, r.src, i);
            int res = re.InputVideoData(&pic.info);
            // A full encoder queue refuses the picture: feed it again once
            // the encoder gave out a frame.
            while (res == VE_ERR_QUEUE_FULL) {
                ASSERT_TRUE(sink.WaitFrames(sink.Frames() + 1)) << i;
                res = re.InputVideoData(&pic.info);
            }
            ASSERT_EQ(res, 0) << i;
        }
        ASSERT_TRUE(sink.WaitFrames(10)) << sink.Frames();
        std::lock_guard lk(sink.mu);
        EXPECT_EQ(sink.type, r.want);
        EXPECT_EQ(Probe(sink.bytes, std::string("reenc.") + r.codec), std::string(r.codec) + ",320,240");
    }
}

TEST_F(ReEncode, RefusedConfigurations) {
    CVideoReEncode re;
    TVEEncParam p = re.EncParam();
    p.m_nFrameRate = 61;
    EXPECT_EQ(re.ConfigReEncode(&p), 1);
    p = re.EncParam();
    p.m_nMediaType = MEDIA_TYPE_H263;
    EXPECT_EQ(re.ConfigReEncode(&p), 47);
    EXPECT_EQ(re.EncParam().m_nFrameRate, 25);  // unchanged
}

TEST_F(ReEncode, NoEncoderWithoutCallbackOrRecording) {
    CVideoReEncode re;
    TPicture pic(320, 240, MEDIA_TYPE_H264, 1);
    EXPECT_EQ(re.InputVideoData(&pic.info), 0);
    EXPECT_EQ(re.EncPort(), -1);
    EXPECT_EQ(re.EnableHwAcceleration(0), 0);  // the current value: nothing to do
}

TEST_F(ReEncode, PaceModeSkipsAPictureAheadOfTheEncodingPace) {
    for (const BOOL32 pace : {1, 0}) {
        SCOPED_TRACE(pace);
        CVideoReEncode re;
        re.SetPaceMode(pace);
        // A window of 5000 ms in which the encoder took each of 125
        // pictures: 40 ms a picture, keeping up.
        u64 t = 1000;
        ASSERT_TRUE(re.EncStatistics(t));
        re.CountAccepted();
        for (int i = 1; i < 125; ++i) {
            t += 40;
            ASSERT_TRUE(re.EncStatistics(t)) << i;
            re.CountAccepted();
        }
        t = 1000 + 5000;
        ASSERT_TRUE(re.EncStatistics(t));  // closes the window, passes
        // 30 ms after the last passed picture.
        EXPECT_EQ(re.EncStatistics(t + 30), pace == 0);
        EXPECT_TRUE(re.EncStatistics(t + 45));
    }
}
