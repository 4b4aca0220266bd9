// The control port's per-connection parser from its first byte: plain
// requests, the WebSocket upgrade and the frames after it. The first input
// byte sets the receive size, so a request is also met cut into pieces.
#include <cstring>
#include <string>

#include "rzfeed.h"

namespace {

struct CheckingSink final : IRzConnSink {
    void Job(i32 nJob, const void* p, u32 n) override {
        const u8* b = static_cast<const u8*>(p);
        switch (nJob) {
            case RZ_JOB_HTTP: {
                if (n != sizeof(THttpRsp)) __builtin_trap();
                THttpRsp r;
                std::memcpy(&r, b, sizeof r);
                // The texts the callback gets end inside their fields.
                if (!std::memchr(r.szUrl, 0, sizeof r.szUrl) || !std::memchr(r.szBody, 0, sizeof r.szBody) ||
                    !std::memchr(r.szHead, 0, sizeof r.szHead))
                    __builtin_trap();
                break;
            }
            case RZ_JOB_UPGRADE:
                if (n != sizeof(TWsUpgradeReq)) __builtin_trap();
                break;
            case RZ_JOB_MESSAGE:
                if (n <= 4 || n > WS_MAX_MESSAGE) __builtin_trap();
                break;
            default:
                if (n != 4) __builtin_trap();
                break;
        }
        ++jobs;
    }
    void Send(const void* p, u32 n) override { sent.append(static_cast<const char*>(p), n); }
    void CloseAfterSend() override { ++closes; }
    u32 jobs = 0;
    std::string sent;
    u32 closes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    CRzConn conn(42);
    CheckingSink sink;
    FeedConnection(conn, data, size, sink);
    // A receive makes at most one job per byte, so a loop that consumes
    // nothing cannot hide behind a bound.
    if (sink.jobs > size + 1 || sink.closes > 1) __builtin_trap();
    return 0;
}
