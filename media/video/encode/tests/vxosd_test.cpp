// OSD ports and regions blended by the image library stand-in (libdezev.so
// in build/bin), checked against libyuv's own conversions.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nexort/dllmanage.h"
#include "vxencode/vxosd.h"

namespace {

using Bytes = std::vector<u8>;

// Stores v little-endian in the four bytes from `at` upwards, so 54 becomes 36 00 00 00; b must
// already hold at + 4 bytes, since nothing grows it.
void Put32(Bytes& b, std::size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// A BMP file image, rows bottom-up; colour(x, y) is 0xAARRGGBB with y = 0 the top row.
Bytes MakeBmp(int w, int h, int bpp, const std::function<u32(int, int)>& colour) {
    // Each row is padded to a multiple of four bytes: 64 pixels at 24 bits give (1536 + 31) / 32 *
    // 4 = 192 bytes, and 8 pixels at 8 bits give (64 + 31) / 32 * 4 = 8.
    const std::size_t stride = (static_cast<std::size_t>(w) * bpp + 31) / 32 * 4;
    // 54 bytes are the 14-byte file header plus the 40-byte info header; pixels follow directly,
    // with no palette even for 8-bit images.
    Bytes b(54 + stride * h);
    b[0] = 'B';
    b[1] = 'M';
    // Header fields by offset: 2 file size, 10 pixel offset, 14 info header size, 18 width, 22
    // height (positive, so rows run bottom-up), 26 planes, 28 bits per pixel; compression at 30
    // stays zero.
    Put32(b, 2, static_cast<u32>(b.size()));
    Put32(b, 10, 54);
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<u32>(w));
    Put32(b, 22, static_cast<u32>(h));
    b[26] = 1;
    b[28] = static_cast<u8>(bpp);
    for (int y = 0; y < h; ++y) {
        // The top row (y = 0) is stored last in the file, as a positive height requires.
        u8* row = b.data() + 54 + static_cast<std::size_t>(h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
            const u32 c = colour(x, y);
            // Writes the low bpp/8 bytes of the colour, so 32 bits give B, G, R, A, 24 bits drop
            // the alpha, and 8 bits keep only the blue byte.
            for (int k = 0; k < bpp / 8; ++k) row[x * (bpp / 8) + k] = static_cast<u8>(c >> (8 * k));
        }
    }
    return b;
}

// Opaque, with red rising 3 per column, green 5 per row and blue fixed; pixel (2, 1) is
// 0xFF060540.
u32 LogoColour(int x, int y) { return 0xFF000000u | static_cast<u32>(x * 3) << 16 | static_cast<u32>(y * 5) << 8 | 0x40; }

// Planes of a w x h I420 or NV12 picture.
struct Yuv {
    // For I420, U is a quarter plane followed by V. For NV12, U() points at the interleaved UV
    // plane of w * h / 2 bytes and V() is not used.
    int w, h;
    bool nv12;
    Bytes data;
    Yuv(int w_, int h_, bool nv12_) : w(w_), h(h_), nv12(nv12_), data(static_cast<std::size_t>(w_) * h_ * 3 / 2) {}
    u8* Y() { return data.data(); }
    u8* U() { return data.data() + w * h; }
    u8* V() { return U() + w * h / 4; }
};

// What the logo is expected to become: libyuv's conversion of its pixels.
Yuv ConvertLogo(int w, int h, bool nv12) {
    // Bytes are B, G, R, A per pixel, the order libyuv's ARGB functions read.
    Bytes argb(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const u32 c = LogoColour(x, y);
            for (int k = 0; k < 4; ++k) argb[(static_cast<std::size_t>(y) * w + x) * 4 + k] = static_cast<u8>(c >> (8 * k));
        }
    Yuv out(w, h, nv12);
    // NV12 writes interleaved UV with stride w into U(); I420 writes U and V with stride w / 2.
    if (nv12)
        libyuv::ARGBToNV12(argb.data(), w * 4, out.Y(), w, out.U(), w, w, h);
    else
        libyuv::ARGBToI420(argb.data(), w * 4, out.Y(), w, out.U(), w / 2, out.V(), w / 2, w, h);
    return out;
}

// Each test gets a started OSD, which is cleaned up in reverse order afterwards; PortAndTypeCodes
// relies on all 256 ports being free when a test begins.
class Osd : public ::testing::Test {
protected:
    void SetUp() override {
        Dll_StartUp(nullptr);  // the stand-in sits beside the test program
        // An ASSERT in SetUp ends the test before its body runs.
        ASSERT_EQ(VX_OSD_Startup(), 0);
    }
    void TearDown() override {
        VX_OSD_Cleanup();
        Dll_CleanUp();
    }
    // Starts at 999, so a registration that fails without writing leaves an impossible port;
    // EXPECT lets the calling test go on and report more.
    static u32 Port(int w, int h, int type) {
        u32 port = 999;
        EXPECT_EQ(VX_OSD_SetBackgroundSize(&port, w, h, type), 0);
        return port;
    }
    // The frame borrows the vector's buffer, so it stays valid only while the vector is neither
    // resized nor destroyed; the length is the whole byte count, which Process compares with the
    // port's size.
    static TVERawFrame Frame(Bytes& pixels, int w, int h, int type) {
        TVERawFrame f{};
        f.m_pData = pixels.data();
        f.m_dwLength = static_cast<u32>(pixels.size());
        f.m_nWidth = w;
        f.m_nHeight = h;
        f.m_nFrameType = type;
        return f;
    }
};

// Top and left are even, so the chroma region starts exactly at row 50, column 100; the 64 x 32
// logo fits well inside 640 x 480.
constexpr int kW = 640, kH = 480, kLogoW = 64, kLogoH = 32, kTop = 100, kLeft = 200;

// Fills a frame with a pattern that differs from the logo everywhere.
Bytes Pattern(std::size_t n) {
    // With 7 odd, any 256 consecutive bytes take every value once.
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 7 + 13);
    return b;
}

