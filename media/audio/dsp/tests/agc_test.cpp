#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>


#include "audio_dsp.h"
#include "apm_peer.h"
#include "signals.h"
#include "../src/webrtc_legacy.h"

namespace {

using dsptest::RmsDb;

struct Agc {
    int Open(int nFrame, int nRate, int nLevel = 0, int nChannels = 1, int nBits = 16)
    {
        TAgcOpenParam p{28, nFrame, nRate, nBits, nChannels, nLevel, 0};
        int mem = 0;
        return AgcOpen(&h, &p, &mem);
    }
    ~Agc()
    {
        if (h) {
            EXPECT_EQ(AgcClose(h), 0);
        }
    }
    // Runs the whole signal through in frames of nFrame samples per channel.
    std::vector<int16_t> Run(const std::vector<int16_t>& in, int nFrame, int nChannels = 1, int* pRc = nullptr)
    {
        std::vector<int16_t> out(in.size());
        const size_t step = size_t(nFrame) * nChannels;
        for (size_t i = 0; i + step <= in.size(); i += step) {
            TAgcFrame f{24, in.data() + i, int(step * 2), out.data() + i, int(step * 2), 0};
            TDspFrameResult r{16, 0, 0, 0};
            int rc = AgcProcess(h, &f, &r);
            if (pRc) *pRc = rc;
            if (rc != 0) {
                out.resize(i);
                return out;
            }
            EXPECT_EQ(r.nBytesWritten, int(step * 2));
        }
        out.resize(in.size() / step * step);
        return out;
    }
    void* h = nullptr;
};

TEST(Agc, OpenCodes)
{
    struct Case {
        int nFrame, nRate, nLevel, nChannels, nBits, rc;
    } cases[] = {
        {160, 16000, 5, 1, 16, 0x08A0001A},  {160, 16000, -1, 1, 16, 0x08A0001A},
        {160, 16000, 2, 1, 8, 0x08A00012},   {160, 16000, 9, 1, 8, 0x08A0001A},  // level checked first
        {1024, 16000, 0, 1, 16, 0},          {1025, 16000, 0, 1, 16, 0x08A00016},
        {512, 8000, 0, 1, 16, 0},            {513, 8000, 0, 1, 16, 0x08A00016},
        {2048, 32000, 0, 1, 16, 0},          {2049, 32000, 0, 1, 16, 0x08A00016},
        {480, 48000, 0, 1, 16, 0},           {0, 16000, 0, 1, 16, 0x08A00016},
        {-160, 16000, 0, 1, 16, 0x08A00016}, {1, 0, 0, 1, 16, 0x08A00016},
        {1, 99, 0, 1, 16, 0x08A00016},       {3072, 48000, 0, 2, 16, 0x08A00016},  // overruns the interleave area
        {2560, 48000, 0, 2, 16, 0},          {3072, 48000, 0, 1, 16, 0},
    };
    for (const auto& c : cases) {
        Agc a;
        EXPECT_EQ(a.Open(c.nFrame, c.nRate, c.nLevel, c.nChannels, c.nBits), c.rc)
            << c.nFrame << " " << c.nRate << " " << c.nLevel << " " << c.nBits;
        if (c.rc != 0) {
            EXPECT_EQ(a.h, nullptr);
        }
    }
    TAgcOpenParam p{28, 160, 16000, 16, 1, 0, 0};
    int mem = 0;
    void* h = nullptr;
    EXPECT_EQ(AgcOpen(nullptr, &p, &mem), 0x08A00001);
    EXPECT_EQ(AgcOpen(&h, nullptr, &mem), 0x08A00001);
    EXPECT_EQ(AgcOpen(&h, &p, nullptr), 0x08A00001);
    EXPECT_EQ(AgcClose(nullptr), 0x08A00014);
    Agc a;
    ASSERT_EQ(a.Open(160, 16000), 0);
    TDspFrameResult r{};
    std::vector<int16_t> buf(160);
    TAgcFrame f{24, buf.data(), 320, buf.data(), 320, 0};
    EXPECT_EQ(AgcProcess(nullptr, &f, &r), 0x08A00009);
    EXPECT_EQ(AgcProcess(a.h, nullptr, &r), 0x08A00009);
    EXPECT_EQ(AgcProcess(a.h, &f, nullptr), 0x08A00009);
}

// Frame lengths that are not whole 10 ms blocks run exactly one block late;
// the blocks the core sees are the same, so the output is the 160-sample run
// shifted by 160 samples.
TEST(Agc, BlockingDelay)
{
    auto in = dsptest::ScaledTo(dsptest::Speech(), -30);
    in.resize(in.size() / 1280 * 1280);
    Agc ref;
    ASSERT_EQ(ref.Open(160, 16000, 1), 0);
    auto expect = ref.Run(in, 160);
    // 168 samples are 10.5 ms: whole milliseconds, not whole blocks.
    for (int nFrame : {160, 320, 256, 80, 240, 168, 328}) {
        Agc a;
        ASSERT_EQ(a.Open(nFrame, 16000, 1), 0);
        auto out = a.Run(in, nFrame);
        const size_t nDelay = nFrame % 160 ? 160 : 0;
        ASSERT_GT(out.size(), 8000u);
        for (size_t k = 0; k < out.size(); ++k) {
            const int16_t want = k < nDelay ? 0 : expect[k - nDelay];
            ASSERT_EQ(out[k], want) << "frame " << nFrame << " sample " << k;
        }
    }
}

// 8000 and 16000 Hz reach the core in 10 ms blocks; every other rate in
// blocks of 320 samples split into two bands, as 32000 Hz: the output at any
// such rate is the 32000 Hz output of the same samples, one block late when
// the frame is not whole blocks.
TEST(Agc, OtherRatesRunInSplitBlocksOf320)
{
    auto in = dsptest::ScaledTo(dsptest::Speech(), -30);
    in.resize(in.size() / 9600 * 9600);
    Agc ref;
    ASSERT_EQ(ref.Open(320, 32000), 0);
    const auto expect = ref.Run(in, 320);
    struct Case {
        int nRate, nFrame;
    } cases[] = {{48000, 480}, {48000, 960}, {44100, 441}, {22050, 220}, {24000, 640}, {11025, 110}};
    for (const auto& c : cases) {
        Agc a;
        ASSERT_EQ(a.Open(c.nFrame, c.nRate), 0) << c.nRate;
        int rc = -1;
        const auto out = a.Run(in, c.nFrame, 1, &rc);
        ASSERT_EQ(rc, 0) << c.nRate << " " << c.nFrame;
        ASSERT_GT(out.size(), in.size() / 2);
        const size_t nDelay = c.nFrame % 320 ? 320 : 0;
        for (size_t k = 0; k < out.size(); ++k) {
            const int16_t want = k < nDelay ? 0 : expect[k - nDelay];
            ASSERT_EQ(out[k], want) << c.nRate << " frame " << c.nFrame << " sample " << k;
        }
        // The gain works there too: quiet speech comes out louder.
        EXPECT_GT(RmsDb(out, out.size() / 2), RmsDb(in, out.size() / 2 - nDelay, out.size() - nDelay) + 3) << c.nRate;
    }
}

// Two channels go through one core, left block then right block: the same as
// a mono context fed the blocks in that order.
TEST(Agc, StereoAlternatesOneCore)
{
    auto left = dsptest::ScaledTo(dsptest::Speech(), -30);
    left.resize(16000 * 3);
    auto right = dsptest::Sine(300, 16000, left.size(), 500);
    std::vector<int16_t> inter(left.size() * 2), alternating(left.size() * 2);
    for (size_t i = 0; i < left.size(); ++i) {
        inter[2 * i] = left[i];
        inter[2 * i + 1] = right[i];
    }
    for (size_t b = 0; b < left.size() / 160; ++b) {
        std::copy_n(&left[b * 160], 160, &alternating[2 * b * 160]);
        std::copy_n(&right[b * 160], 160, &alternating[(2 * b + 1) * 160]);
    }
    Agc st, mono;
    ASSERT_EQ(st.Open(160, 16000, 2, 2), 0);
    ASSERT_EQ(mono.Open(160, 16000, 2, 1), 0);
    auto outSt = st.Run(inter, 160, 2);  // Run checks 640 bytes per call
    auto outMono = mono.Run(alternating, 160);
    for (size_t b = 0; b < left.size() / 160; ++b)
        for (int k = 0; k < 160; ++k) {
            ASSERT_EQ(outSt[2 * (b * 160 + k)], outMono[2 * b * 160 + k]);
            ASSERT_EQ(outSt[2 * (b * 160 + k) + 1], outMono[(2 * b + 1) * 160 + k]);
        }
}

TEST(Agc, At32000TheBandsAreSplitAndJoined)
{
    auto in = dsptest::Sine(1000, 32000, 32000 * 4, 1037);  // -30 dBFS
    Agc a;
    ASSERT_EQ(a.Open(320, 32000, 0), 0);
    auto out = a.Run(in, 320);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_NEAR(RmsDb(out, out.size() / 2) - RmsDb(in, in.size() / 2), 6.0, 1.0);
}

// The library's own C++ module in fixed-digital mode drives the same core,
// so its output must match ours.
std::vector<int16_t> RunApm(const std::vector<int16_t>& in, int nTarget, int nGain)
{
    dsptest::ApmPeer apm;
    apm.FixedDigitalAgc(nTarget, nGain);
    return apm.Run(in);
}

TEST(Agc, CoreDeclarationsMatchTheInstalledLibrary)
{
    void* core = WebRtcAgc_Create();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(WebRtcAgc_Init(core, 0, 255, kAgcModeFixedDigital, 16000), 0);
    WebRtcAgcConfig cfg{12, 9, 1};
    ASSERT_EQ(WebRtcAgc_set_config(core, cfg), 0);
    WebRtcAgcConfig back{0, 0, 0};
    ASSERT_EQ(WebRtcAgc_get_config(core, &back), 0);
    EXPECT_EQ(back.targetLevelDbfs, 12);
    EXPECT_EQ(back.compressionGaindB, 9);
    EXPECT_EQ(back.limiterEnable, 1);
    WebRtcAgc_Free(core);
    // Output against the library's module: SpeechGainPerLevelEqualsTheLibraryModule.
}

// Speech levels are over the whole file, pauses included. At -40 dBFS the
// speech lies below the compressor's knee at every level and gets the level's
// whole compression gain; at -30 dBFS its loud parts reach the knee and the
// limiter, so the gain is smaller (the core's own curve). Every level gives
// exactly what the library's module gives with the same settings.
TEST(Agc, SpeechGainPerLevelEqualsTheLibraryModule)
{
    const auto speech = dsptest::Repeat(dsptest::Speech(), 3);
    const int target[5] = {6, 9, 10, 12, 12}, gain[5] = {6, 6, 6, 6, 9};
    struct Case {
        double dbfs;
        double want[5];  // settled gain in dB, or NAN when only the module is compared
    } cases[] = {
        {-40, {6, 6, 6, 6, 9}},
        {-30, {NAN, NAN, NAN, NAN, NAN}},
    };
    for (const auto& c : cases) {
        const auto in = dsptest::ScaledTo(speech, c.dbfs);
        for (int level = 0; level < 5; ++level) {
            Agc a;
            ASSERT_EQ(a.Open(160, 16000, level), 0);
            const auto out = a.Run(in, 160);
            const auto ref = RunApm(in, target[level], gain[level]);
            const size_t from = out.size() / 3;  // settled
            const double g = RmsDb(out, from) - RmsDb(in, from, out.size());
            std::printf("%.0f dBFS, level %d: %+.1f dB (library module %+.1f dB)\n", c.dbfs, level, g,
                        RmsDb(ref, from) - RmsDb(in, from, ref.size()));
            ASSERT_EQ(out, ref) << c.dbfs << " dBFS, level " << level;
            if (!std::isnan(c.want[level])) {
                EXPECT_NEAR(g, c.want[level], 0.5) << c.dbfs << " dBFS, level " << level;
            }
        }
    }
}

TEST(Agc, LoudSpeechIsHeldBelowFullScale)
{
    const auto speech = dsptest::Repeat(dsptest::Speech(), 3);
    auto loud = dsptest::ScaledTo(speech, 0);
    loud = dsptest::ScaledTo(speech, 20 * std::log10(32767.0 / dsptest::PeakAbs(loud)) - 0.5);  // peak -0.5 dBFS
    const int target[5] = {6, 9, 10, 12, 12};
    for (int level = 0; level < 5; ++level) {
        Agc a;
        ASSERT_EQ(a.Open(160, 16000, level), 0);
        auto out = a.Run(loud, 160);
        const size_t from = out.size() / 3;
        const double peakDb = 20 * std::log10(dsptest::PeakAbs(out, from) / 32768.0);
        EXPECT_LT(peakDb, -target[level] + 3.0) << "level " << level;
        EXPECT_GT(peakDb, -target[level] - 3.0) << "level " << level;
    }
}

TEST(Agc, ContextFitsItsPoolInTrackingMode)
{
    setenv("VXC_VideoManage_MODE", "1", 1);
    testing::internal::CaptureStdout();
    {
        Agc a;
        EXPECT_EQ(a.Open(1024, 16000, 0, 2), 0);
        a.Run(dsptest::Sine(500, 16000, 2048 * 4, 1000), 1024, 2);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    unsetenv("VXC_VideoManage_MODE");
}

}  // namespace
