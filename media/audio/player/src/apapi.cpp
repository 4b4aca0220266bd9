// The exported interface: each export checks the started flag and calls its
// manager function.
#include <cstdio>
#include <cstring>

#include "audplay/vxaudioplay.h"
#include "nexort/nexolog.h"

namespace {
// Tag on every log line from these exports.
constexpr const char* kTag = "AudioPlayer";
}  // namespace

// Returns 5003 from the enclosing export while the started flag is clear, before any argument is
// looked at; each use supplies the closing semicolon.
#define AP_STARTED_OR_RETURN \
    if (!APIsStarted()) return VXAP_ERR_NOT_STARTED

NEXO_API int VXAP_Startup() {
    // A second start-up answers 5023 and leaves the manager untouched.
    if (APIsStarted()) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "Already initialized");
        return VXAP_ERR_STARTED;
    }
    // APMgrInit's result is not checked. The flag is set only after it returns, so exports called
    // in the meantime still answer 5003.
    APMgrInit();
    APSetStarted(true);
    NexoPrintLog(NEXO_LOG_WARN, kTag, "init end");
    return 0;
}

NEXO_API int VXAP_Cleanup() {
    // Logged even when the module was never started.
    NexoPrintLog(NEXO_LOG_WARN, kTag, "start to cleanup");
    AP_STARTED_OR_RETURN;
    const int r = APMgrUninit();
    // The flag is cleared whatever APMgrUninit returns, and that result is passed on.
    APSetStarted(false);
    return r;
}

NEXO_API int VXAP_Create(int* pnPort) {
    AP_STARTED_OR_RETURN;
    return APMgrCreate(pnPort);
}

NEXO_API int VXAP_Delete(int nPort) {
    AP_STARTED_OR_RETURN;
    return APMgrDelete(nPort);
}

NEXO_API int VXAP_PlaySound(int nPort, int nUnlimited) {
    AP_STARTED_OR_RETURN;
    // No device text and bUseDevice 0, so no sink is named.
    return APMgrPlaySound(nPort, nullptr, 0, nUnlimited);
}

NEXO_API int VXAP_PlaySoundEx(int nPort, const char* szDevice, int nUnlimited) {
    AP_STARTED_OR_RETURN;
    // The device text is used only when it is non-NULL and non-empty; otherwise this acts as
    // VXAP_PlaySound.
    return APMgrPlaySound(nPort, szDevice, szDevice && *szDevice, nUnlimited);
}

NEXO_API int VXAP_StopSound(int nPort) {
    AP_STARTED_OR_RETURN;
    return APMgrStopSound(nPort);
}

NEXO_API int VXAP_InputAudioData(int nPort, __tVXFrameInfo* pFrame) {
    AP_STARTED_OR_RETURN;
    return APMgrInputAudioData(nPort, pFrame);
}

NEXO_API int VXAP_SetMutexSound(int nMode) {
    AP_STARTED_OR_RETURN;
    // Any mode other than 1 becomes 0, in which one port sounds at a time.
    return APMgrSetMutexSound(nMode == 1 ? 1 : 0);
}

NEXO_API int VXAP_SetVolume(int nPort, unsigned int uVolume) {
    AP_STARTED_OR_RETURN;
    return APMgrSetVolume(nPort, uVolume);
}

NEXO_API int VXAP_GetVolume(int nPort, short* pnVolume) {
    AP_STARTED_OR_RETURN;
    return APMgrGetVolume(nPort, pnVolume);
}

NEXO_API int VXAP_SetAudioRenderType(int nPort, int nKind) {
    AP_STARTED_OR_RETURN;
    return APMgrSetAudioRenderType(nPort, nKind);
}

NEXO_API int VXAP_GetAudioRenderType(int nPort) {
    AP_STARTED_OR_RETURN;
    return APMgrGetAudioRenderType(nPort);
}

NEXO_API int VXAP_GetAudioBufferValue(int nPort, int nType) {
    AP_STARTED_OR_RETURN;
    return APMgrGetAudioBufferValue(nPort, nType);
}

NEXO_API int VXAP_SetAudioBufferValue(int nPort, int nType, int nValue) {
    AP_STARTED_OR_RETURN;
    return APMgrSetAudioBufferValue(nPort, nType, nValue);
}

NEXO_API int VXAP_SetPlayDelay(int nPort, unsigned int uStartMs, unsigned int uMaxMs) {
    AP_STARTED_OR_RETURN;
    return APMgrSetPlayDelay(nPort, uStartMs, uMaxMs);
}

NEXO_API int VXAP_SetAecCB(int nEnable, PFN_VXAP_AecCallBack pfnCallBack, void* pUser) {
    AP_STARTED_OR_RETURN;
    return APMgrSetAecCB(nEnable, pfnCallBack, pUser);
}

NEXO_API int VXAP_SetAudioClockCB(int nPort, PFN_VXAP_ClockCallBack pfnCallBack, void* pUser) {
    AP_STARTED_OR_RETURN;
    return APMgrSetAudioClockCB(nPort, pfnCallBack, pUser);
}

NEXO_API int VXAP_Pause(int nPort, int nPause) {
    AP_STARTED_OR_RETURN;
    return APMgrPause(nPort, nPause);
}

NEXO_API int VXAP_ResetBuf(int nPort) {
    AP_STARTED_OR_RETURN;
    return APMgrResetBuf(nPort);
}

NEXO_API int VXAP_SavePcm(int nPort, const char* szPath) {
    AP_STARTED_OR_RETURN;
    return APMgrSavePcm(nPort, szPath);
}

NEXO_API int VXAP_SetEosSignal(int nPort) {
    AP_STARTED_OR_RETURN;
    return APMgrSetEosSignal(nPort);
}

NEXO_API int VXAP_SetEosCB(int nPort, PFN_VXAP_EosCallBack pfnCallBack, void* pUser) {
    AP_STARTED_OR_RETURN;
    return APMgrSetEosCB(nPort, pfnCallBack, pUser);
}

// Answers 34 whether or not the module is started.
NEXO_API int VXAP_AdjustWaveAudio() { return VXAP_ERR_NOT_SUPPORTED; }

NEXO_API int VXAP_GetVersionEx(char* szText, int* pnLength) {
    char buf[1024] = {};
    std::snprintf(buf, sizeof buf, "vxaudioplayer %x.%x.%x %d %d", 0, 1, 0, 3998, 4228);
    // The buffer is zero-filled, so a length past the text copies zeros. Lengths above 1024 are
    // clipped to 1024, a length of 0 or less copies nothing, and the length is never written back.
    if (szText && pnLength && *pnLength > 0)
        std::memcpy(szText, buf, static_cast<size_t>(*pnLength < 1024 ? *pnLength : 1024));
    return 0x10000;
}

// Answers 0x10000 without checking the started flag.
NEXO_API int VXAP_GetVersion() { return 0x10000; }
