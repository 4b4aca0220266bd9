// Player ports against the rig's sound server: null sink "spk" is the default
// sink, "micbus" a second one. What a port plays is recorded from the sink's
// monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "acap_signals.h"
#include "sinkmonitor.h"
#include "apdevice.h"
#include "audplay/vxaudioplay.h"
#include "nexort/nexolog.h"
#include "platform/soundcap.h"
#include "testing/rigenv.h"
#include "testing/wait.h"

namespace {

using aptest::Clock;
using aptest::Listed;
using aptest::Monitor;
using aptest::SinkDelays;
using aptest::SinksSettled;
using aptest::SleepMs;

double MsSince(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

// What the port's callbacks saw.
struct Seen {
    std::mutex cs;
    std::condition_variable cv;
    std::vector<u64> clock;
    std::vector<u32> echoLen;
    __tVXFrameInfo lastEcho{};
    int eos = 0;
    Clock::time_point eosAt;

    static void OnClock(u64 ms, void* u) {
        auto* s = static_cast<Seen*>(u);
        std::lock_guard lk(s->cs);
        s->clock.push_back(ms);
    }
    static void OnEcho(const __tVXFrameInfo* f, void* u) {
        auto* s = static_cast<Seen*>(u);
        std::lock_guard lk(s->cs);
        s->echoLen.push_back(f->m_dwLength);
        s->lastEcho = *f;
    }
    static void OnEos(void* u) {
        auto* s = static_cast<Seen*>(u);
        std::lock_guard lk(s->cs);
        ++s->eos;
        s->eosAt = Clock::now();
        s->cv.notify_all();
    }
    size_t Echoes() {
        std::lock_guard lk(cs);
        return echoLen.size();
    }
    std::vector<u64> Clocks() {
        std::lock_guard lk(cs);
        return clock;
    }
};

// Interleaved 16-bit tone cut into 10 ms frames with ids and time stamps.
class Tone {
public:
    Tone(double hz, u32 rate, u16 channels, u32 ms, u64 firstTs = 1000)
        : m_rate(rate), m_channels(channels), m_firstTs(firstTs),
          m_pcm(actest::Sine(hz, int(rate), channels, size_t{rate} * ms / 1000, 8000)) {}
    u32 FrameBytes() const { return m_rate / 100 * m_channels * 2; }
    size_t Frames() const { return m_pcm.size() * 2 / FrameBytes(); }
    __tVXFrameInfo Frame(size_t i) {
        __tVXFrameInfo f{};
        f.m_pData = reinterpret_cast<u8*>(m_pcm.data()) + i * FrameBytes();
        f.m_dwLength = FrameBytes();
        f.m_dwKind = 1;
        f.m_dwFrameId = static_cast<u32>(i + 1);
        f.m_qwMediaTimeStamp = m_firstTs + i * 10;
        f.audio.m_wChannels = m_channels;
        f.audio.m_wBitsPerSample = 16;
        f.audio.m_wSampleRate = static_cast<u16>(m_rate);
        return f;
    }
    int Feed(int port, size_t from, size_t to) {
        for (size_t i = from; i < to && i < Frames(); ++i) {
            auto f = Frame(i);
            if (const int r = VXAP_InputAudioData(port, &f); r != 0) return r;
        }
        return 0;
    }

private:
    u32 m_rate;
    u16 m_channels;
    u64 m_firstTs;
    std::vector<int16_t> m_pcm;
};

// Feeds a port in real time, 10 ms a frame, round and round, until destroyed.
class Feeder {
public:
    Feeder(int port, double hz) : m_tone(hz, 48000, 2, 1000) {
        m_thread = std::thread([this, port] {
            for (size_t i = 0; !m_stop; ++i) {
                auto f = m_tone.Frame(i % m_tone.Frames());
                f.m_dwFrameId = static_cast<u32>(i + 1);
                VXAP_InputAudioData(port, &f);  // 5021 while the port is silenced
                SleepMs(10);
            }
        });
    }
    ~Feeder() {
        m_stop = true;
        m_thread.join();
    }

private:
    Tone m_tone;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class PlayerRig : public testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* v : {"PULSE_SERVER", "PULSE_COOKIE"}) {
            const std::string s = rig::Var(v);
            if (!s.empty()) ::setenv(v, s.c_str(), 1);
        }
        if (rig::Var("PULSE_SERVER").empty()) return;
        s_spk = new Monitor;
        s_mic = new Monitor;
        s_bMonitors = s_spk->Start("spk") && s_mic->Start("micbus") && SinksSettled();
        VXAP_Startup();
        if (std::getenv("APTEST_LOG")) NexoConfigLog(NEXO_LOG_STDOUT, 0xF, nullptr, 0, 0);
    }
    static void TearDownTestSuite() {
        VXAP_Cleanup();
        delete s_spk;
        delete s_mic;
        s_spk = s_mic = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(rig::Var("PULSE_SERVER").empty()) << "the rig's sound server is not running";
        ASSERT_TRUE(s_bMonitors) << "the sinks' monitors did not start, or the sinks did not settle";
    }
    void TearDown() override {
        for (int p : m_ports) VXAP_Delete(p);
        VXAP_SetMutexSound(1);
    }
    int NewPort() {
        int p = -1;
        EXPECT_EQ(VXAP_Create(&p), 0);
        m_ports.push_back(p);
        return p;
    }
    std::vector<int> m_ports;
    Monitor& spk = *s_spk;
    Monitor& mic = *s_mic;
    static inline Monitor* s_spk = nullptr;
    static inline Monitor* s_mic = nullptr;
    static inline bool s_bMonitors = false;
};

