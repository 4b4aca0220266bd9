// Echo canceller core, fixed point apart from the noise floor and the comfort
// noise. Q15(a x b) = (a b + 2^14) >> 15 on a 64-bit product.
#include "aec_core.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace aec {

// The tap loops and the transforms dominate the canceller's cost; they get
// vectorised clones for processors with AVX-512, with AVX2 and with SSE4.2,
// picked at load time. What they call is inlined into each clone.
#define AEC_HOT __attribute__((target_clones("arch=x86-64-v4", "avx2", "arch=x86-64-v2", "default")))
#define AEC_INLINE inline __attribute__((always_inline))

#include "aec_window.inc"

const int32_t* const kAecWindowTable = kAecWindow;

namespace {

AEC_INLINE int64_t Q15(int64_t a, int64_t b) { return (a * b + 16384) >> 15; }
inline int32_t Sat32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
AEC_INLINE int16_t Sat16(int64_t v) { return int16_t(std::clamp<int64_t>(v, -32768, 32767)); }
inline int32_t Abs32(int32_t v) { return v == INT32_MIN ? INT32_MAX : std::abs(v); }
inline int32_t SatPow(const Cplx16& c) { return Sat32(int64_t(c.re) * c.re + int64_t(c.im) * c.im); }

struct Cplx64 {
    int64_t re, im;
};

struct Tables {
    Cplx16 t1[64];   // 32767 e^(j pi (2n - 63) / 128)
    Cplx16 t2[64];   // 32767 e^(j k (pi + pi / 64))
    int32_t twRe[32], twIm[32];  // Q31 e^(-j 2 pi k / 64)
    uint8_t rev[64];
    int32_t winHi[kWin], winLo[kWin];  // window = hi 2^15 + lo, 0 <= lo < 2^15
    int64_t winAbs[kWin];
    Tables()
    {
        for (int n = 0; n < kWin; ++n) {
            winAbs[n] = std::abs(int64_t(kAecWindow[n]));
            winHi[n] = kAecWindow[n] >> 15;
            winLo[n] = kAecWindow[n] & 0x7FFF;
        }
        for (int n = 0; n < 64; ++n) {
            const double a = M_PI * (2 * n - 63) / 128;
            t1[n] = {int16_t(std::lround(32767 * std::cos(a))), int16_t(std::lround(32767 * std::sin(a)))};
            const double b = n * (M_PI + M_PI / 64);
            t2[n] = {int16_t(std::lround(32767 * std::cos(b))), int16_t(std::lround(32767 * std::sin(b)))};
            int r = 0;
            for (int bit = 0; bit < 6; ++bit) r |= ((n >> bit) & 1) << (5 - bit);
            rev[n] = uint8_t(r);
        }
        for (int k = 0; k < 32; ++k) {
            twRe[k] = int32_t(std::lround(2147483647.0 * std::cos(2 * M_PI * k / 64)));
            twIm[k] = int32_t(std::lround(-2147483647.0 * std::sin(2 * M_PI * k / 64)));
        }
    }
};

const Tables& Tab()
{
    static const Tables s_tables;
    return s_tables;
}

// Q31 product with the twiddle 2^31 - 1, (v (2^31 - 1) + 2^30) >> 31, without
// the multiplication: v + ((2^30 - v) >> 31).
AEC_INLINE int64_t MulW(int64_t v) { return v + ((int64_t(1 << 30) - v) >> 31); }

// Unscaled 64-point transform on data already in bit-reversed order; Sign -1:
// sum x e^(-j 2 pi n k / 64), +1: e^(+j ...). Each twiddle product is rounded
// from Q31. The butterflies of one twiddle run together, and the twiddles 1
// and -+j (a third of all butterflies) take the product's short form.
template <int Sign>
AEC_INLINE void Fft64(Cplx64* x)
{
    const Tables& t = Tab();
    for (int len = 2; len <= 64; len <<= 1) {
        const int half = len / 2, step = 64 / len;
        for (int j = 0; j < half; ++j) {
            const int k = j * step;
            if (k == 0) {
                for (int i = j; i < 64; i += len) {
                    Cplx64& a = x[i];
                    Cplx64& b = x[i + half];
                    // w = (2^31 - 1, 0)
                    const int64_t br = MulW(b.re), bi = MulW(b.im);
                    b = {a.re - br, a.im - bi};
                    a = {a.re + br, a.im + bi};
                }
            } else if (k == 16) {
                for (int i = j; i < 64; i += len) {
                    Cplx64& a = x[i];
                    Cplx64& b = x[i + half];
                    // w = (0, -+(2^31 - 1))
                    const int64_t br = Sign < 0 ? MulW(b.im) : MulW(-b.im);
                    const int64_t bi = Sign < 0 ? MulW(-b.re) : MulW(b.re);
                    b = {a.re - br, a.im - bi};
                    a = {a.re + br, a.im + bi};
                }
            } else {
                const int64_t wr = t.twRe[k], wi = Sign < 0 ? t.twIm[k] : -int64_t(t.twIm[k]);
                for (int i = j; i < 64; i += len) {
                    Cplx64& a = x[i];
                    Cplx64& b = x[i + half];
                    const int64_t br = (b.re * wr - b.im * wi + (int64_t(1) << 30)) >> 31;
                    const int64_t bi = (b.re * wi + b.im * wr + (int64_t(1) << 30)) >> 31;
                    b = {a.re - br, a.im - bi};
                    a = {a.re + br, a.im + bi};
                }
            }
        }
    }
}

// Comfort-noise phases, one table for every canceller in the process, and
// the library's own generator (C rand's recurrence, fixed seed).
std::array<std::atomic<float>, 64> g_phase;
std::atomic<uint32_t> g_seed{1};

int NextRandom()
{
    uint32_t s = g_seed.load(std::memory_order_relaxed), n;
    do {
        n = s * 1103515245u + 12345u;
    } while (!g_seed.compare_exchange_weak(s, n, std::memory_order_relaxed));
    return int((n >> 16) & 0x7FFF);
}

void InitFilter(TBandFilter& f, int band)
{
    std::memset(&f, 0, sizeof f);
    f.nStepSize = 15400;
    f.nPowerThr = band < 16 ? 100 : 50;
    f.nTaps = kTaps;
    f.nSpacing = band < 16 ? 1 : 2;
}

inline int32_t PowTerm(int16_t re, int16_t im)
{
    return Sat32((int64_t(re) * re >> 1) + (int64_t(im) * im >> 1)) >> 8;
}

}  // namespace

