// The built-in back end's snapshots of the last decoded picture: a BMP image
// in the caller's memory, and BMP or JPEG files at the picture's size or
// scaled, through the port's snapshot encoder.
#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "devproxy.h"
#include "nexort/nexolog.h"
#include "portframe.h"
#include "vxdecode/vxvideodecode.h"

#define PROXY_FAIL(code) Fail((code), __PRETTY_FUNCTION__, __LINE__)

namespace {

constexpr i32 kMaxSnapWidth = 4096, kMaxSnapHeight = 2160;
constexpr u32 kBmpHeaderBytes = 54;

// Grows a buffer (freed and made anew) to at least `bytes`; never shrinks.
bool Grow(std::unique_ptr<u8[]>& p, u64& qwCap, u64 qwBytes) {
    if (p && qwCap >= qwBytes) return true;
    p.reset();
    qwCap = 0;
    p.reset(new (std::nothrow) u8[qwBytes]);
    if (!p) return false;
    qwCap = qwBytes;
    return true;
}

void Put16(u8*& p, u16 v) {
    std::memcpy(p, &v, 2);
    p += 2;
}
void Put32(u8*& p, u32 v) {
    std::memcpy(p, &v, 4);
    p += 4;
}

}  // namespace

// Sizes the three work buffers, then fetches the decoder's current frame as I420 into the source
// buffer. The returned picture points into m_pSrcBuf, so it stays valid only until a later call
// grows that buffer again.
BOOL32 CVXDevProxy::TakePicture(i32 nWidth, i32 nHeight, __tVXFrameInfo* pPic) {
    const u64 mw = m_wMaxWidth, mh = m_wMaxHeight;
    const u64 w = static_cast<u64>(nWidth), h = static_cast<u64>(nHeight);
    const char* szOp = "ResizeBuf";
    // The scale buffer is needed only when the requested size differs from the maximum size. 2*w*h
    // covers an I420 picture, which takes 1.5 bytes per pixel: for 640x360 it asks 460800 bytes
    // where 345600 are needed.
    if ((w != mw || h != mh) && !Grow(m_pScaleBuf, m_qwScaleCap, 2 * w * h)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[%d] alloc decode buffer fail 1 (null)", m_nPort, szOp, __LINE__);
        return PROXY_FAIL(6);
    }
    // The colour buffer is also the JPEG encoder's work room.
    const u64 colour = std::max({4 * w * h, 4 * mw * mh, SnapJpegRoom(w, h), SnapJpegRoom(mw, mh)});
    // The colour buffer takes the largest of 4 bytes per pixel and the JPEG room, each at both
    // sizes. One buffer then serves BMP conversion and JPEG encoding whether the picture is scaled
    // or not.
    if (!Grow(m_pColorBuf, m_qwColorCap, colour)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[%d] alloc decode buffer fail 2 (null)", m_nPort, szOp, __LINE__);
        return PROXY_FAIL(6);
    }
    // The source buffer holds the decoder's frame at the maximum size. The floor of 1 keeps the
    // allocation nonzero when the maximum size is still zero.
    if (!Grow(m_pSrcBuf, m_qwSrcCap, std::max<u64>(2 * mw * mh, 1))) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[%d] alloc decode buffer fail 3 (null)", m_nPort, szOp, __LINE__);
        return PROXY_FAIL(6);
    }
    __tVXFrameInfo pic{};
    pic.m_pData = m_pSrcBuf.get();
    pic.m_dwLength = static_cast<u32>(m_qwSrcCap);  // the capacity goes in the length field
    // On success the decoder fills in the picture's size and its raw length, which the next line
    // logs.
    const int r = VXVD_GetCurrentFrame(m_nVdPort, &pic);
    if (r != 0) return PROXY_FAIL(static_cast<u32>(r));
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "VXVD Get YUV width %d height %d  rawlen %d\n", pic.video.m_wWidth,
                 pic.video.m_wHeight, static_cast<int>(pic.m_dwLength));
    // The frame type is set to I420, the plane layout that GetBmp's offsets and the scaler in
    // CatchResizePic both assume.
    pic.m_dwFrameType = VE_FRAME_I420;
    *pPic = pic;
    return 1;
}

