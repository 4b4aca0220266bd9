#pragma once
// Audio player ports: 256 ports that each buffer the PCM frames their host
// feeds them and, once a start amount is buffered, play them in 10 ms frames
// on an output device (the sound server's stream on a sink, or ALSA's
// default device) from a play thread of their own. Around that: volume,
// pause, end-of-stream draining, an audio clock for the pictures, a copy of
// each played frame for the echo canceller, and a mode in which only one
// port sounds at a time.
#include "nexort/nexoapi.h"
#include "vxmedia/vxmediarec.h"

// Results: 0 or one of these; the device's own codes and negative
// sound-server errors come through from the device open.
enum : int {
    VXAP_ERR_NO_MEMORY = 6,
    VXAP_ERR_NO_DEVICE_MATCH = 12,  // no sink has the device text's name
    VXAP_ERR_NOT_SUPPORTED = 34,
    VXAP_ERR_NULL = 36,             // NULL argument, or the port has no device
    VXAP_ERR_NOTHING = 5001,        // no port may sound; start amount not buffered; no device operations
    VXAP_ERR_PARAM = 5002,
    VXAP_ERR_NOT_STARTED = 5003,
    VXAP_ERR_PORT = 5004,           // port index outside 0..255
    VXAP_ERR_NO_STREAM = 5005,      // no stream on the port
    VXAP_ERR_NO_FREE_PORT = 5006,
    VXAP_ERR_DEVICE_OPEN = 5008,    // output device not opened
    VXAP_ERR_SHORT = 5013,          // less PCM buffered than one frame
    VXAP_ERR_THREAD = 5014,         // play thread not created
    VXAP_ERR_MUTED = 5021,          // the port may not sound (mutex mode)
    VXAP_ERR_STARTED = 5023,
    VXAP_ERR_NOT_PLAYING = 5024,
    // Output devices.
    VXAP_DEV_NOT_READY = 6010,
    VXAP_DEV_PARAM_SET = 6011,      // format accepted
    VXAP_DEV_BUSY = 6013,           // no room yet, try again
    VXAP_DEV_NO_CARD = 6014,        // the sound card is not open
};

constexpr int VXAP_MAX_PORT = 256;

// Output device kinds.
enum : int {
    VXAP_RENDER_WAVEOUT = 0,  // ALSA "default"
    VXAP_RENDER_DSOUND = 2,   // a sound-server stream on a sink (the default kind)
    VXAP_RENDER_NONE = 5,
};

// Buffer value type of VXAP_GetAudioBufferValue / VXAP_SetAudioBufferValue.
constexpr int VXAP_BUFFER_TIME = 4;

// Each frame written to the device (+0 data, length, channels, bits, sample
// rate; all else 0), under the port's device lock.
using PFN_VXAP_AecCallBack = void (*)(const __tVXFrameInfo* pFrame, void* pUser);
// The audio clock in ms after each written frame, on the play thread.
using PFN_VXAP_ClockCallBack = void (*)(u64 qwClockMs, void* pUser);
// The end of stream has played, on the play thread.
using PFN_VXAP_EosCallBack = void (*)(void* pUser);
// None of the three may call back into the same port.

