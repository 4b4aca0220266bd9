/*
 * Shows frames through X shared memory. Each frame is converted into a 32-bit surface of the
 * frame's own size; Draw scales the cropped part of that surface into a second shared buffer the
 * size of the client area, lays the OSD and any draw callback over it, and copies the pixmap built
 * on that buffer onto the window. The window GC is created on the first frame, not at Init.
 * m_bDisplay records that the GC exists. m_bPictureSet records that the surface holds a picture,
 * so Refresh redraws only once there is something to show.
 */
#include "ddrawrect.h"

#include <libyuv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

CDDrawShowRect::CDDrawShowRect(TVPRegion* pRegion, CXConn* pConn)
    : CShowRect(VP_RENDER_DDRAW, pRegion, pConn), m_video(pConn), m_wndBuf(pConn) {}

// Uninit runs here as well, so the buffers and the GC are released even when the caller never
// uninits.
CDDrawShowRect::~CDDrawShowRect() { Uninit(); }

int CDDrawShowRect::Init(VXVP_HWND hWnd, const TVXVPRect* pRect, int nRegion, int nWidth, int nHeight, int bEnable) {
    // Set before the base Init, so the Uninit on its failure path clears it again.
    m_bInit = true;
    if (int e = CShowRect::Init(hWnd, pRect, nRegion, nWidth, nHeight, bEnable)) {
        Uninit();
        return e;
    }
    m_nType = VP_RENDER_DDRAW;
    NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d][Video Player,DDraw,Init] Warning==>ShowRectID:%d,Time:%d Init OK!",
                 m_pRegion->nPort, nRegion, VpTimeOfDay());
    return 0;
}

// Resetting the format forces DrawToSurface to make a new surface. Clearing m_bDisplay makes the
// next InputAFrame create the GC again. When the connection is already gone, the GC id is only
// forgotten.
void CDDrawShowRect::ReleaseObjects() {
    m_video.Release();
    m_wndBuf.Release();
    m_wndPixmap = 0;
    if (m_gc) {
        if (xcb_connection_t* c = m_pConn->Get()) {
            xcb_free_gc(c, m_gc);
            xcb_flush(c);
        }
        m_gc = 0;
    }
    m_nSurfFormat = VP_SURF_NONE;
    m_bDisplay = false;
    m_bPictureSet = false;
}

int CDDrawShowRect::Uninit() {
    ReleaseObjects();
    // Swapping with an empty vector frees the scratch buffer's memory, which clear() would keep.
    std::vector<u8>().swap(m_temp);
    // A zero size makes the next frame create its surface whatever its size.
    m_nVideoWidth = m_nVideoHeight = 0;
    m_bInit = false;
    return CShowRect::Uninit();
}

int CDDrawShowRect::CreateWindowedDisplay() {
    ReleaseObjects();
    TVPRegion& rg = *m_pRegion;
    TVXVPRect rc{};
    // Also reads the window's depth, which Draw later requires to be 32-bit and passes to the
    // window pixmap.
    if (!m_pConn->ClientRect(rg.hWnd, &rc, &m_byDepth)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][DDraw,CreateWindowedDisplay][%d] GetWindowLong:fail", rg.nPort,
                     m_nRegion);
        return VP_ERR_WINDOW;
    }
    xcb_connection_t* c = m_pConn->Get();
    m_gc = xcb_generate_id(c);
    // Graphics exposures off: copies into the window raise no expose events.
    const u32 noExpose = 0;
    // The checked request waits for the server's reply, so a bad window is reported here rather
    // than on a later draw.
    xcb_generic_error_t* err = xcb_request_check(
        c, xcb_create_gc_checked(c, m_gc, static_cast<xcb_drawable_t>(rg.hWnd), XCB_GC_GRAPHICS_EXPOSURES, &noExpose));
    if (err) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][DDraw,CreateWindowedDisplay][%d] CreateSurface:fail", rg.nPort,
                     m_nRegion);
        std::free(err);
        m_gc = 0;
        return VP_ERR_DRAW;
    }
    m_bDisplay = true;
    return 0;
}

