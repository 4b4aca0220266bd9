// The Media SDK back end's own cost per 1080p H.264 frame (bitstream append
// and compaction, input queue, surface choice, NV12 copy out), against the
// scripted SDK library that decodes with libavcodec: the CPU time the
// library spends decoding is measured inside it and subtracted from the
// decoding thread's CPU time (figures that hold on a loaded machine). Beside it, ffmpeg's
// own decode of the clip (`ffmpeg -threads 1 -i clip -f null -`). The clip
// is made once in the folder given as the first argument (default
// /tmp/vx86dec_bench). Runs from the folder of the scripted library.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchclock.h"
#include "fixture/hwmedia_script.h"
#include "nexort/dllmanage.h"
#include "testing/rigenv.h"
#include "vdclips.h"
#include "vxx86codec.h"

namespace {

double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kW = 1920, kH = 1080, kFrames = 300;

std::string ProgramDir() {
    char buf[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return s.substr(0, s.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/vx86dec_bench";
    mkdir(dir.c_str(), 0755);
    const std::string clip = dir + "/clip1080.h264";
    struct stat st{};
    if (stat(clip.c_str(), &st) != 0 &&
        !vdclip::Make(clip, kW, kH, 30, kFrames, "-c:v libx264 -preset medium -b:v 8M -bf 2 -g 60 -f h264")) {
        std::fprintf(stderr, "cannot make %s\n", clip.c_str());
        return 1;
    }
    const std::vector<vdclip::Packet> pkts = vdclip::Cut(clip);
    if (pkts.size() != static_cast<size_t>(kFrames)) return 1;

    Dll_StartUp(nullptr);
    THwmScript* script = nullptr;
    {
        CVxX86Codec load;
        void* self = dlopen((ProgramDir() + "libhwmedia.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!self) return 1;
        script = reinterpret_cast<PFN_HwmScript>(dlsym(self, kHwmScriptEntry))();
        dlclose(self);
    }
    double bestOwn = 1e9, bestTotal = 0;
    for (int round = 0; round < 3; ++round) {
        *script = THwmScript{};
        CVxX86Codec codec;
        int pictures = 0;
        __tVXFrameInfo f{};
        const double t0 = ThreadCpu();
        for (size_t i = 0; i < pkts.size(); ++i) {
            tagRawData r = vdclip::Record(pkts[i], i, 106, kW, kH, 30);
            for (int k = 0; k < 8 && codec.VideoDecodeProcess(&r, 0) == VD_ERR_NOT_TAKEN; ++k)
                while (codec.GetOutputFrame(1, &f) == 0) ++pictures;
            while (codec.GetOutputFrame(1, &f) == 0) ++pictures;
        }
        for (int k = 0; k < 32; ++k) {
            const int r = codec.GetOutputFrame(3, &f);
            if (r == 0) ++pictures;
            else if (r != VD_ERR_NOT_TAKEN && r != VD_ERR_DRAINED) break;
        }
        const double total = ThreadCpu() - t0;
        const double own = total - static_cast<double>(script->qwDecodeNs) * 1e-9;
        std::printf("round %d: %d pictures, CPU %.3f s, SDK library decode %.3f s, back end %.3f ms/frame\n", round,
                    pictures, total, static_cast<double>(script->qwDecodeNs) * 1e-9, own * 1000 / kFrames);
        if (own < bestOwn) {
            bestOwn = own;
            bestTotal = total;
        }
    }
    // The copy out that the back end makes of every picture, alone: one
    // 1080p NV12 picture into a buffer of its own, as many times as frames.
    std::vector<u8> src(size_t{kW} * kH * 3 / 2, 1), dst(src.size());
    const double m0 = ThreadCpu();
    for (int i = 0; i < kFrames; ++i) {
        src[static_cast<size_t>(i)] = static_cast<u8>(i);
        std::memcpy(dst.data(), src.data(), src.size());
        asm volatile("" : : "r"(dst.data()) : "memory");  // the copy is kept
    }
    const double copyMs = (ThreadCpu() - m0) * 1000 / kFrames;
    const double c0 = CpuChildren(), w0 = WallSeconds();
    rig::Run("ffmpeg -v error -nostdin -threads 1 -i '" + clip + "' -f null - 2>&1");
    const double ffWall = WallSeconds() - w0, ffCpu = CpuChildren() - c0;
    std::printf("back end own cost: %.3f ms per 1080p frame (goal < 0.3 ms); whole path %.2f ms/frame CPU\n",
                bestOwn * 1000 / kFrames, bestTotal * 1000 / kFrames);
    std::printf("of which a bare 1080p NV12 copy (memcpy of 3.1 MB) takes %.3f ms\n", copyMs);
    std::printf("ffmpeg -threads 1 decode: %.2f ms/frame wall, %.2f ms/frame CPU\n", ffWall * 1000 / kFrames,
                ffCpu * 1000 / kFrames);
    Dll_CleanUp();
    return 0;
}
