/*
 * Draws a port's OSD over windows by hooking the Xlib and xcb put and copy calls. Each hook calls
 * the real function first, then `DrawOver` asks `DrawSlotLayer` for the slot's layer and blends it
 * onto the same drawable. `DrawSlotLayer` is also used by the GL and EGL swap hooks. `g_hooks`
 * pairs each hooked call with its saved real pointer and its replacement. `AttachDrawHooks` and
 * `DetachDrawHooks` change those entries in one transaction each, and the entries' `bAttached` and
 * `bRefused` flags record the outcome between calls.
 */
#include "drawhooks.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <vector>

#include "interceptspy.h"
#include "platform/hook.h"
#include "vxplay/xwindow.h"
#include "glswap.h"
#include "xcompose.h"

namespace subtitle {

namespace {

// The real functions: each saved pointer starts at null, is the function
// found in its library when attached, and then the trampoline that runs it.
using PFN_XPutImage = int (*)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned, unsigned);
using PFN_XShmPutImage = Bool (*)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned, unsigned, Bool);
using PFN_XCopyArea = int (*)(Display*, Drawable, Drawable, GC, int, int, unsigned, unsigned, int, int);
using PFN_xcb_shm_put_image = xcb_void_cookie_t (*)(xcb_connection_t*, xcb_drawable_t, xcb_gcontext_t, uint16_t,
                                                    uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t,
                                                    uint8_t, uint8_t, uint8_t, xcb_shm_seg_t, uint32_t);
using PFN_xcb_copy_area = xcb_void_cookie_t (*)(xcb_connection_t*, xcb_drawable_t, xcb_drawable_t, xcb_gcontext_t,
                                                int16_t, int16_t, int16_t, int16_t, uint16_t, uint16_t);
using PFN_XGetXCBConnection = xcb_connection_t* (*)(Display*);

// Each pointer is null until `AttachDrawHooks` finds its function, and after a failed commit it is
// reset to null. The `Mine_` functions call through these pointers without checking, so they are
// reached only once attached.
PFN_XPutImage Real_XPutImage = nullptr;
PFN_XShmPutImage Real_XShmPutImage = nullptr;
PFN_XCopyArea Real_XCopyArea = nullptr;
PFN_xcb_put_image Real_xcb_put_image = nullptr;
PFN_xcb_put_image Real_xcb_put_image_checked = nullptr;
PFN_xcb_shm_put_image Real_xcb_shm_put_image = nullptr;
PFN_xcb_shm_put_image Real_xcb_shm_put_image_checked = nullptr;
PFN_xcb_copy_area Real_xcb_copy_area = nullptr;
PFN_xcb_copy_area Real_xcb_copy_area_checked = nullptr;

// Set while this thread draws an OSD: the hook's own requests pass through.
thread_local bool t_bInHook = false;

// The xcb connection under an Xlib display, through libX11-xcb.
xcb_connection_t* XcbOf(Display* dpy) {
    // Resolved once per process and cached. The handle is never closed, so the pointer stays
    // valid. It is null when libX11-xcb is absent, and then every Xlib hook draws no OSD.
    static const auto pGet = [] {
        void* h = dlopen("libX11-xcb.so.1", RTLD_NOW | RTLD_LOCAL);
        return h ? reinterpret_cast<PFN_XGetXCBConnection>(dlsym(h, "XGetXCBConnection")) : nullptr;
    }();
    return pGet && dpy ? pGet(dpy) : nullptr;
}

}  // namespace

// Saves the previous flag so that nested instances restore the outer state rather than clearing
// it.
CPassThrough::CPassThrough() : m_bWas(t_bInHook) { t_bInHook = true; }
CPassThrough::~CPassThrough() { t_bInHook = m_bWas; }

