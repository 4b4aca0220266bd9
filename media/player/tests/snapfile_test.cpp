// The snapshot encoder: BMP and JPEG files of ffmpeg-made pictures, decoded
// again by ffmpeg and compared with the source; the text OSD blended in.
#include "snapfile.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/media.h"
#include "vxencode/font2bmp.h"
#include "vxencode/vxosd.h"

namespace {

constexpr int kW = 1920, kH = 1080;
// A named font: fontconfig's search would keep caches the leak check reports.
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The luma plane of a picture file as ffmpeg decodes it, in the source's
// video range.
std::vector<u8> DecodeLuma(const std::string& path) {
    const std::string raw = path + ".yuv";
    if (rig::Shell("ffmpeg -nostdin -v error -y -i '" + path + "' -f rawvideo -pix_fmt yuv420p '" + raw + "'") != 0)
        return {};
    std::vector<u8> y = rig::ReadFile(raw);
    if (y.size() >= size_t{kW} * kH) y.resize(size_t{kW} * kH);
    return y;
}

double Psnr(const u8* a, const u8* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

u32 Le32(const std::vector<u8>& f, size_t at) {
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<u32>(f[at + 3]) << 24;
}

class SnapFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        VX_OSD_Startup();
        s_dir = rig::MakeTempDir("snap");
        for (const char* fmt : {"yuv420p", "nv12"})
            rig::Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=1 -frames:v 1 -f rawvideo "
                       "-pix_fmt " + std::string(fmt) + " '" + s_dir + "/" + fmt + ".raw'");
        s_i420 = rig::ReadFile(s_dir + "/yuv420p.raw");
        s_nv12 = rig::ReadFile(s_dir + "/nv12.raw");
    }
    static void TearDownTestSuite() { rig::Shell("rm -rf '" + s_dir + "'"); }
    void SetUp() override {
        ASSERT_EQ(s_i420.size(), size_t{kW} * kH * 3 / 2) << "ffmpeg made no picture";
        ASSERT_EQ(s_nv12.size(), s_i420.size());
        m_work.assign(size_t{kW} * kH * 4 + 4096, 0);
    }
    static __tVXFrameInfo Picture(std::vector<u8>& data, u32 type, int w = kW, int h = kH) {
        __tVXFrameInfo p{};
        p.m_pData = data.data();
        p.m_dwLength = static_cast<u32>(data.size());
        p.m_dwFrameType = type;
        p.video.m_wWidth = static_cast<u16>(w);
        p.video.m_wHeight = static_cast<u16>(h);
        return p;
    }
    static std::string Path(const std::string& n) { return s_dir + "/" + n; }

    static std::string s_dir;
    static std::vector<u8> s_i420, s_nv12;
    std::vector<u8> m_work;
};
std::string SnapFileTest::s_dir;
std::vector<u8> SnapFileTest::s_i420, SnapFileTest::s_nv12;

TEST_F(SnapFileTest, BmpOfI420AndNv12) {
    struct Row {
        const char* name;
        u32 type;
        BOOL32 bits24;
        u32 wantBits;
    };
    const Row rows[] = {{"i420-32.bmp", VE_FRAME_I420, 0, 32},
                        {"i420-24.bmp", VE_FRAME_I420, 1, 24},
                        {"nv12-32.bmp", VE_FRAME_NV12, 0, 32},
                        {"nv12-24.bmp", VE_FRAME_NV12, 1, 32}};  // NV12 always gives 32 bits
    CSnapFile snap;
    for (const Row& r : rows) {
        std::vector<u8> pic = r.type == VE_FRAME_I420 ? s_i420 : s_nv12;
        const __tVXFrameInfo p = Picture(pic, r.type);
        ASSERT_EQ(snap.EncodeBMP(Path(r.name).c_str(), m_work.data(), &p, r.bits24), 0u) << r.name;
        const std::vector<u8> f = rig::ReadFile(Path(r.name));
        ASSERT_EQ(f.size(), 54 + size_t{kW} * kH * r.wantBits / 8) << r.name;
        EXPECT_EQ(f[28], r.wantBits) << r.name;
        EXPECT_EQ(Le32(f, 18), u32{kW});
        EXPECT_EQ(Le32(f, 22), u32{kH});  // positive: rows bottom-up
        const std::vector<u8> y = DecodeLuma(Path(r.name));
        ASSERT_EQ(y.size(), size_t{kW} * kH) << r.name;
        EXPECT_GT(Psnr(y.data(), s_i420.data(), y.size()), 35.0) << r.name;
    }
    EXPECT_EQ(snap.OsdPort(), -1);  // no OSD configured: no OSD port
}

