// The built-in back end's display on the rig's X server: an ffmpeg-made
// clip played into a window through the real decoder and player; settings,
// OSD and window clearing seen in window grabs, snapshots decoded by ffmpeg
// and compared with ffmpeg's own decode of the clip.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "platform/clock.h"
#include "playrig.h"
#include "portframe.h"
#include "testing/rigenv.h"
#include "testing/wait.h"
#include "testing/xwindow.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"

namespace fs = std::filesystem;

// LeakSanitizer calls this hook at start-up; its single rule keeps leaks whose stack passes
// through libfontconfig out of the report, while every other leak still fails the sanitizer build.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace playrig;


// Counts decode-info callbacks for one port; PlayClip hands Cb and a TCount to
// DUDOVO_SetDecInfoCallback, and WaitFor blocks the test thread until enough pictures were
// reported.
struct TCount {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    // Both the port and the frame arguments are ignored; only the number of calls matters. The
    // increment and notify happen under the mutex so a waiter cannot miss the change between
    // checking n and sleeping.
    static void Cb(int, __tVXFrameInfo*, void* u) {
        auto* c = static_cast<TCount*>(u);
        std::lock_guard lk(c->mu);
        ++c->n;
        c->cv.notify_all();
    }
    // Returns false after 15 s; the predicate form rechecks n under the lock, so spurious wake-ups
    // and calls that came before the wait are both handled.
    bool WaitFor(int want) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(15), [&] { return n >= want; });
    }
};

// A decoded file read back as BGRA by ffmpeg; empty when it does not decode
// to w x h.
std::vector<u8> DecodeBgra(const std::string& file, int w, int h) {
    const std::string out = file + ".bgra";
    // The raw output is written next to the input and removed after reading; a nonzero ffmpeg exit
    // gives an empty vector.
    if (rig::Shell("ffmpeg -nostdin -v error -y -i " + file + " -f rawvideo -pix_fmt bgra " + out) != 0) return {};
    auto v = rig::ReadFile(out);
    fs::remove(out);
    // A single w x h picture is exactly w*h*4 bytes (320 x 240 gives 307200). Any other size, such
    // as another resolution or several frames, counts as a failed decode.
    if (v.size() != static_cast<size_t>(w) * h * 4) return {};
    return v;
}

