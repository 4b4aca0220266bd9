// The whole desktop push: a web request to zorb starts qepush, which pushes
// the rig's Xvfb desktop through the real libnexovideocap.so to the rig's
// nginx-rtmp (the player library is still the fixture one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testcam.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "zorbproc.h"

using namespace zorbtest;

namespace {

TEST(DesktopPush, WebRequestPushesTheXvfbDesktopToNginx) {
    const std::string rtmp = rig::Var("ZORB_RTMP_URL");
    const std::string disp = rig::Var("DISPLAY");
    if (rtmp.empty() || disp.empty()) GTEST_SKIP() << "test rig without nginx or display";
    ::setenv("DISPLAY", disp.c_str(), 1);
    const std::string bin = BinDir();
    for (const char* f : {"qepush", "zorb", "libnexovideocap.so", "qepush_fixtures/libnexoplay.so"})
        ASSERT_TRUE(std::filesystem::exists(bin + f)) << f << " not built";

    // Something on the desktop besides the root window.
    rig::XDisplay d;
    ASSERT_TRUE(d.Ok());
    const xcb_window_t win = d.PatternWindow(100, 100, 640, 360);

    ZorbProc z(bin + "qepush");
    // qepush loads its libraries from its own folder, and the capture library
    // its outside libraries from its own.
    for (const char* lib : {"libnexovideocap.so", "libvxcodec.so", "libdezev.so"})
        std::filesystem::copy_file(bin + lib, z.m_dir + "/" + lib);
    std::filesystem::copy_file(bin + "qepush_fixtures/libnexoplay.so", z.m_dir + "/libnexoplay.so");
    rig::TMediaParams params;
    params.channels = 1;
    params.seconds = 4;
    ASSERT_TRUE(rig::MakeMedia(z.m_dir, params));
    ::setenv("QEPUSH_FIXTURE_MEDIA", z.m_dir.c_str(), 1);
    ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt");

    const std::string url = rtmp + "/vcape2e" + std::to_string(getpid());
    Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":1,"isdesktop":1,"framerate":25,"keyframeinterval":1,"url":")" +
                       url + "\"}");
    ASSERT_EQ(r.Num("error"), 0) << r.Text();
    const std::string probe =
        rig::Run("timeout 30 ffprobe -v error -rw_timeout 20000000 -select_streams v -show_entries "
                 "stream=codec_name,width,height -of csv=p=0 '" + url + "' 2>&1");
    EXPECT_EQ(probe, "h264," + std::to_string(d.Width() / 4 * 4) + "," + std::to_string(d.Height() / 4 * 4) + "\n");

    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush","ssno":2})").Num("error"), 0);
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
    d.Destroy(win);
}

// A zorb whose qepush pushes camera 0 of the device folder: the test camera
// comes in through the preload library named in zorb's environment.
class CameraPush : public ::testing::Test {
protected:
    void SetUp() override {
        m_rtmp = rig::Var("ZORB_RTMP_URL");
        if (m_rtmp.empty()) GTEST_SKIP() << "test rig without nginx";
        m_bin = BinDir();
        for (const char* f : {"qepush", "zorb", "libnexovideocap.so", "libvxcap_testcam_preload.so"})
            ASSERT_TRUE(std::filesystem::exists(m_bin + f)) << f << " not built";
        m_z = std::make_unique<ZorbProc>(m_bin + "qepush");
        for (const char* lib : {"libnexovideocap.so", "libvxcodec.so", "libdezev.so"})
            std::filesystem::copy_file(m_bin + lib, m_z->m_dir + "/" + lib);
        std::filesystem::copy_file(m_bin + "qepush_fixtures/libnexoplay.so", m_z->m_dir + "/libnexoplay.so");
        rig::TMediaParams params;
        params.channels = 1;
        params.seconds = 4;
        ASSERT_TRUE(rig::MakeMedia(m_z->m_dir, params));
        ::setenv("QEPUSH_FIXTURE_MEDIA", m_z->m_dir.c_str(), 1);
    }
    // Starts zorb with the device folder (and the preload camera when conf is given).
    bool Start(const std::string& folder, const std::string& conf) {
        ::setenv(plat::kV4l2DirEnv, folder.c_str(), 1);
        if (!conf.empty()) {
            ::setenv("VXCAP_TESTCAM_CONF", conf.c_str(), 1);
            ::setenv("LD_PRELOAD", (m_bin + "libvxcap_testcam_preload.so").c_str(), 1);
        }
        const bool ok = m_z->Start();
        // Only zorb and its worker get them, not the tools this test runs.
        ::unsetenv("LD_PRELOAD");
        ::unsetenv("VXCAP_TESTCAM_CONF");
        ::unsetenv(plat::kV4l2DirEnv);
        return ok;
    }
    std::string StartText(const std::string& url) const {
        return R"({"req":"startcaptopush","ssno":1,"isdesktop":0,"hasaudio":0,"framerate":30,"keyframeinterval":1,)"
               R"("out":{"w":640,"h":480},"url":")" + url + "\"}";
    }
    std::string m_rtmp, m_bin;
    std::unique_ptr<ZorbProc> m_z;
};

