// Test signals: espeak-ng speech at 16 kHz, tones, noise, and level figures.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/rigenv.h"

namespace dsptest {

// Speech made by espeak-ng, resampled by sox to 16-bit mono at the given rate.
inline std::vector<int16_t> Speech(int nRate = 16000)
{
    // espeak-ng writes WAV to stdout; sox reads it from stdin with dither off (-D), resamples to
    // nRate and writes headerless signed 16-bit mono.
    std::string cmd =
        "espeak-ng -v en -s 150 --stdout \"The quick brown fox jumps over the lazy dog. "
        "Every morning the streaming system starts before anyone arrives, and the sound goes out clean.\" "
        "| sox -q -D -t wav - -r " +
        std::to_string(nRate) + " -b 16 -c 1 -e signed -t raw -";
    const std::string raw = rig::Run(cmd);
    // The bytes are taken as native-endian int16, and an odd trailing byte is dropped by the
    // division.
    std::vector<int16_t> v(raw.size() / sizeof(int16_t));
    std::memcpy(v.data(), raw.data(), v.size() * sizeof(int16_t));
    return v;
}

inline double RmsDb(const int16_t* p, size_t n)
{
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += double(p[i]) * p[i];
    // Power is relative to full scale 32768². max(n,1) avoids division by zero on an empty range,
    // and 1e-20 keeps silence finite at -200 dB; a constant 16384 gives 10*log10(0.25) ≈ -6.02 dB.
    return 10 * std::log10(s / std::max<size_t>(n, 1) / (32768.0 * 32768.0) + 1e-20);
}
inline double RmsDb(const std::vector<int16_t>& v, size_t from = 0, size_t to = SIZE_MAX)
{
    // Only `to` is clipped to the size; from must not exceed it.
    to = std::min(to, v.size());
    return RmsDb(v.data() + from, to - from);
}

inline int PeakAbs(const std::vector<int16_t>& v, size_t from = 0)
{
    int m = 0;
    // Converting to int before abs lets -32768 count as 32768.
    for (size_t i = from; i < v.size(); ++i) m = std::max(m, std::abs(int(v[i])));
    return m;
}

// Scales so that the whole signal has the given RMS level in dBFS.
inline std::vector<int16_t> ScaledTo(const std::vector<int16_t>& v, double dbfs)
{
    // Gain example: a -20 dB signal scaled to -26 gives 10^(-0.3) ≈ 0.501. Rounding and clamping
    // mean clipped peaks can leave the result slightly below the target.
    double g = std::pow(10.0, (dbfs - RmsDb(v)) / 20);
    std::vector<int16_t> o(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        o[i] = static_cast<int16_t>(std::clamp(std::lround(v[i] * g), -32768L, 32767L));
    return o;
}

inline std::vector<int16_t> Sine(double hz, double rate, size_t n, double amp)
{
    std::vector<int16_t> v(n);
    // The phase is computed from the index, so no error builds up over long signals.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * i / rate)));
    return v;
}

inline std::vector<int16_t> Noise(size_t n, double amp, unsigned seed = 1)
{
    // The fixed seed gives the same noise each run; amp is the standard deviation, and samples are
    // clamped to int16.
    std::mt19937 g(seed);
    std::normal_distribution<double> d(0, amp);
    std::vector<int16_t> v(n);
    for (auto& s : v) s = static_cast<int16_t>(std::clamp(std::lround(d(g)), -32768L, 32767L));
    return v;
}

inline std::vector<int16_t> Repeat(const std::vector<int16_t>& v, int times)
{
    std::vector<int16_t> o;
    for (int i = 0; i < times; ++i) o.insert(o.end(), v.begin(), v.end());
    return o;
}

}  // namespace dsptest
