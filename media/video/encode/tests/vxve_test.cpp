// Video encoder ports with the real codec library (x264 / x265 behind the
// codec stand-in) loaded through the binding layer; the encoded frames are
// read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <libyuv.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nexort/nexolog.h"
#include "testing/rigenv.h"
#include "testing/threads.h"
#include "vxencode/vxosd.h"
#include "vxencode/vxvideoencode.h"

namespace fs = std::filesystem;

// libx265 3.5 keeps one parameter block of every encoder it opens (its
// "latest parameters") after the encoder is closed; that is x265's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

// Each encoded frame handed to the host, in order.
struct Sink {
    std::mutex cs;
    std::condition_variable cv;
    std::vector<std::vector<u8>> frames;
    std::vector<TVEEncFrame> infos;
    std::vector<std::string> digests;
    std::vector<TVERunTimeInfo> rtinfo;

    static void OnFrame(TVEEncFrame* f, TVEMD5Info* md5, void* ctx) {
        auto* s = static_cast<Sink*>(ctx);
        {
            std::lock_guard lk(s->cs);
            s->frames.emplace_back(f->m_pData, f->m_pData + f->m_dwLength);
            s->infos.push_back(*f);
            s->digests.emplace_back(md5 && md5->m_pszDigest ? std::string(md5->m_pszDigest, md5->m_dwLength) : "");
        }
        s->cv.notify_all();
    }
    static void OnRunTime(u32, TVERunTimeInfo* info, void* ctx) {
        auto* s = static_cast<Sink*>(ctx);
        std::lock_guard lk(s->cs);
        s->rtinfo.push_back(*info);
    }
    size_t Count() {
        std::lock_guard lk(cs);
        return frames.size();
    }
    bool WaitFor(size_t n) {
        std::unique_lock lk(cs);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return frames.size() >= n; });
    }
    std::vector<u8> Joined() {
        std::lock_guard lk(cs);
        std::vector<u8> all;
        for (auto& f : frames) all.insert(all.end(), f.begin(), f.end());
        return all;
    }
};

void WriteFile(const fs::path& p, const std::vector<u8>& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<u8> ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct ProbeFrame {
    int key = 0;
    int width = 0;
    int height = 0;
    std::string type;
};

// ffprobe's codec name and frames of an elementary stream file.
std::string ProbeCodec(const fs::path& p) {
    std::string s = rig::Run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" +
                        p.string() + "'");
    while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
    return s;
}
std::vector<ProbeFrame> ProbeFrames(const fs::path& p) {
    std::istringstream in(rig::Run("ffprobe -v error -select_streams v:0 -show_entries "
                              "frame=key_frame,width,height,pict_type -of csv=p=0 '" +
                              p.string() + "'"));
    std::vector<ProbeFrame> v;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        ProbeFrame f;
        char type[8] = {};
        if (std::sscanf(line.c_str(), "%d,%d,%d,%7[^,]", &f.key, &f.width, &f.height, type) >= 3) {
            f.type = type;
            v.push_back(f);
        }
    }
    return v;
}

// The test picture, top-down RGB (3 bytes a pixel, R G B): gradients in
// different directions per channel and a bright block in one corner, so that
// a flip, a mirror or a swapped channel or chroma plane shows.
std::vector<u8> PatternRgb(int w, int h, int shift) {
    std::vector<u8> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            u8* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<u8>(((x + shift) * 255) / (w + shift));
            p[1] = static_cast<u8>((y * 255) / h);
            p[2] = (x < w / 4 && y < h / 4) ? 230 : 40;
        }
    return rgb;
}

// The same picture as a raw frame of the given type (RGB types bottom-up).
std::vector<u8> MakeRaw(const std::vector<u8>& rgb, int w, int h, int type) {
    // ARGB in memory B G R A, bottom-up.
    std::vector<u8> argb(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const u8* s = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            u8* d = &argb[(static_cast<size_t>(h - 1 - y) * w + x) * 4];
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
        }
    const size_t ys = static_cast<size_t>(w) * h;
    switch (type) {
    case VE_FRAME_ARGB32: return argb;
    case VE_FRAME_RGB24: {
        std::vector<u8> out(ys * 3);
        libyuv::ARGBToRGB24(argb.data(), w * 4, out.data(), w * 3, w, h);
        return out;
    }
    case VE_FRAME_YUY2: {
        std::vector<u8> out(ys * 2);
        libyuv::ARGBToYUY2(argb.data(), w * 4, out.data(), w * 2, w, -h);
        return out;
    }
    case VE_FRAME_NV12: {
        std::vector<u8> out(ys * 3 / 2);
        libyuv::ARGBToNV12(argb.data(), w * 4, out.data(), w, out.data() + ys, w, w, -h);
        return out;
    }
    default: {
        std::vector<u8> out(ys * 3 / 2);
        libyuv::ARGBToI420(argb.data(), w * 4, out.data(), w, out.data() + ys, w / 2, out.data() + ys * 5 / 4, w / 2,
                           w, -h);
        return out;
    }
    }
}

