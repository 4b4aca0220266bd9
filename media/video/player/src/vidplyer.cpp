/*
 * Keeps one player port: the settings of each display region in m_aRegion, one renderer per region
 * in m_apRender, and the X connection they share. Create binds the port. Open sets the video size
 * and picks a renderer for region 0, and SetShowRect adds or rebuilds others. Setters store values
 * in the regions, which renderers get by pointer when created. InputFrame checks or maps each
 * frame and hands it to every renderer, swapping in another renderer type when one fails
 * unexpectedly. Render drives the renderers' ring only when region 0 uses the VP_RENDER_D3D type.
 */
#include "vidplyer.h"

#include <array>
#include <cstring>

#include "renderers.h"
#include "vxmedia/vxsurface.h"

namespace {
bool RegionOk(int n) { return n >= 0 && n < VXVP_MAX_REGION; }

// Bytes of a tightly packed memory picture of the frame's type; 0 for types
// the player does not take.
u64 PictureBytes(u32 type, u64 w, u64 h) {
    // Sizes are computed in u64, so a 65535 x 65535 picture does not overflow. Example: I420 at
    // 1920 x 1080 needs 1920 × 1080 × 3 / 2 = 3110400 bytes.
    switch (type) {
        case VE_FRAME_I420:
        case VE_FRAME_NV12: return w * h * 3 / 2;
        case VE_FRAME_YUY2: return w * h * 2;
        case VE_FRAME_RGB24: return w * h * 3;
        case VE_FRAME_ARGB32: return w * h * 4;
        default: return 0;
    }
}
}  // namespace

CVidPlyer::CVidPlyer() {
    for (auto& r : m_aRegion) ResetRegion(r);
}

CVidPlyer::~CVidPlyer() {
    for (int i = 0; i < VXVP_MAX_REGION; ++i) DestroyRenderer(i);
}

int CVidPlyer::CheckCreated(const char* szFn) const {
    // A port in range is what marks the player as created. Delete sets it back to -1.
    if (m_nPort < 0 || m_nPort >= VXVP_MAX_PORT) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d]<%s> player not created", m_nPort, szFn);
        return VP_ERR_PORT;
    }
    return 0;
}

void CVidPlyer::ResetRegion(TVPRegion& r) {
    // Reset keeps the port, the OSD bitmap (pointers, length, rectangle), the OSD configuration
    // and the font path. Everything else returns to defaults, and the text OSD is switched off.
    const i32 port = r.nPort;
    const TVXVPRect osdRect = r.rcOsdBmp;
    const u32 osdLen = r.dwOsdBmpLen;
    u8* const pOsd = r.pOsdBmp;
    u8* const pBuf = r.pOsdBuf;
    VX_OSD_MODECONFIG cfg = r.tOsdCfg;
    char szFont[kVpFontPathLen];
    std::memcpy(szFont, r.szFontPath, sizeof szFont);
    r = TVPRegion{};
    r.nPort = port;
    r.rcOsdBmp = osdRect;
    r.dwOsdBmpLen = osdLen;
    r.pOsdBmp = pOsd;
    r.pOsdBuf = pBuf;
    r.tOsdCfg = cfg;
    std::memcpy(r.szFontPath, szFont, sizeof szFont);
    // A set font pointer is pointed at this region's own copy of the path.
    if (r.tOsdCfg.m_pszFontPath) r.tOsdCfg.m_pszFontPath = r.szFontPath;
    r.tOsdCfg.m_dwEnable = 0;
}

void CVidPlyer::ResetRegions() {
    for (auto& r : m_aRegion) ResetRegion(r);
}

void CVidPlyer::DestroyRenderer(int n) {
    if (!m_apRender[n]) return;
    // Uninit runs before the renderer is freed.
    m_apRender[n]->Uninit();
    m_apRender[n].reset();
}

int CVidPlyer::Create(int nPort) {
    // The port is not range-checked here. A port outside 0..VXVP_MAX_PORT-1 is stored, but
    // CheckCreated still reports the player as not created.
    if (m_nPort >= 0 && m_nPort < VXVP_MAX_PORT) return VP_ERR_CREATED;
    m_nPort = nPort;
    for (auto& r : m_aRegion) r.nPort = nPort;
    return 0;
}

int CVidPlyer::UninitRenderers() {
    if (int e = CheckCreated("CVidPlyer::UninitRenderers")) return e;
    int ret = 0;
    // The renderers are kept. The result is that of the last renderer present, or 0 if there is
    // none.
    for (auto& p : m_apRender)
        if (p) ret = p->Uninit();
    return ret;
}

