// The MP4 file writer through IVxmFileWriter: the layout of what it writes,
// the side index files, fixed chunks, time rules, refusals and what a
// recording keeps when it is closed without an end.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp4testutil.h"
#include "vxmfile/vxmmp4writer.h"

using namespace mp4test;

namespace {

CTempDir g_fileWriterDir;

// A path counts as present when stat succeeds on it.
bool Exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Drops the last four characters, so it assumes a four-character extension such as ".mp4"; side
// file names are built by appending to the result.
std::string Stem(const std::string& path) { return path.substr(0, path.size() - 4); }

// Builds a 352x288 video stream; the four characters of code are packed into the compression field
// with the first character in the lowest byte.
TVxmStreamProperty VideoStream(u8 number = 1, const char* code = "VXH4") {
    TVxmStreamProperty t{};
    t.m_wStreamType = VXM_STREAM_VIDEO;
    t.m_byStreamNumber = number;
    t.m_tVideo.m_dwImageWidth = 352;
    t.m_tVideo.m_dwImageHeight = 288;
    t.m_tVideo.m_dwCompression = static_cast<u32>(static_cast<u8>(code[0])) | static_cast<u32>(static_cast<u8>(code[1])) << 8 |
                                 static_cast<u32>(static_cast<u8>(code[2])) << 16 |
                                 static_cast<u32>(static_cast<u8>(code[3])) << 24;
    return t;
}

TVxmStreamProperty AudioStream(u8 number = 2, u32 rate = 48000) {
    // Static, so the codec data pointer stored in the returned property stays valid after the
    // function returns.
    static const u8 kAsc[] = {0x11, 0x90};
    TVxmStreamProperty t{};
    t.m_wStreamType = VXM_STREAM_AUDIO;
    t.m_byStreamNumber = number;
    t.m_tAudio.m_wFormatTag = 41222;
    t.m_tAudio.m_wChannels = 2;
    t.m_tAudio.m_dwSamplesPerSec = rate;
    t.m_tAudio.m_wBitsPerSample = 16;
    t.m_tAudio.m_wCodecDataSize = 2;
    t.m_tAudio.m_pbyCodecData = const_cast<u8*>(kAsc);
    return t;
}

// An Annex B frame of one NAL unit: n bytes in all, written as n bytes.
Bytes Frame(size_t n, bool key = false) {
    // Needs n of at least 5: bytes 0 to 3 form the four-byte start code and byte 4 the NAL header,
    // which differs for key frames; the rest is filler.
    Bytes b(n, 0x5A);
    b[0] = b[1] = b[2] = 0;
    b[3] = 1;
    b[4] = key ? 0x65 : 0x41;
    return b;
}

u16 Put(IVxmFileWriter& w, u8 stream, const Bytes& b, u32 key, u32 ms) {
    // The last two arguments are zero and null in every call these tests make.
    return w.WriteSample(stream, b.data(), static_cast<u32>(b.size()), key, ms, 0, nullptr);
}

// n counts from 0 among the trak boxes directly inside moov's payload, so 0 is the first track.
TBoxRef Trak(const Bytes& f, TBoxRef moov, int n) { return FindBox(f, moov.payload(), moov.end(), "trak", n); }
TBoxRef Stbl(const Bytes& f, TBoxRef trak) { return FindIn(f, trak, {"mdia", "minf", "stbl"}); }

// Sample count of stsz, and the samples that the stts entries cover.
u32 StszCount(const Bytes& f, TBoxRef stbl) { return Mp4Be32(f.data() + FindIn(f, stbl, {"stsz"}).payload() + 8); }
// The stts payload is version/flags, an entry count, then 8-byte pairs of sample count and delta;
// only the counts are summed, and a missing stts counts as 0 samples.
u32 SttsCovers(const Bytes& f, TBoxRef stbl) {
    const TBoxRef stts = FindIn(f, stbl, {"stts"});
    if (!stts.ok) return 0;
    u32 n = 0;
    const u32 entries = Mp4Be32(f.data() + stts.payload() + 4);
    for (u32 i = 0; i < entries; ++i) n += Mp4Be32(f.data() + stts.payload() + 8 + 8 * i);
    return n;
}

// The side files' validity test of the repair: moov's size at 0 and the
// fixed tail at its end.
bool ValidIndex(const Bytes& f) {
    // 36 is the smallest size accepted: an 8-byte box header plus the 28-byte tail.
    if (f.size() < 36) return false;
    const u32 s = Mp4Be32(f.data());
    // The declared size must not have its top bit set and must fit inside the bytes read.
    if (s & 0x80000000u || s < 36 || s > f.size()) return false;
    // The 28-byte tail must end exactly where the declared size ends, and the type at offset 4
    // must be moov.
    return std::memcmp(f.data() + s - 28, mp4::kMoovTail, 28) == 0 && std::memcmp(f.data() + 4, "moov", 4) == 0;
}

// The chain of top-level boxes from the first chunk, as a repair walks it:
// their types and offsets.
std::vector<std::pair<std::string, u64>> Chain(const Bytes& f, u64 start) {
    std::vector<std::pair<std::string, u64>> out;
    u64 i = start;
    while (i + 8 <= f.size()) {
        const u32 n = Mp4Be32(f.data() + i);
        out.emplace_back(std::string(f.begin() + static_cast<long>(i) + 4, f.begin() + static_cast<long>(i) + 8), i);
        // A size below 8, such as 0 or 1, ends the walk instead of looping in place or stepping
        // backwards.
        if (n < 8) break;
        i += n;
    }
    // When the sizes do not land exactly on the file's end, a marker naming the stop offset is
    // appended, so the mismatch shows up in comparisons.
    if (i != f.size()) out.emplace_back("end at " + std::to_string(i), f.size());
    return out;
}

// ---- layout ----

TEST(Mp4FileWriter, LayoutOfARecording) {
    // Runs once without and once with the vendor flag; the flagged file has a 9-byte prefix before
    // ftyp, and every offset below is shifted by top.
    for (const bool bVendor : {false, true}) {
        SCOPED_TRACE(bVendor);
        const std::string path = g_fileWriterDir / (bVendor ? "vendor.mp4" : "plain.mp4");
        CVxmMp4FileWriter w;
        u32 dwFlag = 1;
        // The third Open argument is the base of the creation time checked in mvhd.
        ASSERT_EQ(w.Open(path.c_str(), bVendor ? &dwFlag : nullptr, 1234), 0);
        // The journal side file exists from Open on, before any stream or sample is added.
        EXPECT_TRUE(Exists(Stem(path) + ".dat"));
        EXPECT_FALSE(Exists(Stem(path) + ".bak"));  // the older form's second side file
        ASSERT_EQ(w.BeginWriting(), 0);
        TVxmStreamProperty v = VideoStream(), a = AudioStream();
        ASSERT_EQ(w.AddStream(&v), 0);
        ASSERT_EQ(w.AddStream(&a), 0);
        EXPECT_EQ(w.SetBufferSize(4096), 0);
        EXPECT_EQ(w.AddCreationTime(6), 0);
        for (u32 i = 0; i < 10; ++i) {
            // Key video frames at i = 0 and 5; video at 40 ms steps and audio at 21 ms steps,
            // interleaved one by one.
            ASSERT_EQ(Put(w, 1, Frame(700 + i, i % 5 == 0), i % 5 == 0, i * 40), 0);
            ASSERT_EQ(Put(w, 2, Bytes(300, static_cast<u8>(i)), 1, i * 21), 0);
        }
        ASSERT_EQ(w.EndWriting(), 0);
        ASSERT_EQ(w.Close(), 0);
        // A finished recording has its side file removed by Close.
        EXPECT_FALSE(Exists(Stem(path) + ".dat"));
        EXPECT_FALSE(Exists(Stem(path) + ".bak"));

        const Bytes f = ReadFile(path);
        const size_t top = bVendor ? 9 : 0;
        if (bVendor) {
            EXPECT_EQ(std::string(f.begin(), f.begin() + 9), "VaXo_H264");
        }
        EXPECT_EQ(Bytes(f.begin() + static_cast<long>(top), f.begin() + static_cast<long>(top) + 24),
                  Bytes(mp4::kFtyp, mp4::kFtyp + 24));
        // All samples fit one chunk, so the chain is one mdat followed by moov at the offset given
        // by the mdat's size.
        EXPECT_EQ(Chain(f, top + 24), (std::vector<std::pair<std::string, u64>>{{"mdat", top + 24},
                                                                                 {"moov", Mp4Be32(f.data() + top + 24) + top + 24}}));
        const TBoxRef moov = FindBox(f, top + 24, f.size(), "moov");
        ASSERT_TRUE(moov.ok);
        EXPECT_EQ(moov.end(), f.size());  // nothing follows moov
        // Its children in order.
        std::vector<std::string> kids;
        // Steps through moov's direct children by their 32-bit sizes.
        for (size_t i = moov.payload(); i < moov.end(); i += Mp4Be32(f.data() + i))
            kids.emplace_back(f.begin() + static_cast<long>(i) + 4, f.begin() + static_cast<long>(i) + 8);
        EXPECT_EQ(kids, (std::vector<std::string>{"mvhd", "iods", "trak", "trak", "udta"}));

        const TBoxRef mvhd = FindIn(f, moov, {"mvhd"});
        // 108 bytes is a version 0 mvhd; the offsets below read its creation time, timescale,
        // duration and next track id.
        EXPECT_EQ(mvhd.size, 108u);
        // 1240 is the 1234 given to Open plus the 6 given to AddCreationTime.
        EXPECT_EQ(Mp4Be32(f.data() + mvhd.payload() + 4), 1240u);  // creation time
        EXPECT_EQ(Mp4Be32(f.data() + mvhd.payload() + 12), 90000u);
        // Ten frames 40 ms apart end at 400 ms: 10 x 40 x 90 = 36000 ticks.
        EXPECT_EQ(Mp4Be32(f.data() + mvhd.payload() + 16), 10 * 40 * 90u);  // last video end, 90 kHz
        // 3 is one past the highest stream number used, 2.
        EXPECT_EQ(Mp4Be32(f.data() + mvhd.payload() + 96), 3u);                 // next_track_ID
        const TBoxRef iods = FindIn(f, moov, {"iods"});
        EXPECT_EQ(Bytes(f.begin() + static_cast<long>(iods.payload()), f.begin() + static_cast<long>(iods.end())),
                  (Bytes{0, 0, 0, 0, 0x10, 0x80, 0x80, 0x80, 0x07, 0x00, 0x4F, 0xFF, 0xFF, 0xFF, 0x15, 0xFF}));

        const TBoxRef udta = FindIn(f, moov, {"udta"});
        const TBoxRef cprt = FindIn(f, udta, {"cprt"});
        ASSERT_TRUE(cprt.ok);
        EXPECT_EQ(cprt.off, udta.payload());  // cprt first, then hnti
        const Bytes wantCprt = {0, 0, 0, 0, 0x55, 0xC4, 'v', 'a', 'r', 'o', 'n', 'i', 'x', 0};
        EXPECT_EQ(Bytes(f.begin() + static_cast<long>(cprt.payload()), f.begin() + static_cast<long>(cprt.end())), wantCprt);
        const TBoxRef rtp = FindIn(f, udta, {"hnti", "rtp "});
        ASSERT_TRUE(rtp.ok);
        EXPECT_EQ(rtp.size, 8u + 41);
        // The last 28 bytes of moov, which are also the last bytes of the file, are this SDP line.
        EXPECT_EQ(std::string(f.begin() + static_cast<long>(moov.end()) - 28, f.end()),
                  std::string("a=isma-compliance:2,2.0,2\r\n", 28));

        // Track ids are the stream numbers; stss only for video; track
        // volumes and sizes.
        const TBoxRef tv = Trak(f, moov, 0), ta = Trak(f, moov, 1);
        // In a version 0 tkhd the track id follows version/flags and the two times, at payload
        // offset 12.
        EXPECT_EQ(Mp4Be32(f.data() + FindIn(f, tv, {"tkhd"}).payload() + 12), 1u);
        EXPECT_EQ(Mp4Be32(f.data() + FindIn(f, ta, {"tkhd"}).payload() + 12), 2u);
        EXPECT_TRUE(FindIn(f, Stbl(f, tv), {"stss"}).ok);
        EXPECT_FALSE(FindIn(f, Stbl(f, ta), {"stss"}).ok);
        EXPECT_EQ(Mp4Be32(f.data() + FindIn(f, Stbl(f, tv), {"stss"}).payload() + 4), 2u);  // samples 1 and 6
        EXPECT_EQ(StszCount(f, Stbl(f, tv)), 10u);
        EXPECT_EQ(SttsCovers(f, Stbl(f, ta)), 10u);
        // Video starts at 0 ms, so it needs no edit list.
        EXPECT_FALSE(FindIn(f, tv, {"edts"}).ok);

        // The reader finds the maker's mark.
        CReaderMovie movie;
        ASSERT_EQ(movie.Open(path.c_str()), 0);
        EXPECT_EQ(movie.GetCprtMark(), 1u);
    }
}

TEST(Mp4FileWriter, LateTrackGetsAnEditListAndEmptyRecordingIsOnlyMoov) {
    const std::string path = g_fileWriterDir / "late.mp4";
    {
        CVxmMp4FileWriter w;
        // There is no BeginWriting call here; streams and samples are expected to be accepted
        // right after Open.
        ASSERT_EQ(w.Open(path.c_str(), nullptr, 0), 0);
        // Audio is stream 1 and so the first trak; video is stream 2 and starts 2 s into the
        // recording.
        TVxmStreamProperty a = AudioStream(1, 8000), v = VideoStream(2);
        ASSERT_EQ(w.AddStream(&a), 0);
        ASSERT_EQ(w.AddStream(&v), 0);
        // 31 audio samples, at 0, 100, ..., 3000 ms.
        for (u32 ms = 0; ms <= 3000; ms += 100) ASSERT_EQ(Put(w, 1, Bytes(50, 1), 1, ms), 0);
        ASSERT_EQ(Put(w, 2, Frame(100, true), 1, 2000), 0);
        ASSERT_EQ(Put(w, 2, Frame(100), 0, 2040), 0);
        // There is no Close: the writer is destroyed at the end of the block, after EndWriting.
        ASSERT_EQ(w.EndWriting(), 0);
    }
    Bytes f = ReadFile(path);
    TBoxRef moov = FindBox(f, 24, f.size(), "moov");
    // The audio track starts at 0 and gets no edts.
    EXPECT_FALSE(FindIn(f, Trak(f, moov, 0), {"edts"}).ok);
    const TBoxRef elst = FindIn(f, Trak(f, moov, 1), {"edts", "elst"});
    ASSERT_TRUE(elst.ok);
    const u8* e = f.data() + elst.payload();
    EXPECT_EQ(Mp4Be32(e), 0u);  // version 0
    // Two entries: first an empty edit covering the 2000 ms before the first video frame (180000
    // ticks, media time -1), then the frames at rate 1.0 from media time 0.
    EXPECT_EQ(Mp4Be32(e + 4), 2u);
    EXPECT_EQ(Mp4Be32(e + 8), 180000u);
    EXPECT_EQ(Mp4Be32(e + 12), 0xFFFFFFFFu);
    EXPECT_EQ(Mp4Be32(e + 16), 0x00010000u);
    // The frames are expected to span 80 ms, 7200 ticks: the last one, at 2040, is given the same
    // 40 ms step as the one before it.
    EXPECT_EQ(Mp4Be32(e + 20), (2080 - 2000) * 90u);
    EXPECT_EQ(Mp4Be32(e + 24), 0u);

    // No sample at all: the file is moov alone, without sample tables.
    const std::string empty = g_fileWriterDir / "empty.mp4";
    {
        CVxmMp4FileWriter w;
        ASSERT_EQ(w.Open(empty.c_str(), nullptr, 0), 0);
        TVxmStreamProperty v = VideoStream();
        ASSERT_EQ(w.AddStream(&v), 0);
        ASSERT_EQ(w.EndWriting(), 0);
        ASSERT_EQ(w.Close(), 0);
    }
    f = ReadFile(empty);
    ASSERT_GE(f.size(), 8u);
    // With no sample, the file starts with moov itself and has no ftyp, and moov's size covers the
    // whole file.
    EXPECT_EQ(std::string(f.begin() + 4, f.begin() + 8), "moov");
    EXPECT_EQ(Mp4Be32(f.data()), f.size());
    moov = FindBox(f, 0, f.size(), "moov");
    const TBoxRef stbl = Stbl(f, Trak(f, moov, 0));
    EXPECT_FALSE(FindIn(f, stbl, {"stts"}).ok);
    EXPECT_FALSE(FindIn(f, stbl, {"stss"}).ok);
    EXPECT_FALSE(FindIn(f, stbl, {"stco"}).ok);
    // With no samples, no side file is left behind.
    EXPECT_FALSE(Exists(Stem(empty) + ".dat"));
}

// Video frames in decode order keep their presentation times (ctts);
// audio times never go back.
TEST(Mp4FileWriter, ReorderedVideoKeepsItsTimes) {
    const std::string path = g_fileWriterDir / "times.mp4";
    {
        CVxmMp4FileWriter w;
        ASSERT_EQ(w.Open(path.c_str(), nullptr, 0), 0);
        TVxmStreamProperty v = VideoStream(), a = AudioStream(2, 8000);
        ASSERT_EQ(w.AddStream(&v), 0);
        ASSERT_EQ(w.AddStream(&a), 0);
        // Given in decode order, with presentation times 0, 40, 30, 80 ms.
        for (u32 ms : {0u, 40u, 30u, 80u}) ASSERT_EQ(Put(w, 1, Frame(60), 1, ms), 0);
        for (u32 ms : {35u, 45u}) ASSERT_EQ(Put(w, 2, Bytes(10, 1), 1, ms), 0);  // not held back by video's 80
        ASSERT_EQ(w.EndWriting(), 0);
    }
    const Bytes f = ReadFile(path);
    const TBoxRef moov = FindBox(f, 24, f.size(), "moov");
    auto payload = [&](const TBoxRef& b) {
        return Bytes(f.begin() + static_cast<long>(b.payload()), f.begin() + static_cast<long>(b.end()));
    };
    // Builds a payload of version/flags, an entry count and (count, value) pairs, the shape shared
    // by stts and ctts.
    auto table = [](std::initializer_list<std::pair<u32, u32>> entries) {
        Bytes b;
        Put32(b, 0);
        Put32(b, static_cast<u32>(entries.size()));
        for (auto [n, v] : entries) Put32(b, n), Put32(b, v);
        return b;
    };
    // Decode times 0, 30, 40, 80 ms; presented 10 ms later, so ctts starts at 10 ms.
    EXPECT_EQ(payload(FindIn(f, Stbl(f, Trak(f, moov, 0)), {"stts"})), table({{1, 2700}, {1, 900}, {2, 3600}}));
    // Each offset is presentation minus decode time plus 10 ms: 0-0+10, 40-30+10, 30-40+10 and
    // 80-80+10 ms, that is 900, 1800, 0 and 900 ticks, so none is negative.
    EXPECT_EQ(payload(FindIn(f, Stbl(f, Trak(f, moov, 0)), {"ctts"})),
              table({{1, 900}, {1, 1800}, {1, 0}, {1, 900}}));
    const TBoxRef elst = FindIn(f, Trak(f, moov, 0), {"edts", "elst"});
    ASSERT_TRUE(elst.ok);
    EXPECT_EQ(payload(elst), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x2A, 0x30, 0, 0, 0x03, 0x84, 0, 1, 0, 0}));
    // AAC: a frame lasts its 1024 samples whatever the times say.
    const TBoxRef sttsA = FindIn(f, Stbl(f, Trak(f, moov, 1)), {"stts"});
    // Two frames of 1024 ticks each, even though their given times are only 10 ms apart.
    EXPECT_EQ(payload(sttsA), table({{2, 1024}}));
    // The audio track gets no composition offsets.
    EXPECT_FALSE(FindIn(f, Stbl(f, Trak(f, moov, 1)), {"ctts"}).ok);
}

