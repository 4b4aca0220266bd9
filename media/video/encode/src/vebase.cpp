// Encoder base: picture conversion, text OSD, meters, adapter test, factory.
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/display.h"
#include "veenc.h"
#include "vxmedia/vxsurface.h"
#include "vxencode/vesnapshot.h"
#include "vxencode/font2bmp.h"
#include "vxencode/vxosd.h"

void CFreeDeleter::operator()(void* p) const { std::free(p); }

// aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded up:
// 100 bytes become 128.
u8* VeAlignedAlloc(size_t dwSize) { return static_cast<u8*>(std::aligned_alloc(64, (dwSize + 63) / 64 * 64)); }

void TVETimeMeter::Add(u64 ms) {
    m_qwMax = std::max(m_qwMax, ms);
    // The first sample seeds the minimum. For samples 5, 3 and 9: min 3, max 9, sum 17, count 3.
    m_qwMin = m_qwCount == 0 ? ms : std::min(m_qwMin, ms);
    m_qwSum += ms;
    ++m_qwCount;
}

using namespace libyuv;

namespace {

struct BmpFree {
    void operator()(u8* p) const { FreeBmp(p); }
};

int Half(int n) { return VeHalf(n); }

}  // namespace

// Bytes a raw picture of this type needs; types other than the three packed ones are sized by
// VePictureBytes. A 1920x1080 RGB24 picture needs 6,220,800 bytes.
size_t VeRawBytes(int nType, int nWidth, int nHeight) {
    switch (nType) {
    case VE_FRAME_RGB24: return static_cast<size_t>(nWidth) * nHeight * 3;
    case VE_FRAME_ARGB32: return static_cast<size_t>(nWidth) * nHeight * 4;
    case VE_FRAME_YUY2: return static_cast<size_t>(nWidth) * nHeight * 2;
    default: return VePictureBytes(nWidth, nHeight);
    }
}

// The stride is in bytes for RGB24 and ARGB32 but equals the width for YUY2, which is why
// VideoTypeConvert doubles it for that type. For I420 and NV12 the second plane follows the Y
// plane, and the third follows a plane of Half(w) x Half(h) bytes.
void VeRawPlanes(const TVERawFrame& f, u8* apPlanes[3], int* pnStride) {
    const int w = f.m_nWidth, h = f.m_nHeight;
    apPlanes[0] = f.m_pData;
    apPlanes[1] = apPlanes[2] = nullptr;
    *pnStride = f.m_nFrameType == VE_FRAME_RGB24 ? w * 3 : f.m_nFrameType == VE_FRAME_ARGB32 ? w * 4 : w;
    if (f.m_nFrameType == VE_FRAME_I420 || f.m_nFrameType == VE_FRAME_NV12) {
        apPlanes[1] = f.m_pData + static_cast<size_t>(w) * h;
        apPlanes[2] = apPlanes[1] + static_cast<size_t>(VeHalf(w)) * VeHalf(h);
    }
}

CVxBaseEnc::CVxBaseEnc(CVEStream* pPort, int nKind) : m_pPort(pPort), m_nKind(nKind) {}

CVxBaseEnc::~CVxBaseEnc() {
    // The OSD port goes back to the region library with the encoder, so
    // that re-created encoders do not use up its ports.
    if (m_nOsdPort >= 0) VX_OSD_DestroyBackgroundSize(static_cast<u32>(m_nOsdPort));
}

// Returns 0 when the encoder has no port.
u32 CVxBaseEnc::PortId() const { return m_pPort ? m_pPort->m_dwPort : 0; }

int CVxBaseEnc::SetParam(const TVEEncParam&) {
    // The base class only clears the timing meters, so their averages start over under the new
    // parameters.
    ResetMeters();
    return 0;
}

int CVxBaseEnc::EncodeFrame() {
    EncodeLog();
    return 0;
}

void CVxBaseEnc::SetCallback(PFN_VEEncodeCB pfnCallback, void* pContext) {
    m_pfnCallback = pfnCallback;
    m_pContext = pContext;
}

