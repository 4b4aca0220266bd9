// A 1080p30 H.264 transport stream (x264 veryfast, 6 Mbit/s, 300 frames,
// ffmpeg's mpegts muxer) through DUDOVO_InputStreamData of a built-in port
// with only the YUV callback (no window, decoder mode 0), in chunks of seven
// packets as a network source gives them: CPU seconds per media second,
// beside `ffmpeg -threads 1 -i in.ts -f null -` in the same run. The floor:
// the same access units through DUDOVO_InputVideoData (no demultiplexing).
// The clip is made once in the folder given as the first argument (default
// /tmp/devproxy_stream_bench) and reused.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "vxmedia/mediatype.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30, kFrames = 300;
constexpr size_t kChunk = 7 * 188;

std::atomic<int> g_pictures{0};
void OnPicture(int, __tVXFrameInfo*, void*) { g_pictures.fetch_add(1); }

bool MakeClip(const std::string& dir) {
    const std::string ts = dir + "/in.ts";
    struct stat st{};
    if (::stat(ts.c_str(), &st) == 0 && st.st_size > 0) return true;
    std::printf("making %s (x264 veryfast, 6 Mbit/s, %d frames of %dx%d at %d/s)...\n", ts.c_str(), kFrames, kW, kH,
                kFps);
    return rig::Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                      std::to_string(kFrames) +
                      " -c:v libx264 -preset veryfast -b:v 6M -pix_fmt yuv420p -bf 0 -g 60 -x264-params aud=1 "
                      "-f mpegts " + ts + " && ffmpeg -nostdin -v error -y -i " + ts +
                      " -c copy -bsf:v filter_units=remove_types=6 -f h264 " + dir + "/in.h264") == 0;
}

// Opens a port that decodes without a window into the YUV callback; -1 on
// failure. The buffer holds the whole clip: a stream's frame that finds the
// decoder's buffer full is dropped.
i32 OpenPort() {
    i32 port = -1;
    if (!DUDOVO_GetPort(nullptr, 0, &port)) return -1;
    DUDOVO_SetYUVDataCallback(port, reinterpret_cast<PFN_DUDOVO_Callback>(&OnPicture), nullptr);
    if (!DUDOVO_OpenStream(port, nullptr, 0, 64 * 1024 * 1024) || !DUDOVO_SetDecoderMode(port, 0) ||
        !DUDOVO_Play(port, 0)) {
        DUDOVO_FreePort(port);
        return -1;
    }
    g_pictures = 0;
    return port;
}

// Waits until no picture has come for a second, then stops the port (the
// decoder gives out what it holds); the pictures seen.
int Finish(i32 port) {
    int seen = -1;
    while (g_pictures.load() != seen) {
        seen = g_pictures.load();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    DUDOVO_Stop(port);
    return g_pictures.load();
}

// The transport stream through the stream input; CPU seconds of this
// process, pictures decoded.
int StreamRun(const std::vector<u8>& ts, double* pCpu) {
    const i32 port = OpenPort();
    if (port < 0) return -1;
    const double c0 = CpuSelf();
    u32 seq = 1;
    for (size_t at = 0; at < ts.size(); at += kChunk, ++seq) {
        tagRawData r{};
        r.m_pbyData = const_cast<u8*>(ts.data() + at);
        r.m_dwDataLen = static_cast<u32>(std::min(kChunk, ts.size() - at));
        r.m_dwMediaType = MEDIA_TYPE_PS;
        r.m_dwFrameId = seq;
        if (!DUDOVO_InputStreamData(port, &r)) return -1;
    }
    const int n = Finish(port);
    // The waits above sleep: the CPU clock counts only the work.
    *pCpu = CpuSelf() - c0;
    DUDOVO_FreePort(port);
    return n;
}

// The same access units as single frames.
int FrameRun(const std::vector<rig::TMediaFrame>& frames, double* pCpu) {
    const i32 port = OpenPort();
    if (port < 0) return -1;
    const double c0 = CpuSelf();
    for (size_t i = 0; i < frames.size(); ++i) {
        tagRawData r{};
        r.m_pbyData = const_cast<u8*>(frames[i].data.data());
        r.m_dwDataLen = static_cast<u32>(frames[i].data.size());
        r.m_dwMediaType = MEDIA_TYPE_H264;
        r.m_dwFrameId = static_cast<u32>(i + 1);
        r.m_dwTimeStamp = frames[i].ptsMs;
        r.m_qwRawTimeStamp = frames[i].ptsMs;
        r.video.m_byFrameType = frames[i].key ? 0 : 1;
        r.video.m_byFrameRate = kFps;
        r.video.m_wWidth = kW;
        r.video.m_wHeight = kH;
        if (!DUDOVO_InputVideoData(port, &r)) return -1;
    }
    const int n = Finish(port);
    *pCpu = CpuSelf() - c0;
    DUDOVO_FreePort(port);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/devproxy_stream_bench";
    ::mkdir(dir.c_str(), 0755);
    if (!MakeClip(dir)) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    const auto ts = rig::ReadFile(dir + "/in.ts");
    const auto frames = rig::LoadH264(dir + "/in.h264", kFps);
    if (frames.size() != static_cast<size_t>(kFrames)) {
        std::fprintf(stderr, "clip has %zu access units\n", frames.size());
        return 1;
    }
    if (!DUDOVO_Startup()) return 1;
    double cpu = 0, fcpu = 0;
    // The first run warms the codec library and the caches.
    if (StreamRun(ts, &cpu) < kFrames - 1) {
        std::fprintf(stderr, "the port did not give the stream's pictures\n");
        return 1;
    }
    const int n = StreamRun(ts, &cpu);
    const int nf = FrameRun(frames, &fcpu);
    const double pc0 = CpuChildren();
    int st = -1;
    rig::Run("ffmpeg -v error -nostdin -threads 1 -i '" + dir + "/in.ts' -f null - 2>&1", &st);
    const double pcpu = CpuChildren() - pc0;
    DUDOVO_Cleanup();
    if (st != 0 || n < kFrames - 1 || nf != kFrames) {
        std::fprintf(stderr, "pictures: stream %d, frames %d of %d; ffmpeg status %d\n", n, nf, kFrames, st);
        return 1;
    }
    const double media = static_cast<double>(kFrames) / kFps;
    std::printf("stream input, 1080p30 H.264 TS in %zu-byte chunks: %.3f s CPU per media second (%d pictures)\n",
                kChunk, cpu / media, n);
    std::printf("floor, the same access units as single frames:   %.3f s CPU per media second (%d pictures)\n",
                fcpu / media, nf);
    std::printf("ffmpeg -threads 1 -i in.ts -f null -:             %.3f s CPU per media second (whole process)\n",
                pcpu / media);
    std::printf("stream input / ffmpeg CPU %.2fx (goal <= 1.10); stream input / floor %.2fx\n", cpu / pcpu,
                cpu / fcpu);
    return 0;
}
