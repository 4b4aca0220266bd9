// The X11 grabber and the desktop thread against the rig's Xvfb display: a
// window with a known pattern is grabbed, cropped bottom-up, with the cursor
// when asked; the thread paces, stamps and serves several channels.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "vcstreammgr.h"

namespace {

// Fixture for the grabber tests: SetUp skips when the rig gives no display, exports DISPLAY so the
// grabber's own X connection reaches the same server, then puts a pattern window at a fixed place
// on the screen.
class GrabTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string disp = rig::Var("DISPLAY");
        if (disp.empty()) GTEST_SKIP() << "no test display";
        ::setenv("DISPLAY", disp.c_str(), 1);
        m_d = std::make_unique<rig::XDisplay>();
        ASSERT_TRUE(m_d->Ok());
        m_win = m_d->PatternWindow(kWinX, kWinY, kWinW, kWinH);
    }
    // TearDown also runs after a skip in SetUp, when m_d is still null, so both pointers are
    // checked before the window is destroyed.
    void TearDown() override {
        if (m_d && m_win) m_d->Destroy(m_win);
    }

    // Every pixel of a bottom-up crop against the pattern, off a hole.
    static int Mismatches(const TVERawFrame& f, const TVXRect& src) {
        // Counts the pixels of the frame, read through rig::PixelOf in bottom-up order, whose B, G
        // and R differ from the pattern at the same screen point offset by src; the fourth byte is
        // never compared, and 0 means an exact crop.
        int bad = 0;
        for (int y = 0; y < f.m_nHeight; ++y)
            for (int x = 0; x < f.m_nWidth; ++x) {
                const rig::Bgr got = rig::PixelOf(f.m_pData, f.m_nWidth, f.m_nHeight, x, y);
                const rig::Bgr want = rig::Pattern(src.x + x, src.y + y);
                if (got.b != want.b || got.g != want.g || got.r != want.r) ++bad;
            }
        return bad;
    }

    // Crops are derived from these numbers; for example, 216,128 with size 128x96 lies wholly
    // inside the 400x300 window at 200,120.
    static constexpr int kWinX = 200, kWinY = 120, kWinW = 400, kWinH = 300;
    std::unique_ptr<rig::XDisplay> m_d;
    xcb_window_t m_win = 0;
};

// The bool parameter goes to the grabber's second constructor argument and must come back from
// UsesShm, so both read paths run the same checks.
class GrabBothWays : public GrabTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GrabBothWays, CropOfThePatternArrivesBottomUpAsArgb) {
    CDCScreenCaputre g(0, GetParam());
    ASSERT_EQ(g.Init(nullptr), 0);
    EXPECT_EQ(g.Mode(), SNAP_MODE_SCREEN);
    EXPECT_EQ(g.UsesShm(), GetParam());
    EXPECT_EQ(g.BackWidth(), m_d->Width());
    // Every test here grabs with GetADeskFrame before it crops with Capture.
    ASSERT_EQ(g.GetADeskFrame(), 0);
    const TVXRect src{kWinX + 16, kWinY + 8, 128, 96};
    TVERawFrame f{};
    ASSERT_EQ(g.Capture(&src, &f), 0);
    EXPECT_EQ(f.m_nFrameType, VE_FRAME_ARGB32);
    EXPECT_EQ(f.m_nWidth, 128);
    EXPECT_EQ(f.m_nHeight, 96);
    // ARGB32 has four bytes per pixel: 128 * 96 * 4 = 49152 bytes.
    EXPECT_EQ(f.m_dwLength, 128u * 96 * 4);
    EXPECT_EQ(Mismatches(f, src), 0);
    // The first row in memory is the rectangle's bottom row.
    const rig::Bgr bottom = rig::Pattern(src.x, src.y + src.h - 1);
    // In bottom-up order, byte 0 belongs to the bottom-left pixel of src, and its first two bytes
    // are B and G.
    EXPECT_EQ(f.m_pData[0], bottom.b);
    EXPECT_EQ(f.m_pData[1], bottom.g);
}

