// The transport-stream reader on streams that ffmpeg and GStreamer write, fed
// 188 bytes per call, against ffprobe's and ffmpeg's view of them; its table
// checks and bad sections.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "tspstest.h"

namespace {

using namespace tspstest;

ReadPtr OpenTs(TSink& sink) {
    ReadPtr h(TspsReadOpenTs(&sink, &TSink::OnFrame));
    if (h) TspsReadSetStreamInfoCallBack(h.get(), &TSink::OnInfo, &sink);
    return h;
}

u16 PidOf(const u8* p) { return static_cast<u16>(((p[1] & 0x1F) << 8) | p[2]); }

// A packet of one PID with the unit-start bit and the payload given, the
// rest filled by an adaptation field.
Bytes Packet(u16 pid, bool unitStart, const Bytes& payload) {
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<u8>((unitStart ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<u8>(pid);
    const size_t room = 184 - payload.size();
    if (room == 0) {
        p[3] = 0x10;
    } else {
        p[3] = 0x30;
        p[4] = static_cast<u8>(room - 1);
        if (room > 1) p[5] = 0;
    }
    std::copy(payload.begin(), payload.end(), p.begin() + 4 + static_cast<std::ptrdiff_t>(room));
    return p;
}

const Bytes kNull = Packet(0x1FFF, false, {});

// Feeds the packets one call each; per call the PID of the packet the call
// completed (the reader works one packet behind) and the result.
struct TFed {
    std::vector<std::pair<u16, u16>> results;  // (pid, result) of each packet parsed
};
TFed Feed(TSPSREADHANDLE h, const Bytes& ts) {
    TFed out;
    EXPECT_EQ(ts.size() % 188, 0u);
    const u8* prev = nullptr;
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const u16 r = TspsReadInputStream(h, ts.data() + i, 188, 0);
        if (prev) out.results.push_back({PidOf(prev), r});
        prev = ts.data() + i;
    }
    return out;
}

// The PIDs of the PMT's streams, from ffprobe.
std::map<std::string, u16> StreamPids(const std::string& path) {
    const std::string out = rig::Run("ffprobe -v error -show_entries stream=codec_type,id -of csv=p=0 " + path);
    std::map<std::string, u16> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const auto c = line.find(',');
        if (c != std::string::npos && !m.count(line.substr(0, c)))
            m[line.substr(0, c)] = static_cast<u16>(std::stoul(line.substr(c + 1), nullptr, 16));
    }
    return m;
}

TEST(TsReadStreams, FfmpegAndGstreamerStreamsReadAsFfmpegSeesThem) {
    for (const char* name : {"ff.ts", "gst.ts"}) {
        SCOPED_TRACE(name);
        const std::string path =
            std::string(name) == "ff.ts" ? FfmpegFrom("ff.ts", "-c copy -f mpegts") : GstMux("gst.ts", "mpegtsmux");
        ASSERT_FALSE(path.empty());
        const Bytes ts = rig::ReadFile(path);
        const auto pids = StreamPids(path);
        ASSERT_EQ(pids.size(), 2u);
        TSink sink;
        ReadPtr h = OpenTs(sink);
        // The first call only finds the sync.
        ASSERT_EQ(TspsReadInputStream(h.get(), ts.data(), 188, 0), 0);
        EXPECT_TRUE(sink.frames.empty());
        const TFed fed = Feed(h.get(), Bytes(ts.begin() + 188, ts.end()));
        for (const auto& [pid, r] : fed.results)
            if (r) {
                // Only tables of no interest to the reader (the SDT) are refused.
                EXPECT_EQ(r, TSPS_ERR_TS_PID) << "pid " << pid;
                EXPECT_NE(pid, pids.at("video"));
                EXPECT_NE(pid, pids.at("audio"));
            }
        ASSERT_EQ(sink.infos.size(), 1u);
        EXPECT_EQ(sink.infos[0], (std::array<u8, 3>{106, 102, 255}));

        const auto pkts = Probe(path);
        const auto vp = OfType(pkts, "video");
        auto vf = sink.OfType(106);
        // ffmpeg writes video PES without a length: the last picture waits for
        // the next unit start. GStreamer writes their lengths.
        bool unbounded = false;
        for (size_t i = 0; i + 188 <= ts.size(); i += 188)
            if (PidOf(&ts[i]) == pids.at("video") && (ts[i + 1] & 0x40)) {
                const size_t at = i + ((ts[i + 3] & 0x20) ? 5 + ts[i + 4] : 4);
                unbounded = ts[at + 4] == 0 && ts[at + 5] == 0;
                break;
            }
        EXPECT_EQ(unbounded, std::string(name) == "ff.ts");
        ASSERT_EQ(vf.size() + (unbounded ? 1 : 0), vp.size());
        TspsReadInputStream(h.get(), kNull.data(), 188, 0);  // the held packet
        const Bytes start = Packet(pids.at("video"), true, {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0});
        TspsReadInputStream(h.get(), start.data(), 188, 0);
        TspsReadInputStream(h.get(), kNull.data(), 188, 0);
        vf = sink.OfType(106);
        ASSERT_EQ(vf.size(), vp.size());
        for (size_t i = 0; i < vf.size(); ++i) {
            SCOPED_TRACE("video PES " + std::to_string(i));
            EXPECT_EQ(vf[i]->data.size(), vp[i].size);
            EXPECT_EQ(vf[i]->ts, static_cast<u32>(vp[i].pts));
        }
        EXPECT_EQ(Join(vf), RunBytes("ffmpeg -nostdin -v error -i " + path + " -map 0:v -c copy -f h264 -"));
        const auto af = sink.OfType(102);
        const auto ap = OfType(pkts, "audio");
        ASSERT_FALSE(af.empty());
        EXPECT_EQ(af.front()->ts, static_cast<u32>(ap.front().pts));
        EXPECT_EQ(Join(af), RunBytes("ffmpeg -nostdin -v error -i " + path + " -map 0:a -c copy -f adts -"));
    }
}

TEST(TsReadStreams, TwoProgramsAreRefusedOnEveryPatAndPayloadPacket) {
    const std::string path =
        FfmpegFrom("two.ts", "-map 0:v -map 0:a -c copy -program title=a:st=0 -program title=b:st=1 -f mpegts");
    ASSERT_FALSE(path.empty());
    const Bytes ts = rig::ReadFile(path);
    const auto pids = StreamPids(path);
    TSink sink;
    ReadPtr h = OpenTs(sink);
    const TFed fed = Feed(h.get(), ts);
    int pats = 0, payloads = 0;
    for (const auto& [pid, r] : fed.results) {
        if (pid == 0) {
            ++pats;
            EXPECT_EQ(r, TSPS_ERR_TS_PROGRAMS);
        } else if (pid == pids.at("video") || pid == pids.at("audio")) {
            ++payloads;
            EXPECT_EQ(r, TSPS_ERR_TS_PROGRAMS);
        }
    }
    EXPECT_GT(pats, 1);
    EXPECT_GT(payloads, 100);
    EXPECT_TRUE(sink.frames.empty());
    // Every PAT calls the stream information with none, none, none.
    int nones = 0;
    for (const auto& i : sink.infos) nones += i == std::array<u8, 3>{255, 255, 255};
    EXPECT_EQ(nones, pats);
}

TEST(TsReadStreams, AThirdStreamIsNeverLookedUp) {
    const std::string path = FfmpegFrom("three.ts", "-map 0:v -map 0:a -map 0:a -c copy -f mpegts");
    ASSERT_FALSE(path.empty());
    const Bytes ts = rig::ReadFile(path);
    // The second audio stream's PID.
    const std::string ids = rig::Run("ffprobe -v error -show_entries stream=id -of csv=p=0 " + path);
    const u16 third = static_cast<u16>(std::stoul(ids.substr(ids.rfind("0x")), nullptr, 16));
    TSink sink;
    ReadPtr h = OpenTs(sink);
    const TFed fed = Feed(h.get(), ts);
    int thirds = 0;
    for (const auto& [pid, r] : fed.results)
        if (pid == third) {
            ++thirds;
            EXPECT_EQ(r, TSPS_ERR_TS_PID);
        }
    EXPECT_GT(thirds, 10);
    EXPECT_FALSE(sink.OfType(106).empty());
    EXPECT_FALSE(sink.OfType(102).empty());
}

// Sections whose declared length runs past the packet, and a PES start with
// fewer than 6 payload bytes: refused or read only as far as the packet goes.
TEST(TsReadBad, SectionsAndPesStartsShorterThanDeclared) {
    TSink sink;
    ReadPtr h = OpenTs(sink);
    // PAT: one program (PMT PID 0x100), section_length 0x3FF; the rest of the packet 0xFF.
    Bytes pat = Packet(0, true, {});
    const u8 patHead[] = {0x00, 0x00, 0xB3, 0xFF, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};
    pat[3] = 0x10;
    std::copy(patHead, patHead + sizeof patHead, pat.begin() + 4);
    std::fill(pat.begin() + 4 + sizeof patHead, pat.end(), 0x00);
    // PMT: PCR 0x101, video 0x101 (0x1B), audio 0x102 (0x0F), section_length 0x3FF.
    Bytes pmt = Packet(0x100, true, {});
    const u8 pmtHead[] = {0x00, 0x02, 0xB3, 0xFF, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00,
                          0x1B, 0xE1, 0x01, 0xF0, 0x00, 0x0F, 0xE1, 0x02, 0xF0, 0x00};
    pmt[3] = 0x10;
    std::copy(pmtHead, pmtHead + sizeof pmtHead, pmt.begin() + 4);
    std::fill(pmt.begin() + 4 + sizeof pmtHead, pmt.end(), 0xFF);
    // A PES start of 3 payload bytes, then a whole PES with its length.
    const Bytes tiny = Packet(0x101, true, {0, 0, 1});
    const Bytes pes = Packet(0x102, true, {0, 0, 1, 0xC0, 0, 10, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1, 0xAB, 0xCD});
    std::vector<const Bytes*> seq = {&kNull, &pat, &pmt, &tiny, &pes, &kNull};
    std::vector<u16> res;
    for (const Bytes* p : seq) {
        auto heap = std::make_unique<u8[]>(188);  // exact size: a read past it is caught
        std::copy(p->begin(), p->end(), heap.get());
        res.push_back(TspsReadInputStream(h.get(), heap.get(), 188, 0));
    }
    // One call behind: the PAT with zero-filled entries lists one program.
    EXPECT_EQ(res[2], 0);  // PAT
    EXPECT_EQ(res[3], 0);  // PMT
    ASSERT_EQ(sink.infos.size(), 1u);
    EXPECT_EQ(sink.infos[0], (std::array<u8, 3>{106, 102, 255}));
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].data, (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(sink.frames[0].ts, 0u);
    // Wrong lengths and table ids come back as their codes.
    struct {
        Bytes packet;
        u16 code;
    } bad[] = {
        {Packet(0, false, {0, 0, 0xB0, 0x0D}), TSPS_ERR_TS_UNITSTART},
        {Packet(0, true, {0, 0x02, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0, 1, 0xE1, 0}), TSPS_ERR_TS_TABLEID},
        {Packet(0, true, {0, 0x00, 0x30, 0x0D, 0, 1, 0xC1, 0, 0, 0, 1, 0xE1, 0}), TSPS_ERR_TS_SYNTAX},
        {Packet(0, true, {0, 0x00, 0xF0, 0x0D, 0, 1, 0xC1, 0, 0, 0, 1, 0xE1, 0}), TSPS_ERR_TS_FIX0},
        {Packet(0, true, {0xB0, 0}), TSPS_ERR_TS_SECTIONLEN},  // pointer field past the packet
    };
    for (const auto& b : bad) {
        TspsReadInputStream(h.get(), b.packet.data(), 188, 0);
        EXPECT_EQ(TspsReadInputStream(h.get(), kNull.data(), 188, 0), b.code);
    }
    EXPECT_EQ(TspsReadInputStream(h.get(), kNull.data(), 187, 0), TSPS_ERR_TS_INPUT);
}

TEST(TsReadBad, LostSyncCostsOneCall) {
    TSink sink;
    ReadPtr h = OpenTs(sink);
    EXPECT_EQ(TspsReadInputStream(h.get(), kNull.data(), 188, 0), 0);
    Bytes junk(188, 0x11);
    EXPECT_EQ(TspsReadInputStream(h.get(), junk.data(), 188, 0), 0);  // parses the held null packet
    EXPECT_EQ(TspsReadInputStream(h.get(), kNull.data(), 188, 0), TSPS_ERR_TS_SYNC);
    EXPECT_EQ(TspsReadInputStream(h.get(), kNull.data(), 188, 0), 0);  // the sync search
    EXPECT_EQ(TspsReadInputStream(h.get(), kNull.data(), 188, 0), 0);
}

}  // namespace