double Psnr(const std::vector<u8>& a, const std::vector<u8>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    const double mse = se / static_cast<double>(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Decodes the last frame of an elementary stream to top-down RGB24.
std::vector<u8> DecodeLastRgb(const fs::path& stream, const fs::path& out, int w, int h) {
    rig::Run("ffmpeg -v error -y -i '" + stream.string() + "' -f rawvideo -pix_fmt rgb24 '" + out.string() + "'");
    std::vector<u8> all = ReadFile(out);
    const size_t one = static_cast<size_t>(w) * h * 3;
    if (all.size() < one) return {};
    return std::vector<u8>(all.end() - static_cast<std::ptrdiff_t>(one), all.end());
}

TVEEncParam Param(int type, int w, int h, int kbps, int rate, int key) {
    TVEEncParam p{};
    p.m_nFrameRate = rate;
    p.m_nCapFrameRate = rate;
    p.m_nBitrate = kbps;
    p.m_nWidth = w;
    p.m_nHeight = h;
    p.m_nKeyInterval = key;
    p.m_nProfile = 100;
    p.m_nLevel = 40;
    p.m_nMediaType = type;
    return p;
}

TVERawFrame Raw(std::vector<u8>& data, int w, int h, int type, u32 n) {
    TVERawFrame f{};
    f.m_pData = data.data();
    f.m_dwLength = static_cast<u32>(data.size());
    f.m_nWidth = w;
    f.m_nHeight = h;
    f.m_dwTimeStamp = n * 3600;
    f.m_qwCaptureTime = 1000 + n * 40ull;
    f.m_dwFrameNum = n;
    f.m_nFrameType = type;
    f.m_dwFrameRate = 25;
    return f;
}

// Gives a picture, retrying while the port's queue is full.
int Feed(u32 port, TVERawFrame& f) {
    for (int i = 0; i < 5000; ++i) {
        const int r = VXVE_InputVideoData(port, &f);
        if (r != VE_ERR_QUEUE_FULL) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return VE_ERR_QUEUE_FULL;
}

// Encodes n pattern pictures of one type on a started port and waits for
// their frames.
void EncodePatterns(u32 port, Sink& sink, int w, int h, int type, u32 n) {
    std::vector<u8> raw;
    for (u32 i = 0; i < n; ++i) {
        raw = MakeRaw(PatternRgb(w, h, static_cast<int>(i)), w, h, type);
        TVERawFrame f = Raw(raw, w, h, type, i);
        ASSERT_EQ(Feed(port, f), 0);
    }
    ASSERT_TRUE(sink.WaitFor(n));
}

// A white text OSD of a fixed font size.
VX_OSD_MODECONFIG TextOsd(u32 dwFontSize, const char* szText) {
    VX_OSD_MODECONFIG osd{};
    osd.m_dwSize = sizeof osd;
    osd.m_dwMode = 1;
    osd.m_dwEnable = 1;
    osd.m_dwColor = 0xFFFFFFFF;
    osd.m_dwFontSize = dwFontSize;
    osd.m_pszFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::snprintf(osd.m_szText, sizeof osd.m_szText, "%s", szText);
    return osd;
}

class VxveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised case is named "Case/N": one folder per case, not
        // a folder per case inside one that nobody removes.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = fs::temp_directory_path() / ("vxve_test_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        threadsBefore = rig::ThreadCount();
        VX_OSD_Startup();
        ASSERT_EQ(VXVE_Startup(), 0);
        if (std::getenv("VXVE_TEST_LOG")) NexoConfigLog(NEXO_LOG_STDOUT, 7, nullptr, 0, 0);
    }
    void TearDown() override {
        VXVE_Cleanup();
        VX_OSD_Cleanup();
        fs::remove_all(dir);
    }
    // Opens a port with the sink's callbacks.
    // 640x480 I420 pictures from..to-1, each waited for.
    static void FeedAndWait(u32 port, Sink& sink, u32 from, u32 to) {
        for (u32 i = from; i < to; ++i) {
            std::vector<u8> raw = MakeRaw(PatternRgb(640, 480, static_cast<int>(i)), 640, 480, VE_FRAME_I420);
            TVERawFrame f = Raw(raw, 640, 480, VE_FRAME_I420, i);
            ASSERT_EQ(Feed(port, f), 0);
            ASSERT_TRUE(sink.WaitFor(i + 1));
        }
    }
    u32 Open(Sink& sink) {
        u32 port = 99;
        EXPECT_EQ(VXVE_Create(&port), 0);
        EXPECT_EQ(VXVE_SetEncodeCallback(port, &Sink::OnFrame, &sink), 0);
        EXPECT_EQ(VXVE_SetRunTimeInfoCallBack(port, &Sink::OnRunTime, &sink), 0);
        return port;
    }

    fs::path dir;
    int threadsBefore = 0;
};

struct CodecCase {
    int mediaType;
    const char* probeName;
    const char* ext;
};

class VxveCodecTest : public VxveTest, public ::testing::WithParamInterface<CodecCase> {};

// 100 bottom-up ARGB pictures with a text OSD: ffprobe reads 100 frames of
// the size asked, a key frame first and every key-frame interval after.
TEST_P(VxveCodecTest, EncodesArgbWithOsdAtKeyInterval) {
    const CodecCase c = GetParam();
    const int w = 640, h = 480, key = 25;
    Sink sink;
    const u32 port = Open(sink);
    VX_OSD_MODECONFIG osd = TextOsd(24, "CAM 01 2026-12-14");
    ASSERT_EQ(VXVE_SetOsdParamEx(port, &osd), 0);
    TVEEncParam p = Param(c.mediaType, w, h, 1000, 25, key);
    ASSERT_EQ(VXVE_StartEncode(port, &p), 0);
    for (u32 i = 0; i < 100; ++i) {
        std::vector<u8> raw = MakeRaw(PatternRgb(w, h, static_cast<int>(i) * 4), w, h, VE_FRAME_ARGB32);
        TVERawFrame f = Raw(raw, w, h, VE_FRAME_ARGB32, i);
        ASSERT_EQ(Feed(port, f), 0) << i;
    }
    ASSERT_TRUE(sink.WaitFor(100));
    const fs::path file = dir / (std::string("out.") + c.ext);
    WriteFile(file, sink.Joined());

    EXPECT_EQ(ProbeCodec(file), c.probeName);
    const auto frames = ProbeFrames(file);
    ASSERT_EQ(frames.size(), 100u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width, w);
        EXPECT_EQ(frames[i].height, h);
        EXPECT_EQ(frames[i].key, i % key == 0 ? 1 : 0) << "frame " << i;
    }
    {
        std::lock_guard lk(sink.cs);
        EXPECT_TRUE(sink.rtinfo.empty());  // no picture failed its OSD or its encoding
        for (size_t i = 0; i < sink.infos.size(); ++i) {
            const TVEEncFrame& f = sink.infos[i];
            EXPECT_EQ(f.m_dwPort, port);
            EXPECT_EQ(f.m_dwFrameKind, i % key == 0 ? VE_KIND_KEY : VE_KIND_P) << i;
            EXPECT_EQ(f.m_dwCodec, c.mediaType == VE_MEDIA_H264 ? VE_CODEC_H264 : VE_CODEC_H265);
            EXPECT_EQ(f.m_wWidth, w);
            EXPECT_EQ(f.m_qwTimeStamp, i * 3600u);
            EXPECT_EQ(f.m_qwCaptureTime, 1000 + i * 40u);
        }
    }
    // The text shows: the decoded picture is brighter than the input where
    // the white text lies (the first cell, top left).
    const auto dec = DecodeLastRgb(file, dir / "dec.rgb", w, h);
    ASSERT_FALSE(dec.empty());
    const auto src = PatternRgb(w, h, 99 * 4);
    long brighter = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 200; ++x) {
            const size_t o = (static_cast<size_t>(y) * w + x) * 3;
            if (dec[o + 1] > src[o + 1] + 100) ++brighter;
        }
    EXPECT_GT(brighter, 100);

    EXPECT_EQ(VXVE_StopEncode(port), 0);
    EXPECT_EQ(VXVE_Close(port), 0);
    VXVE_Cleanup();
    VX_OSD_Cleanup();
    EXPECT_EQ(rig::ThreadCountSettled(threadsBefore), threadsBefore);  // joined threads may stay listed a moment
}

