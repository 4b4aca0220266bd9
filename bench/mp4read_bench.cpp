// Ten minutes of 1080p30 H.264 with AAC, recorded through the MP4 file
// writer, read back in pull delivery by the MP4 file reader (start codes and
// parameter sets as the decoders take them), beside
// `ffmpeg -i rec.mp4 -c copy -bsf:v h264_mp4toannexb -f null -` on the same
// file: frames per second and CPU seconds. Then the repair of a 1 GiB
// recording (sparse) whose writer never ended, in unlimited and in fixed
// 3 MiB chunk mode, with that recording's index as the side file.
//   mp4read_bench [folder]   (default /tmp; needs about 400 MB there)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchclip.h"
#include "benchclock.h"
#include "benchpull.h"
#include "mp4benchstreams.h"
#include "mp4fixfile.h"
#include "mp4layout.h"
#include "testing/media.h"
#include "vxmfile/vxmmp4writer.h"
#include "vxmmp4reader.h"
#include "zep/zeplog.h"

namespace {

constexpr int kClipSeconds = 10;
constexpr int kRepeats = 60;  // 10 minutes
constexpr u64 kRepairSize = 1ull << 30;

bool Record(const std::string& path, const std::vector<rig::TMediaFrame>& clip) {
    CVxmMp4FileWriter w;
    if (w.Open(path.c_str(), nullptr, 0) != 0 || !AddBenchStreams(w)) return false;
    for (int r = 0; r < kRepeats; ++r)
        for (const rig::TMediaFrame& fr : clip)
            if (w.WriteSample(fr.video ? 1 : 2, fr.data.data(), static_cast<u32>(fr.data.size()), fr.video ? fr.key : 1,
                              fr.ptsMs + static_cast<u32>(r * kClipSeconds * 1000), 0, nullptr) != 0)
                return false;
    return w.EndWriting() == 0 && w.Close() == 0;
}

// A recording of kRepairSize bytes whose chunks were never closed: ftyp,
// then chunk headers (unlimited: one marked 8; fixed: every 3 MiB), holes
// between them.
bool MakeUnfinished(const std::string& path, bool bFixed) {
    std::vector<u8> head(mp4::kFtyp, mp4::kFtyp + sizeof mp4::kFtyp);
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    }
    std::filesystem::resize_file(path, kRepairSize);
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) return false;
    const u64 step = bFixed ? mp4::kMdatFixedMin : kRepairSize;
    for (u64 at = sizeof mp4::kFtyp; at < kRepairSize; at += step) {
        u8 b[8];
        Mp4PutBe32(b, bFixed ? mp4::kMdatFixedMin : 8);
        std::memcpy(b + 4, "mdat", 4);
        std::fseek(f, static_cast<long>(at), SEEK_SET);
        std::fwrite(b, 1, sizeof b, f);
    }
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    ZepStopScrnLog();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string base = argc > 1 ? argv[1] : "/tmp";
    const std::string work = base + "/mp4read_bench." + std::to_string(::getpid());
    rig::Run("mkdir -p '" + work + "'");
    if (!MakeBenchClip(work, kClipSeconds, "4M", "clip.adts")) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    const auto clip = rig::Interleave(rig::LoadH264(work + "/clip.h264", 30), rig::LoadAac(work + "/clip.adts", 48000));
    const std::string rec = work + "/rec.mp4";
    if (!Record(rec, clip)) {
        std::fprintf(stderr, "the writer failed\n");
        return 1;
    }
    std::printf("10 min of 1080p30 H.264 at 4 Mbit/s with AAC: %.0f MB, %zu samples per %d s clip, x%d\n",
                static_cast<double>(std::filesystem::file_size(rec)) / 1e6, clip.size(), kClipSeconds, kRepeats);
    // Track 1, the video, reads under its default number 2.
    if (!BenchPullBeside<CVxmMp4FileReader>(rec, 2, "CVxmMp4FileReader, pull delivery",
                                            "-c copy -bsf:v h264_mp4toannexb -f null -"))
        return 1;

    // The repair: the recording's own moov as the side index.
    std::vector<u8> moov;
    {
        std::ifstream f(rec, std::ios::binary);
        u64 at = 0;
        for (u8 h[8]; f.seekg(static_cast<std::streamoff>(at)) && f.read(reinterpret_cast<char*>(h), 8);) {
            const u32 n = Mp4Be32(h);
            if (std::memcmp(h + 4, "moov", 4) == 0) {
                moov.resize(n);
                f.seekg(static_cast<std::streamoff>(at));
                f.read(reinterpret_cast<char*>(moov.data()), n);
                break;
            }
            if (n < 8) break;
            at += n;
        }
    }
    if (moov.empty()) {
        std::fprintf(stderr, "no moov in the recording\n");
        return 1;
    }
    for (const bool bFixed : {false, true}) {
        double best = 1e9, bestCpu = 0;
        for (int i = 0; i < 3; ++i) {
            const std::string broken = work + "/broken.mp4";
            if (!MakeUnfinished(broken, bFixed)) return 1;
            {
                std::ofstream f(work + "/broken.dat", std::ios::binary | std::ios::trunc);
                f.write(reinterpret_cast<const char*>(moov.data()), static_cast<std::streamsize>(moov.size()));
            }
            const double r0 = WallSeconds(), rc0 = CpuSelf();
            const u16 w = Mp4FixFile(broken.c_str(), (work + "/broken.dat").c_str());
            const double d = WallSeconds() - r0;
            if (w != 0) {
                std::fprintf(stderr, "the repair failed: %u\n", w);
                return 1;
            }
            if (d < best) best = d, bestCpu = CpuSelf() - rc0;
        }
        std::printf("repair of a 1 GiB recording, %-26s %8.2f ms  CPU %.2f ms  (index %.2f MB)\n",
                    bFixed ? "fixed 3 MiB chunks (341):" : "one unfinished chunk:", best * 1e3, bestCpu * 1e3,
                    static_cast<double>(moov.size()) / 1e6);
    }
    rig::Run("rm -rf '" + work + "'");
    return 0;
}
