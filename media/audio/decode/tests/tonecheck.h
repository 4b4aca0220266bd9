#pragma once
// Helpers of the audio decoder and re-encoder tests: a sine to feed, the
// frequency and level of what comes out, compressed-frame records.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nexort/loopbuf.h"
#include "vxmedia/vxmediarec.h"

inline std::vector<std::int16_t> ToneFrames(double hz, unsigned rate, unsigned channels, size_t frames,
                                            double amp = 10000) {
    std::vector<std::int16_t> v(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v[i * channels + c] =
                static_cast<std::int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
    return v;
}

// One channel of interleaved PCM, from sample frame `from` on.
inline std::vector<double> Channel(const std::vector<std::int16_t>& pcm, unsigned channels, unsigned c,
                                   size_t from) {
    std::vector<double> v;
    for (size_t i = from * channels + c; i < pcm.size(); i += channels) v.push_back(pcm[i]);
    return v;
}

// Frequency from the rising zero crossings, interpolated between samples.
inline double ToneHz(const std::vector<double>& x, unsigned rate) {
    double first = -1, last = -1;
    int n = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = static_cast<double>(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
            if (first < 0) first = t;
            else ++n;
            last = t;
        }
    }
    return n > 0 ? n * rate / (last - first) : 0;
}

inline double RmsOf(const std::vector<double>& x) {
    double s = 0;
    for (double v : x) s += v * v;
    return x.empty() ? 0 : std::sqrt(s / static_cast<double>(x.size()));
}

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ADTS file -> its access units without their headers.
inline std::vector<std::vector<std::uint8_t>> AdtsUnits(const std::vector<std::uint8_t>& file) {
    std::vector<std::vector<std::uint8_t>> units;
    size_t at = 0;
    while (at + 7 <= file.size() && file[at] == 0xFF && (file[at + 1] & 0xF0) == 0xF0) {
        const size_t len = ((file[at + 3] & 3u) << 11) | (file[at + 4] << 3) | (file[at + 5] >> 5);
        const size_t head = (file[at + 1] & 1) ? 7 : 9;
        if (len < head || at + len > file.size()) break;
        units.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at + head),
                           file.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    }
    return units;
}

// Collects the frames of an encoder port.
struct FrameSink {
    std::vector<std::vector<u8>> frames;
    static void CallBack(int, const __tVXFrameInfo* f, void* user) {
        static_cast<FrameSink*>(user)->frames.emplace_back(f->m_pData, f->m_pData + f->m_dwLength);
    }
};

// A compressed audio frame: 16 bits, time stamp id x 10, raw time stamp
// 2^32 + id.
inline tagRawData Compressed(const u8* data, u32 len, u32 type, u32 rate, u16 channels = 1, u32 id = 0) {
    tagRawData r{};
    r.m_pbyData = const_cast<u8*>(data);
    r.m_dwMediaType = type;
    r.m_dwDataLen = len;
    r.m_dwFrameId = id;
    r.m_dwTimeStamp = id * 10;
    r.m_qwRawTimeStamp = (u64{1} << 32) + id;
    r.audio.m_wChannels = channels;
    r.audio.m_wSampleRate = static_cast<u16>(rate);
    r.audio.m_wBitsPerSample = 16;
    return r;
}
