// The software back end over the video codec library's decoder.
#include "vxsoftcodec.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "vdfrc.h"
#include "vdlog.h"
#include "vxmedia/mediatype.h"

namespace {

// Sequence numbers skip this value: when m_dwSequence reaches it, it wraps to 1. A live table
// entry therefore never carries the empty marker, and a sequence number is never 0 once it has
// been incremented.
constexpr u32 kFree = 0xFFFFFFFF;
// VideoDecodeProcess tests these kind bits. GetOutputFrame builds a frame whose kind is only
// kKindEnd so that the decoder gives up the pictures it still holds.
constexpr u8 kKindFlushDelayed = 0x20, kKindNoPending = 0x40, kKindEnd = 0x80;
// DecodeInit returns this when DecoderType has no decoder type for the frame's media type.
constexpr int kErrMediaType = 1001;

// Rounds up to a multiple of 16: 100 becomes 112 and 112 stays 112. The result is cut to 32 bits.
u32 Align16(u64 v) { return static_cast<u32>((v + 15) & ~u64{15}); }

// A size of zero is asked for as 16 bytes, so std::aligned_alloc always gets a non-zero size that
// is a multiple of its alignment. A failed allocation leaves the returned buffer empty, and
// callers test for that.
VDAlignedBuf AllocAligned(u32 dwSize) {
    return VDAlignedBuf(static_cast<u8*>(std::aligned_alloc(16, Align16(dwSize ? dwSize : 16))));
}

// sysconf answers -1 on error. Any non-positive answer counts as one processor, which makes
// DecodeInit turn the decoder's multithreading off.
int Processors() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// Decoder codes meaning exhausted memory, inclusive ranges.
struct TNoMemRange {
    u32 dwMediaType;  // 0: any media type
    // Both bounds are inclusive and are compared as unsigned values.
    u32 dwFirst, dwLast;
};
// ClassifyError scans every entry. An entry whose media type is 0 matches every stream, and the
// others match only their own media type.
constexpr TNoMemRange kNoMem[] = {
    {0, 0xA0400016, 0xA0400018},
    {MEDIA_TYPE_MPEG4, 0xA2C00007, 0xA2C0000E},
    {MEDIA_TYPE_MPEG4, 0xA2C00026, 0xA2C00027},
    {MEDIA_TYPE_H264, 0xA1C0000C, 0xA1C00014},
    {MEDIA_TYPE_H264, 0xA1C0004A, 0xA1C00056},
    {MEDIA_TYPE_H264, 0xA1C0005D, 0xA1C0005E},
    {MEDIA_TYPE_SVAC, 0xA542000C, 0xA5420014},
    {MEDIA_TYPE_SVAC, 0xA542004B, 0xA542004C},
    {MEDIA_TYPE_SVAC, 0xA542004F, 0xA5420056},
    {MEDIA_TYPE_SVAC, 0xA542005D, 0xA542005E},
    {MEDIA_TYPE_SVAC, 0xA542007B, 0xA542007B},
    {MEDIA_TYPE_H265, 0xA4800004, 0xA4800004},
    {MEDIA_TYPE_H265, 0xA480002B, 0xA480002D},
    {MEDIA_TYPE_H265, 0xA480002F, 0xA4800030},
    {MEDIA_TYPE_H265, 0xA4800052, 0xA4800052},
    {MEDIA_TYPE_H265, 0xA480005B, 0xA480005B},
};

}  // namespace

// Kind 0 marks this software back end; the Media SDK back end sets 1.
CVxSoftCodec::CVxSoftCodec() { m_nKind = 0; }

// The decoder is closed only if one was opened.
CVxSoftCodec::~CVxSoftCodec() {
    if (m_hDecoder) VideoUnitDecoderClose(m_hDecoder);
    m_hDecoder = nullptr;
}

