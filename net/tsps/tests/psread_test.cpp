// The program-stream reader on streams that GStreamer and ffmpeg write, fed
// in chunks of random sizes, against ffprobe's and ffmpeg's view of them; and
// its edge cases on small hand-made streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "tspstest.h"
#include "tsps/tsps.h"

namespace {

using namespace tspstest;

// Tests the program-stream reader on three kinds of input: streams written by GStreamer and
// ffmpeg, an H.265 stream built with TPsMaker, and small hand-made streams for edge cases. OpenPs
// opens a handle whose frame and stream-information callbacks both land in one TSink. The test
// then feeds bytes whole, byte by byte, or in seeded random chunks through FeedChunks. It compares
// what the sink collected with ffprobe's packet list and with ffmpeg's stream copy of the same
// file. Each table case and each test uses a fresh sink and handle, because frames, ids and
// pending data carry over between calls on one handle.
ReadPtr OpenPs(TSink& sink, u32 maxFrame = 0x80000) {
    ReadPtr h(TspsReadOpen(&sink, maxFrame, &TSink::OnFrame));
    if (h) TspsReadSetStreamInfoCallBack(h.get(), &TSink::OnInfo, &sink);
    return h;
}

// Frame stamps arrive as u32 while ffprobe prints signed DTS values; reading the bits as int32
// lets a stamp below zero compare equal, e.g. 0xFFFFF1F0 becomes -3600.
long long Signed32(u32 v) { return static_cast<int32_t>(v); }

TEST(PsReadStreams, MpegpsmuxH264AndAacReadAsFfmpegSeesThem) {
    const std::string path = GstMux("x.ps", "mpegpsmux");
    ASSERT_FALSE(path.empty());
    const Bytes ps = rig::ReadFile(path);
    // One map, naming 0x1B/0xE0 and 0x0F/0xC0.
    int maps = 0;
    // Counts every 00 00 01 BC start code, stopping three bytes short of the end so i + 3 stays in
    // range.
    for (size_t i = 0; i + 3 < ps.size(); ++i)
        if (ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1 && ps[i + 3] == 0xBC) ++maps;
    ASSERT_EQ(maps, 1);

    TSink sink;
    ReadPtr h = OpenPs(sink);
    ASSERT_TRUE(h);
    // Everything but the end code: the last frame is still pending.
    const Bytes body(ps.begin(), ps.end() - 4);
    // Seed 66 fixes the cuts; an empty result means no call returned an error code.
    EXPECT_TRUE(FeedChunks(h.get(), body, 66).empty());
    const size_t before = sink.frames.size();
    // The end code goes in alone so that its effect on the pending frame can be seen by itself.
    ASSERT_EQ(TspsReadInputStream(h.get(), ps.data() + ps.size() - 4, 4, 0), 0);
    EXPECT_EQ(sink.frames.size(), before + 1);  // 00 00 01 B9 delivers it
    ASSERT_EQ(sink.infos.size(), 1u);
    // Information triples are (video, first audio, second audio) media types; 255 marks an unnamed
    // slot.
    EXPECT_EQ(sink.infos[0], (std::array<u8, 3>{106, 102, 255}));

    const auto pkts = Probe(path);
    const auto vp = OfType(pkts, "video");
    const auto ap0 = OfType(pkts, "audio");
    const auto vf = sink.OfType(106);
    const auto af = sink.OfType(102);
    // The muxer's first audio PES carries no time stamp (ffprobe infers one):
    // the reader drops what comes before the first time-stamped PES.
    const u8 firstAudio[4] = {0, 0, 1, 0xC0};
    // at[7] is the PES flags byte after the start code, the two length bytes and the first flags
    // byte; its top two bits are the PTS/DTS flags.
    const auto at = std::search(ps.begin(), ps.end(), firstAudio, firstAudio + 4);
    ASSERT_NE(at, ps.end());
    ASSERT_EQ(at[7] & 0xC0, 0);
    // Drops ffprobe's first audio packet so both lists start at the first stamped audio PES.
    const auto ap = std::vector<TPkt>(ap0.begin() + 1, ap0.end());
    ASSERT_EQ(vf.size(), vp.size());
    ASSERT_EQ(af.size(), ap.size());
    // Every delivered frame is either video or audio; no third type slipped in.
    ASSERT_EQ(vf.size() + af.size(), sink.frames.size());
    for (size_t i = 0; i < vf.size(); ++i) {
        SCOPED_TRACE("video frame " + std::to_string(i));
        EXPECT_EQ(vf[i]->data.size(), vp[i].size);
        EXPECT_EQ(vf[i]->key != 0, vp[i].key);
        EXPECT_EQ(Signed32(vf[i]->ts), vp[i].dts);
        EXPECT_EQ(vf[i]->width, 320);
        EXPECT_EQ(vf[i]->height, 240);
        EXPECT_EQ(vf[i]->streamId, 0u);
    }
    // The video frames, joined in order, must equal ffmpeg's Annex B copy byte for byte, start
    // codes included.
    EXPECT_EQ(Join(vf), RunBytes("ffmpeg -nostdin -v error -i " + path + " -map 0:v -c copy -f h264 -"));

    // ffmpeg also writes the unstamped first audio frame, so it gives one frame more than the
    // reader, and that frame is erased.
    auto adts = AdtsFrames(RunBytes("ffmpeg -nostdin -v error -i " + path + " -map 0:a -c copy -f adts -"));
    ASSERT_EQ(adts.size(), af.size() + 1);
    adts.erase(adts.begin());
    for (size_t i = 0; i < af.size(); ++i) {
        SCOPED_TRACE("audio frame " + std::to_string(i));
        // The reader strips the 7-byte ADTS header, while ffprobe's packet size includes it.
        EXPECT_EQ(af[i]->data.size() + 7, ap[i].size);
        EXPECT_EQ(af[i]->data, Bytes(adts[i].begin() + 7, adts[i].end()));
        EXPECT_EQ(af[i]->mode, 0x22);  // 44100 Hz stereo
        EXPECT_EQ(Signed32(af[i]->ts), ap[i].dts);
    }
}

TEST(PsReadStreams, H265AndAacInOwnPacksReadAsFfprobeSeesThem) {
    // repeat-headers and aud put parameter sets and an access unit delimiter into each access
    // unit; keyint=10 yields several key frames in 25 frames.
    const std::string hevc = Cached("v.hevc",
                                    "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v "
                                    "libx265 -x265-params keyint=10:bframes=0:repeat-headers=1:aud=1:log-level=error "
                                    "-f hevc \"$OUT\"");
    const std::string aac = FfmpegFrom("a.aac", "-map 0:a -c copy -f adts");
    ASSERT_FALSE(hevc.empty());
    ASSERT_FALSE(aac.empty());
    const auto aus = rig::SplitAccessUnits(rig::ReadFile(hevc), true);
    const auto adts = AdtsFrames(rig::ReadFile(aac));
    ASSERT_GT(aus.size(), 10u);
    ASSERT_GT(adts.size(), 10u);
    TPsMaker w;
    w.Pack();
    // 0x24 and 0x0F are the MPEG-2 stream types for H.265 and AAC, bound to the usual video and
    // audio ids.
    w.Map({{0x24, 0xE0}, {0x0F, 0xC0}});
    size_t v = 0, a = 0;
    const long long base = 90000;
    // Interleaves by time on a 90 kHz clock: video steps 3600 per frame at 25 fps, and audio steps
    // 1024*90000/44100, truncated (2089 for a=1). So the second unit written is audio at 92089,
    // before video at 93600. On a tie, video goes first.
    while (v < aus.size() || a < adts.size()) {
        const long long vt = base + static_cast<long long>(v) * 3600;
        const long long at = base + static_cast<long long>(a) * 1024 * 90000 / 44100;
        // Each unit gets its own pack, whose SCR is the earlier of the two next stamps.
        w.Pack(static_cast<u64>(std::min(vt, at)));
        if (a >= adts.size() || (v < aus.size() && vt <= at)) w.Frame(0xE0, aus[v++], vt);
        else w.Frame(0xC0, adts[a], at), ++a;
    }
    w.End();
    const std::string dir = rig::MakeTempDir("psh265");
    const std::string path = dir + "/h265.ps";
    {
        // ffprobe and ffmpeg read the stream from a file, so the bytes written in memory are
        // stored first.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(w.out.data(), 1, w.out.size(), f);
        std::fclose(f);
    }
    // ffprobe must name both streams, in map order, or the comparison below means nothing.
    EXPECT_EQ(rig::Run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + path), "hevc\naac\n");
    const auto pkts = Probe(path);
    const auto vp = OfType(pkts, "video");
    ASSERT_EQ(vp.size(), aus.size());
    ASSERT_EQ(OfType(pkts, "audio").size(), adts.size());

