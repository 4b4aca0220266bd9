#pragma once
// Screen text of the Zep log (ZepPrintf with the screen on, and log lines
// sent to the console) captured while the object lives.
#include <mutex>
#include <string>

#include "zep/zeplog.h"
#include "zep/zeptesthook.h"

namespace gat669test {

// Screen text of the Zep log while it lives.
class ScreenCapture {
public:
    ScreenCapture() {
        ZepLogWaitIdle(3000);
        ZepSetScreenSink(&ScreenCapture::Sink, this);
    }
    ~ScreenCapture() {
        ZepLogWaitIdle(3000);
        ZepSetScreenSink(nullptr, nullptr);
    }
    std::string Take() {
        ZepLogWaitIdle(3000);
        std::lock_guard lock(m_cs);
        return m_text;
    }

private:
    static void Sink(const char* p, u32 n, void* ctx) {
        auto* self = static_cast<ScreenCapture*>(ctx);
        std::lock_guard lock(self->m_cs);
        self->m_text.append(p, n);
    }
    std::mutex m_cs;  // guards m_text
    std::string m_text;
};

}  // namespace gat669test
