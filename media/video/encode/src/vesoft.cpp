// Software encoder: a queue of five I420 pictures and the codec library.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "veenc.h"
#include "vxencode/vxosd.h"

namespace {

// Asks the codec library to describe an error code and returns the text. The buffer starts zeroed
// and only 511 of its 512 bytes are offered, so the last byte stays zero and the string is always
// terminated. SoftInit calls it with a null handle once the codec is already closed.
std::string ErrText(HVXCODEC h, int err) {
    char text[512] = {};
    VideoUnitEncoderAnalyzeErrorCode(h, err, 511, text);
    return text;
}

}  // namespace

CVxSoftEnc::CVxSoftEnc(CVEStream* pPort) : CVxBaseEnc(pPort, KIND_SOFT) {}

// Closes the codec only if SoftInit opened one. The close result is not checked.
CVxSoftEnc::~CVxSoftEnc() {
    if (m_hCodec) VideoUnitEncoderClose(m_hCodec);
}

// Each queue slot holds a TSlotHead followed by the packed picture, rounded up to a multiple of 16
// bytes. For example, if picture bytes plus kHeadSize came to 100, the slot would be (100 + 15) /
// 16 * 16 = 112 bytes.
size_t CVxSoftEnc::SlotSize(int nWidth, int nHeight) {
    return (VePictureBytes(nWidth, nHeight) + kHeadSize + 15) / 16 * 16;
}

void CVxSoftEnc::FillCodecParam(const TVEEncParam& p, TVxCodecEncParam* pRec, TVxCodecSlice* pSlice) {
    std::memset(pRec, 0, sizeof *pRec);
    pRec->dwCodec = p.m_nMediaType == VE_MEDIA_H264 ? VXCODEC_H264
                    : p.m_nMediaType == VE_MEDIA_H265 ? VXCODEC_H265
                                                      : VXCODEC_JPEG;
    const auto w = static_cast<u32>(p.m_nWidth), h = static_cast<u32>(p.m_nHeight);
    const auto rate = static_cast<u32>(p.m_nFrameRate);
    pRec->dwWidth = w;
    pRec->dwHeight = h;
    // All three frame-rate fields get the same requested rate.
    pRec->dwFrameRate = pRec->dwFrameRate2 = pRec->dwFrameRate3 = rate;
    // The requested bitrate is multiplied by 1024, so 4000 becomes 4,096,000 for both the target
    // and the maximum.
    pRec->dwBitrate = pRec->dwMaxBitrate = static_cast<u32>(p.m_nBitrate) * 1024;
    pRec->dwQuality = 50;
    pRec->dwQpSpan = 10;
    pRec->dwKeyInterval = static_cast<u32>(p.m_nKeyInterval);
    pRec->dwProfile = p.m_nProfile == 77    ? VXCODEC_PROFILE_MAIN
                      : p.m_nProfile == 100 ? VXCODEC_PROFILE_HIGH
                                            : VXCODEC_PROFILE_BASELINE;
    *pSlice = (p.m_nBFrameFlags & VE_BFLAG_SINGLE_SLICE) ? TVxCodecSlice{VXCODEC_SLICE_MAXBYTES, 120000}
                                                         : TVxCodecSlice{VXCODEC_SLICE_COUNT, 4};
    // The record keeps only a pointer to *pSlice. The caller's slice must therefore outlive every
    // use of the record; SoftInit keeps both on its own stack for the open or set call. With the
    // single-slice flag, slices are capped at 120000 bytes; without it, four slices are used.
    pRec->pSlice = pSlice;
    // Input and output share one I420 description at the requested size, which is the layout
    // VideoFrameWrite packs into every slot.
    pRec->tIn = TVxCodecPicFmt{VXCODEC_FMT_I420, 1, w, h, w, w / 2};
    pRec->tOut = pRec->tIn;
}

// Only stores the parameters through the base class. The codec itself is configured later by
// SoftInit, on the encoding thread, when a picture carrying those parameters is read.
int CVxSoftEnc::SetParam(const TVEEncParam& tParam) { return CVxBaseEnc::SetParam(tParam); }