int CVidPlyer::Delete() {
    if (int e = CheckCreated("CVidPlyer::Delete")) return e;
    for (int i = 0; i < VXVP_MAX_REGION; ++i) DestroyRenderer(i);
    m_nPort = -1;
    for (auto& r : m_aRegion) {
        r.nPort = -1;
        // The next user of the port does not inherit this one's bitmap.
        r.pOsdBmp = r.pOsdBuf = nullptr;
        r.dwOsdBmpLen = 0;
    }
    // Swapping with an empty vector frees the buffer's storage as well as its contents.
    std::vector<u8>().swap(m_osdBuf);
    ResetRegions();
    // The server's resources went with the renderers; the connection goes too.
    m_xconn.Close();
    return 0;
}

int CVidPlyer::ReleaseOnWindow(VXVP_HWND hWnd) {
    if (int e = CheckCreated("CVidPlyer::ReleaseOnWindow")) return e;
    if (hWnd == 0) return VP_ERR_NULL_WINDOW;
    for (auto& p : m_apRender)
        if (p && p->ReleaseOnWindow(hWnd) == 0) p.reset();
    return 0;
}

// ---------------------------------------------------------------- regions

int CVidPlyer::ResetShowSur(int n, int nType, bool bSetCrop, VXVP_HWND hWnd, const TVXVPRect* pRect, int w, int h,
                            int bEnable) {
    TVPRegion& rg = m_aRegion[n];
    // Without bSetCrop, the region's crop stays as it is and is only logged. With it, a null pRect
    // stores an empty rectangle.
    if (!bSetCrop) {
        NexoPrintLog(NEXO_LOG_INFO, kVpTag, "[%d]<%s> id:%d, RECT: %d-%d-%d-%d", m_nPort, "CVidPlyer::ResetShowSur", n,
                     rg.rcSrcCap.left, rg.rcSrcCap.top, rg.rcSrcCap.right, rg.rcSrcCap.bottom);
    } else {
        rg.rcSrcCap = pRect ? *pRect : TVXVPRect{};
    }
    CShowRect* cur = m_apRender[n].get();
    // The same window and type keep the renderer: only its crop is recomputed and its vertex
    // buffer dropped.
    if (cur && hWnd == rg.hWnd && cur->RenderType() == nType) {
        NexoPrintLog(NEXO_LOG_INFO, kVpTag, "[%d]<%s> id[%d] RECT: %d-%d-%d-%d, do not uninit", m_nPort,
                     "CVidPlyer::ResetShowSur", n, rg.rcSrcCap.left, rg.rcSrcCap.top, rg.rcSrcCap.right,
                     rg.rcSrcCap.bottom);
        cur->ComputeCrop(w, h);
        cur->DestroyVertexBuffer();
        return 0;
    }
    // The old renderer goes first, so any failure below leaves the region without a renderer.
    DestroyRenderer(n);
    std::unique_ptr<CShowRect> p;
    if (int e = NewShowRect(nType, &rg, &m_xconn, &p)) return e;
    // The ring size is handed over before Init.
    p->SetRingSize(rg.nSurfaces);
    if (int e = p->Init(hWnd, nullptr, n, w, h, bEnable)) return e;
    m_apRender[n] = std::move(p);
    return 0;
}

int CVidPlyer::ChooseRenderer(int n, VXVP_HWND hWnd, int bEnable) {
    if (hWnd == 0) return VP_ERR_NULL;
    TVPRegion& rg = m_aRegion[n];
    // Region 0 is where SetVerticalSync and ConfigRenderState values are read for the other
    // regions.
    rg.nVerticalSync = m_aRegion[0].nVerticalSync;
    rg.nBackBufCap = m_aRegion[0].nBackBufCap;
    // A region that already has a renderer only has its enable flag changed when disabled. A
    // region without one still gets a renderer, created disabled.
    if (m_apRender[n]) {
        m_apRender[n]->SetEnable(bEnable);
        if (!bEnable) return 0;
    }
    // A software GL costs several times the CPU of the MIT-SHM renderer.
    const std::array<int, 4> kinds = VpSoftwareGlFirst()
                                         ? std::array<int, 4>{VP_RENDER_DDRAW, VP_RENDER_DRAWDIB, VP_RENDER_D3D, -1}
                                         : std::array<int, 4>{VpDrawMode(), VP_RENDER_D3D, VP_RENDER_DDRAW,
                                                              VP_RENDER_DRAWDIB};
    // The types are tried in order, and -1 ends the shorter list. ret keeps the last failure, and
    // no renderer is left when all of them fail.
    int ret = 0;
    for (int kind : kinds) {
        if (kind < 0) break;
        ret = ResetShowSur(n, kind, false, hWnd, nullptr, m_nWidth, m_nHeight, bEnable);
        if (ret == 0) return 0;
    }
    DestroyRenderer(n);
    return ret;
}

