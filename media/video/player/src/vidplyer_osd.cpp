// The player's OSD settings (bitmap OSD in region 0, text OSD in every region)
// and its state dump.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "nexort/nexolock.h"
#include "vidplyer.h"
#include "zep/zeplog.h"

namespace {
// An X window is at most 65535 pixels wide and high: a rectangle wider or
// taller than that, or with a corner further out, is no place on any window.
constexpr i64 kMaxWindowSide = 65535;

// Each corner coordinate must lie within ±65535, and width and height are computed in 64 bits so
// that right minus left cannot overflow i32. For example, left -65535 and right 65535 pass the
// corner test but give a width of 131070, so the rectangle is refused.
bool OsdRectFits(const TVXOsdBmpParam& p) {
    for (const i32 v : {p.left, p.top, p.right, p.bottom})
        if (v < -kMaxWindowSide || v > kMaxWindowSide) return false;
    return i64{p.right} - p.left <= kMaxWindowSide && i64{p.bottom} - p.top <= kMaxWindowSide;
}
}  // namespace

int CVidPlyer::SetOsdParam(const TVXOsdBmpParam* pParam, int bEnable) {
    if (int e = CheckCreated("CVidPlyer::SetOsdParam")) return e;
    // The rectangle is checked only when enabling with a parameter. A disable or a null parameter
    // passes straight on.
    if (bEnable == 1 && pParam && !OsdRectFits(*pParam)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> osd rect %d-%d-%d-%d beyond any window", m_nPort,
                     "CVidPlyer::SetOsdParam", pParam->left, pParam->top, pParam->right, pParam->bottom);
        return VP_ERR_PARAM;
    }
    TVPRegion& rg = m_aRegion[0];
    if (rg.nOsdKind == VP_OSD_TEXT) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> already set osdex", m_nPort, "CVidPlyer::SetOsdParam");
        return VP_ERR_OSD_KIND;
    }
    // Renderer 0 is told first. If it refuses, the region's settings stay exactly as they were.
    if (m_apRender[0])
        if (int e = m_apRender[0]->SetOsdParam(pParam, bEnable)) return e;
    if (bEnable == 1) {
        // With an image in the call it is copied in. Without one, the image stored by an earlier
        // call is reused. With neither, the call fails.
        const bool bCarried = pParam && pParam->pBmp && pParam->dwLength > 0;
        if (!bCarried && !(rg.pOsdBmp && rg.dwOsdBmpLen > 0)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<CVidPlyer::SetOsd> set buf:%p,len:%d; osd buf: %p, len:%d",
                         m_nPort, pParam ? static_cast<void*>(pParam->pBmp) : nullptr,
                         pParam ? static_cast<int>(pParam->dwLength) : 0, static_cast<void*>(rg.pOsdBmp),
                         static_cast<int>(rg.dwOsdBmpLen));
            return VP_ERR_NULL;
        }
        if (bCarried) {
            // The buffer only grows, so a shorter image reuses the larger storage. Growing frees
            // the old storage before allocating, which leaves pOsdBmp and pOsdBuf pointing at
            // freed memory; that is why a failed allocation clears them.
            if (m_osdBuf.size() < pParam->dwLength) {
                std::vector<u8>().swap(m_osdBuf);
                try {
                    m_osdBuf.resize(pParam->dwLength);
                } catch (const std::bad_alloc&) {
                    rg.pOsdBmp = rg.pOsdBuf = nullptr;
                    rg.dwOsdBmpLen = 0;
                    return VP_ERR_NO_MEMORY;
                }
            }
            std::memcpy(m_osdBuf.data(), pParam->pBmp, pParam->dwLength);
            // Both pointers name m_osdBuf's storage, so any later reallocation of m_osdBuf must
            // refresh them.
            rg.pOsdBuf = rg.pOsdBmp = m_osdBuf.data();
            rg.dwOsdBmpLen = pParam->dwLength;
        }
        // Without a parameter the rectangle set earlier stays.
        if (pParam) rg.rcOsdBmp = TVXVPRect{pParam->left, pParam->top, pParam->right, pParam->bottom};
        rg.bOsdReset = 1;
    }
    // A disable keeps the stored image and its length, so a later enable without an image shows it
    // again.
    rg.bOsdBmpEnable = bEnable;
    // Any bEnable other than 1 leaves the kind at none, which lets SetOsdParamEx be used.
    rg.nOsdKind = bEnable == 1 ? VP_OSD_BMP : VP_OSD_NONE;
    return 0;
}

