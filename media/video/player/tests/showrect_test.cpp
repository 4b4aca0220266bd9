// The renderer base without a display: crop fractions, the surface ring, OSD
// rectangles and the tiled text image, the stored bitmap's check, and the
// conversions of every frame type into 32-bit and packed-YUV surfaces.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstring>
#include <vector>

#include "framegen.h"
#include "vxplay/osdbmp.h"
#include "showrect.h"

// fontconfig keeps its process-wide configuration until FcFini, which a
// library may not call while others in the process use fontconfig.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// The base's protected OSD painting, for checks.
class TestRect : public CShowRect {
public:
    // The fixture's region and connection are passed by address. The tests change region fields
    // afterwards, and the renderer sees those changes.
    TestRect(TVPRegion* r, CXConn* c) : CShowRect(VP_RENDER_DRAWDIB, r, c) {}
    using CShowRect::OsdModeAlpha;
};

// rect is declared after region and conn, so both exist before it is built from their addresses.
struct RectFixture : ::testing::Test {
    TVPRegion region;
    CXConn conn;
    TestRect rect{&region, &conn};
};

TEST_F(RectFixture, CropFractions) {
    struct Case {
        TVXVPRect crop;
        int w, h;
        float l, t, r, b;
    };
    // A fraction is a crop edge over the frame size: 160 / 640 and 120 / 480 give 0.25, while 480
    // / 640 and 360 / 480 give 0.75. A right edge of 800 on a 640 frame is cut to 1. A crop that
    // starts past the frame, has left at or past right, or meets a zero frame width falls back to
    // the whole picture.
    const Case cases[] = {
        {{0, 0, 0, 0}, 640, 480, 0, 0, 1, 1},          // no crop: the whole picture
        {{160, 120, 480, 360}, 640, 480, 0.25f, 0.25f, 0.75f, 0.75f},
        {{160, 0, 800, 480}, 640, 480, 0.25f, 0, 1, 1},  // wider than the frame
        {{700, 0, 900, 480}, 640, 480, 0, 0, 1, 1},      // starts past the frame
        {{100, 100, 50, 200}, 640, 480, 0, 0, 1, 1},     // left >= right
        {{160, 120, 480, 360}, 0, 480, 0, 0, 1, 1},      // no frame size yet
    };
    for (const Case& c : cases) {
        region.rcSrcCap = c.crop;
        rect.ComputeCrop(c.w, c.h);
        EXPECT_FLOAT_EQ(rect.CropLeft(), c.l);
        EXPECT_FLOAT_EQ(rect.CropTop(), c.t);
        EXPECT_FLOAT_EQ(rect.CropRight(), c.r);
        EXPECT_FLOAT_EQ(rect.CropBottom(), c.b);
    }
}

// WriteSlot and ReadSlot only report the next slot, and AddSurWriteId and AddSurReadId move the
// indices on. After three writes the ring is full, after three reads it is empty, and both indices
// have come round to slot 0.
TEST_F(RectFixture, RingOfThreeFillsThenRefusesAndEmpties) {
    rect.SetRingSize(3);
    int slot = -1;
    ASSERT_EQ(rect.ReadSlot(&slot), VP_ERR_RING_EMPTY);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rect.WriteSlot(&slot), 0);
        EXPECT_EQ(slot, i);
        rect.AddSurWriteId();
    }
    EXPECT_EQ(rect.Filled(), 3);
    EXPECT_EQ(rect.WriteSlot(&slot), VP_ERR_RING_FULL);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rect.ReadSlot(&slot), 0);
        EXPECT_EQ(slot, i);
        rect.AddSurReadId();
    }
    EXPECT_EQ(rect.ReadSlot(&slot), VP_ERR_RING_EMPTY);
    // The write index wrapped to 0.
    ASSERT_EQ(rect.WriteSlot(&slot), 0);
    EXPECT_EQ(slot, 0);
    // FindShown knows no slot until MarkShown names one, and ResetRing clears that mark again.
    EXPECT_EQ(rect.FindShown(&slot), VP_ERR_RING_EMPTY);
    rect.MarkShown(2);
    ASSERT_EQ(rect.FindShown(&slot), 0);
    EXPECT_EQ(slot, 2);
    rect.ResetRing();
    EXPECT_EQ(rect.FindShown(&slot), VP_ERR_RING_EMPTY);
}

