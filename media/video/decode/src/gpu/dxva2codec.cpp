// The GPU back end over the in-house H.264 GPU decoder.
#include "dxva2codec.h"

#include <libyuv/convert.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "h264gpuctx.h"
#include "nexort/nexolog.h"
#include "vdlog.h"
#include "vxmedia/mediatype.h"

namespace {

// Kind byte bit that, when set, keeps TakeOutput from raising m_bPending, so the picture it stores
// is not offered to the pending reads of GetOutputFrame.
constexpr u8 kKindNoPending = 0x40;

}  // namespace

// Frees the output buffer and then closes the GPU decoder through TH264GPUCloser, which m_pCtx
// runs on reset.
Dxva2Codec::~Dxva2Codec() {
    m_lpOut.reset();
    m_pCtx.reset();
}

// Null when no decoder is open or the index is past the context's surface list; the surface stays
// owned by the context.
IVxSurface* Dxva2Codec::Surface(u32 dwIndex) const {
    if (!m_pCtx || dwIndex >= m_pCtx->surfaces.size()) return nullptr;
    return m_pCtx->surfaces[dwIndex].get();
}

// Keeps the current buffer unless it is smaller than OutBufSizeFor's size, or it is above both the
// I420 size and kOutBufFloor without being exactly that size; otherwise it allocates that size,
// 16-byte aligned. Errors are logged under DecodeInit's name because only DecodeInit calls it.
int Dxva2Codec::SizeOutBuf(u32 dwWidth, u32 dwHeight) {
    static constexpr const char* kFn = "DecodeInit";
    const u32 want = CVxSoftCodec::OutBufSizeFor(dwWidth, dwHeight);
    const u64 need = VDI420Bytes(dwWidth, dwHeight);
    if (m_lpOut && (m_dwOutSize < want || (m_dwOutSize > need && m_dwOutSize > CVxSoftCodec::kOutBufFloor &&
                                           m_dwOutSize != want))) {
        m_lpOut.reset();
        m_dwOutSize = 0;
    }
    if (m_lpOut) return 0;
    m_lpOut.reset(static_cast<u8*>(std::aligned_alloc(16, want)));
    if (!m_lpOut) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> fail m_lpOut: %d", m_nPort, kFn, static_cast<int>(want));
        return VD_ERR_NOMEM;
    }
    m_dwOutSize = want;
    // A new buffer also forgets the kept slot, so a type-0 read answers VD_ERR_NO_PICTURE until
    // another type-2 read keeps a picture.
    m_nKeptSlot = -1;
    return 0;
}

