// The Direct3D-style renderer on OpenGL (Mesa llvmpipe under the rig's Xvfb):
// frames (also the DirectDraw-style renderer's), colour adjustments, crop and
// rotation, smooth downscale, the render thread, clear modes and the
// fall-backs, read back from the X server.
#include <array>
#include <cmath>
#include <cstring>
#include <tuple>

#include "d3drect.h"
#include "platform/clock.h"
#include "rendertest.h"

namespace {

using framegen::Bgr;
using framegen::Near;
using rig::Px;

using framegen::kBlack;
using framegen::kBlue;
using framegen::kGreen;
using framegen::kRed;

// Which of red, green and blue clearly leads, else 0.
char Dominant(const std::uint8_t* p) {
    // Each pixel is read as B, G, R, the X server's byte order. A channel leads only if it beats
    // both others by more than 60. For example, b 20, g 30, r 200 gives 'r', while r 200, g 150, b
    // 0 gives 0 because red is only 50 ahead of green.
    const int b = p[0], g = p[1], r = p[2];
    if (r > g + 60 && r > b + 60) return 'r';
    if (g > r + 60 && g > b + 60) return 'g';
    if (b > r + 60 && b > g + 60) return 'b';
    return 0;
}

// Fixture pinned to the Direct3D-style kind. Renderer() uses dynamic_cast, so it returns nullptr
// when the player's renderer 0 is of any other class, such as after a fall-back.
class D3D : public RenderTest {
protected:
    D3D() : RenderTest(VP_RENDER_D3D) {}
    CD3DShowRect* Renderer(int port) {
        return dynamic_cast<CD3DShowRect*>(g_cVPMgr.Player(port).Renderer(0));
    }
    // An I420 frame of one Y, U, V.
    static std::vector<std::uint8_t> Solid(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
        // I420 lays out a w*h Y plane, then a quarter-size U plane, then a quarter-size V plane.
        // The vector starts full of y, and the two memsets overwrite the chroma planes. For 64x48
        // that is 3072 Y bytes, U at offset 3072 for 768 bytes, and V at 3840 for 768 bytes, 4608
        // in all.
        std::vector<std::uint8_t> d(static_cast<std::size_t>(w) * h * 3 / 2, y);
        std::memset(d.data() + w * h, u, static_cast<std::size_t>(w) * h / 4);
        std::memset(d.data() + w * h * 5 / 4, v, static_cast<std::size_t>(w) * h / 4);
        return d;
    }
};

struct KindType {
    int kind;
    std::uint32_t type;
};
// Both renderers of this module's newer kinds, each frame type.
class KindTypes : public RenderTest, public ::testing::WithParamInterface<KindType> {
protected:
    // GetParam() is already valid in the constructor, so each instance builds its RenderTest with
    // the renderer kind from its parameter.
    KindTypes() : RenderTest(GetParam().kind) {}
};

TEST_P(KindTypes, FrameArrivesUprightAndScaledAndRefreshPutsItBack) {
    const auto [kind, type] = GetParam();
    const int vw = 64, vh = 48, ww = 160, wh = 120;
    // A 64x48 frame in a 160x120 window scales by 2.5 on both axes. The red top half (rows under
    // 24) covers window rows under 60, and the green left quarter (columns under 16) ends at
    // window column 40.
    const xcb_window_t win = Win(ww, wh);
    const int port = OpenPort(win, vw, vh);
    auto data = framegen::Picture(type, vw, vh, [&](int x, int y) {
        return y < vh / 2 ? kRed : (x < vw / 4 ? kGreen : kBlue);
    });
    __tVXFrameInfo f = framegen::Frame(data, type, vw, vh);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    int mode = -1;
    ASSERT_EQ(VXVP_GetDrawMode(port, &mode), 0);
    // The port must still report the requested kind, so no fall-back took place for this frame
    // type.
    EXPECT_EQ(mode, kind);
    auto img = Read(win, ww, wh);
    ASSERT_EQ(img.size(), static_cast<std::size_t>(ww) * wh * 4);
    EXPECT_TRUE(Near(Px(img, ww, 80, 10), kRed, 16));
    EXPECT_TRUE(Near(Px(img, ww, 150, 110), kBlue, 16));
    EXPECT_TRUE(Near(Px(img, ww, 10, 110), kGreen, 16));
    // Columns 36 and 44 sit on either side of the green/blue seam at window x 40, so they check
    // the horizontal scale and not just the colours.
    EXPECT_TRUE(Near(Px(img, ww, 36, 110), kGreen, 16));
    EXPECT_TRUE(Near(Px(img, ww, 44, 110), kBlue, 16));
    // Cleared by someone else: refresh draws the last picture again.
    xcb_clear_area(m_d->Conn(), 0, win, 0, 0, 0, 0);
    m_d->Sync();
    ASSERT_EQ(VXVP_Refresh(port), 0);
    img = Read(win, ww, wh);
    EXPECT_TRUE(Near(Px(img, ww, 80, 10), kRed, 16));
    EXPECT_TRUE(Near(Px(img, ww, 10, 110), kGreen, 16));
}

INSTANTIATE_TEST_SUITE_P(Types, KindTypes,
                         ::testing::Values(KindType{VP_RENDER_D3D, VE_FRAME_I420}, KindType{VP_RENDER_D3D, VE_FRAME_NV12},
                                           KindType{VP_RENDER_D3D, VE_FRAME_YUY2},
                                           KindType{VP_RENDER_D3D, VE_FRAME_RGB24},
                                           KindType{VP_RENDER_DDRAW, VE_FRAME_I420},
                                           KindType{VP_RENDER_DDRAW, VE_FRAME_NV12},
                                           KindType{VP_RENDER_DDRAW, VE_FRAME_ARGB32}),
                         [](const auto& i) {
                             // Test names join the renderer prefix with the numeric frame type.
                             // Each parameter pair differs, so no two names clash.
                             return std::string(i.param.kind == VP_RENDER_D3D ? "gl_" : "shm_") +
                                    std::to_string(i.param.type);
                         });

// The colour program's arithmetic for one Y, U, V at brightness 64, as
// 8-bit R, G, B, with the identity colour matrix.
std::array<double, 3> Program(int Y, int U, int V, int contrast) {
    // The contrast factor is contrast/64 up to 64 and rises 0.00625 a step above it, so 128 gives
    // 1 + 64*0.00625 = 1.4, matching the ContrastFactor table. U and V are clamped to the ±0.436
    // and ±0.615 chroma ranges before the BT.601 conversion. For Y 140, U 110, V 150 at contrast
    // 64 this gives about R 165.6, G 133.8, B 104.4.
    const double k = contrast <= 64 ? contrast / 64.0 : 1 + (contrast - 64) * 0.00625;
    const double y = std::clamp(k * Y / 255.0, 0.0, 1.0);
    const double u = std::clamp(k * (U / 255.0 - 0.5), -0.436, 0.436);
    const double v = std::clamp(k * (V / 255.0 - 0.5), -0.615, 0.615);
    auto px = [](double c) { return std::clamp(c, 0.0, 1.0) * 255.0; };
    return {px(y + 1.13983 * v), px(y - 0.39465 * u - 0.58060 * v), px(y + 2.03211 * u)};
}

TEST_F(D3D, ColourControlsTable) {
    const int w = 64, h = 48;
    const int Y = 140, U = 110, V = 150;
    const xcb_window_t win = Win(w, h);
    const int port = OpenPort(win, w, h);
    // A half turn keeps a solid picture as it is and puts the region on the colour program.
    ASSERT_EQ(VXVP_SetRotateAngle(port, 180), 0);
    auto data = Solid(w, h, Y, U, V);
    __tVXFrameInfo f = framegen::Frame(data, VE_FRAME_I420, w, h);
    const auto neutral = Program(Y, U, V, 64);
    // The saturation-0 expectation applies the same luminance weights as the ColorMatrix test to
    // the neutral result: 0.3086*165.6 + 0.6094*133.8 + 0.0820*104.4 ≈ 141.2.
    const double grey = 0.3086 * neutral[0] + 0.6094 * neutral[1] + 0.0820 * neutral[2];
    struct Case {
        const char* name;
        int b, c, s, hue;
        std::array<double, 3> rgb;
    } cases[] = {
        {"hue 64 saturation 64: identity", 64, 64, 64, 64, neutral},
        {"saturation 0: grey", 64, 64, 0, 64, {grey, grey, grey}},
        {"brightness 128: white", 128, 64, 64, 64, {255, 255, 255}},
        {"brightness 0: dark grey", 0, 64, 64, 64, {30, 30, 30}},
        {"contrast 128: k 1.4", 64, 128, 64, 64, Program(Y, U, V, 128)},
        {"contrast 32: k 0.5", 64, 32, 64, 64, Program(Y, U, V, 32)},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(VXVP_SetColor(port, 0, c.b, c.c, c.s, c.hue), 0) << c.name;
        ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0) << c.name;
        // This check holds even for the neutral first row, so all six rows go through the colour
        // program and are compared with Program()'s arithmetic.
        ASSERT_TRUE(Renderer(port)->ShaderMode()) << c.name;
        const auto img = Read(win, w, h);
        const std::uint8_t* p = Px(img, w, w / 2, h / 2);
        // Px returns B, G, R bytes, so index 2 is red and index 0 is blue. Each channel may miss
        // by 3 levels.
        EXPECT_NEAR(p[2], c.rgb[0], 3) << c.name;
        EXPECT_NEAR(p[1], c.rgb[1], 3) << c.name;
        EXPECT_NEAR(p[0], c.rgb[2], 3) << c.name;
    }
}