int CVidPlyer::Open(VXVP_HWND hWnd, int w, int h) {
    if (int e = CheckCreated("CVidPlyer::Open")) return e;
    // Every region loses its renderer, and the frame counters restart. Only region 0 gets a new
    // renderer here.
    for (int i = 0; i < VXVP_MAX_REGION; ++i) DestroyRenderer(i);
    m_nWidth = w;
    m_nHeight = h;
    m_dwInput = 0;
    m_dwPlayed = 0;
    m_qwFirstTime = 0;
    return ChooseRenderer(0, hWnd, 1);
}

int CVidPlyer::SetShowRect(int n, VXVP_HWND hWnd, const TVXVPRect* pRect, int bEnable) {
    if (int e = CheckCreated("CVidPlyer::SetShowRect")) return e;
    if (!RegionOk(n)) return VP_ERR_REGION;
    if (hWnd == 0) return VP_ERR_NULL;
    TVPRegion& rg = m_aRegion[n];
    rg.nVerticalSync = m_aRegion[0].nVerticalSync;
    rg.nBackBufCap = m_aRegion[0].nBackBufCap;
    if (m_apRender[n]) {
        m_apRender[n]->SetEnable(bEnable);
        if (!bEnable) return 0;
    }
    // An existing renderer's type is kept; otherwise VpDrawMode picks it. Unlike ChooseRenderer,
    // no other type is tried on failure.
    const int kind = m_apRender[n] ? m_apRender[n]->RenderType() : VpDrawMode();
    const int ret = ResetShowSur(n, kind, true, hWnd, pRect, m_nWidth, m_nHeight, bEnable);
    if (ret) NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> id:%d, ret: %d", m_nPort, "CVidPlyer::SetShowRect", n, ret);
    return ret;
}

// ---------------------------------------------------------------- settings

int CVidPlyer::SetDisplayBuf(int nCount) {
    if (int e = CheckCreated("CVidPlyer::SetDisplayBuf")) return e;
    // Each region gets nCount surfaces. Renderers receive the ring size through SetRingSize when
    // they are created.
    if (nCount < 1 || nCount > kVpMaxSurfaces) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> set num: %d", m_nPort, "CVidPlyer::SetDisplayBuf", nCount);
        return VP_ERR_PARAM;
    }
    for (auto& r : m_aRegion) {
        r.nSurfaces = nCount;
        // The start level is two below the count, with a floor of zero: 1 or 2 surfaces give 0,
        // and 5 give 3.
        r.nStartLevel = nCount < 3 ? 0 : nCount - 2;
    }
    return 0;
}

int CVidPlyer::GetDisplayBuf(int* pnCount, int* pnFilled) {
    if (int e = CheckCreated("CVidPlyer::GetDisplayBuf")) return e;
    *pnCount = m_aRegion[0].nSurfaces;
    *pnFilled = m_apRender[0] ? m_apRender[0]->Filled() : 0;
    return 0;
}

int CVidPlyer::GetSurSumNum(int n) {
    // Failure is reported as 0, the same value as an empty ring.
    if (CheckCreated("CVidPlyer::GetSurSumNum") || !RegionOk(n)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> id:%d valid", m_nPort, "CVidPlyer::GetSurSumNum", n);
        return 0;
    }
    return m_apRender[n] ? m_apRender[n]->Filled() : 0;
}

int CVidPlyer::SetColor(int n, int b, int c, int s, int h) {
    if (int e = CheckCreated("CVidPlyer::SetColor")) return e;
    if (!RegionOk(n)) return VP_ERR_REGION;
    // The values are stored even without a renderer, and the renderer's result is returned.
    const int ret = m_apRender[n] ? m_apRender[n]->SetColor(b, c, s, h) : 0;
    TVPRegion& r = m_aRegion[n];
    r.nBrightness = b;
    r.nContrast = c;
    r.nSaturation = s;
    r.nHue = h;
    return ret;
}

