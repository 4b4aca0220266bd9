#pragma once
// The side index of a recording (its ".dat" file): a journal that only ever
// grows. Each index write of the MP4 writer appends one batch: the track
// descriptions and the creation time where they changed since the batch
// before, the samples written since then, and a commit record holding the
// batch's number and its CRC-32. Bytes once written are never written
// again, so a kill at any moment leaves every committed batch whole; the
// repair applies the batches in order up to the first one that is cut short
// or does not check, and builds moov from them. Every field is big-endian.
//
//   file   = header, batch...
//   header = "VXMJRNL1", version (4), zero (4)
//   batch  = record..., commit record
//   record = type (4), payload size (4), payload
#include <vector>

#include "mp4layout.h"
#include "mp4writeratom.h"
#include "zep/zeptypes.h"

namespace mp4side {

constexpr char kMagic[] = "VXMJRNL1";  // 8 bytes at offset 0, no terminating zero
constexpr u32 kMagicSize = 8;
constexpr u32 kVersion = 1;
constexpr u32 kHeaderSize = kMagicSize + 4 + 4;
constexpr u32 kRecordHeader = 8;
static_assert(sizeof kMagic - 1 == kMagicSize);
static_assert(kHeaderSize == 16);

// A track's description: position (4), stream number (1), video (1),
// audio (1), zero (1), handler type (4), time scale (4), width (4),
// height (4), the handler's trak boxes (size 4, bytes), its sample entry
// (size 4, bytes). Written when it differs from the track's last one.
constexpr u32 kTrackType = Mp4BoxType("desc");
constexpr u32 kTrackFixed = 4 + 4 + 4 * 4;
static_assert(kTrackFixed == 24);
// The movie's creation time (4).
constexpr u32 kCreationType = Mp4BoxType("ctim");
constexpr u32 kCreationSize = 4;
// Samples of one track: position (4), count (4), then per sample its size
// (4), presentation time in 100 ns (8), file offset (8), duration in the
// track's time scale (4, 0: from the times) and key flag (4).
constexpr u32 kSamplesType = Mp4BoxType("smpl");
constexpr u32 kSamplesHead = 8;
constexpr u32 kSampleSize = 4 + 8 + 8 + 4 + 4;
static_assert(kSampleSize == 28);
// The end of a batch: its number from 1 (4) and the CRC-32 (4) of every
// byte of the batch before this record.
constexpr u32 kCommitType = Mp4BoxType("cmit");
constexpr u32 kCommitSize = 8;

}  // namespace mp4side

// One sample as the journal keeps it.
struct TSideSample {
    u32 dwSize = 0;
    u64 qwTime = 0;       // presentation time, 100 ns
    u64 qwOffset = 0;     // in the recording
    u32 dwDuration = 0;   // in the track's time scale; 0 when only the times tell
    u32 dwKeyFrame = 0;
};

// A track as the journal describes it, with its samples.
struct TSideTrack {
    u32 dwPosition = 0;
    u8 byTrackId = 0;
    bool bVideo = false, bAudio = false;
    u32 dwHandlerType = 0, dwTimeScale = 0, dwWidth = 0, dwHeight = 0;
    std::vector<u8> trakBoxes;    // the handler's own boxes in trak
    std::vector<u8> sampleEntry;  // its one entry in stsd
    std::vector<TSideSample> samples;
};

// What the committed batches of a journal say.
struct TSideIndex {
    u32 dwCreationTime = 0;
    std::vector<TSideTrack> tracks;  // by position
    u32 dwBatches = 0;               // committed batches applied
    u64 qwSamples = 0;
};

// CRC-32 (the zlib polynomial) of bytes, continuing from dwCrc.
u32 Mp4Crc32(const u8* p, size_t n, u32 dwCrc = 0);

// The records of a batch, built in memory and appended to the journal with
// one write.
class CSideBatch {
public:
    // A track's description (its samples are not written here).
    void PutTrack(const TSideTrack& t);
    void PutCreationTime(u32 dwTime);
    void PutSamples(u32 dwPosition, const std::vector<TSideSample>& samples);
    // Ends the batch with its commit record: the bytes to append.
    const std::vector<u8>& Commit(u32 dwBatch);
    bool Empty() const { return m_bytes.empty(); }
    void Clear() { m_bytes.clear(); }

private:
    u8* Record(u32 dwType, u32 dwSize);
    std::vector<u8> m_bytes;
};

// The journal's first bytes.
std::vector<u8> Mp4SideHeader();
// A journal, as opposed to a side file that holds a whole moov.
bool Mp4IsSideJournal(const u8* p, size_t n);
// Applies the committed batches of a journal in order, up to the first that
// is cut short, does not check, describes a sample before a description of
// its track or a sample past qwMediaEnd (not in the recording). The index
// is left empty (no batch) for no journal.
void Mp4ReadSideIndex(const std::vector<u8>& file, u64 qwMediaEnd, TSideIndex& index);
// moov of the index as the end of writing would have written it: 0 or the
// first failing code.
int Mp4SideIndexMoov(const TSideIndex& index, IWriterAtom& file);
