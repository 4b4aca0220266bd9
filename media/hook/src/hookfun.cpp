/*
 * Keeps one OSD slot's settings and draws them into a cached layer for hooked drawing calls.
 * Nexohook_SetOsdParam stores a bitmap and a rectangle for bitmap mode. Nexohook_SetOsdParamEx
 * stores a text configuration with its font path and family for text mode; once a mode is set, the
 * other call is refused while that mode stays. Every change to what the layer shows bumps
 * m_dwGeneration, and Nexohook_DrawDcCallback rebuilds the layer only when that counter or either
 * rectangle differs from the last build. All members are used under m_cs, and a successful draw
 * passes that lock to the COsdDc, so the layer stays fixed until the caller releases it.
 */
#include "hookfun.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "fontname.h"
#include "platform/clock.h"

namespace subtitle {

namespace {
// Closes the file on each early return of SaveOsdBuf; the success path releases the file and
// closes it by hand so that fclose's result is checked.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;
}  // namespace

// Only logs; the bitmap buffer, font and layer are freed by their own members' destructors.
CNexoHookFun::~CNexoHookFun() { NexoPrintLog(NEXO_LOG_WARN, kHookTag, "[%d] start delete osd buf", m_nPort); }

int CNexoHookFun::Nexohook_SetOsdParam(NEXOHOOK_HWND hWnd, const TVXOsdBmpParam* pParam, int bSet) {
    std::lock_guard lock(m_cs);
    if (m_nMode == HOOK_MODE_TEXT) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "[%d]<%s> already set osdex", m_nPort, "Nexohook_SetOsdParam");
        return HOOK_ERR_OTHER_MODE;
    }
    // The flags are assigned, not OR-ed, so bits added by OrFlags are dropped on each call that
    // gets this far, even one that then fails.
    m_dwFlags = HOOK_FLAG_SET;
    // bSet 0 only clears the enabled value: the bitmap, rectangle, mode and window stay as they
    // were.
    if (bSet == 0) {
        m_nEnabled = 0;
        return 0;
    }
    if (hWnd == 0 || !pParam) return HOOK_ERR_PARAM;
    const u32 len = pParam->dwLength;
    // A null bitmap, or a length that is zero or negative as i32, keeps the stored bitmap, so a
    // call can move the rectangle alone; with nothing stored, it is refused below.
    if (pParam->pBmp && static_cast<i32>(len) > 0) {
        // Only pictures the drawing can use are stored: 32 bits, bottom-up,
        // every pixel inside the length.
        TVpBmpView v;
        if (!VpParseBmp(pParam->pBmp, len, &v) || v.bTopDown) {
            NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "[%d]<%s> bitmap refused: len %u", m_nPort, "Nexohook_SetOsdParam",
                         len);
            return HOOK_ERR_PARAM;
        }
        // Compared before the buffer may be freed, so re-sending identical bytes does not bump the
        // generation.
        const bool bSame = m_pBmp && len == m_dwBmpLen && std::memcmp(m_pBmp.get(), pParam->pBmp, len) == 0;
        // The buffer only grows. For example, with 4000 bytes held, a 3000-byte bitmap is copied
        // into the same allocation, leaving capacity 4000 and length 3000.
        if (len > m_dwBmpCapacity) {
            m_pBmp.reset();
            m_dwBmpCapacity = m_dwBmpLen = 0;
        }
        if (!m_pBmp) {
            m_pBmp.reset(new (std::nothrow) u8[len]);
            if (!m_pBmp) return HOOK_ERR_NOMEM;
            m_dwBmpCapacity = len;
        }
        std::memcpy(m_pBmp.get(), pParam->pBmp, len);
        m_dwBmpLen = len;
        std::memcpy(m_abyBmpHeader.data(), pParam->pBmp, kVpBmpHeaderLen);
        if (!bSame) ++m_dwGeneration;
    } else if (!m_pBmp) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "[%d]<CVidPlyer::SetOsd> set buf:%p,len:%d; osd buf: %p, len:%d",
                     m_nPort, static_cast<const void*>(pParam->pBmp), static_cast<i32>(len),
                     static_cast<const void*>(m_pBmp.get()), static_cast<i32>(m_dwBmpLen));
        return HOOK_ERR_PARAM;
    }
    const TNexoRect rc{pParam->left, pParam->top, pParam->right, pParam->bottom};
    // Only bSet 1 selects bitmap mode. Any other nonzero value stores the bitmap and the enabled
    // value, but sets mode none and clears the window, so nothing is drawn.
    const i32 nMode = bSet == 1 ? HOOK_MODE_BMP : HOOK_MODE_NONE;
    if (std::memcmp(&rc, &m_rcOsd, sizeof rc) != 0 || nMode != m_nMode) ++m_dwGeneration;
    m_rcOsd = rc;
    m_nEnabled = bSet;
    m_nMode = nMode;
    m_hWnd = bSet == 1 ? hWnd : 0;
    return 0;
}

