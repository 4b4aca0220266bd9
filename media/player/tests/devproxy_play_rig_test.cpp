// The built-in back end playing single frames on the rig's X server: H.264
// and AAC made by ffmpeg, fed frame by frame, decoded by the real decoder
// and shown by the real player, with the host's callbacks; the input's
// edge cases; decryption in the cipher library's format.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "portframe.h"
#include "rawrecords.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "testing/vxsslenc.h"
#include "testing/xwindow.h"
#include "vxdecode/vxvideodecode.h"
#include "vxmedia/mediatype.h"
#include "platform/clock.h"

namespace fs = std::filesystem;

// fontconfig keeps its process-wide configuration until FcFini, which a
// library may not call while others in the process use fontconfig.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// Mesa's software driver keeps two allocations in its globals that it does
// not free when libGL unloads it at the display's close; the sanitizer then
// reports them from an unknown module. Kept loaded, they stay reachable.
static void KeepGlDriverLoaded() {
    ::dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
}

namespace {

// Clip size and frame rate shared by the tests. A 320×240 I420 picture is 320·240·3/2 = 115200
// bytes, and a window grab of it is 320·240·4 = 307200 BGRA bytes.
constexpr int kW = 320, kH = 240, kFps = 30;

// What the host's callbacks saw; waits are on its condition.
struct THost {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    // Because the map is keyed by id, a repeated id overwrites the earlier picture, and the map
    // order puts the highest id last, which FileEnd reads through rbegin().
    std::map<u32, std::vector<u8>> pictures;  // frame id -> I420 bytes
    // One entry per Yuv callback in delivery order, so back() is the size of the most recent
    // picture.
    std::vector<std::pair<u16, u16>> sizes;
    // First-channel samples, appended in arrival order across all PCM callbacks.
    std::vector<std::int16_t> pcm;
    u32 pcmRate = 0;
    int encTypeCalls = 0;
    int rawVideo = 0, rawAudio = 0;
    // decInfoWithData counts decode-info callbacks that carry a data pointer, a nonzero length or
    // a zero width; the tests expect it to stay 0.
    int decInfo = 0, decInfoWithData = 0;
    int yuvEx = 0;
    int fileEnd = 0;
    // Highest frame id in pictures at the moment FileEnd ran, or 0 if no picture had arrived yet.
    u32 fileEndLastShown = 0;
    int reencoded = 0;
    // Payloads of all re-encode callbacks, concatenated; reencType keeps only the last frame type.
    std::vector<u8> reencBytes;
    u32 reencType = 0;

    // The predicate runs under mu inside wait_for, so it may read the fields without locking.
    // After ms milliseconds (15 s by default) the predicate's last result is returned, and the
    // caller asserts on it.
    template <class Pred>
    bool WaitFor(Pred p, int ms = 15000) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), p);
    }
    // Callbacks call this while holding mu; a woken waiter rechecks its predicate once the
    // callback releases the lock.
    void Note() { cv.notify_all(); }

    // Copies m_dwLength bytes of the picture under its frame id and records its width and height.
    static void Yuv(int, __tVXFrameInfo* f, void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        h->pictures[f->m_dwFrameId].assign(f->m_pData, f->m_pData + f->m_dwLength);
        h->sizes.emplace_back(f->video.m_wWidth, f->video.m_wHeight);
        h->Note();
    }
    // Counts only non-null frames, but wakes waiters either way.
    static void YuvEx(int, __tVXFrameInfo* f, int, void* u, void*) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        if (f) ++h->yuvEx;
        h->Note();
    }
    // The data is read as interleaved 16-bit samples, so m_dwLength/2 is the sample count over all
    // channels. Stepping by the channel count keeps channel 0: 2048 bytes of stereo hold 1024
    // samples, of which 512 are kept. A channel count of 0 is treated as 1.
    static void Pcm(int, __tVXFrameInfo* f, void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        const auto* s = reinterpret_cast<const std::int16_t*>(f->m_pData);
        // First channel only.
        const u32 ch = f->audio.m_wChannels ? f->audio.m_wChannels : 1;
        for (u32 i = 0; i < f->m_dwLength / 2; i += ch) h->pcm.push_back(s[i]);
        h->pcmRate = f->audio.m_wSampleRate;
        h->Note();
    }
    // Does not notify; the tests read encTypeCalls only after waiting on other conditions.
    static void EncType(void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        ++h->encTypeCalls;
    }
    // Only the low 8 bits of the media type are classified; a result of 1 counts as video, and any
    // other value counts as audio.
    static void Raw(tagRawData* f, void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        (ClassifyMediaType(static_cast<u8>(f->m_dwMediaType)) == 1 ? h->rawVideo : h->rawAudio)++;
    }
    static void DecInfo(int, __tVXFrameInfo* f, void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        ++h->decInfo;
        if (f->m_pData || f->m_dwLength || f->video.m_wWidth == 0) ++h->decInfoWithData;
        h->Note();
    }
    // Records which picture had been delivered last when the end-of-file callback arrived, so a
    // test can check that the end came after the final picture.
    static void FileEnd(int, void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        ++h->fileEnd;
        h->fileEndLastShown = h->pictures.empty() ? 0 : h->pictures.rbegin()->first;
        h->Note();
    }
    static void ReEnc(int, __tVXFrameInfo* f, void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        ++h->reencoded;
        h->reencType = f->m_dwFrameType;
        h->reencBytes.insert(h->reencBytes.end(), f->m_pData, f->m_pData + f->m_dwLength);
        h->Note();
    }
};

