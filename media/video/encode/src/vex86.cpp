// Hardware encoder: H.264 / H.265 through the Intel Media SDK ("hwmedia.dll",
// libvpl on this system), pictures converted into NV12 surfaces in system
// memory.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "veenc.h"
#include "vxencode/vxosd.h"

namespace {

// Private result code of VideoFrameRead: the ring's read slot is still held by the SDK, so
// EncodeFrame runs a drain call with no surface instead.
constexpr int kSurfLocked = 1036;
constexpr int kMoreSurface = 2143;
// Ceiling for MfxBitstreamReInit: a buffer already larger than this is not doubled again, so
// repeated growth stops after a few steps.
constexpr u32 kMaxBitstream = 35389440;

bool Failed(mfxStatus st) { return MfxFailed(st); }

// A mapped error: the binding layer's numbers pass as they are.
int ErrorOf(mfxStatus st) { return MfxBindingError(st) ? static_cast<int>(st) : CVxX86Enc::StatusToError(st); }

// Writes to stdout, not to the NexoPrintLog log, with the source line of the failing call. It is
// used only for the surface setup in MFXEncodeReset.
void PrintSdkError(int err, int line) {
    std::printf("\nReturn on error: error code %d,\t%s\t%d\n\n", err, "videncX86Codec", line);
    std::fflush(stdout);
}

}  // namespace

// ------------------------------------------------------------------ tables

int CVxX86Enc::StatusToError(int nStatus) {
    // Maps SDK statuses 0 to -17 to this module's codes. Both -14 and -15 become 1, -11 becomes
    // kMoreSurface, and -12 or any unlisted value falls to 99.
    switch (nStatus) {
    case 0: return 0;
    case -1: return 99;
    case -2: return 36;
    case -3: return 34;
    case -4: return 6;
    case -5: return 45;
    case -6: return 49;
    case -7: return 48;
    case -8: return 2;
    case -9: return 33;
    case -10: return 31;
    case -11: return kMoreSurface;
    case -13: return 42;
    case -14:
    case -15: return 1;
    case -16: return 50;
    case -17: return 51;
    default: return 99;
    }
}

