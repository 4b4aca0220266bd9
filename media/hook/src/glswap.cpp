/*
 * Hooks GLX presentation. Before the real swap, Mine_glXSwapBuffers finds the X window behind the
 * drawable and hands DrawSlotLayer a callback. That callback makes a hook-owned context current on
 * the drawable, draws the layer quad and then restores the caller's context. Each display and
 * frame-buffer configuration gets one own context from OwnContext, which is created on first use
 * and kept. Mine_glXCreateWindow records which X window each GLX window presents into. Glx()
 * resolves the GLX calls a single time per process through the glXGetProcAddress of the libGLX
 * that is already loaded.
 */
#include "glswap.h"

#include <dlfcn.h>

#include <type_traits>

#include "drawhooks.h"
#include "glquad.h"
#include "osdlayer.h"
#include "surfacemap.h"
// Last: Xlib's macros (None, Bool) would meet the names above.
#include <GL/glx.h>

namespace subtitle {

// Both Mine_ functions call these without a null check.
PFN_glXSwapBuffers Real_glXSwapBuffers = nullptr;
PFN_glXCreateWindow Real_glXCreateWindow = nullptr;

namespace {

// The GLX calls the hook makes, taken from the libraries the renderer
// loaded (the hook links neither).
struct TGlx {
    bool bOk = false;
    GLXContext (*GetCurrentContext)() = nullptr;
    GLXDrawable (*GetCurrentDrawable)() = nullptr;
    GLXDrawable (*GetCurrentReadDrawable)() = nullptr;
    Display* (*GetCurrentDisplay)() = nullptr;
    Bool (*MakeContextCurrent)(Display*, GLXDrawable, GLXDrawable, GLXContext) = nullptr;
    int (*QueryContext)(Display*, GLXContext, int, int*) = nullptr;
    void (*QueryDrawable)(Display*, GLXDrawable, int, unsigned*) = nullptr;
    GLXFBConfig* (*ChooseFBConfig)(Display*, int, const int*, int*) = nullptr;
    GLXContext (*CreateNewContext)(Display*, GLXFBConfig, int, GLXContext, Bool) = nullptr;
    void* (*XFree)(void*) = nullptr;
    TGlQuadFuncs quad;
};

using PFN_glXGetProcAddress = void* (*)(const GLubyte*);
// Set only inside Glx()'s initializer; GlxProc is handed to loaders only after it is non-null.
PFN_glXGetProcAddress g_pGlxGetProc = nullptr;
void* GlxProc(const char* szName) { return g_pGlxGetProc(reinterpret_cast<const GLubyte*>(szName)); }

const TGlx& Glx() {
    // A static local is initialised once, even with several threads. A failed lookup is kept too,
    // so bOk stays false for the rest of the process.
    static const TGlx s_glx = [] {
        TGlx g;
        // RTLD_NOLOAD returns a handle only to a library that is already loaded; the hook never
        // loads either one itself.
        void* glx = dlopen("libGLX.so.0", RTLD_NOW | RTLD_NOLOAD);
        void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (glx) g_pGlxGetProc = reinterpret_cast<PFN_glXGetProcAddress>(dlsym(glx, "glXGetProcAddress"));
        if (g_pGlxGetProc && x11) {
            auto get = [&](auto& fn, const char* name) {
                fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GlxProc(name));
                return fn != nullptr;
            };
            g.XFree = reinterpret_cast<void* (*)(void*)>(dlsym(x11, "XFree"));
            g.quad = LoadGlQuadFuncs(GlxProc);
            g.bOk = g.XFree && g.quad.bOk && get(g.GetCurrentContext, "glXGetCurrentContext") &&
                    get(g.GetCurrentDrawable, "glXGetCurrentDrawable") &&
                    get(g.GetCurrentReadDrawable, "glXGetCurrentReadDrawable") &&
                    get(g.GetCurrentDisplay, "glXGetCurrentDisplay") &&
                    get(g.MakeContextCurrent, "glXMakeContextCurrent") && get(g.QueryContext, "glXQueryContext") &&
                    get(g.QueryDrawable, "glXQueryDrawable") && get(g.ChooseFBConfig, "glXChooseFBConfig") &&
                    get(g.CreateNewContext, "glXCreateNewContext");
        }
        // The libraries stay loaded while the renderer that called us uses them.
        if (glx) dlclose(glx);
        if (x11) dlclose(x11);
        return g;
    }();
    return s_glx;
}

// The hook's own context for the display and frame-buffer configuration.
TOwnGlContext<GLXContext>* OwnContext(Display* dpy, int nConfigId) {
    static COwnGlContexts<GLXContext> s_contexts;
    // make runs only when no context is kept for (dpy, nConfigId). Returning null keeps nothing,
    // so the next swap tries again.
    return s_contexts.Get(dpy, nConfigId, [&]() -> GLXContext {
        const TGlx& glx = Glx();
        // Asks for the one configuration with that id; None ends the attribute list.
        const int attrs[] = {GLX_FBCONFIG_ID, nConfigId, None};
        int n = 0;
        GLXFBConfig* cfgs = glx.ChooseFBConfig(dpy, DefaultScreen(dpy), attrs, &n);
        GLXContext ctx = cfgs && n >= 1 ? glx.CreateNewContext(dpy, cfgs[0], GLX_RGBA_TYPE, nullptr, True) : nullptr;
        if (cfgs) glx.XFree(cfgs);
        return ctx;
    });
}

}  // namespace