int CVxBaseEnc::CheckPicture(const TVERawFrame& tFrame, const char* szFn) const {
    const int type = tFrame.m_nFrameType;
    // Only these six types are accepted. Anything else is logged with its size and length and
    // refused.
    if (type != VE_FRAME_RGB24 && type != VE_FRAME_ARGB32 && type != VE_FRAME_YUY2 && type != VE_FRAME_NV12 &&
        type != VE_FRAME_I420 && type != VE_FRAME_HWSURFACE) {
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> type: %d; width: %d; height: %d; len: %d", PortId(), szFn, type,
                     tFrame.m_nWidth, tFrame.m_nHeight, static_cast<int>(tFrame.m_dwLength));
        return VE_ERR_PARAM;
    }
    // For a decoder surface only the record's presence, its size and a positive picture size are
    // checked.
    if (type == VE_FRAME_HWSURFACE) {
        // A decoder surface's record: the port maps it when it encodes it.
        if (tFrame.m_pData && tFrame.m_dwLength >= sizeof(TDecDirectSurface) && tFrame.m_nWidth > 0 &&
            tFrame.m_nHeight > 0)
            return 0;
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> type: %d; width: %d; height: %d", PortId(), szFn, type,
                     tFrame.m_nWidth, tFrame.m_nHeight);
        return VE_ERR_PARAM;
    }
    // A picture shorter than its type and size says would be read past its end.
    if (!tFrame.m_pData || tFrame.m_nWidth <= 0 || tFrame.m_nHeight <= 0 ||
        tFrame.m_dwLength < VeRawBytes(type, tFrame.m_nWidth, tFrame.m_nHeight)) {
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> type: %d; width: %d; height: %d; len: %d", PortId(), szFn, type,
                     tFrame.m_nWidth, tFrame.m_nHeight, static_cast<int>(tFrame.m_dwLength));
        return VE_ERR_PARAM;
    }
    return 0;
}

int CVxBaseEnc::VideoFrameWrite(const TVERawFrame&, const TVEEncParam&) {
    WriteLog();
    return 0;
}

int CVxBaseEnc::ResetBuffer() {
    CAutoLock lock(&m_cs);
    // Empties the queue under m_cs. Clearing the indices alone drops any queued pictures.
    m_nWriteIdx = m_nReadIdx = m_nCount = 0;
    return 0;
}

int CVxBaseEnc::ForceKeyFrame() {
    // Only sets a flag. Whoever reads m_bKeyFrame decides which picture becomes the key frame.
    m_bKeyFrame = true;
    return 0;
}

int CVxBaseEnc::ResetDevice() {
    NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d] ResetDevice", PortId());
    return 0;
}

int CVxBaseEnc::VideoFrameReadAdd(int nQueueLen) {
    CAutoLock lock(&m_cs);
    if (m_nCount <= 0) {
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> no buf ", PortId(), "CVxBaseEnc::VideoFrameReadAdd");
        return VE_ERR_NO_DATA;
    }
    // nQueueLen must be the length of the ring the writer uses: with 4 slots, a read index of 3
    // wraps to 0.
    m_nReadIdx = (m_nReadIdx + 1) % nQueueLen;
    --m_nCount;
    return 0;
}

void CVxBaseEnc::ResetMeters() { m_atMeter.fill(TVETimeMeter{}); }