// Only the presence of the display and the health of the connection are checked. The window itself
// is not checked.
int CDDrawShowRect::TestDDraw() {
    if (!m_bDisplay) return VP_ERR_NO_DISPLAY_OBJ;
    xcb_connection_t* c = m_pConn->Get();
    if (c && !xcb_connection_has_error(c)) return 0;
    NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d][DDraw,TestDDraw][%d] TestCooperativeLevel:fail %d", m_pRegion->nPort,
                 m_nRegion, VP_ERR_DRAW);
    return VP_ERR_DRAW;
}

int CDDrawShowRect::CreateVideoSurface(int w, int h) {
    m_video.Release();
    m_nSurfFormat = VP_SURF_NONE;
    // The probe: a server without shared segments and pixmaps gets no surface.
    if (!m_pConn->HasShmPixmaps()) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> id:%d the display has no MIT-SHM pixmaps", m_pRegion->nPort,
                     "CDDrawShowRect::CreateVideoSurface", m_nRegion);
        return VP_ERR_SURFACE;
    }
    // The surface is always 4 bytes per pixel, with rows of w * 4 bytes.
    if (!m_video.EnsureShared(w, h)) return VP_ERR_SURFACE;
    m_nSurfFormat = VP_SURF_RGB32;
    return 0;
}

int CDDrawShowRect::DrawToSurface(const __tVXFrameInfo* f) {
    const int w = f->video.m_wWidth, h = f->video.m_wHeight;
    // A new size rebuilds the surface. For example, 1280x720 arriving after 1920x1080 makes a new
    // surface, and m_bPictureSet stays false until a conversion succeeds.
    if (w != m_nVideoWidth || h != m_nVideoHeight || m_nSurfFormat == VP_SURF_NONE) {
        if (CreateVideoSurface(w, h) != 0) {
            m_video.Release();
            // On failure the size is zeroed, so the next frame tries to create the surface again.
            m_nVideoWidth = m_nVideoHeight = 0;
            return VP_ERR_SURFACE;
        }
        m_nVideoWidth = w;
        m_nVideoHeight = h;
        m_bPictureSet = false;
    }
    u8* p = m_video.EnsureShared(w, h);
    if (!p) return VP_ERR_SURFACE_LOCK;
    // The surface is top-down: frames stored bottom-up (RGB) are turned over.
    const bool bFlip = f->m_dwFrameType == VE_FRAME_RGB24 || f->m_dwFrameType == VE_FRAME_ARGB32;
    // m_temp is scratch memory for conversions that need a middle step. It is kept between frames.
    const int e = PackedConvert(f, p, w * 4, m_nSurfFormat, bFlip, &m_temp);
    if (e == 0) m_bPictureSet = true;
    return e;
}

void CDDrawShowRect::Fill(u8 b, u8 g, u8 r) {
    u8* p = m_video.EnsureShared(m_nVideoWidth, m_nVideoHeight);
    if (!p) return;
    // Bytes go in as B, G, R and opaque alpha. Fill(255, 0, 0), the blue clear mode, gives
    // 0xFF0000FF.
    const u32 px = static_cast<u32>(b) | static_cast<u32>(g) << 8 | static_cast<u32>(r) << 16 | 0xFF000000u;
    libyuv::ARGBRect(p, m_nVideoWidth * 4, 0, 0, m_nVideoWidth, m_nVideoHeight, px);
    m_bPictureSet = true;
}

void CDDrawShowRect::FillBars() {
    // White, yellow, red, blue, cyan, green, magenta as 32-bit values.
    static constexpr u32 kBars[7] = {0xFFFFFFFF, 0xFFFFFF00, 0xFFFF0000, 0xFF0000FF,
                                     0xFF00FFFF, 0xFF00FF00, 0xFFFF00FF};
    u8* p = m_video.EnsureShared(m_nVideoWidth, m_nVideoHeight);
    if (!p) return;
    // Each bar is a seventh of the width, and the last bar takes the remainder. At 720 wide the
    // bars are 102 pixels, and the seventh runs from 612 with 108. Below 7 pixels the bar width is
    // 0, so only the last bar is drawn, over the whole width.
    const int bar = m_nVideoWidth / 7;
    for (int i = 0; i < 7; ++i) {
        const int x = i * bar, w = i == 6 ? m_nVideoWidth - x : bar;
        if (w > 0) libyuv::ARGBRect(p, m_nVideoWidth * 4, x, 0, w, m_nVideoHeight, kBars[i]);
    }
    m_bPictureSet = true;
}

