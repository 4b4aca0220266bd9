// The EGL presentation hook and the creation calls of EGL window surfaces.
#include <dlfcn.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "drawhooks.h"
#include "glquad.h"
#include "glswap.h"
#include "surfacemap.h"
// Last: the platform header brings Xlib's macros (None, Bool).
#include <EGL/egl.h>

namespace subtitle {

PFN_eglSwapBuffers Real_eglSwapBuffers = nullptr;
PFN_eglCreateWindowSurface Real_eglCreateWindowSurface = nullptr;
PFN_eglCreatePlatformWindowSurface Real_eglCreatePlatformWindowSurface = nullptr;

namespace {

static_assert(std::is_same_v<EGLBoolean, unsigned> && std::is_same_v<EGLint, std::int32_t> &&
              std::is_same_v<EGLAttrib, std::intptr_t> && sizeof(EGLNativeWindowType) == sizeof(unsigned long));

// The EGL calls the hook makes, taken from the library the renderer loaded.
struct TEgl {
    bool bOk = false;
    EGLContext (*GetCurrentContext)() = nullptr;
    EGLSurface (*GetCurrentSurface)(EGLint) = nullptr;
    EGLDisplay (*GetCurrentDisplay)() = nullptr;
    EGLenum (*QueryAPI)() = nullptr;
    EGLBoolean (*BindAPI)(EGLenum) = nullptr;
    EGLBoolean (*MakeCurrent)(EGLDisplay, EGLSurface, EGLSurface, EGLContext) = nullptr;
    EGLBoolean (*QuerySurface)(EGLDisplay, EGLSurface, EGLint, EGLint*) = nullptr;
    EGLBoolean (*ChooseConfig)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*) = nullptr;
    EGLBoolean (*GetConfigAttrib)(EGLDisplay, EGLConfig, EGLint, EGLint*) = nullptr;
    EGLContext (*CreateContext)(EGLDisplay, EGLConfig, EGLContext, const EGLint*) = nullptr;
    TGlQuadFuncs quad;
};

using PFN_eglGetProcAddress = void* (*)(const char*);
PFN_eglGetProcAddress g_pEglGetProc = nullptr;
void* EglProc(const char* szName) { return g_pEglGetProc(szName); }

const TEgl& Egl() {
    static const TEgl s_egl = [] {
        TEgl g;
        void* h = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
        if (!h) return g;
        g_pEglGetProc = reinterpret_cast<PFN_eglGetProcAddress>(dlsym(h, "eglGetProcAddress"));
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
            return fn != nullptr;
        };
        if (g_pEglGetProc) g.quad = LoadGlQuadFuncs(EglProc);
        g.bOk = g.quad.bOk && get(g.GetCurrentContext, "eglGetCurrentContext") &&
                get(g.GetCurrentSurface, "eglGetCurrentSurface") && get(g.GetCurrentDisplay, "eglGetCurrentDisplay") &&
                get(g.QueryAPI, "eglQueryAPI") && get(g.BindAPI, "eglBindAPI") && get(g.MakeCurrent, "eglMakeCurrent") &&
                get(g.QuerySurface, "eglQuerySurface") && get(g.ChooseConfig, "eglChooseConfig") &&
                get(g.GetConfigAttrib, "eglGetConfigAttrib") && get(g.CreateContext, "eglCreateContext");
        // The library stays loaded while the renderer that called us uses it.
        dlclose(h);
        return g;
    }();
    return s_egl;
}

