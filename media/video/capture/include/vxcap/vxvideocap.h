#pragma once
// nexovideocap: six capture channels (0..5) that grab the desktop (or, later,
// a camera) and hand every picture through the channel's OSD port into its
// encoder ports. The host receives encoded frames only, through the encode
// callback. Every export answers 1 for success and 0 for failure unless noted.
// In-process records: field order as designed; pointers widen on x86-64 and
// the offsets written here are ours (qepush/nexoabi.h states the same ones).
#include <cstddef>

#include "zep/zeptypes.h"

constexpr int VXCAP_CHANNELS = 6;

struct TVXCameraParam {  // 24 bytes
    i32 m_nWidth;        // 0
    i32 m_nHeight;       // 4
    i32 m_nFrameRate;    // 8
    i32 m_nDelay;        // 12: carried, never used
    i32 m_bInterlace;    // 16
    i32 m_nCapType;      // 20: 0 I420/Y211, 1 YUY2/DV, 2 MJPEG, 4 RGB24, 5 RGB32
};
static_assert(sizeof(TVXCameraParam) == 24);

struct TVXCaptureDevInfo {
    i32 m_nIndex;                        // 0
    char* m_pszName;                     // 8: the caller's 1024-byte buffer
    char* m_pszPath;                     // 16: the caller's 1024-byte buffer
    TVXCameraParam m_atParam[100];       // 24
    u8 m_abyReserved[800];               // 2424
};
static_assert(offsetof(TVXCaptureDevInfo, m_atParam) == 24);

// A rectangle in virtual-screen pixels.
struct TVXRect {  // 16 bytes
    i32 x, y, w, h;
};

// Input and output of CaptureVXV_StartDesktop.
struct TVXDesktopParam {
    TVXRect* m_ptSrcRect;   // 0: NULL = the whole virtual screen
    TVXRect* m_ptDeskRect;  // 8: NULL = the virtual screen
    i32 m_nMode;            // 16: 5 (screen grab); 2 answers "not supported"
    i32 m_nFrameRate;       // 20: 1..60
    i32 m_bMouse;           // 24: 1 draws the cursor
};
static_assert(offsetof(TVXDesktopParam, m_nMode) == 16 && sizeof(TVXDesktopParam) == 32);

// Settings of one encoded stream of a channel (64 bytes, i32 fields).
struct VideoCodecInfo {
    i32 m_nStream;       // 0: 0 or 1
    i32 m_nCodec;        // 4: 2 H.264; any other value becomes 3 (H.265) at start
    i32 m_nUnused8;      // 8
    i32 m_nFrameRate;    // 12
    i32 m_nUnused16;     // 16
    i32 m_nBitrate;      // 20: kbit/s
    i32 m_nWidth;        // 24
    i32 m_nHeight;       // 28
    i32 m_nQP;           // 32
    i32 m_nKeyInterval;  // 36: frames
    i32 m_nProfile;      // 40
    i32 m_nLevel;        // 44
    i32 m_nFlags;        // 48: B-frame flags, passed on
    i32 m_anZero[3];     // 52
};
static_assert(sizeof(VideoCodecInfo) == 64);

// The encoder ports' callback types: encoded frames (with their digest
// while MD5 marking is on, else NULL) and frame-rate/bitrate statistics.
struct TVEEncFrame;
struct TVEMD5Info;
using TVXEncodeCB = void (*)(TVEEncFrame* pFrame, TVEMD5Info* pDigest, void* pContext);
using TVXEncodeObserver = void (*)(u32 dwPort, u32 dwFps, u32 dwKbps);

#define VXCAP_API extern "C" __attribute__((visibility("default")))

VXCAP_API int CaptureVXV_Startup();
VXCAP_API int CaptureVXV_Cleanup();
VXCAP_API int CaptureVXV_GetVersion();
VXCAP_API int CaptureVXV_SetLogConfig(int nFlags, int nLevelMask, const char* szDir, int nMaxFiles);
VXCAP_API int CaptureVXV_GetNumberOfCaptureDevices();
VXCAP_API int CaptureVXV_GetCaptureInfo(int nChannel, TVXCaptureDevInfo* pInfo);
VXCAP_API int CaptureVXV_SetCameraView(int nChannel, unsigned long hWnd);
VXCAP_API int CaptureVXV_SetCameraOrientation(int nChannel, int nOrientation);
VXCAP_API int CaptureVXV_StartCapture(int nChannel, const TVXCameraParam* pParam);
VXCAP_API int CaptureVXV_StopCapture(int nChannel);
VXCAP_API int CaptureVXV_StartDesktop(int nChannel, const TVXDesktopParam* pIn, TVXDesktopParam* pOut);
VXCAP_API int CaptureVXV_StopDesktop(int nChannel);
VXCAP_API int CaptureVXV_SetCaptureParameter(int nChannel);
VXCAP_API int CaptureVXV_GetCaptureParameter(int nChannel);
// Path of the written file, valid until this thread's next call; NULL on failure.
// Kind 0 or 6 writes "<n>.bmp", 1..5 "<n>.jpg".
VXCAP_API const char* CaptureVXV_TakePictureExt(int nChannel, const char* szDir, int nWidth, int nHeight, int nKind,
                                                int nUnused1, int nUnused2);
VXCAP_API int CaptureVXV_InitCodecExt(int nChannel, VideoCodecInfo* pInfo);
VXCAP_API int CaptureVXV_StartCodecExt(int nChannel, VideoCodecInfo* pInfo);
VXCAP_API int CaptureVXV_StopCodecExt(int nChannel, VideoCodecInfo* pInfo);
VXCAP_API int CaptureVXV_ForceKeyFrameExt(int nChannel, VideoCodecInfo* pInfo);
VXCAP_API int CaptureVXV_SetEncodeCallbackExt(int nChannel, TVXEncodeCB pfn, void* pContext);
VXCAP_API int CaptureVXV_RegisterEncoderObserverExt(int nChannel, TVXEncodeObserver pfn);
VXCAP_API int CaptureVXV_SetCodecParameters(VideoCodecInfo* pInfo);
VXCAP_API int CaptureVXV_SetCodecParametersExt(int nChannel, VideoCodecInfo* pInfo);
VXCAP_API int CaptureVXV_EnableMD5Ext(int nChannel, int bEnable, VideoCodecInfo* pInfo);
// Region index 0..9, or a negative or positive code (not turned into 1/0); 0 for a bad channel.
VXCAP_API int CaptureVXV_OsdCreateRegionExt(int nChannel, int bFromFile, const char* szPath, const void* pData,
                                            int nLength, int x, int y);
VXCAP_API int CaptureVXV_OsdUpdateRegionExt(int nChannel, int nIndex, int bFromFile, const char* szPath,
                                            const void* pData, int nLength, int x, int y);
VXCAP_API int CaptureVXV_OsdDestroyRegionExt(int nChannel, int nIndex);
VXCAP_API int CaptureVXV_EnableHwAcceleration(int nChannel, int nStream, int nHwFlag);
// Exported under its C++ (type-decorated) name.
__attribute__((visibility("default"))) int CaptureVXV_GetCodecInfo(int nChannel, VideoCodecInfo* pInfo);