// Producer side of the slot ring, in three steps. It reserves a slot index under m_cs, converts
// the picture into that slot without the lock, then publishes it under the lock again. The meters
// record lock wait [0], allocation under the lock [1], conversion [2] and the whole call [3].
int CVxSoftEnc::VideoFrameWrite(const TVERawFrame& tFrame, const TVEEncParam& tParam) {
    static constexpr const char* kFn = "CVxSoftEnc::VideoFrameWrite";
    if (const int r = CheckPicture(tFrame, kFn)) return r;
    const int type = tFrame.m_nFrameType;
    CVxBaseEnc::VideoFrameWrite(tFrame, tParam);
    const u64 t0 = VeNowMs();
    const size_t slot = SlotSize(tParam.m_nWidth, tParam.m_nHeight);
    int idx = 0;
    {
        std::unique_lock lock(m_cs.Native());
        const u64 t1 = VeNowMs();
        m_atMeter[0].Add(t1 - t0);
        // A full ring refuses the new picture and never overwrites a queued one.
        if (m_nCount >= kSlots) {
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> buf full", PortId(), kFn);
            return VE_ERR_QUEUE_FULL;
        }
        // When the new size needs bigger slots, the whole ring is freed and its queued pictures
        // are lost. If the size shrinks, the existing larger slots are reused. The wait ends when
        // EncodeFrame clears m_bReading and notifies m_cvRelease.
        if (slot > m_dwSlotSize && m_pQueue) {
            // The slot being encoded outside the lock must be released first.
            m_cvRelease.wait(lock, [this] { return !m_bReading; });
            m_pQueue.reset();
            m_dwSlotSize = 0;
            m_nWriteIdx = m_nReadIdx = m_nCount = 0;
        }
        if (!m_pQueue) {
            // Allocates one aligned block of kSlots slots. m_dwSlotSize stays 0 until the block
            // exists.
            m_pQueue.reset(VeAlignedAlloc(slot * kSlots));
            if (!m_pQueue) {
                NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> malloc m_pYuvBuf fail", PortId(), kFn);
                return VE_ERR_NO_MEMORY;
            }
            m_dwSlotSize = slot;
        }
        // Only the index is reserved here. m_nWriteIdx and m_nCount move only after conversion, so
        // the reader never sees a half-filled slot.
        idx = m_nWriteIdx;
        m_atMeter[1].Add(VeNowMs() - t1);
    }
    const int w = tFrame.m_nWidth, h = tFrame.m_nHeight;
    u8* src[3];
    int stride = 0;
    VeRawPlanes(tFrame, src, &stride);
    TSlotHead* head = Head(idx);
    u8* pic = Picture(idx);
    // The header keeps a copy of the raw frame, but repointed at the slot's picture and given the
    // packed I420 length, so later steps never touch the caller's buffer.
    head->tRaw = tFrame;
    head->tRaw.m_pData = pic;
    head->tRaw.m_dwLength = static_cast<u32>(VePictureBytes(tParam.m_nWidth, tParam.m_nHeight));
    head->tParam = tParam;
    // The plane pointers follow the I420 order: Y takes width*height bytes, then U takes
    // VeHalf(width)*VeHalf(height), then V. At 640x480, U starts 307200 bytes into the picture.
    u8* dst[3] = {pic, pic + static_cast<size_t>(tParam.m_nWidth) * tParam.m_nHeight, nullptr};
    dst[2] = dst[1] + static_cast<size_t>(VeHalf(tParam.m_nWidth)) * VeHalf(tParam.m_nHeight);
    const u64 t2 = VeNowMs();
    // Converts from the source format and stride to I420 at the encode size in tParam, not the
    // source size.
    const int r = VideoTypeConvert(stride, h, type, src, w, VE_FRAME_I420, dst, tParam.m_nWidth, tParam.m_nWidth,
                                   tParam.m_nHeight);
    m_atMeter[2].Add(VeNowMs() - t2);
    // A failed conversion returns before the write index moves, so the same slot is overwritten on
    // the next call.
    if (r) {
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> not support error:%d", PortId(), kFn, r);
        return r;
    }
    {
        CAutoLock lock(&m_cs);
        m_nWriteIdx = (m_nWriteIdx + 1) % kSlots;
        ++m_nCount;
        NexoPrintLog(NEXO_LOG_FRAME, kVeTag, "[%d]<%s> write buf:%d, %d", PortId(), kFn, m_nWriteIdx, m_nCount);
    }
    m_atMeter[3].Add(VeNowMs() - t0);
    return 0;
}