int CVxX86Enc::MfxEncParamsInit(u32 dwPort, const TVEEncParam& p, bool bSysMem, mfxVideoParam* pPar,
                                mfxExtHEVCParam* pHevc, mfxExtBuffer** ppExt) {
    static constexpr const char* kFn = "CVxX86Enc::MfxEncParamsInit";
    // The whole parameter block is zeroed, so on a reconfigure no field from the previous codec or
    // size survives.
    std::memset(pPar, 0, sizeof *pPar);
    const bool hevc = p.m_nMediaType == VE_MEDIA_H265;
    if (p.m_nMediaType == VE_MEDIA_H264) {
        pPar->mfx.CodecId = MFX_CODEC_AVC;
        // Only H.264 takes the caller's profile and level; for HEVC both stay zero from the
        // memset.
        pPar->mfx.CodecProfile = static_cast<mfxU16>(p.m_nProfile);
        pPar->mfx.CodecLevel = static_cast<mfxU16>(p.m_nLevel);
    } else if (hevc) {
        pPar->mfx.CodecId = MFX_CODEC_HEVC;
    } else {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] not support type %d", dwPort, kFn, __LINE__,
                     p.m_nMediaType);
        return VE_ERR_TYPE;
    }
    pPar->mfx.TargetUsage = MFX_TARGETUSAGE_BEST_SPEED;
    pPar->mfx.RateControlMethod = MFX_RATECONTROL_CBR;
    pPar->mfx.GopOptFlag = MFX_GOP_STRICT;
    // A key interval of 0 falls back to a GOP of 75 pictures; GOP_STRICT keeps the SDK from
    // inserting extra I-frames of its own.
    pPar->mfx.GopPicSize = static_cast<mfxU16>(p.m_nKeyInterval ? p.m_nKeyInterval : 75);
    // With the B-frame flag the distance is left at 0 for the SDK to choose; otherwise 1, so every
    // picture refers only backwards.
    pPar->mfx.GopRefDist = (p.m_nBFrameFlags & VE_BFLAG_BFRAMES) ? 0 : 1;
    // The target keeps all of its bits: above 65535 kbit/s the SDK's
    // multiplier carries the rest.
    const u32 kbps = static_cast<u32>(std::max(p.m_nBitrate, 0));
    // Worked example: 100000 kbit/s gives mult = (100000 + 65534) / 65535 = 2, so TargetKbps =
    // 50000 and the multiplier field carries 2. At 65535 or below, mult is 1 and the multiplier
    // field is written as 0. A negative bitrate was clamped to 0 above.
    const u32 mult = kbps > 0xFFFF ? (kbps + 0xFFFE) / 0xFFFF : 1;
    pPar->mfx.BRCParamMultiplier = static_cast<mfxU16>(mult > 1 ? mult : 0);
    pPar->mfx.TargetKbps = static_cast<mfxU16>(kbps / mult);
    pPar->mfx.NumRefFrame = 1;
    pPar->mfx.EncodedOrder = 0;
    u32 num = 0, den = 0;
    // Turns the integer frame rate into the numerator/denominator pair the SDK expects.
    FrameRateToFraction(p.m_nFrameRate, &num, &den);
    mfxFrameInfo& fi = pPar->mfx.FrameInfo;
    fi.FrameRateExtN = num;
    fi.FrameRateExtD = den;
    fi.FourCC = MFX_FOURCC_NV12;
    fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    // Surfaces are padded to the codec's block size while the crop keeps the real picture. A
    // 1080-line picture becomes (1080 + 31) / 32 * 32 = 1088 lines for HEVC, and (1080 + 15) / 16
    // * 16 = 1088 for H.264.
    const int align = hevc ? 32 : 16;
    fi.Width = static_cast<mfxU16>((p.m_nWidth + align - 1) / align * align);
    fi.Height = static_cast<mfxU16>((p.m_nHeight + align - 1) / align * align);
    fi.CropX = fi.CropY = 0;
    fi.CropW = static_cast<mfxU16>(p.m_nWidth);
    fi.CropH = static_cast<mfxU16>(p.m_nHeight);
    // EncodeInit always sets m_bSysMem before the first session, so this takes the system-memory
    // branch there.
    pPar->IOPattern = bSysMem ? MFX_IOPATTERN_IN_SYSTEM_MEMORY : MFX_IOPATTERN_IN_VIDEO_MEMORY;
    // One task in flight: each EncodeFrameAsync is synced before the next picture is submitted.
    pPar->AsyncDepth = 1;
    // Sizes that are 8 past a multiple of 16 (for example 1080 % 16 == 8) also pass the exact luma
    // size through the HEVC extension buffer. pHevc and ppExt must outlive pPar, since pPar keeps
    // pointers into them.
    if (hevc && (p.m_nWidth % 16 == 8 || p.m_nHeight % 16 == 8)) {
        std::memset(pHevc, 0, sizeof *pHevc);
        pHevc->Header.BufferId = MFX_EXTBUFF_HEVC_PARAM;
        pHevc->Header.BufferSz = sizeof *pHevc;
        pHevc->PicWidthInLumaSamples = static_cast<mfxU16>(p.m_nWidth);
        pHevc->PicHeightInLumaSamples = static_cast<mfxU16>(p.m_nHeight);
        ppExt[0] = &pHevc->Header;
        pPar->ExtParam = ppExt;
        pPar->NumExtParam = 1;
    }
    return 0;
}

// ------------------------------------------------------------------ encoder

CVxX86Enc::CVxX86Enc(CVEStream* pPort) : CVxBaseEnc(pPort, KIND_HARD) {}

CVxX86Enc::~CVxX86Enc() { MfxEncClose(); }

// With a port, the applied parameters live in the port, so the port sees what the codec now runs
// with. Without one, this object's own copy is used.
TVEEncParam& CVxX86Enc::Applied() { return m_pPort ? m_pPort->m_tApplied : m_tOwnApplied; }

void CVxX86Enc::WaitNotRunning(std::unique_lock<std::recursive_mutex>& lock) {
    // The caller must already hold m_cs. The wait releases it until MfxRun, which runs unlocked,
    // clears m_bRunning and notifies; only then is it safe to tear the session down.
    m_cvRelease.wait(lock, [this] { return !m_bRunning; });
}

int CVxX86Enc::SetParam(const TVEEncParam& tParam) {
    CVxBaseEnc::SetParam(tParam);
    std::unique_lock lock(m_cs.Native());
    // Always requests I420 input here; EncodeInit returns at once if these parameters already
    // match the applied ones on an open session.
    return EncodeInit(VE_FRAME_I420, tParam);
}