// Checks a w x h plane against `before` outside the rectangle and `logo` inside.
void ExpectPlane(const char* name, const u8* got, const u8* before, int stride, int rows, const u8* logo, int lstride,
                 int top, int left, int lw, int lh) {
    // Mismatches are counted rather than reported one by one, so a wrong blend gives two failures
    // instead of thousands; the stride is also the plane's width in bytes.
    int wrongIn = 0, wrongOut = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < stride; ++c) {
            // The rectangle is half-open: rows top to top + lh - 1 and columns left to left + lw -
            // 1.
            const bool in = r >= top && r < top + lh && c >= left && c < left + lw;
            const u8 g = got[r * stride + c];
            if (in) wrongIn += g != logo[(r - top) * lstride + (c - left)];
            else wrongOut += g != before[r * stride + c];
        }
    EXPECT_EQ(wrongIn, 0) << name << " inside the region";
    EXPECT_EQ(wrongOut, 0) << name << " outside the region";
}

// A 32-bit logo with alpha 0xFF is fully opaque, so each plane inside the region must match
// libyuv's conversion exactly, and the I420 frame is changed in place.
TEST_F(Osd, LogoOnI420FrameChangesOnlyItsRegion) {
    const u32 port = Port(kW, kH, OSD_BACK_I420);
    const Bytes bmp = MakeBmp(kLogoW, kLogoH, 32, LogoColour);
    EXPECT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), kTop, kLeft), 0);
    Bytes frame = Pattern(kW * kH * 3 / 2);
    const Bytes before = frame;
    TVERawFrame f = Frame(frame, kW, kH, VE_FRAME_I420);
    ASSERT_EQ(VX_OSD_Process(port, &f), 0);
    EXPECT_EQ(f.m_pData, frame.data());
    Yuv logo = ConvertLogo(kLogoW, kLogoH, false);
    // The Y plane takes 307200 bytes; U starts there and V at 384000, each 320 x 240.
    const int ys = kW * kH;
    ExpectPlane("Y", frame.data(), before.data(), kW, kH, logo.Y(), kLogoW, kTop, kLeft, kLogoW, kLogoH);
    ExpectPlane("U", frame.data() + ys, before.data() + ys, kW / 2, kH / 2, logo.U(), kLogoW / 2, kTop / 2, kLeft / 2,
                kLogoW / 2, kLogoH / 2);
    ExpectPlane("V", frame.data() + ys * 5 / 4, before.data() + ys * 5 / 4, kW / 2, kH / 2, logo.V(), kLogoW / 2,
                kTop / 2, kLeft / 2, kLogoW / 2, kLogoH / 2);
}

