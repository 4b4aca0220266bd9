// Post stages of the echo canceller: the legacy AGC's digital compressor with
// a fixed gain table, and the nine-section output equaliser.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "aec_pack.h"

namespace {

// Q16 gain by leading zeros of the envelope (entry 0 is the loudest):
// -15 dB for the loudest input, +6 dB from entry 9 on.
constexpr int32_t kAecGainTable[32] = {11480,  16475,  22960,  32950,  45916,  65888,  91820,  121836,
                                       129148, 130572, 130764, 130784, 130796, 130796, 130784, 130796,
                                       130796, 130784, 130796, 130796, 130784, 130796, 130796, 130784,
                                       130796, 130796, 130784, 130796, 130796, 130784, 130796, 130796};

// nCentre and nBandwidth pairs, copied into the sections by AecFilterInit.
struct TSectionDef {
    int32_t nCentre, nBandwidth;
};
constexpr TSectionDef kSections[9] = {
    {-16775932, 16639427}, {-16772081, 16502760}, {-16757007, 16236974}, {-16696429, 15713577},
    {-16454846, 14713223}, {-15500126, 12873610}, {-11863283, 9686330},  {0, 4495441},
    {15500126, 5695097},
};

// 4096 x 10^(k / 20), k = -18..18
int32_t GainQ12(int k)
{
    // Built once on the first call. Index k + 18 holds the gain, and k is clamped to ±18, so k = 6
    // gives lround(4096 * 1.99526) = 8173.
    static const auto s_table = [] {
        std::array<int32_t, 37> t{};
        for (int i = 0; i < 37; ++i) t[i] = int32_t(std::lround(4096.0 * std::pow(10.0, (i - 18) / 20.0)));
        return t;
    }();
    return s_table[std::clamp(k, -18, 18) + 18];
}

}  // namespace

void AecGainInit(DigitalAgc* agc)
{
    // After the fixed digital mode is set, the library's gain table is replaced by kAecGainTable.
    WebRtcAgc_InitDigital(agc, kAgcModeFixedDigital);
    std::memcpy(agc->gainTable, kAecGainTable, sizeof kAecGainTable);
}

int AecGainProcess(DigitalAgc* agc, int16_t* block)
{
    // The AGC's own return value is ignored, so only null arguments yield -1.
    if (!agc || !block) return -1;
    const int16_t* in[1] = {block};
    int16_t* out[1] = {block};
    WebRtcAgc_ProcessDigital(agc, in, 1, out, 16000, 0);
    return 0;
}

void AecFilterInit(TOutSection* s)
{
    for (int i = 0; i < 9; ++i) {
        s[i] = TOutSection{};
        s[i].nCentre = kSections[i].nCentre;
        s[i].nBandwidth = kSections[i].nBandwidth;
    }
}

void AecFilterProcess(TOutSection* s, int16_t* block)
{
    int64_t buf[kAecBlock];
    // Samples are shifted up by 11 bits for the Q24 products and shifted back, saturated, at the
    // end.
    for (int n = 0; n < kAecBlock; ++n) buf[n] = int64_t(block[n]) << 11;
    for (int i = 0; i < 9; ++i) {
        TOutSection& sec = s[i];
        const int64_t g = GainQ12(sec.nGainIndex);
        // Coefficients are recomputed only when the index has changed. After init both fields are
        // 0, so k stays zero and the 0 dB skip below bypasses the section.
        if (sec.nGainIndex != sec.nLastIndex) {
            const int64_t b = sec.nCentre, c = sec.nBandwidth;
            // At g = 4096 we get d = (1 - c)/2, so k0 = 1 and k2 = c. The numerator then equals
            // the denominator (k1 = k3, k4 = c), which is unity gain and why 0 dB can be skipped.
            const int64_t h = (c + (int64_t(1) << 24)) / 2;
            const int64_t d = (((int64_t(1) << 24) - c) * g) >> 13;
            sec.k[0] = h + d;
            sec.k[2] = h - d;
            sec.k[1] = sec.k[3] = (b * (c + (int64_t(1) << 24))) >> 24;
            sec.k[4] = c;
            sec.nLastIndex = sec.nGainIndex;
        }
        if (g == 4096) continue;  // 0 dB: the section passes its input
        for (int n = 0; n < kAecBlock; ++n) {
            const int64_t x = buf[n];
            // Direct form I: each product is shifted by 24 on its own, and the stored states are
            // saturated to int32.
            const int64_t y = ((sec.k[0] * x) >> 24) + ((sec.k[1] * sec.x1) >> 24) + ((sec.k[2] * sec.x2) >> 24) -
                              ((sec.k[3] * sec.y1) >> 24) - ((sec.k[4] * sec.y2) >> 24);
            sec.x2 = sec.x1;
            sec.x1 = int32_t(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
            sec.y2 = sec.y1;
            sec.y1 = int32_t(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX));
            buf[n] = sec.y1;
        }
    }
    for (int n = 0; n < kAecBlock; ++n) block[n] = int16_t(std::clamp<int64_t>(buf[n] >> 11, -32768, 32767));
}
