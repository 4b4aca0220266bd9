// The OSD over windows that another renderer in the process draws: the
// overlay hook loaded as the player front loads it, a renderer of another
// maker loaded with dlopen before any hook exists, the pixels read back
// from the rig's Xvfb.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <xcb/render.h>

#include <array>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <memory>
#include <string>

#include "fxrender.h"
#include "gat669api.h"
#include "hooktest.h"
#include "platform/module.h"
#include "testing/child.h"
#include "testing/deafthread.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libX11.so\n"; }

using namespace hooktest;

namespace {

constexpr int kW = 200, kH = 150;
// The bitmap OSD's rectangle in window coordinates.
constexpr TVXOsdBmpParam kRect{20, 20, 60, 50, 0, nullptr};

struct TFx {
    PFN_fx_open open = nullptr;
    PFN_fx_window window = nullptr;
    PFN_fx_draw put = nullptr, shmPut = nullptr, copy = nullptr, gl = nullptr, glxWin = nullptr, egl = nullptr,
                eglWindow = nullptr;
    PFN_fx_close close = nullptr;
};

bool IsRed(const std::uint8_t* p) { return p[0] < 0x10 && p[1] < 0x10 && p[2] > 0xF0; }
bool IsPattern(const std::uint8_t* p, int x, int y) {
    const std::uint32_t v = FxPattern(x, y);
    return p[0] == (v & 0xFF) && p[1] == (v >> 8 & 0xFF) && p[2] == (v >> 16 & 0xFF);
}
bool IsWhite(const std::uint8_t* p) { return p[0] > 0xE0 && p[1] > 0xE0 && p[2] > 0xE0; }

class DrawHooks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string disp = rig::Var("DISPLAY");
        ASSERT_FALSE(disp.empty()) << "no rig display";
        Load(disp);
    }
    // The renderer, then the hook library, on the display.
    static void Load(const std::string& disp) {
        ::setenv("DISPLAY", disp.c_str(), 1);
        std::string err;
        s_fxLib = dlopen((plat::ProgramFolder() + "libhookfxrender.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_fxLib, nullptr) << dlerror();
        s_fx.open = reinterpret_cast<PFN_fx_open>(dlsym(s_fxLib, "fx_open"));
        s_fx.window = reinterpret_cast<PFN_fx_window>(dlsym(s_fxLib, "fx_window"));
        s_fx.put = reinterpret_cast<PFN_fx_draw>(dlsym(s_fxLib, "fx_put"));
        s_fx.shmPut = reinterpret_cast<PFN_fx_draw>(dlsym(s_fxLib, "fx_shm_put"));
        s_fx.copy = reinterpret_cast<PFN_fx_draw>(dlsym(s_fxLib, "fx_copy"));
        s_fx.gl = reinterpret_cast<PFN_fx_draw>(dlsym(s_fxLib, "fx_gl"));
        s_fx.glxWin = reinterpret_cast<PFN_fx_draw>(dlsym(s_fxLib, "fx_glxwin"));
        s_fx.egl = reinterpret_cast<PFN_fx_draw>(dlsym(s_fxLib, "fx_egl"));
        s_fx.eglWindow = reinterpret_cast<PFN_fx_draw>(dlsym(s_fxLib, "fx_egl_window"));
        s_fx.close = reinterpret_cast<PFN_fx_close>(dlsym(s_fxLib, "fx_close"));
        ASSERT_TRUE(s_fx.open && s_fx.window && s_fx.put && s_fx.shmPut && s_fx.copy && s_fx.gl && s_fx.glxWin &&
                    s_fx.egl && s_fx.eglWindow && s_fx.close);
        // The renderer takes its pointers before the hook library exists.
        ASSERT_EQ(s_fx.open(), 0);
        s_lib = plat::LoadModule(plat::ProgramFolder() + plat::SharedObjectName("nexogathook.dll"), &err);
        ASSERT_NE(s_lib, nullptr) << err;
        s_set = reinterpret_cast<PFN_HAPI_SetOsdParam>(plat::ModuleSymbol(s_lib, "HAPI_SetOsdParam"));
        s_setEx = reinterpret_cast<PFN_HAPI_SetOsdParamEx>(plat::ModuleSymbol(s_lib, "HAPI_SetOsdParamEx"));
        s_get = reinterpret_cast<PFN_HAPI_GetOsdParam>(plat::ModuleSymbol(s_lib, "HAPI_GetOsdParam"));
        ASSERT_TRUE(s_set && s_setEx && s_get);
        s_dir = rig::MakeTempDir("drawhook");
    }
    static void TearDownTestSuite() {
        if (s_fx.close) s_fx.close();
        if (!s_dir.empty()) std::filesystem::remove_all(s_dir);
    }
    void SetUp() override {
        m_x = std::make_unique<rig::XDisplay>();
        ASSERT_TRUE(m_x->Ok());
    }
    // Pixels of the bitmap slot's window that are not what the rectangle
    // and the pattern make.
    int WrongBitmapPixels(unsigned long win) {
        const auto img = m_x->Read(static_cast<xcb_window_t>(win), kW, kH);
        if (img.size() != static_cast<std::size_t>(kW * kH * 4)) return -1;
        int nWrong = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const bool bIn = x >= kRect.left && x < kRect.right && y >= kRect.top && y < kRect.bottom;
                const std::uint8_t* p = rig::Px(img, kW, x, y);
                nWrong += bIn ? !IsRed(p) : !IsPattern(p, x, y);
            }
        return nWrong;
    }
    // Pixels of a window cleared with OpenGL that are not the clear colour,
    // or, with bOsd, inside the rectangle not the bitmap's red.
    int WrongOverClear(unsigned long win, bool bOsd) {
        const auto img = m_x->Read(static_cast<xcb_window_t>(win), kW, kH);
        if (img.size() != static_cast<std::size_t>(kW * kH * 4)) return -1;
        int nWrong = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const bool bIn =
                    bOsd && x >= kRect.left && x < kRect.right && y >= kRect.top && y < kRect.bottom;
                const std::uint8_t* p = rig::Px(img, kW, x, y);
                const bool bClear = std::abs(p[0] - 0xBF) <= 2 && std::abs(p[1] - 0x80) <= 2 &&
                                    std::abs(p[2] - 0x40) <= 2;
                nWrong += bIn ? !IsRed(p) : !bClear;
            }
        return nWrong;
    }
    int Flags(int nPort) {
        NEXOHOOK_HWND w = 0;
        int en = 0, fl = 0;
        EXPECT_EQ(s_get(nPort, (s_dir + "/osd.bmp").c_str(), &w, &en, &fl), 0);
        return fl;
    }
    int SetBitmap(int nPort, unsigned long win, TVXOsdBmpParam rc, int bSet = 1) {
        static const std::vector<u8> bmp = SolidBmp(16, 16, 0xFF0000);
        rc.dwLength = static_cast<u32>(bmp.size());
        rc.pBmp = const_cast<u8*>(bmp.data());
        return s_set(nPort, win, &rc, bSet);
    }

    static inline void* s_fxLib = nullptr;
    static inline TFx s_fx;
    static inline void* s_lib = nullptr;
    static inline PFN_HAPI_SetOsdParam s_set = nullptr;
    static inline PFN_HAPI_SetOsdParamEx s_setEx = nullptr;
    static inline PFN_HAPI_GetOsdParam s_get = nullptr;
    static inline std::string s_dir;
    std::unique_ptr<rig::XDisplay> m_x;
};

