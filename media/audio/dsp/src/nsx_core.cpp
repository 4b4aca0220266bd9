// Fixed-point noise suppressor, after the published NSx model. Spectral
// magnitudes are kept as unsigned 32-bit values in Q4 of the unscaled DFT
// magnitude, probabilities and gains in Q14, logarithms (natural) in Q8 or Q12.
#include "nsx_core.h"

#include <algorithm>
#include <cstring>

namespace nsx {
namespace {

#include "nsx_tables.inc"

// tanh(i / 4) in Q13, i = 0..16
constexpr int16_t kIndicatorTable[17] = {0,    2017, 3809, 5227, 6258, 6963, 7424, 7718, 7901,
                                         8014, 8084, 8126, 8152, 8168, 8177, 8183, 8187};

// ln 2 in Q15. LnQ8 multiplies a base-2 logarithm by it to get a natural one.
constexpr int kLn2Q15 = 22713;
// log2 e in Q14. It turns a natural logarithm into the base-2 exponent that Pow2Q8 takes.
constexpr int kLog2eQ14 = 23637;
constexpr int32_t kLn16Q8 = 710;      // ln(16): Q4 magnitudes to Q0
constexpr int32_t kLn1024Q8 = 1775;   // ln(1024): Q10 ratios
constexpr int kWidthQ8 = 3;           // quantile density window, 0.01
constexpr int kProbRangeQ14 = 3277;   // 0.2
constexpr int kQ10 = 10;

// Defined as 64 for zero, because __builtin_clzll(0) is undefined.
inline int Clz64(uint64_t v) { return v ? __builtin_clzll(v) : 64; }

// The integer part is the position of the top set bit. The fraction is the next 8 bits, looked up
// in kLogTableFrac. Zero counts as 1, so the result is never negative. For example, v = 256 gives
// 8 * 256 plus kLogTableFrac[0].
int32_t Log2Q8(uint64_t v)
{
    if (v == 0) v = 1;
    const int msb = 63 - Clz64(v);
    // Values below 256 have fewer than 8 bits under the top bit, so they are shifted left instead.
    const uint32_t frac = msb >= 8 ? uint32_t(v >> (msb - 8)) & 0xFF : uint32_t(v << (8 - msb)) & 0xFF;
    return msb * 256 + kLogTableFrac[frac];
}

// Adding 16384 rounds the Q15 product to the nearest Q8 step.
int32_t LnQ8(uint64_t v) { return int32_t((int64_t(Log2Q8(v)) * kLn2Q15 + 16384) >> 15); }

// 2^(l2 / 256), rounded, saturated at 2^62.
uint64_t Pow2Q8(int32_t l2)
{
    // The arithmetic shift floors negative inputs. For example, l2 = -1 gives ip = -1 and f = 255.
    const int32_t ip = l2 >> 8;  // floor
    const int32_t f = l2 & 0xFF;
    // 2^f ~ 1 + f (0.6565 + 0.3435 f), within 0.3 %
    const int64_t mant = 16384 + ((int64_t(f) * (10756 + ((5628 * f) >> 8))) >> 8);  // Q14
    // Very large exponents return 2^62 instead of shifting further.
    if (ip >= 48) return uint64_t(1) << 62;
    if (ip >= 14) return uint64_t(mant) << (ip - 14);
    // For small exponents the value is shifted right with rounding. Shifts of 63 or more give 0.
    const int sh = 14 - ip;
    if (sh >= 63) return 0;
    return uint64_t((mant + (int64_t(1) << (sh - 1))) >> sh);
}

// e^(ln / 256) for a natural logarithm in Q8, result in Q(q).
uint64_t ExpLnQ8(int32_t lnQ8, int q) { return Pow2Q8(int32_t((int64_t(lnQ8) * kLog2eQ14) >> 14) + q * 256); }

// 0.5 (1 + tanh(x)) in Q14 for x = diff / 2^qDiff, with the slope width.
int32_t Indicator(int64_t diff, int qDiff, int width)
{
    // table steps are 1/4: index = 4 * width * x
    const bool neg = diff < 0;
    const uint64_t a = uint64_t(neg ? -diff : diff) * uint64_t(4 * width);
    const uint64_t idx = a >> qDiff;
    int32_t t;
    if (idx >= 16) {
        t = 8192;
    } else {
        // The remainder below one table step, rescaled from Q(qDiff) to Q8 for the interpolation.
        const uint64_t frac = ((a - (idx << qDiff)) << 8) >> qDiff;  // Q8
        t = kIndicatorTable[idx] + int32_t(((kIndicatorTable[idx + 1] - kIndicatorTable[idx]) * int64_t(frac)) >> 8);
    }
    return neg ? 8192 - t : 8192 + t;
}

template <typename T>
T Clamp(T v, T lo, T hi) { return std::min(std::max(v, lo), hi); }

int16_t Sat16(int64_t v) { return int16_t(Clamp<int64_t>(v, -32768, 32767)); }

// Runs kSimult log-domain quantile estimators on staggered counters. When an estimator's counter
// reaches kEndStartupLong it restarts and, once the start-up is over, publishes its quantile as
// the noise estimate.
void NoiseEstimation(NsxInst* inst, const uint32_t* magn, uint32_t* noise)
{
    int16_t lmagn[kHalfAnaLenMax];
    // Converts to Q8 logarithms of the Q0 magnitude. A Q4 magnitude of 16 (1.0) becomes 0.
    for (int i = 0; i < inst->magnLen; ++i) lmagn[i] = int16_t(LnQ8(magn[i]) - kLn16Q8);

    // Declared outside the loop so that afterwards it still points at the last estimator, which
    // the start-up branch below reads.
    int offset = 0;
    for (int s = 0; s < kSimult; ++s) {
        offset = s * inst->magnLen;
        const int counter = inst->noiseEstCounter[s];
        const int64_t countDiv = kCounterDiv[counter];
        const int64_t countProd = counter * countDiv;  // Q15
        for (int i = 0; i < inst->magnLen; ++i) {
            int16_t& lq = inst->noiseEstLogQuantile[offset + i];
            int16_t& dens = inst->noiseEstDensity[offset + i];
            // The step is 40 divided by the density (Q9), in Q7. A density of 1024 (2.0) gives
            // 2560 (20.0), and any density up to 1.0 gives the fixed 40.0.
            const int64_t deltaQ7 = dens > 512 ? (40 << 16) / int32_t(dens) : 40 << 7;  // 32-bit division
            // quantile 0.25: up by 0.25 delta / (c + 1), down by 0.75 delta / (c + 1)
            if (lmagn[i] > lq)
                lq = Sat16(lq + ((deltaQ7 * countDiv + 32768) >> 16));
            else
                lq = Sat16(lq - ((3 * deltaQ7 * countDiv + 32768) >> 16));
            // The density is only refreshed for bins whose log magnitude lies within the narrow
            // window around the quantile.
            if (std::abs(lmagn[i] - lq) < kWidthQ8)
                dens = int16_t((countProd * dens + countDiv * 25600 + 16384) >> 15);
        }
        if (counter >= kEndStartupLong) {
            inst->noiseEstCounter[s] = 0;
            if (inst->blockIndex >= kEndStartupLong)
                for (int i = 0; i < inst->magnLen; ++i)
                    inst->noiseEstQuantile[i] = uint32_t(std::min<uint64_t>(
                        ExpLnQ8(inst->noiseEstLogQuantile[offset + i], 4), UINT32_MAX));
        }
        // Incremented after any reset, so an estimator that has just finished restarts at 1.
        ++inst->noiseEstCounter[s];
    }
    // Until the first estimate completes, follow the most advanced one.
    if (inst->blockIndex < kEndStartupLong)
        for (int i = 0; i < inst->magnLen; ++i)
            inst->noiseEstQuantile[i] =
                uint32_t(std::min<uint64_t>(ExpLnQ8(inst->noiseEstLogQuantile[offset + i], 4), UINT32_MAX));
    // A floor of 1 keeps every later division by the noise nonzero.
    for (int i = 0; i < inst->magnLen; ++i) noise[i] = std::max<uint32_t>(inst->noiseEstQuantile[i], 1);
}

// White and pink noise model of the first blocks; blends it into the noise
// estimate and gives the start-up filter.
void StartupModel(NsxInst* inst, const uint32_t* magn, uint64_t sumMagn, uint32_t* noise, uint16_t* filterTmp)
{
    const int64_t b = inst->blockIndex;
    // Accumulates the block's mean magnitude scaled by overdrive (Q8). Dividing by b1 later gives
    // the average over the start-up blocks.
    inst->whiteNoiseLevel += (sumMagn / inst->magnLen * inst->overdrive) >> 8;
    for (int i = 0; i < inst->magnLen; ++i) inst->initMagnEst[i] += magn[i];

    // Least-squares line of log magnitude against kLogIndex over bins from kStartBand up, giving
    // the pink-noise level and slope.
    const int64_t n = inst->magnLen - kStartBand;
    int64_t sx = 0, sxx = 0, sy = 0, sxy = 0;
    for (int i = kStartBand; i < inst->magnLen; ++i) {
        const int64_t x = kLogIndex[i];
        const int64_t y = LnQ8(magn[i]) - kLn16Q8;
        sx += x;
        sxx += x * x;
        sy += y;
        sxy += x * y;
    }
    // The determinant is positive only when at least two distinct x values are present, so the fit
    // is skipped otherwise.
    const int64_t det = n * sxx - sx * sx;  // Q16
    if (det > 0) {
        const int64_t num = std::max<int64_t>((sxx * sy - sx * sxy) / det, 0);  // Q8
        inst->pinkNoiseNumerator += num;
        // The slope is kept in 0..256, that is, 0..1.0 in Q8.
        const int64_t ex = Clamp<int64_t>(((sx * sy - n * sxy) * 256) / det, 0, 256);
        inst->pinkNoiseExp += ex;
    }
    const int64_t b1 = b + 1;
    for (int i = 0; i < inst->magnLen; ++i) {
        uint64_t param;  // averaged model noise, Q4
        // The pink model is used once any positive slope has been accumulated; until then the flat
        // white level is used.
        if (inst->pinkNoiseExp > 0) {
            const int64_t avgNum = inst->pinkNoiseNumerator / b1;
            const int64_t avgExp = inst->pinkNoiseExp / b1;
            // Bins below kStartBand use kStartBand's index, so the model stays flat there.
            const int64_t lnp = avgNum - ((avgExp * kLogIndex[std::max(i, kStartBand)]) >> 8);
            param = ExpLnQ8(int32_t(Clamp<int64_t>(lnp, -100000, 100000)), 4);
        } else {
            param = inst->whiteNoiseLevel / b1;
        }
        const uint64_t est = inst->initMagnEst[i];
        const uint64_t sub = (uint64_t(inst->overdrive) * param * b1) >> 8;
        // Spectral subtraction against the accumulated magnitude. For example, est 1000 and sub
        // 250 give (750 << 14) / 1000 = 12288 (0.75).
        int64_t f = est > sub && est > 0 ? int64_t(((est - sub) << 14) / est) : 0;
        filterTmp[i] = uint16_t(Clamp<int64_t>(f, inst->denoiseBound, 16384));
        // Moves from the model to the quantile estimate as b grows. At b = 0 the noise is purely
        // the model.
        noise[i] = uint32_t(std::min<uint64_t>((uint64_t(noise[i]) * b + param * (kEndStartupShort - b)) /
                                                   kEndStartupShort,
                                               UINT32_MAX));
        noise[i] = std::max<uint32_t>(noise[i], 1);
    }
}

// Returns magn / noise - 1 in Q10, 0 when the magnitude does not exceed the noise, and at most
// 2^40. For example, 3000 over 1000 gives 3072 - 1024 = 2048 (2.0).
int64_t SnrPostQ10(uint32_t magn, uint32_t noise)
{
    if (magn <= noise) return 0;
    return std::min<int64_t>((int64_t(magn) << kQ10) / std::max<uint32_t>(noise, 1) - 1024, int64_t(1) << 40);
}

void UpdateFeatures(NsxInst* inst, const uint32_t* magn, uint64_t sumMagn)
{
    const int n = inst->magnLen;
    // spectral flatness: geometric over arithmetic mean, bins 1..n-1, Q15
    int64_t sumLn = 0;
    for (int i = 1; i < n; ++i) sumLn += LnQ8(magn[i]);
    // Bin 0 is excluded from both means, hence n - 1.
    const int64_t avgLn = sumLn / (n - 1);
    const uint64_t den = std::max<uint64_t>((sumMagn - magn[0]) / (n - 1), 1);
    // Capping the log ratio at 0 keeps flatness at or below 32768 (1.0 in Q15). The floor of
    // -20000 below keeps the exponent in range.
    const int64_t lnRatio = std::min<int64_t>(avgLn - LnQ8(den), 0);
    const int64_t flat = int64_t(ExpLnQ8(int32_t(std::max<int64_t>(lnRatio, -20000)), 15));
    inst->featureSpecFlat += int32_t(((flat - inst->featureSpecFlat) * 9830) >> 15);  // 0.3

    // spectral difference from the pause template, relative to the block's energy, Q6
    int64_t avgPause = 0, avgMagn = 0;
    for (int i = 0; i < n; ++i) {
        avgPause += inst->avgMagnPause[i] >> 4;
        avgMagn += magn[i] >> 4;
    }
    avgPause /= n;
    avgMagn /= n;
    // 128-bit sums, because squared sums of 32-bit magnitudes over up to 129 bins can overflow 64
    // bits.
    __int128 cov = 0, varPause = 0, varMagn = 0, energy = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t dm = int64_t(magn[i] >> 4) - avgMagn;
        const int64_t dp = int64_t(inst->avgMagnPause[i] >> 4) - avgPause;
        cov += __int128(dm) * dp;
        varPause += __int128(dp) * dp;
        varMagn += __int128(dm) * dm;
        energy += __int128(magn[i] >> 4) * (magn[i] >> 4);
    }
    // The magnitude variance left after regressing on the pause template, varMagn - cov^2 /
    // varPause, floored at 0.
    __int128 diff = varMagn - (varPause > 0 ? cov * cov / varPause : 0);
    if (diff < 0) diff = 0;
    // Relative to the block energy and capped at 2^20 in Q6.
    const int64_t diffQ6 = energy > 0 ? int64_t(std::min<__int128>((diff << 6) / energy, 1 << 20)) : 0;
    inst->featureSpecDiff += int32_t(((diffQ6 - inst->featureSpecDiff) * 9830) >> 15);
    inst->sumDiffEnergy += int64_t(std::min<__int128>(energy / n, INT64_MAX / 1024));
}

// Histograms of the three features and, once a window is full, new
// thresholds and weights.
void FeatureParameterExtraction(NsxInst* inst, bool bExtract)
{
    // featureLogLrt and the LRT thresholds are in Q(stages + 11): Q18 at 8000 Hz and Q19 at 16000
    // or 32000 Hz.
    const int qLrt = inst->stages + 11;
    if (!bExtract) {
        // bins: LRT 0.1, flatness 0.05, difference 0.1
        const int64_t iL = (int64_t(inst->featureLogLrt) * 10) >> qLrt;
        // Values at or beyond the last bin are not counted, so each histogram sums to at most
        // modelUpdate.
        if (inst->featureLogLrt >= 0 && iL < kHistParEst) ++inst->histLrt[iL];
        const int64_t iF = (int64_t(inst->featureSpecFlat) * 20) >> 15;
        if (iF >= 0 && iF < kHistParEst) ++inst->histSpecFlat[iF];
        const int64_t iD = (int64_t(inst->featureSpecDiff) * 10) >> 6;
        if (iD >= 0 && iD < kHistParEst) ++inst->histSpecDiff[iD];
        return;
    }
    // LRT: mean below 0.5 and fluctuation, in units of 1/20 bin (bin mids i + 0.5)
    int64_t sumLow = 0, numLow = 0, sumAll = 0, sumSq = 0;
    for (int i = 0; i < kHistParEst; ++i) {
        const int64_t mid2 = 2 * i + 1;  // twice the bin mid, in bins
        const int64_t h = inst->histLrt[i];
        if (i < 5) {
            sumLow += h * mid2;
            numLow += h;
        }
        sumAll += h * mid2;
        sumSq += h * mid2 * mid2;
    }
    const int64_t upd = inst->modelUpdate;
    // Values in units of 0.05 (bin mids are odd half bins); fluctuation
    // E[v^2] - avgLow E[v] in units of 0.05^2, Q12; its threshold 0.05 is 20 units.
    const int64_t avgLow4 = numLow > 0 ? (sumLow * 4096) / numLow : 0;
    // Divides by modelUpdate rather than by the histogram total, so the window length serves as
    // the sample count.
    const int64_t fluct = (sumSq * 4096) / upd - (avgLow4 * sumAll) / upd;
    const int64_t kFluctThr = 20 * 4096;
    if (fluct < kFluctThr) {
        // A steady LRT histogram falls back to the largest allowed threshold.
        inst->thresholdLogLrt = inst->maxLrt;
    } else {
        const int64_t thr = (6 * avgLow4 * (int64_t(1) << qLrt)) / (4096 * 20);  // 6 avgLow
        inst->thresholdLogLrt = int32_t(Clamp<int64_t>(thr, inst->minLrt, inst->maxLrt));
    }
    const bool bLrtFluctuates = fluct >= kFluctThr;

    // Keeps the two highest bins. Positions are half bins (2i + 1), so bin 10 gives position 21.
    auto peaks = [&](const int16_t* hist, int64_t& pos1, int64_t& w1) {
        int64_t max1 = 0, max2 = 0, p1 = 0, p2 = 0, wt1 = 0, wt2 = 0;
        for (int i = 0; i < kHistParEst; ++i) {
            const int64_t mid2 = 2 * i + 1;
            if (hist[i] > max1) {
                max2 = max1;
                wt2 = wt1;
                p2 = p1;
                max1 = hist[i];
                wt1 = hist[i];
                p1 = mid2;
            } else if (hist[i] > max2) {
                max2 = hist[i];
                wt2 = hist[i];
                p2 = mid2;
            }
        }
        // close peaks of similar weight merge
        if (std::abs(p2 - p1) < 8 && 2 * wt2 > wt1) {
            wt1 += wt2;
            p1 = (p1 + p2) / 2;
        }
        pos1 = p1;  // in half bins
        w1 = wt1;
    };
    // A peak counts only when it holds at least 30 % of the window's blocks.
    const int64_t kWeightThr = (3 * upd) / 10;
    int64_t posF, wF, posD, wD;
    peaks(inst->histSpecFlat, posF, wF);
    peaks(inst->histSpecDiff, posD, wD);
    // flatness: half bins of 0.05 -> value = pos * 0.025
    const bool bUseFlat = wF >= kWeightThr && posF * 25 >= 300;
    if (bUseFlat) {
        // Example: posF = 21 (value 0.525) gives 15482, about 0.4725 in Q15.
        const int64_t thr = (posF * 9 * 32768 * 25) / 10000;  // 0.9 * pos * 0.025, Q15
        inst->thresholdSpecFlat = int32_t(Clamp<int64_t>(thr, 3277, 31130));
    }
    // difference: half bins of 0.1 -> value = pos * 0.05
    const bool bUseDiff = bLrtFluctuates && wD >= kWeightThr;
    if (bUseDiff) {
        const int64_t thr = (6 * posD * 64 * 5) / 100;  // 6 * pos * 0.05, Q6
        inst->thresholdSpecDiff = int32_t(Clamp<int64_t>(thr, 10, 64));
    }
    // The weights add up to 6. With both features in use each gets 2, with one in use it and the
    // LRT get 3 each, and with none the LRT gets 6. SpeechNoiseProb divides by 6.
    const int sum = 1 + bUseFlat + bUseDiff;
    inst->weightLogLrt = int16_t(6 / sum);
    inst->weightSpecFlat = int16_t(bUseFlat * 6 / sum);
    inst->weightSpecDiff = int16_t(bUseDiff * 6 / sum);
    // Each histogram window starts empty after thresholds are extracted.
    std::memset(inst->histLrt, 0, sizeof inst->histLrt);
    std::memset(inst->histSpecFlat, 0, sizeof inst->histSpecFlat);
    std::memset(inst->histSpecDiff, 0, sizeof inst->histSpecDiff);
}

void SpeechNoiseProb(NsxInst* inst, const int64_t* snrPrior, const int64_t* snrPost)
{
    const int n = inst->magnLen;
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t s2 = 2 * snrPrior[i];
        const int64_t t1 = 1024 + s2;
        // ratio = 2 snrPrior / (1 + 2 snrPrior), the factor of the log-likelihood term.
        const int64_t ratio = (s2 << kQ10) / t1;                          // Q10
        const int64_t bessel = ((snrPost[i] + 1024) * ratio) >> (kQ10 - 2);  // Q12
        const int64_t lnT = int64_t(LnQ8(uint64_t(t1)) - kLn1024Q8) << 4;   // Q12
        int64_t v = inst->logLrtTimeAvgW32[i];
        v += (bessel - lnT - v) >> 1;  // time constant 0.5
        // The clamp keeps logLrtTimeAvgW32 inside int32_t.
        inst->logLrtTimeAvgW32[i] = int32_t(Clamp<int64_t>(v, -(int64_t(1) << 30), int64_t(1) << 30));
        sum += inst->logLrtTimeAvgW32[i];
    }
    const int qLrt = inst->stages + 11;
    // Shifting the Q12 sum by stages - 1 brings the mean to Q(stages + 11), the threshold's scale.
    inst->featureLogLrt = int32_t(Clamp<int64_t>((sum << (inst->stages - 1)) / n, INT32_MIN, INT32_MAX));

