// Text bitmaps rendered with the real fonts of fonts-wqy-zenhei and fonts-dejavu-core.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "vxencode/font2bmp.h"

// fontconfig keeps its process-wide configuration from FcInit until FcFini,
// which a library may not call while others in the process use fontconfig.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

const char* const kZenHei = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";
const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Bmp {
    TTextBmp t{};
    int rc = -1;
    Bmp(const char* font, const std::string& text, u32 colour, int size, int angle = 0, int dpi = 0)
        : rc(Font2Bmp(font, text.c_str(), colour, size, angle, dpi, &t)) {}
    ~Bmp() { FreeBmp(t.imgdata); }
    u32 Px(int i) const {
        u32 v;
        std::memcpy(&v, t.imgdata + 4 * i, 4);
        return v;
    }
    int Count(u32 v) const {
        int n = 0;
        for (int i = 0; i < t.width * t.height; ++i) n += Px(i) == v;
        return n;
    }
};

TEST(Font2Bmp, MixedChineseAndLatinCarryTheColourOnTransparent) {
    const u32 colour = 0x80FF0000;  // alpha 0x80, red
    Bmp b(kZenHei, "OSD 通道一 Cam01", colour, 24);
    ASSERT_EQ(b.rc, 0);
    ASSERT_GT(b.t.width, 0);
    ASSERT_GT(b.t.height, 0);
    EXPECT_EQ(b.t.size, b.t.width * b.t.height * 4);
    EXPECT_EQ(b.t.bytesPerPixel, 4);
    // Every pixel is the asked colour or transparent black, and both occur.
    const int text = b.Count(colour), clear = b.Count(0);
    EXPECT_EQ(text + clear, b.t.width * b.t.height);
    EXPECT_GT(text, 100);
    EXPECT_GT(clear, text);
    // In memory: blue, green, red, alpha.
    for (int i = 0; i < b.t.width * b.t.height; ++i) {
        if (b.Px(i)) {
            const u8 want[4] = {0x00, 0x00, 0xFF, 0x80};
            EXPECT_EQ(std::memcmp(b.t.imgdata + 4 * i, want, 4), 0);
            break;
        }
    }
    // The Chinese characters take room and ink of their own.
    Bmp latin(kZenHei, "OSD  Cam01", colour, 24);
    ASSERT_EQ(latin.rc, 0);
    EXPECT_GT(b.t.width, latin.t.width + 3 * 20);
    EXPECT_GT(text, latin.Count(colour));
}

TEST(Font2Bmp, DefaultFontShowsChinese) {
    Bmp b(nullptr, "中文", 0xFFFFFFFF, 32);
    ASSERT_EQ(b.rc, 0);
    EXPECT_GT(b.Count(0xFFFFFFFF), 50);
}

TEST(Font2Bmp, NinetyDegreesSwapsWidthAndHeight) {
    Bmp flat(kZenHei, "Live 直播 1080p", 0xFF00FF00, 20);
    Bmp turned(kZenHei, "Live 直播 1080p", 0xFF00FF00, 20, 90);
    ASSERT_EQ(flat.rc, 0);
    ASSERT_EQ(turned.rc, 0);
    ASSERT_GT(flat.t.width, flat.t.height);
    EXPECT_NEAR(turned.t.width, flat.t.height, 1);
    EXPECT_NEAR(turned.t.height, flat.t.width, 1);
    // The same ink, give or take the edge samples of the rotation.
    EXPECT_NEAR(turned.Count(0xFF00FF00), flat.Count(0xFF00FF00), flat.Count(0xFF00FF00) / 10);
    // Reading top to bottom: the first letters sit in the top rows (stored last).
    int topInk = 0;
    for (int r = turned.t.height - turned.t.height / 4; r < turned.t.height; ++r)
        for (int c = 0; c < turned.t.width; ++c) topInk += turned.Px(r * turned.t.width + c) != 0;
    EXPECT_GT(topInk, 0);
}

