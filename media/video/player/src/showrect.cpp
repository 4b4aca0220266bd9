/*
 * Holds the drawing work that does not depend on the renderer: reading and capping the window's
 * client rectangle, turning a source crop rectangle into fractions of the frame, a ring of surface
 * slots, building OSD text or bitmaps and stretching them into a frame, drawing through a host
 * callback on an offscreen pixmap, and converting frames into packed formats with libyuv. Some
 * state lives in the object: crop fractions, ring indexes and the tiled OSD image. The rest lives
 * in the shared TVPRegion: the window, the draw callback and the OSD settings. The drawing
 * operations reject a region index outside 0..VXVP_MAX_REGION-1. Init sets that index, and Uninit
 * sets it back to kVpNoRegion and frees the OSD image.
 */
#include "showrect.h"

#include <libyuv.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "vxplay/osdbmp.h"
#include "vxencode/font2bmp.h"

// Gives the seconds within the minute times 1000, plus the milliseconds, from local time for log
// lines; for example, 12 s and 345 ms give 12345.
int VpTimeOfDay() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm t{};
    ::localtime_r(&tv.tv_sec, &t);
    return (t.tm_sec % 100) * 1000 + static_cast<int>(tv.tv_usec / 1000);
}

// The type and the class start equal; ApplyBackBufCap and the draw info read m_nType.
CShowRect::CShowRect(int nClass, TVPRegion* pRegion, CXConn* pConn)
    : m_pRegion(pRegion), m_pConn(pConn), m_nType(nClass), m_nClass(nClass) {}

CShowRect::~CShowRect() = default;

// ---------------------------------------------------------------- client area

void CShowRect::ApplyBackBufCap(TVXVPRect* r) const {
    // Only the D3D kinds are capped; other renderers keep the window's size.
    if (m_nType != VP_RENDER_D3D && m_nType != VP_RENDER_D3D_DECODER) return;
    // Cap mode 1 limits the size to 1920x1080 and mode 2 to 1280x720. When either side is over the
    // limit, right and bottom both take the cap values; left and top are left as they are.
    if (m_pRegion->nBackBufCap == 1 && (r->right > 1920 || r->bottom > 1080)) {
        r->right = 1920;
        r->bottom = 1080;
    } else if (m_pRegion->nBackBufCap == 2 && (r->right > 1280 || r->bottom > 720)) {
        r->right = 1280;
        r->bottom = 720;
    }
}

int CShowRect::ReadClientRect(TVXVPRect* pRect) {
    // The connection fills in both the rectangle and the window's depth, which later pixmaps and
    // image puts use. The cap is applied after, so m_rcClient holds the capped size.
    if (!m_pConn->ClientRect(m_pRegion->hWnd, pRect, &m_byDepth)) return VP_ERR_WINDOW;
    ApplyBackBufCap(pRect);
    return 0;
}

void CShowRect::ReleaseCallbackPixmap() {
    // The pixmap is freed only while the connection is still there. The id and size are cleared
    // either way, so the next callback draw makes a new pixmap.
    if (m_cbPixmap)
        if (xcb_connection_t* c = m_pConn->Get()) xcb_free_pixmap(c, m_cbPixmap);
    m_cbPixmap = 0;
    m_nCbPixmapWidth = m_nCbPixmapHeight = 0;
}