// The suite builds the clip and the BGRA reference of its last picture once; each test gets its
// own X window and, through PlayClip, its own port, which TearDown frees.
class Display : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // ASSERT_NO_FATAL_FAILURE ends the suite set-up when the helper itself failed an
        // assertion, so later steps don't run on a missing directory.
        ASSERT_NO_FATAL_FAILURE(StartOnRigDisplay("dvdisp", &s_dir));
        ASSERT_TRUE(MakeMonoClip(s_dir, kW, kH, 1));
        s_video = rig::LoadH264(s_dir + "/in.h264", kFps);
        ASSERT_FALSE(s_video.empty());
        // The index of the last frame. select=eq(n,last) keeps only that frame, and the backslash
        // escapes the comma inside the filter graph.
        const std::string last = std::to_string(s_video.size() - 1);
        ASSERT_EQ(rig::Shell("ffmpeg -nostdin -v error -y -i " + s_dir + "/in.h264 -vf 'select=eq(n\\," + last +
                             ")' -frames:v 1 -f rawvideo -pix_fmt bgra " + s_dir + "/last.bgra"),
                  0);
        s_last = rig::ReadFile(s_dir + "/last.bgra");
        // The reference must be exactly one 320 x 240 BGRA picture, or every PSNR comparison below
        // would be against the wrong data.
        ASSERT_EQ(s_last.size(), static_cast<size_t>(kW) * kH * 4);
    }
    static void TearDownTestSuite() {
        // The library is cleaned up once for the suite, after every test's port was freed in
        // TearDown.
        DUDOVO_Cleanup();
        fs::remove_all(s_dir);
    }
    void SetUp() override { ASSERT_TRUE(m_x.Ok()); }
    void TearDown() override {
        // m_port stays -1 unless a test took a port; SettingsTable resets it to -1 after its own
        // free so this does not free the same number twice.
        if (m_port >= 0) DUDOVO_FreePort(m_port);
    }
    // A port playing the clip into a window until its last picture is shown.
    void PlayClip() {
        ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &m_port), 1);
        m_proxy = static_cast<CVXDevProxy*>(PortEntry(m_port));
        m_win = m_x.Window(0, 0, kW, kH);
        // Registered before the play and the first input, so every shown picture of the clip is
        // counted.
        ASSERT_EQ(DUDOVO_SetDecInfoCallback(m_port, Cb(&TCount::Cb), &m_shown), 1);
        ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
        ASSERT_EQ(DUDOVO_SetDecoderMode(m_port, 0), 1);
        ASSERT_EQ(DUDOVO_Play(m_port, m_win), 1);
        for (size_t i = 0; i < s_video.size(); ++i) {
            // Frame ids start at 1, so a clip of N frames is fed as ids 1 to N.
            tagRawData v = VideoRecord(s_video[i], static_cast<u32>(i + 1), kW, kH);
            if (i + 1 == s_video.size()) v.video.m_byFrameType |= 0x80;
            ASSERT_EQ(DUDOVO_InputVideoData(m_port, &v), 1);
        }
        // One callback per fed frame is required: a clip of N frames must produce N reports within
        // 15 s, which means the last picture reached the window.
        ASSERT_TRUE(m_shown.WaitFor(static_cast<int>(s_video.size())));
    }
    // The window grab once it settles near the reference (or the last grab).
    std::vector<u8> Grab(const std::vector<u8>& ref, double minPsnr) {
        std::vector<u8> g;
        // Up to 200 reads 10 ms apart, about 2 s. The last grab is returned even if it never
        // matched, so the caller's own PSNR check reports the failure.
        for (int i = 0; i < 200; ++i) {
            g = m_x.Read(m_win, kW, kH);
            if (g.size() == ref.size() && Psnr(g.data(), ref.data(), g.size()) > minPsnr) break;
            plat::SleepMs(10);
        }
        return g;
    }
    CVDStream* Stream() {
        CVDStream* s = nullptr;
        // The status of the lookup is ignored; s stays null when no stream is found, which
        // SettingsTable asserts against.
        VXVD_GetStream(m_proxy->VdPort(), &s);
        return s;
    }

    static inline std::string s_dir;
    static inline std::vector<rig::TMediaFrame> s_video;
    static inline std::vector<u8> s_last;
    rig::XDisplay m_x;
    TCount m_shown;
    i32 m_port = -1;
    CVXDevProxy* m_proxy = nullptr;
    xcb_window_t m_win = 0;
};

}  // namespace

