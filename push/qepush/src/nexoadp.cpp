/*
 * Adapts the two run-time-loaded media libraries for one push. CNexoplayCapAdp drives camera or
 * desktop capture and the encoder on channel 0, and CNexoPlayAdp drives microphone capture and
 * local preview playback through library ports. Every call looks its entry point up by name first,
 * so a missing entry is logged and turned into an error value. Init must succeed before the other
 * methods act. StartCap or StartDeskTopCap sets up the codec and marks capture started, and
 * StopCap and the OSD calls depend on that mark. Encoded video and captured audio arrive on
 * library callbacks, are wrapped in FRAMEHDR records stamped through the tick helpers, and are
 * passed to the stored sink with its user pointer.
 */
#include "nexoadp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "medianet/mediatype.h"
#include "nexort/dllentry.h"
#include "platform/clock.h"
#include "pushcommon/midlog.h"
#include "qepush/mprecords.h"

namespace {
// Every capture, codec and OSD call uses this one channel, so one adapter runs one capture at a
// time.
constexpr u32 kChannel = 0;
// Fixed SSRC written into every encoded video frame header.
constexpr u32 kVideoSSRC = 21776;
// Quantiser value written into every codec setup, desktop and camera alike.
constexpr i32 kQP = 40;
constexpr i32 kEncFlags = 128;  // bit 7: one slice per picture
// Buffer size handed to DUDOVO_OpenStream for the preview stream.
constexpr u32 kPreviewBuf = 0xA00000;

// The entry points of the two media libraries, by name and type: every call
// below goes through this table.
#define NEXO_ENTRY(name) constexpr nexort::TDllEntry<PFN_##name> k##name{#name}
NEXO_ENTRY(CaptureVXV_Startup);
NEXO_ENTRY(CaptureVXV_SetLogConfig);
NEXO_ENTRY(CaptureVXV_GetNumberOfCaptureDevices);
NEXO_ENTRY(CaptureVXV_GetCaptureInfo);
NEXO_ENTRY(CaptureVXV_SetCameraView);
NEXO_ENTRY(CaptureVXV_StartCapture);
NEXO_ENTRY(CaptureVXV_StopCapture);
NEXO_ENTRY(CaptureVXV_StartDesktop);
NEXO_ENTRY(CaptureVXV_StopDesktop);
NEXO_ENTRY(CaptureVXV_InitCodecExt);
NEXO_ENTRY(CaptureVXV_EnableHwAcceleration);
NEXO_ENTRY(CaptureVXV_SetEncodeCallbackExt);
NEXO_ENTRY(CaptureVXV_RegisterEncoderObserverExt);
NEXO_ENTRY(CaptureVXV_StartCodecExt);
NEXO_ENTRY(CaptureVXV_StopCodecExt);
NEXO_ENTRY(CaptureVXV_OsdCreateRegionExt);
NEXO_ENTRY(CaptureVXV_OsdDestroyRegionExt);
NEXO_ENTRY(DUDOVO_Startup);
NEXO_ENTRY(DUDOVO_Cleanup);
NEXO_ENTRY(DUDOVO_SetLogConfig);
NEXO_ENTRY(DUDOVO_GetPort);
NEXO_ENTRY(DUDOVO_FreePort);
NEXO_ENTRY(DUDOVO_GetLastError);
NEXO_ENTRY(DUDOVO_OpenStream);
NEXO_ENTRY(DUDOVO_SetDecoderMode);
NEXO_ENTRY(DUDOVO_Play);
NEXO_ENTRY(DUDOVO_PlaySound);
NEXO_ENTRY(DUDOVO_InputVideoData);
NEXO_ENTRY(DUDOVO_InputAudioData);
NEXO_ENTRY(DUDOVO_OpenCaptureAudio);
NEXO_ENTRY(DUDOVO_CloseCaptureAudio);
NEXO_ENTRY(DUDOVO_GetAudCapMute);
NEXO_ENTRY(DUDOVO_SetAudCapMute);
NEXO_ENTRY(DUDOVO_GetAudCapVolume);
NEXO_ENTRY(DUDOVO_SetAudCapVolume);
#undef NEXO_ENTRY

// The entry point in the loaded library, or null.
template <class Fn>
Fn Entry(const PushLibHandle& h, const nexort::TDllEntry<Fn>& e) {
    // A null result means the entry is absent. Every caller checks for it before calling.
    return nexort::EntryPoint<Fn>(h.get(), e.name);
}

// Registered as the encoder observer so the library has a callback; it ignores every notification.
void NoObserver(u32, u32, u32) {}
}  // namespace

// ---------------------------------------------------------------- capture

BOOL32 CNexoplayCapAdp::Init() {
    // A second Init after success is a no-op, so Startup runs only once per loaded library.
    if (m_hDll) return TRUE;
    std::string err;
    PushLibHandle h = LoadPushLib("nexovideocap", &err);
    if (!h) {
        MIDLog(MIDLOG_DEBUG, "[CNexoplayCapAdp::Init] dllopen error:%s", err.empty() ? " " : err.c_str());
        return FALSE;
    }
    auto pfnStartup = Entry(h, kCaptureVXV_Startup);
    if (!pfnStartup) {
        // Unloaded again (h goes out of scope): a later Init must not find an
        // unstarted library and call into it.
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::Init]not find func CaptureVXV_Startup!!!!");
        return FALSE;
    }
    pfnStartup();
    // Log setup is optional: if the entry is missing, the library is still kept.
    if (auto pfnLog = Entry(h, kCaptureVXV_SetLogConfig)) pfnLog(12, 15, "log/nexoplaycap", 0, 0);
    // The handle is stored only after Startup has run, so m_hDll being set means the library is
    // started.
    m_hDll = std::move(h);
    return TRUE;
}

