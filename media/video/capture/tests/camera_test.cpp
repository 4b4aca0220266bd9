// Cameras through the real V4L2 code with the test camera in place of the
// kernel: enumeration, capability listing and choice, frame delivery, and
// the push worker's camera sequence into the encoder.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "testcam.h"
#include "testing/rigenv.h"
#include "vcstreammgr.h"
#include "vxcap/vxvideocap.h"
#include "vxplay/vxvideoplay.h"

namespace fs = std::filesystem;
using testcam::TNodeConf;
using testcam::TSize;

namespace {

// Frames the channel callback saw.
struct FrameSink {
    std::mutex m;  // guards everything below
    std::condition_variable cv;
    std::vector<TVERawFrame> frames;
    std::vector<std::vector<u8>> data;  // of the first kKeep frames
    static constexpr size_t kKeep = 4;

    static void Cb(TVERawFrame* f, void* ctx) {
        auto* s = static_cast<FrameSink*>(ctx);
        std::lock_guard<std::mutex> g(s->m);
        s->frames.push_back(*f);
        if (s->data.size() < kKeep) s->data.emplace_back(f->m_pData, f->m_pData + f->m_dwLength);
        s->cv.notify_all();
    }
    bool Wait(size_t n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return frames.size() >= n; });
    }
};

double Psnr(const std::vector<u8>& a, const std::vector<u8>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(a.size())));
}

class CameraTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = rig::MakeTempDir("vxcam");
        if (std::getenv("VXCAP_TEST_LOG")) CaptureVXV_SetLogConfig(2, 15, "", 0);
        ASSERT_EQ(CaptureVXV_Startup(), 1);
    }
    static void TearDownTestSuite() {
        CaptureVXV_Cleanup();
        plat::V4l2SetFolder("");
        fs::remove_all(s_dir);
    }
    void TearDown() override {
        for (int ch = 0; ch < VXCAP_CHANNELS; ++ch) CaptureVXV_StopCapture(ch);
        m_installed.reset();
    }

    // Frames of a format, made once per suite.
    // Extension ".mjpeg" makes JPEG pictures, any other raw frames.
    static std::string Frames(const std::string& pixFmt, int w, int h, int n = 3, const char* ext = nullptr) {
        if (!ext) ext = pixFmt.rfind("yuvj", 0) == 0 ? ".mjpeg" : ".raw";
        const std::string f = s_dir + "/" + pixFmt + "_" + std::to_string(w) + "x" + std::to_string(h) + "_" +
                              std::to_string(n) + ext;
        if (!fs::exists(f)) {
            EXPECT_TRUE(testcam::MakeFrames(f, pixFmt, w, h, n)) << f;
        }
        return f;
    }

    // A device folder with the nodes "video<i>" of the configurations and
    // their by-id links; the test cameras installed behind them.
    void Install(std::vector<TNodeConf> nodes, const std::string& folder = "") {
        m_folder = folder.empty() ? s_dir + "/dev" + std::to_string(++s_nFolder) : folder;
        fs::create_directories(m_folder + "/v4l/by-id");
        for (size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].node = m_folder + "/video" + std::to_string(i * 2);
            std::ofstream(nodes[i].node).put('\n');
            fs::create_symlink("../../video" + std::to_string(i * 2),
                               m_folder + "/v4l/by-id/usb-Test-" + std::to_string(i) + "-video-index0");
        }
        m_nodes = nodes;
        m_installed.reset();
        m_installed = std::make_unique<testcam::CInstalled>(nodes);
        ASSERT_TRUE(m_installed->Ok());
        plat::V4l2SetFolder(m_folder);
    }
    std::string ById(int i) const { return m_folder + "/v4l/by-id/usb-Test-" + std::to_string(i) + "-video-index0"; }
    testcam::TStats Stats(int i) const { return m_installed->Cams().Stats(m_nodes[static_cast<size_t>(i)].node); }

    // The camera alone installed, started at 160x120 and 30 fps through
    // channel 0 until the sink has n frames, then stopped.
    void CaptureAtLeast(const TNodeConf& c, size_t n, FrameSink* pSink) {
        Install({c});
        ASSERT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), 1);
        CVCStreamMgr::Instance().SetCallback(0, &FrameSink::Cb, pSink);
        TVXCameraParam want{160, 120, 30, 0, 0, 1};
        ASSERT_EQ(CVCStreamMgr::Instance().StartCamera(0, &want), 0);
        ASSERT_TRUE(pSink->Wait(n));
        CVCStreamMgr::Instance().StopCamera(0);
    }

    static TNodeConf Cam(const std::string& card, std::vector<TSize> sizes) {
        TNodeConf c;
        c.card = card;
        c.sizes = std::move(sizes);
        return c;
    }

    static std::string s_dir;
    static int s_nFolder;
    std::string m_folder;
    std::vector<TNodeConf> m_nodes;
    std::unique_ptr<testcam::CInstalled> m_installed;
};
std::string CameraTest::s_dir;
int CameraTest::s_nFolder = 0;

