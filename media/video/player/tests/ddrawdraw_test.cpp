// The DirectDraw-style renderer on MIT-SHM under the rig's Xvfb: clear modes
// and the fall-back when the server has no shared segments (its frames, draw
// callback and text OSD are tested beside the other renderer kinds).
#include <cstring>

#include "ddrawrect.h"
#include "rendertest.h"

namespace {

using framegen::Bgr;
using framegen::Near;
using rig::Px;

using framegen::kBlue;
using framegen::kGreen;
using framegen::kRed;

// Fixture whose constructor passes VP_RENDER_DDRAW to RenderTest, so the ports that the tests open
// through it ask for this renderer kind.
class DDraw : public RenderTest {
protected:
    DDraw() : RenderTest(VP_RENDER_DDRAW) {}
};

TEST_F(DDraw, ClearModeBlueAndHold) {
    const int w = 64, h = 48;
    const xcb_window_t win = Win(w, h);
    const int port = OpenPort(win, w, h);
    auto red = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kRed; });
    auto green = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kGreen; });
    __tVXFrameInfo fr = framegen::Frame(red, VE_FRAME_I420, w, h);
    __tVXFrameInfo fg = framegen::Frame(green, VE_FRAME_I420, w, h);
    // Blue clear mode paints the window blue even though a red frame follows: the centre pixel
    // (32,24) must read exactly blue, with a tolerance of 0.
    ASSERT_EQ(VXVP_ClearWindow(port, VP_CLEAR_BLUE), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &fr, 0), 0);
    EXPECT_TRUE(Near(Px(Read(win, w, h), w, 32, 24), kBlue, 0));
    ASSERT_EQ(VXVP_ClearWindow(port, VP_CLEAR_NORMAL), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &fr, 0), 0);
    // NORMAL has just drawn the red frame, so in HOLD mode the green frame that follows must leave
    // the window red.
    ASSERT_EQ(VXVP_ClearWindow(port, VP_CLEAR_HOLD), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &fg, 0), 0);
    EXPECT_TRUE(Near(Px(Read(win, w, h), w, 32, 24), kRed, 16));
}

TEST_F(DDraw, WithoutSharedMemoryItAnswers2004AndThePlayerFallsBack) {
    const int w = 64, h = 48;
    const xcb_window_t win = Win(w, h);
    int port = -1;
    ASSERT_EQ(VXVP_Create(&port), 0);
    // Shared segments are refused on the player's connection before Open. The DDraw renderer
    // therefore cannot start, so the input still returns 0, but the captured error log must name
    // failure 2004 and the fall-back.
    g_cVPMgr.Player(port).Conn().AllowShm(false);
    VXVP_HWND hw = win;
    ASSERT_EQ(VXVP_Open(port, &hw, w, h), 0);
    auto red = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kRed; });
    __tVXFrameInfo f = framegen::Frame(red, VE_FRAME_I420, w, h);
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_ERROR, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    const int ret = VXVP_InputVideoData(port, &f, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    EXPECT_EQ(ret, 0);
    EXPECT_NE(out.find("renderer type 1 failed 2004, falling back"), std::string::npos) << out;
    int mode = -1;
    ASSERT_EQ(VXVP_GetDrawMode(port, &mode), 0);
    // After the fall-back the port reports another draw mode, and that renderer shows the red
    // frame.
    EXPECT_NE(mode, VP_RENDER_DDRAW);
    EXPECT_TRUE(Near(Px(Read(win, w, h), w, 32, 24), kRed, 16));
}

}  // namespace
