// Drawing a slot's OSD into its layer: the bitmap mapped from window to
// frame coordinates, the text watermark's grid of rotated copies, the
// layer's rebuilds and its blend onto frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "hookfun.h"
#include "hooktest.h"
#include "testing/rigenv.h"

// fontconfig keeps its process-wide configuration until FcFini, which a
// library may not call while others in the process use fontconfig.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

using namespace hooktest;
using subtitle::CNexoHookFun;
using subtitle::COsdDc;

namespace {

constexpr NEXOHOOK_HWND kWnd = 0x400001;

// Ink (alpha above 0) of the layer inside [x0, x1) x [y0, y1).
struct Ink {
    long count = 0;
    int minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
};
Ink InkIn(const COsdLayer& l, int x0, int y0, int x1, int y1) {
    Ink k;
    for (int y = std::max(y0, 0); y < std::min(y1, l.Height()); ++y) {
        for (int x = std::max(x0, 0); x < std::min(x1, l.Width()); ++x) {
            if ((l.At(x, y) >> 24) == 0) continue;
            ++k.count;
            k.minX = std::min(k.minX, x);
            k.maxX = std::max(k.maxX, x);
            k.minY = std::min(k.minY, y);
            k.maxY = std::max(k.maxY, y);
        }
    }
    return k;
}

// The tile of cfg's text in DejaVu Sans.
void Tile(const VX_OSD_MODECONFIG& cfg, i64* pA, i64* pB) {
    COsdFont font;
    ASSERT_TRUE(font.Load(kDejaVu));
    ASSERT_EQ(TextTile(&cfg, font, pA, pB), 0);
}

// Draws cfg's watermark for a frame of fw x fh shown in a dw x dh window.
int DrawText(CNexoHookFun& slot, const VX_OSD_MODECONFIG& cfg, int dw, int dh, int fw, int fh, COsdDc* pDc) {
    // A held layer holds the slot's lock, which the set call takes.
    pDc->Release();
    if (const int n = slot.Nexohook_SetOsdParamEx(kWnd, &cfg); n != 0) return n;
    const TNexoRect dst{0, 0, dw, dh}, src{0, 0, fw, fh};
    return slot.Nexohook_DrawDcCallback(pDc, &dst, &src, kWnd);
}

}  // namespace

TEST(HookBitmap, LandsScaledInTheFrameKeyedOnBlack) {
    CNexoHookFun slot(3);
    // Left half black, right half a colour.
    std::vector<u8> bmp = Bmp(100, 50, [](int x, int) { return x < 50 ? 0u : 0x00C08040u; });
    TVXOsdBmpParam p{100, 100, 200, 150, static_cast<u32>(bmp.size()), bmp.data()};
    ASSERT_EQ(slot.Nexohook_SetOsdParam(kWnd, &p, 1), 0);
    const TNexoRect dst{0, 0, 1280, 720}, src{0, 0, 640, 360};
    TNexoRect mapped;
    const TNexoRect osd{100, 100, 200, 150};
    ASSERT_EQ(TransferOsdRect(3, &osd, &mapped, &dst, &src), 0);
    EXPECT_EQ((std::array{mapped.left, mapped.top, mapped.right, mapped.bottom}), (std::array{50, 50, 100, 75}));

    COsdDc dc;
    ASSERT_EQ(slot.Nexohook_DrawDcCallback(&dc, &dst, &src, kWnd), 0);
    const COsdLayer* l = dc.Layer();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->Width(), 640);
    ASSERT_EQ(l->Height(), 360);
    long opaque = 0;
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) {
            const bool inside = x >= 50 && x < 100 && y >= 50 && y < 75;
            const u32 want = inside && x >= 75 ? 0xFFC08040u : 0u;
            ASSERT_EQ(l->At(x, y), want) << x << "," << y;
            opaque += want != 0;
        }
    EXPECT_EQ(opaque, 25 * 25);
    // Another window of the process: nothing drawn, no error.
    EXPECT_EQ(slot.Nexohook_DrawDcCallback(&dc, &dst, &src, kWnd + 1), 0);
    EXPECT_EQ(dc.Layer(), nullptr);
}