int CVidPlyer::GetColor(int n, int* b, int* c, int* s, int* h) {
    if (int e = CheckCreated("CVidPlyer::GetColor")) return e;
    if (!RegionOk(n)) return VP_ERR_REGION;
    // The values come from the region, but a renderer is still required.
    if (!m_apRender[n]) return VP_ERR_NULL;
    const TVPRegion& r = m_aRegion[n];
    *b = r.nBrightness;
    *c = r.nContrast;
    *s = r.nSaturation;
    *h = r.nHue;
    return 0;
}

int CVidPlyer::SetRotateAngle(int nAngle) {
    if (int e = CheckCreated("CVidPlyer::SetRotateAngle")) return e;
    int ret = 0;
    for (int i = 0; i < VXVP_MAX_REGION; ++i) {
        // Every region stores the angle. The result is that of the last renderer present.
        if (m_apRender[i]) ret = m_apRender[i]->SetRotateAngle(nAngle);
        m_aRegion[i].nRotate = nAngle;
    }
    return ret;
}

int CVidPlyer::SetVerticalSync(int v) {
    if (int e = CheckCreated("CVidPlyer::SetVerticalSync")) return e;
    for (auto& r : m_aRegion) r.nVerticalSync = v;
    return 0;
}

int CVidPlyer::GetVerticalSync(int* pv) {
    if (int e = CheckCreated("CVidPlyer::GetVerticalSync")) return e;
    *pv = m_aRegion[0].nVerticalSync;
    return 0;
}

int CVidPlyer::ConfigRenderState(int nItem, int nState) {
    if (int e = CheckCreated("CVidPlyer::ConfigRenderState")) return e;
    for (auto& r : m_aRegion) {
        // An unknown item changes nothing and still returns 0.
        if (nItem == VP_ITEM_BACKBUF_CAP) r.nBackBufCap = nState;
        else if (nItem == VP_ITEM_ZOOMSMOOTH) r.Zoomsmooth = nState;
        else if (nItem == VP_ITEM_FOURCELINER) r.FourceLiner = nState;
    }
    return 0;
}

int CVidPlyer::ClearWindow(int nMode) {
    if (int e = CheckCreated("CVidPlyer::ClearWindow")) return e;
    if (!m_apRender[0]) return VP_ERR_NULL;
    // Only the mode is stored, and only for region 0. A renderer must exist.
    m_aRegion[0].ClrWndMode = nMode;
    return 0;
}

int CVidPlyer::SetDrawCallBack(PFN_VXVP_DrawCallBack pfn, void* pUser) {
    if (int e = CheckCreated("CVidPlyer::SetDrawCallBack")) return e;
    // Only region 0 keeps a draw callback.
    m_aRegion[0].pfnDraw = pfn;
    m_aRegion[0].pDrawUser = pUser;
    return 0;
}

int CVidPlyer::GetPlayedFrames(int* pn) {
    if (int e = CheckCreated("CVidPlyer::GetPlayedFrames")) return e;
    *pn = static_cast<int>(m_dwPlayed);
    return 0;
}

int CVidPlyer::GetPlayedTime(int* pn) {
    if (int e = CheckCreated("CVidPlyer::GetPlayedTime")) return e;
    *pn = static_cast<int>(static_cast<u32>(m_qwLastTime - m_qwFirstTime));
    return 0;
}

int CVidPlyer::GetCurrentFrameRate(int* pn) {
    if (int e = CheckCreated("CVidPlyer::GetCurrentFrameRate")) return e;
    *pn = m_nFrameRate;
    return 0;
}

int CVidPlyer::GetDrawMode(int* pn) {
    if (int e = CheckCreated("CVidPlyer::GetDrawMode")) return e;
    if (!m_apRender[0]) return VP_ERR_NO_RENDERER;
    *pn = m_apRender[0]->RenderClass();
    return 0;
}

int CVidPlyer::Refresh() {
    if (int e = CheckCreated("CVidPlyer::Refresh")) return e;
    // VP_ERR_OSD_KIND is returned only when no region has a renderer. Otherwise the last
    // renderer's result is returned.
    int ret = VP_ERR_OSD_KIND;
    for (auto& p : m_apRender)
        if (p) ret = p->Refresh();
    return ret;
}

// ---------------------------------------------------------------- frames

