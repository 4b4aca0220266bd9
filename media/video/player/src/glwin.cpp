#include "glwin.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <GL/glxext.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include <cstring>
#include <mutex>

std::atomic<bool> CGLWindow::s_bUnavailable{false};

namespace {
// The trap: while a drawing step of one connection runs, Xlib's
// process-wide error handler records that connection's errors instead of
// ending the process; errors of other connections go to the handler below
// this one. One trap at a time in this copy of the player.
// The process may hold a second copy (the playing and the capture library
// each link one), whose trap stacks its handler on top of ours. The handlers
// form a stack, each passing down what is not its own: ours goes on top when
// it is not in the stack, and comes out only while it is the top one; else
// it stays where it is, idle between traps. Any place in the stack serves a
// trap, as every handler above passes other connections' errors down.
std::mutex g_csTrap;
Display* g_pTrapDpy = nullptr;             // guarded by g_csTrap
int g_nTrapErr = 0;                        // guarded by g_csTrap
XErrorHandler g_pfnPrevHandler = nullptr;  // the handler below ours; guarded by g_csTrap
bool g_bInChain = false;                   // ours is in the stack; guarded by g_csTrap

int TrapHandler(Display* d, XErrorEvent* e) {
    if (d != nullptr && d == g_pTrapDpy) {
        if (g_nTrapErr == 0) g_nTrapErr = e->error_code;
        return 0;
    }
    return g_pfnPrevHandler ? g_pfnPrevHandler(d, e) : 0;
}

class CXErrorTrap {
public:
    explicit CXErrorTrap(Display* d) : m_lock(g_csTrap) {
        g_pTrapDpy = d;
        g_nTrapErr = 0;
        if (!g_bInChain) {
            g_pfnPrevHandler = XSetErrorHandler(TrapHandler);
            g_bInChain = true;
        }
    }
    ~CXErrorTrap() {
        // Errors of everything sent under the trap arrive before it goes.
        XSync(g_pTrapDpy, False);
        const XErrorHandler top = XSetErrorHandler(g_pfnPrevHandler);
        if (top == TrapHandler) {
            g_bInChain = false;
        } else {
            // Another handler is on top of ours: it stays, ours idles below it.
            XSetErrorHandler(top);
        }
        g_pTrapDpy = nullptr;
    }
    CXErrorTrap(const CXErrorTrap&) = delete;
    CXErrorTrap& operator=(const CXErrorTrap&) = delete;
    // The first error of the requests sent so far, 0 for none.
    int Check() {
        XSync(g_pTrapDpy, False);
        return g_nTrapErr;
    }

private:
    std::lock_guard<std::mutex> m_lock;
};

bool HasExtension(const char* szList, const char* szName) {
    if (!szList) return false;
    const std::size_t n = std::strlen(szName);
    for (const char* p = szList; (p = std::strstr(p, szName)) != nullptr; p += n)
        if ((p == szList || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
    return false;
}

template <class F>
F GlxProc(const char* szName) {
    return reinterpret_cast<F>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(szName)));
}

std::atomic<bool> g_bNoSwapControlLogged{false};
}  // namespace