struct DevInfo {
    std::vector<char> name = std::vector<char>(1024, 0), path = std::vector<char>(1024, 0);
    TVXCaptureDevInfo info{};
    DevInfo() {
        info.m_pszName = name.data();
        info.m_pszPath = path.data();
    }
};

TEST_F(CameraTest, NoCaptureNodeAnswersMinusOne) {
    // A folder without nodes, and one with only a metadata node.
    plat::V4l2SetFolder(s_dir + "/empty");
    fs::create_directories(s_dir + "/empty");
    EXPECT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), -1);
    plat::V4l2SetFolder(s_dir + "/missing");
    EXPECT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), -1);
    TNodeConf meta = Cam("Meta", {TSize{V4L2_PIX_FMT_YUYV, 64, 48, {{1, 30}}, Frames("yuyv422", 64, 48)}});
    meta.metadata = true;
    Install({meta});
    EXPECT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), -1);
    DevInfo d;
    EXPECT_EQ(CaptureVXV_GetCaptureInfo(0, &d.info), 0);
    TVXCameraParam p{64, 48, 30, 0, 0, 1};
    EXPECT_EQ(CaptureVXV_StartCapture(0, &p), 0);
}

TEST_F(CameraTest, TwoCamerasOfOneNameAreToldApartByPath) {
    const std::string mj = Frames("yuvj422p", 320, 240), yu = Frames("yuyv422", 160, 120);
    TNodeConf a = Cam("USB Camera", {TSize{V4L2_PIX_FMT_MJPEG, 320, 240, {{1, 30}, {1, 15}}, mj},
                                     TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 15}}, yu}});
    TNodeConf b = Cam("USB Camera", {TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 30}}, yu}});
    // An unknown format between known ones is skipped, not counted.
    TNodeConf c = Cam("Другая камера", {TSize{V4L2_PIX_FMT_NV12, 64, 48, {{1, 30}}, yu},
                                       TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 10}}, yu}});
    Install({a, b, c});
    ASSERT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), 3);

    DevInfo d0, d1, d2;
    ASSERT_EQ(CaptureVXV_GetCaptureInfo(0, &d0.info), 1);
    ASSERT_EQ(CaptureVXV_GetCaptureInfo(1, &d1.info), 1);
    ASSERT_EQ(CaptureVXV_GetCaptureInfo(2, &d2.info), 1);
    EXPECT_STREQ(d0.info.m_pszName, "USB Camera");
    EXPECT_STREQ(d1.info.m_pszName, "USB Camera");
    EXPECT_STREQ(d2.info.m_pszName, "Другая камера");
    EXPECT_EQ(std::string(d0.info.m_pszPath), ById(0));
    EXPECT_EQ(std::string(d1.info.m_pszPath), ById(1));
    EXPECT_EQ(d1.info.m_nIndex, 1);
    // Capability order: MJPEG 320x240 (30 fps), then YUYV 160x120; nothing after.
    const TVXCameraParam* p = d0.info.m_atParam;
    EXPECT_EQ((std::vector<int>{p[0].m_nWidth, p[0].m_nHeight, p[0].m_nFrameRate, p[0].m_nCapType}),
              (std::vector<int>{320, 240, 30, 2}));
    EXPECT_EQ((std::vector<int>{p[1].m_nWidth, p[1].m_nHeight, p[1].m_nFrameRate, p[1].m_nCapType}),
              (std::vector<int>{160, 120, 15, 1}));
    EXPECT_EQ(p[2].m_nWidth, 0);
    EXPECT_EQ((std::vector<int>{d2.info.m_atParam[0].m_nWidth, d2.info.m_atParam[0].m_nFrameRate}),
              (std::vector<int>{160, 10}));

    // Camera 1 binds the second node, not the first of the same name.
    TVXCameraParam want{160, 120, 30, 0, 0, 1};
    ASSERT_EQ(CaptureVXV_StartCapture(1, &want), 1);
    EXPECT_TRUE(Stats(1).streaming);
    EXPECT_FALSE(Stats(0).streaming);
    EXPECT_EQ(Stats(1).hflip, 1) << "the picture is mirrored where the camera can";
    EXPECT_EQ(CaptureVXV_StopCapture(1), 1);
    EXPECT_FALSE(Stats(1).streaming);
    EXPECT_EQ(Stats(1).opens, 0) << "stop closes the node";
}

