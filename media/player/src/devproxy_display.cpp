// The built-in back end's display: the video player's settings (draw
// callback, colour, regions, rotation, vertical sync, display buffers,
// render state, window clearing), the decoder's post-processing modules and
// the on-screen display of the player, the snapshots and the re-encoded
// video.
#include <cstring>

#include "devproxy.h"
#include "nexort/nexolog.h"
#include "portframe.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"
#include "vxencode/font2bmp.h"
#include "vxplay/vxvideoplay.h"

// PROXY_FAIL hands the code, the calling function's signature and the line to Fail. Every use in
// this file returns Fail's result as the method's BOOL32.
#define PROXY_FAIL(code) Fail((code), __PRETTY_FUNCTION__, __LINE__)

namespace {
// Colour components must lie within 0..kColorMax. If any one of the four is outside that range,
// SetColor sends kColorNeutral for all four.
constexpr i32 kColorMax = 128, kColorNeutral = 64;
}  // namespace

// Logs which operation was refused and records error 2 as the last error. It returns 0, so callers
// can write return NotOpen("Name").
BOOL32 CVXDevProxy::NotOpen(const char* szOp) {
    NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> not open stream", m_nPort, szOp);
    m_dwLastError = 2;
    return 0;
}

// Maps a player or decoder return code to BOOL32. Zero gives 1; any other code goes to Fail, so a
// call returning 7 ends as PROXY_FAIL(7).
BOOL32 CVXDevProxy::PlayerCall(int r) {
    if (r != 0) return PROXY_FAIL(static_cast<u32>(r));
    return 1;
}

BOOL32 CVXDevProxy::SetDrawCallBack(PFN_DUDOVO_Callback pfn, void* pUser) {
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    // The callback and its user pointer are stored only after the player accepts them. A refusal
    // here returns 0 without Fail, so the last error is left unchanged.
    if (VXVP_SetDrawCallBack(m_nVpPort, reinterpret_cast<PFN_VXVP_DrawCallBack>(pfn), pUser) != 0) return 0;
    m_pfnDraw = pfn;
    m_pDrawUser = pUser;
    return 1;
}

BOOL32 CVXDevProxy::GetColor(i32 nRegion, i32* pnB, i32* pnC, i32* pnS, i32* pnH) {
    // Only the player port is checked here; the open state is not.
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    return PlayerCall(VXVP_GetColor(m_nVpPort, nRegion, pnB, pnC, pnS, pnH));
}

// A region above 5 is refused with 1 (it once answered 1 with nothing done).
BOOL32 CVXDevProxy::SetColor(i32 nRegion, i32 nB, i32 nC, i32 nS, i32 nH) {
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    if (!m_bOpen) return NotOpen("SetColor");
    if (nRegion < 0 || nRegion > 5) return PROXY_FAIL(1);
    // The four values are checked together. For (10, 200, 30, 40), the 200 is out of range, so
    // (64, 64, 64, 64) is sent instead of clamping the one value.
    std::array<i32, 4> v{nB, nC, nS, nH};
    for (i32 x : v) {
        if (x < 0 || x > kColorMax) {
            v = {kColorNeutral, kColorNeutral, kColorNeutral, kColorNeutral};
            break;
        }
    }
    if (!PlayerCall(VXVP_SetColor(m_nVpPort, nRegion, v[0], v[1], v[2], v[3]))) return 0;
    // The cache holds what was actually sent, neutral values included, and changes only when the
    // player accepted it.
    m_anColor = v;
    return 1;
}

