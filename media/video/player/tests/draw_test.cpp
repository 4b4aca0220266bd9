// Frames drawn into windows of the rig's Xvfb and read back from the server:
// every frame type upright and scaled, display regions, colour bars, text
// OSD, the draw callback's place in the drawing, a window that goes away, the
// largest frame, and the render thread's ticks.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "framegen.h"
#include "platform/clock.h"
#include "rendertest.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "vpmgr.h"

// fontconfig keeps its process-wide configuration until FcFini, which a
// library may not call while others in the process use fontconfig.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using framegen::Bgr;
using framegen::Near;
using rig::Px;
using rig::XDisplay;

using framegen::kBlack;
using framegen::kBlue;
using framegen::kGreen;
using framegen::kRed;
// The tests also expect this grey from a window just cleared with xcb_clear_area, so a cleared
// window and a grey frame read back alike.
constexpr Bgr kGrey{128, 128, 128};

// These are the DrawDib-style renderer's tests.
class Draw : public RenderTest {
protected:
    Draw() : RenderTest(VP_RENDER_DRAWDIB) {}
};

// One frame type and whether the player's connection may use MIT-SHM; only I420 and NV12 are also
// run with shared memory refused.
struct TypeCase {
    std::uint32_t type;
    bool bShm;
};
class DrawTypes : public Draw, public ::testing::WithParamInterface<TypeCase> {};

// The 64x48 picture is stretched to 160x120, a factor of 2.5. Row 110 lies in the lower half,
// which starts at row 60, and the green quarter of 16 pixels becomes 40, so x=36 must be green and
// x=44 blue.
TEST_P(DrawTypes, FrameArrivesUprightAndScaledToTheWindow) {
    const auto [type, bShm] = GetParam();
    const int vw = 64, vh = 48, ww = 160, wh = 120;
    const xcb_window_t win = Win(ww, wh);
    int port = -1;
    ASSERT_EQ(VXVP_Create(&port), 0);
    g_cVPMgr.Player(port).Conn().AllowShm(bShm);
    VXVP_HWND hw = win;
    ASSERT_EQ(VXVP_Open(port, &hw, vw, vh), 0);
    int mode = -1;
    ASSERT_EQ(VXVP_GetDrawMode(port, &mode), 0);
    EXPECT_EQ(mode, VP_RENDER_DRAWDIB);
    // Upper half red, lower half blue, a green quarter at the left of the lower half.
    auto data = framegen::Picture(type, vw, vh, [&](int x, int y) {
        return y < vh / 2 ? kRed : (x < vw / 4 ? kGreen : kBlue);
    });
    __tVXFrameInfo f = framegen::Frame(data, type, vw, vh);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    // The connection holds a shared segment exactly when the case allowed one, so the plain cases
    // take the path without MIT-SHM.
    EXPECT_EQ(g_cVPMgr.Player(port).Conn().HasShm(), bShm);
    // Reads back 4 bytes per window pixel, as the size check below requires.
    const auto img = m_d->Read(win, ww, wh);
    ASSERT_EQ(img.size(), static_cast<std::size_t>(ww) * wh * 4);
    EXPECT_TRUE(Near(Px(img, ww, 80, 10), kRed, 16));
    EXPECT_TRUE(Near(Px(img, ww, 150, 110), kBlue, 16));
    EXPECT_TRUE(Near(Px(img, ww, 10, 110), kGreen, 16));  // scaled: the quarter is 40 pixels wide
    EXPECT_TRUE(Near(Px(img, ww, 36, 110), kGreen, 16));
    EXPECT_TRUE(Near(Px(img, ww, 44, 110), kBlue, 16));
    int played = 0;
    EXPECT_EQ(VXVP_GetPlayedFrames(port, &played), 0);
    EXPECT_EQ(played, 1);
}

INSTANTIATE_TEST_SUITE_P(Types, DrawTypes,
                         ::testing::Values(TypeCase{VE_FRAME_I420, true}, TypeCase{VE_FRAME_NV12, true},
                                           TypeCase{VE_FRAME_YUY2, true}, TypeCase{VE_FRAME_RGB24, true},
                                           TypeCase{VE_FRAME_ARGB32, true}, TypeCase{VE_FRAME_I420, false},
                                           TypeCase{VE_FRAME_NV12, false}),
                         [](const auto& i) {
                             // Names each case by the numeric frame type plus "_shm" or "_plain",
                             // so the same type in both modes gets distinct names.
                             return std::to_string(i.param.type) + (i.param.bShm ? "_shm" : "_plain");
                         });

