/*
 * Renders one display region with OpenGL through GLX. Each frame is converted to I420 into a ring
 * of CPU-side surfaces. When brightness, contrast, saturation, hue or rotation differ from
 * neutral, the planes are uploaded to a colour program and drawn on a computed quad. Otherwise the
 * frame is turned into ARGB and stretched from an even-pixel crop. Drawing goes straight to the
 * window, or into a capped back buffer that is then stretched. The OSD is drawn on top, then the
 * result is swapped or handed to the draw callback through a pixmap. Every drawing step makes the
 * context current only for its own span. With bThreadDraw, InputAFrame only stores the frame and
 * RenderAFrame draws it; a lost context is rebuilt inside Present.
 */
#include "d3drect.h"

#include <GL/gl.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vxplay/osdbmp.h"

namespace {
// Makes the context current for one drawing step and releases it after:
// the next step may run on another thread.
class CCurrent {
public:
    // Whether MakeCurrent succeeded is remembered, so the destructor releases only a context that
    // was really made current.
    explicit CCurrent(CGLWindow& gl) : m_gl(gl), m_bOk(gl.MakeCurrent()) {}
    ~CCurrent() {
        if (m_bOk) m_gl.Release();
    }
    CCurrent(const CCurrent&) = delete;
    CCurrent& operator=(const CCurrent&) = delete;
    bool Ok() const { return m_bOk; }

private:
    CGLWindow& m_gl;
    bool m_bOk;
};

// A source coordinate: truncated after adding 0.2, then made even.
int EvenCoord(float f) { return static_cast<int>(f + 0.2f) & ~1; }
}  // namespace

CD3DShowRect::CD3DShowRect(TVPRegion* pRegion, CXConn* pConn)
    : CShowRect(VP_RENDER_D3D, pRegion, pConn),
      m_cbImage(pConn),
      m_nZoomsmooth(pRegion->Zoomsmooth),
      m_nFourceLiner(pRegion->FourceLiner) {
    // The hue matrices depend on nothing of the region, so they are built once for the renderer's
    // life.
    VpHueMatrices(&m_pre, &m_post);
}

CD3DShowRect::~CD3DShowRect() { Uninit(); }

int CD3DShowRect::Init(VXVP_HWND hWnd, const TVXVPRect* pRect, int nRegion, int nWidth, int nHeight, int bEnable) {
    // A failed base Init is undone through Uninit before its error is returned.
    if (int e = CShowRect::Init(hWnd, pRect, nRegion, nWidth, nHeight, bEnable)) {
        Uninit();
        return e;
    }
    m_nVideoWidth = nWidth;
    m_nVideoHeight = nHeight;
    // With zero sizes, the first frame's size always differs, which forces DrawToSurface to
    // allocate the ring.
    m_nSurfW = m_nSurfH = 0;  // the first frame builds the surfaces
    m_nType = VP_RENDER_D3D;
    NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d][Video Player,D3D,Init] ShowRect:%p,ID:%d,Init OK!", m_pRegion->nPort,
                 static_cast<void*>(this), nRegion);
    return 0;
}

// Every call logs and returns VP_ERR_NOT_SUPPORTED; InputAFrame routes frames of kind 2 here.
int CD3DShowRect::InitDirect(VXVP_HWND, const TVXVPRect*, int nRegion, int, int, void*) {
    NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> id:%d: pictures in video memory not supported", m_pRegion->nPort,
                 "CD3DShowRect::InitDirect", nRegion);
    return VP_ERR_NOT_SUPPORTED;
}

void CD3DShowRect::DestroyObjects() {
    if (m_gl.IsOpen()) {
        // Release needs the context current. When it cannot be made current, the pipeline takes
        // its Forget path instead.
        CCurrent cur(m_gl);
        if (cur.Ok())
            m_pipe.Release();
        else
            m_pipe.Forget();
    }
    m_gl.Close();
    // All caches tied to the old context are reset. An upload slot of -1 forces the next upload, a
    // zero back-buffer key forces a new monitor query, and the dirty flags force the colour
    // program, quad and OSD to be rebuilt.
    m_nUpSlot = -1;
    m_nBackForW = m_nBackForH = 0;
    m_bShader = false;
    m_bColorDirty = m_bGeomDirty = true;
    m_bOsdNew = true;
}

int CD3DShowRect::Uninit() {
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d]Video Player,D3D,destroy object start,ShowRect:%p,ID:%d!",
                 m_pRegion->nPort, static_cast<void*>(this), m_nRegion);
    // Swapping each slot with an empty vector frees its memory, where a resize would keep the
    // capacity.
    ResetRing();
    DestroyObjects();
    for (auto& s : m_aSurf) std::vector<u8>().swap(s);
    m_nSurfW = m_nSurfH = 0;
    ReleaseCallbackPixmap();
    m_cbImage.Release();
    // The graphics context is freed only while the connection still exists; the id is cleared
    // either way.
    if (m_gc) {
        if (xcb_connection_t* c = m_pConn->Get()) xcb_free_gc(c, m_gc);
        m_gc = 0;
    }
    m_nLastPresent = 0;
    // -1 means no clear fill, so DrawContent paints real frames.
    m_nFill = -1;
    NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d]Video Player,D3D,uninit ok,ShowRect:%p", m_pRegion->nPort,
                 static_cast<void*>(this));
    return CShowRect::Uninit();
}