// Q15(g x h) for a 32-bit g and a 16-bit h is formed exactly in 32-bit lanes:
// with g = gh 2^16 + gl (gl unsigned 16 bits), Q15(g h) = 2 gh h + ((gl h + 2^14) >> 15).
AEC_HOT void AecFilterStep(TBandFilter& f, const Cplx16& x, const Cplx16& d)
{
    const int o = f.nOldest;
    f.nFarPower += PowTerm(x.re, x.im) - PowTerm(f.histRe[o], f.histIm[o]);
    f.histRe[o] = f.histRe[o + kTaps] = x.re;
    f.histIm[o] = f.histIm[o + kTaps] = x.im;
    f.nOldest = (o + 1) % kTaps;
    f.near = d;
    const int16_t* hr = f.histRe + f.nOldest;
    const int16_t* hi = f.histIm + f.nOldest;
    // The rounded low parts add up within 32 bits (256 terms of 17 bits).
    // A pair of high-part products fits 32 bits: for the imaginary part it
    // lies within +-(2^31 - 2^15); for the real part within
    // [-2^31 + 2^16, 2^31], which fits once 2^16 is taken off (the 128
    // offsets are added back after the sum).
    int32_t loRe = 0, loIm = 0;
    int64_t hiRe = 0, hiIm = 0;
    for (int t = 0; t < kTaps; ++t) {
        const int32_t grh = f.coefRe[t] >> 16, grl = f.coefRe[t] & 0xFFFF;
        const int32_t gih = f.coefIm[t] >> 16, gil = f.coefIm[t] & 0xFFFF;
        const int32_t xr = hr[t], xi = hi[t];
        loRe += ((grl * xr + 16384) >> 15) + ((gil * xi + 16384) >> 15);
        loIm += ((grl * xi + 16384) >> 15) - ((gil * xr + 16384) >> 15);
        hiRe += int32_t(uint32_t(grh * xr) + uint32_t(gih * xi) - 65536u);
        hiIm += grh * xi - gih * xr;
    }
    hiRe += int64_t(65536) * kTaps;
    int64_t re = (int64_t(d.re) << 9) - (2 * hiRe + loRe);
    int64_t im = (int64_t(d.im) << 9) - (2 * hiIm + loIm);
    f.error = {int16_t(std::clamp<int64_t>(re >> 9, -32767, 32767)),
               int16_t(std::clamp<int64_t>(im >> 9, -32767, 32767))};
    f.nCurStep = f.nFarPower >= f.nPowerThr ? f.nStepSize : 0;
}

