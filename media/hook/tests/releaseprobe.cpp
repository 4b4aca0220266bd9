// A host of the overlay hook that ends: it binds a bitmap OSD to a window
// of its own, draws a grey picture with XPutImage and counts the OSD's red
// pixels; then exits. The hook library's end (ReleaseAll) runs first, the
// check registered here before the library was loaded runs after it: the
// first bytes of XPutImage are the original ones again and the same picture
// draws without OSD. Prints what it found; exit code 0 when both hold.
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gat669api.h"
#include "hooktest.h"
#include "platform/module.h"
// Last: Xlib's macros (None, Bool) would meet the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kW = 64, kH = 48;
Display* g_dpy = nullptr;
Window g_win = 0;
const unsigned char* g_pPut = nullptr;
std::array<unsigned char, 16> g_before{};

// The grey picture drawn, then the red pixels read back.
int DrawAndCountRed() {
    std::vector<unsigned> px(static_cast<std::size_t>(kW) * kH, 0x404040);
    XImage* img = XCreateImage(g_dpy, DefaultVisual(g_dpy, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                               kW, kH, 32, 0);
    XPutImage(g_dpy, g_win, DefaultGC(g_dpy, 0), img, 0, 0, 0, 0, kW, kH);
    img->data = nullptr;  // the vector's
    XDestroyImage(img);
    XImage* back = XGetImage(g_dpy, g_win, 0, 0, kW, kH, AllPlanes, ZPixmap);
    if (!back) return -1;
    int n = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) n += (XGetPixel(back, x, y) & 0xFFFFFF) == 0xFF0000;
    XDestroyImage(back);
    return n;
}

void AfterRelease() {
    const bool bOriginal = std::memcmp(g_before.data(), g_pPut, g_before.size()) == 0;
    const int nRed = DrawAndCountRed();
    std::printf("after release: prologue %s, red %d\n", bOriginal ? "original" : "changed", nRed);
    std::fflush(stdout);
    std::_Exit(bOriginal && nRed == 0 ? 0 : 1);
}

}  // namespace

int main() {
    g_dpy = XOpenDisplay(nullptr);
    if (!g_dpy) return 2;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    g_win = XCreateWindow(g_dpy, DefaultRootWindow(g_dpy), 0, 0, kW, kH, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect, &a);
    XMapWindow(g_dpy, g_win);
    XSync(g_dpy, False);
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    g_pPut = x11 ? static_cast<const unsigned char*>(dlsym(x11, "XPutImage")) : nullptr;
    if (!g_pPut) return 2;
    std::memcpy(g_before.data(), g_pPut, g_before.size());
    // Before the library: it runs after the library's end.
    std::atexit(AfterRelease);
    std::string err;
    void* lib = plat::LoadModule(plat::ProgramFolder() + plat::SharedObjectName("nexogathook.dll"), &err);
    auto set = lib ? reinterpret_cast<PFN_HAPI_SetOsdParam>(plat::ModuleSymbol(lib, "HAPI_SetOsdParam")) : nullptr;
    if (!set) return 2;
    std::vector<u8> bmp = hooktest::SolidBmp(8, 8, 0xFF0000);
    TVXOsdBmpParam p{8, 8, 24, 24, static_cast<u32>(bmp.size()), bmp.data()};
    if (set(0, g_win, &p, 1) != 0) return 2;
    const bool bChanged = std::memcmp(g_before.data(), g_pPut, g_before.size()) != 0;
    std::printf("installed: prologue %s, red %d\n", bChanged ? "changed" : "original", DrawAndCountRed());
    std::fflush(stdout);
    return 0;
}