TEST_F(D3D, RotationNinetyPutsTheTopEdgeOnTheLeft) {
    const int vw = 64, vh = 48, ww = 160, wh = 120;
    const xcb_window_t win = Win(ww, wh);
    const int port = OpenPort(win, vw, vh);
    ASSERT_EQ(VXVP_SetRotateAngle(port, 90), 0);
    // Left quarter green; of the rest, the top half red and the bottom half blue.
    auto data = framegen::Picture(VE_FRAME_I420, vw, vh, [&](int x, int y) {
        return x < vw / 4 ? kGreen : (y < vh / 2 ? kRed : kBlue);
    });
    __tVXFrameInfo f = framegen::Frame(data, VE_FRAME_I420, vw, vh);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    const auto img = Read(win, ww, wh);
    // The picture's top edge runs down the left side, and its left edge runs along the bottom. The
    // window's top-left corner (20, 5) therefore shows the picture's top-right area, which is red.
    EXPECT_EQ(Dominant(Px(img, ww, 20, 40)), 'r');    // the top edge along the left
    EXPECT_EQ(Dominant(Px(img, ww, 140, 40)), 'b');
    EXPECT_EQ(Dominant(Px(img, ww, 80, 115)), 'g');   // the left edge along the bottom
    EXPECT_EQ(Dominant(Px(img, ww, 20, 5)), 'r');
}