int Dxva2Codec::DecodeInit(const tagRawData& frame) {
    const u32 w = VDWidth(frame), h = VDHeight(frame), mt = frame.m_dwMediaType;
    // 1.
    if (m_pCtx && w == m_dwWidth && h == m_dwHeight && mt == m_dwMediaType) return 0;
    // 2.
    m_dwWidth = w;
    // The size is recorded and the old decoder closed before anything can fail. With m_pCtx null,
    // the early return above cannot match, so the next frame retries the whole open.
    m_dwHeight = h;
    m_pCtx.reset();
    if (int r = SizeOutBuf(w, h)) return r;
    // 3.
    m_dwMediaType = mt;
    // Only H.264 reaches the GPU decoder; any other media type leaves no decoder open and gives
    // VD_ERR_HW.
    if (mt != MEDIA_TYPE_H264) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> error: nMediaType:%d 错误===================", m_nPort,
                     "DecodeInit", static_cast<int>(mt));
        return VD_ERR_HW;
    }
    // 4.
    TH264GPUOpenExt ext{};
    // bReportIndex asks the decoder to report each output picture's surface index in the
    // TH264GPUOutIndexExt that VideoDecodeProcess chains onto its output.
    ext.dwTag = H264GPU_EXT_OPEN;
    ext.hWnd = m_hWnd;
    ext.bReportIndex = 1;
    ext.bReadBack = 0;
    TH264GPUDecParam p{};
    p.u32DecType = 3;
    p.l32DecPacketMode = 0;
    p.l32DecMaxWidth = static_cast<i32>(w);
    p.l32DecMaxHeight = static_cast<i32>(h);
    p.pvExt = &ext;
    TH264GPUContext* ctx = nullptr;
    const int r = H264GPUDecoderOpen(&ctx, &p);
    if (r != 0 || !ctx) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]H264GPUDecoderOpen failed, retno=0x%lx \n", m_nPort,
                     static_cast<unsigned long>(static_cast<u32>(r)));
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag,
                     "[%d]dxva2u32DecType =%lu, l32DecPacketMode=%ld, l32DecMaxWidth=%ld, l32DecMaxHeight=%ld\n",
                     m_nPort, static_cast<unsigned long>(p.u32DecType), static_cast<long>(p.l32DecPacketMode),
                     static_cast<long>(p.l32DecMaxWidth), static_cast<long>(p.l32DecMaxHeight));
        // The open may fail and still hand back a context; that context is closed here, so it
        // never reaches m_pCtx.
        if (ctx) H264GPUDecoderClose(ctx);
        return VD_ERR_HW;
    }
    m_pCtx.reset(ctx);
    // 5.
    m_bPending = 0;
    m_apSlot.Release(0);
    m_apSlot.Release(1);
    m_bVppReinit = 1;
    return 0;
}

// Precondition: a decoder is open and m_lpOut holds at least a TDecDirectSurface. The source
// rectangle is the picture size and the destination rectangle is the context's aligned size.
// m_pDesc points into the context, so the copy in m_lpOut is only usable while this decoder stays
// open. An unknown surface index leaves a null surface in both descriptors.
void Dxva2Codec::FillDirect(u32 dwSurface, u32 dwWidth, u32 dwHeight) {
    TH264GPUContext& c = *m_pCtx;
    IVxSurface* s = Surface(dwSurface);
    c.desc.m_pCodec = this;
    c.desc.m_pSurface = s;
    c.desc.m_rcSrc[0] = c.desc.m_rcSrc[1] = 0;
    c.desc.m_rcSrc[2] = static_cast<i32>(dwWidth);
    c.desc.m_rcSrc[3] = static_cast<i32>(dwHeight);
    c.desc.m_rcDst[0] = c.desc.m_rcDst[1] = 0;
    c.desc.m_rcDst[2] = static_cast<i32>(c.dwAlignWidth);
    c.desc.m_rcDst[3] = static_cast<i32>(c.dwAlignHeight);
    TDecDirectSurface d{};
    d.m_pSurface = s;
    d.m_pDevice = c.pDevice.get();
    d.m_hWnd = m_hWnd;
    d.m_pDesc = &c.desc;
    std::memcpy(m_lpOut.get(), &d, sizeof d);
}