int CVxX86Enc::ResetDevice() {
    // Only video-memory mode rebuilds its device; system memory has none.
    if (m_bSysMem) return 0;
    std::unique_lock lock(m_cs.Native());
    WaitNotRunning(lock);
    // MfxEncClose drops the allocator, so the next VideoFrameWrite rebuilds the whole session
    // through EncodeInit.
    MfxEncClose();
    return 0;
}

int CVxX86Enc::EncodeInit(int nFrameType, const TVEEncParam& p) {
    static constexpr const char* kFn = "CVxX86Enc::EncodeInit";
    const u32 port = PortId();
    (void)nFrameType;  // every picture here is in system memory: no device change
    if (p.m_nMediaType != VE_MEDIA_H264 && p.m_nMediaType != VE_MEDIA_H265) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] media type invalid: %d", port, kFn, __LINE__,
                     p.m_nMediaType);
        return VE_ERR_TYPE;
    }
    TVEEncParam& applied = Applied();
    // An open session (allocator present) with identical parameters needs no work.
    if (m_pAllocator && VeSameParam(p, applied)) return 0;
    NexoPrintLog(NEXO_LOG_DEBUG, kVeTag,
                 "[%d]<%s>[L%d] init:%dx%d-%dx%d; type: %d-%d; rate:%d-%d; bit: %d-%d; qp: %d-%d; key: %d-%d, "
                 "profile: %d-%d; level: %d-%d; B: %d-%d; %p bResetDevice %d.\n",
                 port, kFn, __LINE__, applied.m_nWidth, applied.m_nHeight, p.m_nWidth, p.m_nHeight,
                 applied.m_nMediaType, p.m_nMediaType, applied.m_nFrameRate, p.m_nFrameRate, applied.m_nBitrate,
                 p.m_nBitrate, applied.m_nQp, p.m_nQp, applied.m_nKeyInterval, p.m_nKeyInterval, applied.m_nProfile,
                 p.m_nProfile, applied.m_nLevel, p.m_nLevel, applied.m_nBFrameFlags, p.m_nBFrameFlags,
                 static_cast<void*>(m_session), 0);
    const u64 t0 = VeNowMs();
    // Any pending forced key frame is dropped, because a new GOP starts with an IDR anyway.
    m_bKeyFrame = false;
    ResetMeters();
    // With a session already open, only the encoder is rebuilt on it. MFXEncodeReset closes the
    // encoder, frees and reallocates the surfaces, and re-inits. applied changes only once that
    // succeeds, so after a failure the next write compares against the old set and retries. The
    // bitstream buffer is not resized here; MfxRun grows it when the SDK reports it too small.
    if (m_pAllocator) {
        if (int r = MfxEncParamsInit(port, p, m_bSysMem, &m_tVideoParam, &m_tHevc, m_apExt)) return r;
        if (int r = MFXEncodeReset()) return r;
        applied = p;
        return 0;
    }
    if (int r = MfxEncClose()) return r;
    m_bSysMem = true;
    if (int r = MfxEncInit(p)) return r;
    // The first output buffer is w * h * 4 bytes, e.g. 1920 * 1080 * 4 = 8,294,400.
    if (int r = MfxBitstreamInit(static_cast<u32>(p.m_nWidth) * static_cast<u32>(p.m_nHeight) * 4)) return r;
    applied = p;
    NexoPrintLog(NEXO_LOG_DEBUG, kVeTag, "[%d]<%s> open codec sucess. sec:%d", port, kFn,
                 static_cast<int>(VeNowMs() - t0));
    return 0;
}