TEST_F(D3D, CropShowsTheAskedRectangleOnBothPaths) {
    const int vw = 64, vh = 48, ww = 160, wh = 120;
    const xcb_window_t win = Win(ww, wh);
    const int port = OpenPort(win, vw, vh);
    // The rectangle is given as left, top, right, bottom in picture pixels. The right half, 32x48,
    // is stretched over the whole 160x120 window.
    TVXVPRect right{vw / 2, 0, vw, vh};
    VXVP_HWND hw = win;
    ASSERT_EQ(VXVP_SetDisplayRegion(port, 0, &right, &hw, 1), 0);
    // Left half red; the right half blue above, green below.
    auto data = framegen::Picture(VE_FRAME_I420, vw, vh, [&](int x, int y) {
        return x < vw / 2 ? kRed : (y < vh / 2 ? kBlue : kGreen);
    });
    __tVXFrameInfo f = framegen::Frame(data, VE_FRAME_I420, vw, vh);
    // Saturation 64 is neutral and keeps the plain path, while 72 switches to the colour program.
    // Both paths must show the same cropped half.
    for (int sat : {64, 72}) {
        SCOPED_TRACE(sat == 64 ? "plain path" : "colour program");
        ASSERT_EQ(VXVP_SetColor(port, 0, 64, 64, sat, 64), 0);
        ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
        EXPECT_EQ(Renderer(port)->ShaderMode(), sat != 64);
        const auto img = Read(win, ww, wh);
        // Samples 3 pixels in from the left and right edges show that the cropped half covers the
        // full window width, with no red from the left half.
        EXPECT_EQ(Dominant(Px(img, ww, 3, 10)), 'b');
        EXPECT_EQ(Dominant(Px(img, ww, 156, 10)), 'b');
        EXPECT_EQ(Dominant(Px(img, ww, 3, 110)), 'g');
        EXPECT_EQ(Dominant(Px(img, ww, 156, 110)), 'g');
    }
    // The quad of the program path starts one client width to the left.
    EXPECT_NEAR(Renderer(port)->LastQuad()[0].x, -ww - 0.5f, 0.011f);
    EXPECT_NEAR(Renderer(port)->LastQuad()[2].x - Renderer(port)->LastQuad()[0].x, 2.0f * ww, 0.011f);
}