// H.263 and H.263+ share one decoder type. The -1 for any other media type makes DecodeInit fail
// with kErrMediaType.
int CVxSoftCodec::DecoderType(u32 dwMediaType) {
    switch (dwMediaType) {
    case MEDIA_TYPE_MJPEG: return VXDEC_TYPE_MJPEG;
    case MEDIA_TYPE_H261: return VXDEC_TYPE_H261;
    case MEDIA_TYPE_H262: return VXDEC_TYPE_MPEG2;
    case MEDIA_TYPE_H263:
    case MEDIA_TYPE_H263PLUS: return VXDEC_TYPE_H263;
    case MEDIA_TYPE_MPEG2: return VXDEC_TYPE_MPEG2_PS;
    case MEDIA_TYPE_MPEG4: return VXDEC_TYPE_MPEG4;
    case MEDIA_TYPE_H264: return VXDEC_TYPE_H264;
    case MEDIA_TYPE_SVAC: return VXDEC_TYPE_SVAC;
    case MEDIA_TYPE_H265: return VXDEC_TYPE_H265;
    default: return -1;
    }
}

// The code is cast to u32 so that negative values compare as large unsigned numbers against the
// table. For example, 0xA1C0000C with H.264 becomes VD_ERR_NOMEM, while the same code on an MPEG-4
// stream is returned unchanged.
int CVxSoftCodec::ClassifyError(int nCode, u32 dwMediaType) {
    const u32 c = static_cast<u32>(nCode);
    for (const TNoMemRange& r : kNoMem)
        if ((r.dwMediaType == 0 || r.dwMediaType == dwMediaType) && c >= r.dwFirst && c <= r.dwLast)
            return VD_ERR_NOMEM;
    return nCode;
}

// Worked values: 1920x1080 gives 3110400 bytes, already a multiple of 16, so the result is
// 3110400. 352x288 gives 152064 bytes, which is below the floor, so the result is 622080.
u32 CVxSoftCodec::OutBufSizeFor(u32 dwWidth, u32 dwHeight) {
    // What the decoder writes with the strides it is opened with.
    const u64 need = VDI420Bytes(dwWidth, dwHeight);
    const u32 size = Align16(need);
    return size < kOutBufFloor ? kOutBufFloor : size;
}

// The default entries carry the empty sequence marker, so no decoder output can match a stale
// identity. The counter restarts at 0, so the next frame gets sequence 1.
void CVxSoftCodec::ResetTable() {
    for (TVDFrameIdentity& e : m_atInfo) e = TVDFrameIdentity{};
    m_dwInfoIndex = 0;
    m_dwSequence = 0;
}

// Runs from DecodeInit after the old decoder is closed. It keeps one output buffer sized for the
// current picture and shared by every decoded picture.
int CVxSoftCodec::SizeOutBuf(u32 dwWidth, u32 dwHeight) {
    static constexpr const char* kFn = "DecodeInit";
    const u32 want = OutBufSizeFor(dwWidth, dwHeight);
    const u64 need = VDI420Bytes(dwWidth, dwHeight);
    // Kept unless too small, or larger than both the need and the floor.
    if (m_lpOut && (m_dwOutSize < want || (m_dwOutSize > need && m_dwOutSize > kOutBufFloor && m_dwOutSize != want))) {
        // The conversion buffers go with the output buffer: m_pFrcOut is sized from m_dwOutSize
        // and must be reallocated to match the new size.
        m_lpOut.reset();
        m_pFrcOut.reset();
        m_pMVector.reset();
        m_dwOutSize = m_dwMVectorSize = 0;
    }
    // A buffer that was kept is reused as is; nothing below runs.
    if (m_lpOut) return 0;
    m_lpOut = AllocAligned(want);
    if (!m_lpOut) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> fail m_lpOut: %d", m_nPort, kFn, static_cast<int>(want));
        return VD_ERR_NOMEM;
    }
    m_dwOutSize = want;
    // The record kept by a read of type 2 points into the freed buffer. Clearing the slot index
    // makes a later type-0 read report no picture instead of copying from it.
    m_nKeptSlot = -1;
    return 0;
}

