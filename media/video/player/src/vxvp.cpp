// Exported surface of the video player ports: start-up and shut-down, the
// port calls, each holding the port's lock for the whole call, and the debug
// commands.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "vpmgr.h"
#include "zep/zeplog.h"

// The version text's last number: which library carries this copy.
extern const int g_nVxvpBuildNo;

namespace {

// Only start-up and shut-down take this mutex; every other entry point just reads the manager's
// started flag, so a port call racing VXVP_Cleanup is not held back by it.
std::mutex g_csModule;  // serialises VXVP_Startup and VXVP_Cleanup

// Valid ports run from 0 to VXVP_MAX_PORT - 1; the tests create exactly 64 and find port 64
// refused.
bool PortOk(int n) { return n >= 0 && n < VXVP_MAX_PORT; }

// Runs fn on the created player of a port under its lock.
template <class F>
int OnPlayer(int nPort, F fn) {
    // Started and range are checked before Lock(nPort), because Lock and Player index fixed arrays
    // and an out-of-range port would read past them.
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    CAutoLock lock(&g_cVPMgr.Lock(nPort));
    CVidPlyer& p = g_cVPMgr.Player(nPort);
    // A negative Port() marks a slot that was never created or was deleted, so calls on it answer
    // VP_ERR_PORT; the tests see this for a second Delete of the same port. The lock object lives
    // until the return, so fn runs inside the lock.
    if (p.Port() < 0) return VP_ERR_PORT;
    return fn(p);
}

}  // namespace

// Init runs before the started flag is set, so a port call, which checks the flag first, can never
// reach a manager that Init has not prepared.
NEXO_API int VXVP_Startup() {
    std::lock_guard<std::mutex> lk(g_csModule);
    if (g_cVPMgr.Started()) return VP_ERR_STARTED;
    // No renderer library to load: the DrawDib-style renderer talks to the
    // X server through xcb, linked in.
    g_cVPMgr.Init();
    g_cVPMgr.SetStarted(true);
    return 0;
}

// Uninit is where the render threads stop. The tests expect every thread to end, and one that
// ignores the quit to be waited on for about 5 s and then detached, before the flag is cleared.
NEXO_API int VXVP_Cleanup() {
    std::lock_guard<std::mutex> lk(g_csModule);
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    g_cVPMgr.Uninit();
    g_cVPMgr.SetStarted(false);
    return 0;
}

// Takes no port lock. The tests show modes 0 to 2 accepted, 3 and -1 refused with VP_ERR_PARAM,
// and VP_ERR_STARTED while any player exists.
NEXO_API int VXVP_SetDrawMode(int nMode) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    return g_cVPMgr.SetDrawMode(nMode);
}

// These checks repeat those in OnPlayer so that a null pnMode is reported before the port's
// creation is checked. A created player with no renderer answers VP_ERR_NO_RENDERER.
NEXO_API int VXVP_GetDrawMode(int nPort, int* pnMode) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (!pnMode) return VP_ERR_NULL;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.GetDrawMode(pnMode); });
}

// The manager hands out the lowest free port. The tests take 0..63 in order, then get VP_ERR_PORT,
// and get 17 again after deleting 17.
NEXO_API int VXVP_Create(int* pnPort) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!pnPort) return VP_ERR_NULL;
    return g_cVPMgr.Create(pnPort);
}

NEXO_API int VXVP_Open(int nPort, VXVP_HWND* phWnd, int nWidth, int nHeight) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (!phWnd) return VP_ERR_NULL;
    // Only the range is checked here. Sizes inside the range that are still refused, such as 641
    // wide or 481 high in the tests, are turned down later inside OpenVidPlyer.
    if (nWidth < 1 || nWidth > kVpMaxWidth || nHeight < 1 || nHeight > kVpMaxHeight) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> wid*hig:%d*%d fail", nPort, "VXVP_Open", nWidth, nHeight);
        return VP_ERR_PARAM;
    }
    {
        // The lock is held only for the creation check and is dropped before OpenVidPlyer is
        // called.
        CAutoLock lock(&g_cVPMgr.Lock(nPort));
        if (g_cVPMgr.Player(nPort).Port() < 0) return VP_ERR_PORT;
    }
    return g_cVPMgr.OpenVidPlyer(nPort, *phWnd, nWidth, nHeight);
}