TEST_F(SnapFileTest, JpegAtFiveQualitiesReusesItsEncoder) {
    struct Row {
        i32 type;
        double minPsnr;
    };
    const Row rows[] = {{1, 38}, {2, 30}, {3, 28}, {4, 26}, {5, 22}};
    CSnapFile snap;
    double last = 100;
    for (const Row& r : rows) {
        std::vector<u8> pic = s_i420;
        const __tVXFrameInfo p = Picture(pic, VE_FRAME_I420);
        const std::string name = Path("q" + std::to_string(r.type) + ".jpg");
        ASSERT_EQ(snap.EncodeJPEG(m_work.data(), &p, r.type, name.c_str()), 0u) << r.type;
        const std::vector<u8> y = DecodeLuma(name);
        ASSERT_EQ(y.size(), size_t{kW} * kH) << r.type;
        const double psnr = Psnr(y.data(), s_i420.data(), y.size());
        EXPECT_GT(psnr, r.minPsnr) << r.type;
        EXPECT_LT(psnr, last) << r.type;  // each quality below the one before
        last = psnr;
        EXPECT_EQ(snap.JpegOpens(), static_cast<u32>(r.type));  // a new type re-opens the encoder
    }
    // The same size and type again: the encoder stays.
    std::vector<u8> pic = s_i420;
    const __tVXFrameInfo p = Picture(pic, VE_FRAME_I420);
    ASSERT_EQ(snap.EncodeJPEG(m_work.data(), &p, 5, Path("again.jpg").c_str()), 0u);
    EXPECT_EQ(snap.JpegOpens(), 5u);
    // NV12 is not taken by the JPEG path, a short picture by neither.
    std::vector<u8> nv = s_nv12;
    const __tVXFrameInfo n = Picture(nv, VE_FRAME_NV12);
    EXPECT_EQ(snap.EncodeJPEG(m_work.data(), &n, 1, Path("nv12.jpg").c_str()), u32{SNAP_ERR_WRITE});
    __tVXFrameInfo shortPic = p;
    shortPic.m_dwLength -= 1;
    EXPECT_EQ(snap.EncodeJPEG(m_work.data(), &shortPic, 1, Path("short.jpg").c_str()), u32{SNAP_ERR_SIZE});
    EXPECT_EQ(snap.EncodeBMP(Path("short.bmp").c_str(), m_work.data(), &shortPic, 0), u32{SNAP_ERR_SIZE});
    shortPic.video.m_wWidth = 0;
    EXPECT_EQ(snap.EncodeBMP(Path("zero.bmp").c_str(), m_work.data(), &shortPic, 0), u32{SNAP_ERR_SIZE});
}

VX_OSD_MODECONFIG OsdConfig(u32 enable, u32 autoSize) {
    VX_OSD_MODECONFIG c{};
    c.m_dwSize = sizeof c;
    c.m_dwMode = 1 | 2;
    c.m_dwEnable = enable;
    c.m_dwColor = 0xFFFFFFFF;
    c.m_dwFontSize = 24;
    std::strcpy(c.m_szText, "OSD 42");
    c.m_pszFontPath = kFont;
    c.m_dwAutoSize = autoSize;
    return c;
}

TEST_F(SnapFileTest, SetOsdChecksTheConfiguration) {
    CSnapFile snap;
    VX_OSD_MODECONFIG c = OsdConfig(1, 0);
    EXPECT_EQ(snap.SetOsd(nullptr), 36u);
    c.m_dwSize = 172;  // the 32-bit record's size
    EXPECT_EQ(snap.SetOsd(&c), u32{SNAP_ERR_CFG_SIZE});
    c.m_dwSize = sizeof c;
    c.m_dwMode = 1;  // not for snapshots
    EXPECT_EQ(snap.SetOsd(&c), u32{SNAP_ERR_OSD_CFG});
    c.m_dwMode = 3;
    const std::string longPath(600, 'f');
    c.m_pszFontPath = longPath.c_str();
    EXPECT_EQ(snap.SetOsd(&c), u32{SNAP_ERR_PATH});
    c.m_pszFontPath = nullptr;
    EXPECT_EQ(snap.SetOsd(&c), 0u);
}

// With the auto size on, the text is rendered at the picture's share of 72
// dpi at 1920 x 1080, the smaller of the two ratios.
TEST_F(SnapFileTest, AutoOsdFollowsThePictureSize) {
    struct Row {
        int w, h, dpi;
    };
    const Row rows[] = {{1920, 1080, 72}, {1280, 720, 48}, {960, 1080, 36}};
    CSnapFile snap;
    const VX_OSD_MODECONFIG c = OsdConfig(1, 1);
    ASSERT_EQ(snap.SetOsd(&c), 0u);
    for (const Row& r : rows) {
        TTextBmp t{};
        ASSERT_EQ(Font2Bmp(kFont, c.m_szText, c.m_dwColor, static_cast<int>(c.m_dwFontSize), 0, r.dpi, &t), 0);
        FreeBmp(t.imgdata);
        std::vector<u8> pic(size_t{static_cast<size_t>(r.w)} * r.h * 3 / 2, 80);
        const __tVXFrameInfo p = Picture(pic, VE_FRAME_I420, r.w, r.h);
        ASSERT_EQ(snap.EncodeBMP(Path("auto.bmp").c_str(), m_work.data(), &p, 0), 0u) << r.w;
        EXPECT_EQ(snap.TextWidth(), t.width) << r.w;
        EXPECT_EQ(snap.TextHeight(), t.height) << r.w;
        EXPECT_GE(snap.OsdPort(), 0);
    }
}

