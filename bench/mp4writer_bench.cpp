// Ten minutes of 1080p30 8 Mbit/s H.264 with AAC recorded through the MP4
// file writer (without an index, and with the index into the side files
// every 25 samples), beside
// `ffmpeg -i v.h264 -i a.adts -c copy -f mp4` on the same streams: MB/s,
// CPU seconds, and the time of the index writes, the final one included.
// A 10 s clip made by ffmpeg is held in memory and repeated with shifted
// times; the peer reads the same repetition from files.
//   mp4writer_bench [folder]   (default /tmp; needs about 2 GB there)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
constexpr int kRepeats = 60;  // 10 minutes
constexpr u32 kMoovFreq = 25;

struct TFigures {
    double wall = 0, cpu = 0, mb = 0, endMs = 0, lastIndexMs = 0, maxIndexMs = 0, meanIndexMs = 0;
    u64 indexWrites = 0;
};

// Records the repeated clip; bufferSize 0 writes the chunk unbuffered.
bool RunWriter(const std::string& path, const std::vector<rig::TMediaFrame>& clip, u32 dwBufferSize, u32 dwFreq,
               TFigures& f) {
    CVxmMp4FileWriter w;
    const double t0 = WallSeconds(), c0 = CpuSelf();
    if (w.Open(path.c_str(), nullptr, 0) != 0 || w.BeginWriting() != 0) return false;
    if (dwBufferSize) w.SetBufferSize(dwBufferSize);
    if (dwFreq) w.SetMoovFreq(dwFreq);
    if (!AddBenchStreams(w)) return false;
    u64 qwSamples = 0, qwBytes = 0;
    double indexSum = 0;
    for (int r = 0; r < kRepeats; ++r) {
        for (const rig::TMediaFrame& fr : clip) {
            const u32 ms = fr.ptsMs + static_cast<u32>(r * kClipSeconds * 1000);
            const bool bIndex = dwFreq && (qwSamples + 1) % dwFreq == 0;
            const double s0 = bIndex ? WallSeconds() : 0;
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
    const double e0 = WallSeconds();
    if (w.EndWriting() != 0) return false;
    f.endMs = (WallSeconds() - e0) * 1e3;
    w.Close();
    f.wall = WallSeconds() - t0;
    f.cpu = CpuSelf() - c0;
    f.mb = static_cast<double>(qwBytes) / 1e6;
    f.meanIndexMs = f.indexWrites ? indexSum / static_cast<double>(f.indexWrites) : 0;
    return true;
}

void Print(const char* name, const TFigures& f) {
    std::printf("%-34s %7.1f MB/s  wall %6.2f s  CPU %6.2f s", name, f.mb / f.wall, f.wall, f.cpu);
    if (f.indexWrites)
        std::printf("  index writes %llu: mean %.2f ms, max %.2f ms, last %.2f ms; final moov %.2f ms",
                    static_cast<unsigned long long>(f.indexWrites), f.meanIndexMs, f.maxIndexMs, f.lastIndexMs, f.endMs);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    ZepStopScrnLog();
    const std::string base = argc > 1 ? argv[1] : "/tmp";
    const std::string work = base + "/mp4writer_bench." + std::to_string(::getpid());
    rig::Run("mkdir -p '" + work + "'");
    const std::vector<rig::TMediaFrame> clip = MakeBenchClip(work, kClipSeconds, kRepeats);
    if (clip.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    size_t nVideo = 0;
    for (const auto& f : clip) nVideo += f.video;
    u64 qwClipBytes = 0;
    for (const auto& f : clip) qwClipBytes += f.data.size();
    std::printf("10 min of 1080p30 H.264 at %.2f Mbit/s with AAC: %zu video + %zu audio samples per %d s clip, x%d\n",
                static_cast<double>(qwClipBytes) * 8 / kClipSeconds / 1e6, nVideo, clip.size() - nVideo, kClipSeconds,
                kRepeats);

    int st = -1;
    TFigures noIndex, plain, buffered, peer;
    const struct {
        const char* file;
        u32 buffer, freq;
        TFigures* f;
    } runs[] = {{"recnoindex.mp4", 0, 0, &noIndex}, {"rec.mp4", 0, kMoovFreq, &plain},
                {"recbuf.mp4", 1 << 20, kMoovFreq, &buffered}};
    for (const auto& r : runs) {
        if (!RunWriter(work + "/" + r.file, clip, r.buffer, r.freq, *r.f)) {
            std::fprintf(stderr, "the writer failed\n");
            return 1;
        }
        rig::Run("rm -f '" + work + "/" + r.file + "'");
    }
    const double c0 = CpuChildren(), t0 = WallSeconds();
    rig::Run("ffmpeg -nostdin -v error -y -framerate 30 -i '" + work + "/v.h264' -i '" + work +
                 "/a.adts' -c copy -f mp4 '" + work + "/peer.mp4'",
             &st);
    peer.wall = WallSeconds() - t0;
    peer.cpu = CpuChildren() - c0;
    peer.mb = plain.mb;
    Print("CVxmMp4FileWriter, no index", noIndex);
    Print("CVxmMp4FileWriter, index every 25", plain);
    Print("CVxmMp4FileWriter, 1 MiB buffer, index 25", buffered);
    Print(st == 0 ? "ffmpeg -c copy -f mp4" : "ffmpeg -c copy -f mp4 (FAILED)", peer);
    std::printf("goal, no index: wall and CPU at most 1.0x ffmpeg's: %.2fx wall, %.2fx CPU\n", noIndex.wall / peer.wall,
                noIndex.cpu / peer.cpu);
    std::printf("goal, index every 25: at most 1.5x: %.2fx wall, %.2fx CPU\n", plain.wall / peer.wall,
                plain.cpu / peer.cpu);
    rig::Run("rm -rf '" + work + "'");
    return 0;
}
