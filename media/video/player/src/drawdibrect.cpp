/*
 * Turns each frame into a top-down 32-bit picture at the video size, then on every draw scales the
 * crop of that picture into a window-sized image, paints the OSD over it and sends it to the
 * window through the base class's put with the draw callback. InputAFrame opens the connection and
 * a graphics context on its first call and resizes the picture when the frame size changes. It
 * then fills the picture according to the region's clear mode. Refresh only redraws the picture
 * already held. m_bOpen and m_bPictureSet gate those two paths, and Uninit, run from Init, the
 * destructor and failure paths, resets both.
 */
#include "drawdibrect.h"

#include <libyuv.h>

#include <cstdlib>
#include <cstring>
#include <new>

CDrawDibShowRect::CDrawDibShowRect(TVPRegion* pRegion, CXConn* pConn)
    : CShowRect(VP_RENDER_DRAWDIB, pRegion, pConn), m_image(pConn) {
    m_nSurfFormat = VP_SURF_RGB32;
}

CDrawDibShowRect::~CDrawDibShowRect() { Uninit(); }

int CDrawDibShowRect::Init(VXVP_HWND hWnd, const TVXVPRect* pRect, int nRegion, int nWidth, int nHeight,
                           int bEnable) {
    // Uninit first, so a repeated Init starts with no server objects, no buffers and the open flag
    // cleared; on a base failure Uninit runs again to drop whatever the base set up.
    Uninit();
    if (int e = CShowRect::Init(hWnd, pRect, nRegion, nWidth, nHeight, bEnable)) {
        Uninit();
        return e;
    }
    // Set again after the base Init so this renderer keeps reporting RGB32 and its DrawDib type.
    m_nSurfFormat = VP_SURF_RGB32;
    m_nType = VP_RENDER_DRAWDIB;
    NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d][Video Player,DrawDib,Init] Warning==>ShowRectID:%d,Time:%d Init OK!",
                 m_pRegion->nPort, nRegion, VpTimeOfDay());
    return 0;
}

void CDrawDibShowRect::ReleaseServerObjects() {
    // The callback pixmap goes first; the graphics context is freed only while a connection
    // exists, and the flush pushes the frees to the server before the client image is released.
    ReleaseCallbackPixmap();
    if (xcb_connection_t* c = m_pConn->Get()) {
        if (m_gc) xcb_free_gc(c, m_gc);
        xcb_flush(c);
    }
    m_gc = 0;
    m_image.Release();
}

int CDrawDibShowRect::Uninit() {
    ReleaseServerObjects();
    // shrink_to_fit returns the memory, since the picture otherwise only grows; clearing m_bOpen
    // makes the next frame reopen the connection and a new graphics context.
    m_picture.clear();
    m_picture.shrink_to_fit();
    m_temp.clear();
    m_temp.shrink_to_fit();
    m_bOpen = false;
    m_bPictureSet = false;
    return CShowRect::Uninit();
}

int CDrawDibShowRect::ResetDrawDib(int w, int h) {
    // Counted in size_t so large frames do not overflow int: 1920 x 1080 gives 8,294,400 bytes.
    const std::size_t nBytes = static_cast<std::size_t>(w) * h * 4;
    // Only grows: a smaller frame reuses the larger buffer, whose leading bytes are then the
    // picture.
    if (m_picture.size() < nBytes) {
        try {
            m_picture.resize(nBytes);
        } catch (const std::bad_alloc&) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> DrawDibBegin fail:%d", m_pRegion->nPort,
                         "CDrawDibShowRect::ResetDrawDib", VP_ERR_NO_MEMORY);
            return VP_ERR_NO_MEMORY;
        }
    }
    // Cleared so that, in a clear mode with no fill of its own, the next frame paints black
    // instead of showing stale bytes laid out for the old size.
    m_bPictureSet = false;
    return 0;
}

void CDrawDibShowRect::FillPlain(u8 b, u8 g, u8 r) {
    const std::size_t nRow = static_cast<std::size_t>(m_nVideoWidth) * 4;
    u8* p = m_picture.data();
    // Alpha is 255 in every pixel; the colour arrives as B, G, R, so FillPlain(255, 0, 0) is blue.
    for (int x = 0; x < m_nVideoWidth; ++x) {
        p[x * 4] = b;
        p[x * 4 + 1] = g;
        p[x * 4 + 2] = r;
        p[x * 4 + 3] = 255;
    }
    for (int y = 1; y < m_nVideoHeight; ++y) std::memcpy(p + nRow * y, p, nRow);
}