// Saturating 32-bit addition kept within +-(2^31 - 1), so that no tap ever
// holds -2^31; branch-free for the vectoriser.
inline int32_t SatAddCoef(int32_t g, int32_t d)
{
    const int32_t s = int32_t(uint32_t(g) + uint32_t(d));
    const int32_t sat = g < 0 ? -INT32_MAX : INT32_MAX;
    const int32_t r = ((g ^ s) & (d ^ s)) < 0 ? sat : s;
    return std::max(r, -INT32_MAX);
}

AEC_HOT void AecFilterUpdate(TBandFilter& f)
{
    if (f.nCurStep == 0 || f.nFarPower <= 0) return;
    const int64_t s = (int64_t(f.nCurStep) * 32768) / f.nFarPower;
    // |c|, |e| <= 4096: each step term fits 32 bits
    const int32_t c = int32_t(std::clamp<int64_t>(Q15(s, f.error.re), -4096, 4096));
    const int32_t e = int32_t(std::clamp<int64_t>(Q15(s, f.error.im), -4096, 4096));
    f.nLastStep = std::abs(c);
    const int16_t* hr = f.histRe + f.nOldest;
    const int16_t* hi = f.histIm + f.nOldest;
    int32_t* gr = f.coefRe;
    int32_t* gi = f.coefIm;
    if (f.nSpacing == 1) {
        for (int t = 0; t < kTaps; ++t) {
            gr[t] = SatAddCoef(gr[t], c * hr[t] + e * hi[t]);
            gi[t] = SatAddCoef(gi[t], c * hi[t] - e * hr[t]);
        }
    } else {
        // every second tap from the phase on; a masked full pass vectorises
        const int phase = f.nPhase;
        for (int t = 0; t < kTaps; ++t) {
            const bool bOn = (t & 1) == phase;
            const int32_t nr = SatAddCoef(gr[t], c * hr[t] + e * hi[t]);
            const int32_t ni = SatAddCoef(gi[t], c * hi[t] - e * hr[t]);
            gr[t] = bOn ? nr : gr[t];
            gi[t] = bOn ? ni : gi[t];
        }
    }
    f.nPhase = (f.nPhase + 1) % f.nSpacing;
}

