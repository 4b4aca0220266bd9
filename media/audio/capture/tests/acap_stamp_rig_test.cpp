// The capture port's frame stamps against the rig's sound server: a click
// played into null sink "micbus" (whose monitor is the default source)
// must come out in the AAC frame stamped with the time the server says it
// was captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "acap_rig.h"
#include "acstream.h"
#include "audenc/vxaudioencode.h"
#include "nexort/nexolock.h"
#include "platform/clock.h"
#include "seqplayer.h"
#include "vxmedia/mediatype.h"

namespace {

constexpr int kRate = 48000;

using seqplay::Player;

// A monotonic time as wall-clock milliseconds on VDMilliseconds' clock.
double WallMs(uint64_t monoUs) {
    const double nowWall = static_cast<double>(VDMilliseconds());
    const double nowMono = static_cast<double>(plat::MonotonicUs());
    return nowWall - (nowMono - static_cast<double>(monoUs)) / 1000.0;
}

// First sample at or after `from` louder than a quarter of full scale.
size_t Onset(const std::vector<int16_t>& v, size_t from) {
    for (size_t i = from; i < v.size(); ++i)
        if (std::abs(v[i]) > 8000) return i;
    return v.size();
}

class StampRig : public testing::Test {
protected:
    static void SetUpTestSuite() {
        UseRigSoundServer();
    }
    void SetUp() override {
        ASSERT_FALSE(rig::Var("PULSE_SERVER").empty()) << "the rig's sound server is not running";
        m_dir = rig::MakeTempDir("acapstamp");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        VXAC_CloseAudioRecord();
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
};

struct StampCase {
    const char* name;
    u32 type;         // MEDIA_TYPE_AACLC or VXACAP_MEDIA_PCM
    u32 mode;         // 1 microphone, VXACAP_MODE_LOOPBACK the speakers only
    bool processing;  // noise suppression, gain control and echo cancellation
    const char* sink; // where the clicks are played
};

// Test names carry the case's name only (not its bytes, padding included).
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

// Each frame's first sample's index in the decoded stream, and the stream.
struct Decoded {
    std::vector<int16_t> pcm;
    std::vector<size_t> first;
};

class StampCases : public StampRig, public testing::WithParamInterface<StampCase> {};

// Each click is in the frame whose stamp lies within 30 ms of its capture
// time (its play time on the sink, by the server's timing reports); the click's
// first sample, counted from its frame's stamp, within 30 ms too. The push's record (AAC-LC with the whole chain) and the chain's
// parts alone.
TEST_P(StampCases, ClickComesOutInTheFrameStampedWithItsCaptureTime) {
    const StampCase& c = GetParam();
    Collector got;
    __tVXFrameInfo rec{};
    rec.m_dwFrameType = c.type;
    rec.m_dwKind = c.mode;
    rec.audio.m_wSampleRate = kRate;
    rec.audio.m_wChannels = 1;
    rec.audio.m_wBitsPerSample = 16;
    rec.audio.m_wBitrate = c.type == MEDIA_TYPE_AACLC ? 12800 : 0;
    int port = -1;
    ASSERT_EQ(VXAC_OpenAudioRecord(&Collector::Cb, &rec, &got, &port), 0);
    if (!c.processing) VXAC_SetAudioCapProcess(0, 3, 0, 1, 0, 0);
    ASSERT_TRUE(WaitSourceOutputs(c.mode == VXACAP_MODE_LOOPBACK ? 1 : 2));

    // A second of silence; then clicks of 10 ms, 2 kHz at 0.9 full scale, 500 ms apart.
    constexpr size_t kLead = kRate, kApart = kRate / 2;
    std::vector<int16_t> seq(kLead + 4 * kApart + kRate / 4, 0);
    std::vector<size_t> clickAt;
    for (size_t n = 0; n < 4; ++n) {
        clickAt.push_back(kLead + n * kApart);
        for (size_t i = 0; i < kRate / 100; ++i)
            seq[clickAt.back() + i] =
                static_cast<int16_t>(std::lround(29500 * std::sin(2 * M_PI * 2000 * double(i) / kRate)));
    }
    Player play;
    ASSERT_TRUE(play.Play(c.sink, seq, clickAt.back() + kRate / 100));
    EXPECT_FALSE(play.Underflowed());
    std::printf("%s: the server's reports of the start on %s spread over %.1f ms\n", c.name, c.sink,
                play.SpreadMs());
    std::vector<double> clickMs;
    for (size_t at : clickAt) clickMs.push_back(WallMs(uint64_t(play.StartUs() + double(at) * 1e6 / kRate)));
    SleepMs(400);  // the chain's and the encoder's delays
    VXAC_CloseAudioRecord();
    const auto frames = got.Wait(0);
    ASSERT_GT(frames.size(), 100u);
    for (const auto& f : frames) ASSERT_EQ(f.info.audio.m_wCapError, 0);

    Decoded d;
    if (c.type == MEDIA_TYPE_AACLC) {
        // Each AAC frame decodes to exactly 1024 samples, the first to the codec's priming.
        d.pcm = Decode(WriteAacFile(m_dir + "/clicks.aac", frames));
        ASSERT_EQ(d.pcm.size(), frames.size() * 1024);
        for (size_t i = 0; i < frames.size(); ++i) d.first.push_back(i * 1024);
    } else {
        for (const auto& f : frames) {
            d.first.push_back(d.pcm.size());
            const auto* p = reinterpret_cast<const int16_t*>(f.data.data());
            d.pcm.insert(d.pcm.end(), p, p + f.data.size() / 2);
        }
    }
    // The frame holding a sample: the last one starting at or before it.
    const auto frameOf = [&](size_t sample) {
        return size_t(std::upper_bound(d.first.begin(), d.first.end(), sample) - d.first.begin()) - 1;
    };
    const auto stampOf = [&](size_t sample) { return double(frames[frameOf(sample)].info.m_qwMediaTimeStamp); };
    size_t at = 0;
    int within = 0;
    for (size_t n = 0; n < clickMs.size(); ++n) {
        // The next click in the stream: from the frame stamped 100 ms before it on.
        while (at < d.pcm.size() && stampOf(at) < clickMs[n] - 100) {
            const size_t next = frameOf(at) + 1;
            at = next < d.first.size() ? d.first[next] : d.pcm.size();
        }
        const size_t on = Onset(d.pcm, at);
        ASSERT_LT(on, d.pcm.size()) << "click " << n << " not found";
        const double frameErr = stampOf(on) - clickMs[n];
        const double onsetErr = frameErr + double(on - d.first[frameOf(on)]) * 1000.0 / kRate;
        std::printf("%s click %zu: frame stamp %+.1f ms, onset %+.1f ms from its capture time\n", c.name, n,
                    frameErr, onsetErr);
        if (std::fabs(frameErr) <= 30.0 && std::fabs(onsetErr) <= 30.0) ++within;
        at = on + kRate / 4;
    }
    // The clicks' play times come from the server's reports on a sequence it
    // held whole before playing: no player running dry shifts them (that was
    // what made one click in three runs 60 to 240 ms late under load).
    EXPECT_EQ(within, 4);
}

INSTANTIATE_TEST_SUITE_P(Records, StampCases,
                         testing::Values(StampCase{"push", MEDIA_TYPE_AACLC, 1, true, "micbus"},
                                         StampCase{"plain", VXACAP_MEDIA_PCM, 1, false, "micbus"},
                                         StampCase{"loopback", VXACAP_MEDIA_PCM, VXACAP_MODE_LOOPBACK, false, "spk"}),
                         [](const testing::TestParamInfo<StampCase>& i) { return std::string(i.param.name); });

}  // namespace