void DrawSlotLayer(std::uint32_t d, const TNexoRect* pSrc, u32 dwFlag,
                   const std::function<bool(const COsdLayer& layer, u64 qwLayerId, int nDepth)>& fn) {
    // The flag stops recursion: puts issued while composing a layer reach the hooks again and must
    // pass straight through.
    if (t_bInHook || d == 0) return;
    // A negative port means the window is bound to no slot.
    const int nPort = GetWndPort(d);
    if (nPort < 0) return;
    // Entry requires the flag to be false, so setting it back to false at the end restores the
    // caller's state exactly.
    t_bInHook = true;
    TXWindowInfo wi;
    CNexoHookFun* pSlot = NexoHookSlots()[static_cast<std::size_t>(nPort)].get();
    if (pSlot && HookManager().QueryWindow(d, &wi)) {
        // The destination is the whole window from its origin, for example a 640x480 window gives
        // `{0, 0, 640, 480}`.
        const TNexoRect rcDst{0, 0, wi.wWidth, wi.wHeight};
        COsdDc dc;
        const int n = pSlot->Nexohook_DrawDcCallback(&dc, &rcDst, pSrc ? pSrc : &rcDst, d);
        // `fn` runs only when the slot's callback returned 0 and produced a layer. The slot flag
        // is set only when `fn` reports that it drew.
        const bool bDrawn = n == 0 && dc.Layer() && fn(*dc.Layer(), dc.Id(), wi.byDepth);
        // The slot's lock goes with the layer before the slot is touched again.
        dc.Release();
        if (bDrawn) pSlot->OrFlags(dwFlag);
    }
    t_bInHook = false;
}