TEST_F(Draw, ExactLengthIsTakenAndTheLargestFrameFits) {
    const xcb_window_t win = Win(320, 200);
    const int port = OpenPort(win, 640, 480);
    // 640*480*3/2 = 460800 bytes is exactly one I420 frame with no spare byte, filled with the
    // value 128.
    std::vector<std::uint8_t> exact(640 * 480 * 3 / 2, 128);
    __tVXFrameInfo f = framegen::Frame(exact, VE_FRAME_I420, 640, 480);
    EXPECT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    // 6112*4096*4 = 100139008 bytes of ARGB32. Setting only the first byte of each pixel to 255
    // reads back as blue in the BGR order Px uses, so the whole frame, scaled down to 320x200,
    // must be blue at the centre.
    std::vector<std::uint8_t> big(static_cast<std::size_t>(6112) * 4096 * 4);
    for (std::size_t i = 0; i < big.size(); i += 4) big[i] = 255;  // blue
    __tVXFrameInfo fb = framegen::Frame(big, VE_FRAME_ARGB32, 6112, 4096);
    EXPECT_EQ(VXVP_InputVideoData(port, &fb, 0), 0);
    const auto img = m_d->Read(win, 320, 200);
    EXPECT_TRUE(Near(Px(img, 320, 160, 100), kBlue, 2));
}

TEST_F(Draw, SecondRegionShowsItsCropInItsOwnWindow) {
    ASSERT_EQ(VXVP_SetDrawMode(VP_RENDER_DRAWDIB), 0);
    const int vw = 64, vh = 48;
    const xcb_window_t main = Win(128, 96), side = Win(64, 96);
    const int port = OpenPort(main, vw, vh);
    // Region 1 crops the left 32x48 of the frame and sends it to the 64x96 side window, while the
    // main window keeps showing the whole frame scaled by 2.
    TVXVPRect left{0, 0, vw / 2, vh};
    VXVP_HWND hw = side;
    ASSERT_EQ(VXVP_SetDisplayRegion(port, 1, &left, &hw, 1), 0);
    auto data = framegen::Picture(VE_FRAME_I420, vw, vh, [&](int x, int) { return x < vw / 2 ? kRed : kBlue; });
    __tVXFrameInfo f = framegen::Frame(data, VE_FRAME_I420, vw, vh);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    const auto m = m_d->Read(main, 128, 96), s = m_d->Read(side, 64, 96);
    EXPECT_TRUE(Near(Px(m, 128, 10, 50), kRed, 16));
    EXPECT_TRUE(Near(Px(m, 128, 120, 50), kBlue, 16));
    // Only the left half, stretched over the whole side window.
    EXPECT_TRUE(Near(Px(s, 64, 2, 50), kRed, 16));
    EXPECT_TRUE(Near(Px(s, 64, 62, 50), kRed, 16));
    // Disabled, the region keeps what it showed.
    ASSERT_EQ(VXVP_SetDisplayRegion(port, 1, &left, &hw, 0), 0);
    auto blue = framegen::Picture(VE_FRAME_I420, vw, vh, [](int, int) { return kBlue; });
    __tVXFrameInfo fb = framegen::Frame(blue, VE_FRAME_I420, vw, vh);
    ASSERT_EQ(VXVP_InputVideoData(port, &fb, 0), 0);
    EXPECT_TRUE(Near(Px(m_d->Read(side, 64, 96), 64, 62, 50), kRed, 16));
    EXPECT_TRUE(Near(Px(m_d->Read(main, 128, 96), 128, 10, 50), kBlue, 16));
}