TEST_F(Display, SettingsTable) {
    // The OpenGL renderer is the one with colour controls.
    ASSERT_EQ(DUDOVO_SetDrawMode(0), 1);
    // Rotation is a setting of a stopped port.
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &m_port), 1);
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    i32 w = 0, h = 0;
    EXPECT_EQ(DUDOVO_GetPictureSize(m_port, &w, &h), 1);
    // Before any picture was decoded, a stopped port reports 0xFFFF for both width and height.
    EXPECT_EQ(w, 0xFFFF);
    EXPECT_EQ(h, 0xFFFF);
    // Only some angles are accepted on a stopped port: 45 is refused with error 1, while 180 and 0
    // succeed.
    EXPECT_EQ(DUDOVO_SetRotateAngle(m_port, 45), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 1u);
    EXPECT_EQ(DUDOVO_SetRotateAngle(m_port, 180), 1);
    EXPECT_EQ(DUDOVO_SetRotateAngle(m_port, 0), 1);
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);
    DUDOVO_FreePort(m_port);
    m_port = -1;

    PlayClip();
    EXPECT_EQ(DUDOVO_GetPictureSize(m_port, &w, &h), 1);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    // A null height pointer is refused with error 36 even though a picture is available.
    EXPECT_EQ(DUDOVO_GetPictureSize(m_port, &w, nullptr), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 36u);

    // Each row gives a call made on the playing port, the result it must return and the last error
    // it must leave behind.
    struct TCase {
        const char* what;
        BOOL32 (*call)(i32 port);
        BOOL32 result;
        u32 error;
    } cases[] = {
        {"rotate while playing", [](i32 p) { return DUDOVO_SetRotateAngle(p, 90); }, 0, 2},
        {"colour out of range", [](i32 p) { return DUDOVO_SetColor(p, 0, 200, 64, 64, 64); }, 1, 0},
        {"colour region 6", [](i32 p) { return DUDOVO_SetColor(p, 6, 10, 10, 10, 10); }, 0, 1},
        {"render option 3", [](i32 p) { return DUDOVO_ConfigRenderState(p, 0, 3); }, 0, 1},
        {"render option 1", [](i32 p) { return DUDOVO_ConfigRenderState(p, 0, 1); }, 1, 0},
        {"render item 9", [](i32 p) { return DUDOVO_ConfigRenderState(p, 9, 5); }, 1, 0},
        {"display buffers while playing", [](i32 p) { return DUDOVO_SetDisplayBuf(p, 3); }, 0, 2},
        {"vertical sync", [](i32 p) { return DUDOVO_VerticalSyncEnable(p, 1); }, 1, 0},
        {"refresh", [](i32 p) { return DUDOVO_RefreshPlay(p, 0); }, 1, 0},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the row's name to any failure, so a mismatch names the failing case.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(m_port), c.result);
        EXPECT_EQ(DUDOVO_GetLastError(m_port), c.error);
    }
    i32 b = 0, co = 0, s = 0, hu = 0;
    ASSERT_EQ(DUDOVO_GetColor(m_port, 0, &b, &co, &s, &hu), 1);
    // The out-of-range call returned 1, yet region 0 still reads back 64 for all four values, so
    // brightness 200 was not stored.
    EXPECT_EQ(std::vector<i32>({b, co, s, hu}), std::vector<i32>({64, 64, 64, 64}));
    ASSERT_NE(Stream(), nullptr);
    // Render option 1 was kept, while option 3 was refused. The accepted item 9 did not change the
    // option read back here.
    EXPECT_EQ(Stream()->GetRenderOption(), 1);
    EXPECT_EQ(Stream()->GetVerticalSync(), 1);
}