    TSink sink;
    ReadPtr h = OpenPs(sink);
    // Seed 265 cuts this stream differently from the first test.
    EXPECT_TRUE(FeedChunks(h.get(), w.out, 265).empty());
    const auto vf = sink.OfType(111);
    const auto af = sink.OfType(102);
    ASSERT_EQ(vf.size(), aus.size());
    ASSERT_EQ(af.size(), adts.size());
    for (size_t i = 0; i < vf.size(); ++i) {
        SCOPED_TRACE("video frame " + std::to_string(i));
        EXPECT_EQ(vf[i]->data, aus[i]);
        EXPECT_EQ(vf[i]->key != 0, vp[i].key);
        EXPECT_EQ(vf[i]->width, 320);
        EXPECT_EQ(vf[i]->height, 240);
        // Stamps here are the exact PTS values written, so no signed conversion is needed.
        EXPECT_EQ(vf[i]->ts, static_cast<u32>(base + static_cast<long long>(i) * 3600));
    }
    // Each audio frame is its ADTS frame with the 7-byte header removed.
    for (size_t i = 0; i < af.size(); ++i) EXPECT_EQ(af[i]->data, Bytes(adts[i].begin() + 7, adts[i].end()));
    // ffprobe's packets count the first zero of a four-byte start code to the
    // packet before, so the stream is compared whole.
    EXPECT_EQ(Join(vf), RunBytes("ffmpeg -nostdin -v error -i " + path + " -map 0:v -c copy -f hevc -"));
    rig::Shell("rm -rf " + dir);
}

