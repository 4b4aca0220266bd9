// libnexovideocap.so as a host uses it, against the rig's Xvfb: a channel
// grabs a window with a known pattern, encodes it through its encoder ports,
// blends an OSD picture and takes snapshots; the saved frames are read back
// with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "vxcap/vxvideocap.h"

// libx265 3.5 keeps one parameter block of every encoder it opens (its
// "latest parameters") after the encoder is closed; that is x265's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

constexpr int kWinX = 96, kWinY = 64, kWinW = 480, kWinH = 360;
constexpr int kW = 320, kH = 240;

using Bytes = std::vector<u8>;

// Encoded frames of every port, in order.
struct EncSink {
    std::mutex m;  // guards everything below
    std::condition_variable cv;
    std::map<u32, Bytes> stream;            // by port: the frames one after another
    std::map<u32, std::vector<u32>> kinds;  // by port: kind of each frame
    std::map<u32, std::pair<int, int>> size;

    static void Cb(TVEEncFrame* f, TVEMD5Info*, void* ctx) {
        auto* s = static_cast<EncSink*>(ctx);
        std::lock_guard<std::mutex> g(s->m);
        Bytes& b = s->stream[f->m_dwPort];
        b.insert(b.end(), f->m_pData, f->m_pData + f->m_dwLength);
        s->kinds[f->m_dwPort].push_back(f->m_dwFrameKind);
        s->size[f->m_dwPort] = {f->m_wWidth, f->m_wHeight};
        s->cv.notify_all();
    }
    size_t Frames() {
        size_t n = 0;
        for (auto& [port, k] : kinds) n = std::max(n, k.size());
        return n;
    }
    bool WaitFrames(size_t n, size_t nPorts = 1) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] {
            if (kinds.size() < nPorts) return false;
            for (auto& [port, k] : kinds)
                if (k.size() < n) return false;
            return true;
        });
    }
};

void Put32(Bytes& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// A 24-bit BMP file image of one colour.
Bytes SolidBmp(int w, int h, u8 r, u8 g, u8 bl) {
    const size_t stride = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
    Bytes b(54 + stride * h, 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, static_cast<u32>(b.size()));
    Put32(b, 10, 54);
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<u32>(w));
    Put32(b, 22, static_cast<u32>(h));
    b[26] = 1;
    b[28] = 24;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            u8* p = b.data() + 54 + y * stride + x * 3;
            p[0] = bl;
            p[1] = g;
            p[2] = r;
        }
    return b;
}

void WriteFile(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// Decoded pictures of an H.264 file as BGR, w x h each.
std::vector<Bytes> Decode(const std::string& file, int w, int h) {
    const std::string raw = file + ".bgr";
    rig::Run("ffmpeg -nostdin -v error -y -i '" + file + "' -f rawvideo -pix_fmt bgr24 '" + raw + "'");
    Bytes all = rig::ReadFile(raw);
    std::vector<Bytes> out;
    const size_t one = static_cast<size_t>(w) * h * 3;
    for (size_t at = 0; at + one <= all.size(); at += one) out.emplace_back(all.begin() + at, all.begin() + at + one);
    return out;
}

// PSNR of a decoded BGR picture of the crop at (sx, sy) against the pattern
// (upside down with bFlip).
double PatternPsnr(const Bytes& bgr, int w, int h, int sx, int sy, bool bFlip = false) {
    double se = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const rig::Bgr p = rig::Pattern(sx + x, sy + (bFlip ? h - 1 - y : y));
            const u8* d = bgr.data() + (static_cast<size_t>(y) * w + x) * 3;
            se += std::pow(d[0] - p.b, 2) + std::pow(d[1] - p.g, 2) + std::pow(d[2] - p.r, 2);
        }
    const double mse = se / (static_cast<double>(w) * h * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) v.push_back(l);
    return v;
}

VideoCodecInfo H264(int stream, int w, int h, int keyInterval) {
    VideoCodecInfo c{};
    c.m_nStream = stream;
    c.m_nCodec = 2;
    c.m_nFrameRate = 25;
    c.m_nBitrate = 2000;
    c.m_nWidth = w;
    c.m_nHeight = h;
    c.m_nQP = 30;
    c.m_nKeyInterval = keyInterval;
    c.m_nProfile = 66;
    c.m_nFlags = 128;
    return c;
}