int CVxX86Enc::MfxEncInit(const TVEEncParam& p) {
    static constexpr const char* kFn = "CVxX86Enc::MfxEncInit";
    const u32 port = PortId();
    mfxStatus st = MFX_ERR_NONE;
    int line = 0;
    // Records where a step failed and returns true, so "Failed(st) && fail(__LINE__)" both logs
    // the line and breaks to the shared cleanup below.
    auto fail = [&](int at) {
        line = at;
        return true;
    };
    do {
        mfxInitParam init{};
        init.Implementation = MFX_IMPL_HARDWARE_ANY;
        init.Version.Major = 1;
        init.Version.Minor = 0;
        // The design's session start: the SDK's legacy entry point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        st = MFXInitEx(init, &m_session);
        // Retries with plain hardware when the "any hardware" implementation cannot start a
        // session.
        if (st != MFX_ERR_NONE) {
            init.Implementation = MFX_IMPL_HARDWARE;
            st = MFXInitEx(init, &m_session);
        }
#pragma GCC diagnostic pop
        if (Failed(st) && fail(__LINE__)) break;
        mfxVersion ver{};
        st = MFXQueryVersion(m_session, &ver);
        if (Failed(st) && fail(__LINE__)) break;
        m_tVideoParam.mfx.CodecId = p.m_nMediaType == VE_MEDIA_H265 ? MFX_CODEC_HEVC : MFX_CODEC_AVC;
        // The codec id must be set before the plugin load reads m_tVideoParam. A missing plugin is
        // fatal only for HEVC; H.264 continues without one.
        m_pPlugin = MFXLoad_EncPlugin(m_session, &m_tVideoParam);
        if (!m_pPlugin && p.m_nMediaType == VE_MEDIA_H265) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] Load H265 Plugin failed.", port, kFn, __LINE__);
            st = MFX_ERR_NULL_PTR;
            fail(__LINE__);
            break;
        }
        st = static_cast<mfxStatus>(MfxCreateAllocator());
        if (st != 0 && fail(__LINE__)) break;
        // Parameter and reset failures close the session here and return their own codes, skipping
        // the shared exit.
        if (int r = MfxEncParamsInit(port, p, m_bSysMem, &m_tVideoParam, &m_tHevc, m_apExt)) {
            MfxEncClose();
            return r;
        }
        if (int r = MFXEncodeReset()) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] fail: %d", port, kFn, __LINE__, r);
            const int c = MfxEncClose();
            NexoPrintLog(NEXO_LOG_DEBUG, kVeTag, "[%d]<%s> failed: %d MfxEncClose ret :%d", port, kFn, r, c);
            return r;
        }
        return 0;
    } while (false);
    NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] fail: %d", port, kFn, line, static_cast<int>(st));
    // The common exit maps the failing status, and falls back to 99 if no SDK error was recorded.
    const int err = st != MFX_ERR_NONE ? ErrorOf(st) : 99;
    const int c = MfxEncClose();
    NexoPrintLog(NEXO_LOG_DEBUG, kVeTag, "[%d]<%s> failed: %d MfxEncClose ret :%d", port, kFn, err, c);
    return err;
}

int CVxX86Enc::MfxCreateAllocator() {
    NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s>create render mem allocator %d", PortId(),
                 "CVxX86Enc::MfxCreateAllocator", m_bSysMem ? 1 : 0);
    m_pAllocator.reset(new (std::nothrow) CSysMemFrameAllocator);
    if (!m_pAllocator) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> malloc error", PortId(), "CVxX86Enc::MfxSystemAllocatorInit");
        return MFX_ERR_MEMORY_ALLOC;
    }
    return 0;
}

void CVxX86Enc::FreeSurfaces() {
    // Resetting the ring indices discards every queued picture along with the surfaces.
    m_nWriteIdx = m_nReadIdx = m_nCount = 0;
    m_aSlot.clear();
    if (m_pAllocator) m_pAllocator->Free(&m_tResponse);
}

int CVxX86Enc::MFXEncodeReset() {
    static constexpr const char* kFn = "CVxX86Enc::MFXEncodeReset";
    const u32 port = PortId();
    mfxStatus st = MFXVideoENCODE_Close(m_session);
    // NOT_INITIALIZED is accepted, because on the first call after MfxEncInit the encoder has
    // never been started.
    if (st != MFX_ERR_NONE && st != MFX_ERR_NOT_INITIALIZED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] fail: %d", port, kFn, __LINE__, static_cast<int>(st));
        return ErrorOf(st);
    }
    FreeSurfaces();
    mfxFrameAllocRequest req{};
    st = MFXVideoENCODE_QueryIOSurf(m_session, &m_tVideoParam, &req);
    if (Failed(st)) {
        PrintSdkError(st, __LINE__);
        return ErrorOf(st);
    }
    // At least two surfaces are kept, so one can be filled while the SDK still holds the other.
    const mfxU16 n = std::max<mfxU16>(req.NumFrameSuggested, 2);
    req.NumFrameMin = req.NumFrameSuggested = n;
    req.Info = m_tVideoParam.mfx.FrameInfo;
    st = m_pAllocator->Alloc(req, &m_tResponse);
    if (Failed(st)) {
        PrintSdkError(st, __LINE__);
        return ErrorOf(st);
    }
    m_aSlot.resize(m_tResponse.NumFrameActual);
    for (int i = 0; i < m_tResponse.NumFrameActual; ++i) {
        TSurfSlot& s = m_aSlot[i];
        std::memset(&s, 0, sizeof s);
        s.tSurf.Info = m_tVideoParam.mfx.FrameInfo;
        // System memory stays mapped for the surface's life.
        st = m_pAllocator->Lock(m_tResponse.mids[i], &s.tSurf.Data);
        if (Failed(st)) {
            PrintSdkError(st, __LINE__);
            return ErrorOf(st);
        }
    }
    st = MFXVideoENCODE_Init(m_session, &m_tVideoParam);
    // Partial acceleration still leaves a working encoder, so it is logged but not returned.
    if (st == MFX_WRN_PARTIAL_ACCELERATION) {
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s>[L%d] MFXVideoENCODE_Init fail: %d", port, kFn, __LINE__,
                     static_cast<int>(st));
    } else if (Failed(st)) {
        PrintSdkError(st, __LINE__);
        return ErrorOf(st);
    }
    return 0;
}