TEST(HookBitmap, EmptyRectanglesAndStatesDrawNothing) {
    std::vector<u8> bmp = SolidBmp(8, 8, 0xFFFFFF);
    const TNexoRect dst{0, 0, 320, 240}, src{0, 0, 320, 240};
    struct Case {
        const char* name;
        TNexoRect osd;
        int set;
        int ret;
    } cases[] = {
        {"left equals right", {20, 20, 20, 40}, 1, HOOK_ERR_MODE},
        {"left above right", {30, 20, 20, 40}, 1, HOOK_ERR_MODE},
        {"top equals bottom", {20, 40, 60, 40}, 1, HOOK_ERR_MODE},
        {"disabled", {20, 20, 60, 40}, 0, 0},
    };
    for (const Case& c : cases) {
        CNexoHookFun slot(0);
        TVXOsdBmpParam p{c.osd.left, c.osd.top, c.osd.right, c.osd.bottom, static_cast<u32>(bmp.size()), bmp.data()};
        ASSERT_EQ(slot.Nexohook_SetOsdParam(kWnd, &p, 1), 0) << c.name;
        if (c.set == 0) {
            ASSERT_EQ(slot.Nexohook_SetOsdParam(kWnd, nullptr, 0), 0) << c.name;
        }
        COsdDc dc;
        EXPECT_EQ(slot.Nexohook_DrawDcCallback(&dc, &dst, &src, kWnd), c.ret) << c.name;
        EXPECT_EQ(dc.Layer(), nullptr) << c.name;
    }
    CNexoHookFun unbound(1);
    COsdDc dc;
    EXPECT_EQ(unbound.Nexohook_DrawDcCallback(&dc, &dst, &src, kWnd), HOOK_ERR_PARAM);
    EXPECT_EQ(unbound.Nexohook_DrawDcCallback(nullptr, &dst, &src, kWnd), HOOK_ERR_PARAM);
}

TEST(HookBitmap, BufferKeptForSmallerBitmapsAndSavedAtItsOwnLength) {
    const std::string dir = rig::MakeTempDir("hooksave");
    CNexoHookFun slot(5);
    std::vector<u8> big = SolidBmp(40, 40, 0x102030), small = SolidBmp(10, 10, 0x405060),
                    bigger = SolidBmp(50, 40, 0x708090);
    TVXOsdBmpParam p{0, 0, 10, 10, static_cast<u32>(big.size()), big.data()};
    ASSERT_EQ(slot.Nexohook_SetOsdParam(kWnd, &p, 1), 0);
    EXPECT_EQ(slot.BitmapCapacity(), big.size());
    p.dwLength = static_cast<u32>(small.size());
    p.pBmp = small.data();
    ASSERT_EQ(slot.Nexohook_SetOsdParam(kWnd, &p, 1), 0);
    EXPECT_EQ(slot.BitmapCapacity(), big.size());
    // The stored bitmap's bytes only, none of the larger one before it.
    slot.SaveOsdBuf((dir + "/small.bmp").c_str());
    EXPECT_EQ(ReadFile(dir + "/small.bmp"), small);
    p.dwLength = static_cast<u32>(bigger.size());
    p.pBmp = bigger.data();
    ASSERT_EQ(slot.Nexohook_SetOsdParam(kWnd, &p, 1), 0);
    EXPECT_EQ(slot.BitmapCapacity(), bigger.size());
    slot.SaveOsdBuf((dir + "/bigger.bmp").c_str());
    EXPECT_EQ(ReadFile(dir + "/bigger.bmp"), bigger);
    rig::Shell("rm -rf '" + dir + "'");
}

TEST(HookWatermark, ColumnsCoverTheDestinationWidth) {
    const VX_OSD_MODECONFIG cfg = Text("OSD", 0xFFFFFFFF, 24);
    i64 A = 0, B = 0;
    Tile(cfg, &A, &B);
    ASSERT_GT(A, 10);
    const int fw = static_cast<int>(5 * A), fh = static_cast<int>(B);
    for (int extra : {0, 1}) {
        CNexoHookFun slot(0);
        COsdDc dc;
        ASSERT_EQ(DrawText(slot, cfg, static_cast<int>(3 * A) + extra, fh, fw, fh, &dc), 0);
        ASSERT_NE(dc.Layer(), nullptr);
        // Three columns end at 3A; a fourth starts there when the
        // destination is one pixel wider.
        const Ink fourth = InkIn(*dc.Layer(), static_cast<int>(3 * A + 2), 0, fw, fh);
        if (extra == 0) {
            EXPECT_EQ(fourth.count, 0);
        } else {
            EXPECT_GT(fourth.count, InkIn(*dc.Layer(), 0, 0, static_cast<int>(A), fh).count / 2);
        }
    }
}