// Each drawing call of the renderer, over a bitmap slot's window, a text
// slot's window, a disabled slot's window and an unbound one.
TEST_F(DrawHooks, OsdOverEachCallOfAnotherRenderer) {
    const unsigned long bmpWin = s_fx.window(0, 0, kW, kH), textWin = s_fx.window(kW, 0, kW, kH),
                        offWin = s_fx.window(0, kH, kW, kH), freeWin = s_fx.window(kW, kH, kW, kH);
    ASSERT_EQ(SetBitmap(0, bmpWin, kRect), 0);
    VX_OSD_MODECONFIG text = Text("XO", 0xFFFFFFFF, 28);
    ASSERT_EQ(s_setEx(1, textWin, &text), 0);
    ASSERT_EQ(SetBitmap(2, offWin, kRect), 0);
    ASSERT_EQ(SetBitmap(2, offWin, kRect, 0), 0);

    const struct {
        const char* name;
        PFN_fx_draw draw;
        int flag;
    } kCalls[] = {
        {"XPutImage", s_fx.put, 64},
        {"XShmPutImage", s_fx.shmPut, 16},
        {"xcb_copy_area", s_fx.copy, 32},
    };
    int bmpFlags = 1, textFlags = 2;
    for (const auto& call : kCalls) {
        SCOPED_TRACE(call.name);
        for (unsigned long w : {bmpWin, textWin, offWin, freeWin}) ASSERT_GE(call.draw(w, 0, 0, kW, kH), 0);
        // The bitmap fills its rectangle; the picture shows elsewhere.
        EXPECT_EQ(WrongBitmapPixels(bmpWin), 0);
        const auto txt = m_x->Read(static_cast<xcb_window_t>(textWin), kW, kH);
        ASSERT_EQ(txt.size(), static_cast<std::size_t>(kW * kH * 4));
        // The watermark lightens some pixels to white, and changes no other.
        int nWhite = 0, nOther = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const std::uint8_t* p = rig::Px(txt, kW, x, y);
                const std::uint32_t v = FxPattern(x, y);
                if (IsWhite(p)) ++nWhite;
                if (p[0] < (v & 0xFF) || p[1] < (v >> 8 & 0xFF) || p[2] < (v >> 16 & 0xFF)) ++nOther;
            }
        EXPECT_GT(nWhite, 200);
        EXPECT_EQ(nOther, 0);
        for (unsigned long w : {offWin, freeWin}) {
            const auto img = m_x->Read(static_cast<xcb_window_t>(w), kW, kH);
            int nChanged = 0;
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) nChanged += !IsPattern(rig::Px(img, kW, x, y), x, y);
            EXPECT_EQ(nChanged, 0) << "window " << w;
        }
        bmpFlags |= call.flag;
        textFlags |= call.flag;
        EXPECT_EQ(Flags(0), bmpFlags);
        EXPECT_EQ(Flags(1), textFlags);
        EXPECT_EQ(Flags(2), 1);
    }
}

