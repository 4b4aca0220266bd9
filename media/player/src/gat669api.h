#pragma once
// The GA/T 669 decoder function set as nexoplay calls it in a vendor's
// decoder library, and the three entry points of the overlay hook library
// (nexogathook) that draw OSDs into the vendor's window. The vendor library
// and the hook are built apart; these types are the contract with both.
#include <cstddef>
#include <cstdint>

#include "vxencode/vxencdef.h"

struct TVXVPRect;

// What the vendor's decode callback says of one decoded block: six int32.
// Video (type 1 ARGB32, 2 YV12, 3 I420): key-frame flag, frame rate, width,
// height, time stamp. Audio (type 0 PCM): sample rate, bit width, channels.
struct TGat669FrameInfo {
    std::int32_t nType;
    std::int32_t anValue[5];
};
static_assert(sizeof(TGat669FrameInfo) == 24);
static_assert(offsetof(TGat669FrameInfo, anValue) == 4);

enum : std::int32_t { GAT669_FRAME_PCM = 0, GAT669_FRAME_ARGB = 1, GAT669_FRAME_YV12 = 2, GAT669_FRAME_I420 = 3 };

// Windows are X11 window ids.
using GAT669_HWND = unsigned long;

extern "C" {
using PFN_GAT669_DecCallBack = void (*)(int nPort, char* pBuf, int nSize, TGat669FrameInfo* pInfo, void* pUser);

using PFN_GAT669_Init = int (*)();
using PFN_GAT669_Clear = int (*)();
using PFN_GAT669_OpenStream = int (*)(int nPort, void* pHead, unsigned dwHeadLen, unsigned dwBufSize);
using PFN_GAT669_Play = int (*)(int nPort, GAT669_HWND hWnd);
using PFN_GAT669_ChangePlayWnd = int (*)(int nPort, GAT669_HWND hWnd);
using PFN_GAT669_InputVideoData = int (*)(int nPort, unsigned char* pData, unsigned dwLen);
using PFN_GAT669_InputAudioData = int (*)(int nPort, unsigned char* pData, unsigned dwLen);
using PFN_GAT669_CloseStream = int (*)(int nPort);
using PFN_GAT669_SetDecCallBack = int (*)(int nPort, PFN_GAT669_DecCallBack pfn, void* pUser);
using PFN_GAT669_GetSdkVersion = unsigned (*)();
// The last error's code; its text into szText (at most nSize characters and a NUL).
using PFN_GAT669_GetLastError = int (*)(char* szText, int nSize);
using PFN_GAT669_StartDataRecord = int (*)(int nPort, const char* szFile);
using PFN_GAT669_StopDataRecord = int (*)(int nPort);
using PFN_GAT669_OpenFile = int (*)(int nPort, const char* szFile);
using PFN_GAT669_CloseFile = int (*)(int nPort);
using PFN_GAT669_Pause = int (*)(int nPort, int bPause);
using PFN_GAT669_ReplaySpeed = int (*)(int nPort, int nSpeed);
using PFN_GAT669_OneByOneBegin = int (*)(int nPort);
using PFN_GAT669_OneByOneEnd = int (*)(int nPort);
using PFN_GAT669_OneByOne = int (*)(int nPort);
// Seconds.
using PFN_GAT669_GetRecordTime = unsigned (*)(int nPort);
using PFN_GAT669_SetReplayPos = int (*)(int nPort, unsigned dwSeconds);
using PFN_GAT669_GetReplayPos = unsigned (*)(int nPort);
using PFN_GAT669_Stop = int (*)(int nPort);
using PFN_GAT669_SnapShot = int (*)(int nPort, const char* szFile, int nType);
using PFN_GAT669_SetAudioMute = int (*)(int nPort, int bMute);
using PFN_GAT669_SetAudioVolume = int (*)(int nPort, int nVolume);
using PFN_GAT669_SetStreamOpenMode = int (*)(int nPort, int nMode);
using PFN_GAT669_ReSetBuffer = int (*)(int nPort);
using PFN_GAT669_SetZoomWnd = int (*)(int nPort, GAT669_HWND hWnd, TVXVPRect* pSrc, int nRegion, int bEnable);
using PFN_GAT669_GetBuffValue = int (*)(int nPort, int nKind);

// Overlay hook: 0 success, else an error code.
using PFN_HAPI_SetOsdParam = int (*)(int nPort, GAT669_HWND hWnd, TVXOsdBmpParam* pParam, int bShow);
using PFN_HAPI_SetOsdParamEx = int (*)(int nPort, GAT669_HWND hWnd, VX_OSD_MODECONFIG* pCfg);
using PFN_HAPI_GetOsdParam = int (*)(int nPort, const char* szPath, GAT669_HWND* phWnd, int* pnEnabled,
                                     int* pnFlags);
}