// BMP types go to EncodeBMP, with a flag for 24 bits. Every other type goes to EncodeJPEG, which
// receives the type itself. Both use the colour buffer as scratch, and a nonzero encoder result
// becomes the proxy error.
BOOL32 CVXDevProxy::WriteSnapshot(const char* szPath, const __tVXFrameInfo& tPic, i32 nType) {
    u32 r = 0;
    if (nType == SNAP_TYPE_BMP32 || nType == SNAP_TYPE_BMP24)
        r = m_tSnapFile.EncodeBMP(szPath, m_pColorBuf.get(), &tPic, nType == SNAP_TYPE_BMP24);
    else
        r = m_tSnapFile.EncodeJPEG(m_pColorBuf.get(), &tPic, nType, szPath);
    return r == 0 ? 1 : PROXY_FAIL(r);
}

BOOL32 CVXDevProxy::GetBmp(u8* pBuf, i32 nSize, i32* pnWritten) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s>[%d] width:%d height:%d port:%d", m_nPort, "GetBmp", __LINE__,
                 m_wPicWidth.load(), m_wPicHeight.load(), m_nVdPort);
    // No decoder port gives error 32; a null buffer or count pointer gives 36.
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    if (!pBuf || !pnWritten) return PROXY_FAIL(36);
    __tVXFrameInfo pic{};
    // The picture is taken at the maximum size, so no scaling happens. TakePicture sets its own
    // error on failure.
    if (!TakePicture(m_wMaxWidth, m_wMaxHeight, &pic)) return 0;
    const u32 w = pic.video.m_wWidth, h = pic.video.m_wHeight;
    // The size comes from the frame actually returned, not from the stored picture size. For
    // example, 1920x1080 needs 1920*1080*4+54 = 8294454 bytes.
    const u64 bytes = u64{w} * h * 4 + kBmpHeaderBytes;
    // A negative or too small buffer is refused with 1, and nothing is written.
    if (nSize < 0 || static_cast<u64>(nSize) < bytes) return PROXY_FAIL(1);
    // Rows bottom-up: libyuv writes them so with a negative height.
    const u32 cw = (w + 1) / 2;
    const u8* y = pic.m_pData;
    const u8* u = y + u64{w} * h;
    const u8* v = u + u64{cw} * ((h + 1) / 2);
    u8* p = pBuf;
    *p++ = 'B';
    *p++ = 'M';
    // File header: total size, four reserved zero bytes, then the pixel offset, which is right
    // after the 54-byte header.
    Put32(p, static_cast<u32>(bytes));
    Put32(p, 0);
    Put32(p, kBmpHeaderBytes);
    // Info header: its size of 40, width, positive height, one plane, 32 bits per pixel, no
    // compression, and the pixel byte count.
    Put32(p, 40);
    Put32(p, w);
    Put32(p, h);
    Put16(p, 1);
    Put16(p, 32);
    Put32(p, 0);
    Put32(p, w * h * 4);
    // Four zero words: horizontal and vertical resolution, colours used and important colours.
    for (int i = 0; i < 4; ++i) Put32(p, 0);
    // libyuv's ARGB is stored as B,G,R,A bytes, the order of a 32-bit BMP pixel. Rows go straight
    // into the caller's buffer after the header, with a stride of w*4.
    libyuv::I420ToARGB(y, static_cast<int>(w), u, static_cast<int>(cw), v, static_cast<int>(cw), p,
                       static_cast<int>(w * 4), static_cast<int>(w), -static_cast<int>(h));
    *pnWritten = static_cast<i32>(bytes);
    return 1;
}