// The text is laid out as a grid of copies over the whole picture, and each
// whole copy shows in the decoded pixels like the first.
TEST_F(SnapFileTest, OsdTextTilesThePicture) {
    CSnapFile snap;
    const VX_OSD_MODECONFIG c = OsdConfig(1, 0);
    ASSERT_EQ(snap.SetOsd(&c), 0u);
    std::vector<u8> pic(size_t{kW} * kH * 3 / 2, 128);
    std::memset(pic.data(), 40, size_t{kW} * kH);  // dark grey
    const __tVXFrameInfo p = Picture(pic, VE_FRAME_I420);
    ASSERT_EQ(snap.EncodeBMP(Path("osd.bmp").c_str(), m_work.data(), &p, 0), 0u);
    const int tw = snap.TextWidth(), th = snap.TextHeight();
    ASSERT_GT(tw, 0);
    ASSERT_GT(th, 0);
    EXPECT_EQ(snap.CanvasWidth(), (kW + tw - 1) / tw * tw);
    EXPECT_EQ(snap.CanvasHeight(), (kH + th - 1) / th * th);
    const std::vector<u8> y = DecodeLuma(Path("osd.bmp"));
    ASSERT_EQ(y.size(), size_t{kW} * kH);
    int bright = 0, cells = 0, same = 0;
    for (int i = 0; i < tw * th; ++i) bright += y[static_cast<size_t>(i / tw) * kW + i % tw] > 128;
    EXPECT_GT(bright, 20);  // the text shows in the first cell
    for (int cy = 0; cy + th <= kH; cy += th) {
        for (int cx = 0; cx + tw <= kW; cx += tw) {
            int diff = 0;
            for (int i = 0; i < tw * th; ++i) {
                const size_t a = static_cast<size_t>(i / tw) * kW + i % tw;
                const size_t b = static_cast<size_t>(cy + i / tw) * kW + cx + i % tw;
                diff += std::abs(y[a] - y[b]) > 8;
            }
            ++cells;
            same += diff == 0;
        }
    }
    EXPECT_EQ(same, cells);
    EXPECT_EQ(cells, (kW / tw) * (kH / th));

    // The same picture with the OSD switched off is written without it, and
    // no OSD port is made for it.
    CSnapFile off;
    const VX_OSD_MODECONFIG c0 = OsdConfig(0, 0);
    ASSERT_EQ(off.SetOsd(&c0), 0u);
    std::vector<u8> clean(size_t{kW} * kH * 3 / 2, 128);
    std::memset(clean.data(), 40, size_t{kW} * kH);
    const __tVXFrameInfo q = Picture(clean, VE_FRAME_I420);
    ASSERT_EQ(off.EncodeBMP(Path("off.bmp").c_str(), m_work.data(), &q, 0), 0u);
    EXPECT_EQ(off.OsdPort(), -1);
    CSnapFile none;
    ASSERT_EQ(none.EncodeBMP(Path("none.bmp").c_str(), m_work.data(), &q, 0), 0u);
    EXPECT_EQ(rig::ReadFile(Path("off.bmp")), rig::ReadFile(Path("none.bmp")));
}

// A 100 x 50 text over 1920 x 1080: a 2000 x 1100 grid of 20 x 22 copies,
// cut to the picture.
TEST(TextGrid, CopiesCoverThePicture) {
    std::vector<u8> text(100 * 50 * 4);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<u8>(i * 7 + i / 400);
    TTextBmp t{text.data(), 100, 50, static_cast<i32>(text.size()), 4};
    std::vector<u8> img(VeTextGridBytes(kW, kH));
    int gw = 0, gh = 0;
    VeTextGrid(t, kW, kH, img.data(), &gw, &gh);
    EXPECT_EQ(gw, 2000);
    EXPECT_EQ(gh, 1100);
    EXPECT_EQ(Le32(img, 18), u32{kW});
    EXPECT_EQ(Le32(img, 22), u32{kH});
    EXPECT_EQ(img[28], 32);
    int copies = 0;
    for (int cy = 0; cy < 22; ++cy) {
        for (int cx = 0; cx < 20; ++cx) {
            bool ok = true;
            // Top-left pixel and the last pixel of the copy that is inside.
            const std::pair<int, int> probes[] = {{0, 0}, {std::min(99, kW - 1 - cx * 100), std::min(49, kH - 1 - cy * 50)}};
            for (const auto& [dx, dy] : probes) {
                const int x = cx * 100 + dx, y = cy * 50 + dy;  // from the top
                const u8* px = img.data() + 54 + (static_cast<size_t>(kH - 1 - y) * kW + x) * 4;
                const u8* tx = text.data() + (static_cast<size_t>(49 - dy) * 100 + dx) * 4;
                ok &= std::memcmp(px, tx, 4) == 0;
            }
            copies += ok;
        }
    }
    EXPECT_EQ(copies, 20 * 22);
}

}  // namespace