// Returns 3000 without a library, 3001 without the StartDesktop entry, MPERR_DESKTOP if the grab
// fails, and otherwise the result of StartCodec.
u32 CNexoplayCapAdp::StartDeskTopCap(void* pContext, i32 nBitrate, u32 dwKeyInterval, i32 nFrameRate, i32 nHwUse,
                                     i32 nRectW, i32 nRectH, i32 nRectX, i32 nRectY, i32 nOutW, i32 nOutH) {
    if (!m_hDll) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::StartDeskTopCap]  dll not open !!!!");
        return 3000;
    }
    // Zero means a default of a 1-second key interval and 15 frames a second.
    if (dwKeyInterval == 0) dwKeyInterval = 1;
    if (nFrameRate == 0) nFrameRate = 15;
    MIDLog(MIDLOG_DEBUG, "[CNexoplayCapAdp::StartDeskTopCap]dwBitRate:%d framte:%d kfi:%u nhwDecode:%d", nBitrate,
           nFrameRate, dwKeyInterval, nHwUse);
    // m_pfnFrame and m_pUser are what OnEncodedVideo uses to hand frames on.
    m_pfnFrame = m_pfnSink;
    m_pUser = pContext;
    auto pfnStart = Entry(m_hDll, kCaptureVXV_StartDesktop);
    if (!pfnStart) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::StartDeskTopCap] get fun failed !!!");
        return 3001;
    }
    TVXRect rect{nRectX, nRectY, nRectW, nRectH};
    TVXDesktopParam in{};
    in.m_nMode = 5;
    // The desktop is grabbed at the stream's rate (1 to 60 a second, what the
    // capture library takes): a faster grab thinned by the encoder, or a
    // slower one, would space the pictures unevenly.
    in.m_nFrameRate = std::clamp(nFrameRate, 1, 60);
    in.m_bMouse = 1;
    // A region is passed only when both width and height are set; otherwise both rect pointers
    // stay null.
    if (nRectW != 0 && nRectH != 0) in.m_ptSrcRect = in.m_ptDeskRect = &rect;
    TVXDesktopParam out{};
    ColorPrint(MIDLOG_DEBUG, "开始采集桌面!!!\n");
    if (!pfnStart(kChannel, &in, &out)) {
        ColorPrint(MIDLOG_ERR, "[错误]采集桌面失败!!!\n");
        MIDLog(MIDLOG_ERR, "CaptureVXV_StartDesktop  failed !!!!!");
        return MPERR_DESKTOP;
    }
    ColorPrint(MIDLOG_DEBUG, "采集桌面成功!!!\n");
    i32 w = nOutW, h = nOutH;
    // Without a full output size, the encoder takes the size the library reports for its source
    // rect, or 0 if it reports none.
    if (w == 0 || h == 0) {
        w = out.m_ptSrcRect ? out.m_ptSrcRect->w : 0;
        h = out.m_ptSrcRect ? out.m_ptSrcRect->h : 0;
    }
    MIDLog(MIDLOG_DEBUG, "[CNexoplayCapAdp::StartDeskTopCap] out: w:%d  h:%d ", w, h);
    m_tCodecInfo = VideoCodecInfo{};
    m_tCodecInfo.m_nCodec = 2;
    m_tCodecInfo.m_nFrameRate = nFrameRate;
    m_tCodecInfo.m_nBitrate = nBitrate;
    m_tCodecInfo.m_nWidth = w;
    m_tCodecInfo.m_nHeight = h;
    m_tCodecInfo.m_nQP = kQP;
    // The key interval is given in seconds and converted to frames; for example, 2 s at 15 fps
    // gives a key frame every 30 frames.
    m_tCodecInfo.m_nKeyInterval = static_cast<i32>(dwKeyInterval) * nFrameRate;
    m_tCodecInfo.m_nProfile = 66;
    m_tCodecInfo.m_nFlags = kEncFlags;
    // The capture runs now: mark it so that a failed encoder start is undone
    // by the push's clean-up.
    m_bCapStarted = TRUE;
    m_bDesktop = TRUE;
    const u32 err = StartCodec(nHwUse);
    return err;
}

// Picks the first format with capture type 0 to 5, the exact wanted size, and at most 30 fps;
// otherwise it returns entry 0. For example, wanting 1280x720 from [640x480@30, 1280x720@60,
// 1280x720@30] gives entry 2.
TVXCameraParam CNexoplayCapAdp::GetCaptrueParam(const TVXCaptureDevInfo& info, i32 nWantW, i32 nWantH) {
    for (u32 i = 0; i < VXCAP_CAMERA_FORMATS; ++i) {
        const TVXCameraParam& p = info.m_atParam[i];
        if (p.m_nCapType >= 0 && p.m_nCapType <= 5 && p.m_nWidth == nWantW && p.m_nHeight == nWantH &&
            p.m_nFrameRate <= 30) {
            MIDLog(MIDLOG_DEBUG, "[GetCaptrueParam1]use [%u]w:%d h:%d  maxFPS:%d=============", i, p.m_nWidth,
                   p.m_nHeight, p.m_nFrameRate);
            MIDLog(MIDLOG_DEBUG, "w:%d h:%d  type:%d", p.m_nWidth, p.m_nHeight, p.m_nCapType);
            return p;
        }
    }
    const TVXCameraParam& p = info.m_atParam[0];
    MIDLog(MIDLOG_DEBUG, "[GetCaptrueParam]use [%d]w:%d h:%d", 0, p.m_nWidth, p.m_nHeight);
    MIDLog(MIDLOG_DEBUG, "w:%d h:%d  type:%d", p.m_nWidth, p.m_nHeight, p.m_nCapType);
    return p;
}