// ---- side index files ----

// Each index write appends what changed since the one before: the journal's
// earlier bytes stay as they were, and a batch without new descriptions
// holds only its samples and its commit.
TEST(Mp4FileWriter, IndexEveryThirdSampleAppendsToTheJournal) {
    const std::string path = g_fileWriterDir / "freq.mp4";
    const std::string dat = Stem(path) + ".dat";
    CVxmMp4FileWriter w;
    // Before Open there is no journal to flush.
    EXPECT_EQ(w.FlushIndexFiles(), VXM_MP4_ERR_NOT_OPEN);
    ASSERT_EQ(w.Open(path.c_str(), nullptr, 0), 0);
    EXPECT_EQ(w.SetMoovFreq(3), 0);
    // 0 leaves in place the period of 3 set just before.
    EXPECT_EQ(w.SetMoovFreq(0), 0);  // keeps the period
    TVxmStreamProperty v = VideoStream(), a = AudioStream();
    ASSERT_EQ(w.AddStream(&v), 0);
    ASSERT_EQ(w.AddStream(&a), 0);
    // Samples 1..9 alternate video and audio; the index goes out after the
    // 3rd, 6th and 9th.
    std::vector<Bytes> seen;
    for (u32 i = 1; i <= 9; ++i) {
        // Odd i are video (only i = 1 is a key frame) and even i are audio, at 10 ms steps.
        const u16 r = i % 2 ? Put(w, 1, Frame(100 + i, i == 1), i == 1, i * 10) : Put(w, 2, Bytes(20, 7), 1, i * 10);
        ASSERT_EQ(r, 0) << i;
        const Bytes d = ReadFile(dat);
        // Between index writes the journal must stay unchanged: the bare header before the first
        // write, and the previous write's bytes after it.
        if (i % 3) {
            EXPECT_EQ(d, seen.empty() ? Mp4SideHeader() : seen.back()) << i;
            if (seen.empty()) {
                EXPECT_TRUE(Mp4IsSideJournal(d.data(), d.size())) << i;
            }
            continue;
        }
        if (!seen.empty()) {
            // Each later write strictly grows the file and keeps every earlier byte as a prefix.
            ASSERT_GT(d.size(), seen.back().size()) << i;
            EXPECT_TRUE(std::equal(seen.back().begin(), seen.back().end(), d.begin())) << i;
        }
        seen.push_back(d);
    }
    ASSERT_EQ(seen.size(), 3u);
    // Samples 4 (audio), 5 (video), 6 (audio): two sample records and the commit.
    const size_t rec = mp4side::kRecordHeader + mp4side::kSamplesHead;
    EXPECT_EQ(seen[1].size() - seen[0].size(),
              rec + mp4side::kSampleSize + rec + 2 * mp4side::kSampleSize + mp4side::kRecordHeader + mp4side::kCommitSize);
    // What each journal makes: per track all samples so far, timed through
    // the last one.
    struct TWant {
        const Bytes* f;
        u32 video, audio;
    };
    // By sample 3, video has samples 1 and 3 and audio has 2; by sample 6, each has three; by
    // sample 9, video has the five odd samples and audio the four even ones.
    for (const TWant& c : {TWant{&seen[0], 2, 1}, TWant{&seen[1], 3, 3}, TWant{&seen[2], 5, 4}}) {
        const Bytes f = JournalMoov(*c.f);
        // The moov rebuilt from each journal must pass the same check as a side file.
        ASSERT_TRUE(ValidIndex(f));
        const TBoxRef moov = FindBox(f, 0, f.size(), "moov");
        EXPECT_EQ(StszCount(f, Stbl(f, Trak(f, moov, 0))), c.video);
        EXPECT_EQ(SttsCovers(f, Stbl(f, Trak(f, moov, 0))), c.video);
        EXPECT_EQ(StszCount(f, Stbl(f, Trak(f, moov, 1))), c.audio);
        EXPECT_EQ(SttsCovers(f, Stbl(f, Trak(f, moov, 1))), c.audio);
        // The chunk offsets point into the recording.
        const TBoxRef stco = FindIn(f, Stbl(f, Trak(f, moov, 0)), {"stco"});
        // The first chunk offset is 32: the 24-byte ftyp plus the 8-byte mdat header.
        EXPECT_EQ(Mp4Be32(f.data() + stco.payload() + 8), 24u + 8);
    }
    // An index write on request with nothing new still commits a batch.
    EXPECT_EQ(w.FlushIndexFiles(), 0);
    const Bytes flushed = ReadFile(dat);
    // A batch without samples is just one record header and the commit.
    EXPECT_EQ(flushed.size(), seen[2].size() + mp4side::kRecordHeader + mp4side::kCommitSize);
    u32 batches = 0;
    EXPECT_FALSE(JournalMoov(flushed, ~0ull, &batches).empty());
    // Three periodic batches plus the requested one.
    EXPECT_EQ(batches, 4u);
    ASSERT_EQ(w.EndWriting(), 0);
    EXPECT_EQ(w.FlushIndexFiles(), VXM_MP4_ERR_NO_WRITER);  // the journal is closed
    // The file itself stays until Close removes it.
    EXPECT_TRUE(Exists(dat));
    ASSERT_EQ(w.Close(), 0);
    EXPECT_FALSE(Exists(dat));
}

