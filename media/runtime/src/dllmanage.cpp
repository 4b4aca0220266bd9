// Loads the outside libraries on first use and forwards calls to them.
#include "nexort/dllmanage.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "nexort/dllentry.h"
#include "nexort/nexolog.h"
#include "platform/module.h"

namespace {

// Tag of this file's log lines.
constexpr const char* kTag = "DllManage";

// A slot indexes both kDllName and g_ahSlot; SLOT_COUNT sizes them.
enum Slot { AUDPROC, AUDCODEC, SPARE, IMAGE, DIGEST, VIDEOCODEC, MEDIASDK, D3D9, DXVA2, CIPHER, SLOT_COUNT };

// Library base names by slot. LoadSlot passes each through plat::SharedObjectName and puts the
// module folder in front. SPARE has no name.
const char* const kDllName[SLOT_COUNT] = {"vxaudprocv2.dll", "vxaudcodec.dll", nullptr,     "dezev.dll",
                                          "hashmark.dll",    "vxcodec.dll",    "hwmedia.dll", "d3d9.dll",
                                          "dxva2.dll",       "libvxssl-ext.dll"};

// Module handles of the outside libraries; each filled once per load and
// read without a lock by the forwarders.
std::atomic<void*> g_ahSlot[SLOT_COUNT];
// An address inside the library whose folder the outside libraries come from.
std::atomic<HMODULE> g_hModule{nullptr};

// Gives the folder libraries load from: that of the module recorded by Dll_StartUp, or the
// program's folder while none is recorded. It is read at each load, so Dll_StartUp must run before
// the first load for its folder to count.
std::string ModuleFolder() {
    const HMODULE h = g_hModule.load();
    return h ? plat::ModuleFolderOf(h) : plat::ProgramFolder();
}

// Loads the slot's library when the slot is empty; logs a failure at the
// given level.
bool LoadSlot(Slot s, const char* szCaller, u32 dwFailLevel = NEXO_LOG_ERROR) {
    // An already filled slot returns at once, without a second load.
    if (g_ahSlot[s].load()) return true;
    const std::string path = ModuleFolder() + plat::SharedObjectName(kDllName[s]);
    std::string err;
    void* h = nullptr;
    // A path of PATH_MAX or more is reported as a load failure without trying it.
    if (path.size() >= PATH_MAX)
        err = "path too long";
    else
        h = plat::LoadModule(path, &err);
    // A failure leaves the slot empty, so the next call tries again and logs again.
    if (!h) {
        NexoPrintLog(dwFailLevel, kTag, "<%s> load %s fail %s\n", szCaller, path.c_str(), err.c_str());
        return false;
    }
    void* expected = nullptr;
    // Two threads may load at once: the loser gives its reference back.
    if (!g_ahSlot[s].compare_exchange_strong(expected, h)) plat::FreeModule(h);
    // Returns true on both branches, since the slot then holds a handle either way.
    return true;
}

// Forwarder of a loaded library: 44 not loaded, 63 entry point missing.
template <class R, class... A>
R Forward(Slot s, const char* szEntry, A... args) {
    // Never loads. A call made before the loading call of its library finds the slot empty and
    // gets NEXO_ERR_DLL_NOT_LOADED.
    void* h = g_ahSlot[s].load();
    if (!h) return static_cast<R>(NEXO_ERR_DLL_NOT_LOADED);
    // The lambda's NEXO_ERR_ENTRY_MISSING is the answer when szEntry is not found in the library.
    return nexort::ForwardEntry<R (*)(A...)>(h, szEntry, [] { return NEXO_ERR_ENTRY_MISSING; }, args...);
}

// Loading forwarder: 1024 when the library cannot be loaded.
template <class R, class... A>
R ForwardLoading(Slot s, const char* szSelf, const char* szEntry, A... args) {
    // szSelf names the caller in the failure log. A load failure answers NEXO_ERR_DLL_LOAD_FAIL
    // before any entry lookup.
    if (!LoadSlot(s, szSelf)) return static_cast<R>(NEXO_ERR_DLL_LOAD_FAIL);
    return Forward<R>(s, szEntry, args...);
}

// Media SDK forwarders: 44 without the library, 49 for a NULL session.
template <class... A>
mfxStatus ForwardMfx(const char* szEntry, mfxSession session, A... args) {
    // The library is checked before the session, so a call with neither gets the not-loaded code.
    if (!g_ahSlot[MEDIASDK].load()) return static_cast<mfxStatus>(NEXO_ERR_DLL_NOT_LOADED);
    if (!session) return static_cast<mfxStatus>(NEXO_ERR_MFX_NULL_SESSION);
    return Forward<mfxStatus>(MEDIASDK, szEntry, session, args...);
}

// Media SDK start: loads "hwmedia.dll". The Linux Media SDK reaches the GPU
// through VA-API, so no DXVA2 library is needed before it.
bool LoadMediaSdk(const char* szCaller) { return LoadSlot(MEDIASDK, szCaller); }

}  // namespace

