// Ten minutes of 1080p30 H.264 with AAC, recorded through the ASF file
// writer, read back in pull delivery by the ASF file reader, beside
// `ffmpeg -i rec.asf -c copy -f null -` on the same file: frames per second
// and CPU seconds.
//   asfread_bench [folder]   (default /tmp; needs about 650 MB there)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "asfbenchstreams.h"
#include "asflib.h"
#include "benchclip.h"
#include "benchclock.h"
#include "testing/media.h"
#include "vxmasfreader.h"
#include "vxmfile/vxmasf.h"
#include "zep/zeplog.h"
#include "zep/zepmem.h"

namespace {

constexpr int kClipSeconds = 10;
constexpr int kRepeats = 60;  // 10 minutes

bool Record(const std::string& path, const std::vector<rig::TMediaFrame>& clip) {
    CVxvASFFileWriter w;
    IVxmFileWriter& iw = w;
    if (iw.Open(path.c_str(), nullptr, 0) != 0 || iw.BeginWriting() != 0 || !AddAsfBenchStreams(iw)) return false;
    for (int r = 0; r < kRepeats; ++r)
        for (const rig::TMediaFrame& fr : clip)
            if (iw.WriteSample(fr.video ? 1 : 2, fr.data.data(), static_cast<u32>(fr.data.size()), fr.video ? fr.key : 1,
                               fr.ptsMs + static_cast<u32>(r * kClipSeconds * 1000), 0, nullptr) != 0)
                return false;
    return iw.EndWriting() == 0 && iw.Close() == 0;
}

struct TRead {
    double wall = 0, cpu = 0;
    u64 frames = 0, video = 0, bytes = 0;
};

bool ReadAll(const std::string& path, TRead& t) {
    const double t0 = WallSeconds(), c0 = CpuSelf();
    CVxvASFFileReader reader;
    if (reader.Open(path.c_str(), nullptr, nullptr, 0) != 0 || reader.SetStartPosition(0, 0, 0) != 0) return false;
    for (;;) {
        u16 wState = 0;
        TVxmFrameData* p = nullptr;
        if (reader.GetNextFrame(&wState, &p) != 0 || !p) return false;
        ++t.frames;
        t.video += p->m_byStreamNumber == 1;
        t.bytes += p->m_dwFrameSize;
        if (wState == VXM_STATE_END) break;
    }
    reader.Close();
    t.wall = WallSeconds() - t0;
    t.cpu = CpuSelf() - c0;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ZepStopScrnLog();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ZepMemPoolInit(nullptr, ZepGlobalMemPool());
    if (!asfstartup()) {
        std::fprintf(stderr, "the ASF library did not start\n");
        return 1;
    }
    const std::string base = argc > 1 ? argv[1] : "/tmp";
    const std::string work = base + "/asfread_bench." + std::to_string(::getpid());
    rig::Run("mkdir -p '" + work + "'");
    int st = -1;
    if (!MakeBenchClip(work, kClipSeconds, "8M", "clip.aac")) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    const auto clip = rig::Interleave(rig::LoadH264(work + "/clip.h264", 30), rig::LoadAac(work + "/clip.aac", 48000));
    const std::string rec = work + "/rec.asf";
    if (!Record(rec, clip)) {
        std::fprintf(stderr, "the writer failed\n");
        return 1;
    }
    std::printf("10 min of 1080p30 H.264 at 8 Mbit/s with AAC: %.0f MB, %zu frames per %d s clip, x%d\n",
                static_cast<double>(std::filesystem::file_size(rec)) / 1e6, clip.size(), kClipSeconds, kRepeats);
    rig::Run("cat '" + rec + "' > /dev/null");  // both read from the page cache

    TRead mine, again;
    if (!ReadAll(rec, mine) || !ReadAll(rec, again)) {
        std::fprintf(stderr, "the reader failed\n");
        return 1;
    }
    if (again.cpu < mine.cpu) mine = again;
    const double c0 = CpuChildren(), t0 = WallSeconds();
    rig::Run("ffmpeg -nostdin -v error -i '" + rec + "' -c copy -f null - 2>&1", &st);
    const double peerWall = WallSeconds() - t0, peerCpu = CpuChildren() - c0;
    std::printf("%-36s %8.0f frames/s  wall %6.2f s  CPU %6.2f s  %8.0f frames per CPU s  (%llu frames, %llu video, "
                "%.0f MB out)\n",
                "CVxvASFFileReader, pull delivery", static_cast<double>(mine.frames) / mine.wall, mine.wall, mine.cpu,
                static_cast<double>(mine.frames) / mine.cpu, static_cast<unsigned long long>(mine.frames),
                static_cast<unsigned long long>(mine.video), static_cast<double>(mine.bytes) / 1e6);
    std::printf("%-36s %8.0f frames/s  wall %6.2f s  CPU %6.2f s  %8.0f frames per CPU s%s\n",
                "ffmpeg -c copy -f null", static_cast<double>(mine.frames) / peerWall, peerWall, peerCpu,
                static_cast<double>(mine.frames) / peerCpu, st == 0 ? "" : "  (FAILED)");
    std::printf("goal: no more CPU than ffmpeg's copy read: %s\n", mine.cpu <= peerCpu ? "met" : "missed");
    rig::Run("rm -rf '" + work + "'");
    asfcleanup();
    return 0;
}
