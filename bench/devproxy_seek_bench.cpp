// Seeking in a 1080p30 MP4 (x264 veryfast, 6 Mbit/s, a key frame every 2 s,
// 20 s) written by the port's own recorder: 20 seeks at random times on a
// paused built-in port with only the YUV callback (no window), each timed
// from SetPlayTime to the picture shown (SetPlayTime returns once it has
// been). Beside it, in the same run and at the same times,
// `ffmpeg -ss T -i file.mp4 -frames:v 1 -f null -` (whole process). Median
// and 99th percentile of both. The file is made once in the folder given as
// the first argument (default /tmp/devproxy_seek_bench) and reused.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "portframe.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "vxmedia/mediatype.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30, kFrames = 600, kSeeks = 20;

std::atomic<int> g_pictures{0};
void OnPicture(int, __tVXFrameInfo*, void*) { g_pictures.fetch_add(1); }

template <class F>
PFN_DUDOVO_Callback Cb(F f) {
    return reinterpret_cast<PFN_DUDOVO_Callback>(f);
}

// Records the clip through a stream port into file.mp4.
bool MakeFile(const std::string& dir) {
    const std::string file = dir + "/file.mp4";
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0 && st.st_size > 0) return true;
    const std::string clip = dir + "/clip.h264";
    std::printf("making %s (%d frames of %dx%d at %d/s, key frame every 2 s)...\n", file.c_str(), kFrames, kW, kH,
                kFps);
    if (rig::Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                   std::to_string(kFrames) +
                   " -c:v libx264 -preset veryfast -b:v 6M -pix_fmt yuv420p -bf 0 -g 60 -x264-params "
                   "repeat-headers=1:aud=1 -bsf:v filter_units=remove_types=6 -f h264 " + clip) != 0)
        return false;
    const auto frames = rig::LoadH264(clip, kFps);
    i32 port = -1;
    if (!DUDOVO_GetPort(nullptr, 0, &port)) return false;
    IDevProxy* p = PortEntry(port);
    bool ok = DUDOVO_OpenStream(port, nullptr, 0, 0) == 1 && p->StartLocalRecordExt(file.c_str(), 0, 0, -1, 1, 0) == 1;
    for (size_t i = 0; ok && i < frames.size(); ++i) {
        tagRawData r{};
        r.m_pbyData = const_cast<u8*>(frames[i].data.data());
        r.m_dwDataLen = static_cast<u32>(frames[i].data.size());
        r.m_dwMediaType = MEDIA_TYPE_H264;
        r.m_dwFrameId = static_cast<u32>(i);
        r.m_dwTimeStamp = frames[i].ptsMs;
        r.m_qwRawTimeStamp = frames[i].ptsMs;
        r.video.m_byFrameType = frames[i].key ? 0 : 1;
        r.video.m_byFrameRate = kFps;
        r.video.m_wWidth = kW;
        r.video.m_wHeight = kH;
        ok = DUDOVO_InputVideoData(port, &r) == 1;
    }
    ok = p->StopLocalRecord() == 1 && ok;
    DUDOVO_FreePort(port);
    return ok;
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* szWho, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    const double p99 = v[static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1) + 0.5)];
    std::printf("%-8s median %7.1f ms   p99 %7.1f ms   (n=%zu)\n", szWho, median, p99, v.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/devproxy_seek_bench";
    rig::Shell("mkdir -p " + dir);
    if (!DUDOVO_Startup()) return 1;
    if (!MakeFile(dir)) {
        std::fprintf(stderr, "cannot make the file\n");
        return 1;
    }
    const std::string file = dir + "/file.mp4";
    i32 port = -1;
    DUDOVO_GetPort(nullptr, 0, &port);
    auto* p = static_cast<CVXDevProxy*>(PortEntry(port));
    DUDOVO_SetYUVDataCallback(port, Cb(&OnPicture), nullptr);
    if (p->StartFile(file.c_str()) != 1 || DUDOVO_Play(port, 0) != 1) {
        std::fprintf(stderr, "cannot play the file: %u\n", p->m_dwLastError);
        return 1;
    }
    while (g_pictures.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    p->SetPlayPause(1);
    const i32 total = p->GetTotalTime();
    std::mt19937 rng(71);
    std::uniform_int_distribution<i32> pick(0, total - 1);
    std::vector<i32> times(kSeeks);
    for (i32& t : times) t = pick(rng);

    std::vector<double> port_ms, ffmpeg_ms;
    for (i32 t : times) {
        const auto t0 = std::chrono::steady_clock::now();
        const BOOL32 r = p->SetPlayTime(t);
        const auto t1 = std::chrono::steady_clock::now();
        if (r != 1) {
            std::fprintf(stderr, "seek to %d failed: %u\n", t, p->m_dwLastError);
            return 1;
        }
        port_ms.push_back(Ms(t1 - t0));
        char ss[32];
        std::snprintf(ss, sizeof ss, "%.3f", t / 1000.0);
        const auto f0 = std::chrono::steady_clock::now();
        rig::Shell(std::string("ffmpeg -nostdin -v error -ss ") + ss + " -i " + file + " -frames:v 1 -f null -");
        ffmpeg_ms.push_back(Ms(std::chrono::steady_clock::now() - f0));
    }
    std::printf("seek to the picture shown, %d seeks in %d ms of 1080p30, key frame every 2 s\n", kSeeks, total);
    Report("port", port_ms);
    Report("ffmpeg", ffmpeg_ms);
    p->StopFile();
    DUDOVO_FreePort(port);
    DUDOVO_Cleanup();
    return 0;
}
