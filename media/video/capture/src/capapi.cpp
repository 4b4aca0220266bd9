// The exported capture interface: channel and pointer checks, then the
// channel operation; inner 0 becomes 1, any other code 0.
#include <atomic>
#include <cstring>
#include <string>

#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "vcstreammgr.h"
#include "vxcap/vxvideocap.h"
#include "vxcapchannel.h"
#include "vxencode/vxosd.h"
#include "vxencode/vxvideoencode.h"
#include "vxplay/vxvideoplay.h"
#include "zep/zepnode.h"
#include "zep/zepos.h"

namespace {
constexpr const char* kTag = "NexoVidCap";

// The channel table, built when the library is loaded.
CVXVideoCap g_aChannel[VXCAP_CHANNELS];

// Library state. Start-up and clean-up are called from one thread; the flags
// are atomic so that channel calls may read them meanwhile.
std::atomic<bool> g_bStarted{false};
// Set only when this library's start-up initialised Zep, so clean-up quits Zep only then and
// leaves a host's own Zep running.
std::atomic<bool> g_bZepByUs{false};
// True once VXVP_Startup returned 0; it survives a start-up that fails later, so a retry does not
// start the players again, and clean-up calls VXVP_Cleanup only when it is set.
std::atomic<bool> g_bPlayerStarted{false};
// Start-up reconfigures the log only when this differs from the default 1, that is after
// CaptureVXV_SetLogConfig set other flags.
std::atomic<int> g_nLogFlags{1};
std::atomic<int> g_nLogMask{3};
std::string g_strLogDir;  // written by CaptureVXV_SetLogConfig, read at start-up (the host's one thread)

// A host that ends, or unloads the library, while it is started: the
// clean-up runs before the library's objects go (otherwise the capture and
// encoder threads run on into a channel table, OSD table and devices being
// destroyed under them). Built at the end of the first start-up, after every
// object the clean-up uses, so it is destroyed before them.
struct TExitCleanup {
    // Not copyable: the one function-local instance is the only thing whose destructor runs the
    // exit clean-up.
    TExitCleanup() = default;
    TExitCleanup(const TExitCleanup&) = delete;
    TExitCleanup& operator=(const TExitCleanup&) = delete;
    ~TExitCleanup();
};

// Logs every checked call at debug level under the caller's name; true for any channel below 0 or
// at or past VXCAP_CHANNELS, e.g. -1 or VXCAP_CHANNELS itself.
bool BadChannel(int nChannel, const char* szFn) {
    NexoPrintLog(NEXO_LOG_DEBUG, kTag, "%s %d", szFn, nChannel);
    if (nChannel < 0 || nChannel >= VXCAP_CHANNELS) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "index not valid %d, func %s", nChannel, szFn);
        return true;
    }
    return false;
}

// True only for a null pointer, after logging which exported function got it.
bool NullArg(const void* p, const char* szFn) {
    if (p) return false;
    NexoPrintLog(NEXO_LOG_ERROR, kTag, "pointer is NULL, func %s", szFn);
    return true;
}

int Result(int nCode) { return nCode == 0 ? 1 : 0; }

// Returns 0 from the enclosing exported function; the do/while(0) keeps the macro a single
// statement after an if, and __func__ names the exported function in the log.
#define CHECK_CHANNEL(ch)                          \
    do {                                           \
        if (BadChannel((ch), __func__)) return 0;  \
    } while (0)
#define CHECK_PTR(p)                           \
    do {                                       \
        if (NullArg((p), __func__)) return 0;  \
    } while (0)
}  // namespace

// Read-only access to a channel for other parts of the library; nullptr for an index out of range
// instead of an error log.
const CVXVideoCap* VXCapChannel(int nChannel) {
    return nChannel >= 0 && nChannel < VXCAP_CHANNELS ? &g_aChannel[nChannel] : nullptr;
}