TEST(Mp4FileWriter, UnendedRecordingKeepsItsSideFiles) {
    enum EHow { kClose, kReopen, kDelete };
    // Three ways to leave a recording without EndWriting: Close, Open of another path on the same
    // writer, and destroying the writer.
    for (const EHow how : {kClose, kReopen, kDelete}) {
        SCOPED_TRACE(how);
        const std::string path = g_fileWriterDir / ("unended" + std::to_string(how) + ".mp4");
        auto w = std::make_unique<CVxmMp4FileWriter>();
        ASSERT_EQ(w->Open(path.c_str(), nullptr, 0), 0);
        // An index write after every 2nd sample, so 4 samples give 2 committed batches.
        w->SetMoovFreq(2);
        TVxmStreamProperty v = VideoStream();
        ASSERT_EQ(w->AddStream(&v), 0);
        for (u32 i = 0; i < 4; ++i) ASSERT_EQ(Put(*w, 1, Frame(200, i == 0), i == 0, i * 40), 0);
        const std::string other = g_fileWriterDir / ("other" + std::to_string(how) + ".mp4");
        if (how == kClose) {
            EXPECT_EQ(w->Close(), 0);
        } else if (how == kReopen) {
            EXPECT_EQ(w->Open(other.c_str(), nullptr, 0), 0);
        }
        if (how == kDelete) w.reset();
        u32 batches = 0;
        // In every case the journal still holds both batches and rebuilds a valid moov.
        const Bytes index = JournalMoov(ReadFile(Stem(path) + ".dat"), ~0ull, &batches);
        EXPECT_TRUE(ValidIndex(index));
        EXPECT_EQ(batches, 2u);
        const Bytes f = ReadFile(path);
        // The recording itself never got its moov.
        EXPECT_FALSE(FindBox(f, 24, f.size(), "moov").ok);
        EXPECT_EQ(Mp4Be32(f.data() + 24), 8u);  // the unfinished chunk, as the repair expects it
        // In the reopen case the writer still has the other file open.
        if (w) w->Close();
        // A writer without samples leaves no side files.
        EXPECT_FALSE(Exists(Stem(other) + ".dat"));
    }
}