BOOL32 CVXDevProxy::SetDisplayRegion(i32 nRegion, TVXVPRect* pRect, DUDOVO_HWND hWnd, BOOL32 bEnable) {
    if (!m_bOpen) return NotOpen("SetDisplayRegion");
    // Region 0 updates the play window before the port and range checks below, so the handle is
    // kept even if the call then fails. It becomes the shown window only while playback is not
    // stopped.
    if (nRegion == 0) {
        m_hPlayWnd = hWnd;
        if (!m_bStop) m_hShowWnd = hWnd;
    }
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    // Display regions run 0..15, a wider range than the 0..5 accepted by SetColor.
    if (nRegion < 0 || nRegion > 15) return PROXY_FAIL(1);
    // The player takes a pointer to its own window type, so the handle is first copied into a
    // local.
    VXVP_HWND wnd = hWnd;
    return PlayerCall(VXVP_SetDisplayRegion(m_nVpPort, nRegion, pRect, &wnd, bEnable));
}

BOOL32 CVXDevProxy::RefreshPlay(i32 /*nRegion*/) {
    // The region argument is ignored and the whole player port is refreshed.
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    return PlayerCall(VXVP_Refresh(m_nVpPort));
}

BOOL32 CVXDevProxy::VerticalSyncEnable(BOOL32 bOn) {
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    CVDStream* pStream = nullptr;
    // The decoder stream gets the setting first if it can be found. A missing stream is skipped
    // silently, and only the player's answer decides the result.
    if (VXVD_GetStream(m_nVdPort, &pStream) == 0 && pStream) pStream->SetVerticalSync(bOn);
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    return PlayerCall(VXVP_VerticalSyncEnable(m_nVpPort, bOn));
}

BOOL32 CVXDevProxy::GetPictureSize(i32* pnWidth, i32* pnHeight) {
    // Both out pointers are required. The size comes from the atomic picture-size fields, so no
    // port or open check is needed.
    if (!pnWidth || !pnHeight) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> input param null", m_nPort, "GetPictureSize");
        return PROXY_FAIL(36);
    }
    *pnWidth = m_wPicWidth.load();
    *pnHeight = m_wPicHeight.load();
    return 1;
}

BOOL32 CVXDevProxy::SetRotateAngle(i32 nAngle) {
    if (!m_bOpen) return NotOpen("SetRotateAngle");
    // Rotation may change only while the play state is 0. Otherwise error 2 is recorded directly,
    // without Fail.
    if (m_nPlayState != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> not stop", m_nPort, "SetRotateAngle");
        m_dwLastError = 2;
        return 0;
    }
    // Only right angles are accepted, so 45 is refused with code 1 before the player is called.
    if (nAngle != 0 && nAngle != 90 && nAngle != 180 && nAngle != 270) return PROXY_FAIL(1);
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    if (!PlayerCall(VXVP_SetRotateAngle(m_nVpPort, nAngle))) return 0;
    m_nAngle = nAngle;
    return 1;
}

// ---------------------------------------------------------------- OSD

BOOL32 CVXDevProxy::SetOsdParam(TVXOsdBmpParam* pParam, BOOL32 bOn) {
    // A null parameter block is allowed when switching off, that is, when bOn is anything but 1.
    if (!pParam && bOn == 1) return PROXY_FAIL(36);
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    // m_nOsdKind records the active OSD interface: 1 for this one, 2 for SetOsdParamEx, 0 for
    // none. Each call refuses while the other kind is set.
    if (m_nOsdKind == 2) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> already set osdex", m_nPort, "SetOsdParam");
        m_dwLastError = 2;
        return 0;
    }
    if (!PlayerCall(VXVP_SetOsdParam(m_nVpPort, pParam, bOn))) return 0;
    // Switching off returns the kind to 0, which lets SetOsdParamEx be used afterwards.
    m_nOsdKind = bOn == 1 ? 1 : 0;
    return 1;
}