// Stops a channel's streams and desktop when a test ends, also on a failed
// assertion: the encoder must not call into a sink that is gone.
struct ChannelGuard {
    int ch;
    ~ChannelGuard() {
        for (int s : {0, 1}) {
            VideoCodecInfo c{};
            c.m_nStream = s;
            CaptureVXV_StopCodecExt(ch, &c);
        }
        CaptureVXV_StopDesktop(ch);
    }
};

class LibTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string disp = rig::Var("DISPLAY");
        if (disp.empty()) return;
        ::setenv("DISPLAY", disp.c_str(), 1);
        s_d = std::make_unique<rig::XDisplay>();
        s_win = s_d->PatternWindow(kWinX, kWinY, kWinW, kWinH);
        ASSERT_EQ(CaptureVXV_Startup(), 1);
        if (std::getenv("VXCAP_TEST_LOG")) CaptureVXV_SetLogConfig(2, 15, "", 0);
        s_dir = rig::MakeTempDir("vxcap");
    }
    static void TearDownTestSuite() {
        if (!s_d) return;
        CaptureVXV_Cleanup();
        s_d->Destroy(s_win);
        s_d.reset();
        rig::Run("rm -rf '" + s_dir + "'");
    }
    void SetUp() override {
        if (!s_d) GTEST_SKIP() << "no test display";
    }

    // Desktop capture of a kW x kH crop of the pattern window at 25 fps.
    static int StartCrop(int ch, TVXRect* src) {
        *src = TVXRect{kWinX + 40, kWinY + 24, kW, kH};
        TVXDesktopParam in{src, nullptr, 5, 25, 0}, out{};
        return CaptureVXV_StartDesktop(ch, &in, &out);
    }

    // A crop of the pattern for stream 0 of a channel, its frames to the
    // sink; the stream is not started yet.
    static void PrepareEncodedCrop(int ch, int keyInterval, TVXRect* src, VideoCodecInfo* c, EncSink* sink) {
        ASSERT_EQ(StartCrop(ch, src), 1);
        *c = H264(0, kW, kH, keyInterval);
        ASSERT_EQ(CaptureVXV_InitCodecExt(ch, c), 1);
        ASSERT_EQ(CaptureVXV_SetEncodeCallbackExt(ch, &EncSink::Cb, sink), 1);
    }

    static std::unique_ptr<rig::XDisplay> s_d;
    static xcb_window_t s_win;
    static std::string s_dir;
};
std::unique_ptr<rig::XDisplay> LibTest::s_d;
xcb_window_t LibTest::s_win = 0;
std::string LibTest::s_dir;

// A host that ends without calling CaptureVXV_Cleanup while a channel
// captures, encodes and blends an OSD region: at exit the channels give back
// their regions and OSD port while the OSD table still stands, and nothing
// of the library runs on into freed memory.
TEST(LibUnload, ExitWithoutCleanupWhileAChannelEncodesWithOsd) {
    const std::string disp = rig::Var("DISPLAY");
    if (disp.empty()) GTEST_SKIP() << "no test display";
    rig::Child child;
    ASSERT_TRUE(child.Fork({}, [&] {
        ::setenv("DISPLAY", disp.c_str(), 1);
        rig::XDisplay d;
        const xcb_window_t win = d.PatternWindow(kWinX, kWinY, kWinW, kWinH);
        if (CaptureVXV_Startup() != 1) return 2;
        TVXRect src{kWinX + 40, kWinY + 24, kW, kH};
        TVXDesktopParam in{&src, nullptr, 5, 25, 0}, out{};
        if (CaptureVXV_StartDesktop(0, &in, &out) != 1) return 3;
        VideoCodecInfo c = H264(0, kW, kH, 25);
        EncSink sink;
        if (CaptureVXV_InitCodecExt(0, &c) != 1 || CaptureVXV_SetEncodeCallbackExt(0, &EncSink::Cb, &sink) != 1 ||
            CaptureVXV_StartCodecExt(0, &c) != 1)
            return 4;
        if (!sink.WaitFrames(5)) return 5;
        const Bytes bmp = SolidBmp(32, 16, 0, 255, 0);
        if (CaptureVXV_OsdCreateRegionExt(0, 0, nullptr, bmp.data(), static_cast<int>(bmp.size()), 8, 8) < 0) return 6;
        if (!sink.WaitFrames(10)) return 7;
        (void)win;
        std::exit(0);
    }));
    EXPECT_EQ(child.Wait(60000), 0);
}

