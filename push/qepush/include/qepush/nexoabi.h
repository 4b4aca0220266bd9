/*
 * Declares, as C function-pointer types, the entry points of the capture and playback libraries.
 * Callers look these entry points up by name in a library loaded at run time and call them through
 * checked types. Most capture entry points take the channel as their first argument. Playback
 * calls made after DUDOVO_GetPort take the port it returned.
 */
#pragma once
// The entry points by which qepush reaches its two media libraries,
// nexovideocap (CaptureVXV_*) and nexoplay (DUDOVO_*). The records they
// exchange are the media libraries' own, from vxmedia/vxmediarec.h.
#include "vxmedia/vxmediarec.h"
#include "zep/zeptypes.h"

// ---- nexovideocap ----
constexpr u32 VXCAP_CHANNEL_NUM = 6;     // channels and cameras 0..5
// Largest OSD image, in bytes, that the capture adapter accepts. A larger file is refused before
// it is read.
constexpr i32 VXCAP_OSD_IMAGE_MAX = 8294500;  // the capture library's OSD image buffer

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
using PFN_CaptureVXV_SetEncodeCallbackExt = i32 (*)(u32 dwChannel, TVXEncodeCB pfn, void* pContext);
using PFN_CaptureVXV_RegisterEncoderObserverExt = i32 (*)(u32 dwChannel, TVXEncodeObserver pfn);
using PFN_CaptureVXV_StartCodecExt = i32 (*)(u32 dwChannel, VideoCodecInfo* pInfo);
using PFN_CaptureVXV_StopCodecExt = i32 (*)(u32 dwChannel, VideoCodecInfo* pInfo);
using PFN_CaptureVXV_OsdCreateRegionExt = i32 (*)(u32 dwChannel, i32 nKind, const char* szPath, const void* pImage,
                                                  i32 nSize, i32 x, i32 y);
using PFN_CaptureVXV_OsdDestroyRegionExt = i32 (*)(u32 dwChannel, i32 nIndex);
}

// ---- nexoplay ----
constexpr i32 DUDOVO_PORT_NUM = 256;

using TDudovoAudioCB = void (*)(__tVXFrameInfo* pFrame, void* pUser);

extern "C" {
using PFN_DUDOVO_Startup = i32 (*)();
using PFN_DUDOVO_Cleanup = void (*)();
using PFN_DUDOVO_SetLogConfig = i32 (*)(i32 nFlags, i32 nLevelMask, const char* szDir, i32 nMaxFiles, i32 nUnused);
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