int CNexoHookFun::Nexohook_SetOsdParamEx(NEXOHOOK_HWND hWnd, const VX_OSD_MODECONFIG* pConfig) {
    std::lock_guard lock(m_cs);
    if (m_nMode == HOOK_MODE_BMP) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "[%d]<%s> already set osd", m_nPort, "Nexohook_SetOsdParamEx");
        return HOOK_ERR_OTHER_MODE;
    }
    // Flags are assigned before the null check, so even a call with a null config marks the slot
    // as set by this call.
    m_dwFlags = HOOK_FLAG_SETEX;
    if (!pConfig) return HOOK_ERR_PARAM;
    // m_dwEnable 0 only clears the enabled value, keeping the config, font, family and mode.
    if (pConfig->m_dwEnable == 0) {
        m_nEnabled = 0;
        return 0;
    }
    if (hWnd == 0) return HOOK_ERR_PARAM;
    if (pConfig->m_dwSize != sizeof(VX_OSD_MODECONFIG)) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "[%d]<%s> VX_OSD_MODECONFIG struct not cmp", m_nPort,
                     "Nexohook_SetOsdParamEx");
        return HOOK_ERR_SIZE;
    }
    // Only configurations with bit 0 of the mode set are supported.
    if ((pConfig->m_dwMode & 1) == 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "[%d]<%s> this mode:%d not support", m_nPort, "Nexohook_SetOsdParamEx",
                     static_cast<int>(pConfig->m_dwMode));
        return HOOK_ERR_MODE;
    }
    // The path is checked before anything is stored: the slot never keeps
    // a pointer into the caller's memory.
    const char* szPath = pConfig->m_pszFontPath;
    // The strnlen limit of max+1 accepts a path of exactly 512 characters and refuses 513 or more.
    // The buffer is one byte longer, so the copy always keeps a terminator.
    if (szPath && ::strnlen(szPath, kHookFontPathMax + 1) > kHookFontPathMax) return HOOK_ERR_FONT_PATH;

    // A snapshot of the old state, used at the end to decide whether the generation changes.
    const VX_OSD_MODECONFIG tOld = m_tConfig;
    const auto szOldPath = m_szFontPath;
    const auto szOldFamily = m_szFamily;
    const i32 nOldMode = m_nMode;
    m_tConfig = *pConfig;
    m_szFontPath.fill(0);
    if (szPath) std::memcpy(m_szFontPath.data(), szPath, std::strlen(szPath));
    // The stored config points at the slot's own buffer, whose address never changes, so the
    // comparison below sees only real path changes.
    m_tConfig.m_pszFontPath = szPath ? m_szFontPath.data() : nullptr;

    // A font that cannot be read leaves the name as it was.
    auto szFamily = m_szFamily;
    std::string file;
    // Reads into a copy, so a failure leaves both m_szFamily and m_familyFile untouched. Success
    // needs a result of 0 and a non-empty file name.
    if (ReadFontFamilyName(szPath ? m_szFontPath.data() : nullptr, szFamily.data(), &file) == 0 && !file.empty()) {
        m_szFamily = szFamily;
        m_familyFile = file;
    } else {
        NexoPrintLog(NEXO_LOG_WARN, kHookTag, "[%d]<%s> no family name from %s", m_nPort, "Nexohook_SetOsdParamEx",
                     szPath ? m_szFontPath.data() : "the default font");
    }

    // Only m_dwEnable 1 selects text mode. Another nonzero value is kept as the enabled value, but
    // sets mode none and clears the window.
    const bool bOn = pConfig->m_dwEnable == 1;
    m_nEnabled = static_cast<i32>(pConfig->m_dwEnable);
    m_nMode = bOn ? HOOK_MODE_TEXT : HOOK_MODE_NONE;
    m_hWnd = bOn ? hWnd : 0;
    if (std::memcmp(&tOld, &m_tConfig, sizeof tOld) != 0 || szOldPath != m_szFontPath || szOldFamily != m_szFamily ||
        nOldMode != m_nMode)
        ++m_dwGeneration;
    return 0;
}

