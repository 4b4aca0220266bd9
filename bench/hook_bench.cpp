// The overlay hook's layers on 1080p frames: the blend of a 1920x1080 text
// watermark layer and of a 400x200 bitmap layer onto B, G, R, X frames, per
// frame, and each layer's rebuild; beside them ffmpeg's overlay filter
// blending the same ARGB picture over as many 1080p frames (CPU per frame,
// its start-up taken off with a one-frame run), and ffmpeg's floor (the
// same run without the overlay).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchclock.h"
#include "hookfun.h"
#include "testing/rigenv.h"

using subtitle::CNexoHookFun;
using subtitle::COsdDc;

namespace {

// CPU seconds of the calling thread: the machine is shared, so wall time
// would count other programs' turns.
double CpuThread() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kW = 1920, kH = 1080;
constexpr int kFrames = 300;
constexpr NEXOHOOK_HWND kWnd = 0x400001;
const TNexoRect kRect{0, 0, kW, kH};

VX_OSD_MODECONFIG Watermark(u32 argb) {
    VX_OSD_MODECONFIG c{};
    c.m_dwSize = sizeof c;
    c.m_dwMode = 1;
    c.m_dwEnable = 1;
    c.m_dwColor = argb;
    c.m_dwFontSize = 40;
    c.m_nAngle = 30;
    std::snprintf(c.m_szText, sizeof c.m_szText, "%s", "Zorb watermark 2026");
    c.m_pszFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    return c;
}

std::vector<u8> BitmapImage() {
    const int w = 400, h = 200;
    std::vector<u8> b(kVpBmpHeaderLen + static_cast<std::size_t>(w) * h * 4);
    VpWriteBmpHeader(b.data(), w, h);
    for (int i = 0; i < w * h; ++i) {
        const int x = i % w, y = i / w;
        // A frame of black (transparent) around a coloured field.
        const u32 v = x < 20 || y < 20 || x >= w - 20 || y >= h - 20 ? 0u : 0x00204080u + static_cast<u32>(x);
        std::memcpy(&b[kVpBmpHeaderLen + static_cast<std::size_t>(i) * 4], &v, 4);
    }
    return b;
}

// Rebuild times (ms) of a slot's layer, the slot changed before each by
// change(i); the last layer stays held in dc.
template <class F>
std::vector<double> Rebuilds(CNexoHookFun& slot, F change, COsdDc* dc, int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        dc->Release();
        change(i);
        const double t0 = CpuThread();
        if (slot.Nexohook_DrawDcCallback(dc, &kRect, &kRect, kWnd) != 0 || !dc->Layer()) return {};
        ms.push_back((CpuThread() - t0) * 1e3);
    }
    return ms;
}

// Per-frame blend times (ms) of the layer onto kFrames frames.
std::vector<double> Blends(const COsdLayer& layer) {
    std::vector<u8> frames(static_cast<std::size_t>(kW) * kH * 4 * 4);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<u8>(i * 7);
    std::vector<double> ms;
    for (int f = 0; f < kFrames; ++f) {
        u8* frame = frames.data() + static_cast<std::size_t>(f % 4) * kW * kH * 4;
        const double t0 = CpuThread();
        CompositeLayer(layer, frame, kW, kH, kW * 4);
        ms.push_back((CpuThread() - t0) * 1e3);
    }
    return ms;
}

// The layer as straight (not premultiplied) B, G, R, A bytes.
void WriteStraight(const COsdLayer& l, const std::string& path) {
    std::vector<u8> b(static_cast<std::size_t>(l.Width()) * l.Height() * 4);
    for (int i = 0; i < l.Width() * l.Height(); ++i) {
        const u32 p = l.Pixels()[i];
        const u32 a = p >> 24;
        for (int c = 0; c < 3; ++c) {
            const u32 v = p >> (8 * c) & 0xFF;
            b[static_cast<std::size_t>(i) * 4 + c] = static_cast<u8>(a ? std::min<u32>(255, (v * 255 + a / 2) / a) : 0);
        }
        b[static_cast<std::size_t>(i) * 4 + 3] = static_cast<u8>(a);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// CPU seconds of ffmpeg blending the picture over n 1080p frames (without
// the overlay when bOverlay is false).
double FfmpegCpu(const std::string& picture, int n, bool bOverlay) {
    const std::string src = "-f lavfi -i color=c=gray:s=1920x1080:r=25,format=bgr0 ";
    const std::string cmd =
        "ffmpeg -nostdin -v error -threads 1 -filter_threads 1 " + src +
        (bOverlay ? "-f rawvideo -pix_fmt bgra -s 1920x1080 -i '" + picture +
                        "' -filter_complex '[0][1]overlay=format=rgb' "
                  : std::string()) +
        "-frames:v " + std::to_string(n) + " -f null -";
    const double c0 = CpuChildren();
    if (rig::Shell(cmd) != 0) return -1;
    return CpuChildren() - c0;
}

void Print(const char* what, const std::vector<double>& ms) {
    if (ms.empty()) {
        std::printf("%-44s failed\n", what);
        return;
    }
    const SampleFigures s = SampleStats(ms);
    std::printf("%-44s median %8.3f ms  p99 %8.3f ms CPU\n", what, s.median, s.p99);
}

}  // namespace

int main() {
    CNexoHookFun text(0), bitmap(1);
    COsdDc dcText, dcBmp;
    const std::vector<double> textBuilds = Rebuilds(
        text,
        [&](int i) {
            const VX_OSD_MODECONFIG c = Watermark(i % 2 ? 0x80FFFFFF : 0x80FFFFFE);
            text.Nexohook_SetOsdParamEx(kWnd, &c);
        },
        &dcText, 21);
    std::vector<u8> bmp = BitmapImage();
    const std::vector<double> bmpBuilds = Rebuilds(
        bitmap,
        [&](int i) {
            TVXOsdBmpParam p{100 + i % 2, 100, 500, 300, static_cast<u32>(bmp.size()), bmp.data()};
            bitmap.Nexohook_SetOsdParam(kWnd, &p, 1);
        },
        &dcBmp, 21);
    if (textBuilds.empty() || bmpBuilds.empty()) {
        std::printf("a layer did not build\n");
        return 1;
    }
    std::printf("1920x1080 B, G, R, X frames, %d frames each\n", kFrames);
    Print("watermark layer rebuild (1920x1080, 30 deg)", textBuilds);
    Print("bitmap layer rebuild (400x200 in 1920x1080)", bmpBuilds);
    Print("CompositeLayer watermark", Blends(*dcText.Layer()));
    Print("CompositeLayer bitmap", Blends(*dcBmp.Layer()));

    const std::string dir = rig::MakeTempDir("hookbench");
    for (const auto& [name, dc] : {std::pair{"watermark", &dcText}, std::pair{"bitmap", &dcBmp}}) {
        const std::string pic = dir + "/" + name + ".bgra";
        WriteStraight(*dc->Layer(), pic);
        const double one = FfmpegCpu(pic, 1, true), all = FfmpegCpu(pic, kFrames + 1, true);
        const double floorOne = FfmpegCpu(pic, 1, false), floorAll = FfmpegCpu(pic, kFrames + 1, false);
        if (one < 0 || all < 0 || floorOne < 0 || floorAll < 0) {
            std::printf("ffmpeg failed\n");
            continue;
        }
        std::printf("ffmpeg overlay %-30s %8.3f ms CPU per frame (floor without overlay %.3f ms)\n", name,
                    (all - one) * 1e3 / kFrames, (floorAll - floorOne) * 1e3 / kFrames);
    }
    rig::Shell("rm -rf '" + dir + "'");
    return 0;
}
