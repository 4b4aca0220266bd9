// The cost of the debug dumps on a port's video input: 1080p H.264-sized
// frames (a 200 KB key frame every 60, 25 KB between) through the input
// operation of a built-in back end with no module behind it (the frame is
// taken, cached and converted, not decoded), with no dump and with every
// dump on, beside the floor: the same bytes written with fwrite and fflush
// (payload, length line, 56-byte record, each flushed) in the same run.
// Goal: the dumps add at most 20% over that floor. Files go to the folder
// given as the first argument (default /tmp/dump_bench).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchclock.h"
#include "devproxy.h"
#include "dumpfile/dumprec.h"
#include "vxmedia/mediatype.h"

namespace {

constexpr int kFrames = 600, kRounds = 15;

struct TFrames {
    std::vector<std::vector<u8>> data;
    std::vector<tagRawData> raw;
    TFrames() {
        data.resize(kFrames);
        raw.resize(kFrames);
        for (int i = 0; i < kFrames; ++i) {
            const bool key = i % 60 == 0;
            data[i].assign(key ? 200000 : 25000, static_cast<u8>(i));
            tagRawData& r = raw[i];
            r.m_pbyData = data[i].data();
            r.m_dwDataLen = static_cast<u32>(data[i].size());
            r.m_dwMediaType = MEDIA_TYPE_H264;
            r.m_dwFrameId = static_cast<u32>(i + 1);
            r.m_dwTimeStamp = static_cast<u32>(i * 33);
            r.m_qwRawTimeStamp = static_cast<u64>(i * 33);
            r.video.m_byFrameType = key ? 0 : 1;
            r.video.m_byFrameRate = 30;
            r.video.m_wWidth = 1920;
            r.video.m_wHeight = 1080;
        }
    }
};

// Microseconds per frame of one pass through the input operation.
double InputPass(CVXDevProxy& proxy, TFrames& f) {
    const double t0 = WallSeconds();
    for (auto& r : f.raw) proxy.InputVideoData(&r);
    return (WallSeconds() - t0) * 1e6 / kFrames;
}

// Microseconds per frame of writing the same bytes by hand.
double FloorPass(const std::string& base, TFrames& f) {
    std::FILE* dat = std::fopen((base + ".dat").c_str(), "wb");
    std::FILE* txt = std::fopen((base + ".txt").c_str(), "wb");
    std::FILE* info = std::fopen((base + ".info").c_str(), "wb");
    const double t0 = WallSeconds();
    for (auto& r : f.raw) {
        std::fwrite(r.m_pbyData, 1, r.m_dwDataLen, dat);
        std::fflush(dat);
        std::fprintf(txt, "%d\n", static_cast<int>(r.m_dwDataLen));
        std::fflush(txt);
        const TDumpRawRecord rec = DumpRawRecordOf(r, true);
        std::fwrite(&rec, sizeof rec, 1, info);
        std::fflush(info);
    }
    const double us = (WallSeconds() - t0) * 1e6 / kFrames;
    std::fclose(dat);
    std::fclose(txt);
    std::fclose(info);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/dump_bench";
    std::filesystem::create_directories(dir);
    TFrames frames;
    CVXDevProxy proxy(0);
    std::vector<double> off, on, floor;
    for (int round = 0; round < kRounds; ++round) {
        off.push_back(InputPass(proxy, frames));
        // The floor runs before and after the dumps in turn: the page cache
        // and the disk's write-back then weigh on both alike.
        if (round % 2) floor.push_back(FloorPass(dir + "/f", frames));
        proxy.SetVideoBitDump((dir + "/v").c_str(), 1, 0, 0);
        proxy.SetAudioBitDump((dir + "/a").c_str(), 1);
        proxy.SetYuvDump((dir + "/y").c_str(), 1, 1000);
        proxy.SetCaptureDump((dir + "/c").c_str(), 1);
        on.push_back(InputPass(proxy, frames));
        proxy.SetVideoBitDump(nullptr, 0, 0, 0);
        proxy.SetAudioBitDump(nullptr, 0);
        proxy.SetYuvDump(nullptr, 0, 0);
        proxy.SetCaptureDump(nullptr, 0);
        if (round % 2 == 0) floor.push_back(FloorPass(dir + "/f", frames));
    }
    const SampleFigures a = SampleStats(off), b = SampleStats(on), c = SampleStats(floor);
    const double added = b.median - a.median;
    std::printf("1080p video input, %d frames x %d rounds (median / worst round, us per frame)\n", kFrames, kRounds);
    std::printf("  input, no dump            %8.2f / %8.2f\n", a.median, a.p99);
    std::printf("  input, every dump on      %8.2f / %8.2f\n", b.median, b.p99);
    std::printf("  fwrite+fflush same bytes  %8.2f / %8.2f\n", c.median, c.p99);
    std::printf("  dumps add %.2f us = %.0f%% of the file writes (goal <= 120%%)\n", added, 100.0 * added / c.median);
    std::filesystem::remove_all(dir);
    return 0;
}