// A call that draws a part of the picture at a non-zero destination origin
// gets the OSD over that part, placed from its origin: half the window's
// width drawn at x = 100 shows the rectangle's x scaled by one half there.
TEST_F(DrawHooks, OsdAtTheDestinationOrigin) {
    const unsigned long win = s_fx.window(0, 2 * kH, kW, kH);
    ASSERT_EQ(SetBitmap(3, win, kRect), 0);
    ASSERT_GE(s_fx.put(win, kW / 2, 0, kW / 2, kH), 0);
    const auto img = m_x->Read(static_cast<xcb_window_t>(win), kW, kH);
    ASSERT_EQ(img.size(), static_cast<std::size_t>(kW * kH * 4));
    int nWrong = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = kW / 2; x < kW; ++x) {
            const int lx = x - kW / 2;
            const bool bIn = lx >= kRect.left / 2 && lx < kRect.right / 2 && y >= kRect.top && y < kRect.bottom;
            const std::uint8_t* p = rig::Px(img, kW, x, y);
            nWrong += bIn ? !IsRed(p) : !IsPattern(p, lx, y);
        }
    EXPECT_EQ(nWrong, 0);
    // Nothing reaches the part the call did not draw.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW / 2; ++x) ASSERT_FALSE(IsRed(rig::Px(img, kW, x, y))) << x << "," << y;
}