    // indicators: width 4, doubled on the side the feature sits
    const int64_t dL = int64_t(inst->featureLogLrt) - inst->thresholdLogLrt;
    // The slope is 8 below the threshold and 4 above it.
    const int32_t ind0 = Indicator(dL, qLrt, dL < 0 ? 8 : 4);
    const int64_t dF = int64_t(inst->thresholdSpecFlat) - inst->featureSpecFlat;  // flatter is noisier
    const int32_t ind1 = Indicator(dF, 15, dF < 0 ? 8 : 4);
    const int64_t dD = int64_t(inst->featureSpecDiff) - inst->thresholdSpecDiff;
    const int32_t ind2 = Indicator(dD, 6, dD < 0 ? 8 : 4);
    const int32_t indPrior =
        (inst->weightLogLrt * ind0 + inst->weightSpecFlat * ind1 + inst->weightSpecDiff * ind2) / 6;  // Q14

    // From here on, prior is the speech probability, the complement of priorNonSpeechProb.
    int32_t prior = 16384 - inst->priorNonSpeechProb;
    prior += ((indPrior - prior) * 3277) >> 15;  // 0.1
    // The floor of 164 (about 0.01) keeps the speech prior, and so LnQ8's argument below, above
    // zero.
    prior = Clamp(prior, 164, 16384);
    inst->priorNonSpeechProb = uint16_t(16384 - prior);

