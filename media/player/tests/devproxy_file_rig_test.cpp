// The built-in back end playing files on the rig's X server and sound
// server: MP4 and ASF files written by the port's own recorder, sound-only
// and multi-stream files made by ffmpeg; seeking, trick play and steps; the
// recording and re-encode hooks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "nexoplay/tsconvert.h"
#include "nexort/nexolog.h"
#include "portframe.h"
#include "rawrecords.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "vxdecode/vxvideodecode.h"
#include "vxmedia/mediatype.h"

namespace fs = std::filesystem;

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265\n"; }

// The tests' view of a port's file state.
struct TDevProxyFileProbe {
    static u8 StreamCount(const CVXDevProxy& p) { return p.m_byStreamCount; }
    static i32 AudioStreams(const CVXDevProxy& p) { return p.m_nFileAudioStreams; }
    static BOOL32 StepFlag(const CVXDevProxy& p) { return p.m_bOneBack.load(); }
    static i32 FileSpeedMode(const CVXDevProxy& p) { return p.m_nFileSpeedMode.load(); }
    static bool CipherHandle(const CVXDevProxy& p) { return p.m_pVXSSLDecHandle != nullptr; }
    // Makes the first stream of the open file an H.263 stream.
    static void MakeH263(CVXDevProxy& p, u8 byStreamNum) {
        p.m_atFileStream[0].byStreamNum = byStreamNum;
        p.m_atFileStream[0].byMediaType = MEDIA_TYPE_H263;
        p.m_atFileStream[0].bAudio = 0;
    }
};

namespace {

constexpr int kW = 320, kH = 240, kFps = 30, kGop = 15;  // a key frame every 500 ms

struct THost {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::vector<u64> stamps;  // shown pictures, in order
    size_t pcmFrames = 0;
    int fileEnd = 0;
    size_t picturesAtEnd = 0;
    std::vector<tagRawData> raw;
    std::vector<std::vector<u8>> rawBytes;

    template <class Pred>
    bool WaitFor(Pred p, int ms = 15000) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), p);
    }
    size_t Pictures() {
        std::lock_guard lk(mu);
        return stamps.size();
    }
    u64 LastStamp() {
        std::lock_guard lk(mu);
        return stamps.empty() ? ~0ull : stamps.back();
    }
    static void Yuv(int, __tVXFrameInfo* f, void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        h->stamps.push_back(f->m_qwNetTimeStamp);
        h->cv.notify_all();
    }
    static void Pcm(int, __tVXFrameInfo*, void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        ++h->pcmFrames;
        h->cv.notify_all();
    }
    static void FileEnd(int, void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        ++h->fileEnd;
        h->picturesAtEnd = h->stamps.size();
        h->cv.notify_all();
    }
    static void Raw(tagRawData* f, void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        h->raw.push_back(*f);
        h->rawBytes.emplace_back(f->m_pbyData, f->m_pbyData + f->m_dwDataLen);
        h->cv.notify_all();
    }
};

template <class F>
PFN_DUDOVO_Callback Cb(F f) {
    return reinterpret_cast<PFN_DUDOVO_Callback>(f);
}

std::string Probe(const std::string& path, const std::string& entries) {
    return rig::Run("ffprobe -v error -show_entries " + entries + " -of csv=p=0 " + path);
}

