#include "submodules.h"

#include <algorithm>
#include <cstring>

#include "audcap/vxaudiocapture.h"
#include "auddec/vxaudiodecode.h"
#include "audenc/vxaudioencode.h"
#include "audplay/vxaudioplay.h"
#include "nexort/nexolog.h"
#include "platform/module.h"
#include "portframe.h"
#include "vxencode/vxosd.h"
#include "vxdecode/vxvideodecode.h"
#include "vxencode/vxvideoencode.h"
#include "vxmfile/vxmtimer.h"
#include "vxplay/vxvideoplay.h"

namespace {
// The library holds one reference on the counted file timer thread: a
// first-start sequence run again over a library that was never stopped (its
// count reached 0 while ports existed) does not take a second one, which its
// one clean-up would never give back. Start-up and clean-up run under the
// library lock.
bool g_bTimerHeld = false;
}  // namespace

std::string ModuleDirOf(const void* hModule) {
    std::string dir = plat::ModuleFolderOf(hModule);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

u32 GetModuleDir(const void* hModule, char* pszDir, u32 dwCapacity) {
    const std::string dir = ModuleDirOf(hModule);
    if (dir.empty()) return 0;
    if (pszDir && dwCapacity > 0) {
        const size_t n = std::min<size_t>(dir.size(), dwCapacity - 1);
        std::memcpy(pszDir, dir.data(), n);
        pszDir[n] = '\0';
    }
    return static_cast<u32>(dir.size());
}

i32 StartupSubModules(const char* szModuleDir) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "VX Startup,module path:%s", szModuleDir ? szModuleDir : "");
    // The player only over a running decoder.
    if (VXVD_Startup() == 0) VXVP_Startup();
    // Audio decoder, decoding in the caller's thread (mode 0), and the audio
    // player with it.
    if (ADMgrIsStarted()) {
        NexoPrintLog(NEXO_LOG_WARN, "AudioDecode", "Already initialized");
    } else if (ADMgrInit(0) == 0) {
        VXAP_Startup();
    }
    // Audio capture: remembers this library's folder for its dump files.
    if (!ACIsStarted()) {
        ACSetStarted(true);
        ACGetModulePath();
    }
    // Audio encoder, in the caller's thread (mode 0).
    if (!AEIsStarted() && AEMgrInit(0) == 0) AESetStarted(true);
    // The results of the last three do not stop the start-up.
    if (!g_bTimerHeld) g_bTimerHeld = VxmTimerThreadStart() == TRUE;
    VX_OSD_Startup();
    VXVE_Startup();
    return 0;
}

i32 CleanupSubModules() {
    if (g_bTimerHeld) {
        VxmTimerThreadStop();
        g_bTimerHeld = false;
    }
    VXVE_Cleanup();
    ACSetStarted(false);
    if (AEIsStarted() && AEMgrUninit() == 0) AESetStarted(false);
    NexoPrintLog(NEXO_LOG_WARN, "AudioPlayer", "start to cleanup");
    if (APIsStarted() && APMgrUninit() == 0) APSetStarted(false);
    VXAD_Cleanup();
    VXVP_Cleanup();
    VXVD_Cleanup();
    VX_OSD_Cleanup();
    return 0;
}

namespace {
// Logs one module's version text, got through its GetVersionEx export.
template <class Fn>
void LogVersionText(const char* szModule, Fn&& getText) {
    char text[1025] = {};
    int len = 0;
    getText(nullptr, &len);
    // A module that tells no length for a null buffer gets the whole buffer;
    // its text ends at its terminator.
    len = len > 0 ? std::min(len, 1024) : 1024;
    getText(text, &len);
    text[std::clamp(len, 0, 1024)] = '\0';
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "%s version: %s", szModule, text);
}
}  // namespace

void LogSubModuleVersions() {
    LogVersionText("AudioCapture", [](char* s, int* n) { return VXAC_GetVersionEx(s, n); });
    LogVersionText("AudioEncode", [](char* s, int* n) { return VXAE_GetVersionEx(s, n); });
    LogVersionText("AudioDecode", [](char* s, int* n) { return VXAD_GetVersionEx(s, n); });
    LogVersionText("AudioPlayer", [](char* s, int* n) { return VXAP_GetVersionEx(s, n); });
    LogVersionText("VideoDecode", [](char* s, int* n) {
        u32 len = n ? static_cast<u32>(*n) : 0;
        const int r = VXVD_GetVersionEx(&len, s);
        if (n) *n = static_cast<int>(len);
        return r;
    });
    LogVersionText("VideoPlay", [](char* s, int* n) { return VXVP_GetVersionEx(s, n); });
}