    // ln(non-speech / speech prior) in Q12.
    const int64_t lnGain = (int64_t(LnQ8(std::max<uint32_t>(inst->priorNonSpeechProb, 1))) - LnQ8(uint64_t(prior))) << 4;
    for (int i = 0; i < n; ++i) {
        const int64_t z = lnGain - inst->logLrtTimeAvgW32[i];  // ln of the inverse likelihood, Q12
        // Beyond ±12 in the exponent the probability is taken as exactly 0 or 1.
        if (z > 12 * 4096) {
            inst->speechProb[i] = 0;
        } else if (z < -12 * 4096) {
            inst->speechProb[i] = 16384;
        } else {
            // ez is e^z in Q16, so the division gives 1 / (1 + e^z) in Q14. z = 0 gives ez = 65536
            // and 8192 (0.5).
            const uint64_t ez = Pow2Q8(int32_t(((z * kLog2eQ14) >> 14) >> 4) + 16 * 256);  // Q16
            inst->speechProb[i] = uint16_t((uint64_t(1) << 30) / (65536 + ez));
        }
    }
}

// Outputs the oldest block of the overlap-add buffer and shifts in zeros, so earlier tails keep
// draining during silence.
void DataSynthesisZero(NsxInst* inst, int16_t* outFrame)
{
    const int b = inst->blockLen10ms;
    std::memcpy(outFrame, inst->synthesisBuffer, sizeof(int16_t) * b);
    std::memmove(inst->synthesisBuffer, inst->synthesisBuffer + b, sizeof(int16_t) * (inst->anaLen - b));
    std::memset(inst->synthesisBuffer + inst->anaLen - b, 0, sizeof(int16_t) * b);
}

}  // namespace