// Called on every Draw with the current client size, so a resized window gets a buffer and pixmap
// to match.
int CDDrawShowRect::CreateWndSurface(int W, int H) {
    if (W <= 0 || H <= 0) {
        NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d]<%s> id:%d wnd rect err %d-%d-%d-%d", m_pRegion->nPort,
                     "CDDrawShowRect::CreateWndSurface", m_nRegion, 0, 0, W, H);
        return VP_ERR_EMPTY_WINDOW;
    }
    if (!m_wndBuf.EnsureShared(W, H)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> CreateSurface id:%d fail %d", m_pRegion->nPort,
                     "CDDrawShowRect::CreateWndSurface", m_nRegion, VP_ERR_SURFACE);
        return VP_ERR_SURFACE;
    }
    m_wndPixmap = m_wndBuf.SharedPixmap(static_cast<xcb_drawable_t>(m_pRegion->hWnd), W, H, m_byDepth);
    if (!m_wndPixmap) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> CreateSurface id:%d fail %d", m_pRegion->nPort,
                     "CDDrawShowRect::CreateWndSurface", m_nRegion, VP_ERR_DRAW);
        return VP_ERR_DRAW;
    }
    return 0;
}

int CDDrawShowRect::Draw() {
    TVPRegion& rg = *m_pRegion;
    xcb_connection_t* c = m_pConn->Get();
    const int W = m_rcClient.right - m_rcClient.left, H = m_rcClient.bottom - m_rcClient.top;
    // The window buffer holds 4 bytes per pixel, so a window of any other depth cannot take the
    // copy.
    if (!c || !m_pConn->Depth32(m_byDepth)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> id:%d window depth %d is not 32-bit pixels", rg.nPort,
                     "CDDrawShowRect::Draw", m_nRegion, m_byDepth);
        return VP_ERR_DRAW;
    }
    const TVXVPRect rcSrc = CropSource();
    const int sx = rcSrc.left, sy = rcSrc.top, sw = rcSrc.right - sx, sh = rcSrc.bottom - sy;
    // An empty client area is not an error: nothing is drawn and 0 is returned.
    if (int e = CreateWndSurface(W, H)) return e == VP_ERR_EMPTY_WINDOW ? 0 : e;
    const u8* src = m_video.EnsureShared(m_nVideoWidth, m_nVideoHeight);
    u8* buf = m_wndBuf.EnsureShared(W, H);
    // The server finished the last copy out of the buffer: its check waited for it.
    if (!src || !buf || sw <= 0 || sh <= 0 ||
        libyuv::ARGBScale(src + (static_cast<std::size_t>(sy) * m_nVideoWidth + sx) * 4, m_nVideoWidth * 4, sw, sh,
                          buf, W * 4, W, H, libyuv::kFilterBilinear) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> id:%dWndBuffer->Blt fail %d", rg.nPort, "CDDrawShowRect::Draw",
                     m_nRegion, VP_ERR_DRAW);
        return VP_ERR_DRAW;
    }
    if (rg.nOsdKind != VP_OSD_NONE) {
        // An OSD failure stops the draw only for text OSD. Other kinds show the picture without
        // it.
        if (int e = OsdModeAlpha(buf, W, H)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]DDraw OsdModeAlpha failed:%d", rg.nPort, e);
            if (rg.nOsdKind == VP_OSD_TEXT) return e;
        }
    }
    if (rg.pfnDraw) {
        // The pixmap is the buffer: the callback paints over the finished picture.
        TVXDrawInfo info{c, m_wndPixmap, m_gc, rg.hWnd, m_nType};
        rg.pfnDraw(&info, rg.pDrawUser);
    }
    // The whole window is copied from the pixmap. The checked request waits for the server, which
    // also finishes the read of the buffer before the next frame writes it.
    xcb_generic_error_t* err =
        xcb_request_check(c, xcb_copy_area_checked(c, m_wndPixmap, static_cast<xcb_drawable_t>(rg.hWnd), m_gc, 0, 0,
                                                   0, 0, static_cast<u16>(W), static_cast<u16>(H)));
    // Events are drained whether or not the copy failed.
    m_pConn->DrainEvents();
    if (err) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]DDraw ShowRectID:%d,blt failed:%d", rg.nPort, m_nRegion,
                     err->error_code);
        std::free(err);
        return VP_ERR_DRAW;
    }
    return 0;
}

