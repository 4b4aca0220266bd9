#pragma once
// Audio encoder ports: 16 ports that each turn PCM frames into compressed
// audio frames through the outside audio codec library, one codec frame per
// input frame, and hand every compressed frame to the port's callback.
#include "nexort/loopbuf.h"
#include "vxmedia/vxmediarec.h"

// Results: 0 or one of these.
enum : int {
    VXAE_ERR_NULL = 36,          // NULL argument, or no callback set
    VXAE_ERR_LENGTH = 1034,      // payload length 0, above 0x8000 or not past its start offset
    VXAE_ERR_NO_OBJECT = 6001,   // no port object; no codec or callback at encode time
    VXAE_ERR_PARAM = 6002,       // port index above 15, or a frame format no codec takes
    VXAE_ERR_NO_PORT = 6003,     // no free port, or no port at that index
    VXAE_ERR_MEMORY = 6004,
    VXAE_ERR_OPEN = 6006,        // the codec did not open, or there is none to close
    VXAE_ERR_CLOSE = 6007,
    VXAE_ERR_ENCODE = 6008,      // the codec failed on a frame (dropped)
    VXAE_ERR_QUEUE_FULL = 6009,
    VXAE_ERR_QUEUE_EMPTY = 6010,
    VXAE_ERR_NOT_STARTED = 6012,
};

constexpr int VXAE_MAX_PORT = 16;
constexpr u32 VXAE_MAX_FRAME = 0x8000;  // PCM bytes of one input frame
constexpr u32 VXAE_OUT_SIZE = 2048;     // room for one compressed frame

// Called with each compressed frame on the thread that encoded it; the frame
// and its bytes are valid only during the call, which must not call back into
// the same port.
using PFN_VXAE_AudioCallBack = void (*)(int nPort, const __tVXFrameInfo* pFrame, void* pUser);

// mode 0: a frame is encoded inside VXAE_InputAudioData; mode 1: each port
// has a thread that encodes its queued frames.
NEXO_API int VXAE_Startup(int nMode);
NEXO_API int VXAE_Cleanup();
NEXO_API int VXAE_OpenAudio(int* pnPort);
NEXO_API int VXAE_CloseAudio(int nPort);
NEXO_API int VXAE_InputAudioData(int nPort, const __tVXFrameInfo* pFrame);
NEXO_API int VXAE_SetAudioCallBack(int nPort, PFN_VXAE_AudioCallBack pfnCallBack, void* pUser);
// Always 0x10000; with pnLength formats the version text, stores its length
// and, with szText, copies that many bytes (at most 1024, no terminating NUL).
NEXO_API int VXAE_GetVersionEx(char* szText, int* pnLength);
NEXO_API int VXAE_GetVersion();

// Manager functions: the exports above and the library start-up and the
// capture port call these directly.
int AEMgrInit(int nMode);
int AEMgrUninit();
// The module's started flag, which the library start-up and clean-up read
// and set around AEMgrInit / AEMgrUninit.
void AESetStarted(bool bStarted);
bool AEIsStarted();
int AEMgrOpenAudio(int* pnPort);
int AEMgrCloseAudio(int nPort);
int AEMgrInputAudioData(int nPort, tagRawData* pFrame);
int AEMgrSetAudioCallBack(int nPort, PFN_VXAE_AudioCallBack pfnCallBack, void* pUser);

// Codec table. The codec index is also the codec id given to the codec
// library; 22 = no codec for that media type.
u32 GetAudCodecIndex(u32 dwMediaType);
// PCM bytes of one codec frame; 0 when the codec takes no frame of that format.
u32 GetAudEncFrameLen(u32 dwCodecIndex, u32 dwChannels, u32 dwBits, u32 dwSampleRate);
// Output media type of a codec index (G.726 by its bitrate); 255 for none.
u32 GetAudMediaTypeByCodec(u32 dwCodecIndex, u32 dwG726Bitrate);
// Formats the audio ports take: 8000, 12000, 16000, 24000, 32000, 44100,
// 48000, 96000 or 192000 Hz; 8, 16 or 32 bits a sample.
bool IsValidSampleRate(u32 dwRate);
bool IsValidBitWidth(u32 dwBits);
// The audio ports' version text "<module> 0.1.0 3885 4228", handed out as
// VXAE_GetVersionEx states; returns 0x10000.
int AudVersionText(const char* szModule, char* szText, int* pnLength);
