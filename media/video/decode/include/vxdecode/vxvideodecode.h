#pragma once
// The video decoder module as the player front uses it: module life, the
// 256 decoder ports, the callbacks it installs and the stream look-up.
// These calls are internal to the library that links the module; its only
// exports are the debug commands vdhelp and vdsurface.
#include "vxdecode/vxbasecodec.h"

class CVDStream;

enum : u32 { VXVD_MAX_PORT = 256 };
enum : u32 { VXVD_VERSION = 0x01020000 };

// The run-time event the decoder sends: seven u32.
struct TVxRunTimeInfo {
    u32 dwMode;       // event type: 2 decode, 11 reverse play
    u32 dwSubKind;    // 1 feeding failed, 0 codec error
    u32 dwFrameId;
    u32 dwTimeStamp;  // the compressed frame's 32-bit time stamp, or 0
    u32 dwErrCode;
    u32 dwReserved[2];
};
static_assert(sizeof(TVxRunTimeInfo) == 28);

// The player front's three callbacks. The user decode callback sees every
// picture before the display callback; both get (-1, no picture) at the end
// of a stream, the display callback also (-2, no picture) before a codec
// switch between hardware and software.
using PFN_VD_UserDecCallBack = int (*)(int nPort, __tVXFrameInfo* pFrame, u32 dwZero, void* pUser, u32 dwZero2);
using PFN_VD_RunTimeInfoCallBack = int (*)(int nPort, TVxRunTimeInfo* pInfo, void* pUser);
using PFN_VD_AllocateMMCallBack = void* (*)(void* pUser, u32 dwSize);

// Registers the player front's callbacks; the setters below install them
// per port with a user value. Made once at the front's start-up.
void VXVD_SetFrontCallbacks(PFN_VD_DisplayCallBack pfnDisplay, PFN_VD_UserDecCallBack pfnUserFwd,
                            PFN_VD_RunTimeInfoCallBack pfnRunTime);

// Module life.
int VXVD_Startup();
int VXVD_Cleanup();
int VXVD_GetVersionEx(u32* pdwLength, char* szText);
// 0 with the port, 32 all streams busy, 6 no memory, or the stream's Create code.
int VXVD_Create(int* pnPort, int nDecodeType);

// How long a host call waits for the decode thread to reach a status
// (60000 ms unless changed); tests shorten it.
void VXVD_SetStatusWaitLimit(u32 dwMs);
u32 VXVD_StatusWaitLimit();

// The module lock for the hardware back ends' device and session start and
// close: NULL outside Startup..Cleanup. The Direct3D 9Ex entry point found
// at start-up (NULL on Linux).
CNexoLock* VXVD_ModuleLock();
void* VXVD_Direct3DCreate9Ex();

// The stream of a port for the operations the front reaches through the
// table itself (Open, Delete, SetDecodeState, ...): 0, or 1025 for a port
// above 255 or an empty entry.
int VXVD_GetStream(int nPort, CVDStream** ppStream);

// Per-port operations: 1025 for a bad port or an empty entry.
int VXVD_InputAFrame(int nPort, tagRawData* pFrame);
int VXVD_StartVideoDec(int nPort);
int VXVD_StopVideoDec(int nPort);
int VXVD_PauseVideoDec(int nPort);
int VXVD_ResumeVideoDec(int nPort);
int VXVD_Close(int nPort);
int VXVD_ResetBuffer(int nPort, int nType);
// The picture last shown, copied into pFrame's buffer: the caller sets
// m_pData to its buffer and m_dwLength to that buffer's size. 0; 2 outside
// STARTED, pausing and PAUSED; 1106 without a codec; 1 when the picture does
// not fit (nothing written); 1103 no picture yet.
int VXVD_GetCurrentFrame(int nPort, __tVXFrameInfo* pFrame);
int VXVD_GetBufFrameNum(int nPort);
int VXVD_SetPlaySpeed(int nPort, int nSpeedIndex);         // index 0..8, else 1
int VXVD_SetDecodeFrameType(int nPort, int nType);         // 0..2, else 1
int VXVD_SetDecoderMode(int nPort, int nMode);             // 0..4, else 1
int VXVD_SetOutputMode(int nPort, int nMode, void* hWnd);
int VXVD_SetRtpNtpDiff(int nPort, u64 qwDiff, int bVideo);
int VXVD_SetModuRegion(int nPort);
int VXVD_GetDecoderStatis(int nPort, TVxvDecStatisEx* pStatis);

// Setters: 2 outside their statuses.
int VXVD_SetDecodeType(int nPort, int nType);                 // CREATED, OPENED
int VXVD_SetRenderMode(int nPort, int nMode);                 // CREATED, OPENED, STARTED
int VXVD_GetDecodeFrameType(int nPort, int* pnType);          // any
int VXVD_SetPDecCallBack(int nPort, void* pUser);             // CREATED, OPENED
int VXVD_SetDecCallBack(int nPort, void* pUser);              // CREATED, OPENED
int VXVD_SetAllocateMMCallback(int nPort, PFN_VD_AllocateMMCallBack pfn, void* pUser);  // CREATED, OPENED
int VXVD_SetRunTimeInfoCallBack(int nPort, void* pUser);      // CREATED, OPENED
int VXVD_SetTSSampleRate(int nPort, u32 dwRate);              // any

// Debug commands of the telnet shell.
ZEP_API void vdhelp();
ZEP_API void vdsurface(ZepParam nPort);
// 1: a Media SDK bitstream that overflows without progress is first written
// to "[port]savebs<ms>" in the current folder. Returns the value.
ZEP_API int nexosavebs(ZepParam nValue);