void CDrawDibShowRect::FillBars() {
    // White, yellow, red, blue, cyan, green, magenta as B, G, R.
    static constexpr u8 kBars[7][3] = {{255, 255, 255}, {0, 255, 255}, {0, 0, 255}, {255, 0, 0},
                                       {255, 255, 0},   {0, 255, 0},   {255, 0, 255}};
    // Columns past 7 * bar take the last bar: w = 100 gives bar = 14, and columns 98 and 99 give
    // 7, clamped to 6. Below 7 pixels wide, bar is 0 and the whole row is the last colour.
    const int w = m_nVideoWidth, bar = w / 7;
    const std::size_t nRow = static_cast<std::size_t>(w) * 4;
    u8* p = m_picture.data();
    for (int x = 0; x < w; ++x) {
        const u8* c = kBars[bar > 0 ? std::min(x / bar, 6) : 6];
        p[x * 4] = c[0];
        p[x * 4 + 1] = c[1];
        p[x * 4 + 2] = c[2];
        p[x * 4 + 3] = 255;
    }
    for (int y = 1; y < m_nVideoHeight; ++y) std::memcpy(p + nRow * y, p, nRow);
}

int CDrawDibShowRect::InputAFrame(const __tVXFrameInfo* pFrame, int nOption) {
    if (!m_bOpen) {
        xcb_connection_t* c = m_pConn->Open() ? m_pConn->Get() : nullptr;
        if (!c) {
            Uninit();
            return VP_ERR_DRAW;
        }
        m_gc = xcb_generate_id(c);
        // Graphics exposures off, so copies through this context raise no GraphicsExpose or
        // NoExpose events.
        const u32 noExpose = 0;
        // The checked request makes a bad window fail here rather than as a later asynchronous
        // error; the error reply is malloc'd by xcb, hence free.
        xcb_generic_error_t* err = xcb_request_check(
            c, xcb_create_gc_checked(c, m_gc, static_cast<xcb_drawable_t>(m_pRegion->hWnd),
                                     XCB_GC_GRAPHICS_EXPOSURES, &noExpose));
        if (err) {
            std::free(err);
            m_gc = 0;
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> window 0x%lx: no graphics context", m_pRegion->nPort,
                         "CDrawDibShowRect::InputAFrame", m_pRegion->hWnd);
            Uninit();
            return VP_ERR_DRAW;
        }
        m_bOpen = true;
    }
    // The base handles the frame only once the connection is up; its error stops the frame before
    // any size or picture change.
    if (int e = CShowRect::InputAFrame(pFrame, nOption)) return e;
    const int w = pFrame->video.m_wWidth, h = pFrame->video.m_wHeight;
    if (w != m_nVideoWidth || h != m_nVideoHeight) {
        m_nVideoWidth = w;
        m_nVideoHeight = h;
        if (int e = ResetDrawDib(w, h)) {
            // Sizes zeroed so the next frame differs from them and retries the allocation.
            m_nVideoWidth = m_nVideoHeight = 0;
            NexoPrintLog(NEXO_LOG_WARN, kVpTag,
                         "[%d][Video Player,DrawDibShowRect,InputFrame] Warning==>ShowRectID:%x,Time:%d,Info:Reset "
                         "DrawDib Failed [%d]!",
                         m_pRegion->nPort, m_nRegion, VpTimeOfDay(), e);
            return e;
        }
    }
    // Only the normal mode converts the frame and counts it as drawn. The bars, blue and black
    // modes fill. Any other mode keeps the last picture, or paints black when there is none yet.
    const int mode = m_pRegion->ClrWndMode;
    if (mode == VP_CLEAR_NORMAL) {
        // The picture is top-down: frames stored bottom-up (RGB) are turned over.
        const bool bFlip = pFrame->m_dwFrameType == VE_FRAME_RGB24 || pFrame->m_dwFrameType == VE_FRAME_ARGB32;
        // Row pitch w * 4 matches the picture's packed rows; m_temp holds the intermediate when
        // the frame goes through I420.
        if (int e = PackedConvert(pFrame, m_picture.data(), w * 4, VP_SURF_RGB32, bFlip, &m_temp)) {
            NexoPrintLog(NEXO_LOG_WARN, kVpTag,
                         "[%d][Video Player,DrawDibShowRect,InputFrame] Warning==>ShowRectID:%x,Time:%d,Info:Convert "
                         "Data Failed [%d]!",
                         m_pRegion->nPort, m_nRegion, VpTimeOfDay(), e);
            return e;
        }
        ++m_dwDrawn;
    } else if (mode == VP_CLEAR_BARS) {
        FillBars();
    } else if (mode == VP_CLEAR_BLUE) {
        FillPlain(255, 0, 0);
    } else if (mode == VP_CLEAR_BLACK || !m_bPictureSet) {
        FillPlain(0, 0, 0);
    }
    // Set after fills too, so Refresh can redraw bars or a plain colour.
    m_bPictureSet = true;
    return DrawLogged();
}

