// The Media SDK back end: construction, decoder set-up, reset and close.
#include "vxx86codec.h"

#include <cstring>
#include <new>

#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "vdlog.h"
#include "vxdecode/vxvideodecode.h"
#include "vxmedia/mediatype.h"
#include "zep/zeplog.h"

namespace {

// Example: 1920x1080 is 2073600 pixels, below the threshold, so 8 blocks are tested. 3840x2160
// tests 23.
constexpr u32 k4KPixels = 2088960;  // width x height from which 23 blocks are tested
// MfxDecInit returns this for any media type other than H.264 and H.265.
constexpr int kErrMediaType = 1051;

}  // namespace

// The session is opened at construction. A failure is only logged, and MfxDecInit tries again. The
// conversion object is allocated without exceptions and may be null; m_pVpp is a non-owning alias
// of it.
CVxX86Codec::CVxX86Codec() {
    m_nKind = 1;
    MfxSessionInit();
    auto vpp = std::unique_ptr<CMfxProcessVpp>(new (std::nothrow) CMfxProcessVpp);
    m_pVpp = vpp.get();
    m_pProcessVpp = std::move(vpp);
}

// MfxDecClose runs while m_pProcessVpp still exists, because it closes the conversion through it.
// The bitstream buffer and the NV12 buffer are freed after the decoder is closed.
CVxX86Codec::~CVxX86Codec() {
    m_queue.clear();
    MfxDecClose();
    m_pBSBuf.reset();
    m_mfxBS = mfxBitstream{};
    m_pNV12.reset();
    m_pProcessVpp.reset();
    m_pVpp = nullptr;
}

// The value is only stored here and returned by GetVerticalSync.
int CVxX86Codec::SetVerticalSync(int nValue) {
    m_nVsyncReq = nValue;
    return 0;
}
int CVxX86Codec::GetVerticalSync() { return m_nVsyncReq; }

int CVxX86Codec::ShowSurfaceStatis() {
    static constexpr const char* kFn = "CVxX86Codec::ShowSurfaceStatis";
    // With no output surfaces, only a debug line is written.
    if (!m_pOutSurfaces) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]<%s> no surface\n", m_nPort, kFn);
        return 0;
    }
    ZepPrintf(TRUE, FALSE, "[%d]<%s> all surface num %d; (0:free;1:decoding;2:decoded;3:rendered)\n", m_nPort, kFn,
              static_cast<int>(m_dwOutSurfaceNum));
    for (u32 i = 0; i < m_dwOutSurfaceNum; ++i)
        ZepPrintf(TRUE, FALSE, "\t surface[%d] lock: %d; status: %d\n", static_cast<int>(i),
                  static_cast<int>(m_pOutSurfaces[i].tSurface.Data.Locked),
                  static_cast<int>(m_pOutSurfaces[i].dwState));
    return 0;
}

// ------------------------------------------------------------------ set-up

int CVxX86Codec::MfxSessionInit() {
    static constexpr const char* kFn = "CVxX86Codec::MfxSessionInit";
    // An open session is reused, so repeated calls do nothing.
    if (m_session) return 0;
    mfxVersion ver{};
    ver.Major = 1;
    ver.Minor = 0;
    // The binding layer's MFXInit keeps the SDK's version-1 start (libvpl
    // marks it deprecated in favour of its loader).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    mfxStatus st = MFXInit(MFX_IMPL_HARDWARE_ANY, &ver, &m_session);
    if (st != MFX_ERR_NONE) {
        m_session = nullptr;
        st = MFXInit(MFX_IMPL_HARDWARE, &ver, &m_session);
    }
#pragma GCC diagnostic pop
    // A success status without a session is reported as MFX_ERR_UNKNOWN. Statuses are returned as
    // int.
    if (st != MFX_ERR_NONE || !m_session) {
        m_session = nullptr;
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MFXInit Error : %d", m_nPort, kFn, __LINE__,
                     static_cast<int>(st));
        return st != MFX_ERR_NONE ? st : MFX_ERR_UNKNOWN;
    }
    return 0;
}

void CVxX86Codec::SetCodecParams(u32 dwMediaType) {
    // All earlier parameters are discarded. Every media type except H.265 is set up as AVC,
    // decoding into NV12 frames in system memory.
    m_mfxVideoParams = mfxVideoParam{};
    m_mfxVideoParams.mfx.CodecId = dwMediaType == MEDIA_TYPE_H265 ? MFX_CODEC_HEVC : MFX_CODEC_AVC;
    m_mfxVideoParams.AsyncDepth = 2;
    m_mfxVideoParams.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    m_mfxVideoParams.mfx.FrameInfo.FourCC = MFX_FOURCC_NV12;
    m_mfxVideoParams.mfx.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
}