// The cast is unchecked, so each THost function passed through it must take the parameters the
// port actually supplies for that callback kind.
template <class F>
PFN_DUDOVO_Callback Cb(F f) {
    return reinterpret_cast<PFN_DUDOVO_Callback>(f);
}

// Takes the squared error over every step-th byte of n, then computes 10·log10(255²·count/sum). If
// every byte is off by one, the result is 10·log10(65025) ≈ 48.1 dB, just above the tests' 45 dB
// bar. Identical inputs return 99 rather than dividing by zero.
double Psnr(const u8* a, const u8* b, size_t n, size_t step = 1) {
    double se = 0;
    size_t cnt = 0;
    for (size_t i = 0; i < n; i += step, ++cnt) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(cnt) / se);
}

// Frames of one made clip, with ffmpeg's own decode of it.
struct TClip {
    // Frames parsed from the generated elementary streams, video at kFps and audio at 48 kHz.
    std::vector<rig::TMediaFrame> video, audio;
    std::vector<u8> i420;  // every picture, ffmpeg's decode
    std::vector<u8> bgra;  // the last picture as BGRA
    int w = 0, h = 0;
    // MakeMedia writes in.h264 and in.aac at 48 kHz mono. ffmpeg then decodes the whole H.264
    // stream to ref.yuv and only the last frame to last.bgra. The function returns false if any
    // step fails or either frame list is empty.
    bool Make(const std::string& dir, int w_, int h_, double seconds) {
        w = w_;
        h = h_;
        fs::create_directories(dir);
        rig::TMediaParams p;
        p.width = w;
        p.height = h;
        p.fps = kFps;
        p.seconds = seconds;
        p.sampleRate = 48000;
        p.channels = 1;
        if (!rig::MakeMedia(dir, p)) return false;
        video = rig::LoadH264(dir + "/in.h264", kFps);
        audio = rig::LoadAac(dir + "/in.aac", 48000);
        if (rig::Shell("ffmpeg -nostdin -v error -y -i " + dir + "/in.h264 -f rawvideo -pix_fmt yuv420p " + dir +
                       "/ref.yuv") != 0)
            return false;
        i420 = rig::ReadFile(dir + "/ref.yuv");
        const std::string last = std::to_string(video.size() - 1);
        // In the select filter the comma is escaped as \, so the filter-graph parser does not take
        // it as a filter separator. The single quotes keep the shell from consuming the backslash.
        if (rig::Shell("ffmpeg -nostdin -v error -y -i " + dir + "/in.h264 -vf 'select=eq(n\\," + last +
                       ")' -frames:v 1 -f rawvideo -pix_fmt bgra " + dir + "/last.bgra") != 0)
            return false;
        bgra = rig::ReadFile(dir + "/last.bgra");
        return !video.empty() && !audio.empty();
    }
    // Full-size Y plane plus two quarter-size chroma planes.
    size_t PicBytes() const { return static_cast<size_t>(w) * h * 3 / 2; }
    // ffmpeg writes the pictures back to back, so picture i starts at i·PicBytes(); picture i
    // corresponds to callback frame id i+1 when Feed starts at 1.
    const u8* Ref(size_t i) const { return i420.data() + i * PicBytes(); }
};