// ---------------------------------------------------------------- device

int CD3DShowRect::CreateD3DObject() {
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d]Video Player,D3D,CreateD3DObject start ShowRect:%p,HWND:0x%lx, video size[%d,%d]!",
                 m_pRegion->nPort, static_cast<void*>(this), m_pRegion->hWnd, m_nVideoWidth, m_nVideoHeight);
    // Objects are torn down first so that re-creation, such as after a vertical-sync change,
    // starts clean.
    DestroyObjects();
    // Vertical-sync values 1 and 2 both turn syncing on; any other value turns it off.
    const bool bVSync = m_pRegion->nVerticalSync == 1 || m_pRegion->nVerticalSync == 2;
    if (int e = m_gl.Open(m_pRegion->hWnd, bVSync)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][D3D,CreateD3DObject] ShowRectID:%d,CreateDeviceEx fail %d",
                     m_pRegion->nPort, m_nRegion, e);
        return e;
    }
    CCurrent cur(m_gl);
    // If program building fails, the context is closed as well and VP_ERR_NO_MEMORY is returned,
    // so the next frame tries the whole creation again.
    if (!cur.Ok() || !m_pipe.Build(m_pRegion->nPort)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][D3D,CreateD3DObject] ShowRectID:%d,programs cannot be built",
                     m_pRegion->nPort, m_nRegion);
        m_pipe.Forget();
        m_gl.Close();
        return VP_ERR_NO_MEMORY;
    }
    m_bColorDirty = m_bGeomDirty = true;
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d]Video Player,D3D,CreateD3DObject ok ShowRect:%p,HWND:0x%lx, video size[%d,%d]!",
                 m_pRegion->nPort, static_cast<void*>(this), m_pRegion->hWnd, m_nVideoWidth, m_nVideoHeight);
    return 0;
}

bool CD3DShowRect::Adjusted() const {
    const TVPRegion& r = *m_pRegion;
    // 64 is neutral for all four colour values. The plain path has no rotation, so any non-zero
    // angle also needs the colour program.
    return r.nBrightness != 64 || r.nContrast != 64 || r.nSaturation != 64 || r.nHue != 64 || r.nRotate != 0;
}

int CD3DShowRect::ApplyAdjustments() {
    const bool bAdjust = Adjusted();
    // With neutral settings and no colour program there is nothing to do, and the context is not
    // touched.
    if (!bAdjust && !m_pipe.ColorBuilt()) {
        m_bShader = false;
        return 0;
    }
    CCurrent cur(m_gl);
    if (!cur.Ok()) return VP_ERR_DRAW;
    if (!bAdjust) {
        // Neutral again: the colour program goes, frames take the plain path.
        m_pipe.ReleaseColor();
        m_bShader = false;
        return 0;
    }
    const TVPRegion& r = *m_pRegion;
    // A missing program, for example after a new context, forces SetColor even when the values did
    // not change.
    if (!m_pipe.ColorBuilt()) m_bColorDirty = true;
    if (m_bColorDirty) {
        m_pipe.SetColor(VpColorMatrix(r.nSaturation, r.nHue, m_pre, m_post), r.nContrast, r.nBrightness);
        // SetColor reports nothing itself, so success is judged by whether the program exists
        // afterward.
        if (!m_pipe.ColorBuilt()) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]Call InitTextureAndColorMatrix failed:%x.", r.nPort,
                         VP_ERR_SURFACE);
            return VP_ERR_SURFACE;
        }
        m_bColorDirty = false;
    }
    m_bShader = true;
    return 0;
}

// ---------------------------------------------------------------- surfaces

