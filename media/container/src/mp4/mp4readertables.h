#pragma once
// The sample tables of one MP4 track as the reader keeps them: the boxes'
// bytes stay as the file holds them (big-endian) and are read in place. Each
// table holds its box loaded for as long as it lives. Lookups keep cursors so
// that reading samples in order costs constant time per sample. One track
// owns its tables; no locking inside.
#include <cstdint>
#include <memory>

#include "mp4readeratom.h"
#include "zep/zeptypes.h"

// A box's bytes held loaded: the payload and its length.
class CReaderBoxBytes {
public:
    CReaderBoxBytes() = default;
    ~CReaderBoxBytes() { Reset(); }
    CReaderBoxBytes(const CReaderBoxBytes&) = delete;
    CReaderBoxBytes& operator=(const CReaderBoxBytes&) = delete;

    // Loads the box; false when it cannot be loaded.
    bool Load(CReaderAtom* pBox);
    void Reset();
    const u8* Payload() const { return m_pPayload; }
    u64 PayloadSize() const { return m_qwPayload; }

private:
    CReaderAtom* m_pBox = nullptr;
    const u8* m_pPayload = nullptr;
    u64 m_qwPayload = 0;
};

// No sample: what the key lookup answers for a video track without stss.
constexpr u32 MP4_NO_SAMPLE = 0xFFFFFFFF;

// stsz, stsc and stco or co64.
class CReaderSizeTable {
public:
    // False with the table's log line when a box is missing or broken.
    bool Load(CReaderAtom* pStbl);
    u32 SampleCount() const { return m_dwCount; }
    u32 MaxSampleSize() const { return m_dwMaxSize; }
    u32 SampleSize(u32 dwSample) const;
    // The file offset of a sample; 0 when its chunk lies past the chunk table.
    u64 SampleOffset(u32 dwSample);

private:
    CReaderBoxBytes m_stsz, m_stsc, m_chunks;
    u32 m_dwConstSize = 0;
    u32 m_dwCount = 0;
    const u8* m_pSizes = nullptr;  // null with a constant size
    u32 m_dwMaxSize = 0;
    const u8* m_pStsc = nullptr;   // entries of 12 bytes
    u32 m_dwStscCount = 0;
    const u8* m_pChunks = nullptr;
    u32 m_dwChunkCount = 0;
    bool m_bCo64 = false;
    // Cursor of the chunk walk: the stsc entry and the samples before it.
    u32 m_dwEntry = 0;
    u64 m_qwEntrySamples = 0;
    // The sample read last, its chunk and its offset: the next sample of the
    // same chunk follows it.
    u32 m_dwLastSample = MP4_NO_SAMPLE;
    u64 m_qwLastChunk = 0;
    u64 m_qwLastOffset = 0;
};

// stss. Without it, every sample of an audio track is a key sample and none
// of a video track.
class CReaderKeyTable {
public:
    bool Load(CReaderAtom* pStbl);
    // A video track without a table has no key samples.
    void SetVideo(bool bVideo) { m_bVideo = bVideo; }
    bool HasTable() const { return m_pKeys != nullptr; }
    // The last key sample at or before the sample, or the first key sample
    // when it lies before; the sample itself for audio without a table;
    // MP4_NO_SAMPLE for video without one.
    u32 KeySample(u32 dwSample);
    // The sample of the table's last entry; MP4_NO_SAMPLE without a table.
    u32 LastKeySample() const;
    u32 EntryCount() const { return m_dwCount; }

private:
    u32 Entry(u32 i) const;

    CReaderBoxBytes m_stss;
    const u8* m_pKeys = nullptr;
    u32 m_dwCount = 0;
    bool m_bVideo = false;
    u32 m_dwCursor = 0;
};

// stts and ctts. Times in 100 ns.
class CReaderTimeTable {
public:
    // qwStart: the track's start offset; qwMediaStart: the media time (in
    // the media time scale) at which the track's edit begins, taken off
    // every presentation time.
    bool Load(CReaderAtom* pStbl, u32 dwTimeScale, u64 qwStart, u64 qwMediaStart = 0);
    // Sum of count x delta, in the media time scale.
    u64 TotalMediaDuration() const { return m_qwTotalMedia; }
    u64 SampleTime(u32 dwSample);
    // The sample that contains the time; 0 before the start or past the end.
    u32 SampleAt(u64 qwTime);

private:
    u64 EntryDuration(u32 dwEntry) const;
    u32 EntryCount(u32 dwEntry) const;
    // The sample's composition offset less the edit's media start, in 100 ns.
    std::int64_t CompositionOffset(u32 dwSample);
    std::int64_t SampleOffset(u32 dwSample);

    CReaderBoxBytes m_stts, m_ctts;
    const u8* m_pStts = nullptr;
    u32 m_dwSttsCount = 0;
    const u8* m_pCtts = nullptr;
    u32 m_dwCttsCount = 0;
    bool m_bCttsSigned = false;
    u32 m_dwTimeScale = 0;
    u64 m_qwStart = 0;
    std::int64_t m_nShift = 0;  // the edit's media start in 100 ns
    u64 m_qwTotalMedia = 0;
    u64 m_qwTableSamples = 0;  // samples that stts covers
    u64 m_qwEnd = 0;           // start plus every entry's span
    // Cursor: stts entry, samples before it, time at its start.
    u32 m_dwEntry = 0;
    u64 m_qwEntrySamples = 0;
    u64 m_qwEntryTime = 0;
    // Cursor of ctts: entry and samples before it.
    u32 m_dwCttsEntry = 0;
    u64 m_qwCttsSamples = 0;
};
