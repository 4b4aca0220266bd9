// The snapshot encoder: a decoded picture, with the snapshot text OSD
// blended in, as a BMP or JPEG file.
#include "snapfile.h"

#include <libyuv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "nexort/nexolock.h"
#include "portframe.h"
#include "vxencode/font2bmp.h"
#include "vxencode/vxosd.h"

namespace {

// Hands Font2Bmp's image back through FreeBmp on every return of CreateOsd after the text is
// drawn.
struct BmpFree {
    void operator()(u8* p) const { FreeBmp(p); }
};
// Closes the snapshot file on every return of EncodeJPEG, a failed write included.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// SetOsd refuses any configuration without this bit in m_dwMode.
constexpr u32 kOsdForSnapshot = 2;  // mode bit of a configuration for snapshots

// Rounded-up half, the chroma plane size for odd dimensions: 5 gives 3.
int Half(int n) { return (n + 1) / 2; }

}  // namespace

// Returns to no OSD: empty configuration and font, no canvas, and -1 for the OSD port and region
// to mean none exists. The JPEG encoder is closed and set to size -1 by -1.
void CSnapFile::Init() {
    m_tJpeg.Close();
    m_tJpeg.Use(-1, -1, 0);
    m_tOsdCfg = VX_OSD_MODECONFIG{};
    m_szOsdFont[0] = 0;
    m_bOsdRebuild = 0;
    m_pOsdCanvas.reset();
    m_nCanvasCap = 0;
    m_nCanvasWidth = m_nCanvasHeight = m_nBuiltWidth = m_nBuiltHeight = m_nTextWidth = m_nTextHeight = 0;
    m_nBgWidth = m_nBgHeight = 0;
    m_nOsdPort = m_nOsdRegion = -1;
}

// Releases the canvas, destroys the OSD background when a port exists and closes the JPEG encoder.
void CSnapFile::Uninit() {
    m_pOsdCanvas.reset();
    m_nCanvasCap = 0;
    m_nCanvasWidth = m_nCanvasHeight = m_nBuiltWidth = m_nBuiltHeight = m_nTextWidth = m_nTextHeight = 0;
    if (m_nOsdPort >= 0) VX_OSD_DestroyBackgroundSize(static_cast<u32>(m_nOsdPort));
    m_nOsdPort = m_nOsdRegion = -1;
    m_tJpeg.Close();
}

// Copies the configuration and moves the font path into m_szOsdFont, so the caller's string need
// not outlive the call. m_bOsdRebuild makes the next OsdBlend rebuild the grid even at an
// unchanged picture size. A null configuration fails before any check.
u32 CSnapFile::SetOsd(const VX_OSD_MODECONFIG* pConfig) {
    if (!pConfig) return 36;
    if (pConfig->m_dwSize != sizeof(VX_OSD_MODECONFIG)) return SNAP_ERR_CFG_SIZE;
    if (!(pConfig->m_dwMode & kOsdForSnapshot)) return SNAP_ERR_OSD_CFG;
    const char* font = pConfig->m_pszFontPath;
    // strnlen stops at the buffer size, so a path that fills the whole buffer gets len equal to
    // that size and is refused below.
    const size_t len = font ? strnlen(font, sizeof m_szOsdFont) : 0;
    if (len > sizeof m_szOsdFont - 1) return SNAP_ERR_PATH;
    m_tOsdCfg = *pConfig;
    if (font) {
        std::memcpy(m_szOsdFont, font, len);
        m_szOsdFont[len] = 0;
        m_tOsdCfg.m_pszFontPath = m_szOsdFont;
    }
    m_bOsdRebuild = 1;
    return 0;
}