int CD3DShowRect::DrawToSurface(const __tVXFrameInfo* f) {
    const int w = f->video.m_wWidth, h = f->video.m_wHeight;
    // The ring only grows here. A smaller nSurfaces leaves the extra slots in place until the size
    // changes.
    if (w != m_nSurfW || h != m_nSurfH || m_nRingSize < m_pRegion->nSurfaces) {
        // (Re)built: a new size or more pictures wanted.
        if (m_nRingSize < m_pRegion->nSurfaces) SetRingSize(m_pRegion->nSurfaces);
        ResetRing();
        // This is the I420 size: a luma plane plus two chroma planes of half size, rounded up. For
        // example, 1920x1080 needs 2073600 + 2 x 960 x 540 = 3110400 bytes, and 5x3 needs 15 + 2 x
        // 3 x 2 = 27.
        const std::size_t n = static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2);
        try {
            for (int i = 0; i < kVpMaxSurfaces; ++i) {
                if (i < m_nRingSize)
                    m_aSurf[i].resize(n);
                else
                    std::vector<u8>().swap(m_aSurf[i]);
            }
        } catch (const std::bad_alloc&) {
            // Memory shortage frees every slot and zeroes the size, so the next frame tries the
            // allocation again.
            for (auto& s : m_aSurf) std::vector<u8>().swap(s);
            m_nSurfW = m_nSurfH = 0;
            return VP_ERR_SURFACE;
        }
        m_nSurfW = w;
        m_nSurfH = h;
        m_nVideoWidth = w;
        m_nVideoHeight = h;
        // Buffers were reallocated, so any earlier upload no longer matches a slot.
        m_nUpSlot = -1;
    }
    int slot = 0;
    if (int e = WriteSlot(&slot)) return e;
    u8* y = m_aSurf[slot].data();
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    u8* u = y + static_cast<std::size_t>(w) * h;
    u8* v = u + static_cast<std::size_t>(cw) * ch;
    const u8* s = f->m_pData;
    int r = 0;
    switch (f->m_dwFrameType) {
        case VE_FRAME_I420:
            // I420 is already the storage layout and is copied in one block of the slot's size.
            std::memcpy(y, s, m_aSurf[slot].size());
            break;
        case VE_FRAME_NV12:
            // The interleaved chroma plane of NV12 follows the w x h luma bytes with a stride of
            // cw x 2.
            r = libyuv::NV12ToI420(s, w, s + static_cast<std::size_t>(w) * h, cw * 2, y, w, u, cw, v, cw, w, h);
            break;
        case VE_FRAME_YUY2: r = libyuv::YUY2ToI420(s, w * 2, y, w, u, cw, v, cw, w, h); break;
        // RGB frames are stored bottom row first.
        case VE_FRAME_RGB24: r = libyuv::RGB24ToI420(s, w * 3, y, w, u, cw, v, cw, w, -h); break;
        case VE_FRAME_ARGB32: r = libyuv::ARGBToI420(s, w * 4, y, w, u, cw, v, cw, w, -h); break;
        // Any other frame type fails here and is logged as a wrong data format.
        default: r = 1;
    }
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]Video Player,CreateD3DRenderSurface,wrong data format,ShowRect:%p",
                     m_pRegion->nPort, static_cast<void*>(this));
        return VP_ERR_SURFACE;
    }
    // A per-slot generation lets DrawContent notice a slot that was rewritten since its upload,
    // even when the slot index repeats.
    m_adwSurfGen[slot] = ++m_dwGen;
    AddSurWriteId();
    return 0;
}

// ---------------------------------------------------------------- drawing

int CD3DShowRect::DrawGpuOsd(int W, int H, int nWinW, int nWinH) {
    TVPRegion& rg = *m_pRegion;
    if (rg.nOsdKind == VP_OSD_BMP) {
        if (!rg.bOsdBmpEnable) return 0;
        TVpBmpView bmp;
        // The bitmap is checked against its stored length before any pixel is read.
        if (!VpParseBmp(rg.pOsdBmp, rg.dwOsdBmpLen, &bmp)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s>[L%d] HOOKBITMAPFILEHEADER %d*%d = dwbuf %d", rg.nPort,
                         "CD3DShowRect::iMfxDrawGpuCreateOSDFromTextEx", __LINE__, 0, 0, rg.dwOsdBmpLen);
            return VP_ERR_OSD_IMAGE;
        }
        // The OSD is uploaded again when the host set bOsdReset, when the length differs from the
        // last drawn one, or when the renderer marked it new.
        const bool bNew = rg.bOsdReset == 1 || rg.dwOsdBmpLen != m_dwOsdLen || m_bOsdNew;
        // Window places, scaled onto a capped back buffer (64-bit: the rectangle may be huge).
        TVXVPRect rc = rg.rcOsdBmp;
        if (W != nWinW || H != nWinH) {
            // For example, with a client area 3840 wide capped to 1920, a left of 1000 becomes
            // 500. The product is taken in 64 bits so that large rectangles cannot overflow.
            auto scale = [](int v, int to, int from) {
                return static_cast<int>(static_cast<long long>(v) * to / from);
            };
            rc = TVXVPRect{scale(rc.left, W, nWinW), scale(rc.top, H, nWinH), scale(rc.right, W, nWinW),
                           scale(rc.bottom, H, nWinH)};
        }
        const bool bOk = m_pipe.DrawOsd(bmp.pPixels, bmp.nWidth, bmp.nHeight, bmp.bTopDown, rc, bNew);
        // The reset request is consumed even when drawing fails. m_bOsdNew stays set after a
        // failure, so the next frame uploads again.
        rg.bOsdReset = 0;
        m_dwOsdLen = rg.dwOsdBmpLen;
        m_bOsdNew = !bOk;
        return bOk ? 0 : VP_ERR_DRAW;
    }
    if (rg.nOsdKind != VP_OSD_TEXT || !rg.tOsdCfg.m_dwEnable) return 0;
    bool bRebuilt = false;
    if (int e = PrepareTextOsd(W, H, &bRebuilt)) return e;
    // The text OSD is kept as a BMP whose pixels start after its 54-byte header. It is stored
    // bottom-up and drawn at its own size from the top-left corner.
    const bool bOk = m_pipe.DrawOsd(OsdImage() + kVpBmpHeaderLen, OsdWidth(), OsdHeight(), false,
                                    TVXVPRect{0, 0, OsdWidth(), OsdHeight()}, bRebuilt || m_bOsdNew);
    m_bOsdNew = !bOk;
    // A zero remembered length makes a later bitmap OSD of any non-zero length count as new.
    m_dwOsdLen = 0;
    return bOk ? 0 : VP_ERR_DRAW;
}

