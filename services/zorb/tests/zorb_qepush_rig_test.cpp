// zorb with the real push worker qepush and the local RTMP server of the
// test rig, with the fixture capture and playing libraries beside qepush.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "testrig/media.h"
#include "testrig/rigenv.h"
#include "zorbproc.h"

using namespace zorbtest;

namespace {

TEST(ZorbWithQepush, WebRequestsStartWatchRestartAndStopAPush) {
    const std::string qepush = BinDir() + "qepush";
    if (!std::filesystem::exists(qepush)) GTEST_SKIP() << "build/bin/qepush is not built yet";
    const std::string rtmp = rig::Var("ZORB_RTMP_URL");
    ASSERT_FALSE(rtmp.empty()) << "test rig without nginx";

    // zorb runs from its own folder; the worker it starts there is a copy of
    // the built qepush with the fixture capture and playing libraries beside
    // it, as qepush loads them from its own folder.
    const std::string fixtures = BinDir() + "qepush_fixtures/";
    ASSERT_TRUE(std::filesystem::exists(fixtures + "libnexovideocap.so")) << "fixture libraries not built";
    ZorbProc z("");
    // The fixture libraries play media made here; qepush inherits the variable through zorb.
    rig::TMediaParams params;
    params.channels = 1;
    params.fps = 25;
    params.gop = 25;
    params.seconds = 4;
    ASSERT_TRUE(rig::MakeMedia(z.m_dir, params));
    ::setenv("QEPUSH_FIXTURE_MEDIA", z.m_dir.c_str(), 1);
    std::filesystem::copy_file(qepush, z.m_dir + "/qepush");
    for (const char* lib : {"libnexovideocap.so", "libnexoplay.so"})
        std::filesystem::copy_file(fixtures + lib, z.m_dir + "/" + lib);
    ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt");

    const std::string url = rtmp + "/zorbe2e" + std::to_string(getpid());
    Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":1,"isdesktop":1,"keyframeinterval":1,"url":")" + url +
                       "\"}");
    ASSERT_EQ(r.Num("error"), 0) << r.Text();
    const std::string probe = rig::Run("timeout 30 ffprobe -v error -rw_timeout 20000000 -show_entries "
                                       "stream=codec_name -of csv=p=0 '" + url + "' 2>&1");
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate","ssno":2})").Num("pushstate"), 1);

    // A worker killed while the push is wanted is started again.
    auto first = z.Workers();
    ASSERT_EQ(first.size(), 1u);
    kill(first[0], SIGKILL);
    EXPECT_TRUE(WaitUntil([&] {
        auto w = z.Workers();
        return w.size() == 1 && w[0] != first[0];
    }));

    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush","ssno":3})").Num("error"), 0);
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate","ssno":4})").Num("pushstate"), 0);

    Reply res = z.AskOne(R"({"req":"getCapResolution","ssno":5})");
    EXPECT_EQ(res.Num("sson"), 5) << res.Text();
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
}