int CVxX86Enc::MfxEncClose() {
    static constexpr const char* kFn = "CVxX86Enc::MfxEncClose";
    // Without a session only the allocator object is dropped.
    if (!m_session) {
        m_pAllocator.reset();
        return 0;
    }
    if (m_pAllocator) {
        const mfxStatus st = MFXVideoENCODE_Close(m_session);
        if (st != MFX_ERR_NONE && st != MFX_ERR_NOT_INITIALIZED) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] MFXVideoENCODE_Close fail: %d", PortId(), kFn,
                         __LINE__, static_cast<int>(st));
            // If the encoder cannot be closed, the session, surfaces and allocator are all left in
            // place and this error is returned.
            return VE_ERR_NULL_PORT;
        }
    }
    FreeSurfaces();
    m_pPlugin = nullptr;
    int r = 0;
    // MFXClose runs only in system-memory mode. Either way m_session is cleared, and an MFXClose
    // failure is reported as 99 after cleanup.
    if (m_bSysMem) {
        const mfxStatus st = MFXClose(m_session);
        if (st != MFX_ERR_NONE) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] MFXClose fail: %d", PortId(), kFn, __LINE__,
                         static_cast<int>(st));
            r = 99;
        }
    }
    m_session = nullptr;
    m_pAllocator.reset();
    return r;
}

int CVxX86Enc::MfxBitstreamInit(u32 dwSize) {
    static constexpr const char* kFn = "CVxX86Enc::MfxBitstreamInit";
    if (dwSize == 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] malloc size: %d", PortId(), kFn, __LINE__, 0);
        return 1100;
    }
    // The buffer is reallocated only when absent or of a different size; both paths zero the
    // bitstream, which drops any bytes it held.
    if (!m_pBsBuf || m_tBs.MaxLength != dwSize) {
        m_pBsBuf.reset(new (std::nothrow) u8[dwSize]);
        if (!m_pBsBuf) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] malloc bs fail", PortId(), kFn, __LINE__);
            m_tBs = mfxBitstream{};
            return VE_ERR_NO_MEMORY;
        }
    }
    m_tBs = mfxBitstream{};
    m_tBs.Data = m_pBsBuf.get();
    m_tBs.MaxLength = dwSize;
    return 0;
}

int CVxX86Enc::MfxBitstreamReInit() {
    static constexpr const char* kFn = "CVxX86Enc::MfxBitstreamReInit";
    const u32 len = m_tBs.MaxLength;
    // Doubling needs an existing buffer of at most kMaxBitstream bytes, so the doubled size always
    // fits in u32. Trace from 8,294,400: 16,588,800, then 33,177,600, then 66,355,200, after which
    // the next request is refused. The log prints the size in 2097152-byte units.
    if (!m_pBsBuf || len == 0 || len > kMaxBitstream) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] malloc size: %d*2M", PortId(), kFn, __LINE__,
                     static_cast<int>(len / 2097152));
        return VE_ERR_NULL;
    }
    NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s>[L%d] remalloc size: %d*2M", PortId(), kFn, __LINE__,
                 static_cast<int>(len / 2097152));
    return MfxBitstreamInit(len * 2);
}

