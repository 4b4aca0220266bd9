// CPU time of one WebSocket message made of 200 KB of one-byte non-final
// frames, fed to the control port's per-connection parser in receives of 1,
// 7 (one frame), 64 and 8192 bytes (the server's receive size). Run by hand:
//   build/bin/ws_fragment_bench
#include <cstdio>
#include <string>

#include "benchclock.h"
#include "wsclient.h"
#include "zorb/rzconn.h"
#include "zorb/rzhttp.h"

namespace {

// Keeps dwLen minus 4 of the latest message job; Send and CloseAfterSend do nothing, so only
// parsing is timed.
struct CountingSink final : IRzConnSink {
    void Job(i32 nJob, const void*, u32 dwLen) override {
        if (nJob == RZ_JOB_MESSAGE) lastMessage = dwLen - 4;
    }
    void Send(const void*, u32) override {}
    void CloseAfterSend() override {}
    u32 lastMessage = 0;
};

}  // namespace

int main() {
    httplogoff();
    std::string frames;
    u32 payload = 0;
    // Each frame is non-final with a one-byte payload; only the first opens the message with
    // opcode 1, the rest continue it with opcode 0.
    while (frames.size() < 200 * 1024) {
        frames += wstest::MaskedFrame("x", payload == 0 ? 1 : 0, false);
        ++payload;
    }
    // The final frame ends the message, so the assembled payload is one byte per frame.
    frames += wstest::MaskedFrame("!", 0, true);
    ++payload;
    std::printf("message: %zu bytes of frames, %u payload bytes\n", frames.size(), payload);
    std::printf("%8s %10s %12s %14s\n", "receive", "cpu ms", "bytes read", "read/received");
    for (size_t chunk : {size_t(1), size_t(7), size_t(64), size_t(8192)}) {
        // A fresh connection per receive size, upgraded before timing starts.
        CRzConn conn(1);
        CountingSink sink;
        const std::string up = wstest::kUpgrade;
        conn.Receive(reinterpret_cast<const u8*>(up.data()), static_cast<u32>(up.size()), "*", sink);
        const double t0 = CpuSelf();
        for (size_t at = 0; at < frames.size(); at += chunk) {
            // The last receive takes only what is left when the message does not divide evenly.
            const size_t n = frames.size() - at < chunk ? frames.size() - at : chunk;
            conn.Receive(reinterpret_cast<const u8*>(frames.data() + at), static_cast<u32>(n), "*", sink);
        }
        const double ms = (CpuSelf() - t0) * 1000;
        if (sink.lastMessage != payload) {
            std::fprintf(stderr, "message not assembled (%u of %u bytes)\n", sink.lastMessage, payload);
            return 1;
        }
        // The last column is FrameBytesRead divided by the bytes fed in.
        std::printf("%8zu %10.2f %12llu %14.2f\n", chunk, ms, static_cast<unsigned long long>(conn.FrameBytesRead()),
                    static_cast<double>(conn.FrameBytesRead()) / static_cast<double>(frames.size()));
    }
    return 0;
}
