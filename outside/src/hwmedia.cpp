// Stand-in of the Media SDK library: every "MFXLoad" + name entry point
// forwards to the SDK function of that name in libvpl, Intel's dispatcher,
// opened here by its own name so that a host's functions of the same names
// are never bound. Without an Intel GPU libvpl finds no implementation, or
// a runtime that refuses the encoder's parameters, and the callers fall back
// to software.
//
// On Linux a hardware session needs a VA display where Windows uses the
// Direct3D device the SDK finds itself: a hardware session opened here gets
// one on the first render node, and gives it back when it is closed.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <vpl/mfxvideo.h>

#include <map>
#include <mutex>

#define HWMEDIA_API extern "C" __attribute__((visibility("default")))

namespace {

void* Vpl() {
    // Opened once, kept for the life of the process (the dispatcher keeps
    // runtimes loaded).
    static void* const h = dlopen("libvpl.so.2", RTLD_NOW | RTLD_LOCAL);
    return h;
}

template <class F>
F Sdk(const char* name) {
    void* h = Vpl();
    return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

// libva, opened by name: its three calls the display needs.
using VADisplay = void*;
struct TVaApi {
    VADisplay (*getDisplayDrm)(int fd) = nullptr;
    int (*initialize)(VADisplay dpy, int* major, int* minor) = nullptr;
    int (*terminate)(VADisplay dpy) = nullptr;
};

const TVaApi& Va() {
    static const TVaApi api = [] {
        TVaApi a;
        void* va = dlopen("libva.so.2", RTLD_NOW | RTLD_LOCAL);
        void* drm = dlopen("libva-drm.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!va || !drm) return a;
        a.getDisplayDrm = reinterpret_cast<VADisplay (*)(int)>(dlsym(drm, "vaGetDisplayDRM"));
        a.initialize = reinterpret_cast<int (*)(VADisplay, int*, int*)>(dlsym(va, "vaInitialize"));
        a.terminate = reinterpret_cast<int (*)(VADisplay)>(dlsym(va, "vaTerminate"));
        if (!a.getDisplayDrm || !a.initialize || !a.terminate) a = TVaApi{};
        return a;
    }();
    return api;
}

// The VA display of each hardware session opened here.
struct TVaDisplay {
    int fd = -1;
    VADisplay dpy = nullptr;
};
std::mutex g_csDisplay;
std::map<mfxSession, TVaDisplay> g_mapDisplay;  // guarded by g_csDisplay

void CloseDisplay(TVaDisplay& d) {
    if (d.dpy && Va().terminate) Va().terminate(d.dpy);
    if (d.fd >= 0) close(d.fd);
    d = TVaDisplay{};
}

// Gives a new hardware session its VA display; a session the runtime
// already equipped, or a machine without a render node, is left as it is.
void AttachDisplay(mfxSession s, mfxIMPL impl) {
    if (!s || (impl & 0x0F) == MFX_IMPL_SOFTWARE || !Va().getDisplayDrm) return;
    TVaDisplay d;
    d.fd = open("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
    if (d.fd < 0) return;
    d.dpy = Va().getDisplayDrm(d.fd);
    int major = 0, minor = 0;
    using SetHandleFn = mfxStatus(MFX_CDECL*)(mfxSession, mfxHandleType, mfxHDL);
    const SetHandleFn setHandle = Sdk<SetHandleFn>("MFXVideoCORE_SetHandle");
    if (!d.dpy || Va().initialize(d.dpy, &major, &minor) != 0 || !setHandle ||
        setHandle(s, MFX_HANDLE_VA_DISPLAY, d.dpy) != MFX_ERR_NONE) {
        CloseDisplay(d);
        return;
    }
    std::lock_guard lk(g_csDisplay);
    g_mapDisplay[s] = d;
}

void DetachDisplay(mfxSession s) {
    std::lock_guard lk(g_csDisplay);
    auto it = g_mapDisplay.find(s);
    if (it == g_mapDisplay.end()) return;
    CloseDisplay(it->second);
    g_mapDisplay.erase(it);
}

}  // namespace

// HWMEDIA_FWD(name, (parameters), (arguments)): MFXLoad<name> calls MFX<name>.
#define HWMEDIA_FWD(name, params, args)                                   \
    HWMEDIA_API mfxStatus MFXLoad##name params {                          \
        using Fn = mfxStatus(MFX_CDECL*) params;                          \
        const Fn fn = Sdk<Fn>("MFX" #name);                               \
        return fn ? fn args : MFX_ERR_UNSUPPORTED;                        \
    }

HWMEDIA_API mfxStatus MFXLoadInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
    using Fn = mfxStatus(MFX_CDECL*)(mfxIMPL, mfxVersion*, mfxSession*);
    const Fn fn = Sdk<Fn>("MFXInit");
    const mfxStatus st = fn ? fn(impl, ver, session) : MFX_ERR_UNSUPPORTED;
    if (st == MFX_ERR_NONE && session) AttachDisplay(*session, impl);
    return st;
}
HWMEDIA_API mfxStatus MFXLoadInitEx(mfxInitParam par, mfxSession* session) {
    using Fn = mfxStatus(MFX_CDECL*)(mfxInitParam, mfxSession*);
    const Fn fn = Sdk<Fn>("MFXInitEx");
    const mfxStatus st = fn ? fn(par, session) : MFX_ERR_UNSUPPORTED;
    if (st == MFX_ERR_NONE && session) AttachDisplay(*session, par.Implementation);
    return st;
}
HWMEDIA_FWD(CloneSession, (mfxSession s, mfxSession* clone), (s, clone))
HWMEDIA_API mfxStatus MFXLoadClose(mfxSession s) {
    using Fn = mfxStatus(MFX_CDECL*)(mfxSession);
    const Fn fn = Sdk<Fn>("MFXClose");
    const mfxStatus st = fn ? fn(s) : MFX_ERR_UNSUPPORTED;
    // The session is gone before its display.
    DetachDisplay(s);
    return st;
}
HWMEDIA_FWD(QueryVersion, (mfxSession s, mfxVersion* v), (s, v))
HWMEDIA_FWD(QueryIMPL, (mfxSession s, mfxIMPL* i), (s, i))
HWMEDIA_FWD(VideoCORE_SetFrameAllocator, (mfxSession s, mfxFrameAllocator* a), (s, a))
HWMEDIA_FWD(VideoCORE_SetHandle, (mfxSession s, mfxHandleType t, mfxHDL h), (s, t, h))
HWMEDIA_FWD(VideoCORE_SyncOperation, (mfxSession s, mfxSyncPoint sp, mfxU32 wait), (s, sp, wait))
HWMEDIA_FWD(VideoVPP_Query, (mfxSession s, mfxVideoParam* in, mfxVideoParam* out), (s, in, out))
HWMEDIA_FWD(VideoVPP_QueryIOSurf, (mfxSession s, mfxVideoParam* p, mfxFrameAllocRequest* r), (s, p, r))
HWMEDIA_FWD(VideoVPP_Init, (mfxSession s, mfxVideoParam* p), (s, p))
HWMEDIA_FWD(VideoVPP_Reset, (mfxSession s, mfxVideoParam* p), (s, p))
HWMEDIA_FWD(VideoVPP_Close, (mfxSession s), (s))
HWMEDIA_FWD(VideoVPP_GetVideoParam, (mfxSession s, mfxVideoParam* p), (s, p))
HWMEDIA_FWD(VideoVPP_RunFrameVPPAsync,
            (mfxSession s, mfxFrameSurface1* in, mfxFrameSurface1* out, mfxExtVppAuxData* aux, mfxSyncPoint* sp),
            (s, in, out, aux, sp))
HWMEDIA_FWD(VideoVPP_RunFrameVPPAsyncEx,
            (mfxSession s, mfxFrameSurface1* in, mfxFrameSurface1* work, mfxFrameSurface1** out, mfxSyncPoint* sp),
            (s, in, work, out, sp))
HWMEDIA_FWD(VideoENCODE_Query, (mfxSession s, mfxVideoParam* in, mfxVideoParam* out), (s, in, out))
HWMEDIA_FWD(VideoENCODE_QueryIOSurf, (mfxSession s, mfxVideoParam* p, mfxFrameAllocRequest* r), (s, p, r))
HWMEDIA_FWD(VideoENCODE_Init, (mfxSession s, mfxVideoParam* p), (s, p))
HWMEDIA_FWD(VideoENCODE_Reset, (mfxSession s, mfxVideoParam* p), (s, p))
HWMEDIA_FWD(VideoENCODE_Close, (mfxSession s), (s))
HWMEDIA_FWD(VideoENCODE_GetVideoParam, (mfxSession s, mfxVideoParam* p), (s, p))
HWMEDIA_FWD(VideoENCODE_GetEncodeStat, (mfxSession s, mfxEncodeStat* st), (s, st))
HWMEDIA_FWD(VideoENCODE_EncodeFrameAsync,
            (mfxSession s, mfxEncodeCtrl* c, mfxFrameSurface1* surf, mfxBitstream* bs, mfxSyncPoint* sp),
            (s, c, surf, bs, sp))
HWMEDIA_FWD(VideoDECODE_Query, (mfxSession s, mfxVideoParam* in, mfxVideoParam* out), (s, in, out))
HWMEDIA_FWD(VideoDECODE_DecodeHeader, (mfxSession s, mfxBitstream* bs, mfxVideoParam* p), (s, bs, p))
HWMEDIA_FWD(VideoDECODE_QueryIOSurf, (mfxSession s, mfxVideoParam* p, mfxFrameAllocRequest* r), (s, p, r))
HWMEDIA_FWD(VideoDECODE_Init, (mfxSession s, mfxVideoParam* p), (s, p))
HWMEDIA_FWD(VideoDECODE_Close, (mfxSession s), (s))
HWMEDIA_FWD(VideoDECODE_DecodeFrameAsync,
            (mfxSession s, mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out, mfxSyncPoint* sp),
            (s, bs, work, out, sp))

// Plug-ins: the oneVPL runtimes carry every codec, so a session needs none.
// The object answered is a token for "this codec is there"; it belongs to
// this library and is never freed by the caller.
namespace {
struct TVplPluginToken {
    int nUnused;
};
TVplPluginToken g_tToken{0};
}  // namespace

HWMEDIA_API void* MFXLoad_LoadPlugin(mfxSession s, mfxVideoParam* p) { return s && p ? &g_tToken : nullptr; }
HWMEDIA_API void* MFXLoad_EncPlugin(mfxSession s, mfxVideoParam* p) { return s && p ? &g_tToken : nullptr; }