int CDDrawShowRect::InputAFrame(const __tVXFrameInfo* pFrame, int nOption) {
    // The display is created on the first frame. If that fails, the whole renderer is
    // uninitialised.
    if (!m_bDisplay && CreateWindowedDisplay() != 0) {
        Uninit();
        return VP_ERR_WINDOWED;
    }
    if (int e = CShowRect::InputAFrame(pFrame, nOption)) return e;
    if (int e = TestDDraw()) {
        NexoPrintLog(NEXO_LOG_WARN, kVpTag,
                     "[%d][Video Player,DDraw,InputFrame] Warning==>ShowRectID:%x,Time:%d,Info:TestDDraw Failed [%d]!",
                     m_pRegion->nPort, m_nRegion, VpTimeOfDay(), e);
        return e;
    }
    const int mode = m_pRegion->ClrWndMode;
    if (mode == VP_CLEAR_NORMAL) {
        if (int e = DrawToSurface(pFrame)) {
            NexoPrintLog(NEXO_LOG_WARN, kVpTag,
                         "[%d][Video Player,DDraw,InputFrame] Warning==>ShowRectID:%x,Time:%d,Info:Draw Frame To "
                         "Surface Failed [%d]!",
                         m_pRegion->nPort, m_nRegion, VpTimeOfDay(), e);
            return e;
        }
        // Counts only real frames put on the surface. Clear-mode fills are not counted.
        ++m_dwDrawn;
    } else {
        // The clear modes need a surface of the frame's size too.
        const int w = pFrame->video.m_wWidth, h = pFrame->video.m_wHeight;
        if (w != m_nVideoWidth || h != m_nVideoHeight || m_nSurfFormat == VP_SURF_NONE) {
            if (CreateVideoSurface(w, h) != 0) {
                m_nVideoWidth = m_nVideoHeight = 0;
                return VP_ERR_SURFACE;
            }
            m_nVideoWidth = w;
            m_nVideoHeight = h;
            m_bPictureSet = false;
        }
        // In any other clear mode, a surface that already holds a picture keeps showing it. Only
        // an empty one is filled with black.
        if (mode == VP_CLEAR_BARS)
            FillBars();
        else if (mode == VP_CLEAR_BLUE)
            Fill(255, 0, 0);
        else if (mode == VP_CLEAR_BLACK || !m_bPictureSet)
            Fill(0, 0, 0);
    }
    const int e = Draw();
    if (e)
        NexoPrintLog(NEXO_LOG_WARN, kVpTag,
                     "[%d][Video Player,DDraw,InputFrame] Warning==>ShowRectID:%x,Time:%d,Info:Draw Frame Failed [%d]!",
                     m_pRegion->nPort, m_nRegion, VpTimeOfDay(), e);
    return e;
}

int CDDrawShowRect::Refresh() {
    if (!m_bDisplay) return VP_ERR_NO_DISPLAY_OBJ;
    if (int e = CShowRect::Refresh()) return e;
    if (int e = TestDDraw()) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag,
                     "[%d][DDraw,Refresh] Warning==>ShowRectID:%x,Time:%d,Info:TestDDraw Failed %d!",
                     m_pRegion->nPort, m_nRegion, VpTimeOfDay(), e);
        return e;
    }
    // Before any picture has reached the surface there is nothing to redraw, and this counts as
    // success.
    if (!m_bPictureSet) return 0;
    const int e = Draw();
    if (e)
        NexoPrintLog(NEXO_LOG_WARN, kVpTag,
                     "[%d][DDraw,Refresh] Warning==>ShowRectID:%x,Time:%d,Info:Draw Frame Failed %d!",
                     m_pRegion->nPort, m_nRegion, VpTimeOfDay(), e);
    return e;
}