int CD3DShowRect::iGetBackSize(int* pnWidth, int* pnHeight) {
    int w = 0, h = 0;
    // The monitor size is capped the same way as the drawing size; VP_ERR_WINDOW is returned when
    // the size cannot be read.
    if (!m_gl.MonitorSize(&w, &h)) return VP_ERR_WINDOW;
    TVXVPRect r{0, 0, w, h};
    ApplyBackBufCap(&r);
    *pnWidth = r.right;
    *pnHeight = r.bottom;
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d]<%s> monitor:%d *%d", m_pRegion->nPort, "CD3DShowRect::iGetBackSize",
                 *pnWidth, *pnHeight);
    return 0;
}

int CD3DShowRect::DrawFrame(int nSlot, int W, int H) {
    // The pipeline is built here if it is missing, so a frame after a failed build tries again.
    if (!m_pipe.Built() && !m_pipe.Build(m_pRegion->nPort)) return VP_ERR_SURFACE;
    TVXVPRect cap{0, 0, W, H};
    ApplyBackBufCap(&cap);
    m_lastDrawn = TVpSize{cap.right, cap.bottom};
    // Without a cap, the frame is drawn straight into the window at full size.
    if (cap.right == W && cap.bottom == H) {
        m_pipe.BeginWindow(W, H);
        return DrawContent(nSlot, W, H, W, H);
    }
    // Capped: the picture is drawn at the capped size into a back buffer of
    // the monitor's size (so that resizes within it need no new one), then
    // stretched over the window.
    if (W != m_nBackForW || H != m_nBackForH) {
        // The monitor is queried again only when the window size changes.
        if (int e = iGetBackSize(&m_backSize.w, &m_backSize.h)) return e;
        m_nBackForW = W;
        m_nBackForH = H;
    }
    // The back buffer is never smaller than the capped picture, even on a monitor that reports
    // less.
    const int bw = std::max(m_backSize.w, cap.right), bh = std::max(m_backSize.h, cap.bottom);
    if (!m_pipe.BeginBackBuffer(bw, bh, cap.right, cap.bottom)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][Video Player,D3D] ShowRectID:%d,back buffer %dx%d failed",
                     m_pRegion->nPort, m_nRegion, bw, bh);
        return VP_ERR_SURFACE;
    }
    if (int e = DrawContent(nSlot, cap.right, cap.bottom, W, H)) return e;
    return m_pipe.ShowBackBuffer(W, H) ? 0 : VP_ERR_DRAW;
}