// ffmpeg's program-stream muxers write no map: the reader takes no stream
// whose id no map named, so such a stream gives no frames.
TEST(PsReadStreams, FfmpegVobWithoutMapGivesNoFrames) {
    // The video is copied and the audio re-encoded to mp2 in ffmpeg's VOB format.
    const std::string path = FfmpegFrom("x.vob", "-c:v copy -c:a mp2 -f vob");
    ASSERT_FALSE(path.empty());
    const Bytes vob = rig::ReadFile(path);
    ASSERT_GT(vob.size(), 10000u);
    // PES packets of video (ffmpeg gives H.264 the id 0xE2) and audio, and no map.
    const u8 video[4] = {0, 0, 1, 0xE2}, audio[4] = {0, 0, 1, 0xC0}, map[4] = {0, 0, 1, 0xBC};
    ASSERT_NE(std::search(vob.begin(), vob.end(), video, video + 4), vob.end());
    ASSERT_NE(std::search(vob.begin(), vob.end(), audio, audio + 4), vob.end());
    ASSERT_EQ(std::search(vob.begin(), vob.end(), map, map + 4), vob.end());
    TSink sink;
    ReadPtr h = OpenPs(sink);
    // Seed 1 with the default 3000-byte maximum chunk; unmapped ids must not produce errors
    // either.
    EXPECT_TRUE(FeedChunks(h.get(), vob, 1).empty());
    EXPECT_TRUE(sink.frames.empty());
    EXPECT_TRUE(sink.infos.empty());
}

// Hand-made streams for the cases below.
const Bytes kVideoA = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A, 0x11, 0x22};
// The three frames share their leading bytes and differ only in the tail, so comparing data tells
// which frame arrived.
const Bytes kVideoB = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A, 0x33, 0x44, 0x55};
const Bytes kVideoC = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A, 0x66};