BOOL32 CVXDevProxy::SetOsdParamEx(VX_OSD_MODECONFIG* pConfig) {
    if (!pConfig) return PROXY_FAIL(36);
    // The caller must set m_dwSize to this structure's size; any other value is refused with code
    // 54.
    if (pConfig->m_dwSize != sizeof(VX_OSD_MODECONFIG)) return PROXY_FAIL(54);
    VX_OSD_MODECONFIG& cfg = *pConfig;
    if (cfg.m_dwEnable == 1) {
        const char* font = cfg.m_pszFontPath;
        // Accepted ranges are font size 16..2000, angle 0..359, layer 1 or 2, and a font path of
        // at most 512 characters. The unsigned cast turns a negative angle into a huge value, so
        // it fails. A null font path passes.
        if (cfg.m_dwFontSize < 16 || cfg.m_dwFontSize > 2000 || static_cast<u32>(cfg.m_nAngle) > 359 ||
            (cfg.m_nLayer != 1 && cfg.m_nLayer != 2) || (font && std::strlen(font) > 512)) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> param fail: size:%d[16,2000]; rote:%d[0,360);layer:%d[1]; %s",
                         m_nPort, "SetOsdParamEx", static_cast<int>(cfg.m_dwFontSize), cfg.m_nAngle, cfg.m_nLayer,
                         font ? font : "");
            return PROXY_FAIL(1);
        }
        // The text is rendered once to test it; the measuring layer gives
        // back its size and nothing else.
        TTextBmp bmp{};
        // Terminates the text inside the caller's own structure before rendering.
        cfg.m_szText[sizeof cfg.m_szText - 1] = '\0';
        const int r = Font2Bmp(font, cfg.m_szText, cfg.m_dwColor, static_cast<int>(cfg.m_dwFontSize), cfg.m_nAngle, 0,
                               &bmp);
        // The bitmap is freed at once, before the render result is checked.
        FreeBmp(bmp.imgdata);
        if (r != 0) return PROXY_FAIL(static_cast<u32>(r));
        // Layer 2 is a measuring request. The caller's colour and font-size fields receive the
        // bitmap's width and height, and nothing is applied to any target.
        if (cfg.m_nLayer == 2) {
            cfg.m_dwColor = static_cast<u32>(bmp.width);
            cfg.m_dwFontSize = static_cast<u32>(bmp.height);
            return 1;
        }
        // Pure black is the player's transparent key.
        if ((cfg.m_dwColor & 0xFFFFFF) == 0) cfg.m_dwColor += 1;
    }
    // Mode bits pick the targets: 1 the player, 2 the snapshots, 4 the re-encoded video. Mode 5
    // applies to the player and then the re-encoder. The first target that fails ends the call
    // before later ones.
    if (cfg.m_dwMode & 1) {
        if (m_nVpPort == -1) return PROXY_FAIL(32);
        if (m_nOsdKind == 1) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> already set osd", m_nPort, "SetOsdParamEx");
            // This refusal returns 0 without setting a last error.
            return 0;
        }
        // The kind is set before the player call, so it stays 2 (or 0) even when the player
        // rejects the configuration.
        m_nOsdKind = cfg.m_dwEnable == 1 ? 2 : 0;
        if (!PlayerCall(VXVP_SetOsdParamEx(m_nVpPort, &cfg))) return 0;
    }
    if (cfg.m_dwMode & 2) {
        if (const u32 r = m_tSnapFile.SetOsd(&cfg); r != 0) return PROXY_FAIL(r);
    }
    if (cfg.m_dwMode & 4) {
        if (const int r = m_pVideoReEncode->SetOsdParamEx(&cfg); r != 0) return PROXY_FAIL(static_cast<u32>(r));
    }
    return 1;
}

BOOL32 CVXDevProxy::GetOsdParam(i32 /*nIndex*/, const char* szPath, DUDOVO_HWND* phWnd, i32* pnA, i32* pnB) {
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    // Only the value behind pnB is passed in, or 0 when pnB is null. The index argument is not
    // used.
    return PlayerCall(VXVP_GetOsdParam(m_nVpPort, szPath, reinterpret_cast<VXVP_HWND*>(phWnd), pnA, pnB ? *pnB : 0));
}