TEST_F(D3D, BrightnessSwitchesToTheProgramAndNeutralReleasesIt) {
    const int w = 64, h = 48;
    const xcb_window_t win = Win(w, h);
    const int port = OpenPort(win, w, h);
    auto data = Solid(w, h, 120, 128, 128);
    __tVXFrameInfo f = framegen::Frame(data, VE_FRAME_I420, w, h);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    // A fresh port with neutral colour settings draws without the program.
    EXPECT_FALSE(Renderer(port)->ShaderMode());
    EXPECT_FALSE(Renderer(port)->ColorProgram());
    ASSERT_EQ(VXVP_SetColor(port, 0, 80, 64, 64, 64), 0);
    // Takes effect with the next frame.
    EXPECT_FALSE(Renderer(port)->ShaderMode());
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    EXPECT_TRUE(Renderer(port)->ShaderMode());
    EXPECT_TRUE(Renderer(port)->ColorProgram());
    // The green channel at the centre, taken while brightness 80 was in effect, to compare with
    // the neutral frame drawn afterwards.
    const int lit = Px(Read(win, w, h), w, 32, 24)[1];
    ASSERT_EQ(VXVP_SetColor(port, 0, 64, 64, 64, 64), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    EXPECT_FALSE(Renderer(port)->ShaderMode());
    // Returning every setting to 64 drops the program again on the next frame.
    EXPECT_FALSE(Renderer(port)->ColorProgram());
    // Grey Y 120 on the plain path is about 121; brightness 80 lifts it.
    EXPECT_NEAR(Px(Read(win, w, h), w, 32, 24)[1], 121, 3);
    EXPECT_GT(lit, 140);
}

TEST_F(D3D, SmoothDownscaleHalvesAndTakesItsSettingAtCreation) {
    const int vw = 1920, vh = 1080, ww = 200, wh = 100;
    const xcb_window_t win = Win(ww, wh);
    const int port = OpenPort(win, vw, vh);
    auto data = framegen::Picture(VE_FRAME_I420, vw, vh, [&](int x, int) { return x < vw / 2 ? kRed : kBlue; });
    __tVXFrameInfo f = framegen::Frame(data, VE_FRAME_I420, vw, vh);
    // The smooth-downscale setting is stored on the port. The renderer already built by OpenPort
    // keeps the value it copied when it was made.
    ASSERT_EQ(VXVP_ConfigRenderState(port, VP_ITEM_ZOOMSMOOTH, 1), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    EXPECT_TRUE(Renderer(port)->LastSteps().empty()) << "copied when the renderer was made";
    VXVP_HWND hw = win;
    // Opening the port again on the same window makes the renderer again, and the new renderer
    // picks up the stored setting.
    ASSERT_EQ(VXVP_Open(port, &hw, vw, vh), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    // This is the same halving chain that VpZoomChain gives for 1920x1080 to 200x100 in the
    // ZoomChain test.
    EXPECT_EQ(Renderer(port)->LastSteps(), (std::vector<TVpSize>{{960, 540}, {480, 270}, {240, 135}}));
    const auto img = Read(win, ww, wh);
    EXPECT_TRUE(Near(Px(img, ww, 40, 50), kRed, 16));
    EXPECT_TRUE(Near(Px(img, ww, 160, 50), kBlue, 16));
}

TEST_F(D3D, TallDecoderSurfaceUsesPointFilteringUnlessLinearIsForced) {
    // A 1088-row surface is shown in a 560-row window. That sits between the 500-row (linear) and
    // 600-row (point) cases of the pure filter table for a 1088 surface.
    const int vw = 640, vh = 1088, ww = 100, wh = 560;
    const xcb_window_t win = Win(ww, wh);
    const int port = OpenPort(win, vw, vh);
    auto data = Solid(vw, vh, 100, 128, 128);
    __tVXFrameInfo f = framegen::Frame(data, VE_FRAME_I420, vw, vh);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    EXPECT_TRUE(Renderer(port)->LastPointFilter());
    ASSERT_EQ(VXVP_ConfigRenderState(port, VP_ITEM_FOURCELINER, 1), 0);
    VXVP_HWND hw = win;
    // Like smooth downscale, forcing linear filtering only applies to a renderer made after the
    // setting, so the port is opened again.
    ASSERT_EQ(VXVP_Open(port, &hw, vw, vh), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    EXPECT_FALSE(Renderer(port)->LastPointFilter());
    // 1080 rows never take point filtering.
    __tVXFrameInfo f2 = framegen::Frame(data, VE_FRAME_I420, vw, 1080);
    ASSERT_EQ(VXVP_ConfigRenderState(port, VP_ITEM_FOURCELINER, 0), 0);
    ASSERT_EQ(VXVP_Open(port, &hw, vw, 1080), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &f2, 0), 0);
    EXPECT_FALSE(Renderer(port)->LastPointFilter());
}

TEST_F(D3D, DisplayBufferOfFiveIsDrawnByTheRenderThreadAtTheClock) {
    const int w = 64, h = 48;
    const xcb_window_t win = Win(w, h);
    const int port = OpenPort(win, w, h);
    // With a display buffer of 5, frames are queued and drawn by the render thread on clock ticks
    // instead of inside the input call.
    ASSERT_EQ(VXVP_SetDisplayBuf(port, 5), 0);
    auto red = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kRed; });
    auto blue = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kBlue; });
    // The last argument gives 25 frames per second, which is the 40 ms tick the timing check
    // relies on.
    __tVXFrameInfo fr = framegen::Frame(red, VE_FRAME_I420, w, h, 25);
    __tVXFrameInfo fb = framegen::Frame(blue, VE_FRAME_I420, w, h, 25);
    // Queued, not drawn by the host's call: the window stays grey. The render
    // thread may take the first picture as soon as it is queued, so the time
    // counts from there.
    const u64 t0 = plat::MonotonicMs();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(VXVP_InputVideoData(port, &fr, 0), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &fb, 0), 0);
    // filled starts at 5 so the loop only ends early after the player itself reports an empty
    // queue. The 10 s limit stops a stuck render thread from hanging the test.
    int count = 0, filled = 5;
    while (plat::MonotonicMs() - t0 < 10000) {
        ASSERT_EQ(VXVP_GetDisplayBuf(port, &count, &filled), 0);
        if (filled == 0) break;
        plat::SleepMs(5);
    }
    const u64 took = plat::MonotonicMs() - t0;
    EXPECT_EQ(count, 5);
    EXPECT_EQ(filled, 0);
    // Four pictures at 40 ms a tick: at least three ticks apart.
    EXPECT_GE(took, 80u);
    // Blue was queued last, so a blue window shows the queue was drawn in order through to its
    // final picture.
    EXPECT_TRUE(Near(Px(Read(win, w, h), w, 32, 24), kBlue, 16));
    int shown = 0;
    ASSERT_EQ(VXVP_GetPlayedFrames(port, &shown), 0);
    // Three red frames and one blue frame make four shown pictures.
    EXPECT_EQ(shown, 4);
}