int CD3DShowRect::DrawContent(int nSlot, int W, int H, int nWinW, int nWinH) {
    // The plain path covers the whole client area; the quad of the colour
    // program may leave a rounded-off pixel line uncovered.
    if (nSlot < 0 || m_bShader) {
        // This clear is also the entire fill of VP_CLEAR_BLACK, which draws nothing after it.
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    if (nSlot < 0) {
        // The fills of the clear modes.
        if (m_nFill == VP_CLEAR_BARS) {
            // White, yellow, red, blue, cyan, green, magenta.
            static constexpr u8 kBars[7][3] = {{255, 255, 255}, {255, 255, 0}, {255, 0, 0}, {0, 0, 255},
                                               {0, 255, 255},   {0, 255, 0},   {255, 0, 255}};
            // For example, W 800 gives bars 114 wide, and the seventh takes the remaining 116.
            const int bar = W / 7;
            for (int i = 0; i < 7; ++i)
                m_pipe.Fill(i * bar, 0, i == 6 ? W - 6 * bar : bar, H, kBars[i][0], kBars[i][1], kBars[i][2]);
        } else if (m_nFill == VP_CLEAR_BLUE) {
            m_pipe.Fill(0, 0, W, H, 0, 0, 255);
        }
        return glGetError() == GL_NO_ERROR ? 0 : VP_ERR_DRAW;
    }
    // Redrawing the same frame, as in a refresh or a hold, reuses the uploaded texture. An upload
    // happens only when the slot, its generation or the path changes.
    if (nSlot != m_nUpSlot || m_adwSurfGen[nSlot] != m_dwUpGen || m_bShader != m_bUpPlanes) {
        // The colour program reads the planes; the plain path a B, G, R, A
        // picture, converted here, which the rasteriser draws fastest.
        bool bOk = false;
        if (m_bShader) {
            bOk = m_pipe.UploadI420(m_aSurf[nSlot].data(), m_nSurfW, m_nSurfH);
        } else {
            const int w = m_nSurfW, h = m_nSurfH, cw = (w + 1) / 2, ch = (h + 1) / 2;
            const u8* y = m_aSurf[nSlot].data();
            const u8* u = y + static_cast<std::size_t>(w) * h;
            const u8* v = u + static_cast<std::size_t>(cw) * ch;
            try {
                // The ARGB buffer is kept between frames and only resized.
                m_argb.resize(static_cast<std::size_t>(w) * h * 4);
                bOk = libyuv::I420ToARGB(y, w, u, cw, v, cw, m_argb.data(), w * 4, w, h) == 0 &&
                      m_pipe.UploadArgb(m_argb.data(), w, h);
            } catch (const std::bad_alloc&) {
                bOk = false;
            }
        }
        if (!bOk) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][D3D,Draw] ShowRect:%p,lock D3D render surface failed %d",
                         m_pRegion->nPort, static_cast<void*>(this), VP_ERR_SURFACE);
            // After a failed upload the cache is marked empty, so the next draw uploads again.
            m_nUpSlot = -1;
            return VP_ERR_SURFACE;
        }
        m_nUpSlot = nSlot;
        m_dwUpGen = m_adwSurfGen[nSlot];
        m_bUpPlanes = m_bShader;
    }
    if (m_bShader) {
        // Rebuilt for every draw: the client size, crop or angle may have moved.
        if (VpQuadGeometry(W, H, m_fLeft, m_fTop, m_fRight, m_fBottom, m_pRegion->nRotate, m_aQuad) != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][D3D,Draw] PixerDraw LINE %d,InitGeometry failed",
                         m_pRegion->nPort, __LINE__);
            return VP_ERR_SURFACE;
        }
        m_bGeomDirty = false;
        m_pipe.DrawColor(m_aQuad);
        if (glGetError() != GL_NO_ERROR) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][D3D,Draw] ShowRectID:%d,surface format:%d,draw failed",
                         m_pRegion->nPort, m_nRegion, 3);
            return VP_ERR_DRAW;
        }
    } else {
        // The crop fractions become even pixel places of the surface. For example, a right of 0.5
        // on a width of 1920 gives 960.2, which becomes 960.
        const TVXVPRect src{EvenCoord(m_fLeft * static_cast<float>(m_nSurfW)),
                            EvenCoord(m_fTop * static_cast<float>(m_nSurfH)),
                            EvenCoord(m_fRight * static_cast<float>(m_nSurfW)),
                            EvenCoord(m_fBottom * static_cast<float>(m_nSurfH))};
        const TVXVPRect dst{0, 0, W, H};
        // Negative, empty or oversized crops end the draw with VP_ERR_EMPTY_WINDOW.
        if (src.left < 0 || src.top < 0 || src.left >= src.right || src.top >= src.bottom ||
            src.right - src.left > kVpMaxWidth || src.bottom - src.top > kVpMaxHeight) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> stretch rect failed: %d-%d-%d-%d/%d-%d-%d-%d",
                         m_pRegion->nPort, "CD3DShowRect::DrawTransSurface", src.left, src.top, src.right,
                         src.bottom, dst.left, dst.top, dst.right, dst.bottom);
            return VP_ERR_EMPTY_WINDOW;
        }
        m_bLastPoint = VpPointFilter(m_nSurfH, src.bottom - src.top, H, m_nFourceLiner);
        // With zoom smoothing on, the pipeline downscales in halving steps and leaves the steps
        // used in m_lastSteps.
        if (!m_pipe.DrawTransSurface(src, dst, m_bLastPoint, m_nZoomsmooth != 0, &m_lastSteps)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][D3D,Draw] ShowRect:%p,stretch rect failed", m_pRegion->nPort,
                         static_cast<void*>(this));
            return VP_ERR_DRAW;
        }
    }
    if (m_pRegion->nOsdKind != VP_OSD_NONE) {
        if (int e = DrawGpuOsd(W, H, nWinW, nWinH)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> OsdModeAlpha mode: %d fail %d", m_pRegion->nPort,
                         "CD3DShowRect::iMfxDrawPresent", m_pRegion->nOsdKind, e);
            // A bitmap OSD failure is only logged and the frame still counts as drawn; a text OSD
            // failure fails the frame.
            if (m_pRegion->nOsdKind == VP_OSD_TEXT) return e;
        }
    }
    return 0;
}

