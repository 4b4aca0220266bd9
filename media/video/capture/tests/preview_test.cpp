// A camera's preview window under the rig's Xvfb: the player shows the test
// camera's pattern, read back from the server within a tolerance.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "testcam.h"
#include "testing/rigenv.h"
#include "vcstreammgr.h"
#include "vxcap/vxvideocap.h"

namespace {

// The same size serves the camera frames, the window and the reference image.
constexpr int kW = 320, kH = 240;

// The capture callback increments this counter from another thread, while the test thread polls
// it.
std::atomic<int> g_nFrames{0};
void OnFrame(TVERawFrame*, void*) { ++g_nFrames; }

TEST(CameraPreview, WindowShowsTheCameraPattern) {
    // The rig's display is exported so that xcb_connect(nullptr, nullptr) and the player use the
    // same server.
    const std::string disp = rig::Var("DISPLAY");
    if (disp.empty()) GTEST_SKIP() << "no test display";
    ::setenv("DISPLAY", disp.c_str(), 1);
    const std::string dir = rig::MakeTempDir("vxcamview");
    const std::string frames = dir + "/cam.raw", ref = dir + "/ref.raw";
    // One frame of the same test pattern is written twice: as YUYV for the camera and as RGB24 for
    // the comparison.
    ASSERT_TRUE(testcam::MakeFrames(frames, "yuyv422", kW, kH, 1));
    ASSERT_TRUE(testcam::MakeFrames(ref, "rgb24", kW, kH, 1));
    testcam::TNodeConf cam;
    cam.card = "View Cam";
    cam.node = dir + "/video0";
    // A single YUYV size at 1/30 s per frame, served from the raw frames file.
    cam.sizes.push_back(testcam::TSize{V4L2_PIX_FMT_YUYV, kW, kH, {{1, 30}}, frames});
    // A file is put at the node path so the path exists in the folder handed to
    // plat::V4l2SetFolder, while its opens are answered by the test camera.
    std::ofstream(cam.node).put('\n');
    testcam::CInstalled inst({cam});
    ASSERT_TRUE(inst.Ok());
    plat::V4l2SetFolder(dir);

    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(xcb_connect(nullptr, nullptr), xcb_disconnect);
    ASSERT_FALSE(xcb_connection_has_error(c.get()));
    xcb_screen_t* scr = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    const xcb_window_t win = xcb_generate_id(c.get());
    // XCB value lists follow the mask's bit order: the back pixel first, then override-redirect
    // set to 1, so a window manager leaves the window unmanaged.
    const u32 vals[] = {scr->black_pixel, 1};
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, win, scr->root, 40, 40, kW, kH, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, scr->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      vals);
    xcb_map_window(c.get(), win);
    // The flush sends the create and map requests to the server before the player starts drawing.
    xcb_flush(c.get());

    ASSERT_EQ(CaptureVXV_Startup(), 1);
    ASSERT_EQ(CaptureVXV_GetNumberOfCaptureDevices(), 1);
    // A pixmap or nothing is not a window.
    EXPECT_EQ(CaptureVXV_SetCameraView(0, 0x7FFFFF0), 0);
    ASSERT_EQ(CaptureVXV_SetCameraView(0, win), 1);
    // The callback is registered before StartCamera, so the first frames are counted.
    CVCStreamMgr::Instance().SetCallback(0, &OnFrame, nullptr);
    TVXCameraParam p{kW, kH, 30, 0, 0, 1};
    ASSERT_EQ(CVCStreamMgr::Instance().StartCamera(0, &p), 0);
    // The test waits at most 100 x 50 ms = 5 s for 20 delivered frames.
    for (int i = 0; i < 100 && g_nFrames < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(g_nFrames.load(), 20);
    // The extra pause gives the window time to show a drawn frame before it is read back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The reply comes from malloc, so std::free releases it; ~0u reads all planes in Z-pixmap
    // form.
    std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> img(
        xcb_get_image_reply(c.get(), xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, win, 0, 0, kW, kH, ~0u),
                            nullptr),
        std::free);
    // The camera is stopped before any of the asserts below, so a failed check does not leave it
    // running.
    CVCStreamMgr::Instance().StopCamera(0);
    ASSERT_TRUE(img);
    // 4 bytes per pixel are expected, a 32-bit visual.
    ASSERT_EQ(xcb_get_image_data_length(img.get()), kW * kH * 4);
    const u8* px = xcb_get_image_data(img.get());
    const std::vector<u8> rgb = testcam::ReadFile(ref);
    ASSERT_EQ(rgb.size(), static_cast<size_t>(kW * kH * 3));
    double diff = 0;
    for (int i = 0; i < kW * kH; ++i)
        for (int k = 0; k < 3; ++k) diff += std::abs(static_cast<int>(px[i * 4 + 2 - k]) - rgb[i * 3 + k]);
    // The mean absolute difference must stay under 12 of 255 per channel, which allows for colour
    // conversion and scaling loss.
    EXPECT_LT(diff / (kW * kH * 3), 12.0) << "mean difference per channel";
    // These steps run only when every assert above has passed.
    CaptureVXV_Cleanup();
    plat::V4l2SetFolder("");
    std::filesystem::remove_all(dir);
}

}  // namespace
