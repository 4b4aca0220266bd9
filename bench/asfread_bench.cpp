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
#include "benchpull.h"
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
    if (!BenchPullBeside<CVxvASFFileReader>(rec, 1, "CVxvASFFileReader, pull delivery", "-c copy -f null -"))
        return 1;
    rig::Run("rm -rf '" + work + "'");
    asfcleanup();
    return 0;
}
