// The capture port against the rig's real sound server: null sink "spk" is
// the default sink (its monitor the loopback), what is played into null sink
// "micbus" is the microphone (its monitor the default source).
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "acap_rig.h"
#include "acap_signals.h"
#include "acstream.h"
#include "audenc/vxaudioencode.h"
#include "vxmedia/mediatype.h"
#include "nexort/dllmanage.h"
#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "testing/rigenv.h"

namespace fs = std::filesystem;

namespace {

// Plays two raw 48000 Hz mono files into two sinks from one thread, 10 ms
// of each in turn. Both streams start once they hold 200 ms, which they reach
// within microseconds of each other, and keep 200 ms so that a loaded machine
// does not starve one of them: what is 40 ms apart in the two files arrives
// 40 ms apart, for the whole run. (Two players started one after the other
// start tens of milliseconds apart, by a different amount each time.)
class LockstepPlayer {
public:
    LockstepPlayer(const std::string& sinkA, const std::string& fileA, const std::string& sinkB,
                   const std::string& fileB)
        : m_a(ReadPcm(fileA)), m_b(ReadPcm(fileB)) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = kChunk * 2 * 20;
        attr.prebuf = attr.tlength;
        attr.minreq = kChunk * 2;
        attr.fragsize = static_cast<uint32_t>(-1);
        int err = 0;
        m_sa = pa_simple_new(nullptr, "lockstep", PA_STREAM_PLAYBACK, sinkA.c_str(), "a", &spec, nullptr, &attr, &err);
        m_sb = pa_simple_new(nullptr, "lockstep", PA_STREAM_PLAYBACK, sinkB.c_str(), "b", &spec, nullptr, &attr, &err);
        if (m_sa && m_sb) m_thread = std::thread([this] { Run(); });
    }
    ~LockstepPlayer() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_sa) pa_simple_free(m_sa);
        if (m_sb) pa_simple_free(m_sb);
    }
    bool Started() const { return m_thread.joinable(); }

private:
    static constexpr size_t kChunk = 480;  // 10 ms
    static std::vector<int16_t> ReadPcm(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<int16_t> v(bytes.size() / 2);
        std::memcpy(v.data(), bytes.data(), v.size() * 2);
        return v;
    }
    void Run() {
        const std::vector<int16_t> silence(kChunk, 0);
        const size_t n = std::max(m_a.size(), m_b.size());
        for (size_t at = 0; at < n && !m_bStop; at += kChunk) {
            for (auto [s, v] : {std::pair{m_sa, &m_a}, std::pair{m_sb, &m_b}}) {
                const int16_t* p = at + kChunk <= v->size() ? v->data() + at : silence.data();
                if (pa_simple_write(s, p, kChunk * 2, nullptr) < 0) return;
            }
        }
        int err = 0;
        if (!m_bStop) {
            pa_simple_drain(m_sa, &err);
            pa_simple_drain(m_sb, &err);
        }
    }
    std::vector<int16_t> m_a, m_b;
    pa_simple* m_sa = nullptr;
    pa_simple* m_sb = nullptr;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