// One pack and a map binding 0xE0 to type 0x1B, then one PES per frame; a pts of -1 writes a PES
// with no stamp. With end false the end code is left off, so the last frame stays pending in the
// reader.
Bytes VideoStream(const std::vector<std::pair<Bytes, long long>>& frames, bool end = true) {
    TPsMaker w;
    w.Pack();
    w.Map({{0x1B, 0xE0}});
    for (const auto& [f, pts] : frames) w.Pes(0xE0, f.data(), f.size(), pts);
    if (end) w.End();
    return w.out;
}

// feed drives the handle; check then inspects only the sink, after feed returns.
struct TPsCase {
    const char* name;
    std::function<void(TSink&, TSPSREADHANDLE)> feed;
    std::function<void(const TSink&)> check;
};

TEST(PsReadCases, Table) {
    const TPsCase cases[] = {
        {"frames before the first time-stamped PES are dropped",
         [](TSink&, TSPSREADHANDLE h) {
             // The first PES has no stamp; the reader drops it, so frames start at the 3600 PES.
             const Bytes s = VideoStream({{kVideoA, -1}, {kVideoB, 3600}, {kVideoC, 7200}});
             TspsReadInputStream(h, s.data(), static_cast<u32>(s.size()), 0);
         },
         [](const TSink& s) {
             ASSERT_EQ(s.frames.size(), 2u);
             EXPECT_EQ(s.frames[0].data, kVideoB);
             EXPECT_EQ(s.frames[0].ts, 3600u);
             EXPECT_EQ(s.frames[1].data, kVideoC);
         }},
        {"a RUDE header is skipped on the first input only",
         [](TSink&, TSPSREADHANDLE h) {
             // 40 bytes starting "RUDE" are placed before the stream on the handle's first input.
             Bytes in(40, 0x5A);
             std::memcpy(in.data(), "RUDE", 4);
             const Bytes s = VideoStream({{kVideoA, 3600}}, false);
             in.insert(in.end(), s.begin(), s.end());
             TspsReadInputStream(h, in.data(), static_cast<u32>(in.size()), 0);
             // Later the same bytes are data of the pending frame.
             Bytes again(40, 0x5A);
             std::memcpy(again.data(), "RUDE", 4);
             TspsReadInputStream(h, again.data(), static_cast<u32>(again.size()), 0);
             // This stream's start codes end frame A; its end code then delivers B.
             const Bytes end = VideoStream({{kVideoB, 7200}});
             TspsReadInputStream(h, end.data(), static_cast<u32>(end.size()), 0);
         },
         [](const TSink& s) {
             ASSERT_EQ(s.frames.size(), 2u);
             // Expected frame A is kVideoA followed by the 40 bytes from the second input, "RUDE"
             // included.
             Bytes want = kVideoA;
             want.insert(want.end(), 40, 0x5A);
             std::memcpy(want.data() + kVideoA.size(), "RUDE", 4);
             EXPECT_EQ(s.frames[0].data, want);
             EXPECT_EQ(s.frames[1].data, kVideoB);
         }},
        {"a 4REV header after a reset is skipped again",
         [](TSink&, TSPSREADHANDLE h) {
             const Bytes s = VideoStream({{kVideoA, 3600}});
             TspsReadInputStream(h, s.data(), static_cast<u32>(s.size()), 0);
             // After the reset, the next input counts as a first input again for header skipping.
             TspsReadREsetStream(h);
             Bytes in(40, 0x11);
             std::memcpy(in.data(), "4REV", 4);
             const Bytes t = VideoStream({{kVideoB, 7200}});
             in.insert(in.end(), t.begin(), t.end());
             TspsReadInputStream(h, in.data(), static_cast<u32>(in.size()), 0);
         },
         [](const TSink& s) {
             ASSERT_EQ(s.frames.size(), 2u);
             EXPECT_EQ(s.frames[1].data, kVideoB);
         }},
        {"stream type 0x03 has no media type: dropped, the next frame starts empty",
         [](TSink&, TSPSREADHANDLE h) {
             TPsMaker w;
             w.Pack();
             // Binds id 0xC0 to type 0x03, which the reader maps to no media type.
             w.Map({{0x1B, 0xE0}, {0x03, 0xC0}});
             const Bytes mpa = {0xFF, 0xFD, 0x90, 0x00, 1, 2, 3, 4};
             // This audio PES must be discarded: neither delivered nor left in the buffer that the
             // video frame fills next.
             w.Pes(0xC0, mpa.data(), mpa.size(), 3600);
             w.Pes(0xE0, kVideoA.data(), kVideoA.size(), 3600);
             w.End();
             TspsReadInputStream(h, w.out.data(), static_cast<u32>(w.out.size()), 0);
         },
         [](const TSink& s) {
             // 255 is the value the conversion gives for a stream type without a media type.
             EXPECT_EQ(TsPsPTCovertStream2Rtp(0x03), 255);
             ASSERT_EQ(s.frames.size(), 1u);
             EXPECT_EQ(s.frames[0].type, 106);
             EXPECT_EQ(s.frames[0].data, kVideoA);
         }},
        {"a map first naming 0xE0 calls the stream information; the same ids again do not",
         [](TSink&, TSPSREADHANDLE h) {
             // The first map gives an info call. The second names only the same id again, so it
             // gives no call. The third adds 0xC0 and gives a call carrying the H.265 video type
             // 111 from the updated entry.
             TPsMaker w;
             w.Pack();
             w.Map({{0x1B, 0xE0}});
             w.Pack();
             w.Map({{0x24, 0xE0}});  // another type, the same id
             w.Pack();
             w.Map({{0x24, 0xE0}, {0x0F, 0xC0}});
             TspsReadInputStream(h, w.out.data(), static_cast<u32>(w.out.size()), 0);
         },
         [](const TSink& s) {
             ASSERT_EQ(s.infos.size(), 2u);
             EXPECT_EQ(s.infos[0], (std::array<u8, 3>{106, 255, 255}));
             EXPECT_EQ(s.infos[1], (std::array<u8, 3>{111, 102, 255}));
         }},
        {"a PES split over calls and a start code split as 00 | 00 01",
         [](TSink&, TSPSREADHANDLE h) {
             const Bytes s = VideoStream({{kVideoA, 3600}, {kVideoB, 7200}});
             // Cut inside the second PES's start code, and after every byte of the first pack.
             size_t cut = 0;
             // The loop keeps the last 00 00 01 E0 at or after index 20, which is the second PES.
             // cut = i + 1 leaves one zero in the first part.
             for (size_t i = 20; i + 3 < s.size(); ++i)
                 if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xE0) cut = i + 1;
             // The 14-byte pack header goes in one byte per call.
             for (size_t i = 0; i < 14; ++i) TspsReadInputStream(h, s.data() + i, 1, 0);
             TspsReadInputStream(h, s.data() + 14, static_cast<u32>(cut - 14), 0);
             TspsReadInputStream(h, s.data() + cut, static_cast<u32>(s.size() - cut), 0);
         },
         [](const TSink& s) {
             ASSERT_EQ(s.frames.size(), 2u);
             EXPECT_EQ(s.frames[0].data, kVideoA);
             EXPECT_EQ(s.frames[1].data, kVideoB);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSink sink;
        ReadPtr h = OpenPs(sink);
        ASSERT_TRUE(h);
        c.feed(sink, h.get());
        c.check(sink);
    }
}

// A reset adds one to the video and first-audio counters: the first ids
// after it are two past the last ones before it, not one.
TEST(PsReadCases, ResetMakesFrameIdsJumpByOneMore) {
    // A 7-byte ADTS header with protection absent and two payload bytes.
    const Bytes mpa = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x21, 0x22};
    // Three video PES with two audio PES between them; without an end code the third video frame
    // stays pending.
    auto stream = [&](long long t0, bool end) {
        TPsMaker w;
        w.Pack();
        w.Map({{0x1B, 0xE0}, {0x0F, 0xC0}});
        for (int i = 0; i < 3; ++i) {
            w.Pes(0xE0, kVideoA.data(), kVideoA.size(), t0 + 3600 * i);
            if (i < 2) w.Pes(0xC0, mpa.data(), mpa.size(), t0 + 3600 * i);
        }
        if (end) w.End();
        return w.out;
    };
    TSink sink;
    ReadPtr h = OpenPs(sink);
    const Bytes one = stream(3600, false), two = stream(900000, true);
    TspsReadInputStream(h.get(), one.data(), static_cast<u32>(one.size()), 0);
    const auto v1 = sink.OfType(106);
    const auto a1 = sink.OfType(102);
    ASSERT_EQ(v1.size(), 2u);
    ASSERT_EQ(a1.size(), 2u);
    // Taken before the reset; v2[2] below is the first video frame after it. Its stamp of 900000
    // shows that the pending frame from stream one was not delivered.
    const u32 lastVideo = v1.back()->id, lastAudio = a1.back()->id;
    TspsReadREsetStream(h.get());
    TspsReadInputStream(h.get(), two.data(), static_cast<u32>(two.size()), 0);
    const auto v2 = sink.OfType(106);
    const auto a2 = sink.OfType(102);
    ASSERT_GT(v2.size(), 2u);
    ASSERT_GT(a2.size(), 2u);
    // OfType scans all frames, so index 2 is the first frame after the two frames of stream one.
    EXPECT_EQ(v2[2]->id, lastVideo + 2);
    EXPECT_EQ(a2[2]->id, lastAudio + 2);
    EXPECT_EQ(v2[2]->ts, 900000u);
}

