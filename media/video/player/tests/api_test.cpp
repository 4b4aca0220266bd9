// The port API without a display: start-up rules, port and argument checks,
// frame checks before any drawing, OSD settings and their files, and the
// shut-down of render threads, also of one that ignores the quit message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include "vxplay/osdbmp.h"
#include "platform/clock.h"
#include "platform/msgqueue.h"
#include "testing/child.h"
#include "testing/rigenv.h"
#include "vpmgr.h"

namespace {

TEST(VxvpStart, CallsBeforeStartupAnswer2205AndASecondStartup2204) {
    int n = 0;
    VXVP_HWND w = 0;
    __tVXFrameInfo f{};
    struct Case {
        const char* name;
        int ret;
    };
    // Every case is evaluated in order while the module is stopped. Even VXVP_Cleanup answers
    // VP_ERR_NOT_STARTED, while VXVP_GetVersion works without start-up.
    const Case cases[] = {
        {"SetDrawMode", VXVP_SetDrawMode(2)},
        {"Create", VXVP_Create(&n)},
        {"Open", VXVP_Open(0, &w, 640, 480)},
        {"Close", VXVP_Close(0)},
        {"InputVideoData", VXVP_InputVideoData(0, &f, 0)},
        {"SetDisplayBuf", VXVP_SetDisplayBuf(0, 2)},
        {"ClearWindow", VXVP_ClearWindow(0, 1)},
        {"GetRefState", VXVP_GetRefState(0, nullptr)},
        {"OsdHide", VXVP_OsdHide(0, 0)},
        {"Cleanup", VXVP_Cleanup()},
    };
    for (const Case& c : cases) EXPECT_EQ(c.ret, VP_ERR_NOT_STARTED) << c.name;
    EXPECT_EQ(VXVP_GetVersion(), 0x01020000);
    ASSERT_EQ(VXVP_Startup(), 0);
    EXPECT_EQ(VXVP_Startup(), VP_ERR_STARTED);
    EXPECT_EQ(VXVP_Cleanup(), 0);
    // After VXVP_Cleanup the port calls are refused again, just as before VXVP_Startup.
    EXPECT_EQ(VXVP_Create(&n), VP_ERR_NOT_STARTED);
}

// A host that starts the module and leaves main without VXVP_Cleanup exits
// cleanly: the platform's tasks end before the objects they run on go.
TEST(VxvpStart, LeavingWithoutCleanupExitsCleanly) {
    int clean = 0;
    // There are twenty forked runs, so an exit that fails only in some timings still shows up.
    // Each child starts the module and calls exit without VXVP_Cleanup.
    for (int run = 0; run < 20; ++run) {
        int code = -1;
        const std::string out = rig::RunForked([] {
            if (VXVP_Startup() != 0) return 3;
            std::exit(0);  // as a return from main
        }, &code);
        // Only the last 2000 characters of a failed child's output are shown.
        EXPECT_EQ(code, 0) << "run " << run << ":\n" << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
        clean += code == 0;
    }
    EXPECT_EQ(clean, 20);
}

TEST(VxvpStart, VersionTextLengthWithoutABuffer) {
    const char* want = "ziredudododaz 1.2.0 4149 4228";
    int n = -1;
    // With a null buffer only the length is filled in.
    EXPECT_EQ(VXVP_GetVersionEx(nullptr, &n), 0x01020000);
    EXPECT_EQ(n, static_cast<int>(std::strlen(want)));
    // The buffer is pre-filled with '#' so that the byte after the text shows whether a terminator
    // was written.
    std::vector<char> buf(64, '#');
    EXPECT_EQ(VXVP_GetVersionEx(buf.data(), &n), 0x01020000);
    EXPECT_EQ(std::string(buf.data(), n), want);
    EXPECT_EQ(buf[n], '#');  // no terminator
}

class Vxvp : public ::testing::Test {
protected:
    void SetUp() override {
        // Windows here are ids that name no window on any display.
        ::unsetenv("DISPLAY");
        ASSERT_EQ(VXVP_Startup(), 0);
    }
    // The result is ignored because some tests have already called VXVP_Cleanup themselves, and
    // then this call answers VP_ERR_NOT_STARTED.
    void TearDown() override { VXVP_Cleanup(); }
    int NewPort() {
        int n = -1;
        // EXPECT rather than ASSERT, so a failed create returns -1 and the calling test goes on.
        EXPECT_EQ(VXVP_Create(&n), 0);
        return n;
    }
};

TEST_F(Vxvp, DrawModeIsFixedOnceAPlayerIsCreated) {
    EXPECT_EQ(VXVP_SetDrawMode(3), VP_ERR_PARAM);
    EXPECT_EQ(VXVP_SetDrawMode(-1), VP_ERR_PARAM);
    EXPECT_EQ(VXVP_SetDrawMode(2), 0);
    EXPECT_EQ(g_cVPMgr.DrawMode(), 2);
    const int port = NewPort();
    EXPECT_EQ(VXVP_SetDrawMode(1), VP_ERR_STARTED);
    int mode = -1;
    // The player exists but was never opened, so it has no renderer to report a mode from.
    EXPECT_EQ(VXVP_GetDrawMode(port, &mode), VP_ERR_NO_RENDERER);
    EXPECT_EQ(VXVP_Delete(port), 0);
    // Once the only player is deleted, the draw mode can be chosen again.
    EXPECT_EQ(VXVP_SetDrawMode(0), 0);
}

TEST_F(Vxvp, SixtyFourPortsThenNoneAndTheLowestFreedIsTakenAgain) {
    for (int i = 0; i < 64; ++i) ASSERT_EQ(NewPort(), i);
    int n = -1;
    EXPECT_EQ(VXVP_Create(&n), VP_ERR_PORT);
    EXPECT_EQ(VXVP_Delete(17), 0);
    EXPECT_EQ(VXVP_Delete(17), VP_ERR_PORT);
    EXPECT_EQ(NewPort(), 17);
    EXPECT_EQ(VXVP_Create(nullptr), VP_ERR_NULL);
}

TEST_F(Vxvp, OpenChecks) {
    const int port = NewPort();
    VXVP_HWND w = 0x7FFFFFF0;
    struct Case {
        int port, width, height, ret;
    };
    // 641 and 481 are within range but odd, and are still refused. A valid size reaches the window
    // lookup, which fails because there is no display. port + 1 is in range but was never created.
    const Case cases[] = {
        {port, 641, 480, VP_ERR_PARAM},  // odd width
        {port, 640, 481, VP_ERR_PARAM},
        {port, 0, 480, VP_ERR_PARAM},
        {port, 6114, 480, VP_ERR_PARAM},
        {port, 640, 4098, VP_ERR_PARAM},
        {port, 640, 480, VP_ERR_WINDOW},  // no such window
        {64, 640, 480, VP_ERR_PORT},
        {port + 1, 640, 480, VP_ERR_PORT},  // not created
    };
    for (const Case& c : cases)
        EXPECT_EQ(VXVP_Open(c.port, &w, c.width, c.height), c.ret) << c.port << " " << c.width << "x" << c.height;
    EXPECT_EQ(VXVP_Open(port, nullptr, 640, 480), VP_ERR_NULL);
}

TEST_F(Vxvp, FrameChecksBeforeAnyDrawing) {
    const int port = NewPort();
    // The buffer is large enough for the largest ARGB frame the tests allow, so the frame data is
    // never read past its end whatever length a case claims.
    std::vector<u8> data(6112 * 4096 * 4);
    struct Case {
        const char* name;
        int w, h;
        u32 type, kind, state, len;
        int ret;
    };
    // I420 needs width x height x 3 / 2 bytes: 640 x 480 needs 460,800, so 460,799 is refused.
    // YUY2 needs 614,400 and ARGB 1,228,800.
    const Case cases[] = {
        {"width 6114", 6114, 480, VE_FRAME_I420, 0, 0, 6114 * 480 * 3 / 2, VP_ERR_PARAM},
        {"odd height", 640, 479, VE_FRAME_I420, 0, 0, 640 * 480 * 3 / 2, VP_ERR_PARAM},
        {"one byte short", 640, 480, VE_FRAME_I420, 0, 0, 640 * 480 * 3 / 2 - 1, VP_ERR_PARAM},
        {"empty", 640, 480, VE_FRAME_I420, 0, 0, 0, VP_ERR_PARAM},
        {"unknown type", 640, 480, 103, 0, 0, 640 * 480 * 4, VP_ERR_PARAM},
        {"state 3", 640, 480, VE_FRAME_I420, 0, 3, 640 * 480 * 3 / 2, VP_ERR_PARAM},
        {"audio kind", 640, 480, VE_FRAME_I420, 1, 0, 640 * 480 * 3 / 2, VP_ERR_PARAM},
        // 1.5 bytes a pixel passes the first check; a YUY2 picture needs 2.
        {"short YUY2", 640, 480, VE_FRAME_YUY2, 0, 0, 640 * 480 * 3 / 2, VP_ERR_PARAM},
        {"short ARGB", 640, 480, VE_FRAME_ARGB32, 0, 0, 640 * 480 * 4 - 1, VP_ERR_PARAM},
        // A surface picture's record that names no surface.
        {"video memory", 640, 480, VE_FRAME_I420, 2, 0, 640 * 480 * 3 / 2, VP_ERR_PARAM},
        {"surface type", 640, 480, VE_FRAME_HWSURFACE, 0, 0, 640 * 480 * 3 / 2, VP_ERR_PARAM},
        {"surface record cut short", 640, 480, VE_FRAME_I420, 2, 0, 47, VP_ERR_PARAM},
    };
    for (const Case& c : cases) {
        __tVXFrameInfo f{};
        f.m_pData = data.data();
        f.m_dwLength = c.len;
        f.m_dwKind = c.kind;
        f.m_dwState = c.state;
        f.m_dwFrameType = c.type;
        f.video.m_wWidth = static_cast<u16>(c.w);
        f.video.m_wHeight = static_cast<u16>(c.h);
        EXPECT_EQ(VXVP_InputVideoData(port, &f, 0), c.ret) << c.name;
    }
    __tVXFrameInfo f{};
    EXPECT_EQ(VXVP_InputVideoData(port, nullptr, 0), VP_ERR_NULL);
    // A zeroed frame has a null m_pData, so it fails like a null frame.
    EXPECT_EQ(VXVP_InputVideoData(port, &f, 0), VP_ERR_NULL);
}

TEST_F(Vxvp, DisplayBufferCountsAndStartLevels) {
    const int port = NewPort();
    struct Case {
        int n, ret, level;
    };
    // The start level is the count minus 2, floored at 0. Refused counts skip the read-back, and
    // filled stays 0 because no frame was sent.
    for (const Case& c : {Case{16, VP_ERR_PARAM, 0}, Case{0, VP_ERR_PARAM, 0}, Case{2, 0, 0}, Case{5, 0, 3},
                          Case{15, 0, 13}, Case{1, 0, 0}}) {
        EXPECT_EQ(VXVP_SetDisplayBuf(port, c.n), c.ret) << c.n;
        if (c.ret == 0) {
            for (int r = 0; r < VXVP_MAX_REGION; ++r)
                EXPECT_EQ(g_cVPMgr.Player(port).Region(r).nStartLevel, c.level) << c.n;
            int count = 0, filled = -1;
            EXPECT_EQ(VXVP_GetDisplayBuf(port, &count, &filled), 0);
            EXPECT_EQ(count, c.n);
            EXPECT_EQ(filled, 0);
        }
    }
}

TEST_F(Vxvp, ArgumentRanges) {
    const int port = NewPort();
    VXVP_HWND w = 0x7FFFFFF0;
    TVXVPRect bad{10, 10, 5, 20}, far{6113, 0, 6200, 10};
    struct Case {
        const char* name;
        int ret, want;
    };
    // The cases run in order when the array is built, so the region reads that follow see every
    // accepted setting. SetColor on region 1 sets brightness 1 and hue 4, item 0 with state 2 sets
    // the back-buffer value, and item 2 with state 1 sets FourceLiner.
    const Case cases[] = {
        {"rotate 45", VXVP_SetRotateAngle(port, 45), VP_ERR_PARAM},
        {"rotate 90 without renderers", VXVP_SetRotateAngle(port, 90), 0},
        {"clear 5", VXVP_ClearWindow(port, 5), VP_ERR_PARAM},
        {"clear 1 without renderer", VXVP_ClearWindow(port, 1), VP_ERR_NULL},
        {"item 0 state 3", VXVP_ConfigRenderState(port, 0, 3), VP_ERR_PARAM},
        {"item 0 state 2", VXVP_ConfigRenderState(port, 0, 2), 0},
        {"item 1 state 2", VXVP_ConfigRenderState(port, 1, 2), VP_ERR_PARAM},
        {"item 2 state 1", VXVP_ConfigRenderState(port, 2, 1), 0},
        {"item 9", VXVP_ConfigRenderState(port, 9, 7), 0},
        {"region 6", VXVP_SetDisplayRegion(port, 6, nullptr, &w, 1), VP_ERR_REGION},
        {"region null window", VXVP_SetDisplayRegion(port, 1, nullptr, nullptr, 1), VP_ERR_NULL},
        {"region left >= right", VXVP_SetDisplayRegion(port, 1, &bad, &w, 1), VP_ERR_PARAM},
        {"region left past 6112", VXVP_SetDisplayRegion(port, 1, &far, &w, 1), VP_ERR_PARAM},
        {"colour region 6", VXVP_SetColor(port, 6, 1, 2, 3, 4), VP_ERR_REGION},
        {"colour without renderer", VXVP_SetColor(port, 1, 1, 2, 3, 4), 0},
        {"osd create 0 wide", VXVP_OsdCreate(port, 0, 10), VP_ERR_PARAM},
        {"osd create", VXVP_OsdCreate(port, 10, 10), VP_ERR_NOT_SUPPORTED},
        {"osd show null", VXVP_OsdShow(port, nullptr, 0, 0, 0, 0, 0), VP_ERR_NULL},
        {"refresh without renderers", VXVP_Refresh(port), VP_ERR_OSD_KIND},
        {"vertical sync", VXVP_VerticalSyncEnable(port, 1), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.ret, c.want) << c.name;
    const TVPRegion& r1 = g_cVPMgr.Player(port).Region(1);
    EXPECT_EQ(r1.nBrightness, 1);
    EXPECT_EQ(r1.nHue, 4);
    EXPECT_EQ(r1.nBackBufCap, 2);
    EXPECT_EQ(r1.FourceLiner, 1);
    EXPECT_EQ(r1.nRotate, 90);
    int v = 0;
    EXPECT_EQ(VXVP_GetVerticalSync(port, &v), 0);
    EXPECT_EQ(v, 1);
    int b, c, s, h;
    // The colour was stored, yet reading it back needs a renderer.
    EXPECT_EQ(VXVP_GetColor(port, 1, &b, &c, &s, &h), VP_ERR_NULL);  // no renderer
}

VX_OSD_MODECONFIG TextOsd(const char* szFont) {
    VX_OSD_MODECONFIG cfg{};
    // m_dwSize must match the structure for a config to be accepted; a size of 172 is refused
    // below. The font path points at the caller's string.
    cfg.m_dwSize = sizeof cfg;
    cfg.m_dwMode = 1;
    cfg.m_dwEnable = 1;
    cfg.m_dwColor = 0xFFFFFFFF;
    cfg.m_dwFontSize = 20;
    std::strcpy(cfg.m_szText, "cam 1");
    cfg.m_pszFontPath = szFont;
    return cfg;
}

TEST_F(Vxvp, FontPathOf511IsCopiedAnd512IsRefusedBeforeAnythingIsKept) {
    const int port = NewPort();
    std::string path511(511, 'f'), path512(512, 'g');
    VX_OSD_MODECONFIG cfg = TextOsd(path511.c_str());
    ASSERT_EQ(VXVP_SetOsdParamEx(port, &cfg), 0);
    const TVPRegion& r0 = g_cVPMgr.Player(port).Region(0);
    EXPECT_EQ(r0.nOsdKind, VP_OSD_TEXT);
    // The config's pointer is redirected to the region's own copy, so the caller's string may go
    // away.
    EXPECT_EQ(r0.tOsdCfg.m_pszFontPath, r0.szFontPath);
    EXPECT_EQ(std::string(r0.szFontPath), path511);
    cfg = TextOsd(path512.c_str());
    cfg.m_dwColor = 0xFF00FF00;
    EXPECT_EQ(VXVP_SetOsdParamEx(port, &cfg), VP_ERR_TEXT_LONG);
    // The region keeps its own copy of the earlier settings.
    EXPECT_EQ(r0.tOsdCfg.m_pszFontPath, r0.szFontPath);
    EXPECT_EQ(r0.tOsdCfg.m_dwColor, 0xFFFFFFFFu);
    cfg = TextOsd(nullptr);
    cfg.m_dwSize = 172;
    EXPECT_EQ(VXVP_SetOsdParamEx(port, &cfg), VP_ERR_OSD_SIZE);
    cfg = TextOsd(nullptr);
    cfg.m_dwMode = 2;
    EXPECT_EQ(VXVP_SetOsdParamEx(port, &cfg), VP_ERR_PARAM);
    EXPECT_EQ(VXVP_SetOsdParamEx(port, nullptr), VP_ERR_NULL);
}

std::vector<u8> SmallBmp() {
    // The header is followed by 4 x 4 pixels of 4 bytes each, all 0x80, so a copy can be told
    // apart from a caller buffer that was cleared afterwards.
    std::vector<u8> bmp(kVpBmpHeaderLen + 4 * 4 * 4, 0x80);
    VpWriteBmpHeader(bmp.data(), 4, 4);
    return bmp;
}

TEST_F(Vxvp, BitmapAndTextOsdExcludeEachOther) {
    const int port = NewPort();
    std::vector<u8> bmp = SmallBmp();
    TVXOsdBmpParam p{0, 0, 4, 4, static_cast<u32>(bmp.size()), bmp.data()};
    EXPECT_EQ(VXVP_SetOsdParam(port, nullptr, 1), VP_ERR_NULL);  // nothing stored yet
    // The order matters: a bitmap is on, so text is refused; the bitmap is switched off with
    // enable 0, text is then accepted, and after that a bitmap is refused.
    ASSERT_EQ(VXVP_SetOsdParam(port, &p, 1), 0);
    VX_OSD_MODECONFIG cfg = TextOsd(nullptr);
    EXPECT_EQ(VXVP_SetOsdParamEx(port, &cfg), VP_ERR_OSD_KIND);
    ASSERT_EQ(VXVP_SetOsdParam(port, &p, 0), 0);
    ASSERT_EQ(VXVP_SetOsdParamEx(port, &cfg), 0);
    EXPECT_EQ(VXVP_SetOsdParam(port, &p, 1), VP_ERR_OSD_KIND);
    // The stored image is the player's own copy.
    bmp.assign(bmp.size(), 0);
    EXPECT_EQ(g_cVPMgr.Player(port).Region(0).pOsdBmp[kVpBmpHeaderLen], 0x80);
}

TEST_F(Vxvp, BitmapOsdRectanglesBeyondAnyWindowAreRefused) {
    const int port = NewPort();
    std::vector<u8> bmp = SmallBmp();
    struct Case {
        const char* name;
        i32 l, t, r, b;
        int want;
    };
    // The first case is 66,000 high and the third 80,000 wide. Anything up to 65535 on a side
    // passes, even when part of it lies off the window.
    const Case cases[] = {
        {"taller than a window", 0, -65520, 64, 480, VP_ERR_PARAM},
        {"100000 high", 0, 0, 1, 100000, VP_ERR_PARAM},
        {"wider than a window", -40000, 0, 40000, 10, VP_ERR_PARAM},
        {"corner far out", 0, 0, 10, 70000, VP_ERR_PARAM},
        {"largest window", 0, 0, 65535, 65535, 0},
        {"partly off the window", -100, -50, 300, 200, 0},
    };
    for (const Case& c : cases) {
        TVXOsdBmpParam p{c.l, c.t, c.r, c.b, static_cast<u32>(bmp.size()), bmp.data()};
        EXPECT_EQ(VXVP_SetOsdParam(port, &p, 1), c.want) << c.name;
    }
    // A refused rectangle leaves the last good one in place.
    const TVXVPRect& kept = g_cVPMgr.Player(port).Region(0).rcOsdBmp;
    EXPECT_EQ(kept.left, -100);
    EXPECT_EQ(kept.bottom, 200);
}

TEST_F(Vxvp, StoredOsdImageGoesToTheNamedFileOrToTheDefaultNames) {
    char tmpl[] = "/tmp/vxvpXXXXXX";
    // The default file names are written into the working directory, so the test moves into a
    // fresh temporary one.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    const int port = NewPort();
    VXVP_HWND w = 1;
    int en = -1;
    // No image has been stored yet, so there is nothing to return.
    EXPECT_EQ(VXVP_GetOsdParam(port, nullptr, &w, &en, 0), VP_ERR_NULL);
    std::vector<u8> bmp = SmallBmp();
    TVXOsdBmpParam p{1, 2, 3, 4, static_cast<u32>(bmp.size()), bmp.data()};
    ASSERT_EQ(VXVP_SetOsdParam(port, &p, 1), 0);
    ASSERT_EQ(VXVP_GetOsdParam(port, (dir + "/named.bmp").c_str(), &w, &en, 0), 0);
    EXPECT_EQ(en, 1);
    EXPECT_EQ(w, 0u);
    ASSERT_EQ(VXVP_GetOsdParam(port, nullptr, &w, &en, 0), 0);
    ASSERT_EQ(VXVP_GetRefState(port, nullptr), 0);
    ASSERT_EQ(::chdir(old), 0);
    // Opening at the end makes tellg the file size; a missing file yields -1, so the comparison
    // fails.
    auto size = [](const std::string& f) { return std::ifstream(f, std::ios::binary | std::ios::ate).tellg(); };
    EXPECT_EQ(size(dir + "/named.bmp"), static_cast<std::streamoff>(bmp.size()));
    EXPECT_EQ(size(dir + "/videoplayosd.bmp"), static_cast<std::streamoff>(bmp.size()));
    const std::string ls = [&] {
        std::string out;
        for (const char* pfx : {"SaveOsdBuf"}) {
            out += rig::Run("ls " + dir + " | grep -c '^" + pfx + std::to_string(port) + "-'");
        }
        return out;
    }();
    // Exactly one file named SaveOsdBuf<port>-… must exist after the null-path calls.
    EXPECT_EQ(ls, "1\n");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(Vxvp, CleanupEndsEveryRenderThread) {
    std::vector<u32> tids;
    for (int i = 0; i < 3; ++i) {
        const int port = NewPort();
        // A new manager hands out ports 0, 1 and 2, which is why ThreadInfo(i) below reads the
        // same records.
        ASSERT_TRUE(g_cVPMgr.StartRenderThread(port, CVPMgr::Thread_Render));
        tids.push_back(g_cVPMgr.ThreadInfo(port).dwThreadId);
        EXPECT_TRUE(plat::ThreadHasQueue(tids.back()));
    }
    const u64 t0 = plat::MonotonicMs();
    ASSERT_EQ(VXVP_Cleanup(), 0);
    // Threads that take the quit message must end well before the 5 s detach wait.
    EXPECT_LT(plat::MonotonicMs() - t0, 1000u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(plat::ThreadHasQueue(tids[i]));
        EXPECT_EQ(g_cVPMgr.ThreadInfo(i).bQuit.load(), 1u);
        EXPECT_EQ(g_cVPMgr.ThreadInfo(i).dwThreadId.load(), 0u);
    }
}

// A thread with a queue that ignores every message, the quit too, and ends
// on its own after 6 s.
void Stubborn(ZepParam) {
    plat::ThreadMsgQueue q;
    const u64 end = plat::MonotonicMs() + 6000;
    plat::ThreadMsg m;
    while (plat::MonotonicMs() < end) q.Get(&m, 50);
}

TEST_F(Vxvp, CleanupDetachesAThreadThatIgnoresTheQuitAndSaysSo) {
    const int port = NewPort();
    ASSERT_TRUE(g_cVPMgr.StartRenderThread(port, Stubborn));
    // Errors are logged to stdout so that the detach message can be captured.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_ERROR, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    const u64 t0 = plat::MonotonicMs();
    ASSERT_EQ(VXVP_Cleanup(), 0);
    const u64 ms = plat::MonotonicMs() - t0;
    const std::string out = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    // VXVP_Cleanup waits about 5 s before detaching, which is before this thread would end by
    // itself at 6 s.
    EXPECT_GE(ms, 4500u);
    EXPECT_LT(ms, 5900u);
    EXPECT_NE(out.find("ignored the quit message"), std::string::npos) << out;
    EXPECT_EQ(g_cVPMgr.ThreadInfo(port).dwThreadId.load(), 0u);
}

// A render thread held up inside its loop (here on the player's lock) past
// the stop's 5 s: it is detached, a new thread starts for the port, and when
// the old one gets going again it must leave the new one's record alone.
TEST_F(Vxvp, ADetachedRenderThreadLeavesTheNextThreadsRecordAlone) {
    const int port = NewPort();
    ASSERT_TRUE(g_cVPMgr.StartRenderThread(port, CVPMgr::Thread_Render));
    const u32 old = g_cVPMgr.ThreadInfo(port).dwThreadId;
    // Open, as an open leaves it: the next tick takes the player's lock.
    const_cast<TVPThreadInfo&>(g_cVPMgr.ThreadInfo(port)).bOpen = 1;
    // Holding the player's lock blocks the render tick that the posted message starts, so the
    // thread cannot reach its quit.
    g_cVPMgr.Lock(port).Lock();
    ASSERT_TRUE(plat::PostThreadMsg(old, kVpMsgRender, 1, 0));
    auto cleanup = std::async(std::launch::async, [] { return VXVP_Cleanup(); });
    // This deadline also bounds the later wait for the old thread.
    const u64 until = plat::MonotonicMs() + 10000;
    while (g_cVPMgr.ThreadInfo(port).dwThreadId != 0 && plat::MonotonicMs() < until) plat::SleepMs(20);
    ASSERT_EQ(g_cVPMgr.ThreadInfo(port).dwThreadId.load(), 0u) << "not detached";
    // The module is already stopped, yet a new thread can still be started for the port while the
    // old one is blocked.
    ASSERT_TRUE(g_cVPMgr.StartRenderThread(port, CVPMgr::Thread_Render));
    const u32 now = g_cVPMgr.ThreadInfo(port).dwThreadId;
    g_cVPMgr.Lock(port).Unlock();
    // The old thread goes on, takes its quit message and ends.
    while (plat::ThreadHasQueue(old) && plat::MonotonicMs() < until) plat::SleepMs(10);
    EXPECT_FALSE(plat::ThreadHasQueue(old));
    EXPECT_EQ(cleanup.get(), 0);
    EXPECT_EQ(g_cVPMgr.ThreadInfo(port).dwThreadId.load(), now);
    // The old thread, once freed, must not write its quit into the record now owned by the new
    // thread id.
    EXPECT_EQ(g_cVPMgr.ThreadInfo(port).bQuit.load(), 0u) << "the new thread's record says it quit";
    EXPECT_TRUE(plat::ThreadHasQueue(now));
    // The new thread owns its record: its own quit lands there.
    plat::PostThreadQuit(now, 0);
    while (plat::ThreadHasQueue(now) && plat::MonotonicMs() < until + 5000) plat::SleepMs(10);
    EXPECT_FALSE(plat::ThreadHasQueue(now));
    // A quit posted to the new thread lands in its own record.
    EXPECT_EQ(g_cVPMgr.ThreadInfo(port).bQuit.load(), 1u);
}

}  // namespace