class File : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        const std::string disp = rig::Var("DISPLAY");
        ASSERT_FALSE(disp.empty()) << "no rig display";
        ::setenv("DISPLAY", disp.c_str(), 1);
        ::dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
        ASSERT_TRUE(DUDOVO_Startup());
        char tmpl[] = "/tmp/dvfileXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        rig::TMediaParams p;
        p.width = kW;
        p.height = kH;
        p.fps = kFps;
        p.seconds = 2;
        p.channels = 1;
        p.gop = kGop;
        ASSERT_TRUE(rig::MakeMedia(s_dir, p));
        s_video = rig::LoadH264(s_dir + "/in.h264", kFps);
        s_audio = rig::LoadAac(s_dir + "/in.aac", 48000);
        ASSERT_FALSE(s_video.empty());
        ASSERT_FALSE(s_audio.empty());
        // Files of the port's own recorder: a live recording of a stream.
        for (const char* name : {"rec.mp4", "rec.asf"}) ASSERT_NO_FATAL_FAILURE(Record(s_dir + "/" + name));
        ASSERT_EQ(rig::Shell("ffmpeg -nostdin -v error -y -i " + s_dir + "/in.aac -c copy " + s_dir + "/sound.m4a"),
                  0);
    }
    static void TearDownTestSuite() {
        DUDOVO_Cleanup();
        fs::remove_all(s_dir);
    }
    // Records the clip through a stream port's live recording.
    static void Record(const std::string& path) {
        i32 port = -1;
        ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
        IDevProxy* p = PortEntry(port);
        ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
        ASSERT_EQ(p->StartLocalRecordExt(path.c_str(), 0, 0, -1, 1, 0), 1) << p->m_dwLastError;
        FeedAll(port, s_video.size());
        EXPECT_EQ(p->StopLocalRecord(), 1) << p->m_dwLastError;
        DUDOVO_FreePort(port);
    }
    // Feeds the first n video frames with the sound up to the last of them.
    static void FeedAll(i32 port, size_t n, size_t from = 0) {
        size_t a = 0;
        for (size_t i = from; i < n; ++i) {
            tagRawData v = VideoRecord(s_video[i], static_cast<u32>(i), kW, kH);
            ASSERT_EQ(DUDOVO_InputVideoData(port, &v), 1) << i << " " << DUDOVO_GetLastError(port);
            while (a < s_audio.size() && s_audio[a].ptsMs <= s_video[i].ptsMs) {
                tagRawData r = AudioRecord(s_audio[a], static_cast<u32>(a), 48000);
                ++a;
                ASSERT_EQ(DUDOVO_InputAudioData(port, &r), 1) << DUDOVO_GetLastError(port);
            }
        }
    }
    // The clip's video times, in order.
    static std::vector<u32> VideoTimes() {
        std::vector<u32> t;
        for (const auto& f : s_video) t.push_back(f.ptsMs);
        return t;
    }
    void SetUp() override {
        ASSERT_TRUE(m_x.Ok());
        ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &m_port), 1);
        m_proxy = static_cast<CVXDevProxy*>(PortEntry(m_port));
    }
    void TearDown() override {
        if (m_port >= 0) DUDOVO_FreePort(m_port);
    }
    // Starts the file paused on its first picture, stamps seen through the
    // YUV callback.
    void StartPaused(const std::string& name) {
        ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &m_host), 1);
        ASSERT_EQ(m_proxy->StartFile((s_dir + "/" + name).c_str()), 1) << m_proxy->m_dwLastError;
        m_win = m_x.Window(0, 0, kW, kH);
        ASSERT_EQ(DUDOVO_Play(m_port, m_win), 1);
        ASSERT_TRUE(m_host.WaitFor([&] { return !m_host.stamps.empty(); }));
        ASSERT_EQ(m_proxy->SetPlayPause(1), 1) << m_proxy->m_dwLastError;
    }

    static std::string s_dir;
    static std::vector<rig::TMediaFrame> s_video, s_audio;
    rig::XDisplay m_x;
    xcb_window_t m_win = 0;
    THost m_host;  // outlives the port
    i32 m_port = -1;
    CVXDevProxy* m_proxy = nullptr;
};
std::string File::s_dir;
std::vector<rig::TMediaFrame> File::s_video, File::s_audio;

}  // namespace