TEST_F(LibTest, CallsWithoutASourceOrWithBadArgumentsAnswerFailure) {
    TVXRect src{0, 0, 64, 64};
    TVXDesktopParam in{&src, &src, 5, 25, 0}, out{};
    EXPECT_EQ(CaptureVXV_StartDesktop(6, &in, &out), 0);
    EXPECT_EQ(CaptureVXV_StartDesktop(-1, &in, &out), 0);
    EXPECT_EQ(CaptureVXV_StartDesktop(0, nullptr, &out), 0);
    in.m_nMode = 4;  // no grabber for it: refused rather than started with no frames
    EXPECT_EQ(CaptureVXV_StartDesktop(4, &in, &out), 0);
    // No cameras on this machine: every camera call answers failure.
    EXPECT_LT(CaptureVXV_GetNumberOfCaptureDevices(), 0);
    std::vector<char> name(1024), path(1024);
    TVXCaptureDevInfo info{};
    info.m_pszName = name.data();
    info.m_pszPath = path.data();
    EXPECT_EQ(CaptureVXV_GetCaptureInfo(0, &info), 0);
    TVXCameraParam cam{640, 480, 25, 0, 0, 2};
    EXPECT_EQ(CaptureVXV_StartCapture(4, &cam), 0);
    // No preview without the player ports.
    EXPECT_EQ(CaptureVXV_SetCameraView(4, 0), 0);
    EXPECT_EQ(CaptureVXV_SetCameraView(4, 0x123), 0);
    // Stopping what never ran succeeds.
    EXPECT_EQ(CaptureVXV_StopDesktop(4), 1);
    EXPECT_EQ(CaptureVXV_StopCapture(4), 1);
    // OSD before any frame, and an update of a region never created.
    const Bytes bmp = SolidBmp(16, 16, 0, 255, 0);
    EXPECT_EQ(CaptureVXV_OsdCreateRegionExt(4, 0, nullptr, bmp.data(), static_cast<int>(bmp.size()), 0, 0), -2);
    EXPECT_EQ(CaptureVXV_OsdUpdateRegionExt(4, 0, 0, nullptr, bmp.data(), static_cast<int>(bmp.size()), 0, 0), 0);
    EXPECT_EQ(CaptureVXV_TakePictureExt(4, s_dir.c_str(), 64, 64, 0, 0, 0), nullptr);
    EXPECT_EQ(CaptureVXV_Startup(), 1) << "a second start-up is answered 1";
}