// 2 s of 440 Hz at 48000 Hz stereo: nothing plays before 200 ms are buffered,
// then 1920-byte frames; the clock follows the frames; the end of stream is
// signalled once, after the sound has drained.
TEST_F(PlayerRig, ToneStartsAfterTheStartAmountAndDrainsBeforeTheEnd) {
    ASSERT_EQ(VXAP_SetMutexSound(0), 0);  // the echo reference needs it
    const int port = NewPort();
    Seen seen;
    ASSERT_EQ(VXAP_SetAecCB(1, &Seen::OnEcho, &seen), 0);
    ASSERT_EQ(VXAP_SetAudioClockCB(port, &Seen::OnClock, &seen), 0);
    ASSERT_EQ(VXAP_SetEosCB(port, &Seen::OnEos, &seen), 0);
    ASSERT_EQ(VXAP_PlaySound(port, 1), 0);
    EXPECT_EQ(VXAP_GetAudioRenderType(port), VXAP_RENDER_DSOUND);

    Tone tone(440, 48000, 2, 2000);
    ASSERT_EQ(tone.FrameBytes(), 1920u);
    const auto t0 = Clock::now();
    ASSERT_EQ(tone.Feed(port, 0, 19), 0);
    SleepMs(300);
    EXPECT_EQ(VXAP_GetAudioBufferValue(port, VXAP_BUFFER_TIME), 190) << "190 ms wait for the 200 ms start amount";
    EXPECT_EQ(seen.Echoes(), 0u);
    EXPECT_TRUE(seen.Clocks().empty());
    EXPECT_FALSE(spk.LoudSince(t0));

    ASSERT_EQ(tone.Feed(port, 19, tone.Frames()), 0);
    ASSERT_EQ(VXAP_SetEosSignal(port), 0);
    {
        std::unique_lock lk(seen.cs);
        ASSERT_TRUE(seen.cv.wait_for(lk, std::chrono::seconds(5), [&] { return seen.eos > 0; }));
    }
    SleepMs(300);
    std::lock_guard lk(seen.cs);
    EXPECT_EQ(seen.eos, 1);
    ASSERT_EQ(seen.echoLen.size(), 200u);
    for (u32 n : seen.echoLen) ASSERT_EQ(n, 1920u);
    EXPECT_EQ(seen.lastEcho.audio.m_wChannels, 2);
    EXPECT_EQ(seen.lastEcho.audio.m_wBitsPerSample, 16);
    EXPECT_EQ(seen.lastEcho.audio.m_wSampleRate, 48000);
    EXPECT_EQ(seen.lastEcho.m_dwFrameId, 0u);
    // The first frame's time stamp (1000) set the clock; each written frame adds 10 ms.
    ASSERT_EQ(seen.clock.size(), 200u);
    for (size_t i = 0; i < seen.clock.size(); ++i) ASSERT_EQ(seen.clock[i], 1000 + 10 * (i + 1)) << i;

    const auto loud = spk.Loud(t0);
    ASSERT_FALSE(loud.empty());
    EXPECT_GT(spk.ToneShare(440, t0), 0.9);
    const double playedMs = MsSince(loud.front().at, loud.back().at) + 10;
    EXPECT_NEAR(playedMs, 2000, 100);
    // The monitor hands out the sound at most a block after it played.
    EXPECT_GE(MsSince(loud.back().at, seen.eosAt), -25.0) << "end of stream before the sound had drained";
}