TEST_F(File, RecordingsAreReadByFfprobe) {
    for (const char* name : {"rec.mp4", "rec.asf"}) {
        SCOPED_TRACE(name);
        const std::string path = s_dir + "/" + name;
        EXPECT_EQ(rig::Run("ffprobe -v error -count_frames -select_streams v -show_entries "
                           "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + path),
                  "h264," + std::to_string(kW) + "," + std::to_string(kH) + "," + std::to_string(s_video.size()) +
                      "\n");
        EXPECT_EQ(Probe(path, "stream=codec_type,codec_name -select_streams a"), "aac,audio\n");
    }
}

// Each recorded file plays every picture with sound; the file-end callback
// comes once, after the last picture.
TEST_F(File, RecordedFilesPlayToTheEndOnce) {
    for (const char* name : {"rec.mp4", "rec.asf"}) {
        SCOPED_TRACE(name);
        THost host;
        i32 port = -1;
        ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
        auto* p = static_cast<CVXDevProxy*>(PortEntry(port));
        ASSERT_EQ(DUDOVO_SetYUVDataCallback(port, Cb(&THost::Yuv), &host), 1);
        ASSERT_EQ(DUDOVO_SetPCMDataCallback(port, Cb(&THost::Pcm), &host), 1);
        ASSERT_EQ(p->SetFileEndCB(Cb(&THost::FileEnd), &host), 1);
        ASSERT_EQ(p->StartFile((s_dir + "/" + name).c_str()), 1) << p->m_dwLastError;
        EXPECT_EQ(p->GetTotalFrameNum(), static_cast<i32>(s_video.size()));
        EXPECT_NEAR(p->GetTotalTime(), 2000, 100);
        EXPECT_EQ(p->FirstVideoTime(), 0u);
        EXPECT_EQ(p->LastVideoTime(), s_video.back().ptsMs);
        ASSERT_EQ(DUDOVO_Play(port, m_x.Window(0, 0, kW, kH)), 1);
        ASSERT_TRUE(host.WaitFor([&] { return host.fileEnd > 0; }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard lk(host.mu);
            EXPECT_EQ(host.fileEnd, 1);
            EXPECT_EQ(host.picturesAtEnd, s_video.size());
            EXPECT_EQ(host.stamps.size(), s_video.size());
            std::vector<u64> want(s_video.size());
            for (size_t i = 0; i < want.size(); ++i) want[i] = s_video[i].ptsMs;
            EXPECT_EQ(host.stamps, want);
            EXPECT_GT(host.pcmFrames, s_audio.size() / 2);
        }
        EXPECT_EQ(p->GetPlayTime(), static_cast<i32>(s_video.back().ptsMs));
        EXPECT_NEAR(p->GetPlayPos(), 1.0f, 0.05f);
        EXPECT_EQ(p->StopFile(), 1) << p->m_dwLastError;
        DUDOVO_FreePort(port);
    }
}

// A sound-only file: its speed and step calls answer 25 and the play time is
// the time of the last frame the reader gave.
TEST_F(File, SoundOnlyFile) {
    ASSERT_EQ(DUDOVO_SetPCMDataCallback(m_port, Cb(&THost::Pcm), &m_host), 1);
    ASSERT_EQ(m_proxy->SetFileEndCB(Cb(&THost::FileEnd), &m_host), 1);
    ASSERT_EQ(m_proxy->StartFile((s_dir + "/sound.m4a").c_str()), 1) << m_proxy->m_dwLastError;
    EXPECT_EQ(TDevProxyFileProbe::StreamCount(*m_proxy), 1);
    const bool sound = DUDOVO_PlaySound(m_port) == 1;
    ASSERT_EQ(DUDOVO_Play(m_port, m_x.Window(0, 0, kW, kH)), 1);
    EXPECT_EQ(m_proxy->SetPlaySpeed(6), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 25u);
    ASSERT_TRUE(m_host.WaitFor([&] { return m_host.pcmFrames >= s_audio.size() - 2; }, 10000)) << m_host.pcmFrames;
    // At the end of the file the play time is the file's total time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (m_proxy->GetPlayTime() != m_proxy->GetTotalTime() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_proxy->GetPlayTime(), m_proxy->GetTotalTime());
    EXPECT_GE(m_proxy->GetPlayTime(), static_cast<i32>(m_proxy->LastAudioTime()));
    ASSERT_EQ(m_proxy->SetPlayPause(1), 1);
    EXPECT_EQ(m_proxy->OneByOne(), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 25u);
    EXPECT_EQ(m_proxy->PlayOneBack(), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 25u);
    // The end comes from the sound output once it has played out.
    if (sound) {
        ASSERT_EQ(m_proxy->SetPlayPause(0), 1);
        EXPECT_TRUE(m_host.WaitFor([&] { return m_host.fileEnd == 1; }, 5000));
    }
}

TEST_F(File, SeekingShowsThePictureAtTheTime) {
    EXPECT_EQ(m_proxy->GetPlayPos(), -2.0f);
    EXPECT_EQ(m_proxy->m_dwLastError, 14u);
    ASSERT_NO_FATAL_FAILURE(StartPaused("rec.mp4"));
    const std::vector<u32> times = VideoTimes();
    auto firstAtOrAfter = [&](u32 ms) { return *std::lower_bound(times.begin(), times.end(), ms); };
    for (u32 ms : {1100u, 500u, 20u, 0u}) {
        SCOPED_TRACE(ms);
        ASSERT_EQ(m_proxy->SetPlayTime(static_cast<i32>(ms)), 1) << m_proxy->m_dwLastError;
        EXPECT_EQ(m_host.LastStamp(), firstAtOrAfter(ms)) << ::testing::PrintToString(m_host.stamps);
        EXPECT_EQ(m_proxy->GetPlayTime(), static_cast<i32>(firstAtOrAfter(ms)));
        EXPECT_EQ(TDevProxyFileProbe::StepFlag(*m_proxy), 0);
    }
    ASSERT_EQ(m_proxy->SetPlayPos(1.0f), 1) << m_proxy->m_dwLastError;
    EXPECT_EQ(m_host.LastStamp(), times.back());
    EXPECT_EQ(m_proxy->SetPlayPos(1.01f), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 1u);
    EXPECT_EQ(m_proxy->SetPlayTime(m_proxy->GetTotalTime() + 1), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 1u);
    // A seek while playing shows its picture and plays on.
    ASSERT_EQ(m_proxy->SetPlayPause(0), 1);
    ASSERT_EQ(m_proxy->SetPlayTime(1000), 1) << m_proxy->m_dwLastError;
    const size_t n = m_host.Pictures();
    EXPECT_TRUE(m_host.WaitFor([&] { return m_host.stamps.size() >= n + 5; }, 3000));
}

TEST_F(File, SingleStepsShowConsecutivePictures) {
    ASSERT_NO_FATAL_FAILURE(StartPaused("rec.mp4"));
    const std::vector<u32> t = VideoTimes();
    ASSERT_EQ(m_proxy->SetPlayTime(static_cast<i32>(t[14])), 1) << m_proxy->m_dwLastError;
    EXPECT_EQ(m_host.LastStamp(), t[14]);
    // Forward across a key frame, then back across it again.
    for (size_t i : {15u, 16u, 17u}) {
        ASSERT_EQ(m_proxy->OneByOne(), 1) << i << " " << m_proxy->m_dwLastError;
        EXPECT_EQ(m_host.LastStamp(), t[i]);
    }
    for (size_t i : {16u, 15u, 14u, 13u}) {
        ASSERT_EQ(m_proxy->PlayOneBack(), 1) << i << " " << m_proxy->m_dwLastError;
        EXPECT_EQ(m_host.LastStamp(), t[i]);
    }
    ASSERT_EQ(m_proxy->SetPlayTime(0), 1);
    EXPECT_EQ(m_proxy->PlayOneBack(), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 31u);
    // The last picture has no next one.
    ASSERT_EQ(m_proxy->SetPlayPos(1.0f), 1);
    EXPECT_EQ(m_proxy->OneByOne(), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 31u);
}

// The cases of file playback and trick play that need no picture order.
TEST_F(File, TrickPlayCases) {
    // An open stream takes no file.
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    EXPECT_EQ(m_proxy->StartFile((s_dir + "/rec.mp4").c_str()), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 39u);
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);

    ASSERT_NO_FATAL_FAILURE(StartPaused("rec.mp4"));
    ASSERT_EQ(m_proxy->SetPlayPause(0), 1);
    EXPECT_EQ(m_proxy->OneByOne(), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 2u);
    ASSERT_EQ(m_proxy->SetPlaySpeed(8), 1) << m_proxy->m_dwLastError;
    EXPECT_EQ(m_proxy->Fast(), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 1u);
    ASSERT_EQ(m_proxy->SetPlaySpeed(0), 1);
    EXPECT_EQ(m_proxy->Slow(), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 1u);
    // A second start on the same window ends slow play.
    ASSERT_EQ(DUDOVO_Play(m_port, m_win), 1);
    EXPECT_EQ(m_proxy->Fast(), 1);
    EXPECT_EQ(m_proxy->Slow(), 1);
    EXPECT_EQ(m_proxy->Slow(), 1);  // 3 after 4: the start set normal speed
    // Decode frame types: the current one answers 1 at once.
    ASSERT_EQ(m_proxy->SetDecodeFrameType(1), 1) << m_proxy->m_dwLastError;
    i32 type = -1;
    ASSERT_EQ(m_proxy->GetDecodeFrameType(&type), 1);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(m_proxy->SetDecodeFrameType(1), 1);
    EXPECT_EQ(m_proxy->GetDecodeFrameType(nullptr), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 36u);
    // No picture is decoded: a step waits for it in vain and gives up.
    ASSERT_EQ(m_proxy->SetDecodeFrameType(2), 1);
    ASSERT_EQ(m_proxy->SetPlayPause(1), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m_proxy->OneByOne(), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 3u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(6000));
    EXPECT_EQ(TDevProxyFileProbe::StepFlag(*m_proxy), 0);
    ASSERT_EQ(m_proxy->SetDecodeFrameType(0), 1);
    EXPECT_EQ(m_proxy->StopFile(), 1) << m_proxy->m_dwLastError;
    EXPECT_EQ(m_proxy->StopFile(), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 14u);
}

// An H.263 frame reaches the frame input without its marker; one without
// the marker is dropped. Sound frames at double speed are not played.
TEST_F(File, FrameSinkCases) {
    ASSERT_EQ(DUDOVO_SetRawDataCallback(m_port, Cb(&THost::Raw), &m_host), 1);
    ASSERT_EQ(m_proxy->StartFile((s_dir + "/rec.mp4").c_str()), 1) << m_proxy->m_dwLastError;
    TDevProxyFileProbe::MakeH263(*m_proxy, 9);
    std::vector<u8> marked(4000, 0x5A);
    std::fill_n(marked.begin(), 4, 0xFF);
    std::vector<u8> unmarked(4000, 0x5A);
    std::vector<u8> shortMarked(100, 0xFF);
    for (auto* data : {&unmarked, &shortMarked, &marked}) {
        TVxmFrameData f{};
        f.m_byStreamNumber = 9;
        f.m_dwKeyFrame = 1;
        f.m_dwTimeStamp = 40;
        f.m_dwFrameSize = static_cast<u32>(data->size());
        f.m_pbyFrame = data->data();
        CVXDevProxy::ASFReadCallBack(m_proxy, VXM_STATE_TIMED, 40, &f);
    }
    {
        std::lock_guard lk(m_host.mu);
        ASSERT_EQ(m_host.raw.size(), 1u);
        EXPECT_EQ(m_host.raw[0].m_dwMediaType, u32{MEDIA_TYPE_H263});
        EXPECT_EQ(m_host.rawBytes[0], std::vector<u8>(3996, 0x5A));
        EXPECT_EQ(m_host.raw[0].m_dwTimeStamp, 40u);
    }
    ASSERT_EQ(m_proxy->StopFile(), 1);
    {
        std::lock_guard lk(m_host.mu);
        m_host.raw.clear();
    }

    // Double speed: the reader's sound frames stop at the sink.
    ASSERT_EQ(m_proxy->StartFile((s_dir + "/rec.mp4").c_str()), 1);
    ASSERT_EQ(DUDOVO_SetRawDataCallback(m_port, Cb(&THost::Raw), &m_host), 1);
    ASSERT_EQ(DUDOVO_Play(m_port, m_x.Window(0, 0, kW, kH)), 1);
    // Once decoding runs the speed reaches the reader.
    // The decoder is open once a video frame has passed through the input
    // (the raw callback of the second one comes after the first has).
    ASSERT_TRUE(m_host.WaitFor([&] {
        return std::count_if(m_host.raw.begin(), m_host.raw.end(),
                             [](const tagRawData& r) { return r.m_dwMediaType == MEDIA_TYPE_H264; }) >= 2;
    }));
    ASSERT_EQ(m_proxy->SetPlaySpeed(5), 1) << m_proxy->m_dwLastError;
    {
        std::lock_guard lk(m_host.mu);
        m_host.raw.clear();
    }
    ASSERT_TRUE(m_host.WaitFor([&] { return m_host.raw.size() >= 10; }, 3000));
    std::lock_guard lk(m_host.mu);
    for (const tagRawData& r : m_host.raw)
        EXPECT_EQ(ClassifyMediaType(static_cast<u8>(r.m_dwMediaType)), 1) << r.m_dwTimeStamp;
    EXPECT_EQ(TDevProxyFileProbe::FileSpeedMode(*m_proxy), 1);
}

TEST_F(File, MultiStreamFileUsesTheFirstThree) {
    const std::string in = s_dir + "/in.h264";
    const std::string path = s_dir + "/multi.asf";
    // Three video streams and a sound stream through the port recorder is
    // not possible (one video stream); ffmpeg writes them.
    ASSERT_EQ(rig::Shell("ffmpeg -nostdin -v error -y -framerate 30 -i " + in + " -framerate 30 -i " + in +
                         " -framerate 30 -i " + in + " -i " + s_dir +
                         "/in.aac -map 0 -map 1 -map 2 -map 3 -c copy -f asf " + path),
              0);
    ASSERT_EQ(m_proxy->StartFile(path.c_str()), 1) << m_proxy->m_dwLastError;
    EXPECT_EQ(TDevProxyFileProbe::StreamCount(*m_proxy), 3);
    EXPECT_EQ(TDevProxyFileProbe::AudioStreams(*m_proxy), 0);
}

TEST_F(File, OpenSslSwitchMakesTheCipherHandleForAFile) {
    ASSERT_EQ(DUDOVO_OpenSSL(1), 1);
    ASSERT_EQ(m_proxy->StartFile((s_dir + "/rec.mp4").c_str()), 1) << m_proxy->m_dwLastError;
    EXPECT_TRUE(TDevProxyFileProbe::CipherHandle(*m_proxy));
    EXPECT_EQ(m_proxy->StopFile(), 1);
    EXPECT_FALSE(TDevProxyFileProbe::CipherHandle(*m_proxy));
    DUDOVO_OpenSSL(0);
}

// A speed set before the first picture is kept and applied when decoding
// starts; a stream step on a paused stream shows exactly one picture.
TEST_F(File, StreamSpeedAndStep) {
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    ASSERT_EQ(DUDOVO_SetDecoderMode(m_port, 0), 1);
    ASSERT_EQ(DUDOVO_Play(m_port, m_x.Window(0, 0, kW, kH)), 1);
    EXPECT_EQ(m_proxy->SetPlaySpeed(6), 1);
    // Before, the first frame answered 0 (the speed was never applied).
    tagRawData first = VideoRecord(s_video[0], 0, kW, kH);
    m_proxy->m_dwLastError = 0;
    EXPECT_EQ(DUDOVO_InputVideoData(m_port, &first), 1);
    EXPECT_EQ(m_proxy->m_dwLastError, 0u);
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);
    m_host.stamps.clear();

    ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &m_host), 1);
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    ASSERT_EQ(DUDOVO_SetDecoderMode(m_port, 0), 1);
    ASSERT_EQ(DUDOVO_Play(m_port, m_x.Window(0, 0, kW, kH)), 1);
    ASSERT_EQ(m_proxy->SetPlaySpeed(4), 1) << m_proxy->m_dwLastError;
    ASSERT_NO_FATAL_FAILURE(FeedAll(m_port, 5));
    ASSERT_TRUE(m_host.WaitFor([&] { return m_host.stamps.size() >= 4; }));
    ASSERT_EQ(m_proxy->SetPlayPause(1), 1) << m_proxy->m_dwLastError;
    ASSERT_NO_FATAL_FAILURE(FeedAll(m_port, 15, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t before = m_host.Pictures();
    ASSERT_EQ(m_proxy->OneByOne(), 1) << m_proxy->m_dwLastError;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_host.Pictures(), before + 1);
}