// Only records the module whose folder later loads use; it loads nothing and returns 0.
NEXO_API int Dll_StartUp(HMODULE hModule) {
    g_hModule.store(hModule);
    return 0;
}

// Gives back every library except the cipher one and empties its slot. Non-loading forwarders then
// answer NEXO_ERR_DLL_NOT_LOADED until a loading call fills the slot again.
NEXO_API int Dll_CleanUp() {
    for (int s = 0; s < SLOT_COUNT; ++s) {
        if (s == CIPHER) continue;  // kept until the process ends
        // exchange empties the slot and takes its handle in one step, so each handle is given back
        // once.
        plat::FreeModule(g_ahSlot[s].exchange(nullptr));
    }
    return 0;
}

// ---------------------------------------------------------------- audio

NEXO_API int AudEncOpen(HVXAUDCODEC* ph, const TAudEncParam* p, int flag) {
    // Only the open calls load the audio codec library. Process and close do not load, and with a
    // null handle they return 0 without calling in.
    return ForwardLoading<int>(AUDCODEC, "AudEncOpen", "AudEncOpen", ph, p, flag);
}
NEXO_API int AudEncProcess(HVXAUDCODEC h, const TAudEncInput* in, TAudEncOutput* out) {
    return h ? Forward<int>(AUDCODEC, "AudEncProcess", h, in, out) : 0;
}
NEXO_API int AudEncClose(HVXAUDCODEC h) { return h ? Forward<int>(AUDCODEC, "AudEncClose", h) : 0; }
// Returns the library handle or nullptr; never loads.
void* Dll_AudCodecModule() { return g_ahSlot[AUDCODEC].load(); }
NEXO_API int AudDecOpen(HVXAUDCODEC* ph, const TAudDecParam* p, TAudDecOpenOutput* out) {
    return ForwardLoading<int>(AUDCODEC, "AudDecOpen", "AudDecOpen", ph, p, out);
}
NEXO_API int AudDecProcess(HVXAUDCODEC h, const TAudDecInput* in, TAudDecOutput* out) {
    return h ? Forward<int>(AUDCODEC, "AudDecProcess", h, in, out) : 0;
}
NEXO_API int AudDecClose(HVXAUDCODEC h) { return h ? Forward<int>(AUDCODEC, "AudDecClose", h) : 0; }
void* Dll_AudProcModule() { return g_ahSlot[AUDPROC].load(); }
// Follows the same pattern for the audio processing library.
NEXO_API int AudProcOpen(HVXAUDPROC* ph, const TAudProcOpenParam* p, int flag) {
    return ForwardLoading<int>(AUDPROC, "AudProcOpen", "AudProcOpen", ph, p, flag);
}
NEXO_API int AudProcess(HVXAUDPROC h, const TAudProcInput* in, TAudProcOutput* out) {
    return h ? Forward<int>(AUDPROC, "AudProcess", h, in, out) : 0;
}
NEXO_API int AudProcClose(HVXAUDPROC h) { return h ? Forward<int>(AUDPROC, "AudProcClose", h) : 0; }