// Less than the start amount, then the end of stream: the sound plays and
// the end-of-stream callback comes once it has, also after a longer start
// amount set with SetPlayDelay.
TEST_F(PlayerRig, EndOfStreamBelowTheStartAmountPlaysAndSignals) {
    struct Case {
        u32 fedMs;
        u32 startMs;  // 0: the default 200 ms
    };
    for (const Case c : {Case{150, 0}, Case{190, 0}, Case{210, 0}, Case{600, 1200}}) {
        SCOPED_TRACE(testing::Message() << c.fedMs << " ms fed, start amount " << (c.startMs ? c.startMs : 200));
        const int port = NewPort();
        Seen seen;
        ASSERT_EQ(VXAP_SetEosCB(port, &Seen::OnEos, &seen), 0);
        if (c.startMs) {
            ASSERT_EQ(VXAP_SetPlayDelay(port, c.startMs, c.startMs + 100), 0);
        }
        ASSERT_EQ(VXAP_PlaySound(port, 1), 0);
        Tone tone(440, 48000, 2, c.fedMs);
        const auto t0 = Clock::now();
        ASSERT_EQ(tone.Feed(port, 0, tone.Frames()), 0);
        ASSERT_EQ(VXAP_SetEosSignal(port), 0);
        std::unique_lock lk(seen.cs);
        ASSERT_TRUE(seen.cv.wait_for(lk, std::chrono::milliseconds(c.fedMs + 500), [&] { return seen.eos > 0; }))
            << "no end of stream within the fed time and 500 ms";
        EXPECT_GE(MsSince(t0, seen.eosAt), c.fedMs * 0.8) << "end of stream before the sound played";
        lk.unlock();
        EXPECT_TRUE(rig::WaitUntil([&] { return spk.LoudSince(t0); }, 500)) << "the sound did not play";
        VXAP_Delete(port);
        m_ports.pop_back();
    }
}

// PlaySoundEx plays on the named sink only; a name no sink has fails every
// format set with 12, and nothing plays.
TEST_F(PlayerRig, DeviceTextNamesTheSink) {
    const int port = NewPort();
    ASSERT_EQ(VXAP_PlaySoundEx(port, "micbus", 1), 0);
    Tone tone(440, 48000, 2, 600);
    const auto t0 = Clock::now();
    ASSERT_EQ(tone.Feed(port, 0, tone.Frames()), 0);
    SleepMs(900);
    EXPECT_TRUE(mic.LoudSince(t0));
    EXPECT_GT(mic.ToneShare(440, t0), 0.9);
    EXPECT_FALSE(spk.LoudSince(t0));

    const TAPDevOps& ops = APDSoundDevOps();
    void* dev = nullptr;
    ASSERT_EQ(ops.open(&dev, 0, "nosuchsink", 0xFFFF, 0), 0);
    const TAPDevParam p{48000, 2, 16, 1920};
    EXPECT_EQ(ops.ctrl(dev, AP_DEV_FORMAT, &p), VXAP_ERR_NO_DEVICE_MATCH);
    EXPECT_EQ(ops.ctrl(dev, AP_DEV_FORMAT, &p), VXAP_ERR_NO_DEVICE_MATCH) << "every format set";
    ops.close(dev);

    const int lost = NewPort();
    Seen seen;
    ASSERT_EQ(VXAP_SetAudioClockCB(lost, &Seen::OnClock, &seen), 0);
    ASSERT_EQ(VXAP_PlaySoundEx(lost, "nosuchsink", 1), 0);
    const auto t1 = Clock::now();
    ASSERT_EQ(tone.Feed(lost, 0, tone.Frames()), 0);
    SleepMs(500);
    EXPECT_TRUE(seen.Clocks().empty()) << "no frame was written";
    EXPECT_FALSE(spk.LoudSince(t1));
    EXPECT_FALSE(mic.LoudSince(t1));
}