// Prints four meters starting at nFirst, each as min, average, max and count. It prints only when
// the fourth meter's count is a nonzero multiple of 100.
void CVxBaseEnc::LogMeters(const char* szFormat, int nFirst) {
    const auto& m = m_atMeter;
    const TVETimeMeter& last = m[nFirst + 3];
    if (last.m_qwCount == 0 || last.m_qwCount % 100) return;
    unsigned long long v[16];
    for (int i = 0; i < 4; ++i) {
        const TVETimeMeter& t = m[nFirst + i];
        v[i * 4] = t.m_qwMin;
        v[i * 4 + 1] = t.m_qwCount ? t.m_qwSum / t.m_qwCount : 0;
        v[i * 4 + 2] = t.m_qwMax;
        v[i * 4 + 3] = t.m_qwCount;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The values are unsigned long long so that they match the 16 %llu conversions after the
    // port's %d.
    NexoPrintLog(NEXO_LOG_INFO, kVeTag, szFormat, PortId(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                 v[10], v[11], v[12], v[13], v[14], v[15]);
#pragma GCC diagnostic pop
}

void CVxBaseEnc::WriteLog() {
    // Meters 0 to 3 are the write-side timings. EncodeLog prints meters 4 to 7.
    LogMeters("[%d] write sec: WaitLock%llu-%llu-%llu %llu, SurfLock%llu-%llu-%llu %llu, Convert%llu-%llu-%llu %llu, "
              "exit%llu-%llu-%llu %llu",
              0);
}

void CVxBaseEnc::EncodeLog() {
    LogMeters("[%d] process sec: WaitLock%llu-%llu-%llu %llu, Read%llu-%llu-%llu %llu, OSD%llu-%llu-%llu %llu, "
              "Prorun%llu-%llu-%llu %llu",
              4);
}

void CVxBaseEnc::ReportRunTime(u32 dwKind, u32 dwFrameNum, int nErr) {
    // Does nothing when the encoder has no port.
    if (m_pPort) m_pPort->RunTimeInfo(dwKind, dwFrameNum, nErr);
}

int CVxBaseEnc::VideoBufMalloc(size_t dwSize) {
    // The buffer only grows: a buffer that is already large enough is kept.
    if (m_pConvBuf && m_dwConvSize >= dwSize) return 0;
    // The old buffer is freed before the new one is allocated, so two large buffers are never held
    // at once. After a failure the size is 0, and the next call tries again.
    m_pConvBuf.reset();
    m_dwConvSize = 0;
    m_pConvBuf.reset(VeAlignedAlloc(dwSize));
    if (!m_pConvBuf) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> malloc m_pYuvConvertBuf fail", PortId(),
                     "CVxBaseEnc::VideoBufMalloc");
        return VE_ERR_NO_MEMORY;
    }
    m_dwConvSize = dwSize;
    return 0;
}