int CVidPlyer::FallBack(int n, const __tVXFrameInfo* pFrame, int nOption, int nFailed) {
    NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> id:%d renderer type %d failed %d, falling back", m_nPort,
                 "CVidPlyer::InputFrame", n, m_apRender[n] ? m_apRender[n]->RenderType() : -1, nFailed);
    // The failing renderer is freed first. Each candidate must pass Init and take this frame to
    // replace it, and a failed candidate is uninitialised. The failed type itself can be among
    // those tried.
    DestroyRenderer(n);
    const VXVP_HWND hWnd = m_aRegion[n].hWnd;
    const std::array<int, 3> kinds = VpSoftwareGlFirst()
                                         ? std::array<int, 3>{VP_RENDER_DDRAW, VP_RENDER_DRAWDIB, VP_RENDER_D3D}
                                         : std::array<int, 3>{VP_RENDER_D3D, VP_RENDER_DRAWDIB, VP_RENDER_DDRAW};
    for (int kind : kinds) {
        // On the last type, a failure ends the search with VP_ERR_NOT_SUPPORTED.
        const bool bLast = kind == kinds.back();
        std::unique_ptr<CShowRect> p;
        if (NewShowRect(kind, &m_aRegion[n], &m_xconn, &p) != 0) {
            if (bLast) return VP_ERR_NOT_SUPPORTED;
            continue;
        }
        p->SetRingSize(m_aRegion[n].nSurfaces);
        int ret = p->Init(hWnd, nullptr, n, m_nWidth, m_nHeight, 1);
        if (ret == 0) ret = p->InputAFrame(pFrame, nOption);
        if (ret == 0) {
            NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d]<%s> id:%d drawn by renderer type %d", m_nPort,
                         "CVidPlyer::FallBack", n, kind);
            m_apRender[n] = std::move(p);
            return 0;
        }
        NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d]<%s> id:%d renderer type %d failed %d", m_nPort, "CVidPlyer::FallBack",
                     n, kind, ret);
        p->Uninit();
        if (bLast) return VP_ERR_NOT_SUPPORTED;
    }
    return VP_ERR_NOT_SUPPORTED;
}