// Files of one log in a folder (name prefix, suffix).
size_t LogFiles(const std::string& dir, const std::string& prefix, const std::string& suffix) {
    size_t n = 0;
    for (const auto& f : rig::FilesWithPrefix(dir, prefix))  // full paths
        if (f.size() > suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
    return n;
}

// The README's push: the desktop alone at 15 frames per second, with the
// real capture library and no playing library beside qepush. The stream
// carries 15 frames a second, evenly spaced; with log files of 1 KB every
// log keeps only its configured number of files.
TEST(ZorbWithQepush, DesktopPushKeepsItsFrameRateAndItsLogsPruned) {
    const std::string qepush = BinDir() + "qepush";
    if (!std::filesystem::exists(qepush)) GTEST_SKIP() << "build/bin/qepush is not built yet";
    const std::string rtmp = rig::Var("ZORB_RTMP_URL");
    ASSERT_FALSE(rtmp.empty()) << "test rig without nginx";
    ASSERT_TRUE(std::filesystem::exists(BinDir() + "libnexovideocap.so"));
    const std::string display = rig::Var("DISPLAY");
    ASSERT_FALSE(display.empty()) << "test rig without a display";
    ::setenv("DISPLAY", display.c_str(), 1);  // qepush inherits it through zorb

    ZorbProc z("");
    std::filesystem::copy_file(qepush, z.m_dir + "/qepush");
    // The capture library and the outside libraries it loads from its folder.
    for (const auto& e : std::filesystem::directory_iterator(BinDir())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("lib", 0) == 0 && e.path().extension() == ".so")
            std::filesystem::create_symlink(e.path(), z.m_dir + "/" + name);
    }
    ::setenv("ZEP_LOG_FILE_KB", "1", 1);
    const bool started = z.Start();
    ::unsetenv("ZEP_LOG_FILE_KB");
    ASSERT_TRUE(started) << ReadText(z.m_dir + "/out.txt");

    const std::string name = "zorbfps" + std::to_string(getpid());
    const std::string url = rtmp + "/" + name;
    Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":1,"isdesktop":1,"hasaudio":0,"framerate":15,"url":")" +
                       url + "\"}");
    ASSERT_EQ(r.Num("error"), 0) << r.Text();

    // Six seconds of the live stream; the first second (the encoder's
    // start) is left out.
    const std::string pts = rig::Run("timeout 40 ffprobe -v error -rw_timeout 20000000 -read_intervals %+7 "
                                     "-select_streams v -show_entries packet=pts_time -of csv=p=0 '" + url + "' 2>&1");
    std::vector<double> t;
    std::istringstream ss(pts);
    for (std::string line; std::getline(ss, line);)
        if (!line.empty()) t.push_back(std::atof(line.c_str()));
    ASSERT_GT(t.size(), 40u) << pts;
    t.erase(t.begin(), t.begin() + 15);
    const double fps = static_cast<double>(t.size() - 1) / (t.back() - t.front());
    EXPECT_NEAR(fps, 15.0, 1.5) << pts;
    // Dropped pictures are spread evenly: nearly every step is a fifteenth
    // of a second (the time stamps are whole milliseconds).
    size_t even = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        const double step = t[i] - t[i - 1];
        if (step > 0.060 && step < 0.074) ++even;
    }
    EXPECT_GE(even, (t.size() - 1) * 9 / 10) << pts;

    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush","ssno":2})").Num("error"), 0);
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
    // The recording of the whole push reads 15/1.
    std::string rec;
    ASSERT_TRUE(WaitUntil([&] {
        const auto files = rig::FilesWithPrefix(rig::Var("ZORB_RTMP_REC_DIR"), name);
        if (!files.empty()) rec = files[0];
        return !rec.empty();
    }));
    const std::string rate =
        rig::Run("ffprobe -v error -select_streams v -show_entries stream=r_frame_rate -of csv=p=0 '" + rec + "' 2>&1");
    EXPECT_EQ(rate.substr(0, rate.find('\n')), "15/1");

    // Every log keeps at most its configured number of files of each kind;
    // zorb's and the capture library's have rotated past their limits.
    const std::string log = z.m_dir + "/log", cap = z.m_dir + "/log/nexoplaycap";
    struct Limit {
        std::string dir, prefix;
        size_t files;
        bool rotated;
    } limits[] = {{log, "zorb-zorb-", 5, true}, {log, "qepush-qepush-", 25, false},
                  {cap, "nexoplay.log-qepush-", 32, false}};
    for (const auto& l : limits) {
        for (const char* suffix : {".runlog", ".errlog"}) {
            const size_t n = LogFiles(l.dir, l.prefix, suffix);
            EXPECT_LE(n, l.files) << l.prefix << suffix;
            if (l.rotated && std::string(suffix) == ".runlog") {
                EXPECT_EQ(n, l.files) << l.prefix << suffix;
            }
        }
    }
    // Per-frame lines are off by default.
    std::string capText;
    for (const auto& f : rig::FilesWithPrefix(cap, "")) capText += ReadText(f);
    EXPECT_FALSE(capText.empty());
    EXPECT_EQ(capText.find("no buf"), std::string::npos);
    EXPECT_EQ(capText.find("[frame]"), std::string::npos);
}

}  // namespace
