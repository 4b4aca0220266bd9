// The overlay hook behind a GA/T 669 port: the player front loads the hook
// from its own folder, hands the port's bitmap OSD to it when the vendor
// test library starts playing into an Xvfb window, and the vendor library's
// XPutImage of its picture shows the OSD over it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gat669/testctl.h"
#include "hooktest.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "portframe.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libX11.so\n"; }

namespace {

TEST(Gat669Osd, BitmapShowsOverTheVendorLibrarysPicture) {
    const std::string disp = rig::Var("DISPLAY");
    ASSERT_FALSE(disp.empty()) << "no rig display";
    ::setenv("DISPLAY", disp.c_str(), 1);
    rig::XDisplay x;
    ASSERT_TRUE(x.Ok());
    // The window has the picture's size: the OSD rectangle is not scaled.
    const int w = kVendorDefaultWidth, h = kVendorDefaultHeight;
    const xcb_window_t win = x.Window(0, 600, w, h);
    ASSERT_TRUE(DUDOVO_Startup());
    ASSERT_EQ(DUDOVO_RegisterCompany("abc", GAT669_VENDOR_LIB), 1);
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort("abc", 0, &port), 1);
    const u32 head[2] = {static_cast<u32>(w), static_cast<u32>(h)};
    ASSERT_EQ(DUDOVO_OpenStream(port, const_cast<u32*>(head), sizeof head, 1 << 20), 1);
    std::vector<u8> bmp = hooktest::SolidBmp(8, 8, 0xFF0000);
    TVXOsdBmpParam p{10, 6, 30, 26, static_cast<u32>(bmp.size()), bmp.data()};
    ASSERT_EQ(DUDOVO_SetOsdParam(port, &p, 1), 1);
    ASSERT_EQ(DUDOVO_Play(port, win), 1);

    const auto img = x.Read(win, w, h);
    ASSERT_EQ(img.size(), static_cast<std::size_t>(w * h * 4));
    int nWrong = 0;
    for (int y = 0; y < h; ++y)
        for (int xx = 0; xx < w; ++xx) {
            const bool bIn = xx >= p.left && xx < p.right && y >= p.top && y < p.bottom;
            const u8* px = rig::Px(img, w, xx, y);
            nWrong += bIn ? !(px[0] == 0 && px[1] == 0 && px[2] == 0xFF)
                          : !(px[0] == kVendorB && px[1] == kVendorG && px[2] == kVendorR);
        }
    EXPECT_EQ(nWrong, 0);
    DUDOVO_HWND hw = 0;
    i32 nEnabled = 0, nFlags = 0;
    const std::string dir = rig::MakeTempDir("gat669osd");
    ASSERT_EQ(PortEntry(port)->GetOsdParam(0, (dir + "/osd.bmp").c_str(), &hw, &nEnabled, &nFlags), 1);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(hw, win);
    EXPECT_EQ(nFlags, 1 + 64);
    DUDOVO_FreePort(port);
    DUDOVO_Cleanup();
    x.Destroy(win);
}

}  // namespace