// Zep is checked before the started flag, then logging, outside libraries, players, encoder, OSD,
// stream manager and the exit guard follow in that order; an encoder or OSD failure returns 0 with
// g_bStarted still false, so a later call runs the start-up again.
VXCAP_API int CaptureVXV_Startup() {
    if (!ZepIsInitialized()) {
        if (ZepInit(FALSE, 2520, "videocap", 512, 1024)) {
            g_bZepByUs = true;
            ZepSetTelePrompt("VXVIDEOCAP");
        } else {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "nexocap zepinit failed %s %s\n", __DATE__, __TIME__);
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "nexovideocap zepinit failed %s %s\n", __DATE__, __TIME__);
        }
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "nexocap start############## %s %s\n", __DATE__, __TIME__);
    // A repeated start-up reports success and redoes nothing but the Zep check above.
    if (g_bStarted) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "nexocap Startup already called\n");
        return 1;
    }
    // Uses 32 files because the count given to CaptureVXV_SetLogConfig is not kept; a failure here
    // only warns and start-up goes on.
    if (g_nLogFlags != 1 &&
        NexoConfigLog(static_cast<u32>(g_nLogFlags.load()), static_cast<u32>(g_nLogMask.load()), g_strLogDir.c_str(),
                      5120, 32) != 0)
        NexoPrintLog(NEXO_LOG_WARN, kTag, "<%s> NexoConfigLog fail,\t%s\t%d", __func__, "nexocapvideo", __LINE__);
    // Outside libraries come from this library's own folder.
    Dll_StartUp(reinterpret_cast<HMODULE>(&CaptureVXV_Startup));
    // The preview players (there is no COM to initialise here).
    if (!g_bPlayerStarted) g_bPlayerStarted = VXVP_Startup() == 0;
    // Only a negative result is a failure; 0 and positive values go on.
    int r = VXVE_Startup();
    if (r < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "VXVE Startup failed: %d", r);
        return 0;
    }
    r = VX_OSD_Startup();
    if (r < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "VXOSD Startup failed: %d", r);
        return 0;
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "nexocap start############## %s %s\n", __DATE__, __TIME__);
    // The returned reference is unused; the manager is reached here, before the exit guard below
    // is built, because the guard's clean-up uses it.
    CVCStreamMgr::Instance();
    static TExitCleanup s_tExitCleanup;
    // Set last, so channel calls reading the flag see "started" only once every library above is
    // up.
    g_bStarted = true;
    return 1;
}

// The flag is cleared first, so the exit guard and channel calls see the library stopped while the
// stream manager, channels, players, encoder, OSD, outside libraries and Zep are shut down in that
// order.
VXCAP_API int CaptureVXV_Cleanup() {
    if (!g_bStarted) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "CaptureVXV_Cleanup not startup");
        return 0;
    }
    g_bStarted = false;
    CVCStreamMgr::Instance().Cleanup();
    // No frame comes any more: each channel gives back its regions and OSD
    // port and forgets its port numbers, which a later start-up hands out
    // again.
    for (CVXVideoCap& ch : g_aChannel) ch.ResetPorts();
    if (g_bPlayerStarted) VXVP_Cleanup();
    g_bPlayerStarted = false;
    VXVE_Cleanup();
    VX_OSD_Cleanup();
    Dll_CleanUp();
    if (ZepIsInitialized() && g_bZepByUs) {
        ZepQuit();
        g_bZepByUs = false;
    }
    NexoPrintLog(NEXO_LOG_DEBUG, kTag, "CaptureVXV_Cleanup end");
    return 1;
}

// Runs the clean-up only for a host that is still started; after CaptureVXV_Cleanup it does
// nothing.
TExitCleanup::~TExitCleanup() {
    if (g_bStarted) CaptureVXV_Cleanup();
}

VXCAP_API int CaptureVXV_GetVersion() { return 0; }

// The values are kept for a later start-up and applied now only when started; a null folder
// becomes empty, a longer one is cut to 1023 characters, and nMaxFiles of 0 or below becomes 32.
VXCAP_API int CaptureVXV_SetLogConfig(int nFlags, int nLevelMask, const char* szDir, int nMaxFiles) {
    g_nLogFlags = nFlags;
    g_nLogMask = nLevelMask;
    g_strLogDir = szDir ? std::string(szDir).substr(0, 1023) : std::string();
    if (!g_bStarted) return 1;
    return NexoConfigLog(static_cast<u32>(nFlags), static_cast<u32>(nLevelMask), g_strLogDir.c_str(), 5120,
                         nMaxFiles > 0 ? static_cast<u32>(nMaxFiles) : 32u) == 0
               ? 1
               : 0;
}

