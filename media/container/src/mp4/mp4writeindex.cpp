// The track tables and their boxes.
#include "mp4writeindex.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "mp4layout.h"
#include "zep/zeplog.h"

// With 1 MiB blocks, a 32-bit list holds 262144 entries per block and a 64-bit list 131072.
CWriteIndexBlocks::CWriteIndexBlocks(bool b64)
    : m_dwEntrySize(b64 ? 8 : 4), m_dwPerBlock(kBlockBytes / (b64 ? 8 : 4)) {
    NewBlock();
}

void CWriteIndexBlocks::NewBlock() {
    // Block bytes start uninitialised; only the first m_dwUsed entries of the last block, and all
    // of the full ones, are ever read or written out.
    m_blocks.push_back(std::make_unique_for_overwrite<u8[]>(kBlockBytes));
    m_pLast = m_blocks.back().get();
    m_dwUsed = 0;
}

u32 CWriteIndexBlocks::Get32(u32 dwIndex) const {
    if (dwIndex >= Count()) return 0;
    // Reads with a 4-byte stride, so it suits only a 32-bit list. Entry 262145 is entry 1 of block
    // 1.
    return Mp4Be32(m_blocks[dwIndex / m_dwPerBlock].get() + static_cast<size_t>(dwIndex % m_dwPerBlock) * 4);
}

int CWriteIndexBlocks::WriteTo(IWriterAtom& box) const {
    // Every block but the last is full, because NewBlock runs only when the last one fills.
    for (size_t i = 0; i + 1 < m_blocks.size(); ++i)
        if (const int n = box.Write(m_blocks[i].get(), kBlockBytes)) return n;
    if (m_dwUsed == 0) return 0;
    return box.Write(m_pLast, m_dwUsed * m_dwEntrySize);
}

namespace {

// A full box (version 0, flags 0) of a table: the head fields after the
// version and flags, then the lists. Closed before returning.
int WriteTableBox(IWriterAtom& stbl, u32 dwType, const u32* pHead, u32 dwHeadCount,
                  std::initializer_list<const CWriteIndexBlocks*> lists) {
    CWriterAtom box(stbl, dwType);
    if (const int n = box.HeaderCode()) return n;
    // Four zero bytes of version and flags come first, then room for at most two head fields, so
    // dwHeadCount must not exceed 2.
    u8 byHead[4 + 4 * 2] = {};
    for (u32 i = 0; i < dwHeadCount; ++i) Mp4PutBe32(byHead + 4 + 4 * i, pHead[i]);
    if (const int n = box.Write(byHead, 4 + 4 * dwHeadCount)) return n;
    for (const CWriteIndexBlocks* pList : lists)
        if (const int n = pList->WriteTo(box)) return n;
    return box.Close();
}

}  // namespace

void CWriteIndexSize::Add(u32 dwSize) {
    // A zero size is logged but still counted.
    if (dwSize == 0) ZepPrintf(TRUE, FALSE, "[mp4lib]CWriteIndexSize is 0!\n");
    // The first sample starts a run, and equal sizes only grow its count. The first differing size
    // writes the run out in full: 100, 100, 120 gives the list 100, 100, 120, and from then on
    // every size is listed.
    if (m_dwTotal == 0) {
        m_dwFirstSize = dwSize;
        m_dwRunLength = 1;
    } else if (m_dwRunLength > 0) {
        if (dwSize == m_dwFirstSize) {
            ++m_dwRunLength;
        } else {
            for (u32 i = 0; i < m_dwRunLength; ++i) m_list.Add32(m_dwFirstSize);
            m_dwRunLength = 0;
            m_list.Add32(dwSize);
        }
    } else {
        m_list.Add32(dwSize);
    }
    ++m_dwTotal;
}

int CWriteIndexSize::Write(IWriterAtom& stbl) const {
    const bool bTable = m_list.Count() > 0;
    // Without a list, stsz carries the shared size and the count and no entries. With one, a
    // sample size of 0 says that entries follow.
    const u32 dwHead[] = {bTable ? 0 : m_dwFirstSize, m_dwTotal};
    if (!bTable) return WriteTableBox(stbl, Mp4BoxType("stsz"), dwHead, 2, {});
    return WriteTableBox(stbl, Mp4BoxType("stsz"), dwHead, 2, {&m_list});
}

u64 CWriteIndexTime::ToScale(u64 qwTime) const {
    u64 qwProduct;
    // Scales 100 ns units to the track scale, rounding down: one second at 90000 gives 90000. When
    // the 64-bit product overflows, a 128-bit product is used instead.
    if (!__builtin_mul_overflow(qwTime, static_cast<u64>(m_dwTimeScale), &qwProduct))
        return qwProduct / mp4::kTimeUnitsPerSecond;
    return static_cast<u64>(static_cast<unsigned __int128>(qwTime) * m_dwTimeScale / mp4::kTimeUnitsPerSecond);
}