// A null output pointer is skipped.
void CNexoHookFun::GetState(NEXOHOOK_HWND* phWnd, int* pnEnabled, u32* pdwFlags) {
    std::lock_guard lock(m_cs);
    if (phWnd) *phWnd = m_hWnd;
    if (pnEnabled) *pnEnabled = m_nEnabled;
    if (pdwFlags) *pdwFlags = m_dwFlags;
}

void CNexoHookFun::SaveOsdBuf(const char* szPath) {
    std::lock_guard lock(m_cs);
    NexoPrintLog(NEXO_LOG_WARN, kHookTag, "[%d]<%s> osd rect %d-%d-%d-%d", m_nPort, "SaveOsdBuf", m_rcOsd.left,
                 m_rcOsd.top, m_rcOsd.right, m_rcOsd.bottom);
    if (!m_pBmp || m_dwBmpLen == 0) {
        NexoPrintLog(NEXO_LOG_WARN, kHookTag, "[%d]<%s> no bitmap stored", m_nPort, "SaveOsdBuf");
        return;
    }
    // The "e" mode opens the file close-on-exec under glibc.
    FilePtr f(szPath ? std::fopen(szPath, "wbe") : nullptr);
    char szName[64];
    if (!f) {
        // The fallback name is cut to 64 bytes by snprintf; the tick count keeps repeated dumps
        // from the same port apart.
        std::snprintf(szName, sizeof szName, "SaveOsdBuf%d-%d.bmp", m_nPort, static_cast<int>(plat::TickCount32()));
        szPath = szName;
        f.reset(std::fopen(szPath, "wbe"));
    }
    // The stored bitmap's own bytes, not the buffer's capacity.
    const bool bOk = f && std::fwrite(m_pBmp.get(), 1, m_dwBmpLen, f.get()) == m_dwBmpLen &&
                     std::fclose(f.release()) == 0;
    if (!bOk)
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "[%d]<%s> writing %s failed", m_nPort, "SaveOsdBuf", szPath);
}

int CNexoHookFun::PortOfWindow(NEXOHOOK_HWND hWnd) {
    std::lock_guard lock(m_cs);
    // hWnd 0 never matches, although every unbound slot holds 0.
    if (hWnd == 0 || m_hWnd != hWnd) return -1;
    return m_nEnabled == 1 ? m_nPort : -2;
}

void CNexoHookFun::OrFlags(u32 dwFlag) {
    std::lock_guard lock(m_cs);
    m_dwFlags |= dwFlag;
}

u32 CNexoHookFun::LayerBuilds() {
    std::lock_guard lock(m_cs);
    return m_dwLayerBuilds;
}

u32 CNexoHookFun::BitmapCapacity() {
    std::lock_guard lock(m_cs);
    return m_dwBmpCapacity;
}

std::u16string CNexoHookFun::FamilyName() {
    std::lock_guard lock(m_cs);
    return std::u16string(m_szFamily.data());
}