// Any angle is taken modulo 360; the extremes of int once overflowed 360 - angle.
TEST(Font2Bmp, ExtremeAnglesTurnLikeTheirRemainder) {
    struct Case {
        int angle;
        int same;
    } cases[] = {{INT_MIN, INT_MIN % 360 + 360}, {INT_MIN + 360, (INT_MIN + 360) % 360 + 360},
                 {INT_MAX, INT_MAX % 360}, {-90, 270}, {720 + 90, 90}};
    for (const Case& c : cases) {
        Bmp a(kDejaVu, "Ab", 0xFFFFFFFF, 12, c.angle);
        Bmp b(kDejaVu, "Ab", 0xFFFFFFFF, 12, c.same);
        ASSERT_EQ(a.rc, 0) << c.angle;
        ASSERT_EQ(b.rc, 0) << c.same;
        EXPECT_EQ(a.t.width, b.t.width) << c.angle;
        EXPECT_EQ(a.t.height, b.t.height) << c.angle;
        EXPECT_EQ(std::memcmp(a.t.imgdata, b.t.imgdata, static_cast<size_t>(a.t.size)), 0) << c.angle;
    }
}

TEST(Font2Bmp, ResultsOfBadAndEdgeInputs) {
    const std::string tooWide(200, 'W');
    std::string tooTall;
    for (int i = 0; i < 20; ++i) tooTall += "x\n";
    struct Case {
        const char* name;
        const char* font;
        const char* text;
        int size;
        int want;
    } cases[] = {
        {"null text", kZenHei, nullptr, 20, 36},
        {"empty text", kZenHei, "", 20, 1},
        {"only line breaks", kZenHei, "\n\n\n", 20, 0},
        {"wider than 4096", kDejaVu, tooWide.c_str(), 100, 46},
        {"taller than 1080", kDejaVu, tooTall.c_str(), 100, 46},
    };
    for (const auto& c : cases) {
        TTextBmp t{};
        EXPECT_EQ(Font2Bmp(c.font, c.text, 0xFFFFFFFF, c.size, 0, 0, &t), c.want) << c.name;
        FreeBmp(t.imgdata);
        if (c.want == 0) {
            EXPECT_EQ(t.width * t.height, 0) << c.name;
        }
    }
    TTextBmp t{};
    const int missing = Font2Bmp("/nonexistent/font.ttf", "x", 0xFFFFFFFF, 20, 0, 0, &t);
    EXPECT_NE(missing, 0);
    EXPECT_NE(missing, 61);
    EXPECT_EQ(t.imgdata, nullptr);
}

TEST(Font2Bmp, LinesStackByTheLineHeight) {
    Bmp one(kDejaVu, "Ag", 0xFFFFFFFF, 20);
    Bmp three(kDejaVu, "Ag\nAg\n\nAg", 0xFFFFFFFF, 20);
    ASSERT_EQ(one.rc, 0);
    ASSERT_EQ(three.rc, 0);
    // Heights are cut to even numbers by the rotation step.
    EXPECT_NEAR(three.t.height, 3 * one.t.height, 2);
    EXPECT_EQ(three.t.width, one.t.width);
}

TEST(Font2Bmp, GlyphMissingFromTheFontTakesNoRoom) {
    Bmp with(kDejaVu, "a中b", 0xFFFFFFFF, 20);
    Bmp without(kDejaVu, "ab", 0xFFFFFFFF, 20);
    ASSERT_EQ(with.rc, 0);
    ASSERT_EQ(without.rc, 0);
    EXPECT_EQ(with.t.width, without.t.width);
}

TEST(Font2Bmp, LongLineIsCutAt255Units) {
    Bmp cut(kDejaVu, std::string(400, 'i'), 0xFFFFFFFF, 8);
    Bmp full(kDejaVu, std::string(255, 'i'), 0xFFFFFFFF, 8);
    Bmp shorter(kDejaVu, std::string(254, 'i'), 0xFFFFFFFF, 8);
    ASSERT_EQ(cut.rc, 0);
    ASSERT_EQ(full.rc, 0);
    EXPECT_EQ(cut.t.width, full.t.width);
    EXPECT_EQ(cut.Count(0xFFFFFFFF), full.Count(0xFFFFFFFF));
    EXPECT_GT(full.Count(0xFFFFFFFF), shorter.Count(0xFFFFFFFF));
}

}  // namespace