// Called by EncodeFrame while m_cs is held. It does not advance m_nReadIdx or m_nCount; it records
// the oldest slot in m_nReadSlot and blends the on-screen display into that picture in place.
int CVxSoftEnc::VideoFrameRead() {
    CAutoLock lock(&m_cs);
    if (m_nCount <= 0) {
        NexoPrintLog(NEXO_LOG_FRAME, kVeTag, "[%d]<%s> no buf ", PortId(), "CVxSoftEnc::VideoFrameRead");
        return VE_ERR_NO_DATA;
    }
    NexoPrintLog(NEXO_LOG_FRAME, kVeTag, "[%d]<%s> read buf:%d", PortId(), "CVxSoftEnc::VideoFrameRead", m_nReadIdx);
    m_nReadSlot = m_nReadIdx;
    const TSlotHead* head = Head(m_nReadSlot);
    const u64 t0 = VeNowMs();
    const int r = OsdBlend(head->tParam.m_nWidth, head->tParam.m_nHeight, Picture(m_nReadSlot), OSD_BACK_I420,
                           nullptr, nullptr);
    m_atMeter[6].Add(VeNowMs() - t0);
    // An OSD failure is reported with the frame number and returned. EncodeFrame then releases the
    // slot without encoding it, so the picture is dropped.
    if (r) ReportRunTime(VE_RTINFO_OSD_FAIL, head->tRaw.m_dwFrameNum, r);
    return r;
}

// Consumer side, run by the port thread. It reads a slot and applies parameters under the lock,
// then encodes without the lock. Finally it hands the slot back and wakes any writer waiting to
// resize the ring. The meters record lock wait [4], read plus OSD [5] and encoding [7].
int CVxSoftEnc::EncodeFrame() {
    CVxBaseEnc::EncodeFrame();
    const u64 t0 = VeNowMs();
    std::unique_lock lock(m_cs.Native());
    m_atMeter[4].Add(VeNowMs() - t0);
    const u64 t1 = VeNowMs();
    int r = VideoFrameRead();
    m_atMeter[5].Add(VeNowMs() - t1);
    if (r) {
        lock.unlock();
        // An empty ring returns without touching the slots. Any other read error still hands the
        // slot back, so a failing picture cannot stall the ring.
        if (r != VE_ERR_NO_DATA) VideoFrameReadAdd(kSlots);
        return r;
    }
    const int slot = m_nReadSlot;
    // The header is copied while locked because SoftRun and the failure report run unlocked.
    const TSlotHead head = *Head(slot);
    // The codec is set up before this slot's picture is encoded, so a parameter change takes
    // effect on the first picture written with it. If setup fails, SoftRun is skipped, but the
    // failure is still reported and the slot released.
    r = SoftInit(head.tParam);
    // Set before unlocking. This stops VideoFrameWrite from freeing the ring while SoftRun reads
    // from it.
    m_bReading = true;
    lock.unlock();

    const u64 t2 = VeNowMs();
    if (r == 0) r = SoftRun(slot);
    m_atMeter[7].Add(VeNowMs() - t2);
    if (r) ReportRunTime(VE_RTINFO_ENCODE_FAIL, head.tRaw.m_dwFrameNum, r);

    lock.lock();
    m_bReading = false;
    VideoFrameReadAdd(kSlots);
    lock.unlock();
    // Notified after unlocking, so a woken writer can take m_cs at once.
    m_cvRelease.notify_all();
    return r;
}