// Without a draw callback, the image goes straight to the window. With one, the image goes first
// to an offscreen pixmap of the window's depth, the callback draws on that pixmap, and the result
// is copied to the window, so the frame and the host's drawing appear together. Returns Put's
// error, or VP_ERR_DRAW with the X error code in *pnXErr.
int CShowRect::PutWithCallback(CXImage* pImg, xcb_gcontext_t gc, int W, int H, int* pnXErr) {
    TVPRegion& rg = *m_pRegion;
    xcb_connection_t* c = m_pConn->Get();
    const auto win = static_cast<xcb_window_t>(rg.hWnd);
    *pnXErr = 0;
    if (!rg.pfnDraw) return pImg->Put(win, gc, W, H, m_byDepth, pnXErr);
    // A pixmap of a different size is dropped and made again; one of the same size is reused
    // across frames.
    if (m_cbPixmap && (m_nCbPixmapWidth != W || m_nCbPixmapHeight != H)) ReleaseCallbackPixmap();
    if (!m_cbPixmap) {
        m_cbPixmap = xcb_generate_id(c);
        // The checked request waits for the server's answer, so a failed creation is known here.
        // xcb allocates the error reply, and it is freed with free.
        xcb_generic_error_t* err = xcb_request_check(
            c, xcb_create_pixmap_checked(c, m_byDepth, m_cbPixmap, win, static_cast<u16>(W), static_cast<u16>(H)));
        if (err) {
            std::free(err);
            // The id is cleared so the next call tries to create the pixmap again.
            m_cbPixmap = 0;
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][Draw][%d] CreateCompatibleDC:%d; CreateCompatibleBitmap:%d",
                         rg.nPort, m_nRegion, 1, 0);
            return VP_ERR_DRAW;
        }
        m_nCbPixmapWidth = W;
        m_nCbPixmapHeight = H;
    }
    if (int e = pImg->Put(m_cbPixmap, gc, W, H, m_byDepth, pnXErr)) return e;
    TVXDrawInfo info{c, m_cbPixmap, gc, rg.hWnd, m_nType};
    // The callback receives the connection, the pixmap to draw on, the GC, the window and the
    // renderer type.
    rg.pfnDraw(&info, rg.pDrawUser);
    xcb_generic_error_t* err = xcb_request_check(
        c, xcb_copy_area_checked(c, m_cbPixmap, win, gc, 0, 0, 0, 0, static_cast<u16>(W), static_cast<u16>(H)));
    if (err) {
        *pnXErr = err->error_code;
        std::free(err);
        return VP_ERR_DRAW;
    }
    return 0;
}

// Reads the client rectangle into m_rcClient and logs with the caller's formats: the fail format
// takes the port and region, and the empty format also takes the four sides. Returns VP_ERR_WINDOW
// when the rectangle cannot be read, and VP_ERR_EMPTY_WINDOW when its width or height is zero or
// less.
int CShowRect::CheckClient(const char* szFailFmt, const char* szEmptyFmt) {
    if (ReadClientRect(&m_rcClient) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, szFailFmt, m_pRegion->nPort, m_nRegion);
        return VP_ERR_WINDOW;
    }
    if (m_rcClient.right - m_rcClient.left <= 0 || m_rcClient.bottom - m_rcClient.top <= 0) {
        NexoPrintLog(NEXO_LOG_WARN, kVpTag, szEmptyFmt, m_pRegion->nPort, m_nRegion, m_rcClient.left, m_rcClient.top,
                     m_rcClient.right, m_rcClient.bottom);
        return VP_ERR_EMPTY_WINDOW;
    }
    return 0;
}

// ---------------------------------------------------------------- virtual operations

int CShowRect::InputAFrame(const __tVXFrameInfo* pFrame, int /*nOption*/) {
    // The base class draws nothing: it checks the frame, the region and the window, then
    // recomputes the crop fractions for the frame's size.
    if (!pFrame || !pFrame->m_pData) return VP_ERR_NULL;
    if (m_nRegion < 0 || m_nRegion >= VXVP_MAX_REGION) return VP_ERR_REGION;
    if (!m_bEnable) {
        NexoPrintLog(NEXO_LOG_WARN, kVpTag,
                     "[%d][Video Player,ShowRect,InputFrame] Warning==>ShowRectID:%x,Time:%d,Info:ShowRect Is Disable!",
                     m_pRegion->nPort, m_nRegion, VpTimeOfDay());
        return VP_ERR_DISABLED;
    }
    if (int e = CheckClient("[%d][CShowRect,InputAFrame] ShowRectID:%d,get client rect failed",
                            "[%d][D3D,Draw] ShowRectID:%d,rect: %d %d %d %d"))
        return e;
    ComputeCrop(pFrame->video.m_wWidth, pFrame->video.m_wHeight);
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d]<%s> id:%d crop %f-%f-%f-%f", m_pRegion->nPort, "CShowRect::InputAFrame",
                 m_nRegion, static_cast<double>(m_fLeft), static_cast<double>(m_fTop), static_cast<double>(m_fRight),
                 static_cast<double>(m_fBottom));
    return 0;
}

// Checks the region, the enabled state and the window before a renderer draws; the two flags are
// not read here.
int CShowRect::RenderAFrame(int /*bTake*/, int /*bPresent*/) {
    if (m_nRegion < 0 || m_nRegion >= VXVP_MAX_REGION) return VP_ERR_REGION;
    if (!m_bEnable) {
        NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d][CShowRect,RenderAFrame] ShowRectID:%x,Info:ShowRect Is Disable!",
                     m_pRegion->nPort, m_nRegion);
        return VP_ERR_DISABLED;
    }
    if (int e = CheckClient("[%d][CShowRect,RenderAFrame] ShowRectID:%d,get client rect failed",
                            "[%d][CShowRect,RenderAFrame] ShowRectID:%d,rect: %d %d %d %d"))
        return e;
    return 0;
}