class SoundRig : public testing::Test {
protected:
    static void SetUpTestSuite() {
        UseRigSoundServer();
    }
    void SetUp() override {
        ASSERT_FALSE(rig::Var("PULSE_SERVER").empty()) << "the rig's sound server is not running";
        m_dir = rig::MakeTempDir("acap");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        VXAC_CloseAudioRecord();
        for (auto& p : m_players) p->Stop();
        m_players.clear();
        plat::SetSoundServerRefused(false);
        fs::remove_all(m_dir);
    }
    // Writes 48000 Hz mono raw PCM made by a sox effect chain.
    std::string Make(const std::string& name, const std::string& soxArgs) {
        const std::string path = m_dir + "/" + name + ".raw";
        int st = 0;
        rig::Run("sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw " + path + " " + soxArgs + " 2>&1", &st);
        EXPECT_EQ(st, 0) << soxArgs;
        return path;
    }
    // Plays a raw 48000 Hz mono file into a sink until the test ends. The
    // player holds 200 ms: with 20 ms it ran dry on a loaded machine and the
    // sinks played gaps of silence; the server's default two seconds must
    // be filled before it starts, which took too long there. The sink keeps
    // the shorter latency the capture asks for.
    void Play(const std::string& sink, const std::string& path) {
        auto c = std::make_unique<rig::Child>();
        ASSERT_TRUE(c->Start({"pacat", "--playback", "-d", sink, "--raw", "--format=s16le", "--rate=48000",
                              "--channels=1", "--latency-msec=200", path}));
        m_players.push_back(std::move(c));
    }
    static __tVXFrameInfo Record(u32 type, u16 rate, u16 ch, u16 bits, u16 bitrate, u32 mode = 1) {
        __tVXFrameInfo f{};
        f.m_dwFrameType = type;
        f.audio.m_wSampleRate = rate;
        f.audio.m_wChannels = ch;
        f.audio.m_wBitsPerSample = bits;
        f.audio.m_wBitrate = bitrate;
        f.m_dwKind = mode;
        return f;
    }

    std::string m_dir;
    std::vector<std::unique_ptr<rig::Child>> m_players;
};

// The sound-server device: 10 ms frames at the source's own format, the
// microphone and the loopback each holding what was played into them.
TEST_F(SoundRig, DeviceDeliversMicrophoneAndLoopback) {
    auto dev = std::make_unique<CAudioCoreCap>();
    ASSERT_EQ(dev->Open(0, 0xFFFF, 32000, 1, 16, 2048, false), 0);
    ASSERT_TRUE(WaitSourceOutputs(2));
    Play("micbus", Make("mic", "synth 10 sine 1000 vol 0.5"));
    Play("spk", Make("spk", "synth 10 sine 500 vol 0.5"));

    auto cap = std::make_unique<TAudPcmFrame>();
    auto loop = std::make_unique<TAudPcmFrame>();
    std::vector<int16_t> capSamples, loopSamples;
    int both = 0;
    for (int i = 0; i < 3000 && (capSamples.size() < 96000 * 2 || loopSamples.size() < 96000 * 2); ++i) {
        cap->dwLength = loop->dwLength = 0;
        const int r = dev->CaptureAFrame(cap.get(), loop.get());
        ASSERT_TRUE(r == 0 || r == VXACAP_ERR_NO_DATA) << r;
        if (cap->dwLength) {
            ASSERT_EQ(cap->dwLength, 1920u);  // 10 ms of 48000 Hz stereo 16-bit
            EXPECT_EQ(cap->dwSampleRate, 48000u);
            EXPECT_EQ(cap->dwChannels, 2u);
            EXPECT_EQ(cap->dwBits, 16u);
            auto* p = reinterpret_cast<int16_t*>(cap->abyData);
            capSamples.insert(capSamples.end(), p, p + 960);
        }
        if (loop->dwLength) {
            ASSERT_EQ(loop->dwLength, 1920u);
            auto* p = reinterpret_cast<int16_t*>(loop->abyData);
            loopSamples.insert(loopSamples.end(), p, p + 960);
        }
        if (r == 0) ++both;
        if (r != 0) SleepMs(5);
    }
    EXPECT_GT(both, 50);
    ASSERT_GE(capSamples.size(), 96000u);
    ASSERT_GE(loopSamples.size(), 96000u);
    // The last second: each holds its own tone, not the other's.
    const size_t n = 48000;
    const int16_t* c = capSamples.data() + capSamples.size() - 2 * n;
    const int16_t* l = loopSamples.data() + loopSamples.size() - 2 * n;
    EXPECT_GT(actest::ToneShare(c, n, 1000, 48000, 2), 0.9);
    EXPECT_LT(actest::ToneShare(c, n, 500, 48000, 2), 0.01);
    EXPECT_GT(actest::ToneShare(l, n, 500, 48000, 2), 0.9);
    EXPECT_EQ(dev->Close(), 0);
}