int CVxSoftCodec::DecodeInit(const tagRawData& frame) {
    const u32 w = VDWidth(frame), h = VDHeight(frame), mt = frame.m_dwMediaType;
    // Without a type-5 parameter the thread settings are ignored. With one, the decoder is
    // reopened whenever the requested settings differ from those it was opened with.
    const bool threadsSame =
        !m_bParam5Given || (m_dwMultiThread == m_dwOpenMultiThread && m_dwThreadCount == m_dwOpenThreadCount);
    // 1. the open decoder fits
    if (m_hDecoder && w == m_dwWidth && h == m_dwHeight && mt == m_dwMediaType && threadsSame) return 0;
    // 2.
    ResetTable();
    // The size is stored before the open can fail, so a failed open leaves the new size behind
    // with no decoder. Step 1 then cannot match, because m_hDecoder is null.
    m_dwWidth = w;
    m_dwHeight = h;
    if (m_hDecoder) {
        VideoUnitDecoderClose(m_hDecoder);
        m_hDecoder = nullptr;
    }
    // 3.
    if (int r = TestMalloc(8, VD_ERR_NOMEM)) return r;
    // 4.
    if (int r = SizeOutBuf(w, h)) return r;
    // 5.
    m_dwMediaType = mt;
    const int type = DecoderType(mt);
    if (type < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d](CVxVideoCodec::SetParam) error: nMediaType:%d 错误===================",
                     m_nPort, static_cast<int>(mt));
        return kErrMediaType;
    }
    // 6. threads: H.264, H.265 and SVAC decode on several
    TVxDecParam p{};
    p.u32DecType = static_cast<u32>(type);
    p.l32DecPacketMode = 0;
    // The output width, maximum width and luma stride all equal the frame width. The chroma stride
    // is half of it, truncated for odd widths.
    p.l32DecMaxWidth = p.l32OutWidth = p.l32OutYStride = static_cast<i32>(w);
    p.l32DecMaxHeight = p.l32OutHeight = static_cast<i32>(h);
    p.l32OutYUVType = 420;
    p.l32OutIsInterlace = 1;
    p.l32OutUVStride = static_cast<i32>(w / 2);
    p.l32ImageQuality = 1;
    TVxDecThreadExt ext{};
    u32 threads = 1;
    // Defaults: multithreading is on unless only one processor is online, with 4 threads for SVAC
    // and 2 for H.264 and H.265. A type-5 parameter overrides both values and records them as the
    // open setting that threadsSame compares against. Example: H.264 on eight processors with no
    // parameter uses 2 threads.
    if (mt == MEDIA_TYPE_H264 || mt == MEDIA_TYPE_H265 || mt == MEDIA_TYPE_SVAC) {
        ext.dwTag = VXDEC_EXT_THREAD;
        ext.dwMultiThread = Processors() == 1 ? 0 : 1;
        ext.dwThreadCount = mt == MEDIA_TYPE_SVAC ? 4 : 2;
        if (m_bParam5Given) {
            ext.dwMultiThread = m_dwMultiThread;
            ext.dwThreadCount = m_dwThreadCount;
            m_dwOpenMultiThread = m_dwMultiThread;
            m_dwOpenThreadCount = m_dwThreadCount;
        }
        p.pExt = &ext;
        // The thread count is computed only for the log line below.
        threads = ext.dwMultiThread ? ext.dwThreadCount : 1;
    } else if (m_bParam5Given) {
        m_dwOpenMultiThread = m_dwMultiThread;
        m_dwOpenThreadCount = m_dwThreadCount;
    }
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]soft decode %d,using %d threads.", m_nPort, type,
                 static_cast<int>(threads));
    // 7.
    HVXCODEC h0 = nullptr;
    // The handle is kept only when the library reports success and returns a non-null handle.
    int r = VideoUnitDecoderOpen(&h0, &p, nullptr);
    if (r == 0 && h0) {
        m_hDecoder = h0;
        // A new decoder has no pending picture and both slots are released. m_bVppReinit makes the
        // next conversion step restart instead of interpolating across the reopen.
        m_bPending = 0;
        m_apSlot.Release(0);
        m_apSlot.Release(1);
        m_bVppReinit = 1;
        return 0;
    }
    // A library that answers success without a handle gave no decoder.
    if (r == 0) r = VD_ERR_CODEC_NOMEM;
    // The error text is asked of h0, which may be null here. The limit of 255 leaves room for the
    // terminator in the zeroed 256-byte buffer.
    char text[256] = {};
    VideoUnitDecoderAnalyzeErrorCode(h0, r, 255, text);
    NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VideoUnitDecoderOpen failed, retno=0x%lx err info is %s", m_nPort,
                 static_cast<unsigned long>(static_cast<u32>(r)), text);
    NexoPrintLog(NEXO_LOG_ERROR, kVdTag,
                 "[%d]u32DecType =%lu, l32DecPacketMode=%ld, l32DecMaxWidth=%ld, l32DecMaxHeight=%ld", m_nPort,
                 static_cast<unsigned long>(p.u32DecType), static_cast<long>(p.l32DecPacketMode),
                 static_cast<long>(p.l32DecMaxWidth), static_cast<long>(p.l32DecMaxHeight));
    NexoPrintLog(NEXO_LOG_ERROR, kVdTag,
                 "[%d]l32OutYUVType=%ld, l32OutIsInterlace=%ld, l32OutWidth=%ld ,l32OutHeight=%ld, "
                 "l32OutYStride=%ld,l32OutUVStride=%ld,l32ImageQuality=%ld",
                 m_nPort, static_cast<long>(p.l32OutYUVType), static_cast<long>(p.l32OutIsInterlace),
                 static_cast<long>(p.l32OutWidth), static_cast<long>(p.l32OutHeight),
                 static_cast<long>(p.l32OutYStride), static_cast<long>(p.l32OutUVStride),
                 static_cast<long>(p.l32ImageQuality));
    // Codes that the table lists as exhausted memory come back as VD_ERR_NOMEM; all other codes
    // are returned unchanged.
    return ClassifyError(r, m_dwMediaType);
}

