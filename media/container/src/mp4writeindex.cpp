// The track tables and their boxes.
#include "mp4writeindex.h"

#include <cstring>
#include <initializer_list>

#include "mp4layout.h"
#include "zep/zeplog.h"

// Each block holds kBlockBytes of 4- or 8-byte entries. One block is made here, so m_pLast points
// at storage before the first entry is added.
CWriteIndexBlocks::CWriteIndexBlocks(bool b64)
    : m_dwEntrySize(b64 ? 8 : 4), m_dwPerBlock(kBlockBytes / (b64 ? 8 : 4)) {
    NewBlock();
}

// The block is not zeroed. Only the first m_dwUsed entries of the last block hold data, and
// WriteTo writes every earlier block whole.
void CWriteIndexBlocks::NewBlock() {
    m_blocks.push_back(std::make_unique_for_overwrite<u8[]>(kBlockBytes));
    m_pLast = m_blocks.back().get();
    m_dwUsed = 0;
}

// Reads a 4-byte entry, so it is meant for 32-bit lists. For example, index m_dwPerBlock + 2 is
// the third entry of the second block. An index past Count() reads as 0.
u32 CWriteIndexBlocks::Get32(u32 dwIndex) const {
    if (dwIndex >= Count()) return 0;
    return Mp4Be32(m_blocks[dwIndex / m_dwPerBlock].get() + static_cast<size_t>(dwIndex % m_dwPerBlock) * 4);
}

// The first non-zero write result stops the loop and is returned. An empty last block writes
// nothing.
int CWriteIndexBlocks::WriteTo(IWriterAtom& box) const {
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
    // Holds the zero version-and-flags word plus at most two 32-bit head fields, so dwHeadCount
    // must not exceed 2.
    u8 byHead[4 + 4 * 2] = {};
    for (u32 i = 0; i < dwHeadCount; ++i) Mp4PutBe32(byHead + 4 + 4 * i, pHead[i]);
    if (const int n = box.Write(byHead, 4 + 4 * dwHeadCount)) return n;
    for (const CWriteIndexBlocks* pList : lists)
        if (const int n = pList->WriteTo(box)) return n;
    return box.Close();
}

}  // namespace