// Without the sound server the stream records the microphone through ALSA's
// default device at 32000 Hz; that device has no loopback to offer.
TEST_F(SoundRig, FallsBackToAlsaWhenTheServerRefuses) {
    plat::SetSoundServerRefused(true);
    {
        auto core = std::make_unique<CAudioCoreCap>();
        EXPECT_LT(core->Open(0, 0xFFFF, 32000, 1, 16, 2048, false), 0);
        auto dev = std::make_unique<CAudioCapWinmm>();
        ASSERT_EQ(dev->Open(0, 0xFFFF, 32000, 1, 16, 2048, false), 0);
        auto cap = std::make_unique<TAudPcmFrame>();
        auto loop = std::make_unique<TAudPcmFrame>();
        ASSERT_EQ(dev->CaptureAFrame(cap.get(), loop.get()), 0);
        EXPECT_EQ(cap->dwSampleRate, 32000u);
        EXPECT_EQ(cap->dwLength, 2048u);
        EXPECT_EQ(loop->dwLength, 0u);
        EXPECT_EQ(dev->Close(), 0);
        EXPECT_EQ(dev->Close(), VXACAP_ERR_NOT_OPEN);
    }
    Collector got;
    __tVXFrameInfo rec = Record(VXACAP_MEDIA_PCM, 32000, 1, 16, 0);
    int port = -1;
    ASSERT_EQ(VXAC_OpenAudioRecord(&Collector::Cb, &rec, &got, &port), 0);
    EXPECT_EQ(port, 0);
    VXAC_SetAudioCapProcess(0, 3, 0, 1, 0, 0);  // the microphone as it is
    ASSERT_TRUE(WaitSourceOutputs(1));
    Play("micbus", Make("mic", "synth 10 sine 1000 vol 0.5"));
    got.Wait(10);
    got.Clear();
    const auto frames = got.Wait(150);
    ASSERT_GE(frames.size(), 150u);
    for (const auto& f : frames) {
        ASSERT_EQ(f.info.audio.m_wCapError, 0) << "error frame";
        ASSERT_EQ(f.data.size(), 640u);  // 10 ms at 32000 Hz mono
        EXPECT_EQ(f.info.audio.m_wSampleRate, 32000);
    }
    const auto s = Samples(frames, 50);
    EXPECT_GT(actest::ToneShare(s.data(), s.size(), 1000, 32000), 0.9);
    VXAC_CloseAudioRecord();

    // Loopback only: one error frame 4101, then nothing.
    Collector lo;
    rec = Record(VXACAP_MEDIA_PCM, 48000, 1, 16, 0, VXACAP_MODE_LOOPBACK);
    ASSERT_EQ(VXAC_OpenAudioRecord(&Collector::Cb, &rec, &lo, &port), 0);
    const auto errs = lo.Wait(1);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].info.audio.m_wCapError, VXACAP_ERR_NO_CLIENT);
    EXPECT_EQ(errs[0].data.size(), 0u);
    SleepMs(300);
    EXPECT_EQ(lo.Count(), 1u);
}