// MIT-SHM, and the plain image read of a server without it.
INSTANTIATE_TEST_SUITE_P(Shm, GrabBothWays, ::testing::Values(true, false));

TEST_F(GrabTest, DesktopRectangleWithAnOffsetIsGrabbedWhereItLies) {
    CDCScreenCaputre g(0);
    // The desk rectangle starts 40 left of and 20 above the window; BackWidth follows its 640
    // rather than the screen width, and src is still given in screen coordinates.
    const TVXRect desk{kWinX - 40, kWinY - 20, 640, 480};
    ASSERT_EQ(g.Init(&desk), 0);
    EXPECT_EQ(g.BackWidth(), 640);
    ASSERT_EQ(g.GetADeskFrame(), 0);
    const TVXRect src{kWinX, kWinY, kWinW, kWinH};
    TVERawFrame f{};
    ASSERT_EQ(g.Capture(&src, &f), 0);
    EXPECT_EQ(Mismatches(f, src), 0);
    // Another size: the next Init rebuilds the buffers.
    const TVXRect small{kWinX, kWinY, 200, 100};
    ASSERT_EQ(g.Init(&small), 0);
    ASSERT_EQ(g.GetADeskFrame(), 0);
    // With no source rectangle, the crop is the whole 200x100 desk rectangle.
    ASSERT_EQ(g.Capture(nullptr, &f), 0);
    EXPECT_EQ(f.m_nWidth, 200);
    EXPECT_EQ(Mismatches(f, TVXRect{kWinX, kWinY, 200, 100}), 0);
}

TEST_F(GrabTest, CursorIsDrawnAtItsHotSpotOnlyWhenAsked) {
    constexpr int kSize = 16, kHotX = 5, kHotY = 9;
    const int px = kWinX + 100, py = kWinY + 80;
    m_d->RedCursor(m_win, kSize, kHotX, kHotY, px, py);
    const TVXRect src{kWinX, kWinY, kWinW, kWinH};
    for (int bMouse : {1, 0}) {
        CDCScreenCaputre g(0);
        ASSERT_EQ(g.Init(nullptr), 0);
        g.SetMouse(bMouse);
        ASSERT_EQ(g.GetADeskFrame(), 0);
        TVERawFrame f{};
        ASSERT_EQ(g.Capture(&src, &f), 0);
        // The cursor's top-left pixel is at the pointer minus the hot spot.
        const int cx = px - kHotX - kWinX, cy = py - kHotY - kWinY;
        int red = 0, inside = 0;
        // The scan reaches 2 pixels beyond the cursor square, so red drawn in the wrong place also
        // counts; with the cursor on, both totals must be exactly 16 * 16 = 256.
        for (int y = cy - 2; y < cy + kSize + 2; ++y)
            for (int x = cx - 2; x < cx + kSize + 2; ++x) {
                const rig::Bgr p = rig::PixelOf(f.m_pData, f.m_nWidth, f.m_nHeight, x, y);
                const bool bRed = p.r == 255 && p.g == 0 && p.b == 0;
                const bool bIn = x >= cx && x < cx + kSize && y >= cy && y < cy + kSize;
                red += bRed;
                inside += bRed && bIn;
            }
        if (bMouse) {
            EXPECT_EQ(inside, kSize * kSize);
            EXPECT_EQ(red, kSize * kSize) << "red outside the cursor's square";
        } else {
            EXPECT_EQ(red, 0);
            EXPECT_EQ(Mismatches(f, src), 0);
        }
    }
}

// Frames a channel callback saw: copies of the pictures and their stamps.
struct Sink {
    std::mutex m;  // guards everything below
    std::condition_variable cv;
    std::vector<TVERawFrame> frames;
    std::vector<std::vector<u8>> pixels;
    // Left at 0, no pixels are copied and only the frame records are kept.
    size_t keep = 0;  // pixels of the first `keep` frames are copied