// ---- fixed chunks ----

TEST(Mp4FileWriter, FixedChunksStartAtTheirStride) {
    struct TCase {
        u32 set;
        u32 stride;
    };
    // A set size of 0 or 100 is expected to give a 0x300000 stride; 0x400000 is kept as given.
    for (const TCase& c : {TCase{0, 0x300000}, TCase{100, 0x300000}, TCase{0x400000, 0x400000}}) {
        SCOPED_TRACE(c.set);
        const std::string path = g_fileWriterDir / "fixed.mp4";
        {
            CVxmMp4FileWriter w;
            // Before Open, setting the size is refused.
            EXPECT_EQ(w.SetMdatSize(c.set), VXM_MP4_ERR_NO_FILE);
            ASSERT_EQ(w.Open(path.c_str(), nullptr, 0), 0);
            // Sizes whose top bit is set would read as negative in the repair.
            EXPECT_EQ(w.SetMdatSize(0x80000000), VXM_MP4_ERR_PARAM);
            EXPECT_EQ(w.SetMdatSize(0xFFFFFFFF), VXM_MP4_ERR_PARAM);
            ASSERT_EQ(w.SetMdatSize(c.set), 0);
            TVxmStreamProperty v = VideoStream();
            ASSERT_EQ(w.AddStream(&v), 0);
            // Samples of a third of the stride: two fit a chunk, the third
            // does not.
            for (u32 i = 0; i < 5; ++i) ASSERT_EQ(Put(w, 1, Frame(c.stride / 3, i == 0), i == 0, i * 40), 0);
            ASSERT_EQ(w.EndWriting(), 0);
        }
        const Bytes f = ReadFile(path);
        // Every chunk takes a full stride, even the last one holding a single frame, so moov
        // starts at 24 + 3 strides.
        EXPECT_EQ(Chain(f, 24), (std::vector<std::pair<std::string, u64>>{
                                    {"mdat", 24}, {"mdat", 24 + c.stride}, {"mdat", 24 + 2ull * c.stride},
                                    {"moov", 24 + 3ull * c.stride}}));
        // The first mdat's size field is the whole stride, not just what it holds.
        EXPECT_EQ(Mp4Be32(f.data() + 24), c.stride);
        const TBoxRef moov = FindBox(f, 24 + 3ull * c.stride, f.size(), "moov");
        const TBoxRef stco = FindIn(f, Stbl(f, Trak(f, moov, 0)), {"stco"});
        const u32 third = c.stride / 3;
        // The samples of chunk n start 8 bytes past 24 + n strides and follow each other at steps
        // of the frame size.
        const std::vector<u32> want = {32, 32 + third, 24 + c.stride + 8, 24 + c.stride + 8 + third, 24 + 2 * c.stride + 8};
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Mp4Be32(f.data() + stco.payload() + 8 + 4 * i), want[i]) << i;
    }
}