// A source or a speakers' sink above 48000 Hz: the microphone at 96000 Hz is
// refused with 4002 (the stream then falls back to ALSA); speakers at 96000 Hz
// leave the microphone working without an echo reference.
TEST_F(SoundRig, SourcesAbove48kHz) {
    const std::string mod = rig::Run("pactl load-module module-null-sink sink_name=hi rate=96000 channels=2");
    ASSERT_FALSE(mod.empty());
    struct Restore {
        std::string mod;
        ~Restore() {
            rig::Run("pactl set-default-source micbus.monitor; pactl set-default-sink spk; pactl unload-module " + mod);
        }
    } restore{mod};
    rig::Run("pactl set-default-source hi.monitor");
    {
        auto dev = std::make_unique<CAudioCoreCap>();
        EXPECT_EQ(dev->Open(0, 0xFFFF, 32000, 1, 16, 2048, false), VXACAP_ERR_RATE_HIGH);
    }
    rig::Run("pactl set-default-source micbus.monitor; pactl set-default-sink hi");
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, 3, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    auto dev = std::make_unique<CAudioCoreCap>();
    const int r = dev->Open(0, 0xFFFF, 32000, 1, 16, 2048, false);
    const std::string out = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    ASSERT_EQ(r, 0);
    EXPECT_NE(out.find("m_RenWaveFormat->nSamplesPerSec > 48000"), std::string::npos) << out;
    EXPECT_TRUE(WaitSourceOutputs(1));
    auto cap = std::make_unique<TAudPcmFrame>();
    auto loop = std::make_unique<TAudPcmFrame>();
    u32 got = 0;
    for (int i = 0; i < 500 && got < 10 * 1920; ++i) {
        cap->dwLength = loop->dwLength = 0;
        const int c = dev->CaptureAFrame(cap.get(), loop.get());
        ASSERT_EQ(c, VXACAP_ERR_NO_DATA);  // no loopback, ever
        EXPECT_EQ(loop->dwLength, 0u);
        got += cap->dwLength;
        if (!cap->dwLength) SleepMs(5);
    }
    EXPECT_GE(got, 10u * 1920);
    dev.reset();

    // The stream then runs noise suppression alone, and its loopback level is 0.
    Collector frames;
    __tVXFrameInfo rec = Record(VXACAP_MEDIA_PCM, 16000, 1, 16, 0);
    int port = -1;
    ASSERT_EQ(VXAC_OpenAudioRecord(&Collector::Cb, &rec, &frames, &port), 0);
    EXPECT_TRUE(WaitSourceOutputs(1));
    Play("micbus", Make("mic", "synth 5 sine 1000 vol 0.5"));
    frames.Wait(30);
    frames.Clear();
    const auto f = frames.Wait(50);
    ASSERT_GE(f.size(), 50u);
    for (const auto& x : f) {
        EXPECT_EQ(x.info.audio.m_wLoopLevel, 0);
        EXPECT_NEAR(x.info.audio.m_wCapLevel, 93, 2);  // the half-scale sine
    }
    VXAC_CloseAudioRecord();
}

// A stage that fails ends the capture thread, after one error frame (4001).
TEST_F(SoundRig, StageFailureGivesOneErrorFrame) {
    // The conversion library is looked for beside the C library, where it is not.
    Dll_CleanUp();
    Dll_StartUp(reinterpret_cast<HMODULE>(&::printf));
    Collector got;
    __tVXFrameInfo rec = Record(VXACAP_MEDIA_PCM, 16000, 1, 16, 0);
    int port = -1;
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, 3, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    const int r = VXAC_OpenAudioRecord(&Collector::Cb, &rec, &got, &port);
    if (r == 0) {
        EXPECT_TRUE(WaitSourceOutputs(2));
        Play("micbus", Make("mic", "synth 5 sine 1000 vol 0.5"));
        const auto frames = got.Wait(1);
        SleepMs(300);
        EXPECT_EQ(got.Count(), 1u);
        if (!frames.empty()) {
            EXPECT_EQ(frames[0].info.audio.m_wCapError, VXACAP_ERR_DEVICE);
            EXPECT_EQ(frames[0].data.size(), 0u);
        }
    }
    VXAC_CloseAudioRecord();
    const std::string out = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    // Logged with the stage's own code: the conversion library could not be
    // loaded (1024), or, for a converter left open by an earlier record, is
    // not loaded any more (44).
    EXPECT_TRUE(out.find("m_tCapLevelResample.ProceAFrame failed: 1024") != std::string::npos ||
                out.find("m_tCapLevelResample.ProceAFrame failed: 44") != std::string::npos)
        << out;
    Dll_CleanUp();
    Dll_StartUp(nullptr);
    ASSERT_EQ(r, 0);
}