// Same return codes as StartDeskTopCap, with 3002 when the device count is negative and
// MPERR_CAMERA_OPEN when the camera fails to start. The codec uses the chosen format's frame rate,
// so nFrameRate reaches only the log.
u32 CNexoplayCapAdp::StartCap(i32 nFrameRate, void* pContext, i32 nBitrate, u32 dwKeyInterval, i32 nHwUse,
                              i32 nOutW, i32 nOutH) {
    if (!m_hDll) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::StartCap]  dll not open !!!!");
        return 3000;
    }
    // Zero means a default of a 3-second key interval and 25 frames a second.
    if (dwKeyInterval == 0) dwKeyInterval = 3;
    if (nFrameRate == 0) nFrameRate = 25;
    MIDLog(MIDLOG_DEBUG, "[CNexoplayCapAdp::StartCap]dwBitRate:%d framte:%d kfi:%u nhwDecode:%d", nBitrate,
           nFrameRate, dwKeyInterval, nHwUse);
    m_pfnFrame = m_pfnSink;
    m_pUser = pContext;
    auto pfnView = Entry(m_hDll, kCaptureVXV_SetCameraView);
    auto pfnStart = Entry(m_hDll, kCaptureVXV_StartCapture);
    if (!pfnView || !pfnStart) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::StartCap] get fun failed !!!");
        return 3001;
    }
    auto pfnCount = Entry(m_hDll, kCaptureVXV_GetNumberOfCaptureDevices);
    auto pfnInfo = Entry(m_hDll, kCaptureVXV_GetCaptureInfo);
    if (!pfnCount || !pfnInfo) {
        MIDLog(MIDLOG_ERR, "pGetNumberOfCaptureDevices or  pGetCaptureInfo is NULL !!");
        return 3001;
    }
    ColorPrint(MIDLOG_DEBUG, "开始查找摄像头!!!\n");
    const i32 nCount = pfnCount();
    if (nCount < 0) {
        ColorPrint(MIDLOG_ERR, "[错误]没有发现摄像头!请确认摄像头是否插好!\n");
        MIDLog(MIDLOG_ERR, "Not Find Device !!!!!");
        return 3002;
    }
    // The library writes the device name and path into the two 1024-byte buffers, which must
    // outlive the call.
    auto info = std::make_unique<TVXCaptureDevInfo>();
    std::vector<char> name(1024, 0), path(1024, 0);
    *info = TVXCaptureDevInfo{};
    info->m_pszName = name.data();
    info->m_pszPath = path.data();
    // A failed query zeroes the format table. Entry 0 is then all zero, so the default below
    // applies.
    if (!pfnInfo(0, info.get())) {
        MIDLog(MIDLOG_ERR, "CaptureVXV_GetCaptureInfo failed !!!");
        std::memset(info->m_atParam, 0, sizeof info->m_atParam);
    }
    const bool bOut = nOutW != 0 && nOutH != 0;
    MIDLog(MIDLOG_DEBUG, "video device num:%d", nCount);
    // The output size is requested from the camera only when both sides are given; otherwise
    // 640x480 is requested.
    m_tCamParam = GetCaptrueParam(*info, bOut ? nOutW : 640, bOut ? nOutH : 480);
    // An all-zero format becomes 640x480, capture type 2, at 25 fps.
    if (m_tCamParam.m_nWidth == 0 && m_tCamParam.m_nHeight == 0) {
        m_tCamParam.m_nWidth = 640;
        m_tCamParam.m_nHeight = 480;
        m_tCamParam.m_nCapType = 2;
        m_tCamParam.m_nFrameRate = 25;
    }
    pfnView(kChannel, 0);
    ColorPrint(MIDLOG_DEBUG, "开始打开摄像头!!!\n");
    if (!pfnStart(kChannel, &m_tCamParam)) {
        ColorPrint(MIDLOG_ERR, "[错误]摄像头打开失败! 请查看摄像头是否被占用或者驱动是否正常\n");
        MIDLog(MIDLOG_ERR, "StartCapture  failed !!!");
        return MPERR_CAMERA_OPEN;
    }
    ColorPrint(MIDLOG_DEBUG, "摄像头打开成功!!!\n");
    const i32 w = bOut ? nOutW : m_tCamParam.m_nWidth;
    const i32 h = bOut ? nOutH : m_tCamParam.m_nHeight;
    MIDLog(MIDLOG_DEBUG, "[StartCap]out w:%d h:%d fps:%d", w, h, m_tCamParam.m_nFrameRate);
    m_tCodecInfo = VideoCodecInfo{};
    m_tCodecInfo.m_nCodec = 2;
    m_tCodecInfo.m_nFrameRate = m_tCamParam.m_nFrameRate;
    m_tCodecInfo.m_nBitrate = nBitrate;
    m_tCodecInfo.m_nWidth = w;
    m_tCodecInfo.m_nHeight = h;
    m_tCodecInfo.m_nQP = kQP;
    // For example, 3 seconds at a 25-fps format gives a key frame every 75 frames.
    m_tCodecInfo.m_nKeyInterval = static_cast<i32>(dwKeyInterval) * m_tCamParam.m_nFrameRate;
    m_tCodecInfo.m_nProfile = 77;
    m_tCodecInfo.m_nFlags = kEncFlags;
    m_bCapStarted = TRUE;
    m_bDesktop = FALSE;
    return StartCodec(nHwUse);
}

