// The window OSD of the GA/T 669 proxy: the port's bitmap or text OSD,
// drawn into the vendor's play window through the overlay hook, kept by the
// proxy and moved with the window.
#include <cstring>

#include "gat669proxy.h"
#include "portframe.h"
#include "vxencode/font2bmp.h"
#include "vxplay/xwindow.h"

namespace {

enum : u32 {
    ERR_BAD_ARG = 1,
    ERR_ORDER = 2,
    ERR_FONT_PATH = 11,
    ERR_NO_BITMAP = 36,
    ERR_RECORD_SIZE = 54,
};
// These record which OSD the port holds. Bitmap and text exclude each other, and setting one while
// the other is held fails with ERR_ORDER.
enum : int { OSD_NONE = 0, OSD_BITMAP = 1, OSD_TEXT = 2 };
constexpr std::size_t kMaxFontPath = 512;
// Mode of a removal: every drawing of the text OSD.
constexpr u32 kRemoveMode = 7;

// strnlen reads at most 513 bytes, so any result above kMaxFontPath simply means the path is too
// long; a null path counts as length 0.
std::size_t FontPathLen(const char* sz) { return sz ? strnlen(sz, kMaxFontPath + 1) : 0; }

}  // namespace

BOOL32 CGat669Proxy::SetOsdParam(TVXOsdBmpParam* pParam, BOOL32 bOn) {
    if (!NeedStreamOrFile()) return 0;
    const int bShow = bOn ? 1 : 0;
    if (m_nOsdKind == OSD_TEXT) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> already set osd", m_nPort, "CGat669Proxy::SetOsdParam");
        m_dwLastError = ERR_ORDER;
        return 0;
    }
    if (!pParam && bShow) {
        m_dwLastError = ERR_BAD_ARG;
        return 0;
    }
    // The hook is called only when the play window is live, or to hide, which is sent even without
    // a window. Otherwise the OSD is only stored, and HandOverOsd draws it once PlayWndStart gives
    // a window while none is recorded.
    if ((m_hPlayWnd && XIsWindow(m_hPlayWnd)) || !bShow) {
        const int nCode = m_cGat669.HookSetOsdParam(m_nPort, m_hPlayWnd, pParam, bShow);
        if (nCode != 0) {
            m_dwLastError = static_cast<u32>(nCode);
            return 0;
        }
    }
    if (bShow) {
        // The length is read as a signed 32-bit value, so 0, or a length with the top bit set,
        // counts as no new image.
        if (!pParam->pBmp || static_cast<i32>(pParam->dwLength) <= 0) {
            // No new image: the stored one moves to the new rectangle.
            if (m_vOsdBmpBuf.empty()) {
                NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<CVidPlyer::SetOsd> set buf:%p,len:%d; osd buf: %p, len:%d",
                             m_nPort, static_cast<void*>(pParam->pBmp), static_cast<int>(pParam->dwLength),
                             static_cast<void*>(nullptr), 0);
                m_dwLastError = ERR_NO_BITMAP;
                return 0;
            }
        } else {
            // The bytes are copied into the proxy's own buffer, and pBmp below points at that
            // buffer, so the stored OSD no longer depends on the caller's memory.
            m_vOsdBmpBuf.assign(pParam->pBmp, pParam->pBmp + pParam->dwLength);
            m_tOsdBmp.dwLength = pParam->dwLength;
        }
        // The rectangle is replaced in both cases. For example, a call with a null pBmp and a new
        // rectangle moves the stored image to that rectangle.
        m_tOsdBmp.left = pParam->left;
        m_tOsdBmp.top = pParam->top;
        m_tOsdBmp.right = pParam->right;
        m_tOsdBmp.bottom = pParam->bottom;
        m_tOsdBmp.pBmp = m_vOsdBmpBuf.data();
    }
    m_bOsdShow = bShow;
    m_nOsdKind = bShow ? OSD_BITMAP : OSD_NONE;
    return 1;
}