class Play : public ::testing::Test {
public:
    // DISPLAY must point at the rig's X server before startup. One 1-second clip is made in a temp
    // dir and shared by all tests in the suite.
    static void SetUpTestSuite() {
        const std::string disp = rig::Var("DISPLAY");
        ASSERT_FALSE(disp.empty()) << "no rig display";
        ::setenv("DISPLAY", disp.c_str(), 1);
        KeepGlDriverLoaded();
        ASSERT_TRUE(DUDOVO_Startup());
        char tmpl[] = "/tmp/dvplayXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        ASSERT_TRUE(s_clip.Make(s_dir + "/a", kW, kH, 1));
    }
    // Runs after each test's TearDown has freed its port.
    static void TearDownTestSuite() {
        DUDOVO_Cleanup();
        fs::remove_all(s_dir);
    }
    // Each test gets a fresh port. m_proxy is that port's back-end object, used to reach its
    // internals directly.
    void SetUp() override {
        ASSERT_TRUE(m_x.Ok());
        ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &m_port), 1);
        m_proxy = static_cast<CVXDevProxy*>(PortEntry(m_port));
    }
    // m_port stays -1 if GetPort failed in SetUp.
    void TearDown() override {
        if (m_port >= 0) DUDOVO_FreePort(m_port);
    }
    // Feeds the clip's frames in presentation order, ids from firstId on, the
    // last one marked as the end of the stream (the decoder then gives out
    // the pictures it still holds).
    void Feed(const TClip& c, u32 firstId, bool audio = true) {
        // a walks the audio frames across the video loop. Audio ids are numbered from 1,
        // independently of video ids.
        size_t a = 0;
        u32 aid = 1;
        for (size_t i = 0; i < c.video.size(); ++i) {
            tagRawData v = VideoRecord(c.video[i], firstId + static_cast<u32>(i), static_cast<u16>(c.w),
                                       static_cast<u16>(c.h));
            // Sets the 0x80 end bit and leaves the frame type bits as they are.
            if (i + 1 == c.video.size()) v.video.m_byFrameType |= 0x80;
            ASSERT_EQ(DUDOVO_InputVideoData(m_port, &v), 1) << i << " " << DUDOVO_GetLastError(m_port);
            // After each video frame, every audio frame stamped at or before it is fed. Audio
            // stamped after the last video frame is never sent, which is why the raw-audio count
            // at 263 applies the same filter.
            while (audio && a < c.audio.size() && c.audio[a].ptsMs <= c.video[i].ptsMs) {
                tagRawData r = AudioRecord(c.audio[a++], aid++, 48000);
                ASSERT_EQ(DUDOVO_InputAudioData(m_port, &r), 1) << DUDOVO_GetLastError(m_port);
            }
        }
    }

    static std::string s_dir;
    static TClip s_clip;
    rig::XDisplay m_x;
    THost m_host;  // outlives the port
    i32 m_port = -1;
    CVXDevProxy* m_proxy = nullptr;
};
// Out-of-class definitions of the suite's shared directory and clip.
std::string Play::s_dir;
TClip Play::s_clip;

}  // namespace