// Records the window's client size and computes crop fractions for the given frame size. It then
// binds the region to the window, zeroes the video size and empties the ring, so no slot filled
// for an earlier window is read.
int CShowRect::Init(VXVP_HWND hWnd, const TVXVPRect* pRect, int nRegion, int nWidth, int nHeight, int bEnable) {
    TVXVPRect rc{};
    if (!m_pConn->ClientRect(hWnd, &rc)) return VP_ERR_WINDOW;
    m_nClientWidth = rc.right - rc.left;
    m_nClientHeight = rc.bottom - rc.top;
    // A null rectangle is accepted; only a rectangle with a negative side is refused.
    if (pRect && (pRect->left < 0 || pRect->top < 0 || pRect->right < 0 || pRect->bottom < 0)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> [%d, %d]wid*hig:%d*%d fail", m_pRegion->nPort,
                     "CShowRect::Init", pRect->left, pRect->top, pRect->right, pRect->bottom);
        return VP_ERR_PARAM;
    }
    ComputeCrop(nWidth, nHeight);
    m_nRegion = nRegion;
    m_nVideoWidth = 0;
    m_nVideoHeight = 0;
    m_pRegion->hWnd = hWnd;
    m_bEnable = bEnable;
    ResetRing();
    return 0;
}

// Returns 0 after releasing when this region draws into hWnd, and 1 otherwise; window 0 never
// matches.
int CShowRect::ReleaseOnWindow(VXVP_HWND hWnd) {
    if (hWnd != 0 && m_pRegion->hWnd == hWnd) {
        Uninit();
        return 0;
    }
    return 1;
}

int CShowRect::Uninit() {
    m_nRegion = kVpNoRegion;
    m_bEnable = 0;
    // The OSD memory is given back, not just emptied. The zeroed sizes make the next
    // PrepareTextOsd rebuild the text tiles for any frame of non-zero size.
    m_osdImage.clear();
    m_osdImage.shrink_to_fit();
    m_nOsdWidth = m_nOsdHeight = 0;
    m_nTextWidth = m_nTextHeight = 0;
    m_nOsdForWidth = m_nOsdForHeight = 0;
    return 0;
}

int CShowRect::Refresh() {
    if (int e = CheckClient("[%d][CShowRect,Refresh] ShowRectID:%d,get client rect failed",
                            "[%d][D3D,Draw] Refresh:%d,rect: %d %d %d %d"))
        return e;
    return 0;
}

// Base defaults: OSD parameters are accepted and ignored, and colour changes are not supported.
int CShowRect::SetOsdParam(const TVXOsdBmpParam*, int) { return 0; }
int CShowRect::SetOsdParamEx(const VX_OSD_MODECONFIG*) { return 0; }
int CShowRect::SetColor(int, int, int, int) { return VP_ERR_NOT_SUPPORTED; }

// The region is checked first, so an unset region reports VP_ERR_REGION rather than
// VP_ERR_NOT_SUPPORTED.
int CShowRect::SetRotateAngle(int) {
    if (m_nRegion < 0 || m_nRegion >= VXVP_MAX_REGION) return VP_ERR_REGION;
    return VP_ERR_NOT_SUPPORTED;
}

int CShowRect::ResetClearMode(int nMode) {
    if (m_nRegion < 0 || m_nRegion >= VXVP_MAX_REGION) return VP_ERR_REGION;
    // The same-mode check comes before the support check, so asking for the current mode gives
    // VP_ERR_CLEAR_SAME even when that mode is not VP_CLEAR_NORMAL.
    if (nMode == m_pRegion->ClrWndMode) return VP_ERR_CLEAR_SAME;
    if (nMode != VP_CLEAR_NORMAL) return VP_ERR_NOT_SUPPORTED;
    m_pRegion->ClrWndMode = VP_CLEAR_NORMAL;
    return 0;
}

int CShowRect::SetDrawCallBack(PFN_VXVP_DrawCallBack pfn, void* pUser) {
    // A null pfn switches PutWithCallback back to drawing straight into the window.
    m_pRegion->pfnDraw = pfn;
    m_pRegion->pDrawUser = pUser;
    return 0;
}