// A pack header that never parses (MPEG-1) is carried until the leftover
// would pass the frame size; then the bytes are dropped with 18403.
TEST(PsReadCases, LeftoverOverTheFrameSizeGives18403) {
    TSink sink;
    // Maximum frame 0x80000 is 524288 bytes. Held leftover grows 200000, then 400000; the third
    // chunk would bring it to 600000, over the limit.
    ReadPtr h = OpenPs(sink, 0x80000);
    Bytes chunk(200000, 0x77);
    const u8 mpeg1Pack[12] = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1};
    std::memcpy(chunk.data(), mpeg1Pack, sizeof mpeg1Pack);
    EXPECT_EQ(TspsReadInputStream(h.get(), chunk.data(), 200000, 0), 0);
    // Later chunks start with filler instead of a pack start code, so only the first header stays
    // unparsed in the leftover.
    chunk[0] = 0x77;
    EXPECT_EQ(TspsReadInputStream(h.get(), chunk.data(), 200000, 0), 0);
    EXPECT_EQ(TspsReadInputStream(h.get(), chunk.data(), 200000, 0), TSPS_ERR_PS_LEFTOVER);
    // Dropped: the reader reads a new stream again.
    const Bytes s = VideoStream({{kVideoA, 3600}});
    // After the drop, a whole new stream reads normally on the same handle.
    EXPECT_EQ(TspsReadInputStream(h.get(), s.data(), static_cast<u32>(s.size()), 0), 0);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].data, kVideoA);
}