int CVxBaseEnc::VideoTypeConvert(int nSrcStride, int nSrcHeight, int nSrcType, u8* const apSrc[3], int nSrcWidth,
                                 int nDstType, u8* const apDst[3], int nDstStride, int nDstWidth, int nDstHeight) {
    const bool srcOk = nSrcType == VE_FRAME_RGB24 || nSrcType == VE_FRAME_ARGB32 || nSrcType == VE_FRAME_YUY2 ||
                       nSrcType == VE_FRAME_NV12 || nSrcType == VE_FRAME_I420;
    // The target must be NV12 or I420, and the source one of the five raw types; decoder surfaces
    // are not converted here.
    const bool dstOk = nDstType == VE_FRAME_NV12 || nDstType == VE_FRAME_I420;
    if (!srcOk || !dstOk) {
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> not support type:%d to %d", PortId(),
                     "CVxBaseEnc::VideoTypeConvert", nSrcType, nDstType);
        return VE_ERR_TYPE;
    }
    if (!apSrc[0] || !apDst[0] || nSrcWidth <= 0 || nSrcHeight <= 0 || nDstWidth <= 0 || nDstHeight <= 0)
        return VE_ERR_PARAM;
    CMfxDecFrequency meter("CVxBaseEnc::VideoTypeConvert", static_cast<int>(PortId()), __LINE__, NEXO_LOG_INFO, 20, 0);

    const int sw = nSrcWidth, sh = nSrcHeight, dw = nDstWidth, dh = nDstHeight;
    // Same-size pairs convert straight into the target. Scaled pairs go through I420 planes at
    // source size.
    const bool same = sw == dw && sh == dh;
    const bool dstI420 = nDstType == VE_FRAME_I420;
    u8* const dY = apDst[0];
    // I420 target chroma rows use half the stride. The interleaved NV12 plane uses the full stride
    // dS.
    const int dS = nDstStride, dCS = Half(nDstStride);
    u8* const dU = apDst[1];  // NV12: the interleaved plane
    u8* const dV = apDst[2];

    // Work buffer: an I420 picture at source size, then two chroma planes at target size.
    const size_t workPic = static_cast<size_t>(sw) * sh + 2 * static_cast<size_t>(Half(sw)) * Half(sh);
    const size_t workChroma = 2 * static_cast<size_t>(Half(dw)) * Half(dh);
    auto work = [&]() -> int { return VideoBufMalloc(workPic + workChroma); };
    u8* wY = nullptr;
    u8* wU = nullptr;
    u8* wV = nullptr;
    auto workPlanes = [&] {
        wY = m_pConvBuf.get();
        wU = wY + static_cast<size_t>(sw) * sh;
        wV = wU + static_cast<size_t>(Half(sw)) * Half(sh);
    };
    int r = 0;
    // Source as an I420 view (Y, U, V and strides), made in the work buffer when needed.
    const u8* y = nullptr;
    const u8* u = nullptr;
    const u8* v = nullptr;
    int ys = 0, cs = 0;
    switch (nSrcType) {
    case VE_FRAME_RGB24:
    case VE_FRAME_ARGB32:
    case VE_FRAME_YUY2: {
        // Rows of the RGB types are bottom-up: a negative height flips them.
        if (dstI420 && same) {
            if (nSrcType == VE_FRAME_RGB24)
                return RGB24ToI420(apSrc[0], nSrcStride, dY, dS, dU, dCS, dV, dCS, sw, -sh);
            if (nSrcType == VE_FRAME_ARGB32)
                return ARGBToI420(apSrc[0], nSrcStride, dY, dS, dU, dCS, dV, dCS, sw, -sh);
            return YUY2ToI420(apSrc[0], nSrcStride * 2, dY, dS, dU, dCS, dV, dCS, sw, sh);
        }
        if (nSrcType == VE_FRAME_ARGB32 && !dstI420 && same)
            return ARGBToNV12(apSrc[0], nSrcStride, dY, dS, dU, dS, sw, -sh);
        // Scaled or NV12-target cases convert into I420 at source size in the work buffer first,
        // then scale below.
        if ((r = work())) return r;
        workPlanes();
        if (nSrcType == VE_FRAME_RGB24)
            r = RGB24ToI420(apSrc[0], nSrcStride, wY, sw, wU, Half(sw), wV, Half(sw), sw, -sh);
        else if (nSrcType == VE_FRAME_ARGB32)
            r = ARGBToI420(apSrc[0], nSrcStride, wY, sw, wU, Half(sw), wV, Half(sw), sw, -sh);
        else
            r = YUY2ToI420(apSrc[0], nSrcStride * 2, wY, sw, wU, Half(sw), wV, Half(sw), sw, sh);
        if (r) return r;
        meter.GetInsertInter(0);
        y = wY, u = wU, v = wV, ys = sw, cs = Half(sw);
        break;
    }
    case VE_FRAME_NV12: {
        const u8* sY = apSrc[0];
        // With no second plane given, the UV plane is assumed to follow the Y plane directly.
        const u8* sUV = apSrc[1] ? apSrc[1] : sY + static_cast<size_t>(nSrcStride) * sh;
        if (!dstI420) {
            if (same) {
                CopyPlane(sY, nSrcStride, dY, dS, sw, sh);
                // Each interleaved UV row is Half(sw) pairs, that is Half(sw) * 2 bytes.
                CopyPlane(sUV, nSrcStride, dU, dS, Half(sw) * 2, Half(sh));
                return 0;
            }
            ScalePlane(sY, nSrcStride, sw, sh, dY, dS, dw, dh, libyuv::kFilterNone);
            return UVScale(sUV, nSrcStride, Half(sw), Half(sh), dU, dS, Half(dw), Half(dh), libyuv::kFilterNone);
        }
        if (same) return NV12ToI420(sY, nSrcStride, sUV, nSrcStride, dY, dS, dU, dCS, dV, dCS, sw, sh);
        if ((r = work())) return r;
        workPlanes();
        // Splits UV into separate U and V planes so that the I420 scaler below can use them. Y is
        // read from the source in place.
        SplitUVPlane(sUV, nSrcStride, wU, Half(sw), wV, Half(sw), Half(sw), Half(sh));
        meter.GetInsertInter(0);
        y = sY, u = wU, v = wV, ys = nSrcStride, cs = Half(sw);
        break;
    }
    default: {  // I420
        y = apSrc[0];
        ys = nSrcStride;
        cs = Half(nSrcStride);
        // Missing I420 planes are found by stride: U after stride x height bytes of Y, then V
        // after the U plane.
        u = apSrc[1] ? apSrc[1] : y + static_cast<size_t>(ys) * sh;
        v = apSrc[2] ? apSrc[2] : u + static_cast<size_t>(cs) * Half(sh);
        break;
    }
    }

    if (dstI420)
        return I420Scale(y, ys, u, cs, v, cs, sw, sh, dY, dS, dU, dCS, dV, dCS, dw, dh, libyuv::kFilterNone);
    if (same) return I420ToNV12(y, ys, u, cs, v, cs, dY, dS, dU, dS, sw, sh);
    // Scaled NV12: the Y plane straight into the target, the chroma scaled
    // in the work buffer's second part and interleaved into the target.
    if ((r = work())) return r;
    workPlanes();
    u8* tU = m_pConvBuf.get() + workPic;
    u8* tV = tU + static_cast<size_t>(Half(dw)) * Half(dh);
    ScalePlane(y, ys, sw, sh, dY, dS, dw, dh, libyuv::kFilterNone);
    ScalePlane(u, cs, Half(sw), Half(sh), tU, Half(dw), Half(dw), Half(dh), libyuv::kFilterNone);
    ScalePlane(v, cs, Half(sw), Half(sh), tV, Half(dw), Half(dw), Half(dh), libyuv::kFilterNone);
    MergeUVPlane(tU, Half(dw), tV, Half(dw), dU, dS, Half(dw), Half(dh));
    meter.GetInsertInter(0);
    return 0;
}