// A forced key frame lands on the next picture given.
TEST_P(VxveCodecTest, ForceKeyFrameMakesNextPictureKey) {
    const CodecCase c = GetParam();
    const int w = 320, h = 240;
    Sink sink;
    const u32 port = Open(sink);
    TVEEncParam p = Param(c.mediaType, w, h, 500, 25, 100);
    ASSERT_EQ(VXVE_StartEncode(port, &p), 0);
    for (u32 i = 0; i < 20; ++i) {
        if (i == 7 || i == 13) {
            ASSERT_EQ(VXVE_ForceKeyFrame(port), 0);
        }
        std::vector<u8> raw = MakeRaw(PatternRgb(w, h, static_cast<int>(i)), w, h, VE_FRAME_I420);
        TVERawFrame f = Raw(raw, w, h, VE_FRAME_I420, i);
        ASSERT_EQ(Feed(port, f), 0);
        ASSERT_TRUE(sink.WaitFor(i + 1));  // one picture at a time: "next" is this one
    }
    const fs::path file = dir / (std::string("key.") + c.ext);
    WriteFile(file, sink.Joined());
    const auto frames = ProbeFrames(file);
    ASSERT_EQ(frames.size(), 20u);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].key, (i == 0 || i == 7 || i == 13) ? 1 : 0) << "frame " << i;
}

