// Small signal helpers of the capture tests and benchmark.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace actest {

// Interleaved 16-bit sine, the same on every channel.
inline std::vector<int16_t> Sine(double hz, int rate, int channels, size_t frames, double amp, size_t phase = 0) {
    std::vector<int16_t> v(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        const auto s = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * double(i + phase) / rate)));
        for (int c = 0; c < channels; ++c) v[i * channels + c] = s;
    }
    return v;
}

// Power of one frequency in a mono block (Goertzel), relative to the block's
// total power: near 1 for a pure tone of that frequency.
inline double ToneShare(const int16_t* p, size_t n, double hz, int rate, int stride = 1) {
    const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, total = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = p[i * stride];
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += x * x;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return total > 0 ? 2 * power / (double(n) * total) : 0;
}

inline double RmsDb(const int16_t* p, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += double(p[i]) * p[i];
    return 10 * std::log10(s / double(n ? n : 1) / (32768.0 * 32768.0) + 1e-20);
}

// Second-order filter (RBJ cookbook), run in place.
struct Biquad {
    double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    static Biquad Make(bool highPass, double hz, int rate) {
        const double w = 2 * M_PI * hz / rate, al = std::sin(w) / (2 * 0.7071), c = std::cos(w), a0 = 1 + al;
        const double k = highPass ? (1 + c) / 2 : (1 - c) / 2;
        return {k / a0, (highPass ? -(1 + c) : (1 - c)) / a0, k / a0, -2 * c / a0, (1 - al) / a0};
    }
    double Run(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        return y;
    }
};

// Power (dB relative to full scale) of what lies below lowHz and above
// highHz, two cascaded second-order sections each side: a tone between
// them is left out.
inline double OutsideBandDb(const int16_t* p, size_t n, double lowHz, double highHz, int rate) {
    Biquad lp[2] = {Biquad::Make(false, lowHz, rate), Biquad::Make(false, lowHz, rate)};
    Biquad hp[2] = {Biquad::Make(true, highHz, rate), Biquad::Make(true, highHz, rate)};
    double s = 0;
    for (size_t i = 0; i < n; ++i) {
        const double l = lp[1].Run(lp[0].Run(p[i])), h = hp[1].Run(hp[0].Run(p[i]));
        s += l * l + h * h;
    }
    return 10 * std::log10(s / double(n ? n : 1) / (32768.0 * 32768.0) + 1e-20);
}

}  // namespace actest