// The level is clamped to 0..4. Level 0 turns the gain map off and leaves factor2Table as it was.
void WebRtcNsx_set_policy_core(NsxInst* inst, int level)
{
    struct Row {
        int overdrive, denoiseBound, gainMap;
        const int16_t* factor2;
    };
    static constexpr Row kRows[5] = {
        {256, 8192, 0, nullptr},
        {256, 4096, 1, kFactor2Aggressiveness1},
        {269, 2900, 1, kFactor2Aggressiveness1},
        {282, 2048, 1, kFactor2Aggressiveness2},
        {320, 1475, 1, kFactor2Aggressiveness3},
    };
    const Row& r = kRows[Clamp(level, 0, 4)];
    inst->overdrive = r.overdrive;
    inst->denoiseBound = r.denoiseBound;
    inst->gainMap = r.gainMap;
    if (r.factor2) inst->factor2Table = r.factor2;
}

// 32000 Hz uses the 16000 Hz sizes; ProcessCore handles speechFrameHB apart from the FFT path.
int WebRtcNsx_InitCore(NsxInst* inst, uint32_t fs)
{
    if (!inst) return 0x08800017;
    std::memset(inst, 0, sizeof(*inst));
    if (fs == 8000) {
        inst->blockLen10ms = 80;
        inst->anaLen = 128;
        inst->stages = 7;
        inst->window = kBlocks80w128x;
        inst->thresholdLogLrt = 131072;
        inst->maxLrt = 262144;
        inst->minLrt = 52429;
    } else if (fs == 16000 || fs == 32000) {
        inst->blockLen10ms = 160;
        inst->anaLen = 256;
        inst->stages = 8;
        inst->window = kBlocks160w256x;
        inst->thresholdLogLrt = 212644;
        inst->maxLrt = 524288;
        inst->minLrt = 104858;
    } else {
        // For other rates inst stays zeroed, so overdrive is 0 and ProcessCore refuses it.
        return -1;
    }
    inst->fs = fs;
    inst->anaLen2 = inst->anaLen / 2;
    inst->magnLen = inst->anaLen2 + 1;
    NsxFftInit(&inst->real_fft, inst->stages);
    for (int i = 0; i < kSimult * kHalfAnaLenMax; ++i) {
        inst->noiseEstLogQuantile[i] = 2048;  // Q8
        inst->noiseEstDensity[i] = 153;       // Q9
    }
    // Estimator s starts at kEndStartupLong * (s + 1) / kSimult, so the last one starts full and
    // restarts on the first block.
    for (int s = 0; s < kSimult; ++s) inst->noiseEstCounter[s] = int16_t(kEndStartupLong * (s + 1) / kSimult);
    for (int i = 0; i < kHalfAnaLenMax; ++i) inst->noiseSupFilter[i] = 16384;
    inst->priorNonSpeechProb = 8192;
    inst->thresholdSpecDiff = 50;
    inst->thresholdSpecFlat = 20480;
    inst->featureLogLrt = inst->thresholdLogLrt;
    inst->featureSpecFlat = inst->thresholdSpecFlat;
    inst->featureSpecDiff = inst->thresholdSpecDiff;
    inst->weightLogLrt = 6;
    inst->weightSpecFlat = 0;
    inst->weightSpecDiff = 0;
    inst->modelUpdate = 512;
    inst->cntThresUpdate = 0;
    inst->minNorm = 15;
    // Starting at -1 makes the first non-silent block index 0.
    inst->blockIndex = -1;
    inst->aggrMode = 0;
    inst->factor2Table = kFactor2Aggressiveness1;
    // Called last, because it sets overdrive nonzero, which ProcessCore requires.
    WebRtcNsx_set_policy_core(inst, 0);
    return 0;
}

