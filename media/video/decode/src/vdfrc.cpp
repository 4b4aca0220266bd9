// Frame-rate conversion: the channels by port and the binding to the
// conversion library.
#include "vdfrc.h"

#include <cerrno>
#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "platform/module.h"
#include "vdlog.h"

namespace {
constexpr const char* kDllName = "UPRATE_DLL.dll";
constexpr int kErrNoDll = 44;
constexpr int kErrNoEntry = 63;

// The conversion library: loaded once, kept for the life of the process.
std::atomic<void*> g_hUprate{nullptr};

// Calls the entry point szName of the loaded library: 44 without the
// library, 63 without the entry point.
template <class Fn, class... A>
int CallEntry(const char* szCaller, const char* szName, A... args) {
    if (VX_DLL_LoadComDll() != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "<%s> no dll\n", szCaller);
        return kErrNoDll;
    }
    auto fn = reinterpret_cast<Fn>(plat::ModuleSymbol(g_hUprate.load(), szName));
    if (!fn) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "<%s> no entry %s\n", szCaller, szName);
        return kErrNoEntry;
    }
    fn(args...);
    return 0;
}

// A channel closes its context when it goes (at the end of the process).
struct FrcChannelFree {
    void operator()(FRAMEFRC* p) const {
        if (p->bOpen) CloseMTFruc(&p->tCtx);
        delete p;
    }
};
// The channels by port; each used only by the decode thread of its port.
std::unique_ptr<FRAMEFRC, FrcChannelFree> g_apFrc[VD_FRC_CHANNELS];
}  // namespace

int VX_DLL_LoadComDll() {
    if (g_hUprate.load()) return 0;
    const std::string path =
        plat::ModuleFolderOf(reinterpret_cast<const void*>(&VX_DLL_LoadComDll)) + plat::SharedObjectName(kDllName);
    std::string err;
    void* h = plat::LoadModule(path, &err);
    if (!h) {
        // Said once: without the library every picture would repeat it.
        static std::atomic<bool> s_bSaid{false};
        if (!s_bSaid.exchange(true)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "<%s> load uprate.dll fail %d\n", "VX_DLL_LoadComDll", ENOENT);
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "<%s> %s: %s\n", "VX_DLL_LoadComDll", path.c_str(), err.c_str());
        }
        return kErrNoDll;
    }
    void* expected = nullptr;
    if (!g_hUprate.compare_exchange_strong(expected, h)) plat::FreeModule(h);
    return 0;
}

int OpenMTFruc(TMTFrucContext* pCtx, i32 nCapWidth, i32 nCapHeight) {
    if (int r = CallEntry<PFN_OpenMTFruc>("OpenMTFruc", "OpenMTFruc", pCtx, nCapWidth, nCapHeight)) return r;
    return pCtx->nOpenResult;
}

int ResetMTFruc(TMTFrucContext* pCtx, i32 nWidth, i32 nHeight, const u8* pSrc, void* pMotionVectors) {
    return CallEntry<PFN_ResetMTFruc>("ResetMTFruc", "ResetMTFruc", pCtx, nWidth, nHeight, pSrc, pMotionVectors);
}

int CloseMTFruc(TMTFrucContext* pCtx) { return CallEntry<PFN_CloseMTFruc>("CloseMTFruc", "CloseMTFruc", pCtx); }

int GetMultiFrame(TMTFrucContext* pCtx, const u8* pSrc, u8* pOutY, u8* pOutU, u8* pOutV, void* pMotionVectors,
                  i32 nStrideY, i32 nStrideU, i32 nStrideV) {
    CMfxDecFrequency meter("GetMultiFrame", 0, __LINE__, 0, 15, 0);
    return CallEntry<PFN_GetMultiFrame>("GetMultiFrame", "GetMultiFrame", pCtx, pSrc, pOutY, pOutU, pOutV,
                                        pMotionVectors, nStrideY, nStrideU, nStrideV);
}

int VP_Frc_Process(u32 dwPort, __tVXFrameInfo* pDecoded, u8* pOutY, i32 nStrideY, u8* pOutU, i32 nStrideU, u8* pOutV,
                   i32 nStrideV, void* pMotionVectors, i32 bReset) {
    static constexpr const char* kFn = "VP_Frc_Process";
    const int port = static_cast<int>(dwPort);
    // 1.
    if (dwPort >= VD_FRC_CHANNELS) return VD_ERR_NO_STREAM_FREE;
    if (!pDecoded || !pDecoded->m_pData) return VD_ERR_NULL;
    if (VX_DLL_LoadComDll() != 0) return kErrNoDll;
    // 2.
    auto& slot = g_apFrc[dwPort];
    if (!slot) {
        slot.reset(new (std::nothrow) FRAMEFRC{});
        if (!slot) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> malloc FRAMEFRC fail\n", port, kFn);
            return VD_ERR_NOMEM;
        }
        slot->nCapWidth = 1920;
        slot->nCapHeight = 1088;
    }
    FRAMEFRC& c = *slot;
    const i32 w = pDecoded->video.m_wWidth, h = pDecoded->video.m_wHeight;
    const u32 id = pDecoded->m_dwFrameId;
    // 3. a larger picture re-opens the context at its size
    if (w > c.nCapWidth || h > c.nCapHeight) {
        c.nCapWidth = w;
        c.nCapHeight = h;
        if (c.bOpen) {
            CloseMTFruc(&c.tCtx);
            c.bOpen = 0;
        }
    }
    // 4. open and prime
    if (!c.bOpen) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> OpenMTFruc\n", port, kFn);
        if (int r = OpenMTFruc(&c.tCtx, c.nCapWidth, c.nCapHeight)) return r;
        c.bOpen = 1;
        c.nWidth = w;
        c.nHeight = h;
        c.dwLastFrameId = id;
        return ResetMTFruc(&c.tCtx, w, h, pDecoded->m_pData, pMotionVectors);
    }
    // 5. a break restarts the conversion
    if (w != c.nWidth || h != c.nHeight || bReset == 1 || id != c.dwLastFrameId + 1 || !c.tCtx.bPrimed) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> ResetMTFruc\n", port, kFn);
        if (int r = ResetMTFruc(&c.tCtx, w, h, pDecoded->m_pData, pMotionVectors)) return r;
        c.nWidth = w;
        c.nHeight = h;
        c.dwLastFrameId = id;
        return 0;
    }
    // 6. the picture halfway
    const int r = GetMultiFrame(&c.tCtx, pDecoded->m_pData, pOutY, pOutU, pOutV, pMotionVectors, nStrideY, nStrideU,
                                nStrideV);
    c.dwLastFrameId = id;
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]<%s> GetMultiFrame: id:%d; wid: %d;hei: %d", port, kFn,
                 static_cast<int>(id), w, h);
    if (r != 0) return r;
    // The library drops its previous picture when it made none.
    if (!c.tCtx.bPrimed) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> GetMultiFrame made no picture: %d x %d", port, kFn, w, h);
        return VD_ERR_NO_PICTURE;
    }
    return 0;
}
