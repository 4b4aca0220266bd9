// The built-in back end's sound output on the rig's sound server and
// display: an ffmpeg-made H.264 + AAC clip played through a port, what the
// sinks play recorded from their monitors, what the PCM callback sees
// compared with the audio decoder's own output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auddec/vxaudiodecode.h"
#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "playrig.h"
#include "portframe.h"
#include "sinkmonitor.h"
#include "testing/rigenv.h"
#include "testing/wait.h"
#include "testing/xwindow.h"

namespace fs = std::filesystem;

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using aptest::Clock;
using aptest::Monitor;
using aptest::SleepMs;
using namespace playrig;


// Decoded sound as the PCM callback gives it: first channel, frame count.
struct TPcm {
    std::mutex mu;
    std::vector<std::int16_t> s;
    int frames = 0;
    static void Cb(int, const __tVXFrameInfo* f, void* u) {
        auto* p = static_cast<TPcm*>(u);
        std::lock_guard lk(p->mu);
        const auto* x = reinterpret_cast<const std::int16_t*>(f->m_pData);
        const u32 ch = f->audio.m_wChannels ? f->audio.m_wChannels : 1;
        for (u32 i = 0; i < f->m_dwLength / 2; i += ch) p->s.push_back(x[i]);
        ++p->frames;
    }
    int Frames() {
        std::lock_guard lk(mu);
        return frames;
    }
    std::vector<std::int16_t> Samples() {
        std::lock_guard lk(mu);
        return s;
    }
};

// Feeds a port's sound in real time (300 ms ahead), the clip's frames round
// and round with rising ids and stamps, until stopped.
class Feeder {
public:
    Feeder(i32 port, const std::vector<rig::TMediaFrame>& audio, u32 clipMs) {
        m_thread = std::thread([this, port, &audio, clipMs] {
            const auto t0 = Clock::now();
            u32 id = 1;
            for (u32 loop = 0; !m_stop; ++loop) {
                for (const auto& f : audio) {
                    const u32 ts = loop * clipMs + f.ptsMs;
                    while (!m_stop && Clock::now() < t0 + std::chrono::milliseconds(ts) - std::chrono::milliseconds(300))
                        SleepMs(5);
                    if (m_stop) return;
                    rig::TMediaFrame g = f;
                    g.ptsMs = ts;
                    tagRawData r = AudioRecord(g, id++, 48000);
                    DUDOVO_InputAudioData(port, &r);
                }
            }
        });
    }
    ~Feeder() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The level in dB of the loud blocks between two times.
double LevelDb(Monitor& m, Clock::time_point from, Clock::time_point to) {
    std::vector<std::int16_t> s;
    for (auto& b : m.Loud(from))
        if (b.at < to) s.insert(s.end(), b.left.begin(), b.left.end());
    return s.empty() ? -200 : actest::RmsDb(s.data(), s.size());
}

class Sound : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        for (const char* v : {"DISPLAY", "PULSE_SERVER", "PULSE_COOKIE"}) {
            const std::string s = rig::Var(v);
            if (!s.empty()) ::setenv(v, s.c_str(), 1);
        }
        KeepGlDriverLoaded();
        s_spk = new Monitor;
        s_mic = new Monitor;
        s_bMonitors = s_spk->Start("spk") && s_mic->Start("micbus") && aptest::SinksSettled();
        ASSERT_TRUE(DUDOVO_Startup());
        char tmpl[] = "/tmp/dvsoundXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        ASSERT_TRUE(MakeMonoClip(s_dir, kW, kH, 2));
        s_audio = rig::LoadAac(s_dir + "/in.aac", 48000);
        ASSERT_FALSE(s_audio.empty());
    }
    static void TearDownTestSuite() {
        DUDOVO_Cleanup();
        delete s_spk;
        delete s_mic;
        fs::remove_all(s_dir);
    }
    void SetUp() override {
        ASSERT_TRUE(s_bMonitors) << "the sinks' monitors did not start, or the sinks did not settle";
        ASSERT_TRUE(m_x.Ok());
    }
    void TearDown() override {
        for (i32 p : m_ports) DUDOVO_FreePort(p);
    }
    // An open, playing port with the PCM callback.
    i32 NewPort(TPcm* pcm) {
        i32 port = -1;
        EXPECT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
        m_ports.push_back(port);
        if (pcm) {
            EXPECT_EQ(DUDOVO_SetPCMDataCallback(port, Cb(&TPcm::Cb), pcm), 1);
        }
        EXPECT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
        EXPECT_EQ(DUDOVO_Play(port, m_x.Window(0, 0, kW, kH)), 1);
        return port;
    }
    static u32 ClipMs() { return s_audio.back().ptsMs + 21; }

    static inline Monitor* s_spk = nullptr;
    static inline Monitor* s_mic = nullptr;
    static inline bool s_bMonitors = false;
    static inline std::string s_dir;
    static inline std::vector<rig::TMediaFrame> s_audio;
    rig::XDisplay m_x;
    std::vector<i32> m_ports;
    Monitor& spk = *s_spk;
    Monitor& mic = *s_mic;
};