u32 CGat669Proxy::CheckOsdConfig(const VX_OSD_MODECONFIG& cfg) {
    const char* szPath = cfg.m_pszFontPath;
    if (cfg.m_dwEnable == 1) {
        // Casting the angle to unsigned turns any negative angle into a huge value, so one compare
        // keeps it in [0,360). Font sizes from 16 to 2000 inclusive pass.
        if (cfg.m_dwFontSize < 16 || cfg.m_dwFontSize > 2000 || static_cast<u32>(cfg.m_nAngle) >= 360 ||
            cfg.m_nLayer != 1 || FontPathLen(szPath) > kMaxFontPath) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> param fail: size:%d[16,2000]; rote:%d[0,360);layer:%d[1]; %.512s",
                         m_nPort, "CGat669Proxy::SetOsdParamEx", static_cast<int>(cfg.m_dwFontSize), cfg.m_nAngle,
                         cfg.m_nLayer, szPath ? szPath : "");
            return ERR_BAD_ARG;
        }
        if (cfg.m_dwMode & 4) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag,
                         "[%d]<%s> param fail: mode:%d size:%d[16,2000]; rote:%d[0,360);layer:%d[1]; %s", m_nPort,
                         "CGat669Proxy::SetOsdParamEx", static_cast<int>(cfg.m_dwMode),
                         static_cast<int>(cfg.m_dwFontSize), cfg.m_nAngle, 1, szPath ? szPath : "");
            return DEVPROXY_ERR_NOT_SUPPORTED;
        }
        // A trial rendering: a text that cannot be drawn is refused here.
        char szText[sizeof cfg.m_szText + 1] = {};
        std::memcpy(szText, cfg.m_szText, sizeof cfg.m_szText);
        TTextBmp bmp{};
        const int nCode = Font2Bmp(szPath, szText, cfg.m_dwColor, static_cast<int>(cfg.m_dwFontSize), cfg.m_nAngle,
                                   0, &bmp);
        if (nCode != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> create osd bmp fail: %d", m_nPort,
                         "CGat669Proxy::SetOsdParamEx", nCode);
            return static_cast<u32>(nCode);
        }
        // Only the success of the trial matters, so the trial bitmap is freed at once.
        FreeBmp(bmp.imgdata);
    }
    // What the proxy refuses is refused before anything is drawn.
    if (cfg.m_dwSize != sizeof(VX_OSD_MODECONFIG)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> VX_OSD_MODECONFIG struct not cmp", m_nPort,
                     "CGat669Proxy::SetOsdParamEx");
        return ERR_RECORD_SIZE;
    }
    if (!(cfg.m_dwMode & 1)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> this mode:%d not support", m_nPort,
                     "CGat669Proxy::SetOsdParamEx", static_cast<int>(cfg.m_dwMode));
        return ERR_BAD_ARG;
    }
    // This is reached with an over-long path only when the OSD is disabled; an enabled config
    // already failed above with ERR_BAD_ARG.
    if (FontPathLen(szPath) > kMaxFontPath) return ERR_FONT_PATH;
    return 0;
}

BOOL32 CGat669Proxy::SetOsdParamEx(VX_OSD_MODECONFIG* pConfig) {
    if (!NeedStreamOrFile()) return 0;
    if (m_nOsdKind == OSD_BITMAP) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> already set osd", m_nPort, "CGat669Proxy::SetOsdParamEx");
        m_dwLastError = ERR_ORDER;
        return 0;
    }
    if (!pConfig) {
        m_dwLastError = ERR_BAD_ARG;
        return 0;
    }
    if (const u32 dwCode = CheckOsdConfig(*pConfig); dwCode != 0) {
        m_dwLastError = dwCode;
        return 0;
    }
    if ((m_hPlayWnd && XIsWindow(m_hPlayWnd)) || pConfig->m_dwEnable == 0) {
        const int nCode = m_cGat669.HookSetOsdParamEx(m_nPort, m_hPlayWnd, pConfig);
        if (nCode != 0) {
            m_dwLastError = static_cast<u32>(nCode);
            return 0;
        }
    }
    // The stored copy is repointed at m_szOsdFont, which holds the path that CheckOsdConfig
    // limited to 512 characters. HandOverOsd can then redraw the text later without the caller's
    // string.
    m_tOsdModeCfg = *pConfig;
    if (pConfig->m_pszFontPath) {
        std::memcpy(m_szOsdFont, pConfig->m_pszFontPath, FontPathLen(pConfig->m_pszFontPath));
        m_szOsdFont[FontPathLen(pConfig->m_pszFontPath)] = 0;
        m_tOsdModeCfg.m_pszFontPath = m_szOsdFont;
    }
    // Any m_dwEnable other than 1 leaves no OSD held, which lets SetOsdParam be used next.
    m_nOsdKind = pConfig->m_dwEnable == 1 ? OSD_TEXT : OSD_NONE;
    return 1;
}