TEST_F(CameraTest, TextsOfTheBufferSizeAreRefused) {
    // The stable path grows with the folder: 1023 bytes fit with their
    // terminator, 1024 do not.
    const std::string yu = Frames("yuyv422", 64, 48);
    for (const size_t len : {size_t{1023}, size_t{1024}}) {
        const std::string tail = "/v4l/by-id/usb-Test-0-video-index0";
        std::string folder = s_dir + "/long" + std::to_string(len);
        while (folder.size() + tail.size() + 1 < len) {
            const size_t left = len - (folder.size() + tail.size());
            folder += "/" + std::string(std::min<size_t>(left - 1, 200), 'd');
        }
        ASSERT_EQ(folder.size() + tail.size(), len);
        Install({Cam("Long", {TSize{V4L2_PIX_FMT_YUYV, 64, 48, {{1, 30}}, yu}})}, folder);
        ASSERT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), 1);
        DevInfo d;
        EXPECT_EQ(CVCStreamMgr::Instance().GetCaptureInfo(0, &d.info), len < 1024 ? 0 : 7002) << len;
        m_installed.reset();
    }
}

TEST_F(CameraTest, CapabilityChoiceTable) {
    const std::string mj720 = Frames("yuvj422p", 1280, 720, 1), yu = Frames("yuyv422", 160, 120);
    TNodeConf mjOnly = Cam("MJPEG Cam", {TSize{V4L2_PIX_FMT_MJPEG, 1280, 720, {{1, 30}}, mj720}});
    TNodeConf rates = Cam("Rates Cam", {TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 60}, {1, 30}}, yu}});
    TNodeConf broken = Cam("Broken Cam", {TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 30}}, yu}});
    broken.failEnumFmt = true;
    Install({mjOnly, rates, broken});
    ASSERT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), 3);
    CVCStreamMgr& mgr = CVCStreamMgr::Instance();

    // 30 fps from a size whose list holds 1/60 and 1/30: matched through the
    // list, 60 recorded, the node set to 1/30.
    TVXCameraParam r30{160, 120, 30, 0, 0, 1};
    ASSERT_EQ(CaptureVXV_StartCapture(1, &r30), 1);
    EXPECT_EQ(mgr.Camera(1)->FrameRate(), 60);
    EXPECT_EQ(Stats(1).parmDen, 30u);
    // Starting the running device.
    EXPECT_EQ(mgr.StartCamera(1, &r30), 7003);
    EXPECT_EQ(CaptureVXV_StartCapture(1, &r30), 1) << "the channel answers a running camera with success";

    struct Case {
        int ch;
        TVXCameraParam want;
        int code;
    } cases[] = {
        {0, {640, 480, 30, 0, 0, 2}, 7002},   // a size the camera lacks
        {0, {1280, 720, 30, 0, 0, 1}, 7002},  // a type it lacks
        {0, {1280, 720, 25, 0, 0, 2}, 7002},  // a rate neither its own nor listed
        {2, {160, 120, 30, 0, 0, 1}, 7002},   // formats cannot be listed
        {3, {160, 120, 30, 0, 0, 1}, 7001},   // no camera 3
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mgr.StartCamera(c.ch, &c.want), c.code) << c.ch << " " << c.want.m_nWidth;
        EXPECT_EQ(CaptureVXV_StartCapture(c.ch, &c.want), 0);
    }
    DevInfo d;
    EXPECT_EQ(mgr.GetCaptureInfo(2, &d.info), 7008);
    EXPECT_EQ(CaptureVXV_GetCaptureInfo(2, &d.info), 0);
}

