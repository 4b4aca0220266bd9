// A renderer of another maker, as the overlay hook meets one in its
// process: it draws a known pattern into its own windows with Xlib's
// XPutImage (through its import table), and with XShmPutImage and
// xcb_copy_area through pointers it took with dlsym when it started, and
// with OpenGL presented through GLX (on the window, or on a GLX window made
// for it) and through EGL on the X11 platform.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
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
    void (*pSwap)(Display*, GLXDrawable) = nullptr;
    GLXContext gl = nullptr;
    GLuint tex = 0;
    // GLX windows and their context.
    GLXFBConfig glxCfg = nullptr;
    GLXContext glxWinCtx = nullptr;
    std::vector<std::pair<unsigned long, GLXWindow>> glxWins;
    // EGL on the X11 platform: desktop GL, a surface per window.
    EGLDisplay egl = EGL_NO_DISPLAY;
    EGLConfig eglCfg = nullptr;
    EGLContext eglCtx = EGL_NO_CONTEXT;
    std::vector<std::pair<unsigned long, EGLSurface>> eglSurfaces;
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
    g_r.pSwap = reinterpret_cast<void (*)(Display*, GLXDrawable)>(
        glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXSwapBuffers")));
    return g_r.pShmPut && g_r.pCopy && g_r.pSwap ? 0 : -2;
}

namespace {
// The state of the renderer's context that a presentation must leave.
struct TGlState {
    GLint tex = 0, program = 0, blendSrc = 0, blendDst = 0;
    GLint viewport[4] = {};
    GLboolean blend = 0;
    bool operator==(const TGlState& o) const {
        return tex == o.tex && program == o.program && blendSrc == o.blendSrc && blendDst == o.blendDst &&
               blend == o.blend && viewport[0] == o.viewport[0] && viewport[1] == o.viewport[1] &&
               viewport[2] == o.viewport[2] && viewport[3] == o.viewport[3];
    }
};
TGlState GlState() {
    TGlState s;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.tex);
    glGetIntegerv(0x8B8D /* GL_CURRENT_PROGRAM */, &s.program);
    glGetIntegerv(GL_BLEND_SRC, &s.blendSrc);
    glGetIntegerv(GL_BLEND_DST, &s.blendDst);
    glGetIntegerv(GL_VIEWPORT, s.viewport);
    s.blend = glIsEnabled(GL_BLEND);
    return s;
}

// Clears the current drawable to (0.25, 0.5, 0.75) with some state of the
// renderer's own set, presents it with present(): 0, or -3 when the
// context's state after the presentation is not what it was before.
template <class F>
int ClearAndPresent(int w, int h, F present) {
    if (g_r.tex == 0) glGenTextures(1, &g_r.tex);
    glBindTexture(GL_TEXTURE_2D, g_r.tex);
    glViewport(3, 5, w - 7, h - 9);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    const TGlState before = GlState();
    present();
    const TGlState after = GlState();
    glFinish();
    XSync(g_r.dpy, False);
    return before == after ? 0 : -3;
}
}  // namespace

// Clears the window to (0.25, 0.5, 0.75) with OpenGL and presents it through
// the pointer taken at the start: 0, or -3 when the context's state after the
// presentation is not what it was before.
extern "C" FX_API int fx_gl(unsigned long win, int, int, int w, int h) {
    if (!g_r.gl) {
        static const int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8,
                                    None};
        XVisualInfo* vi = glXChooseVisual(g_r.dpy, DefaultScreen(g_r.dpy), const_cast<int*>(attrs));
        if (!vi) return -1;
        g_r.gl = glXCreateContext(g_r.dpy, vi, nullptr, True);
        XFree(vi);
        if (!g_r.gl) return -1;
    }
    if (!glXMakeCurrent(g_r.dpy, win, g_r.gl)) return -2;
    return ClearAndPresent(w, h, [&] { g_r.pSwap(g_r.dpy, win); });
}

namespace {
// The default visual's id: the windows are made with it.
VisualID DefaultVisualId() { return XVisualIDFromVisual(DefaultVisual(g_r.dpy, DefaultScreen(g_r.dpy))); }
}  // namespace