// Calls run in this order: init, hardware flag, encode callback, observer, start. Only a failed
// start returns an error (3006); earlier failures are only logged.
u32 CNexoplayCapAdp::StartCodec(i32 nHwUse) {
    MIDLog(MIDLOG_DEBUG, "!!!!!!!!!!Video bitrate:%d !!!!", m_tCodecInfo.m_nBitrate);
    auto pfnInit = Entry(m_hDll, kCaptureVXV_InitCodecExt);
    if (!pfnInit || !pfnInit(kChannel, &m_tCodecInfo)) MIDLog(MIDLOG_ERR, "InitCodecExt  failed !!!");
    if (auto pfnHw = Entry(m_hDll, kCaptureVXV_EnableHwAcceleration)) {
        MIDLog(MIDLOG_DEBUG, "[CNexoplayCapAdp::StartCodec] hdDec:%d", nHwUse);
        if (!pfnHw(kChannel, 0, nHwUse)) MIDLog(MIDLOG_ERR, "pEnableHw  failed !!!");
    }
    auto pfnCb = Entry(m_hDll, kCaptureVXV_SetEncodeCallbackExt);
    // this is the callback context, so the adapter must outlive the running encoder.
    if (!pfnCb || !pfnCb(kChannel, &CNexoplayCapAdp::OnEncodedVideo, this))
        MIDLog(MIDLOG_ERR, "SetEncodeCallbackExt failed !!!!");
    if (auto pfnObs = Entry(m_hDll, kCaptureVXV_RegisterEncoderObserverExt)) {
        if (!pfnObs(kChannel, &NoObserver))
            MIDLog(MIDLOG_ERR, "call CaptureVXV_RegisterEncoderObserverExt failed !!!!");
    }
    ColorPrint(MIDLOG_DEBUG, "开始打开视频编码器!");
    auto pfnStart = Entry(m_hDll, kCaptureVXV_StartCodecExt);
    if (!pfnStart || !pfnStart(kChannel, &m_tCodecInfo)) {
        MIDLog(MIDLOG_ERR, "pStartCodecExt failed !!");
        ColorPrint(MIDLOG_ERR, "[错误]打开视频编码器失败!!");
        return 3006;
    }
    ColorPrint(MIDLOG_DEBUG, "打开视频编码器成功!!");
    return 0;
}

// Stops the codec first, then the source chosen by m_bDesktop. Clearing both flags afterwards
// makes a repeat call, or a call before any start, a no-op.
void CNexoplayCapAdp::StopCap() {
    if (!m_hDll || !m_bCapStarted) return;
    if (auto pfn = Entry(m_hDll, kCaptureVXV_StopCodecExt)) pfn(kChannel, &m_tCodecInfo);
    m_tCodecInfo = VideoCodecInfo{};
    if (m_bDesktop) {
        auto pfn = Entry(m_hDll, kCaptureVXV_StopDesktop);
        const i32 r = pfn ? pfn(kChannel) : 0;
        MIDLog(MIDLOG_DEBUG, "[CNexoplayCapAdp::StopCap]  Desktop OK bRet:%d !!!", r);
    } else {
        auto pfn = Entry(m_hDll, kCaptureVXV_StopCapture);
        const i32 r = pfn ? pfn(kChannel) : 0;
        MIDLog(MIDLOG_DEBUG, "[CNexoplayCapAdp::StopCap]  video device OK  bRet:%d !!!", r);
    }
    m_bCapStarted = FALSE;
    m_bDesktop = FALSE;
}

// Fills at most dwMax width/height rows from camera 0's format table. Formats with a zero side or
// more than 30 fps are skipped. Returns the number of rows filled, or -1 on any failure.
i32 CNexoplayCapAdp::GetResolution(u32 (*pRes)[2], u32 dwMax) {
    static const char* const kFn = "CNexoplayCapAdp::GetResolution";
    if (!m_hDll) {
        MIDLog(MIDLOG_ERR, "[%s] dll not open !!!!", kFn);
        return -1;
    }
    auto pfnCount = Entry(m_hDll, kCaptureVXV_GetNumberOfCaptureDevices);
    auto pfnInfo = Entry(m_hDll, kCaptureVXV_GetCaptureInfo);
    if (!pfnCount || !pfnInfo) {
        MIDLog(MIDLOG_ERR, "[%s] pGetNumberOfCaptureDevices or  pGetCaptureInfo is NULL !!", kFn);
        return -1;
    }
    const i32 nCount = pfnCount();
    if (nCount < 0) {
        MIDLog(MIDLOG_ERR, "[%s] Not Find Device !!!!!", kFn);
        return -1;
    }
    MIDLog(MIDLOG_DEBUG, "[%s] video device num:%d", kFn, nCount);
    auto info = std::make_unique<TVXCaptureDevInfo>();
    std::vector<char> name(1024, 0), path(1024, 0);
    *info = TVXCaptureDevInfo{};
    info->m_pszName = name.data();
    info->m_pszPath = path.data();
    if (!pfnInfo(0, info.get())) {
        MIDLog(MIDLOG_ERR, "[%s] CaptureVXV_GetCaptureInfo failed !!!", kFn);
        return -1;
    }
    u32 n = 0;
    // For example, with dwMax 2 and formats [640x480@30, 0x0, 1920x1080@60, 1280x720@25], the rows
    // become 640x480 and 1280x720.
    for (u32 i = 0; i < VXCAP_CAMERA_FORMATS && n < dwMax; ++i) {
        const TVXCameraParam& p = info->m_atParam[i];
        if (p.m_nWidth == 0 || p.m_nHeight == 0 || p.m_nFrameRate > 30) continue;
        MIDLog(MIDLOG_DEBUG, "[%s] use[%u] w:%d h:%d maxFPS:%d", kFn, i, p.m_nWidth, p.m_nHeight, p.m_nFrameRate);
        pRes[n][0] = static_cast<u32>(p.m_nWidth);
        pRes[n][1] = static_cast<u32>(p.m_nHeight);
        ++n;
    }
    return static_cast<i32>(n);
}