// Draws the configured text with Font2Bmp and lays it into m_pOsdCanvas as a grid image for a
// picture of nWidth by nHeight.
u32 CSnapFile::CreateOsd(int nWidth, int nHeight) {
    const VX_OSD_MODECONFIG& c = m_tOsdCfg;
    m_nTextWidth = m_nTextHeight = 0;
    int dpi = 0;
    if (c.m_dwAutoSize) {
        // The dpi scales 72 by the picture against 1920 by 1080, taking the smaller axis: 1280x720
        // gives 48, and 3840x1080 gives min(144, 72) = 72. Without auto size, 0 is passed.
        dpi = std::min(nWidth * 72 / 1920, nHeight * 72 / 1080);
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "font dpi %u, stream size %u %u", static_cast<u32>(dpi),
                     static_cast<u32>(nWidth), static_cast<u32>(nHeight));
    }
    // One byte longer than m_szText, so the text is terminated even when the field is full.
    char text[sizeof c.m_szText + 1] = {};
    std::memcpy(text, c.m_szText, sizeof c.m_szText);
    TTextBmp bmp{};
    if (const int r = Font2Bmp(c.m_pszFontPath, text, c.m_dwColor, static_cast<int>(c.m_dwFontSize), c.m_nAngle, dpi,
                               &bmp))
        return static_cast<u32>(r);
    const std::unique_ptr<u8, BmpFree> hold(bmp.imgdata);
    m_nTextWidth = bmp.width;
    m_nTextHeight = bmp.height;
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "CreateOsd: dst: %d*%d; buf:%d; Text:%d*%d", nWidth, nHeight,
                 static_cast<int>(m_nCanvasCap), bmp.width, bmp.height);
    // An empty text image is not an error here: the canvas size becomes 0 and OsdBlend then
    // returns SNAP_ERR_OSD_EMPTY, because the text width stayed 0.
    if (bmp.width <= 0 || bmp.height <= 0 || !bmp.imgdata) {
        m_nCanvasWidth = m_nCanvasHeight = 0;
        return 0;
    }
    const size_t bytes = VeTextGridBytes(nWidth, nHeight);
    // The canvas only grows, and a smaller picture reuses it. If the allocation fails, the old
    // buffer is already gone and the capacity is 0.
    if (m_nCanvasCap < bytes) {
        m_pOsdCanvas.reset(new (std::nothrow) u8[bytes]);
        m_nCanvasCap = m_pOsdCanvas ? bytes : 0;
        if (!m_pOsdCanvas) {
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "CreateOsd malloc yuv buf: %d fail", static_cast<int>(bytes));
            return SNAP_ERR_NO_MEMORY;
        }
    }
    VeTextGrid(bmp, nWidth, nHeight, m_pOsdCanvas.get(), &m_nCanvasWidth, &m_nCanvasHeight);
    return 0;
}