// ---------------------------------------------------------------- image

NEXO_API int ImageUnitOpen(void** ph, void* param, void* reserved, int kind) {
    // The library is loaded before ph is checked, so a null ph returns NEXO_ERR_DLL_NOT_LOADED
    // with the library already loaded.
    if (!LoadSlot(IMAGE, "ImageUnitOpen")) return NEXO_ERR_DLL_LOAD_FAIL;
    if (!ph) return NEXO_ERR_DLL_NOT_LOADED;
    return Forward<int>(IMAGE, "ImageUnitOpen", ph, param, reserved, kind);
}
NEXO_API int ImageUnitProcess(void* h, void* in, void* out) {
    // A null handle returns NEXO_ERR_DLL_NOT_LOADED without calling the library.
    return h ? Forward<int>(IMAGE, "ImageUnitProcess", h, in, out) : static_cast<int>(NEXO_ERR_DLL_NOT_LOADED);
}
NEXO_API int ImageUnitClose(void* h) {
    return h ? Forward<int>(IMAGE, "ImageUnitClose", h) : static_cast<int>(NEXO_ERR_DLL_NOT_LOADED);
}

// ---------------------------------------------------------------- digest

NEXO_API int H264MD5Create(TNexoMD5Buffer* p) { return ForwardLoading<int>(DIGEST, "H264MD5Create", "H264MD5Create", p); }
// Does not load, so H264MD5Create must have run first; otherwise the answer is
// NEXO_ERR_DLL_NOT_LOADED.
NEXO_API int H264EncoderMD5(TNexoMD5Buffer* p, u32 n) { return Forward<int>(DIGEST, "H264EncoderMD5", p, n); }
NEXO_API void H264MD5Delete(TNexoMD5Buffer* p) {
    // Does nothing and reports nothing when the library is not loaded or the entry is missing.
    void* h = g_ahSlot[DIGEST].load();
    if (auto fn = h ? nexort::EntryPoint<PFN_H264MD5Delete>(h, "H264MD5Delete") : nullptr) fn(p);
}

// ---------------------------------------------------------------- video codec

NEXO_API int VideoUnitDecoderOpen(HVXCODEC* ph, const TVxDecParam* p, void* reserved) {
    // Only open loads. Process, close and the error-text call pass any handle, null included, to
    // the library and need it already loaded.
    return ForwardLoading<int>(VIDEOCODEC, "VideoUnitDecoderOpen", "VideoUnitDecoderOpen", ph, p, reserved);
}
NEXO_API int VideoUnitDecoderProcess(HVXCODEC h, const TVxDecInput* in, TVxDecOutput* out) {
    return Forward<int>(VIDEOCODEC, "VideoUnitDecoderProcess", h, in, out);
}
NEXO_API int VideoUnitDecoderClose(HVXCODEC h) { return Forward<int>(VIDEOCODEC, "VideoUnitDecoderClose", h); }
NEXO_API int VideoUnitDecoderAnalyzeErrorCode(HVXCODEC h, int code, int size, char* text) {
    return Forward<int>(VIDEOCODEC, "VideoUnitDecoderAnalyzeErrorCode", h, code, size, text);
}
NEXO_API int VideoUnitEncoderOpen(void* a, void* b, void* c) {
    return ForwardLoading<int>(VIDEOCODEC, "VideoUnitEncoderOpen", "VideoUnitEncoderOpen", a, b, c);
}
NEXO_API int VideoUnitEncoderSetParam(void* h, void* p) {
    // A null handle answers 37 without calling the library.
    return h ? Forward<int>(VIDEOCODEC, "VideoUnitEncoderSetParam", h, p) : 37;
}
NEXO_API int VideoUnitEncoderProcess(void* h, void* in, void* out) {
    return h ? Forward<int>(VIDEOCODEC, "VideoUnitEncoderProcess", h, in, out) : 37;
}
// A null handle answers 0 without calling the library.
NEXO_API int VideoUnitEncoderClose(void* h) { return h ? Forward<int>(VIDEOCODEC, "VideoUnitEncoderClose", h) : 0; }
NEXO_API int VideoUnitEncoderAnalyzeErrorCode(void* h, int code, int size, char* text) {
    // r is the library's own answer. The line is logged only when r is 0, printing text as the
    // library left it, or an empty string for a null text.
    const int r = Forward<int>(VIDEOCODEC, "VideoUnitEncoderAnalyzeErrorCode", h, code, size, text);
    if (r == 0)
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "VideoUnit[%d] failed, retno=0x%lx err info is %s", code,
                     static_cast<unsigned long>(r), text ? text : "");
    return r;
}

