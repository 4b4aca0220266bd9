// The stream output against a real nginx-rtmp, checked with ffmpeg's tools.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/pipe.h"
#include "zep/zepmem.h"
#include "publish_helpers.h"
#include "testrig/rigenv.h"

namespace {

class StreamOutRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The host starts Zep (and its pool) before the stream output.
        ZepMemPoolInit(nullptr, ZepGlobalMemPool());
        SIO_Init();
        s_dir = rig::MakeTempDir("streamout");
        rig::TMediaSpec spec;
        ASSERT_TRUE(rig::MakeMedia(s_dir, spec)) << "ffmpeg could not make the test input";
        s_video = rig::LoadH264(s_dir + "/in.h264", spec.fps);
        s_audio = rig::LoadAac(s_dir + "/in.aac", spec.sampleRate);
        ASSERT_GT(s_video.size(), 60u);
        ASSERT_TRUE(s_video[0].key);
        ASSERT_GT(s_audio.size(), 100u);
        ASSERT_TRUE(AudioModeFromFormat(MEDIA_TYPE_AACLC, 48000, 2, &s_mode));
    }
    static void TearDownTestSuite() { rig::Run("rm -rf " + s_dir); }

    void SetUp() override {
        m_url = rig::Var("ZORB_RTMP_URL");
        if (m_url.empty()) GTEST_SKIP() << "no RTMP server in the rig";
    }

    std::vector<rig::TMediaFrame> Frames() const { return rig::Interleave(s_video, s_audio); }
    static std::string UniqueName(const char* tag) {
        return std::string(tag) + std::to_string(::getpid()) + "x" + std::to_string(plat::MonotonicMs());
    }
    // Waits until nginx has a reader on the name (its log says so).
    static bool WaitForPlayer(const std::string& log, const std::string& name) {
        for (int i = 0; i < 200; ++i) {
            std::ifstream f(log);
            std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (all.find("play: name='" + name + "'") != std::string::npos) return true;
            plat::SleepMs(50);
        }
        return false;
    }

    static std::string s_dir;
    static std::vector<rig::TMediaFrame> s_video, s_audio;
    static u8 s_mode;
    std::string m_url;
};
std::string StreamOutRig::s_dir;
std::vector<rig::TMediaFrame> StreamOutRig::s_video, StreamOutRig::s_audio;
u8 StreamOutRig::s_mode = 0;

void ExpectStreams(const pubtest::TProbe& p, size_t videoFrames, size_t audioFrames, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.video.at("codec_name"), "h264");
    EXPECT_EQ(p.video.at("width"), "320");
    EXPECT_EQ(p.video.at("height"), "240");
    EXPECT_EQ(p.audio.at("codec_name"), "aac");
    EXPECT_EQ(p.audio.at("sample_rate"), "48000");
    EXPECT_EQ(p.audio.at("channels"), "2");
    EXPECT_EQ(p.videoDts.size(), videoFrames);
    EXPECT_EQ(p.audioDts.size(), audioFrames);
    EXPECT_TRUE(pubtest::StrictlyIncreasing(p.videoDts));
    EXPECT_TRUE(pubtest::StrictlyIncreasing(p.audioDts));
}

}  // namespace

// H.264 and AAC fed at real-time pace reach the server whole: the recording
// and a reader that joined first both hold every frame.
TEST_F(StreamOutRig, PublishedStreamIsRecordedAndPlayedWhole) {
    const std::string name = UniqueName("whole");
    const std::string live = s_dir + "/" + name + "-live.flv";
    rig::Child reader;
    ASSERT_TRUE(reader.Start({"timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "20000000",
                              "-i", m_url + "/" + name, "-c", "copy", "-f", "flv", live}));
    ASSERT_TRUE(WaitForPlayer(rig::Var("ZORB_RTMP_LOG"), name));

    const int fds = rig::OpenFdCount();
    u32 id = 0;
    ASSERT_EQ(SIO_CreatePushObj((m_url + "/" + name).c_str(), &id, nullptr), SIO_OK);
    ASSERT_NE(id, 0u);
    auto frames = Frames();
    EXPECT_EQ(pubtest::FeedRealTime(id, frames, s_mode), frames.size());
    plat::SleepMs(300);  // the sender drains the last frames
    SIO_DestroyObj(id);
    EXPECT_EQ(rig::OpenFdCount(), fds) << "the publisher left descriptors open";
    EXPECT_EQ(reader.Wait(), 0);

    const auto rec = rig::FilesWithPrefix(rig::Var("ZORB_RTMP_REC_DIR"), name);
    ASSERT_EQ(rec.size(), 1u);
    ExpectStreams(pubtest::Probe(rec[0]), s_video.size(), s_audio.size(), "recording");
    ExpectStreams(pubtest::Probe(live), s_video.size(), s_audio.size(), "live read");
}

