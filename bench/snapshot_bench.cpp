// Snapshots of a built-in port playing a 1080p H.264 clip (decoder mode 0,
// pictures in memory): the cost of GetBmp (a 1920x1080 32-bit BMP image in
// memory) and of CatchResizePic to a 1280x720 JPEG at quality 100 (median
// and 99th percentile), the latter beside ffmpeg scaling the same picture
// (raw I420) to 1280x720 and writing it as a JPEG (-q:v 2), its start-up
// taken off: ffmpeg reading the same picture into the null muxer.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "benchclock.h"
#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "platform/clock.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "vxmedia/mediatype.h"

namespace {

// kFrames is one second of video at kFps; the capture waits for all of them to be decoded.
constexpr int kW = 1920, kH = 1080, kFps = 30, kFrames = 30;

// Incremented from the decode callback, which may run on another thread, and read by main.
std::atomic<int> g_pictures{0};
void OnPicture(int, __tVXFrameInfo*, void*) { g_pictures.fetch_add(1); }

// Wall milliseconds of each run of fn.
template <class Fn>
std::vector<double> TimeRuns(int n, Fn&& fn) {
    // An empty result means some run returned false. Callers test empty() rather than a status.
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
        const double t0 = WallSeconds();
        if (!fn()) return {};
        v.push_back((WallSeconds() - t0) * 1000);
    }
    return v;
}

void Print(const char* what, const std::vector<double>& v) {
    // SampleStats gives the median and 99th percentile of the samples.
    const SampleFigures f = SampleStats(v);
    std::printf("%-52s median %8.2f ms  p99 %8.2f ms  (%zu runs)\n", what, f.median, f.p99, v.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/snapshot_bench";
    rig::Shell("mkdir -p " + dir);
    const std::string clip = dir + "/clip.h264";
    // The first ffmpeg encodes 30 frames and drops SEI units (type 6). The second decodes that
    // clip and keeps only frame 29, the last, as raw I420 for the ffmpeg comparison. "\\," escapes
    // the comma inside the select expression. With &&, either failure makes the status non-zero.
    if (rig::Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                   std::to_string(kFrames) +
                   " -c:v libx264 -preset veryfast -b:v 6M -pix_fmt yuv420p -bf 0 -x264-params repeat-headers=1:aud=1"
                   " -bsf:v filter_units=remove_types=6 -f h264 " + clip + " && ffmpeg -nostdin -v error -y -i " +
                   clip + " -vf 'select=eq(n\\," + std::to_string(kFrames - 1) +
                   ")' -frames:v 1 -f rawvideo -pix_fmt yuv420p " + dir + "/last.yuv") != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    const auto frames = rig::LoadH264(clip, kFps);
    if (!DUDOVO_Startup()) return 1;
    i32 port = -1;
    // 1 means success; any other value ends the run.
    if (DUDOVO_GetPort(nullptr, 0, &port) != 1) return 1;
    DUDOVO_SetYUVDataCallback(port, reinterpret_cast<PFN_DUDOVO_Callback>(&OnPicture), nullptr);
    DUDOVO_OpenStream(port, nullptr, 0, 0);
    DUDOVO_SetDecoderMode(port, 0);
    DUDOVO_Play(port, 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        tagRawData r{};
        r.m_pbyData = const_cast<u8*>(f.data.data());
        r.m_dwDataLen = static_cast<u32>(f.data.size());
        r.m_dwMediaType = MEDIA_TYPE_H264;
        r.m_dwFrameId = static_cast<u32>(i + 1);
        r.m_dwTimeStamp = f.ptsMs;
        r.m_qwRawTimeStamp = f.ptsMs;
        // Bit 0 marks a non-key frame and 0x80 the last frame. A first key frame gives 0, a middle
        // frame 1, and a non-key last frame 0x81.
        r.video.m_byFrameType = static_cast<u8>((f.key ? 0 : 1) | (i + 1 == frames.size() ? 0x80 : 0));
        r.video.m_byFrameRate = kFps;
        r.video.m_wWidth = kW;
        r.video.m_wHeight = kH;
        DUDOVO_InputVideoData(port, &r);
    }
    // Waits at most 1000 × 10 ms, about 10 s, for all kFrames pictures.
    for (int i = 0; i < 1000 && g_pictures.load() < kFrames; ++i) plat::SleepMs(10);
    if (g_pictures.load() < kFrames) {
        std::fprintf(stderr, "only %d of %d pictures decoded\n", g_pictures.load(), kFrames);
        return 1;
    }

    // 1920 × 1080 × 4 + 54 = 8,294,454 bytes: 32-bit pixels plus the 54-byte BMP file and info
    // headers.
    std::vector<u8> bmp(static_cast<size_t>(kW) * kH * 4 + 54);
    const auto getBmp = TimeRuns(100, [&] {
        i32 n = 0;
        return DUDOVO_GetBmp(port, bmp.data(), static_cast<i32>(bmp.size()), &n) == 1;
    });
    const std::string jpg = dir + "/port.jpg";
    const auto resize = TimeRuns(50, [&] { return DUDOVO_CatchResizePic(port, jpg.c_str(), 1280, 720, 1) == 1; });
    const std::string in = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s 1920x1080 -i " + dir + "/last.yuv";
    const auto ffmpeg = TimeRuns(20, [&] { return rig::Shell(in + " -vf scale=1280:720 -q:v 2 " + dir + "/ffmpeg.jpg") == 0; });
    // Same input with null output, so its median is the start-up and read cost removed below.
    const auto start = TimeRuns(20, [&] { return rig::Shell(in + " -f null -") == 0; });
    // The port is released before the results are checked, so a failed run also frees it.
    DUDOVO_FreePort(port);
    DUDOVO_Cleanup();
    if (getBmp.empty() || resize.empty() || ffmpeg.empty() || start.empty()) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    Print("GetBmp 1920x1080 (goal: under 5 ms)", getBmp);
    Print("CatchResizePic 1920x1080 -> 1280x720 JPEG", resize);
    Print("ffmpeg scale + JPEG, whole process", ffmpeg);
    Print("ffmpeg start-up (read the picture, null output)", start);
    // For example, 120 ms whole minus 40 ms start-up leaves 80 ms. A 60 ms resize then gives 60 /
    // 80 = 0.75, within the goal.
    const double ff = SampleStats(ffmpeg).median - SampleStats(start).median;
    std::printf("ffmpeg scale + JPEG less start-up: median %.2f ms; port/ffmpeg %.2f (goal: <= 1)\n", ff,
                SampleStats(resize).median / ff);
    return 0;
}