// Drivers that do not implement the size or the rate listing (ENOTTY):
// the current format's size and the current rate stand in, and the camera
// starts with them.
TEST_F(CameraTest, DriverWithoutSizeOrRateListsOffersItsCurrentFormat) {
    const std::string yu = Frames("yuyv422", 160, 120);
    TNodeConf noSizes = Cam("No Sizes", {TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 25}}, yu}});
    noSizes.noSizeList = true;
    noSizes.noRateList = true;
    TNodeConf noRates = Cam("No Rates", {TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 15}}, yu}});
    noRates.noRateList = true;
    Install({noSizes, noRates});
    ASSERT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), 2);
    for (int ch : {0, 1}) {
        SCOPED_TRACE(ch);
        const int fps = ch == 0 ? 25 : 15;
        DevInfo d;
        ASSERT_EQ(CaptureVXV_GetCaptureInfo(ch, &d.info), 1);
        const TVXCameraParam* p = d.info.m_atParam;
        EXPECT_EQ((std::vector<int>{p[0].m_nWidth, p[0].m_nHeight, p[0].m_nFrameRate, p[0].m_nCapType}),
                  (std::vector<int>{160, 120, fps, 1}));
        EXPECT_EQ(p[1].m_nWidth, 0);
        TVXCameraParam want{160, 120, fps, 0, 0, 1};
        ASSERT_EQ(CaptureVXV_StartCapture(ch, &want), 1);
        EXPECT_TRUE(Stats(ch).streaming);
        EXPECT_EQ(CaptureVXV_StopCapture(ch), 1);
    }
}

// A driver that lists its sizes as a range: the range's smallest and largest
// size and the usual camera sizes on its steps are offered.
TEST_F(CameraTest, SizeRangesOfferTheirUsualSizes) {
    struct Case {
        const char* name;
        TNodeConf::TRange r;
        std::vector<std::pair<int, int>> offered;
    } cases[] = {
        {"stepwise 16x8", {160, 120, 1280, 720, 16, 8},
         {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 360}, {640, 480}, {800, 448}, {800, 600},
          {848, 480}, {1024, 576}, {1280, 720}}},
        {"continuous", {100, 100, 700, 500, 1, 1},
         {{100, 100}, {160, 120}, {176, 144}, {320, 180}, {320, 240}, {352, 288}, {424, 240}, {640, 360},
          {640, 480}, {700, 500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string yu = Frames("yuyv422", 160, 120);
        TNodeConf cam = Cam("Range Cam", {TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 25}}, yu}});
        cam.sizeRange = c.r;
        Install({cam});
        ASSERT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), 1);
        DevInfo d;
        ASSERT_EQ(CaptureVXV_GetCaptureInfo(0, &d.info), 1);
        std::vector<std::pair<int, int>> got;
        for (const TVXCameraParam* p = d.info.m_atParam; p->m_nWidth != 0 && got.size() < MAX_CAP_NUM; ++p)
            got.emplace_back(p->m_nWidth, p->m_nHeight);
        EXPECT_EQ(got, c.offered);
    }
}