TEST_F(Play, FramesShowInTheWindowAndReachTheCallbacks) {
    THost& host = m_host;
    const xcb_window_t win = m_x.Window(0, 0, kW, kH);
    ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &host), 1);
    ASSERT_EQ(DUDOVO_SetPCMDataCallback(m_port, Cb(&THost::Pcm), &host), 1);
    ASSERT_EQ(DUDOVO_SetEncTypeChangeCallBack(m_port, Cb(&THost::EncType), &host), 1);
    ASSERT_EQ(DUDOVO_SetRawDataCallback(m_port, Cb(&THost::Raw), &host), 1);
    ASSERT_EQ(DUDOVO_SetDecInfoCallback(m_port, Cb(&THost::DecInfo), &host), 1);
    // The stream is opened with no header buffer.
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    // The clip goes in faster than it plays: decoder mode 0 shows every
    // picture as decoded (the pacing modes drop pictures to catch up).
    ASSERT_EQ(DUDOVO_SetDecoderMode(m_port, 0), 1);
    ASSERT_EQ(DUDOVO_Play(m_port, win), 1);
    // The decoder mode is a setting of a stopped port.
    EXPECT_EQ(DUDOVO_SetDecoderMode(m_port, 0), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 2u);

    // Ids start at 1, so clip picture i arrives as pictures[i+1].
    Feed(s_clip, 1);
    const size_t n = s_clip.video.size();
    // The decode information of a picture comes after its YUV callback.
    ASSERT_TRUE(host.WaitFor([&] { return host.pictures.size() >= n && host.decInfo >= static_cast<int>(n); }))
        << host.pictures.size() << " of " << n;
    {
        std::lock_guard lk(host.mu);
        EXPECT_EQ(host.rawVideo, static_cast<int>(n));
        // Counts exactly the audio frames that Feed sent, namely those stamped no later than the
        // last video frame.
        EXPECT_EQ(host.rawAudio, static_cast<int>(std::count_if(s_clip.audio.begin(), s_clip.audio.end(), [&](auto& a) {
                      return a.ptsMs <= s_clip.video.back().ptsMs;
                  })));
        for (auto [w, h] : host.sizes) {
            EXPECT_EQ(w, kW);
            EXPECT_EQ(h, kH);
        }
        // Every picture as ffmpeg decodes it.
        for (size_t i = 0; i < n; ++i) {
            const auto& pic = host.pictures[static_cast<u32>(i + 1)];
            ASSERT_EQ(pic.size(), s_clip.PicBytes()) << i;
            EXPECT_GT(Psnr(pic.data(), s_clip.Ref(i), pic.size()), 45.0) << i;
        }
        // One encoding-type change for the first stream; the second stream of another size below
        // makes it 2.
        EXPECT_EQ(host.encTypeCalls, 1);
        EXPECT_EQ(host.decInfo, static_cast<int>(n));
        EXPECT_EQ(host.decInfoWithData, 0);
        // The tone at its frequency.
        ASSERT_GT(host.pcm.size(), 4800u);
        EXPECT_EQ(host.pcmRate, 48000u);
        // Skips the first 2048 samples (about 43 ms at 48 kHz) before measuring.
        std::vector<double> x(host.pcm.begin() + 2048, host.pcm.end());
        int crossings = 0;
        double first = -1, last = -1;
        for (size_t i = 1; i < x.size(); ++i) {
            // Finds rising zero crossings only; each is linearly interpolated between the two
            // samples around it.
            if (x[i - 1] < 0 && x[i] >= 0) {
                // For example, with x[i-1] = -100 and x[i] = 300, t = (i-1) + 100/400, a quarter
                // of the way between the two samples.
                const double t = static_cast<double>(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
                if (first < 0) first = t;
                else ++crossings;
                last = t;
            }
        }
        ASSERT_GT(crossings, 10);
        // crossings counts whole periods between the first and last crossing, so
        // periods·48000/span gives hertz. For example, 100 periods over 10909 samples is about 440
        // Hz.
        EXPECT_NEAR(crossings * 48000.0 / (last - first), 440.0, 3.0);
    }
    // The window shows the last picture.
    double best = 0;
    // Polls up to 300 times with 10 ms sleeps, about 3 s, until a grab matches the last picture
    // above 30 dB. A grab is compared only if its size equals the reference's.
    for (int i = 0; i < 300 && best < 30; ++i) {
        const auto grab = m_x.Read(win, kW, kH);
        if (grab.size() == s_clip.bgra.size()) best = std::max(best, Psnr(grab.data(), s_clip.bgra.data(), grab.size()));
        if (best < 30) plat::SleepMs(10);
    }
    EXPECT_GT(best, 30.0);

    // A stream of another size on the same port changes the encoding type again.
    TClip small;
    ASSERT_TRUE(small.Make(s_dir + "/b", 160, 120, 0.5));
    // Ids continue from n+1 so the second clip's pictures do not overwrite the first clip's map
    // entries; no audio is fed.
    Feed(small, static_cast<u32>(n + 1), false);
    ASSERT_TRUE(host.WaitFor([&] { return host.pictures.size() >= n + small.video.size(); }));
    // The lock is held to the end of the test, for the last two checks.
    std::lock_guard lk(host.mu);
    EXPECT_EQ(host.encTypeCalls, 2);
    EXPECT_EQ(host.sizes.back(), std::make_pair(u16{160}, u16{120}));
}

