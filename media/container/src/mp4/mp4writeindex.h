#pragma once
// The sample tables of one track, kept in memory in their final big-endian
// form in 1 MiB blocks, and written into the track's stbl box. A track's
// tables only grow; writing them does not consume them.
#include <cstring>
#include <memory>
#include <vector>

#include "mp4writeratom.h"
#include "zep/zeptypes.h"

// An ordered list of 1 MiB blocks of 32-bit or 64-bit big-endian entries
// (Add32 on the first kind, Add64 on the second). A new list already has its
// first, empty block.
class CWriteIndexBlocks {
public:
    static constexpr u32 kBlockBytes = 0x100000;

    explicit CWriteIndexBlocks(bool b64 = false);
    CWriteIndexBlocks(const CWriteIndexBlocks&) = delete;
    CWriteIndexBlocks& operator=(const CWriteIndexBlocks&) = delete;

    void Add32(u32 dwValue) {
        if (m_dwUsed == m_dwPerBlock) NewBlock();
        const u32 dwBe = __builtin_bswap32(dwValue);
        std::memcpy(m_pLast + static_cast<size_t>(m_dwUsed) * 4, &dwBe, 4);
        ++m_dwUsed;
    }
    void Add64(u64 qwValue) {
        if (m_dwUsed == m_dwPerBlock) NewBlock();
        const u64 qwBe = __builtin_bswap64(qwValue);
        std::memcpy(m_pLast + static_cast<size_t>(m_dwUsed) * 8, &qwBe, 8);
        ++m_dwUsed;
    }
    // Entry i of a 32-bit list; 0 when i is not below the count.
    u32 Get32(u32 dwIndex) const;
    u32 Count() const { return static_cast<u32>(m_blocks.size() - 1) * m_dwPerBlock + m_dwUsed; }
    u32 BlockCount() const { return static_cast<u32>(m_blocks.size()); }
    // Every block but the last whole, then the used part of the last; the
    // first failing write's code.
    int WriteTo(IWriterAtom& box) const;

private:
    void NewBlock();

    u32 m_dwEntrySize;
    u32 m_dwPerBlock;
    std::vector<std::unique_ptr<u8[]>> m_blocks;
    u8* m_pLast = nullptr;
    u32 m_dwUsed = 0;  // entries in the last block
};

// Sample sizes (stsz): while every size equals the first, only a count.
class CWriteIndexSize {
public:
    void Add(u32 dwSize);
    int Write(IWriterAtom& stbl) const;
    u32 GetTotal() const { return m_dwTotal; }
    u32 GetFirstSize() const { return m_dwFirstSize; }
    const CWriteIndexBlocks& GetList() const { return m_list; }

private:
    CWriteIndexBlocks m_list;
    u32 m_dwFirstSize = 0;
    u32 m_dwRunLength = 0;  // samples of the first size from the start; 0 once broken
    u32 m_dwTotal = 0;
};

// Sample timing (stts, and ctts for reordered frames) in the track's time
// scale from presentation times in 100 ns. The decode times follow the
// sorted presentation times; a sample whose duration is known (audio: its
// sample count) lasts that long unless the times show a gap. Each write
// builds the tables of all samples so far.
class CWriteIndexTime {
public:
    void SetTimeScale(u32 dwScale) { m_dwTimeScale = dwScale; }
    u32 GetTimeScale() const { return m_dwTimeScale; }
    // One sample: its presentation time, its duration in the time scale (0
    // when only the times tell).
    void Add(u64 qwStart, u32 dwDuration = 0);
    // Builds the tables of the samples so far. bEnd: the end of writing, the
    // latest sample gets a delta (its own duration, else the one before).
    void Prepare(bool bEnd);
    // stts (after Prepare); nothing for a track without samples.
    int Write(IWriterAtom& stbl) const;
    // ctts (after Prepare): only for a track whose times were reordered.
    int WriteOffsets(IWriterAtom& stbl) const;
    // qwTime (100 ns) in the time scale.
    u64 ToScale(u64 qwTime) const;