// bpp is bytes per pixel, with 0 meaning a 4:2:0 picture of w * h * 3 / 2 bytes.
TEST_F(Osd, EveryBackgroundTypeGetsTheLogo) {
    struct Case {
        int type, bpp;
    } cases[] = {{OSD_BACK_NV12, 0}, {OSD_BACK_ARGB32, 4}, {OSD_BACK_RGB24, 3}, {OSD_BACK_YUY2, 2}};
    const Bytes bmp = MakeBmp(kLogoW, kLogoH, 24, LogoColour);  // 24-bit: opaque
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const u32 port = Port(kW, kH, c.type);
        ASSERT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), kTop, kLeft), 0);
        // ARGB32 1228800, RGB24 921600, YUY2 614400 and NV12 460800 bytes.
        const std::size_t bytes = c.bpp ? static_cast<std::size_t>(kW) * kH * c.bpp : kW * kH * 3 / 2;
        Bytes frame = Pattern(bytes);
        const Bytes original = frame;
        // What the frame looks like in I420 (or NV12) before blending.
        Yuv plain(kW, kH, c.type == OSD_BACK_NV12);
        // An NV12 background is already in the reference layout.
        if (c.type == OSD_BACK_NV12) plain.data = frame;
        // A negative height makes libyuv read the source rows bottom-up, so RGB backgrounds are
        // expected to be taken as bottom-up pictures, while YUY2 is read top-down.
        if (c.type == OSD_BACK_ARGB32) libyuv::ARGBToI420(frame.data(), kW * 4, plain.Y(), kW, plain.U(), kW / 2, plain.V(), kW / 2, kW, -kH);
        if (c.type == OSD_BACK_RGB24) libyuv::RGB24ToI420(frame.data(), kW * 3, plain.Y(), kW, plain.U(), kW / 2, plain.V(), kW / 2, kW, -kH);
        if (c.type == OSD_BACK_YUY2) libyuv::YUY2ToI420(frame.data(), kW * 2, plain.Y(), kW, plain.U(), kW / 2, plain.V(), kW / 2, kW, kH);
        // Every case passes ARGB32 as the frame type, yet the expected output follows the port's
        // background type.
        TVERawFrame f = Frame(frame, kW, kH, VE_FRAME_ARGB32);
        ASSERT_EQ(VX_OSD_Process(port, &f), 0);
        const u8* out = f.m_pData;
        // Apart from NV12, the result is a separate I420 buffer and the frame type is switched to
        // I420, while the caller's bytes stay untouched.
        if (c.type != OSD_BACK_NV12) {
            EXPECT_NE(out, frame.data());
            EXPECT_EQ(f.m_nFrameType, VE_FRAME_I420);
            EXPECT_EQ(frame, original) << "the host's pixels stay as they were";
        }
        const bool nv12 = c.type == OSD_BACK_NV12;
        Yuv logo = ConvertLogo(kLogoW, kLogoH, nv12);
        const int ys = kW * kH;
        ExpectPlane("Y", out, plain.Y(), kW, kH, logo.Y(), kLogoW, kTop, kLeft, kLogoW, kLogoH);
        if (nv12) {
            // The NV12 UV plane has kW bytes per row and kH / 2 rows; a chroma pair takes two
            // bytes, so the region spans columns kLeft to kLeft + kLogoW.
            ExpectPlane("UV", out + ys, plain.U(), kW, kH / 2, logo.U(), kLogoW, kTop / 2, kLeft, kLogoW, kLogoH / 2);
        } else {
            ExpectPlane("U", out + ys, plain.U(), kW / 2, kH / 2, logo.U(), kLogoW / 2, kTop / 2, kLeft / 2, kLogoW / 2, kLogoH / 2);
            ExpectPlane("V", out + ys * 5 / 4, plain.V(), kW / 2, kH / 2, logo.V(), kLogoW / 2, kTop / 2, kLeft / 2, kLogoW / 2, kLogoH / 2);
        }
        // Each round frees its port, so the four cases do not keep four ports.
        EXPECT_EQ(VX_OSD_DestroyBackgroundSize(port), 0);
    }
}