// The rectangle is scaled by source over destination size: 400 / 800 = 0.5 across and 300 / 600 =
// 0.5 down, so 100, 50, 300, 150 become 50, 25, 150, 75. A null input, or a zero-width OSD or
// destination rectangle, is refused.
TEST(TransferOsdRect, MapsFromDestinationToSourceSize) {
    const TVXVPRect osd{100, 50, 300, 150}, dst{0, 0, 800, 600}, src{0, 0, 400, 300};
    TVXVPRect out{};
    ASSERT_EQ(CShowRect::TransferOsdRect(&osd, &out, &dst, &src), 0);
    EXPECT_EQ(out.left, 50);
    EXPECT_EQ(out.top, 25);
    EXPECT_EQ(out.right, 150);
    EXPECT_EQ(out.bottom, 75);
    EXPECT_EQ(CShowRect::TransferOsdRect(nullptr, &out, &dst, &src), VP_ERR_NULL);
    const TVXVPRect flat{10, 10, 10, 20};
    EXPECT_EQ(CShowRect::TransferOsdRect(&flat, &out, &dst, &src), VP_ERR_PARAM);
    EXPECT_EQ(CShowRect::TransferOsdRect(&osd, &out, &flat, &src), VP_ERR_PARAM);
}

// The tile count rounds up: 250 / 100 needs 3 columns and 50 / 20 needs 3 rows, so the image is
// 300 x 60. The varying byte pattern makes a blank tile fail the row comparison.
TEST_F(RectFixture, TextOf100x20On250x50TilesThreeByThreeCopies) {
    std::vector<u8> text(100 * 20 * 4);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<u8>(i * 7 + 1);
    ASSERT_EQ(rect.TileText(text.data(), 100, 20, 250, 50), 0);
    ASSERT_EQ(rect.OsdWidth(), 300);
    ASSERT_EQ(rect.OsdHeight(), 60);
    const u8* img = rect.OsdImage();
    ASSERT_NE(img, nullptr);
    TVpBmpView v;
    // The OSD image is a whole BMP, a header followed by 300 * 60 pixels of 4 bytes, stored
    // bottom-up. The loop below compares stored rows as they lie.
    ASSERT_TRUE(VpParseBmp(img, 300 * 60 * 4 + kVpBmpHeaderLen, &v));
    EXPECT_EQ(v.nWidth, 300);
    EXPECT_EQ(v.nHeight, 60);
    EXPECT_FALSE(v.bTopDown);
    for (int ty = 0; ty < 3; ++ty)
        for (int tx = 0; tx < 3; ++tx)
            for (int k = 0; k < 20; ++k)
                ASSERT_EQ(std::memcmp(v.pPixels + ((ty * 20 + k) * 300 + tx * 100) * 4, text.data() + k * 400, 400), 0)
                    << ty << "," << tx << " row " << k;
}

// The colour 0xFFFF0000 is expected to paint pure red, counted as bytes B 0, G 0, R 255. The image
// may come out larger than the 250 x 50 area, so only lower bounds are checked.
TEST_F(RectFixture, CreateOsdRendersTheTextAndCoversTheArea) {
    VX_OSD_MODECONFIG cfg{};
    cfg.m_dwSize = sizeof cfg;
    cfg.m_dwMode = 1;
    cfg.m_dwEnable = 1;
    cfg.m_dwColor = 0xFFFF0000;
    cfg.m_dwFontSize = 16;
    std::strcpy(cfg.m_szText, "OSD 12");
    ASSERT_EQ(rect.CreateOsd(&cfg, 250, 50), 0);
    EXPECT_GE(rect.OsdWidth(), 250);
    EXPECT_GE(rect.OsdHeight(), 50);
    // Red text pixels somewhere, on black.
    const u8* p = rect.OsdImage() + kVpBmpHeaderLen;
    int red = 0;
    for (int i = 0; i < rect.OsdWidth() * rect.OsdHeight(); ++i)
        if (p[i * 4 + 2] == 0xFF && p[i * 4] == 0 && p[i * 4 + 1] == 0) ++red;
    EXPECT_GT(red, 0);
}