// GetBmp and the snapshot files decode to the last picture.
TEST_F(Display, SnapshotsDecodeToTheLastPicture) {
    PlayClip();
    // A 54-byte header followed by 32-bit pixels: 320*240*4+54 = 307254 bytes.
    const size_t bmpBytes = static_cast<size_t>(kW) * kH * 4 + 54;
    std::vector<u8> bmp(bmpBytes);
    i32 written = 0;
    // A buffer one byte short is refused with error 1 instead of truncating the bitmap.
    EXPECT_EQ(DUDOVO_GetBmp(m_port, bmp.data(), static_cast<i32>(bmpBytes - 1), &written), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 1u);
    ASSERT_EQ(DUDOVO_GetBmp(m_port, bmp.data(), static_cast<i32>(bmpBytes), &written), 1);
    ASSERT_EQ(written, static_cast<i32>(bmpBytes));
    const std::string bmpFile = s_dir + "/getbmp.bmp";
    {
        std::FILE* f = std::fopen(bmpFile.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bmp.data(), 1, bmp.size(), f);
        std::fclose(f);
    }
    auto got = DecodeBgra(bmpFile, kW, kH);
    ASSERT_FALSE(got.empty());
    EXPECT_GT(Psnr(got.data(), s_last.data(), got.size()), 30.0);

    // BMP 32 and 24 bits, JPEG at qualities 100 .. 10.
    const struct {
        i32 type;
        double psnr;
    } files[] = {{0, 30}, {6, 30}, {1, 30}, {2, 28}, {3, 27}, {4, 25}, {5, 22}};
    for (const auto& t : files) {
        SCOPED_TRACE(t.type);
        const std::string file = s_dir + "/snap" + std::to_string(t.type) + (t.type == 0 || t.type == 6 ? ".bmp" : ".jpg");
        ASSERT_EQ(DUDOVO_SaveSnapshot(m_port, file.c_str(), t.type), 1) << DUDOVO_GetLastError(m_port);
        got = DecodeBgra(file, kW, kH);
        ASSERT_FALSE(got.empty());
        EXPECT_GT(Psnr(got.data(), s_last.data(), got.size()), t.psnr);
    }
    // Type 7 is refused with error 1 and leaves no file behind.
    EXPECT_EQ(DUDOVO_SaveSnapshot(m_port, (s_dir + "/snap7").c_str(), 7), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 1u);
    EXPECT_FALSE(fs::exists(s_dir + "/snap7"));

    // Scaled pictures: the size limits and a scaled JPEG that decodes to its size.
    const struct {
        i32 w, h;
        BOOL32 ok;
    } sizes[] = {{4096, 2160, 1}, {4098, 2160, 0}, {641, 480, 0}, {640, 480, 1}, {160, 120, 1}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        const std::string file = s_dir + "/resize" + std::to_string(s.w) + ".jpg";
        ASSERT_EQ(DUDOVO_CatchResizePic(m_port, file.c_str(), s.w, s.h, s.w == 160 ? 1 : 5), s.ok);
        if (!s.ok) {
            EXPECT_EQ(DUDOVO_GetLastError(m_port), 1u);
            continue;
        }
        EXPECT_EQ(rig::Run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + file),
                  std::to_string(s.w) + "," + std::to_string(s.h) + "\n");
    }
    // 160 x 120 is the picture halved: ffmpeg halving the same picture
    // without filtering agrees, up to the rows and columns each picks (about
    // 25 dB on this test pattern; a crop or another picture gives below 15).
    got = DecodeBgra(s_dir + "/resize160.jpg", 160, 120);
    ASSERT_FALSE(got.empty());
    const std::string last = std::to_string(s_video.size() - 1);
    ASSERT_EQ(rig::Shell("ffmpeg -nostdin -v error -y -i " + s_dir + "/in.h264 -vf 'select=eq(n\\," + last +
                         "),scale=160:120:flags=neighbor' -frames:v 1 -f rawvideo -pix_fmt bgra " + s_dir +
                         "/half.bgra"),
              0);
    const auto half = rig::ReadFile(s_dir + "/half.bgra");
    ASSERT_EQ(half.size(), got.size());
    // 22 dB sits between the roughly 25 dB of a matching halving and the below-15 dB of a wrong
    // crop or picture.
    EXPECT_GT(Psnr(got.data(), half.data(), got.size()), 22.0);
}