// Reuses the open codec when VeSameParam matches the applied parameters. Otherwise it forces the
// next picture to a key frame and tries to set the new parameters on the live handle, which works
// only when the media type is unchanged. Failing that, it closes the handle and opens a new one.
// The applied parameters change only on success, so a failed setup is retried with the next
// picture.
int CVxSoftEnc::SoftInit(const TVEEncParam& p) {
    static constexpr const char* kFn = "CVxSoftEnc::SoftInit";
    const u32 port = PortId();
    if (p.m_nMediaType != VE_MEDIA_JPEG && p.m_nMediaType != VE_MEDIA_H264 && p.m_nMediaType != VE_MEDIA_H265) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] media type invalid: %d", port, kFn, __LINE__,
                     p.m_nMediaType);
        return VE_ERR_TYPE;
    }
    // The applied parameters live on the port, and SoftRun also reads them to label its output.
    TVEEncParam& applied = m_pPort->m_tApplied;
    if (m_hCodec && VeSameParam(p, applied)) return 0;

    const u64 t0 = VeNowMs();
    // Raised before any attempt, so even a failed reconfiguration leaves a key-frame request for
    // the next SoftRun.
    m_bKeyFrame = true;
    NexoPrintLog(NEXO_LOG_INFO, kVeTag,
                 "[%d]<%s>[L%d] init:%dx%d-%dx%d; type: %d-%d; rate:%d-%d; bit: %d-%d; qp: %d-%d; key: %d-%d, "
                 "profile: %d-%d; level: %d-%d; B: %d-%d; %p\n",
                 port, kFn, __LINE__, applied.m_nWidth, applied.m_nHeight, p.m_nWidth, p.m_nHeight,
                 applied.m_nMediaType, p.m_nMediaType, applied.m_nFrameRate, p.m_nFrameRate, applied.m_nBitrate,
                 p.m_nBitrate, applied.m_nQp, p.m_nQp, applied.m_nKeyInterval, p.m_nKeyInterval, applied.m_nProfile,
                 p.m_nProfile, applied.m_nLevel, p.m_nLevel, applied.m_nBFrameFlags, p.m_nBFrameFlags, m_hCodec);
    ResetMeters();
    TVxCodecEncParam rec;
    TVxCodecSlice slice{};
    FillCodecParam(p, &rec, &slice);
    if (p.m_nBFrameFlags & VE_BFLAG_SINGLE_SLICE)
        NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s> Soft encode single slice", port, kFn);

    if (m_hCodec && p.m_nMediaType == applied.m_nMediaType) {
        const int r = VideoUnitEncoderSetParam(m_hCodec, &rec);
        if (r == 0) {
            applied = p;
            return 0;
        }
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "VideoUnitEncoderSetParam[%d] failed, retno=0x%lx err info is %s", port,
                     static_cast<unsigned long>(r), ErrText(m_hCodec, r).c_str());
    }
    if (m_hCodec) {
        const int r = VideoUnitEncoderClose(m_hCodec);
        // Cleared before the result is checked, so a failed close never leaves a stale handle
        // behind.
        m_hCodec = nullptr;
        if (r) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "VideoUnitEncoderClose[%d] failed, retno=0x%lx err info is %s", port,
                         static_cast<unsigned long>(r), ErrText(nullptr, r).c_str());
            return VE_ERR_CODEC_CLOSE;
        }
    }
    HVXCODEC h = nullptr;
    const int r = VideoUnitEncoderOpen(&h, &rec, nullptr);
    if (r || !h) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "VideoUnitEncoderOpen[%d] failed, retno=0x%lx err info is %s", port,
                     static_cast<unsigned long>(r), ErrText(h, r).c_str());
        // A partly opened handle is closed, and m_hCodec stays null.
        if (h) VideoUnitEncoderClose(h);
        return VE_ERR_CODEC_OPEN;
    }
    m_hCodec = h;
    applied = p;
    NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s> open codec sucess sec:%d", port, kFn,
                 static_cast<int>(VeNowMs() - t0));
    return 0;
}