int Dxva2Codec::VideoDecodeProcess(tagRawData* pFrame, u32) {
    if (!pFrame) return VD_ERR_NULL;
    // 1.-4. slots, flush mode, open, alignment, a picture still waiting
    bool flush = false;
    int gate = 0;
    // VDFrameGate reads the frame's flags and opens or reopens the decoder through DecodeInit. It
    // returns false with the result in gate when this call should go no further.
    if (!VDFrameGate(*pFrame, m_apSlot, m_lpOut, m_bPending, m_nPort, "dxva2codec",
                     [&] { return DecodeInit(*pFrame); }, &flush, &gate))
        return gate;
    const u8 kind = VDKind(*pFrame);
    // m_dwReserved is the payload's start offset, and it is subtracted from the data length below.
    const u32 offset = pFrame->m_dwReserved;
    TH264GPUOutIndexExt idx{};
    idx.dwTag = H264GPU_EXT_OUT_INDEX;
    TH264GPUOutput out{};
    // Chaining the index extension is what gets the decoder surface index back for TakeOutput.
    out.pvExt = &idx;
    // 5. a flush hands out the next picture the GPU decoder still holds
    if (flush) {
        // Each flush call yields at most one picture; an empty decoder gives VD_ERR_NO_PICTURE,
        // which ends the caller's draining.
        if (H264GPUDecoderFlush(m_pCtx.get(), &out) != H264GPU_OUT) return VD_ERR_NO_PICTURE;
        return TakeOutput(*pFrame, idx.dwSurfaceIndex, out.dwWidth, out.dwHeight, kind);
    }
    // 6.
    TH264GPUInput in{VDPayload(*pFrame), pFrame->m_dwDataLen - offset};
    const int r = H264GPUDecoderProcess(m_pCtx.get(), &in, &out);
    // The input was taken but no picture is ready yet, for example while the picture buffer holds
    // back its first frame.
    if (r == H264GPU_NO_OUT) {
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "[%d]H264GPUDecoderProcess VIDEO_NO_OUT", m_nPort);
        return 0;
    }
    if (r != H264GPU_OUT) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]H264GPUDecoderProcess failed, errno=0x%lx, error is %s\n", m_nPort,
                     static_cast<unsigned long>(static_cast<u32>(r)), "");
        return VD_ERR_HW;
    }
    return TakeOutput(*pFrame, idx.dwSurfaceIndex, out.dwWidth, out.dwHeight, kind);
}

int Dxva2Codec::TakeOutput(const tagRawData& frame, u32 dwSurface, u32 dwWidth, u32 dwHeight, u8 kind) {
    // 7.
    const int s = m_apSlot.FreeSlot();
    // With both slots occupied, the decoder's output is not stored and VD_ERR_NOT_TAKEN is
    // returned.
    if (s < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "{%d}<%s> no frame info index", m_nPort, "VideoDecodeProcess");
        return VD_ERR_NOT_TAKEN;
    }
    // The surface index is kept per slot so a later type-0 read can lock that slot's surface after
    // m_lpOut has moved on.
    m_adwSurface[s] = dwSurface;
    FillDirect(dwSurface, dwWidth, dwHeight);
    // 8.
    __tVXFrameInfo& pic = *m_apSlot[s];
    pic = __tVXFrameInfo{};
    // Both slots point at the one m_lpOut, which only holds the latest picture's surface
    // descriptor.
    pic.m_pData = m_lpOut.get();
    // The length is the nominal I420 size, not the size of m_lpOut: 1920x1080 gives 1920*1080*3/2
    // = 3110400.
    pic.m_dwLength = dwWidth * dwHeight * 3 / 2;
    pic.m_dwKind = VXFRAME_KIND_SURFACE;
    pic.m_dwFrameId = frame.m_dwFrameId;
    pic.m_qwNetTimeStamp = frame.m_dwTimeStamp;
    pic.m_qwMediaTimeStamp = frame.m_qwRawTimeStamp;
    pic.m_dwFrameType = 111;
    pic.video.m_wFrameRate = VDFrameRate(frame);
    pic.video.m_wWidth = static_cast<u16>(dwWidth);
    pic.video.m_wHeight = static_cast<u16>(dwHeight);
    if (!(kind & kKindNoPending)) m_bPending = 1;
    return 0;
}