TEST_F(Draw, ClearModesBarsBlueBlackAndHold) {
    const int w = 100, h = 20;
    const xcb_window_t win = Win(w, h);
    const int port = OpenPort(win, w, h);
    auto grey = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kGrey; });
    __tVXFrameInfo f = framegen::Frame(grey, VE_FRAME_I420, w, h);
    ASSERT_EQ(VXVP_ClearWindow(port, VP_CLEAR_BARS), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    auto img = m_d->Read(win, w, h);
    const Bgr bars[7] = {{255, 255, 255}, {0, 255, 255}, {0, 0, 255}, {255, 0, 0},
                         {255, 255, 0},   {0, 255, 0},   {255, 0, 255}};
    for (int x = 0; x < w; ++x) {
        // With 100 pixels, x/14 gives 0..7; the min folds x=98 and 99 into bar 6, which therefore
        // covers x=84..99.
        const int bar = std::min(x / 14, 6);  // seven bars of 14, the last 16 pixels wide
        ASSERT_TRUE(Near(Px(img, w, x, 10), bars[bar], 0)) << "x " << x;
    }
    struct Case {
        int mode;
        Bgr want;
    };
    // The order matters: NORMAL draws the grey frame, so HOLD, which comes after it, keeps grey
    // although a red frame is input. BLUE and BLACK show their colour instead of the red frame.
    for (const Case& c : {Case{VP_CLEAR_BLUE, kBlue}, Case{VP_CLEAR_BLACK, kBlack}, Case{VP_CLEAR_NORMAL, kGrey},
                          Case{VP_CLEAR_HOLD, kGrey}}) {
        ASSERT_EQ(VXVP_ClearWindow(port, c.mode), 0);
        auto red = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kRed; });
        __tVXFrameInfo fr = framegen::Frame(c.mode == VP_CLEAR_NORMAL ? grey : red, VE_FRAME_I420, w, h);
        ASSERT_EQ(VXVP_InputVideoData(port, &fr, 0), 0);
        EXPECT_TRUE(Near(Px(m_d->Read(win, w, h), w, 50, 10), c.want, 12)) << "mode " << c.mode;
    }
}

// Every renderer kind: the GDI-style painting and the GPU's.
class DrawOsd : public Draw, public ::testing::WithParamInterface<int> {};

