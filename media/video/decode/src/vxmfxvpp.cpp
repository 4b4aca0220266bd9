// The Media SDK video post-processor: denoise, frame-rate conversion,
// stabilisation, detail and picture adjustment on the decoder's surfaces.
#include "vxmfxvpp.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "nexort/dllmanage.h"
#include "nexort/mfxframe.h"
#include "nexort/nexolog.h"
#include "vdlog.h"

namespace {

constexpr u32 kExtDenoise = MFX_MAKEFOURCC('D', 'N', 'I', 'S');
constexpr mfxU16 kFrcAlgorithm = 4;  // interpolated pictures between the decoded ones
// Consecutive busy replies within one VppProcess call, each after a 1 ms sleep, are retried until
// the 1000th, which is logged and returned.
constexpr int kBusyLogEvery = 1000;
// Upper bound on the oldest-first waits made by one flush.
constexpr int kFlushRounds = 100;

// Rounds up to a multiple of a, e.g. Align(1080, 16) is 1088; the result is cut to mfxU16.
mfxU16 Align(u32 v, u32 a) { return static_cast<mfxU16>((v + a - 1) / a * a); }

// Zeroes the whole buffer first, so earlier settings never leak into a new set-up, and gives the
// SDK the concrete struct's size.
template <class T>
void Header(T& buf, u32 id) {
    std::memset(&buf, 0, sizeof buf);
    buf.Header.BufferId = id;
    buf.Header.BufferSz = sizeof buf;
}

}  // namespace

// Drains, closes and frees whatever a successful or partial set-up left.
CMfxProcessVpp::~CMfxProcessVpp() { VppClose(); }

// The integer result is converted only afterwards: 255 gives 100 and 128 gives 50, while the
// negative branch shifts by 8, flooring, so -255 gives -100.
mfxF64 CMfxProcessVpp::Brightness(i32 v) { return v > 0 ? v * 100 / 255 : (v * 100) >> 8; }
// 1..255 map to 9..18 (128 gives 13), 0 gives 1, and every negative value gives 0, since v>>8 is
// -1 for -1..-256.
mfxF64 CMfxProcessVpp::ContrastOrSaturation(i32 v) { return v > 0 ? v * 9 / 255 + 9 : (v >> 8) + 1; }
// 255 gives 180, and -255 gives -180 through the flooring shift.
mfxF64 CMfxProcessVpp::Hue(i32 v) { return v > 0 ? v * 180 / 255 : (v * 180) >> 8; }

// Clearing m_session is what every other method tests for "not initialised"; the assignment to
// m_tParam also drops its ExtParam pointer. Allocator frames are not freed here, which is why
// VppClose frees them first.
void CMfxProcessVpp::Reset() {
    m_nPort = -1;
    std::memset(m_anValues, 0, sizeof m_anValues);
    m_dwFlags = 0;
    m_session = nullptr;
    m_dwFrameCounter = 0;
    m_tParam = mfxVideoParam{};
    std::memset(m_apExt, 0, sizeof m_apExt);
    std::memset(m_adwDoNotUse, 0, sizeof m_adwDoNotUse);
    m_tDoNotUse = mfxExtVPPDoNotUse{};
    m_tDenoise = TMfxExtDenoise{};
    m_tFrc = mfxExtVPPFrameRateConversion{};
    m_tStab = mfxExtVPPImageStab{};
    m_tDetail = mfxExtVPPDetail{};
    m_tProcAmp = mfxExtVPPProcAmp{};
    m_tResponse = mfxFrameAllocResponse{};
    m_wAsyncDepth = 0;
    m_pAllocator = nullptr;
    m_dwSurfaceCount = 0;
    m_pSurfaces.reset();
    m_bInVideoMem = m_bOutVideoMem = 1;
    m_qwTimeStamp = 0;
}

