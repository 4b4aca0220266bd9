// A 1080p30 H.264 clip (x264 veryfast, 6 Mbit/s, 300 frames) through a
// built-in port with only the YUV callback (no window, decoder mode 0): CPU
// seconds per media second, beside `ffmpeg -threads 2 -i clip.h264 -f null -`
// (the codec library decodes H.264 on 2 threads). Then the same pictures
// re-encoded at 4000 kbit/s through the port's video re-encoder: frames per
// second, beside `ffmpeg -c:v libx264 -preset veryfast -tune zerolatency
// -threads 1 -b:v 4000k` (the encoder port's settings) on the same raw
// pictures. The clip is made once in the folder given as the first argument
// (default /tmp/devproxy_bench) and reused.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "vxmedia/mediatype.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30, kFrames = 300;

std::atomic<int> g_pictures{0};
void OnPicture(int, __tVXFrameInfo*, void*) { g_pictures.fetch_add(1); }

std::mutex g_mu;
std::condition_variable g_cv;
int g_encoded = 0;  // guarded by g_mu
void OnEncoded(int, __tVXFrameInfo*, void*) {
    std::lock_guard lk(g_mu);
    ++g_encoded;
    g_cv.notify_all();
}

bool MakeClip(const std::string& dir) {
    const std::string clip = dir + "/clip.h264";
    struct stat st{};
    if (::stat(clip.c_str(), &st) == 0 && st.st_size > 0) return true;
    std::printf("making %s (x264 veryfast, 6 Mbit/s, %d frames of %dx%d at %d/s)...\n", clip.c_str(), kFrames, kW, kH,
                kFps);
    return rig::Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                      std::to_string(kFrames) +
                      " -c:v libx264 -preset veryfast -b:v 6M -pix_fmt yuv420p -bf 0 -g 60 -x264-params "
                      "repeat-headers=1:aud=1 -bsf:v filter_units=remove_types=6 -f h264 " + clip +
                      " && ffmpeg -nostdin -v error -y -i " + clip + " -f rawvideo -pix_fmt yuv420p " + dir +
                      "/clip.yuv") == 0;
}

