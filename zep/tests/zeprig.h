#pragma once
// Brings up the platform pieces the tests need (pool, timer stacks, log task,
// timer task) and captures what the log sends to the screen.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "platform/clock.h"
#include "zep/zep.h"
#include "zepinternal.h"

class ZepRig {
public:
    // bEventNames: fill the system event names (pool blocks of their own).
    void Up(bool bEventNames = true) {
        ZepState().quitting = false;  // a ZepQuit earlier in the process leaves it set
        ASSERT_TRUE(ZepMemPoolInit(nullptr, ZepGlobalMemPool()));
        ASSERT_TRUE(ZepTimerPoolsCreate());
        ASSERT_TRUE(ZepLogStart());
        ASSERT_TRUE(ZepTimerStart());
        if (bEventNames) ZepRegisterSystemEventNames();
        ZepSetScreenSink(&ZepRig::Sink, this);
        ZepState().initialised = true;
    }
    void Down() {
        ZepLogWaitIdle(3000);
        ZepState().quitting = true;
        ZepLogStop();
        EXPECT_TRUE(WaitTaskGone("ZepLogTask"));
        EXPECT_TRUE(WaitTaskGone("TimerTask"));
        ZepSetScreenSink(nullptr, nullptr);
        ZepNameTablesClear();
        ZepTimerPoolsDestroy();
        ZepState().initialised = false;
        ZepState().quitting = false;
    }
    // Starts a capture of screen text; Take() returns it once the log is idle.
    void Begin() {
        ZepLogWaitIdle(3000);
        std::lock_guard<std::mutex> lk(mu);
        text.clear();
    }
    std::string Take() {
        ZepLogWaitIdle(3000);
        std::lock_guard<std::mutex> lk(mu);
        return std::exchange(text, {});
    }

    static bool TaskRegistered(const char* name) {
        // One consistent copy: walking record by record misses the rest when
        // another task removes itself meanwhile.
        for (const auto& rec : ZepTaskRegSnapshot())
            if (std::string(rec.name) == name) return true;
        return false;
    }
    static bool WaitTaskGone(const char* name) {
        for (int i = 0; i < 500 && TaskRegistered(name); ++i) plat::SleepMs(10);
        return !TaskRegistered(name);
    }

private:
    static void Sink(const char* p, u32 n, void* ctx) {
        auto* self = static_cast<ZepRig*>(ctx);
        std::lock_guard<std::mutex> lk(self->mu);
        self->text.append(p, n);
    }
    std::mutex mu;  // guards text
    std::string text;
};