namespace {

void Converge(TAecCore* core, int32_t nLevel)
{
    int k = 0, j = 0;
    for (int i = 0; i < 3; ++i) {
        const TBandFilter& f = core->detector[i];
        core->detPe[i] = Sat32(Q15(29491, core->detPe[i]) + Q15(3276, SatPow(f.error)));
        core->detPd[i] = Sat32(Q15(29491, core->detPd[i]) + Q15(3276, SatPow(f.near)));
        k += Q15(core->detPe[i], 49151) < core->detPd[i];
        j += f.nLastStep < 40;
    }
    if (core->nConvCount < 1000) {
        core->nNoClearEcho = 0;
        int n = core->nArmed ? core->nConvCount + 1 : core->nConvCount;
        n = std::min(n, 900);
        if (k == 3) {
            core->nArmed = 1;
            core->nConvCount = int16_t(n > 800 && j == 3 ? 2000 : n);
        } else {
            core->nConvCount = int16_t(n);
        }
    } else {
        core->nNoClearEcho = k >= 2 && nLevel > 600 ? 0 : 1;
    }
}

// A band's filter output counts as echo only while the filter takes at least
// 3 dB off the band and its estimate is no more than kEchoGainMax times as
// strong as the far end in that band. Otherwise the band holds the near end's
// own sound: the filter then predicts it from whatever far-end signal it has
// (misadjustment under double talk, or a near tone aliased onto a far tone at
// the sub-block rate), and taking that prediction out and suppressing by it
// mutes the talker. Such a band passes the microphone's own band signal.
constexpr int32_t kSlowKeep = 31744, kSlowTake = 1024;  // about 64 ms
constexpr int64_t kEchoGainMax = 8;

bool EchoInBand(const TAecCore* core, int b)
{
    // the far power is a sum of |x|^2 / 512 over 128 taps: 4 times it is the mean |x|^2
    const int64_t farMean = int64_t(core->band[b].nFarPower) * 4;
    return 2 * int64_t(core->slowErr[b]) < core->slowNear[b] && core->echoPow[b] <= kEchoGainMax * farMean;
}

void Suppress(TAecCore* core, int32_t nLevel)
{
    int64_t sx = 0, sd = 0;
    Cplx16 err[kBands];  // the band signal the suppression works on
    bool bEcho[kBands];
    for (int b = 0; b < kBands; ++b) {
        TBandFilter& f = core->band[b];
        const int64_t yr = int64_t(f.near.re) - f.error.re, yi = int64_t(f.near.im) - f.error.im;
        const int64_t p = yr * yr + yi * yi;
        if (p < core->echoPow[b])
            core->echoPow[b] = Sat32(Q15(30473, core->echoPow[b]) + Q15(2294, p));
        else
            core->echoPow[b] = Sat32(Q15(22936, core->echoPow[b]) + Q15(9831, p));
        core->slowNear[b] = Sat32(Q15(kSlowKeep, core->slowNear[b]) + Q15(kSlowTake, SatPow(f.near)));
        core->slowErr[b] = Sat32(Q15(kSlowKeep, core->slowErr[b]) + Q15(kSlowTake, SatPow(f.error)));
        bEcho[b] = EchoInBand(core, b);
        err[b] = bEcho[b] ? f.error : f.near;
        core->cross[b] = Sat32(Q15(22936, core->cross[b]) + Q15(9831, int64_t(err[b].re) * f.near.re));
        sx = std::clamp<int64_t>(sx + int64_t(err[b].re) * f.near.re + int64_t(err[b].im) * f.near.im, INT32_MIN,
                                 INT32_MAX);
        sd = std::clamp<int64_t>(sd + SatPow(f.near), INT32_MIN, INT32_MAX);
    }
    core->nSxs = Sat32(Q15(22936, core->nSxs) + Q15(9831, sx));
    core->nSds = Sat32(Q15(22936, core->nSds) + Q15(9831, sd));

    // Noise floor, single precision. It follows the echo-cancelled signal,
    // not the microphone: under a steady far end the microphone's floor is
    // the echo itself, and comfort noise at that level would put back the
    // echo just removed. A real background noise stays in the error signal
    // and keeps its comfort noise.
    const int32_t nWarm = core->nWarmup;
    for (int b = 0; b < kBands; ++b) {
        core->floorPow[b] = 0.9f * core->floorPow[b] + 0.1f * float(SatPow(err[b]));
        if (nWarm >= 200) {
            const float m = std::min(core->floorPow[b], core->noiseFloor[b]);
            core->noiseFloor[b] = (m + (core->noiseFloor[b] - m) * 0.3f) * 1.0003f;
            if (nWarm >= 400) core->noiseMag[b] = std::sqrt(core->noiseFloor[b]);
        }
    }
    if (core->nWarmup < 400) ++core->nWarmup;

    AecFarSilence(core, nLevel);

    int32_t g[kBands], h[kBands];
    for (int b = 0; b < kBands; ++b) {
        const int32_t cx = Abs32(core->cross[b]);
        int32_t den;
        if (core->nFarSilent < 1000)
            den = Sat32(int64_t(cx) + Sat32(int64_t(core->nJ) * core->echoPow[b]));
        else
            den = int32_t((int64_t(cx) + core->echoPow[b]) >> 1);
        g[b] = bEcho[b] ? AecGainFraction(cx, den) : 32767;
    }
    AecSmoothGains(g, h);
    for (int b = 0; b < kBands; ++b)  // echo in the neighbours does not lower the near end's own band
        if (!bEcho[b]) h[b] = 32767;
    int64_t level = 0;
    for (int b = 0; b < kBands; ++b) {
        TBandFilter& f = core->band[b];
        core->gainSmooth[b] = int32_t(Q15(29491, core->gainSmooth[b]) + Q15(3276, h[b]));
        f.output = {Sat16((int64_t(err[b].re) * core->gainSmooth[b] + 16384) >> 15),
                    Sat16((int64_t(err[b].im) * core->gainSmooth[b] + 16384) >> 15)};
        level = std::min<int64_t>(level + std::abs(int(f.output.re)) + std::abs(int(f.output.im)), INT32_MAX);
    }
    core->nJ = Q15(16384, core->nSds) < core->nSxs ? 4 : 16;

    bool bHalve = false;
    if (core->nFarSilent < 1000) {
        if (level < 100) {
            ++core->nQuiet;
            core->nLoud = 0;
        } else {
            ++core->nLoud;
        }
        if (core->nQuiet >= 1000) {
            core->nQuiet = 999;
            bHalve = true;
        }
        if (core->nLoud >= 10) core->nQuiet = core->nLoud = 0;
    }
    if (bHalve)
        for (int b = 0; b < kBands; ++b) {
            core->band[b].output.re >>= 1;
            core->band[b].output.im >>= 1;
        }

    // comfort noise, added with saturation
    const int r = NextRandom() & 31;
    for (int b = 0; b < kBands; ++b) {
        TBandFilter& f = core->band[b];
        const float gain = float(bHalve ? core->gainSmooth[b] / 2 : core->gainSmooth[b]);
        const float scale = core->noiseMag[b] * (1.0f - gain / 32767.0f);
        const int pi = (b + r) & 31;
        const float pr = g_phase[2 * pi].load(std::memory_order_relaxed);
        const float pim = g_phase[2 * pi + 1].load(std::memory_order_relaxed);
        const float nr = std::trunc(scale * pr), ni = std::trunc(scale * pim);
        f.output.re = Sat16(int64_t(f.output.re) + int64_t(std::clamp(nr, -65536.0f, 65536.0f)));
        f.output.im = Sat16(int64_t(f.output.im) + int64_t(std::clamp(ni, -65536.0f, 65536.0f)));
    }
}

}  // namespace