TEST_F(CameraTest, MjpegArrivesAsI420MatchingThePattern) {
    struct Case {
        const char* samp;
        int w, h;
    } cases[] = {{"yuvj422p", 1280, 720}, {"yuvj420p", 640, 360}, {"yuvj444p", 320, 240}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samp);
        Install({Cam("MJPEG Cam", {TSize{V4L2_PIX_FMT_MJPEG, c.w, c.h, {{1, 30}}, Frames(c.samp, c.w, c.h, 1)}})});
        ASSERT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), 1);
        FrameSink sink;
        // Camera 0 on a device of its own, straight from the stream manager.
        DevInfo d;
        ASSERT_EQ(CVCStreamMgr::Instance().GetCaptureInfo(0, &d.info), 0);
        CDShowDevice dev;
        dev.SetCallback(&FrameSink::Cb, &sink);
        TVXCameraParam want{c.w, c.h, 30, 0, 0, 2};
        ASSERT_EQ(dev.StartCap(d.info, &want), 0);
        ASSERT_TRUE(sink.Wait(2));
        dev.StopCap();
        const TVERawFrame f = sink.frames[0];
        EXPECT_EQ(f.m_nFrameType, VE_FRAME_I420);
        EXPECT_EQ(dev.CapType(), 0);
        EXPECT_EQ(f.m_nWidth, c.w);
        EXPECT_EQ(f.m_nHeight, c.h);
        // The same pattern frame as full-range I420, the JPEG's own range.
        const std::vector<u8> src = testcam::ReadFile(Frames("yuvj420p", c.w, c.h, 1, ".yuv"));
        EXPECT_GT(Psnr(sink.data[0], src), 30.0);
    }
}

TEST_F(CameraTest, StampsCountersAndTheirRestart) {
    TNodeConf c = Cam("Clock Cam", {TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 30}}, Frames("yuyv422", 160, 120)}});
    // After frame 3 the buffer times leap past the 32-bit range of 90 kHz stamps.
    c.jumpAfter = 3;
    c.jumpSeconds = 4294967296.0 / 90000.0 + 1;
    FrameSink sink;
    ASSERT_NO_FATAL_FAILURE(CaptureAtLeast(c, 7, &sink));
    std::lock_guard<std::mutex> g(sink.m);
    const auto& f = sink.frames;
    EXPECT_EQ(f[0].m_dwTimeStamp, 0u);
    EXPECT_EQ(f[0].m_dwFrameNum, 0u);
    for (size_t i = 1; i <= 3; ++i) {
        EXPECT_NEAR(static_cast<double>(f[i].m_dwTimeStamp - f[i - 1].m_dwTimeStamp), 3000.0, 2.0) << i;
        EXPECT_EQ(f[i].m_dwFrameNum, i);
    }
    EXPECT_EQ(f[4].m_dwTimeStamp, 0u) << "the stamp starts again";
    EXPECT_NEAR(static_cast<double>(f[5].m_dwTimeStamp), 3000.0, 2.0);
    EXPECT_EQ(f[4].m_dwFrameNum, 4u) << "the counter goes on";
    EXPECT_EQ(f[0].m_nFrameType, VE_FRAME_YUY2);
    EXPECT_EQ(f[0].m_dwLength, 160u * 120 * 2);
    EXPECT_EQ(f[0].m_dwFrameRate, 30u);
    // The picture is the source frame, byte for byte.
    const std::vector<u8> src = testcam::ReadFile(Frames("yuyv422", 160, 120));
    EXPECT_TRUE(std::equal(sink.data[0].begin(), sink.data[0].end(), src.begin()));
}

