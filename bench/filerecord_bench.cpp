// The local recorder on 60 s of 1080p30 H.264 (8 Mbit/s) with AAC-LC 48 kHz
// stereo held in memory, beside `ffmpeg -i v.h264 -i a.adts -c copy -f mp4`
// on the same elementary streams (the clip of the MP4 benchmarks), and beside the bare floor of writing the
// same bytes to a file: CPU time per media second, and the recorder's
// largest InputFrame call. A 10 s clip made by ffmpeg is repeated with
// shifted times; the peer reads the same repetition from files.
//   filerecord_bench [folder]   (default /tmp; needs about 200 MB there)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "benchclock.h"
#include "filerecord.h"
#include "mp4benchstreams.h"
#include "testing/media.h"
#include "vxmedia/mediatype.h"
#include "zep/zeplog.h"

namespace {

constexpr int kClipSeconds = 10;
constexpr int kRepeats = 6;  // 60 s
constexpr double kMediaSeconds = kClipSeconds * kRepeats;

struct TFigures {
    double wall = 0, cpu = 0, maxCallMs = 0;
};

tagRawData Frame(const rig::TMediaFrame& f, u64 ms, u32 id) {
    tagRawData d{};
    d.m_pbyData = const_cast<u8*>(f.data.data());
    d.m_dwDataLen = static_cast<u32>(f.data.size());
    d.m_dwFrameId = id;
    d.m_dwTimeStamp = static_cast<u32>(ms * 90);
    d.m_qwRawTimeStamp = ms;
    if (f.video) {
        d.m_dwMediaType = MEDIA_TYPE_H264;
        d.video.m_byFrameType = f.key ? 0 : 1;
        d.video.m_byFrameRate = 30;
        d.video.m_wWidth = 1920;
        d.video.m_wHeight = 1080;
    } else {
        d.m_dwMediaType = MEDIA_TYPE_AACLC;
        d.audio.m_wChannels = 2;
        d.audio.m_wSampleRate = 48000;
        d.audio.m_wBitsPerSample = 16;
    }
    return d;
}

bool RunRecorder(const std::string& path, const std::vector<rig::TMediaFrame>& clip, TFigures& f) {
    TFileRecord rec;
    const double t0 = WallSeconds(), c0 = CpuSelf();
    if (rec.Init(path.c_str(), -1, 0) != 0) return false;
    u32 id = 0;
    for (int r = 0; r < kRepeats; ++r) {
        for (const rig::TMediaFrame& fr : clip) {
            const tagRawData d = Frame(fr, 1000 + fr.ptsMs + static_cast<u64>(r) * kClipSeconds * 1000, id++);
            const double s0 = WallSeconds();
            if (rec.InputFrame(&d, 1) != 0) return false;
            f.maxCallMs = std::max(f.maxCallMs, (WallSeconds() - s0) * 1e3);
        }
    }
    if (rec.Uninit() != 0) return false;
    f.wall = WallSeconds() - t0;
    f.cpu = CpuSelf() - c0;
    return true;
}

// The floor: the same bytes written to a file, one write per frame.
bool RunFloor(const std::string& path, const std::vector<rig::TMediaFrame>& clip, TFigures& f) {
    const double t0 = WallSeconds(), c0 = CpuSelf();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!out) return false;
    for (int r = 0; r < kRepeats; ++r) {
        for (const rig::TMediaFrame& fr : clip) {
            const double s0 = WallSeconds();
            if (std::fwrite(fr.data.data(), 1, fr.data.size(), out.get()) != fr.data.size()) return false;
            f.maxCallMs = std::max(f.maxCallMs, (WallSeconds() - s0) * 1e3);
        }
    }
    out.reset();
    f.wall = WallSeconds() - t0;
    f.cpu = CpuSelf() - c0;
    return true;
}

void Print(const char* name, const TFigures& f, bool calls) {
    std::printf("%-28s CPU %6.2f ms per media second (%5.3f s)  wall %6.3f s", name, f.cpu * 1e3 / kMediaSeconds,
                f.cpu, f.wall);
    if (calls) std::printf("  largest call %6.2f ms", f.maxCallMs);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    ZepStopScrnLog();
    const std::string base = argc > 1 ? argv[1] : "/tmp";
    const std::string work = base + "/filerecord_bench." + std::to_string(::getpid());
    rig::Run("mkdir -p '" + work + "'");
    const std::vector<rig::TMediaFrame> clip = MakeBenchClip(work, kClipSeconds, kRepeats);
    if (clip.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    size_t nVideo = 0;
    for (const auto& f : clip) nVideo += f.video;
    u64 bytes = 0;
    for (const auto& f : clip) bytes += f.data.size();
    std::printf("60 s of 1080p30 H.264 at %.2f Mbit/s with AAC-LC 48 kHz stereo: %zu video + %zu audio frames per "
                "%d s clip, x%d\n",
                static_cast<double>(bytes) * 8 / kClipSeconds / 1e6, nVideo, clip.size() - nVideo, kClipSeconds,
                kRepeats);

    int st = -1;
    TFigures rec, floor, peer;
    if (!RunRecorder(work + "/rec.mp4", clip, rec) || !RunFloor(work + "/floor.bin", clip, floor)) {
        std::fprintf(stderr, "the recorder failed\n");
        return 1;
    }
    const int probe = rig::Shell("ffprobe -v error '" + work + "/rec.mp4'");
    const double c0 = CpuChildren(), t0 = WallSeconds();
    rig::Run("ffmpeg -nostdin -v error -y -framerate 30 -i '" + work + "/v.h264' -i '" + work +
                 "/a.adts' -c copy -f mp4 '" + work + "/peer.mp4'",
             &st);
    peer.wall = WallSeconds() - t0;
    peer.cpu = CpuChildren() - c0;
    Print(probe == 0 ? "TFileRecord to MP4" : "TFileRecord to MP4 (UNREADABLE)", rec, true);
    Print(st == 0 ? "ffmpeg -c copy -f mp4" : "ffmpeg -c copy -f mp4 (FAILED)", peer, false);
    Print("floor: fwrite per frame", floor, true);
    std::printf("goal: recorder CPU at most ffmpeg's: %.2fx\n", rec.cpu / peer.cpu);
    rig::Run("rm -rf '" + work + "'");
    return 0;
}