// Sizes are kept as one run while each equals the first. Sizes 10, 10, 12 grow the run to 2, then
// spill 10, 10, 12 into the list and set the run to 0, and after that every size is appended
// directly.
void CWriteIndexSize::Add(u32 dwSize) {
    // A zero size is only logged; it is still counted and stored.
    if (dwSize == 0) ZepPrintf(TRUE, FALSE, "[mp4lib]CWriteIndexSize is 0!\n");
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

// Without a list, stsz carries the shared size and the count and no table. With a list the size
// field is 0 and each sample has its own entry.
int CWriteIndexSize::Write(IWriterAtom& stbl) const {
    const bool bTable = m_list.Count() > 0;
    const u32 dwHead[] = {bTable ? 0 : m_dwFirstSize, m_dwTotal};
    if (!bTable) return WriteTableBox(stbl, Mp4BoxType("stsz"), dwHead, 2, {});
    return WriteTableBox(stbl, Mp4BoxType("stsz"), dwHead, 2, {&m_list});
}

// Rounds down into the track's time scale. A time of exactly mp4::kTimeUnitsPerSecond becomes
// 90000 at a scale of 90000. The 128-bit path is used only when the 64-bit product overflows.
u64 CWriteIndexTime::ToScale(u64 qwTime) const {
    u64 qwProduct;
    if (!__builtin_mul_overflow(qwTime, static_cast<u64>(m_dwTimeScale), &qwProduct))
        return qwProduct / mp4::kTimeUnitsPerSecond;
    return static_cast<u64>(static_cast<unsigned __int128>(qwTime) * m_dwTimeScale / mp4::kTimeUnitsPerSecond);
}

// The delta is measured from the running position, not from the last scaled start, so rounding
// does not accumulate. A zero or backward delta becomes 1: at position 100, scaled 100 gives delta
// 1 and position 101.
void CWriteIndexTime::AddDelta(u64 qwScaled) {
    u32 dwDelta = static_cast<u32>(qwScaled - m_qwPosition);
    if (static_cast<i32>(dwDelta) <= 0) dwDelta = 1;
    if (m_dwRunLength > 0 && dwDelta == m_dwRunDelta) {
        ++m_dwRunLength;
    } else {
        if (m_dwRunLength > 0) {
            m_list.Add32(m_dwRunLength);
            m_list.Add32(m_dwRunDelta);
        }
        m_dwRunLength = 1;
        m_dwRunDelta = dwDelta;
    }
    m_qwPosition += dwDelta;
}

// The first sample only fixes the starting position. Each later start closes the previous sample's
// duration, so the last duration is missing until Write runs with bEnd.
void CWriteIndexTime::Add(u64 qwStart, u64 qwEnd) {
    if (m_dwSamples == 0) {
        m_qwFirstTime = qwStart;
        m_qwPosition = ToScale(qwStart);
    } else {
        AddDelta(ToScale(qwStart));
    }
    m_qwLastStart = qwStart;
    m_qwLastEnd = qwEnd;
    ++m_dwSamples;
}

int CWriteIndexTime::Write(IWriterAtom& stbl, bool bEnd) {
    if (m_dwSamples == 0) return 0;
    // This changes the state, so every call with bEnd adds one more delta.
    if (bEnd) AddDelta(ToScale(m_qwLastEnd));
    if (m_dwRunLength > 0) {
        m_list.Add32(m_dwRunLength);
        m_list.Add32(m_dwRunDelta);
        m_dwRunLength = 0;  // the delta stays: a later sample with it starts a new entry
    }
    // Each entry is a count-and-delta pair.
    const u32 dwHead[] = {m_list.Count() / 2};
    return WriteTableBox(stbl, Mp4BoxType("stts"), dwHead, 1, {&m_list});
}

// Only the first chunk adds an entry: its number, one sample per chunk and the description index.
// Each later chunk follows the same pattern, so stsc keeps a single entry.
void CWriteIndexChunk::Add() {
    if (!m_bStarted) {
        m_list.Add32(m_dwChunkCount + 1);
        m_list.Add32(1);
        m_list.Add32(m_dwDescriptionIndex);
        m_bStarted = true;
    }
    ++m_dwChunkCount;
}

int CWriteIndexChunk::Write(IWriterAtom& stbl) const {
    const u32 dwHead[] = {m_list.Count() / 3};
    return WriteTableBox(stbl, Mp4BoxType("stsc"), dwHead, 1, {&m_list});
}

// Once one offset exceeds mp4::kOffset32Max, every later offset goes to the 64-bit list, even a
// small one, so order is the 32-bit list and then the 64-bit list.
void CWriteIndexOffset::Add(u64 qwOffset) {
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
        for (u32 i = 0; i < dwCount32; ++i) widened.Add64(m_list32.Get32(i));
        const u32 dwHead[] = {dwCount32 + m_list64.Count()};
        return WriteTableBox(stbl, Mp4BoxType("co64"), dwHead, 1, {&widened, &m_list64});
    }
    // With no offsets at all, no chunk offset box is written.
    if (m_list32.Count() == 0) return 0;
    const u32 dwHead[] = {m_list32.Count()};
    return WriteTableBox(stbl, Mp4BoxType("stco"), dwHead, 1, {&m_list32});
}

// Sample numbers are 1-based: a key at the third call stores 3. With m_bKeep off nothing is
// stored, and Write skips stss.
void CWriteIndexKey::Add(u32 dwKeyFrame) {
    if (m_bKeep) {
        m_bNoSampleYet = false;
        if (dwKeyFrame) m_list.Add32(m_dwCount + 1);
    }
    ++m_dwCount;
}

int CWriteIndexKey::Write(IWriterAtom& stbl) const {
    if (!m_bKeep || m_bNoSampleYet) return 0;
    const u32 dwHead[] = {m_list.Count()};
    return WriteTableBox(stbl, Mp4BoxType("stss"), dwHead, 1, {&m_list});
}

// Every sample forms its own chunk. The end time passed is one millisecond after the start, and it
// sets only the last sample's duration when Write gets bEnd.
void CWriteSampleTables::AddSample(u32 dwSize, u64 qwTime, u32 dwKeyFrame, u64 qwOffset) {
    m_size.Add(dwSize);
    m_time.Add(qwTime, qwTime + mp4::kTimeUnitsPerMs);
    m_key.Add(dwKeyFrame);
    m_chunk.Add();
    m_offset.Add(qwOffset);
}

// Writes stts, stss, stsc, stsz, then stco or co64; the first failure stops the sequence and is
// returned.
int CWriteSampleTables::Write(IWriterAtom& stbl, bool bEnd) {
    if (const int n = m_time.Write(stbl, bEnd)) return n;
    if (const int n = m_key.Write(stbl)) return n;
    if (const int n = m_chunk.Write(stbl)) return n;
    if (const int n = m_size.Write(stbl)) return n;
    return m_offset.Write(stbl);
}