// ---------------------------------------------------------------- Direct3D, DXVA2

NEXO_API void* GetDirect3DCreate9Ex() {
    // Asked for on every start of the decoder module; a system without
    // Direct3D is the normal case here.
    if (!LoadSlot(D3D9, "GetDirect3DCreate9Ex", NEXO_LOG_INFO)) return nullptr;
    // Returns the entry's address uncalled, for the caller to call.
    return plat::ModuleSymbol(g_ahSlot[D3D9].load(), "Direct3DCreate9Ex");
}
NEXO_API int DXVA2_CreateVideoService(void* dev, const void* riid, void** out) {
    // The exported name has an underscore that the library's entry name lacks; the same holds for
    // the device manager call.
    return ForwardLoading<int>(DXVA2, "DXVA2_CreateVideoService", "DXVA2CreateVideoService", dev, riid, out);
}
NEXO_API int DXVA2_CreateDirect3DDeviceManager9(u32* token, void** out) {
    return ForwardLoading<int>(DXVA2, "DXVA2_CreateDirect3DDeviceManager9", "DXVA2CreateDirect3DDeviceManager9",
                               token, out);
}

// ---------------------------------------------------------------- media cipher

NEXO_API void* MediaCipherCreate_DLL(tagMediaCipherCreateParam* p) {
    // Loads the cipher library. It returns nullptr on load failure or a missing entry, otherwise
    // what the library's create returns.
    if (!LoadSlot(CIPHER, "MediaCipherCreate_DLL")) return nullptr;
    auto fn = nexort::EntryPoint<PFN_MediaCipherCreate>(g_ahSlot[CIPHER].load(), "MediaCipherCreate");
    return fn ? fn(p) : nullptr;
}
NEXO_API int MediaCipherDecSetParam_DLL(void* h, tagMediaCipherDecParam* p) {
    // These cipher calls do not load, so MediaCipherCreate_DLL must have run earlier in the
    // process. Dll_CleanUp keeps this library loaded.
    return Forward<int>(CIPHER, "MediaCipherDecSetParam", h, p);
}
NEXO_API int MediaCipherDecUpdateVkek_DLL(void* h, tagExtVkekInfo* p) {
    return Forward<int>(CIPHER, "MediaCipherDecUpdateVkek", h, p);
}
NEXO_API int MediaCipherDecProcess_DLL(void* h, tagFrameData* in, tagFrameData* out, tagExtMediaInfo* media,
                                       tagExtAuthInfo* auth) {
    return Forward<int>(CIPHER, "MediaCipherDecProcess", h, in, out, media, auth);
}
NEXO_API int MediaCipherDestory_DLL(void* h) {
    void* lib = g_ahSlot[CIPHER].load();
    // Answers 44 when not loaded and 63 when the entry is missing; otherwise 0, whatever the
    // library said.
    if (!lib) return NEXO_ERR_DLL_NOT_LOADED;
    auto fn = nexort::EntryPoint<PFN_MediaCipherDestory>(lib, "MediaCipherDestory");
    if (!fn) return NEXO_ERR_ENTRY_MISSING;
    fn(h);  // its own answer is not passed on
    return 0;
}

