// A renderer of another maker, as the overlay hook meets one in its
// process: it draws a known pattern into its own windows with Xlib's
// XPutImage (through its import table), and with XShmPutImage and
// xcb_copy_area through pointers it took with dlsym when it started.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fxrender.h"

namespace {

using PFN_XShmPutImage = Bool (*)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned, unsigned, Bool);
using PFN_xcb_copy_area = xcb_void_cookie_t (*)(xcb_connection_t*, xcb_drawable_t, xcb_drawable_t, xcb_gcontext_t,
                                                int16_t, int16_t, int16_t, int16_t, uint16_t, uint16_t);

struct TRenderer {
    Display* dpy = nullptr;
    xcb_connection_t* c = nullptr;
    PFN_XShmPutImage pShmPut = nullptr;
    PFN_xcb_copy_area pCopy = nullptr;
};
TRenderer g_r;

void Fill(std::uint32_t* p, int w, int h, int nStridePx) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[static_cast<std::size_t>(y) * nStridePx + x] = FxPattern(x, y);
}

}  // namespace

extern "C" FX_API int fx_open() {
    g_r.dpy = XOpenDisplay(nullptr);
    g_r.c = xcb_connect(nullptr, nullptr);
    if (!g_r.dpy || xcb_connection_has_error(g_r.c)) return -1;
    g_r.pShmPut = reinterpret_cast<PFN_XShmPutImage>(dlsym(RTLD_DEFAULT, "XShmPutImage"));
    g_r.pCopy = reinterpret_cast<PFN_xcb_copy_area>(dlsym(RTLD_DEFAULT, "xcb_copy_area"));
    return g_r.pShmPut && g_r.pCopy ? 0 : -2;
}

extern "C" FX_API unsigned long fx_window(int x, int y, int w, int h) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x000000;
    const Window win = XCreateWindow(g_r.dpy, DefaultRootWindow(g_r.dpy), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(g_r.dpy, win);
    XSync(g_r.dpy, False);
    return win;
}

extern "C" FX_API int fx_put(unsigned long win, int dx, int dy, int w, int h) {
    std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
    Fill(px.data(), w, h, w);
    XImage* img = XCreateImage(g_r.dpy, DefaultVisual(g_r.dpy, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    if (!img) return -1;
    const int r = XPutImage(g_r.dpy, win, DefaultGC(g_r.dpy, 0), img, 0, 0, dx, dy, static_cast<unsigned>(w),
                            static_cast<unsigned>(h));
    img->data = nullptr;  // the vector's
    XDestroyImage(img);
    XSync(g_r.dpy, False);
    return r;
}

extern "C" FX_API int fx_shm_put(unsigned long win, int dx, int dy, int w, int h) {
    XShmSegmentInfo shm{};
    XImage* img = XShmCreateImage(g_r.dpy, DefaultVisual(g_r.dpy, 0), 24, ZPixmap, nullptr, &shm,
                                  static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!img) return -1;
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(g_r.dpy, &shm);
    XSync(g_r.dpy, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    Fill(reinterpret_cast<std::uint32_t*>(img->data), w, h, img->bytes_per_line / 4);
    const Bool r = g_r.pShmPut(g_r.dpy, win, DefaultGC(g_r.dpy, 0), img, 0, 0, dx, dy, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), False);
    XSync(g_r.dpy, False);
    XShmDetach(g_r.dpy, &shm);
    XSync(g_r.dpy, False);
    shmdt(shm.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
    return r ? 1 : 0;
}

extern "C" FX_API int fx_copy(unsigned long win, int dx, int dy, int w, int h) {
    xcb_connection_t* c = g_r.c;
    const xcb_screen_t* scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_pixmap_t pix = xcb_generate_id(c);
    xcb_create_pixmap(c, 24, pix, scr->root, static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pix, 0, nullptr);
    std::vector<std::uint32_t> row(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) row[static_cast<std::size_t>(x)] = FxPattern(x, y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pix, gc, static_cast<uint16_t>(w), 1, 0, static_cast<int16_t>(y), 0,
                      24, static_cast<uint32_t>(w * 4), reinterpret_cast<const uint8_t*>(row.data()));
    }
    // The picture drawn off-screen, then copied into the window.
    g_r.pCopy(c, pix, static_cast<xcb_drawable_t>(win), gc, 0, 0, static_cast<int16_t>(dx), static_cast<int16_t>(dy),
              static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, pix);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return 0;
}

extern "C" FX_API void fx_close() {
    if (g_r.dpy) XCloseDisplay(g_r.dpy);
    if (g_r.c) xcb_disconnect(g_r.c);
    g_r = TRenderer{};
}
