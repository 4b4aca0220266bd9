// Video encoder port: 300 frames of 1920x1080 I420 to H.264 at 30 fps and
// 4000 kbit/s through a port, beside ffmpeg's libx264 encoding the same raw
// file with the same preset, tune, bitrate, key-frame interval and slices.
// Prints frames per second and CPU seconds of both.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "nexort/dllmanage.h"
#include "testing/rigenv.h"
#include "vxencode/vxvideoencode.h"

namespace {

// A key interval of 60 at 30 fps gives one key frame every 2 s. At this rate, 300 frames span 10 s
// of video.
constexpr int kWidth = 1920, kHeight = 1080, kRate = 30, kFrames = 300, kKbps = 4000, kKey = 60;

// OnFrame updates frames and bytes under cs, and the main thread reads them under cs. Every notify
// wakes the waits in RunPort.
struct Counter {
    std::mutex cs;
    std::condition_variable cv;
    int frames = 0;
    u64 bytes = 0;
    // Counts one encoded frame and its length; the notify comes after the lock is released.
    static void OnFrame(TVEEncFrame* f, TVEMD5Info*, void* ctx) {
        auto* c = static_cast<Counter*>(ctx);
        {
            std::lock_guard lk(c->cs);
            ++c->frames;
            c->bytes += f->m_dwLength;
        }
        c->cv.notify_all();
    }
};

// All three stay 0 when a run fails before its figures are computed.
struct Figures {
    double fps = 0;
    double cpu = 0;
    double kbps = 0;
};

Figures RunPort(const std::string& raw) {
    Figures fig;
    FILE* in = std::fopen(raw.c_str(), "rb");
    if (!in) return fig;
    // One I420 picture holds a full-size luma plane plus two quarter-size chroma planes: 1920 *
    // 1080 * 3 / 2 = 3,110,400 bytes.
    const size_t one = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
    std::vector<u8> pic(one);
    Counter c;
    u32 port = 0;
    if (VXVE_Create(&port) != 0) return fig;
    VXVE_SetEncodeCallback(port, &Counter::OnFrame, &c);
    TVEEncParam p{};
    p.m_nFrameRate = p.m_nCapFrameRate = kRate;
    p.m_nBitrate = kKbps;
    p.m_nWidth = kWidth;
    p.m_nHeight = kHeight;
    p.m_nKeyInterval = kKey;
    // 100 and 40 are the H.264 High profile and level 4.0, which matches the -profile:v high given
    // to ffmpeg.
    p.m_nProfile = 100;
    p.m_nLevel = 40;
    p.m_nMediaType = VE_MEDIA_H264;
    if (VXVE_StartEncode(port, &p) != 0) return fig;

    // The clock starts before the first fread, so reading the raw file counts in the port's
    // figures.
    const double cpu0 = CpuSelf(), t0 = WallSeconds();
    for (int i = 0; i < kFrames; ++i) {
        if (std::fread(pic.data(), 1, one, in) != one) break;
        TVERawFrame f{};
        f.m_pData = pic.data();
        f.m_dwLength = static_cast<u32>(one);
        f.m_nWidth = kWidth;
        f.m_nHeight = kHeight;
        // Timestamps use 90 kHz ticks: 90000 / 30 = 3000 per frame, so frame 10 gets 30000.
        f.m_dwTimeStamp = static_cast<u32>(i) * (90000 / kRate);
        f.m_dwFrameNum = static_cast<u32>(i);
        f.m_nFrameType = VE_FRAME_I420;
        // A full queue waits for the next encoded frame, as a paced source would.
        while (VXVE_InputVideoData(port, &f) == VE_ERR_QUEUE_FULL) {
            std::unique_lock lk(c.cs);
            const int seen = c.frames;
            // Comparing against the count seen before the wait means an encoded frame that arrives
            // before the wait starts still ends it. Otherwise the wait retries after 20 ms.
            c.cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return c.frames != seen; });
        }
    }
    {
        std::unique_lock lk(c.cs);
        // Waits at most 120 s for all 300 frames. If fewer arrive, the figures below use the count
        // that did.
        c.cv.wait_for(lk, std::chrono::seconds(120), [&] { return c.frames >= kFrames; });
    }
    const double t1 = WallSeconds(), cpu1 = CpuSelf();
    std::fclose(in);
    fig.fps = c.frames / (t1 - t0);
    fig.cpu = cpu1 - cpu0;
    // Bits over the length of the encoded frames at 30 fps. For example, 300 frames totalling
    // 5,000,000 bytes give 40,000,000 bits over 10 s, which prints 4000 kbit/s.
    fig.kbps = static_cast<double>(c.bytes) * 8 / (static_cast<double>(c.frames) / kRate) / 1000;
    VXVE_StopEncode(port);
    VXVE_Close(port);
    return fig;
}