int CMfxProcessVpp::VppSetParam(int nPort, void* pParam) {
    static constexpr const char* kFn = "CMfxProcessVpp::VppSetParam";
    auto* p = static_cast<TMfxVppSetParam*>(pParam);
    if (!p || !p->pDecParam || !p->pnValues || !p->pAllocator) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> value NULL", nPort, kFn);
        return -2;
    }
    if (!p->session) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> session NULL", nPort, kFn);
        return -2;
    }
    // Reuse depends only on flags and values: a change of size, crop, frame rate or session alone
    // hands back the existing surfaces and response without rebuilding.
    if (m_session && p->dwFlags == m_dwFlags && std::memcmp(p->pnValues, m_anValues, sizeof m_anValues) == 0) {
        p->pOutSurfaces = m_pSurfaces.get();
        p->tOutResponse = m_tResponse;
        return 0;
    }
    // Drains and frees any earlier set-up, and Reset zeroes every buffer filled below.
    VppClose();
    m_nPort = nPort;
    m_session = p->session;
    m_pAllocator = p->pAllocator;
    m_bInVideoMem = p->bInVideoMem ? 1 : 0;
    m_bOutVideoMem = p->bOutVideoMem ? 1 : 0;
    m_wAsyncDepth = p->pDecParam->AsyncDepth;
    const u32 flags = p->dwFlags;
    const i32* v = p->pnValues;  // TModuConfig order
    const bool frc = (flags & VD_MODU_FRC) != 0;

    m_tParam.IOPattern = static_cast<mfxU16>((m_bInVideoMem ? MFX_IOPATTERN_IN_VIDEO_MEMORY
                                                              : MFX_IOPATTERN_IN_SYSTEM_MEMORY) |
                                             (m_bOutVideoMem ? MFX_IOPATTERN_OUT_VIDEO_MEMORY
                                                              : MFX_IOPATTERN_OUT_SYSTEM_MEMORY));
    m_tParam.AsyncDepth = p->pDecParam->AsyncDepth;
    // The decoder's frame description is taken, then the caller's crop replaces its own.
    mfxFrameInfo in = p->pDecParam->mfx.FrameInfo;
    in.CropX = p->wCropX;
    in.CropY = p->wCropY;
    in.CropW = p->wCropW;
    in.CropH = p->wCropH;
    // A PicStruct of 0 is taken as progressive; interlaced heights align to 32, e.g. 720 becomes
    // 736, but 720 progressive stays 720.
    if (!in.PicStruct) in.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    in.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    in.Width = Align(p->wWidth, 16);
    in.Height = Align(p->wHeight, in.PicStruct == MFX_PICSTRUCT_PROGRESSIVE ? 16 : 32);
    u32 num = 0, den = 0;
    FrameRateToFraction(p->dFrameRate, &num, &den);
    in.FrameRateExtN = num;
    in.FrameRateExtD = den;
    mfxFrameInfo out = in;
    out.FourCC = p->dwFourCC;
    // Frame-rate conversion doubles only the output rate, e.g. 25 in and 50 out.
    if (frc) {
        FrameRateToFraction(p->dFrameRate * 2, &num, &den);
        out.FrameRateExtN = num;
        out.FrameRateExtD = den;
    }
    m_tParam.vpp.In = in;
    m_tParam.vpp.Out = out;

    // The selected algorithms, named in the do-not-use list, then one
    // configuration buffer each.
    u32 n = 0;
    // Ids are added in the fixed order denoise, frame rate, stabilisation, detail, procamp; at
    // most five fit m_adwDoNotUse, and m_apExt's six entries hold the list plus five buffers.
    if (flags & VD_MODU_DENOISE) m_adwDoNotUse[n++] = kExtDenoise;
    if (flags & VD_MODU_FRC) m_adwDoNotUse[n++] = MFX_EXTBUFF_VPP_FRAME_RATE_CONVERSION;
    if (flags & VD_MODU_STAB) m_adwDoNotUse[n++] = MFX_EXTBUFF_VPP_IMAGE_STABILIZATION;
    if (flags & VD_MODU_SHARPEN) m_adwDoNotUse[n++] = MFX_EXTBUFF_VPP_DETAIL;
    if (flags & VD_MODU_ADJUST) m_adwDoNotUse[n++] = MFX_EXTBUFF_VPP_PROCAMP;
    u32 nExt = 0;
    if (n) {
        Header(m_tDoNotUse, MFX_EXTBUFF_VPP_DONOTUSE);
        m_tDoNotUse.NumAlg = n;
        m_tDoNotUse.AlgList = m_adwDoNotUse;
        m_apExt[nExt++] = &m_tDoNotUse.Header;
    }
    if (flags & VD_MODU_DENOISE) {
        Header(m_tDenoise, kExtDenoise);
        // Values 0..255 are scaled to 0..100, e.g. 128 gives 50; v[0], v[1] and v[3]..v[7] are
        // read, v[2] is not.
        m_tDenoise.DenoiseFactor = static_cast<mfxU16>(v[0] * 100 / 255);
        m_apExt[nExt++] = &m_tDenoise.Header;
    }
    if (frc) {
        Header(m_tFrc, MFX_EXTBUFF_VPP_FRAME_RATE_CONVERSION);
        m_tFrc.Algorithm = kFrcAlgorithm;
        m_apExt[nExt++] = &m_tFrc.Header;
    }
    if (flags & VD_MODU_STAB) {
        Header(m_tStab, MFX_EXTBUFF_VPP_IMAGE_STABILIZATION);
        m_tStab.Mode = static_cast<mfxU16>(v[3]);
        m_apExt[nExt++] = &m_tStab.Header;
    }
    if (flags & VD_MODU_SHARPEN) {
        Header(m_tDetail, MFX_EXTBUFF_VPP_DETAIL);
        m_tDetail.DetailFactor = static_cast<mfxU16>(v[1] * 100 / 255);
        m_apExt[nExt++] = &m_tDetail.Header;
    }
    if (flags & VD_MODU_ADJUST) {
        Header(m_tProcAmp, MFX_EXTBUFF_VPP_PROCAMP);
        m_tProcAmp.Brightness = Brightness(v[4]);
        m_tProcAmp.Saturation = ContrastOrSaturation(v[5]);
        m_tProcAmp.Contrast = ContrastOrSaturation(v[6]);
        m_tProcAmp.Hue = Hue(v[7]);
        m_apExt[nExt++] = &m_tProcAmp.Header;
    }
    // With no buffer, ExtParam stays null from Reset.
    if (nExt) {
        m_tParam.ExtParam = m_apExt;
        m_tParam.NumExtParam = static_cast<mfxU16>(nExt);
    }

    // m_session is already set, so a failure here or in Init still lets VppClose and the
    // destructor free what was allocated.
    if (int r = AllocSurfaces(*p)) return r;
    const mfxStatus st = MFXVideoVPP_Init(m_session, &m_tParam);
    // Partial acceleration counts as success and is only logged.
    if (st == MFX_WRN_PARTIAL_ACCELERATION) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> MFXVideoVPP_Init partial acceleration", m_nPort, kFn);
    } else if (st != MFX_ERR_NONE) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> MFXVideoVPP_Init fail %d", m_nPort, kFn, static_cast<int>(st));
        return st;
    }
    // Values and flags are recorded last, so the reuse branch matches only after a complete
    // set-up.
    p->pOutSurfaces = m_pSurfaces.get();
    p->tOutResponse = m_tResponse;
    std::memcpy(m_anValues, v, sizeof m_anValues);
    m_dwFlags = flags;
    return 0;
}

