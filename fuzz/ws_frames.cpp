// Client frames after an accepted upgrade, as one connection receives them:
// the first input byte sets the receive size; the message assembled so far is
// kept between receives.
#include <string>

#include "rzfeed.h"

namespace {

const char kUpgrade[] =
    "GET /ctl HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct CheckingSink final : IRzConnSink {
    void Job(i32 nJob, const void*, u32 n) override {
        if (nJob == RZ_JOB_MESSAGE && (n <= 4 || n > WS_MAX_MESSAGE)) __builtin_trap();
        ++jobs;
    }
    void Send(const void* p, u32 n) override {
        // Only a close answer goes out from here: 0x88, then 0 or 2 bytes.
        const u8* b = static_cast<const u8*>(p);
        if (n < 2 || b[0] != 0x88 || n != 2u + b[1]) __builtin_trap();
    }
    void CloseAfterSend() override {}
    u32 jobs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    CRzConn conn(7);
    CheckingSink sink;
    conn.Receive(reinterpret_cast<const u8*>(kUpgrade), sizeof kUpgrade - 1, RZ_DEFAULT_ORIGINS, sink);
    if (conn.Type() != 2) __builtin_trap();
    const u64 receives = FeedConnection(conn, data, size, sink);
    // Each byte is read once, besides one unfinished frame header per receive.
    if (conn.FrameBytesRead() > size + 14 * receives) __builtin_trap();
    return 0;
}