    // Each frame is recorded under the mutex, and waiters are woken after every frame.
    static void Cb(TVERawFrame* f, void* ctx) {
        auto* s = static_cast<Sink*>(ctx);
        std::lock_guard<std::mutex> g(s->m);
        s->frames.push_back(*f);
        if (s->pixels.size() < s->keep) s->pixels.emplace_back(f->m_pData, f->m_pData + f->m_dwLength);
        s->cv.notify_all();
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return frames.size() >= n; });
    }
};

// One manager serves channels 0 and 3; the same input struct is reused with the second rectangle
// before channel 3 starts.
TEST_F(GrabTest, DesktopThreadPacesStampsAndCropsEachChannel) {
    CVCStreamMgr mgr;
    Sink a, b;
    a.keep = b.keep = 1;
    TVXRect ra{kWinX, kWinY, 160, 120}, rb{kWinX + 200, kWinY + 100, 64, 64};
    constexpr int kFps = 20;
    TVXDesktopParam in{&ra, nullptr, SNAP_MODE_SCREEN, kFps, 0}, out{};
    mgr.SetCallback(0, &Sink::Cb, &a);
    ASSERT_EQ(mgr.startDesktop(0, &in, &out), 0);
    ASSERT_EQ(out.m_ptSrcRect->w, 160);
    in.m_ptSrcRect = &rb;
    mgr.SetCallback(3, &Sink::Cb, &b);
    ASSERT_EQ(mgr.startDesktop(3, &in, &out), 0);

    // Five seconds of frames: the rate over 4 s after the first second.
    ASSERT_TRUE(a.WaitFor(5 * kFps + 2));
    ASSERT_TRUE(b.WaitFor(4 * kFps));
    mgr.Cleanup();

    std::lock_guard<std::mutex> g(a.m);
    // Capture times are counted in milliseconds here; the first 1000 are skipped, and the frames
    // in the next 4000 should number 80, give or take 4.
    const u64 t0 = a.frames.front().m_qwCaptureTime + 1000;
    int n = 0;
    for (const TVERawFrame& f : a.frames)
        if (f.m_qwCaptureTime >= t0 && f.m_qwCaptureTime < t0 + 4000) ++n;
    EXPECT_NEAR(n, 4 * kFps, 4) << "frames in 4 s at " << kFps << " fps";
    for (size_t i = 1; i < a.frames.size(); ++i) {
        const TVERawFrame& p = a.frames[i - 1];
        const TVERawFrame& f = a.frames[i];
        EXPECT_EQ(f.m_dwFrameNum, p.m_dwFrameNum + 1);
        // Stamps run on a 90 kHz clock from the first frame; for example, a frame captured 50 ms
        // after frame 0 must carry stamp 4500.
        EXPECT_EQ(f.m_dwTimeStamp - a.frames[0].m_dwTimeStamp,
                  static_cast<u32>((f.m_qwCaptureTime - a.frames[0].m_qwCaptureTime) * 90));
        EXPECT_EQ(f.m_nWidth, 160);
        EXPECT_EQ(f.m_nFrameType, VE_FRAME_ARGB32);
    }
    EXPECT_EQ(a.frames[0].m_dwFrameNum, 0u);
    EXPECT_EQ(a.frames[0].m_dwTimeStamp, 0u);
    ASSERT_EQ(a.pixels.size(), 1u);
    // The copied record is pointed at the saved pixels, so Mismatches reads the picture that was
    // kept.
    TVERawFrame fa = a.frames[0];
    fa.m_pData = a.pixels[0].data();
    EXPECT_EQ(Mismatches(fa, ra), 0);
    std::lock_guard<std::mutex> gb(b.m);
    TVERawFrame fb = b.frames[0];
    fb.m_pData = b.pixels[0].data();
    EXPECT_EQ(fb.m_nWidth, 64);
    EXPECT_EQ(Mismatches(fb, rb), 0);
}