// Requires a running capture and a non-empty path. The whole file goes to the library as image
// bytes with kind 0 and no path. Returns the library's region index, or -1 when any step before
// the call fails.
i32 CNexoplayCapAdp::OsdCreateRegion(const char* szFile, i32 x, i32 y) {
    if (!m_hDll) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::OsdCreateRegion] m_hDll is NULL !!!");
        return -1;
    }
    if (!m_bCapStarted) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::OsdCreateRegion] not start cap !!!");
        return -1;
    }
    if (!szFile || !*szFile) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::OsdCreateRegion] param failed !!!");
        return -1;
    }
    auto pfn = Entry(m_hDll, kCaptureVXV_OsdCreateRegionExt);
    if (!pfn) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::OsdCreateRegion] not find fun CaptureVXV_OsdCreateRegion!");
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(szFile, "rb"), &std::fclose);
    if (!f) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::OsdCreateRegion] can not open file:%s !!", szFile);
        return -1;
    }
    // The size is checked before anything is read: the library takes at most
    // its image buffer, and a huge file must not be pulled into memory.
    struct stat st{};
    if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > VXCAP_OSD_IMAGE_MAX) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::OsdCreateRegion] file:%s size:%lld refused !!", szFile,
               static_cast<long long>(st.st_size));
        return -1;
    }
    std::vector<u8> image(static_cast<size_t>(st.st_size));
    // A short read is refused, so the library never sees a partly filled buffer.
    if (std::fread(image.data(), 1, image.size(), f.get()) != image.size()) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::OsdCreateRegion] can not open file:%s !!", szFile);
        return -1;
    }
    const i32 idx = pfn(kChannel, 0, nullptr, image.data(), static_cast<i32>(image.size()), x, y);
    MIDLog(MIDLOG_DEBUG, "[CNexoplayCapAdp::OsdCreateRegion]file:%s index:%d ", szFile, idx);
    return idx;
}

// Unlike creation, every refusal here returns 0; otherwise the result is the library's own answer.
i32 CNexoplayCapAdp::OsdDestroyRegion(i32 nIndex) {
    if (!m_hDll) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::OsdDestroyRegion] m_hDll is NULL !!!");
        return 0;
    }
    if (!m_bCapStarted) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::OsdDestroyRegion] not start cap !!!");
        return 0;
    }
    auto pfn = Entry(m_hDll, kCaptureVXV_OsdDestroyRegionExt);
    if (!pfn) {
        MIDLog(MIDLOG_ERR, "[CNexoplayCapAdp::OsdCreateRegion] not find fun FUNCCaptureVXV_OsdDestroyRegion!");
        return 0;
    }
    MIDLog(MIDLOG_DEBUG, "[CNexoplayCapAdp::OsdDestroyRegion]  index:%d ", nIndex);
    return pfn(kChannel, nIndex);
}

// Called by the capture library for each encoded picture. Frame IDs count up from 1 across the
// adapter's life, and the low byte of the library's port goes into m_dwExtra1.
void CNexoplayCapAdp::OnEncodedVideo(TVEEncFrame* pFrame, TVEMD5Info*, void* pUser) {
    auto* self = static_cast<CNexoplayCapAdp*>(pUser);
    if (!self || !pFrame) return;
    const u32 n = ++self->m_dwFrameCount;
    FRAMEHDR f{};
    f.m_byMediaType = MEDIA_TYPE_H264;
    f.m_pData = pFrame->m_pData;
    f.m_dwDataSize = pFrame->m_dwLength;
    // Narrowed to u8, so only rates up to 255 survive unchanged.
    f.m_byFrameRate = static_cast<u8>(self->m_tCodecInfo.m_nFrameRate);
    f.m_dwFrameID = n;
    f.m_dwSSRC = kVideoSSRC;
    f.m_bKeyFrame = pFrame->m_dwFrameKind == VE_KIND_KEY ? 1 : 0;
    f.m_wVideoWidth = pFrame->m_wWidth;
    f.m_wVideoHeight = pFrame->m_wHeight;
    f.m_dwExtra1 = pFrame->m_dwPort & 0xFF;
    f.m_dwTimeStamp = self->VideoTick(pFrame->m_qwCaptureTime);
    if (self->m_pfnFrame) self->m_pfnFrame(&f, self->m_pUser);
}

// A nonzero capture time is converted when a CCaptureTick is set; otherwise the current 32-bit
// tick is used. m_tVideoTick then keeps the stamps from going backwards.
u32 CNexoplayCapAdp::VideoTick(u64 qwCaptureMs) {
    const u32 t = m_pTick && qwCaptureMs ? m_pTick->ToTick(qwCaptureMs) : plat::TickCount32();
    return m_tVideoTick.Next(t);
}

// ---------------------------------------------------------------- stream clock

u32 CCaptureTick::ToTick(u64 qwCaptureMs) {
    // Milliseconds between the 1601 and 1970 epochs. With them, a capture time counted from 1601
    // maps onto the monotonic clock.
    constexpr std::int64_t kMsFrom1601To1970 = 11644473600000ll;
    constexpr std::int64_t kStepMs = 100;
    const std::int64_t offset = static_cast<std::int64_t>(plat::MonotonicMs()) -
                       (static_cast<std::int64_t>(plat::RealtimeMs()) + kMsFrom1601To1970);
    std::lock_guard<std::mutex> g(m_cs);
    // The offset is relearned only when it moves more than 100 ms, so jitter between the two clock
    // reads does not shift stamps. For example, stored 5000 and read 5050 keeps 5000; read 5150
    // replaces it.
    if (!m_bOffset || offset - m_llOffset > kStepMs || m_llOffset - offset > kStepMs) {
        m_llOffset = offset;
        m_bOffset = true;
    }
    return static_cast<u32>(static_cast<std::int64_t>(qwCaptureMs) + m_llOffset);
}

