// An hour of 1080p30 8 Mbit/s H.264 with AAC recorded through the MP4 file
// writer (without an index, and with the index into the side journal every
// 25 and every 30 samples), beside
// `ffmpeg -i v.h264 -i a.adts -c copy -f mp4` on the same streams: MB/s,
// bytes written, CPU seconds, and the time of the index writes, the final
// one included. The bare floor: the same sample sizes written one write
// each, with an fdatasync every 25 samples, and without.
// A 10 s clip made by ffmpeg is held in memory and repeated with shifted
// times; the peer reads the same repetition from files.
//   mp4writer_bench [folder] [minutes]   (default /tmp, 60; an hour needs
//   about 11 GB there)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "benchclock.h"
#include "mp4benchstreams.h"
#include "testing/media.h"
#include "vxmfile/vxmmp4writer.h"
#include "zep/zeplog.h"

namespace {

constexpr int kClipSeconds = 10;
// Shared by RunFloor and RunWriter; main replaces it from the minutes argument.
int g_nRepeats = 360;  // an hour

// One run's results: wall and CPU seconds, payload in decimal MB (sample bytes handed in, not
// bytes reaching the file) and index timings in milliseconds.
struct TFigures {
    double wall = 0, cpu = 0, mb = 0, endMs = 0, lastIndexMs = 0, maxIndexMs = 0, meanIndexMs = 0;
    u64 indexWrites = 0;
    u64 written = 0, writeCalls = 0;  // bytes and calls of write(2) and its kin
};

// This process's bytes and calls of write(2) so far (/proc/self/io).
void WriteCounts(u64& qwBytes, u64& qwCalls) {
    // Reads "key value" pairs until the stream fails; a key that never appears leaves its output
    // as the caller set it, so an unreadable file gives a difference of 0 and Print leaves the
    // written figure out.
    std::ifstream io("/proc/self/io");
    std::string key;
    u64 v = 0;
    while (io >> key >> v) {
        if (key == "wchar:") qwBytes = v;
        if (key == "syscw:") qwCalls = v;
    }
}

// The floor: each sample's bytes in one write(2), an fdatasync after every
// dwSync samples (none for 0).
bool RunFloor(const std::string& path, const std::vector<rig::TMediaFrame>& clip, u32 dwSync, TFigures& f) {
    u64 b0 = 0, k0 = 0, b1 = 0, k1 = 0;
    // The counts are taken before open and again after close, so the difference covers exactly
    // this run's write-family calls.
    WriteCounts(b0, k0);
    const double t0 = WallSeconds(), c0 = CpuSelf();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    u64 qwSamples = 0, qwBytes = 0;
    bool bOk = true;
    for (int r = 0; r < g_nRepeats && bOk; ++r) {
        for (const rig::TMediaFrame& fr : clip) {
            // After a failed write, && skips the later writes of this pass and the outer loop
            // stops, while qwBytes keeps counting the sizes.
            bOk = bOk && ::write(fd, fr.data.data(), fr.data.size()) == static_cast<ssize_t>(fr.data.size());
            qwBytes += fr.data.size();
            // The count runs across repeats, so with dwSync 25 the sync follows samples 25, 50, 75
            // and so on; with 0, && keeps the modulo from running.
            if (dwSync && ++qwSamples % dwSync == 0) bOk = bOk && ::fdatasync(fd) == 0;
        }
    }
    // close runs even after a failure, so the descriptor is always released before the result is
    // combined.
    bOk = ::close(fd) == 0 && bOk;
    f.wall = WallSeconds() - t0;
    f.cpu = CpuSelf() - c0;
    f.mb = static_cast<double>(qwBytes) / 1e6;
    WriteCounts(b1, k1);
    f.written = b1 - b0;
    f.writeCalls = k1 - k0;
    return bOk;
}

// Records the repeated clip; bufferSize 0 writes the chunk unbuffered.
bool RunWriter(const std::string& path, const std::vector<rig::TMediaFrame>& clip, u32 dwBufferSize, u32 dwFreq,
               TFigures& f) {
    CVxmMp4FileWriter w;
    u64 b0 = 0, k0 = 0, b1 = 0, k1 = 0;
    WriteCounts(b0, k0);
    const double t0 = WallSeconds(), c0 = CpuSelf();
    // Open, BeginWriting, the buffer and index settings, then the streams; a zero buffer or
    // frequency leaves the writer's own setting in place.
    if (w.Open(path.c_str(), nullptr, 0) != 0 || w.BeginWriting() != 0) return false;
    if (dwBufferSize) w.SetBufferSize(dwBufferSize);
    if (dwFreq) w.SetMoovFreq(dwFreq);
    if (!AddBenchStreams(w)) return false;
    u64 qwSamples = 0, qwBytes = 0;
    double indexSum = 0;
    for (int r = 0; r < g_nRepeats; ++r) {
        for (const rig::TMediaFrame& fr : clip) {
            // Repeat r is shifted by r × 10,000 ms, so an hour ends near 3,600,000 ms, well inside
            // u32.
            const u32 ms = fr.ptsMs + static_cast<u32>(r * kClipSeconds * 1000);
            // qwSamples counts the samples already written, so with dwFreq 25 the timed calls are
            // samples 25, 50, …; only these calls are measured as index writes.
            const bool bIndex = dwFreq && (qwSamples + 1) % dwFreq == 0;
            const double s0 = bIndex ? WallSeconds() : 0;
            // Stream numbers 1 and 2 match AddBenchStreams; every audio sample is passed as a key
            // sample.
            if (w.WriteSample(fr.video ? 1 : 2, fr.data.data(), static_cast<u32>(fr.data.size()), fr.video ? fr.key : 1, ms,
                              0, nullptr) != 0)
                return false;
            if (bIndex) {
                const double d = (WallSeconds() - s0) * 1e3;
                f.lastIndexMs = d;
                f.maxIndexMs = std::max(f.maxIndexMs, d);
                indexSum += d;
                ++f.indexWrites;
            }
            ++qwSamples;
            qwBytes += fr.data.size();
        }
    }
    // EndWriting is timed on its own as the final index write, but it also falls inside the run's
    // wall time.
    const double e0 = WallSeconds();
    if (w.EndWriting() != 0) return false;
    f.endMs = (WallSeconds() - e0) * 1e3;
    w.Close();
    f.wall = WallSeconds() - t0;
    f.cpu = CpuSelf() - c0;
    f.mb = static_cast<double>(qwBytes) / 1e6;
    // Guards against division by zero in the run without an index.
    f.meanIndexMs = f.indexWrites ? indexSum / static_cast<double>(f.indexWrites) : 0;
    WriteCounts(b1, k1);
    f.written = b1 - b0;
    f.writeCalls = k1 - k0;
    return true;
}

void Print(const char* name, const TFigures& f) {
    // MB/s is payload over the whole wall time, open and close included.
    std::printf("%-40s %7.1f MB/s  wall %7.2f s  CPU %6.2f s", name, f.mb / f.wall, f.wall, f.cpu);
    // Shown only when the /proc counters gave a difference, so it is left out for the ffmpeg peer,
    // whose written stays 0.
    if (f.written) std::printf("  written %.1f MB in %llu calls", static_cast<double>(f.written) / 1e6,
                               static_cast<unsigned long long>(f.writeCalls));
    if (f.indexWrites)
        std::printf("  index writes %llu: mean %.2f ms, max %.2f ms, last %.2f ms; final moov %.2f ms",
                    static_cast<unsigned long long>(f.indexWrites), f.meanIndexMs, f.maxIndexMs, f.lastIndexMs, f.endMs);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    ZepStopScrnLog();
    const std::string base = argc > 1 ? argv[1] : "/tmp";
    // The number of minutes becomes 10 s repeats, at least 1: "5" gives 30 and "0" gives 1.
    if (argc > 2) g_nRepeats = std::max(1, std::atoi(argv[2]) * 60 / kClipSeconds);
    const std::string work = base + "/mp4writer_bench." + std::to_string(::getpid());
    rig::Run("mkdir -p '" + work + "'");
    // Also writes v.h264 and a.adts, the clip repeated g_nRepeats times, for the ffmpeg peer.
    const std::vector<rig::TMediaFrame> clip = MakeBenchClip(work, kClipSeconds, g_nRepeats);
    if (clip.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    size_t nVideo = 0;
    u64 qwClipBytes = 0;
    for (const auto& f : clip) {
        nVideo += f.video;
        qwClipBytes += f.data.size();
    }
    // The bit rate comes from the clip's bytes: bytes × 8 / 10 s / 1e6.
    std::printf("%d min of 1080p30 H.264 at %.2f Mbit/s with AAC: %zu video + %zu audio samples per %d s clip, x%d\n",
                g_nRepeats * kClipSeconds / 60, static_cast<double>(qwClipBytes) * 8 / kClipSeconds / 1e6, nVideo,
                clip.size() - nVideo, kClipSeconds, g_nRepeats);

    TFigures noIndex, every25, every30, buffered, peer, floorSync, floorPlain;
    const struct {
        const char* file;
        u32 buffer, freq;
        TFigures* f;
    } runs[] = {{"recnoindex.mp4", 0, 0, &noIndex},
                {"rec25.mp4", 0, 25, &every25},
                {"rec30.mp4", 0, 30, &every30},
                {"recbuf.mp4", 1 << 20, 25, &buffered}};
    for (const auto& r : runs) {
        if (!RunWriter(work + "/" + r.file, clip, r.buffer, r.freq, *r.f)) {
            std::fprintf(stderr, "the writer failed\n");
            return 1;
        }
        // Each recording is deleted after its run, so the folder holds only one hour-long file at
        // a time.
        rig::Run("rm -f '" + work + "/" + r.file + "'");
    }
    for (const auto& [f, sync] : {std::pair{&floorSync, 25u}, std::pair{&floorPlain, 0u}}) {
        if (!RunFloor(work + "/floor.bin", clip, sync, *f)) {
            std::fprintf(stderr, "the floor's writes failed\n");
            return 1;
        }
        rig::Run("rm -f '" + work + "/floor.bin'");
    }
    int st = -1;
    // ffmpeg runs as a child process, so its CPU is taken as the change in CpuChildren rather than
    // CpuSelf.
    const double c0 = CpuChildren(), t0 = WallSeconds();
    rig::Run("ffmpeg -nostdin -v error -y -framerate 30 -i '" + work + "/v.h264' -i '" + work +
                 "/a.adts' -c copy -f mp4 '" + work + "/peer.mp4'",
             &st);
    peer.wall = WallSeconds() - t0;
    peer.cpu = CpuChildren() - c0;
    // The peer reads the same repeated streams, so every25's payload is used for its MB/s.
    peer.mb = every25.mb;
    Print("CVxmMp4FileWriter, no index", noIndex);
    Print("CVxmMp4FileWriter, index every 25", every25);
    Print("CVxmMp4FileWriter, index every 30", every30);
    Print("CVxmMp4FileWriter, 1 MiB buffer, index 25", buffered);
    Print(st == 0 ? "ffmpeg -c copy -f mp4" : "ffmpeg -c copy -f mp4 (FAILED)", peer);
    Print("floor: write per sample, fdatasync/25", floorSync);
    Print("floor: write per sample, no sync", floorPlain);
    // Gives 0 instead of dividing when the reference figure is zero or negative, for example when
    // no written count was read.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf("goal, index every 30 vs no index: at most 1.5x bytes, 2x time: %.3fx bytes, %.2fx wall\n",
                ratio(static_cast<double>(every30.written), static_cast<double>(noIndex.written)),
                ratio(every30.wall, noIndex.wall));
    std::printf("goal, index every 25 vs no index: at most 1.5x bytes, 2x time: %.3fx bytes, %.2fx wall\n",
                ratio(static_cast<double>(every25.written), static_cast<double>(noIndex.written)),
                ratio(every25.wall, noIndex.wall));
    std::printf("goal, no index vs ffmpeg: wall and CPU at most 1.0x: %.2fx wall, %.2fx CPU\n",
                ratio(noIndex.wall, peer.wall), ratio(noIndex.cpu, peer.cpu));
    std::printf("goal, index every 25 vs ffmpeg: at most 1.5x: %.2fx wall, %.2fx CPU\n", ratio(every25.wall, peer.wall),
                ratio(every25.cpu, peer.cpu));
    // The first figure is the writer's cost beyond the same writes and syncs done bare; the second
    // is what the syncs alone cost.
    std::printf("index every 25 beyond its floor (fdatasync/25): %.2f s wall; floor's syncs: %.2f s over plain writes\n",
                every25.wall - floorSync.wall, floorSync.wall - floorPlain.wall);
    // Also removes v.h264, a.adts and peer.mp4.
    rig::Run("rm -rf '" + work + "'");
    return 0;
}