TEST_F(LibTest, EncodedCropMatchesThePatternAndCarriesOsdAndSnapshots) {
    EncSink sink;
    ChannelGuard guard{0};
    TVXRect src{};
    ASSERT_EQ(StartCrop(0, &src), 1);
    VideoCodecInfo c = H264(0, kW, kH, 10);
    ASSERT_EQ(CaptureVXV_InitCodecExt(0, &c), 1);
    ASSERT_EQ(CaptureVXV_EnableHwAcceleration(0, 0, 0), 1);
    ASSERT_EQ(CaptureVXV_SetEncodeCallbackExt(0, &EncSink::Cb, &sink), 1);
    ASSERT_EQ(CaptureVXV_StartCodecExt(0, &c), 1);
    EXPECT_EQ(CaptureVXV_StartCodecExt(0, &c), 1) << "a second start is answered 1";
    EXPECT_EQ(CaptureVXV_EnableHwAcceleration(0, 0, 1), 0) << "no change while the encoder runs";
    ASSERT_TRUE(sink.WaitFrames(30));

    // An OSD picture: a memory image longer than the channel's buffer is
    // refused; a green square shows in the pictures that follow.
    const Bytes huge(8294500 + 1, 0);
    EXPECT_EQ(CaptureVXV_OsdCreateRegionExt(0, 0, nullptr, huge.data(), static_cast<int>(huge.size()), 0, 0), -1);
    constexpr int kOsdX = 48, kOsdY = 32, kOsdW = 64, kOsdH = 48;
    const std::string bmpPath = s_dir + "/green.bmp";
    WriteFile(bmpPath, SolidBmp(kOsdW, kOsdH, 0, 255, 0));
    const int region = CaptureVXV_OsdCreateRegionExt(0, 1, bmpPath.c_str(), nullptr, 0, kOsdX, kOsdY);
    ASSERT_GE(region, 0);
    ASSERT_LE(region, 9);
    const size_t osdFrom = [&] {
        std::lock_guard<std::mutex> g(sink.m);
        return sink.Frames();
    }();

    const char* bmp = CaptureVXV_TakePictureExt(0, s_dir.c_str(), 160, 120, 0, 0, 0);
    ASSERT_NE(bmp, nullptr);
    const std::string bmpSnap = bmp;
    EXPECT_EQ(bmpSnap.substr(bmpSnap.size() - 4), ".bmp");
    const char* jpg = CaptureVXV_TakePictureExt(0, s_dir.c_str(), kW, kH, 1, 0, 0);
    ASSERT_NE(jpg, nullptr);
    const std::string jpgSnap = jpg;

    ASSERT_TRUE(sink.WaitFrames(osdFrom + 20));
    ASSERT_EQ(CaptureVXV_StopCodecExt(0, &c), 1);
    EXPECT_EQ(CaptureVXV_StopCodecExt(0, &c), 1) << "stopping a stopped stream succeeds";
    ASSERT_EQ(CaptureVXV_StopDesktop(0), 1);
    EXPECT_EQ(CaptureVXV_OsdDestroyRegionExt(0, region), 1);

    std::lock_guard<std::mutex> g(sink.m);
    ASSERT_EQ(sink.stream.size(), 1u);
    const u32 port = sink.stream.begin()->first;
    const std::string file = s_dir + "/ch0.h264";
    WriteFile(file, sink.stream[port]);
    EXPECT_EQ(rig::Run("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                       file + "'"),
              "h264,320,240\n");
    // Key frames every 10 frames, before the OSD came.
    const auto types = Lines(rig::Run(
        "ffprobe -v error -select_streams v -show_entries frame=pict_type -of default=nw=1:nk=1 '" + file + "'"));
    ASSERT_GE(types.size(), 30u);
    for (size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(types[i] == "I", i % 10 == 0) << "frame " << i << " is " << types[i];
        EXPECT_EQ(sink.kinds[port][i] == 3, i % 10 == 0) << "kind of frame " << i;
    }
    const auto pics = Decode(file, kW, kH);
    ASSERT_GE(pics.size(), osdFrom + 10);
    const double psnr = PatternPsnr(pics[5], kW, kH, src.x, src.y);
    const double flipped = PatternPsnr(pics[5], kW, kH, src.x, src.y, true);
    EXPECT_GT(psnr, 25.0) << "decoded frame against the grabbed pattern";
    EXPECT_GT(psnr, flipped + 10) << "the picture is upside down";
    // The OSD square in the last picture: green inside, the pattern beside it.
    const Bytes& last = pics.back();
    const u8* in = last.data() + (static_cast<size_t>(kOsdY + kOsdH / 2) * kW + kOsdX + kOsdW / 2) * 3;
    EXPECT_LT(in[0], 40);
    EXPECT_GT(in[1], 200);
    EXPECT_LT(in[2], 40);
    const u8* out = last.data() + (static_cast<size_t>(kOsdY + kOsdH / 2) * kW + kOsdX + kOsdW + 16) * 3;
    const rig::Bgr p = rig::Pattern(src.x + kOsdX + kOsdW + 16, src.y + kOsdY + kOsdH / 2);
    EXPECT_NEAR(out[1], p.g, 24);

    // The snapshots decode at the asked size.
    EXPECT_EQ(rig::Run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + bmpSnap + "'"),
              "bmp,160,120\n");
    EXPECT_EQ(jpgSnap.substr(jpgSnap.size() - 4), ".jpg");
    EXPECT_NE(jpgSnap, bmpSnap) << "each snapshot has its own name";
    EXPECT_EQ(rig::Run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + jpgSnap + "'"),
              "mjpeg,320,240\n");
}