int CGLWindow::Open(VXVP_HWND hWnd, bool bVSync) {
    Close();
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "<%s> no display", "CGLWindow::Open");
        return VP_ERR_NO_LIBRARY;
    }
    int nErrBase = 0, nEvBase = 0;
    if (!glXQueryExtension(d, &nErrBase, &nEvBase)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "<%s> the display has no GLX", "CGLWindow::Open");
        XCloseDisplay(d);
        return VP_ERR_NO_LIBRARY;
    }
    m_dpy = d;
    m_win = static_cast<Window>(hWnd);
    GLXContext ctx = nullptr;
    int nXErr = 0;
    {
        CXErrorTrap trap(d);
        XWindowAttributes wa{};
        GLXFBConfig cfg = nullptr;
        if (!s_bUnavailable && XGetWindowAttributes(d, m_win, &wa) && trap.Check() == 0) {
            const VisualID vid = XVisualIDFromVisual(wa.visual);
            int n = 0;
            GLXFBConfig* cfgs = glXGetFBConfigs(d, XScreenNumberOfScreen(wa.screen), &n);
            for (int i = 0; i < n && !cfg; ++i) {
                int v = 0, db = 0, rt = 0, dt = 0;
                glXGetFBConfigAttrib(d, cfgs[i], GLX_VISUAL_ID, &v);
                glXGetFBConfigAttrib(d, cfgs[i], GLX_DOUBLEBUFFER, &db);
                glXGetFBConfigAttrib(d, cfgs[i], GLX_RENDER_TYPE, &rt);
                glXGetFBConfigAttrib(d, cfgs[i], GLX_DRAWABLE_TYPE, &dt);
                if (static_cast<VisualID>(v) == vid && db && (rt & GLX_RGBA_BIT) && (dt & GLX_WINDOW_BIT))
                    cfg = cfgs[i];
            }
            if (cfgs) XFree(cfgs);
        }
        if (cfg) {
            const char* szExt = glXQueryExtensionsString(d, XScreenNumberOfScreen(wa.screen));
            auto pfnCreate = GlxProc<PFNGLXCREATECONTEXTATTRIBSARBPROC>("glXCreateContextAttribsARB");
            if (pfnCreate && HasExtension(szExt, "GLX_ARB_create_context_robustness")) {
                // A lost context tells so instead of drawing nothing.
                const int attribs[] = {GLX_CONTEXT_FLAGS_ARB, GLX_CONTEXT_ROBUST_ACCESS_BIT_ARB,
                                       GLX_CONTEXT_RESET_NOTIFICATION_STRATEGY_ARB, GLX_LOSE_CONTEXT_ON_RESET_ARB,
                                       None};
                ctx = pfnCreate(d, cfg, nullptr, True, attribs);
                m_bRobust = ctx != nullptr && trap.Check() == 0;
            }
            if (!ctx || trap.Check() != 0) {
                if (ctx) glXDestroyContext(d, ctx);
                ctx = glXCreateNewContext(d, cfg, GLX_RGBA_TYPE, nullptr, True);
            }
            m_ctx = ctx;
            if (ctx && trap.Check() == 0 && glXMakeCurrent(d, m_win, ctx)) {
                const int nInterval = bVSync ? 1 : 0;
                auto pfnExt = GlxProc<PFNGLXSWAPINTERVALEXTPROC>("glXSwapIntervalEXT");
                auto pfnMesa = GlxProc<PFNGLXSWAPINTERVALMESAPROC>("glXSwapIntervalMESA");
                if (pfnExt && HasExtension(szExt, "GLX_EXT_swap_control")) {
                    pfnExt(d, m_win, nInterval);
                } else if (pfnMesa && HasExtension(szExt, "GLX_MESA_swap_control")) {
                    pfnMesa(static_cast<unsigned>(nInterval));
                } else if (!g_bNoSwapControlLogged.exchange(true)) {
                    NexoPrintLog(NEXO_LOG_WARN, kVpTag, "<%s> the display offers no swap control: no vertical sync",
                                 "CGLWindow::Open");
                }
                glXMakeCurrent(d, None, nullptr);
            }
        }
        nXErr = trap.Check();
    }
    if (!m_ctx || nXErr) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "<%s> window 0x%lx: no GL context (X error %d)", "CGLWindow::Open", hWnd,
                     nXErr);
        Close();
        return VP_ERR_NO_MEMORY;
    }
    m_bVSync = bVSync;
    ++m_nCreations;
    return 0;
}

void CGLWindow::Close() {
    if (m_dpy) {
        {
            CXErrorTrap trap(m_dpy);
            if (m_ctx) {
                glXMakeCurrent(m_dpy, None, nullptr);
                glXDestroyContext(m_dpy, m_ctx);
            }
        }
        XCloseDisplay(m_dpy);
    }
    m_dpy = nullptr;
    m_ctx = nullptr;
    m_win = 0;
    m_bRobust = false;
    m_bForceLoss = false;
}