TEST_F(Play, FrameRecordCallbackSetBeforeOpenLeavesTheWindowAlone) {
    THost& host = m_host;
    const xcb_window_t win = m_x.Window(0, 0, kW, kH);
    // The Ext callback is set before the plain one and before the stream opens. With it set, only
    // yuvEx counts pictures; the window and pictures are checked below.
    ASSERT_EQ(DUDOVO_SetYUVDataCallbackExt(m_port, &THost::YuvEx, &host), 1);
    ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &host), 1);
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    // The clip goes in faster than it plays: decoder mode 0 shows every
    // picture as decoded (the pacing modes drop pictures to catch up).
    ASSERT_EQ(DUDOVO_SetDecoderMode(m_port, 0), 1);
    ASSERT_EQ(DUDOVO_Play(m_port, win), 1);
    Feed(s_clip, 1, false);
    const int n = static_cast<int>(s_clip.video.size());
    ASSERT_TRUE(host.WaitFor([&] { return host.yuvEx >= n; })) << host.yuvEx << " of " << n;
    const auto grab = m_x.Read(win, kW, kH);
    ASSERT_EQ(grab.size(), size_t{kW} * kH * 4);
    // Checks the first three bytes of each 4-byte pixel; the fourth is not compared.
    for (size_t i = 0; i < grab.size(); i += 4) {
        ASSERT_EQ(grab[i], 0x80) << i;
        ASSERT_EQ(grab[i + 1], 0x80) << i;
        ASSERT_EQ(grab[i + 2], 0x80) << i;
    }
    std::lock_guard lk(host.mu);
    EXPECT_TRUE(host.pictures.empty());  // the proxy's own path saw nothing
}

