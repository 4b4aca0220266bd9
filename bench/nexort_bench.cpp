// Loop buffer frames per second in and out (1 KiB and 256 KiB frames) beside
// a plain memcpy of the same bytes, and the caller's cost of one NexoPrintLog
// below and above the level filter beside ZepPrintf of the same line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nexort/loopbuf.h"
#include "nexort/nexolog.h"
#include "zep/zep.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"
#include "zep/zeptesthook.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void LoopBufFigures(u32 frameBytes, u32 frames) {
    const u32 ring = 32u * 1024 * 1024;
    CLoopBuf lb;
    // A failed Init skips this frame size without printing anything.
    if (lb.Init(ring, frameBytes) != 0) return;
    std::vector<u8> payload(frameBytes, 0x33);
    tagRawData f{};
    f.m_pbyData = payload.data();
    f.m_dwDataLen = frameBytes;
    // Frames per round, each counted with its tagRawData header, so a round of inputs fits the 32
    // MiB ring before it is drained.
    const u32 perFill = ring / (frameBytes + sizeof(tagRawData));
    double tIn = 0, tOut = 0;
    u32 done = 0;
    // Each round fills the ring, then reads every frame back; in and out times are summed
    // separately, and any failure aborts.
    while (done < frames) {
        const u32 n = std::min(perFill, frames - done);
        auto a = Clock::now();
        for (u32 i = 0; i < n; ++i) {
            // Each frame carries its own running number as its time stamp.
            f.m_qwRawTimeStamp = done + i;
            if (lb.InputAFrame(&f) != 0) std::abort();
        }
        auto b = Clock::now();
        tagRawData out{};
        for (u32 i = 0; i < n; ++i)
            if (lb.ReadAFrame(&out, 1) != 0) std::abort();
        auto c = Clock::now();
        tIn += Seconds(a, b);
        tOut += Seconds(b, c);
        done += n;
    }
    // Peer: one memcpy of the same frame per step, into a ring-sized area.
    std::vector<u8> area(ring);
    auto a = Clock::now();
    size_t pos = 0;
    for (u32 i = 0; i < frames; ++i) {
        // Wraps to the start when the next frame would pass the end, as a ring would.
        if (pos + frameBytes > area.size()) pos = 0;
        std::memcpy(area.data() + pos, payload.data(), frameBytes);
        pos += frameBytes;
    }
    auto b = Clock::now();
    std::printf("loop buffer %4u KiB frames: in %10.0f fps (%6.0f MB/s), out %10.0f fps (%6.0f MB/s); memcpy %10.0f fps\n",
                frameBytes / 1024, frames / tIn, frames * double(frameBytes) / tIn / 1e6, frames / tOut,
                frames * double(frameBytes) / tOut / 1e6, frames / Seconds(a, b));
    lb.Uninit();
}

template <class Fn>
double NsPerCall(int n, Fn fn) {
    auto a = Clock::now();
    for (int i = 0; i < n; ++i) fn(i);
    // Mean nanoseconds per call over n calls; the loop index goes to fn.
    return Seconds(a, Clock::now()) * 1e9 / n;
}

}  // namespace

int main() {
    LoopBufFigures(1024, 2000000);
    LoopBufFigures(256 * 1024, 20000);

    if (!ZepInit(FALSE)) {
        std::printf("ZepInit failed\n");
        return 1;
    }
    char dir[] = "/tmp/nexortbenchXXXXXX";
    if (!mkdtemp(dir)) return 1;
    // File logging with only errors and warnings passing the level filter, so the DEBUG line below
    // is filtered out.
    if (NexoConfigLog(NEXO_LOG_FILE, NEXO_LOG_ERROR | NEXO_LOG_WARN, dir, 5120, 2) != 0) return 1;
    const int n = 200000;
    const double below = NsPerCall(n, [](int i) { NexoPrintLog(NEXO_LOG_DEBUG, "Bench", "frame %d size %d", i, 1024); });
    // Above the filter the line goes to the log queue; pace so none is dropped.
    const int m = 20000;
    double above = 0, peer = 0;
    // 100 rounds of 200 calls, and the log is waited to idle after each batch; the waits fall
    // outside NsPerCall, so only the callers' cost is counted.
    for (int round = 0; round < m / 200; ++round) {
        above += NsPerCall(200, [](int i) { NexoPrintLog(NEXO_LOG_ERROR, "Bench", "frame %d size %d", i, 1024); });
        ZepLogWaitIdle(3000);
        peer += NsPerCall(200, [](int i) {
            ZepPrintf(FALSE, TRUE, "\n2026-01-01 00:00:00.000 Nexoplay->Bench[error] [tid:1] frame %d size %d", i, 1024);
        });
        ZepLogWaitIdle(3000);
    }
    std::printf("NexoPrintLog below the filter: %8.1f ns/call\n", below);
    // Dividing the summed per-round averages by the 100 rounds gives the mean cost per call.
    std::printf("NexoPrintLog above the filter (file): %8.1f ns/call; ZepPrintf of the same line: %8.1f ns/call\n",
                above / (m / 200), peer / (m / 200));
    NexoUnConfigLog();
    ZepQuit();
    // The error_code form keeps a failed removal from throwing at exit.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