void AecFarSilence(TAecCore* core, int32_t nLevel)
{
    if (nLevel < 150) {
        core->nFarSilent = int16_t(std::min(core->nFarSilent + 1, 1001));
        core->nModerate = 0;
    } else if (nLevel >= 151 && nLevel <= 299) {
        if (++core->nModerate > 30) {
            core->nFarSilent = 0;
            core->nModerate = 31;
        }
    } else {
        core->nFarSilent = 0;
        core->nModerate = 0;
    }
}

int32_t AecGainFraction(int32_t nCross, int32_t nDen)
{
    if (nDen <= 0 || nCross <= 0) return 0;
    if (nCross >= nDen) return 32767;
    // the largest integer strictly below 32768 nCross / nDen
    return int32_t((int64_t(nCross) * 32768 - 1) / nDen);
}

void AecSmoothGains(const int32_t* g, int32_t* h)
{
    for (int b = 0; b < kBands; ++b) {
        int64_t s = 0;
        for (int i = std::max(0, b - 2); i <= std::min(kBands - 1, b + 2); ++i) s += g[i];
        h[b] = int32_t(Q15(6554, s));  // / 5 at the edges too
    }
}

AEC_HOT void AecAnalysis(int16_t* hist, const int16_t* in, Cplx16* bands64)
{
    const Tables& t = Tab();
    std::memmove(hist + kSub, hist, sizeof(int16_t) * (kWin - kSub));
    for (int i = 0; i < kSub; ++i) hist[i] = in[kSub - 1 - i];
    // Every Q15 product here is formed in 32 bits, exactly: with
    // v = vh 2^15 + vl (0 <= vl < 2^15), Q15(v h) = vh h + ((vl h + 2^14) >> 15).
    // The window's high parts stay below 2^10, its sums below 2^27.
    int32_t a[64];
    for (int n = 0; n < 64; ++n) {
        int32_t s = 0;
        for (int m = 0; m < 5; ++m) {
            const int32_t h = hist[n + 64 * m];
            s += t.winHi[n + 64 * m] * h + ((t.winLo[n + 64 * m] * h + 16384) >> 15);
        }
        a[n] = s;
    }
    int32_t xr[64], xi[64];
    for (int n = 0; n < 64; ++n) {
        const int32_t ah = a[n] >> 15, al = a[n] & 0x7FFF;
        xr[n] = ah * t.t1[n].re + ((al * t.t1[n].re + 16384) >> 15);
        xi[n] = ah * t.t1[n].im + ((al * t.t1[n].im + 16384) >> 15);
    }
    Cplx64 x[64];
    for (int n = 0; n < 64; ++n) x[t.rev[n]] = {xr[n], xi[n]};
    Fft64<+1>(x);
    for (int k = 0; k < 64; ++k) {
        const int64_t re = Q15(x[k].re, t.t2[k].re) - Q15(x[k].im, t.t2[k].im);
        const int64_t im = Q15(x[k].re, t.t2[k].im) + Q15(x[k].im, t.t2[k].re);
        bands64[k] = {Sat16((re + 16384) >> 15), Sat16((im + 16384) >> 15)};
    }
}