void CVxX86Codec::LoadPlugin() {
    // The SDK library keeps its plug-in objects; a new one replaces the old.
    m_pPlugin = m_session ? MFXLoad_LoadPlugin(m_session, &m_mfxVideoParams) : nullptr;
}

int CVxX86Codec::MfxDecInit(const tagRawData& frame) {
    static constexpr const char* kFn = "CVxX86Codec::MfxDecInit";
    const u32 mt = frame.m_dwMediaType;
    // 2.
    if (mt != MEDIA_TYPE_H264 && mt != MEDIA_TYPE_H265) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MfxDecInit Error : MFX_ERROR_GPU_MEDIA_TYPE  media type: %d",
                     m_nPort, kFn, __LINE__, static_cast<int>(mt));
        return kErrMediaType;
    }
    // 3.
    if (m_pMFXAllocator) {
        int r = 0;
        if (mt != m_dwMediaType) r = MfxDecResetDecoder(mt);
        m_dwWidth = VDWidth(frame);
        m_dwHeight = VDHeight(frame);
        // A failed reset closes everything, which drops the allocator. The media type is then left
        // unrecorded, so the next frame sets up again.
        if (m_pMFXAllocator) m_dwMediaType = mt;
        return r;
    }
    // 4.
    if (m_dwMediaType != 255) MfxDecClose();
    // 5.
    CMfxDecFuncLock lock(VXVD_ModuleLock());
    // 6.
    if (VDKind(frame) & 0x1F) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]<%s>[L%d] MfxDecInit the first frame is not key frame", m_nPort, kFn,
                     __LINE__);
        return 0;
    }
    // Every later failure closes the session and all partial state before returning its code.
    auto fail = [&](int r) {
        MfxDecClose();
        return r;
    };
    // 7.
    const u32 pixels = u32{VDWidth(frame)} * VDHeight(frame);
    if (int r = TestMalloc(pixels < k4KPixels ? 8 : 23, 8)) return fail(r);
    // 8.
    SetCodecParams(mt);
    // The session result is not checked here. Without a session no plug-in loads, and the later
    // SDK calls report their own errors.
    MfxSessionInit();
    LoadPlugin();
    if (mt == MEDIA_TYPE_H265 && !m_pPlugin) {
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "[%d]<%s>[L%d] Load H265 Plugin failed.", m_nPort, kFn, __LINE__);
        return fail(MFX_ERR_UNSUPPORTED);
    }
    // 9.
    if (int r = InitMfxParams()) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] InitMfxParams Error : %d", m_nPort, kFn, __LINE__, r);
        return fail(r);
    }
    if (int r = CreateAllocator()) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] CreateAllocator Error : %d", m_nPort, kFn, __LINE__, r);
        return fail(r);
    }
    if (int r = MfxDecAllocFrames()) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MfxDecAllocFrames Error : %d", m_nPort, kFn, __LINE__, r);
        return fail(r);
    }
    mfxStatus st = MFXVideoDECODE_Init(m_session, &m_mfxVideoParams);
    // Partial acceleration counts as success.
    if (st == MFX_WRN_PARTIAL_ACCELERATION) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]WARNING: partial acceleration", m_nPort);
        st = MFX_ERR_NONE;
    }
    if (st != MFX_ERR_NONE) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MFXVideoDECODE_Init Error : %d", m_nPort, kFn, __LINE__,
                     static_cast<int>(st));
        return fail(st);
    }
    // 10.
    m_dwWidth = VDWidth(frame);
    m_dwHeight = VDHeight(frame);
    m_dwMediaType = mt;
    m_qwOrder = 0;
    m_pNV12Of = nullptr;
    return 0;
}

int CVxX86Codec::InitMfxParams() {
    static constexpr const char* kFn = "CVxX86Codec::InitMfxParams";
    const mfxStatus st = MFXVideoDECODE_DecodeHeader(m_session, &m_mfxBS, &m_mfxVideoParams);
    // A full bitstream buffer is grown so that more data fits before the next attempt. The
    // non-zero status still fails the set-up.
    if (st == MFX_ERR_MORE_DATA) {
        if (m_mfxBS.DataLength == m_mfxBS.MaxLength) ExtendBitstream();
        return st;
    }
    if (MfxFailed(st)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MFXVideoDECODE_DecodeHeader Error : %d", m_nPort, kFn,
                     __LINE__, static_cast<int>(st));
        return st;
    }
    // DecodeHeader overwrites the parameters, so the output pattern and depth set in
    // SetCodecParams are restored.
    m_mfxVideoParams.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    m_mfxVideoParams.AsyncDepth = 2;
    return 0;
}

