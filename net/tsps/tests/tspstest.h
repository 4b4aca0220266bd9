#pragma once
// What the reader tests share: a frame sink that keeps copies, chunked
// feeding, ffprobe's packet list, a small program-stream writer for streams no
// tool on the rig writes (and for the edge cases), and a bit writer for
// hand-made headers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/media.h"
#include "testing/rigenv.h"
#include "tsps/tspsread.h"

namespace tspstest {

using Bytes = std::vector<u8>;

// A reader handle closed when it goes.
struct THandleCloser {
    void operator()(TTspsReadHandle* h) const { TspsReadClose(h); }
};
using ReadPtr = std::unique_ptr<TTspsReadHandle, THandleCloser>;

struct TGot {
    u8 type = 0;
    Bytes data;
    u32 ts = 0;
    u32 id = 0;
    u32 key = 0;
    u16 width = 0, height = 0;
    u8 mode = 0;
    u32 streamId = 0;
};

struct TSink {
    std::vector<TGot> frames;
    std::vector<std::array<u8, 3>> infos;

    static void OnFrame(FRAMEHDR* f, void* ctx) {
        TGot g;
        g.type = f->m_byMediaType;
        g.data.assign(f->m_pData, f->m_pData + f->m_dwDataSize);
        g.ts = f->m_dwTimeStamp;
        g.id = f->m_dwFrameID;
        g.key = f->m_bKeyFrame;
        g.width = f->m_wVideoWidth;
        g.height = f->m_wVideoHeight;
        g.mode = f->m_byAudioMode;
        g.streamId = f->m_dwExtra2;
        static_cast<TSink*>(ctx)->frames.push_back(std::move(g));
    }
    static void OnInfo(u8 v, u8 a1, u8 a2, void* ctx) { static_cast<TSink*>(ctx)->infos.push_back({v, a1, a2}); }

    std::vector<const TGot*> OfType(u8 t) const {
        std::vector<const TGot*> out;
        for (const auto& f : frames)
            if (f.type == t) out.push_back(&f);
        return out;
    }
};

// Feeds the bytes in chunks of 1..maxChunk bytes (a fixed seed: the same
// cuts on every run, many of them through start codes). The non-zero results.
inline std::vector<u16> FeedChunks(TSPSREADHANDLE h, const Bytes& d, u32 seed, u32 maxChunk = 3000) {
    std::mt19937 rng(seed);
    std::vector<u16> errs;
    size_t pos = 0;
    while (pos < d.size()) {
        // Short cuts often, so start codes and headers get split.
        const u32 n = (rng() % 4 == 0) ? 1 + rng() % 5 : 1 + rng() % maxChunk;
        const size_t len = std::min<size_t>(n, d.size() - pos);
        if (u16 e = TspsReadInputStream(h, d.data() + pos, static_cast<u32>(len), static_cast<u32>(pos)))
            errs.push_back(e);
        pos += len;
    }
    return errs;
}

struct TPkt {
    std::string type;
    long long pts = 0, dts = 0;
    u32 size = 0;
    bool key = false;
};

// ffprobe's packet list of a file.
inline std::vector<TPkt> Probe(const std::string& path) {
    const std::string out = rig::Run("ffprobe -v error -show_entries packet=codec_type,pts,dts,size,flags -of csv=p=0 '" +
                                     path + "'");
    std::vector<TPkt> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string item;
        while (std::getline(ls, item, ',')) f.push_back(item);
        if (f.size() < 5) continue;
        TPkt p;
        p.type = f[0];
        p.pts = f[1] == "N/A" ? 0 : std::stoll(f[1]);
        p.dts = f[2] == "N/A" ? 0 : std::stoll(f[2]);
        p.size = static_cast<u32>(std::stoul(f[3]));
        p.key = f[4].find('K') != std::string::npos;
        v.push_back(p);
    }
    return v;
}

inline std::vector<TPkt> OfType(const std::vector<TPkt>& v, const std::string& t) {
    std::vector<TPkt> out;
    for (const auto& p : v)
        if (p.type == t) out.push_back(p);
    return out;
}

// A test stream made once per build tree and shared by the test processes:
// make is a shell command (test-made) that writes the file named by $OUT. The
// file name carries a hash of the command, so a changed command makes it
// again; it is written under another name and renamed, so that processes
// making it side by side never see half a file. "" when the command fails.
inline std::string Cached(const std::string& name, const std::string& make) {
    const std::string dir = TSPS_MEDIA_DIR;
    rig::Shell("mkdir -p '" + dir + "'");
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(make));
    const std::string path = dir + "/" + hash + "-" + name;
    if (::access(path.c_str(), R_OK) == 0) return path;
    const std::string tmp = path + ".part" + std::to_string(::getpid());
    if (rig::Shell("OUT='" + tmp + "'; " + make + " && mv -f '" + tmp + "' '" + path + "'") != 0) {
        rig::Shell("rm -f '" + tmp + "'");
        return "";
    }
    return path;
}

// ffmpeg-made H.264 (with B-frames, so DTS differs from PTS) and AAC 44100 Hz
// stereo, one second, in an MP4.
inline std::string SourceMp4() {
    return Cached("in.mp4",
                  "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                  "sine=frequency=440:sample_rate=44100 -t 1 -c:v libx264 -threads 2 -preset veryfast -g 10 "
                  "-x264-params scenecut=0 -bf 2 -c:a aac -ac 2 -f mp4 \"$OUT\"");
}

// GStreamer's program or transport stream of SourceMp4: qtdemux hands the
// muxer the time stamps a bare elementary stream lacks.
inline std::string GstMux(const char* name, const char* muxer) {
    const std::string in = SourceMp4();
    if (in.empty()) return "";
    return Cached(name, "gst-launch-1.0 -q filesrc location='" + in +
                            "' ! qtdemux name=d d.video_0 ! queue ! h264parse ! mux. d.audio_0 ! queue ! aacparse ! "
                            "mux. " + muxer + " name=mux ! filesink location=\"$OUT\"");
}