TEST(HookWatermark, EveryAngleFillsItsGridCells) {
    for (int angle : {0, 30, 90, 135, 180, 200, 270, 300}) {
        const VX_OSD_MODECONFIG cfg = Text("Wm", 0xFFFFFFFF, 28, angle);
        i64 A = 0, B = 0;
        Tile(cfg, &A, &B);
        const int w = static_cast<int>(3 * A), h = static_cast<int>(3 * B);
        CNexoHookFun slot(0);
        COsdDc dc;
        ASSERT_EQ(DrawText(slot, cfg, w, h, w, h, &dc), 0) << angle;
        const COsdLayer& l = *dc.Layer();
        const long first = InkIn(l, 0, 0, static_cast<int>(A), static_cast<int>(B)).count;
        ASSERT_GT(first, 20) << angle;
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i) {
                const Ink cell = InkIn(l, static_cast<int>(i * A), static_cast<int>(k * B), static_cast<int>((i + 1) * A),
                                       static_cast<int>((k + 1) * B));
                // Every copy lies in its own cell: the same ink in each.
                EXPECT_NEAR(cell.count, first, first / 10 + 4) << angle << " cell " << i << "," << k;
            }
        if (angle == 0) {
            // The grid starts at the top-left corner.
            const Ink c0 = InkIn(l, 0, 0, static_cast<int>(A), static_cast<int>(B));
            EXPECT_LE(c0.minX, 1);
            EXPECT_LE(c0.minY, 1);
        }
    }
}

TEST(HookWatermark, QuarterTurnSwapsTheTileAndFourHundredFiftyIsNinety) {
    i64 A0 = 0, B0 = 0, A90 = 0, B90 = 0;
    Tile(Text("Wide text", 0xFFFFFFFF, 30, 0), &A0, &B0);
    Tile(Text("Wide text", 0xFFFFFFFF, 30, 90), &A90, &B90);
    EXPECT_NEAR(A90, B0, 1);
    EXPECT_NEAR(B90, A0, 1);
    ASSERT_GT(A0, 2 * B0);

    const int w = static_cast<int>(A90), h = static_cast<int>(B90);
    CNexoHookFun s90(0), s450(1);
    COsdDc d90, d450;
    ASSERT_EQ(DrawText(s90, Text("Wide text", 0xFFFFFFFF, 30, 90), w, h, w, h, &d90), 0);
    ASSERT_EQ(DrawText(s450, Text("Wide text", 0xFFFFFFFF, 30, 450), w, h, w, h, &d450), 0);
    const Ink ink = InkIn(*d90.Layer(), 0, 0, w, h);
    // The copy stands upright: taller than wide.
    EXPECT_GT(ink.maxY - ink.minY, 2 * (ink.maxX - ink.minX));
    EXPECT_TRUE(std::equal(d90.Layer()->Pixels(), d90.Layer()->Pixels() + w * h, d450.Layer()->Pixels()));
}

TEST(HookWatermark, TextCarriesTheColourAndAlpha) {
    const VX_OSD_MODECONFIG cfg = Text("Hello", 0x80FF2000, 40);
    CNexoHookFun slot(0);
    COsdDc dc;
    ASSERT_EQ(DrawText(slot, cfg, 320, 120, 320, 120, &dc), 0);
    const COsdLayer& l = *dc.Layer();
    long full = 0;
    for (int y = 0; y < l.Height(); ++y)
        for (int x = 0; x < l.Width(); ++x) {
            const u32 p = l.At(x, y);
            const u32 a = p >> 24, r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF;
            ASSERT_LE(a, 0x80u);
            // Premultiplied: red at the alpha, green at 0x20 of it, no blue.
            ASSERT_NEAR(r, a, 1);
            ASSERT_NEAR(g, a * 0x20 / 255.0, 1);
            ASSERT_EQ(b, 0u);
            full += a == 0x80;
        }
    EXPECT_GT(full, 100);
}