// The device count is returned as it is, not mapped through Result.
VXCAP_API int CaptureVXV_GetNumberOfCaptureDevices() { return CVCStreamMgr::Instance().GetDevicesNum(); }

// The inner error code is logged before it is turned into 0; an inner 0 gives 1.
VXCAP_API int CaptureVXV_GetCaptureInfo(int nChannel, TVXCaptureDevInfo* pInfo) {
    CHECK_CHANNEL(nChannel);
    CHECK_PTR(pInfo);
    const int r = CVCStreamMgr::Instance().GetCaptureInfo(nChannel, pInfo);
    if (r != 0) NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> device error %d", nChannel, __func__, r);
    return Result(r);
}

// The window handle goes through the pointer check, so a handle of 0 fails with 0.
VXCAP_API int CaptureVXV_SetCameraView(int nChannel, unsigned long hWnd) {
    CHECK_CHANNEL(nChannel);
    CHECK_PTR(reinterpret_cast<const void*>(hWnd));
    return Result(g_aChannel[nChannel].SetCameraView(nChannel, hWnd));
}

// The orientation is ignored; the call only goes through the channel's TouchLock and reports
// success for any valid channel.
VXCAP_API int CaptureVXV_SetCameraOrientation(int nChannel, int) {
    CHECK_CHANNEL(nChannel);
    g_aChannel[nChannel].TouchLock();
    return 1;
}

VXCAP_API int CaptureVXV_StartCapture(int nChannel, const TVXCameraParam* pParam) {
    CHECK_CHANNEL(nChannel);
    CHECK_PTR(pParam);
    return Result(g_aChannel[nChannel].StartCapture(nChannel, pParam));
}

VXCAP_API int CaptureVXV_StopCapture(int nChannel) {
    CHECK_CHANNEL(nChannel);
    return Result(g_aChannel[nChannel].StopCapture());
}

// On success the chosen source and desktop rectangles are logged; a null rectangle pointer in pOut
// is logged as all zeros.
VXCAP_API int CaptureVXV_StartDesktop(int nChannel, const TVXDesktopParam* pIn, TVXDesktopParam* pOut) {
    CHECK_CHANNEL(nChannel);
    CHECK_PTR(pIn);
    CHECK_PTR(pOut);
    const int r = g_aChannel[nChannel].StartDesktop(nChannel, pIn, pOut);
    if (r == 0) {
        const TVXRect s = pOut->m_ptSrcRect ? *pOut->m_ptSrcRect : TVXRect{};
        const TVXRect d = pOut->m_ptDeskRect ? *pOut->m_ptDeskRect : TVXRect{};
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d]<%s> src %d-%d-%d*%d desk %d-%d-%d*%d mode %d fps %d mouse %d",
                     nChannel, __func__, s.x, s.y, s.w, s.h, d.x, d.y, d.w, d.h, pOut->m_nMode, pOut->m_nFrameRate,
                     pOut->m_bMouse);
    }
    return Result(r);
}

VXCAP_API int CaptureVXV_StopDesktop(int nChannel) {
    CHECK_CHANNEL(nChannel);
    return Result(g_aChannel[nChannel].StopDesktop());
}

// Nothing is set: any valid channel gives 1.
VXCAP_API int CaptureVXV_SetCaptureParameter(int nChannel) {
    CHECK_CHANNEL(nChannel);
    return 1;
}

// Logs a bad channel but gives 0 for every channel.
VXCAP_API int CaptureVXV_GetCaptureParameter(int nChannel) {
    BadChannel(nChannel, __func__);
    return 0;
}

// Null for a bad channel, else whatever string the channel returns; the last two arguments are
// ignored and szDir is not checked here.
VXCAP_API const char* CaptureVXV_TakePictureExt(int nChannel, const char* szDir, int nWidth, int nHeight, int nKind,
                                                int, int) {
    if (BadChannel(nChannel, __func__)) return nullptr;
    return g_aChannel[nChannel].TakePicture(szDir, nWidth, nHeight, nKind);
}