// The frame holds only the Y plane's kW * kH bytes, yet ProcessEx accepts it, while Process
// refuses a frame of that size; only U and V are checked.
TEST_F(Osd, SeparateChromaPlanesAreUsed) {
    const u32 port = Port(kW, kH, OSD_BACK_I420);
    const Bytes bmp = MakeBmp(kLogoW, kLogoH, 24, LogoColour);
    ASSERT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), 0, 0), 0);
    Bytes y = Pattern(kW * kH), u = Pattern(kW * kH / 4), v = Pattern(kW * kH / 4);
    const Bytes u0 = u, v0 = v;
    TVERawFrame f = Frame(y, kW, kH, VE_FRAME_I420);
    TOsdPlanes planes{nullptr, u.data(), v.data()};
    ASSERT_EQ(VX_OSD_ProcessEx(port, &f, &planes), 0);
    Yuv logo = ConvertLogo(kLogoW, kLogoH, false);
    ExpectPlane("U", u.data(), u0.data(), kW / 2, kH / 2, logo.U(), kLogoW / 2, 0, 0, kLogoW / 2, kLogoH / 2);
    ExpectPlane("V", v.data(), v0.data(), kW / 2, kH / 2, logo.V(), kLogoW / 2, 0, 0, kLogoW / 2, kLogoH / 2);
}