int CMfxProcessVpp::AllocSurfaces(const TMfxVppSetParam& p) {
    static constexpr const char* kFn = "CMfxProcessVpp::AllocSurfaces";
    mfxFrameAllocRequest req[2]{};
    const mfxStatus st = MFXVideoVPP_QueryIOSurf(m_session, &m_tParam, req);
    if (st == MFX_WRN_PARTIAL_ACCELERATION) {
        std::printf("WARNING: partial acceleration\n");
    } else if (st != MFX_ERR_NONE) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> MFXVideoVPP_QueryIOSurf fail %d", m_nPort, kFn,
                     static_cast<int>(st));
        return st;
    }
    // Either side suggesting fewer frames than the decoder's async depth returns -4 before
    // anything is allocated.
    if (req[0].NumFrameSuggested < m_wAsyncDepth || req[1].NumFrameSuggested < m_wAsyncDepth) return -4;
    mfxFrameAllocRequest outReq = req[1];
    // Conversion doubles the output count, e.g. 5 suggested becomes 10, and the minimum is raised
    // to match.
    if (p.dwFlags & VD_MODU_FRC) outReq.NumFrameSuggested = static_cast<mfxU16>(outReq.NumFrameSuggested * 2);
    outReq.NumFrameMin = outReq.NumFrameSuggested;
    outReq.Info = m_tParam.vpp.Out;
    const mfxStatus sa = m_pAllocator->Alloc(m_pAllocator->pthis, &outReq, &m_tResponse);
    if (sa != MFX_ERR_NONE) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> pMFXAllocator->Alloc fail %d", m_nPort, kFn,
                     static_cast<int>(sa));
        return sa;
    }
    // The allocator may return more frames than asked for, so the response's count sizes the
    // record table.
    const u32 count = m_tResponse.NumFrameActual;
    m_pSurfaces.reset(new (std::nothrow) TMfxDecSurface[count]);
    if (!m_pSurfaces) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] vpp surface malloc fail.", m_nPort, kFn, __LINE__);
        return -4;
    }
    m_dwSurfaceCount = count;
    for (u32 i = 0; i < count; ++i) {
        TMfxDecSurface& s = m_pSurfaces[i];
        std::memset(&s, 0, sizeof s);
        s.tSurface.Info = m_tParam.vpp.Out;
        // Video-memory output carries only the memory id, while system memory is locked here so
        // that Data holds the plane pointers.
        if (m_bOutVideoMem) {
            s.tSurface.Data.MemId = m_tResponse.mids[i];
        } else {
            const mfxStatus sl = m_pAllocator->Lock(m_pAllocator->pthis, m_tResponse.mids[i], &s.tSurface.Data);
            if (sl != MFX_ERR_NONE) {
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] m_pMFXAllocator->Lock Error : %d", m_nPort, kFn,
                             __LINE__, static_cast<int>(sl));
                return sl;
            }
        }
        // Only free records are picked by VppProcess.
        s.dwState = MFX_SURF_FREE;
    }
    return 0;
}