// 44100 Hz: frames of 440 samples per channel, and the clock follows the
// samples played (a flat 10 ms a frame would run 0.23% fast).
TEST_F(PlayerRig, At44100FramesHold440SamplesAndTheClockFollowsThem) {
    ASSERT_EQ(VXAP_SetMutexSound(0), 0);
    const int port = NewPort();
    Seen seen;
    ASSERT_EQ(VXAP_SetAecCB(1, &Seen::OnEcho, &seen), 0);
    ASSERT_EQ(VXAP_SetAudioClockCB(port, &Seen::OnClock, &seen), 0);
    ASSERT_EQ(VXAP_SetEosCB(port, &Seen::OnEos, &seen), 0);
    ASSERT_EQ(VXAP_PlaySound(port, 1), 0);
    Tone tone(440, 44100, 2, 1000);
    ASSERT_EQ(tone.Feed(port, 0, tone.Frames()), 0);
    ASSERT_EQ(VXAP_SetEosSignal(port), 0);
    {
        std::unique_lock lk(seen.cs);
        ASSERT_TRUE(seen.cv.wait_for(lk, std::chrono::seconds(4), [&] { return seen.eos > 0; }));
    }
    std::lock_guard lk(seen.cs);
    // 44100 samples in frames of 440: 100 whole frames, 100 samples left behind.
    ASSERT_EQ(seen.echoLen.size(), 100u);
    for (u32 n : seen.echoLen) ASSERT_EQ(n, 440u * 4);
    ASSERT_EQ(seen.clock.size(), 100u);
    for (size_t i = 0; i < seen.clock.size(); ++i) {
        const u64 exact = 1000 + (i + 1) * 440 * 1000 / 44100;  // whole ms of the samples written
        ASSERT_EQ(seen.clock[i], exact) << i;
    }
    EXPECT_EQ(seen.clock.back(), 1000u + 997);
}

// PlaySound(port, 0) keeps at most about 560 ms buffered while it plays;
// pausing consumes the buffer one frame a cycle without sound; a frame id
// jump sets the clock to that frame's time stamp.
TEST_F(PlayerRig, LimitedBufferPauseAndClockJump) {
    const int port = NewPort();
    Seen seen;
    ASSERT_EQ(VXAP_SetAudioClockCB(port, &Seen::OnClock, &seen), 0);
    ASSERT_EQ(VXAP_PlaySound(port, 0), 0);
    Tone tone(440, 48000, 2, 1500);
    int most = 0;
    for (size_t i = 0; i < tone.Frames(); ++i) {
        ASSERT_EQ(tone.Feed(port, i, i + 1), 0);
        most = std::max(most, VXAP_GetAudioBufferValue(port, VXAP_BUFFER_TIME));
    }
    EXPECT_LE(most, 560);
    EXPECT_GE(most, 500);
    SleepMs(150);

    ASSERT_EQ(VXAP_Pause(port, 1), 0);
    SleepMs(20);
    const size_t clocksAtPause = seen.Clocks().size();
    const int heldAtPause = VXAP_GetAudioBufferValue(port, VXAP_BUFFER_TIME);
    const auto tPause = Clock::now();
    SleepMs(200);
    EXPECT_EQ(seen.Clocks().size(), clocksAtPause) << "nothing written while paused";
    const int heldAfter = VXAP_GetAudioBufferValue(port, VXAP_BUFFER_TIME);
    EXPECT_LE(heldAfter, heldAtPause - 100) << "at least a frame each 20 ms is consumed";
    // The stream's 60 ms and the monitor's block pass first.
    EXPECT_FALSE(spk.LoudSince(tPause + std::chrono::milliseconds(120)));

    ASSERT_EQ(VXAP_Pause(port, 0), 0);
    auto f = tone.Frame(0);
    f.m_dwFrameId = 7777;
    f.m_qwMediaTimeStamp = 500000;
    ASSERT_EQ(VXAP_InputAudioData(port, &f), 0);
    SleepMs(300);
    const auto clocks = seen.Clocks();
    ASSERT_FALSE(clocks.empty());
    EXPECT_GE(clocks.back(), 500010u);
    EXPECT_LE(clocks.back(), 500000u + 600);
}