AEC_HOT void AecSynthesis(int16_t* buf, const Cplx16* bands32, int16_t* out)
{
    const Tables& t = Tab();
    // Y[b] = output_b 2^15 and Y[63 - b] = (-re, im) 2^15, times conj(T2):
    // Q15(v 2^15 x t) is v t exactly, so the product is formed in 32 bits.
    Cplx64 z[64];
    for (int b = 0; b < kBands; ++b) {
        const int32_t re = bands32[b].re, im = bands32[b].im;
        const Cplx16 ta = t.t2[b], tb = t.t2[63 - b];
        z[t.rev[b]] = {re * ta.re + im * ta.im, im * ta.re - re * ta.im};
        z[t.rev[63 - b]] = {-re * tb.re + im * tb.im, im * tb.re + re * tb.im};
    }
    Fft64<-1>(z);
    int64_t v[64];
    for (int n = 0; n < 64; ++n) v[n] = Q15(z[n].re, t.t1[n].re) + Q15(z[n].im, t.t1[n].im);  // Re(z conj(T1))
    std::memmove(buf + kSub, buf, sizeof(int16_t) * (kWin - kSub));
    std::memset(buf, 0, sizeof(int16_t) * kSub);
    int64_t av[64], sg[64];  // |y| and its sign mask
    for (int n = 0; n < 64; ++n) {
        av[n] = std::abs(v[n]);
        sg[n] = v[n] >> 63;
    }
    for (int m = 0; m < kWin; m += 64)
        for (int n = 0; n < 64; ++n) {
            const int64_t mag = std::min<int64_t>((av[n] * t.winAbs[m + n]) >> 40, 32767);
            buf[m + n] = Sat16(int64_t(buf[m + n]) + ((mag ^ sg[n]) - sg[n]));
        }
    for (int i = 0; i < kSub; ++i) out[i] = buf[kWin - 1 - i];
}

AEC_HOT int16_t AecDelayEstimate(const TAecCore* core)
{
    // Tap sums over the bands. Terms are never negative, so saturating every
    // addition equals clamping the total; a magnitude of 2^31 clamps to
    // 2^31 - 1 with the term. Each term and each partial sum stays below
    // 2^31, so two of them add within 32 unsigned bits.
    uint32_t e[kTaps] = {};
    for (int b = 0; b < kBands; ++b) {
        const int32_t* gr = core->band[b].coefRe;
        const int32_t* gi = core->band[b].coefIm;
        for (int t = 0; t < kTaps; ++t) {
            const uint32_t ar = gr[t] < 0 ? 0u - uint32_t(gr[t]) : uint32_t(gr[t]);
            const uint32_t ai = gi[t] < 0 ? 0u - uint32_t(gi[t]) : uint32_t(gi[t]);
            const uint32_t term = std::min<uint32_t>(std::min<uint32_t>(ar, INT32_MAX) + std::min<uint32_t>(ai, INT32_MAX),
                                                     INT32_MAX);
            e[t] = std::min<uint32_t>(e[t] + term, INT32_MAX);
        }
    }
    uint32_t best = 0;
    int index = kTaps - 1;
    for (int t = kTaps - 1; t >= 6; --t) {
        if (e[t] > best) {
            best = e[t];
            index = t;
        }
    }
    return int16_t((kTaps - 1 - index) >> 2);
}