int CMfxProcessVpp::VppProcess(void* pIn, void*, int bFlush) {
    static constexpr const char* kFn = "CMfxProcessVpp::VppProcess";
    auto* in = static_cast<TMfxDecSurface*>(pIn);
    // Without a session, or with a null input outside a flush, -2 is returned.
    if (!m_session || (!in && !bFlush)) return -2;
    if (in) {
        // 90 kHz stamps: each input takes the running stamp, which then grows by 90000/fps in
        // integers, e.g. 25/1 adds 3600 and 30000/1001 gives fps 29 and adds 3103; an fps of 0
        // leaves it unchanged.
        in->tSurface.Data.TimeStamp = m_qwTimeStamp;
        const u32 n = m_tParam.vpp.In.FrameRateExtN, d = m_tParam.vpp.In.FrameRateExtD;
        const u32 fps = d ? n / d : 0;
        m_qwTimeStamp += fps ? 90000 / fps : 0;
    } else {
        for (int i = 0; i < kFlushRounds; ++i) {
            const int r = SyncOutputSurface(1);
            // Each round frees the oldest record in work; only "none left" or not-found ends
            // early, while other results just use up a round.
            if (r == MFX_ERR_MORE_DATA || r == MFX_ERR_NOT_FOUND) return r;
        }
        return 0;
    }
    const bool frc = (m_dwFlags & VD_MODU_FRC) != 0;
    int busy = 0;
    for (;;) {
        TMfxDecSurface* rec = nullptr;
        // The first free record in table order is taken.
        for (u32 i = 0; i < m_dwSurfaceCount && !rec; ++i)
            if (m_pSurfaces[i].dwState == MFX_SURF_FREE) rec = &m_pSurfaces[i];
        if (!rec) {
            // Every output is taken: the oldest one in work is waited for.
            const int r = SyncOutputSurface(0);
            if (r == MFX_ERR_MORE_DATA || r == MFX_ERR_NOT_FOUND) return r;
            continue;
        }
        // The output record keeps the input's frame header.
        rec->tFrame = in->tFrame;
        const mfxStatus st = MFXVideoVPP_RunFrameVPPAsync(m_session, &in->tSurface, &rec->tSurface, nullptr,
                                                          &rec->syncp);
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]<%s> RunFrameVPPAsync frame %d sts %d", m_nPort, kFn,
                     static_cast<int>(in->tFrame.m_dwFrameId), static_cast<int>(st));
        if (st == MFX_WRN_DEVICE_BUSY) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (++busy % kBusyLogEvery == 0) {
                NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> DEVICE_BUSY sts: %d, num: %d", m_nPort, kFn,
                             static_cast<int>(st), busy);
                return st;
            }
            continue;
        }
        // MFX_ERR_MORE_DATA and real errors are returned with the record still free.
        if (st != MFX_ERR_NONE && st != MFX_ERR_MORE_SURFACE) return st;
        // Numbering by the shared counter lets SyncOutputSurface find the oldest output in work.
        rec->qwOrder = ++m_dwFrameCounter;
        rec->dwState = MFX_SURF_DECODING;
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]VppProcess frame id %d is decoding,surface :%p", m_nPort,
                     static_cast<int>(rec->qwOrder), static_cast<void*>(&rec->tSurface));
        // With conversion, MFX_ERR_MORE_SURFACE means the same input yields another output, so a
        // further free record is run; without conversion it goes back to the caller.
        if (st == MFX_ERR_MORE_SURFACE && frc) continue;
        return st;
    }
}