// ------------------------------------------------------------------ text OSD

int CVxBaseEnc::CreateOsd(int nWidth, int nHeight) {
    // Renders the OSD text into a bitmap and lays it out for a picture of nWidth x nHeight,
    // leaving the text size, the tile size and the image for OsdBlend.
    const VX_OSD_MODECONFIG& c = m_tOsdCopy;
    u32 dpi = 0;
    if (c.m_dwAutoSize) {
        // With auto size the dpi follows the picture, 72 at 1920x1080: 1280x720 gives 48 and
        // 3840x2160 gives 144. Below 27 pixels wide the result is 0, which Font2Bmp treats as 72.
        dpi = static_cast<u32>(std::min(nWidth * 72 / 1920, nHeight * 72 / 1080));
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "font dpi %u, stream size %u %u", dpi, static_cast<u32>(nWidth),
                     static_cast<u32>(nHeight));
    }
    // The text field may fill its array without a terminator. The extra zeroed byte guarantees
    // one.
    char text[sizeof c.m_szText + 1] = {};
    std::memcpy(text, c.m_szText, sizeof c.m_szText);
    TTextBmp bmp{};
    const int r = Font2Bmp(c.m_pszFontPath, text, c.m_dwColor, static_cast<int>(c.m_dwFontSize), c.m_nAngle,
                           static_cast<int>(dpi), &bmp);
    if (r) return r;
    // Frees the rendered bitmap through FreeBmp on every return.
    const std::unique_ptr<u8, BmpFree> hold(bmp.imgdata);
    NexoPrintLog(NEXO_LOG_WARN, kVeTag, "CreateOsd: dst: %d*%d; buf:%d; Text:%d*%d", nWidth, nHeight,
                 static_cast<int>(m_dwOsdImageSize), bmp.width, bmp.height);
    m_nTextWidth = bmp.width;
    m_nTextHeight = bmp.height;
    // An empty bitmap leaves a zero text size, so OsdBlend answers VE_ERR_OSD_EMPTY.
    if (bmp.width <= 0 || bmp.height <= 0) {
        m_nTileWidth = m_nTileHeight = 0;
        return 0;
    }
    if (!bmp.imgdata) {
        // The tile is rounded up to a multiple of the text size: a width of 1920 with 500-pixel
        // text gives 2000.
        m_nTileWidth = (nWidth + bmp.width - 1) / bmp.width * bmp.width;
        m_nTileHeight = (nHeight + bmp.height - 1) / bmp.height * bmp.height;
        return 0;
    }
    const size_t bytes = VeTextGridBytes(nWidth, nHeight);
    // The image buffer only grows. One that is already large enough is reused.
    if (m_dwOsdImageSize < bytes) {
        m_pOsdImage.reset(new (std::nothrow) u8[bytes]);
        m_dwOsdImageSize = m_pOsdImage ? bytes : 0;
        if (!m_pOsdImage) {
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "CreateOsd malloc yuv buf: %d fail", static_cast<int>(bytes));
            return VE_ERR_NO_MEMORY;
        }
    }
    m_nImageWidth = nWidth;
    m_nImageHeight = nHeight;
    VeTextGrid(bmp, nWidth, nHeight, m_pOsdImage.get(), &m_nTileWidth, &m_nTileHeight);
    return 0;
}

