// The window OSD of a GA/T 669 port against the recording overlay hook in
// the program's folder, and the vendor test library playing into windows of
// the rig's Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "gat669/gat669test.h"
#include "gat669bind.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "portframe.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"

// fontconfig keeps its process-wide configuration until FcFini, which a
// library may not call while others in the process use fontconfig.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

using gat669test::Hook;
using gat669test::Vendor;

namespace {

// The font every Text record names. The hook's szFont must equal it, and FontPathOf pads it with
// leading slashes to reach a chosen length: FontPathOf(n) puts n minus its length plus one slashes
// before it, dropping its own first slash.
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Function names under which the recording hook counts and stores calls. Count and Call take them,
// and the settings table sums both counts to see how many hook calls one port call made.
constexpr const char* kSet = "HAPI_SetOsdParam";
constexpr const char* kSetEx = "HAPI_SetOsdParamEx";

// Builds a valid, enabled text record. m_dwSize is the full struct size (172 is refused with 54),
// and mode 1 has bit 0 set and bit 2 clear. Each settings case changes one field of it to reach a
// single check.
VX_OSD_MODECONFIG Text(const char* text = "osd") {
    VX_OSD_MODECONFIG c{};
    c.m_dwSize = sizeof c;
    c.m_dwMode = 1;
    c.m_dwEnable = 1;
    c.m_dwColor = 0xFFFFFFFF;
    c.m_dwFontSize = 32;
    c.m_nLayer = 1;
    std::snprintf(c.m_szText, sizeof c.m_szText, "%s", text);
    c.m_pszFontPath = kFont;
    return c;
}

// A font path of n characters naming the rig's font (extra slashes in front).
std::string FontPathOf(std::size_t n) { return std::string(n - std::strlen(kFont) + 1, '/') + (kFont + 1); }

// Gives each test a port of company abc bound to the vendor test library, with a stream already
// open. It also holds references to that library and to the overlay hook, for reading their
// recorded calls, and an X display connection that creates the windows and pixmaps the port plays
// into.
class Osd : public ::testing::Test {
protected:
    // DISPLAY comes from the rig and is exported before XDisplay connects, so the windows live on
    // the rig's Xvfb. The hook is reset before the stream opens, so the counts a test checks start
    // from that test's own calls.
    void SetUp() override {
        const std::string disp = rig::Var("DISPLAY");
        ASSERT_FALSE(disp.empty()) << "no rig display";
        ::setenv("DISPLAY", disp.c_str(), 1);
        m_x = std::make_unique<rig::XDisplay>();
        ASSERT_TRUE(m_x->Ok());
        ASSERT_TRUE(DUDOVO_Startup());
        ASSERT_EQ(DUDOVO_RegisterCompany("abc", GAT669_VENDOR_LIB), 1);
        ASSERT_EQ(DUDOVO_GetPort("abc", 0, &m_port), 1);
        m_v = std::make_unique<Vendor>(GAT669_VENDOR_LIB);
        m_hook = std::make_unique<Hook>(Gat669HookPath());
        ASSERT_TRUE(m_hook->Ok());
        m_hook->Reset();
        // With this header, VendorPlaysIntoTheWindow finds the vendor's colour up to pixel (63,47)
        // and the window's grey beyond it.
        const u32 head[2] = {64, 48};
        ASSERT_EQ(DUDOVO_OpenStream(m_port, const_cast<u32*>(head), sizeof head, 1 << 20), 1);
    }
    // The library and hook references are dropped before the port is freed and the player is
    // cleaned up. The port is freed only if GetPort gave one.
    void TearDown() override {
        m_v.reset();
        m_hook.reset();
        if (m_port >= 0) DUDOVO_FreePort(m_port);
        DUDOVO_Cleanup();
    }
    // Returns a record over m_bmp, filled with 100 bytes of first and placed from (left,4) to
    // (left+20,24); Bmp(0x22, 50) spans x 50..70. The record points into m_bmp, so the next Bmp
    // call rewrites the bytes an earlier record sees.
    TVXOsdBmpParam Bmp(u8 first, i32 left = 4) {
        m_bmp.assign(100, first);
        return TVXOsdBmpParam{left, 4, left + 20, 24, static_cast<u32>(m_bmp.size()), m_bmp.data()};
    }

    std::unique_ptr<rig::XDisplay> m_x;
    i32 m_port = -1;
    std::unique_ptr<Vendor> m_v;
    std::unique_ptr<Hook> m_hook;
    // Backing store for Bmp's image bytes, kept for the whole test so the records handed to the
    // port stay valid.
    std::vector<u8> m_bmp;
};

}  // namespace