// VXVP_Close and VXVP_ResetDevice differ only in the flag: Close also puts the region settings
// back to their defaults, while a reset keeps them. Neither one checks that the port was created.
NEXO_API int VXVP_Close(int nPort) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    return g_cVPMgr.CloseDevice(nPort, true);
}

NEXO_API int VXVP_ResetDevice(int nPort) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    return g_cVPMgr.CloseDevice(nPort, false);
}

// After this the slot counts as free again, and the next VXVP_Create can hand it out.
NEXO_API int VXVP_Delete(int nPort) {
    return OnPlayer(nPort, [](CVidPlyer& p) { return p.Delete(); });
}

// A player that has no renderers answers VP_ERR_OSD_KIND here, as the tests show.
NEXO_API int VXVP_Refresh(int nPort) {
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "Refresh ,VXVP_Refresh");
    return OnPlayer(nPort, [](CVidPlyer& p) { return p.Refresh(); });
}

// pParam goes to the player unchecked. The tests show these results: null with nothing stored
// gives VP_ERR_NULL, a bitmap while a text OSD is set gives VP_ERR_OSD_KIND, the image is copied,
// and rectangles taller or wider than 65535 are refused.
NEXO_API int VXVP_SetOsdParam(int nPort, TVXOsdBmpParam* pParam, int bEnable) {
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "videoplay ,VXVP_SetOsdParam");
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.SetOsdParam(pParam, bEnable); });
}

// The tests show these results: a 511-character font path is copied into the region, a
// 512-character one gives VP_ERR_TEXT_LONG and the old settings stay, a wrong m_dwSize gives
// VP_ERR_OSD_SIZE, and mode 2 gives VP_ERR_PARAM.
NEXO_API int VXVP_SetOsdParamEx(int nPort, VX_OSD_MODECONFIG* pConfig) {
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "videoplay ,VXVP_SetOsdParamEx");
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (!pConfig) return VP_ERR_NULL;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.SetOsdParamEx(pConfig); });
}

// The last int is ignored. szPath may be null; the tests then find the image written as
// videoplayosd.bmp in the working directory. With a path, the image goes to that file, *phWnd is
// set to 0 and *pbEnable gets the stored flag.
NEXO_API int VXVP_GetOsdParam(int nPort, const char* szPath, VXVP_HWND* phWnd, int* pbEnable, int) {
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "videoplay ,GetOsdParam");
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (!phWnd || !pbEnable) return VP_ERR_NULL;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.GetOsdParam(szPath, phWnd, pbEnable); });
}

// The tests accept counts 1 to 15 and refuse 0 and 16. Each region's start level becomes the count
// minus 2, floored at 0: 5 gives 3, 15 gives 13, 1 gives 0.
NEXO_API int VXVP_SetDisplayBuf(int nPort, int nCount) {
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "videoplay ,SetDisplayBuf");
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.SetDisplayBuf(nCount); });
}

NEXO_API int VXVP_GetDisplayBuf(int nPort, int* pnCount, int* pnFilled) {
    NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "videoplay ,GetDisplayBuf");
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (!pnCount || !pnFilled) return VP_ERR_NULL;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.GetDisplayBuf(pnCount, pnFilled); });
}

// Only null data and zero length are refused here. Size, type, kind and state checks happen in
// InputAFrame before any drawing; the lock, as in VXVP_Open, covers only the creation check.
NEXO_API int VXVP_InputVideoData(int nPort, __tVXFrameInfo* pFrame, int nOption) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (!pFrame || !pFrame->m_pData) return VP_ERR_NULL;
    if (pFrame->m_dwLength == 0) return VP_ERR_PARAM;
    {
        CAutoLock lock(&g_cVPMgr.Lock(nPort));
        if (g_cVPMgr.Player(nPort).Port() < 0) return VP_ERR_PORT;
    }
    return g_cVPMgr.InputAFrame(nPort, pFrame, nOption);
}