// The first argument is ignored. The values pass through locals, so any out-pointer may be null.
BOOL32 CGat669Proxy::GetOsdParam(i32, const char* szPath, DUDOVO_HWND* phWnd, i32* pnEnabled, i32* pnFlags) {
    // The proxy's own GA/T 669 port names the hook's slot.
    GAT669_HWND hWnd = 0;
    int nEnabled = 0, nFlags = 0;
    const int nCode = m_cGat669.HookGetOsdParam(m_nPort, szPath, &hWnd, &nEnabled, &nFlags);
    if (nCode != 0) {
        m_dwLastError = static_cast<u32>(nCode);
        return 0;
    }
    if (phWnd) *phWnd = hWnd;
    if (pnEnabled) *pnEnabled = nEnabled;
    if (pnFlags) *pnFlags = nFlags;
    return 1;
}

void CGat669Proxy::ClearWndOsd() {
    // When an OSD is held, both a bitmap hide and a text removal are sent to the current window,
    // and their results are ignored.
    if (m_nOsdKind != OSD_NONE) {
        m_nOsdKind = OSD_NONE;
        m_bOsdShow = 0;
        m_tOsdModeCfg.m_dwSize = sizeof(VX_OSD_MODECONFIG);
        m_tOsdModeCfg.m_dwEnable = 0;
        m_tOsdModeCfg.m_dwMode = kRemoveMode;
        m_cGat669.HookSetOsdParam(m_nPort, m_hPlayWnd, nullptr, 0);
        m_cGat669.HookSetOsdParamEx(m_nPort, m_hPlayWnd, &m_tOsdModeCfg);
    }
    // The window is forgotten and the spool stopped whether or not an OSD was held; StopStream and
    // StopFile depend on this.
    m_hPlayWnd = 0;
    StopPlayByFile();
}

void CGat669Proxy::HandOverOsd(DUDOVO_HWND hWnd) {
    if (m_nOsdKind == OSD_NONE) return;
    int nBmp = 0, nText = 0;
    // There are three cases. A different old window only gets the OSD removed; no old window plus
    // a new one gets the stored OSD drawn; the same window gets no call. m_hPlayWnd is changed
    // only by PlayWndStart, and only when GAT669_Play succeeds.
    if (m_hPlayWnd && m_hPlayWnd != hWnd) {
        // The OSD leaves the old window; the host sets it again for the new one.
        VX_OSD_MODECONFIG off{};
        off.m_dwSize = sizeof(VX_OSD_MODECONFIG);
        off.m_dwMode = kRemoveMode;
        nBmp = m_cGat669.HookSetOsdParam(m_nPort, m_hPlayWnd, nullptr, 0);
        nText = m_cGat669.HookSetOsdParamEx(m_nPort, m_hPlayWnd, &off);
    } else if (!m_hPlayWnd && hWnd) {
        if (m_nOsdKind == OSD_BITMAP)
            nBmp = m_cGat669.HookSetOsdParam(m_nPort, hWnd, &m_tOsdBmp, m_bOsdShow);
        else
            nText = m_cGat669.HookSetOsdParamEx(m_nPort, hWnd, &m_tOsdModeCfg);
    }
    if (nBmp != 0)
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> GAT669_SetOsdParam ret: %d", m_nPort,
                     "CGat669Proxy::PlayWndStart", nBmp);
    if (nText != 0)
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> GAT669_SetOsdParamEx ret: %d", m_nPort,
                     "CGat669Proxy::PlayWndStart", nText);
}
