// Snapshot encoder: one 1920x1080 picture to a JPEG file through
// VXVE_EncodeJpeg (median of 21 runs, from an RGB24 and from an I420
// picture), beside cjpeg at the same quality on the same picture (median of
// 21 runs of the program, which also reads the picture from a file).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nexort/dllmanage.h"
#include "testing/rigenv.h"
#include "vxencode/vxvideoencode.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kRuns = 21;

double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<u8> ReadFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Median milliseconds of one snapshot; -1 when one fails.
double Port(std::vector<u8>& pic, int type, int kind, const std::string& out) {
    TVERawFrame f{};
    f.m_pData = pic.data();
    f.m_dwLength = static_cast<u32>(pic.size());
    f.m_nWidth = kWidth;
    f.m_nHeight = kHeight;
    f.m_nFrameType = type;
    if (VXVE_EncodeJpeg(&f, kWidth, kHeight, kind, out.c_str()) != 0) return -1;  // opens the codec
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        const double t0 = NowMs();
        if (VXVE_EncodeJpeg(&f, kWidth, kHeight, kind, out.c_str()) != 0) return -1;
        ms.push_back(NowMs() - t0);
    }
    return Median(ms);
}

double Cjpeg(int quality, const std::string& ppm, const std::string& out) {
    const std::string cmd =
        "cjpeg -quality " + std::to_string(quality) + " -sample 2x2 -outfile '" + out + "' '" + ppm + "'";
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        const double t0 = NowMs();
        if (rig::Shell(cmd) != 0) return -1;
        ms.push_back(NowMs() - t0);
    }
    return Median(ms);
}

}  // namespace

int main() {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("snap_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    const std::string src = "-f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                            ":rate=1 -frames:v 1";
    // The same picture as PPM for cjpeg, bottom-up BGR (RGB24) and I420 for the port.
    if (rig::Shell("ffmpeg -v error -y " + src + " '" + dir + "/in.ppm'") != 0 ||
        rig::Shell("ffmpeg -v error -y " + src + " -vf vflip -pix_fmt bgr24 -f rawvideo '" + dir + "/in.bgr'") != 0 ||
        rig::Shell("ffmpeg -v error -y " + src + " -pix_fmt yuv420p -f rawvideo '" + dir + "/in.yuv'") !=
            0) {
        std::fprintf(stderr, "cannot make the picture with ffmpeg\n");
        return 1;
    }
    std::vector<u8> rgb = ReadFile(dir + "/in.bgr");
    std::vector<u8> i420 = ReadFile(dir + "/in.yuv");
    Dll_StartUp(nullptr);
    std::printf("snap_bench: %dx%d JPEG snapshot, median of %d runs (ms)\n", kWidth, kHeight, kRuns);
    std::printf("%-10s %18s %18s %18s\n", "quality", "port from RGB24", "port from I420", "cjpeg from PPM");
    const std::pair<int, int> qualities[] = {{100, 1}, {70, 2}};
    for (auto [q, kind] : qualities) {
        const double a = Port(rgb, VE_FRAME_RGB24, kind, dir + "/port.jpg");
        const double b = Port(i420, VE_FRAME_I420, kind, dir + "/port.jpg");
        const double c = Cjpeg(q, dir + "/in.ppm", dir + "/cjpeg.jpg");
        std::printf("%-10d %18.2f %18.2f %18.2f\n", q, a, b, c);
        std::error_code ec;
        std::printf("%-10s %18s %18ju %18ju   (bytes)\n", "", "",
                    static_cast<uintmax_t>(std::filesystem::file_size(dir + "/port.jpg", ec)),
                    static_cast<uintmax_t>(std::filesystem::file_size(dir + "/cjpeg.jpg", ec)));
    }
    Dll_CleanUp();
    std::filesystem::remove_all(dir);
    return 0;
}