struct RawCase {
    const char* name;
    int type;
    int srcW, srcH;  // the picture given
    int dstW, dstH;  // the size encoded
};

class VxveRawTest : public VxveTest, public ::testing::WithParamInterface<RawCase> {};

// Each raw type comes out upright with its colours in place: the decoded
// picture matches the input picture (scaled the same way) within a PSNR bound.
TEST_P(VxveRawTest, DecodedPictureMatchesInput) {
    const RawCase c = GetParam();
    Sink sink;
    const u32 port = Open(sink);
    TVEEncParam p = Param(VE_MEDIA_H264, c.dstW, c.dstH, 8000, 25, 25);
    ASSERT_EQ(VXVE_StartEncode(port, &p), 0);
    const std::vector<u8> rgb = PatternRgb(c.srcW, c.srcH, 0);
    for (u32 i = 0; i < 5; ++i) {
        std::vector<u8> raw = MakeRaw(rgb, c.srcW, c.srcH, c.type);
        TVERawFrame f = Raw(raw, c.srcW, c.srcH, c.type, i);
        ASSERT_EQ(Feed(port, f), 0);
    }
    ASSERT_TRUE(sink.WaitFor(5));
    const fs::path file = dir / "raw.h264";
    WriteFile(file, sink.Joined());
    const auto dec = DecodeLastRgb(file, dir / "raw.rgb", c.dstW, c.dstH);
    ASSERT_FALSE(dec.empty());
    const std::vector<u8> want = PatternRgb(c.dstW, c.dstH, 0);
    EXPECT_GT(Psnr(dec, want), 30.0) << c.name;
    // A picture upside down or with swapped colours is far off.
    std::vector<u8> flipped(want.size());
    const size_t row = static_cast<size_t>(c.dstW) * 3;
    for (int y = 0; y < c.dstH; ++y)
        std::memcpy(&flipped[static_cast<size_t>(y) * row], &want[static_cast<size_t>(c.dstH - 1 - y) * row], row);
    EXPECT_LT(Psnr(dec, flipped), 20.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Types, VxveRawTest,
                         ::testing::Values(RawCase{"RGB24", VE_FRAME_RGB24, 640, 480, 640, 480},
                                           RawCase{"ARGB32", VE_FRAME_ARGB32, 640, 480, 640, 480},
                                           RawCase{"YUY2", VE_FRAME_YUY2, 640, 480, 640, 480},
                                           RawCase{"NV12", VE_FRAME_NV12, 640, 480, 640, 480},
                                           RawCase{"I420", VE_FRAME_I420, 640, 480, 640, 480},
                                           RawCase{"ARGB32Scaled", VE_FRAME_ARGB32, 1280, 960, 640, 480},
                                           RawCase{"NV12Scaled", VE_FRAME_NV12, 1280, 960, 640, 480}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Codecs, VxveCodecTest,
                         ::testing::Values(CodecCase{VE_MEDIA_H264, "h264", "h264"},
                                           CodecCase{VE_MEDIA_H265, "hevc", "hevc"}),
                         [](const auto& info) { return std::string(info.param.probeName); });

// A parameter change re-initialises the codec and the next frame is a key
// frame: first a bitrate change (taken by the open codec), then a size
// change (a new open), each mid-stream.
TEST_F(VxveTest, ParameterChangeGivesKeyFrameAndNewSize) {
    Sink sink;
    const u32 port = Open(sink);
    TVEEncParam p = Param(VE_MEDIA_H264, 640, 480, 1000, 25, 100);
    ASSERT_EQ(VXVE_StartEncode(port, &p), 0);
    auto feed = [&](u32 from, u32 to) { FeedAndWait(port, sink, from, to); };
    feed(0, 10);
    p.m_nBitrate = 1500;
    ASSERT_EQ(VXVE_SetEncParam(port, p), 0);
    feed(10, 20);
    p.m_nWidth = 320;
    p.m_nHeight = 240;
    ASSERT_EQ(VXVE_SetEncParam(port, p), 0);
    feed(20, 30);
    std::lock_guard lk(sink.cs);
    ASSERT_EQ(sink.infos.size(), 30u);
    for (u32 i = 0; i < 30; ++i) {
        EXPECT_EQ(sink.infos[i].m_dwFrameKind, (i % 10 == 0) ? VE_KIND_KEY : VE_KIND_P) << i;
        EXPECT_EQ(sink.infos[i].m_wWidth, i < 20 ? 640 : 320) << i;
    }
}

// A text OSD of a fixed font size keeps showing after the encoder is moved
// to a smaller picture: the text is laid out again for the new size.
TEST_F(VxveTest, TextOsdShowsAfterADownscale) {
    Sink sink;
    const u32 port = Open(sink);
    VX_OSD_MODECONFIG osd = TextOsd(24, "CAM 01 2026-12-14");
    ASSERT_EQ(VXVE_SetOsdParamEx(port, &osd), 0);
    TVEEncParam p = Param(VE_MEDIA_H264, 640, 480, 1000, 25, 100);
    ASSERT_EQ(VXVE_StartEncode(port, &p), 0);
    auto feed = [&](u32 from, u32 to) { FeedAndWait(port, sink, from, to); };
    feed(0, 10);
    p.m_nWidth = 320;
    p.m_nHeight = 240;
    ASSERT_EQ(VXVE_SetEncParam(port, p), 0);
    feed(10, 20);
    std::vector<u8> small;
    {
        std::lock_guard lk(sink.cs);
        EXPECT_TRUE(sink.rtinfo.empty()) << "a picture failed its OSD";
        ASSERT_EQ(sink.infos.size(), 20u);
        EXPECT_EQ(sink.infos.back().m_wWidth, 320);
        // The frames after the change, from their key frame: a stream of its own.
        for (size_t i = 10; i < sink.frames.size(); ++i) small.insert(small.end(), sink.frames[i].begin(), sink.frames[i].end());
    }
    const fs::path file = dir / "small.h264";
    WriteFile(file, small);
    const auto dec = DecodeLastRgb(file, dir / "small.rgb", 320, 240);
    ASSERT_FALSE(dec.empty());
    // Scaled input: the pattern is dark where the white text lies (top left).
    long white = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 200; ++x) {
            const size_t o = (static_cast<size_t>(y) * 320 + x) * 3;
            if (dec[o] > 200 && dec[o + 1] > 200 && dec[o + 2] > 200) ++white;
        }
    EXPECT_GT(white, 100) << "no text in the picture after the change";
    EXPECT_EQ(VXVE_StopEncode(port), 0);
    EXPECT_EQ(VXVE_Close(port), 0);
}

// With the digest on, each frame comes with the SHA-1 of its bytes; the
// dump commands write the bitstream, its frame lengths and information, and
// the asked number of raw pictures.
TEST_F(VxveTest, DigestAndDumpCommandsWriteWhatTheySay) {
    Sink sink;
    const u32 port = Open(sink);
    ASSERT_EQ(VXVE_EnableMD5(port, 1), 0);
    const std::string bit = (dir / "dump.h264").string();
    const std::string yuv = (dir / "dump.yuv").string();
    nexovesavebit(port, reinterpret_cast<ZepParam>(bit.c_str()));
    nexovesaveyuv(port, reinterpret_cast<ZepParam>(yuv.c_str()), 3);
    const int w = 320, h = 240;
    TVEEncParam p = Param(VE_MEDIA_H264, w, h, 500, 25, 5);
    ASSERT_EQ(VXVE_StartEncode(port, &p), 0);
    ASSERT_NO_FATAL_FAILURE(EncodePatterns(port, sink, w, h, VE_FRAME_YUY2, 8));
    ASSERT_EQ(VXVE_StopEncode(port), 0);
    nexovesavebit(port, 0);

    std::lock_guard lk(sink.cs);
    std::string lengths, info;
    for (size_t i = 0; i < sink.frames.size(); ++i) {
        u8 sha[SHA_DIGEST_LENGTH];
        SHA1(sink.frames[i].data(), sink.frames[i].size(), sha);
        char hex[2 * SHA_DIGEST_LENGTH + 1];
        for (int k = 0; k < SHA_DIGEST_LENGTH; ++k) std::snprintf(hex + 2 * k, 3, "%02x", sha[k]);
        EXPECT_EQ(sink.digests[i], hex) << i;
        lengths += std::to_string(sink.frames[i].size()) + "\n";
        info += "2 320 240\n";
    }
    std::vector<u8> all;
    for (auto& f : sink.frames) all.insert(all.end(), f.begin(), f.end());
    EXPECT_EQ(ReadFile(bit), all);
    const auto txt = ReadFile(bit + ".txt");
    EXPECT_EQ(std::string(txt.begin(), txt.end()), lengths);
    const auto inf = ReadFile(bit + ".info");
    EXPECT_EQ(std::string(inf.begin(), inf.end()), info);
    // Three YUY2 pictures as given.
    EXPECT_EQ(fs::file_size(yuv), 3u * w * h * 2);
}

// A dump whose length file cannot be made answers -1 and still writes the
// bitstream and the frame information it could open.
TEST_F(VxveTest, DumpWritesTheFilesItCouldOpen) {
    Sink sink;
    const u32 port = Open(sink);
    const std::string bit = (dir / "part.h264").string();
    fs::create_directories(bit + ".txt");  // a folder where the length file would go
    EXPECT_EQ(VXVE_SaveBit(port, bit.c_str()), -1);
    const int w = 320, h = 240;
    TVEEncParam p = Param(VE_MEDIA_H264, w, h, 500, 25, 5);
    ASSERT_EQ(VXVE_StartEncode(port, &p), 0);
    ASSERT_NO_FATAL_FAILURE(EncodePatterns(port, sink, w, h, VE_FRAME_I420, 4));
    ASSERT_EQ(VXVE_StopEncode(port), 0);
    EXPECT_EQ(VXVE_SaveBit(port, nullptr), 0);
    std::lock_guard lk(sink.cs);
    std::vector<u8> all;
    std::string info;
    for (auto& f : sink.frames) {
        all.insert(all.end(), f.begin(), f.end());
        info += "2 320 240\n";
    }
    EXPECT_EQ(ReadFile(bit), all);
    const auto inf = ReadFile(bit + ".info");
    EXPECT_EQ(std::string(inf.begin(), inf.end()), info);
}

// 72 ports open, the 73rd is refused; a closed port is handed out again,
// lowest number first; clean-up joins every thread.
TEST_F(VxveTest, SeventyTwoPortsThenRefusedAndCleanupJoins) {
    std::vector<u32> ports;
    for (int i = 0; i < 72; ++i) {
        u32 port = 999;
        ASSERT_EQ(VXVE_Create(&port), 0) << i;
        ports.push_back(port);
    }
    for (u32 i = 0; i < 72; ++i) EXPECT_EQ(ports[i], i);
    u32 port = 999;
    EXPECT_EQ(VXVE_Create(&port), VE_ERR_NO_PORT);
    EXPECT_EQ(port, 999u);
    ASSERT_EQ(VXVE_Close(40), 0);
    ASSERT_EQ(VXVE_Close(7), 0);
    ASSERT_EQ(VXVE_Create(&port), 0);
    EXPECT_EQ(port, 7u);
    ASSERT_EQ(VXVE_Create(&port), 0);
    EXPECT_EQ(port, 40u);
    EXPECT_GE(rig::ThreadCount(), threadsBefore + 72);
    VXVE_Cleanup();
    VX_OSD_Cleanup();
    EXPECT_EQ(rig::ThreadCountSettled(threadsBefore), threadsBefore);  // joined threads may stay listed a moment
    // After clean-up the slots are empty again.
    EXPECT_EQ(VXVE_ForceKeyFrame(0), VE_ERR_NULL_PORT);
}

// Calls in states that do not allow them answer 2 and change nothing;
// port numbers out of range answer 32, empty slots 37.
TEST_F(VxveTest, PortChecksAndWrongStates) {
    EXPECT_EQ(VXVE_ForceKeyFrame(72), VE_ERR_NO_PORT);
    EXPECT_EQ(VXVE_InputVideoData(500, nullptr), VE_ERR_NO_PORT);
    EXPECT_EQ(VXVE_StopEncode(3), VE_ERR_NULL_PORT);
    EXPECT_EQ(VXVE_SaveBit(3, nullptr), VE_ERR_NULL_PORT);

    Sink sink, other;
    const u32 port = Open(sink);
    EXPECT_EQ(VXVE_StopEncode(port), VE_ERR_STATE);
    EXPECT_EQ(VXVE_ResetDevice(port), VE_ERR_STATE);
    std::vector<u8> raw = MakeRaw(PatternRgb(64, 48, 0), 64, 48, VE_FRAME_I420);
    TVERawFrame f = Raw(raw, 64, 48, VE_FRAME_I420, 0);
    EXPECT_EQ(VXVE_InputVideoData(port, &f), 0);  // dropped in CREATED
    EXPECT_EQ(VXVE_StartEncode(port, nullptr), VE_ERR_NULL);
    TVEEncParam p = Param(VE_MEDIA_H264, 64, 48, 100, 25, 10);
    ASSERT_EQ(VXVE_StartEncode(port, &p), 0);
    EXPECT_EQ(VXVE_SetEncodeCallback(port, &Sink::OnFrame, &other), VE_ERR_STATE);
    EXPECT_EQ(VXVE_EnableMD5(port, 1), VE_ERR_STATE);
    EXPECT_EQ(VXVE_EnableHwAcceleration(port, 1), VE_ERR_STATE);
    EXPECT_EQ(VXVE_Close(port), VE_ERR_STATE);
    EXPECT_EQ(VXVE_StartEncode(port, &p), VE_ERR_STATE);
    EXPECT_EQ(VXVE_SetRunTimeInfoCallBack(port, &Sink::OnRunTime, &other), 0);
    EXPECT_EQ(VXVE_ResetDevice(port), 0);
    EXPECT_EQ(Feed(port, f), 0);
    ASSERT_TRUE(sink.WaitFor(1));  // the old callback stayed
    EXPECT_EQ(other.Count(), 0u);
    // An unknown frame type is refused.
    f.m_nFrameType = 105;
    EXPECT_EQ(VXVE_InputVideoData(port, &f), VE_ERR_PARAM);
    // A picture shorter than its size says is refused, not read past its end.
    f.m_nFrameType = VE_FRAME_I420;
    f.m_dwLength = 100;
    EXPECT_EQ(VXVE_InputVideoData(port, &f), VE_ERR_PARAM);
    EXPECT_EQ(VXVE_StopEncode(port), 0);
    EXPECT_EQ(VXVE_Close(port), 0);
    EXPECT_EQ(VXVE_StopEncode(port), VE_ERR_STATE);
}

// The OSD block changed again and again while pictures flow: the port's
// thread reads it while the caller queues pictures, and neither waits on
// the other for good.
TEST_F(VxveTest, OsdChangesWhilePicturesFlow) {
    Sink sink;
    const u32 port = Open(sink);
    TVEEncParam p = Param(VE_MEDIA_H264, 160, 120, 300, 25, 25);
    ASSERT_EQ(VXVE_StartEncode(port, &p), 0);
    VX_OSD_MODECONFIG osd{};
    osd.m_dwSize = sizeof osd;
    osd.m_dwMode = 1;
    osd.m_dwColor = 0xFFFFFF00;
    osd.m_dwFontSize = 12;
    osd.m_pszFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::vector<u8> raw = MakeRaw(PatternRgb(160, 120, 0), 160, 120, VE_FRAME_I420);
    for (u32 i = 0; i < 200; ++i) {
        if (i % 5 == 0) {
            osd.m_dwEnable = (i / 5) % 2;
            std::snprintf(osd.m_szText, sizeof osd.m_szText, "frame %u", i);
            ASSERT_EQ(VXVE_SetOsdParamEx(port, &osd), 0);
        }
        TVERawFrame f = Raw(raw, 160, 120, VE_FRAME_I420, i);
        ASSERT_EQ(Feed(port, f), 0) << i;
    }
    ASSERT_TRUE(sink.WaitFor(200));
    std::lock_guard lk(sink.cs);
    EXPECT_TRUE(sink.rtinfo.empty());
}

// The parameter block's limits, as VXVE_SetEncParam checks them.
TEST_F(VxveTest, ParameterLimits) {
    Sink sink;
    const u32 port = Open(sink);
    struct Case {
        const char* name;
        void (*change)(TVEEncParam&);
        int want;
    };
    const Case cases[] = {
        {"rate 0", [](TVEEncParam& p) { p.m_nFrameRate = 0; }, VE_ERR_PARAM},
        {"rate 61", [](TVEEncParam& p) { p.m_nFrameRate = 61; }, VE_ERR_PARAM},
        {"rate 60", [](TVEEncParam& p) { p.m_nFrameRate = 60; }, 0},
        {"bitrate 0", [](TVEEncParam& p) { p.m_nBitrate = 0; }, VE_ERR_PARAM},
        {"bitrate 100001", [](TVEEncParam& p) { p.m_nBitrate = 100001; }, VE_ERR_PARAM},
        {"width 4097", [](TVEEncParam& p) { p.m_nWidth = 4097; }, VE_ERR_PARAM},
        {"height 2161", [](TVEEncParam& p) { p.m_nHeight = 2161; }, VE_ERR_PARAM},
        {"4096x2160", [](TVEEncParam& p) { p.m_nWidth = 4096, p.m_nHeight = 2160; }, 0},
        {"H.264 profile 88", [](TVEEncParam& p) { p.m_nProfile = 88; }, VE_ERR_PROFILE},
        {"H.265 profile 88", [](TVEEncParam& p) { p.m_nProfile = 88, p.m_nMediaType = VE_MEDIA_H265; }, 0},
        {"H.264 profile 66", [](TVEEncParam& p) { p.m_nProfile = 66; }, 0},
    };
    for (const Case& c : cases) {
        TVEEncParam p = Param(VE_MEDIA_H264, 640, 480, 1000, 25, 25);
        c.change(p);
        EXPECT_EQ(VXVE_SetEncParam(port, p), c.want) << c.name;
    }
}

// Decodes a picture file (BMP or JPEG) with ffmpeg to top-down RGB24.
std::vector<u8> DecodeImageRgb(const fs::path& file, const fs::path& out) {
    rig::Run("ffmpeg -v error -y -i '" + file.string() + "' -f rawvideo -pix_fmt rgb24 '" + out.string() + "'");
    return ReadFile(out);
}

// Snapshots of a 1920x1080 picture: BMP files of the exact sizes, a JPEG
// that ffprobe reads at 1920x1080; all upright with their colours.
TEST_F(VxveTest, SnapshotWritesBmpAndJpeg) {
    const int w = 1920, h = 1080;
    const std::vector<u8> rgb = PatternRgb(w, h, 0);
    struct Case {
        const char* name;
        int type, kind;
        const char* file;
        uintmax_t size;  // 0: any
        double minPsnr;
    };
    const Case cases[] = {
        {"BMP 32 from RGB24", VE_FRAME_RGB24, 0, "s32.bmp", 8294454, 35},
        {"BMP 24 from ARGB32", VE_FRAME_ARGB32, 6, "s24.bmp", 6220854, 35},
        {"JPEG q100 from RGB24", VE_FRAME_RGB24, 1, "s100.jpg", 0, 33},
        {"JPEG q70 from NV12", VE_FRAME_NV12, 2, "s70.jpg", 0, 30},
        {"BMP 24 from I420 as it is", VE_FRAME_I420, 6, "i420.bmp", 6220854, 35},
    };
    for (const Case& c : cases) {
        std::vector<u8> raw = MakeRaw(rgb, w, h, c.type);
        TVERawFrame f = Raw(raw, w, h, c.type, 0);
        const fs::path file = dir / c.file;
        ASSERT_EQ(VXVE_EncodeJpeg(&f, w, h, c.kind, file.c_str()), 0) << c.name;
        if (c.size) {
            EXPECT_EQ(fs::file_size(file), c.size) << c.name;
        }
        const auto frames = ProbeFrames(file);
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0].width, w);
        EXPECT_EQ(frames[0].height, h);
        EXPECT_GT(Psnr(DecodeImageRgb(file, dir / "snap.rgb"), rgb), c.minPsnr) << c.name;
    }
}