// The push's record: AAC-LC 48000 Hz mono, 128 kbit/s, microphone mode. Every
// frame carries the format it was made with in the shared record's audio view,
// where qepush reads it.
TEST_F(SoundRig, PushRecordGivesAacWithLevels) {
    Collector got;
    __tVXFrameInfo rec = Record(MEDIA_TYPE_AACLC, 48000, 1, 16, 12800);
    int port = -1;
    ASSERT_EQ(VXAC_OpenAudioRecord(&Collector::Cb, &rec, &got, &port), 0);
    ASSERT_TRUE(WaitSourceOutputs(2));
    Play("micbus", Make("mic", "synth 10 square 1000 vol 1"));
    Play("spk", Make("spk", "synth 10 sine 500 vol 0.5"));
    const auto frames = got.Wait(150);
    ASSERT_GE(frames.size(), 150u);
    u64 prevTs = 0;
    std::vector<u64> steps;  // between neighbouring frames
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i].info;
        ASSERT_EQ(f.audio.m_wCapError, 0) << "error frame at " << i;
        EXPECT_EQ(f.m_dwFrameType, MEDIA_TYPE_AACLC);
        EXPECT_EQ(f.m_dwKind, VXFRAME_KIND_AUDIO);
        EXPECT_EQ(f.audio.m_wSampleRate, 48000);
        EXPECT_EQ(f.audio.m_wChannels, 1);
        EXPECT_EQ(f.audio.m_wBitsPerSample, 16);
        EXPECT_EQ(f.audio.m_wBitrate, 12800);
        // Capture times in wall-clock milliseconds, never going back; 1024
        // samples (21.3 ms) apart but for the hand-overs' jitter and for
        // sound the server lost on a loaded machine.
        EXPECT_EQ(f.m_qwNetTimeStamp, f.m_qwMediaTimeStamp) << i;
        if (i > 0) {
            EXPECT_GE(f.m_qwMediaTimeStamp, prevTs) << i;
            steps.push_back(f.m_qwMediaTimeStamp - prevTs);
        }
        prevTs = f.m_qwMediaTimeStamp;
    }
    ASSERT_FALSE(steps.empty());
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    EXPECT_GE(steps[steps.size() / 2], 19u);
    EXPECT_LE(steps[steps.size() / 2], 23u);
    // Captured before it was received, and not long before.
    const u64 now = VDMilliseconds();
    EXPECT_LT(prevTs, now);
    EXPECT_GT(prevTs + 2000, now);
    // Levels of the last frames: the full-scale square about 99, the half-scale sine about 93
    // (0 from a cycle whose loopback had not come yet).
    int loopSeen = 0;
    for (size_t i = frames.size() - 20; i < frames.size(); ++i) {
        EXPECT_GE(frames[i].info.audio.m_wCapLevel, 97) << i;
        EXPECT_LE(frames[i].info.audio.m_wCapLevel, 100) << i;
        const int loopLevel = frames[i].info.audio.m_wLoopLevel;
        if (loopLevel != 0) {
            EXPECT_NEAR(loopLevel, 93, 2) << i;
            ++loopSeen;
        }
    }
    EXPECT_GE(loopSeen, 15);
    VXAC_CloseAudioRecord();

    const std::string aac = WriteAacFile(m_dir + "/mic.aac", frames);
    const std::string probe = rig::Run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
                                       "default=noprint_wrappers=1 " + aac);
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    const auto pcm = Decode(aac);
    ASSERT_GT(pcm.size(), 48000u * 2);
    // The microphone's square wave: its 1000 Hz well above the speakers' 500 Hz, between-tones and
    // its own third harmonic.
    const int16_t* last = pcm.data() + pcm.size() - 48000;
    const double share = actest::ToneShare(last, 48000, 1000, 48000);
    for (double hz : {500.0, 750.0, 1250.0, 3000.0}) EXPECT_GT(share, 4 * actest::ToneShare(last, 48000, hz, 48000)) << hz;
}