// With the text OSD disabled, the picture filled with 0x11 must come back byte for byte.
TEST_F(RectFixture, DisabledTextOsdPaintsNothing) {
    region.nOsdKind = VP_OSD_TEXT;
    region.tOsdCfg.m_dwEnable = 0;
    std::vector<u8> img(64 * 32 * 4, 0x11);
    const std::vector<u8> before = img;
    EXPECT_EQ(rect.OsdModeAlpha(img.data(), 64, 32), 0);
    EXPECT_EQ(img, before);
}

// A w x h 32-bit BMP of one colour.
std::vector<u8> SolidBmp(int w, int h, u8 b, u8 g, u8 r) {
    // Pixel bytes are B, G, R, and the fourth byte keeps the vector's zero.
    std::vector<u8> bmp(kVpBmpHeaderLen + static_cast<std::size_t>(w) * h * 4);
    VpWriteBmpHeader(bmp.data(), w, h);
    for (int i = 0; i < w * h; ++i) {
        bmp[kVpBmpHeaderLen + i * 4] = b;
        bmp[kVpBmpHeaderLen + i * 4 + 1] = g;
        bmp[kVpBmpHeaderLen + i * 4 + 2] = r;
    }
    return bmp;
}

// The 8 x 8 green image is stretched over x 10..30 and y 4..12, with right and bottom exclusive.
// So (10, 4) and (29, 11) are green, while (9, 4) and (10, 12) stay untouched.
TEST_F(RectFixture, BitmapOsdIsDrawnInItsRectangleAndAShortImageIsRefused) {
    std::vector<u8> bmp = SolidBmp(8, 8, 0, 255, 0);
    region.nOsdKind = VP_OSD_BMP;
    region.bOsdBmpEnable = 1;
    region.pOsdBmp = bmp.data();
    region.dwOsdBmpLen = static_cast<u32>(bmp.size());
    region.rcOsdBmp = TVXVPRect{10, 4, 30, 12};
    std::vector<u8> img(64 * 32 * 4, 0);
    ASSERT_EQ(rect.OsdModeAlpha(img.data(), 64, 32), 0);
    auto px = [&](int x, int y) { return img.data() + (y * 64 + x) * 4; };
    EXPECT_EQ(px(10, 4)[1], 255);
    EXPECT_EQ(px(29, 11)[1], 255);
    EXPECT_EQ(px(9, 4)[1], 0);
    EXPECT_EQ(px(10, 12)[1], 0);
    // A header that claims more pixels than the stored length holds.
    std::fill(img.begin(), img.end(), 0);
    // The stored length is now four bytes short of what the header claims. The call fails with
    // VP_ERR_OSD_IMAGE and paints nothing.
    region.dwOsdBmpLen = static_cast<u32>(bmp.size()) - 4;
    EXPECT_EQ(rect.OsdModeAlpha(img.data(), 64, 32), VP_ERR_OSD_IMAGE);
    EXPECT_EQ(px(10, 4)[1], 0);
}

// Rectangles far beyond the window, over tall and narrow images: every
// painted pixel comes from inside the image (the sanitizer build checks the
// reads), from the row the 64-bit mapping names.
TEST_F(RectFixture, HugeBitmapOsdRectanglesReadInsideTheImage) {
    struct Case {
        const char* name;
        int bw, bh;        // the image
        TVXVPRect rc;      // the rectangle on a 64 x 480 window
    };
    const Case cases[] = {
        {"256x32768 at -65520", 256, 32768, {0, -65520, 64, 480}},
        {"1x32768, 100000 high", 1, 32768, {0, -99900, 64, 100}},
        {"1x8, 100000 high", 1, 8, {0, -99900, 64, 100}},
        {"wide to the left", 8, 8, {-200000, 0, 64, 480}},
        {"sane", 8, 16, {10, 20, 30, 60}},
    };
    constexpr int W = 64, H = 480;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bottom-up rows; each row's blue is its (top-down) index + 1, mod 250.
        std::vector<u8> bmp(kVpBmpHeaderLen + static_cast<std::size_t>(c.bw) * c.bh * 4);
        VpWriteBmpHeader(bmp.data(), c.bw, c.bh);
        for (int row = 0; row < c.bh; ++row)
            for (int x = 0; x < c.bw; ++x)
                bmp[kVpBmpHeaderLen + (static_cast<std::size_t>(c.bh - 1 - row) * c.bw + x) * 4] =
                    static_cast<u8>(row % 250 + 1);
        region.nOsdKind = VP_OSD_BMP;
        region.bOsdBmpEnable = 1;
        region.pOsdBmp = bmp.data();
        region.dwOsdBmpLen = static_cast<u32>(bmp.size());
        region.rcOsdBmp = c.rc;
        // The window starts all zero and every image row's blue is at least 1, so an unpainted
        // pixel cannot pass.
        std::vector<u8> img(static_cast<std::size_t>(W) * H * 4, 0);
        ASSERT_EQ(rect.OsdModeAlpha(img.data(), W, H), 0);
        const i64 rh = i64{c.rc.bottom} - c.rc.top;
        // Only the first and last visible rows of the clipped rectangle are sampled, each at its
        // leftmost visible column.
        for (int y : {std::max(0, c.rc.top), std::min(H, c.rc.bottom) - 1}) {
            const int x = std::max(0, c.rc.left);
            // The test's own mapping, done in 64 bits. In the first case at y = 479, 65999 * 32768
            // = 2,162,655,232, which overflows 32 bits; divided by 66000 it gives row 32767, whose
            // blue is 32767 % 250 + 1 = 18.
            const i64 row = (y - i64{c.rc.top}) * c.bh / rh;
            EXPECT_EQ(img[(static_cast<std::size_t>(y) * W + x) * 4], row % 250 + 1) << "y " << y;
        }
    }
}

