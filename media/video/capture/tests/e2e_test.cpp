// The whole desktop push: a web request to zorb starts qepush, which pushes
// the rig's Xvfb desktop through the real libnexovideocap.so to the rig's
// nginx-rtmp (the player library is still the fixture one).
#include <gtest/gtest.h>

#include <filesystem>

#include "testrig/media.h"
#include "testrig/rigenv.h"
#include "xtestwin.h"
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
    xtest::Display d;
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

}  // namespace
