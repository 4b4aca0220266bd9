#pragma once
// The built-in back end on the rig's X server, shared by its rig tests: the
// host's callbacks as one recorder, clips made by ffmpeg with ffmpeg's own
// decode of them, and the fixture that starts the library on the display.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "platform/clock.h"
#include "portframe.h"
#include "rawrecords.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "tonecheck.h"
#include "vxmedia/mediatype.h"

// Mesa's software driver keeps two allocations in its globals that it does
// not free when libGL unloads it at the display's close; the sanitizer then
// reports them from an unknown module. Kept loaded, they stay reachable.
inline void KeepGlDriverLoaded() {
    ::dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
}

namespace playrig {

constexpr int kW = 320, kH = 240, kFps = 30;

// What the host's callbacks saw; waits are on its condition.
struct THost {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::map<u32, std::vector<u8>> pictures;  // frame id -> I420 bytes
    std::vector<std::pair<u16, u16>> sizes;
    std::vector<std::int16_t> pcm;
    u32 pcmRate = 0;
    int encTypeCalls = 0;
    int rawVideo = 0, rawAudio = 0;
    int decInfo = 0, decInfoWithData = 0;
    int yuvEx = 0;
    int fileEnd = 0;
    u32 fileEndLastShown = 0;
    int reencoded = 0;
    std::vector<u8> reencBytes;
    u32 reencType = 0;

    template <class Pred>
    bool WaitFor(Pred p, int ms = 15000) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), p);
    }
    void Note() { cv.notify_all(); }

    static void Yuv(int, __tVXFrameInfo* f, void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        h->pictures[f->m_dwFrameId].assign(f->m_pData, f->m_pData + f->m_dwLength);
        h->sizes.emplace_back(f->video.m_wWidth, f->video.m_wHeight);
        h->Note();
    }
    static void YuvEx(int, __tVXFrameInfo* f, int, void* u, void*) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        if (f) ++h->yuvEx;
        h->Note();
    }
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
    static void EncType(void* u) {
        auto* h = static_cast<THost*>(u);
        std::lock_guard lk(h->mu);
        ++h->encTypeCalls;
    }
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

template <class F>
PFN_DUDOVO_Callback Cb(F f) {
    return reinterpret_cast<PFN_DUDOVO_Callback>(f);
}

inline double Psnr(const u8* a, const u8* b, size_t n, size_t step = 1) {
    double se = 0;
    size_t cnt = 0;
    for (size_t i = 0; i < n; i += step, ++cnt) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(cnt) / se);
}

// The frequency of a mono tone (Hz), past the decoder's first 2048 samples.
inline double ToneHz(const std::vector<std::int16_t>& pcm, unsigned rate) {
    return pcm.size() > 2048 ? ::ToneHz(Channel(pcm, 1, 0, 2048), rate) : 0;
}

// Makes dir (and its parents) with ffmpeg's clip in it: dir/in.h264 of
// w x h at kFps and dir/in.aac, a 440 Hz tone at 48000 Hz mono.
inline bool MakeMonoClip(const std::string& dir, int w, int h, double seconds) {
    std::filesystem::create_directories(dir);
    rig::TMediaParams p;
    p.width = w;
    p.height = h;
    p.fps = kFps;
    p.seconds = seconds;
    p.sampleRate = 48000;
    p.channels = 1;
    return rig::MakeMedia(dir, p);
}