// First in the program: no OSD call of the process has loaded the hook yet.
TEST_F(Osd, GetOsdParamBeforeAnyOsdCallIs44) {
    DUDOVO_HWND w = 0;
    i32 enabled = 0, flags = 0;
    // No OSD call of the process has loaded the hook yet, so GetOsdParam fails with 44.
    EXPECT_EQ(PortEntry(m_port)->GetOsdParam(0, "/tmp/x.bmp", &w, &enabled, &flags), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 44u);
    // A null record fails before any hook call, so the hook stays unloaded and the next
    // GetOsdParam still fails.
    ASSERT_EQ(DUDOVO_SetOsdParamEx(m_port, nullptr), 0);  // no hook call, no load
    EXPECT_EQ(PortEntry(m_port)->GetOsdParam(0, "/tmp/x.bmp", &w, &enabled, &flags), 0);
    // A text removal is accepted even with no window; after it, GetOsdParam succeeds and reaches
    // the hook.
    VX_OSD_MODECONFIG off = Text();
    off.m_dwEnable = 0;
    ASSERT_EQ(DUDOVO_SetOsdParamEx(m_port, &off), 1);
    EXPECT_EQ(PortEntry(m_port)->GetOsdParam(0, "/tmp/x.bmp", &w, &enabled, &flags), 1);
    EXPECT_EQ(w, 0x1234u);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(flags, 0x40);
    // The hook recorded the query under GA/T 669 number 0, not under the DUDOVO port.
    EXPECT_EQ(m_hook->Call("HAPI_GetOsdParam").nPort, 0);
}

// Play hands the window id to the vendor as its argument a, together with GA/T 669 number 0. The
// picture is then read back from the X server.
TEST_F(Osd, VendorPlaysIntoTheWindow) {
    const xcb_window_t win = m_x->Window(0, 0, 160, 120);
    ASSERT_EQ(DUDOVO_Play(m_port, win), 1);
    EXPECT_EQ(m_v->Call("Play").a, static_cast<long long>(win));
    EXPECT_EQ(m_v->Call("Play").nPort, 0);
    const auto img = m_x->Read(win, 160, 120);
    ASSERT_EQ(img.size(), 160u * 120 * 4);
    // Two corners and an inner point of the picture. Read returns 4 bytes per pixel, compared here
    // as blue, green, red.
    for (auto [x, y] : {std::pair{0, 0}, {63, 47}, {30, 20}}) {
        const u8* p = rig::Px(img, 160, x, y);
        EXPECT_EQ(p[0], kVendorB);
        EXPECT_EQ(p[1], kVendorG);
        EXPECT_EQ(p[2], kVendorR);
    }
    EXPECT_EQ(rig::Px(img, 160, 100, 100)[0], 0x80);  // outside the picture: the window's grey
    m_x->Destroy(win);
}

// Text set without a window is kept and reaches the hook only at Play; CloseStream then removes it
// from that window.
TEST_F(Osd, TextSetBeforePlayIsStoredThenDrawnAndRemovedAtClose) {
    const xcb_window_t win = m_x->Window(0, 0, 160, 120);
    VX_OSD_MODECONFIG cfg = Text("before");
    // Stored only: the hook gets no call until a window is known.
    ASSERT_EQ(DUDOVO_SetOsdParamEx(m_port, &cfg), 1);
    EXPECT_EQ(m_hook->Count(kSetEx), 0);
    ASSERT_EQ(DUDOVO_Play(m_port, win), 1);
    ASSERT_EQ(m_hook->Count(kSetEx), 1);
    THookTestCall c = m_hook->Call(kSetEx);
    EXPECT_EQ(c.nPort, 0);
    EXPECT_EQ(c.hWnd, win);
    EXPECT_STREQ(c.cfg.m_szText, "before");
    EXPECT_STREQ(c.szFont, kFont);
    EXPECT_EQ(c.cfg.m_dwEnable, 1u);

    // Closing sends two calls for the window: a bitmap call with record and show off, then a text
    // call with enable 0 and mode 7.
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);
    ASSERT_EQ(m_hook->Count(kSet), 1);
    c = m_hook->Call(kSet);
    EXPECT_EQ(c.hWnd, win);
    EXPECT_EQ(c.bRecord, 0);
    EXPECT_EQ(c.bShow, 0);
    ASSERT_EQ(m_hook->Count(kSetEx), 2);
    c = m_hook->Call(kSetEx);
    EXPECT_EQ(c.hWnd, win);
    EXPECT_EQ(c.cfg.m_dwEnable, 0u);
    EXPECT_EQ(c.cfg.m_dwMode, 7u);
    // Window and OSD are forgotten: playing again draws nothing.
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 1 << 20), 1);
    // After reopening, Play makes no hook call, so neither the window nor the text survived the
    // close.
    ASSERT_EQ(DUDOVO_Play(m_port, win), 1);
    EXPECT_EQ(m_hook->Count(kSet), 1);
    EXPECT_EQ(m_hook->Count(kSetEx), 2);
    m_x->Destroy(win);
}