// The text OSD: measured on layer 2 without showing, shown on layer 1; the
// bitmap and the text OSD exclude each other; ClearWindow(2) paints blue.
TEST_F(Display, OsdAndWindowClearing) {
    PlayClip();
    const auto plain = Grab(s_last, 30);
    ASSERT_GT(Psnr(plain.data(), s_last.data(), plain.size()), 30.0);

    VX_OSD_MODECONFIG osd{};
    osd.m_dwSize = sizeof osd;
    osd.m_dwMode = 1;
    osd.m_dwEnable = 1;
    osd.m_dwColor = 0xFFFFFF00;
    osd.m_dwFontSize = 48;
    osd.m_nLayer = 2;
    std::strcpy(osd.m_szText, "ZORB 12:00");
    ASSERT_EQ(DUDOVO_SetOsdParamEx(m_port, &osd), 1) << DUDOVO_GetLastError(m_port);
    // After the call the colour field holds the measured text width; ten characters at size 48
    // must measure more than 48.
    EXPECT_GT(osd.m_dwColor, 48u);  // the width of ten characters
    EXPECT_GE(osd.m_dwFontSize, 30u);
    EXPECT_LT(osd.m_dwFontSize, 120u);
    ASSERT_EQ(DUDOVO_RefreshPlay(m_port, 0), 1);
    plat::SleepMs(100);
    auto g = m_x.Read(m_win, kW, kH);
    // Layer 2 only measures the text, so the refreshed window must still match the plain picture.
    EXPECT_GT(Psnr(g.data(), s_last.data(), g.size()), 30.0) << "the measuring layer showed the text";

    osd.m_nLayer = 1;
    osd.m_dwColor = 0xFFFFFF00;
    osd.m_dwFontSize = 48;
    ASSERT_EQ(DUDOVO_SetOsdParamEx(m_port, &osd), 1) << DUDOVO_GetLastError(m_port);
    ASSERT_EQ(DUDOVO_RefreshPlay(m_port, 0), 1);
    bool shown = false;
    for (int i = 0; i < 200 && !shown; ++i) {
        g = m_x.Read(m_win, kW, kH);
        // A PSNR below 25 against the plain picture means the text changed the window.
        shown = g.size() == s_last.size() && Psnr(g.data(), s_last.data(), g.size()) < 25;
        if (!shown) plat::SleepMs(10);
    }
    EXPECT_TRUE(shown) << "the text OSD is not in the window";

    std::vector<u8> img(54 + 16 * 16 * 4, 0xFF);
    TVXOsdBmpParam bmp{0, 0, 16, 16, static_cast<u32>(img.size()), img.data()};
    // While the text OSD is enabled, the bitmap OSD is refused with error 2. The order of the next
    // steps matters: the text has to be disabled before the bitmap is accepted.
    EXPECT_EQ(DUDOVO_SetOsdParam(m_port, &bmp, 1), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 2u);
    osd.m_dwEnable = 0;
    ASSERT_EQ(DUDOVO_SetOsdParamEx(m_port, &osd), 1);
    ASSERT_EQ(DUDOVO_SetOsdParam(m_port, &bmp, 1), 1) << DUDOVO_GetLastError(m_port);
    osd.m_dwEnable = 1;
    // With the bitmap set, enabling the text again fails, but it leaves error 0.
    EXPECT_EQ(DUDOVO_SetOsdParamEx(m_port, &osd), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 0u);
    // A structure size of 172 is refused with error 54.
    osd.m_dwSize = 172;
    EXPECT_EQ(DUDOVO_SetOsdParamEx(m_port, &osd), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 54u);

    ASSERT_EQ(DUDOVO_ClearWindow(m_port, 2), 1);
    bool blue = false;
    for (int i = 0; i < 200 && !blue; ++i) {
        g = m_x.Read(m_win, kW, kH);
        // The offset of the centre pixel is (120*320 + 160)*4 = 154240. The grab is BGRA, so
        // g[mid] is blue and the next two bytes are green and red.
        const size_t mid = (static_cast<size_t>(kH / 2) * kW + kW / 2) * 4;
        blue = g.size() > mid + 3 && g[mid] > 200 && g[mid + 1] < 60 && g[mid + 2] < 60;
        if (!blue) plat::SleepMs(10);
    }
    EXPECT_TRUE(blue) << "the window is not blue";
}

// The draw mode chosen before any port is the one an open player reports.
TEST_F(Display, DrawModeChosenBeforeAnyPort) {
    // The draw mode is set before any port exists, and the port made by PlayClip must report that
    // same mode.
    ASSERT_EQ(DUDOVO_SetDrawMode(2), 1);
    PlayClip();
    i32 mode = -1;
    ASSERT_EQ(DUDOVO_GetDrawMode(m_port, &mode), 1) << DUDOVO_GetLastError(m_port);
    EXPECT_EQ(mode, 2);
}