// ---------------------------------------------------------------- Media SDK

mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
    // Only the two init calls load the SDK library. They use Forward rather than ForwardMfx
    // because the session is an output here. Library entries carry the "MFXLoad" prefix.
    if (!LoadMediaSdk("MFXInit")) return static_cast<mfxStatus>(NEXO_ERR_DLL_LOAD_FAIL);
    return Forward<mfxStatus>(MEDIASDK, "MFXLoadInit", impl, ver, session);
}
mfxStatus MFXInitEx(mfxInitParam par, mfxSession* session) {
    if (!LoadMediaSdk("MFXInitEx")) return static_cast<mfxStatus>(NEXO_ERR_DLL_LOAD_FAIL);
    return Forward<mfxStatus>(MEDIASDK, "MFXLoadInitEx", par, session);
}
mfxStatus MFXCloneSession(mfxSession session, mfxSession* clone) {
    // Neither loads nor checks for a null session; the session goes to the library as given.
    return Forward<mfxStatus>(MEDIASDK, "MFXLoadCloneSession", session, clone);
}
// These calls need a library loaded by MFXInit or MFXInitEx and a non-null session.
mfxStatus MFXClose(mfxSession s) { return ForwardMfx("MFXLoadClose", s); }
mfxStatus MFXQueryVersion(mfxSession s, mfxVersion* v) { return ForwardMfx("MFXLoadQueryVersion", s, v); }
mfxStatus MFXQueryIMPL(mfxSession s, mfxIMPL* i) { return ForwardMfx("MFXLoadQueryIMPL", s, i); }

mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession s, mfxFrameAllocator* a) {
    return ForwardMfx("MFXLoadVideoCORE_SetFrameAllocator", s, a);
}
mfxStatus MFXVideoCORE_SetHandle(mfxSession s, mfxHandleType t, mfxHDL h) {
    return ForwardMfx("MFXLoadVideoCORE_SetHandle", s, t, h);
}
mfxStatus MFXVideoCORE_SyncOperation(mfxSession s, mfxSyncPoint sp, mfxU32 wait) {
    return ForwardMfx("MFXLoadVideoCORE_SyncOperation", s, sp, wait);
}

mfxStatus MFXVideoVPP_Query(mfxSession s, mfxVideoParam* in, mfxVideoParam* out) {
    return ForwardMfx("MFXLoadVideoVPP_Query", s, in, out);
}
mfxStatus MFXVideoVPP_QueryIOSurf(mfxSession s, mfxVideoParam* par, mfxFrameAllocRequest request[2]) {
    return ForwardMfx("MFXLoadVideoVPP_QueryIOSurf", s, par, request);
}
mfxStatus MFXVideoVPP_Init(mfxSession s, mfxVideoParam* p) { return ForwardMfx("MFXLoadVideoVPP_Init", s, p); }
mfxStatus MFXVideoVPP_Reset(mfxSession s, mfxVideoParam* p) { return ForwardMfx("MFXLoadVideoVPP_Reset", s, p); }
mfxStatus MFXVideoVPP_Close(mfxSession s) { return ForwardMfx("MFXLoadVideoVPP_Close", s); }
mfxStatus MFXVideoVPP_GetVideoParam(mfxSession s, mfxVideoParam* p) {
    return ForwardMfx("MFXLoadVideoVPP_GetVideoParam", s, p);
}
mfxStatus MFXVideoVPP_RunFrameVPPAsync(mfxSession s, mfxFrameSurface1* in, mfxFrameSurface1* out,
                                       mfxExtVppAuxData* aux, mfxSyncPoint* sp) {
    return ForwardMfx("MFXLoadVideoVPP_RunFrameVPPAsync", s, in, out, aux, sp);
}
NEXO_API mfxStatus MFXVideoVPP_RunFrameVPPAsyncEx(mfxSession s, mfxFrameSurface1* in, mfxFrameSurface1* work,
                                                  mfxFrameSurface1** out, mfxSyncPoint* sp) {
    return ForwardMfx("MFXLoadVideoVPP_RunFrameVPPAsyncEx", s, in, work, out, sp);
}