// The audio decoder's own output of the clip's frames.
std::vector<std::int16_t> DecoderReference(const std::vector<rig::TMediaFrame>& audio) {
    TPcm ref;
    int ad = -1;
    EXPECT_EQ(ADMgrCreate(&ad), 0);
    EXPECT_EQ(ADMgrOpenAudio(ad), 0);
    EXPECT_EQ(ADMgrSetAudioCallBack(ad, &TPcm::Cb, &ref), 0);
    u32 id = 1;
    for (const auto& f : audio) {
        tagRawData r = AudioRecord(f, id++, 48000);
        ADMgrInputAudioData(ad, &r);
    }
    ADMgrCloseAudio(ad);
    ADMgrDelete(ad);
    return ref.Samples();
}

}  // namespace

// The default sink plays the decoded tone; the volume and the gain change
// its level; StopSound silences it. At the neutral gain the PCM callback
// has the decoder's samples unchanged.
TEST_F(Sound, PlaySoundVolumeGainAndStop) {
    TPcm pcm;
    const i32 port = NewPort(&pcm);
    ASSERT_EQ(DUDOVO_PlaySound(port), 1);
    const auto t0 = Clock::now();
    Feeder feed(port, s_audio, ClipMs());
    ASSERT_TRUE(rig::WaitUntil([&] { return spk.LoudSince(t0); }, 3000)) << "the tone did not play";
    SleepMs(400);
    auto t1 = Clock::now();
    SleepMs(600);
    const double l0 = LevelDb(spk, t1, Clock::now());
    EXPECT_GT(spk.ToneShare(440, t1), 0.9);
    EXPECT_FALSE(mic.LoudSince(t0));

    // A quarter of the full volume: -12 dB.
    ASSERT_EQ(DUDOVO_SetAudioVolume(port, 0x4000), 1);
    EXPECT_EQ(DUDOVO_GetAudioVolume(port), 0x4000);
    SleepMs(800);  // what was queued at the old volume plays out
    t1 = Clock::now();
    SleepMs(600);
    EXPECT_NEAR(LevelDb(spk, t1, Clock::now()) - l0, -12.04, 1.0);

    // Full volume again, gain 31: 20 log10(31 / 16) = 5.74 dB.
    ASSERT_EQ(DUDOVO_SetAudioVolume(port, 0xFFFF), 1);
    ASSERT_EQ(DUDOVO_AdjustWaveAudio(port, 100), 1);
    SleepMs(800);
    t1 = Clock::now();
    SleepMs(600);
    EXPECT_NEAR(LevelDb(spk, t1, Clock::now()) - l0, 5.74, 1.0);

    ASSERT_EQ(DUDOVO_StopSound(port), 1);
    const auto tStop = Clock::now();
    SleepMs(600);
    EXPECT_FALSE(spk.LoudSince(tStop + std::chrono::milliseconds(150))) << "the sound did not stop";
    feed.Stop();

    // The first pass of the clip went through at gain 16: the decoder's samples.
    const auto ref = DecoderReference(s_audio);
    const auto got = pcm.Samples();
    ASSERT_GT(ref.size(), 48000u);
    ASSERT_GT(got.size(), ref.size());
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), got.begin()));
}