VXCAP_API int CaptureVXV_InitCodecExt(int nChannel, VideoCodecInfo* pInfo) {
    CHECK_CHANNEL(nChannel);
    CHECK_PTR(pInfo);
    return Result(g_aChannel[nChannel].InitCodec(pInfo));
}

VXCAP_API int CaptureVXV_StartCodecExt(int nChannel, VideoCodecInfo* pInfo) {
    CHECK_CHANNEL(nChannel);
    CHECK_PTR(pInfo);
    return Result(g_aChannel[nChannel].StartCodec(pInfo));
}

VXCAP_API int CaptureVXV_StopCodecExt(int nChannel, VideoCodecInfo* pInfo) {
    CHECK_CHANNEL(nChannel);
    CHECK_PTR(pInfo);
    return Result(g_aChannel[nChannel].StopCodec(pInfo));
}

VXCAP_API int CaptureVXV_ForceKeyFrameExt(int nChannel, VideoCodecInfo* pInfo) {
    CHECK_CHANNEL(nChannel);
    CHECK_PTR(pInfo);
    return Result(g_aChannel[nChannel].ForceKeyFrame(pInfo));
}

VXCAP_API int CaptureVXV_SetEncodeCallbackExt(int nChannel, TVXEncodeCB pfn, void* pContext) {
    CHECK_CHANNEL(nChannel);
    return Result(g_aChannel[nChannel].SetEncodeCallback(pfn, pContext));
}

VXCAP_API int CaptureVXV_RegisterEncoderObserverExt(int nChannel, TVXEncodeObserver pfn) {
    CHECK_CHANNEL(nChannel);
    return Result(g_aChannel[nChannel].RegisterObserver(pfn));
}

// The form without a channel acts on channel 0.
VXCAP_API int CaptureVXV_SetCodecParameters(VideoCodecInfo* pInfo) {
    CHECK_PTR(pInfo);
    return Result(g_aChannel[0].SetCodecParameters(pInfo));
}

VXCAP_API int CaptureVXV_SetCodecParametersExt(int nChannel, VideoCodecInfo* pInfo) {
    CHECK_CHANNEL(nChannel);
    CHECK_PTR(pInfo);
    return Result(g_aChannel[nChannel].SetCodecParameters(pInfo));
}

VXCAP_API int CaptureVXV_EnableMD5Ext(int nChannel, int bEnable, VideoCodecInfo* pInfo) {
    CHECK_CHANNEL(nChannel);
    CHECK_PTR(pInfo);
    return Result(g_aChannel[nChannel].EnableMD5(bEnable, pInfo));
}

// Not marked VXCAP_API; after the checks it reports 1 whatever GetCodecInfo found.
int CaptureVXV_GetCodecInfo(int nChannel, VideoCodecInfo* pInfo) {
    CHECK_CHANNEL(nChannel);
    CHECK_PTR(pInfo);
    g_aChannel[nChannel].GetCodecInfo(pInfo);
    return 1;
}

// The channel's value is passed through unchanged, not mapped by Result; a bad channel gives 0.
VXCAP_API int CaptureVXV_OsdCreateRegionExt(int nChannel, int bFromFile, const char* szPath, const void* pData,
                                            int nLength, int x, int y) {
    CHECK_CHANNEL(nChannel);
    return g_aChannel[nChannel].OsdCreateRegion(bFromFile, szPath, pData, nLength, x, y);
}

VXCAP_API int CaptureVXV_OsdUpdateRegionExt(int nChannel, int nIndex, int bFromFile, const char* szPath,
                                            const void* pData, int nLength, int x, int y) {
    CHECK_CHANNEL(nChannel);
    return Result(g_aChannel[nChannel].OsdUpdateRegion(nIndex, bFromFile, szPath, pData, nLength, x, y));
}

VXCAP_API int CaptureVXV_OsdDestroyRegionExt(int nChannel, int nIndex) {
    CHECK_CHANNEL(nChannel);
    return Result(g_aChannel[nChannel].OsdDestroyRegion(nIndex));
}

VXCAP_API int CaptureVXV_EnableHwAcceleration(int nChannel, int nStream, int nHwFlag) {
    CHECK_CHANNEL(nChannel);
    return Result(g_aChannel[nChannel].EnableHwAcceleration(nStream, nHwFlag));
}