// Loopback only: the speakers' sound as played, no processing, levels 0.
TEST_F(SoundRig, LoopbackOnlyDeliversTheSpeakersUnprocessed) {
    Collector got;
    __tVXFrameInfo rec = Record(VXACAP_MEDIA_PCM, 48000, 1, 16, 0, VXACAP_MODE_LOOPBACK);
    int port = -1;
    ASSERT_EQ(VXAC_OpenAudioRecord(&Collector::Cb, &rec, &got, &port), 0);
    ASSERT_TRUE(WaitSourceOutputs(1));
    for (int i = 0; i < 200 && SourceOutputs() > 1; ++i) SleepMs(10);
    EXPECT_EQ(SourceOutputs(), 1);  // the loopback alone
    Play("spk", Make("spk", "synth 10 sine 500 vol 0.25"));
    Play("micbus", Make("mic", "synth 10 sine 1000 vol 0.5"));
    got.Wait(20);
    got.Clear();
    const auto frames = got.Wait(100);
    ASSERT_GE(frames.size(), 100u);
    for (const auto& f : frames) {
        ASSERT_EQ(f.data.size(), 960u);
        EXPECT_EQ(f.info.audio.m_wCapLevel, 0);
        EXPECT_EQ(f.info.audio.m_wLoopLevel, 0);
    }
    const auto s = Samples(frames, 20);
    EXPECT_GT(actest::ToneShare(s.data(), s.size(), 500, 48000), 0.95);
    EXPECT_LT(actest::ToneShare(s.data(), s.size(), 1000, 48000), 0.01);
    // A sine of amplitude 0.25: -15.05 dBFS RMS, unchanged by any gain stage.
    EXPECT_NEAR(actest::RmsDb(s.data(), s.size()), 20 * std::log10(0.25 / std::sqrt(2.0)), 0.5);
}

