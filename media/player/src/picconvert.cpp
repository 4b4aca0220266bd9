// The calls without a port: the renderer kind of new video players, the
// decryption switch of file playback, and raw pictures in memory written as
// BMP or JPEG files through a snapshot encoder of their own.
#include <libyuv.h>

#include <atomic>
#include <memory>
#include <new>

#include "nexoplay/nexoplay.h"
#include "portframe.h"
#include "snapfile.h"
#include "vxplay/vxvideoplay.h"

namespace {

// The decryption switch: written by DUDOVO_OpenSSL, read by file playback.
std::atomic<BOOL32> g_bSSLOn{0};

constexpr i32 kMaxSide = 16384;

// Buffers of the conversions; null when allocation fails.
std::unique_ptr<u8[]> Alloc(size_t n) { return std::unique_ptr<u8[]>(new (std::nothrow) u8[n]); }

// Whether the arguments describe a picture that may be read: a name, data,
// a size within 1..16384 on each side, and a buffer holding a whole I420
// picture (w x h x 3 / 2 bytes, chroma rounded up for an odd side).
bool ArgsOk(const u8* pBuf, i32 nSize, i32 nWidth, i32 nHeight, const char* szFileName, const char* szCall) {
    const bool ok = szFileName && pBuf && nSize >= 0 && nWidth > 0 && nHeight > 0 && nWidth <= kMaxSide &&
                    nHeight <= kMaxSide && static_cast<u64>(nSize) >= SnapI420Bytes(nWidth, nHeight);
    if (!ok)
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag,
                     "%s Input param error. pBuf:%p,nSize:%d,nWidth:%d, nHeight:%d sFileName : %s", szCall,
                     static_cast<const void*>(pBuf), nSize, nWidth, nHeight, szFileName ? szFileName : "(null)");
    return ok;
}

// I420 from NV12 or YV12 into dst.
void ToI420(const u8* src, i32 type, i32 w, i32 h, u8* dst) {
    const size_t ys = static_cast<size_t>(w) * h;
    const i32 cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t cs = static_cast<size_t>(cw) * ch;
    u8* u = dst + ys;
    u8* v = u + cs;
    if (type == VE_FRAME_NV12) {
        libyuv::NV12ToI420(src, w, src + ys, 2 * cw, dst, w, u, cw, v, cw, w, h);
    } else {  // YV12: the first chroma plane is V
        libyuv::I420Copy(src, w, src + ys + cs, cw, src + ys, cw, dst, w, u, cw, v, cw, w, h);
    }
}

__tVXFrameInfo Picture(const u8* data, i32 type, i32 w, i32 h) {
    __tVXFrameInfo p{};
    p.m_pData = const_cast<u8*>(data);  // read only: a temporary encoder has no OSD to blend
    p.m_dwLength = static_cast<u32>(SnapI420Bytes(w, h));
    p.m_dwFrameType = static_cast<u32>(type);
    p.video.m_wWidth = static_cast<u16>(w);
    p.video.m_wHeight = static_cast<u16>(h);
    return p;
}

constexpr i32 kYV12 = 100;

// One conversion: a BMP (32-bit, from I420, NV12 or YV12) or a JPEG (quality
// 100, the picture made I420 first).
BOOL32 ConvertPicture(bool bJpeg, const u8* pBuf, i32 nSize, i32 nWidth, i32 nHeight, i32 nType,
                      const char* szFileName) {
    const char* call = bJpeg ? "DUDOVO_ConvertToJpegFile" : "DUDOVO_ConvertToBmpFile";
    const char* shortName = call + 7;  // "ConvertTo..."
    CSnapFile snap;
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, " enter %s %s; %d*%d, type: %d", call, szFileName ? szFileName : "(null)",
                 nWidth, nHeight, nType);
    if (!ArgsOk(pBuf, nSize, nWidth, nHeight, szFileName, shortName)) return 0;
    if (nType != VE_FRAME_I420 && nType != VE_FRAME_NV12 && nType != kYV12) return 0;
    const std::unique_ptr<u8[]> work =
        Alloc(bJpeg ? SnapJpegRoom(nWidth, nHeight) : static_cast<size_t>(nWidth) * nHeight * 4);
    // The JPEG encoder takes I420 only; the BMP writer takes NV12 as it is.
    const bool toI420 = nType == kYV12 || (bJpeg && nType == VE_FRAME_NV12);
    std::unique_ptr<u8[]> i420 = toI420 ? Alloc(SnapI420Bytes(nWidth, nHeight)) : nullptr;
    if (!work || (toI420 && !i420)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "%s: no memory for %d*%d", shortName, nWidth, nHeight);
        return 0;
    }
    const u8* data = pBuf;
    if (toI420) {
        ToI420(pBuf, nType, nWidth, nHeight, i420.get());
        data = i420.get();
    }
    const __tVXFrameInfo pic = Picture(data, toI420 ? VE_FRAME_I420 : nType, nWidth, nHeight);
    const u32 r = bJpeg ? snap.EncodeJPEG(work.get(), &pic, 1, szFileName) : snap.EncodeBMP(szFileName, work.get(), &pic, 0);
    if (r) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "%s failed %d\n", call, static_cast<int>(r));
        return 0;
    }
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, " quit %s", call);
    return 1;
}

}  // namespace

BOOL32 DecryptSwitchOn() { return g_bSSLOn.load(); }

NEXO_API BOOL32 DUDOVO_SetDrawMode(i32 nDrawMode) {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "enter DUDOVO_SetDrawMode mode:%d ", nDrawMode);
    const int r = VXVP_SetDrawMode(nDrawMode);
    if (r) NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> failed, ret %d ", "CVXDevProxy_SetDrawMode", r);
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "quit DUDOVO_SetDrawMode mode:%d ", nDrawMode);
    return r == 0;
}

NEXO_API BOOL32 DUDOVO_OpenSSL(BOOL32 bSSLOn) {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "enter DUDOVO_OpenSSL bSSLOn:%d ", bSSLOn);
    g_bSSLOn = bSSLOn;
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "quit DUDOVO_OpenSSL");
    return 1;
}

NEXO_API BOOL32 DUDOVO_ConvertToBmpFile(const u8* pBuf, i32 nSize, i32 nWidth, i32 nHeight, i32 nType,
                                        const char* szFileName) {
    return ConvertPicture(false, pBuf, nSize, nWidth, nHeight, nType, szFileName);
}

NEXO_API BOOL32 DUDOVO_ConvertToJpegFile(const u8* pBuf, i32 nSize, i32 nWidth, i32 nHeight, i32 nType,
                                         const char* szFileName) {
    return ConvertPicture(true, pBuf, nSize, nWidth, nHeight, nType, szFileName);
}