// Blends the OSD text into pData in place. It builds the grid, background port and region only
// when needed and reuses them for later pictures of the same size and kind.
u32 CSnapFile::OsdBlend(int nWidth, int nHeight, u8* pData, int nKind) {
    CMfxDecFrequency meter("CSnapFile::OsdBlend", 0, __LINE__, 0, 0, 0);
    // The rebuild request is consumed even when the OSD is disabled.
    const BOOL32 rebuildAsked = m_bOsdRebuild;
    m_bOsdRebuild = 0;
    if (!m_tOsdCfg.m_dwEnable) return 0;
    // The grid image is cut to the picture it was built for, so a picture of
    // any other size gets it built again.
    if (rebuildAsked || nWidth != m_nBuiltWidth || nHeight != m_nBuiltHeight) {
        // On failure the built size is not recorded, so the next call tries to build again.
        if (const u32 r = CreateOsd(nWidth, nHeight)) return r;
        m_nBuiltWidth = nWidth;
        m_nBuiltHeight = nHeight;
        // A region made from the old grid must go; it is recreated further down.
        if (m_nOsdRegion >= 0) {
            const int r = VX_OSD_DestroyRegion(static_cast<u32>(m_nOsdPort), m_nOsdRegion);
            m_nOsdRegion = -1;
            if (r) return SNAP_ERR_OSD;
        }
    }
    if (m_nTextWidth <= 0 || m_nTextHeight <= 0 || !m_pOsdCanvas) return SNAP_ERR_OSD_EMPTY;
    const int len = static_cast<int>(VeTextGridBytes(nWidth, nHeight));
    // The first call creates the background port. Later, a change of size or kind updates it and
    // refreshes the region with the current canvas, and a failed refresh drops the region so that
    // it is recreated below.
    if (m_nOsdPort < 0) {
        u32 port = 0;
        if (const int r = VX_OSD_SetBackgroundSize(&port, nWidth, nHeight, nKind)) return static_cast<u32>(r);
        m_nOsdPort = static_cast<i32>(port);
    } else if (nWidth != m_nBgWidth || nHeight != m_nBgHeight || nKind != m_nBgKind) {
        if (const int r = VX_OSD_UpdateBackgroundSize(static_cast<u32>(m_nOsdPort), nWidth, nHeight, nKind))
            return static_cast<u32>(r);
        if (m_nOsdRegion >= 0 &&
            VX_OSD_UpdateRegion(static_cast<u32>(m_nOsdPort), m_nOsdRegion, m_pOsdCanvas.get(), len, 0, 0) != 0) {
            VX_OSD_DestroyRegion(static_cast<u32>(m_nOsdPort), m_nOsdRegion);
            m_nOsdRegion = -1;
        }
    }
    m_nBgWidth = nWidth;
    m_nBgHeight = nHeight;
    m_nBgKind = nKind;
    if (m_nOsdRegion < 0) {
        // The region's alpha is the colour's top byte: colour 0x80FFFFFF gives 0x80.
        const int idx = VX_OSD_CreateRegionEx(static_cast<u32>(m_nOsdPort), m_pOsdCanvas.get(), len, 0, 0,
                                              static_cast<u8>(m_tOsdCfg.m_dwColor >> 24));
        m_nOsdRegion = idx < 0 ? -1 : idx;
    }
    if (m_nOsdPort < 0 || m_nOsdRegion < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> no osd: %d.%d", "CSnapFile::OsdBlend", m_nOsdPort, m_nOsdRegion);
        return SNAP_ERR_OSD;
    }
    TVERawFrame f{};
    f.m_pData = pData;
    f.m_dwLength = static_cast<u32>(SnapI420Bytes(static_cast<u64>(nWidth), static_cast<u64>(nHeight)));
    f.m_nWidth = nWidth;
    f.m_nHeight = nHeight;
    f.m_nFrameType = nKind == OSD_BACK_NV12 ? VE_FRAME_NV12 : VE_FRAME_I420;
    return static_cast<u32>(VX_OSD_ProcessEx(static_cast<u32>(m_nOsdPort), &f, nullptr));
}

// Refuses a null picture, missing data, a zero dimension, or a buffer shorter than SnapI420Bytes
// for its width and height.
u32 CSnapFile::CheckPicture(const __tVXFrameInfo* p) {
    if (!p || !p->m_pData || p->video.m_wWidth == 0 || p->video.m_wHeight == 0) return SNAP_ERR_SIZE;
    const u64 need = SnapI420Bytes(p->video.m_wWidth, p->video.m_wHeight);
    if (p->m_dwLength < need) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "snapshot picture of %u bytes short of %u*%u", p->m_dwLength,
                     p->video.m_wWidth, p->video.m_wHeight);
        return SNAP_ERR_SIZE;
    }
    return 0;
}

