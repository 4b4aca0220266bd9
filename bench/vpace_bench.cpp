// Pacing and frame-rate conversion of the video decoder, on the wall clock.
//  1. A 25 fps 640x360 H.264 stream fed in real time to a stream in render
//     mode 1 (software decoding) for the given seconds (default 60): the
//     jitter of the show intervals (|interval - 40 ms|: median, 99th
//     percentile, largest) and the CPU time of the stream's decode thread,
//     beside a bare thread that sleeps with clock_nanosleep to absolute
//     deadlines 40 ms apart over the same seconds (the floor).
//  2. The interpolated picture of frame-rate conversion at 1920x1080
//     (VP_Frc_Process with the conversion library beside this program):
//     time per picture, beside the per-frame time of
//     `ffmpeg -i clip -vf framerate=fps=50 -f null -` on the same clip
//     (less ffmpeg's decode-only time of that clip).
// Clips are made once in the folder given as the second argument (default
// /tmp/vpace_bench). Usage: vpace_bench [seconds] [folder]
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "nexort/dllmanage.h"
#include "vdclips.h"
#include "vdfrc.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"

namespace {

struct ShowLog {
    std::mutex mx;
    std::vector<double> at;  // steady seconds of each shown picture
    double cpuFirst = -1, cpuLast = -1;  // decode thread CPU seconds
};
ShowLog g_log;

double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int Display(int port, __tVXFrameInfo* f, void*) {
    if (port < 0 || !f) return 0;
    const double now = WallSeconds(), cpu = ThreadCpu();  // on the decode thread
    std::lock_guard<std::mutex> g(g_log.mx);
    g_log.at.push_back(now);
    if (g_log.cpuFirst < 0) g_log.cpuFirst = cpu;
    g_log.cpuLast = cpu;
    return 0;
}

bool Exists(const std::string& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0;
}

// |interval - 40 ms| from the tenth interval on: median, p99, largest, and
// how many are off by more than 5 ms.
struct Jitter {
    SampleFigures f{};
    double largest = 0;
    size_t over5 = 0, n = 0;
};
Jitter JitterOf(const std::vector<double>& at) {
    std::vector<double> d;
    Jitter j;
    for (size_t i = 10; i < at.size(); ++i) {
        d.push_back(std::abs((at[i] - at[i - 1]) * 1000.0 - 40.0));
        j.largest = std::max(j.largest, d.back());
        j.over5 += d.back() > 5.0;
    }
    j.n = d.size();
    if (!d.empty()) j.f = SampleStats(d);
    return j;
}

// The floor: a thread that does nothing but sleep to deadlines 40 ms apart.
std::vector<double> BareLoop(int frames) {
    std::vector<double> at;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < frames; ++i) {
        next.tv_nsec += 40000000L;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        at.push_back(WallSeconds());
    }
    return at;
}