TEST_F(CameraPush, WebRequestPushesTheTestCameraToNginx) {
    const std::string dev = m_z->m_dir + "/dev";
    std::filesystem::create_directories(dev + "/v4l/by-id");
    std::ofstream(dev + "/video0").put('\n');
    std::filesystem::create_symlink("../../video0", dev + "/v4l/by-id/usb-Test_Camera-video-index0");
    const std::string frames = m_z->m_dir + "/cam.mjpeg";
    ASSERT_TRUE(testcam::MakeFrames(frames, "yuvj422p", 640, 480, 30));
    const std::string conf = m_z->m_dir + "/testcam.conf";
    std::ofstream(conf) << "node " << dev << "/video0\ncard Test Camera\nsize MJPG 640x480 " << frames
                        << " 1/30 1/15\nsize YUYV 320x240 " << frames << " 1/30\n";
    ASSERT_TRUE(Start(dev, conf)) << ReadText(m_z->m_dir + "/out.txt");

    const std::string url = m_rtmp + "/vcamcap" + std::to_string(getpid());
    Reply r = m_z->AskOne(StartText(url));
    ASSERT_EQ(r.Num("error"), 0) << r.Text();
    const std::string probe =
        rig::Run("timeout 30 ffprobe -v error -rw_timeout 20000000 -select_streams v -show_entries "
                 "stream=codec_name,width,height -of csv=p=0 '" + url + "' 2>&1");
    EXPECT_EQ(probe, "h264,640,480\n");
    EXPECT_EQ(m_z->AskOne(R"({"req":"stopcaptopush","ssno":2})").Num("error"), 0);
    EXPECT_TRUE(WaitUntil([&] { return m_z->Workers().empty(); }));
}

// A camera that is there but will not start (another program streams from
// it) is answered with the video device's own error, not the sound's.
TEST_F(CameraPush, BusyCameraIsAnsweredWithTheVideoDeviceError) {
    const std::string dev = m_z->m_dir + "/dev";
    std::filesystem::create_directories(dev);
    std::ofstream(dev + "/video0").put('\n');
    const std::string frames = m_z->m_dir + "/cam.mjpeg";
    ASSERT_TRUE(testcam::MakeFrames(frames, "yuvj422p", 640, 480, 5));
    const std::string conf = m_z->m_dir + "/testcam.conf";
    std::ofstream(conf) << "node " << dev << "/video0\ncard Test Camera\nsize MJPG 640x480 " << frames
                        << " 1/30\nbusy\n";
    ASSERT_TRUE(Start(dev, conf)) << ReadText(m_z->m_dir + "/out.txt");
    Reply r = m_z->AskOne(StartText(m_rtmp + "/vcambusy" + std::to_string(getpid())));
    EXPECT_EQ(r.Num("error"), 3004) << r.Text();
    EXPECT_EQ(r.Str("errordec"), "Can not Open Video device!!");
    EXPECT_TRUE(WaitUntil([&] { return m_z->Workers().empty(); }));
}

TEST_F(CameraPush, NoCameraIsReportedAsAnError) {
    const std::string dev = m_z->m_dir + "/nodev";
    std::filesystem::create_directories(dev);
    ASSERT_TRUE(Start(dev, "")) << ReadText(m_z->m_dir + "/out.txt");
    Reply r = m_z->AskOne(StartText(m_rtmp + "/vcamnone" + std::to_string(getpid())));
    EXPECT_NE(r.Num("error"), 0) << r.Text();
    EXPECT_TRUE(WaitUntil([&] { return m_z->Workers().empty(); }));
}

}  // namespace