// Offsets follow the BMP layout. Byte 0 starts the signature and byte 11 is the second byte of the
// pixel-data offset, raising it by 4096. Byte 21 is the top byte of the width (0x7F makes it huge,
// 0xFF negative), byte 28 the bit count and byte 30 the compression.
TEST(OsdBmp, HeaderChecks) {
    const std::vector<u8> good = SolidBmp(4, 3, 1, 2, 3);
    struct Case {
        const char* name;
        int offset;  // byte to change, -1 none
        u8 value;
        u32 len;
        bool ok;
    };
    const u32 n = static_cast<u32>(good.size());
    const Case cases[] = {
        {"whole", -1, 0, n, true},
        {"one byte short", -1, 0, n - 1, false},
        {"headers only", -1, 0, kVpBmpHeaderLen, false},
        {"signature", 0, 'X', n, false},
        {"24 bits", 28, 24, n, false},
        {"compressed", 30, 3, n, false},
        {"offset past the end", 11, 0x10, n, false},
        {"huge width", 21, 0x7F, n, false},
        {"negative width", 21, 0xFF, n, false},
    };
    for (const Case& c : cases) {
        std::vector<u8> b = good;
        if (c.offset >= 0) b[c.offset] = c.value;
        TVpBmpView v;
        EXPECT_EQ(VpParseBmp(b.data(), c.len, &v), c.ok) << c.name;
    }
    // Height bytes 22..25 set to FD FF FF FF read as -3 in little-endian order. That marks a
    // top-down image, reported with the positive height 3.
    std::vector<u8> topDown = good;
    topDown[22] = 0xFD;  // height -3
    topDown[23] = topDown[24] = topDown[25] = 0xFF;
    TVpBmpView v;
    ASSERT_TRUE(VpParseBmp(topDown.data(), n, &v));
    EXPECT_TRUE(v.bTopDown);
    EXPECT_EQ(v.nHeight, 3);
    EXPECT_FALSE(VpParseBmp(nullptr, n, &v));
}

// ---------------------------------------------------------------- conversions

constexpr int kW = 16, kH = 8;
using framegen::Bgr;
using framegen::Near;
// The two colours are far apart in every channel, so the halves cannot be mistaken even at the YUV
// tolerance.
constexpr Bgr kTop{40, 200, 90}, kBottom{220, 30, 160};

// Upper half kTop, lower half kBottom as shown.
std::vector<u8> MakePicture(u32 type) {
    // Rows 0..3 take kTop and rows 4..7 take kBottom.
    return framegen::Picture(type, kW, kH, [](int, int y) { return y < kH / 2 ? kTop : kBottom; });
}

// The frame points into data, which must outlive it.
__tVXFrameInfo FrameOf(std::vector<u8>& data, u32 type) { return framegen::Frame(data, type, kW, kH); }