// What the hook keeps between calls follows the window and the slot: a
// window resized by another client maps the rectangle to the new size at
// the next call, and a new bitmap shows at the next call.
TEST_F(DrawHooks, KeptSizeAndPictureFollowChanges) {
    const unsigned long win = s_fx.window(3 * kW, 0, kW, kH);
    ASSERT_EQ(SetBitmap(6, win, kRect), 0);
    ASSERT_GE(s_fx.put(win, 0, 0, kW, kH), 0);
    EXPECT_EQ(WrongBitmapPixels(win), 0);

    // Twice the size: the same picture shows the rectangle at half its
    // window coordinates.
    const std::uint32_t size[] = {2 * kW, 2 * kH};
    xcb_configure_window(m_x->Conn(), static_cast<xcb_window_t>(win),
                         XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    free(xcb_get_input_focus_reply(m_x->Conn(), xcb_get_input_focus(m_x->Conn()), nullptr));
    ASSERT_GE(s_fx.put(win, 0, 0, kW, kH), 0);
    auto wrong = [&](bool (*isInk)(const std::uint8_t*), int nDiv) {
        const auto img = m_x->Read(static_cast<xcb_window_t>(win), kW, kH);
        if (img.size() != static_cast<std::size_t>(kW * kH * 4)) return -1;
        int nWrong = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const bool bIn = x >= kRect.left / nDiv && x < kRect.right / nDiv && y >= kRect.top / nDiv &&
                                 y < kRect.bottom / nDiv;
                const std::uint8_t* p = rig::Px(img, kW, x, y);
                nWrong += bIn ? !isInk(p) : !IsPattern(p, x, y);
            }
        return nWrong;
    };
    EXPECT_EQ(wrong(IsRed, 2), 0);

    // Another bitmap in the same slot.
    const std::vector<u8> green = SolidBmp(16, 16, 0x00FF00);
    TVXOsdBmpParam rc = kRect;
    rc.dwLength = static_cast<u32>(green.size());
    rc.pBmp = const_cast<u8*>(green.data());
    ASSERT_EQ(s_set(6, win, &rc, 1), 0);
    ASSERT_GE(s_fx.put(win, 0, 0, kW, kH), 0);
    EXPECT_EQ(wrong([](const std::uint8_t* p) { return p[0] < 0x10 && p[1] > 0xF0 && p[2] < 0x10; }, 2), 0);
}

// OpenGL: the renderer clears its window and presents through the pointer
// it took before the hooks; the bound window shows the bitmap over the
// clear colour, the unbound one the colour alone, and the renderer's state
// after the presentation is what it was before (fx_gl checks it).
TEST_F(DrawHooks, OsdOverGlxPresentation) {
    const unsigned long bound = s_fx.window(2 * kW, 0, kW, kH), other = s_fx.window(2 * kW, kH, kW, kH);
    ASSERT_EQ(SetBitmap(5, bound, kRect), 0);
    for (int round = 0; round < 2; ++round) {
        for (unsigned long w : {bound, other}) ASSERT_EQ(s_fx.gl(w, 0, 0, kW, kH), 0) << "round " << round;
        EXPECT_EQ(WrongOverClear(bound, true), 0);
        EXPECT_EQ(WrongOverClear(other, false), 0);
    }
    EXPECT_EQ(Flags(5), 1 + 128);
}

// The presentations that name the window by another id: EGL surfaces on
// the X11 platform, made with either creation call, and a GLX window made
// for the window. Bound windows show the bitmap over the clear colour, an
// unbound EGL window the colour alone, and the renderer's state is kept.
TEST_F(DrawHooks, OsdOverEglAndGlxWindowPresentations) {
    const unsigned long egl = s_fx.window(3 * kW, 2 * kH, kW, kH), eglOld = s_fx.window(4 * kW, 2 * kH, kW, kH),
                        eglFree = s_fx.window(3 * kW, 3 * kH, kW, kH), glxWin = s_fx.window(4 * kW, 3 * kH, kW, kH);
    // Set before any context exists: the renderer's GL threads could not be
    // held after.
    ASSERT_EQ(SetBitmap(7, egl, kRect), 0);
    ASSERT_EQ(SetBitmap(8, eglOld, kRect), 0);
    ASSERT_EQ(SetBitmap(9, glxWin, kRect), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(s_fx.egl(egl, 0, 0, kW, kH), 0);
        ASSERT_EQ(s_fx.eglWindow(eglOld, 0, 0, kW, kH), 0);
        ASSERT_EQ(s_fx.egl(eglFree, 0, 0, kW, kH), 0);
        ASSERT_EQ(s_fx.glxWin(glxWin, 0, 0, kW, kH), 0);
        EXPECT_EQ(WrongOverClear(egl, true), 0);
        EXPECT_EQ(WrongOverClear(eglOld, true), 0);
        EXPECT_EQ(WrongOverClear(eglFree, false), 0);
        EXPECT_EQ(WrongOverClear(glxWin, true), 0);
    }
    EXPECT_EQ(Flags(7), 1 + 256);
    EXPECT_EQ(Flags(8), 1 + 256);
    EXPECT_EQ(Flags(9), 1 + 128);
}