TEST_F(D3D, ClearModesAndHoldKeepsTheLastPicture) {
    const int w = 70, h = 20;
    const xcb_window_t win = Win(w, h);
    const int port = OpenPort(win, w, h);
    auto red = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kRed; });
    auto blue = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kBlue; });
    __tVXFrameInfo fr = framegen::Frame(red, VE_FRAME_I420, w, h);
    __tVXFrameInfo fb = framegen::Frame(blue, VE_FRAME_I420, w, h);
    // Hold before any picture: black.
    ASSERT_EQ(VXVP_ClearWindow(port, VP_CLEAR_HOLD), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &fr, 0), 0);
    // Tolerance 0: the hold mode with nothing to hold must give exactly black.
    EXPECT_TRUE(Near(Px(Read(win, w, h), w, 35, 10), kBlack, 0));
    ASSERT_EQ(VXVP_ClearWindow(port, VP_CLEAR_BARS), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &fr, 0), 0);
    const auto img = Read(win, w, h);
    const Bgr bars[7] = {{255, 255, 255}, {0, 255, 255}, {0, 0, 255}, {255, 0, 0},
                         {255, 255, 0},   {0, 255, 0},   {255, 0, 255}};
    // The 70-pixel window holds seven 10-pixel bars. std::min(x / 10, 6) keeps the index in range,
    // and each bar must match exactly.
    for (int x = 0; x < w; ++x) ASSERT_TRUE(Near(Px(img, w, x, 10), bars[std::min(x / 10, 6)], 0)) << "x " << x;
    ASSERT_EQ(VXVP_ClearWindow(port, VP_CLEAR_BLUE), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &fr, 0), 0);
    EXPECT_TRUE(Near(Px(Read(win, w, h), w, 35, 10), kBlue, 0));
    ASSERT_EQ(VXVP_ClearWindow(port, VP_CLEAR_NORMAL), 0);
    ASSERT_EQ(VXVP_InputVideoData(port, &fr, 0), 0);
    EXPECT_TRUE(Near(Px(Read(win, w, h), w, 35, 10), kRed, 16));
    // Hold: a new frame does not replace the picture, and a cleared window gets it back.
    ASSERT_EQ(VXVP_ClearWindow(port, VP_CLEAR_HOLD), 0);
    // The blue frame is accepted, but the held red picture stays on screen.
    ASSERT_EQ(VXVP_InputVideoData(port, &fb, 0), 0);
    EXPECT_TRUE(Near(Px(Read(win, w, h), w, 35, 10), kRed, 16));
    xcb_clear_area(m_d->Conn(), 0, win, 0, 0, 0, 0);
    m_d->Sync();
    // After an outside clear, Refresh brings back the held red picture, not the blue frame that
    // came in later.
    ASSERT_EQ(VXVP_Refresh(port), 0);
    EXPECT_TRUE(Near(Px(Read(win, w, h), w, 35, 10), kRed, 16));
}