// Every bad BMP is a valid 32-bit image with one header field changed: height at 22, width at 18,
// pixel offset at 10.
TEST_F(Osd, BadInputsAreRefused) {
    const u32 port = Port(kW, kH, OSD_BACK_I420);
    const Bytes good = MakeBmp(kLogoW, kLogoH, 32, LogoColour);
    Bytes topDown = good;
    Put32(topDown, 22, static_cast<u32>(-kLogoH));
    Bytes tooTall = good;  // header claims more rows than the data holds
    Put32(tooTall, 22, kLogoH + 1);
    Bytes zero = MakeBmp(1, 1, 32, LogoColour);
    Put32(zero, 18, 0);
    Put32(zero, 22, 0);
    Bytes wide = good;
    Put32(wide, 18, 12225);
    Bytes badOffset = good;
    Put32(badOffset, 10, static_cast<u32>(good.size()) + 4);
    Bytes palette = MakeBmp(8, 8, 8, [](int, int) { return 0u; });
    // Zero and negative sizes are accepted at registration, since Port expects 0; they are refused
    // only when a region is created.
    const u32 noSize = Port(0, 0, OSD_BACK_I420);
    const u32 negSize = Port(-640, -480, OSD_BACK_I420);
    struct Case {
        const char* name;
        u32 port;
        Bytes bmp;  // exactly the given length, so a read past it is caught
        int length, top, left, want;
    } cases[] = {
        {"shorter than its header", port, Bytes(good.begin(), good.begin() + 30), 30, 0, 0, -1},
        {"header only", port, Bytes(good.begin(), good.begin() + 54), 54, 0, 0, -1},
        {"data cut short", port, Bytes(good.begin(), good.end() - 1), static_cast<int>(good.size()) - 1, 0, 0, -1},
        {"height beyond the data", port, tooTall, static_cast<int>(tooTall.size()), 0, 0, -1},
        {"pixels offset beyond the data", port, badOffset, static_cast<int>(badOffset.size()), 0, 0, -1},
        {"negative length", port, good, -5, 0, 0, -1},
        {"0x0", port, zero, static_cast<int>(zero.size()), 0, 0, -1},
        {"top-down", port, topDown, static_cast<int>(topDown.size()), 0, 0, -1},
        {"12225 wide", port, wide, static_cast<int>(wide.size()), 0, 0, -1},
        {"port without a size", noSize, good, static_cast<int>(good.size()), 0, 0, -1},
        {"port with negative size", negSize, good, static_cast<int>(good.size()), 0, 0, -1},
        {"unsupported 8-bit BMP", port, palette, static_cast<int>(palette.size()), 0, 0, -3},
        {"right edge out", port, good, static_cast<int>(good.size()), 0, kW - kLogoW + 2, -3},
        {"bottom edge out", port, good, static_cast<int>(good.size()), kH - kLogoH + 2, 0, -3},
        {"negative top", port, good, static_cast<int>(good.size()), -2, 0, -3},
        {"negative left", port, good, static_cast<int>(good.size()), 0, -2, -3},
        {"far outside", port, good, static_cast<int>(good.size()), 100000, 100000, -3},
        {"port above 255", 256, good, static_cast<int>(good.size()), 0, 0, -4},
        {"free port", 77, good, static_cast<int>(good.size()), 0, 0, -4},
    };
    for (auto& c : cases) {
        // Cases are grouped by code: malformed BMPs and unsized ports give -1, the 8-bit format
        // and any placement outside the picture give -3, and ports 256 and 77 give -4.
        // CreateRegionEx with alpha 0xFF must answer exactly as CreateRegion does.
        EXPECT_EQ(VX_OSD_CreateRegion(c.port, c.bmp.data(), c.length, c.top, c.left), c.want) << c.name;
        EXPECT_EQ(VX_OSD_CreateRegionEx(c.port, c.bmp.data(), c.length, c.top, c.left, 0xFF), c.want) << c.name;
    }
    // Nothing was left behind: the first region created now is index 0.
    EXPECT_EQ(VX_OSD_CreateRegion(port, good.data(), static_cast<int>(good.size()), 0, 0), 0);
    // A bad update keeps the shown picture, and answers with the call's own
    // positive code (the region creation calls alone answer negative ones).
    EXPECT_EQ(VX_OSD_UpdateRegion(port, 0, tooTall.data(), static_cast<int>(tooTall.size()), 0, 0), OSD_ERR_OPEN);
    Bytes frame = Pattern(kW * kH * 3 / 2);
    TVERawFrame f = Frame(frame, kW, kH, VE_FRAME_I420);
    EXPECT_EQ(VX_OSD_Process(port, &f), 0);
    // A frame shorter than the port's size is not read.
    Bytes small(kW * kH);
    TVERawFrame s = Frame(small, kW, kH, VE_FRAME_I420);
    EXPECT_EQ(VX_OSD_Process(port, &s), 45);
    // A null frame gives 36, the same code as a null port pointer when registering.
    EXPECT_EQ(VX_OSD_Process(port, nullptr), 36);
}

TEST_F(Osd, PortAndTypeCodes) {
    u32 port = 0;
    // A second Startup without Cleanup answers 39.
    EXPECT_EQ(VX_OSD_Startup(), 39);
    EXPECT_EQ(VX_OSD_SetBackgroundSize(nullptr, kW, kH, OSD_BACK_I420), 36);
    EXPECT_EQ(VX_OSD_SetBackgroundSize(&port, kW, kH, 112), 47);
    ASSERT_EQ(VX_OSD_SetBackgroundSize(&port, kW, kH, OSD_BACK_RGB24), 0);
    // Updating to the port's current type answers 47, and a different type answers 0.
    EXPECT_EQ(VX_OSD_UpdateBackgroundSize(port, kW, kH, OSD_BACK_RGB24), 47);
    EXPECT_EQ(VX_OSD_UpdateBackgroundSize(port, kW, kH, OSD_BACK_ARGB32), 0);
    // Port 300 lies beyond the table and gives 8, the same as an already destroyed port.
    EXPECT_EQ(VX_OSD_UpdateBackgroundSize(300, kW, kH, OSD_BACK_ARGB32), 8);
    EXPECT_EQ(VX_OSD_DestroyBackgroundSize(port), 0);
    EXPECT_EQ(VX_OSD_DestroyBackgroundSize(port), 8);
    // Ports are handed out from the lowest upwards, so the 256th gets 255 and the 257th
    // registration is refused with 32.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(VX_OSD_SetBackgroundSize(&port, kW, kH, OSD_BACK_I420), 0);
    EXPECT_EQ(port, 255u);
    EXPECT_EQ(VX_OSD_SetBackgroundSize(&port, kW, kH, OSD_BACK_I420), 32);
}

