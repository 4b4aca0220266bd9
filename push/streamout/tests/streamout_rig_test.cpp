// The stream output against a real nginx-rtmp, checked with ffmpeg's tools.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/pipe.h"
#include "zep/zepmem.h"
#include "zep/zepnode.h"
#include "publish_helpers.h"
#include "testing/rigenv.h"

namespace {

class StreamOutRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SIO_Init();
        s_dir = rig::MakeTempDir("streamout");
        rig::TMediaParams media;
        ASSERT_TRUE(rig::MakeMedia(s_dir, media)) << "ffmpeg could not make the test input";
        s_video = rig::LoadH264(s_dir + "/in.h264", media.fps);
        s_audio = rig::LoadAac(s_dir + "/in.aac", media.sampleRate);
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

// While one stream reconnects to a server that takes the TCP connection and
// never answers the handshake, input for it and for a healthy second stream
// keeps returning at once.
TEST_F(StreamOutRig, InputNeverWaitsOnAPendingReconnect) {
    rig::PrivateNginx nginx(s_dir + "/mute-nginx");
    ASSERT_TRUE(nginx.Start());
    u32 lost = 0, healthy = 0;
    ASSERT_EQ(SIO_CreatePushObj((nginx.Url() + "/" + UniqueName("mute")).c_str(), &lost, nullptr), SIO_OK);
    ASSERT_EQ(SIO_CreatePushObj((m_url + "/" + UniqueName("healthy")).c_str(), &healthy, nullptr), SIO_OK);
    auto frames = Frames();
    pubtest::FeedRealTime(lost, frames, s_mode, 0, 20);
    const u16 port = static_cast<u16>(nginx.Port());
    nginx.Stop();
    // The server's port now completes TCP connections and says nothing.
    plat::Fd mute(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(mute.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(mute.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(mute.Get(), 8), 0);

    // Failed sends close the lost stream's session; then the check reconnects.
    std::atomic<bool> done{false};
    std::atomic<u32> result{0};
    std::thread checker;
    size_t next = 20;
    for (int round = 0; round < 40 && !checker.joinable(); ++round) {
        for (int k = 0; k < 40; ++k, ++next) {
            FRAMEHDR h = pubtest::HeaderOf(frames[next % frames.size()], static_cast<u32>(next), s_mode);
            SIO_InputFrame(lost, &h);
        }
        plat::SleepMs(100);
        done = false;
        std::thread t([&] {
            result = SIO_CheckCnt(lost);
            done = true;
        });
        plat::SleepMs(400);
        if (done) {
            t.join();  // still connected: more failed sends are needed
        } else {
            checker = std::move(t);  // the reconnect is pending
        }
    }
    ASSERT_TRUE(checker.joinable()) << "the lost stream was never reconnected";
    u64 slowest = 0;
    int calls = 0;
    while (!done && calls < 200) {
        for (u32 id : {lost, healthy}) {
            FRAMEHDR h = pubtest::HeaderOf(frames[next % frames.size()], static_cast<u32>(next), s_mode);
            ++next;
            const u64 t0 = plat::MonotonicMs();
            EXPECT_EQ(SIO_InputFrame(id, &h), SIO_OK);
            slowest = std::max(slowest, plat::MonotonicMs() - t0);
            ++calls;
        }
        plat::SleepMs(20);
    }
    checker.join();
    EXPECT_GE(calls, 20) << "the reconnect ended too soon to watch input";
    EXPECT_LT(slowest, 1000u) << "an input call waited on the reconnect";
    EXPECT_EQ(result.load(), static_cast<u32>(SIO_CHECK_CONNECTED));
    SIO_DestroyObj(lost);
    SIO_DestroyObj(healthy);
}

namespace {

struct TPulled {
    std::mutex lock;
    std::vector<std::vector<u8>> frames;  // guarded by lock
    std::vector<int> keys;
};

void OnPulled(u32, FRAMEHDR* f, void* user) {
    auto* p = static_cast<TPulled*>(user);
    if (f->m_byMediaType != MEDIA_TYPE_H264) return;
    std::lock_guard<std::mutex> g(p->lock);
    p->frames.emplace_back(f->m_pData, f->m_pData + f->m_dwDataSize);
    p->keys.push_back(f->m_bKeyFrame);
}

// The NAL units of an Annex B frame, as bytes.
std::vector<std::vector<u8>> Nalus(const std::vector<u8>& d) {
    std::vector<std::vector<u8>> out;
    std::vector<size_t> at;
    for (size_t i = 0; i + 2 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) at.push_back(i + 3);
    for (size_t k = 0; k < at.size(); ++k) {
        size_t end = k + 1 < at.size() ? at[k + 1] - 3 : d.size();
        while (end > at[k] && d[end - 1] == 0) --end;  // the next start code's leading zero
        out.emplace_back(d.begin() + at[k], d.begin() + end);
    }
    return out;
}

}  // namespace

// RtmpSnd* publishes ffmpeg-made H.264; RtmpRcv* pulls it back: SPS and PPS in
// front of the first key frame, then every frame as it was published.
TEST_F(StreamOutRig, SendAndPullInterfaceRoundTrip) {
    const std::string name = UniqueName("pull");
    TRtmpParam param{};
    std::snprintf(param.m_szUrl, sizeof param.m_szUrl, "%s/%s", m_url.c_str(), name.c_str());
    param.m_nTimeOut = 10;

    TPulled pulled;
    u32 rcv = 0;
    ASSERT_EQ(RtmpRcvCreate(0, nullptr, &param, &rcv), 0u);
    u32 dup = 5;
    EXPECT_EQ(RtmpRcvCreate(0, nullptr, &param, &dup), RTMP_API_ERR);
    EXPECT_EQ(dup, 0u);
    ASSERT_EQ(RtmpSetFrameCallback(rcv, OnPulled, &pulled), 0u);
    ASSERT_EQ(RtmpRcvStart(rcv), 0u);
    ASSERT_TRUE(WaitForPlayer(rig::Var("ZORB_RTMP_LOG"), name));

    u32 snd = 0;
    ASSERT_EQ(RtmpSndCreate(nullptr, nullptr, &param, &snd), 0u);
    ASSERT_EQ(RtmpSndStart(snd), 0u);
    EXPECT_EQ(RtmpSndStart(snd), 0u) << "a started slot answers 'has start'";

    FRAMEHDR audio{};
    audio.m_byMediaType = MEDIA_TYPE_AACLC;
    audio.m_pData = s_audio[0].data.data();
    audio.m_dwDataSize = static_cast<u32>(s_audio[0].data.size());
    EXPECT_EQ(RtmpInput(snd, &audio), 0u) << "audio is taken and not sent";
    FRAMEHDR h265 = audio;
    h265.m_byMediaType = MEDIA_TYPE_H265;
    EXPECT_EQ(RtmpInput(snd, &h265), RTMP_API_ERR);

    const size_t count = 60;
    // Every NAL unit comes back as it went out, one per frame (delimiters
    // too), except that SPS and PPS travel once, in the sequence header, and
    // come back in front of the first key frame.
    std::vector<std::vector<u8>> sent, header;
    for (size_t i = 0; i < count; ++i) {
        for (auto& n : Nalus(s_video[i].data)) {
            const u8 type = n[0] & 0x1F;
            if (type == 7 || type == 8) {
                if (header.size() < 2) header.push_back(n);
                continue;
            }
            sent.push_back(n);
        }
    }
    ASSERT_EQ(header.size(), 2u);
    // The delimiter of the first frame goes out before the sequence header;
    // nginx forwards nothing to a player before that header.
    ASSERT_EQ(sent[0][0] & 0x1F, 9);
    sent.erase(sent.begin());
    const u64 start = plat::MonotonicMs();
    for (size_t i = 0; i < count; ++i) {
        const u64 due = start + s_video[i].ptsMs;
        const u64 now = plat::MonotonicMs();
        if (due > now) plat::SleepMs(static_cast<u32>(due - now));
        FRAMEHDR h = pubtest::HeaderOf(s_video[i], static_cast<u32>(i), 0);
        ASSERT_EQ(RtmpInput(snd, &h), 0u) << i;
    }
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> g(pulled.lock);
            if (pulled.frames.size() >= sent.size()) break;
        }
        plat::SleepMs(50);
    }
    EXPECT_EQ(RtmpSndStop(snd), 0u);
    EXPECT_EQ(RtmpSndRelease(snd), 0u);
    EXPECT_EQ(RtmpSndRelease(snd), RTMP_API_ERR);
    EXPECT_EQ(RtmpRcvStop(rcv), 0u);
    EXPECT_EQ(RtmpRcvRelease(rcv), 0u);
    EXPECT_EQ(RtmpRcvStart(rcv), RTMP_API_ERR);

    std::lock_guard<std::mutex> g(pulled.lock);
    ASSERT_EQ(pulled.frames.size(), sent.size());
    bool sawKey = false;
    for (size_t i = 0; i < sent.size(); ++i) {
        auto nalus = Nalus(pulled.frames[i]);
        const bool idr = (sent[i][0] & 0x1F) == 5;
        if (idr && !sawKey) {
            sawKey = true;
            ASSERT_EQ(nalus.size(), 3u) << i;
            EXPECT_EQ(nalus[0], header[0]);
            EXPECT_EQ(nalus[1], header[1]);
            nalus.erase(nalus.begin(), nalus.begin() + 2);
        }
        EXPECT_EQ(nalus, std::vector<std::vector<u8>>{sent[i]}) << i;
        EXPECT_EQ(pulled.keys[i], idr ? 1 : 0) << i;
    }
    EXPECT_TRUE(sawKey);
}

// The send table: one slot per URL, sixteen slots.
TEST(RtmpSendTable, DuplicateUrlAndFullTable) {
    TRtmpParam p{};
    std::vector<u32> ids;
    for (int i = 0; i < 16; ++i) {
        std::snprintf(p.m_szUrl, sizeof p.m_szUrl, "rtmp://127.0.0.1:1/live/t%d", i);
        u32 id = 0;
        ASSERT_EQ(RtmpSndCreate(nullptr, nullptr, &p, &id), 0u);
        ids.push_back(id);
        if (i == 0) {
            u32 again = 9;
            EXPECT_EQ(RtmpSndCreate(nullptr, nullptr, &p, &again), RTMP_API_ERR);
            EXPECT_EQ(again, 0u);
        }
    }
    std::snprintf(p.m_szUrl, sizeof p.m_szUrl, "rtmp://127.0.0.1:1/live/seventeenth");
    u32 id = 9;
    EXPECT_EQ(RtmpSndCreate(nullptr, nullptr, &p, &id), RTMP_API_ERR);
    EXPECT_EQ(id, 0u);
    FRAMEHDR f{};
    f.m_byMediaType = MEDIA_TYPE_H264;
    EXPECT_EQ(RtmpInput(ids[0], &f), RTMP_API_ERR) << "not started";
    for (u32 i : ids) EXPECT_EQ(RtmpSndRelease(i), 0u);
    // Ids are never reused.
    EXPECT_EQ(RtmpSndCreate(nullptr, nullptr, &p, &id), 0u);
    EXPECT_GT(id, ids.back());
    EXPECT_EQ(RtmpSndRelease(id), 0u);
}

// A stream that starts with P frames sends nothing, sound included, until the
// first key frame that carries SPS and PPS; from there on every frame goes.
TEST_F(StreamOutRig, NothingGoesOutBeforeTheFirstKeyFrame) {
    const std::string name = UniqueName("late");
    auto frames = Frames();
    size_t from = 0;  // the first video frame after the first key frame
    while (!(frames[from].video && !frames[from].key)) ++from;
    size_t key = from;  // the next key frame
    while (!(frames[key].video && frames[key].key)) ++key;
    size_t video = 0, audio = 0;
    for (size_t i = key; i < frames.size(); ++i) (frames[i].video ? video : audio)++;

    u32 id = 0;
    ASSERT_EQ(SIO_CreatePushObj((m_url + "/" + name).c_str(), &id, nullptr), SIO_OK);
    pubtest::FeedRealTime(id, frames, s_mode, from, frames.size());
    plat::SleepMs(300);
    SIO_DestroyObj(id);
    const auto rec = rig::FilesWithPrefix(rig::Var("ZORB_RTMP_REC_DIR"), name);
    ASSERT_EQ(rec.size(), 1u);
    ExpectStreams(pubtest::Probe(rec[0]), video, audio, "from the second key frame");
}

// A server that stops reading leaves the sender blocked in a send with the
// cache filling up; destroying the publisher still returns and frees all.
TEST_F(StreamOutRig, DestroyEndsASendBlockedOnAStalledServer) {
    rig::PrivateNginx nginx(s_dir + "/stalled-nginx");
    ASSERT_TRUE(nginx.Start());
    const std::string name = UniqueName("stall");
    const int fds = rig::OpenFdCount();
    u32 id = 0;
    ASSERT_EQ(SIO_CreatePushObj((nginx.Url() + "/" + name).c_str(), &id, nullptr), SIO_OK);
    ASSERT_EQ(::kill(nginx.MasterPid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(nginx.WorkerPid(), SIGSTOP), 0);
    // The first key frame, then 20 MB of 100 KB P frames: more than the
    // socket buffers of both ends hold, so the sender ends up blocked.
    FRAMEHDR key = pubtest::HeaderOf(s_video[0], 0, s_mode);
    ASSERT_EQ(SIO_InputFrame(id, &key), SIO_OK);
    std::vector<u8> big(100 * 1024, 0x5A);
    big[0] = big[1] = big[2] = 0;
    big[3] = 1;
    big[4] = 0x41;  // non-IDR slice
    size_t queued = 0;
    for (u32 i = 1; i <= 200; ++i) {
        FRAMEHDR h{};
        h.m_byMediaType = MEDIA_TYPE_H264;
        h.m_pData = big.data();
        h.m_dwDataSize = static_cast<u32>(big.size());
        h.m_dwFrameID = i;
        h.m_dwTimeStamp = plat::TickCount32();
        if (SIO_InputFrame(id, &h) == SIO_OK) ++queued;
    }
    EXPECT_EQ(queued, 200u);
    SIO_DestroyObj(id);
    EXPECT_EQ(SIO_CheckCnt(id), SIO_BAD_ID);
    EXPECT_EQ(rig::OpenFdCount(), fds);
    ::kill(nginx.WorkerPid(), SIGCONT);
    ::kill(nginx.MasterPid(), SIGCONT);
    nginx.Stop();
}

namespace {
// SIO_Init starts Zep when the host has not; a host quits it before it exits.
struct ZepQuitAtExit : ::testing::Environment {
    void TearDown() override {
        if (ZepIsInitialized()) ZepQuit();
    }
};
const auto* const g_zepQuit = ::testing::AddGlobalTestEnvironment(new ZepQuitAtExit);
}  // namespace
