#pragma once
// Video encoder ports: 72 numbered ports that take raw pictures, overlay an
// optional text OSD and encode H.264 or H.265 on their own thread, handing
// every encoded frame to the host's callback. Every export answers 0 for
// success or an error number.
#include "vxencode/vxencdef.h"

constexpr u32 VXVE_MAX_PORT = 72;
constexpr int VXVE_VERSION = 0x00010000;

// Port states.
enum : i32 {
    VE_STATE_CLOSED = 0,
    VE_STATE_CREATING = 1,
    VE_STATE_CREATED = 2,
    VE_STATE_STARTING = 3,
    VE_STATE_START = 4,
    VE_STATE_STOPPING = 5,
    VE_STATE_CLOSING = 6,
    VE_STATE_EXIT = 7,
    VE_STATE_EXITED = 8,
    VE_STATE_RESETTING = 9,
};

// Error numbers of the module.
enum : int {
    VE_ERR_PARAM = 1,            // bad parameter block, unsupported frame type
    VE_ERR_STATE = 2,            // call not allowed in the port's state
    VE_ERR_ENCODE = 4,           // the codec failed on a picture
    VE_ERR_NO_MEMORY = 6,
    VE_ERR_OSD = 8,              // OSD region could not be made or blended
    VE_ERR_QUEUE_FULL = 11,      // also: font path too long
    VE_ERR_NO_PORT = 32,         // port number above 71, or no port free
    VE_ERR_NULL_PORT = 37,       // no port object in that slot
    VE_ERR_NULL = 36,
    VE_ERR_NO_DATA = 40,
    VE_ERR_DLL_NOT_LOADED = 44,
    VE_ERR_PROFILE = 47,
    VE_ERR_HW_UNSUPPORTED = 50,  // the hardware encoder cannot take this picture
    VE_ERR_ENTRY_MISSING = 63,
    VE_ERR_OSD_EMPTY = 64,       // the OSD text rendered empty
    VE_ERR_CODEC_OPEN = 1029,
    VE_ERR_CODEC_CLOSE = 1030,
    VE_ERR_TIMEOUT = 1031,
    VE_ERR_TYPE = 1051,          // unsupported conversion pair or media type
    VE_ERR_NO_HW = 1106,         // no Intel adapter, or the hardware encoder cannot be made
    VE_ERR_NO_SOFT = 1107,
};

// Called on the port's thread with each encoded frame (valid during the
// call only) and, while the digest is on, its digest (else NULL).
using PFN_VXVE_EncodeCallback = void (*)(TVEEncFrame* pFrame, TVEMD5Info* pMD5, void* pContext);
// Called on the port's thread with the measured frames per second and kbit/s.
using PFN_VXVE_EncodeObserver = void (*)(u32 dwPort, u32 dwFps, u32 dwKbps);
// Called on the port's thread when a picture fails to encode or to take its OSD.
using PFN_VXVE_RunTimeInfoCallback = void (*)(u32 dwPort, TVERunTimeInfo* pInfo, void* pContext);

NEXO_API int VXVE_Startup();
NEXO_API int VXVE_GetVersion();
NEXO_API int VXVE_Create(u32* pdwPort);
NEXO_API int VXVE_InputVideoData(u32 dwPort, TVERawFrame* pFrame);
NEXO_API int VXVE_SetEncodeCallback(u32 dwPort, PFN_VXVE_EncodeCallback pfnCallback, void* pContext);
NEXO_API int VXVE_SetEncodeObserver(u32 dwPort, PFN_VXVE_EncodeObserver pfnObserver);
NEXO_API int VXVE_StartEncode(u32 dwPort, TVEEncParam* pParam);
NEXO_API int VXVE_StopEncode(u32 dwPort);
// Snapshot of one picture without a port; kind 0 32-bit BMP, 6 24-bit BMP, 1 JPEG.
NEXO_API int VXVE_EncodeJpeg(TVERawFrame* pFrame, int nWidth, int nHeight, int nKind, const char* szPath);
NEXO_API int VXVE_EnableMD5(u32 dwPort, int bEnable);
NEXO_API int VXVE_ForceKeyFrame(u32 dwPort);
NEXO_API int VXVE_SetEncParam(u32 dwPort, TVEEncParam tParam);
NEXO_API int VXVE_ResetDevice(u32 dwPort);
NEXO_API int VXVE_Close(u32 dwPort);
NEXO_API int VXVE_Cleanup();
NEXO_API int VXVE_EnableHwAcceleration(u32 dwPort, int nMode);
NEXO_API int VXVE_SetOsdParamEx(u32 dwPort, VX_OSD_MODECONFIG* pConfig);
NEXO_API int VXVE_SetRunTimeInfoCallBack(u32 dwPort, PFN_VXVE_RunTimeInfoCallback pfnCallback, void* pContext);
// path NULL stops; -1 when a file cannot be opened.
NEXO_API int VXVE_SaveYuv(u32 dwPort, const char* szPath, int nCount);
NEXO_API int VXVE_SaveBit(u32 dwPort, const char* szPath);

// Debug commands of the telnet shell.
ZEP_API void nexovehelp();
ZEP_API void nexovestop(ZepParam dwPort, ZepParam bStop);
ZEP_API void nexovesavebit(ZepParam dwPort, ZepParam szPath);
ZEP_API void nexovesaveyuv(ZepParam dwPort, ZepParam szPath, ZepParam nNum);
ZEP_API void nexovesnap(ZepParam szFileName, ZepParam dwMediaType, ZepParam dwWidth, ZepParam dwHeight);
ZEP_API void nexovekey(ZepParam dwPort);