int CD3DShowRect::Present(int nSlot, int W, int H) {
    int nXErr = 0;
    int e = m_gl.Swap(&nXErr);
    ++m_nPresents;
    if (e) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]ShowRectID:%d,Draw Present failed %d,try to reset",
                     m_pRegion->nPort, m_nRegion, nXErr);
        return e;
    }
    // The swap can succeed while the context is lost, so loss is checked only after a successful
    // swap.
    if (!m_gl.Lost()) return 0;
    // The context is gone with everything made in it: a new one, the
    // picture drawn again and presented a second time.
    NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][Video Player,D3D] present failed err:%d,%s, try to reset",
                 m_pRegion->nPort, VP_ERR_CONTEXT_LOST, "context lost");
    // Every object of the old context is dropped without GL calls, and the upload and OSD caches
    // are cleared so that everything is made again.
    m_pipe.Forget();
    m_gl.Close();
    m_nUpSlot = -1;
    m_bOsdNew = true;
    const bool bVSync = m_pRegion->nVerticalSync == 1 || m_pRegion->nVerticalSync == 2;
    // Any failure here closes the context and returns VP_ERR_CONTEXT_LOST. The next frame's
    // InputAFrame then finds the context closed and creates it again.
    if (m_gl.Open(m_pRegion->hWnd, bVSync) != 0 || !m_gl.MakeCurrent() || !m_pipe.Build(m_pRegion->nPort)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d][Video Player,D3D] reset device failed.Err %d.", m_pRegion->nPort,
                     VP_ERR_CONTEXT_LOST);
        m_pipe.Forget();
        m_gl.Close();
        return VP_ERR_CONTEXT_LOST;
    }
    NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d][Video Player,D3D] reset device success.", m_pRegion->nPort);
    // The caller releases the context it made current; the new one is
    // current now and released the same way.
    m_bColorDirty = true;
    // DrawFrame does not pass through ApplyAdjustments, so the colour program must exist before
    // the redraw when the shader path is in use.
    if (m_bShader) {
        const TVPRegion& r = *m_pRegion;
        m_pipe.SetColor(VpColorMatrix(r.nSaturation, r.nHue, m_pre, m_post), r.nContrast, r.nBrightness);
        m_bColorDirty = false;
    }
    // The same slot is drawn into the new context and swapped once more. A second failure is
    // returned without another retry.
    if ((e = DrawFrame(nSlot, W, H)) != 0) return e;
    e = m_gl.Swap(&nXErr);
    ++m_nPresents;
    if (e)
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]ShowRectID:%d,Draw Present failed %d after reset", m_pRegion->nPort,
                     m_nRegion, nXErr);
    return e;
}

int CD3DShowRect::PresentThroughCallback(int W, int H) {
    TVPRegion& rg = *m_pRegion;
    xcb_connection_t* c = m_pConn->Get();
    // Without a connection, or when Depth32 rejects the window's depth, the callback path fails
    // with VP_ERR_DRAW.
    if (!c || !m_pConn->Depth32(m_byDepth)) return VP_ERR_DRAW;
    if (!m_gc) {
        // The graphics context is made once and checked. Graphics exposures are off, so the copies
        // to the window produce no exposure events.
        m_gc = xcb_generate_id(c);
        const u32 noExpose = 0;
        xcb_generic_error_t* err = xcb_request_check(
            c, xcb_create_gc_checked(c, m_gc, static_cast<xcb_drawable_t>(rg.hWnd), XCB_GC_GRAPHICS_EXPOSURES,
                                     &noExpose));
        if (err) {
            std::free(err);
            m_gc = 0;
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s>GetDC failed 0x%x", rg.nPort, "CD3DShowRect::Draw", 0);
            return VP_ERR_DRAW;
        }
    }
    // The finished back buffer, rows turned top-down, goes to the window
    // through the callback's pixmap instead of a swap.
    u8* img = m_cbImage.Ensure(W, H);
    if (!img) return VP_ERR_NO_MEMORY;
    try {
        m_read.resize(static_cast<std::size_t>(W) * H * 4);
    } catch (const std::bad_alloc&) {
        return VP_ERR_NO_MEMORY;
    }
    // Rows of W x 4 bytes are already 4-aligned, so the read adds no padding.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // GL_BGRA bytes match libyuv's ARGB layout in memory. GL's origin is the bottom-left corner,
    // so the rows arrive bottom-up.
    glReadPixels(0, 0, W, H, GL_BGRA, GL_UNSIGNED_BYTE, m_read.data());
    if (glGetError() != GL_NO_ERROR) return VP_ERR_DRAW;
    libyuv::ARGBCopy(m_read.data(), W * 4, img, W * 4, W, -H);
    int nXErr = 0;
    const int e = PutWithCallback(&m_cbImage, m_gc, W, H, &nXErr);
    ++m_nPresents;
    // Events queued by the put are drained so that they do not pile up on the connection.
    m_pConn->DrainEvents();
    if (e)
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]ShowRectID:%d,Draw Present failed %d", rg.nPort, m_nRegion, nXErr);
    return e;
}