// Speech from the speakers comes back into the microphone, delayed and
// weaker, over a tone: echo cancellation takes the speech out, not the tone.
TEST_F(SoundRig, EchoCancellationRemovesTheSpeakersSpeech) {
    const std::string speech = m_dir + "/speech.raw";
    int st = 0;
    rig::Run("espeak-ng -v en -s 150 --stdout \"The quick brown fox jumps over the lazy dog. Every morning the "
             "streaming system starts before anyone arrives.\" | sox -q -t wav - -r 48000 -c 1 -b 16 -e signed -t raw " +
                 speech + " norm -3 repeat 1",
             &st);
    ASSERT_EQ(st, 0);
    const std::string tone = Make("tone", "synth 18 sine 1000 vol 0.01");
    const std::string mic = m_dir + "/mic.raw";
    const std::string raw = " -t raw -r 48000 -c 1 -b 16 -e signed ";
    // The echo: the speech 40 ms later at -10 dB, mixed with the tone.
    rig::Run("sox -q" + raw + speech + raw + m_dir + "/late.raw pad 0.04 0 && sox -q -m -v 1" + raw + tone +
                 " -v 0.316" + raw + m_dir + "/late.raw -t raw " + mic,
             &st);
    ASSERT_EQ(st, 0);

    struct Result {
        double speechDb, toneDb, toneAfterDb;
    };
    auto run = [&](int aec) -> Result {
        Collector got;
        __tVXFrameInfo rec = Record(MEDIA_TYPE_AACLC, 48000, 1, 16, 12800);
        int port = -1;
        EXPECT_EQ(VXAC_OpenAudioRecord(&Collector::Cb, &rec, &got, &port), 0);
        VXAC_SetAudioCapProcess(1, 3, 1, 1, aec, 0);
        EXPECT_TRUE(WaitSourceOutputs(2));
        LockstepPlayer play("spk", speech, "micbus", mic);
        EXPECT_TRUE(play.Started());
        // The speech twice, 15 s, and the tone alone after it: 18 s.
        const auto frames = got.Wait(840, 30000);
        VXAC_CloseAudioRecord();
        const auto pcm = Decode(WriteAacFile(m_dir + "/echo" + std::to_string(aec) + ".aac", frames));
        // The speech below 500 Hz and above 2000 Hz, and the tone. The sentence
        // plays from 0 s to 7.4 s and again to 14.8 s, the tone to 18 s. The
        // canceller learns the echo path during the first sentence (its delay
        // estimate and filter need several seconds of speech); the second
        // sentence's echo from 9 s to 14 s is what it leaves, the tone on its
        // own from 15.5 s.
        if (pcm.size() < 48000 * 17.5) return {0, -200, -200};
        auto toneDb = [&](size_t from, size_t n) {
            const int16_t* p = pcm.data() + from;
            double total = 0;
            for (size_t i = 0; i < n; ++i) total += double(p[i]) * p[i];
            return 10 * std::log10(total / double(n) / (32768.0 * 32768.0) * actest::ToneShare(p, n, 1000, 48000) +
                                   1e-20);
        };
        return {actest::OutsideBandDb(pcm.data() + 48000 * 9, 48000 * 5, 500, 2000, 48000),
                toneDb(48000 * 9, 48000 * 5), toneDb(48000 * 15.5, 48000 * 2)};
    };
    const Result off = run(0);
    const Result on = run(1);
    RecordProperty("speech_db_off", std::to_string(off.speechDb));
    RecordProperty("speech_db_on", std::to_string(on.speechDb));
    std::printf("speech %.1f dBFS without, %.1f dBFS with echo cancellation; tone during it %.1f / %.1f dBFS, "
                "after it %.1f / %.1f dBFS\n",
                off.speechDb, on.speechDb, off.toneDb, on.toneDb, off.toneAfterDb, on.toneAfterDb);
    EXPECT_LE(on.speechDb, off.speechDb - 10);
    // The tone is the near end's own sound: it stays, also while the far end
    // talks. (Without cancelling, the figure during the speech also holds the
    // echo's own 1000 Hz; the tone alone is the one after the speech.)
    EXPECT_NEAR(on.toneDb, off.toneAfterDb, 6);
    EXPECT_NEAR(on.toneAfterDb, off.toneAfterDb, 6);
}

