#pragma once
// The records and entry points by which qepush reaches its two media
// libraries, nexovideocap (CaptureVXV_*) and nexoplay (DUDOVO_*). Both sides
// include this header. On 64-bit the pointers widen; the field order stays and
// the offsets written here are ours.
#include <cstdint>

#include "zep/zeptypes.h"

// ---- nexovideocap ----
constexpr u32 VXCAP_CHANNEL_NUM = 6;     // channels and cameras 0..5
constexpr u32 VXCAP_CAMERA_FORMATS = 100;
constexpr i32 VXCAP_OSD_IMAGE_MAX = 8294500;  // the capture library's OSD image buffer

struct TVXCameraParam {  // 24 bytes
    i32 m_nWidth;        // 0
    i32 m_nHeight;       // 4
    i32 m_nFrameRate;    // 8
    i32 m_nDelay;        // 12
    i32 m_bInterlace;    // 16
    i32 m_nCapType;      // 20  0 I420/Y211, 1 YUY2/DV, 2 MJPEG, 4 RGB24, 5 ARGB
};
static_assert(sizeof(TVXCameraParam) == 24);

struct TVXCaptureDevInfo {
    i32 m_nIndex;                                   // 0
    char* m_pszName;                                // 8   caller's buffer, no terminator added
    char* m_pszPath;                                // 16  caller's buffer, no terminator added
    TVXCameraParam m_atParam[VXCAP_CAMERA_FORMATS]; // 24
};

struct TVXRect {  // 16 bytes
    i32 x, y, w, h;
};

struct TVXDesktopParam {
    TVXRect* m_ptSrcRect;   // 0   absent: the whole virtual screen
    TVXRect* m_ptDeskRect;  // 8   absent: the virtual screen
    i32 m_nMode;            // 16  4 or 5
    i32 m_nFrameRate;       // 20  1..60
    i32 m_bMouse;           // 24
};

struct VideoCodecInfo {  // 64 bytes, i32 fields
    i32 m_nStream;       // 0
    i32 m_nCodec;        // 4   2 = H.264
    i32 m_nUnused8;      // 8
    i32 m_nFrameRate;    // 12
    i32 m_nUnused16;     // 16
    i32 m_nBitrate;      // 20  kbit/s
    i32 m_nWidth;        // 24
    i32 m_nHeight;       // 28
    i32 m_nQP;           // 32
    i32 m_nKeyInterval;  // 36  frames
    i32 m_nProfile;      // 40  66 baseline, 77 main
    i32 m_nLevel;        // 44
    i32 m_nFlags;        // 48  bit 7: single slice
    i32 m_anZero[3];     // 52
};
static_assert(sizeof(VideoCodecInfo) == 64);

enum : u32 { VE_FRAME_B = 0, VE_FRAME_KEY = 3, VE_FRAME_P = 4 };

struct TVEEncFrame {
    u32 m_dwPort;         // 0
    u32 m_dwFrameKind;    // 4   VE_FRAME_*
    u32 m_dwCodec;        // 8   2 H.264, 3 H.265
    u16 m_wWidth;         // 12
    u16 m_wHeight;        // 14
    u8 m_abyReserved[8];  // 16
    u64 m_qwTimeStamp;    // 24  90 kHz
    u64 m_qwCaptureMs;    // 32
    u8* m_pData;          // 40  valid during the callback only
    u32 m_dwCapacity;     // 48
    u32 m_dwBytes;        // 52
};

using TVEEncFrameCB = void (*)(TVEEncFrame* pFrame, void* pDigest, void* pContext);
using TVEObserver = void (*)(void* pStats, void* pContext);

extern "C" {
using PFN_CaptureVXV_Startup = i32 (*)();
using PFN_CaptureVXV_Cleanup = i32 (*)();
using PFN_CaptureVXV_SetLogConfig = i32 (*)(i32 nFlags, i32 nLevelMask, const char* szDir, i32 nFiles, i32 nUnused);
using PFN_CaptureVXV_GetNumberOfCaptureDevices = i32 (*)();
using PFN_CaptureVXV_GetCaptureInfo = i32 (*)(u32 dwCamera, TVXCaptureDevInfo* pInfo);
using PFN_CaptureVXV_SetCameraView = i32 (*)(u32 dwChannel, unsigned long hWnd);
using PFN_CaptureVXV_StartCapture = i32 (*)(u32 dwChannel, const TVXCameraParam* pParam);
using PFN_CaptureVXV_StopCapture = i32 (*)(u32 dwChannel);
using PFN_CaptureVXV_StartDesktop = i32 (*)(u32 dwChannel, const TVXDesktopParam* pIn, TVXDesktopParam* pOut);
using PFN_CaptureVXV_StopDesktop = i32 (*)(u32 dwChannel);
using PFN_CaptureVXV_InitCodecExt = i32 (*)(u32 dwChannel, VideoCodecInfo* pInfo);
using PFN_CaptureVXV_EnableHwAcceleration = i32 (*)(u32 dwChannel, i32 nStream, i32 nHwUse);
using PFN_CaptureVXV_SetEncodeCallbackExt = i32 (*)(u32 dwChannel, TVEEncFrameCB pfn, void* pContext);
using PFN_CaptureVXV_RegisterEncoderObserverExt = i32 (*)(u32 dwChannel, TVEObserver pfn);
using PFN_CaptureVXV_StartCodecExt = i32 (*)(u32 dwChannel, VideoCodecInfo* pInfo);
using PFN_CaptureVXV_StopCodecExt = i32 (*)(u32 dwChannel, VideoCodecInfo* pInfo);
using PFN_CaptureVXV_OsdCreateRegionExt = i32 (*)(u32 dwChannel, i32 nKind, const char* szPath, const void* pImage,
                                                  i32 nSize, i32 x, i32 y);
using PFN_CaptureVXV_OsdDestroyRegionExt = i32 (*)(u32 dwChannel, i32 nIndex);
}