NEXO_API int VXAP_Startup();
NEXO_API int VXAP_Cleanup();
NEXO_API int VXAP_Create(int* pnPort);
NEXO_API int VXAP_Delete(int nPort);
// nUnlimited 0: at most about 560 ms are buffered (unless a play delay set a
// maximum). PlaySoundEx's device text names the sink (NULL or "": default).
NEXO_API int VXAP_PlaySound(int nPort, int nUnlimited);
NEXO_API int VXAP_PlaySoundEx(int nPort, const char* szDevice, int nUnlimited);
NEXO_API int VXAP_StopSound(int nPort);
// The frame (+0 data, length, frame id, time stamp in ms as the clock's
// source, channels, bits, sample rate): an invalid sample rate in it is set
// to 8000 and channels other than 1 or 2 to 1; bits other than 8, 16, 32 or
// 33 refuse the frame (5002) and leave it as it was.
NEXO_API int VXAP_InputAudioData(int nPort, __tVXFrameInfo* pFrame);
// 1: every port may sound; else one port at a time.
NEXO_API int VXAP_SetMutexSound(int nMode);
NEXO_API int VXAP_SetVolume(int nPort, unsigned int uVolume);
NEXO_API int VXAP_GetVolume(int nPort, short* pnVolume);
NEXO_API int VXAP_SetAudioRenderType(int nPort, int nKind);
NEXO_API int VXAP_GetAudioRenderType(int nPort);
NEXO_API int VXAP_GetAudioBufferValue(int nPort, int nType);
NEXO_API int VXAP_SetAudioBufferValue(int nPort, int nType, int nValue);
// Start amount (at most 1200 ms, below the maximum) and maximum buffered time.
NEXO_API int VXAP_SetPlayDelay(int nPort, unsigned int uStartMs, unsigned int uMaxMs);
NEXO_API int VXAP_SetAecCB(int nEnable, PFN_VXAP_AecCallBack pfnCallBack, void* pUser);
NEXO_API int VXAP_SetAudioClockCB(int nPort, PFN_VXAP_ClockCallBack pfnCallBack, void* pUser);
NEXO_API int VXAP_Pause(int nPort, int nPause);
NEXO_API int VXAP_ResetBuf(int nPort);
// Writes what the port plays to the file (NULL closes it); sound-server device only.
NEXO_API int VXAP_SavePcm(int nPort, const char* szPath);
NEXO_API int VXAP_SetEosSignal(int nPort);
NEXO_API int VXAP_SetEosCB(int nPort, PFN_VXAP_EosCallBack pfnCallBack, void* pUser);
NEXO_API int VXAP_AdjustWaveAudio();
// Always 0x10000; with both pointers copies *pnLength bytes (at most 1024) of
// the version text's zero-filled 1024-byte buffer. *pnLength is only read.
NEXO_API int VXAP_GetVersionEx(char* szText, int* pnLength);
NEXO_API int VXAP_GetVersion();

// The module's started flag: the exports answer 5003 while it is clear. The
// library start-up and clean-up read and set it besides calling the module.
void APSetStarted(bool bStarted);
bool APIsStarted();

// Manager functions: the exports above call them once the module is
// started; the library start-up and the device proxy call them directly.
// APMgrInit starts the Zep platform unless it runs; APMgrUninit stops every
// port, empties the table and quits the platform if APMgrInit started it.
int APMgrInit();
int APMgrUninit();
int APMgrCreate(int* pnPort);
int APMgrDelete(int nPort);
// szDevice is used only when bUseDevice is set and it is not empty.
int APMgrPlaySound(int nPort, const char* szDevice, int bUseDevice, int nUnlimited);
int APMgrStopSound(int nPort);
int APMgrInputAudioData(int nPort, __tVXFrameInfo* pFrame);
int APMgrSetMutexSound(int nMode);
int APMgrSetVolume(int nPort, unsigned int uVolume);
int APMgrGetVolume(int nPort, short* pnVolume);
int APMgrSetAudioRenderType(int nPort, int nKind);
int APMgrGetAudioRenderType(int nPort);
int APMgrGetAudioBufferValue(int nPort, int nType);
int APMgrSetAudioBufferValue(int nPort, int nType, int nValue);
int APMgrSetPlayDelay(int nPort, unsigned int uStartMs, unsigned int uMaxMs);
// The start and maximum delays of SetPlayDelay (200 and none until set).
int APMgrGetPlayDelay(int nPort, unsigned int* puStartMs, unsigned int* puMaxMs);
int APMgrSetAecCB(int nEnable, PFN_VXAP_AecCallBack pfnCallBack, void* pUser);
int APMgrSetAudioClockCB(int nPort, PFN_VXAP_ClockCallBack pfnCallBack, void* pUser);
int APMgrPause(int nPort, int nPause);
int APMgrResetBuf(int nPort);
int APMgrSavePcm(int nPort, const char* szPath);
int APMgrSetEosSignal(int nPort);
int APMgrSetEosCB(int nPort, PFN_VXAP_EosCallBack pfnCallBack, void* pUser);