// Frames of one made clip, with ffmpeg's own decode of it.
struct TClip {
    std::vector<rig::TMediaFrame> video, audio;
    std::vector<u8> i420;  // every picture, ffmpeg's decode
    std::vector<u8> bgra;  // every picture as BGRA
    int w = 0, h = 0;
    bool Make(const std::string& dir, int w_, int h_, double seconds) {
        w = w_;
        h = h_;
        if (!MakeMonoClip(dir, w, h, seconds)) return false;
        video = rig::LoadH264(dir + "/in.h264", kFps);
        audio = rig::LoadAac(dir + "/in.aac", 48000);
        if (rig::Shell("ffmpeg -nostdin -v error -y -i " + dir + "/in.h264 -f rawvideo -pix_fmt yuv420p " + dir +
                       "/ref.yuv") != 0)
            return false;
        i420 = rig::ReadFile(dir + "/ref.yuv");
        if (rig::Shell("ffmpeg -nostdin -v error -y -i " + dir + "/in.h264 -f rawvideo -pix_fmt bgra " + dir +
                       "/ref.bgra") != 0)
            return false;
        bgra = rig::ReadFile(dir + "/ref.bgra");
        return !video.empty() && !audio.empty();
    }
    size_t PicBytes() const { return static_cast<size_t>(w) * h * 3 / 2; }
    const u8* Ref(size_t i) const { return i420.data() + i * PicBytes(); }
    // Picture i as BGRA (the last one by default).
    std::vector<u8> Bgra(size_t i = SIZE_MAX) const {
        const size_t n = static_cast<size_t>(w) * h * 4;
        if (i >= bgra.size() / n) i = bgra.size() / n - 1;
        return std::vector<u8>(bgra.begin() + static_cast<std::ptrdiff_t>(i * n),
                               bgra.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
    }
};

// Starts the library for a suite on the rig's X server, the GL driver kept
// loaded, and makes the suite's folder from /tmp/<prefix>XXXXXX.
inline void StartOnRigDisplay(const std::string& prefix, std::string* pDir) {
    const std::string disp = rig::Var("DISPLAY");
    ASSERT_FALSE(disp.empty()) << "no rig display";
    ::setenv("DISPLAY", disp.c_str(), 1);
    KeepGlDriverLoaded();
    ASSERT_TRUE(DUDOVO_Startup());
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    *pDir = tmpl;
}

class Play : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartOnRigDisplay("dvplay", &s_dir));
        ASSERT_TRUE(s_clip.Make(s_dir + "/a", kW, kH, 1));
    }
    static void TearDownTestSuite() {
        DUDOVO_Cleanup();
        std::filesystem::remove_all(s_dir);
    }
    void SetUp() override {
        ASSERT_TRUE(m_x.Ok());
        ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &m_port), 1);
        m_proxy = static_cast<CVXDevProxy*>(PortEntry(m_port));
    }
    void TearDown() override {
        if (m_port >= 0) DUDOVO_FreePort(m_port);
    }
    // A window of kW x kH, the host's YUV callback, the stream open in
    // decoder mode 0 (every picture shown as decoded) and playing in it.
    void OpenAndPlay(xcb_window_t* pWin) {
        *pWin = m_x.Window(0, 0, kW, kH);
        ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &m_host), 1);
        ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
        ASSERT_EQ(DUDOVO_SetDecoderMode(m_port, 0), 1);
        ASSERT_EQ(DUDOVO_Play(m_port, *pWin), 1);
    }
    // Feeds the clip's frames in presentation order, ids from firstId on, the
    // last one marked as the end of the stream (the decoder then gives out
    // the pictures it still holds).
    void Feed(const TClip& c, u32 firstId, bool audio = true) {
        size_t a = 0;
        u32 aid = 1;
        for (size_t i = 0; i < c.video.size(); ++i) {
            tagRawData v = VideoRecord(c.video[i], firstId + static_cast<u32>(i), static_cast<u16>(c.w),
                                       static_cast<u16>(c.h));
            if (i + 1 == c.video.size()) v.video.m_byFrameType |= 0x80;
            ASSERT_EQ(DUDOVO_InputVideoData(m_port, &v), 1) << i << " " << DUDOVO_GetLastError(m_port);
            while (audio && a < c.audio.size() && c.audio[a].ptsMs <= c.video[i].ptsMs) {
                tagRawData r = AudioRecord(c.audio[a++], aid++, 48000);
                ASSERT_EQ(DUDOVO_InputAudioData(m_port, &r), 1) << DUDOVO_GetLastError(m_port);
            }
        }
    }

    static inline std::string s_dir;
    static inline TClip s_clip;
    rig::XDisplay m_x;
    THost m_host;  // outlives the port
    i32 m_port = -1;
    CVXDevProxy* m_proxy = nullptr;
};

}  // namespace playrig