// Holds the stamp when the new tick is earlier. For example, last 1000 and tick 990 give -10, so
// 1000 is returned; last 0xFFFFFFF0 and tick 0x10 give +0x20, so the tick is accepted.
u32 CStreamTick::Next(u32 dwTick) {
    // Compared as a signed difference: the tick wraps after 49.7 days.
    if (m_bAny && static_cast<i32>(dwTick - m_dwLast) < 0) return m_dwLast;
    m_dwLast = dwTick;
    m_bAny = true;
    return dwTick;
}

// ---------------------------------------------------------------- player

CNexoPlayAdp::~CNexoPlayAdp() { Unload(); }

// Cleanup runs before the handle is released, and only when a library is loaded.
void CNexoPlayAdp::Unload() {
    if (!m_hDll) return;
    if (auto pfn = Entry(m_hDll, kDUDOVO_Cleanup)) pfn();
    m_hDll.reset();
}

// Unlike the capture Init, this loads again on every call and starts the library again.
BOOL32 CNexoPlayAdp::Init() {
    std::string err;
    PushLibHandle h = LoadPushLib("nexoplay", &err);
    if (!h) {
        MIDLog(MIDLOG_ERR, "[CNexoPlayAdp::Init] Open nexoplay Failed !!!!");
        MIDLog(MIDLOG_DEBUG, "[CNexoPlayAdp::Init] %s", err.c_str());
        return FALSE;
    }
    // A second load of the same file only raises its reference count; the
    // newest handle is kept and the older reference given back.
    m_hDll = std::move(h);
    MIDLog(MIDLOG_DEBUG, "[CNexoPlayAdp::Init] Open nexoPlay Ok !!");
    auto pfnLog = Entry(m_hDll, kDUDOVO_SetLogConfig);
    if (pfnLog) pfnLog(8, 3, nullptr, 5, 0);
    MIDLog(MIDLOG_DEBUG, "[CNexoPlayAdp::Init] start call  DUDOVO_Startup!!");
    // Log setup runs twice, the second time with a log directory.
    if (pfnLog) pfnLog(8, 15, "log/nexoplay", 5, 0);
    auto pfnStartup = Entry(m_hDll, kDUDOVO_Startup);
    // Unload also calls DUDOVO_Cleanup if it exists, then drops the handle, leaving the adapter
    // unloaded.
    if (!pfnStartup) {
        Unload();
        MIDLog(MIDLOG_DEBUG, "[CNexoPlayAdp::Init] Get Fun DUDOVO_Startup Failed !!");
        return FALSE;
    }
    pfnStartup();
    MIDLog(MIDLOG_DEBUG, "[CNexoPlayAdp::Init] Over !!");
    return TRUE;
}

// "[fn]Dll Not Open!!" while the library is not loaded.
bool CNexoPlayAdp::Loaded(const char* szFn) const {
    if (m_hDll) return true;
    MIDLog(MIDLOG_ERR, "[%s]Dll Not Open!!", szFn);
    return false;
}

namespace {
// Returns 0 so it can stand as the call's result when the entry is missing.
i32 MissingEntry(const char* szFn, const char* szEntry) {
    MIDLog(MIDLOG_ERR, "[%s] Get %s failed !!", szFn, szEntry);
    return 0;
}
}  // namespace

// Returns 0 when no library is loaded. The lambda supplies the result for a missing entry: logged
// for Missing::Log, silent for Missing::Quiet.
template <class Fn, class... A>
i32 CNexoPlayAdp::Call(const char* szFn, const nexort::TDllEntry<Fn>& e, Missing how, A... args) {
    if (!Loaded(szFn)) return 0;
    return nexort::ForwardEntry(
        m_hDll.get(), e, [&] { return how == Missing::Log ? MissingEntry(szFn, e.name) : 0; }, args...);
}

i32 CNexoPlayAdp::GetLastError(i32 nPort) {
    return Call("CNexoPlayAdp::GetLastError", kDUDOVO_GetLastError, Missing::Log, nPort);
}

i32 CNexoPlayAdp::GetPort(const char* szCompany, i32 bHwDecode, i32* pnPort) {
    if (!Loaded("CNexoPlayAdp::GetPort")) return 0;
    // Logs the port value passed in, or -1 when pnPort is null.
    MIDLog(MIDLOG_DEBUG, "[CNexoPlayAdp::GetPort] company:%s port:%d ", szCompany ? szCompany : "",
           pnPort ? *pnPort : -1);
    return Call("CNexoPlayAdp::GetPort", kDUDOVO_GetPort, Missing::Log, szCompany, bHwDecode, pnPort);
}

// Also called without the library: then only the missing entry is logged.
i32 CNexoPlayAdp::FreePort(i32 nPort) {
    return nexort::ForwardEntry(
        m_hDll.get(), kDUDOVO_FreePort,
        [] { return MissingEntry("CNexoPlayAdp::FreePort", kDUDOVO_FreePort.name); }, nPort);
}