// ------------------------------------------------------------------ slots


// ------------------------------------------------------------------ decode

void CVxSoftCodec::LogProcessFailure(const char* szWhat, int nCode, const TVxDecInput& in) {
    // The description of the code comes from the open decoder. The buffer is sized and limited the
    // same way as in DecodeInit.
    char text[256] = {};
    VideoUnitDecoderAnalyzeErrorCode(m_hDecoder, nCode, 255, text);
    NexoPrintLog(NEXO_LOG_ERROR, kVdTag,
                 "[%d]VideoUnitDecoderProcess %s, errno=0x%lx, error is %s,  strm=%p, len=%lu, outbuf=%p", m_nPort,
                 szWhat, static_cast<unsigned long>(static_cast<u32>(nCode)), text,
                 static_cast<const void*>(in.pStream), static_cast<unsigned long>(in.dwStreamLen),
                 static_cast<void*>(in.pOut));
}

int CVxSoftCodec::VideoDecodeProcess(tagRawData* pFrame, u32 dwOutFlags) {
    static constexpr const char* kFn = "VideoDecodeProcess";
    CMfxDecFrequency meter("CVxSoftCodec::VideoDecodeProcess", m_nPort, __LINE__, 0, 20, 0);
    if (!pFrame) return VD_ERR_NULL;
    // 1.-5. slots, flush mode, open, alignment, a picture still waiting
    bool flush = false;
    int gate = 0;
    if (!VDFrameGate(*pFrame, m_apSlot, m_lpOut, m_bPending, m_nPort, "softcodec",
                     [&] { return DecodeInit(*pFrame); }, &flush, &gate))
        return gate;
    const u8 kind = VDKind(*pFrame);
    // m_dwReserved counts the bytes that precede the payload. The stream length below subtracts
    // them from the data length.
    const u32 offset = pFrame->m_dwReserved;
    // 6. the input
    TVxDecInput in{};
    TVxDecOutput out{};
    // A flush gives the decoder no stream, only the flush flag.
    if (flush) {
        in.byFlush = 1;
    } else {
        in.pStream = VDPayload(*pFrame);
        in.dwStreamLen = pFrame->m_dwDataLen - offset;
    }
    // Of the caller's flags, only the no-show bit reaches the decoder.
    in.dwFlags = dwOutFlags & VXDEC_IN_NO_SHOW;
    // Every picture is written into this one buffer, so a picture in a slot stays valid only until
    // the next decode call overwrites it.
    in.pOut = m_lpOut.get();
    const bool frc = (m_dwVppFlags & VD_MODU_FRC) != 0;
    if (frc) {
        // Six bytes per 16x16 block, with partial blocks counted in full. For 1920x1080 that is 68
        // rows by 120 columns, times 6, giving 48960 bytes.
        const u32 mv = ((m_dwHeight + 15) / 16) * ((m_dwWidth + 15) / 16) * 6;
        // The vector buffer is replaced only when it is too small. A new buffer is filled with the
        // byte value 1.
        if (m_pMVector && m_dwMVectorSize < mv) m_pMVector.reset();
        if (!m_pMVector) {
            m_pMVector = AllocAligned(mv);
            m_dwMVectorSize = m_pMVector ? mv : 0;
            if (m_pMVector) std::memset(m_pMVector.get(), 1, mv);
        }
        // Allocated once per output buffer. SizeOutBuf releases it whenever m_lpOut is replaced,
        // so its size always equals m_dwOutSize.
        if (!m_pFrcOut) {
            m_pFrcOut = AllocAligned(m_dwOutSize);
            if (m_pFrcOut) std::memset(m_pFrcOut.get(), 1, m_dwOutSize);
        }
        // If either allocation fails, the frame is not decoded. A buffer that was allocated stays
        // for the next call.
        if (!m_pMVector || !m_pFrcOut) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> fail  m_pMVector: %d; m_pFrcOut: %d", m_nPort, kFn,
                         static_cast<int>(mv), static_cast<int>(m_dwOutSize));
            return VD_ERR_NOMEM;
        }
        in.byMVRequest = 1;
        in.pMVector = m_pMVector.get();
    }
    // A gap in the frames restarts the conversion at the picture after it.
    const bool afterGap = !flush && pFrame->m_dwFrameId != m_dwLastInputId + 1;
    if (!flush) m_dwLastInputId = pFrame->m_dwFrameId;
    // 7. the sequence number and the frame's identity
    if (++m_dwSequence == kFree) m_dwSequence = 1;
    in.vInResParam = m_dwSequence;
    const u32 infoIndex = m_dwInfoIndex;
    // The table is a ring of kInfoEntries entries. An entry is overwritten kInfoEntries frames
    // later, so a picture that the decoder holds back longer than that can no longer be matched
    // and is dropped below.
    TVDFrameIdentity& e = m_atInfo[infoIndex];
    e.dwFrameId = pFrame->m_dwFrameId;
    e.dwTimeStamp = pFrame->m_dwTimeStamp;
    e.qwRawTimeStamp = pFrame->m_qwRawTimeStamp;
    e.dwFrameRate = VDFrameRate(*pFrame);
    e.dwSequence = m_dwSequence;
    e.wFlags = kind;
    e.bAfterGap = afterGap;
    if (++m_dwInfoIndex >= kInfoEntries) m_dwInfoIndex = 0;
    // 8.
    int r = VideoUnitDecoderProcess(m_hDecoder, &in, &out);
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag,
                 "[%d]softcodec:%p,proc a frame,tDecInput.vInResParam:%u,frame info index:%u,ret:%d,frame "
                 "id:%d,timestamp:%u,raw timestamp:%llu",
                 m_nPort, static_cast<void*>(this), in.vInResParam, infoIndex, r,
                 static_cast<int>(pFrame->m_dwFrameId), pFrame->m_dwTimeStamp,
                 static_cast<unsigned long long>(pFrame->m_qwRawTimeStamp));
    // 9. no picture, or a failure
    if (r == VXDEC_NO_OUT) {
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]VideoUnitDecoderProcess VIDEO_NO_OUT", m_nPort);
        if (!(kind & kKindFlushDelayed)) return flush ? VD_ERR_NO_PICTURE : 0;
        in.pStream = nullptr;
        in.dwStreamLen = 0;
        in.byFlush = 1;
        r = VideoUnitDecoderProcess(m_hDecoder, &in, &out);
        // Nothing delayed either: no picture, as without the flush.
        if (r == VXDEC_NO_OUT) return flush ? VD_ERR_NO_PICTURE : 0;
        if (r != 0) {
            LogProcessFailure("flush failed", r, in);
            return ClassifyError(r, m_dwMediaType);
        }
    } else if (r != 0) {
        LogProcessFailure("failed", r, in);
        return flush ? VD_ERR_NO_PICTURE : ClassifyError(r, m_dwMediaType);
    }
    // 10. a slot for the picture
    const int s = m_apSlot.FreeSlot();
    if (s < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "{%d}<%s> no frame info index", m_nPort, kFn);
        return VD_ERR_NOT_TAKEN;
    }
    // 11. the picture with its frame's identity
    __tVXFrameInfo& pic = *m_apSlot[s];
    pic = __tVXFrameInfo{};
    pic.m_pData = m_lpOut.get();
    // The length is computed from the size the decoder reports, not from the input frame.
    pic.m_dwLength = static_cast<u32>(VDI420Bytes(out.dwWidth, out.dwHeight));
    pic.m_dwKind = VXFRAME_KIND_MEMORY;
    bool foundAfterGap = false;
    // The decoder returns the sequence number given with the frame this picture came from. A
    // linear search over the ring finds that frame's identity, so reordered pictures keep their
    // own id and stamps.
    if (out.vOutResParam != 0) {
        const TVDFrameIdentity* found = nullptr;
        u32 at = 0;
        for (u32 i = 0; i < kInfoEntries && !found; ++i)
            if (m_atInfo[i].dwSequence == out.vOutResParam) found = &m_atInfo[at = i];
        if (!found) {
            // The slot is released and the call reports success with no picture, so nothing is
            // marked pending.
            m_apSlot.Release(s);  // its frame is no longer known: dropped
            return 0;
        }
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag,
                     "found frame info index:%d,timestamp:%lu,raw timestamp:%llu,tDecOutput.vOutResParam:%u,frame "
                     "id:%d,",
                     static_cast<int>(at), static_cast<unsigned long>(found->dwTimeStamp),
                     static_cast<unsigned long long>(found->qwRawTimeStamp), out.vOutResParam,
                     static_cast<int>(found->dwFrameId));
        pic.m_dwFrameId = found->dwFrameId;
        pic.m_qwNetTimeStamp = found->dwTimeStamp;
        pic.m_qwMediaTimeStamp = found->qwRawTimeStamp;
        pic.video.m_wFrameRate = static_cast<u16>(found->dwFrameRate);
        pic.video.m_wFrameFlags = found->wFlags;
        foundAfterGap = found->bAfterGap;
    } else {
        pic.m_dwFrameId = pFrame->m_dwFrameId;
        pic.m_qwNetTimeStamp = pFrame->m_dwTimeStamp;
        pic.m_qwMediaTimeStamp = pFrame->m_qwRawTimeStamp;
        pic.video.m_wFrameRate = VDFrameRate(*pFrame);
        pic.video.m_wFrameFlags = kind;
    }
    pic.m_dwFrameType = 112;  // I420
    pic.video.m_wWidth = static_cast<u16>(out.dwWidth);
    pic.video.m_wHeight = static_cast<u16>(out.dwHeight);
    // 12. the interpolated picture before it
    if (frc) {
        // The conversion restarts at the displayed picture's own gap flag when its identity was
        // found, and otherwise at the input frame's flag.
        if (out.vOutResParam != 0 ? foundAfterGap : afterGap) m_bVppReinit = 1;
        // A conversion failure returns its code without marking the picture pending.
        if (int fr = FrcStep(pic, VDFrameRate(*pFrame))) return fr;
    }
    // 13.
    if (!(kind & kKindNoPending)) m_bPending = 1;
    // 14.
    return flush && out.byEndOfOutput == 1 ? VD_ERR_NO_PICTURE : 0;
}