void Mine_glXSwapBuffers(Display* dpy, unsigned long d) {
    // A GLX window presents into the X window it was made for.
    std::uint32_t win = SurfaceWindow(dpy, d);
    // A drawable that Mine_glXCreateWindow did not record, such as a plain X window passed to the
    // swap, is taken as its own window id.
    if (win == 0) win = static_cast<std::uint32_t>(d);
    DrawSlotLayer(win, nullptr, HOOK_FLAG_GLX, [&](const COsdLayer& layer, u64 qwLayerId, int) {
        const TGlx& glx = Glx();
        if (!glx.bOk || !dpy) return false;
        GLXContext cur = glx.GetCurrentContext();
        Display* curDpy = glx.GetCurrentDisplay();
        const GLXDrawable curDraw = glx.GetCurrentDrawable(), curRead = glx.GetCurrentReadDrawable();
        // The drawable's configuration: the current context's when it draws
        // there, else the drawable's own.
        int nConfigId = 0;
        if (cur && curDraw == d) {
            glx.QueryContext(dpy, cur, GLX_FBCONFIG_ID, &nConfigId);
        } else {
            unsigned v = 0;
            glx.QueryDrawable(dpy, d, GLX_FBCONFIG_ID, &v);
            nConfigId = static_cast<int>(v);
        }
        // Both queries leave nConfigId at 0 when they fail, and then no draw is attempted.
        if (nConfigId == 0) return false;
        TOwnGlContext<GLXContext>* oc = OwnContext(dpy, nConfigId);
        if (!oc) return false;
        // The lock spans make-current through restore, so two threads never have the same own
        // context current at once.
        std::lock_guard lock(oc->m_cs);
        // Draw and read drawables are both d, so the quad lands in d's back buffer.
        if (!glx.MakeContextCurrent(dpy, d, d, oc->ctx)) return false;
        // The viewport is the layer's size, not a size queried from the drawable, so layer pixels
        // map onto the whole viewport.
        const bool bDrawn = DrawLayerQuad(glx.quad, oc->tex, layer, qwLayerId, layer.Width(), layer.Height());
        // The caller's display is used when it is known. Without a caller context, nothing is left
        // current, which matches the state before the hook.
        if (cur)
            glx.MakeContextCurrent(curDpy ? curDpy : dpy, curDraw, curRead, cur);
        else
            glx.MakeContextCurrent(dpy, None, None, nullptr);
        return bDrawn;
    });
    // Software GL presents with the X put calls: the picture has its OSD.
    CPassThrough pass;
    // The real swap runs while pass is alive and after the quad is drawn, so the buffer it
    // presents already holds the layer.
    Real_glXSwapBuffers(dpy, d);
}

unsigned long Mine_glXCreateWindow(Display* dpy, __GLXFBConfigRec* config, unsigned long win, const int* attrs) {
    const unsigned long r = Real_glXCreateWindow(dpy, config, win, attrs);
    NexoPrintLog(NEXO_LOG_INFO, kHookTag, "<%s> window 0x%lx: 0x%lx", "glXCreateWindow", win, r);
    // Only a successful creation is recorded, mapping the GLX window r to win for later swaps.
    if (r != 0) MapSurface(dpy, r, static_cast<std::uint32_t>(win));
    return r;
}

}  // namespace subtitle
