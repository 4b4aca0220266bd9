#pragma once
// Audio decoder ports: 256 ports that each decode compressed audio frames
// into PCM through the outside audio codec library and hand every PCM frame
// to the port's callback, either inside the caller's input call (mode 0) or
// on a thread of the port's own (mode 1).
#include "nexort/loopbuf.h"
#include "vxmedia/vxmediarec.h"

// Results: 0 or one of these.
enum : int {
    VXAD_ERR_NOT_ENABLED = 2,     // input before VXAD_OpenAudio
    VXAD_ERR_EMPTY_PORT = 8,      // no port at that index
    VXAD_ERR_NULL = 36,           // NULL argument, or no callback at decode time
    VXAD_ERR_LENGTH = 1034,       // payload length 0, above 2048, or not past its start offset
    VXAD_ERR_NO_CALLBACK = 3001,  // input before a callback is set
    VXAD_ERR_FORMAT = 3002,       // media type, channels, rate or bits no codec takes; AAC rate without index
    VXAD_ERR_PORT = 3003,         // index above 255, or no free port
    VXAD_ERR_MEMORY = 3004,
    VXAD_ERR_THREAD = 3005,
    VXAD_ERR_OPEN = 3006,         // codec or mixer did not open; no codec at decode time
    VXAD_ERR_CLOSE = 3007,        // close failed, or nothing to close
    VXAD_ERR_DECODE = 3008,       // the codec failed on a frame (the frame is lost)
    VXAD_ERR_QUEUE_FULL = 3009,
    VXAD_ERR_QUEUE_EMPTY = 3010,
    VXAD_ERR_NOT_STARTED = 3012,
    VXAD_ERR_STARTED = 3013,
};

constexpr int VXAD_MAX_PORT = 256;
constexpr u32 VXAD_MAX_FRAME = 2048;  // bytes of one compressed frame

// Called with each PCM frame; the frame and its bytes are valid only during
// the call. Mode 0: on the caller's thread under the port lock; mode 1: on
// the port's thread. Never call back into the same port from it.
using PFN_VXAD_AudioCallBack = void (*)(int nPort, const __tVXFrameInfo* pFrame, void* pUser);

// mode 1: a thread per port; any other value: decode in the caller's call.
NEXO_API int VXAD_Startup(int nMode);
NEXO_API int VXAD_Cleanup();
NEXO_API int VXAD_Create(int* pnPort);
NEXO_API int VXAD_Delete(int nPort);
NEXO_API int VXAD_OpenAudio(int nPort);
NEXO_API int VXAD_CloseAudio(int nPort);
NEXO_API int VXAD_InputAudioData(int nPort, const tagRawData* pFrame);
NEXO_API int VXAD_SetAudioCallBack(int nPort, PFN_VXAD_AudioCallBack pfnCallBack, void* pUser);
// Copies the audio part of the port's statistics (the whole 96-byte record,
// other parts zero).
NEXO_API int VXAD_QueryAudioDecStatis(int nPort, TVxvDecStatisEx* pStatis);
// demux 0: a 320-byte ADPCM frame carries two streams that are decoded and
// mixed; 1: only its first half is decoded.
NEXO_API int VXAD_SetDemuxAdpcm(int nPort, int nDemux);
NEXO_API int VXAD_GetDemuxAdpcm(int nPort, int* pnDemux);
// Always 0x10000; with pnLength formats the version text, stores its length
// and, with szText, copies that many bytes (at most 1024, no terminating NUL).
NEXO_API int VXAD_GetVersionEx(char* szText, int* pnLength);
NEXO_API int VXAD_GetVersion();

// Manager functions: the exports above check that the module is started and
// call these; the player front calls them directly. ADMgrInit starts the
// module (3013 when it runs already), ADMgrUninit deletes every port and
// stops it.
int ADMgrInit(int nMode);
int ADMgrUninit();
bool ADMgrIsStarted();
int ADMgrCreate(int* pnPort);
int ADMgrDelete(int nPort);
int ADMgrOpenAudio(int nPort);
int ADMgrCloseAudio(int nPort);
int ADMgrInputAudioData(int nPort, const tagRawData* pFrame);
int ADMgrSetAudioCallBack(int nPort, PFN_VXAD_AudioCallBack pfnCallBack, void* pUser);
int ADMgrQueryAudioDecStatis(int nPort, TVxvDecStatisEx* pStatis);
int ADMgrSetDemuxAdpcm(int nPort, int nDemux);
int ADMgrGetDemuxAdpcm(int nPort, int* pnDemux);
