// The MP4 box writer, the sample tables and the trak writer: the bytes they
// hand to their parents, the table rules, and the trak box read back through
// the reader's box tree.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp4readeratom.h"
#include "mp4testutil.h"
#include "mp4writeindex.h"
#include "mp4writetrak.h"

using namespace mp4test;

namespace {

// One folder for the whole program, made on first use of Path and removed at exit; each call of
// WriteAndRead writes trak.bin there again, so a trak test reads only the file it just wrote.
CTempDir g_writerDir;

// Big-endian 32-bit value at a byte offset; the caller keeps off + 4 within b.
u32 At32(const Bytes& b, size_t off) { return Mp4Be32(b.data() + off); }

// ---- boxes ----

TEST(Mp4WriterAtom, BufferedBoxReachesItsParentInBlocks) {
    // The payload takes many byte values (i * 7 wraps at 256), so a block sent out of order or
    // twice would change the bytes compared at the end.
    CMemWriter parent;
    Bytes payload(10000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<u8>(i * 7);
    {
        // With a 4096-byte buffer the 8-byte header waits in the buffer, so nothing reaches the
        // parent yet; 8 + 3000 stays below one block, then 7000 more make 10008: two full blocks
        // go out and 1816 bytes wait for Close.
        CWriterAtom box(parent, Mp4BoxType("mdat"), 4096);
        EXPECT_EQ(box.HeaderCode(), 0);
        EXPECT_TRUE(parent.m_writes.empty());
        EXPECT_EQ(box.Write(payload.data(), 3000), 0);
        EXPECT_EQ(box.Write(payload.data() + 3000, 7000), 0);
        EXPECT_EQ(parent.m_writes, (std::vector<u32>{4096, 4096}));
        EXPECT_EQ(box.Length(), 10008u);
        EXPECT_EQ(box.Close(), 0);
    }
    // Close sent the last 1816 bytes and patched the size field, which was already in the parent,
    // to 10008; leaving the scope adds no write.
    EXPECT_EQ(parent.m_writes, (std::vector<u32>{4096, 4096, 10008 - 8192}));
    EXPECT_EQ(parent.m_bytes, Box("mdat", payload));
}

TEST(Mp4WriterAtom, SizeFieldsOfPlainFixedAndNestedBoxes) {
    CMemWriter parent;
    // Positions count from the start of the root, so the moov header lands at 5 and its first
    // child at 5 + 8 = 13.
    parent.m_bytes.assign(5, 0xEE);  // the boxes start behind these
    {
        CWriterAtom outer(parent, Mp4BoxType("moov"));
        EXPECT_EQ(outer.Position(), 5u);
        {
            CWriterAtom inner(outer, Mp4BoxType("trak"));
            EXPECT_EQ(inner.Position(), 13u);
            const Bytes p = {1, 2, 3};
            inner.Write(p.data(), 3);
            // An unbuffered box sends its header at once with size 8; the 11 it ends with is
            // written only when the box closes.
            EXPECT_EQ(At32(parent.m_bytes, 13), 8u);  // patched at close
        }  // closed by its destructor
        // Buffer size 0 with a fixed size: the size field keeps 0x300000 although the box holds
        // only 9 bytes.
        CWriterAtom fixed(outer, Mp4BoxType("mdat"), 0, 0x300000);
        const Bytes p = {9};
        fixed.Write(p.data(), 1);
        EXPECT_EQ(fixed.Close(), 0);
        EXPECT_TRUE(fixed.IsClosed());
        // Closing moov patches its size to 8 + 11 + 9 = 28; the trak inside had to close first,
        // here by its destructor.
        EXPECT_EQ(outer.Close(), 0);
    }
    const Bytes want = Cat({Bytes(5, 0xEE), Box("moov", Cat({Box("trak", {1, 2, 3}), RawBox(0x300000, "mdat", {9})}))});
    EXPECT_EQ(parent.m_bytes, want);
}

TEST(Mp4WriterAtom, ReplaceReachesBufferedAndWrittenBytes) {
    CMemWriter parent;
    // Buffer of 16: header 8 plus 30 payload bytes make 38, so two blocks (32 bytes) reach the
    // parent and 6 stay buffered.
    CWriterAtom box(parent, Mp4BoxType("free"), 16);
    const Bytes p(30, 0);
    box.Write(p.data(), 30);  // 32 bytes went to the parent, 6 are buffered
    const Bytes mark = {1, 2, 3, 4, 5, 6};
    // Offsets count from the box's header: bytes 29 to 31 are patched in the parent, 32 to 34 in
    // the buffer.
    EXPECT_EQ(box.Replace(29, mark.data(), 6), 0);  // across the two parts
    EXPECT_EQ(box.Close(), 0);
    Bytes want = Box("free", p);
    std::copy(mark.begin(), mark.end(), want.begin() + 29);
    EXPECT_EQ(parent.m_bytes, want);
}

// A box whose length reaches kBoxLimit cannot be closed, and its size field is left as first
// written.
TEST(Mp4WriterAtom, BoxOfFourGiBIsRefused) {
    CMemWriter parent;
    CWriterAtom box(parent, Mp4BoxType("mdat"));
    box.RaiseLength(mp4::kBoxLimit);
    EXPECT_EQ(box.Close(), MP4_WRITE_ERR_TOO_BIG);
    EXPECT_EQ(At32(parent.m_bytes, 0), 8u);  // never patched
    // The refused box left the parent with its 8-byte header only, so this header starts at 8; one
    // byte under the limit gives the largest 32-bit size, 0xFFFFFFFF.
    CWriterAtom under(parent, Mp4BoxType("mdat"));
    under.RaiseLength(mp4::kBoxLimit - 1);
    EXPECT_EQ(under.Close(), 0);
    EXPECT_EQ(At32(parent.m_bytes, 8), 0xFFFFFFFFu);
}

// Every write of the parent answers disk full while its bytes are still appended, so the code
// returned is what each call must pass on.
TEST(Mp4WriterAtom, FailedWritesAreTheResult) {
    CMemWriter parent;
    parent.m_nFail = FILEIO_ERR_DISK_FULL;
    CWriterAtom plain(parent, Mp4BoxType("free"));
    EXPECT_EQ(plain.HeaderCode(), FILEIO_ERR_DISK_FULL);
    // An 8-byte buffer holds the header exactly; the 4 more bytes force the flush whose failure
    // Write and then Close report.
    CWriterAtom buffered(parent, Mp4BoxType("mdat"), 8);
    EXPECT_EQ(buffered.HeaderCode(), 0);  // still in the buffer
    const Bytes p(4, 0);
    EXPECT_EQ(buffered.Write(p.data(), 4), FILEIO_ERR_DISK_FULL);
    EXPECT_EQ(buffered.Close(), FILEIO_ERR_DISK_FULL);
}

// ---- block lists and tables ----

TEST(Mp4WriteIndex, BlockListsCountAndStoreBigEndian) {
    // A 32-bit list holds 0x40000 entries (1 MiB) in a block, and even an empty list has one
    // block; entry 0x40001 opens the second block, and reading past the count gives 0.
    CWriteIndexBlocks l32;
    EXPECT_EQ(l32.Count(), 0u);
    EXPECT_EQ(l32.BlockCount(), 1u);
    for (u32 i = 0; i < 0x40000; ++i) l32.Add32(i);
    EXPECT_EQ(l32.BlockCount(), 1u);
    l32.Add32(0xA1B2C3D4);
    EXPECT_EQ(l32.BlockCount(), 2u);
    EXPECT_EQ(l32.Count(), 0x40001u);
    EXPECT_EQ(l32.Get32(0x3FFFF), 0x3FFFFu);
    EXPECT_EQ(l32.Get32(0x40000), 0xA1B2C3D4u);
    EXPECT_EQ(l32.Get32(0x40001), 0u);

    // In 64-bit mode a block holds 0x20000 entries, again 1 MiB; WriteTo sends one write for each
    // block's used bytes, so entry 0x20000 starts the 8-byte second write.
    CWriteIndexBlocks l64(true);
    for (u32 i = 0; i < 0x20001; ++i) l64.Add64(static_cast<u64>(i) << 32 | 0x0102);
    EXPECT_EQ(l64.BlockCount(), 2u);
    CMemWriter out;
    EXPECT_EQ(l64.WriteTo(out), 0);
    EXPECT_EQ(out.m_writes, (std::vector<u32>{0x100000, 8}));
    EXPECT_EQ(Mp4Be64(out.m_bytes.data() + 0x100000), 0x20000ull << 32 | 0x0102);
}

// 262145 offsets, all below 2 GiB, give stco: header 8, version/flags 4 and count 4, then 4 bytes
// each; the last entry sits at 16 + 262144 * 4.
TEST(Mp4WriteIndex, ChunkOffsetPastOneBlock) {
    CWriteIndexOffset offsets;
    for (u32 i = 0; i < 262145; ++i) offsets.Add(1000 + i);
    EXPECT_EQ(offsets.GetList32().BlockCount(), 2u);
    CMemWriter stbl;
    EXPECT_EQ(offsets.Write(stbl), 0);
    // Header, version/flags and count, one full block, then 4 bytes.
    EXPECT_EQ(stbl.m_writes, (std::vector<u32>{8, 8, 0x100000, 4}));
    EXPECT_EQ(At32(stbl.m_bytes, 0), 16u + 262145 * 4);
    EXPECT_EQ(At32(stbl.m_bytes, 4), Mp4BoxType("stco"));
    EXPECT_EQ(At32(stbl.m_bytes, 12), 262145u);
    EXPECT_EQ(At32(stbl.m_bytes, 16 + 262144 * 4), 1000u + 262144);
}

// 0x7FFFFFFF still fits; 0x80000000 turns the whole table into co64, so the earlier 100 and the
// later 300 also take 8 bytes: 16 + 4 * 8 = 48.
TEST(Mp4WriteIndex, OffsetAboveTwoGiBSwitchesToCo64) {
    CWriteIndexOffset offsets;
    offsets.Add(100);
    offsets.Add(0x7FFFFFFF);
    offsets.Add(0x80000000);
    offsets.Add(300);  // once 64-bit, always 64-bit
    CMemWriter stbl;
    EXPECT_EQ(offsets.Write(stbl), 0);
    const Bytes& b = stbl.m_bytes;
    ASSERT_EQ(b.size(), 16u + 4 * 8);
    EXPECT_EQ(At32(b, 4), Mp4BoxType("co64"));
    EXPECT_EQ(At32(b, 12), 4u);
    EXPECT_EQ(Mp4Be64(b.data() + 16), 100u);
    EXPECT_EQ(Mp4Be64(b.data() + 24), 0x7FFFFFFFu);
    EXPECT_EQ(Mp4Be64(b.data() + 32), 0x80000000u);
    EXPECT_EQ(Mp4Be64(b.data() + 40), 300u);

    // A table without offsets writes no box at all.
    CWriteIndexOffset none;
    CMemWriter empty;
    EXPECT_EQ(none.Write(empty), 0);
    EXPECT_TRUE(empty.m_bytes.empty());
}

// Writes one stsz into a fresh parent and returns its bytes.
Bytes SizesBox(const CWriteIndexSize& s) {
    CMemWriter stbl;
    EXPECT_EQ(s.Write(stbl), 0);
    return stbl.m_bytes;
}

TEST(Mp4WriteIndex, EqualSizesKeepOnlyACount) {
    CWriteIndexSize sizes;
    // An empty table still writes stsz: version/flags, sample size 0 and count 0 make 12 zero
    // bytes.
    EXPECT_EQ(SizesBox(sizes), Box("stsz", Bytes(12, 0)));
    // While every size equals the first, only the size and a count are kept and the list stays
    // empty.
    for (int i = 0; i < 100; ++i) sizes.Add(1000);
    EXPECT_EQ(sizes.GetList().Count(), 0u);
    Bytes want;
    Put32(want, 0);
    Put32(want, 1000);
    Put32(want, 100);
    EXPECT_EQ(SizesBox(sizes), Box("stsz", want));

    // The first different size fills the list with 100 copies of 1000 before 999; from then on
    // each size is stored, an equal one too.
    sizes.Add(999);
    ASSERT_EQ(sizes.GetList().Count(), 101u);
    for (u32 i = 0; i < 100; ++i) EXPECT_EQ(sizes.GetList().Get32(i), 1000u);
    EXPECT_EQ(sizes.GetList().Get32(100), 999u);
    sizes.Add(1000);
    EXPECT_EQ(sizes.GetList().Count(), 102u);
    want.clear();
    Put32(want, 0);
    Put32(want, 0);
    Put32(want, 102);
    for (u32 i = 0; i < 102; ++i) Put32(want, sizes.GetList().Get32(i));
    EXPECT_EQ(SizesBox(sizes), Box("stsz", want));
}

// Expected stts: version/flags 0, entry count, then a count and a delta for each run.
Bytes Stts(std::initializer_list<std::pair<u32, u32>> entries) {
    Bytes p;
    Put32(p, 0);
    Put32(p, static_cast<u32>(entries.size()));
    for (auto [count, delta] : entries) {
        Put32(p, count);
        Put32(p, delta);
    }
    return Box("stts", p);
}

// Prepare must come before Write; stts and the ctts from WriteOffsets land in one parent, and a
// table without reordering adds no ctts.
Bytes TimesBox(CWriteIndexTime& t, bool bEnd) {
    t.Prepare(bEnd);
    CMemWriter stbl;
    EXPECT_EQ(t.Write(stbl), 0);
    EXPECT_EQ(t.WriteOffsets(stbl), 0);
    return stbl.m_bytes;
}

// Expected ctts: version/flags 0, entry count, then a count and a composition offset for each run.
Bytes Ctts(std::initializer_list<std::pair<u32, u32>> entries) {
    Bytes p;
    Put32(p, 0);
    Put32(p, static_cast<u32>(entries.size()));
    for (auto [count, offset] : entries) {
        Put32(p, count);
        Put32(p, offset);
    }
    return Box("ctts", p);
}

// Times given to the tables count 10000 to the millisecond, units of 100 ns.
constexpr u64 kMs = 10000;

// At 90 kHz, 40 ms is 3600; before the end 4 samples give only 3 deltas, and preparing again
// without a new sample gives the same box.
TEST(Mp4WriteIndex, AnIndexBeforeTheEndHasNoDeltaForTheLatest) {
    CWriteIndexTime t;  // 90 kHz
    EXPECT_TRUE(TimesBox(t, false).empty());  // no samples, no stts
    for (u64 ms : {0, 40, 80, 120}) t.Add(ms * kMs);
    const Bytes first = TimesBox(t, false);
    EXPECT_EQ(first, Stts({{3, 3600}}));  // the latest sample has no delta yet
    EXPECT_EQ(TimesBox(t, false), first);
    t.Add(160 * kMs);
    EXPECT_EQ(TimesBox(t, false), Stts({{4, 3600}}));
    // The end gives the latest sample the delta of the one before.
    EXPECT_EQ(TimesBox(t, true), Stts({{5, 3600}}));
    // Five samples of 3600 each: 18000.
    EXPECT_EQ(t.GetMediaDuration(), 5u * 3600);
}

TEST(Mp4WriteIndex, DeltasInTheTrackScale) {
    struct TCase {
        const char* name;
        u32 scale;
        std::vector<u64> ms;
        std::vector<u32> durations;  // known durations, empty when none
        Bytes want;                  // in end mode
    };
    // Equal times give a delta of 1 and the next delta 3599 so the sum stays 3600; at 44.1 kHz 22,
    // 45 and 68 ms map to 970, 1984 and 2998 (truncated), so deltas 970, 1014, 1014, and the last
    // repeats 1014; with a gap, two samples take 1024 and the third reaches 200 ms = 9600 by 9600
    // - 2048, the last its own 1024.
    const std::vector<TCase> cases = {
        {"same millisecond gives 1", 90000, {0, 0, 40}, {}, Stts({{1, 1}, {2, 3599}})},
        {"a later start than 0", 90000, {1000, 1040, 1080}, {}, Stts({{3, 3600}})},
        {"audio 8 kHz, 20 ms", 8000, {0, 20, 40, 60}, {}, Stts({{4, 160}})},
        {"44.1 kHz keeps the rounding in Q", 44100, {0, 22, 45, 68}, {}, Stts({{1, 970}, {3, 1014}})},
        // AAC frames: 1024 samples each, whatever the millisecond times say.
        {"known durations", 48000, {0, 21, 43, 64, 85}, {1024, 1024, 1024, 1024, 1024}, Stts({{5, 1024}})},
        {"a gap in known durations", 48000, {0, 21, 43, 200}, {1024, 1024, 1024, 1024},
         Stts({{2, 1024}, {1, 9600 - 2048}, {1, 1024}})},
    };
    for (const TCase& c : cases) {
        CWriteIndexTime t;
        t.SetTimeScale(c.scale);
        for (size_t i = 0; i < c.ms.size(); ++i) t.Add(c.ms[i] * kMs, c.durations.empty() ? 0 : c.durations[i]);
        EXPECT_EQ(TimesBox(t, true), c.want) << c.name;
        // The first time comes back in input units, whatever the scale.
        EXPECT_EQ(t.GetFirstTime(), c.ms.front() * kMs) << c.name;
    }
}

// Frames in decode order (I P B B at 25 fps): decode times follow the sorted
// presentation times, ctts carries the difference plus the decoding delay.
TEST(Mp4WriteIndex, ReorderedFramesGetCompositionOffsets) {
    // Sorted times 0..240 ms give decode times 3600 apart; offset = presentation - decode + 3600:
    // the frame shown at 120 decodes at 40, so 7200 + 3600, and the one shown at 40 decodes at 80,
    // so -3600 + 3600 = 0.
    CWriteIndexTime t;
    for (u64 ms : {0, 120, 40, 80, 240, 160, 200}) t.Add(ms * kMs);
    EXPECT_EQ(TimesBox(t, true), Cat({Stts({{7, 3600}}),
                                      Ctts({{1, 3600}, {1, 3 * 3600}, {2, 0}, {1, 3 * 3600}, {2, 0}})}));
    // The delay is the 40 ms by which the frame shown at 40 decodes later, which keeps every
    // offset at 0 or above.
    EXPECT_EQ(t.GetDecodeDelay(), 3600u);
    EXPECT_TRUE(t.IsReordered());
    EXPECT_EQ(t.GetFirstTime(), 0u);
}

TEST(Mp4WriteIndex, TablesOfVideoAudioAndEmptyTracks) {
    CWriteSampleTables video(true, 90000);
    // The arguments are size, time, key flag and offset; keys 1 and 3 fill stss, and each sample
    // gets a chunk of its own even where 40 + 500 = 540 makes them adjacent, so stsc has one run
    // of one sample per chunk.
    video.AddSample(500, 0, 1, 40);
    video.AddSample(100, 40 * kMs, 0, 540);
    video.AddSample(100, 80 * kMs, 1, 640);
    CMemWriter stbl;
    video.PrepareTimes(true);
    EXPECT_EQ(video.Write(stbl), 0);
    Bytes stss, stsc, stsz, stco;
    for (u32 v : {0u, 2u, 1u, 3u}) Put32(stss, v);
    for (u32 v : {0u, 1u, 1u, 1u, 1u}) Put32(stsc, v);
    for (u32 v : {0u, 0u, 3u, 500u, 100u, 100u}) Put32(stsz, v);
    for (u32 v : {0u, 3u, 40u, 540u, 640u}) Put32(stco, v);
    EXPECT_EQ(stbl.m_bytes, Cat({Stts({{3, 3600}}), Box("stss", stss), Box("stsc", stsc), Box("stsz", stsz),
                                 Box("stco", stco)}));

    // Audio writes no stss; one sample in index mode has no delta, so stts holds no entries.
    CWriteSampleTables audio(false, 48000);
    audio.AddSample(300, 0, 1, 8);
    CMemWriter astbl;
    audio.PrepareTimes(false);
    EXPECT_EQ(audio.Write(astbl), 0);
    Bytes asz;
    for (u32 v : {0u, 300u, 1u}) Put32(asz, v);
    Bytes aco;
    for (u32 v : {0u, 1u, 8u}) Put32(aco, v);
    EXPECT_EQ(astbl.m_bytes, Cat({Stts({}), Box("stsc", stsc), Box("stsz", asz), Box("stco", aco)}));

    // A track without samples writes neither stts, stss nor stco, only an empty stsc and stsz.
    CWriteSampleTables empty(true, 90000);
    CMemWriter estbl;
    empty.PrepareTimes(true);
    EXPECT_EQ(empty.Write(estbl), 0);
    EXPECT_EQ(estbl.m_bytes, Cat({Box("stsc", Bytes(8, 0)), Box("stsz", Bytes(12, 0))}));
}

TEST(Mp4WriteIndex, FirstFailureStopsTheTables) {
    CWriteSampleTables video(true, 90000);
    video.AddSample(5, 0, 1, 0);
    CMemWriter stbl;
    // The failing parent answers an error to the first write, the stts header, and no later table
    // is tried.
    stbl.m_nFail = FILEIO_ERR_WRITE;
    video.PrepareTimes(true);
    EXPECT_EQ(video.Write(stbl), FILEIO_ERR_WRITE);
    EXPECT_EQ(stbl.m_writes.size(), 1u);  // the stts header only
}

// ---- trak ----

class CTestHandler final : public IWriteTypeHandler {
public:
    // Records the ES id it was given and writes a test entry of 2 + 2 + 4 bytes: reference index,
    // ES id, time scale.
    CTestHandler(bool bVideo, u32 dwScale) : m_bVideo(bVideo), m_dwScale(dwScale) {}
    u32 GetHandlerType() const override { return m_bVideo ? Mp4BoxType("vide") : Mp4BoxType("soun"); }
    int AddTrakBoxes(IWriterAtom&) override { return 0; }
    bool IsVideo() const override { return m_bVideo; }
    bool IsAudio() const override { return !m_bVideo; }
    int WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wRef, u32 dwScale) override {
        m_wEsId = wEsId;
        CWriterAtom entry(stsd, Mp4BoxType("test"));
        u8 by[8];
        Mp4PutBe16(by, wRef);
        Mp4PutBe16(by + 2, wEsId);
        Mp4PutBe32(by + 4, dwScale);
        entry.Write(by, sizeof by);
        return entry.Close();
    }
    u32 GetTimeScale() const override { return m_dwScale; }
    // 0x10500 keeps 0x500 = 1280 in its low 16 bits, which tkhd shows as 0x05000000.
    u32 GetWidth() const override { return m_bVideo ? 0x10500 : 0; }   // only the low 16 bits count
    u32 GetHeight() const override { return m_bVideo ? 240 : 0; }
    int WriteSample(IWriterAtom& mdat, const u8* p, u32 n, u32* pdw) override {
        *pdw = n;
        return mdat.Write(p, n);
    }
    u16 m_wEsId = 0;

private:
    bool m_bVideo;
    u32 m_dwScale;
};

// Four-character types of the direct children in file order, separated by spaces.
std::string Types(CReaderAtom& a) {
    std::string s;
    for (u32 i = 0; i < a.GetChildCount(); ++i) {
        const u32 t = a.GetChild(i)->GetType();
        if (!s.empty()) s += ' ';
        for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>(t >> sh);
    }
    return s;
}

// Payload bytes after the header; a null box fails the test and gives an empty result.
Bytes PayloadOf(CReaderAtom* a) {
    EXPECT_TRUE(a);
    if (!a) return {};
    Bytes b(a->GetPayloadSize());
    EXPECT_EQ(a->Read(a->GetHeaderSize(), static_cast<u32>(b.size()), b.data()), 0);
    return b;
}

// Writes one trak into moov in a file and reads it back as a tree.
struct TTrakFile {
    CTreeFile tree;
    CReaderAtom* trak = nullptr;
};

// The writer's scope closes the file before it is read; PrepareTimes must run with the same bEnd
// before Mp4WriteTrak, and each ASSERT ends only this function, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void WriteAndRead(TTrakFile& t, IWriteTypeHandler& h, CWriteSampleTables& tables, const TWriteTrakParams& params) {
    const std::string path = g_writerDir / "trak.bin";
    {
        CWriterFile f;
        ASSERT_EQ(f.Open(path.c_str()), 0);
        CWriterAtom moov(f, Mp4BoxType("moov"));
        tables.PrepareTimes(params.bEnd);
        ASSERT_EQ(Mp4WriteTrak(moov, h, tables, params), 0);
        ASSERT_EQ(moov.Close(), 0);
    }
    CReaderAtom* root = t.tree.Open(path);
    ASSERT_TRUE(root);
    t.trak = root->FindChild(Mp4BoxType("moov"))->FindChild(Mp4BoxType("trak"));
    ASSERT_TRUE(t.trak);
}

