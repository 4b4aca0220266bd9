// zorb with the real push worker qepush and the local RTMP server of the
// test rig, with the fixture capture and playing libraries beside qepush.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