// With mutex sound, starting one port silences the others; switching it off
// lets them sound again.
TEST_F(PlayerRig, MutexSoundSilencesTheOtherPort) {
    ASSERT_EQ(VXAP_SetMutexSound(0), 0);
    const int a = NewPort();
    ASSERT_EQ(VXAP_PlaySound(a, 0), 0);
    Feeder fa(a, 440);
    SleepMs(600);
    EXPECT_TRUE(spk.LoudSince(Clock::now() - std::chrono::milliseconds(200)));

    const int b = NewPort();
    ASSERT_EQ(VXAP_PlaySoundEx(b, "micbus", 0), 0);
    Feeder fb(b, 1000);
    SleepMs(300);
    const auto tQuiet = Clock::now();
    SleepMs(400);
    EXPECT_FALSE(spk.LoudSince(tQuiet)) << "the first port still sounds";
    EXPECT_TRUE(mic.LoudSince(tQuiet));

    ASSERT_EQ(VXAP_SetMutexSound(1), 0);
    SleepMs(300);
    const auto tBack = Clock::now();
    SleepMs(300);
    EXPECT_TRUE(spk.LoudSince(tBack)) << "the first port did not sound again";
    EXPECT_TRUE(mic.LoudSince(tBack));
}

// Kind 0: ALSA's default device, which the rig routes to the default sink.
TEST_F(PlayerRig, AlsaDeviceKindPlaysToTheDefaultSink) {
    const int port = NewPort();
    Seen seen;
    ASSERT_EQ(VXAP_SetAudioClockCB(port, &Seen::OnClock, &seen), 0);
    ASSERT_EQ(VXAP_PlaySound(port, 1), 0);
    ASSERT_EQ(VXAP_SetAudioRenderType(port, VXAP_RENDER_WAVEOUT), 0);
    EXPECT_EQ(VXAP_GetAudioRenderType(port), VXAP_RENDER_WAVEOUT);
    Tone tone(440, 48000, 2, 1000);
    const auto t0 = Clock::now();
    ASSERT_EQ(tone.Feed(port, 0, tone.Frames()), 0);
    // The sound plug-in's stream may take a moment to start: wait for every frame.
    for (int i = 0; i < 300 && seen.Clocks().size() < 100; ++i) SleepMs(10);
    SleepMs(300);
    EXPECT_EQ(seen.Clocks().size(), 100u);
    const auto loud = spk.Loud(t0);
    ASSERT_FALSE(loud.empty());
    EXPECT_GT(spk.ToneShare(440, t0), 0.9);
    EXPECT_NEAR(MsSince(loud.front().at, loud.back().at) + 10, 1000, 150);
    short v = 0;
    EXPECT_EQ(VXAP_GetVolume(port, &v), 0);
    EXPECT_EQ(static_cast<u16>(v), 0xFFFF);
}

// Wake-ups (voluntary context switches) of the process's threads, by thread id.
std::map<int, long> Switches() {
    std::map<int, long> m;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "status");
        std::string line;
        long n = 0;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n = std::atol(line.substr(line.find(':') + 1).c_str());
        m[std::atoi(e.path().filename().c_str())] = n;
    }
    return m;
}