// Takes a software-decode port, opens a stream with no header and a kPreviewBuf buffer, sets
// decoder mode 0 if available, and plays into hWnd. Sound is started too, but only Play's result
// is returned.
i32 CNexoPlayAdp::OpenStream(unsigned long hWnd, i32* pnPort) {
    if (!Loaded("CNexoPlayAdp::OpenStream")) return 0;
    if (!GetPort("varonix", 0, pnPort)) {
        MIDLog(MIDLOG_ERR, "Get port Err !!!!");
        return 0;
    }
    MIDLog(MIDLOG_DEBUG, "[CNexoPlayAdp::OpenStream] port:%d ", *pnPort);
    auto pfnOpen = Entry(m_hDll, kDUDOVO_OpenStream);
    if (!pfnOpen) {
        MIDLog(MIDLOG_ERR, "[%s] Get DUDOVO_OpenStream failed !!", "CNexoPlayAdp::OpenStream");
        return 0;
    }
    if (!pfnOpen(*pnPort, nullptr, 0, kPreviewBuf)) {
        // The library's error code for this port is fetched only for the log.
        MIDLog(MIDLOG_ERR, "[CNexoPlayAdp::OpenStream] failed  err:%d", GetLastError(*pnPort));
        return 0;
    }
    if (auto pfnMode = Entry(m_hDll, kDUDOVO_SetDecoderMode)) {
        MIDLog(MIDLOG_DEBUG, "call DUDOVO_SetDecoderMode !!");
        pfnMode(*pnPort, 0);
    }
    auto pfnPlay = Entry(m_hDll, kDUDOVO_Play);
    if (!pfnPlay) {
        MIDLog(MIDLOG_ERR, "[%s] Get DUDOVO_Play failed !!", "CNexoPlayAdp::OpenStream");
        return 0;
    }
    const i32 r = pfnPlay(*pnPort, hWnd);
    PlaySoundA(*pnPort);
    return r;
}

i32 CNexoPlayAdp::PlaySoundA(i32 nPort) {
    return Call("CNexoPlayAdp::PlaySoundA", kDUDOVO_PlaySound, Missing::Log, nPort);
}

// missing separates an absent entry from a failed call, so the failure log with the library's
// error code is written only for a real failure.
i32 CNexoPlayAdp::InputVideoData(i32 nPort, tagRawData* pData) {
    if (!Loaded("CNexoPlayAdp::InputVideoData")) return 0;
    bool missing = false;
    const i32 r = nexort::ForwardEntry(
        m_hDll.get(), kDUDOVO_InputVideoData,
        [&] {
            missing = true;
            return MissingEntry("CNexoPlayAdp::InputVideoData", kDUDOVO_InputVideoData.name);
        },
        nPort, pData);
    if (!r && !missing) MIDLog(MIDLOG_ERR, "[CNexoPlayAdp::InputVideoData] failed err:%d ", GetLastError(nPort));
    return r;
}

i32 CNexoPlayAdp::InputAudioData(i32 nPort, tagRawData* pData) {
    return Call("CNexoPlayAdp::InputAudioData", kDUDOVO_InputAudioData, Missing::Log, nPort, pData);
}

// The entry is looked up before a port is taken, so a missing entry uses no port. The sink and
// user pointer are stored before the open, since OnCapturedAudio reads them.
i32 CNexoPlayAdp::OpenCaptureAudio(i32* pnPort, void* pContext, TFrameSink pfnSink) {
    static const char* const kFn = "CNexoPlayAdp::OpenCaptureAudio";
    if (!Loaded(kFn)) return 0;
    auto pfnOpen = Entry(m_hDll, kDUDOVO_OpenCaptureAudio);
    if (!pfnOpen) {
        MIDLog(MIDLOG_ERR, "[%s] Get DUDOVO_OpenCaptureAudio failed !!", kFn);
        return 0;
    }
    if (!GetPort(nullptr, 0, pnPort)) {
        MIDLog(MIDLOG_ERR, "[CNexoPlayAdp::OpenCaptureAudio] GetPort faield !!");
        return 0;
    }
    m_pfnFrame = pfnSink;
    m_pUser = pContext;
    MIDLog(MIDLOG_DEBUG, "[CNexoPlayAdp::OpenCaptureAudio] open Microphone start nPort:%d!!", *pnPort);
    __tVXFrameInfo param{};
    param.m_dwKind = VXFRAME_KIND_AUDIO;
    param.m_dwFrameType = MEDIA_TYPE_AACLC;
    param.audio.m_wChannels = 1;
    param.audio.m_wBitsPerSample = 16;
    // The requested format is mono, 16-bit, 48000 Hz AAC-LC at bitrate 12800.
    param.audio.m_wSampleRate = 48000;
    param.audio.m_wBitrate = 12800;
    const i32 r = pfnOpen(*pnPort, &CNexoPlayAdp::OnCapturedAudio, &param, this);
    if (!r) {
        MIDLog(MIDLOG_ERR, "[CNexoPlayAdp::OpenCaptureAudio] Not Find Audio tErr:%d !!", GetLastError(*pnPort));
        // The port is given back, so repeated failed opens do not use up the
        // library's port table.
        FreePort(*pnPort);
    }
    // Logs the port number even when it was freed above.
    MIDLog(MIDLOG_DEBUG, "[CNexoPlayAdp::OpenCaptureAudio] open Microphone end nPort:%d!!", *pnPort);
    return r;
}

i32 CNexoPlayAdp::CloseCaptureAudio(i32 nPort) {
    if (!Loaded("CNexoPlayAdp::CloseCaptureAudio")) return 0;
    // This one names the entry without its prefix in the log.
    return nexort::ForwardEntry(
        m_hDll.get(), kDUDOVO_CloseCaptureAudio,
        [] { return MissingEntry("CNexoPlayAdp::CloseCaptureAudio", "CloseCaptureAudio"); }, nPort);
}