bool CGLWindow::MakeCurrent() {
    if (!m_ctx) return false;
    CXErrorTrap trap(m_dpy);
    return glXMakeCurrent(m_dpy, m_win, m_ctx) && trap.Check() == 0;
}

void CGLWindow::Release() {
    if (!m_ctx) return;
    CXErrorTrap trap(m_dpy);
    glXMakeCurrent(m_dpy, None, nullptr);
}

int CGLWindow::Swap(int* pnXErr) {
    *pnXErr = 0;
    if (!m_ctx) return VP_ERR_DRAW;
    CXErrorTrap trap(m_dpy);
    glXSwapBuffers(m_dpy, m_win);
    // Done on the server before the caller reads or paints the window.
    glXWaitGL();
    *pnXErr = trap.Check();
    return *pnXErr ? VP_ERR_DRAW : 0;
}

bool CGLWindow::Lost() {
    if (m_bForceLoss) {
        m_bForceLoss = false;
        return true;
    }
    if (!m_bRobust) return false;
    static const auto pfnStatus = GlxProc<PFNGLGETGRAPHICSRESETSTATUSARBPROC>("glGetGraphicsResetStatusARB");
    return pfnStatus && pfnStatus() != GL_NO_ERROR;
}

bool CGLWindow::MonitorSize(int* pnWidth, int* pnHeight) {
    if (!m_dpy) return false;
    CXErrorTrap trap(m_dpy);
    XWindowAttributes wa{}, ra{};
    if (!XGetWindowAttributes(m_dpy, m_win, &wa) || trap.Check() != 0) return false;
    if (!XGetWindowAttributes(m_dpy, wa.root, &ra) || trap.Check() != 0) return false;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(m_dpy, m_win, wa.root, 0, 0, &x, &y, &child);
    int nEv = 0, nErr = 0, nMajor = 0, nMinor = 0;
    XRRMonitorInfo* pMon = nullptr;
    int n = 0;
    // Monitors are listed from RandR 1.5 on.
    if (XRRQueryExtension(m_dpy, &nEv, &nErr) && XRRQueryVersion(m_dpy, &nMajor, &nMinor) &&
        (nMajor > 1 || (nMajor == 1 && nMinor >= 5)))
        pMon = XRRGetMonitors(m_dpy, wa.root, True, &n);
    long best = 0;
    int w = 0, h = 0;
    for (int i = 0; pMon && i < n; ++i) {
        const XRRMonitorInfo& m = pMon[i];
        const long iw = std::min(x + wa.width, m.x + m.width) - std::max(x, m.x);
        const long ih = std::min(y + wa.height, m.y + m.height) - std::max(y, m.y);
        if (iw > 0 && ih > 0 && iw * ih > best) {
            best = iw * ih;
            w = m.width;
            h = m.height;
        }
    }
    if (pMon) XRRFreeMonitors(pMon);
    if (trap.Check() != 0 || w == 0 || h == 0 || wa.width > w || wa.height > h) {
        w = ra.width;
        h = ra.height;
    }
    *pnWidth = w;
    *pnHeight = h;
    return true;
}

int CGLWindow::SoftwareRasteriser() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return -1;
    int nRet = -1;
    int nErrBase = 0, nEvBase = 0;
    if (glXQueryExtension(d, &nErrBase, &nEvBase)) {
        CXErrorTrap trap(d);
        const int screen = DefaultScreen(d);
        nRet = 0;
        auto pfnQuery = GlxProc<PFNGLXQUERYRENDERERINTEGERMESAPROC>("glXQueryRendererIntegerMESA");
        unsigned nAccel = 1;
        if (pfnQuery && HasExtension(glXQueryExtensionsString(d, screen), "GLX_MESA_query_renderer") &&
            pfnQuery(d, screen, 0, GLX_RENDERER_ACCELERATED_MESA, &nAccel) && trap.Check() == 0)
            nRet = nAccel ? 0 : 1;
    }
    XCloseDisplay(d);
    return nRet;
}