void CWriteIndexTime::Add(u64 qwStart, u32 dwDuration) {
    const u64 qwScaled = ToScale(qwStart);
    m_qwFirstTime = std::min(m_qwFirstTime, qwStart);
    m_starts.push_back(qwScaled);
    m_durations.push_back(dwDuration);
    // Reordering is local: the new time moves back only past a few others.
    auto it = m_sorted.end();
    while (it != m_sorted.begin() && *(it - 1) > qwScaled) --it;
    // Searching back from the end is cheap while samples arrive nearly in order. Any insertion
    // before the end sets m_bReordered for good, and equal times keep their order: scaled times 0,
    // 3000, 1500 set it, but 0, 3000, 3000 do not.
    if (it != m_sorted.end()) m_bReordered = true;
    m_sorted.insert(it, qwScaled);
}

namespace {

// Appends a value to (count, value) pairs.
void AddRun(std::vector<u32>& runs, u32 dwValue) {
    if (!runs.empty() && runs.back() == dwValue) {
        // runs holds a count then a value, so the last count sits two from the end: adding 5, 5, 7
        // gives 2, 5, 1, 7.
        ++runs[runs.size() - 2];
        return;
    }
    runs.push_back(1);
    runs.push_back(dwValue);
}

}  // namespace

void CWriteIndexTime::Prepare(bool bEnd) {
    // Rebuilds everything on each call, so it can run again after more samples.
    m_stts.clear();
    m_ctts.clear();
    m_qwMedia = 0;
    m_dwDelay = 0;
    const size_t n = m_starts.size();
    if (n == 0) return;
    // Decode times: Q grows by each delta. A delta that the times make 0 or
    // negative is stored as 1.
    std::vector<u64> decode(n);
    std::vector<u32> deltas(n, 0);
    // Decode times start at the earliest presentation time and advance by each delta.
    u64 q = m_sorted[0];
    for (size_t i = 0; i < n; ++i) {
        decode[i] = q;
        u32 d = 0;
        if (i + 1 < n) {
            const u64 qwNext = m_sorted[i + 1];
            const std::int64_t nGap = static_cast<std::int64_t>(qwNext - q);
            // Known durations are ignored once times are reordered. At scale 48000, a known 1024
            // with the next sample 1030 later keeps 1024, while 3000 later exceeds 2048, so the
            // gap 3000 is used. If summed durations run past the next time, the gap is 0 or
            // negative and 1 is used.
            const u32 dwKnown = m_bReordered ? 0 : m_durations[i];
            // A known duration stands unless the next sample comes more than
            // one such duration later (a gap in the stream).
            if (dwKnown && nGap <= 2 * static_cast<std::int64_t>(dwKnown))
                d = dwKnown;
            else
                d = nGap <= 0 ? 1 : nGap > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<u32>(nGap);
        } else if (bEnd) {
            // The last delta is the sample's own duration, else the one before, else 1 ms in the
            // time scale but at least 1.
            const u32 dwKnown = m_bReordered ? 0 : m_durations[i];
            d = dwKnown ? dwKnown : i > 0 ? deltas[i - 1] : static_cast<u32>(std::max<u64>(1, ToScale(mp4::kTimeUnitsPerMs)));
        }
        deltas[i] = d;
        q += d;
    }
    const size_t dwWith = bEnd ? n : n - 1;  // an index written before the end has no delta for the latest
    for (size_t i = 0; i < dwWith; ++i) {
        AddRun(m_stts, deltas[i]);
        m_qwMedia += deltas[i];
    }
    if (!m_bReordered) return;
    // Composition offsets: presentation less decode time, raised by the
    // largest amount a sample is presented before it is decoded.
    u64 qwDelay = 0;
    // Example: sorted times 0, 1, 2 with deltas of 1, presented in call order 0, 2, 1. Decode
    // times are 0, 1, 2 and the third sample is decoded 1 after its time, so the delay is 1 and
    // the offsets are 1, 2, 0, none negative.
    for (size_t i = 0; i < n; ++i)
        if (decode[i] > m_starts[i]) qwDelay = std::max(qwDelay, decode[i] - m_starts[i]);
    m_dwDelay = static_cast<u32>(std::min<u64>(qwDelay, 0x7FFFFFFF));
    for (size_t i = 0; i < n; ++i) {
        const u64 qwOffset = m_starts[i] + qwDelay - decode[i];
        AddRun(m_ctts, static_cast<u32>(std::min<u64>(qwOffset, 0x7FFFFFFF)));
    }
}