// Hosts register from several threads at once: no port is handed to two.
TEST_F(Osd, ConcurrentRegistrationsNeverShareAPort) {
    // 8 threads run 200 rounds each. A thread holds at most one port at a time, so at most 8 ports
    // are busy and the table never fills; any refusal therefore counts as a failure.
    constexpr int kThreads = 8, kRounds = 200;
    std::array<std::atomic<int>, 256> holders{};
    std::atomic<int> shared{0}, failed{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                u32 port = 0;
                if (VX_OSD_SetBackgroundSize(&port, kW, kH, OSD_BACK_I420) != 0 || port >= 256) {
                    ++failed;
                    continue;
                }
                // A nonzero earlier count means another thread holds the same port; the yield
                // widens the window in which that could be seen.
                if (holders[port].fetch_add(1) != 0) ++shared;
                std::this_thread::yield();
                holders[port].fetch_sub(1);
                if (VX_OSD_DestroyBackgroundSize(port) != 0) ++failed;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

// Ten 16 x 16 regions sit on the top row at columns 0, 32, ... 288 and get indexes 0 to 9; the
// eleventh is refused with -2 by both create calls.
TEST_F(Osd, TenRegionsThenNone) {
    const u32 port = Port(kW, kH, OSD_BACK_I420);
    const Bytes bmp = MakeBmp(16, 16, 24, LogoColour);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), 0, 32 * i), i);
    EXPECT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), 400, 0), -2);
    EXPECT_EQ(VX_OSD_CreateRegionEx(port, bmp.data(), static_cast<int>(bmp.size()), 400, 0, 0), -2);
    Bytes frame = Pattern(kW * kH * 3 / 2);
    TVERawFrame f = Frame(frame, kW, kH, VE_FRAME_I420);
    EXPECT_EQ(VX_OSD_Process(port, &f), 0);
    Yuv logo = ConvertLogo(16, 16, false);
    // Only the first Y row of each region is compared with the logo's first row.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(std::memcmp(frame.data() + 32 * i, logo.Y(), 16), 0) << i;
    // Destroy codes.
    EXPECT_EQ(VX_OSD_DestroyRegion(port, 3), 0);
    EXPECT_EQ(VX_OSD_DestroyRegion(port, 3), 2);
    EXPECT_EQ(VX_OSD_DestroyRegion(port, 10), 33);
    EXPECT_EQ(VX_OSD_DestroyRegion(port, -1), 33);
    EXPECT_EQ(VX_OSD_DestroyRegion(200, 0), 8);
    EXPECT_EQ(VX_OSD_UpdateRegion(port, 3, bmp.data(), static_cast<int>(bmp.size()), 0, 0), 2);
    EXPECT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), 0, 0), 3);
}

