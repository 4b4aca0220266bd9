/*
 * Tests the Spe suppressor API and the fixed-point nsx core it drives. Covered are open, process
 * and close error codes, the core state after open and after each level, and the rings that let
 * frame sizes differ from the core's 10 ms blocks. Behaviour on noise and speech is measured and
 * compared with the WebRTC module's suppressor through ApmPeer. Spe wraps one handle: Open must
 * succeed before Call or Run, Ctx exposes the internal context for state checks, and the
 * destructor closes only a handle that was opened.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "apm_peer.h"
#include "audio_dsp.h"
#include "signals.h"
#include "../src/spe_context.h"

namespace {

using dsptest::RmsDb;

struct Spe {
    int Open(int nFrame, int nRate, int nChannels = 1, int nBits = 16)
    {
        TSpeOpenParam p{24, nFrame, nRate, nBits, nChannels, 0};
        int mem = 0;
        // Defaults to 16-bit mono. The handle is written only on success; OpenCodes checks it
        // stays null otherwise.
        return SpeOpen(&h, &p, &mem);
    }
    ~Spe()
    {
        if (h) {
            EXPECT_EQ(SpeClose(h), 0);
        }
    }
    TSpeContext* Ctx() { return static_cast<TSpeContext*>(h); }
    int Call(const int16_t* in, int16_t* out, int nFrame, int nLevel)
    {
        // Input and output sizes are in bytes, two per sample, and the level is passed on every
        // call, so it can change between calls.
        TSpeFrame f{28, in, nFrame * 2, out, nFrame * 2, nLevel, 0};
        TDspFrameResult r{16, 0, 0, 0};
        int rc = SpeProcess(h, &f, &r);
        if (rc == 0) {
            EXPECT_EQ(r.nBytesWritten, nFrame * 2);
        }
        return rc;
    }
    std::vector<int16_t> Run(const std::vector<int16_t>& in, int nFrame, int nLevel)
    {
        // A trailing partial frame is dropped, and the output holds only whole frames.
        std::vector<int16_t> out(in.size() / nFrame * nFrame);
        for (size_t i = 0; i + nFrame <= in.size(); i += nFrame) EXPECT_EQ(Call(&in[i], &out[i], nFrame, nLevel), 0);
        return out;
    }
    void* h = nullptr;
};

TEST(Spe, OpenCodes)
{
    struct Case {
        int nFrame, nRate, nChannels, nBits, rc;
    } cases[] = {
        {160, 16000, 2, 16, 0x08800012}, {160, 16000, 1, 8, 0x08800012}, {441, 44100, 1, 16, 0x08800018},
        {1024, 16000, 1, 16, 0},         {1025, 16000, 1, 16, 0x08800016}, {80, 8000, 1, 16, 0},
        {320, 32000, 1, 16, 0},          {0, 16000, 1, 16, 0x08800016},    {-5, 16000, 1, 16, 0x08800016},
        {1, 0, 1, 16, 0x08800016},       {2048, 32000, 1, 16, 0},
    };
    // Stereo and 8-bit are refused with 0x08800012 and 44100 Hz with 0x08800018. Frames of 0, -5
    // or 1025 at 16000, and rate 0, give 0x08800016, while 1024 at 16000 and 2048 at 32000 are
    // accepted.
    for (const auto& c : cases) {
        Spe s;
        EXPECT_EQ(s.Open(c.nFrame, c.nRate, c.nChannels, c.nBits), c.rc) << c.nFrame << " " << c.nRate;
        if (c.rc != 0) {
            EXPECT_EQ(s.h, nullptr);
        }
    }
    TSpeOpenParam p{24, 160, 16000, 16, 1, 0};
    int mem = 0;
    void* h = nullptr;
    // Null arguments give 0x08800001 on open and 0x08800009 on process; closing a null handle
    // gives 0x08800014.
    EXPECT_EQ(SpeOpen(nullptr, &p, &mem), 0x08800001);
    EXPECT_EQ(SpeOpen(&h, nullptr, &mem), 0x08800001);
    EXPECT_EQ(SpeOpen(&h, &p, nullptr), 0x08800001);
    EXPECT_EQ(SpeClose(nullptr), 0x08800014);
    Spe s;
    ASSERT_EQ(s.Open(160, 16000), 0);
    std::vector<int16_t> buf(160);
    TSpeFrame f{28, buf.data(), 320, buf.data(), 320, 0, 0};
    TDspFrameResult r{};
    EXPECT_EQ(SpeProcess(nullptr, &f, &r), 0x08800009);
    EXPECT_EQ(SpeProcess(s.h, nullptr, &r), 0x08800009);
    EXPECT_EQ(SpeProcess(s.h, &f, nullptr), 0x08800009);
}

TEST(Spe, InitialCoreValues)
{
    for (int rate : {8000, 16000}) {
        Spe s;
        ASSERT_EQ(s.Open(rate / 100, rate), 0);
        const nsx::NsxInst& n = s.Ctx()->nsx;
        // 8000 Hz uses a 128-sample analysis with FFT order 7 and 16000 uses 256 with order 8.
        // blockIndex -1 means no block has been counted yet.
        const bool nb = rate == 8000;
        EXPECT_EQ(n.thresholdLogLrt, nb ? 131072 : 212644);
        EXPECT_EQ(n.maxLrt, nb ? 262144 : 524288);
        EXPECT_EQ(n.minLrt, nb ? 52429 : 104858);
        EXPECT_EQ(n.anaLen, nb ? 128 : 256);
        EXPECT_EQ(n.real_fft.order, nb ? 7 : 8);
        EXPECT_EQ(n.noiseEstCounter[0], 66);
        EXPECT_EQ(n.noiseEstCounter[1], 133);
        EXPECT_EQ(n.noiseEstCounter[2], 200);
        for (int i = 0; i < nsx::kSimult * n.magnLen; ++i) {
            ASSERT_EQ(n.noiseEstLogQuantile[i], 2048);
            ASSERT_EQ(n.noiseEstDensity[i], 153);
        }
        for (int i = 0; i < n.magnLen; ++i) ASSERT_EQ(n.noiseSupFilter[i], 16384);
        EXPECT_EQ(n.priorNonSpeechProb, 8192);
        EXPECT_EQ(n.thresholdSpecDiff, 50);
        EXPECT_EQ(n.thresholdSpecFlat, 20480);
        EXPECT_EQ(n.weightLogLrt, 6);
        EXPECT_EQ(n.weightSpecFlat, 0);
        EXPECT_EQ(n.weightSpecDiff, 0);
        EXPECT_EQ(n.modelUpdate, 512);
        EXPECT_EQ(n.minNorm, 15);
        EXPECT_EQ(n.blockIndex, -1);
        EXPECT_EQ(n.overdrive, 256);
        EXPECT_EQ(n.denoiseBound, 8192);
        EXPECT_EQ(n.gainMap, 0);
    }
}

TEST(Spe, LevelRows)
{
    struct Row {
        int overdrive, bound, gainMap;
    } rows[5] = {{256, 8192, 0}, {256, 4096, 1}, {269, 2900, 1}, {282, 2048, 1}, {320, 1475, 1}};
    Spe s;
    ASSERT_EQ(s.Open(160, 16000), 0);
    std::vector<int16_t> in(160, 0), out(160);
    // A silent frame is enough to apply a level. Level 0 keeps the open-time values, higher levels
    // raise overdrive and lower denoiseBound, and aggrMode follows the level.
    for (int level = 0; level < 5; ++level) {
        ASSERT_EQ(s.Call(in.data(), out.data(), 160, level), 0);
        const nsx::NsxInst& n = s.Ctx()->nsx;
        EXPECT_EQ(n.overdrive, rows[level].overdrive);
        EXPECT_EQ(n.denoiseBound, rows[level].bound);
        EXPECT_EQ(n.gainMap, rows[level].gainMap);
        EXPECT_EQ(n.aggrMode, level);
    }
}

// Whole 10 ms frames go through the rings without delay: the output of each
// call is the core's output for that very block.
TEST(Spe, WholeBlocksAreNotDelayed)
{
    for (int rate : {8000, 16000}) {
        const int b = rate / 100;
        auto in = dsptest::Noise(b * 30, 1500, 2);
        Spe s;
        ASSERT_EQ(s.Open(b, rate), 0);
        nsx::NsxInst core;
        // A bare core with policy 3 set before every block, as level 3 does, must give the same
        // samples on the same call, so a one-block frame passes through undelayed.
        ASSERT_EQ(nsx::WebRtcNsx_InitCore(&core, rate), 0);
        std::vector<int16_t> out(b), want(b);
        for (int call = 0; call < 30; ++call) {
            ASSERT_EQ(s.Call(&in[call * b], out.data(), b, 3), 0);
            nsx::WebRtcNsx_set_policy_core(&core, 3);
            ASSERT_EQ(nsx::WebRtcNsx_ProcessCore(&core, &in[call * b], nullptr, want.data(), nullptr), 0);
            ASSERT_EQ(out, want) << rate << " call " << call;
        }
    }
    // A null core is refused with 0x08800017.
    EXPECT_EQ(nsx::WebRtcNsx_InitCore(nullptr, 16000), 0x08800017);
}

TEST(Spe, ZerosGiveZeros)
{
    Spe s;
    ASSERT_EQ(s.Open(256, 16000), 0);
    std::vector<int16_t> in(256 * 40, 0);
    // Forty silent frames at the strongest level come out exactly silent.
    auto out = s.Run(in, 256, 4);
    EXPECT_EQ(out, in);
    EXPECT_EQ(s.Ctx()->nsx.blockIndex, -1);  // silent blocks are not counted
}

// 256-sample frames run one block late through the rings; after 10 calls the
// input ring is full to its end and the next frame wraps. The output equals a
// 160-sample run shifted by 160, across the wrap.
TEST(Spe, RingsWrapContinuously)
{
    auto in = dsptest::Speech();
    auto noise = dsptest::Noise(in.size(), 300);
    // Speech at a quarter of its level plus noise of standard deviation 300, clamped, then cut to
    // 40 frames of 256.
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(std::clamp(in[i] / 4 + noise[i], -32768, 32767));
    in.resize(256 * 40);
    Spe ref, s;
    ASSERT_EQ(ref.Open(160, 16000), 0);
    ASSERT_EQ(s.Open(256, 16000), 0);
    auto expect = ref.Run(in, 160, 1);
    std::vector<int16_t> out(in.size());
    for (int call = 0; call < 40; ++call) {
        ASSERT_EQ(s.Call(&in[call * 256], &out[call * 256], 256, 1), 0);
        // The write index reaches kSpeRing after the tenth call and is 256 after the eleventh, so
        // it wraps back to the start rather than stopping at the end.
        if (call == 9) {
            EXPECT_EQ(s.Ctx()->nInWrite, kSpeRing);
        }
        if (call == 10) {
            EXPECT_EQ(s.Ctx()->nInWrite, 256);
        }
    }
    // The first 160 output samples are zeros because output runs one block late. After that each
    // sample equals the 160-frame run shifted by 160, including past the wrap.
    for (int k = 0; k < 160; ++k) ASSERT_EQ(out[k], 0);
    for (size_t k = 160; k < expect.size(); ++k) ASSERT_EQ(out[k], expect[k - 160]) << k;
}

TEST(Spe, BadLevelTakesNothing)
{
    auto in = dsptest::Noise(160 * 30, 500);
    Spe ref, s;
    ASSERT_EQ(ref.Open(160, 16000), 0);
    ASSERT_EQ(s.Open(160, 16000), 0);
    auto expect = ref.Run(in, 160, 2);
    std::vector<int16_t> out(in.size()), junk(160, 7);
    for (int call = 0; call < 30; ++call) {
        // At call 12, levels 5 and -1 are refused with 0x08800019 and junk stays 7. Later output
        // still equals the reference, so refused calls take no input and change no state.
        if (call == 12) {
            EXPECT_EQ(s.Call(&in[call * 160], junk.data(), 160, 5), 0x08800019);
            EXPECT_EQ(s.Call(&in[call * 160], junk.data(), 160, -1), 0x08800019);
            EXPECT_EQ(junk, std::vector<int16_t>(160, 7));
        }
        ASSERT_EQ(s.Call(&in[call * 160], &out[call * 160], 160, 2), 0);
    }
    EXPECT_EQ(out, expect);
}

// A change of level keeps the noise estimate and the block counter: the run
// that switched from 4 to 0 differs from a fresh level-0 run only by what the
// stronger blocks changed, and it never passes through start-up again.
TEST(Spe, LevelChangeResetsNothing)
{
    auto in = dsptest::Noise(160 * 400, 800);
    Spe s;
    ASSERT_EQ(s.Open(160, 16000), 0);
    std::vector<int16_t> out(160);
    for (int call = 0; call < 300; ++call) ASSERT_EQ(s.Call(&in[call * 160], out.data(), 160, 4), 0);
    const nsx::NsxInst before = s.Ctx()->nsx;
    ASSERT_EQ(s.Call(&in[300 * 160], out.data(), 160, 0), 0);
    const nsx::NsxInst& after = s.Ctx()->nsx;
    // blockIndex reads 201 both before and after the switch: the level change did not reset it,
    // and it did not move past 201.
    EXPECT_EQ(after.blockIndex, 201);
    EXPECT_EQ(before.blockIndex, 201);
    // The counter advances by one modulo 200, e.g. 200 becomes 1 and 57 becomes 58.
    EXPECT_EQ(after.noiseEstCounter[0], before.noiseEstCounter[0] % 200 + 1);
    // the noise estimate moved by one update, not back to its start values
    for (int i = 0; i < after.magnLen; ++i) ASSERT_NE(after.noiseEstLogQuantile[i], 2048);
    int nClose = 0;
    for (int i = 0; i < after.magnLen; ++i)
        nClose += std::abs(int(after.prevNoise[i]) - int(before.prevNoise[i])) <= int(before.prevNoise[i] / 4);
    EXPECT_GT(nClose, after.magnLen * 9 / 10);
}

TEST(Spe, At32000BandsAreSplitSuppressedAndJoined)
{
    auto noise = dsptest::Noise(32000 * 4, 1000);
    Spe s;
    ASSERT_EQ(s.Open(320, 32000), 0);
    auto out = s.Run(noise, 320, 4);
    ASSERT_EQ(out.size(), noise.size());
    // Only the second half is measured, after the suppressor has had two seconds to adapt, and it
    // must be at least 6 dB quieter than the input.
    EXPECT_LT(RmsDb(out, out.size() / 2), RmsDb(noise, noise.size() / 2) - 6);
}

// ---- behaviour on speech in stationary noise -------------------------------

struct NoisySpeech {
    NoisySpeech()
    {
        // The -26 dBFS speech is repeated so that measurements, all taken in the second copy,
        // follow a full pass of adaptation.
        clean = dsptest::Repeat(dsptest::ScaledTo(dsptest::Speech(), -26), 2);
        // Unit-deviation noise with its own seed, rescaled next.
        noise = dsptest::Noise(clean.size(), 1, 7);
        // noise 10 dB below the speech over the whole file
        noise = dsptest::ScaledTo(noise, -36);
        noisy.resize(clean.size());
        for (size_t i = 0; i < clean.size(); ++i) noisy[i] = int16_t(std::clamp(clean[i] + noise[i], -32768, 32767));
        // 20 ms frames of the second half: speech where the clean level is high, pause where it is nil
        for (size_t f = clean.size() / 2; f + 320 <= clean.size(); f += 320) {
            const double db = RmsDb(&clean[f], 320);
            // Frames between -70 and -35 dB go in neither list.
            if (db > -35) speech.push_back(f);
            if (db < -70) pause.push_back(f);
        }
    }
    double Level(const std::vector<int16_t>& v, const std::vector<size_t>& frames, size_t delay) const
    {
        double s = 0;
        size_t n = 0;
        for (size_t f : frames) {
            // A frame whose shifted window passes the end is skipped and not counted in n.
            if (f + delay + 320 > v.size()) continue;
            for (size_t k = 0; k < 320; ++k) s += double(v[f + delay + k]) * v[f + delay + k];
            n += 320;
        }
        return 10 * std::log10(s / n / (32768.0 * 32768.0) + 1e-20);
    }
    std::vector<int16_t> clean, noise, noisy;
    std::vector<size_t> speech, pause;
};

TEST(Spe, SuppressionGrowsWithLevelAndMatchesTheFloatSuppressor)
{
    NoisySpeech ns;
    ASSERT_GT(ns.pause.size(), 20u);
    ASSERT_GT(ns.speech.size(), 50u);
    const double noiseIn = ns.Level(ns.noisy, ns.pause, 0);
    double prevReduction = -1;
    // Level 2 maps to -1 and is left out of the comparison with the module.
    const int policy[5] = {0, 1, -1, 2, 3};
    for (int level = 0; level < 5; ++level) {
        Spe s;
        ASSERT_EQ(s.Open(160, 16000), 0);
        auto out = s.Run(ns.noisy, 160, level);
        // Our output is measured 96 samples after the input frames and the module's output without
        // a shift.
        const double reduction = noiseIn - ns.Level(out, ns.pause, 96);
        const double speechLoss = ns.Level(ns.clean, ns.speech, 0) - ns.Level(out, ns.speech, 96);
        std::printf("level %d: noise floor -%.1f dB, speech %.1f dB", level, reduction, -speechLoss);
        // Each level must cut the noise floor by 0.5 dB more than the one before; starting from -1
        // means level 0 only needs more than -0.5 dB.
        EXPECT_GT(reduction, prevReduction + 0.5) << "level " << level;
        prevReduction = reduction;
        if (level == 1) {
            EXPECT_LT(speechLoss, 3.0);
        }
        if (policy[level] >= 0) {
            dsptest::ApmPeer apm;
            apm.Ns(policy[level]);
            auto ref = apm.Run(ns.noisy);
            const double refReduction = noiseIn - ns.Level(ref, ns.pause, 0);
            std::printf(", float suppressor -%.1f dB", refReduction);
            // Each compared level must be within 3 dB of the module at the matching policy.
            EXPECT_NEAR(reduction, refReduction, 3.0) << "level " << level;
        }
        std::printf("\n");
    }
}

TEST(Spe, ContextFitsItsPoolInTrackingMode)
{
    // Mode 1 turns tracking on, and the largest accepted configuration is used. Any overflow, leak
    // or invalid-free report would appear on stdout, so the output must be empty.
    setenv("VXC_VideoManage_MODE", "1", 1);
    testing::internal::CaptureStdout();
    {
        Spe s;
        EXPECT_EQ(s.Open(2048, 32000), 0);
        s.Run(dsptest::Noise(2048 * 4, 1000), 2048, 3);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    unsetenv("VXC_VideoManage_MODE");
}

}  // namespace
