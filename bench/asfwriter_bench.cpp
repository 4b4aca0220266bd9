// Ten minutes of 1080p30 8 Mbit/s H.264 with AAC recorded through the ASF
// file writer, beside `ffmpeg -i v.h264 -i a.aac -c copy -f asf out.asf` on
// the same streams: MB/s and CPU seconds. A 10 s clip made by ffmpeg is held
// in memory and repeated with shifted times; the peer reads the same
// repetition from files. With --keep SECONDS it only records that many
// seconds of the clip to FOLDER/rec.asf and keeps it (fuzz seeds).
//   asfwriter_bench [folder]   (default /tmp; needs about 1.5 GB there)
//   asfwriter_bench --keep SECONDS folder
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asflib.h"
#include "asfbenchstreams.h"
#include "benchclip.h"
#include "benchclock.h"
#include "testing/media.h"
#include "vxmfile/vxmasf.h"
#include "zep/zepmem.h"
#include "zep/zeplog.h"

namespace {

constexpr int kClipSeconds = 10;
constexpr int kRepeats = 60;  // 10 minutes

struct TFigures {
    double wall = 0, cpu = 0, mb = 0;
};

// Records the clip repeated; a limit in ms cuts the recording short.
bool RunWriter(const std::string& path, const std::vector<rig::TMediaFrame>& clip, int nRepeats, u32 dwLimitMs,
               TFigures& f) {
    CVxvASFFileWriter w;
    IVxmFileWriter& iw = w;
    const double t0 = WallSeconds(), c0 = CpuSelf();
    if (iw.Open(path.c_str(), nullptr, 0) != 0 || iw.BeginWriting() != 0 || !AddAsfBenchStreams(iw)) return false;
    u64 qwBytes = 0;
    for (int r = 0; r < nRepeats; ++r) {
        for (const rig::TMediaFrame& fr : clip) {
            const u32 ms = fr.ptsMs + static_cast<u32>(r * kClipSeconds * 1000);
            if (dwLimitMs && ms >= dwLimitMs) break;
            if (iw.WriteSample(fr.video ? 1 : 2, fr.data.data(), static_cast<u32>(fr.data.size()), fr.video ? fr.key : 1,
                               ms, 0, nullptr) != 0)
                return false;
            qwBytes += fr.data.size();
        }
    }
    if (iw.EndWriting() != 0) return false;
    iw.Close();
    f.wall = WallSeconds() - t0;
    f.cpu = CpuSelf() - c0;
    f.mb = static_cast<double>(qwBytes) / 1e6;
    return true;
}

void Print(const char* name, const TFigures& f) {
    std::printf("%-32s %7.1f MB/s  wall %6.2f s  CPU %6.2f s\n", name, f.mb / f.wall, f.wall, f.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    ZepStopScrnLog();
    const bool bKeep = argc > 3 && std::strcmp(argv[1], "--keep") == 0;
    const std::string base = bKeep ? argv[3] : argc > 1 ? argv[1] : "/tmp";
    const std::string work = base + "/asfwriter_bench." + std::to_string(::getpid());
    ZepMemPoolInit(nullptr, ZepGlobalMemPool());
    if (!asfstartup()) {
        std::fprintf(stderr, "the ASF library did not start\n");
        return 1;
    }
    rig::Run("mkdir -p '" + work + "'");
    int st = -1;
    if (!MakeBenchClip(work, kClipSeconds, "8M", "clip.aac")) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    const auto video = rig::LoadH264(work + "/clip.h264", 30);
    const auto audio = rig::LoadAac(work + "/clip.aac", 48000);
    const std::vector<rig::TMediaFrame> clip = rig::Interleave(video, audio);
    TFigures ours, peer;
    if (bKeep) {
        const bool ok = RunWriter(base + "/rec.asf", clip, 1, static_cast<u32>(std::atoi(argv[2]) * 1000), ours);
        rig::Run("rm -rf '" + work + "'");
        asfcleanup();
        return ok ? 0 : 1;
    }
    rig::Run("cd '" + work + "' && for i in $(seq " + std::to_string(kRepeats) +
             "); do cat clip.h264; done > v.h264 && for i in $(seq " + std::to_string(kRepeats) +
             "); do cat clip.aac; done > a.aac");
    u64 qwClipBytes = 0;
    for (const auto& f : clip) qwClipBytes += f.data.size();
    std::printf("10 min of 1080p30 H.264 at %.2f Mbit/s with AAC: %zu video + %zu audio samples per %d s clip, x%d\n",
                static_cast<double>(qwClipBytes) * 8 / kClipSeconds / 1e6, video.size(), audio.size(), kClipSeconds,
                kRepeats);
    if (!RunWriter(work + "/rec.asf", clip, kRepeats, 0, ours)) {
        std::fprintf(stderr, "the writer failed\n");
        return 1;
    }
    rig::Run("rm -f '" + work + "/rec.asf'");
    const double c0 = CpuChildren(), t0 = WallSeconds();
    rig::Run("ffmpeg -nostdin -v error -y -framerate 30 -i '" + work + "/v.h264' -i '" + work +
                 "/a.aac' -c copy -f asf '" + work + "/out.asf'",
             &st);
    peer.wall = WallSeconds() - t0;
    peer.cpu = CpuChildren() - c0;
    peer.mb = ours.mb;
    Print("CVxvASFFileWriter", ours);
    Print(st == 0 ? "ffmpeg -c copy -f asf" : "ffmpeg -c copy -f asf (FAILED)", peer);
    std::printf("goal: CPU at most 1.0x ffmpeg's: %.2fx CPU (%.2fx wall)\n", ours.cpu / peer.cpu, ours.wall / peer.wall);
    rig::Run("rm -rf '" + work + "'");
    asfcleanup();
    return 0;
}