int CVxX86Enc::LoadNextFrame(const TVERawFrame& f, mfxFrameSurface1& s) {
    static constexpr const char* kFn = "CVxX86Enc::LoadNextFrame";
    // Only NV12 surfaces are filled, and they must be mapped (Y non-null).
    if (s.Info.FourCC != MFX_FOURCC_NV12) return MFX_ERR_UNSUPPORTED;
    if (!s.Data.Y) return MFX_ERR_NULL_PTR;
    const int w = s.Info.CropW ? s.Info.CropW : s.Info.Width;
    const int h = s.Info.CropH ? s.Info.CropH : s.Info.Height;
    // The SDK splits the pitch into high and low 16-bit halves; PitchHigh 0 with PitchLow 1920
    // gives 1920.
    const int pitch = (static_cast<int>(s.Data.PitchHigh) << 16) | s.Data.PitchLow;
    u8* src[3];
    int stride = 0;
    VeRawPlanes(f, src, &stride);
    // NV12 keeps U and V interleaved in a single plane, so the third destination stays null.
    u8* dst[3] = {s.Data.Y, s.Data.UV, nullptr};
    // Converts from the picture's own format and size into the crop area of the surface, using the
    // surface pitch.
    const int r =
        VideoTypeConvert(stride, f.m_nHeight, f.m_nFrameType, src, f.m_nWidth, VE_FRAME_NV12, dst, pitch, w, h);
    if (r) NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> not support error:%d", PortId(), kFn, r);
    return r;
}

int CVxX86Enc::VideoFrameWrite(const TVERawFrame& f, const TVEEncParam& p) {
    static constexpr const char* kFn = "CVxX86Enc::VideoFrameWrite";
    if (const int r = CheckPicture(f, kFn)) return r;
    const int type = f.m_nFrameType;
    CVxBaseEnc::VideoFrameWrite(f, p);
    std::unique_lock lock(m_cs.Native());
    int err = 0;
    // The first picture, or one with new parameters, rebuilds the codec after any running encode
    // finishes. That rebuild empties the ring, so older queued pictures are lost.
    if (!m_pAllocator || !VeSameParam(p, Applied())) {
        WaitNotRunning(lock);
        err = EncodeInit(type, p);
    }
    // Even when EncodeInit fails, the write goes on if surfaces remain; with none it returns the
    // init error, which may be 0.
    if (m_aSlot.empty()) {
        NexoPrintLog(NEXO_LOG_WARN, kVeTag,
                     "[%d]<%s> no enc surface; type: %d; width: %d; height: %d; len: %d ; err : %d.", PortId(), kFn,
                     type, f.m_nWidth, f.m_nHeight, static_cast<int>(f.m_dwLength), err);
        return err;
    }
    const int n = static_cast<int>(m_aSlot.size());
    TSurfSlot& slot = m_aSlot[m_nWriteIdx];
    // The ring is full when every slot holds a queued picture, or when the next slot is still held
    // by the SDK.
    if (m_nCount >= n || slot.tSurf.Data.Locked) {
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> buf full buf:%d", PortId(), kFn, m_nCount);
        return VE_ERR_QUEUE_FULL;
    }
    slot.tRaw = f;
    slot.tParam = p;
    // The write index advances only after a successful conversion, so a failed picture leaves the
    // slot free for the next one.
    if (int r = LoadNextFrame(f, slot.tSurf)) return r;
    // With 4 slots, index 3 wraps to 0.
    m_nWriteIdx = (m_nWriteIdx + 1) % n;
    ++m_nCount;
    NexoPrintLog(NEXO_LOG_FRAME, kVeTag, "[%d]<%s> write buf:%d,%d,id:%d", PortId(), kFn, m_nWriteIdx, m_nCount,
                 static_cast<int>(f.m_dwFrameNum));
    return 0;
}