void AecCoreInit(TAecCore* core)
{
    std::memset(core, 0, sizeof *core);
    for (int b = 0; b < kBands; ++b) {
        InitFilter(core->band[b], b);
        core->noiseFloor[b] = 100663296.0f;
    }
    for (int i = 0; i < 3; ++i) InitFilter(core->detector[i], 3 + i);
}

void AecDrawPhaseTable()
{
    for (int i = 0; i < 32; ++i) {
        const float phi = float(NextRandom() & 255) * 0.0246f;
        g_phase[2 * i].store(2.0f * std::cos(phi), std::memory_order_relaxed);
        g_phase[2 * i + 1].store(2.0f * std::sin(phi), std::memory_order_relaxed);
    }
}

void AecCoreRestartNoise(TAecCore* core)
{
    for (int b = 0; b < kBands; ++b) {
        core->noiseFloor[b] = 1.0e15f;
        core->floorPow[b] = 0;
        core->noiseMag[b] = 0;
    }
    core->nWarmup = 0;
}

void AecCoreResetConvergence(TAecCore* core) { core->nConvCount = 0; }

void AecCoreProcess(TAecCore* core, const int16_t* far, const int16_t* near, int16_t* out, int16_t* pEstimate,
                    int16_t* pRestart)
{
    Cplx16 X[64], D[64];
    AecAnalysis(core->farHist, far, X);
    AecAnalysis(core->nearHist, near, D);

    for (int i = 0; i < 3; ++i) {
        AecFilterStep(core->detector[i], X[3 + i], D[3 + i]);
        AecFilterUpdate(core->detector[i]);
    }
    int32_t nLevel = 0;
    for (int b = 0; b < kBands; ++b) {
        AecFilterStep(core->band[b], X[b], D[b]);
        nLevel = Sat32(int64_t(nLevel) + std::abs(int(X[b].re)) + std::abs(int(X[b].im)));
    }
    Converge(core, nLevel);
    Suppress(core, nLevel);
    for (int b = 0; b < kBands; ++b) AecFilterUpdate(core->band[b]);

    if (*pRestart == 1) core->nRestartLatch = 1;
    if (core->nRestartLatch) {
        if (core->nNoClearEcho == 0) ++core->nLatchCount;
        if (core->nLatchCount > 600) {
            core->nRestartLatch = 0;
            core->nLatchCount = 0;
            *pRestart = 0;
        }
    }
    if (*pRestart == 0 && core->nConvCount > 1000) {
        int l = 0, c = 0;
        int64_t s = 0;
        for (int b = 1; b <= 12; ++b) {
            const TBandFilter& f = core->band[b];
            core->estNear[b - 1] = Sat32(Q15(29491, core->estNear[b - 1]) + Q15(3276, SatPow(f.near)));
            core->estErr[b - 1] = Sat32(Q15(29491, core->estErr[b - 1]) + Q15(3276, SatPow(f.error)));
            l += Sat32(int64_t(core->estErr[b - 1]) + Q15(16384, core->estErr[b - 1])) < core->estNear[b - 1];
            c += f.nLastStep < 80;
            s = std::min<int64_t>(s + f.nLastStep, INT32_MAX);
        }
        if (nLevel > 500 && l >= 10 && c >= 9 && s < 2000) *pEstimate = AecDelayEstimate(core);
    }

    Cplx16 Y[kBands];
    for (int b = 0; b < kBands; ++b) Y[b] = core->band[b].output;
    AecSynthesis(core->synthBuf, Y, out);
}

}  // namespace aec
