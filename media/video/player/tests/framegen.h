/*
 * Builds test frames. Picture paints a top-down BGRA picture from a colour callback and converts
 * it with libyuv into the requested raw layout. Frame wraps such a buffer in a frame record, and
 * Near compares a pixel's B, G, R bytes against a colour. Frame keeps a pointer to the vector's
 * bytes, so the vector must outlive the frame and must not be resized.
 */
#pragma once
// Test pictures: a frame of any raw type whose pixel (x, y), counted from the
// top, has the colour colourAt(x, y), stored as frames carry them (YUV
// pictures top-down, RGB pictures bottom-up).
#include <libyuv.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vxplay/vxvideoplay.h"

namespace framegen {

struct Bgr {
    std::uint8_t b, g, r;
};

// The colours the drawing tests paint with.
inline constexpr Bgr kRed{0, 0, 255}, kBlue{255, 0, 0}, kGreen{0, 200, 0}, kBlack{0, 0, 0};

// Each of the three channels may differ by at most tol. Byte 3 is never read, so any fourth byte
// of a 32-bit surface passes.
inline bool Near(const std::uint8_t* p, Bgr c, int tol) {
    return std::abs(p[0] - c.b) <= tol && std::abs(p[1] - c.g) <= tol && std::abs(p[2] - c.r) <= tol;
}

template <class F>
std::vector<std::uint8_t> Picture(std::uint32_t type, int w, int h, F colourAt) {
    // The intermediate picture is in libyuv's ARGB order (B, G, R, A in memory), with rows
    // top-down and alpha always 255.
    std::vector<std::uint8_t> argb(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Bgr c = colourAt(x, y);
            std::uint8_t* p = &argb[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<std::uint8_t> out;
    // For a 16 x 8 picture, I420 and NV12 take 192 bytes, YUY2 256, RGB24 384 and ARGB32 512. A
    // type not listed here returns an empty vector.
    switch (type) {
        case VE_FRAME_I420:
            out.resize(n * 3 / 2);
            libyuv::ARGBToI420(argb.data(), w * 4, out.data(), w, out.data() + n, w / 2, out.data() + n * 5 / 4, w / 2,
                               w, h);
            break;
        case VE_FRAME_NV12:
            out.resize(n * 3 / 2);
            libyuv::ARGBToNV12(argb.data(), w * 4, out.data(), w, out.data() + n, w, w, h);
            break;
        case VE_FRAME_YUY2:
            out.resize(n * 2);
            libyuv::ARGBToYUY2(argb.data(), w * 4, out.data(), w * 2, w, h);
            break;
        case VE_FRAME_RGB24:
            out.resize(n * 3);
            // The negative height makes libyuv write the rows in reverse, so the first stored row
            // is the picture's bottom row.
            libyuv::ARGBToRGB24(argb.data(), w * 4, out.data(), w * 3, w, -h);
            break;
        case VE_FRAME_ARGB32:
            out.resize(n * 4);
            libyuv::ARGBCopy(argb.data(), w * 4, out.data(), w * 4, w, -h);
            break;
    }
    return out;
}

inline __tVXFrameInfo Frame(std::vector<std::uint8_t>& data, std::uint32_t type, int w, int h, int rate = 25) {
    __tVXFrameInfo f{};
    f.m_pData = data.data();
    f.m_dwLength = static_cast<std::uint32_t>(data.size());
    f.m_dwFrameType = type;
    f.video.m_wWidth = static_cast<std::uint16_t>(w);
    f.video.m_wHeight = static_cast<std::uint16_t>(h);
    f.video.m_wFrameRate = static_cast<std::uint16_t>(rate);
    return f;
}

}  // namespace framegen