// Scaled snapshots, a 24-bit BMP whose rows need padding, and refusals.
TEST_F(VxveTest, SnapshotScalesPadsAndRefuses) {
    const std::vector<u8> rgb = PatternRgb(640, 480, 0);
    std::vector<u8> raw = MakeRaw(rgb, 640, 480, VE_FRAME_YUY2);
    TVERawFrame f = Raw(raw, 640, 480, VE_FRAME_YUY2, 0);
    // 318 x 3 bytes is no whole number of 32-bit words.
    const fs::path bmp = dir / "pad.bmp";
    ASSERT_EQ(VXVE_EncodeJpeg(&f, 318, 240, 6, bmp.c_str()), 0);
    EXPECT_EQ(fs::file_size(bmp), 54u + 956u * 240u);
    EXPECT_GT(Psnr(DecodeImageRgb(bmp, dir / "pad.rgb"), PatternRgb(318, 240, 0)), 30.0);
    const fs::path jpg = dir / "small.jpg";
    ASSERT_EQ(VXVE_EncodeJpeg(&f, 320, 240, 3, jpg.c_str()), 0);
    EXPECT_GT(Psnr(DecodeImageRgb(jpg, dir / "small.rgb"), PatternRgb(320, 240, 0)), 28.0);

    const fs::path none = dir / "none.jpg";
    EXPECT_EQ(VXVE_EncodeJpeg(&f, 320, 240, 7, none.c_str()), VE_ERR_PARAM);  // unknown kind
    EXPECT_EQ(VXVE_EncodeJpeg(&f, 0, 240, 1, none.c_str()), VE_ERR_PARAM);
    EXPECT_EQ(VXVE_EncodeJpeg(&f, 320, 240, 1, nullptr), VE_ERR_PARAM);
    f.m_dwLength = 1000;  // shorter than a 640x480 YUY2 picture
    EXPECT_EQ(VXVE_EncodeJpeg(&f, 320, 240, 1, none.c_str()), VE_ERR_PARAM);
    EXPECT_FALSE(fs::exists(none));
    f.m_dwLength = static_cast<u32>(raw.size());
    EXPECT_EQ(VXVE_EncodeJpeg(&f, 320, 240, 0, (dir / "no" / "such.bmp").c_str()), 13);
}

