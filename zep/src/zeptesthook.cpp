// Hooks for tests (zep/zeptesthook.h): the start-up and shut-down steps of
// the log and the timers, run without the rest of ZepInit.
#include <string>

#include "platform/clock.h"
#include "zep/zepmem.h"
#include "zepinternal.h"

BOOL32 ZepTestPiecesUp(BOOL32 bEventNames) {
    ZepState().quitting = false;  // a ZepQuit earlier in the process leaves it set
    if (!ZepMemPoolInit(nullptr, ZepGlobalMemPool()) || !ZepTimerPoolsCreate() || !ZepLogStart() ||
        !ZepTimerStart())
        return FALSE;
    if (bEventNames) ZepRegisterSystemEventNames();
    ZepState().initialised = true;
    return TRUE;
}

BOOL32 ZepTestTaskRegistered(const char* szName) {
    // One consistent copy: walking record by record misses the rest when
    // another task removes itself meanwhile.
    for (const auto& rec : ZepTaskRegSnapshot())
        if (std::string(rec.name) == szName) return TRUE;
    return FALSE;
}

namespace {

bool WaitTaskGone(const char* name) {
    for (int i = 0; i < 500 && ZepTestTaskRegistered(name); ++i) plat::SleepMs(10);
    return !ZepTestTaskRegistered(name);
}

}  // namespace

BOOL32 ZepTestPiecesDown() {
    ZepLogWaitIdle(3000);
    ZepState().quitting = true;
    ZepLogStop();
    const bool logGone = WaitTaskGone("ZepLogTask");
    const bool timerGone = WaitTaskGone("TimerTask");
    ZepNameTablesClear();
    ZepTimerPoolsDestroy();
    ZepState().initialised = false;
    ZepState().quitting = false;
    return logGone && timerGone;
}
