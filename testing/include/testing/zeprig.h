#pragma once
// Brings up the Zep pieces a test needs (pool, timer stacks, log task, timer
// task) and captures what the log sends to the screen.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>

#include "zep/zep.h"
#include "zep/zeplog.h"
#include "zep/zeptesthook.h"

class ZepRig {
public:
    // bEventNames: fill the system event names (pool blocks of their own).
    void Up(bool bEventNames = true) {
        ASSERT_TRUE(ZepTestPiecesUp(bEventNames ? TRUE : FALSE));
        ZepSetScreenSink(&ZepRig::Sink, this);
    }
    void Down() {
        EXPECT_TRUE(ZepTestPiecesDown()) << "the log task or the timer task did not end";
        ZepSetScreenSink(nullptr, nullptr);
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

    static bool TaskRegistered(const char* name) { return ZepTestTaskRegistered(name) != FALSE; }

private:
    static void Sink(const char* p, u32 n, void* ctx) {
        auto* self = static_cast<ZepRig*>(ctx);
        std::lock_guard<std::mutex> lk(self->mu);
        self->text.append(p, n);
    }
    std::mutex mu;  // guards text
    std::string text;
};
