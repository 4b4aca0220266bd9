#pragma once
// Audio capture port: records the microphone (with echo cancellation against
// the speakers' loopback, noise suppression and gain control) or the
// speakers' loopback alone, and hands its host encoded audio frames through
// an audio encoder port, on its own capture thread.
#include "nexort/nexoapi.h"
#include "vxmedia/vxmediarec.h"

// Results: 0 or one of these (also the encoder's 60xx codes, 6 and 36, and
// negative sound-server errors passed through from the device open).
enum : int {
    VXACAP_ERR_DEVICE = 4001,        // NULL port pointer; capture discontinuity or device failure
    VXACAP_ERR_RATE_HIGH = 4002,     // capture source above 48000 Hz
    VXACAP_ERR_STREAM = 4004,        // negative stream index
    VXACAP_ERR_NOT_OPEN = 4007,      // close of a fall-back device never opened
    VXACAP_ERR_FORMAT = 4010,        // refused format, frame length or bitrate; short converter
    VXACAP_ERR_OPEN = 4011,          // fall-back device open failed
    VXACAP_ERR_THREAD = 4012,        // capture thread not created
    VXACAP_ERR_NOT_STARTED = 4013,
    VXACAP_ERR_STARTED = 4014,
    VXACAP_ERR_BUFFER = 4015,        // fall-back device buffer error
    VXACAP_ERR_LOOP_GAP = 4100,      // loopback discontinuity
    VXACAP_ERR_NO_CLIENT = 4101,     // no usable capture or loopback stream
    VXACAP_ERR_NO_DATA = 4102,       // not enough data yet, or no loopback
};

// Capture mode of the open record (its kind): loopback only, without processing.
constexpr u32 VXACAP_MODE_LOOPBACK = 4;
// Media type "no encoder": processed PCM goes to the host as it is.
constexpr u32 VXACAP_MEDIA_PCM = 255;

// Receives encoded frames (the audio view: media type, channels, bits,
// sample rate, bitrate, capture and loopback levels), error frames (all zero
// but the capture error, the device's code) and, with media type 255, PCM
// frames; on the capture thread. It must not close or re-open the record.
using PFN_VXAC_AudioCallBack = void (*)(const __tVXFrameInfo* pFrame, void* pUser);

NEXO_API int VXAC_Startup();
NEXO_API int VXAC_Cleanup();
// pFormat: the wanted output (length: frame bytes, kind: capture mode, frame
// type: media type, and the audio view's channels, bits, sample rate and
// bitrate in units of 10 bit/s); its bits field may be set to 16. *pnPort
// receives 0.
NEXO_API int VXAC_OpenAudioRecord(PFN_VXAC_AudioCallBack pfnCallBack, __tVXFrameInfo* pFormat, void* pUser,
                                  int* pnPort);
NEXO_API int VXAC_CloseAudioRecord();
// a: gain control on, b: its level, c: noise suppression on, d: its policy,
// e: echo cancellation on (1), f: dump files of every stage (1).
NEXO_API int VXAC_SetAudioCapProcess(int a, int b, int c, int d, int e, int f);
NEXO_API int VXAC_SetAudioCapMute(int nMute);
NEXO_API int VXAC_GetAudioCapMute();
NEXO_API int VXAC_SetAudioCapVolume(int nVolume);
NEXO_API int VXAC_GetAudioCapVolume();
NEXO_API int VXAC_GetAudioRecScaling();
NEXO_API int VXAC_SetAudioRecScaling();
NEXO_API int VXAC_GetVersionEx(char* szText, int* pnLength);
NEXO_API int VXAC_GetVersion();

// What the library start-up and the player front call directly.
void ACSetStarted(bool bStarted);
bool ACIsStarted();
void ACGetModulePath();
int ACOpenAudioRecord(int nStream, PFN_VXAC_AudioCallBack pfnCallBack, __tVXFrameInfo* pFormat, void* pUser,
                      int* pnPort);
int ACCloseAudioRecord(int nStream);
int ACSetAudioCapProcess(int nStream, int a, int b, int c, int d, int e, int f);