int CShowRect::DestroyVertexBuffer() { return 0; }

// ---------------------------------------------------------------- crop

void CShowRect::ComputeCrop(int W, int H) {
    // Turns the region's capture rectangle, in frame pixels, into fractions of the W x H frame.
    // For a 1920x1080 frame and {480, 270, 1440, 810}, the fractions are 0.25, 0.25, 0.75, 0.75. A
    // side beyond the frame falls back to the frame's edge: 0 for left and top, 1 for right and
    // bottom.
    const TVXVPRect& c = m_pRegion->rcSrcCap;
    const bool bZero = c.left == 0 && c.top == 0 && c.right == 0 && c.bottom == 0;
    // An all-zero or inverted rectangle, or a frame with a zero side, means the whole frame.
    if (W != 0 && H != 0 && !bZero && c.left < c.right && c.top < c.bottom) {
        m_fLeft = W < c.left ? 0.0f : static_cast<float>(c.left) / static_cast<float>(W);
        m_fTop = H < c.top ? 0.0f : static_cast<float>(c.top) / static_cast<float>(H);
        m_fRight = W < c.right ? 1.0f : static_cast<float>(c.right) / static_cast<float>(W);
        m_fBottom = H < c.bottom ? 1.0f : static_cast<float>(c.bottom) / static_cast<float>(H);
    } else {
        m_fLeft = m_fTop = 0.0f;
        m_fRight = m_fBottom = 1.0f;
    }
}

// ---------------------------------------------------------------- surface ring

TVXVPRect CShowRect::CropSource() const {
    // Scales the crop fractions back to pixels of the current video size, truncating. With
    // fractions 0.25..0.75 and 720x576 video, the result is {180, 144, 540, 432}.
    const auto w = static_cast<float>(m_nVideoWidth), h = static_cast<float>(m_nVideoHeight);
    return TVXVPRect{static_cast<int>(m_fLeft * w), static_cast<int>(m_fTop * h), static_cast<int>(m_fRight * w),
                     static_cast<int>(m_fBottom * h)};
}

// Clamped to 1..kVpMaxSurfaces, so the ring never has zero slots.
void CShowRect::SetRingSize(int n) { m_nRingSize = std::clamp(n, 1, kVpMaxSurfaces); }

// The ring keeps a write index, a read index and a count of filled slots, and each index wraps at
// m_nRingSize. WriteSlot only names the slot to fill, and AddSurWriteId commits it once the slot
// holds a frame; the reader pairs ReadSlot with AddSurReadId in the same way. With 3 slots, three
// writes fill slots 0, 1 and 2, the write index wraps to 0, and a fourth WriteSlot gets
// VP_ERR_RING_FULL until a read frees a slot.
int CShowRect::WriteSlot(int* pnSlot) const {
    if (m_nFilled < m_nRingSize) {
        *pnSlot = m_nWriteId;
        return 0;
    }
    NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][D3D,writeSurface][%d] surface full: %d-%d-%d", m_pRegion->nPort,
                 m_nRegion, m_nWriteId, m_nFilled, m_nReadId);
    return VP_ERR_RING_FULL;
}

void CShowRect::AddSurWriteId() {
    // Call only after WriteSlot succeeded; the count is not checked here.
    m_nWriteId = m_nWriteId + 1 >= m_nRingSize ? 0 : m_nWriteId + 1;
    ++m_nFilled;
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d]<%s>[%d] write: %d; read: %d; sub: %d; sum: %d", m_pRegion->nPort,
                 "CShowRect::AddSurWriteId", m_nRegion, m_nWriteId, m_nReadId, m_nFilled, m_nRingSize);
}

int CShowRect::ReadSlot(int* pnSlot) const {
    if (m_nFilled > 0) {
        *pnSlot = m_nReadId;
        return 0;
    }
    NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][D3D,readSurface][%d] surface empty: %d-%d-%d", m_pRegion->nPort,
                 m_nRegion, m_nWriteId, m_nFilled, m_nReadId);
    return VP_ERR_RING_EMPTY;
}

void CShowRect::AddSurReadId() {
    // Call only after ReadSlot succeeded, since the count is decremented without a check.
    m_nReadId = m_nReadId + 1 >= m_nRingSize ? 0 : m_nReadId + 1;
    --m_nFilled;
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d]<%s>[%d] write: %d; read: %d; sub: %d; sum: %d", m_pRegion->nPort,
                 "CShowRect::AddSurReadId", m_nRegion, m_nWriteId, m_nReadId, m_nFilled, m_nRingSize);
}