NEXO_API int VXVP_GetColor(int nPort, int nRegion, int* pb, int* pc, int* ps, int* ph) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    // Regions run from 0 to VXVP_MAX_REGION - 1; the tests refuse region 6. Without a renderer,
    // GetColor answers VP_ERR_NULL even when all four pointers are set.
    if (nRegion < 0 || nRegion >= VXVP_MAX_REGION) return VP_ERR_REGION;
    if (!pb || !pc || !ps || !ph) return VP_ERR_NULL;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.GetColor(nRegion, pb, pc, ps, ph); });
}

NEXO_API int VXVP_SetColor(int nPort, int nRegion, int b, int c, int s, int h) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (nRegion < 0 || nRegion >= VXVP_MAX_REGION) return VP_ERR_REGION;
    // Without a renderer the values are still stored in the region; the tests read brightness 1
    // and hue 4 back from region 1.
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.SetColor(nRegion, b, c, s, h); });
}

NEXO_API int VXVP_VerticalSyncEnable(int nPort, int nValue) {
    return OnPlayer(nPort, [&](CVidPlyer& p) {
        // The X renderer has no vertical blank to wait for.
        static std::once_flag once;
        std::call_once(once, [] {
            NexoPrintLog(NEXO_LOG_INFO, kVpTag, "<%s> vertical sync kept, no wait: the X renderer has none",
                         "VXVP_VerticalSyncEnable");
        });
        return p.SetVerticalSync(nValue);
    });
}

NEXO_API int VXVP_GetVerticalSync(int nPort, int* pnValue) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (!pnValue) return VP_ERR_NULL;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.GetVerticalSync(pnValue); });
}

NEXO_API int VXVP_SetRotateAngle(int nPort, int nAngle) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    // Only quarter turns are accepted. 90 is stored even with no renderer.
    if (nAngle != 0 && nAngle != 90 && nAngle != 180 && nAngle != 270) return VP_ERR_PARAM;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.SetRotateAngle(nAngle); });
}

NEXO_API int VXVP_GetPlayedFrames(int nPort, int* pn) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (!pn) return VP_ERR_NULL;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.GetPlayedFrames(pn); });
}

NEXO_API int VXVP_GetPlayedTime(int nPort, int* pn) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (!pn) return VP_ERR_NULL;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.GetPlayedTime(pn); });
}

NEXO_API int VXVP_GetCurrentFrameRate(int nPort, int* pn) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (!pn) return VP_ERR_NULL;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.GetCurrentFrameRate(pn); });
}

NEXO_API int VXVP_ClearWindow(int nPort, int nMode) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    // The tests refuse mode 5 and find mode 1 answering VP_ERR_NULL when the port has no renderer.
    if (nMode < VP_CLEAR_HOLD || nMode > VP_CLEAR_NORMAL) return VP_ERR_PARAM;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.ClearWindow(nMode); });
}

NEXO_API int VXVP_SetDrawCallBack(int nPort, PFN_VXVP_DrawCallBack pfn, void* pUser) {
    // pfn and pUser go to the player unchecked.
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.SetDrawCallBack(pfn, pUser); });
}

NEXO_API int VXVP_SetDisplayRegion(int nPort, int nRegion, TVXVPRect* pSrc, VXVP_HWND* phWnd, int bEnable) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (nRegion < 0 || nRegion >= VXVP_MAX_REGION) return VP_ERR_REGION;
    if (!phWnd) return VP_ERR_NULL;
    // pSrc may be null, and then no source rectangle is checked. Example: {10, 10, 5, 20} fails on
    // left >= right, and a left of 6113 fails as being past the maximum width.
    if (pSrc && (pSrc->left < 0 || pSrc->left > kVpMaxWidth || pSrc->top < 0 || pSrc->top > kVpMaxHeight ||
                 pSrc->right <= 0 || pSrc->bottom <= 0 || pSrc->left >= pSrc->right || pSrc->top >= pSrc->bottom)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> %d-%d-%d-%d fail", nPort, "CVPMgr::CreateShowRect", pSrc->left,
                     pSrc->top, pSrc->right, pSrc->bottom);
        return VP_ERR_PARAM;
    }
    // Only exactly 1 enables the region; any other non-zero value counts as off.
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.SetShowRect(nRegion, *phWnd, pSrc, bEnable == 1); });
}