// Play into a second window clears the first window's OSD and draws nothing into the second.
TEST_F(Osd, SecondWindowTakesTheOsdFromTheFirstAndGetsNone) {
    const xcb_window_t w1 = m_x->Window(0, 0, 160, 120);
    const xcb_window_t w2 = m_x->Window(200, 0, 160, 120);
    // A bitmap set before the window; then one without an image moves it.
    TVXOsdBmpParam bmp = Bmp(0x11);
    ASSERT_EQ(DUDOVO_SetOsdParam(m_port, &bmp, 1), 1);
    TVXOsdBmpParam moved = Bmp(0x22, 50);
    moved.pBmp = nullptr;
    moved.dwLength = 0;
    // A record without an image stores only the new place. At Play, the hook gets left 50 together
    // with the first image's 100 bytes.
    ASSERT_EQ(DUDOVO_SetOsdParam(m_port, &moved, 1), 1);
    EXPECT_EQ(m_hook->Count(kSet), 0);
    ASSERT_EQ(DUDOVO_Play(m_port, w1), 1);
    ASSERT_EQ(m_hook->Count(kSet), 1);
    THookTestCall c = m_hook->Call(kSet);
    EXPECT_EQ(c.hWnd, w1);
    EXPECT_EQ(c.bShow, 1);
    EXPECT_EQ(c.bmp.left, 50);
    EXPECT_EQ(c.bmp.dwLength, 100u);
    EXPECT_EQ(c.abyBmp[0], 0x11);  // the proxy's own copy of the first image
    EXPECT_EQ(m_hook->Count(kSetEx), 0);

    // Moving to w2 removes both kinds from w1: a bitmap call with show off, then a full-size text
    // call with mode 7 and enable 0. Neither call names w2.
    ASSERT_EQ(DUDOVO_Play(m_port, w2), 1);
    ASSERT_EQ(m_hook->Count(kSet), 2);
    c = m_hook->Call(kSet);
    EXPECT_EQ(c.hWnd, w1);
    EXPECT_EQ(c.bRecord, 0);
    EXPECT_EQ(c.bShow, 0);
    ASSERT_EQ(m_hook->Count(kSetEx), 1);
    c = m_hook->Call(kSetEx);
    EXPECT_EQ(c.hWnd, w1);
    EXPECT_EQ(c.cfg.m_dwSize, sizeof(VX_OSD_MODECONFIG));
    EXPECT_EQ(c.cfg.m_dwMode, 7u);
    EXPECT_EQ(c.cfg.m_dwEnable, 0u);
    m_x->Destroy(w1);
    m_x->Destroy(w2);
}