// A started port whose sound has run out: its play thread sleeps while the
// device goes on playing silence (it woke every 5 ms), and sound fed then
// still plays.
TEST_F(PlayerRig, StartedPortWithNothingToPlaySleeps) {
    // Through ALSA the play thread also meets the sound plug-in's lock, which
    // its own event thread holds about 150 times a second: under load that
    // adds wake-ups (10-20 a second alone, 21-33 at a load of 30 on 4 cores,
    // 44 in the sanitizer build under load). The old loop woke 200 times a
    // second by its 5 ms sleeps alone.
    struct Case {
        int kind;
        double most;  // wake-ups a second
    };
    for (const Case c : {Case{VXAP_RENDER_DSOUND, 20}, Case{VXAP_RENDER_WAVEOUT, 100}}) {
        const int kind = c.kind;
        SCOPED_TRACE(kind == VXAP_RENDER_WAVEOUT ? "ALSA" : "sound server");
        const auto before = Switches();
        const int port = NewPort();
        Seen seen;
        ASSERT_EQ(VXAP_SetAudioClockCB(port, &Seen::OnClock, &seen), 0);
        ASSERT_EQ(VXAP_PlaySound(port, 1), 0);
        ASSERT_EQ(VXAP_SetAudioRenderType(port, kind), 0);
        Tone tone(440, 48000, 2, 300);
        ASSERT_EQ(tone.Feed(port, 0, tone.Frames()), 0);
        ASSERT_TRUE(rig::WaitUntil([&] { return seen.Clocks().size() == tone.Frames(); }, 3000));
        SleepMs(200);
        // The port's own threads: those that were not there before it.
        const auto idle0 = Switches();
        const auto t0 = Clock::now();
        SleepMs(1000);
        const auto idle1 = Switches();
        const double secs = MsSince(t0, Clock::now()) / 1000;
        long woke = 0;
        for (const auto& [tid, n] : idle1) {
            if (before.count(tid) || !idle0.count(tid)) continue;
            // The sound library's event thread wakes at the server's requests.
            std::string name;
            std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), name);
            if (name.rfind("threaded-ml", 0) != 0) woke += n - idle0.at(tid);
        }
        EXPECT_LT(woke / secs, c.most) << woke << " wake-ups in " << secs << " s";
        const size_t clocks = seen.Clocks().size();
        EXPECT_EQ(clocks, tone.Frames()) << "silence is not sound: the clock stays";

        const auto t1 = Clock::now();
        ASSERT_EQ(tone.Feed(port, 0, tone.Frames()), 0);
        EXPECT_TRUE(rig::WaitUntil([&] { return seen.Clocks().size() == 2 * tone.Frames(); }, 3000));
        EXPECT_TRUE(rig::WaitUntil([&] { return spk.LoudSince(t1); }, 1000)) << "sound fed after the silence";
        VXAP_Delete(port);
        m_ports.pop_back();
        SleepMs(100);
    }
}

// The volume becomes the stream's volume, 20 x log10(v / 65535) dB; stopping
// removes the stream from the server and ends feeding.
TEST_F(PlayerRig, VolumeAndStop) {
    const int inputs = Listed("sink-inputs");
    const int port = NewPort();
    ASSERT_EQ(VXAP_PlaySound(port, 1), 0);
    Tone tone(440, 48000, 2, 400);
    ASSERT_EQ(tone.Feed(port, 0, tone.Frames()), 0);
    SleepMs(300);
    ASSERT_EQ(Listed("sink-inputs"), inputs + 1);
    ASSERT_EQ(VXAP_SetVolume(port, 0x4000), 0);
    short v = 0;
    ASSERT_EQ(VXAP_GetVolume(port, &v), 0);
    EXPECT_EQ(v, 0x4000);
    const std::string info = rig::Run("pactl list sink-inputs 2>/dev/null | grep -m1 '^\\s*Volume:'");
    EXPECT_NE(info.find("-12.04 dB"), std::string::npos) << info;

    ASSERT_EQ(VXAP_StopSound(port), 0);
    EXPECT_EQ(Listed("sink-inputs"), inputs);
    auto f = tone.Frame(0);
    EXPECT_EQ(VXAP_InputAudioData(port, &f), VXAP_ERR_NOT_PLAYING);
}

}  // namespace