int CNexoHookFun::Nexohook_DrawDcCallback(COsdDc* pDc, const TNexoRect* pDst, const TNexoRect* pSrc,
                                          NEXOHOOK_HWND hWnd) {
    // pDc is released before m_cs is taken. A COsdDc still holding this slot's lock from an
    // earlier draw would otherwise block the lock taken below.
    if (pDc) pDc->Release();
    std::unique_lock lock(m_cs);
    if (!pDc || !pDst || !pSrc || m_hWnd == 0 || hWnd == 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "[%d]<%s> hdc:%p; hwnd:%p; dst: %p; src:%p", m_nPort,
                     "Nexohook_DrawDcCallback", static_cast<void*>(pDc), reinterpret_cast<void*>(hWnd),
                     static_cast<const void*>(pDst), static_cast<const void*>(pSrc));
        return HOOK_ERR_PARAM;
    }
    // A draw for another window is not an error; nothing is handed to pDc.
    if (hWnd != m_hWnd) {
        NexoPrintLog(NEXO_LOG_INFO, kHookTag, "[%d]<%s> hdc:%p; hwnd:%p; dst: %p; src:%p", m_nPort,
                     "Nexohook_DrawDcCallback", static_cast<void*>(pDc), reinterpret_cast<void*>(hWnd),
                     static_cast<const void*>(pDst), static_cast<const void*>(pSrc));
        return 0;
    }
    if (m_nEnabled != 1 || m_nMode == HOOK_MODE_NONE) return 0;
    if (m_nMode != HOOK_MODE_BMP && m_nMode != HOOK_MODE_TEXT) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "<%s> no osdrender ", "Nexohook_DrawDcCallback");
        return 0;
    }
    // The result is cached in m_nLayerResult. Because RebuildLayer records its inputs before it
    // can fail, a failed build is returned again on each call, without a retry, until the slot or
    // a rectangle changes.
    if (m_dwLayerGeneration != m_dwGeneration || std::memcmp(pDst, &m_rcLayerDst, sizeof *pDst) != 0 ||
        std::memcmp(pSrc, &m_rcLayerSrc, sizeof *pSrc) != 0)
        m_nLayerResult = RebuildLayer(*pDst, *pSrc);
    // Only on success does pDc get the layer. Moving the lock keeps m_cs held after the return,
    // until pDc->Release or pDc's end.
    if (m_nLayerResult == 0) {
        pDc->m_pLayer = &m_layer;
        pDc->m_qwId = m_qwLayerId;
        pDc->m_hold = std::move(lock);
    }
    return m_nLayerResult;
}

int CNexoHookFun::RebuildLayer(const TNexoRect& rcDst, const TNexoRect& rcSrc) {
    // Ids of every slot's layers, counted for the process.
    static std::atomic<u64> s_qwLayerIds{0};
    // Every build attempt takes a new id from one process-wide counter, so no two slots or builds
    // share an id.
    m_qwLayerId = ++s_qwLayerIds;
    ++m_dwLayerBuilds;
    m_dwLayerGeneration = m_dwGeneration;
    m_rcLayerDst = rcDst;
    m_rcLayerSrc = rcSrc;
    // The layer has the source frame's size. For example, a 1920x1080 frame gives a 1920x1080
    // layer whatever the window size.
    if (!rcDst.Proper() || !rcSrc.Proper()) return HOOK_ERR_MODE;
    if (!m_layer.Reset(rcSrc.Width(), rcSrc.Height())) return HOOK_ERR_NOMEM;
    int nRet = 0;
    if (m_nMode == HOOK_MODE_BMP) {
        TVpBmpView v;
        // The stored bitmap is parsed again here; a missing bitmap ends with the parameter error.
        nRet = VpParseBmp(m_pBmp.get(), m_dwBmpLen, &v) ? OsdModeTest(m_nPort, &m_layer, m_rcOsd, v, rcDst, rcSrc)
                                                       : HOOK_ERR_PARAM;
    } else {
        // A face FreeType refuses draws as a family never found.
        const bool bFace = m_szFamily[0] != 0 && m_font.Load(m_familyFile);
        nRet = DrawTextGDIPlus(m_nPort, &m_layer, &m_tConfig, rcDst, rcSrc, bFace ? m_szFamily.data() : u"", m_font);
    }
    // Sealed after failures too.
    m_layer.Seal();
    return nRet;
}

}  // namespace subtitle