// ---- nexoplay ----
constexpr i32 DUDOVO_PORT_NUM = 256;

// One raw or decoded frame, or the capture parameters of OpenCaptureAudio.
struct __tVXFrameInfo {  // 64 bytes
    u8* m_pData;            // 0
    u32 m_dwLength;         // 8
    u32 m_dwKind;           // 12  0 picture, 1 audio PCM or capture parameters, 2 surface
    u32 m_dwField12;        // 16
    u32 m_dwFrameId;        // 20
    u64 m_qwTimeStamp;      // 24
    u32 m_adwUnused[2];     // 32
    u32 m_dwType;           // 40  frame or media type (read as one byte)
    union {                 // 44
        struct { u16 m_wFrameRate, m_wWidth, m_wHeight; } v;
        struct { u16 m_wChannels, m_wBitsPerSample, m_wSampleRate; } a;
    };
    u16 m_awUnused[3];      // 50
    u16 m_wEncBitrate;      // 56  capture parameter record only
    u16 m_awTail[3];        // 58
};
static_assert(sizeof(__tVXFrameInfo) == 64);

// One compressed frame given to a player port.
struct tagRawData {
    u8* m_pData;            // 0
    u32 m_dwReserved;       // 8
    u32 m_dwMediaType;      // 12
    u32 m_dwLength;         // 16
    u32 m_dwFrameId;        // 20
    u32 m_dwTimeStamp;      // 24
    u32 m_dwSSRC;           // 28
    u32 m_dwUnused;         // 32
    u64 m_qwRawTimeStamp;   // 40
    union {                 // 48
        struct { u8 m_byFrameType, m_byFrameRate; u16 m_wWidth, m_wHeight; u8 m_abyPad[10]; } v;
        struct { u16 m_wChannels, m_wSampleRate, m_wBitsPerSample; u8 m_abyPad[10]; } a;
    };
};
static_assert(sizeof(tagRawData) == 64);

using TDudovoAudioCB = void (*)(__tVXFrameInfo* pFrame, void* pUser);

extern "C" {
using PFN_DUDOVO_Startup = i32 (*)();
using PFN_DUDOVO_Cleanup = i32 (*)();
using PFN_DUDOVO_SetLogConfig = i32 (*)(i32 nFlags, i32 nLevelMask, const char* szDir, i32 nUnused, i32 nFiles);
using PFN_DUDOVO_GetPort = i32 (*)(const char* szCompany, i32 bHwDecode, i32* pnPort);
using PFN_DUDOVO_FreePort = i32 (*)(i32 nPort);
using PFN_DUDOVO_GetLastError = i32 (*)(i32 nPort);
using PFN_DUDOVO_OpenStream = i32 (*)(i32 nPort, const void* pHead, u32 dwHeadLen, u32 dwBufSize);
using PFN_DUDOVO_SetDecoderMode = i32 (*)(i32 nPort, i32 nMode);
using PFN_DUDOVO_Play = i32 (*)(i32 nPort, unsigned long hWnd);
using PFN_DUDOVO_PlaySound = i32 (*)(i32 nPort);
using PFN_DUDOVO_InputVideoData = i32 (*)(i32 nPort, tagRawData* pData);
using PFN_DUDOVO_InputAudioData = i32 (*)(i32 nPort, tagRawData* pData);
using PFN_DUDOVO_OpenCaptureAudio = i32 (*)(i32 nPort, TDudovoAudioCB pfn, const __tVXFrameInfo* pParam, void* pUser);
using PFN_DUDOVO_CloseCaptureAudio = i32 (*)(i32 nPort);
using PFN_DUDOVO_GetAudCapMute = i32 (*)(i32 nPort, i32* pnMute);
using PFN_DUDOVO_SetAudCapMute = i32 (*)(i32 nPort, i32 nMute);
using PFN_DUDOVO_GetAudCapVolume = i32 (*)(i32 nPort, i32* pnVolume);
using PFN_DUDOVO_SetAudCapVolume = i32 (*)(i32 nPort, i32 nVolume);
}