int WebRtcNsx_ProcessCore(NsxInst* inst, const int16_t* speechFrame, const int16_t* speechFrameHB,
                          int16_t* outFrame, int16_t* outFrameHB)
{
    if (!inst || !speechFrame || !outFrame) return -1;
    if (inst->overdrive == 0) return 0x0880002A;
    const int b = inst->blockLen10ms;
    const int ana = inst->anaLen;
    const int n = inst->magnLen;

    // The high band is output from the front of an anaLen buffer, so it lags by anaLen - b
    // samples, the same lag as the low band's overlap-add output.
    if (speechFrameHB && outFrameHB) {
        std::memmove(inst->dataBufHBFB, inst->dataBufHBFB + b, sizeof(int16_t) * (ana - b));
        std::memcpy(inst->dataBufHBFB + ana - b, speechFrameHB, sizeof(int16_t) * b);
    }

    // analysis
    std::memmove(inst->analysisBuffer, inst->analysisBuffer + b, sizeof(int16_t) * (ana - b));
    std::memcpy(inst->analysisBuffer + ana - b, speechFrame, sizeof(int16_t) * b);
    int16_t winData[kAnaLenMax];
    int maxAbs = 0;
    uint64_t energyIn = 0;
    for (int i = 0; i < ana; ++i) {
        winData[i] = int16_t((int32_t(inst->window[i]) * inst->analysisBuffer[i] + 8192) >> 14);
        maxAbs = std::max(maxAbs, std::abs(int(winData[i])));
        energyIn += uint64_t(int64_t(winData[i]) * winData[i]);
    }
    // A silent block advances neither blockIndex nor any estimate.
    if (maxAbs == 0) {
        // Silence: hand on what the synthesis buffer holds.
        inst->zeroInputSignal = 1;
        DataSynthesisZero(inst, outFrame);
        if (speechFrameHB && outFrameHB) std::memcpy(outFrameHB, inst->dataBufHBFB, sizeof(int16_t) * b);
        return 0;
    }
    inst->zeroInputSignal = 0;
    inst->energyIn = energyIn;
    // Stops counting at kEndStartupLong + 1, which keeps the start-up checks false for good.
    if (inst->blockIndex <= kEndStartupLong) ++inst->blockIndex;
    // Shifts so the largest sample reaches bit 14. For example, maxAbs 1000 has 22 leading zeros,
    // giving normData 5 and a peak of 32000.
    inst->normData = std::max(0, __builtin_clz(uint32_t(maxAbs)) - 17);
    inst->minNorm = std::min(inst->minNorm, inst->normData);
    for (int i = 0; i < ana; ++i) winData[i] = int16_t(winData[i] * (1 << inst->normData));

    int16_t realImag[kAnaLenMax + 2];
    NsxRealForwardFFT(&inst->real_fft, winData, realImag);

    uint32_t magn[kHalfAnaLenMax];
    uint64_t sumMagn = 0;
    const int shift = inst->stages + 4 - inst->normData;  // to Q4 of the unscaled DFT
    for (int i = 0; i < n; ++i) {
        const int64_t re = realImag[2 * i], im = realImag[2 * i + 1];
        // Power is capped at INT32_MAX because NsxSqrtFloor takes int32_t.
        const int64_t p = std::min<int64_t>(re * re + im * im, INT32_MAX);
        uint64_t m = uint64_t(NsxSqrtFloor(int32_t(p)));
        m = shift >= 0 ? m << shift : m >> -shift;
        magn[i] = uint32_t(std::min<uint64_t>(m + 16, UINT32_MAX));  // + 1.0 keeps logs finite
        sumMagn += magn[i];
    }

    uint32_t noise[kHalfAnaLenMax];
    NoiseEstimation(inst, magn, noise);
    uint16_t filterTmp[kHalfAnaLenMax];
    const bool bStartup = inst->blockIndex < kEndStartupShort;
    if (bStartup) StartupModel(inst, magn, sumMagn, noise, filterTmp);

    int64_t snrPost[kHalfAnaLenMax], snrPrior[kHalfAnaLenMax], prevEst[kHalfAnaLenMax];
    for (int i = 0; i < n; ++i) {
        snrPost[i] = SnrPostQ10(magn[i], noise[i]);
        // The previous block's clean SNR: the old magnitude over the old noise times the old gain,
        // in Q10.
        prevEst[i] = ((int64_t(inst->prevMagn[i]) << kQ10) / (int64_t(inst->prevNoise[i]) + 1) *
                      inst->noiseSupFilter[i]) >> 14;
        snrPrior[i] = (prevEst[i] * 32113 + snrPost[i] * 655) >> 15;  // 0.98 / 0.02
    }
    UpdateFeatures(inst, magn, sumMagn);
    SpeechNoiseProb(inst, snrPrior, snrPost);

    // parameters of the speech model, once every modelUpdate blocks
    if (++inst->cntThresUpdate < inst->modelUpdate) {
        FeatureParameterExtraction(inst, false);
    } else {
        FeatureParameterExtraction(inst, true);
        inst->cntThresUpdate = 0;
    }

    // noise update weighted by the speech probability
    int32_t gamma = 29491;  // 0.9 Q15
    for (int i = 0; i < n; ++i) {
        const int64_t ps = inst->speechProb[i], pn = 16384 - ps;
        const int64_t mix = (pn * magn[i] + ps * inst->prevNoise[i]) >> 14;
        const int64_t upd = (int64_t(gamma) * inst->prevNoise[i] + (32768 - gamma) * mix) >> 15;
        const int32_t gammaOld = gamma;
        gamma = ps > kProbRangeQ14 ? 32440 : 29491;  // 0.99 while speech is likely
        // The pause template used for the spectral difference learns only from bins where speech
        // is unlikely.
        if (ps < kProbRangeQ14)
            inst->avgMagnPause[i] = uint32_t(int64_t(inst->avgMagnPause[i]) +
                                             ((int64_t(magn[i]) - inst->avgMagnPause[i]) * 1638 >> 15));  // 0.05
        int64_t v;
        if (gamma == gammaOld) {
            v = upd;
        } else {
            v = (int64_t(gamma) * inst->prevNoise[i] + (32768 - gamma) * mix) >> 15;
            v = std::min(v, upd);
        }
        noise[i] = uint32_t(Clamp<int64_t>(v, 1, UINT32_MAX));
    }

    // Wiener gain from the decision-directed prior SNR
    for (int i = 0; i < n; ++i) {
        const int64_t cur = SnrPostQ10(magn[i], noise[i]);
        const int64_t prior = (prevEst[i] * 32113 + cur * 655) >> 15;
        // Wiener gain prior / (prior + overdrive / 256) in Q14. With overdrive 256 and prior 1024
        // (1.0), this gives 8192 (0.5).
        int64_t f = (prior << 14) / (prior + int64_t(inst->overdrive) * 4);
        f = Clamp<int64_t>(f, inst->denoiseBound, 16384);
        // During start-up the gain fades from the model filter to the Wiener gain as blockIndex
        // grows.
        if (bStartup)
            f = (f * inst->blockIndex + int64_t(filterTmp[i]) * (kEndStartupShort - inst->blockIndex)) /
                kEndStartupShort;
        inst->noiseSupFilter[i] = uint16_t(f);
        realImag[2 * i] = int16_t((realImag[2 * i] * f) >> 14);
        realImag[2 * i + 1] = int16_t((realImag[2 * i + 1] * f) >> 14);
        inst->prevMagn[i] = magn[i];
        inst->prevNoise[i] = noise[i];
    }

    // synthesis
    int16_t ifft[kAnaLenMax];
    const int scale = NsxRealInverseFFT(&inst->real_fft, realImag, ifft);
    // Undoes the input normalisation together with the inverse FFT's scaling.
    const int tshift = scale - inst->normData;
    int32_t timeData[kAnaLenMax];
    uint64_t energyOut = 0;
    for (int i = 0; i < ana; ++i) {
        timeData[i] = tshift >= 0 ? int32_t(ifft[i]) * (1 << tshift) : int32_t(ifft[i]) >> -tshift;
        energyOut += uint64_t(int64_t(timeData[i]) * timeData[i]);
    }
    int64_t factor = 8192;  // Q13
    if (inst->gainMap == 1 && inst->blockIndex > kEndStartupLong && inst->energyIn > 0) {
        // The output-to-input energy ratio in Q16. Its square root is a Q8 gain, capped at 256 so
        // it can index the factor tables.
        const uint64_t ratio = std::min<uint64_t>((energyOut << 16) / inst->energyIn, uint64_t(1) << 30);  // Q16
        const int gainQ8 = std::min(256, int(NsxSqrtFloor(int32_t(ratio))));
        const int64_t pn = inst->priorNonSpeechProb, ps = 16384 - pn;
        // Blends the two gain-map tables by the speech prior, giving a Q13 factor.
        factor = (kFactor1Table[gainQ8] * ps + inst->factor2Table[gainQ8] * pn) >> 14;
    }
    for (int i = 0; i < ana; ++i) {
        // Window (Q14) times factor (Q13) needs a shift of 27 to return to the sample scale.
        const int64_t v = (int64_t(inst->window[i]) * timeData[i] * factor) >> 27;
        inst->synthesisBuffer[i] = Sat16(inst->synthesisBuffer[i] + v);
    }
    std::memcpy(outFrame, inst->synthesisBuffer, sizeof(int16_t) * b);
    std::memmove(inst->synthesisBuffer, inst->synthesisBuffer + b, sizeof(int16_t) * (ana - b));
    std::memset(inst->synthesisBuffer + ana - b, 0, sizeof(int16_t) * b);

    if (speechFrameHB && outFrameHB) {
        // high band: one time-domain gain from the upper quarter of the low band
        const int q = n / 4;
        int64_t sumProb = 0, sumGain = 0;
        // Covers the q bins just below the top bin.
        for (int i = n - q - 1; i < n - 1; ++i) {
            sumProb += inst->speechProb[i];
            sumGain += inst->noiseSupFilter[i];
        }
        const int64_t avgProb = sumProb / q, avgGain = sumGain / q;  // Q14
        const int32_t gainMod = Indicator(2 * avgProb - 16384, 14, 1);  // 0.5 (1 + tanh(2p - 1))
        // When speech is likely, the spectral gain gets three quarters of the weight; otherwise
        // half.
        int64_t g = avgProb >= 8192 ? (gainMod + 3 * avgGain) >> 2 : (gainMod + avgGain) >> 1;
        g = Clamp<int64_t>(g, inst->denoiseBound, 16384);
        for (int i = 0; i < b; ++i) outFrameHB[i] = Sat16((int64_t(inst->dataBufHBFB[i]) * g) >> 14);
    }
    return 0;
}

}  // namespace nsx