// Decodes the clip through the port; CPU seconds of this process.
bool Decode(const std::vector<rig::TMediaFrame>& frames, double* pCpu, double* pWall) {
    i32 port = -1;
    if (!DUDOVO_GetPort(nullptr, 0, &port)) return false;
    DUDOVO_SetYUVDataCallback(port, reinterpret_cast<PFN_DUDOVO_Callback>(&OnPicture), nullptr);
    DUDOVO_OpenStream(port, nullptr, 0, 16 * 1024 * 1024);
    if (!DUDOVO_SetDecoderMode(port, 0) || !DUDOVO_Play(port, 0)) return false;
    g_pictures = 0;
    const double c0 = CpuSelf(), w0 = WallSeconds();
    for (size_t i = 0; i < frames.size(); ++i) {
        tagRawData r{};
        r.m_pbyData = const_cast<u8*>(frames[i].data.data());
        r.m_dwDataLen = static_cast<u32>(frames[i].data.size());
        r.m_dwMediaType = MEDIA_TYPE_H264;
        r.m_dwFrameId = static_cast<u32>(i + 1);
        r.m_dwTimeStamp = frames[i].ptsMs;
        r.m_qwRawTimeStamp = frames[i].ptsMs;
        r.video.m_byFrameType = static_cast<u8>((frames[i].key ? 0 : 1) | (i + 1 == frames.size() ? 0x80 : 0));
        r.video.m_byFrameRate = kFps;
        r.video.m_wWidth = kW;
        r.video.m_wHeight = kH;
        // A full loop buffer refuses the frame (11): give it again.
        while (!DUDOVO_InputVideoData(port, &r) && DUDOVO_GetLastError(port) == 11)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (g_pictures < static_cast<int>(frames.size()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *pCpu = CpuSelf() - c0;
    *pWall = WallSeconds() - w0;
    DUDOVO_FreePort(port);
    return g_pictures == static_cast<int>(frames.size());
}

// Re-encodes the raw pictures; frames per second from the first picture in
// to the last frame out.
bool ReEncode(const std::vector<u8>& yuv, double* pFps, double* pCpu) {
    CVideoReEncode re;
    re.SetReEncodeCallback(&OnEncoded, nullptr);
    TVEEncParam p = re.EncParam();
    p.m_nWidth = kW;
    p.m_nHeight = kH;
    p.m_nFrameRate = kFps;
    p.m_nBitrate = 4000;
    if (re.ConfigReEncode(&p) != 0) return false;
    const size_t pic = size_t{kW} * kH * 3 / 2;
    const int n = static_cast<int>(yuv.size() / pic);
    {
        std::lock_guard lk(g_mu);
        g_encoded = 0;
    }
    const double w0 = WallSeconds(), c0 = CpuSelf();
    for (int i = 0; i < n; ++i) {
        __tVXFrameInfo f{};
        f.m_pData = const_cast<u8*>(yuv.data() + static_cast<size_t>(i) * pic);
        f.m_dwLength = static_cast<u32>(pic);
        f.m_dwState = MEDIA_TYPE_H264;
        f.m_dwFrameId = static_cast<u32>(i + 1);
        f.m_qwNetTimeStamp = static_cast<u64>(i) * 3000;
        f.m_qwMediaTimeStamp = static_cast<u64>(i) * 33;
        f.m_dwFrameType = VE_FRAME_I420;
        f.video.m_wFrameRate = kFps;
        f.video.m_wWidth = kW;
        f.video.m_wHeight = kH;
        int r = re.InputVideoData(&f);
        while (r == VE_ERR_QUEUE_FULL) {  // the encoder's queue is full: wait for a frame out
            std::unique_lock lk(g_mu);
            const int seen = g_encoded;
            g_cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return g_encoded > seen; });
            lk.unlock();
            r = re.InputVideoData(&f);
        }
        if (r != 0) return false;
    }
    // zerolatency: every picture comes out; allow a few held back at the end.
    std::unique_lock lk(g_mu);
    g_cv.wait_for(lk, std::chrono::seconds(30), [&] { return g_encoded >= n - 2; });
    *pFps = g_encoded / (WallSeconds() - w0);
    *pCpu = CpuSelf() - c0;
    return g_encoded >= n - 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/devproxy_bench";
    ::mkdir(dir.c_str(), 0755);
    if (!MakeClip(dir)) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    const auto frames = rig::LoadH264(dir + "/clip.h264", kFps);
    const auto yuv = rig::ReadFile(dir + "/clip.yuv");
    if (frames.size() != static_cast<size_t>(kFrames)) {
        std::fprintf(stderr, "clip has %zu access units\n", frames.size());
        return 1;
    }
    if (!DUDOVO_Startup()) return 1;
    double cpu = 0, wall = 0;
    if (!Decode(frames, &cpu, &wall)) {  // warms the codec library and the caches
        std::fprintf(stderr, "the port did not give every picture\n");
        return 1;
    }
    if (!Decode(frames, &cpu, &wall)) return 1;
    const double media = static_cast<double>(kFrames) / kFps;
    const double fc0 = CpuChildren(), fw0 = WallSeconds();
    int st = -1;
    rig::Run("ffmpeg -v error -nostdin -threads 2 -i '" + dir + "/clip.h264' -f null - 2>&1", &st);
    const double fcpu = CpuChildren() - fc0, fwall = WallSeconds() - fw0;
    if (st != 0) return 1;
    std::printf("decode, port with YUV callback (decoder mode 0): %.3f s CPU per media second (%.1f frames/s wall)\n",
                cpu / media, kFrames / wall);
    std::printf("decode, ffmpeg -threads 2 -i clip.h264 -f null -:      %.3f s CPU per media second (%.1f frames/s "
                "wall, whole process)\n",
                fcpu / media, kFrames / fwall);
    std::printf("decode: port / ffmpeg CPU %.2fx (goal <= 1.10)\n", cpu / fcpu);

    double fps = 0, ecpu = 0;
    if (!ReEncode(yuv, &fps, &ecpu)) {
        std::fprintf(stderr, "the re-encoder did not give its frames\n");
        return 1;
    }
    const double ew0 = WallSeconds(), ec0 = CpuChildren();
    rig::Run("ffmpeg -v error -nostdin -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30 -i '" + dir +
                 "/clip.yuv' -c:v libx264 -preset veryfast -tune zerolatency -threads 1 -b:v 4000k -f null - 2>&1",
             &st);
    const double efps = kFrames / (WallSeconds() - ew0), efcpu = CpuChildren() - ec0;
    if (st != 0) return 1;
    // On a loaded machine the wall rates follow the load; frames per CPU
    // second are the figure that compares the encoders.
    std::printf("re-encode 4000 kbit/s, port's re-encoder: %.1f frames/s wall, %.1f frames per CPU second\n", fps,
                kFrames / ecpu);
    std::printf("re-encode 4000 kbit/s, ffmpeg libx264 veryfast zerolatency 1 thread: %.1f frames/s wall, %.1f frames "
                "per CPU second (whole process)\n",
                efps, kFrames / efcpu);
    std::printf("re-encode: re-encoder / ffmpeg %.2fx wall, %.2fx per CPU second (goal >= 0.90)\n", fps / efps,
                (kFrames / ecpu) / (kFrames / efcpu));
    DUDOVO_Cleanup();
    return 0;
}