// At most one slot is marked as shown (state 4). Marking clears every other slot, and a slot
// number outside 0..kVpMaxSurfaces-1 just clears them all.
void CShowRect::MarkShown(int nSlot) {
    std::fill(std::begin(m_anSlotState), std::end(m_anSlotState), 0);
    if (nSlot >= 0 && nSlot < kVpMaxSurfaces) m_anSlotState[nSlot] = 4;
}

// Returns the lowest slot in state 4, or -1 with VP_ERR_RING_EMPTY when none is marked.
int CShowRect::FindShown(int* pnSlot) const {
    for (int i = 0; i < kVpMaxSurfaces; ++i)
        if (m_anSlotState[i] == 4) {
            *pnSlot = i;
            return 0;
        }
    *pnSlot = -1;
    return VP_ERR_RING_EMPTY;
}

void CShowRect::ResetRing() {
    // The ring size is kept; only the indexes, the count and the slot states are cleared.
    m_nWriteId = m_nReadId = m_nFilled = 0;
    std::fill(std::begin(m_anSlotState), std::end(m_anSlotState), 0);
}

// ---------------------------------------------------------------- OSD

int CShowRect::TransferOsdRect(const TVXVPRect* pOsd, TVXVPRect* pOut, const TVXVPRect* pDst,
                               const TVXVPRect* pSrc) {
    // Maps an OSD rectangle from destination coordinates to source coordinates by the ratio of the
    // two sizes, in 64 bits so the products do not overflow int. With a 1920-wide source, a
    // 960-wide destination and an OSD left of 100, the result's left is 200. The source and
    // destination offsets are not added.
    if (!pOsd || !pOut || !pDst || !pSrc) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> hdc:%p; hwnd:%p; dst: %p; src:%p", -1,
                     "CShowRect::TransferOsdRect", static_cast<const void*>(pOsd), static_cast<void*>(pOut),
                     static_cast<const void*>(pDst), static_cast<const void*>(pSrc));
        return VP_ERR_NULL;
    }
    // Each input must have a positive width and height; this also keeps dstW and dstH away from
    // zero for the divisions below.
    for (const TVXVPRect* r : {pOsd, pDst, pSrc})
        if (r->left >= r->right || r->top >= r->bottom) return VP_ERR_PARAM;
    const i64 srcW = i64{pSrc->right} - pSrc->left, srcH = i64{pSrc->bottom} - pSrc->top;
    const i64 dstW = i64{pDst->right} - pDst->left, dstH = i64{pDst->bottom} - pDst->top;
    pOut->left = static_cast<i32>(pOsd->left * srcW / dstW);
    pOut->right = static_cast<i32>(pOsd->right * srcW / dstW);
    pOut->top = static_cast<i32>(srcH * pOsd->top / dstH);
    pOut->bottom = static_cast<i32>(srcH * pOsd->bottom / dstH);
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "SrcSurfREect: %d-%d-%d-%d", pSrc->left, pSrc->top, pSrc->right, pSrc->bottom);
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "DstSurfREect: %d-%d-%d-%d", pDst->left, pDst->top, pDst->right, pDst->bottom);
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "DstOSDfREect: %d-%d-%d-%d", pOut->left, pOut->top, pOut->right, pOut->bottom);
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "SrcOSDfREect: %d-%d-%d-%d", pOsd->left, pOsd->top, pOsd->right, pOsd->bottom);
    return 0;
}