TEST(Mp4WriteTrak, VideoTrackStartingLate) {
    CTestHandler h(true, 90000);
    CWriteSampleTables tables(true, 90000);
    // Starts 2 s after the movie's base time, 3 samples 40 ms apart.
    for (u64 ms : {3000, 3040, 3080}) tables.AddSample(10, ms * kMs, ms == 3000, ms);
    TTrakFile t;
    // Track ID 7, base 1000 ms, end mode; the first sample at 3000 ms lies 2000 ms after the base.
    ASSERT_NO_FATAL_FAILURE(WriteAndRead(t, h, tables, {7, 2, 1000 * kMs, true}));
    EXPECT_EQ(Types(*t.trak), "tkhd edts mdia");
    EXPECT_EQ(h.m_wEsId, 3);

    const Bytes tkhd = PayloadOf(t.trak->FindChild(Mp4BoxType("tkhd")));
    ASSERT_EQ(tkhd.size(), mp4::kTkhdPayloadV0);
    EXPECT_EQ(At32(tkhd, 0), 7u);                 // version 0, flags 7
    EXPECT_EQ(At32(tkhd, 12), 7u);                // track ID
    // 2000 ms of empty edit plus 120 ms of samples, 2120 * 90 = 190800.
    EXPECT_EQ(At32(tkhd, 20), 2120u * 90);        // (3000 - 1000) ms, then 3 frames of 40 ms, at 90 kHz
    EXPECT_EQ(Mp4Be16(tkhd.data() + 36), 0u);     // no volume for video
    EXPECT_EQ(At32(tkhd, 40), 0x00010000u);
    EXPECT_EQ(At32(tkhd, 72), 0x40000000u);
    EXPECT_EQ(At32(tkhd, 76), 0x05000000u);       // 16.16 of the width's low 16 bits
    EXPECT_EQ(At32(tkhd, 80), 240u << 16);

    CReaderAtom* edts = t.trak->FindChild(Mp4BoxType("edts"));
    const Bytes elst = PayloadOf(edts->FindChild(Mp4BoxType("elst")));
    Bytes want;
    // Version 0 and 2 edits: an empty edit of 2000 * 90 = 180000 with media time -1, then 10800 of
    // media from time 0, both at rate 1.
    for (u32 v : {0u, 2u, 180000u, 0xFFFFFFFFu, 0x10000u, 120u * 90, 0u, 0x10000u}) Put32(want, v);
    EXPECT_EQ(elst, want);

    CReaderAtom* mdia = t.trak->FindChild(Mp4BoxType("mdia"));
    EXPECT_EQ(Types(*mdia), "mdhd hdlr minf");
    const Bytes mdhd = PayloadOf(mdia->FindChild(Mp4BoxType("mdhd")));
    ASSERT_EQ(mdhd.size(), mp4::kMdhdPayloadV0);
    EXPECT_EQ(At32(mdhd, 12), 90000u);
    EXPECT_EQ(At32(mdhd, 16), 120u * 90);  // the media's own duration, without the empty edit
    EXPECT_EQ(Mp4Be16(mdhd.data() + 20), 0x55C4u);
    const Bytes hdlr = PayloadOf(mdia->FindChild(Mp4BoxType("hdlr")));
    ASSERT_EQ(hdlr.size(), mp4::kHdlrPayload);
    EXPECT_EQ(At32(hdlr, 8), Mp4BoxType("vide"));
    CReaderAtom* minf = mdia->FindChild(Mp4BoxType("minf"));
    EXPECT_EQ(Types(*minf), "vmhd dinf stbl");
    EXPECT_EQ(PayloadOf(minf->FindChild(Mp4BoxType("vmhd"))), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    CReaderAtom* dref = minf->FindChild(Mp4BoxType("dinf"))->FindChild(Mp4BoxType("dref"));
    EXPECT_EQ(PayloadOf(dref), Cat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, Box("url ", {0, 0, 0, 1})}));
    CReaderAtom* stbl = minf->FindChild(Mp4BoxType("stbl"));
    EXPECT_EQ(Types(*stbl), "stsd stts stss stsc stsz stco");
    const Bytes stsd = PayloadOf(stbl->FindChild(Mp4BoxType("stsd")));
    // The entry shows reference 1, ES id 3 and 0x15F90 = 90000.
    EXPECT_EQ(stsd, Cat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, Box("test", {0, 1, 0, 3, 0, 1, 0x5F, 0x90})}));
}

