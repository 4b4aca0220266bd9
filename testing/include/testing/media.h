#pragma once
// Test media made with ffmpeg: H.264 in Annex B form (SPS and PPS on every key
// frame, an access unit delimiter in front of each frame, no SEI) and AAC-LC,
// cut into the frames an encoder would hand to the stream output.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/rigenv.h"

namespace rig {

struct TMediaFrame {
    bool video = false;
    bool key = false;
    std::uint32_t ptsMs = 0;     // presentation time from the stream start
    std::vector<std::uint8_t> data;  // video: Annex B; audio: raw AAC (no ADTS)
};

struct TMediaParams {
    int width = 320, height = 240, fps = 30;
    double seconds = 3;
    int sampleRate = 48000, channels = 2;
    int gop = 30;
};

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Makes dir/in.h264, dir/in.aac and dir/in.flv (both in one container, for a
// peer publisher). False when ffmpeg fails.
inline bool MakeMedia(const std::string& dir, const TMediaParams& s) {
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -t " + std::to_string(s.seconds) + " -f lavfi -i testsrc2=size=" + size +
        ":rate=" + std::to_string(s.fps) + " -t " + std::to_string(s.seconds) +
        " -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(s.sampleRate) +
        " -map 0:v -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -g " + std::to_string(s.gop) +
        " -x264-params repeat-headers=1:aud=1 -bsf:v filter_units=remove_types=6 -f h264 " + dir + "/in.h264" +
        " -map 1:a -c:a aac -ac " + std::to_string(s.channels) + " -b:a 128k -f adts " + dir + "/in.aac" +
        " && ffmpeg -nostdin -v error -y -framerate " + std::to_string(s.fps) + " -f h264 -i " + dir +
        "/in.h264 -i " + dir + "/in.aac -c copy -f flv " + dir + "/in.flv";
    int st = 0;
    Run(cmd, &st);
    return st == 0;
}

// Splits Annex B at the access unit delimiters (one per frame).
inline std::vector<TMediaFrame> LoadH264(const std::string& path, int fps) {
    const auto d = ReadFile(path);
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < d.size(); ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1 && (d[i + 4] & 0x1F) == 9)
            starts.push_back(i);
    }
    std::vector<TMediaFrame> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        TMediaFrame f;
        f.video = true;
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : d.size();
        f.data.assign(d.begin() + starts[k], d.begin() + end);
        for (size_t i = 0; i + 3 < f.data.size(); ++i)
            if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 1 && (f.data[i + 3] & 0x1F) == 5) f.key = true;
        f.ptsMs = static_cast<std::uint32_t>(k * 1000 / fps);
        out.push_back(std::move(f));
    }
    return out;
}

// Splits Annex B H.264 (or H.265 with h265) at its access unit delimiters
// that stand behind a four-byte start code; each unit begins with its start code.
inline std::vector<std::vector<std::uint8_t>> SplitAccessUnits(const std::vector<std::uint8_t>& d, bool h265) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < d.size(); ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 0 || d[i + 3] != 1) continue;
        const std::uint8_t h = d[i + 4];
        if (h265 ? ((h >> 1) & 0x3F) == 35 : (h & 0x1F) == 9) starts.push_back(i);
    }
    std::vector<std::vector<std::uint8_t>> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : d.size();
        out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                         d.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

// Raw AAC frames of an ADTS file.
inline std::vector<TMediaFrame> LoadAac(const std::string& path, int sampleRate) {
    const auto d = ReadFile(path);
    std::vector<TMediaFrame> out;
    size_t i = 0;
    while (i + 7 <= d.size() && d[i] == 0xFF && (d[i + 1] & 0xF0) == 0xF0) {
        const size_t hdr = (d[i + 1] & 1) ? 7 : 9;
        const size_t len = (size_t(d[i + 3] & 3) << 11) | (size_t(d[i + 4]) << 3) | (d[i + 5] >> 5);
        if (len < hdr || i + len > d.size()) break;
        TMediaFrame f;
        f.data.assign(d.begin() + i + hdr, d.begin() + i + len);
        f.ptsMs = static_cast<std::uint32_t>(out.size() * 1024ull * 1000 / sampleRate);
        out.push_back(std::move(f));
        i += len;
    }
    return out;
}

// Video and audio in presentation order (video first on a tie).
inline std::vector<TMediaFrame> Interleave(std::vector<TMediaFrame> v, std::vector<TMediaFrame> a) {
    std::vector<TMediaFrame> out;
    out.reserve(v.size() + a.size());
    size_t i = 0, j = 0;
    while (i < v.size() || j < a.size()) {
        if (j >= a.size() || (i < v.size() && v[i].ptsMs <= a[j].ptsMs)) out.push_back(std::move(v[i++]));
        else out.push_back(std::move(a[j++]));
    }
    return out;
}

}  // namespace rig