// The number in a snapshot's file name.
int SnapNumber(const std::string& path) {
    const size_t slash = path.rfind('/');
    return std::stoi(path.substr(slash + 1));
}

// The source shrinks under a channel with an OSD region: the region follows
// the new size and keeps showing. A snapshot that cannot be written uses up
// no number.
TEST_F(LibTest, OsdFollowsTheSourceSizeAndAFailedSnapshotKeepsItsNumber) {
    EncSink sink;
    ChannelGuard guard{5};
    TVXRect src{};
    VideoCodecInfo c{};
    ASSERT_NO_FATAL_FAILURE(PrepareEncodedCrop(5, 25, &src, &c, &sink));
    ASSERT_EQ(CaptureVXV_StartCodecExt(5, &c), 1);
    ASSERT_TRUE(sink.WaitFrames(5));
    constexpr int kOsdX = 48, kOsdY = 32, kOsdW = 64, kOsdH = 48;
    const Bytes green = SolidBmp(kOsdW, kOsdH, 0, 255, 0);
    const int region =
        CaptureVXV_OsdCreateRegionExt(5, 0, nullptr, green.data(), static_cast<int>(green.size()), kOsdX, kOsdY);
    ASSERT_GE(region, 0);

    const char* first = CaptureVXV_TakePictureExt(5, s_dir.c_str(), 64, 48, 0, 0, 0);
    ASSERT_NE(first, nullptr);
    const int n = SnapNumber(first);
    const std::string missing = s_dir + "/no/such/folder";
    EXPECT_EQ(CaptureVXV_TakePictureExt(5, missing.c_str(), 64, 48, 0, 0, 0), nullptr);
    const char* next = CaptureVXV_TakePictureExt(5, s_dir.c_str(), 64, 48, 0, 0, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(SnapNumber(next), n + 1) << next;

    // Half the size: the encoder scales it up to its own size again.
    ASSERT_EQ(CaptureVXV_StopDesktop(5), 1);
    TVXRect half{src.x, src.y, kW / 2, kH / 2};
    TVXDesktopParam in{&half, nullptr, 5, 25, 0}, out{};
    ASSERT_EQ(CaptureVXV_StartDesktop(5, &in, &out), 1);
    const size_t from = [&] {
        std::lock_guard<std::mutex> g(sink.m);
        return sink.Frames();
    }();
    ASSERT_TRUE(sink.WaitFrames(from + 15));
    ASSERT_EQ(CaptureVXV_StopCodecExt(5, &c), 1);
    ASSERT_EQ(CaptureVXV_StopDesktop(5), 1);
    EXPECT_EQ(CaptureVXV_OsdDestroyRegionExt(5, region), 1);

    std::lock_guard<std::mutex> g(sink.m);
    const std::string file = s_dir + "/ch5.h264";
    WriteFile(file, sink.stream.begin()->second);
    const auto pics = Decode(file, kW, kH);
    ASSERT_GE(pics.size(), from + 10);
    // The square's middle, twice its place in the half-size source.
    const Bytes& last = pics.back();
    const u8* in2 = last.data() + (static_cast<size_t>(2 * (kOsdY + kOsdH / 2)) * kW + 2 * (kOsdX + kOsdW / 2)) * 3;
    EXPECT_LT(in2[0], 40);
    EXPECT_GT(in2[1], 200);
    EXPECT_LT(in2[2], 40);
    // Beside it, the pattern of the smaller crop.
    const int bx = kOsdX + kOsdW + 8, by = kOsdY + kOsdH / 2;
    const u8* out2 = last.data() + (static_cast<size_t>(2 * by) * kW + 2 * bx) * 3;
    EXPECT_NEAR(out2[1], rig::Pattern(src.x + bx, src.y + by).g, 32);
}

TEST_F(LibTest, TwoStreamsBothReachTheCallback) {
    EncSink sink;
    ChannelGuard guard{1};
    TVXRect src{};
    ASSERT_EQ(StartCrop(1, &src), 1);
    VideoCodecInfo c0 = H264(0, kW, kH, 25), c1 = H264(1, kW, kH, 25);
    ASSERT_EQ(CaptureVXV_InitCodecExt(1, &c0), 1);
    // The callback is set while only stream 0 has a port: stream 1 gets it too.
    ASSERT_EQ(CaptureVXV_SetEncodeCallbackExt(1, &EncSink::Cb, &sink), 1);
    ASSERT_EQ(CaptureVXV_InitCodecExt(1, &c1), 1);
    c1.m_nCodec = 5;  // anything but 2 is H.265
    ASSERT_EQ(CaptureVXV_StartCodecExt(1, &c0), 1);
    ASSERT_EQ(CaptureVXV_StartCodecExt(1, &c1), 1);
    EXPECT_EQ(c1.m_nCodec, 3);
    VideoCodecInfo got{};
    got.m_nStream = 1;
    ASSERT_EQ(CaptureVXV_GetCodecInfo(1, &got), 1);
    EXPECT_EQ(got.m_nCodec, 3);
    EXPECT_TRUE(sink.WaitFrames(10, 2)) << "frames of both streams";
    CaptureVXV_StopCodecExt(1, &c0);
    CaptureVXV_StopCodecExt(1, &c1);
    EXPECT_EQ(CaptureVXV_StopDesktop(1), 1);
    std::lock_guard<std::mutex> g(sink.m);
    ASSERT_EQ(sink.stream.size(), 2u);
    int codecs[2] = {};
    int i = 0;
    for (auto& [port, bytes] : sink.stream) {
        const std::string file = s_dir + "/two" + std::to_string(port) + ".es";
        WriteFile(file, bytes);
        const std::string name =
            rig::Run("ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 '" + file + "'");
        codecs[i++] = name == "h264\n" ? 264 : name == "hevc\n" ? 265 : 0;
    }
    EXPECT_EQ(codecs[0] + codecs[1], 264 + 265);
}

// A port that refuses the callback (its stream already runs) does not keep
// the others from taking it; the answer says that not all took it.
TEST_F(LibTest, CallbackReachesEveryPortThatTakesItAndTheAnswerTellsOfARefusal) {
    EncSink sink;
    ChannelGuard guard{1};
    TVXRect src{};
    ASSERT_EQ(StartCrop(1, &src), 1);
    VideoCodecInfo c0 = H264(0, kW, kH, 25), c1 = H264(1, kW, kH, 25);
    ASSERT_EQ(CaptureVXV_InitCodecExt(1, &c0), 1);
    ASSERT_EQ(CaptureVXV_StartCodecExt(1, &c0), 1);  // stream 0 runs: its port refuses
    ASSERT_EQ(CaptureVXV_InitCodecExt(1, &c1), 1);
    EXPECT_EQ(CaptureVXV_SetEncodeCallbackExt(1, &EncSink::Cb, &sink), 0);
    ASSERT_EQ(CaptureVXV_StartCodecExt(1, &c1), 1);
    EXPECT_TRUE(sink.WaitFrames(5)) << "stream 1 runs without the callback";
    CaptureVXV_StopCodecExt(1, &c0);
    CaptureVXV_StopCodecExt(1, &c1);
    EXPECT_EQ(CaptureVXV_StopDesktop(1), 1);
    std::lock_guard<std::mutex> g(sink.m);
    EXPECT_EQ(sink.stream.size(), 1u) << "only stream 1's port has the callback";
}

TEST_F(LibTest, ParameterChangesKeyFramesAndTheirRefusalsBeforeAStart) {
    EncSink sink;
    ChannelGuard guard{3};
    TVXRect src{};
    VideoCodecInfo c{};
    ASSERT_NO_FATAL_FAILURE(PrepareEncodedCrop(3, 250, &src, &c, &sink));
    EXPECT_EQ(CaptureVXV_ForceKeyFrameExt(3, &c), 0) << "not started";
    EXPECT_EQ(CaptureVXV_SetCodecParametersExt(3, &c), 0) << "not started";
    ASSERT_EQ(CaptureVXV_StartCodecExt(3, &c), 1);
    ASSERT_TRUE(sink.WaitFrames(5));
    auto count = [&] {
        std::lock_guard<std::mutex> g(sink.m);
        return sink.Frames();
    };
    // Same size: the running encoder takes the new bitrate.
    c.m_nBitrate = 1000;
    ASSERT_EQ(CaptureVXV_SetCodecParametersExt(3, &c), 1);
    const size_t n0 = count();
    ASSERT_TRUE(sink.WaitFrames(n0 + 5));
    // A key frame on request, long before the interval.
    ASSERT_EQ(CaptureVXV_ForceKeyFrameExt(3, &c), 1);
    const size_t n1 = count();
    ASSERT_TRUE(sink.WaitFrames(n1 + 5));
    // Another size: the encoder is restarted with it.
    VideoCodecInfo half = c;
    half.m_nWidth = kW / 2;
    half.m_nHeight = kH / 2;
    ASSERT_EQ(CaptureVXV_SetCodecParametersExt(3, &half), 1);
    const size_t n2 = count();
    ASSERT_TRUE(sink.WaitFrames(n2 + 5));
    VideoCodecInfo got{};
    ASSERT_EQ(CaptureVXV_GetCodecInfo(3, &got), 1);
    EXPECT_EQ(got.m_nWidth, kW / 2);
    EXPECT_EQ(got.m_nBitrate, 1000);
    std::lock_guard<std::mutex> g(sink.m);
    const auto& kinds = sink.kinds.begin()->second;
    size_t keys = 0;
    for (size_t i = 1; i < n2 && i < kinds.size(); ++i) keys += kinds[i] == 3;
    EXPECT_GE(keys, 1u) << "the forced key frame";
    EXPECT_EQ(sink.size.begin()->second, std::make_pair(kW / 2, kH / 2));
}

TEST_F(LibTest, CleanupLeavesNoPortNumbersBehind) {
    EncSink sink;
    ChannelGuard guard{2};
    // A fresh encoder module: channel 2 gets its first port.
    ASSERT_EQ(CaptureVXV_Cleanup(), 1);
    ASSERT_EQ(CaptureVXV_Startup(), 1);
    TVXRect src{};
    ASSERT_EQ(StartCrop(2, &src), 1);
    VideoCodecInfo c = H264(0, kW, kH, 25);
    ASSERT_EQ(CaptureVXV_InitCodecExt(2, &c), 1);
    ASSERT_EQ(CaptureVXV_StartCodecExt(2, &c), 1);
    ASSERT_EQ(CaptureVXV_Cleanup(), 1);
    EXPECT_EQ(CaptureVXV_Cleanup(), 0) << "not started";
    ASSERT_EQ(CaptureVXV_Startup(), 1);
    // Channel 3 takes the first free port again; channel 2 must not reach it.
    VideoCodecInfo c3 = H264(0, kW, kH, 25);
    ASSERT_EQ(CaptureVXV_InitCodecExt(3, &c3), 1);
    EXPECT_EQ(CaptureVXV_StartCodecExt(2, &c), 0);
    EXPECT_EQ(CaptureVXV_SetEncodeCallbackExt(2, &EncSink::Cb, &sink), 1) << "no port: nothing to register";
    EXPECT_EQ(CaptureVXV_StopDesktop(2), 1);
    // A fresh start on the channel works.
    ASSERT_EQ(StartCrop(2, &src), 1);
    ASSERT_EQ(CaptureVXV_InitCodecExt(2, &c), 1);
    ASSERT_EQ(CaptureVXV_SetEncodeCallbackExt(2, &EncSink::Cb, &sink), 1);
    ASSERT_EQ(CaptureVXV_StartCodecExt(2, &c), 1);
    EXPECT_TRUE(sink.WaitFrames(5));
    CaptureVXV_StopCodecExt(2, &c);
    EXPECT_EQ(CaptureVXV_StopDesktop(2), 1);
}

}  // namespace
