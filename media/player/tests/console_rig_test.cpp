// The debug console on a built-in port playing a stream on the rig's X
// server: the port made, played and watched by console commands in a host
// process, the stream fed by the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "nexohost.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"

namespace {

constexpr int kW = 320, kH = 240;

class ConsoleRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string disp = rig::Var("DISPLAY");
        ASSERT_FALSE(disp.empty()) << "no rig display";
        ::setenv("DISPLAY", disp.c_str(), 1);  // the host inherits it
        s_dir = rig::MakeTempDir("nexoconrig");
        // An H.264 program stream of two seconds (GStreamer's, with its stream map).
        ASSERT_EQ(rig::Shell("cd " + s_dir +
                             " && ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 "
                             "-pix_fmt yuv420p -g 25 -bf 0 in.mp4 && gst-launch-1.0 -q filesrc location=in.mp4 ! "
                             "qtdemux name=d d.video_0 ! queue ! h264parse ! mpegpsmux ! filesink location=in.ps"),
                  0);
        s_con = std::make_unique<nexotest::CConsole>();
    }
    static void TearDownTestSuite() {
        s_con.reset();
        std::filesystem::remove_all(s_dir);
    }
    void SetUp() override {
        if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
        ASSERT_TRUE(s_con->Ready());
        ASSERT_TRUE(m_x.Ok());
    }
    static nexotest::CConsole::TResult Run(const std::string& cmd) {
        auto r = s_con->Run(cmd);
        EXPECT_TRUE(r.ok) << cmd;
        return r;
    }
    // A built-in port made by nexocreatedecode, its number as nexoshowall
    // lists it; -1 when none appeared.
    static int CreatedPort() {
        EXPECT_EQ(Run("nexocreatedecode 0 0").value, 1);
        const std::string all = Run("nexoshowall").text;
        // The last "解码器NN" heading names the port made last.
        static const std::string kHeading = "解码器";
        int port = -1;
        for (size_t at = all.find(kHeading); at != std::string::npos; at = all.find(kHeading, at + 1))
            port = std::atoi(all.c_str() + at + kHeading.size());
        EXPECT_NE(all.find("nexoplay decode num: "), std::string::npos) << all;
        return port;
    }

    // True while the host process holds the file open.
    static bool OpenByHost(const std::string& path) {
        const std::string fds = "/proc/" + std::to_string(s_con->Host().Pid()) + "/fd";
        for (const auto& e : std::filesystem::directory_iterator(fds)) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) == path) return true;
        }
        return false;
    }

    static inline std::string s_dir;
    static inline std::unique_ptr<nexotest::CConsole> s_con;
    rig::XDisplay m_x;
};

}  // namespace

// Made, played into the test's window and fed: the YUV test callback logs
// each picture, the status shows the proxy's ports and state, the current
// picture goes to getbmp.bmp as a bitmap ffprobe reads.
TEST_F(ConsoleRig, BuiltInPortPlaysAndShowsItsStatusPicturesAndBitmap) {
    nexotest::CHost& host = s_con->Host();
    const int port = CreatedPort();
    ASSERT_GE(port, 0);
    const std::string p = std::to_string(port);
    const xcb_window_t win = m_x.Window(0, 0, kW, kH);
    // Pictures shown as they are decoded.
    EXPECT_NE(Run("nexosettimer " + p + " 0").text.find("return:1 mode:0"), std::string::npos);
    EXPECT_NE(Run("nexoplay " + p + " " + std::to_string(win)).text.find("<nexoplay> return:1 wnd:"),
              std::string::npos);
    // Log lines of every level on this screen, then the YUV test callback.
    EXPECT_EQ(Run("nexolog 8 0 1 0 0 0 0").value, 1);
    // The decode-info callback tells a picture was shown (the bitmap below
    // is the shown picture).
    Run("nexocallback " + p + " 4 1");
    Run("nexocallback " + p + " 5 1");
    EXPECT_GT(host.Do("feedps " + p + " " + s_dir + "/in.ps 4096"), 0);
    EXPECT_TRUE(s_con->WaitFor("<DecCALLBACK>"));
    EXPECT_TRUE(s_con->WaitFor("Wid:320; Hgt:240;"));
    EXPECT_TRUE(s_con->WaitFor("<pSetDecInfoCallback>"));
    ASSERT_EQ(host.Do("cd " + s_dir), 0);
    Run("nexobmp " + p);
    const std::string bmp = s_dir + "/getbmp.bmp";
    EXPECT_TRUE(std::filesystem::exists(bmp)) << Run("nexogeterror " + p).text;
    EXPECT_EQ(rig::Run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + bmp),
              "bmp,320,240\n");
    Run("nexocallback " + p + " 4 0");
    Run("nexocallback " + p + " 5 0");
    EXPECT_EQ(Run("nexolog 0 0 0 0 0 0 0").value, 1);

    const std::string show = Run("nexoshow " + p).text;
    EXPECT_NE(show.find("     video play rate:"), std::string::npos) << show;
    // The statistics lines come with the port's statistics call, which a
    // built-in port answers.
    EXPECT_EQ(show.find("no Statis\n"), std::string::npos) << show;
    {
        for (const char* line : {"     video render:width320； Height:240\n", "     VidDecPort:", "     input line ",
                                 "     auto dec stop: 0\n", "*************Decoder Status*************",
                                 "     video dec rate:", "     video width:320\n", "     audio dec bitRate per minute:"})
            EXPECT_NE(show.find(line), std::string::npos) << line << "\n" << show;
        EXPECT_NE(show.find("     video Wnd:" + [&] {
                      char s[16];
                      std::snprintf(s, sizeof s, "%x", win);
                      return std::string(s);
                  }()),
                  std::string::npos)
            << show;
    }
    EXPECT_NE(Run("nexogettimer " + p).text.find("记录的解码模式: "), std::string::npos);

    // The video input dump: three files open while on, closed when off.
    const std::string base = s_dir + "/vin";
    EXPECT_NE(Run("nexosavebit " + p + " " + base + " 0 0").text.find("<nexosavebit> return:0 path:" + base),
              std::string::npos);
    for (const char* ext : {".dat", ".txt", ".info"}) {
        EXPECT_TRUE(std::filesystem::exists(base + ext)) << ext;
        EXPECT_TRUE(OpenByHost(base + ext)) << ext;
    }
    EXPECT_GT(host.Do("feedps " + p + " " + s_dir + "/in.ps 4096"), 0);
    EXPECT_NE(Run("nexosavebit " + p).text.find("<nexosavebit> return:0 path:(null)"), std::string::npos);
    for (const char* ext : {".dat", ".txt", ".info"}) EXPECT_FALSE(OpenByHost(base + ext)) << ext;
    // Each frame: its payload, its length line and one 56-byte record.
    const auto dat = std::filesystem::file_size(base + ".dat");
    const auto info = std::filesystem::file_size(base + ".info");
    EXPECT_GT(dat, 0u);
    EXPECT_GT(info, 0u);
    EXPECT_EQ(info % 56, 0u);
    std::ifstream txt(base + ".txt");
    size_t sum = 0, lines = 0;
    for (long n = 0; txt >> n; ++lines) sum += static_cast<size_t>(n);
    EXPECT_EQ(sum, dat);
    EXPECT_EQ(lines * 56, info);

    Run("nexodeldecode " + p);
}