mfxStatus MFXVideoENCODE_Query(mfxSession s, mfxVideoParam* in, mfxVideoParam* out) {
    return ForwardMfx("MFXLoadVideoENCODE_Query", s, in, out);
}
mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession s, mfxVideoParam* p, mfxFrameAllocRequest* r) {
    return ForwardMfx("MFXLoadVideoENCODE_QueryIOSurf", s, p, r);
}
mfxStatus MFXVideoENCODE_Init(mfxSession s, mfxVideoParam* p) { return ForwardMfx("MFXLoadVideoENCODE_Init", s, p); }
mfxStatus MFXVideoENCODE_Reset(mfxSession s, mfxVideoParam* p) { return ForwardMfx("MFXLoadVideoENCODE_Reset", s, p); }
mfxStatus MFXVideoENCODE_Close(mfxSession s) { return ForwardMfx("MFXLoadVideoENCODE_Close", s); }
mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession s, mfxVideoParam* p) {
    return ForwardMfx("MFXLoadVideoENCODE_GetVideoParam", s, p);
}
mfxStatus MFXVideoENCODE_GetEncodeStat(mfxSession s, mfxEncodeStat* st) {
    return ForwardMfx("MFXLoadVideoENCODE_GetEncodeStat", s, st);
}
mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession s, mfxEncodeCtrl* c, mfxFrameSurface1* surf, mfxBitstream* bs,
                                          mfxSyncPoint* sp) {
    return ForwardMfx("MFXLoadVideoENCODE_EncodeFrameAsync", s, c, surf, bs, sp);
}

// Decoding follows the same two checks as every ForwardMfx call.
mfxStatus MFXVideoDECODE_DecodeFrameAsync(mfxSession s, mfxBitstream* bs, mfxFrameSurface1* work,
                                          mfxFrameSurface1** out, mfxSyncPoint* sp) {
    return ForwardMfx("MFXLoadVideoDECODE_DecodeFrameAsync", s, bs, work, out, sp);
}
mfxStatus MFXVideoDECODE_Init(mfxSession s, mfxVideoParam* p) { return ForwardMfx("MFXLoadVideoDECODE_Init", s, p); }
mfxStatus MFXVideoDECODE_Close(mfxSession s) { return ForwardMfx("MFXLoadVideoDECODE_Close", s); }
mfxStatus MFXVideoDECODE_DecodeHeader(mfxSession s, mfxBitstream* bs, mfxVideoParam* p) {
    return ForwardMfx("MFXLoadVideoDECODE_DecodeHeader", s, bs, p);
}
mfxStatus MFXVideoDECODE_QueryIOSurf(mfxSession s, mfxVideoParam* p, mfxFrameAllocRequest* r) {
    return ForwardMfx("MFXLoadVideoDECODE_QueryIOSurf", s, p, r);
}
mfxStatus MFXVideoDECODE_Query(mfxSession s, mfxVideoParam* in, mfxVideoParam* out) {
    return ForwardMfx("MFXLoadVideoDECODE_Query", s, in, out);
}

