/*
 * Checks the sub-band echo canceller's core one piece at a time: the fixed analysis window, the
 * analysis/synthesis filter bank round trip, and tone placement in bands. It then checks the
 * per-band filter step and update against a 64-bit reference, the gain, silence-counter, smoothing
 * and delay-estimate helpers, and a full AecCoreProcess run with a silent far end. Each core test
 * builds its own TAecCore through AecCoreInit before touching it. The reference arithmetic goes
 * through the Q15 helper so that results must match bit for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <cstring>
#include <vector>

#include "signals.h"
#include "../src/aec_core.h"

namespace {

using namespace aec;

// Multiplies in Q15 and rounds to nearest by adding 2^14 before the arithmetic shift, e.g.
// Q15(16384, 3) = (49152 + 16384) >> 15 = 2; ties on negative products round upward because >>
// floors.
int64_t Q15(int64_t a, int64_t b) { return (a * b + 16384) >> 15; }

TEST(AecWindow, StatedProperties)
{
    // The first twelve entries are pinned exactly; the loop then checks mirror symmetry, and since
    // entries 159 and 160 form a mirrored pair, kWin must be 320.
    const int32_t start[12] = {20195, 32562, 35415, 38938, 43133, 47998, 53529, 59717, 66549, 74009, 82074, 90719};
    const int32_t* w = kAecWindowTable;
    for (int i = 0; i < 12; ++i) EXPECT_EQ(w[i], start[i]);
    int64_t sum = 0, sumAbs = 0;
    for (int n = 0; n < kWin; ++n) {
        EXPECT_EQ(w[n], w[kWin - 1 - n]);
        EXPECT_LE(w[n], 19646886);
        sum += w[n];
        sumAbs += std::abs(int64_t(w[n]));
    }
    EXPECT_EQ(w[159], 19646886);
    EXPECT_EQ(w[160], 19646886);
    EXPECT_EQ(sum, 967020034);
    EXPECT_LT(sumAbs, int64_t(1) << 31);  // a full-scale input stays inside 32 bits
}

// Analysis straight into synthesis gives the input back 288 samples later.
double BankSnrDb(const std::vector<int16_t>& x)
{
    // Both state arrays start at zero, so the first output samples come from an empty history and
    // are skipped below.
    int16_t hist[kWin] = {}, buf[kWin] = {};
    std::vector<int16_t> y(x.size());
    // Steps one sub-block of kSub samples at a time, and any tail shorter than kSub is left
    // unprocessed (its output stays zero).
    for (size_t p = 0; p + kSub <= x.size(); p += kSub) {
        Cplx16 bands[64];
        AecAnalysis(hist, &x[p], bands);
        AecSynthesis(buf, bands, &y[p]);
    }
    double s = 0, e = 0;
    // Skips the 288-sample delay plus a 640-sample start-up span, so the zero-initialised history
    // no longer affects the compared samples.
    for (size_t t = 288 + 640; t < x.size(); ++t) {
        s += double(x[t - 288]) * x[t - 288];
        e += double(y[t] - x[t - 288]) * (y[t] - x[t - 288]);
    }
    // The error floor of 1e-9 keeps the ratio finite when reconstruction is exact.
    return 10 * std::log10(s / std::max(e, 1e-9));
}

TEST(AecBank, ReconstructsWithDelay288)
{
    auto noise = dsptest::Noise(16000 * 2, 3000, 3);
    std::vector<int16_t> sweep(16000 * 2);
    double ph = 0;
    for (size_t i = 0; i < sweep.size(); ++i) {
        // The sweep rises linearly from 50 Hz to 7950 Hz over two seconds; because the phase is
        // accumulated rather than computed from f, the sine has no jumps as f changes.
        const double f = 50 + 7900.0 * i / sweep.size();
        ph += 2 * M_PI * f / 16000;
        sweep[i] = int16_t(std::lround(12000 * std::sin(ph)));
    }
    const double snrNoise = BankSnrDb(noise), snrSweep = BankSnrDb(sweep);
    std::printf("filter bank: noise %.1f dB, sweep %.1f dB\n", snrNoise, snrSweep);
    EXPECT_GE(snrNoise, 50);
    EXPECT_GE(snrSweep, 50);
}

TEST(AecBank, ToneLandsInItsBand)
{
    // With 250 Hz per band, the expected band is int(f / 250): 1130 Hz lands in band 4, and 7875
    // Hz gives 31.5, which truncates to band 31.
    for (double f : {125.0, 1130.0, 3300.0, 6123.0, 7875.0}) {
        auto tone = dsptest::Sine(f, 16000, kWin * 4, 10000);
        int16_t hist[kWin] = {};
        Cplx16 bands[64];
        // Runs four windows' worth of sub-blocks so the history is full of the tone; only the
        // bands from the last call are inspected.
        for (int p = 0; p < kWin * 4; p += kSub) AecAnalysis(hist, &tone[p], bands);
        int best = 0;
        double bestPow = -1;
        for (int k = 0; k < kBands; ++k) {
            const double pw = double(bands[k].re) * bands[k].re + double(bands[k].im) * bands[k].im;
            if (pw > bestPow) {
                bestPow = pw;
                best = k;
            }
        }
        EXPECT_EQ(best, int(f / 250)) << f;
    }
}

TEST(AecCore, BandAtItsPowerThresholdAdapts)
{
    struct Case {
        int16_t re;
        int32_t power;
        bool adapts;
    } cases[] = {{227, 100, true}, {226, 99, false}};
    for (const auto& c : cases) {
        TAecCore core;
        AecCoreInit(&core);
        TBandFilter& f = core.band[3];
        AecFilterStep(f, Cplx16{c.re, 0}, Cplx16{1000, 0});
        EXPECT_EQ(f.nFarPower, c.power);
        AecFilterUpdate(f);
        // A nonzero last tap is taken as the sign that the update ran.
        EXPECT_EQ(f.coefRe[127] != 0, c.adapts) << c.re;
    }
}

// The vectorised tap loops against the arithmetic written out term by term.
TEST(AecCore, FilterStepAndUpdateMatchTheirDefinition)
{
    // The fixed seed makes every failing round repeat exactly.
    std::mt19937 rng(7);
    // INT32_MIN is excluded so every coefficient lies within ±INT32_MAX, the range the update
    // clamps to.
    std::uniform_int_distribution<int32_t> coef(INT32_MIN + 1, INT32_MAX);
    std::uniform_int_distribution<int> smp(-32768, 32767);
    for (int band : {3, 20}) {
        for (int round = 0; round < 20; ++round) {
            TAecCore core;
            AecCoreInit(&core);
            TBandFilter& f = core.band[band];
            for (int t = 0; t < kTaps; ++t) {
                // Rounds 0 and 1 fill the taps with ±INT32_MAX extremes; later rounds shift random
                // values right by round % 8 (real part) and round % 5 (imaginary part) to vary
                // their magnitudes.
                f.coefRe[t] = round < 2 ? (t % 2 ? INT32_MAX : -INT32_MAX) : coef(rng) >> (round % 8);
                f.coefIm[t] = round < 2 ? -INT32_MAX : coef(rng) >> (round % 5);
            }
            // round 1: the history at -32768 in both parts, where a pair of
            // products against the coefficients' high parts reaches 2^31
            for (int k = 0; k < 200; ++k)
                AecFilterStep(f, round == 1 ? Cplx16{-32768, -32768} : Cplx16{int16_t(smp(rng)), int16_t(smp(rng))},
                              Cplx16{0, 0});
            // The coefficients are copied before the step because the reference needs the values
            // the step used, and the update then overwrites them.
            int32_t before[kTaps][2];
            for (int t = 0; t < kTaps; ++t) {
                before[t][0] = f.coefRe[t];
                before[t][1] = f.coefIm[t];
            }
            const Cplx16 x{int16_t(smp(rng)), int16_t(smp(rng))}, d{int16_t(smp(rng) / 8), int16_t(smp(rng) / 8)};
            // The phase is read before AecFilterStep; the update check below uses this value to
            // decide which taps of the upper bands move.
            const int phase = f.nPhase;
            AecFilterStep(f, x, d);
            // error = d - sum conj(g) h, rounded term by term, from the oldest entry
            int64_t re = int64_t(d.re) << 9, im = int64_t(d.im) << 9;
            for (int t = 0; t < kTaps; ++t) {
                const int64_t hr = f.histRe[f.nOldest + t], hi = f.histIm[f.nOldest + t];
                re -= Q15(before[t][0], hr) + Q15(before[t][1], hi);
                im -= Q15(before[t][0], hi) - Q15(before[t][1], hr);
            }
            // d was shifted up by 9 bits, so each rounded term keeps 9 extra fractional bits; the
            // arithmetic shift drops them and the clamp is ±32767, not -32768.
            ASSERT_EQ(f.error.re, std::clamp<int64_t>(re >> 9, -32767, 32767));
            ASSERT_EQ(f.error.im, std::clamp<int64_t>(im >> 9, -32767, 32767));
            // A zero current step means no update is expected, so the round ends after the error
            // check.
            if (f.nCurStep == 0) continue;
            AecFilterUpdate(f);
            // The step is normalised by far power in Q15; for example, nCurStep 100 with nFarPower
            // 400 gives 8192, which is one quarter.
            const int64_t st = int64_t(f.nCurStep) * 32768 / f.nFarPower;
            // Each error-times-step product is held to ±4096 before it scales the history.
            const int64_t c = std::clamp<int64_t>(Q15(st, f.error.re), -4096, 4096);
            const int64_t e = std::clamp<int64_t>(Q15(st, f.error.im), -4096, 4096);
            for (int t = 0; t < kTaps; ++t) {
                const int64_t hr = f.histRe[f.nOldest + t], hi = f.histIm[f.nOldest + t];
                // Bands below 16 update every tap; bands 16 and up update only taps whose parity
                // equals the saved phase, and the other taps must keep their old values.
                const bool on = band < 16 || (t & 1) == phase;
                const int64_t wr = on ? std::clamp<int64_t>(before[t][0] + c * hr + e * hi, -INT32_MAX, INT32_MAX)
                                      : before[t][0];
                const int64_t wi = on ? std::clamp<int64_t>(before[t][1] + c * hi - e * hr, -INT32_MAX, INT32_MAX)
                                      : before[t][1];
                ASSERT_EQ(f.coefRe[t], wr) << t;
                ASSERT_EQ(f.coefIm[t], wi) << t;
            }
        }
    }
}

TEST(AecCore, GainFraction)
{
    // The results match 32767·a/b truncated: 1/2 gives 16383 and 1/3 gives 10922; a zero numerator
    // or zero denominator gives 0, and a ≥ b saturates at 32767.
    EXPECT_EQ(AecGainFraction(1, 2), 16383);
    EXPECT_EQ(AecGainFraction(0, 2), 0);
    EXPECT_EQ(AecGainFraction(5, 0), 0);
    EXPECT_EQ(AecGainFraction(7, 7), 32767);
    EXPECT_EQ(AecGainFraction(9, 7), 32767);
    EXPECT_EQ(AecGainFraction(1, 3), 10922);
}

TEST(AecCore, FarSilenceCounters)
{
    struct Case {
        int32_t level;
        int16_t silentAfter, moderateAfter;
    } cases[] = {{149, 6, 0}, {150, 0, 0}, {151, 5, 4}, {299, 5, 4}, {300, 0, 0}};
    for (const auto& c : cases) {
        TAecCore core;
        AecCoreInit(&core);
        core.nFarSilent = 5;
        core.nModerate = 3;
        AecFarSilence(&core, c.level);
        EXPECT_EQ(core.nFarSilent, c.silentAfter) << c.level;
        EXPECT_EQ(core.nModerate, c.moderateAfter) << c.level;
    }
    TAecCore core;
    AecCoreInit(&core);
    // Thirty-one moderate levels in a row count up to 31, while 2000 silent calls stop at 1001.
    for (int i = 0; i < 31; ++i) AecFarSilence(&core, 200);
    EXPECT_EQ(core.nModerate, 31);
    for (int i = 0; i < 2000; ++i) AecFarSilence(&core, 0);
    EXPECT_EQ(core.nFarSilent, 1001);
}

TEST(AecCore, EdgeSumsOfTheGainSmoothingAreDividedByFive)
{
    int32_t g[kBands], h[kBands];
    // With every gain at 10000, each output is its neighbourhood sum times 6554 (32768 / 5). The
    // edge bands have three or four neighbours instead of five, so their sums are 30000 and 40000.
    for (int b = 0; b < kBands; ++b) g[b] = 10000;
    AecSmoothGains(g, h);
    EXPECT_EQ(h[0], Q15(6554, 30000));
    EXPECT_EQ(h[1], Q15(6554, 40000));
    EXPECT_EQ(h[2], Q15(6554, 50000));
    EXPECT_EQ(h[31], Q15(6554, 30000));
    EXPECT_EQ(h[30], Q15(6554, 40000));
}

TEST(AecCore, EstimateIsZeroWithoutPositiveTapSums)
{
    TAecCore core;
    AecCoreInit(&core);
    // With every coefficient zero, the estimate is 0.
    EXPECT_EQ(AecDelayEstimate(&core), 0);
    core.band[4].coefRe[127 - 20] = -5000;  // echo 20 sub-blocks old
    // A single tap twenty entries before the last one, in band 4, moves the estimate to 5.
    EXPECT_EQ(AecDelayEstimate(&core), 5);
}

// With a silent far end nothing adapts; the gains open and the output becomes
// the near signal, 288 samples late. (The two bands at each edge keep 3/5 and
// 4/5 of their gain, since their smoothing sums are divided by 5 too; the
// near signal here stays between 500 and 7500 Hz.)
TEST(AecCore, SilentFarEndPassesTheNearSignal)
{
    AecDrawPhaseTable();
    TAecCore core;
    AecCoreInit(&core);
    std::vector<int16_t> near(16000 * 6, 0);
    for (double f : {700.0, 1310.0, 2900.0, 4170.0, 6300.0}) {
        auto t = dsptest::Sine(f, 16000, near.size(), 2000);
        for (size_t i = 0; i < near.size(); ++i) near[i] = int16_t(near[i] + t[i]);
    }
    // The far block stays all zeros for the whole run, so the echo path never has anything to
    // learn from.
    std::vector<int16_t> far(kSub, 0), out(near.size());
    int16_t restart = 0;
    for (size_t p = 0; p + kSub <= near.size(); p += kSub) {
        // est is reset to -1 before each call; it staying -1 shows that no delay estimate is
        // written while the far end is silent.
        int16_t est = -1;
        AecCoreProcess(&core, far.data(), &near[p], &out[p], &est, &restart);
        EXPECT_EQ(est, -1);
    }
    for (int b = 0; b < kBands; ++b)
        for (int t = 0; t < kTaps; ++t) ASSERT_EQ(core.band[b].coefRe[t] | core.band[b].coefIm[t], 0);
    double s = 0, e = 0;
    // Only the last second is compared, after the gains have had five seconds to open.
    for (size_t t = near.size() - 16000; t < near.size(); ++t) {
        s += double(near[t - 288]) * near[t - 288];
        e += double(out[t] - near[t - 288]) * (out[t] - near[t - 288]);
    }
    EXPECT_GT(10 * std::log10(s / e), 30);
}

}  // namespace