NEXO_API int VXVP_ConfigRenderState(int nPort, int nItem, int nState) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    // Only three items have their states checked: the back-buffer item takes 0 to 2, and the two
    // smoothing items take 0 or 1. Any other item passes through, as item 9 with state 7 does in
    // the tests.
    if ((nItem == VP_ITEM_BACKBUF_CAP && (nState < 0 || nState > 2)) ||
        ((nItem == VP_ITEM_ZOOMSMOOTH || nItem == VP_ITEM_FOURCELINER) && nState != 0 && nState != 1))
        return VP_ERR_PARAM;
    return OnPlayer(nPort, [&](CVidPlyer& p) { return p.ConfigRenderState(nItem, nState); });
}

NEXO_API int VXVP_GetVersion() { return VXVP_VERSION; }

NEXO_API int VXVP_GetVersionEx(char* szText, int* pnLength) {
    char szBuf[1024] = {};
    int n = 0;
    if (pnLength) {
        // The text ends with the build number from vpversion.cpp, which is 4228 in the playing
        // library, so the tests expect 29 characters.
        n = std::snprintf(szBuf, sizeof szBuf, "ziredudododaz %x.%x.%x %d %d", 1, 2, 0, 4149, g_nVxvpBuildNo);
        // snprintf returns the length it wanted to write, so the value is clamped to 1023 to keep
        // the memcpy inside szBuf.
        n = std::clamp(n, 0, static_cast<int>(sizeof szBuf) - 1);
        *pnLength = n;
    }
    // Only the characters are copied, with no terminator. A caller can pass a null szText first to
    // learn the length.
    if (szText) std::memcpy(szText, szBuf, static_cast<std::size_t>(n));
    return VXVP_VERSION;
}

// The arguments are checked first, so a bad size still reports VP_ERR_PARAM before the call falls
// through to VP_ERR_NOT_SUPPORTED.
NEXO_EXPORT int VXVP_OsdCreate(int nPort, int nWidth, int nHeight) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (nWidth < 1 || nWidth > kVpMaxWidth || nHeight < 1 || nHeight > kVpMaxHeight) return VP_ERR_PARAM;
    return VP_ERR_NOT_SUPPORTED;
}

NEXO_EXPORT int VXVP_OsdShow(int nPort, unsigned char* pData, int, int, int, int, int) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    if (!pData) return VP_ERR_NULL;
    return VP_ERR_NOT_SUPPORTED;
}

NEXO_EXPORT int VXVP_OsdHide(int nPort, int) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    return VP_ERR_NOT_SUPPORTED;
}

NEXO_EXPORT int VXVP_GetRefState(int nPort, const char* szPath) {
    if (!g_cVPMgr.Started()) return VP_ERR_NOT_STARTED;
    if (!PortOk(nPort)) return VP_ERR_PORT;
    // No creation check is made: StateDump runs on whatever the slot holds, under the lock.
    CAutoLock lock(&g_cVPMgr.Lock(nPort));
    return g_cVPMgr.Player(nPort).StateDump(szPath);
}

ZEP_API void vphelp() { ZepPrintf(TRUE, FALSE, " vpgetref( int nID, char* szPath)\n"); }

// Debug command entry: the parameters are cast to the port and the path, and the result is thrown
// away.
ZEP_API void vpgetref(ZepParam nPort, ZepParam szPath) {
    VXVP_GetRefState(static_cast<int>(nPort), reinterpret_cast<const char*>(szPath));
}