// Named sinks: both play; a port's sound stops on both. More than six
// names, an over-long name and a null list are refused.
TEST_F(Sound, PlaySoundExOnNamedSinks) {
    const i32 port = NewPort(nullptr);
    const char* both[] = {"spk", "micbus"};
    ASSERT_EQ(DUDOVO_PlaySoundEx(port, both, 2), 1);
    const auto t0 = Clock::now();
    Feeder feed(port, s_audio, ClipMs());
    EXPECT_TRUE(rig::WaitUntil([&] { return spk.LoudSince(t0) && mic.LoudSince(t0); }, 3000));
    ASSERT_EQ(DUDOVO_StopSound(port), 1);
    const auto tStop = Clock::now();
    SleepMs(600);
    EXPECT_FALSE(spk.LoudSince(tStop + std::chrono::milliseconds(150)));
    EXPECT_FALSE(mic.LoudSince(tStop + std::chrono::milliseconds(150)));

    const std::string longName(256, 'a');
    const char* tooLong[] = {longName.c_str()};
    const char* seven[] = {"spk", "spk", "spk", "spk", "spk", "spk", "spk"};
    const char* withNull[] = {"spk", nullptr};
    struct TCase {
        const char* what;
        const char** names;
        i32 count;
        u32 error;
    } cases[] = {
        {"256-byte name", tooLong, 1, 1}, {"seven names", seven, 7, 1}, {"no names", seven, 0, 1},
        {"null name", withNull, 2, 36},   {"null list", nullptr, 1, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DUDOVO_PlaySoundEx(port, c.names, c.count), 0);
        EXPECT_EQ(DUDOVO_GetLastError(port), c.error);
    }
}

// The exclusive-sound switch: with A's switch set, B's sound reaches neither
// its PCM callback nor the sink; B cannot lift it, A can.
TEST_F(Sound, ExclusiveSoundMutesTheOtherPorts) {
    TPcm pcmA, pcmB;
    const i32 a = NewPort(&pcmA);
    const i32 b = NewPort(&pcmB);
    ASSERT_EQ(DUDOVO_SetAudioMutex(a, 1), 1);
    ASSERT_EQ(DUDOVO_PlaySound(b), 1);
    const auto t0 = Clock::now();
    Feeder feed(b, s_audio, ClipMs());
    SleepMs(1000);
    EXPECT_EQ(pcmB.Frames(), 0);
    EXPECT_FALSE(spk.LoudSince(t0));

    EXPECT_EQ(DUDOVO_SetAudioMutex(b, 0), 0);
    EXPECT_EQ(DUDOVO_GetLastError(b), 2u);
    ASSERT_EQ(DUDOVO_SetAudioMutex(a, 0), 1);
    const auto t1 = Clock::now();
    EXPECT_TRUE(rig::WaitUntil([&] { return pcmB.Frames() > 0 && spk.LoudSince(t1); }, 3000));
    EXPECT_EQ(pcmA.Frames(), 0);
}