// Mean step between neighbouring pixels of one row's red channel over [x0, x1).
double RowContrast(const std::vector<std::uint8_t>& img, int w, int y, int x0, int x1) {
    double sum = 0;
    // Red is byte 2 of each pixel. Alternating black and white columns give a step of 255 per
    // pair, so an unblurred row averages about 255. The range [100, 500) has 399 steps, which is
    // the divisor.
    for (int x = x0; x + 1 < x1; ++x) sum += std::abs(Px(img, w, x + 1, y)[2] - Px(img, w, x, y)[2]);
    return sum / (x1 - x0 - 1);
}

TEST_F(D3D, BackBufferCapDrawsAtTheCappedSizeAndFillsTheWindow) {
    // The window and the frame are 1400 x 800: uncapped, every pixel lands
    // on its own; drawn at 1280 x 720 and stretched back, one-pixel stripes blur.
    const int w = 1400, h = 800;
    auto data = framegen::Picture(VE_FRAME_I420, w, h, [&](int x, int y) {
        if (x >= w / 2) return y < h / 2 ? kRed : kBlue;
        return x % 2 ? Bgr{255, 255, 255} : kBlack;
    });
    __tVXFrameInfo f = framegen::Frame(data, VE_FRAME_I420, w, h);
    struct Case {
        int cap;
        bool adjusted;  // on the colour program
        TVpSize drawn, back;
    } cases[] = {
        {0, false, {1400, 800}, {1920, 1080}},
        {1, false, {1400, 800}, {1920, 1080}},
        {2, false, {1280, 720}, {1280, 720}},
        {2, true, {1280, 720}, {1280, 720}},
    };
    // Each case gets its own 1400x800 window at the origin and its own port. The port is closed
    // and deleted at the end, so no case inherits the previous one's renderer or settings.
    for (const Case& c : cases) {
        const std::string name = "cap " + std::to_string(c.cap) + (c.adjusted ? " adjusted" : "");
        // On the screen whole: the server reads back only what it shows.
        m_wins.push_back(m_d->Window(0, 0, w, h));
        const xcb_window_t win = m_wins.back();
        const int port = OpenPort(win, w, h);
        ASSERT_EQ(VXVP_ConfigRenderState(port, VP_ITEM_BACKBUF_CAP, c.cap), 0) << name;
        if (c.adjusted) {
            ASSERT_EQ(VXVP_SetColor(port, 0, 64, 64, 70, 64), 0) << name;
        }
        ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0) << name;
        CD3DShowRect* r = Renderer(port);
        ASSERT_NE(r, nullptr) << name;
        // Caps 0 and 1 draw at the full 1400x800 with a 1920x1080 back buffer. Cap 2 limits both
        // the drawing and the back buffer to 1280x720.
        EXPECT_EQ(r->LastDrawnSize(), c.drawn) << name;
        TVpSize back{};
        ASSERT_EQ(r->iGetBackSize(&back.w, &back.h), 0) << name;
        EXPECT_EQ(back, c.back) << name;
        const auto img = Read(win, w, h);
        ASSERT_EQ(img.size(), static_cast<std::size_t>(w) * h * 4) << name;
        // Upright and over the whole window.
        for (auto [x, y, want] : {std::tuple{w - 3, 2, 'r'}, std::tuple{w / 2 + 20, h / 2 - 20, 'r'},
                                  std::tuple{w - 3, h - 3, 'b'}, std::tuple{w / 2 + 20, h / 2 + 20, 'b'}})
            EXPECT_EQ(Dominant(Px(img, w, x, y)), want) << name << " at " << x << "," << y;
        const double contrast = RowContrast(img, w, h / 2, 100, 500);
        // The adjusted case skips the stripe check and relies only on the colour samples above.
        if (c.adjusted) {
            // The colour program's quad: the picture's place is what counts here.
        } else if (c.drawn == TVpSize{w, h}) {
            // Drawn at full size, each one-pixel stripe keeps its own pixel, so the mean step
            // stays high. At 1280x720 it is resampled and falls below 150.
            EXPECT_GT(contrast, 200) << name;
        } else {
            EXPECT_LT(contrast, 150) << name;
        }
        ASSERT_EQ(VXVP_Close(port), 0);
        ASSERT_EQ(VXVP_Delete(port), 0);
    }
}