Figures RunFfmpeg(const std::string& raw, const std::string& out) {
    Figures fig;
    // The port gives the codec kbit/s x 1024 bit/s; the codec library sets
    // x264 to that over 1000, so ffmpeg gets the same figure.
    const int x264Kbps = kKbps * 1024 / 1000;
    const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(kWidth) + "x" +
                            std::to_string(kHeight) + " -r " + std::to_string(kRate) + " -i '" + raw +
                            "' -c:v libx264 -preset veryfast -tune zerolatency -profile:v high -b:v " +
                            std::to_string(x264Kbps) + "k -maxrate " + std::to_string(x264Kbps) + "k -bufsize " +
                            std::to_string(x264Kbps) + "k -g " + std::to_string(kKey) + " -keyint_min " +
                            std::to_string(kKey) + " -sc_threshold 0 -slices 4 -f h264 '" + out + "'";
    // CpuChildren around the shell call stands for ffmpeg's CPU, just as CpuSelf does for the
    // port.
    const double cpu0 = CpuChildren(), t0 = WallSeconds();
    const int rc = rig::Shell(cmd);
    const double t1 = WallSeconds(), cpu1 = CpuChildren();
    // A failed ffmpeg run reports zeros.
    if (rc != 0) return fig;
    fig.fps = kFrames / (t1 - t0);
    fig.cpu = cpu1 - cpu0;
    std::error_code ec;
    // Output size over 300 / 30 = 10 s of video.
    fig.kbps = static_cast<double>(std::filesystem::file_size(out, ec)) * 8 / (static_cast<double>(kFrames) / kRate) / 1000;
    return fig;
}

}  // namespace

int main() {
    // The process id in the folder's name keeps concurrent runs from sharing files.
    const std::string dir = (std::filesystem::temp_directory_path() / ("venc_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    const std::string raw = dir + "/in.yuv";
    const std::string gen = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" +
                            std::to_string(kHeight) + ":rate=" + std::to_string(kRate) + " -frames:v " +
                            std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo '" + raw + "'";
    // Without the raw input, the run stops before any module is started.
    if (rig::Shell(gen) != 0) {
        std::fprintf(stderr, "cannot generate the raw input with ffmpeg\n");
        return 1;
    }
    // Started in this order and cleaned up in reverse at the end.
    Dll_StartUp(nullptr);
    VXVE_Startup();
    std::printf("venc_bench: %d frames %dx%d I420, %d fps, %d kbit/s, H.264 veryfast/zerolatency, key every %d\n",
                kFrames, kWidth, kHeight, kRate, kKbps, kKey);
    // The port runs first, then ffmpeg, both reading the same raw file.
    const Figures port = RunPort(raw);
    const Figures ff = RunFfmpeg(raw, dir + "/ffmpeg.h264");
    std::printf("%-22s %10s %12s %12s\n", "", "fps", "CPU s", "kbit/s");
    std::printf("%-22s %10.1f %12.2f %12.0f\n", "encoder port (x264)", port.fps, port.cpu, port.kbps);
    std::printf("%-22s %10.1f %12.2f %12.0f\n", "ffmpeg -c:v libx264", ff.fps, ff.cpu, ff.kbps);
    // The ratio is skipped when ffmpeg failed or reported no CPU, which avoids a division by zero.
    if (ff.cpu > 0) std::printf("port CPU / ffmpeg CPU: %.2f\n", port.cpu / ff.cpu);
    VXVE_Cleanup();
    Dll_CleanUp();
    // Removes the raw input and ffmpeg's output along with the folder.
    std::filesystem::remove_all(dir);
    return 0;
}