// AdjustWaveAudio's table; the mixer switch; the stream choice; ADPCM
// demultiplexing needs an open stream.
TEST_F(Sound, SettingsTable) {
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
    m_ports.push_back(port);
    auto* proxy = static_cast<CVXDevProxy*>(PortEntry(port));
    const struct {
        i32 adjust;
        BOOL32 ok;
        i32 gain;
    } gains[] = {{100, 1, 31}, {50, 1, 23}, {1, 1, 16},   {0, 1, 16},
                 {-1, 1, 15},  {-50, 1, 8}, {-100, 1, 0}, {101, 0, 0}};
    for (const auto& g : gains) {
        SCOPED_TRACE(g.adjust);
        EXPECT_EQ(DUDOVO_AdjustWaveAudio(port, g.adjust), g.ok);
        if (g.ok) {
            EXPECT_EQ(proxy->Gain(), g.gain);
        } else {
            EXPECT_EQ(DUDOVO_GetLastError(port), 1u);
        }
    }

    EXPECT_EQ(DUDOVO_SetAudioStream(port, 2), 1);
    EXPECT_EQ(DUDOVO_SetAudioStream(port, 3), 1);
    EXPECT_EQ(proxy->AudioStream(), 2);

    BOOL32 demux = 7;
    EXPECT_EQ(DUDOVO_SetDemuxAdpcm(port, 1), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 2u);
    ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
    EXPECT_EQ(DUDOVO_SetDemuxAdpcm(port, 1), 1);
    EXPECT_EQ(DUDOVO_GetDemuxAdpcm(port, &demux), 1);
    EXPECT_EQ(demux, 1);

    EXPECT_EQ(DUDOVO_EnableMixerAudio(port, 1), 1);
    EXPECT_EQ(DUDOVO_EnableMixerAudio(port, 1), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 0u);
    EXPECT_EQ(DUDOVO_EnableMixerAudio(port, 5), 1);
    EXPECT_EQ(DUDOVO_EnableMixerAudio(port, 0), 1);
    EXPECT_EQ(DUDOVO_EnableMixerAudio(port, 0), 0);
    EXPECT_EQ(DUDOVO_EnableMixerAudio(port, 1), 1);

    // Volume outside 0..0xFFFF.
    EXPECT_EQ(DUDOVO_SetAudioVolume(port, 0x10000), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 1u);
}

namespace {

// When each picture reached the YUV callback (frame id -> time).
struct TShown {
    std::mutex mu;
    std::map<u32, Clock::time_point> at;
    static void Cb(int, __tVXFrameInfo* f, void* u) {
        auto* p = static_cast<TShown*>(u);
        std::lock_guard lk(p->mu);
        p->at.emplace(f->m_dwFrameId, Clock::now());
    }
    std::map<u32, Clock::time_point> Get() {
        std::lock_guard lk(mu);
        return at;
    }
};

// Feeds video and sound in real time by their stamps (200 ms ahead); the
// sound frames stamped in [gapFrom, gapTo) are left out. Returns when the
// sound was given again: the time of the first sound frame after the gap.
Clock::time_point FeedWithSoundGap(i32 port, const std::vector<rig::TMediaFrame>& video,
                                   const std::vector<rig::TMediaFrame>& audio, u32 gapFrom, u32 gapTo,
                                   u32* pLastBeforeGap) {
    const auto t0 = Clock::now();
    Clock::time_point resumed{};
    size_t a = 0;
    auto waitFor = [&](u32 ts) {
        const auto due = t0 + std::chrono::milliseconds(ts) - std::chrono::milliseconds(200);
        while (Clock::now() < due) SleepMs(2);
    };
    for (size_t i = 0; i < video.size(); ++i) {
        while (a < audio.size() && audio[a].ptsMs <= video[i].ptsMs) {
            const auto& f = audio[a++];
            // Frames that never came leave their ids out, as a source's would.
            const u32 aid = static_cast<u32>(a);
            if (f.ptsMs >= gapFrom && f.ptsMs < gapTo) continue;
            waitFor(f.ptsMs);
            if (f.ptsMs < gapFrom) *pLastBeforeGap = f.ptsMs;
            if (f.ptsMs >= gapTo && resumed == Clock::time_point{}) resumed = Clock::now();
            tagRawData r = AudioRecord(f, aid, 48000);
            EXPECT_EQ(DUDOVO_InputAudioData(port, &r), 1);
        }
        waitFor(video[i].ptsMs);
        tagRawData v = VideoRecord(video[i], static_cast<u32>(i + 1), kW, kH);
        EXPECT_EQ(DUDOVO_InputVideoData(port, &v), 1);
    }
    return resumed;
}

}  // namespace