int CVxX86Enc::VideoFrameRead() {
    static constexpr const char* kFn = "CVxX86Enc::VideoFrameRead";
    // m_cs is recursive, so this lock is also taken when EncodeFrame already holds it.
    CAutoLock lock(&m_cs);
    if (m_nCount <= 0) {
        NexoPrintLog(NEXO_LOG_FRAME, kVeTag, "[%d]<%s> no buf ", PortId(), kFn);
        return VE_ERR_NO_DATA;
    }
    NexoPrintLog(NEXO_LOG_FRAME, kVeTag, "[%d]<%s> read buf:%d", PortId(), kFn, m_nReadIdx);
    // The slot is recorded for EncodeFrame, which runs it after this returns; the read index
    // itself is not moved here.
    m_nReadSlot = m_nReadIdx;
    TSurfSlot& s = m_aSlot[m_nReadSlot];
    if (s.tSurf.Data.Locked) {
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> buf:%d lockd ", PortId(), kFn, m_nReadSlot);
        return kSurfLocked;
    }
    const int pitch = (static_cast<int>(s.tSurf.Data.PitchHigh) << 16) | s.tSurf.Data.PitchLow;
    // Blends the on-screen display into the surface in place; in interleaved NV12, U starts at UV
    // and V at UV + 1.
    const int r = OsdBlend(pitch, s.tSurf.Info.Height, s.tSurf.Data.Y, OSD_BACK_NV12, s.tSurf.Data.UV,
                           s.tSurf.Data.UV + 1);
    if (r) ReportRunTime(VE_RTINFO_OSD_FAIL, s.tRaw.m_dwFrameNum, r);
    return r;
}

int CVxX86Enc::EncodeFrame() {
    CVxBaseEnc::EncodeFrame();
    std::unique_lock lock(m_cs.Native());
    int r = VideoFrameRead();
    const int n = static_cast<int>(m_aSlot.size());
    // The read slot is still held by the SDK, so a call with no surface lets it finish and release
    // it. The lock is dropped around MfxRun so writers can still queue, while m_bRunning keeps
    // reconfiguration waiting.
    if (r == kSurfLocked) {
        m_bRunning = true;
        lock.unlock();
        r = MfxRun(nullptr);
        lock.lock();
        m_bRunning = false;
        lock.unlock();
        m_cvRelease.notify_all();
        if (r) {
            ReportRunTime(VE_RTINFO_ENCODE_FAIL, 0, r);
            VideoFrameReadAdd(n);
        }
        return r;
    }
    if (r) {
        lock.unlock();
        // No queued picture is a normal empty poll and VideoFrameReadAdd is skipped. Other read
        // errors, such as an OSD failure, still call it.
        if (r != VE_ERR_NO_DATA) VideoFrameReadAdd(n);
        return r;
    }
    TSurfSlot* slot = &m_aSlot[m_nReadSlot];
    // Copied out before the lock is released, because a reconfigure from another thread may clear
    // m_aSlot.
    const TVEEncParam want = slot->tParam;
    const u32 frameNum = slot->tRaw.m_dwFrameNum;
    // A picture queued with new parameters goes out with the current ones
    // first; the codec takes the new ones for the pictures after it.
    if (!VeSameParam(want, Applied())) {
        m_bRunning = true;
        lock.unlock();
        if (int e = MfxRun(slot)) ReportRunTime(VE_RTINFO_ENCODE_FAIL, frameNum, e);
        lock.lock();
        m_bRunning = false;
        m_cvRelease.notify_all();
        r = EncodeInit(slot->tRaw.m_nFrameType, want);
        if (r) ReportRunTime(VE_RTINFO_ENCODE_FAIL, frameNum, r);
        // The reset freed the surfaces and the picture with them.
        if (r || m_aSlot.empty() || m_nCount == 0) return r;
        VideoFrameReadAdd(static_cast<int>(m_aSlot.size()));
        return 0;
    }
    m_bRunning = true;
    lock.unlock();
    r = MfxRun(slot);
    if (r) ReportRunTime(VE_RTINFO_ENCODE_FAIL, frameNum, r);
    lock.lock();
    m_bRunning = false;
    VideoFrameReadAdd(n);
    lock.unlock();
    m_cvRelease.notify_all();
    return r;
}

