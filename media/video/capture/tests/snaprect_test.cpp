// The grabbers' rectangle arithmetic: the desktop rectangle clipped to the
// virtual screen, and a channel's source rectangle clipped to the desktop one.
#include <gtest/gtest.h>

#include "snapscreen.h"

namespace {

// The base's arithmetic without a display.
class CNoScreen final : public CSnapScrean {
public:
    CNoScreen() : CSnapScrean(0) {}
    // The capture hooks do nothing, so each test exercises only the base's rectangle arithmetic
    // and the state it keeps.
    int Init(const TVXRect*) override { return 0; }
    int Capture(const TVXRect*, TVERawFrame*) override { return 0; }
    void Reset() override {}
    int GetADeskFrame() override { return 0; }
};

// A given rectangle, whether it is passed at all (false passes null), the virtual screen size, the
// expected return and the expected desktop rectangle.
struct BackCase {
    TVXRect given;
    bool bGiven;
    int vw, vh;
    int result;
    TVXRect desk;
};

TEST(SnapRect, DesktopRectangleIsClippedToTheVirtualScreen) {
    // Null takes the whole screen. A negative origin moves to 0 and keeps its size. {1600, 900,
    // 800, 600} is cut to the 320 x 180 that remains. An origin at x = 1920 lies off screen and is
    // refused.
    const BackCase cases[] = {
        {{}, false, 1920, 1080, SNAP_SIZE_CHANGED, {0, 0, 1920, 1080}},
        {{-50, -20, 800, 600}, true, 1920, 1080, SNAP_SIZE_CHANGED, {0, 0, 800, 600}},
        {{1600, 900, 800, 600}, true, 1920, 1080, SNAP_SIZE_CHANGED, {1600, 900, 320, 180}},
        // A width that would wrap a 32-bit sum is clipped, not wrapped.
        {{100, 0, 0x7fffff00, 100}, true, 1920, 1080, SNAP_SIZE_CHANGED, {100, 0, 1820, 100}},
        {{1920, 0, 100, 100}, true, 1920, 1080, SNAP_ERR_PARAM, {}},
    };
    for (const BackCase& c : cases) {
        CNoScreen s;
        // x and w are streamed out to identify which case failed.
        EXPECT_EQ(s.GetBackRect(c.bGiven ? &c.given : nullptr, c.vw, c.vh), c.result) << c.given.x << "," << c.given.w;
        // On an error the desktop rectangle is not checked.
        if (c.result != SNAP_SIZE_CHANGED) continue;
        EXPECT_EQ(s.DeskRect().x, c.desk.x);
        EXPECT_EQ(s.DeskRect().y, c.desk.y);
        EXPECT_EQ(s.BackWidth(), c.desk.w);
        EXPECT_EQ(s.BackHeight(), c.desk.h);
        // The same size again is no change.
        EXPECT_EQ(s.GetBackRect(c.bGiven ? &c.given : nullptr, c.vw, c.vh), 0);
    }
}

// After a shrink to 1280 x 1024, growing the screen again brings back the 1920 width first
// requested rather than the shrunk one.
TEST(SnapRect, ShrunkScreenIsSeenAsASizeChange) {
    CNoScreen s;
    // The first call sets up the back rectangle that the later calls compare against.
    ASSERT_EQ(s.GetBackRect(nullptr, 1920, 1080), SNAP_SIZE_CHANGED);
    const TVXRect whole{0, 0, 1920, 1080};
    EXPECT_EQ(s.GetBackRect(&whole, 1280, 1024), SNAP_SIZE_CHANGED);
    EXPECT_EQ(s.BackWidth(), 1280);
    EXPECT_EQ(s.BackHeight(), 1024);
    // Growing again keeps the rectangle as it was started.
    EXPECT_EQ(s.GetBackRect(&whole, 2560, 1440), SNAP_SIZE_CHANGED);
    EXPECT_EQ(s.BackWidth(), 1920);
}

// A source rectangle, the expected return and the expected clipped rectangle.
struct SnapCase {
    TVXRect src;
    int result;
    TVXRect out;
};

// On a 1920 x 1080 desktop, x = 1002 leaves 918 columns, which are cut to 916. A 4-wide remainder
// returns 1, while 8 is still delivered.
TEST(SnapRect, SourceRectangleIsClippedAndCutToMultiplesOfFour) {
    CNoScreen s;
    const TVXRect desk{0, 0, 1920, 1080};
    ASSERT_EQ(s.GetBackRect(&desk, 1920, 1080), SNAP_SIZE_CHANGED);
    const SnapCase cases[] = {
        {{0, 0, 1280, 720}, 0, {0, 0, 1280, 720}},
        {{1002, 0, 1280, 720}, 0, {1002, 0, 916, 720}},  // 918 wide after clipping
        {{1912, 1072, 64, 64}, 0, {1912, 1072, 8, 8}},     // 8 x 8 is delivered
        {{1908, 1068, 64, 64}, 0, {1908, 1068, 12, 12}},
        {{1912, 0, 64, 64}, 0, {1912, 0, 8, 64}},
        {{1916, 0, 64, 64}, 1, {}},                        // 4 x 64 is refused
        {{0, 1072, 64, 64}, 0, {0, 1072, 64, 8}},
    };
    for (const SnapCase& c : cases) {
        TVXRect out{};
        // out is checked only when the call succeeds.
        const int r = s.GetSnapRect(&c.src, &out);
        EXPECT_EQ(r, c.result) << c.src.x << "," << c.src.y;
        if (r != 0) continue;
        EXPECT_EQ(out.x, c.out.x);
        EXPECT_EQ(out.y, c.out.y);
        EXPECT_EQ(out.w, c.out.w);
        EXPECT_EQ(out.h, c.out.h);
    }
}

// Unlike the desktop rectangle, a source that starts outside has its outside part cut off: x 60 to
// 100 takes 40 from 400, giving 360, and y 30 to 50 takes 20 from 300, giving 280.
TEST(SnapRect, SourceLeftOfAnOffsetDesktopIsMovedIn) {
    CNoScreen s;
    const TVXRect desk{100, 50, 800, 600};
    ASSERT_EQ(s.GetBackRect(&desk, 1920, 1080), SNAP_SIZE_CHANGED);
    TVXRect out{};
    const TVXRect src{60, 30, 400, 300};
    ASSERT_EQ(s.GetSnapRect(&src, &out), 0);
    EXPECT_EQ(out.x, 100);
    EXPECT_EQ(out.y, 50);
    EXPECT_EQ(out.w, 360);
    EXPECT_EQ(out.h, 280);
}

}  // namespace