int CVidPlyer::InputFrame(const __tVXFrameInfo* f, int nOption) {
    if (int e = CheckCreated("CVidPlyer::InputFrame")) return e;
    ++m_dwInput;
    const CShowRect* r0 = m_apRender[0].get();
    NexoPrintLog(NEXO_LOG_INFO, kVpTag,
                 "[%d][VPlayer,InputFrame] In device:%x; FrameID:%d,FrameLen:%d,%d*%d,SrcCap[l:%f,t:%f,r:%f,b:%f], "
                 "sec:%d",
                 m_nPort, r0 ? r0->RenderType() : -1, f->m_dwFrameId, f->m_dwLength, f->video.m_wWidth, f->video.m_wHeight,
                 r0 ? static_cast<double>(r0->CropLeft()) : 0.0, r0 ? static_cast<double>(r0->CropTop()) : 0.0,
                 r0 ? static_cast<double>(r0->CropRight()) : 1.0, r0 ? static_cast<double>(r0->CropBottom()) : 1.0,
                 VpTimeOfDay());
    // A decoder's surface picture: the surface is mapped while the picture
    // is copied into the player's buffer, and goes on as an NV12 picture.
    __tVXFrameInfo mapped;
    // The size follows NV12: 1920 x 1080 gives 3110400 bytes. Odd or zero sizes, a payload too
    // short for the surface header, or a nonzero copy result reject the frame.
    if (f->m_dwKind == 2 || f->m_dwFrameType == VE_FRAME_HWSURFACE) {
        const u32 w = f->video.m_wWidth, h = f->video.m_wHeight;
        m_abySurface.resize(static_cast<size_t>(w) * h * 3 / 2);
        if (!w || !h || ((w | h) & 1) || f->m_dwLength < sizeof(TDecDirectSurface) ||
            VxSurfaceCopyNV12(reinterpret_cast<const TDecDirectSurface*>(f->m_pData), w, h, m_abySurface.data())) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> kind:%u type:%u %ux%u: surface picture not mapped", m_nPort,
                         "CVidPlyer::InputFrame", f->m_dwKind, f->m_dwFrameType, w, h);
            return VP_ERR_PARAM;
        }
        // The copy points at the player's buffer, with kind 0, so the checks below accept it.
        mapped = *f;
        mapped.m_pData = m_abySurface.data();
        mapped.m_dwLength = static_cast<u32>(m_abySurface.size());
        mapped.m_dwKind = 0;
        mapped.m_dwFrameType = VE_FRAME_NV12;
        f = &mapped;
    }
    const u64 need = PictureBytes(f->m_dwFrameType, f->video.m_wWidth, f->video.m_wHeight);
    // The frame must have kind 0, state at most 2, and a type PictureBytes knows.
    if (f->m_dwKind != 0 || f->m_dwState > 2 || need == 0) return VP_ERR_PARAM;
    // The manager checked 1.5 bytes per pixel; packed and RGB types hold more.
    if (f->m_dwLength < need) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> type %u len:%u < %llu", m_nPort, "CVidPlyer::InputFrame",
                     f->m_dwFrameType, f->m_dwLength, static_cast<unsigned long long>(need));
        return VP_ERR_PARAM;
    }
    // The video size follows every accepted frame and is used for renderers created from now on.
    m_nWidth = f->video.m_wWidth;
    m_nHeight = f->video.m_wHeight;
    // m_qwFirstTime is taken from the first frame after Open, because Open resets it to 0.
    if (m_qwFirstTime == 0) m_qwFirstTime = f->m_qwNetTimeStamp;
    m_qwLastTime = f->m_qwNetTimeStamp;
    m_nFrameRate = f->video.m_wFrameRate;
    if (!m_apRender[0]) {
        // Region 0 without a renderer gets a VP_RENDER_D3D one on its stored window.
        if (int e = ResetShowSur(0, VP_RENDER_D3D, false, m_aRegion[0].hWnd, nullptr, m_nWidth, m_nHeight, 1))
            return e;
    }
    for (int i = 0; i < VXVP_MAX_REGION; ++i) {
        CShowRect* p = m_apRender[i].get();
        if (!p) continue;
        // Thread drawing is chosen per frame: only for the VP_RENDER_D3D type with at least two
        // surfaces.
        m_aRegion[i].bThreadDraw = p->RenderType() == VP_RENDER_D3D && m_aRegion[i].nSurfaces >= 2;
        const int ret = p->InputAFrame(f, nOption);
        // 0 and VP_ERR_DISABLED move on to the next region. The listed errors are returned as they
        // are. Any other error is handled by FallBack for that region, whose result is returned,
        // so later regions miss this frame and it is not counted as played.
        switch (ret) {
            case 0:
            case VP_ERR_DISABLED: continue;
            case VP_ERR_VIDEO_MEMORY:
            case VP_ERR_EMPTY_WINDOW:
            case VP_ERR_OSD_EMPTY:
            case VP_ERR_OSD_IMAGE:
            case VP_ERR_WINDOW:
            case VP_ERR_RING_FULL: return ret;
            default: return FallBack(i, f, nOption, ret);
        }
    }
    NexoPrintLog(NEXO_LOG_INFO, kVpTag, "[%d][VPlayer,InputFrame] OUT FrameID:%d,FrameLen:%d,%d*%d, sec:%d", m_nPort,
                 f->m_dwFrameId, f->m_dwLength, f->video.m_wWidth, f->video.m_wHeight, VpTimeOfDay());
    ++m_dwPlayed;
    return 0;
}

int CVidPlyer::Render(int bTake, int bPresent) {
    if (int e = CheckCreated("CVidPlyer::Render")) return e;
    NexoPrintLog(NEXO_LOG_INFO, kVpTag, "[%d][Video Player,VidPlyer,Render] device:%x; micro sec:%d", m_nPort,
                 m_apRender[0] ? m_apRender[0]->RenderType() : -1, VpTimeOfDay());
    // Taking a frame (bTake 1) needs a filled ring in region 0.
    if (bTake == 1 && (!m_apRender[0] || m_apRender[0]->Filled() == 0)) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d][Video Player,VidPlyer,Render:%d] no surface; micro sec:%d", m_nPort,
                     0, VpTimeOfDay());
        return VP_ERR_RING_EMPTY;
    }
    if (!m_apRender[0]) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d][Video Player,VidPlyer,Render] no device", m_nPort);
        return 0;
    }
    // Only the VP_RENDER_D3D type renders here. Other types report success without drawing.
    if (m_apRender[0]->RenderType() != VP_RENDER_D3D) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d][Video Player,VidPlyer,Render] rendertype: %d, only support d3d",
                     m_nPort, m_apRender[0]->RenderType());
        return 0;
    }
    int ret = 0;
    // Every renderer is driven, and the last one's result is returned.
    for (auto& p : m_apRender)
        if (p) ret = p->RenderAFrame(bTake, bPresent);
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d][Video Player,VidPlyer,Render] micro sec:%d ret: %d", m_nPort,
                 VpTimeOfDay(), ret);
    return ret;
}