namespace {

// A table box of (count, value) pairs: version 0, flags 0, entry count, pairs.
int WriteRuns(IWriterAtom& stbl, u32 dwType, const std::vector<u32>& runs) {
    CWriterAtom box(stbl, dwType);
    if (const int n = box.HeaderCode()) return n;
    std::vector<u8> by(8 + 4 * runs.size());
    // Four zero bytes of version and flags precede the entry count, which is half the run vector's
    // length.
    Mp4PutBe32(by.data() + 4, static_cast<u32>(runs.size() / 2));
    for (size_t i = 0; i < runs.size(); ++i) Mp4PutBe32(by.data() + 8 + 4 * i, runs[i]);
    if (const int n = box.Write(by.data(), static_cast<u32>(by.size()))) return n;
    return box.Close();
}

}  // namespace

int CWriteIndexTime::Write(IWriterAtom& stbl) const {
    return m_starts.empty() ? 0 : WriteRuns(stbl, Mp4BoxType("stts"), m_stts);
}

int CWriteIndexTime::WriteOffsets(IWriterAtom& stbl) const {
    return m_ctts.empty() ? 0 : WriteRuns(stbl, Mp4BoxType("ctts"), m_ctts);
}

void CWriteIndexChunk::Add() {
    if (!m_bStarted) {
        // Only the first sample writes the single entry: first chunk 1, one sample per chunk,
        // description 1. Later samples only count chunks, since every sample is its own chunk.
        m_list.Add32(m_dwChunkCount + 1);
        m_list.Add32(1);
        m_list.Add32(m_dwDescriptionIndex);
        m_bStarted = true;
    }
    ++m_dwChunkCount;
}

int CWriteIndexChunk::Write(IWriterAtom& stbl) const {
    // Each entry is three values. With no samples, an stsc with zero entries is still written.
    const u32 dwHead[] = {m_list.Count() / 3};
    return WriteTableBox(stbl, Mp4BoxType("stsc"), dwHead, 1, {&m_list});
}

void CWriteIndexOffset::Add(u64 qwOffset) {
    // Offsets go into the 32-bit list until one exceeds kOffset32Max. From then on every offset
    // goes to the 64-bit list, even a small one, so file order holds across the two lists.
    if (m_list64.Count() == 0 && qwOffset <= mp4::kOffset32Max)
        m_list32.Add32(static_cast<u32>(qwOffset));
    else
        m_list64.Add64(qwOffset);
}

int CWriteIndexOffset::Write(IWriterAtom& stbl) const {
    if (m_list64.Count() > 0) {
        // Once one offset needs 64 bits, co64 holds them all: the earlier
        // 32-bit ones widened first.
        CWriteIndexBlocks widened(true);
        const u32 dwCount32 = m_list32.Count();
        // Copies the 32-bit list in order, so the widened entries come before the 64-bit ones.
        for (u32 i = 0; i < dwCount32; ++i) widened.Add64(m_list32.Get32(i));
        const u32 dwHead[] = {dwCount32 + m_list64.Count()};
        return WriteTableBox(stbl, Mp4BoxType("co64"), dwHead, 1, {&widened, &m_list64});
    }
    // With no offsets, no box is written.
    if (m_list32.Count() == 0) return 0;
    const u32 dwHead[] = {m_list32.Count()};
    return WriteTableBox(stbl, Mp4BoxType("stco"), dwHead, 1, {&m_list32});
}

void CWriteIndexKey::Add(u32 dwKeyFrame) {
    if (m_bKeep) {
        m_bNoSampleYet = false;
        // Sample numbers are 1-based, so a key flag on the third sample adds 3. The count advances
        // for every sample, even when keys are not kept.
        if (dwKeyFrame) m_list.Add32(m_dwCount + 1);
    }
    ++m_dwCount;
}

int CWriteIndexKey::Write(IWriterAtom& stbl) const {
    if (!m_bKeep || m_bNoSampleYet) return 0;
    const u32 dwHead[] = {m_list.Count()};
    return WriteTableBox(stbl, Mp4BoxType("stss"), dwHead, 1, {&m_list});
}

void CWriteSampleTables::AddSample(u32 dwSize, u64 qwTime, u32 dwKeyFrame, u64 qwOffset, u32 dwDuration) {
    // Each table gets one entry per sample, so their counts stay equal.
    m_size.Add(dwSize);
    m_time.Add(qwTime, dwDuration);
    m_key.Add(dwKeyFrame);
    m_chunk.Add();
    m_offset.Add(qwOffset);
}

int CWriteSampleTables::Write(IWriterAtom& stbl) {
    // Times must be prepared first. The boxes are written in turn, and the first failing code is
    // returned.
    if (const int n = m_time.Write(stbl)) return n;
    if (const int n = m_time.WriteOffsets(stbl)) return n;
    if (const int n = m_key.Write(stbl)) return n;
    if (const int n = m_chunk.Write(stbl)) return n;
    if (const int n = m_size.Write(stbl)) return n;
    return m_offset.Write(stbl);
}
