// The side index journal: its batches written, read back and made into moov.
#include "mp4sideindex.h"

#include <array>
#include <cstring>
#include <memory>

#include "mp4writermovie.h"
#include "zep/zeplog.h"

namespace {

// Builds the byte-at-a-time lookup table for the reflected CRC-32 at compile time. Entry i is i
// shifted right eight times, and the polynomial is folded in each time the dropped bit is 1.
constexpr std::array<u32, 256> MakeCrcTable() {
    std::array<u32, 256> t{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<u32, 256> kCrcTable = MakeCrcTable();

// A track handler that writes back what the journal recorded of the
// writer's handler: enough for moov, no samples.
class CSideTrackHandler final : public IWriteTypeHandler {
public:
    // Keeps a reference, not a copy, so the TSideTrack must outlive the handler. Mp4SideIndexMoov
    // meets this because the index outlives its tracks vector.
    explicit CSideTrackHandler(const TSideTrack& t) : m_t(t) {}
    u32 GetHandlerType() const override { return m_t.dwHandlerType; }
    int AddTrakBoxes(IWriterAtom& trak) override { return Put(trak, m_t.trakBoxes); }
    bool IsVideo() const override { return m_t.bVideo; }
    bool IsAudio() const override { return m_t.bAudio; }
    int WriteSampleEntry(IWriterAtom& stsd, u16, u16, u32) override { return Put(stsd, m_t.sampleEntry); }
    u32 GetTimeScale() const override { return m_t.dwTimeScale; }
    u32 GetWidth() const override { return m_t.dwWidth; }
    u32 GetHeight() const override { return m_t.dwHeight; }
    // The journal records only the index and never sample bytes, so this handler refuses any
    // sample with a parameter error.
    int WriteSample(IWriterAtom&, const u8*, u32, u32*) override { return MP4_MOVIE_ERR_PARAM; }

private:
    // Writes the recorded bytes back unchanged. An empty vector writes nothing and counts as
    // success.
    static int Put(IWriterAtom& box, const std::vector<u8>& b) {
        return b.empty() ? 0 : box.Write(b.data(), static_cast<u32>(b.size()));
    }
    const TSideTrack& m_t;
};

// A reader over the bytes of one record.
class CFields {
public:
    CFields(const u8* p, size_t n) : m_p(p), m_n(n) {}
    // Checks that n more bytes remain without advancing. A shortfall clears m_ok for good, so
    // every later read returns 0 or empty, and Ok or AtEnd report the failure once a whole run of
    // reads is done.
    bool Take(size_t n) {
        if (m_n - m_at < n) return m_ok = false;
        return true;
    }
    u32 U32() {
        if (!Take(4)) return 0;
        m_at += 4;
        return Mp4Be32(m_p + m_at - 4);
    }
    u64 U64() {
        if (!Take(8)) return 0;
        m_at += 8;
        return Mp4Be64(m_p + m_at - 8);
    }
    u8 U8() { return Take(1) ? m_p[m_at++] : 0; }
    // Reads a 4-byte length, then that many bytes. A length past the end yields an empty vector
    // and a failed reader.
    std::vector<u8> Sized() {
        const u32 n = U32();
        if (!Take(n)) return {};
        m_at += n;
        return {m_p + m_at - n, m_p + m_at};
    }
    bool Ok() const { return m_ok; }
    // The whole payload must be consumed, so a record longer or shorter than its type's fields is
    // refused.
    bool AtEnd() const { return m_ok && m_at == m_n; }

private:
    const u8* m_p;
    size_t m_n;
    size_t m_at = 0;
    bool m_ok = true;
};

// One checked batch, read whole before any of it is applied.
struct TBatch {
    struct TOp {
        u32 dwType;
        TSideTrack track;  // a description, or the samples of track.dwPosition
        u32 dwTime = 0;
    };
    std::vector<TOp> ops;
};

// Reads the records of a batch [p, p + n): false for a batch that does not
// hold together with itself or with the index so far.
bool ReadBatch(const u8* p, size_t n, u64 qwMediaEnd, const TSideIndex& index, TBatch& batch) {
    // Counts tracks described so far, including ones earlier in this batch. A samples record may
    // therefore name a track described by an earlier record of the same batch, but not by a later
    // one.
    size_t nTracks = index.tracks.size();
    size_t at = 0;
    while (at < n) {
        if (n - at < mp4side::kRecordHeader) return false;
        const u32 dwType = Mp4Be32(p + at), dwSize = Mp4Be32(p + at + 4);
        if (dwSize > n - at - mp4side::kRecordHeader) return false;
        CFields f(p + at + mp4side::kRecordHeader, dwSize);
        // Moves past the whole record before parsing, so the next pass starts at the next header
        // while f reads only within dwSize.
        at += mp4side::kRecordHeader + dwSize;
        TBatch::TOp op{dwType, {}, 0};
        TSideTrack& t = op.track;
        if (dwType == mp4side::kCreationType) {
            op.dwTime = f.U32();
        } else if (dwType == mp4side::kTrackType) {
            t.dwPosition = f.U32();
            t.byTrackId = f.U8();
            t.bVideo = f.U8() != 0;
            t.bAudio = f.U8() != 0;
            // The zero padding byte is read and dropped.
            f.U8();
            t.dwHandlerType = f.U32();
            t.dwTimeScale = f.U32();
            t.dwWidth = f.U32();
            t.dwHeight = f.U32();
            t.trakBoxes = f.Sized();
            t.sampleEntry = f.Sized();
            // Tracks come in their order; a later description keeps the
            // kind and time scale its samples were timed in.
            if (t.dwPosition > nTracks || t.dwTimeScale == 0) return false;
            // A position equal to the count so far adds a new track: with 2 tracks known, position
            // 2 becomes the third, and position 5 was already refused above.
            if (t.dwPosition == nTracks) {
                ++nTracks;
            } else if (t.dwPosition < index.tracks.size()) {
                const TSideTrack& old = index.tracks[t.dwPosition];
                if (old.bVideo != t.bVideo || old.dwTimeScale != t.dwTimeScale) return false;
            }
        } else if (dwType == mp4side::kSamplesType) {
            t.dwPosition = f.U32();
            const u32 dwCount = f.U32();
            // The payload must be exactly the 8-byte head plus 28 bytes per sample, e.g. 3 samples
            // need dwSize 92. The 64-bit product keeps a huge count from wrapping past this check.
            // A count of 0 matches nothing PutSamples writes.
            if (!f.Ok() || t.dwPosition >= nTracks || dwCount == 0 ||
                u64{dwCount} * mp4side::kSampleSize != dwSize - mp4side::kSamplesHead)
                return false;
            t.samples.resize(dwCount);
            for (TSideSample& s : t.samples) {
                s.dwSize = f.U32();
                s.qwTime = f.U64();
                s.qwOffset = f.U64();
                s.dwDuration = f.U32();
                s.dwKeyFrame = f.U32();
                // Every sample a batch describes was in the recording first.
                if (s.qwOffset > qwMediaEnd || s.dwSize > qwMediaEnd - s.qwOffset) return false;
            }
        } else {
            // An unknown type, a commit record included, fails the batch. The caller passes only
            // the bytes before the commit.
            return false;
        }
        if (!f.AtEnd()) return false;
        // Ops are only collected here, so a batch refused at a later record changes nothing in the
        // index.
        batch.ops.push_back(std::move(op));
    }
    return true;
}

// Applies ops in record order. ReadBatch has already checked every position against the tracks
// that will exist by then, so indexing stays in range.
void ApplyBatch(TBatch& batch, TSideIndex& index) {
    for (TBatch::TOp& op : batch.ops) {
        TSideTrack& t = op.track;
        if (op.dwType == mp4side::kCreationType) {
            index.dwCreationTime = op.dwTime;
        } else if (op.dwType == mp4side::kTrackType) {
            // A position equal to the count adds a track. Otherwise the new description replaces
            // the old one but takes over its samples, since a description record carries none.
            if (t.dwPosition == index.tracks.size()) {
                index.tracks.push_back(std::move(t));
            } else {
                TSideTrack& old = index.tracks[t.dwPosition];
                t.samples = std::move(old.samples);
                old = std::move(t);
            }
        } else {
            auto& samples = index.tracks[t.dwPosition].samples;
            samples.insert(samples.end(), t.samples.begin(), t.samples.end());
            // Counts samples of all tracks across every applied batch.
            index.qwSamples += t.samples.size();
        }
    }
}

}  // namespace

// Inverts on the way in and out, so passing one call's result as dwCrc to the next call over the
// following bytes gives the CRC of the joined bytes. A dwCrc of 0 starts fresh.
u32 Mp4Crc32(const u8* p, size_t n, u32 dwCrc) {
    dwCrc = ~dwCrc;
    for (size_t i = 0; i < n; ++i) dwCrc = kCrcTable[(dwCrc ^ p[i]) & 0xFF] ^ (dwCrc >> 8);
    return ~dwCrc;
}

// ---- writing ----

u8* CSideBatch::Record(u32 dwType, u32 dwSize) {
    // Grows the buffer by header plus payload and returns the payload start. The pointer is valid
    // only until the next Record call resizes m_bytes.
    const size_t at = m_bytes.size();
    m_bytes.resize(at + mp4side::kRecordHeader + dwSize);
    Mp4PutBe32(m_bytes.data() + at, dwType);
    Mp4PutBe32(m_bytes.data() + at + 4, dwSize);
    return m_bytes.data() + at + mp4side::kRecordHeader;
}

void CSideBatch::PutTrack(const TSideTrack& t) {
    const u32 dwBoxes = static_cast<u32>(t.trakBoxes.size()), dwEntry = static_cast<u32>(t.sampleEntry.size());
    // The payload is 24 fixed bytes plus a 4-byte length before each blob: 10 bytes of trak boxes
    // and 40 of sample entry give 82.
    u8* p = Record(mp4side::kTrackType, mp4side::kTrackFixed + 4 + dwBoxes + 4 + dwEntry);
    Mp4PutBe32(p, t.dwPosition);
    p[4] = t.byTrackId;
    p[5] = t.bVideo;
    p[6] = t.bAudio;
    p[7] = 0;
    Mp4PutBe32(p + 8, t.dwHandlerType);
    Mp4PutBe32(p + 12, t.dwTimeScale);
    Mp4PutBe32(p + 16, t.dwWidth);
    Mp4PutBe32(p + 20, t.dwHeight);
    p += mp4side::kTrackFixed;
    for (const std::vector<u8>* b : {&t.trakBoxes, &t.sampleEntry}) {
        Mp4PutBe32(p, static_cast<u32>(b->size()));
        if (!b->empty()) std::memcpy(p + 4, b->data(), b->size());
        p += 4 + b->size();
    }
}

void CSideBatch::PutCreationTime(u32 dwTime) { Mp4PutBe32(Record(mp4side::kCreationType, mp4side::kCreationSize), dwTime); }

void CSideBatch::PutSamples(u32 dwPosition, const std::vector<TSideSample>& samples) {
    // Writes no record for no samples, since the reader refuses a samples record with count 0.
    if (samples.empty()) return;
    const u32 dwCount = static_cast<u32>(samples.size());
    u8* p = Record(mp4side::kSamplesType, mp4side::kSamplesHead + dwCount * mp4side::kSampleSize);
    Mp4PutBe32(p, dwPosition);
    Mp4PutBe32(p + 4, dwCount);
    p += mp4side::kSamplesHead;
    for (const TSideSample& s : samples) {
        Mp4PutBe32(p, s.dwSize);
        Mp4PutBe64(p + 4, s.qwTime);
        Mp4PutBe64(p + 12, s.qwOffset);
        Mp4PutBe32(p + 20, s.dwDuration);
        Mp4PutBe32(p + 24, s.dwKeyFrame);
        p += mp4side::kSampleSize;
    }
}

const std::vector<u8>& CSideBatch::Commit(u32 dwBatch) {
    // The CRC covers every byte put since the last Clear, and the reader checks from the end of
    // the previous commit. Clear must therefore come between one batch's commit and the next
    // batch's records.
    const u32 dwCrc = Mp4Crc32(m_bytes.data(), m_bytes.size());
    u8* p = Record(mp4side::kCommitType, mp4side::kCommitSize);
    // dwBatch must be the previous committed number plus one, counting from 1, or reading stops at
    // this batch.
    Mp4PutBe32(p, dwBatch);
    Mp4PutBe32(p + 4, dwCrc);
    return m_bytes;
}

std::vector<u8> Mp4SideHeader() {
    std::vector<u8> b(mp4side::kHeaderSize, 0);
    std::memcpy(b.data(), mp4side::kMagic, mp4side::kMagicSize);
    Mp4PutBe32(b.data() + mp4side::kMagicSize, mp4side::kVersion);
    return b;
}

// ---- reading ----

bool Mp4IsSideJournal(const u8* p, size_t n) {
    // The length is checked first, so magic and version are read only from at least 16 bytes.
    return n >= mp4side::kHeaderSize && std::memcmp(p, mp4side::kMagic, mp4side::kMagicSize) == 0 &&
           Mp4Be32(p + mp4side::kMagicSize) == mp4side::kVersion;
}

void Mp4ReadSideIndex(const std::vector<u8>& file, u64 qwMediaEnd, TSideIndex& index) {
    // Resets first, so a file that is not a journal yields an empty index with dwBatches 0.
    index = TSideIndex{};
    if (!Mp4IsSideJournal(file.data(), file.size())) return;
    const size_t n = file.size();
    // batch marks where the current batch began, and at walks its records.
    size_t batch = mp4side::kHeaderSize, at = batch;
    while (n - at >= mp4side::kRecordHeader) {
        const u32 dwType = Mp4Be32(file.data() + at), dwSize = Mp4Be32(file.data() + at + 4);
        // A record not wholly in the file ends reading; batches committed before it stand.
        if (dwSize > n - at - mp4side::kRecordHeader) break;  // cut short
        if (dwType != mp4side::kCommitType) {
            // Other records are only skipped here. They are parsed once their batch's commit is
            // found and checked.
            at += mp4side::kRecordHeader + dwSize;
            continue;
        }
        const u8* pCommit = file.data() + at + mp4side::kRecordHeader;
        // Stops at a commit with the wrong size, an out-of-sequence number, or a CRC that differs
        // from the one computed over the bytes from the batch start up to this record.
        if (dwSize != mp4side::kCommitSize || Mp4Be32(pCommit) != index.dwBatches + 1 ||
            Mp4Be32(pCommit + 4) != Mp4Crc32(file.data() + batch, at - batch))
            break;
        TBatch read;
        // A batch that checks but does not hold together also ends reading, leaving the index as
        // the earlier batches made it.
        if (!ReadBatch(file.data() + batch, at - batch, qwMediaEnd, index, read)) break;
        ApplyBatch(read, index);
        ++index.dwBatches;
        at += mp4side::kRecordHeader + dwSize;
        // Bytes after the last commit belong to a batch without its commit and are never applied.
        batch = at;
    }
}

int Mp4SideIndexMoov(const TSideIndex& index, IWriterAtom& file) {
    // The tracks own handlers that refer into index, so index must live until Mp4WriteMoov
    // returns.
    std::vector<std::unique_ptr<CWriterTrack>> tracks;
    for (const TSideTrack& t : index.tracks) {
        // Each recorded sample is replayed into the writer's tables in journal order.
        auto track = std::make_unique<CWriterTrack>(std::make_unique<CSideTrackHandler>(t), t.dwPosition, t.byTrackId);
        for (const TSideSample& s : t.samples)
            track->Tables().AddSample(s.dwSize, s.qwTime, s.dwKeyFrame, s.qwOffset, s.dwDuration);
        tracks.push_back(std::move(track));
    }
    return Mp4WriteMoov(file, tracks, index.dwCreationTime, true);
}