TEST_F(GrabTest, StoppedChannelGetsNoMoreFramesWhileTheThreadRuns) {
    CVCStreamMgr mgr;
    Sink a;
    // A null source rectangle asks for the whole screen at 30 fps.
    TVXDesktopParam in{nullptr, nullptr, SNAP_MODE_SCREEN, 30, 1}, out{};
    mgr.SetCallback(1, &Sink::Cb, &a);
    ASSERT_EQ(mgr.startDesktop(1, &in, &out), 0);
    ASSERT_TRUE(a.WaitFor(3));
    ASSERT_EQ(mgr.StopDesktop(1), 0);
    size_t n;
    {
        std::lock_guard<std::mutex> g(a.m);
        n = a.frames.size();
    }
    // Neither the frame count nor the grab count may move during the next 300 ms, because stopping
    // the only active channel must stop grabbing.
    const u64 grabs = mgr.GrabCount();
    rig::Run("sleep 0.3");
    std::lock_guard<std::mutex> g(a.m);
    EXPECT_EQ(a.frames.size(), n);
    EXPECT_EQ(mgr.GrabCount(), grabs) << "no channel active: nothing is grabbed";
}

struct StartCase {
    const char* name;
    bool bSrc;
    TVXRect src;
    int mode, fps;
    int result;
};

// The table covers one valid case and one rejected case on each side of every rule: the width must
// be a multiple of 4, the origin must not be negative, the size must be at least 4, and the rate
// must lie between 1 and 60; a rectangle partly off the screen is still accepted.
TEST_F(GrabTest, DesktopStartChecksItsParameters) {
    const StartCase cases[] = {
        {"whole screen", false, {}, 5, 25, 0},
        {"1280x720 at origin", true, {0, 0, 1280, 720}, 5, 25, 0},
        {"width not a multiple of 4", true, {0, 0, 1278, 720}, 5, 25, VC_ERR_PARAM},
        {"negative origin", true, {-4, 0, 64, 64}, 5, 25, VC_ERR_PARAM},
        {"below 4 pixels", true, {0, 0, 0, 64}, 5, 25, VC_ERR_PARAM},
        {"partly off the right edge", true, {1900, 0, 64, 64}, 5, 25, 0},
        {"mode without a grabber", false, {}, 4, 25, VC_ERR_PARAM},
        {"Direct3D mode", false, {}, 2, 25, VC_ERR_NOT_SUPPORTED},
        {"fps 0", false, {}, 5, 0, VC_ERR_PARAM},
        {"fps 61", false, {}, 5, 61, VC_ERR_PARAM},
    };
    CVCStreamMgr mgr;
    for (const StartCase& c : cases) {
        TVXRect src = c.src;
        TVXDesktopParam in{c.bSrc ? &src : nullptr, nullptr, c.mode, c.fps, 0}, out{};
        EXPECT_EQ(mgr.startDesktop(2, &in, &out), c.result) << c.name;
        if (c.result != 0) continue;
        // A whole-screen start reports the screen size rounded down to a multiple of 4; for
        // example, a width of 1366 gives 1364.
        const TVXRect want = c.bSrc ? c.src : TVXRect{0, 0, m_d->Width() / 4 * 4, m_d->Height() / 4 * 4};
        EXPECT_EQ(out.m_ptSrcRect->w, want.w) << c.name;
        EXPECT_EQ(out.m_ptSrcRect->h, want.h) << c.name;
        // The desk rectangle reports the full screen width without rounding.
        EXPECT_EQ(out.m_ptDeskRect->w, m_d->Width()) << c.name;
        EXPECT_EQ(out.m_nFrameRate, c.fps);
    }
    TVXDesktopParam out{};
    // A null input is refused with its own code, before any parameter is checked.
    EXPECT_EQ(mgr.startDesktop(2, nullptr, &out), VC_ERR_NULL);
}

}  // namespace