int CD3DShowRect::DrawSlot(int nSlot, bool bPresent) {
    if (!m_gl.IsOpen()) return VP_ERR_NULL;
    // The window first, through xcb: one the host destroyed ends the frame here.
    TVXVPRect rc{};
    // A window that is gone fails here with VP_ERR_WINDOW, before the GL drawing.
    if (!m_pConn->ClientRect(m_pRegion->hWnd, &rc)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> ShowRectID:%d,get client rect failed", m_pRegion->nPort,
                     "CD3DShowRect::Draw", m_nRegion);
        return VP_ERR_WINDOW;
    }
    const int W = rc.right - rc.left, H = rc.bottom - rc.top;
    if (W <= 0 || H <= 0) return VP_ERR_EMPTY_WINDOW;
    int e = 0;
    {
        CCurrent cur(m_gl);
        if (!cur.Ok()) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> ShowRectID:%d,context cannot be made current",
                         m_pRegion->nPort, "CD3DShowRect::Draw", m_nRegion);
            return VP_ERR_DRAW;
        }
        e = DrawFrame(nSlot, W, H);
        // With bPresent false, the frame is drawn but neither swapped nor shown.
        if (e == 0 && bPresent)
            e = m_pRegion->pfnDraw ? PresentThroughCallback(W, H) : Present(nSlot, W, H);
    }
    if (e) return e;
    // Only a real slot drawn without error is marked shown, so hold and refresh later redraw the
    // last frame that actually reached the window.
    if (nSlot >= 0) MarkShown(nSlot);
    return 0;
}

int CD3DShowRect::ClearWindowMode(bool bFromThread) {
    const int mode = m_pRegion->ClrWndMode;
    // Hold redraws the last shown frame only after at least one frame was drawn; before that, hold
    // falls through to black.
    if (mode == VP_CLEAR_HOLD && m_dwDrawn > 0) {
        // Hold: the last picture stays; the render thread's region needs nothing.
        if (m_pRegion->bThreadDraw && !bFromThread) return 0;
        int slot = -1;
        if (FindShown(&slot) != 0) return 0;
        m_nFill = -1;
        return DrawSlot(slot, true);
    }
    // For example, VP_CLEAR_BLUE fills blue, while VP_CLEAR_BLACK and any other mode give the
    // black clear alone.
    m_nFill = mode == VP_CLEAR_BARS ? VP_CLEAR_BARS : mode == VP_CLEAR_BLUE ? VP_CLEAR_BLUE : VP_CLEAR_BLACK;
    const int e = DrawSlot(-1, true);
    // The fill matters only for this one draw of slot -1.
    m_nFill = -1;
    return e;
}

int CD3DShowRect::InputAFrame(const __tVXFrameInfo* pFrame, int nOption) {
    // Frames of kind 2 go to InitDirect, which always refuses them.
    if (pFrame && pFrame->m_dwKind == 2)
        return InitDirect(m_pRegion->hWnd, nullptr, m_nRegion, pFrame->video.m_wWidth, pFrame->video.m_wHeight,
                          nullptr);
    if (int e = CShowRect::InputAFrame(pFrame, nOption)) return e;
    const bool bVSync = m_pRegion->nVerticalSync == 1 || m_pRegion->nVerticalSync == 2;
    // The sync choice is passed only to Open. So the context is created on the first frame, and
    // made again whenever the region's vertical-sync setting no longer matches.
    if (!m_gl.IsOpen() || bVSync != m_gl.VSync()) {
        if (m_gl.IsOpen())
            NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d][D3D,DrawFrameToTexture][%d] vertical sync changed to %d",
                         m_pRegion->nPort, m_nRegion, m_pRegion->nVerticalSync);
        if (int e = CreateD3DObject()) return e;
    }
    // Adjustments are applied first so that m_bShader matches the region before any draw.
    if (int e = ApplyAdjustments()) return e;
    // Outside normal mode the frame is not stored; the window is held or filled instead.
    if (m_pRegion->ClrWndMode != VP_CLEAR_NORMAL) return ClearWindowMode(false);
    // A present failure from the render thread is reported once here, and this frame is dropped
    // without being stored.
    if (m_nLastPresent != 0 && m_pRegion->bThreadDraw) {
        const int e = m_nLastPresent;
        m_nLastPresent = 0;
        return e;
    }
    if (int e = DrawToSurface(pFrame)) {
        NexoPrintLog(NEXO_LOG_WARN, kVpTag,
                     "[%d][Video Player,D3D,InputFrame] Warning==>ShowRectID:%x,Time:%d,Info:Draw Frame To %s Failed "
                     "%d!",
                     m_pRegion->nPort, m_nRegion, VpTimeOfDay(), m_bShader ? "Texture" : "surface", e);
        return e;
    }
    // With a render thread, the frame waits in the ring for RenderAFrame.
    if (m_pRegion->bThreadDraw) {
        ++m_dwDrawn;
        return 0;
    }
    int slot = 0;
    if (int e = ReadSlot(&slot)) return e;
    const int e = DrawSlot(slot, true);
    // The read side advances even when the draw fails, so a failed frame cannot stall the ring.
    AddSurReadId();
    if (e) {
        NexoPrintLog(NEXO_LOG_WARN, kVpTag,
                     "[%d][Video Player,D3D,InputFrame] Warning==>ShowRectID:%x,Time:%d,Info:%s Frame Failed [%d]!",
                     m_pRegion->nPort, m_nRegion, VpTimeOfDay(), m_bShader ? "PixerDraw" : "Draw", e);
        return e;
    }
    ++m_dwDrawn;
    return 0;
}