// Blends the OSD into the caller's picture, then converts it into pWork and writes pWork as a BMP.
// pWork must hold w * h * bits / 8 bytes. An I420 picture gives 24 or 32 bits as asked; an NV12
// picture always gives 32.
u32 CSnapFile::EncodeBMP(const char* szFile, u8* pWork, const __tVXFrameInfo* pPicture, BOOL32 bBits24) {
    CMfxDecFrequency meter("CSnapFile::EncodeBMP", 0, __LINE__, 0, 0, 0);
    if (const u32 r = CheckPicture(pPicture)) return r;
    const int w = pPicture->video.m_wWidth, h = pPicture->video.m_wHeight;
    const u32 type = pPicture->m_dwFrameType;
    // A format it cannot convert is refused before a file is made.
    if (!szFile || !pWork || (type != VE_FRAME_I420 && type != VE_FRAME_NV12)) return SNAP_ERR_WRITE;
    u8* y = pPicture->m_pData;
    const size_t ys = static_cast<size_t>(w) * h;
    int bits = 32;
    if (type == VE_FRAME_I420) {
        if (const u32 r = OsdBlend(w, h, y, OSD_BACK_I420)) return r;
        const u8* u = y + ys;
        // V follows a U plane of Half(w) * Half(h) bytes: for 5x3, Y is 15 bytes, U is 3 * 2 = 6
        // bytes, and V starts at byte 21.
        const u8* v = u + static_cast<size_t>(Half(w)) * Half(h);
        bits = bBits24 ? 24 : 32;
        // A negative height writes the bottom row first.
        if (bBits24)
            libyuv::I420ToRGB24(y, w, u, Half(w), v, Half(w), pWork, w * 3, w, -h);
        else
            libyuv::I420ToARGB(y, w, u, Half(w), v, Half(w), pWork, w * 4, w, -h);
    } else {
        if (const u32 r = OsdBlend(w, h, y, OSD_BACK_NV12)) return r;
        // NV12 keeps U and V interleaved after Y, so a chroma row is 2 * Half(w) bytes.
        libyuv::NV12ToARGB(y, w, y + ys, 2 * Half(w), pWork, w * 4, w, -h);
    }
    return static_cast<u32>(VeWriteBmpFile(szFile, pWork, static_cast<size_t>(w) * (bits / 8), w, h, bits));
}

// Only I420 is accepted. nType 1..5 picks quality 100, 70, 50, 30 or 10, and any other nType gives
// 100; nType 3 gives 50. The JPEG goes into pWork, at most SnapJpegRoom bytes of it. The file is
// opened only after encoding succeeds, so a failed encode makes no file.
u32 CSnapFile::EncodeJPEG(u8* pWork, const __tVXFrameInfo* pPicture, i32 nType, const char* szFile) {
    CMfxDecFrequency meter("CSnapFile::EncodeJPEG", 0, __LINE__, 0, 0, 0);
    if (const u32 r = CheckPicture(pPicture)) return r;
    if (!szFile || !pWork || pPicture->m_dwFrameType != VE_FRAME_I420) return SNAP_ERR_WRITE;
    const int w = pPicture->video.m_wWidth, h = pPicture->video.m_wHeight;
    m_tJpeg.Use(w, h, nType);
    static constexpr u32 kQuality[6] = {100, 100, 70, 50, 30, 10};
    const u32 quality = nType >= 1 && nType <= 5 ? kQuality[nType] : 100;
    if (const u32 r = OsdBlend(w, h, pPicture->m_pData, OSD_BACK_I420)) return r;
    u32 len = 0;
    const u32 room = static_cast<u32>(SnapJpegRoom(static_cast<u64>(w), static_cast<u64>(h)));
    if (m_tJpeg.Encode(pPicture->m_pData, quality, pWork, room, &len)) return SNAP_ERR_JPEG;
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "encode jpeg,filename:%s", szFile);
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(szFile, "wb"));
    if (!f) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "encode jpeg,open filename:%s failed", szFile);
        return SNAP_ERR_FILE;
    }
    // A short write or a failed flush gives SNAP_ERR_WRITE.
    if (std::fwrite(pWork, 1, len, f.get()) != len || std::fflush(f.get()) != 0) return SNAP_ERR_WRITE;
    return 0;
}