// The open record's edge cases, each on a real open.
TEST_F(SoundRig, OpenRecordEdgeCases) {
    struct Case {
        const char* name;
        u32 type;
        u16 rate, ch, bits, bitrate;
        u32 frameLen;
        int want;
        u16 wantBits;
        u32 wantFrame;
    } cases[] = {
        {"AAC 48 kHz stereo 8 bits", MEDIA_TYPE_AACLC, 48000, 2, 8, 0, 0, 0, 16, 4096},
        {"AAC 48 kHz 128 kbit/s", MEDIA_TYPE_AACLC, 48000, 1, 16, 12800, 0, 0, 16, 2048},
        {"AAC 44.1 kHz any bitrate", MEDIA_TYPE_AACLC, 44100, 1, 16, 1234, 0, 0, 16, 2048},
        {"Opus 48 kHz mono", MEDIA_TYPE_OPUS, 48000, 1, 16, 0, 0, 0, 16, 1920},
        {"PCMA 48 kHz", MEDIA_TYPE_PCMA, 48000, 1, 16, 0, 0, 0, 16, 480},
        {"PCM frame length 0", VXACAP_MEDIA_PCM, 16000, 1, 16, 0, 0, 0, 16, 320},
        {"PCM 20 ms", VXACAP_MEDIA_PCM, 16000, 1, 16, 0, 640, 0, 16, 640},
        {"PCM 120 ms", VXACAP_MEDIA_PCM, 16000, 1, 16, 0, 3840, VXACAP_ERR_FORMAT, 16, 0},
        {"PCM half a sample", VXACAP_MEDIA_PCM, 16000, 1, 16, 0, 321, VXACAP_ERR_FORMAT, 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector got;
        __tVXFrameInfo rec = Record(c.type, c.rate, c.ch, c.bits, c.bitrate);
        rec.m_dwLength = c.frameLen;
        int port = -1;
        ASSERT_EQ(VXAC_OpenAudioRecord(&Collector::Cb, &rec, &got, &port), c.want);
        EXPECT_EQ(rec.audio.m_wBitsPerSample, c.wantBits);
        if (c.want != 0) continue;
        if (c.type == VXACAP_MEDIA_PCM) {
            const auto f = got.Wait(3);
            ASSERT_GE(f.size(), 3u);
            EXPECT_EQ(f[2].data.size(), c.wantFrame);
        } else {
            EXPECT_EQ(ACStreamMgr().Stream(0).GetCapFrameLen(), c.wantFrame);
        }
        VXAC_CloseAudioRecord();
    }
}

// A second open closes the first; the open resets switches set before it;
// the dump switch writes every stage's file in the library's folder and
// they close at the next frame after it is cleared.
TEST_F(SoundRig, ReopenSwitchesAndDumpFiles) {
    const std::string old = ACModulePath();
    ACSetModulePath(m_dir + "/");
    ASSERT_EQ(VXAC_SetAudioCapMute(1), 0);
    ASSERT_EQ(VXAC_SetAudioCapProcess(0, 0, 0, 0, 0, 1), 0);
    Collector first, second;
    __tVXFrameInfo rec = Record(MEDIA_TYPE_AACLC, 48000, 1, 16, 0);
    int port = -1;
    ASSERT_EQ(VXAC_OpenAudioRecord(&Collector::Cb, &rec, &first, &port), 0);
    EXPECT_EQ(VXAC_GetAudioCapMute(), 0);
    EXPECT_EQ(VXAC_GetAudioCapVolume(), 255);
    ASSERT_TRUE(WaitSourceOutputs(2));
    Play("micbus", Make("mic", "synth 20 sine 1000 vol 0.5"));
    Play("spk", Make("spk", "synth 20 sine 500 vol 0.5"));
    first.Wait(20);
    // The switches before the open were reset: no dump was written.
    EXPECT_TRUE(fs::is_empty(m_dir + "/") || !fs::exists(m_dir + "/capproc.pcm"));

    ASSERT_EQ(VXAC_OpenAudioRecord(&Collector::Cb, &rec, &second, &port), 0);
    const size_t firstCount = first.Count();
    ASSERT_TRUE(WaitSourceOutputs(2));
    // The first record's streams leave the server: two remain.
    for (int i = 0; i < 200 && SourceOutputs() > 2; ++i) SleepMs(10);
    EXPECT_EQ(SourceOutputs(), 2);
    ASSERT_EQ(VXAC_SetAudioCapProcess(1, 3, 1, 1, 1, 1), 0);
    second.Wait(second.Count() + 30);
    EXPECT_EQ(first.Count(), firstCount);

    const char* files[] = {"capproc.pcm", "renresample.pcm", "encproc.dat", "spe.pcm",
                           "agc.pcm",     "aeccap.pcm",      "aecref.pcm",  "aecout.pcm"};
    for (const char* f : files) {
        ASSERT_TRUE(fs::exists(m_dir + "/" + f)) << f;
        EXPECT_GT(fs::file_size(m_dir + "/" + f), 0u) << f;
    }
    EXPECT_EQ(fs::file_size(m_dir + "/encproc.dat") % 2048, 0u);
    ASSERT_EQ(VXAC_SetAudioCapProcess(1, 3, 1, 1, 1, 0), 0);
    second.Wait(second.Count() + 10);
    std::vector<uintmax_t> sizes;
    for (const char* f : files) sizes.push_back(fs::file_size(m_dir + "/" + f));
    second.Wait(second.Count() + 20);
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(fs::file_size(m_dir + "/" + files[i]), sizes[i]) << files[i];
    VXAC_CloseAudioRecord();
    ACSetModulePath(old);
}

}  // namespace