// Runs once for each renderer kind and compares every window pixel against the renderer's own OSD
// image.
TEST_P(DrawOsd, TextOsdShowsItsColourWhereItsImageHasText) {
    ASSERT_EQ(VXVP_SetDrawMode(GetParam()), 0);
    const int w = 200, h = 60;
    const xcb_window_t win = Win(w, h);
    const int port = OpenPort(win, 64, 48);
    VX_OSD_MODECONFIG cfg{};
    cfg.m_dwSize = sizeof cfg;
    cfg.m_dwMode = 1;
    cfg.m_dwEnable = 1;
    // Expected on screen as Bgr{0,255,0}, within 12, wherever the OSD image has text.
    cfg.m_dwColor = 0xFF00FF00;
    cfg.m_dwFontSize = 18;
    std::strcpy(cfg.m_szText, "CAM 7");
    ASSERT_EQ(VXVP_SetOsdParamEx(port, &cfg), 0);
    auto black = framegen::Picture(VE_FRAME_I420, 64, 48, [](int, int) { return kBlack; });
    __tVXFrameInfo f = framegen::Frame(black, VE_FRAME_I420, 64, 48);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    const auto img = m_d->Read(win, w, h);
    const CShowRect* r = g_cVPMgr.Player(port).Renderer(0);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->OsdImage(), nullptr);
    ASSERT_GE(r->OsdWidth(), w);
    ASSERT_GE(r->OsdHeight(), h);
    // The pixel rows start 54 bytes into the OSD image.
    const std::uint8_t* osd = r->OsdImage() + 54;
    int text = 0, wrong = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The rows are stored bottom-up with 4 bytes per pixel, so window row y is image row
            // OsdHeight-1-y.
            const std::uint8_t* o = osd + (static_cast<std::size_t>(r->OsdHeight() - 1 - y) * r->OsdWidth() + x) * 4;
            // A pixel counts as text when any of its first three bytes is nonzero; everything else
            // must stay black from the black frame.
            const bool bText = (o[0] | o[1] | o[2]) != 0;
            text += bText;
            wrong += !Near(Px(img, w, x, y), bText ? Bgr{0, 255, 0} : kBlack, 12);
        }
    // More than 50 text pixels keeps an empty OSD image from passing just because every pixel
    // matches black.
    EXPECT_GT(text, 50);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(r->RenderType(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DrawOsd, ::testing::Values(VP_RENDER_DRAWDIB, VP_RENDER_D3D, VP_RENDER_DDRAW));

// State shared between the test and PaintGreenSquare through the callback's user pointer.
struct CallbackSeen {
    XDisplay* d = nullptr;
    xcb_window_t win = 0;
    std::vector<std::uint8_t> windowDuring;  // the window as the callback saw it
    int calls = 0;
    // Makes the callback destroy the window after painting, to fail the rest of that draw.
    bool bDestroy = false;
};

// Captures the window before painting, then fills a 20x20 square at (10,10) on the drawable and
// connection passed in info, using a temporary GC that it frees again.
void PaintGreenSquare(TVXDrawInfo* info, void* user) {
    auto* seen = static_cast<CallbackSeen*>(user);
    ++seen->calls;
    seen->windowDuring = seen->d->Read(seen->win, 80, 60);
    xcb_connection_t* c = info->pConn;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t fg = 0x00C800;
    xcb_create_gc(c, gc, info->dwDrawable, XCB_GC_FOREGROUND, &fg);
    const xcb_rectangle_t r{10, 10, 20, 20};
    xcb_poly_fill_rectangle(c, info->dwDrawable, gc, 1, &r);
    xcb_free_gc(c, gc);
    if (seen->bDestroy) seen->d->Destroy(seen->win);
}

class DrawCallback : public Draw, public ::testing::WithParamInterface<int> {};

TEST_P(DrawCallback, PaintsBeforeTheWindowShowsTheFrame) {
    ASSERT_EQ(VXVP_SetDrawMode(GetParam()), 0);
    const xcb_window_t win = Win(80, 60);
    const int port = OpenPort(win, 64, 48);
    auto red = framegen::Picture(VE_FRAME_I420, 64, 48, [](int, int) { return kRed; });
    auto blue = framegen::Picture(VE_FRAME_I420, 64, 48, [](int, int) { return kBlue; });
    __tVXFrameInfo fr = framegen::Frame(red, VE_FRAME_I420, 64, 48);
    __tVXFrameInfo fb = framegen::Frame(blue, VE_FRAME_I420, 64, 48);
    // The red frame goes in before the callback is set, so the callback sees red and is called
    // only for the blue frame.
    ASSERT_EQ(VXVP_InputVideoData(port, &fr, 0), 0);
    CallbackSeen seen;
    seen.d = m_d.get();
    seen.win = win;
    ASSERT_EQ(VXVP_SetDrawCallBack(port, PaintGreenSquare, &seen), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &fb, 0), 0);
    ASSERT_EQ(seen.calls, 1);
    // During the callback the window still showed the red frame.
    ASSERT_FALSE(seen.windowDuring.empty());
    EXPECT_TRUE(Near(Px(seen.windowDuring, 80, 50, 40), kRed, 16));
    const auto img = m_d->Read(win, 80, 60);
    EXPECT_TRUE(Near(Px(img, 80, 50, 40), kBlue, 16));
    // The square drawn by the callback survives in the final picture, exact at (15,15) over the
    // blue frame.
    EXPECT_TRUE(Near(Px(img, 80, 15, 15), kGreen, 0));
    EXPECT_EQ(g_cVPMgr.Player(port).Renderer(0)->RenderType(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DrawCallback, ::testing::Values(VP_RENDER_DRAWDIB, VP_RENDER_D3D, VP_RENDER_DDRAW));

TEST_F(Draw, WindowGoneWhileDrawingEndsTheFrameWithAnError) {
    // The callback destroys this window in the middle of the first draw.
    const xcb_window_t win = m_d->Window(20, 400, 80, 60);  // destroyed by the callback
    const int port = OpenPort(win, 64, 48);
    auto red = framegen::Picture(VE_FRAME_I420, 64, 48, [](int, int) { return kRed; });
    __tVXFrameInfo f = framegen::Frame(red, VE_FRAME_I420, 64, 48);
    CallbackSeen seen;
    seen.d = m_d.get();
    seen.win = win;
    seen.bDestroy = true;
    ASSERT_EQ(VXVP_SetDrawCallBack(port, PaintGreenSquare, &seen), 0);
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_ERROR, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    const int ret = VXVP_InputVideoData(port, &f, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    // The draw fails with a nonzero return and logs "DrawDibDraw:fail" at error level.
    EXPECT_NE(ret, 0);
    EXPECT_NE(out.find("DrawDibDraw:fail"), std::string::npos) << out;
    // The next frame finds no window.
    EXPECT_NE(VXVP_InputVideoData(port, &f, 0), 0);
    // And the library still serves other ports.
    const xcb_window_t other = Win(80, 60);
    // A fresh port on a new window must still draw, so the failure stays with its own port.
    const int p2 = OpenPort(other, 64, 48);
    EXPECT_EQ(VXVP_InputVideoData(p2, &f, 0), 0);
}

// VXVP_Open rejects both a pixmap and a bare id 0x7FFFFFF0 with VP_ERR_WINDOW; the pixmap is freed
// by the test itself.
TEST_F(Draw, OnlyWindowsAreTaken) {
    int port = -1;
    ASSERT_EQ(VXVP_Create(&port), 0);
    const xcb_pixmap_t pix = m_d->Pixmap();
    VXVP_HWND hw = pix;
    EXPECT_EQ(VXVP_Open(port, &hw, 64, 48), VP_ERR_WINDOW);
    hw = 0x7FFFFFF0;
    EXPECT_EQ(VXVP_Open(port, &hw, 64, 48), VP_ERR_WINDOW);
    xcb_free_pixmap(m_d->Conn(), pix);
}

TEST_F(Draw, RefreshDrawsTheLastPictureAgain) {
    const xcb_window_t win = Win(80, 60);
    const int port = OpenPort(win, 64, 48);
    auto red = framegen::Picture(VE_FRAME_NV12, 64, 48, [](int, int) { return kRed; });
    __tVXFrameInfo f = framegen::Frame(red, VE_FRAME_NV12, 64, 48);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    // Clearing the window to its background grey proves that Refresh, and not a leftover picture,
    // brings the red back.
    xcb_clear_area(m_d->Conn(), 0, win, 0, 0, 0, 0);
    m_d->Sync();
    EXPECT_TRUE(Near(Px(m_d->Read(win, 80, 60), 80, 40, 30), kGrey, 0));
    ASSERT_EQ(VXVP_Refresh(port), 0);
    EXPECT_TRUE(Near(Px(m_d->Read(win, 80, 60), 80, 40, 30), kRed, 16));
}

TEST_F(Draw, RenderThreadIsClockedByTheFrameRate) {
    const xcb_window_t win = Win(80, 60);
    const int port = OpenPort(win, 64, 48);
    const TVPThreadInfo& t = g_cVPMgr.ThreadInfo(port);
    const u32 tid = t.dwThreadId;
    ASSERT_NE(tid, 0u);
    double df = 0;
    ASSERT_TRUE(g_cVideoTimer.Interval(tid, &df));
    // The render thread's timer starts at 40 ms, which is 25 ticks a second.
    EXPECT_EQ(df, 40.0);
    auto grey = framegen::Picture(VE_FRAME_I420, 64, 48, [](int, int) { return kGrey; });
    // Rate 0: a tick at once, the registration as it was.
    __tVXFrameInfo f0 = framegen::Frame(grey, VE_FRAME_I420, 64, 48, 0);
    const u32 before = t.dwMsgCount;
    const u64 t0 = plat::MonotonicMs();
    ASSERT_EQ(VXVP_InputVideoData(port, &f0, 0), 0);
    while (t.dwMsgCount == before && plat::MonotonicMs() - t0 < 1000) plat::SleepMs(1);
    // A frame with rate 0 causes a tick within 30 ms and leaves the 40 ms registration unchanged.
    EXPECT_LT(plat::MonotonicMs() - t0, 30u);
    ASSERT_TRUE(g_cVideoTimer.Interval(tid, &df));
    EXPECT_EQ(df, 40.0);
    // 25 then 30 frames a second: registered again at 33.333 ms.
    __tVXFrameInfo f25 = framegen::Frame(grey, VE_FRAME_I420, 64, 48, 25);
    __tVXFrameInfo f30 = framegen::Frame(grey, VE_FRAME_I420, 64, 48, 30);
    ASSERT_EQ(VXVP_InputVideoData(port, &f25, 0), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &f30, 0), 0);
    ASSERT_TRUE(g_cVideoTimer.Interval(tid, &df));
    // After the 30 fps frame the interval is 1000/30 = 33.333 ms.
    EXPECT_NEAR(df, 33.333, 0.001);
    // Closed: ticks keep arriving, nothing is drawn.
    ASSERT_EQ(VXVP_Close(port), 0);
    xcb_clear_area(m_d->Conn(), 0, win, 0, 0, 0, 0);
    m_d->Sync();
    const u32 n0 = t.dwMsgCount;
    plat::SleepMs(300);
    // Over 300 ms at 33.333 ms about 9 ticks are due, so at least 6 shows that the timer keeps
    // running after Close.
    EXPECT_GE(t.dwMsgCount - n0, 6u);
    EXPECT_EQ(t.dwState.load(), 1u);
    EXPECT_EQ(t.bOpen.load(), 0u);
    // The window cleared after Close stays grey, so the ticks draw nothing while bOpen is 0.
    EXPECT_TRUE(Near(Px(m_d->Read(win, 80, 60), 80, 40, 30), kGrey, 0));
    EXPECT_TRUE(g_cVideoTimer.Interval(tid, &df));
}

}  // namespace