// A driver that gives every buffer the time 0: the frames are timed on
// arrival, one frame period apart at the camera's pace.
TEST_F(CameraTest, BuffersWithoutTimesAreStampedOnArrival) {
    TNodeConf c = Cam("Timeless Cam", {TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 30}}, Frames("yuyv422", 160, 120)}});
    c.zeroTimes = true;
    FrameSink sink;
    ASSERT_NO_FATAL_FAILURE(CaptureAtLeast(c, 10, &sink));
    // Frames due while the capture held every buffer never came.
    const double dropped = static_cast<double>(Stats(0).dropped);
    std::lock_guard<std::mutex> g(sink.m);
    const auto& f = sink.frames;
    EXPECT_EQ(f[0].m_dwTimeStamp, 0u);
    for (size_t i = 1; i < f.size(); ++i) EXPECT_GT(f[i].m_dwTimeStamp, f[i - 1].m_dwTimeStamp) << i;
    // The camera paces frames at 30 a second: the stamps span the frames'
    // periods, give or take one period of late arrival.
    const double span = static_cast<double>(f.back().m_dwTimeStamp - f.front().m_dwTimeStamp);
    EXPECT_NEAR(span, 3000.0 * (static_cast<double>(f.size() - 1) + dropped), 3000.0);
}

// A device error in the middle of a capture stops the camera and says so;
// the next start captures again.
TEST_F(CameraTest, DeviceErrorStopsTheCameraAndANewStartCaptures) {
    TNodeConf c = Cam("Failing Cam", {TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 30}}, Frames("yuyv422", 160, 120)}});
    c.failAfter = 3;
    Install({c});
    ASSERT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), 1);
    FrameSink sink;
    DevInfo d;
    ASSERT_EQ(CVCStreamMgr::Instance().GetCaptureInfo(0, &d.info), 0);
    CDShowDevice dev;
    dev.SetCallback(&FrameSink::Cb, &sink);
    TVXCameraParam want{160, 120, 30, 0, 0, 1};
    for (int start = 0; start < 2; ++start) {
        ASSERT_EQ(dev.StartCap(d.info, &want), 0) << start;
        const std::uint64_t until = plat::MonotonicMs() + 5000;
        while (dev.Running() && plat::MonotonicMs() < until) plat::SleepMs(10);
        EXPECT_FALSE(dev.Running()) << start;
        EXPECT_EQ(dev.DeviceError(), EIO) << start;
        std::lock_guard<std::mutex> g(sink.m);
        EXPECT_EQ(sink.frames.size(), static_cast<std::size_t>(3 * (start + 1))) << start;
    }
    dev.StopCap();
    EXPECT_EQ(dev.DeviceError(), 0);
}

TEST_F(CameraTest, FramesReachTheChannelWithoutAPreviewPlayer) {
    Install({Cam("Cam", {TSize{V4L2_PIX_FMT_YUYV, 160, 120, {{1, 30}}, Frames("yuyv422", 160, 120)}})});
    ASSERT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), 1);
    // Every player port taken.
    std::vector<int> ports;
    for (int port = -1; VXVP_Create(&port) == 0; port = -1) ports.push_back(port);
    int spare = -1;
    ASSERT_NE(VXVP_Create(&spare), 0);
    FrameSink sink;
    DevInfo d;
    ASSERT_EQ(CVCStreamMgr::Instance().GetCaptureInfo(0, &d.info), 0);
    CDShowDevice dev;
    dev.SetCallback(&FrameSink::Cb, &sink);
    TVXCameraParam want{160, 120, 30, 0, 0, 1};
    ASSERT_EQ(dev.StartCap(d.info, &want), 0);
    EXPECT_TRUE(sink.Wait(3));
    EXPECT_EQ(dev.PreviewPort(), -1);
    dev.StopCap();
    for (int p : ports) VXVP_Delete(p);
}