TEST_F(D3D, SoftwareGlStartsTheDefaultOrderAtMitShm) {
    // The rig's GL is Mesa's software rasteriser.
    ASSERT_EQ(CGLWindow::SoftwareRasteriser(), 1);
    const int w = 64, h = 48;
    auto red = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kRed; });
    __tVXFrameInfo f = framegen::Frame(red, VE_FRAME_I420, w, h);
    struct Case {
        const char* name;
        bool chosen;   // the host set draw mode 0 itself
        int software;  // the probe's answer, -2 the display's own
        int kind;
    } cases[] = {
        {"default, software GL", false, -2, VP_RENDER_DDRAW},
        {"default, hardware GL", false, 0, VP_RENDER_D3D},
        {"OpenGL chosen, software GL", true, -2, VP_RENDER_D3D},
    };
    for (const Case& c : cases) {
        // Only the default cases forget the choice. The host-chosen case relies on the choice
        // recorded by SetDrawMode at the end of the previous pass, so the order of cases matters.
        if (!c.chosen) g_cVPMgr.ForgetDrawModeChoice();
        // -2 makes the probe use the display's own answer, which is software on this rig. 0 makes
        // it report hardware.
        g_cVPMgr.SetSoftwareGl(c.software);
        const xcb_window_t win = Win(w, h);
        const int port = OpenPort(win, w, h);
        ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0) << c.name;
        int mode = -1;
        ASSERT_EQ(VXVP_GetDrawMode(port, &mode), 0) << c.name;
        EXPECT_EQ(mode, c.kind) << c.name;
        EXPECT_TRUE(Near(Px(Read(win, w, h), w, 32, 24), kRed, 16)) << c.name;
        ASSERT_EQ(VXVP_Delete(port), 0);
        // The probe and draw mode are reset after every case, so each case starts from the same
        // state and later tests see the normal setting.
        g_cVPMgr.SetSoftwareGl(-2);
        ASSERT_EQ(VXVP_SetDrawMode(VP_RENDER_D3D), 0);
    }
}