// ---------------------------------------------------------------- decoder modules

BOOL32 CVXDevProxy::ModuleCall(const char* szOp, const std::function<int(CVDStream*)>& call) {
    // Common guard for the decoder-module calls. It needs a decoder port, an open stream or file
    // mode, and a stream object (missing gives 1025). The lambda's code then goes through
    // PlayerCall.
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    if (!m_bOpen && !m_bFileMode) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s>openfile or openstream not used", m_nPort, szOp);
        m_dwLastError = 2;
        return 0;
    }
    CVDStream* pStream = nullptr;
    if (VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) return PROXY_FAIL(1025);
    return PlayerCall(call(pStream));
}

BOOL32 CVXDevProxy::SetModuConfig(i32 nBits, TModuConfig* pConfig, i32 nValue) {
    return ModuleCall("SetModuConfig",
                      [&](CVDStream* s) { return s->SetModuConfig(pConfig, static_cast<u32>(nBits), nValue); });
}

BOOL32 CVXDevProxy::SetModuRegion(i32 /*nRegion*/, TVXVPRect* /*pRect*/) {
    // The region and rectangle are not passed on; only the decoder port is.
    return ModuleCall("SetModuRegion", [&](CVDStream*) { return VXVD_SetModuRegion(m_nVdPort); });
}

BOOL32 CVXDevProxy::GetModuConfig(i32* pnBits, TModuConfig* pConfig) {
    return ModuleCall("GetModuConfig", [&](CVDStream* s) {
        u32 bits = 0;
        const int r = s->GetModuConfig(pConfig, &bits);
        // The bits are written out even when the stream's call failed.
        if (pnBits) *pnBits = static_cast<i32>(bits);
        return r;
    });
}

// ---------------------------------------------------------------- display buffers, render state, window

BOOL32 CVXDevProxy::GetDisplayBuf(i32* pnCount, i32* pnFilled) {
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    if (!m_bOpen) return NotOpen("GetDisplayBuf");
    return PlayerCall(VXVP_GetDisplayBuf(m_nVpPort, pnCount, pnFilled));
}

BOOL32 CVXDevProxy::SetDisplayBuf(i32 nCount) {
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    if (!m_bOpen) return NotOpen("SetDisplayBuf");
    // The buffer count may change only while playback is stopped.
    if (!m_bStop) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]already play", m_nPort);
        m_dwLastError = 2;
        return 0;
    }
    return PlayerCall(VXVP_SetDisplayBuf(m_nVpPort, nCount));
}

BOOL32 CVXDevProxy::ConfigRenderState(i32 nItem, i32 nState) {
    // Items 1 and 2 go straight to the player. Item 0 goes to the decoder stream and then the
    // player. Any other item returns 1 with nothing done.
    if (nItem == 1 || nItem == 2) {
        if (m_nVpPort == -1) return PROXY_FAIL(32);
        return PlayerCall(VXVP_ConfigRenderState(m_nVpPort, nItem, nState));
    }
    if (nItem != 0) return 1;
    if (nState < 0 || nState > 2) return PROXY_FAIL(1);
    CVDStream* pStream = nullptr;
    // A missing decoder port here reports 1025, not the 32 used elsewhere.
    if (m_nVdPort == -1 || VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) return PROXY_FAIL(1025);
    pStream->SetRenderOption(nState);
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    return PlayerCall(VXVP_ConfigRenderState(m_nVpPort, 0, nState));
}

BOOL32 CVXDevProxy::ClearWindow(i32 nMode) {
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    return PlayerCall(VXVP_ClearWindow(m_nVpPort, nMode));
}

BOOL32 CVXDevProxy::GetDrawMode(i32* pnMode) {
    if (m_nVpPort == -1) return PROXY_FAIL(32);
    return PlayerCall(VXVP_GetDrawMode(m_nVpPort, pnMode));
}