int CVxX86Codec::CreateAllocator() {
    static constexpr const char* kFn = "CVxX86Codec::CreateAllocator";
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]create allocator", m_nPort);
    // No video-memory allocator on this system: frames in system memory,
    // and a window-output request is served as memory output.
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]create system mem allocator", m_nPort);
    m_pMFXAllocator.reset(new (std::nothrow) CSysMemFrameAllocator);
    if (!m_pMFXAllocator) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<MFX::CreateSystem> malloc error", m_nPort);
        return MFX_ERR_MEMORY_ALLOC;
    }
    // Output mode 1 is memory output.
    m_dwOutputMode = 1;
    const mfxStatus st = m_pMFXAllocator->Init(nullptr);
    if (st != MFX_ERR_NONE) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] m_pMFXAllocator->Init Error : %d", m_nPort, kFn, __LINE__,
                     static_cast<int>(st));
        return st;
    }
    return 0;
}

int CVxX86Codec::MfxDecAllocFrames() {
    static constexpr const char* kFn = "CVxX86Codec::MfxDecAllocFrames";
    m_pNV12Of = nullptr;
    // The parameters are corrected in place by the query.
    mfxStatus st = MFXVideoDECODE_Query(m_session, &m_mfxVideoParams, &m_mfxVideoParams);
    if (MfxFailed(st)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MFXVideoDECODE_Query Error : %d", m_nPort, kFn, __LINE__,
                     static_cast<int>(st));
        return st;
    }
    mfxFrameAllocRequest req{};
    st = MFXVideoDECODE_QueryIOSurf(m_session, &m_mfxVideoParams, &req);
    if (MfxFailed(st)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MFXVideoDECODE_QueryIOSurf Error : %d", m_nPort, kFn,
                     __LINE__, static_cast<int>(st));
        return st;
    }
    // Fewer suggested surfaces than the asynchronous depth fails. Otherwise one extra surface is
    // asked for, so a suggestion of 5 becomes 6.
    if (req.NumFrameSuggested < m_mfxVideoParams.AsyncDepth) return MFX_ERR_MEMORY_ALLOC;
    req.NumFrameMin = req.NumFrameSuggested = static_cast<mfxU16>(req.NumFrameSuggested + 1);
    // When the request carries no frame format, the decoder's own frame info is used.
    if (!req.Info.FourCC) req.Info = m_mfxVideoParams.mfx.FrameInfo;
    st = m_pMFXAllocator->Alloc(req, &m_tDecResponse);
    if (st != MFX_ERR_NONE) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] m_pMFXAllocator->Alloc Error : %d surface num: %d, type: %d",
                     m_nPort, kFn, __LINE__, static_cast<int>(st), static_cast<int>(req.NumFrameSuggested),
                     static_cast<int>(req.Type));
        return st;
    }
    const u32 n = m_tDecResponse.NumFrameActual;
    // The retry count equals the number of surfaces received.
    m_wRetryCount = static_cast<u16>(n);
    m_pDecSurfaces.reset(new (std::nothrow) TMfxDecSurface[n]);
    if (!m_pDecSurfaces) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] decode surface malloc Error.", m_nPort, kFn, __LINE__);
        return MFX_ERR_MEMORY_ALLOC;
    }
    m_dwDecSurfaceNum = n;
    for (u32 i = 0; i < n; ++i) {
        TMfxDecSurface& s = m_pDecSurfaces[i];
        std::memset(&s, 0, sizeof s);
        s.tSurface.Info = req.Info;
        s.dwState = MFX_SURF_FREE;
        // Each surface is locked to obtain its data pointers. A failed lock returns with the
        // earlier surfaces still locked, and the caller's failure path closes everything.
        st = m_pMFXAllocator->Lock(m_tDecResponse.mids[i], &s.tSurface.Data);
        if (st != MFX_ERR_NONE) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] m_pMFXAllocator->Lock Error : %d", m_nPort, kFn,
                         __LINE__, static_cast<int>(st));
            return st;
        }
    }
    return 0;
}

void CVxX86Codec::FreeDecSurfaces() {
    // Output surfaces may alias the decode surfaces. The alias is cleared before the array is
    // freed.
    if (m_pOutSurfaces && m_pOutSurfaces == m_pDecSurfaces.get()) {
        m_pOutSurfaces = nullptr;
        m_dwOutSurfaceNum = 0;
    }
    m_pDecSurfaces.reset();
    m_dwDecSurfaceNum = 0;
    m_wRetryCount = 0;
}

// ------------------------------------------------------------------ reset and close

void CVxX86Codec::CodecSwitchNotice() {
    // The callback is told with -2 before the decoder is switched or closed.
    if (m_pfnVppCallBack) m_pfnVppCallBack(-2, nullptr, m_pVppUser);
}