void Pacing(const std::vector<vdclip::Packet>& pkts, int seconds) {
    VXVD_SetFrontCallbacks(Display, nullptr, nullptr);
    int port = -1;
    CVDStream* s = nullptr;
    if (VXVD_Create(&port, 0) != 0 || VXVD_GetStream(port, &s) != 0) return;
    VXVD_SetRenderMode(port, 1);
    VXVD_SetPDecCallBack(port, nullptr);
    if (s->Open(8 * 1024 * 1024) != 0 || VXVD_StartVideoDec(port) != 0) return;
    const int frames = seconds * 25;
    std::vector<double> bare;
    std::thread floor([&] { bare = BareLoop(frames); });
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        // The clip is one closed GOP: looping it continues the ids.
        tagRawData f = vdclip::Record(pkts[static_cast<size_t>(i) % pkts.size()], static_cast<size_t>(i), 106, 640,
                                      360, 25);
        VXVD_InputAFrame(port, &f);
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * (i + 1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    VXVD_StopVideoDec(port);
    VXVD_Cleanup();
    floor.join();
    std::lock_guard<std::mutex> g(g_log.mx);
    const Jitter j = JitterOf(g_log.at), b = JitterOf(bare);
    if (j.n == 0) {
        std::printf("pacing: no pictures shown\n");
        return;
    }
    const double cpu = g_log.cpuLast - g_log.cpuFirst;
    std::printf("pacing (render mode 1, 25 fps, %d s, %zu pictures): show-interval jitter median %.3f ms, p99 %.2f ms, "
                "max %.2f ms, %zu of %zu intervals off by more than 5 ms; decode thread CPU %.2f s (%.1f%% of one core)\n",
                seconds, g_log.at.size(), j.f.median, j.f.p99, j.largest, j.over5, j.n, cpu, 100.0 * cpu / seconds);
    std::printf("bare clock_nanosleep loop (absolute 40 ms deadlines, same seconds): jitter median %.3f ms, p99 %.2f ms, "
                "max %.2f ms, %zu of %zu off by more than 5 ms\n",
                b.f.median, b.f.p99, b.largest, b.over5, b.n);
    std::printf("median jitter against the bare loop: %.2fx (goal at most 1.5x)\n",
                b.f.median > 0 ? j.f.median / b.f.median : 0.0);
}

void Interpolation(const std::string& clip) {
    constexpr u16 kW = 1920, kH = 1080;
    constexpr int kPictures = 300;
    std::vector<u8> a(kW * kH * 3 / 2), b(a.size()), out(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<u8>(i * 7);
        b[i] = static_cast<u8>(i * 13 + 5);
    }
    __tVXFrameInfo pic{};
    pic.m_dwLength = static_cast<u32>(a.size());
    pic.video.m_wWidth = kW;
    pic.video.m_wHeight = kH;
    u8* y = out.data();
    auto run = [&](u32 id) {
        pic.m_pData = (id & 1) ? a.data() : b.data();
        pic.m_dwFrameId = id;
        return VP_Frc_Process(0, &pic, y, kW, y + kW * kH, kW / 2, y + kW * kH * 5 / 4, kW / 2, nullptr, 0);
    };
    if (run(1) != 0) {
        std::printf("interpolation: conversion library missing\n");
        return;
    }
    std::vector<double> ms;
    for (u32 id = 2; id < 2 + kPictures; ++id) {
        const double t = WallSeconds();
        run(id);
        ms.push_back((WallSeconds() - t) * 1000.0);
    }
    const SampleFigures f = SampleStats(ms);
    std::printf("interpolation 1920x1080 (VP_Frc_Process): mean %.3f ms, median %.3f ms, p99 %.3f ms per picture\n",
                f.mean, f.median, f.p99);
    // ffmpeg's frame-rate filter on the same clip: per output frame, and
    // with its decode-only time taken off.
    auto ffmpeg = [&](const std::string& args) {
        const double c0 = CpuChildren(), w0 = WallSeconds();
        int st = -1;
        rig::Run("ffmpeg -v error -nostdin -threads 1 -i '" + clip + "' " + args + " -f null - 2>&1", &st);
        return std::make_pair(CpuChildren() - c0, WallSeconds() - w0);
    };
    const auto dec = ffmpeg("");
    const auto frc = ffmpeg("-filter_threads 1 -vf framerate=fps=50");
    const int inFrames = 100, outFrames = 200;
    std::printf("ffmpeg -vf framerate=fps=50 on the 1920x1080 clip (%d -> %d frames, one thread): %.3f ms CPU per output "
                "frame; %.3f ms without its decode (decode-only run %.3f s CPU)\n",
                inFrames, outFrames, frc.first * 1000.0 / outFrames, (frc.first - dec.first) * 1000.0 / outFrames,
                dec.first);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::string dir = argc > 2 ? argv[2] : "/tmp/vpace_bench";
    mkdir(dir.c_str(), 0755);
    const std::string small = dir + "/pace360.h264", big = dir + "/frc1080.h264";
    if (!Exists(small) && !vdclip::Make(small, 640, 360, 25, 50, "-c:v libx264 -bf 0 -g 50 -pix_fmt yuv420p -f h264"))
        return 1;
    if (!Exists(big) && !vdclip::Make(big, 1920, 1080, 25, 100, "-c:v libx264 -bf 0 -g 50 -pix_fmt yuv420p -f h264"))
        return 1;
    Dll_StartUp(nullptr);
    const std::vector<vdclip::Packet> pkts = vdclip::Cut(small);
    if (pkts.empty()) return 1;
    Pacing(pkts, seconds > 0 ? seconds : 60);
    Interpolation(big);
    Dll_CleanUp();
    return 0;
}