TEST(PackedConvert, EveryFrameTypeArrivesUprightInThirtyTwoBits) {
    for (u32 type : {VE_FRAME_I420, VE_FRAME_NV12, VE_FRAME_YUY2, VE_FRAME_RGB24, VE_FRAME_ARGB32}) {
        std::vector<u8> data = MakePicture(type);
        __tVXFrameInfo f = FrameOf(data, type);
        std::vector<u8> out(kW * kH * 4), temp;
        // RGB frames are stored bottom-up: turned over into a top-down surface.
        const bool bFlip = type == VE_FRAME_RGB24 || type == VE_FRAME_ARGB32;
        ASSERT_EQ(CShowRect::PackedConvert(&f, out.data(), kW * 4, VP_SURF_RGB32, bFlip, &temp), 0) << type;
        // YUV round trips round the colours, so they get a tolerance of 12, while RGB copies must
        // match exactly. Pixel (3, 1) lies in the upper half and (3, 7) in the bottom row.
        const int tol = bFlip ? 0 : 12;
        EXPECT_TRUE(Near(&out[(1 * kW + 3) * 4], kTop, tol)) << type;
        EXPECT_TRUE(Near(&out[((kH - 1) * kW + 3) * 4], kBottom, tol)) << type;
        // The flag turns the picture over.
        ASSERT_EQ(CShowRect::PackedConvert(&f, out.data(), kW * 4, VP_SURF_RGB32, !bFlip, &temp), 0);
        EXPECT_TRUE(Near(&out[(1 * kW + 3) * 4], kBottom, tol)) << type;
    }
}

TEST(PackedConvert, PackedYuvSurfacesKeepTheirByteOrder) {
    // One grey-blue I420 picture: Y 80, U 200, V 60.
    std::vector<u8> i420(kW * kH * 3 / 2, 80);
    std::fill(i420.begin() + kW * kH, i420.begin() + kW * kH * 5 / 4, 200);
    std::fill(i420.begin() + kW * kH * 5 / 4, i420.end(), 60);
    __tVXFrameInfo f = FrameOf(i420, VE_FRAME_I420);
    std::vector<u8> yuy2(kW * kH * 2), uyvy(kW * kH * 2), temp;
    ASSERT_EQ(CShowRect::PackedConvert(&f, yuy2.data(), kW * 2, VP_SURF_YUY2, false, &temp), 0);
    ASSERT_EQ(CShowRect::PackedConvert(&f, uyvy.data(), kW * 2, VP_SURF_UYVY, false, &temp), 0);
    // YUY2 lays out a pixel pair as Y0 U Y1 V and UYVY as U Y0 V Y1, which gives the two expected
    // byte orders.
    EXPECT_EQ((std::vector<u8>{yuy2[0], yuy2[1], yuy2[2], yuy2[3]}), (std::vector<u8>{80, 200, 80, 60}));
    EXPECT_EQ((std::vector<u8>{uyvy[0], uyvy[1], uyvy[2], uyvy[3]}), (std::vector<u8>{200, 80, 60, 80}));
    // Through the temporary I420 picture: NV12 and YUY2 frames give the same.
    std::vector<u8> nv12(kW * kH * 3 / 2, 80);
    // NV12 carries the same chroma interleaved, U then V in each pair after the Y plane. So the
    // result must equal the I420 one byte for byte.
    for (int i = kW * kH; i < kW * kH * 3 / 2; i += 2) {
        nv12[i] = 200;
        nv12[i + 1] = 60;
    }
    __tVXFrameInfo fn = FrameOf(nv12, VE_FRAME_NV12);
    std::vector<u8> out(kW * kH * 2);
    ASSERT_EQ(CShowRect::PackedConvert(&fn, out.data(), kW * 2, VP_SURF_UYVY, false, &temp), 0);
    EXPECT_EQ(out, uyvy);
    __tVXFrameInfo fy = FrameOf(yuy2, VE_FRAME_YUY2);
    ASSERT_EQ(CShowRect::PackedConvert(&fy, out.data(), kW * 2, VP_SURF_YUY2, false, &temp), 0);
    EXPECT_EQ(out, yuy2);
    // A surface type of 5 is not accepted.
    EXPECT_EQ(CShowRect::PackedConvert(&f, out.data(), kW * 2, 5, false, &temp), VP_ERR_PARAM);
}

}  // namespace