int CVxX86Codec::MfxDecResetDecoder(u32 dwMediaType) {
    static constexpr const char* kFn = "CVxX86Codec::MfxDecResetDecoder";
    CMfxDecFrequency meter(kFn, m_nPort, __LINE__, 0, 20, 0);
    // Without a session there is nothing to reset.
    if (!m_session) return 0;
    CMfxDecFuncLock lock(VXVD_ModuleLock());
    auto fail = [&](int r) {
        MfxDecClose();
        return r;
    };
    CodecSwitchNotice();
    // A decoder that was never initialised does not count as a failure.
    const mfxStatus sc = MFXVideoDECODE_Close(m_session);
    if (sc != MFX_ERR_NONE && sc != MFX_ERR_NOT_INITIALIZED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MFXVideoDECODE_Close Error: %d", m_nPort, kFn, __LINE__,
                     static_cast<int>(sc));
        return fail(sc);
    }
    // The surfaces and allocator frames are freed before new parameters are read, so the new
    // allocation is sized for the new stream. The conversion is closed before the decoder is
    // initialised again.
    FreeDecSurfaces();
    if (m_pMFXAllocator) m_pMFXAllocator->Free(&m_tDecResponse);
    SetCodecParams(dwMediaType);
    LoadPlugin();
    if (dwMediaType == MEDIA_TYPE_H265 && !m_pPlugin) {
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "[%d]<%s>[L%d] Load H265 Plugin failed.", m_nPort, kFn, __LINE__);
        return fail(MFX_ERR_UNSUPPORTED);
    }
    if (int r = InitMfxParams()) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] InitMfxParams Error : %d", m_nPort, kFn, __LINE__, r);
        return fail(r);
    }
    if (int r = MfxDecAllocFrames()) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MfxDecAllocFrames Error : %d", m_nPort, kFn, __LINE__, r);
        return fail(r);
    }
    if (m_pProcessVpp) VppClose();
    ClearVppTables();
    mfxStatus st = MFXVideoDECODE_Init(m_session, &m_mfxVideoParams);
    if (st == MFX_WRN_PARTIAL_ACCELERATION) st = MFX_ERR_NONE;
    if (st != MFX_ERR_NONE) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MFXVideoDECODE_Init Error : %d", m_nPort, kFn, __LINE__,
                     static_cast<int>(st));
        return fail(st);
    }
    return 0;
}

// Every step runs even after a failure. The last failing status is returned, so a Free failure
// replaces a Close failure.
int CVxX86Codec::MfxFreeAlloctor() {
    static constexpr const char* kFn = "CVxX86Codec::MfxFreeAlloctor";
    int r = 0;
    const mfxStatus sc = MFXVideoDECODE_Close(m_session);
    if (sc != MFX_ERR_NONE && sc != MFX_ERR_NOT_INITIALIZED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> MFXVideoDECODE_Close fail %d \n", m_nPort, kFn,
                     static_cast<int>(sc));
        r = sc;
    }
    FreeDecSurfaces();
    if (m_pMFXAllocator) {
        const mfxStatus sf = m_pMFXAllocator->Free(&m_tDecResponse);
        if (sf != MFX_ERR_NONE) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> pMFXAllocator->Free fail %d \n", m_nPort, kFn,
                         static_cast<int>(sf));
            r = sf;
        }
    }
    return r;
}

int CVxX86Codec::MfxDecClose() {
    static constexpr const char* kFn = "CVxX86Codec::MfxDecClose";
    if (!m_session) return 0;
    NexoPrintLog(NEXO_LOG_INFO, kVdTag, "MfxDecClose start");
    // The switch notice and conversion close come first, then the surfaces, the plug-in and the
    // session.
    CMfxDecFuncLock lock(VXVD_ModuleLock());
    CodecSwitchNotice();
    if (m_pProcessVpp) VppClose();
    ClearVppTables();
    if (int r = MfxFreeAlloctor())
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MfxFreeAlloctor Error: %d", m_nPort, kFn, __LINE__, r);
    // The plug-in pointer is cleared before the session closes; the SDK library keeps the plug-in
    // objects.
    m_pPlugin = nullptr;
    const mfxStatus st = MFXClose(m_session);
    if (st != MFX_ERR_NONE)
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MFXClose Error: %d", m_nPort, kFn, __LINE__,
                     static_cast<int>(st));
    // Everything is reset to the closed state. Media type 255 makes the next MfxDecInit set up
    // from scratch.
    m_session = nullptr;
    m_pMFXAllocator.reset();
    m_pOutSurfaces = nullptr;
    m_dwOutSurfaceNum = 0;
    m_dwWidth = m_dwHeight = 0;
    m_dwMediaType = 255;
    m_qwOrder = 0;
    m_pNV12Of = nullptr;
    NexoPrintLog(NEXO_LOG_INFO, kVdTag, "MfxDecClose end");
    return 0;
}