// Each case runs on the same playing port after the previous one, so the OSD kind already set
// decides some answers: a bitmap is refused with 2 while text is set, and text is refused with 2
// while a bitmap is set.
TEST_F(Osd, SettingsAreCheckedBeforeTheHookDraws) {
    const xcb_window_t win = m_x->Window(0, 0, 160, 120);
    ASSERT_EQ(DUDOVO_Play(m_port, win), 1);
    // 512 characters is the longest font path accepted. A 513-character path is refused with 1 for
    // a text and with 11 for a removal.
    const std::string path512 = FontPathOf(512), path513 = FontPathOf(513);
    struct TCase {
        const char* name;
        std::function<BOOL32()> call;
        BOOL32 want;
        u32 error;      // last error when it fails
        int hookCalls;  // calls of the hook the call makes
    };
    const TCase cases[] = {
        {"text with a 512-character font path",
         [&] {
             VX_OSD_MODECONFIG c = Text();
             c.m_pszFontPath = path512.c_str();
             return DUDOVO_SetOsdParamEx(m_port, &c);
         },
         1, 0, 1},
        {"a bitmap while a text is set", [&] {
             TVXOsdBmpParam b = Bmp(1);
             return DUDOVO_SetOsdParam(m_port, &b, 1);
         }, 0, 2, 0},
        {"text removed", [&] {
             VX_OSD_MODECONFIG c = Text();
             c.m_dwEnable = 0;
             return DUDOVO_SetOsdParamEx(m_port, &c);
         }, 1, 0, 1},
        {"text with a 513-character font path",
         [&] {
             VX_OSD_MODECONFIG c = Text();
             c.m_pszFontPath = path513.c_str();
             return DUDOVO_SetOsdParamEx(m_port, &c);
         },
         0, 1, 0},
        {"a removal with a 513-character font path",
         [&] {
             VX_OSD_MODECONFIG c = Text();
             c.m_dwEnable = 0;
             c.m_pszFontPath = path513.c_str();
             return DUDOVO_SetOsdParamEx(m_port, &c);
         },
         0, 11, 0},
        {"angle 360", [&] {
             VX_OSD_MODECONFIG c = Text();
             c.m_nAngle = 360;
             return DUDOVO_SetOsdParamEx(m_port, &c);
         }, 0, 1, 0},
        {"mode bit 2", [&] {
             // Mode 5 has bit 2 set and fails with 34; mode 2 in a later case lacks bit 0 and
             // fails with 1.
             VX_OSD_MODECONFIG c = Text();
             c.m_dwMode = 5;
             return DUDOVO_SetOsdParamEx(m_port, &c);
         }, 0, 34, 0},
        {"the 32-bit record size", [&] {
             // A size of 172 is refused with 54 even though every other field is valid.
             VX_OSD_MODECONFIG c = Text();
             c.m_dwSize = 172;
             return DUDOVO_SetOsdParamEx(m_port, &c);
         }, 0, 54, 0},
        {"mode bit 0 clear", [&] {
             VX_OSD_MODECONFIG c = Text();
             c.m_dwMode = 2;
             return DUDOVO_SetOsdParamEx(m_port, &c);
         }, 0, 1, 0},
        {"angle 359", [&] {
             VX_OSD_MODECONFIG c = Text();
             c.m_nAngle = 359;
             return DUDOVO_SetOsdParamEx(m_port, &c);
         }, 1, 0, 1},
        {"a bitmap while a text is set again", [&] {
             TVXOsdBmpParam b = Bmp(1);
             return DUDOVO_SetOsdParam(m_port, &b, 1);
         }, 0, 2, 0},
        {"text off", [&] {
             VX_OSD_MODECONFIG c = Text();
             c.m_dwEnable = 0;
             return DUDOVO_SetOsdParamEx(m_port, &c);
         }, 1, 0, 1},
        {"a bitmap without an image and none stored", [&] {
             // With no image and none stored, the call fails with 36, yet it still makes one hook
             // call.
             TVXOsdBmpParam b = Bmp(1);
             b.pBmp = nullptr;
             return DUDOVO_SetOsdParam(m_port, &b, 1);
         }, 0, 36, 1},
        {"a bitmap", [&] {
             TVXOsdBmpParam b = Bmp(1);
             return DUDOVO_SetOsdParam(m_port, &b, 1);
         }, 1, 0, 1},
        {"a text while a bitmap is set", [&] {
             VX_OSD_MODECONFIG c = Text();
             return DUDOVO_SetOsdParamEx(m_port, &c);
         }, 0, 2, 0},
        {"a null bitmap record to show", [&] { return DUDOVO_SetOsdParam(m_port, nullptr, 1); }, 0, 1, 0},
        {"the bitmap removed", [&] { return DUDOVO_SetOsdParam(m_port, nullptr, 0); }, 1, 0, 1},
        {"then a text", [&] {
             VX_OSD_MODECONFIG c = Text();
             return DUDOVO_SetOsdParamEx(m_port, &c);
         }, 1, 0, 1},
    };
    // The hook calls a case made are the change in the two counts summed, so a case that must not
    // reach the hook shows 0.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = m_hook->Count(kSet) + m_hook->Count(kSetEx);
        EXPECT_EQ(c.call(), c.want);
        EXPECT_EQ(DUDOVO_GetLastError(m_port), c.error);
        EXPECT_EQ(m_hook->Count(kSet) + m_hook->Count(kSetEx) - before, c.hookCalls);
    }
    m_x->Destroy(win);
}

TEST_F(Osd, HookCodeBecomesTheLastError) {
    // The vendor plays into a pixmap: the proxy's window check says no, so a
    // bitmap is only stored; a removal reaches the hook, which refuses the id.
    const xcb_pixmap_t pix = m_x->Pixmap();
    ASSERT_EQ(DUDOVO_Play(m_port, pix), 1);
    TVXOsdBmpParam b = Bmp(3);
    ASSERT_EQ(DUDOVO_SetOsdParam(m_port, &b, 1), 1);
    EXPECT_EQ(m_hook->Count(kSet), 0);
    // The hook now answers 2035 to bitmap calls. The removal reaches it with the pixmap id, and
    // that answer becomes the port's last error.
    m_hook->Set(kSet, 2035);
    EXPECT_EQ(DUDOVO_SetOsdParam(m_port, nullptr, 0), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 2035u);
    EXPECT_EQ(m_hook->Call(kSet).hWnd, pix);
    // The hook's answer goes back to 0.
    m_hook->Set(kSet, 0);
}