// Renders the configured text into a bitmap with the font library, then tiles it over a W x H area
// in m_osdImage.
int CShowRect::CreateOsd(const VX_OSD_MODECONFIG* pCfg, int W, int H) {
    int dpi = 0;
    // With auto size, the dpi scales 72 by the stream's size against 1920x1080 and takes the
    // smaller of the two ratios: 1280x720 gives 48, and 1920x1200 gives 72. Otherwise 0 is passed
    // on.
    if (pCfg->m_dwAutoSize) {
        dpi = static_cast<int>(std::min(static_cast<u32>(W) * 72u / 1920u, static_cast<u32>(H) * 72u / 1080u));
        NexoPrintLog(NEXO_LOG_WARN, kVpTag, "font dpi %u, stream size %u %u", static_cast<unsigned>(dpi),
                     static_cast<unsigned>(W), static_cast<unsigned>(H));
    }
    // The text field may fill its array with no terminator; a zeroed copy one byte longer always
    // ends in one.
    char szText[sizeof pCfg->m_szText + 1] = {};
    std::memcpy(szText, pCfg->m_szText, sizeof pCfg->m_szText);
    TTextBmp text{};
    if (int e = Font2Bmp(pCfg->m_pszFontPath, szText, pCfg->m_dwColor, static_cast<int>(pCfg->m_dwFontSize),
                         pCfg->m_nAngle, dpi, &text))
        return e;
    // Frees the font bitmap on every return, including when TileText fails.
    struct FreeText {
        u8* p;
        ~FreeText() { FreeBmp(p); }
    } freeText{text.imgdata};
    NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "CreateOsd: dst: %d*%d; buf:%d; Text:%d*%d", W, H,
                 static_cast<int>(m_osdImage.size()), text.width, text.height);
    return TileText(text.imgdata, text.width, text.height, W, H);
}

int CShowRect::TileText(const u8* pText, int tw, int th, int W, int H) {
    // Takes enough whole tiles to cover W x H, rounding up: a 100x40 text over 250x100 gives 3
    // columns and 3 rows, so a 300x120 image. The tile sizes are stored even when nothing is
    // built.
    const int cols = tw > 0 ? (W + tw - 1) / tw : 0;
    const int rows = th > 0 ? (H + th - 1) / th : 0;
    const int ow = cols * tw, oh = rows * th;
    m_nTextWidth = tw;
    m_nTextHeight = th;
    m_nOsdWidth = ow;
    m_nOsdHeight = oh;
    // A missing bitmap or a zero text size leaves m_osdImage as it was. PrepareTextOsd then reads
    // the zero sizes as no OSD.
    if (!pText || ow == 0 || oh == 0) return 0;
    const std::size_t nBytes = static_cast<std::size_t>(ow) * oh * 4 + kVpBmpHeaderLen;
    // The image is a BMP header followed by ow x oh pixels of 4 bytes each.
    try {
        m_osdImage.assign(nBytes, 0);
    } catch (const std::bad_alloc&) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "CreateOsd malloc yuv buf: %d fail", static_cast<int>(nBytes));
        m_nOsdWidth = m_nOsdHeight = 0;
        return VP_ERR_NO_MEMORY;
    }
    u8* pix = m_osdImage.data() + kVpBmpHeaderLen;
    const std::size_t nTextRow = static_cast<std::size_t>(tw) * 4;
    // Text row k lands in row k + i*th of tile row i, at column offset j*tw, in the order the font
    // bitmap holds its rows.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            for (int k = 0; k < th; ++k)
                std::memcpy(pix + (static_cast<std::size_t>(k + i * th) * ow + static_cast<std::size_t>(j) * tw) * 4,
                            pText + nTextRow * k, nTextRow);
    VpWriteBmpHeader(m_osdImage.data(), ow, oh);
    return 0;
}