TEST_F(Osd, TransparencyByteOfCreateRegionEx) {
    const Bytes bmp = MakeBmp(kLogoW, kLogoH, 24, LogoColour);
    Yuv logo = ConvertLogo(kLogoW, kLogoH, false);
    struct Case {
        u8 byte;
        int want;  // 1 logo, 0 frame unchanged, 2 in between
    } cases[] = {{0xFF, 1}, {0x00, 0}, {0x80, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        const u32 port = Port(kW, kH, OSD_BACK_I420);
        ASSERT_EQ(VX_OSD_CreateRegionEx(port, bmp.data(), static_cast<int>(bmp.size()), 0, 0, c.byte), 0);
        Bytes frame(kW * kH * 3 / 2, 0);
        TVERawFrame f = Frame(frame, kW, kH, VE_FRAME_I420);
        ASSERT_EQ(VX_OSD_Process(port, &f), 0);
        // Brightest logo pixel of the first row.
        int best = 0;
        // Takes the column with the largest luma (ties keep the first), so the three outcomes lie
        // as far apart as possible on the black frame.
        for (int x = 0; x < kLogoW; ++x) best = logo.Y()[x] > logo.Y()[best] ? x : best;
        const int got = frame[best], full = logo.Y()[best];
        if (c.want == 1) {
            EXPECT_EQ(got, full);
        }
        if (c.want == 0) {
            EXPECT_EQ(got, 0);
        }
        if (c.want == 2) {
            // For 0x80 the value must fall strictly between a quarter and three quarters of the
            // full logo value.
            EXPECT_GT(got, full / 4);
            EXPECT_LT(got, full * 3 / 4);
        }
        VX_OSD_DestroyBackgroundSize(port);
    }
}

// A white 32 x 32 region at the origin is replaced by a black 48 x 16 one at row 200, column 300,
// on a grey 128 frame.
TEST_F(Osd, UpdateMovesThePicture) {
    const u32 port = Port(kW, kH, OSD_BACK_I420);
    const Bytes first = MakeBmp(32, 32, 24, [](int, int) { return 0xFFFFFFFFu; });
    const Bytes second = MakeBmp(48, 16, 24, [](int, int) { return 0xFF000000u; });
    ASSERT_EQ(VX_OSD_CreateRegion(port, first.data(), static_cast<int>(first.size()), 0, 0), 0);
    ASSERT_EQ(VX_OSD_UpdateRegion(port, 0, second.data(), static_cast<int>(second.size()), 200, 300), 0);
    Bytes frame(kW * kH * 3 / 2, 128);
    TVERawFrame f = Frame(frame, kW, kH, VE_FRAME_I420);
    ASSERT_EQ(VX_OSD_Process(port, &f), 0);
    EXPECT_EQ(frame[0], 128) << "old place untouched";
    EXPECT_EQ(frame[200 * kW + 300], 16) << "black in video range";
    // Row 215, column 347 is the last pixel inside; row 216 and column 348 lie just outside.
    EXPECT_EQ(frame[215 * kW + 347], 16);
    EXPECT_EQ(frame[216 * kW + 300], 128);
    EXPECT_EQ(frame[200 * kW + 348], 128);
}

TEST_F(Osd, OddPositionMovesToTheEvenOneAbove) {
    const u32 port = Port(kW, kH, OSD_BACK_I420);
    const Bytes bmp = MakeBmp(16, 16, 24, [](int, int) { return 0xFF000000u; });
    // Row 101, column 51 is expected to become 100, 50, so the covered area is rows 100 to 115 and
    // columns 50 to 65.
    ASSERT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), 101, 51), 0);
    Bytes frame(kW * kH * 3 / 2, 128);
    TVERawFrame f = Frame(frame, kW, kH, VE_FRAME_I420);
    ASSERT_EQ(VX_OSD_Process(port, &f), 0);
    EXPECT_EQ(frame[100 * kW + 50], 16);
    EXPECT_EQ(frame[115 * kW + 65], 16);
    EXPECT_EQ(frame[116 * kW + 50], 128);
    EXPECT_EQ(frame[100 * kW + 66], 128);
}

TEST_F(Osd, RegionIsNotBlendedIntoAResizedBackground) {
    const u32 port = Port(kW, kH, OSD_BACK_I420);
    const Bytes bmp = MakeBmp(32, 32, 24, LogoColour);
    // The region ends at row 432, column 632, inside 640 x 480 but outside the 320 x 240 size set
    // next; Process then answers 4 and leaves the frame as it was.
    ASSERT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), 400, 600), 0);
    ASSERT_EQ(VX_OSD_UpdateBackgroundSize(port, 320, 240, OSD_BACK_I420), 0);
    Bytes frame = Pattern(320 * 240 * 3 / 2);
    const Bytes before = frame;
    TVERawFrame f = Frame(frame, 320, 240, VE_FRAME_I420);
    EXPECT_EQ(VX_OSD_Process(port, &f), 4);
    EXPECT_EQ(frame, before);
}

TEST_F(Osd, NoRegionLeavesTheFrameAlone) {
    // With no region, even an ARGB32 port hands back the caller's buffer and type, unlike the
    // conversion to a new I420 buffer at 476.
    const u32 port = Port(kW, kH, OSD_BACK_ARGB32);
    Bytes frame = Pattern(kW * kH * 4);
    TVERawFrame f = Frame(frame, kW, kH, VE_FRAME_ARGB32);
    EXPECT_EQ(VX_OSD_Process(port, &f), 0);
    EXPECT_EQ(f.m_pData, frame.data());
    EXPECT_EQ(f.m_nFrameType, VE_FRAME_ARGB32);
}