int CVidPlyer::SaveOsd(const char* szPath) const {
    const TVPRegion& rg = m_aRegion[0];
    // With no path, or a path that cannot be opened, the image goes to a name built from the port
    // and the millisecond clock. For example, port 2 at 123456 ms gives "SaveOsdBuf2-123456.bmp".
    FILE* f = szPath ? std::fopen(szPath, "wb") : nullptr;
    if (!f) {
        char szName[64];
        std::snprintf(szName, sizeof szName, "SaveOsdBuf%d-%d.bmp", m_nPort, static_cast<int>(static_cast<u32>(VDMilliseconds())));
        f = std::fopen(szName, "wb");
    }
    if (!f) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> error: %d", m_nPort, "CVidPlyer::GetOsdParam", errno);
        return VP_ERR_FILE;
    }
    const bool bOk = std::fwrite(rg.pOsdBmp, 1, rg.dwOsdBmpLen, f) == rg.dwOsdBmpLen;
    // The close is checked as well as the write, because buffered bytes are flushed there and that
    // flush can fail.
    const bool bClosed = std::fclose(f) == 0;
    if (!bOk || !bClosed) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> error: %d", m_nPort, "CVidPlyer::GetOsdParam", errno);
        return VP_ERR_FILE;
    }
    return 0;
}

int CVidPlyer::GetOsdParam(const char* szPath, VXVP_HWND* phWnd, int* pbEnable) {
    if (int e = CheckCreated("CVidPlyer::GetOsdParam")) return e;
    const TVPRegion& rg = m_aRegion[0];
    *phWnd = rg.hWnd;
    *pbEnable = rg.bOsdBmpEnable;
    if (!rg.pOsdBmp || rg.dwOsdBmpLen == 0) return VP_ERR_NULL;
    return SaveOsd(szPath);
}

int CVidPlyer::SetOsdParamEx(const VX_OSD_MODECONFIG* pCfg) {
    if (int e = CheckCreated("CVidPlyer::SetOsdParamEx")) return e;
    if (m_aRegion[0].nOsdKind == VP_OSD_BMP) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> already set osd", m_nPort, "CVidPlyer::SetOsdParamEx");
        return VP_ERR_OSD_KIND;
    }
    int ret = 0;
    for (int i = 0; i < VXVP_MAX_REGION; ++i) {
        // ret keeps the last renderer answer. After a renderer fails, later regions without a
        // renderer are skipped too, until some renderer answers 0. The result is that last answer.
        if (m_apRender[i]) ret = m_apRender[i]->SetOsdParamEx(pCfg);
        if (ret != 0) continue;
        // These checks stop the call at the first region that reaches them. No region record has
        // changed by then, though renderers of earlier regions have already been given the
        // configuration.
        if (pCfg->m_dwSize != sizeof(VX_OSD_MODECONFIG)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> VX_OSD_MODECONFIG struct not cmp", m_nPort,
                         "CVidPlyer::SetOsdParamEx");
            return VP_ERR_OSD_SIZE;
        }
        if (!(pCfg->m_dwMode & 1)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> this mode:%d not support", m_nPort,
                         "CVidPlyer::SetOsdParamEx", static_cast<int>(pCfg->m_dwMode));
            return VP_ERR_PARAM;
        }
        // The path is measured before anything is copied: a refused one
        // leaves no pointer to the caller's string in the region.
        if (pCfg->m_pszFontPath && ::strnlen(pCfg->m_pszFontPath, kVpFontPathLen) >= kVpFontPathLen)
            return VP_ERR_TEXT_LONG;
        TVPRegion& rg = m_aRegion[i];
        rg.tOsdCfg = *pCfg;
        if (pCfg->m_pszFontPath) {
            // At most 512 bytes are copied, terminator included, because the length was checked
            // above. The configuration is then pointed at the region's own copy, so the caller's
            // string need not outlive the call.
            std::memcpy(rg.szFontPath, pCfg->m_pszFontPath, ::strnlen(pCfg->m_pszFontPath, kVpFontPathLen) + 1);
            rg.tOsdCfg.m_pszFontPath = rg.szFontPath;
        }
        rg.bOsdReset = 1;
        // The kind is set per region, but SetOsdParam checks only region 0's kind.
        rg.nOsdKind = pCfg->m_dwEnable == 1 ? VP_OSD_TEXT : VP_OSD_NONE;
    }
    return ret;
}