TEST_F(D3D, NoGlContextFallsBackAndSaysSo) {
    const int w = 64, h = 48;
    const xcb_window_t win = Win(w, h);
    const int port = OpenPort(win, w, h);
    auto red = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kRed; });
    __tVXFrameInfo f = framegen::Frame(red, VE_FRAME_I420, w, h);
    CGLWindow::SetUnavailable(true);
    // Errors and warnings go to stdout so the fall-back message can be captured around the single
    // input call.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_ERROR | NEXO_LOG_WARN, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    const int ret = VXVP_InputVideoData(port, &f, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // Logging and GL availability are restored before any assertion, so a failed check cannot
    // leave them changed for later tests.
    NexoUnConfigLog();
    CGLWindow::SetUnavailable(false);
    // The input still succeeds: the frame is drawn by the fall-back renderer instead of failing.
    EXPECT_EQ(ret, 0);
    EXPECT_NE(out.find("renderer type 0 failed 6, falling back"), std::string::npos) << out;
    int mode = -1;
    ASSERT_EQ(VXVP_GetDrawMode(port, &mode), 0);
    EXPECT_EQ(mode, VP_RENDER_DRAWDIB);
    EXPECT_TRUE(Near(Px(Read(win, w, h), w, 32, 24), kRed, 16));
}

TEST_F(D3D, LostContextIsMadeAgainAndPresentedASecondTime) {
    const int w = 64, h = 48;
    const xcb_window_t win = Win(w, h);
    const int port = OpenPort(win, w, h);
    auto red = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kRed; });
    auto blue = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kBlue; });
    __tVXFrameInfo fr = framegen::Frame(red, VE_FRAME_I420, w, h);
    __tVXFrameInfo fb = framegen::Frame(blue, VE_FRAME_I420, w, h);
    // A non-neutral saturation puts the frame on the program path, so context recovery also has to
    // rebuild the colour program.
    ASSERT_EQ(VXVP_SetColor(port, 0, 64, 64, 70, 64), 0);  // the program path too
    ASSERT_EQ(VXVP_InputVideoData(port, &fr, 0), 0);
    CD3DShowRect* r = Renderer(port);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ContextCreations(), 1);
    const int presents = r->Presents();
    // Context loss is forced after the first frame. The next input must detect it, make a second
    // context, and present, which accounts for the two extra presents.
    r->ForceContextLoss();
    ASSERT_EQ(VXVP_InputVideoData(port, &fb, 0), 0);
    // The same renderer object survives, so recovery happens inside the renderer and not by the
    // player replacing it.
    EXPECT_EQ(Renderer(port), r);
    EXPECT_EQ(r->ContextCreations(), 2);
    EXPECT_EQ(r->Presents(), presents + 2);
    EXPECT_EQ(Dominant(Px(Read(win, w, h), w, 32, 24)), 'b');
    // And it goes on drawing in the new context.
    ASSERT_EQ(VXVP_InputVideoData(port, &fr, 0), 0);
    EXPECT_EQ(Dominant(Px(Read(win, w, h), w, 32, 24)), 'r');
}

TEST_F(D3D, WindowGoneEndsTheFrameWithAnErrorNotTheProcess) {
    const int w = 64, h = 48;
    const xcb_window_t win = m_d->Window(20, 400, w, h);
    const int port = OpenPort(win, w, h);
    auto red = framegen::Picture(VE_FRAME_I420, w, h, [](int, int) { return kRed; });
    __tVXFrameInfo f = framegen::Frame(red, VE_FRAME_I420, w, h);
    ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
    // Once the window is destroyed, both input and refresh must return an error rather than end
    // the process.
    m_d->Destroy(win);
    EXPECT_NE(VXVP_InputVideoData(port, &f, 0), 0);
    EXPECT_NE(VXVP_Refresh(port), 0);
    const xcb_window_t other = Win(w, h);
    // A second port on a new window still draws normally, so the failure stayed confined to the
    // first port.
    const int p2 = OpenPort(other, w, h);
    EXPECT_EQ(VXVP_InputVideoData(p2, &f, 0), 0);
    EXPECT_TRUE(Near(Px(Read(other, w, h), w, 32, 24), kRed, 16));
}

}  // namespace