TEST(Mp4FileWriter, OversizedSampleAndLateMdatSizeKeepTheChainWalkable) {
    const std::string path = g_fileWriterDir / "oversize.mp4";
    {
        CVxmMp4FileWriter w;
        ASSERT_EQ(w.Open(path.c_str(), nullptr, 0), 0);
        TVxmStreamProperty v = VideoStream();
        ASSERT_EQ(w.AddStream(&v), 0);
        ASSERT_EQ(Put(w, 1, Frame(1000, true), 1, 0), 0);  // an unlimited chunk
        ASSERT_EQ(w.SetMdatSize(0), 0);                      // fixed from now on
        ASSERT_EQ(Put(w, 1, Frame(0x200000), 0, 40), 0);     // still fits behind the first sample
        ASSERT_EQ(Put(w, 1, Frame(0x180000), 0, 80), 0);     // does not: a fixed chunk
        ASSERT_EQ(Put(w, 1, Frame(0x500000), 0, 120), 0);    // larger than a chunk: one of its own
        ASSERT_EQ(Put(w, 1, Frame(500), 0, 160), 0);
        ASSERT_EQ(w.EndWriting(), 0);
    }
    const Bytes f = ReadFile(path);
    // The first chunk began unlimited, so it ends right after its two samples (8 + 1000 +
    // 0x200000); adding 0x180000 would pass the 0x300000 stride, so the third sample opens a fixed
    // chunk at that point.
    const u64 first = 24, second = first + 8 + 1000 + 0x200000, third = second + 0x300000, fourth = third + 0x500000 + 8;
    EXPECT_EQ(Chain(f, 24), (std::vector<std::pair<std::string, u64>>{
                                {"mdat", first}, {"mdat", second}, {"mdat", third}, {"mdat", fourth},
                                {"moov", fourth + 0x300000}}));
    // The 0x500000 sample's chunk is sized to that sample plus its header, not to the stride, and
    // the 500-byte sample after it opens a normal fixed chunk.
    EXPECT_EQ(Mp4Be32(f.data() + third), 0x500000u + 8);
}