int CVxBaseEnc::OsdBlend(int nWidth, int nHeight, u8* pY, int nYuvType, u8* pSecond, u8* pThird) {
    // exchange reads and clears the change flag in one step, so a change made during this call is
    // picked up on the next picture. The first call always loads the configuration.
    const bool changed = m_pPort->m_bOsdChanged.exchange(false) || !m_bOsdLoaded;
    if (changed) {
        m_tOsdCopy = m_pPort->OsdConfig(m_szOsdFont);
        m_bOsdLoaded = true;
    }
    // With OSD disabled the picture is left untouched and the call succeeds.
    if (!m_tOsdCopy.m_dwEnable) return 0;
    // The image is laid out for one picture size (and, with auto size, its
    // font size follows it): a picture of another size, larger or smaller,
    // gets the text laid out again. The region library takes no image
    // reaching outside its background, so a smaller picture needs it as much
    // as a larger one.
    const bool rebuild = changed || nWidth != m_nOsdPicWidth || nHeight != m_nOsdPicHeight;
    if (rebuild) {
        if (int r = CreateOsd(nWidth, nHeight)) return r;
        m_nOsdPicWidth = nWidth;
        m_nOsdPicHeight = nHeight;
        // The old region shows the old image, so it is destroyed. It is created again below from
        // the new image.
        if (m_nOsdRegion >= 0) {
            const int r = VX_OSD_DestroyRegion(static_cast<u32>(m_nOsdPort), m_nOsdRegion);
            m_nOsdRegion = -1;
            if (r) return VE_ERR_OSD;
        }
    }
    // Reported on every picture for as long as the text renders empty.
    if (m_nTextWidth <= 0 || m_nTextHeight <= 0) return VE_ERR_OSD_EMPTY;
    const int len = m_nImageWidth * m_nImageHeight * 4 + 54;
    // The first blend obtains a background port from the region library, and the encoder keeps it
    // until its destructor returns it.
    if (m_nOsdPort < 0) {
        u32 port = 0;
        if (int r = VX_OSD_SetBackgroundSize(&port, nWidth, nHeight, nYuvType)) return r;
        m_nOsdPort = static_cast<int>(port);
        m_nBackWidth = nWidth;
        m_nBackHeight = nHeight;
    } else if (m_nBackWidth != nWidth || m_nBackHeight != nHeight) {
        if (int r = VX_OSD_UpdateBackgroundSize(static_cast<u32>(m_nOsdPort), nWidth, nHeight, nYuvType)) return r;
        m_nBackWidth = nWidth;
        m_nBackHeight = nHeight;
        if (m_nOsdRegion >= 0 &&
            VX_OSD_UpdateRegion(static_cast<u32>(m_nOsdPort), m_nOsdRegion, m_pOsdImage.get(), len, 0, 0) != 0) {
            // The region lost its picture: it is opened anew below, and a
            // failure there is this picture's OSD failure.
            VX_OSD_DestroyRegion(static_cast<u32>(m_nOsdPort), m_nOsdRegion);
            m_nOsdRegion = -1;
        }
    }
    // The region takes its alpha from the top byte of the configured colour.
    if (m_nOsdRegion < 0) {
        const int idx = VX_OSD_CreateRegionEx(static_cast<u32>(m_nOsdPort), m_pOsdImage.get(), len, 0, 0,
                                              static_cast<u8>(m_tOsdCopy.m_dwColor >> 24));
        if (idx < 0) return VE_ERR_OSD;
        m_nOsdRegion = idx;
    }
    TVERawFrame f{};
    f.m_pData = pY;
    // The length assumes 4:2:0 with 1.5 bytes per pixel.
    f.m_dwLength = static_cast<u32>(static_cast<size_t>(nWidth) * nHeight * 3 / 2);
    f.m_nWidth = nWidth;
    f.m_nHeight = nHeight;
    f.m_nFrameType = nYuvType == OSD_BACK_NV12 ? VE_FRAME_NV12 : VE_FRAME_I420;
    const TOsdPlanes planes{nullptr, pSecond, pThird};
    // Separate chroma planes are passed only when at least one of them is given.
    return VX_OSD_ProcessEx(static_cast<u32>(m_nOsdPort), &f, (pSecond || pThird) ? &planes : nullptr);
}