namespace {
std::atomic<u64> g_clockMs{0};
u64 FakeClock() { return g_clockMs.load(); }
}  // namespace

// The live recording's arguments, the re-encode parameters and the stop
// without a recording.
TEST_F(File, RecordingHookCases) {
    m_proxy->m_dwLastError = 77;
    EXPECT_EQ(m_proxy->StopLocalRecord(), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 77u);

    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    const std::string name = s_dir + "/len.mp4";
    struct TLen {
        i32 len;
        BOOL32 ok;
    };
    for (const TLen& c : {TLen{1023, 0}, TLen{-2, 0}, TLen{1024, 1}, TLen{-1, 1}}) {
        SCOPED_TRACE(c.len);
        m_proxy->m_dwLastError = 0;
        ASSERT_EQ(m_proxy->StartLocalRecordExt(name.c_str(), 0, 0, c.len, 1, 0), c.ok);
        if (c.ok)
            EXPECT_EQ(m_proxy->StopLocalRecord(), 1);
        else
            EXPECT_EQ(m_proxy->m_dwLastError, 1u);
    }
    // A stream type other than 0 is refused with the line; a bad switch
    // without one.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_ERROR, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_proxy->StartLocalRecordExt(name.c_str(), 0, 1, -1, 1, 0), 0);
    const u32 e1 = m_proxy->m_dwLastError;
    const std::string line1 = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_proxy->StartLocalRecordExt(name.c_str(), 0, 0, -1, 2, 0), 0);
    const u32 e2 = m_proxy->m_dwLastError;
    const std::string line2 = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    EXPECT_EQ(e1, 1u);
    EXPECT_NE(line1.find("StartLocalRecordExt,param error"), std::string::npos) << line1;
    EXPECT_EQ(e2, 1u);
    EXPECT_EQ(line2.find("param error"), std::string::npos) << line2;

    // Video re-encode parameters from the host's frame record.
    __tVXFrameInfo rec{};
    auto& v = reinterpret_cast<TVXReEncodeParamView&>(rec);
    v.m_dwMediaType = MEDIA_TYPE_H264;
    v.m_wFrameRate = 61;
    v.m_wWidth = kW;
    v.m_wHeight = kH;
    v.m_wBitrate = 1000;
    EXPECT_EQ(m_proxy->ConfigReEncode(&rec, 1), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 1u);
    v.m_wFrameRate = 25;
    v.m_dwMediaType = MEDIA_TYPE_H263;
    EXPECT_EQ(m_proxy->ConfigReEncode(&rec, 1), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 47u);
    m_proxy->m_dwLastError = 0;
    EXPECT_EQ(m_proxy->ConfigReEncode(&rec, 3), 1);
    EXPECT_EQ(m_proxy->ConfigReEncode(nullptr, 0x11), 1) << m_proxy->m_dwLastError;
    // A transcoded recording holds the video parameters.
    v.m_dwMediaType = MEDIA_TYPE_H264;
    ASSERT_EQ(m_proxy->ConfigReEncode(&rec, 1), 1) << m_proxy->m_dwLastError;
    EXPECT_EQ(m_proxy->VideoReEncode().EncParam().m_nFrameRate, 25);
    EXPECT_EQ(m_proxy->VideoReEncode().EncParam().m_nBitrate, 1000);
    ASSERT_EQ(m_proxy->StartLocalRecordExt((s_dir + "/trans.mp4").c_str(), 0, 0, -1, 0, 0), 1);
    EXPECT_TRUE(m_proxy->VideoReEncode().Recording());
    EXPECT_EQ(m_proxy->ConfigReEncode(&rec, 1), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 2u);
    EXPECT_EQ(m_proxy->StopLocalRecord(), 1);
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);

    // No live recording of a file with a size limit.
    ASSERT_EQ(m_proxy->StartFile((s_dir + "/rec.mp4").c_str()), 1);
    EXPECT_EQ(m_proxy->StartLocalRecordExt(name.c_str(), 0, 0, 2048, 1, 0), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 1u);
    EXPECT_EQ(m_proxy->StartLocalRecordExt(name.c_str(), 0, 0, -1, 1, 0), 1);
    EXPECT_EQ(m_proxy->StopLocalRecord(), 1);
}