namespace {
// Calls the SDK library's entry named szName with the session and parameters. It returns nullptr
// when the library is not loaded, the session is null or the entry is missing. szStartText is a
// format whose only argument is szName. The returned plugin is logged even when null.
MFXPlugin* LoadPlugin(const char* szName, const char* szStartText, mfxSession s, mfxVideoParam* p) {
    void* h = g_ahSlot[MEDIASDK].load();
    if (!h || !s) return nullptr;
    NexoPrintLog(NEXO_LOG_WARN, kTag, szStartText, szName);
    // The entry is looked up under the wrapper's own exported name, so each wrapper reaches the
    // library entry of the same name.
    auto fn = nexort::EntryPoint<MFXPlugin* (*)(mfxSession, mfxVideoParam*)>(h, szName);
    if (!fn) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "%s found load_plugin func failed", szName);
        return nullptr;
    }
    MFXPlugin* plugin = fn(s, p);
    NexoPrintLog(NEXO_LOG_WARN, kTag, "%s load plugin:%p", szName, static_cast<void*>(plugin));
    return plugin;
}
}  // namespace

NEXO_API MFXPlugin* MFXLoad_LoadPlugin(mfxSession s, mfxVideoParam* p) {
    return LoadPlugin("MFXLoad_LoadPlugin", "%s start load plugin", s, p);
}
NEXO_API MFXPlugin* MFXLoad_EncPlugin(mfxSession s, mfxVideoParam* p) {
    return LoadPlugin("MFXLoad_EncPlugin", "<%s> MFXLoad_EncPlugin start load plugin", s, p);
}

// ---------------------------------------------------------------- bitmap file

namespace {
// Writes the value little-endian, the byte order of BMP header fields.
void Put16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void Put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
// Closes the file on every return after fopen, error returns included.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

// Writes nWidth × nHeight 32-bit pixels after a 54-byte header (14-byte file header, 40-byte info
// header). It returns 1 on success, 36 for bad arguments, 13 when fopen fails (errno is logged)
// and 35 when a write or the flush fails.
NEXO_API int SaveBmpFile(const u8* pPixels, const char* szPath, int /*nReserved*/, int nWidth, int nHeight) {
    if (!szPath) return 36;
    // The byte count is computed in 64 bits so the product cannot overflow. A width or height of 0
    // or less gives 0, which is then refused. For example, 640 × 480 gives 1,228,800 bytes and a
    // file size of 1,228,854.
    const u64 image = (nWidth > 0 && nHeight > 0) ? u64(nWidth) * u64(nHeight) * 4u : 0;
    // The upper limit keeps 54 + image within the u32 file-size field.
    if (!pPixels || image == 0 || image > 0xFFFFFFFFull - 54) return 36;
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(szPath, "wb"));
    if (!f) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> fopen fail: %d", "SaveBmpFile", errno);
        return 13;
    }
    // Fields not set below stay zero: the reserved words, the resolutions and the palette counts.
    u8 head[54] = {};
    head[0] = 'B';                                    // 0: "BM"
    head[1] = 'M';
    Put32(head + 2, static_cast<u32>(54 + image));    // 2: file size
    Put32(head + 10, 54);                             // 10: pixel data offset
    Put32(head + 14, 40);                             // 14: info header size
    Put32(head + 18, static_cast<u32>(nWidth));       // 18: width
    // A positive height means bottom-up rows in BMP, so the first row of pPixels is shown at the
    // bottom of the picture.
    Put32(head + 22, static_cast<u32>(nHeight));      // 22: height
    Put16(head + 26, 1);                              // 26: planes
    Put16(head + 28, 32);                             // 28: bits per pixel
    Put32(head + 30, 0);                              // 30: no compression
    Put32(head + 34, static_cast<u32>(image));        // 34: image size
    if (std::fwrite(head, 1, sizeof head, f.get()) != sizeof head) return 35;
    // Rows of 32-bit pixels are already multiples of 4 bytes, so the pixels go out as given, with
    // no row padding.
    if (std::fwrite(pPixels, 1, static_cast<size_t>(image), f.get()) != image) return 35;
    if (std::fflush(f.get()) != 0) return 35;
    return 1;
}