// ------------------------------------------------------------------ adapter test, factory

int CVxBaseEnc::IntelDevice(int* pResult, const char* szDrmRoot) {
    *pResult = 0;
    // The boot display adapter is the one whose PCI device says boot_vga 1.
    const std::vector<plat::DisplayCard> cards = plat::DisplayCards(szDrmRoot);
    // *pResult was set to 0 above, so every failure leaves it at 0.
    const auto primary = std::find_if(cards.begin(), cards.end(), [](const plat::DisplayCard& c) { return c.bBootVga; });
    if (primary == cards.end()) {
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "No primary device found");
        return -1;
    }
    const std::string id = "VEN_" + primary->vendor + "&DEV_" + primary->device;
    NexoPrintLog(NEXO_LOG_INFO, kVeTag,
                 "<IntelDevice>Enum display devices,device id:%s,status:0x%x,dev name:%s,dev string:%s", id.c_str(),
                 1, primary->name.c_str(), primary->vendor.c_str());
    *pResult = primary->vendor == "0x8086" ? 1 : 0;
    return 0;
}

int CVxBaseEnc::CreateEncoder(CVEStream* pPort, bool bHardware, std::unique_ptr<CVxBaseEnc>* ppEnc) {
    // Cleared first, so every failure leaves no encoder.
    ppEnc->reset();
    if (bHardware) {
        int intel = 0;
        // A hardware request without an Intel boot adapter fails with VE_ERR_NO_HW. No software
        // encoder is made in its place.
        if (IntelDevice(&intel) != 0 || !intel) return VE_ERR_NO_HW;
        ppEnc->reset(new (std::nothrow) CVxX86Enc(pPort));
        return *ppEnc ? 0 : VE_ERR_NO_HW;
    }
    ppEnc->reset(new (std::nothrow) CVxSoftEnc(pPort));
    return *ppEnc ? 0 : VE_ERR_NO_SOFT;
}