// Quiet: a missing entry returns 0 without a log line.
i32 CNexoPlayAdp::GetCapMute(i32 nPort, i32* pnMute) {
    return Call("CNexoPlayAdp::GetCapMute", kDUDOVO_GetAudCapMute, Missing::Quiet, nPort, pnMute);
}

i32 CNexoPlayAdp::SetCapMute(i32 nPort, i32 nMute) {
    if (!Loaded("CNexoPlayAdp::SetCapMute")) return 0;
    const auto pfn = Entry(m_hDll, kDUDOVO_SetAudCapMute);
    if (!pfn) return 0;
    MIDLog(MIDLOG_DEBUG, "[CNexoPlayAdp::SetCapMute] m_nAudioCapPort:%d bMute:%d !!", nPort, nMute);
    const i32 r = pfn(nPort, nMute);
    MIDLog(MIDLOG_DEBUG, "[CNexoPlayAdp::SetCapMute]port:%d bMute:%d  ret:%d", nPort, nMute, r);
    return r;  // the library's answer: a refused mute is not reported as done
}

i32 CNexoPlayAdp::GetAudCapVolume(i32 nPort, i32* pnVolume) {
    return Call("CNexoPlayAdp::GetAudCapVolume", kDUDOVO_GetAudCapVolume, Missing::Quiet, nPort, pnVolume);
}

i32 CNexoPlayAdp::SetAudCapVolume(i32 nPort, i32 nVolume) {
    return Call("CNexoPlayAdp::SetAudCapVolume", kDUDOVO_SetAudCapVolume, Missing::Quiet, nPort, nVolume);
}

// Copies a frame header into the library's raw-data record. H.264, MPEG-4 and H.265 go to video
// input; every other type goes to audio input. Returns 0 for a null frame.
i32 CNexoPlayAdp::InputPreviewFrame(i32 nPort, const FRAMEHDR* pFrame) {
    if (!pFrame) return 0;
    tagRawData r{};
    r.m_pbyData = pFrame->m_pData;
    r.m_dwDataLen = pFrame->m_dwDataSize;
    r.m_dwReserved = pFrame->m_dwReserved;
    r.m_dwMediaType = pFrame->m_byMediaType;
    r.m_dwFrameId = pFrame->m_dwFrameID;
    r.m_dwTimeStamp = pFrame->m_dwTimeStamp;
    // The raw timestamp receives the same 32-bit tick widened, not a separate clock.
    r.m_qwRawTimeStamp = pFrame->m_dwTimeStamp;
    r.m_dwSSRC = pFrame->m_dwSSRC;
    const u8 t = pFrame->m_byMediaType;
    if (t == MEDIA_TYPE_H264 || t == MEDIA_TYPE_MPEG4 || t == MEDIA_TYPE_H265) {
        // Frame type 0 marks a key frame and 1 any other.
        r.video.m_byFrameType = pFrame->m_bKeyFrame ? 0 : 1;
        // Rates of 5 or less become 25; for example, 3 becomes 25 and 15 stays 15.
        r.video.m_byFrameRate = pFrame->m_byFrameRate <= 5 ? 25 : pFrame->m_byFrameRate;
        r.video.m_wWidth = pFrame->m_wVideoWidth;
        r.video.m_wHeight = pFrame->m_wVideoHeight;
        return InputVideoData(nPort, &r);
    }
    u32 rate = 0, ch = 0, bits = 0;
    // When the mode byte does not resolve, the audio format fields stay 0.
    if (FormatFromAudioMode(t, pFrame->m_byAudioMode, &rate, &ch, &bits)) {
        r.audio.m_wChannels = static_cast<u16>(ch);
        r.audio.m_wSampleRate = static_cast<u16>(rate);
        r.audio.m_wBitsPerSample = static_cast<u16>(bits);
    }
    return InputAudioData(nPort, &r);
}

// Called by the playback library for each captured audio frame. It stamps frames the same way as
// VideoTick but through m_tAudioTick, so audio and video each keep their own non-decreasing
// sequence.
void CNexoPlayAdp::OnCapturedAudio(__tVXFrameInfo* pFrame, void* pUser) {
    auto* self = static_cast<CNexoPlayAdp*>(pUser);
    if (!self || !pFrame) return;
    FRAMEHDR f{};
    f.m_byMediaType = static_cast<u8>(pFrame->m_dwFrameType);
    f.m_pData = pFrame->m_pData;
    f.m_dwDataSize = pFrame->m_dwLength;
    f.m_dwFrameID = pFrame->m_dwFrameId;
    // Only the low 32 bits of the network timestamp are kept.
    f.m_dwExtra2 = static_cast<u32>(pFrame->m_qwNetTimeStamp);
    // Only these types carry their format in the mode byte; the others leave it 0.
    const u8 t = f.m_byMediaType;
    if (t == MEDIA_TYPE_AACLC || t == MEDIA_TYPE_MP3 || t == MEDIA_TYPE_OPUS)
        AudioModeFromFormat(t, pFrame->audio.m_wSampleRate, pFrame->audio.m_wChannels, &f.m_byAudioMode);
    // The frame's stamp is the capture time of its first sample.
    const u64 qwCaptureMs = pFrame->m_qwMediaTimeStamp;
    // A capture time of 0 or no CCaptureTick falls back to the current 32-bit tick.
    const u32 dwTick = self->m_pTick && qwCaptureMs ? self->m_pTick->ToTick(qwCaptureMs) : plat::TickCount32();
    f.m_dwTimeStamp = self->m_tAudioTick.Next(dwTick);
    if (self->m_pfnFrame) self->m_pfnFrame(&f, self->m_pUser);
}