// Encodes one slot and passes the result to the callback. The key-frame request is taken and
// cleared atomically on entry, so it is used up even when there is no codec.
int CVxSoftEnc::SoftRun(int nSlot) {
    static constexpr const char* kFn = "CVxSoftEnc::SoftRun";
    const u32 port = PortId();
    const bool key = m_bKeyFrame.exchange(false);
    if (!m_hCodec) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> no encode", port, kFn);
        return 0;
    }
    if (!m_pOut) {
        // The output buffer is allocated once at kOutSize and reused for every picture. The frame
        // given to the callback points into it and stays valid only until the next encode.
        m_pOut.reset(new (std::nothrow) u8[kOutSize]);
        if (!m_pOut) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> malloc out buf fail", port, kFn);
            return VE_ERR_NO_MEMORY;
        }
    }
    const TSlotHead& head = *Head(nSlot);
    NexoPrintLog(NEXO_LOG_FRAME, kVeTag, "[%d]<%s> VideoUnitEncoderProcess:%d", port, kFn,
                 static_cast<int>(head.tRaw.m_dwFrameNum));
    TVxCodecEncInput in{Picture(nSlot), key ? 1u : 0u, {}};
    TVxCodecEncOutput out{m_pOut.get(), 0, 0, kOutSize, 0};
    const int r = VideoUnitEncoderProcess(m_hCodec, &in, &out);
    if (r) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "VideoUnitEncoderProcess[%d] failed, retno=0x%lx err info is %s", port,
                     static_cast<unsigned long>(r), ErrText(m_hCodec, r).c_str());
        // Library-loading errors are passed through unchanged; every other codec error becomes
        // VE_ERR_ENCODE.
        return r == NEXO_ERR_DLL_NOT_LOADED || r == NEXO_ERR_ENTRY_MISSING ? r : VE_ERR_ENCODE;
    }
    if (!m_pfnCallback) return 0;
    // Skipped and dropped pictures produce no callback and count as success.
    if (out.dwFrameType == VXCODEC_FRAME_SKIP) {
        NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s>Enc skip", port, kFn);
        return 0;
    }
    if (out.dwFrameType == VXCODEC_FRAME_DROP) {
        NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s>Enc drop , len %d", port, kFn, static_cast<int>(out.dwOutLen));
        return 0;
    }
    const TVEEncParam& applied = m_pPort->m_tApplied;
    TVEEncFrame f{};
    f.m_dwPort = port;
    // A key frame becomes VE_KIND_KEY and "other" becomes VE_KIND_P. Every remaining type is
    // VE_KIND_OTHER, and JPEG maps to VE_CODEC_OTHER.
    f.m_dwFrameKind = out.dwFrameType == VXCODEC_FRAME_KEY     ? VE_KIND_KEY
                      : out.dwFrameType == VXCODEC_FRAME_OTHER ? VE_KIND_P
                                                               : VE_KIND_OTHER;
    f.m_dwCodec = applied.m_nMediaType == VE_MEDIA_H264   ? VE_CODEC_H264
                  : applied.m_nMediaType == VE_MEDIA_H265 ? VE_CODEC_H265
                                                          : VE_CODEC_OTHER;
    f.m_wWidth = static_cast<u16>(applied.m_nWidth);
    f.m_wHeight = static_cast<u16>(applied.m_nHeight);
    // The time stamps come from the slot's copy of the raw frame, which may carry the slot time
    // chosen by the port's pacer.
    f.m_qwTimeStamp = head.tRaw.m_dwTimeStamp;
    f.m_qwCaptureTime = head.tRaw.m_qwCaptureTime;
    f.m_pData = m_pOut.get();
    f.m_dwCapacity = kOutSize;
    f.m_dwLength = out.dwOutLen;
    NexoPrintLog(NEXO_LOG_FRAME, kVeTag, "[%d]<%s>Enc chl:%d, key:%d,type:%d, %d*%d,time:%llu,%llu,len:%d,size:%d",
                 port, kFn, port, f.m_dwFrameKind, f.m_dwCodec, f.m_wWidth, f.m_wHeight,
                 static_cast<unsigned long long>(f.m_qwTimeStamp), static_cast<unsigned long long>(f.m_qwCaptureTime),
                 static_cast<int>(f.m_dwLength), static_cast<int>(f.m_dwCapacity));
    m_pfnCallback(&f, m_pContext);
    return 0;
}