namespace {
// Draws a 32-bit picture (sw x sh, rows bottom-up unless bTopDown) stretched
// into rectangle r of a top-down picture dw x dh; black pixels are left out.
void StretchTransparent(u8* dst, int dw, int dh, const TVXVPRect& r, const u8* src, int sw, int sh, bool bTopDown) {
    // In 64 bits throughout: a rectangle far larger than the window, or a
    // tall image, takes the products beyond int.
    const i64 rw = i64{r.right} - r.left, rh = i64{r.bottom} - r.top;
    // Nothing is drawn for an empty target or source.
    if (rw <= 0 || rh <= 0 || sw <= 0 || sh <= 0) return;
    // Only the part of r inside the destination is walked, so r may reach past the window or start
    // at negative coordinates.
    const int y0 = std::max(0, r.top), y1 = std::min(dh, r.bottom);
    const int x0 = std::max(0, r.left), x1 = std::min(dw, r.right);
    for (int y = y0; y < y1; ++y) {
        // Picks the nearest source row by proportion: with r.top 10, rh 200 and sh 100, row 110
        // reads source row 50, counted from the bottom when the picture is stored bottom-up.
        const i64 sy = (i64{y} - r.top) * sh / rh;
        const u8* srow = src + static_cast<std::size_t>(bTopDown ? sy : sh - 1 - sy) * static_cast<std::size_t>(sw) * 4;
        u8* drow = dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(dw) * 4;
        for (int x = x0; x < x1; ++x) {
            const u8* s = srow + static_cast<std::size_t>((i64{x} - r.left) * sw / rw) * 4;
            // Black in the three colour bytes is the transparent key; the destination's fourth
            // byte is never written.
            if ((s[0] | s[1] | s[2]) == 0) continue;
            u8* d = drow + static_cast<std::size_t>(x) * 4;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
}
}  // namespace

// Decides whether the tiled text must be built again. A bOsdReset of 1 forces a rebuild. A value
// of 0 rebuilds with auto size whenever the frame size differs from the last one built for;
// without auto size it rebuilds only when the tiles no longer cover the frame, so a smaller frame
// reuses a larger image. Any other value builds nothing. Returns VP_ERR_OSD_EMPTY when there is no
// image to draw.
int CShowRect::PrepareTextOsd(int W, int H, bool* pbRebuilt) {
    TVPRegion& rg = *m_pRegion;
    bool bRebuild = rg.bOsdReset == 1;
    if (rg.bOsdReset == 0) {
        if (rg.tOsdCfg.m_dwAutoSize == 1)
            bRebuild = W != m_nOsdForWidth || H != m_nOsdForHeight;
        else
            bRebuild = m_nOsdWidth < W || m_nOsdHeight < H;
    }
    if (bRebuild) {
        if (int e = CreateOsd(&rg.tOsdCfg, W, H)) return e;
        // The flag is cleared only after success, so a failed build is tried again on the next
        // frame.
        rg.bOsdReset = 0;
        m_nOsdForWidth = W;
        m_nOsdForHeight = H;
    }
    if (pbRebuilt) *pbRebuilt = bRebuild;
    if (m_nOsdWidth == 0 || m_nOsdHeight == 0 || m_osdImage.empty()) return VP_ERR_OSD_EMPTY;
    return 0;
}

// Draws the region's OSD into the top-down W x H frame: either the host's bitmap stretched into
// rcOsdBmp, or the tiled text. Both skip black pixels. Returns 0 when the OSD is disabled or of
// another kind.
int CShowRect::OsdModeAlpha(u8* pImage, int W, int H) {
    TVPRegion& rg = *m_pRegion;
    const TVXVPRect client{0, 0, W, H};
    if (rg.nOsdKind == VP_OSD_BMP) {
        if (!rg.bOsdBmpEnable) return 0;
        // The stored image is the host's: its header must fit its length.
        TVpBmpView bmp;
        if (!VpParseBmp(rg.pOsdBmp, rg.dwOsdBmpLen, &bmp)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> osd bmp len:%u does not hold its picture", rg.nPort,
                         "CShowRect::OsdModeAlpha", rg.dwOsdBmpLen);
            return VP_ERR_OSD_IMAGE;
        }
        TVXVPRect out{};
        // Source and destination are both the frame, so the rectangle passes unchanged; the call
        // still rejects an empty rcOsdBmp.
        if (int e = TransferOsdRect(&rg.rcOsdBmp, &out, &client, &client)) return e;
        StretchTransparent(pImage, W, H, out, bmp.pPixels, bmp.nWidth, bmp.nHeight, bmp.bTopDown);
        return 0;
    }
    if (rg.nOsdKind != VP_OSD_TEXT || !rg.tOsdCfg.m_dwEnable) return 0;
    if (int e = PrepareTextOsd(W, H, nullptr)) return e;
    // The tiled image maps one to one onto a rectangle of its own size and is clipped to the
    // frame.
    const TVXVPRect osd{0, 0, m_nOsdWidth, m_nOsdHeight};
    TVXVPRect out{};
    if (int e = TransferOsdRect(&osd, &out, &client, &client)) return e;
    StretchTransparent(pImage, W, H, out, m_osdImage.data() + kVpBmpHeaderLen, m_nOsdWidth, m_nOsdHeight, false);
    return 0;
}

// ---------------------------------------------------------------- packed conversions

int CShowRect::PackedConvert(const __tVXFrameInfo* f, u8* dst, int pitch, int fmt, bool bFlip,
                             std::vector<u8>* pTemp) {
    // Converts one frame into a surface of a packed format at dst, with the given row pitch. The
    // planar source holds a w x h Y plane, then U and V planes of cw x ch each, with the halves
    // rounded up: w 5 and h 3 give cw 3 and ch 2. Returns VP_ERR_PARAM for a format or frame type
    // that is not handled, or when libyuv reports a failure.
    const int w = f->video.m_wWidth, h = f->video.m_wHeight;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const u8* src = f->m_pData;
    const int type = static_cast<int>(f->m_dwFrameType);
    if (fmt != VP_SURF_UYVY && fmt != VP_SURF_YUY2 && fmt != VP_SURF_RGB32) return VP_ERR_PARAM;
    const bool bRgbSrc = type == VE_FRAME_RGB24 || type == VE_FRAME_ARGB32;
    // Upside down only where an RGB picture meets a YUV one.
    const int hRgb = bFlip && (bRgbSrc || fmt == VP_SURF_RGB32) ? -h : h;
    if (fmt == VP_SURF_RGB32) {
        switch (type) {
            case VE_FRAME_I420:
                return libyuv::I420ToARGB(src, w, src + w * h, cw, src + w * h + cw * ch, cw, dst, pitch, w, hRgb)
                           ? VP_ERR_PARAM : 0;
            case VE_FRAME_NV12:
                // NV12 has one interleaved UV plane with cw pairs per row, hence the stride of
                // cw*2.
                return libyuv::NV12ToARGB(src, w, src + w * h, cw * 2, dst, pitch, w, hRgb) ? VP_ERR_PARAM : 0;
            case VE_FRAME_YUY2: return libyuv::YUY2ToARGB(src, w * 2, dst, pitch, w, hRgb) ? VP_ERR_PARAM : 0;
            case VE_FRAME_RGB24: return libyuv::RGB24ToARGB(src, w * 3, dst, pitch, w, hRgb) ? VP_ERR_PARAM : 0;
            case VE_FRAME_ARGB32:
                // ARGB is copied row by row into the pitch; with bFlip the rows are taken in
                // reverse order.
                for (int y = 0; y < h; ++y)
                    std::memcpy(dst + static_cast<std::size_t>(pitch) * y,
                                src + static_cast<std::size_t>(w) * 4 * (bFlip ? h - 1 - y : y),
                                static_cast<std::size_t>(w) * 4);
                return 0;
            default: return VP_ERR_PARAM;
        }
    }
    if (fmt == VP_SURF_YUY2 && type == VE_FRAME_YUY2) {
        // One block copy when the surface rows are tightly packed, otherwise one copy per row.
        if (pitch == w * 2) {
            std::memcpy(dst, src, static_cast<std::size_t>(w) * 2 * h);
        } else {
            for (int y = 0; y < h; ++y)
                std::memcpy(dst + static_cast<std::size_t>(pitch) * y, src + static_cast<std::size_t>(w) * 2 * y,
                            static_cast<std::size_t>(w) * 2);
        }
        return 0;
    }
    // Everything else reaches the packed surface through an I420 picture.
    const u8 *y = src, *u = src + w * h, *v = src + w * h + cw * ch;
    if (type != VE_FRAME_I420) {
        // Other frame types first go into an I420 picture in *pTemp, resized to w*h + 2*cw*ch
        // bytes for the three planes.
        pTemp->resize(static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>(cw) * ch);
        u8* ty = pTemp->data();
        u8* tu = ty + w * h;
        u8* tv = tu + cw * ch;
        int r = 0;
        switch (type) {
            case VE_FRAME_NV12: r = libyuv::NV12ToI420(src, w, src + w * h, cw * 2, ty, w, tu, cw, tv, cw, w, h); break;
            case VE_FRAME_YUY2: r = libyuv::YUY2ToI420(src, w * 2, ty, w, tu, cw, tv, cw, w, h); break;
            // Only the RGB sources take the flip here; YUV sources are converted as they are.
            case VE_FRAME_RGB24: r = libyuv::RGB24ToI420(src, w * 3, ty, w, tu, cw, tv, cw, w, hRgb); break;
            case VE_FRAME_ARGB32: r = libyuv::ARGBToI420(src, w * 4, ty, w, tu, cw, tv, cw, w, hRgb); break;
            default: return VP_ERR_PARAM;
        }
        if (r) return VP_ERR_PARAM;
        y = ty;
        u = tu;
        v = tv;
    }
    // The I420 planes are packed in YUY2 order for VP_SURF_YUY2 and in UYVY order otherwise.
    const int r = fmt == VP_SURF_YUY2 ? libyuv::I420ToYUY2(y, w, u, cw, v, cw, dst, pitch, w, h)
                                      : libyuv::I420ToUYVY(y, w, u, cw, v, cw, dst, pitch, w, h);
    return r ? VP_ERR_PARAM : 0;
}