TEST(Mp4WriteTrak, AudioTrackAndEmptyTrack) {
    CTestHandler h(false, 48000);
    CWriteSampleTables tables(false, 48000);
    // Starts at time 0, which is the base 0, and the index mode leaves the latest sample without a
    // delta.
    for (u64 ms : {0, 20, 40}) tables.AddSample(50, ms * kMs, 1, ms + 8);
    TTrakFile t;
    ASSERT_NO_FATAL_FAILURE(WriteAndRead(t, h, tables, {1, 0, 0, false}));
    EXPECT_EQ(Types(*t.trak), "tkhd mdia");  // starts at the base: no edts
    const Bytes tkhd = PayloadOf(t.trak->FindChild(Mp4BoxType("tkhd")));
    EXPECT_EQ(Mp4Be16(tkhd.data() + 36), mp4::kVolume);
    EXPECT_EQ(At32(tkhd, 76), 0u);
    CReaderAtom* mdia = t.trak->FindChild(Mp4BoxType("mdia"));
    const Bytes mdhd = PayloadOf(mdia->FindChild(Mp4BoxType("mdhd")));
    EXPECT_EQ(At32(mdhd, 12), 48000u);
    // Two deltas of 20 ms at 48 kHz: 2 * 960 = 1920.
    EXPECT_EQ(At32(mdhd, 16), 40u * 48);  // an index: the latest sample has no delta yet
    EXPECT_EQ(At32(PayloadOf(mdia->FindChild(Mp4BoxType("hdlr"))), 8), Mp4BoxType("soun"));
    CReaderAtom* minf = mdia->FindChild(Mp4BoxType("minf"));
    EXPECT_EQ(Types(*minf), "smhd dinf stbl");
    EXPECT_EQ(PayloadOf(minf->FindChild(Mp4BoxType("smhd"))), Bytes(8, 0));
    EXPECT_EQ(Types(*minf->FindChild(Mp4BoxType("stbl"))), "stsd stts stsc stsz stco");

    CTestHandler hv(true, 90000);
    CWriteSampleTables none(true, 90000);
    TTrakFile e;
    // No samples: duration 0, and stbl keeps only stsd, stsc and stsz.
    ASSERT_NO_FATAL_FAILURE(WriteAndRead(e, hv, none, {2, 1, 0, true}));
    EXPECT_EQ(At32(PayloadOf(e.trak->FindChild(Mp4BoxType("tkhd"))), 20), 0u);
    CReaderAtom* stbl = e.trak->FindChild(Mp4BoxType("mdia"))->FindChild(Mp4BoxType("minf"))->FindChild(Mp4BoxType("stbl"));
    EXPECT_EQ(Types(*stbl), "stsd stsc stsz");
}