int CDrawDibShowRect::DrawLogged() {
    const int e = Draw();
    if (e)
        NexoPrintLog(NEXO_LOG_WARN, kVpTag,
                     "[%d][Video Player,DrawDibShowRect,InputFrame] Warning==>ShowRectID:%x,Time:%d,Info:Draw Frame "
                     "Failed %d!",
                     m_pRegion->nPort, m_nRegion, VpTimeOfDay(), e);
    return e;
}

int CDrawDibShowRect::Draw() {
    xcb_connection_t* c = m_pConn->Get();
    // W and H are the client size; the image sent to the window is exactly that large.
    const int W = m_rcClient.right - m_rcClient.left, H = m_rcClient.bottom - m_rcClient.top;
    TVPRegion& rg = *m_pRegion;
    const u8 depth = m_byDepth;
    // The image is 4 bytes per pixel, so the window's depth must map to 32-bit pixels.
    if (!c || !m_pConn->Depth32(depth)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][DrawDib,Draw][%d] window 0x%lx: depth %d is not 32-bit pixels",
                     rg.nPort, m_nRegion, rg.hWnd, depth);
        return VP_ERR_DRAW;
    }
    u8* img = m_image.Ensure(W, H);
    if (!img) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][DrawDib,Draw][%d] CreateCompatibleDC:%d; CreateCompatibleBitmap:%d",
                     rg.nPort, m_nRegion, 0, 0);
        return VP_ERR_DRAW;
    }
    const TVXVPRect rcSrc = CropSource();
    const int sx = rcSrc.left, sy = rcSrc.top, sw = rcSrc.right - sx, sh = rcSrc.bottom - sy;
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[Video Player,DrawDibShowRect] ShowRectID:%x,hwnd:0x%lx,hdc:0x%x,WndSize[w:%d,h:%d]",
                 m_nRegion, rg.hWnd, m_gc, W, H);
    if (sw <= 0 || sh <= 0 ||
        libyuv::ARGBScale(m_picture.data() + (static_cast<std::size_t>(sy) * m_nVideoWidth + sx) * 4,
                          m_nVideoWidth * 4, sw, sh, img, W * 4, W, H, libyuv::kFilterBilinear) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][DrawDib,Draw][%d] DrawDibDraw:fail %d", rg.nPort, m_nRegion,
                     VP_ERR_PARAM);
        return VP_ERR_DRAW;
    }
    if (rg.nOsdKind != VP_OSD_NONE) {
        if (int e = OsdModeAlpha(img, W, H)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][Video Player,DrawDib,Draw] OsdModeAlpha failed:%d", rg.nPort, e);
            // Only a text OSD failure stops the draw; with other OSD kinds the frame still goes
            // out without it.
            if (rg.nOsdKind == VP_OSD_TEXT) return e;
        }
    }
    int nXErr = 0;
    const int ret = PutWithCallback(&m_image, m_gc, W, H, &nXErr);
    // Events are drained whether the put succeeded or not.
    m_pConn->DrainEvents();
    if (ret) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][DrawDib,Draw][%d] DrawDibDraw:fail %d", rg.nPort, m_nRegion, nXErr);
        return VP_ERR_DRAW;
    }
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag,
                 "[%d][Video Player,DrawDibShowRect,Draw a Frame] Info==>ShowRectID:%x,WndSize[w:%d,h:%d],src[l:%d,t:%"
                 "d,r:%d,b:%d]Time:%d!",
                 rg.nPort, m_nRegion, W, H, sx, sy, sx + sw, sy + sh, VpTimeOfDay());
    return 0;
}

int CDrawDibShowRect::Refresh() {
    // Nothing to redraw until a frame or a fill has been put into the picture on an open
    // connection.
    if (!m_bOpen || !m_bPictureSet) return VP_ERR_NULL;
    if (int e = CShowRect::Refresh()) return e;
    return DrawLogged();
}