// A publish the server refuses is a failed connection, and the slot is free.
TEST_F(StreamOutRig, RefusedPublishIsAFailedConnection) {
    const std::string name = UniqueName("refused");
    u32 first = 0, second = 7, denied = 7;
    ASSERT_EQ(SIO_CreatePushObj((m_url + "/" + name).c_str(), &first, nullptr), SIO_OK);
    // The name is already live.
    EXPECT_EQ(SIO_CreatePushObj((m_url + "/" + name).c_str(), &second, nullptr), SIO_CONNECT_FAILED);
    EXPECT_EQ(second, 0u);
    // The address may not publish there.
    EXPECT_EQ(SIO_CreatePushObj((rig::Var("ZORB_RTMP_DENY_URL") + "/" + name).c_str(), &denied, nullptr),
              SIO_CONNECT_FAILED);
    EXPECT_EQ(denied, 0u);
    EXPECT_EQ(SIO_CheckCnt(first), SIO_CHECK_CONNECTED);
    SIO_DestroyObj(first);
    EXPECT_EQ(SIO_CheckCnt(first), SIO_BAD_ID);
}

// A server that takes the TCP connection but never answers the handshake is
// given up, and nothing is left behind.
TEST_F(StreamOutRig, SilentServerIsGivenUp) {
    plat::Fd lsn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lsn.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lsn.Get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lsn.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live/silent";
    const int fds = rig::OpenFdCount();
    u32 id = 9;
    EXPECT_EQ(SIO_CreatePushObj(url.c_str(), &id, nullptr), SIO_CONNECT_FAILED);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(rig::OpenFdCount(), fds);
}

// Losing the server mid-stream shows in SIO_CheckCnt; once the server is back
// the stream resumes with a new sequence header (the second recording decodes
// on its own), and nothing hangs while it is gone.
TEST_F(StreamOutRig, ServerLossIsReportedAndStreamResumes) {
    rig::PrivateNginx nginx(s_dir + "/own-nginx");
    ASSERT_TRUE(nginx.Start());
    const std::string name = UniqueName("resume");
    const int fds = rig::OpenFdCount();
    u32 id = 0;
    ASSERT_EQ(SIO_CreatePushObj((nginx.Url() + "/" + name).c_str(), &id, nullptr), SIO_OK);
    auto frames = Frames();
    const size_t half = frames.size() / 2;
    pubtest::FeedRealTime(id, frames, s_mode, 0, half);
    nginx.Stop();

    // Frames keep coming while the server is gone; within a few seconds the
    // failed sends close the session and the check tries to reconnect.
    testing::internal::CaptureStdout();
    u32 check = SIO_CHECK_CONNECTED;
    bool lost = false;
    for (int round = 0; round < 20 && !lost; ++round) {
        pubtest::FeedRealTime(id, frames, s_mode, half, half + 30);
        check = SIO_CheckCnt(id);
        lost = testing::internal::GetCapturedStdout().find("无法连接媒体服务器!!") != std::string::npos;
        if (!lost) testing::internal::CaptureStdout();
    }
    ASSERT_TRUE(lost) << "the loss was never reported";
    EXPECT_EQ(check, SIO_CHECK_CONNECTED);

    ASSERT_TRUE(nginx.Start(nginx.Port()));
    u32 again = SIO_CHECK_CONNECTED;
    for (int round = 0; round < 20 && again != SIO_OK; ++round) again = SIO_CheckCnt(id);
    ASSERT_EQ(again, SIO_OK);
    EXPECT_EQ(SIO_CheckCnt(id), SIO_CHECK_CONNECTED);
    // From a key frame on: the whole second half (it starts at a key frame).
    size_t k = half;
    while (k < frames.size() && !(frames[k].video && frames[k].key)) ++k;
    ASSERT_LT(k, frames.size());
    pubtest::FeedRealTime(id, frames, s_mode, k, frames.size());
    plat::SleepMs(300);
    SIO_DestroyObj(id);
    nginx.Stop();
    EXPECT_EQ(rig::OpenFdCount(), fds);

    const auto rec = rig::FilesWithPrefix(nginx.RecDir(), name);
    ASSERT_EQ(rec.size(), 2u);
    size_t videoAfter = 0, audioAfter = 0;
    for (size_t i = k; i < frames.size(); ++i) (frames[i].video ? videoAfter : audioAfter)++;
    ExpectStreams(pubtest::Probe(rec[1]), videoAfter, audioAfter, "after the server came back");
}