TEST_F(Osd, FailedCloseKeepsTheRegionAndSaysSo) {
    const u32 port = Port(kW, kH, OSD_BACK_I420);
    const Bytes bmp = MakeBmp(16, 16, 24, LogoColour);
    ASSERT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), 0, 0), 0);
    // Destroying then answers 4 and keeps the region, so index 0 stays taken until the library is
    // back.
    Dll_CleanUp();  // the image library is gone: its units cannot be closed
    EXPECT_EQ(VX_OSD_DestroyRegion(port, 0), 4);
    // Still in use: the next region takes index 1 (and loads the library again).
    EXPECT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), 0, 32), 1);
    EXPECT_EQ(VX_OSD_DestroyRegion(port, 0), 0);
    EXPECT_EQ(VX_OSD_DestroyRegion(port, 1), 0);
}

TEST_F(Osd, RegionWhoseUpdateFailedCanBeDestroyed) {
    const u32 port = Port(kW, kH, OSD_BACK_I420);
    const Bytes bmp = MakeBmp(16, 16, 24, LogoColour);
    const Bytes palette = MakeBmp(16, 16, 8, [](int, int) { return 0u; });
    ASSERT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), 0, 0), 0);
    // A failed update answers with the library's own format code rather than the -3 of
    // CreateRegion; the region keeps index 0 but is no longer blended.
    EXPECT_EQ(VX_OSD_UpdateRegion(port, 0, palette.data(), static_cast<int>(palette.size()), 0, 0), DEZEV_ERR_BMP_FORMAT);
    Bytes frame = Pattern(kW * kH * 3 / 2);
    const Bytes before = frame;
    TVERawFrame f = Frame(frame, kW, kH, VE_FRAME_I420);
    EXPECT_EQ(VX_OSD_Process(port, &f), 0);
    EXPECT_EQ(frame, before) << "a region without a unit is not blended";
    EXPECT_EQ(VX_OSD_DestroyRegion(port, 0), 0);
    EXPECT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), 0, 0), 0);
}

TEST_F(Osd, DumpCommandWritesTheFrameBeforeAndAfter) {
    const u32 port = Port(64, 32, OSD_BACK_I420);
    const Bytes bmp = MakeBmp(16, 16, 24, LogoColour);
    ASSERT_EQ(VX_OSD_CreateRegion(port, bmp.data(), static_cast<int>(bmp.size()), 0, 0), 0);
    const std::string path = ::testing::TempDir() + "osd_dump.yuv";
    // Passes the path string's address; path lives until the end of the test, after the file has
    // been written.
    nexoosdsave(port, 0, reinterpret_cast<ZepParam>(path.c_str()));
    Bytes frame = Pattern(64 * 32 * 3 / 2);
    const Bytes before = frame;
    TVERawFrame f = Frame(frame, 64, 32, VE_FRAME_I420);
    ASSERT_EQ(VX_OSD_Process(port, &f), 0);
    // Processing twice shows that only one frame is written: the file must hold exactly 2 *
    // frame.size() bytes, and got is sized 3x so that any extra bytes would show up.
    ASSERT_EQ(VX_OSD_Process(port, &f), 0);  // the file is closed after one frame
    std::FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    Bytes got(frame.size() * 3);
    const std::size_t n = std::fread(got.data(), 1, got.size(), in);
    std::fclose(in);
    std::filesystem::remove(path);
    ASSERT_EQ(n, frame.size() * 2);
    // The first half of the dump is the frame before blending.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), got.begin()));
    Bytes after = before;
    TVERawFrame again = Frame(after, 64, 32, VE_FRAME_I420);
    // The second half is compared with a fresh copy blended once, because `frame` has been through
    // Process twice.
    ASSERT_EQ(VX_OSD_Process(port, &again), 0);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), got.begin() + frame.size()));
}

}  // namespace