int CVxSoftCodec::FrcStep(__tVXFrameInfo& decoded, u32 dwInputRate) {
    static constexpr const char* kFn = "VideoDecodeProcess";
    // Read before it is cleared below: a restart step feeds the conversion but yields no
    // interpolated picture.
    const int reset = m_bVppReinit;
    const u32 w = decoded.video.m_wWidth, h = decoded.video.m_wHeight;
    // The planes lie back to back in m_pFrcOut. For 1920x1080, the U plane starts at 2073600 with
    // stride 960, and the V plane starts at 2073600 + 960 × 540 = 2592000.
    const u32 chromaRows = (h + 1) / 2;
    u8* y = m_pFrcOut.get();
    // The conversion follows the pictures' own continuity count: ids come
    // out of a decoder with B-frames in display order, not one by one.
    __tVXFrameInfo seen = decoded;
    seen.m_dwFrameId = ++m_dwFrcSeq;
    const int r = VP_Frc_Process(static_cast<u32>(m_nPort), &seen, y, static_cast<i32>(w), y + w * h,
                                 static_cast<i32>(w / 2), y + w * h + (w / 2) * chromaRows, static_cast<i32>(w / 2),
                                 m_pMVector.get(), reset);
    // The stamps are updated even when the step fails or restarts, so the next halfway stamp is
    // measured from this picture.
    const u64 prevMedia = m_qwFrcPrevMediaTs, prevNet = m_qwFrcPrevNetTs;
    m_qwFrcPrevMediaTs = decoded.m_qwMediaTimeStamp;
    m_qwFrcPrevNetTs = decoded.m_qwNetTimeStamp;
    m_bVppReinit = 0;
    // On failure or restart, only the decoded picture is handed out.
    if (r != 0 || reset) return 0;
    const int s2 = m_apSlot.FreeSlot();
    // With no slot for the interpolated picture, the decoded picture's slot is released too, so
    // neither picture is handed out.
    if (s2 < 0) {
        for (int i = 0; i < 2; ++i)
            if (m_apSlot[i].get() == &decoded) m_apSlot.Release(i);
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "{%d}<%s> no frc frame info index", m_nPort, kFn);
        return VD_ERR_NOT_TAKEN;
    }
    // Ids are doubled so that the interpolated picture fits before its source: id 10 becomes 20,
    // and the interpolated picture gets 19.
    decoded.m_dwFrameId *= 2;
    // The picture halfway between its neighbours is shown halfway between
    // them; stamps that do not move forwards fall back to one input interval.
    const u64 back = dwInputRate ? 1000 / dwInputRate : 20;
    const auto halfway = [back](u64 prev, u64 cur) { return cur > prev ? prev + (cur - prev) / 2 : cur - back; };
    __tVXFrameInfo& mid = *m_apSlot[s2];
    mid = __tVXFrameInfo{};
    // The interpolated picture points at m_pFrcOut, which the next conversion step overwrites.
    mid.m_pData = m_pFrcOut.get();
    mid.m_dwLength = decoded.m_dwLength;
    mid.m_dwKind = VXFRAME_KIND_MEMORY;
    mid.m_dwFrameId = decoded.m_dwFrameId - 1;
    mid.m_qwNetTimeStamp = halfway(prevNet, decoded.m_qwNetTimeStamp);
    mid.m_qwMediaTimeStamp = halfway(prevMedia, decoded.m_qwMediaTimeStamp);
    mid.m_dwFrameType = 112;
    mid.video.m_wFrameRate = decoded.video.m_wFrameRate;
    mid.video.m_wWidth = decoded.video.m_wWidth;
    mid.video.m_wHeight = decoded.video.m_wHeight;
    return 0;
}