int Dxva2Codec::GetOutputFrame(int nReadType, __tVXFrameInfo* pOut) {
    if (!pOut) return VD_ERR_NULL;
    if (nReadType < 0 || nReadType > 4) return VD_ERR_PARAM;
    // 2. type 0: the kept picture's surface, as I420, into the caller's buffer
    if (nReadType == 0) {
        // Type 0 reads the slot that a type-2 read kept, and needs the decoder that owns its
        // surface.
        if (m_nKeptSlot < 0 || !m_pCtx) return VD_ERR_NO_PICTURE;
        const __tVXFrameInfo k = m_tKept;
        if (!pOut->m_pData) return VD_ERR_NULL;
        const u32 w = k.video.m_wWidth, h = k.video.m_wHeight;
        const u64 bytes = VDI420Bytes(w, h);
        // The caller's capacity comes in the length field.
        if (bytes > pOut->m_dwLength) return VD_ERR_PARAM;
        const u32 surface = m_adwSurface[m_nKeptSlot];
        // In output mode 0, the descriptor in m_lpOut is pointed back at the kept picture before
        // its surface is read.
        if (m_dwOutputMode == 0) FillDirect(surface, w, h);
        IVxSurface* s = Surface(surface);
        TVxSurfaceMap m{};
        // A missing surface or a failed lock gives VD_ERR_NOT_YET, and the caller's buffer is left
        // untouched.
        if (!s || s->LockNV12(&m) != 0) return VD_ERR_NOT_YET;
        u8* const data = pOut->m_pData;
        const int cw = static_cast<int>(w / 2);
        // The locked NV12 surface shares one pitch for Y and UV. The I420 planes are packed with
        // no padding, with chroma width w/2 and chroma height (h+1)/2.
        libyuv::NV12ToI420(m.pY, static_cast<int>(m.dwPitch), m.pUV, static_cast<int>(m.dwPitch), data,
                           static_cast<int>(w), data + static_cast<size_t>(w) * h, cw,
                           data + static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ((h + 1) / 2), cw,
                           static_cast<int>(w), static_cast<int>(h));
        s->Unlock();
        *pOut = __tVXFrameInfo{};
        // The caller's buffer pointer survives the reset, and the length changes from capacity to
        // the bytes written.
        pOut->m_pData = data;
        pOut->m_dwLength = static_cast<u32>(bytes);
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
    // 1.
    const int s = m_apSlot.Occupied(false);
    // Only type 3 goes on with no occupied slot, to clear state or take a second chance below.
    if (s < 0 && nReadType != 3) {
        *pOut = __tVXFrameInfo{};
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "[%d] dxva2codec can not get a dec frame type: %d", m_nPort, nReadType);
        return VD_ERR_NO_PICTURE;
    }
    // 3.
    if (s >= 0 && m_bPending) {
        *pOut = *m_apSlot[s];
        // Type 2 peeks: the slot stays occupied and is remembered, with its record, as the one a
        // type-0 read converts.
        if (nReadType == 2) {
            m_nKeptSlot = s;
            m_tKept = *pOut;
            NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]dxva2codec,not remove a frame", m_nPort);
            return 0;
        }
        m_apSlot.Release(s);
        // Type 3 drops both slots and pending at once, not only the slot it returned.
        if (nReadType == 3) {
            m_apSlot.Release(0);
            m_apSlot.Release(1);
            m_bPending = 0;
        }
        if (m_apSlot.BothFree()) m_bPending = 0;
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "[%d]dxva2codec:%p,remove a decoded frame", m_nPort,
                     static_cast<void*>(this));
        return 0;
    }
    // 4.
    if (nReadType != 3) return VD_ERR_NO_PICTURE;
    m_nKeptSlot = -1;
    if (m_bPending) {
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "dxva2codec:%p,remove a decoded frame\n", static_cast<void*>(this));
        // Pending is set here only when Occupied(false) found nothing, so Occupied(true) gets a
        // second look for an occupied slot.
        const int h = m_apSlot.Occupied(true);
        if (h < 0) return VD_ERR_NOT_TAKEN;
        *pOut = *m_apSlot[h];
        m_apSlot.Release(h);
        if (m_apSlot.BothFree()) m_bPending = 0;
    }
    // Success is reported only when a slot was occupied at the first lookup, even if the second
    // look filled pOut.
    return s >= 0 ? 0 : VD_ERR_NO_PICTURE;
}
