#pragma once
// nexovideocap: six capture channels (0..5) that grab the desktop (or, later,
// a camera) and hand every picture through the channel's OSD port into its
// encoder ports. The host receives encoded frames only, through the encode
// callback. Every export answers 1 for success and 0 for failure unless noted.
// Its records and callback types (TVXCameraParam, TVXCaptureDevInfo,
// TVXDesktopParam, VideoCodecInfo, TVEEncFrame) are in vxmedia/vxmediarec.h,
// which its host includes as well.
#include "vxmedia/vxmediarec.h"

constexpr int VXCAP_CHANNELS = 6;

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