TEST(Mp4WriteTrak, LongTracksTakeVersionOne) {
    CTestHandler h(true, 90000);
    CWriteSampleTables tables(true, 90000);
    // 7 h at 90 kHz is 2,268,000,000 units, above 2^31; in end mode the last repeats it,
    // 4,536,000,000, which needs 64 bits.
    const u64 qwLate = 7ull * 3600 * 1000;  // 7 h: beyond 2^31 at 90 kHz
    tables.AddSample(10, 0, 1, 0);
    tables.AddSample(10, qwLate * kMs, 0, 10);
    TTrakFile t;
    ASSERT_NO_FATAL_FAILURE(WriteAndRead(t, h, tables, {1, 0, 0, true}));
    const Bytes tkhd = PayloadOf(t.trak->FindChild(Mp4BoxType("tkhd")));
    // Version 1 widens the times to 64 bits: track ID moves to 20, duration to 28 and width to 88;
    // in mdhd the scale is at 20, duration at 24 and language at 32.
    ASSERT_EQ(tkhd.size(), mp4::kTkhdPayloadV1);
    EXPECT_EQ(tkhd[0], 1);
    EXPECT_EQ(At32(tkhd, 20), 1u);
    EXPECT_EQ(Mp4Be64(tkhd.data() + 28), 2 * qwLate * 90);  // the last lasts as long as the one before
    EXPECT_EQ(At32(tkhd, 88), 0x05000000u);
    const Bytes mdhd = PayloadOf(t.trak->FindChild(Mp4BoxType("mdia"))->FindChild(Mp4BoxType("mdhd")));
    ASSERT_EQ(mdhd.size(), mp4::kMdhdPayloadV1);
    EXPECT_EQ(At32(mdhd, 20), 90000u);
    EXPECT_EQ(Mp4Be64(mdhd.data() + 24), 2 * qwLate * 90);
    EXPECT_EQ(Mp4Be16(mdhd.data() + 32), 0x55C4u);

    // A track that starts hours after the base: elst version 1.
    CWriteSampleTables late(true, 90000);
    // A lone sample 7 h after the base: the empty edit of qwLate * 90 needs elst version 1, where
    // each entry takes 20 bytes, so the second starts at 8 + 20 = 28.
    late.AddSample(10, qwLate * kMs, 1, 0);
    TTrakFile l;
    ASSERT_NO_FATAL_FAILURE(WriteAndRead(l, h, late, {1, 0, 0, true}));
    const Bytes elst = PayloadOf(l.trak->FindChild(Mp4BoxType("edts"))->FindChild(Mp4BoxType("elst")));
    ASSERT_EQ(elst.size(), mp4::kElstPayloadV1);
    EXPECT_EQ(Mp4Be64(elst.data() + 8), qwLate * 90);
    EXPECT_EQ(Mp4Be64(elst.data() + 16), ~0ull);
    // The lone sample's edit lasts 90 units, 1 ms at 90 kHz.
    EXPECT_EQ(Mp4Be64(elst.data() + 28), 90u);
}

}  // namespace