// Audio frames shorter than their ADTS header are dropped; a header with
// protection_absent 0 loses its CRC too.
TEST(PsReadCases, AacFramesLoseTheirWholeHeaderAndShortOnesAreDropped) {
    TPsMaker w;
    w.Pack();
    w.Map({{0x0F, 0xC0}});
    // Too short to hold even a 7-byte header; it is dropped without a frame.
    const Bytes shortFrame = {0xFF, 0xF1, 0x50, 0x80, 0x00};           // 5 bytes
    // The low bit of the second byte is 0, so a 2-byte CRC follows the 7 header bytes; only 01 02
    // remain as payload.
    const Bytes crcFrame = {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0xAA, 0xBB, 0x01, 0x02};  // 9-byte header
    const Bytes plain = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x21, 0x22};
    w.Pes(0xC0, shortFrame.data(), shortFrame.size(), 1000);
    w.Pes(0xC0, crcFrame.data(), crcFrame.size(), 2000);
    w.Pes(0xC0, plain.data(), plain.size(), 3000);
    w.End();
    TSink sink;
    ReadPtr h = OpenPs(sink);
    ASSERT_EQ(TspsReadInputStream(h.get(), w.out.data(), static_cast<u32>(w.out.size()), 0), 0);
    // frames[0] is the CRC frame, which shows the short frame produced nothing.
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[0].data, (Bytes{0x01, 0x02}));
    EXPECT_EQ(sink.frames[1].data, (Bytes{0x21, 0x22}));
    EXPECT_EQ(sink.frames[1].mode, 0x22);
}

}  // namespace