// The cache dump merges the cached streams by arrival time.
TEST_F(File, CacheDumpMergesByArrivalTime) {
    const std::string none = s_dir + "/none.asf";
    EXPECT_EQ(m_proxy->StartLocalRecordExt(none.c_str(), 1, 0, -1, 0, 0), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 2u);
    EXPECT_FALSE(fs::exists(none));
    ASSERT_EQ(m_proxy->CachedDataTime(10000, 0), 1);
    EXPECT_EQ(m_proxy->StartLocalRecordExt(none.c_str(), 1, 0, -1, 0, 0), 0);
    EXPECT_EQ(m_proxy->m_dwLastError, 31u);
    EXPECT_FALSE(fs::exists(none));

    TsSetClock(&FakeClock);
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    auto video = [&](size_t i, u64 at) {
        g_clockMs = at;
        tagRawData r = VideoRecord(s_video[i], static_cast<u32>(i), kW, kH);
        r.m_dwSSRC = CStreamCache::kFirstSsrc;  // one source: the cache keeps what came before
        ASSERT_EQ(DUDOVO_InputVideoData(m_port, &r), 1);
    };
    auto audio = [&](size_t i, u64 at) {
        g_clockMs = at;
        tagRawData r = AudioRecord(s_audio[i], static_cast<u32>(i), 48000);
        r.m_dwSSRC = CStreamCache::kFirstSsrc;
        ASSERT_EQ(DUDOVO_InputAudioData(m_port, &r), 1);
    };
    video(0, 10);
    audio(0, 10);
    audio(1, 15);
    video(kGop, 20);  // a key frame, as the recorder starts each video stream with one
    TsSetClock(nullptr);
    const std::string path = s_dir + "/dump.asf";
    // The order the dump hands the frames to its recorder, from the
    // recorder's frame lines.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_FRAME, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    const BOOL32 r = m_proxy->StartLocalRecordExt(path.c_str(), 1, 0, -1, 0, 0);
    const std::string lines = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    ASSERT_EQ(r, 1) << m_proxy->m_dwLastError;
    std::string order;
    for (size_t p = lines.find("record a frame,"); p != std::string::npos; p = lines.find("record a frame,", p + 1)) {
        const size_t t = lines.find("type:", p) + 5;
        const size_t z = lines.find("Size:", p) + 5;
        order += (std::stoi(lines.substr(t)) == MEDIA_TYPE_H264 ? "video:" : "audio:") +
                 std::to_string(std::stoi(lines.substr(z))) + " ";
    }
    auto size = [](const rig::TMediaFrame& f) { return std::to_string(f.data.size()); };
    EXPECT_EQ(order, "audio:" + size(s_audio[0]) + " video:" + size(s_video[0]) + " audio:" + size(s_audio[1]) +
                         " video:" + size(s_video[kGop]) + " ")
        << lines;
    // All four are in the file.
    const std::string counts = Probe(path, "stream=codec_type,nb_read_packets -count_packets");
    EXPECT_NE(counts.find("video,2"), std::string::npos) << counts;
    EXPECT_NE(counts.find("audio,2"), std::string::npos) << counts;
    ASSERT_EQ(m_proxy->CachedDataTime(0, 0), 1);
}

// A time before the file's first key frame shows that key frame.
TEST_F(File, SeekBeforeTheFirstKeyFrameShowsIt) {
    const std::string path = s_dir + "/late.asf";
    ASSERT_EQ(rig::Shell("ffmpeg -nostdin -v error -y -i " + s_dir + "/in.aac -itsoffset 0.5 -framerate 30 -i " +
                         s_dir + "/in.h264 -map 1 -map 0 -c copy -f asf " + path),
              0);
    ASSERT_NO_FATAL_FAILURE(StartPaused("late.asf"));
    const u32 first = m_proxy->FirstVideoTime();
    ASSERT_GT(first, 100u);
    ASSERT_EQ(m_proxy->SetPlayTime(static_cast<i32>(first / 2)), 1) << m_proxy->m_dwLastError;
    EXPECT_EQ(m_host.LastStamp(), first);
}