TEST_F(CameraTest, RgbCameraGivesABottomUpBgrPicture) {
    Install({Cam("RGB Cam", {TSize{V4L2_PIX_FMT_RGB24, 64, 48, {{1, 30}}, Frames("rgb24", 64, 48)}})});
    ASSERT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), 1);
    FrameSink sink;
    CVCStreamMgr::Instance().SetCallback(0, &FrameSink::Cb, &sink);
    TVXCameraParam want{64, 48, 30, 0, 0, 4};
    ASSERT_EQ(CVCStreamMgr::Instance().StartCamera(0, &want), 0);
    ASSERT_TRUE(sink.Wait(1));
    CVCStreamMgr::Instance().StopCamera(0);
    const std::vector<u8> src = testcam::ReadFile(Frames("rgb24", 64, 48));
    std::lock_guard<std::mutex> g(sink.m);
    ASSERT_EQ(sink.frames[0].m_nFrameType, VE_FRAME_RGB24);
    const std::vector<u8>& out = sink.data[0];
    // Top-left R, G, B of the source is the last row's first B, G, R.
    const size_t last = 64 * 3 * 47;
    EXPECT_EQ((std::vector<u8>{out[last + 2], out[last + 1], out[last]}), (std::vector<u8>{src[0], src[1], src[2]}));
}

// The push worker's camera sequence, then its codec calls: the encoded
// frames are H.264 of the asked size.
TEST_F(CameraTest, PushWorkerSequenceEncodesH264) {
    Install({Cam("Push Cam", {TSize{V4L2_PIX_FMT_MJPEG, 640, 480, {{1, 30}}, Frames("yuvj422p", 640, 480, 10)}})});
    const int n = CaptureVXV_GetNumberOfCaptureDevices();
    ASSERT_EQ(n, 1);
    DevInfo d;
    ASSERT_EQ(CaptureVXV_GetCaptureInfo(0, &d.info), 1);
    EXPECT_EQ(CaptureVXV_SetCameraView(0, 0), 0);
    TVXCameraParam p = d.info.m_atParam[0];
    ASSERT_EQ(CaptureVXV_StartCapture(0, &p), 1);

    struct Enc {
        std::mutex m;
        std::condition_variable cv;
        std::vector<u8> bytes;
        int frames = 0;
        static void Cb(TVEEncFrame* f, TVEMD5Info*, void* ctx) {
            auto* e = static_cast<Enc*>(ctx);
            std::lock_guard<std::mutex> g(e->m);
            e->bytes.insert(e->bytes.end(), f->m_pData, f->m_pData + f->m_dwLength);
            ++e->frames;
            e->cv.notify_all();
        }
    } enc;
    VideoCodecInfo info{};
    info.m_nCodec = 2;
    info.m_nFrameRate = 30;
    info.m_nBitrate = 1000;
    info.m_nWidth = 640;
    info.m_nHeight = 480;
    info.m_nQP = 26;
    info.m_nKeyInterval = 30;
    info.m_nProfile = 77;
    ASSERT_EQ(CaptureVXV_InitCodecExt(0, &info), 1);
    CaptureVXV_EnableHwAcceleration(0, 0, 0);
    ASSERT_EQ(CaptureVXV_SetEncodeCallbackExt(0, &Enc::Cb, &enc), 1);
    ASSERT_EQ(CaptureVXV_StartCodecExt(0, &info), 1);
    {
        std::unique_lock<std::mutex> lk(enc.m);
        ASSERT_TRUE(enc.cv.wait_for(lk, std::chrono::seconds(20), [&] { return enc.frames >= 15; }));
    }
    CaptureVXV_StopCodecExt(0, &info);
    EXPECT_EQ(CaptureVXV_StopCapture(0), 1);
    const std::string file = s_dir + "/push.h264";
    {
        std::lock_guard<std::mutex> g(enc.m);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(enc.bytes.data()),
                                                    static_cast<std::streamsize>(enc.bytes.size()));
    }
    EXPECT_EQ(rig::Run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + file + "'"),
              "h264,640,480\n");
}

}  // namespace