int CD3DShowRect::RenderAFrame(int bTake, int bPresent) {
    if (int e = CShowRect::RenderAFrame(bTake, bPresent)) return e;
    if (m_pRegion->ClrWndMode != VP_CLEAR_NORMAL) return ClearWindowMode(true);
    int slot = 0;
    // ReadSlot errors, such as an empty ring, are returned without drawing.
    if (int e = ReadSlot(&slot)) return e;
    const int e = DrawSlot(slot, bPresent != 0);
    if (e) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag,
                     "[%d][Video Player,D3D,RenderAFrame] ShowRectID:%x,Time:%d,Info:%s Frame Failed [%d]!",
                     m_pRegion->nPort, m_nRegion, VpTimeOfDay(), m_bShader ? "PixerDraw" : "Draw", e);
        // The host's next frame hears of it.
        if (bPresent) m_nLastPresent = e;
        return e;
    }
    // Only bTake 1 consumes the slot, so other values draw the same frame again on the next call.
    if (bTake == 1) AddSurReadId();
    ++m_dwDrawn;
    return 0;
}

int CD3DShowRect::Refresh() {
    if (int e = CShowRect::Refresh()) return e;
    if (!m_gl.IsOpen()) return VP_ERR_NULL;
    int slot = -1;
    // With no frame shown yet there is nothing to redraw, and 0 is returned.
    if (FindShown(&slot) != 0) return 0;
    const int e = DrawSlot(slot, true);
    if (e)
        NexoPrintLog(NEXO_LOG_WARN, kVpTag,
                     "[%d][Video Player,D3D,Refresh] Warning==>ShowRectID:%x,Time:%d,Info:Draw Frame Failed [%d]!",
                     m_pRegion->nPort, m_nRegion, VpTimeOfDay(), e);
    return e;
}

// ---------------------------------------------------------------- settings

int CD3DShowRect::SetOsdParam(const TVXOsdBmpParam* pParam, int bEnable) {
    // Only a null parameter with bEnable 1 is refused. Either way the OSD is marked new, so the
    // next draw uploads it.
    if (!pParam && bEnable == 1) return VP_ERR_NULL;
    m_bOsdNew = true;
    return 0;
}

int CD3DShowRect::SetOsdParamEx(const VX_OSD_MODECONFIG* pConfig) {
    if (!pConfig) return VP_ERR_NULL;
    m_bOsdNew = true;
    return 0;
}

int CD3DShowRect::SetColor(int b, int c, int s, int h) {
    if (m_nRegion < 0 || m_nRegion >= VXVP_MAX_REGION) return VP_ERR_REGION;
    TVPRegion& r = *m_pRegion;
    // Unchanged values return at once and leave the program as it is.
    if (r.nBrightness == b && r.nContrast == c && r.nSaturation == s && r.nHue == h) return 0;
    r.nBrightness = b;
    r.nContrast = c;
    r.nSaturation = s;
    r.nHue = h;
    // Only non-neutral settings mark the colour program dirty. A return to neutral is handled by
    // ApplyAdjustments, which releases the program.
    if (b != 64 || c != 64 || s != 64 || h != 64 || r.nRotate != 0) m_bColorDirty = true;
    return 0;
}

int CD3DShowRect::SetRotateAngle(int nAngle) {
    if (m_nRegion < 0 || m_nRegion >= VXVP_MAX_REGION) return VP_ERR_REGION;
    // A changed angle also changes Adjusted, which moves frames onto the colour path.
    if (m_pRegion->nRotate != nAngle) {
        m_pRegion->nRotate = nAngle;
        m_bGeomDirty = true;
    }
    return 0;
}

int CD3DShowRect::DestroyVertexBuffer() {
    NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d]<%s> ID:%d!", m_pRegion->nPort, "CD3DShowRect::DestroyVertexBuffer",
                 m_nRegion);
    // The quad is rebuilt on every colour-path draw anyway; only the dirty flag is set here.
    m_bGeomDirty = true;
    return 0;
}