int CVidPlyer::StateDump(const char* szPath) {
    const TVPRegion& r0 = m_aRegion[0];
    if (r0.pOsdBmp && r0.dwOsdBmpLen > 0) {
        // Region 0's image is written to the given path or to "videoplayosd.bmp", and a failed
        // open or write is ignored.
        if (FILE* f = std::fopen(szPath ? szPath : "videoplayosd.bmp", "wb")) {
            std::fwrite(r0.pOsdBmp, 1, r0.dwOsdBmpLen, f);
            std::fclose(f);
        }
    }
    ZepPrintf(TRUE, FALSE, "PORT[%d]\n", m_nPort);
    for (int i = 0; i < VXVP_MAX_REGION; ++i) {
        const TVPRegion& r = m_aRegion[i];
        ZepPrintf(TRUE, FALSE, "REGION[%d]\n", i);
        ZepPrintf(TRUE, FALSE, "Contrast: %d;Bright: %d; Sat: %d; Hue:%d \n", r.nContrast, r.nBrightness,
                  r.nSaturation, r.nHue);
        ZepPrintf(TRUE, FALSE, "RotateAngle: %d;\n", r.nRotate);
        ZepPrintf(TRUE, FALSE, "Zoomsmooth: %d;\n", r.Zoomsmooth);
        ZepPrintf(TRUE, FALSE, "FourceLiner: %d;\n", r.FourceLiner);
        ZepPrintf(TRUE, FALSE, "rcSrcCap: %d- %d-%d-%d;\n", r.rcSrcCap.left, r.rcSrcCap.top, r.rcSrcCap.right,
                  r.rcSrcCap.bottom);
        ZepPrintf(TRUE, FALSE, "ClrWndMode: %d;\n", r.ClrWndMode);
        ZepPrintf(TRUE, FALSE, "OSD: %d; Reset: %d\n", r.bOsdBmpEnable, r.bOsdReset);
        // The text is copied into a zero-filled buffer one byte longer than the field, so it
        // prints terminated even when the text fills the field.
        char szText[sizeof r.tOsdCfg.m_szText + 1] = {};
        std::memcpy(szText, r.tOsdCfg.m_szText, sizeof r.tOsdCfg.m_szText);
        ZepPrintf(TRUE, FALSE, "OSD Alpha: %d; Reset: %d; mode: %d; argb:%x; size:%d; rate:%d; %s; %s\n",
                  static_cast<int>(r.tOsdCfg.m_dwEnable), r.bOsdReset, static_cast<int>(r.tOsdCfg.m_dwMode),
                  r.tOsdCfg.m_dwColor, static_cast<int>(r.tOsdCfg.m_dwFontSize), r.tOsdCfg.m_nAngle, szText,
                  r.tOsdCfg.m_pszFontPath ? r.tOsdCfg.m_pszFontPath : "");
    }
    return 0;
}
