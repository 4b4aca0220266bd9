#pragma once
// Clips made by ffmpeg for the decoder's tests and benchmark: cut into
// access units by ffprobe's packet sizes, with ffmpeg's own decode as the
// reference (one MD5 per picture).
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include "testing/media.h"
#include "vxdecode/vxdecrec.h"
#include "testing/rigenv.h"

namespace vdclip {

struct Packet {
    std::vector<unsigned char> bytes;
    bool key = false;
};

// Encodes frames of the test source at w x h and rate into path with the
// given ffmpeg output arguments (codec, pixel format, raw format).
inline bool Make(const std::string& path, int w, int h, int rate, int frames, const std::string& args) {
    int st = -1;
    rig::Run("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                 ":rate=" + std::to_string(rate) + " -frames:v " + std::to_string(frames) + " " + args + " '" + path +
                 "' 2>&1",
             &st);
    return st == 0;
}

// The access units of a raw stream, in file order, from ffprobe's packets:
// their sizes follow each other from the start of the file.
inline std::vector<Packet> Cut(const std::string& path) {
    const std::string out =
        rig::Run("ffprobe -v error -show_packets -show_entries packet=size,flags -of csv=p=0 '" + path + "'");
    const std::vector<std::uint8_t> file = rig::ReadFile(path);
    std::vector<Packet> v;
    size_t at = 0, pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        const std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const size_t size = std::stoul(line.substr(0, comma));
        if (at + size > file.size()) return {};
        Packet p;
        p.bytes.assign(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + size));
        p.key = line.find('K', comma) != std::string::npos;
        at += size;
        v.push_back(std::move(p));
    }
    return at == file.size() ? v : std::vector<Packet>{};
}

// ffmpeg's pictures of the clip as MD5 digests, in output order; with
// lumaOnly, of their luma planes as decoded.
inline std::vector<std::string> FrameMd5(const std::string& path, const char* pixFmt, bool lumaOnly = false) {
    const std::string out = rig::Run("ffmpeg -v error -nostdin -i '" + path + "' -fps_mode passthrough " +
                                     (lumaOnly ? std::string("-vf extractplanes=y") : "-pix_fmt " + std::string(pixFmt)) +
                                     " -f framemd5 -");
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        const std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t last = line.rfind(' ');
        if (last != std::string::npos) v.push_back(line.substr(last + 1));
    }
    return v;
}

// The compressed-frame record of access unit i (frame id i + 1) of a clip at
// the given rate, on SSRC 7.
inline tagRawData Record(const Packet& p, size_t i, u32 media, u16 w, u16 h, u8 rate) {
    tagRawData f{};
    f.m_pbyData = const_cast<u8*>(p.bytes.data());
    f.m_dwDataLen = static_cast<u32>(p.bytes.size());
    f.m_dwMediaType = media;
    f.m_dwFrameId = static_cast<u32>(i + 1);
    f.m_dwTimeStamp = static_cast<u32>(i * 1000 / rate);
    f.m_qwRawTimeStamp = i * 1000 / rate;
    f.m_dwSSRC = 7;
    VDKind(f) = p.key ? 0 : 1;
    VDFrameRate(f) = rate;
    f.video.m_wWidth = w;
    f.video.m_wHeight = h;
    return f;
}

inline std::string Md5(const unsigned char* p, size_t n) {
    unsigned char d[16];
    av_md5_sum(d, p, n);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : d) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

}  // namespace vdclip