// An unknown type is refused with 1 (it once answered 1 with no file).
BOOL32 CVXDevProxy::SaveSnapshot(const char* szPath, i32 nType) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s> width:%d height:%d", m_nPort, "SaveSnapshot", m_wPicWidth.load(),
                 m_wPicHeight.load());
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    // A picture size of zero in either dimension, or a width of 0xFFFF, means there is no picture
    // to save; it is refused with 1.
    if (!szPath || m_wPicWidth == 0 || m_wPicHeight == 0 || m_wPicWidth == 0xFFFF) return PROXY_FAIL(1);
    if (nType < 0 || nType > 6) return PROXY_FAIL(1);
    __tVXFrameInfo pic{};
    // On failure the error TakePicture already set is logged and 0 is returned without a second
    // Fail.
    if (!TakePicture(m_wMaxWidth, m_wMaxHeight, &pic)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[%d] %d x %d to %d x %d fail: %d", m_nPort, "SaveSnapshot",
                     __LINE__, m_wMaxWidth, m_wMaxHeight, m_wMaxWidth, m_wMaxHeight, static_cast<int>(m_dwLastError));
        return 0;
    }
    return WriteSnapshot(szPath, pic, nType);
}

BOOL32 CVXDevProxy::CatchResizePic(const char* szPath, i32 nWidth, i32 nHeight, i32 nType) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s>[%d] dstWid:%d, dstHgt:%d,width:%d height:%d", m_nPort,
                 "CatchResizePic", __LINE__, nWidth, nHeight, m_wPicWidth.load(), m_wPicHeight.load());
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    // The target must be positive, at most 4096x2160, and even in both dimensions, so its chroma
    // planes are exactly half size.
    if (!szPath || nWidth <= 0 || nHeight <= 0 || nWidth > kMaxSnapWidth || nHeight > kMaxSnapHeight ||
        (nWidth & 1) || (nHeight & 1)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[%d] targetwidth:%d targetheight:%d", m_nPort,
                     "CatchResizePic", __LINE__, nWidth, nHeight);
        return PROXY_FAIL(1);
    }
    if (nType < 0 || nType > 6) return PROXY_FAIL(1);
    const u16 pw = m_wPicWidth, ph = m_wPicHeight;
    // No video output gives error 2 rather than 1.
    if (pw < 1 || ph < 1 || pw == 0xFFFF) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[%d] no video out width:%d height:%d", m_nPort,
                     "CatchResizePic", __LINE__, pw, ph);
        return PROXY_FAIL(2);
    }
    __tVXFrameInfo pic{};
    // The target size is passed so the scale buffer is sized for it.
    if (!TakePicture(nWidth, nHeight, &pic)) return 0;
    const int sw = pic.video.m_wWidth, sh = pic.video.m_wHeight;
    // The frame is scaled only when the decoded size differs from the target; otherwise the
    // decoded frame is written as it is.
    if (sw != nWidth || sh != nHeight) {
        // Source chroma rounds up for odd sizes, while target chroma halves exactly because the
        // target is even.
        const int scw = (sw + 1) / 2, dcw = nWidth / 2;
        const u8* y = pic.m_pData;
        const u8* u = y + static_cast<size_t>(sw) * sh;
        const u8* v = u + static_cast<size_t>(scw) * ((sh + 1) / 2);
        u8* dy = m_pScaleBuf.get();
        u8* du = dy + static_cast<size_t>(nWidth) * nHeight;
        u8* dv = du + static_cast<size_t>(dcw) * (nHeight / 2);
        // kFilterNone samples the nearest pixel, with no filtering.
        libyuv::I420Scale(y, sw, u, scw, v, scw, sw, sh, dy, nWidth, du, dcw, dv, dcw, nWidth, nHeight,
                          libyuv::kFilterNone);
        // The picture is pointed at the scaled planes, and its length and size are updated, so the
        // encoder sees the target picture.
        pic.m_pData = dy;
        pic.m_dwLength = static_cast<u32>(SnapI420Bytes(static_cast<u64>(nWidth), static_cast<u64>(nHeight)));
        pic.video.m_wWidth = static_cast<u16>(nWidth);
        pic.video.m_wHeight = static_cast<u16>(nHeight);
    }
    return WriteSnapshot(szPath, pic, nType);
}
