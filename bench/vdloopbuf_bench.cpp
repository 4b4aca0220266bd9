// The decoder's loop buffer: frames per second into the ring and out of it
// (1 KiB and 256 KiB frames, with and without the play buffer recording
// each consumed frame), the play buffer's cost on long GOPs, and the cost of
// one growth of a 32 MiB ring.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "vdloopbuf.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 kMiB = 1024 * 1024;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU time of the calling thread: the figure that a loaded machine does not
// inflate.
double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Page faults of the calling thread (first touches of fresh memory).
long ThreadFaults() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt + ru.ru_majflt;
}

tagRawData MakeFrame(std::vector<u8>& payload) {
    tagRawData f{};
    f.m_pbyData = payload.data();
    f.m_dwMediaType = 106;
    f.m_dwDataLen = static_cast<u32>(payload.size());
    f.m_dwSSRC = 1;
    VDFrameRate(f) = 25;
    f.video.m_wWidth = 1920;
    f.video.m_wHeight = 1080;
    return f;
}

// Batches of 64 frames in, then 64 out (a key frame every 50): frames per
// second each way once the play buffer has its size.
void InOut(u32 bytes, bool playBuf) {
    CVDVideoLoopBuf lb;
    if (lb.Init(0, 32 * kMiB, 1) != 0) return;
    lb.SetPlayBufOff(playBuf ? 0 : 1);
    std::vector<u8> payload(bytes, 0x5a);
    tagRawData f = MakeFrame(payload);
    const u32 batch = 64;
    const u64 target = u64{bytes} < 4096 ? 400000ull * bytes : 8ull * 1024 * kMiB;
    const u32 rounds = static_cast<u32>(std::max<u64>(1, target / (u64{bytes} * batch)));
    double tin = 0, tout = 0;
    double c0 = ThreadCpu();
    u32 id = 0;
    tagRawData out{};
    // Untimed first: one lap of the ring (its pages are touched once) and
    // at least four GOPs (the play buffer takes chunks for two GOPs once,
    // and keeps them).
    const u32 warm = std::max<u32>(4, 32 * kMiB / (bytes * batch) + 1);
    for (u32 r = 0; r < rounds + warm; ++r) {
        if (r == warm) {
            tin = tout = 0;
            c0 = ThreadCpu();
        }
        const auto t0 = Clock::now();
        for (u32 i = 0; i < batch; ++i) {
            f.m_dwFrameId = ++id;
            VDKind(f) = id % 50 == 1 ? 0 : 1;
            if (lb.WriteAFrame(&f) != 0) return (void)std::printf("write failed\n");
        }
        const auto t1 = Clock::now();
        for (u32 i = 0; i < batch; ++i)
            if (lb.ReadAFrame(&out, 1, 0) != 0) return (void)std::printf("read failed\n");
        const auto t2 = Clock::now();
        tin += Seconds(t0, t1);
        tout += Seconds(t1, t2);
    }
    const double cpu = ThreadCpu() - c0;
    const double frames = double(rounds) * batch, payloadGB = frames * bytes / 1e9;
    std::printf("%6u-byte frames, play buffer %-3s: in %9.0f frames/s, out %9.0f frames/s, payload through "
                "(in+out) %5.2f GB/s wall, %5.2f GB/s of CPU time\n",
                bytes, playBuf ? "on" : "off", frames / tin, frames / tout, payloadGB / (tin + tout), payloadGB / cpu);
}