// Hardware wished on a machine without an Intel adapter: the port logs the
// fall-back to the software encoder and still produces H.264.
TEST_F(VxveTest, HardwareWishFallsBackToSoftware) {
    Sink sink;
    const u32 port = Open(sink);
    ASSERT_EQ(VXVE_EnableHwAcceleration(port, 1), 0);
    NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_ERROR | NEXO_LOG_WARN, nullptr, 0, 0);
    ::testing::internal::CaptureStdout();
    TVEEncParam p = Param(VE_MEDIA_H264, 320, 240, 500, 25, 10);
    const int started = VXVE_StartEncode(port, &p);
    const std::string log = ::testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    ASSERT_EQ(started, 0);
    EXPECT_NE(log.find("<CVEStream::EncodeInit> create encode type 1, fail 1106"), std::string::npos) << log;
    EXPECT_NE(log.find("<CVEStream::EncodeInit> recreate soft encode,ret:0"), std::string::npos) << log;
    for (u32 i = 0; i < 20; ++i) {
        std::vector<u8> raw = MakeRaw(PatternRgb(320, 240, static_cast<int>(i)), 320, 240, VE_FRAME_NV12);
        TVERawFrame f = Raw(raw, 320, 240, VE_FRAME_NV12, i);
        ASSERT_EQ(Feed(port, f), 0);
    }
    ASSERT_TRUE(sink.WaitFor(20));
    const fs::path file = dir / "hw.h264";
    WriteFile(file, sink.Joined());
    EXPECT_EQ(ProbeCodec(file), "h264");
    EXPECT_EQ(ProbeFrames(file).size(), 20u);
}

}  // namespace