    u32 GetSamples() const { return static_cast<u32>(m_starts.size()); }
    // The earliest presentation time, 100 ns.
    u64 GetFirstTime() const { return m_qwFirstTime; }
    // After Prepare: the sum of the deltas, in the time scale.
    u64 GetMediaDuration() const { return m_qwMedia; }
    // After Prepare: the composition offset of the earliest sample, which
    // the edit list skips, in the time scale.
    u32 GetDecodeDelay() const { return m_dwDelay; }
    bool IsReordered() const { return m_bReordered; }
    // After Prepare: the deltas as (count, delta) pairs.
    const std::vector<u32>& Deltas() const { return m_stts; }

private:
    u32 m_dwTimeScale = 90000;
    std::vector<u64> m_starts;     // presentation times in the time scale, in call order
    std::vector<u64> m_sorted;     // the same, sorted
    std::vector<u32> m_durations;  // 0: not known
    u64 m_qwFirstTime = ~0ull;
    bool m_bReordered = false;
    // Built by Prepare.
    std::vector<u32> m_stts, m_ctts;  // (count, value) pairs
    u64 m_qwMedia = 0;
    u32 m_dwDelay = 0;
};

// Samples per chunk (stsc): every sample is a chunk of its own.
class CWriteIndexChunk {
public:
    void Add();
    int Write(IWriterAtom& stbl) const;
    u32 GetChunkCount() const { return m_dwChunkCount; }
    const CWriteIndexBlocks& GetList() const { return m_list; }

private:
    CWriteIndexBlocks m_list;  // (first_chunk, samples_per_chunk, sample_description_index)
    bool m_bStarted = false;
    u32 m_dwChunkCount = 0;
    u32 m_dwDescriptionIndex = 1;
};

// Chunk offsets (stco, or co64 once an offset lies above 0x7FFFFFFF).
class CWriteIndexOffset {
public:
    CWriteIndexOffset() : m_list64(true) {}
    void Add(u64 qwOffset);
    int Write(IWriterAtom& stbl) const;
    const CWriteIndexBlocks& GetList32() const { return m_list32; }
    const CWriteIndexBlocks& GetList64() const { return m_list64; }

private:
    CWriteIndexBlocks m_list32;
    CWriteIndexBlocks m_list64;
};

// Key-frame sample numbers (stss), kept for video tracks.
class CWriteIndexKey {
public:
    explicit CWriteIndexKey(bool bKeep) : m_bKeep(bKeep) {}
    void Add(u32 dwKeyFrame);
    // Nothing when the track keeps no key frames or has had no sample.
    int Write(IWriterAtom& stbl) const;
    const CWriteIndexBlocks& GetList() const { return m_list; }

private:
    bool m_bKeep;
    bool m_bNoSampleYet = true;
    CWriteIndexBlocks m_list;
    u32 m_dwCount = 0;
};

// All tables of one track.
class CWriteSampleTables {
public:
    CWriteSampleTables(bool bVideo, u32 dwTimeScale) : m_key(bVideo) { m_time.SetTimeScale(dwTimeScale); }

    // One sample: its size, presentation time in 100 ns, key flag, absolute
    // file offset and duration in the time scale (0: from the times).
    void AddSample(u32 dwSize, u64 qwTime, u32 dwKeyFrame, u64 qwOffset, u32 dwDuration = 0);
    // The timing of the samples so far (see CWriteIndexTime::Prepare).
    void PrepareTimes(bool bEnd) { m_time.Prepare(bEnd); }
    // stts, ctts, stss, stsc, stsz and stco/co64 in this order into stbl
    // (after PrepareTimes); each box is closed before the next opens and the
    // first failing code stops the rest.
    int Write(IWriterAtom& stbl);

    const CWriteIndexSize& Sizes() const { return m_size; }
    const CWriteIndexTime& Times() const { return m_time; }
    const CWriteIndexChunk& Chunks() const { return m_chunk; }
    const CWriteIndexOffset& Offsets() const { return m_offset; }
    const CWriteIndexKey& Keys() const { return m_key; }

private:
    CWriteIndexSize m_size;
    CWriteIndexTime m_time;
    CWriteIndexKey m_key;
    CWriteIndexChunk m_chunk;
    CWriteIndexOffset m_offset;
};