TEST(HookWatermark, NoFamilyDrawsNothing) {
    // A collection yields no family name; a text of spaces measures nothing.
    struct Case {
        const char* name;
        VX_OSD_MODECONFIG cfg;
    } cases[] = {{"collection", Text("abc", 0xFFFFFFFF, 24, 0, kZenHei)},
                 {"blank text", Text("   ", 0xFFFFFFFF, 24)},
                 {"font size 0", Text("abc", 0xFFFFFFFF, 0)}};
    for (const Case& c : cases) {
        CNexoHookFun slot(0);
        COsdDc dc;
        EXPECT_EQ(DrawText(slot, c.cfg, 200, 100, 200, 100, &dc), HOOK_ERR_EMPTY_TEXT) << c.name;
        EXPECT_EQ(dc.Layer(), nullptr) << c.name;
    }
}

TEST(HookWatermark, LayerRebuiltOnlyWhenSomethingChanged) {
    CNexoHookFun slot(0);
    VX_OSD_MODECONFIG cfg = Text("Same", 0xFFFFFFFF, 24);
    // Each step: configuration, frame width, layers built afterwards.
    struct Step {
        const char* name;
        u32 color;
        int fw;
        u32 builds;
    } steps[] = {{"first", 0xFFFFFFFF, 320, 1},
                 {"unchanged", 0xFFFFFFFF, 320, 1},
                 {"colour", 0xFF00FF00, 320, 2},
                 {"frame size", 0xFF00FF00, 160, 3}};
    for (const Step& st : steps) {
        cfg.m_dwColor = st.color;
        COsdDc dc;
        ASSERT_EQ(DrawText(slot, cfg, 320, 240, st.fw, 240, &dc), 0) << st.name;
        EXPECT_EQ(dc.Layer()->Width(), st.fw) << st.name;
        dc.Release();
        EXPECT_EQ(slot.LayerBuilds(), st.builds) << st.name;
    }
}

TEST(HookWatermark, DrawingHoldsOffSetCallsUntilReleased) {
    CNexoHookFun slot(0);
    COsdDc dc;
    ASSERT_EQ(DrawText(slot, Text("Held"), 320, 240, 320, 240, &dc), 0);
    std::atomic<bool> bDone{false};
    std::thread t([&] {
        const VX_OSD_MODECONFIG other = Text("Other");
        slot.Nexohook_SetOsdParamEx(kWnd, &other);
        bDone = true;
    });
    // The set call waits on the slot's lock while the layer is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bDone.load());
    const u32 first = dc.Layer()->At(0, 0);
    (void)first;
    dc.Release();
    t.join();
    EXPECT_TRUE(bDone.load());
}

TEST(HookComposite, BlendsPremultipliedOverBgrx) {
    COsdLayer l;
    ASSERT_TRUE(l.Reset(4, 2));
    // Transparent, opaque, half white, a quarter of red.
    const u32 px[4] = {0x00000000u, 0xFF123456u, 0x80808080u, 0x40400000u};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) l.Pixels()[y * 4 + x] = px[x];
    l.Seal();
    // A frame wider than the layer, with X bytes that must stay.
    std::vector<u8> frame(6 * 4 * 3);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<u8>(i % 4 == 3 ? 0x77 : 200);
    const std::vector<u8> before = frame;
    CompositeLayer(l, frame.data(), 6, 3, 6 * 4);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x)
            for (int c = 0; c < 4; ++c) {
                const std::size_t i = (static_cast<std::size_t>(y) * 6 + x) * 4 + c;
                int want = before[i];
                if (y < 2 && x < 4 && c < 3) {
                    const u32 s = px[x];
                    const double a = (s >> 24) / 255.0;
                    want = static_cast<int>(std::lround((s >> (8 * c) & 0xFF) + before[i] * (1 - a)));
                }
                ASSERT_NEAR(frame[i], want, 1) << x << "," << y << " byte " << c;
            }
}