// A thread that does not answer the hold fails the installation whole: the
// set call answers 1035, no byte of a drawing call changed, and the next
// set call installs.
TEST_F(DrawHooks, FailedInstallationIsUndoneAndTriedAgain) {
    const unsigned long win = s_fx.window(0, 3 * kH, kW, kH);
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(x11, nullptr);
    const auto* put = reinterpret_cast<const unsigned char*>(dlsym(x11, "XPutImage"));
    dlclose(x11);
    ASSERT_NE(put, nullptr);
    std::array<unsigned char, 16> before;
    std::memcpy(before.data(), put, before.size());
    rig::DeafThread deaf;
    EXPECT_EQ(SetBitmap(4, win, kRect), HOOK_ERR_HOOKS);
    EXPECT_EQ(std::memcmp(before.data(), put, before.size()), 0);
    deaf.End();
    ASSERT_GE(s_fx.put(win, 0, 0, kW, kH), 0);
    EXPECT_GT(WrongBitmapPixels(win), 0);
    ASSERT_EQ(SetBitmap(4, win, kRect), 0);
    EXPECT_NE(std::memcmp(before.data(), put, before.size()), 0);
    ASSERT_GE(s_fx.put(win, 0, 0, kW, kH), 0);
    EXPECT_EQ(WrongBitmapPixels(win), 0);
}

// The end of a host with the hook installed: the hook library's release
// gives every prologue its original bytes back, and the host's picture
// then draws without OSD (the host checks both after the release).
TEST_F(DrawHooks, ReleaseAtTheHostsEndRestoresThePrologues) {
    rig::TChildSpec spec;
    spec.argv = {plat::ProgramFolder() + "hookreleaseprobe"};
    spec.pipeOut = true;
    rig::Child probe;
    ASSERT_TRUE(probe.Start(spec));
    std::string installed, released;
    ASSERT_TRUE(probe.ReadLine(&installed, 20000));
    EXPECT_EQ(installed, "installed: prologue changed, red 256");
    ASSERT_TRUE(probe.ReadLine(&released, 20000));
    EXPECT_EQ(released, "after release: prologue original, red 0");
    EXPECT_EQ(probe.Wait(20000), 0);
}

// A server without RENDER: the rectangle is read back, blended and put
// again, to the same pixels.
class DrawHooksNoRender : public DrawHooks {
protected:
    static void SetUpTestSuite() {
        rig::TChildSpec spec;
        spec.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset",
                     "-extension", "RENDER"};
        spec.pipeOut = true;
        s_xvfb = std::make_unique<rig::Child>();
        ASSERT_TRUE(s_xvfb->Start(spec));
        std::string n;
        ASSERT_TRUE(s_xvfb->ReadLine(&n, 10000));
        Load(":" + n);
    }
    static void TearDownTestSuite() {
        DrawHooks::TearDownTestSuite();
        s_xvfb.reset();
    }
    static inline std::unique_ptr<rig::Child> s_xvfb;
};

TEST_F(DrawHooksNoRender, BitmapThroughTheReadBack) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_x->Conn(), &xcb_render_id);
    ASSERT_TRUE(ext && !ext->present) << "the private server has RENDER";
    const unsigned long win = s_fx.window(0, 0, kW, kH);
    ASSERT_EQ(SetBitmap(0, win, kRect), 0);
    for (PFN_fx_draw draw : {s_fx.put, s_fx.shmPut, s_fx.copy}) {
        ASSERT_GE(draw(win, 0, 0, kW, kH), 0);
        EXPECT_EQ(WrongBitmapPixels(win), 0);
    }
    EXPECT_EQ(Flags(0), 1 + 64 + 16 + 32);
}

}  // namespace