// An ffmpeg remux of SourceMp4 with the given options.
inline std::string FfmpegFrom(const char* name, const std::string& options) {
    const std::string in = SourceMp4();
    if (in.empty()) return "";
    return Cached(name, "ffmpeg -nostdin -v error -y -i '" + in + "' " + options + " \"$OUT\"");
}

// Standard output of a shell command (test-made) as bytes.
inline Bytes RunBytes(const std::string& cmd) {
    const std::string s = rig::Run(cmd);
    return Bytes(s.begin(), s.end());
}

inline Bytes Join(const std::vector<const TGot*>& v) {
    Bytes out;
    for (const TGot* g : v) out.insert(out.end(), g->data.begin(), g->data.end());
    return out;
}

// ADTS frames of a file, each with its header.
inline std::vector<Bytes> AdtsFrames(const Bytes& d) {
    std::vector<Bytes> out;
    size_t i = 0;
    while (i + 7 <= d.size() && d[i] == 0xFF && (d[i + 1] & 0xF0) == 0xF0) {
        const size_t len = (size_t(d[i + 3] & 3) << 11) | (size_t(d[i + 4]) << 3) | (d[i + 5] >> 5);
        if (len < 7 || i + len > d.size()) break;
        out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += len;
    }
    return out;
}

// MSB-first bit writer with Exp-Golomb codes.
struct TBitWriter {
    Bytes bytes;
    int bit = 0;
    void Put(u32 v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (bit == 0) bytes.push_back(0);
            if ((v >> i) & 1) bytes.back() |= static_cast<u8>(0x80 >> bit);
            bit = (bit + 1) & 7;
        }
    }
    void Ue(u32 v) {
        const u64 x = u64{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        Put(0, len);
        Put(static_cast<u32>(x), len + 1);
    }
    void Trailing() {
        Put(1, 1);
        while (bit) Put(0, 1);
    }
};

// Inserts emulation-prevention bytes (00 00 0x with x <= 3 becomes 00 00 03 0x).
inline Bytes Escape(const Bytes& raw) {
    Bytes out;
    int zeros = 0;
    for (u8 b : raw) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// A small MPEG-2 program-stream writer.
struct TPsMaker {
    Bytes out;

    static void PutTs(Bytes& b, u8 prefix, u64 ts) {
        b.push_back(static_cast<u8>((prefix << 4) | (((ts >> 30) & 7) << 1) | 1));
        b.push_back(static_cast<u8>(ts >> 22));
        b.push_back(static_cast<u8>(((ts >> 15) & 0x7F) << 1 | 1));
        b.push_back(static_cast<u8>(ts >> 7));
        b.push_back(static_cast<u8>((ts & 0x7F) << 1 | 1));
    }
    void Pack(u64 scr = 0) {
        const u8 h[14] = {0, 0, 1, 0xBA,
                          static_cast<u8>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 3)),
                          static_cast<u8>(scr >> 20),
                          static_cast<u8>(((scr >> 12) & 0xF8) | 4 | ((scr >> 13) & 3)),
                          static_cast<u8>(scr >> 5),
                          static_cast<u8>(((scr & 0x1F) << 3) | 4),
                          1, 0x89, 0xC3, 0xF8, 0xF8};
        out.insert(out.end(), h, h + 14);
    }
    // Entries (stream type, stream id).
    void Map(const std::vector<std::pair<u8, u8>>& entries) {
        Bytes m = {0, 0, 1, 0xBC, 0, 0, 0x80, 0x01, 0, 0};
        const u16 esLen = static_cast<u16>(entries.size() * 4);
        m.push_back(static_cast<u8>(esLen >> 8));
        m.push_back(static_cast<u8>(esLen));
        for (auto [t, id] : entries) {
            m.push_back(t);
            m.push_back(id);
            m.push_back(0);
            m.push_back(0);
        }
        for (int i = 0; i < 4; ++i) m.push_back(0);  // CRC, not checked by readers of this kind
        const u16 len = static_cast<u16>(m.size() - 6);
        m[4] = static_cast<u8>(len >> 8);
        m[5] = static_cast<u8>(len);
        out.insert(out.end(), m.begin(), m.end());
    }
    // One PES; pts < 0: none; dts < 0: the PTS alone.
    void Pes(u8 id, const u8* p, size_t n, long long pts, long long dts = -1) {
        Bytes h = {0, 0, 1, id, 0, 0, 0x80, 0, 0};
        if (pts >= 0 && dts >= 0) {
            h[7] = 0xC0;
            PutTs(h, 3, static_cast<u64>(pts));
            PutTs(h, 1, static_cast<u64>(dts));
        } else if (pts >= 0) {
            h[7] = 0x80;
            PutTs(h, 2, static_cast<u64>(pts));
        }
        h[8] = static_cast<u8>(h.size() - 9);
        const size_t len = h.size() - 6 + n;
        h[4] = static_cast<u8>(len >> 8);
        h[5] = static_cast<u8>(len);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), p, p + n);
    }
    // A frame in PES packets of at most 60000 payload bytes; the first carries the time stamp.
    void Frame(u8 id, const Bytes& f, long long pts) {
        size_t pos = 0;
        bool first = true;
        do {
            const size_t n = std::min<size_t>(60000, f.size() - pos);
            Pes(id, f.data() + pos, n, first ? pts : -1);
            first = false;
            pos += n;
        } while (pos < f.size());
    }
    void End() { out.insert(out.end(), {0, 0, 1, 0xB9}); }
};

}  // namespace tspstest