// The input's cases, each on a fresh port.
TEST_F(Play, InputCases) {
    const auto& v = s_clip.video;
    // Each run is a captureless lambda converted to a function pointer; it reaches s_dir and
    // s_clip as statics, without capture.
    struct Case {
        const char* name;
        void (*run)(Play& t, CVXDevProxy& p, i32 port, THost& host);
    };
    static const Case cases[] = {
        {"a frame before Play is cached and recorded, not decoded",
         [](Play& t, CVXDevProxy& p, i32 port, THost& host) {
             // 1 << 20 is 1048576.
             ASSERT_EQ(DUDOVO_CachedDataTime(port, 5000, 1 << 20), 1);
             const std::string file = s_dir + "/before.mp4";
             ASSERT_EQ(p.FileRecord().Init(file.c_str(), -1, 0), 0u);
             ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
             for (size_t i = 0; i < 3; ++i) {
                 tagRawData r = VideoRecord(s_clip.video[i], static_cast<u32>(i + 1), kW, kH);
                 EXPECT_EQ(DUDOVO_InputVideoData(port, &r), 1);
             }
             ASSERT_EQ(p.FileRecord().Uninit(), 0u);
             std::lock_guard lk(host.mu);
             EXPECT_EQ(host.rawVideo, 3);
             EXPECT_EQ(p.StreamCache().FramesHeld(0), 3u);
             EXPECT_TRUE(host.pictures.empty());
             int st = 0;
             // ffprobe counts decoded frames of the video stream and prints "codec,count" followed
             // by a newline.
             const std::string out = rig::Run("ffprobe -v error -count_frames -select_streams v -show_entries "
                                              "stream=codec_name,nb_read_frames -of csv=p=0 " + file, &st);
             // This trims trailing newlines. If out is empty or only newlines, find_last_not_of
             // returns npos, npos+1 wraps to 0, and the result is the empty string.
             EXPECT_EQ(out.substr(0, out.find_last_not_of("\n") + 1), "h264,3");
             (void)t;
         }},
        {"an end-of-stream frame calls the file-end callback once with the last picture",
         [](Play& t, CVXDevProxy&, i32 port, THost& host) {
             ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
             ASSERT_EQ(DUDOVO_Play(port, t.m_x.Window(0, 0, kW, kH)), 1);
             const u32 n = 10;
             for (u32 i = 0; i < n; ++i) {
                 tagRawData r = VideoRecord(s_clip.video[i], i + 1, kW, kH);
                 // 0x81 is the 0x80 end bit together with type value 1.
                 if (i == n - 1) r.video.m_byFrameType = 0x81;
                 ASSERT_EQ(DUDOVO_InputVideoData(port, &r), 1);
             }
             ASSERT_TRUE(host.WaitFor([&] { return host.fileEnd > 0; }));
             plat::SleepMs(100);  // a second call would come with the next picture
             std::lock_guard lk(host.mu);
             EXPECT_EQ(host.fileEnd, 1);
             // Ids run from 1 to n, so the last picture shown at the end is n.
             EXPECT_EQ(host.fileEndLastShown, n);
         }},
        {"the video clock rate is refused after the first frame",
         [](Play&, CVXDevProxy&, i32 port, THost&) {
             ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
             // Accepted before any frame; after the first frame is input, a new rate is refused.
             EXPECT_EQ(DUDOVO_SetTSSampleRate(port, 1, 90000), 1);
             tagRawData r = VideoRecord(s_clip.video[0], 1, kW, kH);
             ASSERT_EQ(DUDOVO_InputVideoData(port, &r), 1);
             EXPECT_EQ(DUDOVO_SetTSSampleRate(port, 1, 8000), 0);
         }},
        {"an RTP/NTP pair becomes the decoder's difference with the next frame",
         [](Play&, CVXDevProxy& p, i32 port, THost&) {
             ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
             ASSERT_EQ(DUDOVO_SetTSSampleRate(port, 1, 90000), 1);
             tagRawData r = VideoRecord(s_clip.video[0], 1, kW, kH);
             r.m_dwTimeStamp = 0;
             ASSERT_EQ(DUDOVO_InputVideoData(port, &r), 1);
             ASSERT_EQ(DUDOVO_NotifyRtpNTP(port, 1, 90000, 0x80000000u, 10), 1);
             EXPECT_EQ(p.VideoRtpNtpDiff(), 0u);
             tagRawData r2 = VideoRecord(s_clip.video[1], 2, kW, kH);
             r2.m_dwTimeStamp = 3000;
             ASSERT_EQ(DUDOVO_InputVideoData(port, &r2), 1);
             EXPECT_EQ(p.VideoRtpNtpDiff(), 9500u);
             EXPECT_EQ(DUDOVO_NotifyRtpNTP(port, 2, 1, 1, 1), 0);
         }},
        {"a key record without a key switches nothing on",
         [](Play&, CVXDevProxy& p, i32 port, THost&) {
             tagExtVkekInfo k = rig::VkekOf("", "v1");
             EXPECT_EQ(DUDOVO_SetVKEK(port, &k), 1);
             EXPECT_FALSE(p.DecryptOn());
             tagExtVkekInfo big = rig::VkekOf("0123456789abcdef", "v1");
             big.m_dwVkekLen = 21;  // beyond its field
             EXPECT_EQ(DUDOVO_SetVKEK(port, &big), 0);
             EXPECT_FALSE(p.DecryptOn());
         }},
        {"a second-stream audio frame is cached and passed on, not decoded",
         [](Play& t, CVXDevProxy& p, i32 port, THost& host) {
             ASSERT_EQ(DUDOVO_CachedDataTime(port, 5000, 1 << 20), 1);
             ASSERT_EQ(DUDOVO_SetReEncodeCallback(port, Cb(&THost::ReEnc), &host), 1);
             ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
             ASSERT_EQ(DUDOVO_Play(port, t.m_x.Window(0, 0, kW, kH)), 1);
             tagRawData a = AudioRecord(s_clip.audio[0], 1, 48000);
             // Marks the record as carrying a stream number in its extra words. Stream 2 is then
             // held in the cache's slot 2, checked below.
             a.audio.m_awExtra[RAWAUDIO_WORD_MARK] = RAWAUDIO_STREAM_MARK;
             a.audio.m_awExtra[RAWAUDIO_WORD_STREAM] = 2;
             EXPECT_EQ(DUDOVO_InputAudioData(port, &a), 1);
             std::lock_guard lk(host.mu);
             EXPECT_EQ(p.StreamCache().FramesHeld(2), 1u);
             EXPECT_EQ(host.reencoded, 1);  // re-encoding off: the frame passes through
             EXPECT_EQ(host.reencType, u32{MEDIA_TYPE_AACLC});
             // No PCM arrived: the second-stream frame was not decoded.
             EXPECT_TRUE(host.pcm.empty());
         }},
    };
    // host lives for one iteration. The port whose callbacks point at it is freed at 442, before
    // host goes out of scope.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        THost host;
        // Return values are not checked. These four callbacks are set before each case, and each
        // case opens the stream itself.
        DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &host);
        DUDOVO_SetPCMDataCallback(m_port, Cb(&THost::Pcm), &host);
        DUDOVO_SetRawDataCallback(m_port, Cb(&THost::Raw), &host);
        DUDOVO_SetFileEndCB(m_port, Cb(&THost::FileEnd), &host);
        // A failed ASSERT inside a case returns only from its lambda, and the loop goes on to the
        // next case.
        c.run(*this, *m_proxy, m_port, host);
        DUDOVO_FreePort(m_port);
        // A fresh port for the next case; TearDown frees the last one.
        ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &m_port), 1);
        m_proxy = static_cast<CVXDevProxy*>(PortEntry(m_port));
    }
    (void)v;
}

