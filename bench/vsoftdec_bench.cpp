// Software decoding of a 1080p30 H.264 clip (x264 medium, 8 Mbit/s, 600
// frames) through a decoder stream in file mode with 1 and with 2 decoding
// threads, each beside `ffmpeg -threads N -i clip.h264 -f null -` in the
// same run: frames per second, CPU seconds and minor page faults of each. The clip is made once in the folder given
// as the first argument (default /tmp/vsoftdec_bench) and reused.
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "nexort/dllmanage.h"
#include "vdclips.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"

namespace {

constexpr int kFrames = 600;

std::atomic<int> g_pictures{0};

int Display(int port, __tVXFrameInfo* f, void*) {
    if (port >= 0 && f) g_pictures.fetch_add(1);
    return 0;
}

// Decodes the clip through a started stream of decode type 0 in render
// mode 0; wall and CPU seconds of this process from the first frame in to
// the last picture out.
long MinorFaults(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_minflt;
}

bool RunStream(const std::vector<vdclip::Packet>& pkts, u32 dwThreads, double* pWall, double* pCpu, long* pFaults) {
    VXVD_SetFrontCallbacks(Display, nullptr, nullptr);
    int port = -1;
    CVDStream* s = nullptr;
    if (VXVD_Create(&port, 0) != 0 || VXVD_GetStream(port, &s) != 0) return false;
    VXVD_SetRenderMode(port, 0);
    VXVD_SetPDecCallBack(port, nullptr);
    const u32 threads[2] = {dwThreads > 1 ? 1u : 0u, dwThreads};
    s->SetDecodeState(4, threads);
    if (s->Open(16 * 1024 * 1024) != 0 || VXVD_StartVideoDec(port) != 0) return false;
    g_pictures = 0;
    const double w0 = WallSeconds(), c0 = CpuSelf();
    const long f0 = MinorFaults(RUSAGE_SELF);
    for (size_t i = 0; i < pkts.size(); ++i) {
        tagRawData f = vdclip::Record(pkts[i], i, 106, 1920, 1080, 30);
        while (VXVD_InputAFrame(port, &f) == VD_ERR_FULL) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    u8 byte = 0;
    tagRawData end{};
    end.m_pbyData = &byte;
    end.m_dwDataLen = 1;
    end.m_dwMediaType = 106;
    end.m_dwFrameId = static_cast<u32>(pkts.size() + 1);
    end.m_dwSSRC = 7;
    VDKind(end) = 0x80;
    end.video.m_wWidth = 1920;
    end.video.m_wHeight = 1080;
    VXVD_InputAFrame(port, &end);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (g_pictures < static_cast<int>(pkts.size()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *pWall = WallSeconds() - w0;
    *pCpu = CpuSelf() - c0;
    *pFaults = MinorFaults(RUSAGE_SELF) - f0;
    const bool all = g_pictures == static_cast<int>(pkts.size());
    VXVD_Cleanup();
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/vsoftdec_bench";
    ::mkdir(dir.c_str(), 0755);
    const std::string clip = dir + "/clip.h264";
    struct stat st{};
    if (::stat(clip.c_str(), &st) != 0 || st.st_size == 0) {
        std::printf("making %s (x264 medium, 8 Mbit/s, %d frames of 1920x1080 at 30/s)...\n", clip.c_str(), kFrames);
        if (!vdclip::Make(clip, 1920, 1080, 30, kFrames,
                          "-c:v libx264 -preset medium -b:v 8M -pix_fmt yuv420p -f h264")) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
        ::stat(clip.c_str(), &st);
    }
    const std::vector<vdclip::Packet> pkts = vdclip::Cut(clip);
    if (pkts.size() != static_cast<size_t>(kFrames)) {
        std::fprintf(stderr, "clip has %zu access units\n", pkts.size());
        return 1;
    }
    Dll_StartUp(nullptr);
    double wall = 0, cpu = 0;
    long faults = 0;
    // A first pass loads the codec library and warms the caches.
    if (!RunStream(pkts, 2, &wall, &cpu, &faults)) {
        std::fprintf(stderr, "the stream did not give every picture\n");
        return 1;
    }
    std::printf("input: %zu access units, %lld bytes\n", pkts.size(), static_cast<long long>(st.st_size));
    for (u32 n : {1u, 2u}) {
        if (!RunStream(pkts, n, &wall, &cpu, &faults)) return 1;
        const double c0 = CpuChildren(), w0 = WallSeconds();
        const long f0 = MinorFaults(RUSAGE_CHILDREN);
        int status = -1;
        rig::Run("ffmpeg -v error -nostdin -threads " + std::to_string(n) + " -i '" + clip + "' -f null - 2>&1",
                 &status);
        const double fwall = WallSeconds() - w0, fcpu = CpuChildren() - c0;
        const long ffaults = MinorFaults(RUSAGE_CHILDREN) - f0;
        if (status != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            return 1;
        }
        std::printf("%u thread(s): decoder stream (decode type 0, file mode): %.1f frames/s, %.2f s CPU, %.2f s wall, "
                    "%ld minor faults\n",
                    n, kFrames / wall, cpu, wall, faults);
        std::printf("%u thread(s): ffmpeg -threads %u -i clip.h264 -f null -: %.1f frames/s, %.2f s CPU, %.2f s wall, "
                    "%ld minor faults (whole process)\n",
                    n, n, kFrames / fwall, fcpu, fwall, ffaults);
        std::printf("%u thread(s): stream / ffmpeg: CPU %.2fx (goal <= 1.0), frames/s %.2f\n", n, cpu / fcpu,
                    (kFrames / wall) / (kFrames / fwall));
    }
    Dll_CleanUp();
    return 0;
}
