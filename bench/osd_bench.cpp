// Cost of the OSD blend on 1080p frames and of rendering one text line,
// beside libyuv's own I420Blend of the same region as the floor.
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "nexort/dllmanage.h"
#include "vxencode/font2bmp.h"
#include "vxencode/vxosd.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<u8>;
constexpr int kW = 1920, kH = 1080, kRounds = 300;

// Sorts a copy, so the caller's samples keep their order, and returns the element at size/2. For
// an even count this is the higher of the two middle values: with 300 samples it is index 150.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Times each call of f separately on the steady clock, in milliseconds, and returns the median, so
// a few slow rounds do not move the figure.
template <class F>
double MedianMs(int rounds, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        const auto a = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    return Median(t);
}

// A 32-bit BMP file image from bottom-up BGRA pixels.
Bytes Bmp(int w, int h, const u8* pixels) {
    // 54 bytes of headers (a 14-byte file header and a 40-byte info header) followed by w*h*4
    // pixel bytes. For example, 400x100 gives 54 + 160000 = 160054 bytes.
    Bytes b(54 + static_cast<std::size_t>(w) * h * 4);
    auto put = [&](int at, u32 v) { std::memcpy(&b[at], &v, 4); };
    b[0] = 'B';
    b[1] = 'M';
    // The fields are the file size at offset 2, the pixel offset at 10, the info header size at
    // 14, and width and height at 18 and 22. A positive height marks rows as bottom-up. The plane
    // count of 1 is at 26 and 32 bits per pixel at 28. Every other field, compression included,
    // stays zero.
    put(2, static_cast<u32>(b.size()));
    put(10, 54);
    put(14, 40);
    put(18, static_cast<u32>(w));
    put(22, static_cast<u32>(h));
    b[26] = 1;
    b[28] = 32;
    std::memcpy(&b[54], pixels, static_cast<std::size_t>(w) * h * 4);
    return b;
}

// Returns -1 if either setup call or any of the kRounds VX_OSD_Process calls returns nonzero. The
// frame buffer is reused, so every round after the first blends over pixels already blended.
double BlendMs(const Bytes& bmp, int top, int left, int type, std::size_t frameBytes) {
    u32 port = 0;
    if (VX_OSD_SetBackgroundSize(&port, kW, kH, type) != 0) return -1;
    if (VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), top, left) != 0) return -1;
    Bytes frame(frameBytes, 90);
    int bad = 0;
    const double ms = MedianMs(kRounds, [&] {
        TVERawFrame f{};
        f.m_pData = frame.data();
        f.m_dwLength = static_cast<u32>(frame.size());
        f.m_nWidth = kW;
        f.m_nHeight = kH;
        bad |= VX_OSD_Process(port, &f);
    });
    // The port is released whether or not a Process call failed.
    VX_OSD_DestroyBackgroundSize(port);
    return bad ? -1 : ms;
}

}  // namespace

int main() {
    // Both start-up calls come before any OSD or font call, and their cleanups run in reverse
    // order at the end.
    Dll_StartUp(nullptr);
    VX_OSD_Startup();
    const char* line = "Camera 01 通道一 2026-12-14 11:30:00 Live";  // 40 characters

    TTextBmp text{};
    const double fontMs = MedianMs(50, [&] {
        // Frees the previous round's bitmap before rendering again, so only the last rendering is
        // still held; it is freed after printing.
        FreeBmp(text.imgdata);
        text = TTextBmp{};
        Font2Bmp(nullptr, line, 0xFFFFFFFF, 48, 0, 0, &text);
    });

    // The text placed on a 400x100 transparent picture (bottom-up rows).
    Bytes textPx(400 * 100 * 4, 0);
    // Copies at most 100 rows, and at most 400 pixels of each row, using the text's own row stride
    // of width*4. Larger text is clipped, and smaller text leaves the rest transparent.
    for (int r = 0; r < std::min(100, text.height); ++r)
        std::memcpy(&textPx[static_cast<std::size_t>(r) * 400 * 4], text.imgdata + static_cast<std::size_t>(r) * text.width * 4,
                    static_cast<std::size_t>(std::min(400, text.width)) * 4);
    const Bytes textBmp = Bmp(400, 100, textPx.data());
    Bytes fullPx(static_cast<std::size_t>(kW) * kH * 4);
    // Truncating i*31 to a byte makes every channel, alpha included, vary across the picture.
    for (std::size_t i = 0; i < fullPx.size(); ++i) fullPx[i] = static_cast<u8>(i * 31);
    const Bytes fullBmp = Bmp(kW, kH, fullPx.data());

    // One full luma plane plus two quarter-size chroma planes: 1920*1080*3/2 = 3,110,400 bytes.
    const std::size_t i420 = static_cast<std::size_t>(kW) * kH * 3 / 2;
    // The text region covers rows 960-1059 and columns 1480-1879, which lies inside the 1920x1080
    // frame.
    const double textI420 = BlendMs(textBmp, 960, 1480, OSD_BACK_I420, i420);
    const double fullI420 = BlendMs(fullBmp, 0, 0, OSD_BACK_I420, i420);
    const double textArgb = BlendMs(textBmp, 960, 1480, OSD_BACK_ARGB32, static_cast<std::size_t>(kW) * kH * 4);

    // Floor: libyuv's I420Blend of a 400x100 and of a full-frame picture.
    Bytes src(i420, 200), dst(i420, 90), alpha(static_cast<std::size_t>(kW) * kH, 128);
    // Plane offsets are kW*kH for U and kW*kH*5/4 for V, with a chroma stride of kW/2. dst is both
    // the background and the output, and alpha is a constant 128. Only the top-left w x h area is
    // blended.
    auto blend = [&](int w, int h) {
        return MedianMs(kRounds, [&] {
            libyuv::I420Blend(src.data(), kW, src.data() + kW * kH, kW / 2, src.data() + kW * kH * 5 / 4, kW / 2,
                              dst.data(), kW, dst.data() + kW * kH, kW / 2, dst.data() + kW * kH * 5 / 4, kW / 2,
                              alpha.data(), kW, dst.data(), kW, dst.data() + kW * kH, kW / 2,
                              dst.data() + kW * kH * 5 / 4, kW / 2, w, h);
        });
    };
    const double peerText = blend(400, 100), peerFull = blend(kW, kH);

    std::printf("OSD blend, 1920x1080 frame, median of %d (ms/frame)     ours    libyuv I420Blend\n", kRounds);
    std::printf("  400x100 text region, I420 frame                      %7.3f  %7.3f\n", textI420, peerText);
    std::printf("  1920x1080 region, I420 frame                         %7.3f  %7.3f\n", fullI420, peerFull);
    std::printf("  400x100 text region, ARGB32 frame (with conversion)  %7.3f\n", textArgb);
    std::printf("Font2Bmp, 40-character line at 48 pt (text %dx%d)     %7.3f ms median of 50\n", text.width,
                text.height, fontMs);
    // Counted as met only when the I420 text blend succeeded (it is not -1) and its median is
    // under 1 ms.
    std::printf("goal: text region into 1080p under 1 ms: %s\n", textI420 >= 0 && textI420 < 1.0 ? "met" : "NOT met");
    FreeBmp(text.imgdata);
    VX_OSD_Cleanup();
    Dll_CleanUp();
    return 0;
}