TEST_F(Play, EncryptedFramesDecryptAndDecode) {
    THost& host = m_host;
    // Returns 0 on success; the handle is released at the end of the test.
    ASSERT_EQ(m_proxy->CreateCipherHandle(), 0);
    const tagExtVkekInfo key = rig::VkekOf("0123456789abcdef", "v1");
    // A mutable copy goes to SetVKEK, while key stays unchanged for VxsslEncrypt.
    tagExtVkekInfo k = key;
    ASSERT_EQ(DUDOVO_SetVKEK(m_port, &k), 1);
    ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &host), 1);
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    // The clip goes in faster than it plays: decoder mode 0 shows every
    // picture as decoded (the pacing modes drop pictures to catch up).
    ASSERT_EQ(DUDOVO_SetDecoderMode(m_port, 0), 1);
    ASSERT_EQ(DUDOVO_Play(m_port, m_x.Window(0, 0, kW, kH)), 1);
    const u32 n = 10;
    std::vector<std::vector<u8>> sealed;
    // The first n frames are sealed in the cipher library's format before any input.
    for (u32 i = 0; i < n; ++i) sealed.push_back(rig::VxsslEncrypt(key, s_clip.video[i].data));
    for (u32 i = 0; i < n; ++i) {
        rig::TMediaFrame f = s_clip.video[i];
        f.data = sealed[i];
        tagRawData r = VideoRecord(f, i + 1, kW, kH);
        // Marking the last sealed frame as end of stream makes the decoder give out the pictures
        // it still holds, so all n arrive.
        if (i + 1 == n) r.video.m_byFrameType |= 0x80;
        ASSERT_EQ(DUDOVO_InputVideoData(m_port, &r), 1) << i << " " << DUDOVO_GetLastError(m_port);
    }
    ASSERT_TRUE(host.WaitFor([&] { return host.pictures.size() >= n; }));
    {
        std::lock_guard lk(host.mu);
        for (u32 i = 0; i < n; ++i) EXPECT_GT(Psnr(host.pictures[i + 1].data(), s_clip.Ref(i), s_clip.PicBytes()), 45.0);
    }
    // A tampered frame and one whose plain form does not fit the port's
    // buffer are dropped with 100, never decoded.
    std::vector<u8> tampered = sealed[n - 1];
    // Flips one bit at byte 20 of a valid sealed frame.
    tampered[20] ^= 1;
    // A plaintext of exactly kDecryptBufBytes zero bytes.
    std::vector<u8> huge(CVXDevProxy::kDecryptBufBytes, 0);
    const std::vector<u8> hugeSealed = rig::VxsslEncrypt(key, huge);
    // as_const makes both addresses const std::vector<u8>*, so the initializer list has a single
    // element type.
    for (const std::vector<u8>* bytes : {&std::as_const(tampered), &hugeSealed}) {
        // Both frames reuse frame n's record fields under id n+1, with the payload replaced.
        rig::TMediaFrame f = s_clip.video[n];
        f.data = *bytes;
        tagRawData r = VideoRecord(f, n + 1, kW, kH);
        EXPECT_EQ(DUDOVO_InputVideoData(m_port, &r), 0);
        EXPECT_EQ(DUDOVO_GetLastError(m_port), 100u);
    }
    TVxvDecStatisEx st{};
    // dwSize must be set to the struct's size before the statistics call.
    st.dwSize = sizeof st;
    // VdPort() is the port's handle into the video decoder, whose frame counter shows that neither
    // rejected frame reached it.
    ASSERT_EQ(VXVD_GetDecoderStatis(m_proxy->VdPort(), &st), 0);
    EXPECT_EQ(st.dwVideoRecvFrame, n + 1);  // and the end-of-stream record
    ASSERT_EQ(m_proxy->ReleaseCipherHandle(), 0);
}