// The hook's own desktop GL context for the display and configuration,
// made with the desktop GL interface bound (the caller of this function
// binds the caller's again).
TOwnGlContext<EGLContext>* OwnEglContext(const TEgl& egl, EGLDisplay dpy, EGLint nConfigId) {
    static COwnGlContexts<EGLContext> s_contexts;
    return s_contexts.Get(dpy, nConfigId, [&]() -> EGLContext {
        const EGLint attrs[] = {EGL_CONFIG_ID, nConfigId, EGL_NONE};
        EGLConfig cfg = nullptr;
        EGLint n = 0, nApis = 0;
        if (!egl.ChooseConfig(dpy, attrs, &cfg, 1, &n) || n < 1) return EGL_NO_CONTEXT;
        // The quad is drawn with desktop GL; a configuration without it is left.
        if (!egl.GetConfigAttrib(dpy, cfg, EGL_RENDERABLE_TYPE, &nApis) || (nApis & EGL_OPENGL_BIT) == 0)
            return EGL_NO_CONTEXT;
        return egl.CreateContext(dpy, cfg, EGL_NO_CONTEXT, nullptr);
    });
}

}  // namespace

unsigned Mine_eglSwapBuffers(void* dpy, void* surface) {
    const std::uint32_t win = SurfaceWindow(dpy, reinterpret_cast<std::uintptr_t>(surface));
    if (win != 0) {
        DrawSlotLayer(win, nullptr, HOOK_FLAG_EGL, [&](const COsdLayer& layer, u64 qwLayerId, int) {
            const TEgl& egl = Egl();
            EGLint nConfigId = 0;
            if (!egl.bOk || !egl.QuerySurface(dpy, surface, EGL_CONFIG_ID, &nConfigId)) return false;
            const EGLenum api = egl.QueryAPI();
            const EGLContext cur = egl.GetCurrentContext();
            const EGLDisplay curDpy = egl.GetCurrentDisplay();
            const EGLSurface curDraw = egl.GetCurrentSurface(EGL_DRAW), curRead = egl.GetCurrentSurface(EGL_READ);
            egl.BindAPI(EGL_OPENGL_API);
            TOwnGlContext<EGLContext>* oc = OwnEglContext(egl, dpy, nConfigId);
            bool bDrawn = false;
            if (oc) {
                std::lock_guard lock(oc->m_cs);
                if (egl.MakeCurrent(dpy, surface, surface, oc->ctx)) {
                    bDrawn = DrawLayerQuad(egl.quad, oc->tex, layer, qwLayerId, layer.Width(), layer.Height());
                    egl.MakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
                }
            }
            // The caller's interface, context and surfaces, as they were.
            egl.BindAPI(api);
            if (cur != EGL_NO_CONTEXT) egl.MakeCurrent(curDpy, curDraw, curRead, cur);
            return bDrawn;
        });
    }
    // Software GL presents with the X put calls: the picture has its OSD.
    CPassThrough pass;
    return Real_eglSwapBuffers(dpy, surface);
}

void* Mine_eglCreateWindowSurface(void* dpy, void* config, unsigned long win, const std::int32_t* attrs) {
    void* r = Real_eglCreateWindowSurface(dpy, config, win, attrs);
    NexoPrintLog(NEXO_LOG_INFO, kHookTag, "<%s> window 0x%lx: %p", "eglCreateWindowSurface", win, r);
    if (r != EGL_NO_SURFACE) MapSurface(dpy, reinterpret_cast<std::uintptr_t>(r), static_cast<std::uint32_t>(win));
    return r;
}

void* Mine_eglCreatePlatformWindowSurface(void* dpy, void* config, void* pWin, const std::intptr_t* attrs) {
    void* r = Real_eglCreatePlatformWindowSurface(dpy, config, pWin, attrs);
    // The X11 platform points at a Window, the xcb platform at an
    // xcb_window_t: both hold the id in their first four bytes here.
    std::uint32_t win = 0;
    if (pWin) std::memcpy(&win, pWin, sizeof win);
    NexoPrintLog(NEXO_LOG_INFO, kHookTag, "<%s> window 0x%x: %p", "eglCreatePlatformWindowSurface",
                 static_cast<unsigned>(win), r);
    if (r != EGL_NO_SURFACE && win != 0) MapSurface(dpy, reinterpret_cast<std::uintptr_t>(r), win);
    return r;
}

}  // namespace subtitle