// ---- refusals ----

TEST(Mp4FileWriter, Refusals) {
    CVxmMp4FileWriter w;
    TVxmStreamProperty v = VideoStream(), a = AudioStream();
    const Bytes fr = Frame(50, true);
    // Without an open file every write call is refused; EndWriting answers with a parameter error
    // instead.
    EXPECT_EQ(w.AddStream(&v), VXM_MP4_ERR_NO_FILE);
    EXPECT_EQ(w.SetBufferSize(0), VXM_MP4_ERR_NO_FILE);
    EXPECT_EQ(Put(w, 1, fr, 1, 0), VXM_MP4_ERR_NO_FILE);
    EXPECT_EQ(w.EndWriting(), VXM_MP4_ERR_PARAM);
    EXPECT_EQ(w.Open(nullptr, nullptr, 0), VXM_MP4_ERR_PARAM);
    // A missing directory makes creation fail.
    EXPECT_EQ(w.Open((g_fileWriterDir / "no/such/dir.mp4").c_str(), nullptr, 0), VXM_MP4_ERR_CREATE);
    // A recording named like its side file would be truncated by it.
    EXPECT_EQ(w.Open((g_fileWriterDir / "rec.dat").c_str(), nullptr, 0), VXM_MP4_ERR_PARAM);
    // The refused name leaves no file behind.
    EXPECT_FALSE(Exists(g_fileWriterDir / "rec.dat"));

    const std::string path = g_fileWriterDir / "refusals.mp4";
    ASSERT_EQ(w.Open(path.c_str(), nullptr, 0), 0);
    EXPECT_EQ(w.AddStream(nullptr), VXM_MP4_ERR_PARAM);
    TVxmStreamProperty unknown = VideoStream(3, "MPG2");
    // An unknown compression code is refused, as is audio at a rate of 0 below.
    EXPECT_EQ(w.AddStream(&unknown), VXM_MP4_ERR_PARAM);
    TVxmStreamProperty silent = AudioStream(4, 0);
    EXPECT_EQ(w.AddStream(&silent), VXM_MP4_ERR_PARAM);
    ASSERT_EQ(w.AddStream(&v), 0);
    ASSERT_EQ(w.AddStream(&a), 0);
    EXPECT_EQ(Put(w, 1, fr, 1, 0), 0);
    // 9 was never added and 3 was refused, so both count as unknown streams.
    EXPECT_EQ(Put(w, 9, fr, 1, 10), VXM_MP4_ERR_NO_STREAM);
    EXPECT_EQ(Put(w, 3, fr, 1, 10), VXM_MP4_ERR_NO_STREAM);
    // Video data without a start code is refused.
    EXPECT_EQ(Put(w, 1, Bytes{0x65, 1, 2, 3}, 1, 20), VXM_MP4_ERR_NO_NAL);
    EXPECT_EQ(w.WriteSample(1, nullptr, 10, 1, 30, 0, nullptr), VXM_MP4_ERR_PARAM);
    EXPECT_EQ(w.WriteSample(1, fr.data(), 0, 1, 30, 0, nullptr), VXM_MP4_ERR_PARAM);
    EXPECT_EQ(Put(w, 2, Bytes(9, 9), 1, 30), 0);
    ASSERT_EQ(w.EndWriting(), 0);
    ASSERT_EQ(w.Close(), 0);
    // The refused samples left no trace in the tables or the chunk.
    const Bytes f = ReadFile(path);
    // The single chunk holds only the accepted 50-byte frame and the 9-byte audio sample, behind
    // its 8-byte header.
    EXPECT_EQ(Mp4Be32(f.data() + 24), 8u + fr.size() + 9);
    const TBoxRef moov = FindBox(f, 24, f.size(), "moov");
    EXPECT_EQ(StszCount(f, Stbl(f, Trak(f, moov, 0))), 1u);
    EXPECT_EQ(StszCount(f, Stbl(f, Trak(f, moov, 1))), 1u);
    // The refused streams made no third track.
    EXPECT_FALSE(Trak(f, moov, 2).ok);
}

}  // namespace