int CMfxProcessVpp::SyncOutputSurface(int bFlush) {
    static constexpr const char* kFn = "CMfxProcessVpp::SyncOutputSurface";
    TMfxDecSurface* rec = nullptr;
    for (u32 i = 0; i < m_dwSurfaceCount; ++i) {
        TMfxDecSurface& s = m_pSurfaces[i];
        // The record in work with the lowest number is the oldest.
        if (s.dwState == MFX_SURF_DECODING && (!rec || s.qwOrder < rec->qwOrder)) rec = &s;
    }
    if (!rec) return MFX_ERR_MORE_DATA;
    const mfxStatus st = MFXVideoCORE_SyncOperation(m_session, rec->syncp, 60000);
    // A wait still running after 60000 ms leaves the record in work, so it is picked again next
    // time.
    if (st == MFX_WRN_IN_EXECUTION) return st;
    if (st != MFX_ERR_NONE) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> MFXVideoCORE_SyncOperation fail %d", m_nPort, kFn,
                     static_cast<int>(st));
        return st;
    }
    // Renumbering orders records by completion.
    rec->qwOrder = ++m_dwFrameCounter;
    rec->dwState = bFlush ? MFX_SURF_FREE : MFX_SURF_DECODED;
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag,
                 "[%d]SyncOutputSurface,MFXVideoCORE_SyncOperation frame %d is decoded, disable: %d", m_nPort,
                 static_cast<int>(rec->qwOrder), bFlush);
    return 0;
}

int CMfxProcessVpp::VppReSetParam(void* pParam) {
    // Uninitialised is a no-op; otherwise the parameter is only checked for null and the whole
    // set-up is closed, to be rebuilt by the next VppSetParam.
    if (!m_session) return 0;
    if (!pParam) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> value NULL", m_nPort, "CMfxProcessVpp::VppReSetParam");
        return -2;
    }
    return VppClose();
}

int CMfxProcessVpp::VppClose() {
    if (!m_session) return 0;
    // Outstanding asynchronous work is drained before the SDK close and before the surfaces are
    // freed.
    VppProcess(nullptr, nullptr, 1);
    // The SDK's post-processor is closed too, so that the next set-up can
    // initialise it again in the same session.
    const mfxStatus st = MFXVideoVPP_Close(m_session);
    // Not-initialised is expected after a set-up whose Init never succeeded.
    if (st != MFX_ERR_NONE && st != MFX_ERR_NOT_INITIALIZED)
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> MFXVideoVPP_Close fail %d", m_nPort, "CMfxProcessVpp::VppClose",
                     static_cast<int>(st));
    m_pSurfaces.reset();
    // The allocator frames are freed only when a response holds memory ids.
    if (m_pAllocator && m_tResponse.mids) m_pAllocator->Free(m_pAllocator->pthis, &m_tResponse);
    // Reset clears the session, so a repeated close returns 0 at once.
    Reset();
    return 0;
}