// The same through a GLX window made for the window (glXCreateWindow).
extern "C" FX_API int fx_glxwin(unsigned long win, int, int, int w, int h) {
    if (!g_r.glxWinCtx) {
        static const int attrs[] = {GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DOUBLEBUFFER,
                                    True, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
        int n = 0;
        GLXFBConfig* cfgs = glXChooseFBConfig(g_r.dpy, DefaultScreen(g_r.dpy), attrs, &n);
        for (int i = 0; i < n && !g_r.glxCfg; ++i) {
            XVisualInfo* vi = glXGetVisualFromFBConfig(g_r.dpy, cfgs[i]);
            if (vi && vi->visualid == DefaultVisualId()) g_r.glxCfg = cfgs[i];
            if (vi) XFree(vi);
        }
        if (cfgs) XFree(cfgs);
        if (!g_r.glxCfg) return -1;
        g_r.glxWinCtx = glXCreateNewContext(g_r.dpy, g_r.glxCfg, GLX_RGBA_TYPE, nullptr, True);
        if (!g_r.glxWinCtx) return -1;
    }
    GLXWindow gw = 0;
    for (const auto& [x, g] : g_r.glxWins)
        if (x == win) gw = g;
    if (gw == 0) {
        gw = glXCreateWindow(g_r.dpy, g_r.glxCfg, win, nullptr);
        if (gw == 0) return -1;
        g_r.glxWins.emplace_back(win, gw);
    }
    if (!glXMakeContextCurrent(g_r.dpy, gw, gw, g_r.glxWinCtx)) return -2;
    return ClearAndPresent(w, h, [&] { g_r.pSwap(g_r.dpy, gw); });
}

namespace {
// EGL on the X11 platform, a surface made for the window with the platform
// call or with the older one.
int EglDraw(unsigned long win, int w, int h, bool bPlatformCall) {
    if (g_r.egl == EGL_NO_DISPLAY) {
        g_r.egl = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, g_r.dpy, nullptr);
        if (g_r.egl == EGL_NO_DISPLAY || !eglInitialize(g_r.egl, nullptr, nullptr)) return -1;
        static const EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                       EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
        EGLConfig cfgs[64];
        EGLint n = 0;
        eglChooseConfig(g_r.egl, attrs, cfgs, 64, &n);
        for (int i = 0; i < n && !g_r.eglCfg; ++i) {
            EGLint id = 0;
            eglGetConfigAttrib(g_r.egl, cfgs[i], EGL_NATIVE_VISUAL_ID, &id);
            if (static_cast<VisualID>(id) == DefaultVisualId()) g_r.eglCfg = cfgs[i];
        }
        if (!g_r.eglCfg || !eglBindAPI(EGL_OPENGL_API)) return -1;
        g_r.eglCtx = eglCreateContext(g_r.egl, g_r.eglCfg, EGL_NO_CONTEXT, nullptr);
        if (g_r.eglCtx == EGL_NO_CONTEXT) return -1;
    }
    EGLSurface s = EGL_NO_SURFACE;
    for (const auto& [x, e] : g_r.eglSurfaces)
        if (x == win) s = e;
    if (s == EGL_NO_SURFACE) {
        Window xw = win;
        s = bPlatformCall ? eglCreatePlatformWindowSurface(g_r.egl, g_r.eglCfg, &xw, nullptr)
                          : eglCreateWindowSurface(g_r.egl, g_r.eglCfg, win, nullptr);
        if (s == EGL_NO_SURFACE) return -1;
        g_r.eglSurfaces.emplace_back(win, s);
    }
    // Nor an EGL one while a GLX context is current.
    glXMakeContextCurrent(g_r.dpy, None, None, nullptr);
    if (!eglMakeCurrent(g_r.egl, s, s, g_r.eglCtx)) return -2;
    const int r = ClearAndPresent(w, h, [&] { eglSwapBuffers(g_r.egl, s); });
    // A thread with an EGL context current can make no GLX context current.
    eglMakeCurrent(g_r.egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    return r;
}
}  // namespace

extern "C" FX_API int fx_egl(unsigned long win, int, int, int w, int h) { return EglDraw(win, w, h, true); }
extern "C" FX_API int fx_egl_window(unsigned long win, int, int, int w, int h) { return EglDraw(win, w, h, false); }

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
    if (g_r.egl != EGL_NO_DISPLAY) {
        eglMakeCurrent(g_r.egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglTerminate(g_r.egl);
    }
    if (g_r.glxWinCtx) {
        glXMakeContextCurrent(g_r.dpy, None, None, nullptr);
        for (const auto& [x, g] : g_r.glxWins) glXDestroyWindow(g_r.dpy, g);
        glXDestroyContext(g_r.dpy, g_r.glxWinCtx);
    }
    if (g_r.gl) {
        glXMakeCurrent(g_r.dpy, None, nullptr);
        glXDestroyContext(g_r.dpy, g_r.gl);
    }
    if (g_r.dpy) XCloseDisplay(g_r.dpy);
    if (g_r.c) xcb_disconnect(g_r.c);
    g_r = TRenderer{};
}