int CVxX86Enc::MfxRun(TSurfSlot* pSlot) {
    static constexpr const char* kFn = "CVxX86Enc::MfxRun";
    const u32 port = PortId();
    if (!pSlot) NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> enc surface all loacked\n", port, kFn);
    mfxEncodeCtrl ctrl{};
    mfxEncodeCtrl* pCtrl = nullptr;
    // exchange consumes the key-frame request atomically, so one request forces exactly one IDR.
    if (m_bKeyFrame.exchange(false)) {
        ctrl.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_REF;
        pCtrl = &ctrl;
        NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s>VXVE_ForceKeyFrame %d\n", port, kFn, 1);
    }
    mfxStatus st = MFX_ERR_NONE;
    for (;;) {
        mfxSyncPoint sync = nullptr;
        NexoPrintLog(NEXO_LOG_FRAME, kVeTag, "[%d]<%s> MFXVideoENCODE_EncodeFrameAsync:%d", port, kFn,
                     pSlot ? static_cast<int>(pSlot->tRaw.m_dwFrameNum) : -1);
        st = MFXVideoENCODE_EncodeFrameAsync(m_session, pCtrl, pSlot ? &pSlot->tSurf : nullptr, &m_tBs, &sync);
        // MORE_BITSTREAM is treated as success; the bytes already in m_tBs are used.
        if (st == MFX_ERR_MORE_BITSTREAM) st = MFX_ERR_NONE;
        // A warning without a sync point means the picture was not accepted; it is resubmitted,
        // with a 1 ms pause only when the device is busy.
        if (st > 0 && !sync && !MfxBindingError(st)) {
            if (st == MFX_WRN_DEVICE_BUSY) {
                NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> enc device busy :%d", port, kFn, static_cast<int>(st));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            continue;
        }
        if (sync) {
            // Waits up to 250000 ms for the encode to finish; the result of that wait becomes the
            // final status.
            st = MFXVideoCORE_SyncOperation(m_session, sync, 250000);
            break;
        }
        // The output buffer is too small: it is doubled and the same picture is resubmitted, until
        // MfxBitstreamReInit refuses.
        if (st == MFX_ERR_NOT_ENOUGH_BUFFER) {
            if (int r = MfxBitstreamReInit()) return r;
            continue;
        }
        break;
    }
    // No bytes produced counts as a failure. If the mapped code is 0 (status NONE), VE_ERR_ENCODE
    // is returned instead.
    if (m_tBs.DataLength == 0) {
        const int err = ErrorOf(st);
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> enc fail :%d(%d)", port, kFn, static_cast<int>(st), err);
        // After a lost or failed device the whole session is rebuilt with the applied parameters.
        // This takes the lock, which is not held while MfxRun runs.
        if (st == MFX_ERR_DEVICE_LOST || st == MFX_ERR_DEVICE_FAILED) {
            std::unique_lock lock(m_cs.Native());
            MfxEncClose();
            const TVEEncParam applied = Applied();
            EncodeInit(VE_FRAME_I420, applied);
        }
        return err ? err : VE_ERR_ENCODE;
    }
    if (m_pfnCallback && pSlot) {
        const TVEEncParam applied = Applied();
        TVEEncFrame out{};
        out.m_dwPort = port;
        out.m_dwFrameKind = (m_tBs.FrameType & MFX_FRAMETYPE_I)   ? VE_KIND_KEY
                            : (m_tBs.FrameType & MFX_FRAMETYPE_B) ? VE_KIND_OTHER
                            : (m_tBs.FrameType & MFX_FRAMETYPE_P) ? VE_KIND_P
                                                                  : VE_KIND_OTHER;
        out.m_dwCodec = applied.m_nMediaType == VE_MEDIA_H265 ? VE_CODEC_H265 : VE_CODEC_H264;
        out.m_wWidth = static_cast<u16>(applied.m_nWidth);
        out.m_wHeight = static_cast<u16>(applied.m_nHeight);
        out.m_qwTimeStamp = pSlot->tRaw.m_dwTimeStamp;
        out.m_qwCaptureTime = pSlot->tRaw.m_qwCaptureTime;
        // Points into m_tBs, so the callback must copy the data before returning; the buffer is
        // reused below.
        out.m_pData = m_tBs.Data + m_tBs.DataOffset;
        out.m_dwCapacity = m_tBs.MaxLength;
        out.m_dwLength = m_tBs.DataLength;
        NexoPrintLog(NEXO_LOG_FRAME, kVeTag, "[%d]<%s>Enc chl:%d, key:%d,type:%d, %d*%d,time:%llu,%llu,len:%d,size:%d",
                     port, kFn, port, out.m_dwFrameKind, out.m_dwCodec, out.m_wWidth, out.m_wHeight,
                     static_cast<unsigned long long>(out.m_qwTimeStamp),
                     static_cast<unsigned long long>(out.m_qwCaptureTime), static_cast<int>(out.m_dwLength),
                     static_cast<int>(out.m_dwCapacity));
        m_pfnCallback(&out, m_pContext);
    }
    // Emptying the bitstream makes the next encode write from the start; output from a drain call
    // (no slot) is discarded here.
    m_tBs.DataLength = 0;
    m_tBs.DataOffset = 0;
    return 0;
}