namespace {

// After a call drew the source rectangle rcSrc at (dx, dy) of drawable d
// on connection c: the slot's OSD blended over it when d is bound.
void DrawOver(xcb_connection_t* c, std::uint32_t d, const TNexoRect& rcSrc, int dx, int dy, u32 dwFlag) {
    // A null connection comes from `XcbOf` when libX11-xcb is missing, and then nothing is drawn.
    if (!c) return;
    DrawSlotLayer(d, &rcSrc, dwFlag, [&](const COsdLayer& layer, u64 qwLayerId, int nDepth) {
        // When `xcb_put_image` is hooked, the original function is used, so the overlay's own put
        // does not enter `Mine_xcb_put_image`.
        return ComposeLayer(c, d, nDepth, layer, qwLayerId, dx, dy,
                            Real_xcb_put_image ? Real_xcb_put_image : xcb_put_image);
    });
}

// Converts origin plus size into edges, for example `(10, 20, 100, 50)` becomes `{10, 20, 110,
// 70}`.
TNexoRect Rect(int x, int y, unsigned w, unsigned h) {
    return TNexoRect{x, y, x + static_cast<i32>(w), y + static_cast<i32>(h)};
}

int Mine_XPutImage(Display* dpy, Drawable d, GC gc, XImage* img, int sx, int sy, int dx, int dy, unsigned w,
                   unsigned h) {
    // The real call goes first so the OSD lands on top of the image just drawn.
    const int r = Real_XPutImage(dpy, d, gc, img, sx, sy, dx, dy, w, h);
    DrawOver(XcbOf(dpy), static_cast<std::uint32_t>(d), Rect(sx, sy, w, h), dx, dy, HOOK_FLAG_PUT);
    return r;
}

Bool Mine_XShmPutImage(Display* dpy, Drawable d, GC gc, XImage* img, int sx, int sy, int dx, int dy, unsigned w,
                       unsigned h, Bool bEvent) {
    const Bool r = Real_XShmPutImage(dpy, d, gc, img, sx, sy, dx, dy, w, h, bEvent);
    // Only a put that the server accepted gets an overlay.
    if (r) DrawOver(XcbOf(dpy), static_cast<std::uint32_t>(d), Rect(sx, sy, w, h), dx, dy, HOOK_FLAG_SHMPUT);
    return r;
}

int Mine_XCopyArea(Display* dpy, Drawable s, Drawable d, GC gc, int sx, int sy, unsigned w, unsigned h, int dx,
                   int dy) {
    const int r = Real_XCopyArea(dpy, s, d, gc, sx, sy, w, h, dx, dy);
    DrawOver(XcbOf(dpy), static_cast<std::uint32_t>(d), Rect(sx, sy, w, h), dx, dy, HOOK_FLAG_COPY);
    return r;
}

// The template argument gives the checked and unchecked variants separate real-function slots
// while sharing one body.
template <PFN_xcb_put_image* ppReal>
xcb_void_cookie_t Mine_xcb_put_image(xcb_connection_t* c, uint8_t fmt, xcb_drawable_t d, xcb_gcontext_t gc, uint16_t w,
                                     uint16_t h, int16_t dx, int16_t dy, uint8_t pad, uint8_t depth, uint32_t len,
                                     const uint8_t* data) {
    const xcb_void_cookie_t r = (*ppReal)(c, fmt, d, gc, w, h, dx, dy, pad, depth, len, data);
    // `xcb_put_image` has no source offset, so the source rectangle always starts at `0,0` of the
    // `w` by `h` image.
    DrawOver(c, d, Rect(0, 0, w, h), dx, dy, HOOK_FLAG_PUT);
    return r;
}

template <PFN_xcb_shm_put_image* ppReal>
xcb_void_cookie_t Mine_xcb_shm_put_image(xcb_connection_t* c, xcb_drawable_t d, xcb_gcontext_t gc, uint16_t tw,
                                         uint16_t th, uint16_t sx, uint16_t sy, uint16_t sw, uint16_t sh, int16_t dx,
                                         int16_t dy, uint8_t depth, uint8_t fmt, uint8_t ev, xcb_shm_seg_t seg,
                                         uint32_t off) {
    const xcb_void_cookie_t r = (*ppReal)(c, d, gc, tw, th, sx, sy, sw, sh, dx, dy, depth, fmt, ev, seg, off);
    // The source is the `sw` by `sh` part at `sx,sy` of the `tw` by `th` shared image.
    DrawOver(c, d, Rect(sx, sy, sw, sh), dx, dy, HOOK_FLAG_SHMPUT);
    return r;
}

template <PFN_xcb_copy_area* ppReal>
xcb_void_cookie_t Mine_xcb_copy_area(xcb_connection_t* c, xcb_drawable_t s, xcb_drawable_t d, xcb_gcontext_t gc,
                                     int16_t sx, int16_t sy, int16_t dx, int16_t dy, uint16_t w, uint16_t h) {
    const xcb_void_cookie_t r = (*ppReal)(c, s, d, gc, sx, sy, dx, dy, w, h);
    DrawOver(c, d, Rect(sx, sy, w, h), dx, dy, HOOK_FLAG_COPY);
    return r;
}

// One hooked call. State changes under the process-wide hook lock.
struct THook {
    const char* szLib;
    const char* szName;
    void** ppReal;
    void* pMine;
    bool bAttached = false;
    // Set only for a `Refused` result. Other failures are tried again on the next attach.
    bool bRefused = false;  // its prologue was refused; not tried again
};

// Gives the hook transaction the address of a typed function pointer, which it rewrites to the
// trampoline.
template <class F>
void** Slot(F* p) {
    return reinterpret_cast<void**>(p);
}

// The last five entries point at the GL and EGL hooks defined with the swap code.
THook g_hooks[] = {
    {"libX11.so.6", "XPutImage", Slot(&Real_XPutImage), reinterpret_cast<void*>(Mine_XPutImage)},
    {"libXext.so.6", "XShmPutImage", Slot(&Real_XShmPutImage), reinterpret_cast<void*>(Mine_XShmPutImage)},
    {"libX11.so.6", "XCopyArea", Slot(&Real_XCopyArea), reinterpret_cast<void*>(Mine_XCopyArea)},
    {"libxcb.so.1", "xcb_put_image", Slot(&Real_xcb_put_image),
     reinterpret_cast<void*>(Mine_xcb_put_image<&Real_xcb_put_image>)},
    {"libxcb.so.1", "xcb_put_image_checked", Slot(&Real_xcb_put_image_checked),
     reinterpret_cast<void*>(Mine_xcb_put_image<&Real_xcb_put_image_checked>)},
    {"libxcb-shm.so.0", "xcb_shm_put_image", Slot(&Real_xcb_shm_put_image),
     reinterpret_cast<void*>(Mine_xcb_shm_put_image<&Real_xcb_shm_put_image>)},
    {"libxcb-shm.so.0", "xcb_shm_put_image_checked", Slot(&Real_xcb_shm_put_image_checked),
     reinterpret_cast<void*>(Mine_xcb_shm_put_image<&Real_xcb_shm_put_image_checked>)},
    {"libxcb.so.1", "xcb_copy_area", Slot(&Real_xcb_copy_area),
     reinterpret_cast<void*>(Mine_xcb_copy_area<&Real_xcb_copy_area>)},
    {"libxcb.so.1", "xcb_copy_area_checked", Slot(&Real_xcb_copy_area_checked),
     reinterpret_cast<void*>(Mine_xcb_copy_area<&Real_xcb_copy_area_checked>)},
    {"libGLX.so.0", "glXSwapBuffers", Slot(&Real_glXSwapBuffers), reinterpret_cast<void*>(Mine_glXSwapBuffers)},
    {"libGLX.so.0", "glXCreateWindow", Slot(&Real_glXCreateWindow), reinterpret_cast<void*>(Mine_glXCreateWindow)},
    {"libEGL.so.1", "eglSwapBuffers", Slot(&Real_eglSwapBuffers), reinterpret_cast<void*>(Mine_eglSwapBuffers)},
    {"libEGL.so.1", "eglCreateWindowSurface", Slot(&Real_eglCreateWindowSurface),
     reinterpret_cast<void*>(Mine_eglCreateWindowSurface)},
    {"libEGL.so.1", "eglCreatePlatformWindowSurface", Slot(&Real_eglCreatePlatformWindowSurface),
     reinterpret_cast<void*>(Mine_eglCreatePlatformWindowSurface)},
};

// The call's address in its library when that library is loaded.
void* Find(const THook& hk) {
    // `RTLD_NOLOAD` only finds a library already in the process and never loads one. `dlclose`
    // drops the reference that `dlopen` just took, so the library stays loaded.
    void* h = dlopen(hk.szLib, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    void* p = dlsym(h, hk.szName);
    dlclose(h);
    return p;
}

}  // namespace

bool DrawLibrariesPending() {
    for (const THook& hk : g_hooks)
        if (!hk.bAttached && !hk.bRefused && Find(hk)) return true;
    return false;
}

int DrawHooksAttached() {
    int n = 0;
    for (const THook& hk : g_hooks) n += hk.bAttached ? 1 : 0;
    return n;
}

bool AttachDrawHooks() {
    plat::HookTransaction t;
    std::vector<THook*> taken;
    for (THook& hk : g_hooks) {
        if (hk.bAttached || hk.bRefused) continue;
        void* p = Find(hk);
        if (!p) {
            NexoPrintLog(NEXO_LOG_INFO, kHookTag, "<%s> %s: %s not loaded", "HookAll", hk.szName, hk.szLib);
            continue;
        }
        // `Attach` reads the target through `*ppReal`, so the found address is stored there first.
        // On failure the earlier value is put back, so a skipped entry keeps its previous value.
        void* const pBefore = *hk.ppReal;
        *hk.ppReal = p;
        const plat::HookResult r = t.Attach(hk.ppReal, hk.pMine);
        if (r != plat::HookResult::Ok) {
            *hk.ppReal = pBefore;
            hk.bRefused = r == plat::HookResult::Refused;
            NexoPrintLog(NEXO_LOG_WARN, kHookTag, "<%s> %s left out: %s (%s)", "HookAll", hk.szName,
                         plat::HookResultName(r), t.Error().c_str());
            continue;
        }
        // Only entries queued in this transaction are finalized or rolled back below.
        taken.push_back(&hk);
    }
    const plat::HookResult r = t.Commit();
    if (r != plat::HookResult::Ok) {
        // A failed commit leaves the queued entries unattached, so their real pointers go back to
        // null and `bAttached` stays false.
        for (THook* hk : taken) *hk->ppReal = nullptr;
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "<%s> commit failed: %s (%s)", "HookAll", plat::HookResultName(r),
                     t.Error().c_str());
        return false;
    }
    for (THook* hk : taken) {
        // `bAttached` is set only after the commit succeeds.
        hk->bAttached = true;
        NexoPrintLog(NEXO_LOG_WARN, kHookTag, "<%s> %s hooked", "HookAll", hk->szName);
    }
    return true;
}

bool DetachDrawHooks() {
    plat::HookTransaction t;
    std::vector<THook*> taken;
    for (THook& hk : g_hooks) {
        if (!hk.bAttached) continue;
        // An entry whose detach could not be queued stays marked as attached.
        if (t.Detach(hk.ppReal, hk.pMine) == plat::HookResult::Ok) taken.push_back(&hk);
    }
    const plat::HookResult r = t.Commit();
    if (r != plat::HookResult::Ok) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "<%s> commit failed: %s (%s)", "UnhookAll", plat::HookResultName(r),
                     t.Error().c_str());
        return false;
    }
    for (THook* hk : taken) hk->bAttached = false;
    return true;
}

}  // namespace subtitle