// Decoder mode 3 with the sound's clock: while no sound comes, no picture
// stamped more than 200 ms after the last sound frame is shown; on its own
// clock every picture is shown in time, gap or not.
TEST_F(Sound, PicturesFollowTheSoundClock) {
    const std::string dir = s_dir + "/sync";
    ASSERT_TRUE(MakeMonoClip(dir, kW, kH, 4));
    const auto video = rig::LoadH264(dir + "/in.h264", kFps);
    const auto audio = rig::LoadAac(dir + "/in.aac", 48000);
    ASSERT_GT(video.size(), 100u);

    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "sync to the sound" : "own clock");
        TShown shown;
        i32 port = -1;
        ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
        // The port goes before what its callbacks write to.
        const std::unique_ptr<i32, void (*)(i32*)> free(&port, [](i32* p) { DUDOVO_FreePort(*p); });
        ASSERT_EQ(DUDOVO_SetYUVDataCallback(port, Cb(&TShown::Cb), &shown), 1);
        ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
        ASSERT_EQ(DUDOVO_SetDecoderMode(port, 3), 1);
        ASSERT_EQ(DUDOVO_SyncToAudio(port, sync ? 1 : 0, sync ? 1 : 0), 1);
        if (sync) {
            EXPECT_EQ(DUDOVO_SyncToAudio(port, 1, 2), 1);  // already on
        }
        ASSERT_EQ(DUDOVO_Play(port, m_x.Window(0, 0, kW, kH)), 1);
        ASSERT_EQ(DUDOVO_PlaySound(port), 1);
        u32 lastSound = 0;
        const auto resumed = FeedWithSoundGap(port, video, audio, 2000, 3000, &lastSound);
        ASSERT_GT(lastSound, 1900u);
        // On the sound's clock the pictures stamped in the gap are late once
        // the sound comes again, and the decoder may drop them; the last
        // pictures come in any case. On its own clock every picture comes.
        const auto lastId = static_cast<u32>(video.size());
        EXPECT_TRUE(rig::WaitUntil([&] { return shown.Get().count(lastId) > 0 || shown.Get().count(lastId - 1) > 0; }, 4000))
            << shown.Get().size() << " of " << video.size();
        if (!sync) {
            EXPECT_GE(shown.Get().size(), video.size() - 2);
        }
        const auto at = shown.Get();
        if (::testing::Test::HasFailure() || std::getenv("SOUNDTEST_TRACE")) {
            for (const auto& [id, t] : at)
                std::printf("id %u ts %u shown %+.0f ms from the sound's return\n", id, video[id - 1].ptsMs,
                            std::chrono::duration<double, std::milli>(t - resumed).count());
        }
        int lateInGap = 0, earlyInGap = 0;
        for (const auto& [id, t] : at) {
            const u32 ts = video[id - 1].ptsMs;
            if (t >= resumed) continue;
            if (ts > lastSound + 200) ++lateInGap;
            if (ts <= lastSound - 300) ++earlyInGap;
        }
        EXPECT_GT(earlyInGap, 40) << "pictures before the gap were not shown in time";
        if (sync) {
            EXPECT_EQ(lateInGap, 0) << "pictures ahead of the sound were shown";
        } else {
            EXPECT_GT(lateInGap, 10) << "the decoder's own clock did not go on through the gap";
        }
        ASSERT_EQ(DUDOVO_StopSound(port), 1);
        ASSERT_EQ(DUDOVO_SyncToAudio(port, 0, 0), 1);
    }
}