// ------------------------------------------------------------------ output

int CVxSoftCodec::GetOutputFrame(int nReadType, __tVXFrameInfo* pOut) {
    if (!pOut) return VD_ERR_NULL;
    // Types 1 and 4 take the same path as a plain take; only 0, 2 and 3 have their own handling.
    if (nReadType < 0 || nReadType > 4) return VD_ERR_PARAM;
    // Type 0: the picture last peeked, copied into the caller's buffer.
    if (nReadType == 0) {
        // The picture as it was peeked: the take after the showing frees
        // its slot, which drops the identity but leaves the bytes.
        if (m_nKeptSlot < 0) return VD_ERR_NO_PICTURE;
        const __tVXFrameInfo& k = m_tKept;
        if (!k.m_pData || !k.m_dwLength) return VD_ERR_NO_PICTURE;
        if (!pOut->m_pData) return VD_ERR_NULL;
        // The caller's capacity comes in the length field.
        if (!CopyIfFits(k.m_dwLength, pOut->m_pData, pOut->m_dwLength, k.m_pData)) return VD_ERR_PARAM;
        // The record is cleared field by field, but the caller's data pointer must survive the
        // reset.
        u8* const data = pOut->m_pData;
        *pOut = __tVXFrameInfo{};
        pOut->m_pData = data;
        pOut->m_dwLength = k.m_dwLength;
        pOut->m_dwKind = VXFRAME_KIND_MEMORY;
        pOut->m_dwFrameId = k.m_dwFrameId;
        pOut->m_qwNetTimeStamp = k.m_qwNetTimeStamp;
        pOut->m_qwMediaTimeStamp = k.m_qwMediaTimeStamp;
        pOut->m_dwFrameType = 112;
        pOut->video.m_wFrameRate = k.video.m_wFrameRate;
        pOut->video.m_wWidth = k.video.m_wWidth;
        pOut->video.m_wHeight = k.video.m_wHeight;
        return 0;
    }
    const bool allocated = m_apSlot.Allocated();
    const int s = m_apSlot.Occupied(false);
    // A picture is handed out only while m_bPending is set. Pictures decoded with the no-pending
    // kind bit stay hidden until another picture sets the flag.
    if (s >= 0 && m_bPending) {
        *pOut = *m_apSlot[s];
        // Type 2 copies the record and leaves the slot occupied. The slot index and a copy of the
        // record are kept for a later type-0 copy.
        if (nReadType == 2) {
            m_nKeptSlot = s;
            m_tKept = *pOut;
            NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]softcodec,not remove a frame", m_nPort);
            return 0;
        }
        m_apSlot.Release(s);
        // Type 3 empties both slots, so a second picture still waiting, such as an interpolated
        // one, is discarded.
        if (nReadType == 3) {
            m_apSlot.Release(0);
            m_apSlot.Release(1);
        }
        // The pending flag drops only once both slots are free, so a second picture can still be
        // taken.
        if (m_apSlot.BothFree()) m_bPending = 0;
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]softcodec ,remove a decoded frame: %d", m_nPort,
                     static_cast<int>(pOut->m_dwFrameId));
        return 0;
    }
    if (nReadType != 3) {
        // With no occupied slot, the caller's record is cleared. The result is VD_ERR_NOMEM if the
        // slots were never allocated, and VD_ERR_NO_PICTURE otherwise.
        if (s < 0) {
            *pOut = __tVXFrameInfo{};
            NexoPrintLog(NEXO_LOG_INFO, kVdTag, "[%d] can not get a dec frame type: %d", m_nPort, nReadType);
            return allocated ? VD_ERR_NO_PICTURE : VD_ERR_NOMEM;
        }
        // An occupied slot that is not pending leaves the caller's record untouched.
        return VD_ERR_NO_PICTURE;
    }
    // Type 3 with nothing taken: the decoder gives up its delayed pictures.
    tagRawData f{};
    VDKind(f) = kKindEnd;
    f.video.m_wWidth = static_cast<u16>(m_dwWidth);
    f.video.m_wHeight = static_cast<u16>(m_dwHeight);
    f.m_dwMediaType = m_dwMediaType;
    NexoPrintLog(NEXO_LOG_DEBUG, kVdTag,
                 "[%d]clean up the codec for new stream,Width:%d,Height;%d,Key:%d,MediaType:%d", m_nPort,
                 static_cast<int>(m_dwWidth), static_cast<int>(m_dwHeight), static_cast<int>(VDKind(f)),
                 static_cast<int>(m_dwMediaType));
    const int r = VideoDecodeProcess(&f, 0);
    if (m_bPending)
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "softcodec:%p,remove a decoded frame\n", static_cast<void*>(this));
    // Whatever picture the flush left is handed out and its slot freed. The flush's own result is
    // returned even when a picture came back.
    const int h = m_apSlot.Occupied(true);
    if (h < 0) return VD_ERR_NOT_TAKEN;
    *pOut = *m_apSlot[h];
    m_apSlot.Release(h);
    if (m_apSlot.BothFree()) m_bPending = 0;
    return r;
}
