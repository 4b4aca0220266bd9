// The library's three entry points as the player front reaches them: the
// library loaded by its name from the program's folder, its exports bound,
// windows of the rig's Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "gat669api.h"
#include "hooktest.h"
#include "platform/module.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"

// LeakSanitizer reads the suppressions this returns, so leaks reported inside libfontconfig.so do
// not fail the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// The player front binds the entry points with these types.
static_assert(std::is_same_v<decltype(&HAPI_SetOsdParam), PFN_HAPI_SetOsdParam>);
static_assert(std::is_same_v<decltype(&HAPI_SetOsdParamEx), PFN_HAPI_SetOsdParamEx>);
static_assert(std::is_same_v<decltype(&HAPI_GetOsdParam), PFN_HAPI_GetOsdParam>);

using namespace hooktest;

namespace {

// A font path of n characters naming DejaVu Sans (extra slashes in front).
std::string FontPathOf(std::size_t n) { return std::string(n - std::strlen(kDejaVu) + 1, '/') + (kDejaVu + 1); }

// The three entry points as resolved from the loaded module; they stay null until SetUp binds
// them.
struct Exports {
    PFN_HAPI_SetOsdParam set = nullptr;
    PFN_HAPI_SetOsdParamEx setEx = nullptr;
    PFN_HAPI_GetOsdParam get = nullptr;
};

// Each test gets its own X connection, module load and temporary folder, but the hook's state
// carries across tests: the first test relies on no earlier set call in the process.
class Hapi : public ::testing::Test {
protected:
    void SetUp() override {
        // DISPLAY is exported before the X connection is made and before the library loads, so the
        // test and the hook both talk to the rig's Xvfb.
        const std::string disp = rig::Var("DISPLAY");
        ASSERT_FALSE(disp.empty()) << "no rig display";
        ::setenv("DISPLAY", disp.c_str(), 1);
        m_x = std::make_unique<rig::XDisplay>();
        ASSERT_TRUE(m_x->Ok());
        std::string err;
        // The library is loaded by its platform file name from the program's folder, as the player
        // front loads it; err carries the loader's message into the failure text.
        m_lib = plat::LoadModule(plat::ProgramFolder() + plat::SharedObjectName("nexogathook.dll"), &err);
        ASSERT_NE(m_lib, nullptr) << err;
        m_f.set = reinterpret_cast<PFN_HAPI_SetOsdParam>(plat::ModuleSymbol(m_lib, "HAPI_SetOsdParam"));
        m_f.setEx = reinterpret_cast<PFN_HAPI_SetOsdParamEx>(plat::ModuleSymbol(m_lib, "HAPI_SetOsdParamEx"));
        m_f.get = reinterpret_cast<PFN_HAPI_GetOsdParam>(plat::ModuleSymbol(m_lib, "HAPI_GetOsdParam"));
        // A fatal failure in SetUp stops the test body from running, so no test calls through a
        // null export.
        ASSERT_TRUE(m_f.set && m_f.setEx && m_f.get);
        m_dir = rig::MakeTempDir("hapi");
        ASSERT_FALSE(m_dir.empty());
    }
    // SetUp may stop before loading the module or making the folder, so each cleanup step checks
    // first.
    void TearDown() override {
        if (m_lib) plat::FreeModule(m_lib);
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    // Fields start at -1 so an out-parameter the call never wrote stands apart from a real 0.
    struct State {
        int ret = -1;
        NEXOHOOK_HWND hWnd = 0;
        int enabled = -1, flags = -1;
    };
    // An empty path is passed as nullptr, which exercises the hook's default file name.
    State Get(int port, const std::string& path = "") {
        State s;
        s.ret = m_f.get(port, path.empty() ? nullptr : path.c_str(), &s.hWnd, &s.enabled, &s.flags);
        return s;
    }

    std::unique_ptr<rig::XDisplay> m_x;
    void* m_lib = nullptr;
    Exports m_f;
    std::string m_dir;
};

}  // namespace

// First in the program: no set call of the process has installed the hooks.
TEST_F(Hapi, GetBeforeAnySetCallIs1035) {
    // Port 71 is the highest accepted port (72 is rejected below), so both ends of the range
    // report that the hooks are missing.
    EXPECT_EQ(Get(0).ret, HOOK_ERR_HOOKS);
    EXPECT_EQ(Get(71).ret, HOOK_ERR_HOOKS);
}

TEST_F(Hapi, CallsAndTheirResults) {
    const xcb_window_t win = m_x->Window(0, 0, 64, 48);
    // Created and then destroyed, so its id no longer names a window; the pixmap below is a
    // drawable but not a window, and both are rejected.
    const xcb_window_t dead = m_x->Window(0, 0, 8, 8);
    m_x->Destroy(dead);
    const xcb_pixmap_t pix = m_x->Pixmap();

    std::vector<u8> bmp = SolidBmp(16, 8, 0x00FF00);
    TVXOsdBmpParam good{4, 4, 20, 12, static_cast<u32>(bmp.size()), bmp.data()};
    std::vector<u8> topDown = bmp;
    const i32 negH = -8;
    // Offset 22 of a BMP is the info header's height; making it negative marks the rows as
    // top-down.
    std::memcpy(&topDown[22], &negH, 4);
    std::vector<u8> bpp24 = bmp;
    // Offset 28 is the bit count, turning the 32-bit image into one that claims 24 bits.
    bpp24[28] = 24;
    auto with = [&](std::vector<u8>& b, u32 len) { return TVXOsdBmpParam{4, 4, 20, 12, len, b.data()}; };
    // The cases probe the m_dwSize boundary: 172 and 183 are rejected, 184 is accepted.
    auto sized = [](u32 size) {
        VX_OSD_MODECONFIG c = Text("size");
        c.m_dwSize = size;
        return c;
    };
    VX_OSD_MODECONFIG text = Text("watermark");
    VX_OSD_MODECONFIG mode2 = Text("mode");
    // Mode 2 lacks bit 0 and is rejected with HOOK_ERR_MODE.
    mode2.m_dwMode = 2;
    // The DejaVu path has 47 characters, so FontPathOf(512) is 466 slashes followed by the path
    // without its own leading slash: 512 characters naming the same file.
    const std::string path512 = FontPathOf(512), path513 = FontPathOf(513);
    VX_OSD_MODECONFIG font512 = Text("font"), font513 = Text("font");
    font512.m_pszFontPath = path512.c_str();
    font513.m_pszFontPath = path513.c_str();

    struct Case {
        const char* name;
        std::function<int()> call;
        int ret;
    };
    // The cases run in order and share hook state. Ports 2 and 3 never get a valid bitmap. Port 4
    // is bound as bitmap before the text call on it, and port 5 as text before the bitmap call,
    // which produces HOOK_ERR_OTHER_MODE.
    const Case cases[] = {
        {"bitmap on a destroyed window", [&] { return m_f.set(0, dead, &good, 1); }, HOOK_ERR_WINDOW},
        {"bitmap on a pixmap", [&] { return m_f.set(0, pix, &good, 1); }, HOOK_ERR_WINDOW},
        {"text on a destroyed window", [&] { return m_f.setEx(0, dead, &text); }, HOOK_ERR_WINDOW},
        {"text on a pixmap", [&] { return m_f.setEx(0, pix, &text); }, HOOK_ERR_WINDOW},
        {"port 72", [&] { return m_f.set(72, win, &good, 1); }, HOOK_ERR_PARAM},
        {"port -1", [&] { return m_f.setEx(-1, win, &text); }, HOOK_ERR_PARAM},
        {"port 71", [&] { return m_f.set(71, win, &good, 1); }, 0},
        {"set 1 without a parameter", [&] { return m_f.set(1, win, nullptr, 1); }, HOOK_ERR_PARAM},
        {"no bitmap ever given: length 0", [&] { TVXOsdBmpParam p = with(bmp, 0); return m_f.set(2, win, &p, 1); },
         HOOK_ERR_PARAM},
        {"no bitmap ever given: no pointer",
         [&] { TVXOsdBmpParam p{4, 4, 20, 12, static_cast<u32>(bmp.size()), nullptr}; return m_f.set(2, win, &p, 1); },
         HOOK_ERR_PARAM},
        {"short bitmap", [&] { TVXOsdBmpParam p = with(bmp, static_cast<u32>(bmp.size() - 1)); return m_f.set(3, win, &p, 1); },
         HOOK_ERR_PARAM},
        {"top-down bitmap", [&] { TVXOsdBmpParam p = with(topDown, static_cast<u32>(bmp.size())); return m_f.set(3, win, &p, 1); },
         HOOK_ERR_PARAM},
        {"24-bit bitmap", [&] { TVXOsdBmpParam p = with(bpp24, static_cast<u32>(bmp.size())); return m_f.set(3, win, &p, 1); },
         HOOK_ERR_PARAM},
        {"bitmap slot", [&] { return m_f.set(4, win, &good, 1); }, 0},
        {"text on the bitmap slot", [&] { return m_f.setEx(4, win, &text); }, HOOK_ERR_OTHER_MODE},
        {"text slot", [&] { return m_f.setEx(5, win, &text); }, 0},
        {"bitmap on the text slot", [&] { return m_f.set(5, win, &good, 1); }, HOOK_ERR_OTHER_MODE},
        {"size 172", [&] { VX_OSD_MODECONFIG c = sized(172); return m_f.setEx(6, win, &c); }, HOOK_ERR_SIZE},
        {"size 183", [&] { VX_OSD_MODECONFIG c = sized(183); return m_f.setEx(6, win, &c); }, HOOK_ERR_SIZE},
        {"size 184", [&] { VX_OSD_MODECONFIG c = sized(184); return m_f.setEx(6, win, &c); }, 0},
        {"mode without bit 0", [&] { return m_f.setEx(7, win, &mode2); }, HOOK_ERR_MODE},
        {"text config null", [&] { return m_f.setEx(7, win, nullptr); }, HOOK_ERR_PARAM},
        {"font path of 512", [&] { return m_f.setEx(8, win, &font512); }, 0},
        {"font path of 513", [&] { return m_f.setEx(8, win, &font513); }, HOOK_ERR_FONT_PATH},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.ret) << c.name;

    // Bound window, enabled value and flags of each kind of slot.
    struct Want {
        int port;
        NEXOHOOK_HWND hWnd;
        int enabled, flags;
    } wants[] = {{4, win, 1, 1}, {5, win, 1, 2}, {71, win, 1, 1}, {9, 0, 0, 0}};
    for (const Want& w : wants) {
        // Every get writes to the same path, so each call overwrites the previous file.
        const State s = Get(w.port, m_dir + "/get.bmp");
        EXPECT_EQ(s.ret, 0) << w.port;
        EXPECT_EQ(s.hWnd, w.hWnd) << w.port;
        EXPECT_EQ(s.enabled, w.enabled) << w.port;
        EXPECT_EQ(s.flags, w.flags) << w.port;
    }
    EXPECT_EQ(Get(72).ret, HOOK_ERR_PARAM);
}

TEST_F(Hapi, DisablingKeepsTheBitmapUndrawn) {
    const xcb_window_t win = m_x->Window(0, 0, 64, 48);
    std::vector<u8> bmp = SolidBmp(8, 8, 0x123456);
    TVXOsdBmpParam p{0, 0, 8, 8, static_cast<u32>(bmp.size()), bmp.data()};
    ASSERT_EQ(m_f.set(20, win, &p, 1), 0);
    // Disabling with a null parameter keeps the stored bitmap and window, and the saved file
    // matches the bytes given, byte for byte.
    ASSERT_EQ(m_f.set(20, win, nullptr, 0), 0);
    const State s = Get(20, m_dir + "/kept.bmp");
    EXPECT_EQ(s.enabled, 0);
    EXPECT_EQ(s.hWnd, win);
    EXPECT_EQ(s.flags, 1);
    EXPECT_EQ(ReadFile(m_dir + "/kept.bmp"), bmp);
}

TEST_F(Hapi, SavedBitmapDecodesToTheStoredPicture) {
    const xcb_window_t win = m_x->Window(0, 0, 64, 48);
    const int w = 24, h = 10;
    // Red is x*10 (at most 230 for x<24), green is y*25 (at most 225 for y<10) and blue is x+y, so
    // every channel fits a byte and the pixels differ.
    std::vector<u8> bmp = Bmp(w, h, [](int x, int y) { return static_cast<u32>(x * 10 << 16 | y * 25 << 8 | (x + y)); });
    TVXOsdBmpParam p{0, 0, w, h, static_cast<u32>(bmp.size()), bmp.data()};
    ASSERT_EQ(m_f.set(30, win, &p, 1), 0);
    const std::string saved = m_dir + "/saved.bmp";
    ASSERT_EQ(Get(30, saved).ret, 0);

    // The picture as ffmpeg's raw frame: rows top-down.
    std::vector<u8> raw;
    // BMP rows are stored bottom-up, so walking the stored rows from h-1 down to 0 yields the
    // picture top-down. Each row is w*4 bytes with no padding.
    for (int y = h - 1; y >= 0; --y)
        raw.insert(raw.end(), bmp.begin() + kVpBmpHeaderLen + y * w * 4, bmp.begin() + kVpBmpHeaderLen + (y + 1) * w * 4);
    WriteFile(m_dir + "/raw", raw);
    const std::string fmt =
        rig::Run("ffprobe -v error -show_entries stream=pix_fmt -of csv=p=0 '" + saved + "' | tr -d '\\n'");
    ASSERT_FALSE(fmt.empty());
    // A framemd5 line is comma-separated with the hash last; comparing only the hashes ignores the
    // other fields.
    auto md5 = [](const std::string& out) { return out.substr(out.find_last_of(',') + 1); };
    int st = -1;
    const std::string got = rig::Run("ffmpeg -v error -i '" + saved + "' -f framemd5 - | grep -v '^#'", &st);
    ASSERT_EQ(st, 0);
    const std::string want = rig::Run("ffmpeg -v error -f rawvideo -pix_fmt " + fmt + " -s " + std::to_string(w) + "x" +
                                      std::to_string(h) + " -i '" + m_dir + "/raw' -f framemd5 - | grep -v '^#'");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(md5(got), md5(want)) << got << want;
}

TEST_F(Hapi, UnopenablePathFallsBackToTheDefaultName) {
    const xcb_window_t win = m_x->Window(0, 0, 64, 48);
    std::vector<u8> bmp = SolidBmp(4, 4, 0xABCDEF);
    TVXOsdBmpParam p{0, 0, 4, 4, static_cast<u32>(bmp.size()), bmp.data()};
    ASSERT_EQ(m_f.set(40, win, &p, 1), 0);
    const std::string cwd = std::filesystem::current_path();
    // The working directory is moved into m_dir so a fallback file written by a relative name
    // lands there. It is restored before any check runs.
    std::filesystem::current_path(m_dir);
    const int ret = Get(40, m_dir + "/no/such/folder/x.bmp").ret;
    // A null path and null out-pointers still give 0.
    const int retNull = m_f.get(40, nullptr, nullptr, nullptr, nullptr);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(retNull, 0);
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
        const std::string name = e.path().filename();
        // Fallback names start with the 13-character "SaveOsdBuf40-" and end with ".bmp", so a
        // length of at least 18 requires something between the two.
        if (name.rfind("SaveOsdBuf40-", 0) != 0 || name.size() < 18 || name.substr(name.size() - 4) != ".bmp") continue;
        ++n;
        EXPECT_EQ(ReadFile(e.path()), bmp) << name;
    }
    // At least one file must exist: the unopenable path and the null path both go through the
    // default name.
    EXPECT_GE(n, 1);
}