// A ring of 32 MiB nearly full of 256 KiB frames grown by 1 MiB more than
// it holds, as frame input grows it.
void Growth() {
    std::vector<double> costs, cpu;
    std::vector<u8> payload(256 * 1024, 0x5a);
    tagRawData f = MakeFrame(payload);
    for (int rep = 0; rep < 20; ++rep) {
        CVDVideoLoopBuf lb;
        if (lb.Init(0, 32 * kMiB, 0) != 0) return;
        u32 id = 0;
        tagRawData out{};
        // One frame consumed, so the ring also carries a cached frame.
        f.m_dwFrameId = ++id;
        lb.WriteAFrame(&f);
        lb.ReadAFrame(&out, 1, 0);
        while (lb.AvailableWrite() >= f.m_dwDataLen + CVDVideoLoopBuf::kFrameOverhead) {
            f.m_dwFrameId = ++id;
            lb.WriteAFrame(&f);
        }
        const u32 held = lb.RingBytes() - lb.AvailableWrite();
        const double c0 = ThreadCpu();
        const auto t0 = Clock::now();
        if (lb.Resize(held + f.m_dwDataLen + CVDVideoLoopBuf::kFrameOverhead + kMiB) != 0) return;
        costs.push_back(Seconds(t0, Clock::now()) * 1e3);
        cpu.push_back((ThreadCpu() - c0) * 1e3);
    }
    std::sort(costs.begin(), costs.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("growth of a full 32 MiB ring: wall median %.2f ms (best %.2f, worst %.2f); CPU median %.2f ms "
                "(best %.2f) (%zu runs)\n",
                costs[costs.size() / 2], costs.front(), costs.back(), cpu[cpu.size() / 2], cpu.front(), costs.size());
}

// The decode thread's side of a long play: 1200 frames of 128 KiB through
// the ring, each consumed frame recorded in the play buffer, with a key
// frame every 25 frames and with one key frame only. Frames per second (wall
// and of CPU time), page faults and the play buffer's size at the end, side
// by side; three rounds taking turns, the median of each.
void Gop() {
    struct Run {
        const char* name;
        u32 gop;  // 0: one key frame
        std::vector<double> fps, cpuFps, worst;  // worst: ms of the slowest 100 frames
        std::vector<long> faults;
        u32 playBytes = 0;
    };
    Run runs[] = {{"GOP 25", 25, {}, {}, {}, {}}, {"one key frame", 0, {}, {}, {}, {}}};
    std::vector<u8> payload(128 * 1024, 0x5a);
    const u32 frames = 1200;
    for (int round = 0; round < 3; ++round) {
        for (Run& run : runs) {
            CVDVideoLoopBuf lb;
            if (lb.Init(0, 32 * kMiB, 1) != 0) return;
            tagRawData f = MakeFrame(payload);
            tagRawData out{};
            double worst = 0;
            const long f0 = ThreadFaults();
            const double c0 = ThreadCpu();
            const auto t0 = Clock::now();
            auto w0 = t0;
            for (u32 id = 1; id <= frames; ++id) {
                f.m_dwFrameId = id;
                VDKind(f) = (run.gop ? (id - 1) % run.gop == 0 : id == 1) ? 0 : 1;
                if (lb.WriteAFrame(&f) != 0 || lb.ReadAFrame(&out, 1, 0) != 0) return (void)std::printf("failed\n");
                if (id % 100 == 0) {
                    const auto w1 = Clock::now();
                    worst = std::max(worst, Seconds(w0, w1) * 1e3);
                    w0 = w1;
                }
            }
            run.fps.push_back(frames / Seconds(t0, Clock::now()));
            run.cpuFps.push_back(frames / (ThreadCpu() - c0));
            run.faults.push_back(ThreadFaults() - f0);
            run.worst.push_back(worst);
            run.playBytes = lb.PlayBufBytes();
        }
    }
    const auto median = [](auto v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (const Run& run : runs)
        std::printf("1200 frames of 128 KiB, play buffer on, %-13s: %6.0f frames/s, %6.0f frames per CPU second, "
                    "%6ld page faults, slowest 100 frames %6.1f ms, play buffer %4.1f MiB (cap %u MiB)\n",
                    run.name, median(run.fps), median(run.cpuFps), median(run.faults), median(run.worst),
                    run.playBytes / double(kMiB), CVDVideoLoopBuf::kPlayMaxBytes / kMiB);
    std::printf("GOP 25 / one key frame: frames/s %.2f, frames per CPU second %.2f (goal at most 1.2)\n",
                median(runs[0].fps) / median(runs[1].fps), median(runs[0].cpuFps) / median(runs[1].cpuFps));
}

}  // namespace

int main(int argc, char** argv) {
    Gop();
    if (argc > 1 && std::string(argv[1]) == "--gop") return 0;
    for (u32 bytes : {1024u, 256u * 1024}) {
        InOut(bytes, false);
        InOut(bytes, true);
    }
    Growth();
    return 0;
}
