// The OSD over our own video player's windows: a port of the player draws
// into a window bound to an overlay slot with each of its draw modes, the
// overlay hook loaded as the player front loads it; a second port's window
// is not bound and stays as the player drew it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../video/player/tests/framegen.h"
#include "gat669api.h"
#include "hooktest.h"
#include "platform/module.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "vxplay/vxvideoplay.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libX11.so\n"; }

namespace {

constexpr int kW = 160, kH = 120;
constexpr TVXOsdBmpParam kRect{20, 20, 60, 50, 0, nullptr};
constexpr framegen::Bgr kBlue{255, 0, 0};

TEST(PlayerOsd, EachDrawModeShowsTheOsdOnTheBoundWindowOnly) {
    const std::string disp = rig::Var("DISPLAY");
    ASSERT_FALSE(disp.empty()) << "no rig display";
    ::setenv("DISPLAY", disp.c_str(), 1);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    rig::XDisplay x;
    ASSERT_TRUE(x.Ok());
    std::string err;
    void* lib = plat::LoadModule(plat::ProgramFolder() + plat::SharedObjectName("nexogathook.dll"), &err);
    ASSERT_NE(lib, nullptr) << err;
    const auto set = reinterpret_cast<PFN_HAPI_SetOsdParam>(plat::ModuleSymbol(lib, "HAPI_SetOsdParam"));
    const auto get = reinterpret_cast<PFN_HAPI_GetOsdParam>(plat::ModuleSymbol(lib, "HAPI_GetOsdParam"));
    ASSERT_TRUE(set && get);
    const std::vector<u8> bmp = hooktest::SolidBmp(16, 16, 0xFF0000);
    auto frame = framegen::Picture(VE_FRAME_I420, kW, kH, [](int, int) { return kBlue; });
    const std::string dir = rig::MakeTempDir("playerosd");

    const struct {
        const char* name;
        int nMode;
        int nFlag;  // the drawing call the mode ends with
    } kModes[] = {
        {"DrawDib-style", VP_RENDER_DRAWDIB, 16},  // its one put goes through MIT-SHM here
        {"DirectDraw-style", VP_RENDER_DDRAW, 32},
        {"OpenGL", VP_RENDER_D3D, 128},
    };
    int nSlot = 0;
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.name);
        const xcb_window_t bound = x.Window(20 + nSlot * 2 * (kW + 20), 400, kW, kH),
                           other = x.Window(20 + (nSlot * 2 + 1) * (kW + 20), 400, kW, kH);
        // Bound before the player's first frame: the OpenGL renderer's
        // threads could not be held after.
        TVXOsdBmpParam p = kRect;
        p.dwLength = static_cast<u32>(bmp.size());
        p.pBmp = const_cast<u8*>(bmp.data());
        ASSERT_EQ(set(nSlot, bound, &p, 1), 0);
        ASSERT_EQ(VXVP_Startup(), 0);
        ASSERT_EQ(VXVP_SetDrawMode(m.nMode), 0);
        for (xcb_window_t w : {bound, other}) {
            int port = -1;
            ASSERT_EQ(VXVP_Create(&port), 0);
            VXVP_HWND hw = w;
            ASSERT_EQ(VXVP_Open(port, &hw, kW, kH), 0);
            __tVXFrameInfo f = framegen::Frame(frame, VE_FRAME_I420, kW, kH);
            for (int i = 0; i < 2; ++i) ASSERT_EQ(VXVP_InputVideoData(port, &f, 0), 0);
            int nMode = -1;
            ASSERT_EQ(VXVP_GetDrawMode(port, &nMode), 0);
            EXPECT_EQ(nMode, m.nMode);
        }
        const auto img = x.Read(bound, kW, kH), plain = x.Read(other, kW, kH);
        ASSERT_EQ(img.size(), static_cast<std::size_t>(kW * kH * 4));
        int nWrong = 0, nPlainWrong = 0;
        for (int y = 0; y < kH; ++y)
            for (int xx = 0; xx < kW; ++xx) {
                const bool bIn = xx >= kRect.left && xx < kRect.right && y >= kRect.top && y < kRect.bottom;
                const std::uint8_t* px = rig::Px(img, kW, xx, y);
                nWrong += bIn ? !framegen::Near(px, framegen::Bgr{0, 0, 255}, 8) : !framegen::Near(px, kBlue, 24);
                nPlainWrong += !framegen::Near(rig::Px(plain, kW, xx, y), kBlue, 24);
            }
        EXPECT_EQ(nWrong, 0);
        EXPECT_EQ(nPlainWrong, 0);
        GAT669_HWND hw = 0;
        int nEnabled = 0, nFlags = 0;
        ASSERT_EQ(get(nSlot, (dir + "/osd.bmp").c_str(), &hw, &nEnabled, &nFlags), 0);
        EXPECT_EQ(nFlags & (1 | m.nFlag), 1 | m.nFlag) << nFlags;
        ASSERT_EQ(VXVP_Cleanup(), 0);
        ++nSlot;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
