// The reader's sample tables: checks on load, lookups with cursors.
#include "mp4readertables.h"

#include <limits>

#include "mp4layout.h"
#include "vxmfiledebug.h"
#include "zep/zeplog.h"

namespace {

constexpr u64 kU64Max = std::numeric_limits<u64>::max();

// a x b, saturating.
u64 MulSat(u64 a, u64 b) {
    // The product is taken in 128 bits, so any two u64 values multiply without wrapping before the
    // clamp.
    const unsigned __int128 q = static_cast<unsigned __int128>(a) * b;
    return q > kU64Max ? kU64Max : static_cast<u64>(q);
}
u64 AddSat(u64 a, u64 b) { return a > kU64Max - b ? kU64Max : a + b; }
// A time plus a signed offset, not below 0.
u64 AddSigned(u64 t, std::int64_t d) {
    if (d >= 0) return AddSat(t, static_cast<u64>(d));
    // The magnitude of d is built as -(d+1)+1 so INT64_MIN does not overflow on negation; for t =
    // 5 and d = -8, m is 8 and the result clamps to 0.
    const u64 m = static_cast<u64>(-(d + 1)) + 1;
    return t > m ? t - m : 0;
}
u64 MediaTo100ns(u64 v, u32 dwScale) {
    // Same conversion as Mp4To100ns; callers keep the scale non-zero.
    const unsigned __int128 q = static_cast<unsigned __int128>(v) * mp4::kTimeUnitsPerSecond / dwScale;
    return q > kU64Max ? kU64Max : static_cast<u64>(q);
}

// A full box's entry count and whether count x entry size bytes follow it.
bool TableFits(const CReaderBoxBytes& box, u32 dwHead, u32 dwCount, u32 dwEntrySize) {
    // Divides the remaining bytes by the entry size instead of multiplying the count, so a huge
    // count cannot overflow: with a 20-byte payload, head 8 and entry 4, three entries fit and a
    // count of 4 fails.
    return box.PayloadSize() >= dwHead && (box.PayloadSize() - dwHead) / dwEntrySize >= dwCount;
}

}  // namespace

bool CReaderBoxBytes::Load(CReaderAtom* pBox) {
    // Any box held from an earlier Load is released first; m_pBox is set only after GetData
    // succeeds, so Reset releases only data that was obtained.
    Reset();
    if (!pBox) return false;
    const u8* p = pBox->GetData();
    if (!p) return false;
    m_pBox = pBox;
    m_pPayload = p + pBox->GetHeaderSize();
    m_qwPayload = pBox->GetPayloadSize();
    return true;
}

void CReaderBoxBytes::Reset() {
    // The payload pointer handed out by Payload is usable only until this release.
    if (m_pBox) m_pBox->ReleaseData();
    m_pBox = nullptr;
    m_pPayload = nullptr;
    m_qwPayload = 0;
}

// ---- stsz, stsc, stco / co64 ----

bool CReaderSizeTable::Load(CReaderAtom* pStbl) {
    CReaderAtom* pStsz = pStbl->FindChild(Mp4BoxType("stsz"));
    // Twelve bytes are needed: version and flags, the constant sample size and the sample count.
    if (!pStsz || !m_stsz.Load(pStsz) || m_stsz.PayloadSize() < 12) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] can not find stsz atom!!!\n");
        return false;
    }
    const u8* p = m_stsz.Payload();
    if (p[0] != 0) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] stsz first byte must be 0!!!\n");
        return false;
    }
    m_dwConstSize = Mp4Be32(p + 4);
    m_dwCount = Mp4Be32(p + 8);
    // A constant size of 0 means a per-sample table follows; its largest entry becomes
    // m_dwMaxSize, otherwise the constant is the maximum.
    if (m_dwConstSize == 0) {
        if (!TableFits(m_stsz, 12, m_dwCount, 4)) {
            ZepPrintf(TRUE, FALSE, "[mp4lib] stsz table of %u samples runs past its box\n", m_dwCount);
            return false;
        }
        m_pSizes = p + 12;
        m_dwMaxSize = 0;
        for (u32 i = 0; i < m_dwCount; ++i) {
            const u32 n = Mp4Be32(m_pSizes + 4 * static_cast<size_t>(i));
            if (n > m_dwMaxSize) m_dwMaxSize = n;
        }
    } else {
        m_dwMaxSize = m_dwConstSize;
    }

    CReaderAtom* pStsc = pStbl->FindChild(Mp4BoxType("stsc"));
    // Eight bytes of version, flags and count; each entry is 12 bytes: first chunk, samples per
    // chunk and description index.
    if (!pStsc || !m_stsc.Load(pStsc) || m_stsc.PayloadSize() < 8) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] can not find stsc atom!!!\n");
        return false;
    }
    m_dwStscCount = Mp4Be32(m_stsc.Payload() + 4);
    if (!TableFits(m_stsc, 8, m_dwStscCount, 12)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] stsc table of %u entries runs past its box\n", m_dwStscCount);
        return false;
    }
    m_pStsc = m_stsc.Payload() + 8;
    for (u32 e = 0; e < m_dwStscCount; ++e) {
        // The offset lookup divides by it.
        if (Mp4Be32(m_pStsc + 12 * static_cast<size_t>(e) + 4) == 0) {
            ZepPrintf(TRUE, FALSE, "[mp4lib] stsc entry %u has 0 samples per chunk\n", e);
            return false;
        }
    }

    CReaderAtom* pChunks = pStbl->FindChild(Mp4BoxType("stco"));
    // m_bCo64 is true whenever stco is missing, so the entry width chosen below is 8 bytes for
    // co64 and 4 for stco.
    m_bCo64 = pChunks == nullptr;
    if (!pChunks) pChunks = pStbl->FindChild(Mp4BoxType("co64"));
    if (!pChunks || !m_chunks.Load(pChunks) || m_chunks.PayloadSize() < 8) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] can not find stco and c064 atom!!!\n");
        return false;
    }
    m_dwChunkCount = Mp4Be32(m_chunks.Payload() + 4);
    if (!TableFits(m_chunks, 8, m_dwChunkCount, m_bCo64 ? 8 : 4)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] chunk table of %u entries runs past its box\n", m_dwChunkCount);
        return false;
    }
    m_pChunks = m_chunks.Payload() + 8;

    // A track with no samples is refused only after every table has loaded.
    if (m_dwCount == 0) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] parse sample size error or no sample frame %d\n", static_cast<int>(m_dwCount));
        return false;
    }
    return true;
}

u32 CReaderSizeTable::SampleSize(u32 dwSample) const {
    // With a constant size every index, even past the count, gets that size; with a table an index
    // past the count gets 0.
    if (!m_pSizes) return m_dwConstSize;
    return dwSample < m_dwCount ? Mp4Be32(m_pSizes + 4 * static_cast<size_t>(dwSample)) : 0;
}

// Returns a sample's file offset, or 0 for an index past the count or a chunk the tables cannot
// place.
u64 CReaderSizeTable::SampleOffset(u32 dwSample) {
    if (dwSample >= m_dwCount) return 0;
    // The stsc entry whose chunks hold the sample.
    if (dwSample < m_qwEntrySamples) {
        m_dwEntry = 0;
        m_qwEntrySamples = 0;
    }
    u64 qwChunk = 0;       // 1-based
    u64 qwChunkFirst = 0;  // the chunk's first sample
    // Each entry covers chunks up to the next entry's first chunk, and the last entry covers up to
    // the chunk count. With entries (1, 3 per chunk) and (3, 2 per chunk) over 4 chunks, entry 0
    // holds samples 0-5; sample 7 then falls in entry 1 at index 0, so chunk 3 starts at sample 6.
    for (; m_dwEntry < m_dwStscCount; ++m_dwEntry) {
        const u8* e = m_pStsc + 12 * static_cast<size_t>(m_dwEntry);
        const u64 qwFirst = Mp4Be32(e);
        const u64 qwPerChunk = Mp4Be32(e + 4);
        u64 qwChunks;
        if (m_dwEntry + 1 < m_dwStscCount) {
            const u64 qwNext = Mp4Be32(e + 12);
            qwChunks = qwNext > qwFirst ? qwNext - qwFirst : 0;
        } else {
            qwChunks = qwFirst <= m_dwChunkCount ? m_dwChunkCount - qwFirst + 1 : 0;
        }
        const u64 qwSamples = MulSat(qwChunks, qwPerChunk);
        if (dwSample - m_qwEntrySamples < qwSamples) {
            const u64 qwIndex = (dwSample - m_qwEntrySamples) / qwPerChunk;
            qwChunk = qwFirst + qwIndex;
            qwChunkFirst = m_qwEntrySamples + qwIndex * qwPerChunk;
            break;
        }
        m_qwEntrySamples = AddSat(m_qwEntrySamples, qwSamples);
    }
    // A chunk of 0 means no entry held the sample.
    if (qwChunk == 0 || qwChunk > m_dwChunkCount) return 0;

    u64 qwOffset;
    // The next sample in the same chunk is the previous offset plus the previous size, which
    // spares the sum from the chunk's start on sequential reads.
    if (m_dwLastSample != MP4_NO_SAMPLE && dwSample == m_dwLastSample + 1ull && qwChunk == m_qwLastChunk) {
        qwOffset = m_qwLastOffset + SampleSize(m_dwLastSample);
    } else {
        const size_t at = static_cast<size_t>(qwChunk - 1);
        qwOffset = m_bCo64 ? Mp4Be64(m_pChunks + 8 * at) : Mp4Be32(m_pChunks + 4 * at);
        if (!m_pSizes) {
            // For sample 8 in a chunk starting at sample 6 with constant size 100, this adds 200
            // to the chunk's offset.
            qwOffset += (dwSample - qwChunkFirst) * m_dwConstSize;
        } else {
            for (u64 i = qwChunkFirst; i < dwSample; ++i) qwOffset += SampleSize(static_cast<u32>(i));
        }
    }
    // Remembered for the sequential path above.
    m_dwLastSample = dwSample;
    m_qwLastChunk = qwChunk;
    m_qwLastOffset = qwOffset;
    return qwOffset;
}

// ---- stss ----

bool CReaderKeyTable::Load(CReaderAtom* pStbl) {
    CReaderAtom* pStss = pStbl->FindChild(Mp4BoxType("stss"));
    // Without stss, m_pKeys stays null and KeySample decides by m_bVideo.
    if (!pStss) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] no stss so all sample is key frame\n");
        return true;
    }
    if (!m_stss.Load(pStss) || m_stss.PayloadSize() < 8 || m_stss.Payload()[0] != 0) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] stss version must be 0!!!\n");
        return false;
    }
    m_dwCount = Mp4Be32(m_stss.Payload() + 4);
    if (!TableFits(m_stss, 8, m_dwCount, 4)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] stss table of %u entries runs past its box\n", m_dwCount);
        return false;
    }
    m_pKeys = m_stss.Payload() + 8;
    if (VxmFileDebug().m_bDetail) {
        ZepPrintf(TRUE, FALSE, "stss keyframe inx  entries %d\r\n", static_cast<int>(m_dwCount));
        if (m_dwCount) ZepPrintf(TRUE, FALSE, "\tfirst keyframe  inx %d\r\n", static_cast<int>(Entry(0)));
    }
    return true;
}

u32 CReaderKeyTable::Entry(u32 i) const { return Mp4Be32(m_pKeys + 4 * static_cast<size_t>(i)); }

// Returns the 0-based index of the last key sample at or before dwSample. With no stss, video has
// none and other tracks treat every sample as key; an empty table has none.
u32 CReaderKeyTable::KeySample(u32 dwSample) {
    if (!m_pKeys) return m_bVideo ? MP4_NO_SAMPLE : dwSample;
    if (m_dwCount == 0) return MP4_NO_SAMPLE;
    const u64 qwNumber = static_cast<u64>(dwSample) + 1;  // entries count from 1
    // Before the first key it answers the first key ahead: with entries 5 and 20, sample 2 (number
    // 3) gives 4.
    if (Entry(0) > qwNumber) return Entry(0) - 1;
    // Reading in order: the cursor's entry or the one after it.
    for (u32 c = m_dwCursor; c < m_dwCount && c <= m_dwCursor + 1; ++c) {
        if (Entry(c) <= qwNumber && (c + 1 == m_dwCount || Entry(c + 1) > qwNumber)) {
            m_dwCursor = c;
            return Entry(c) - 1;
        }
    }
    // The last entry at or before the number.
    u32 lo = 0, hi = m_dwCount;  // Entry(lo) <= number
    while (hi - lo > 1) {
        const u32 mid = lo + (hi - lo) / 2;
        if (Entry(mid) <= qwNumber)
            lo = mid;
        else
            hi = mid;
    }
    m_dwCursor = lo;
    return Entry(lo) - 1;
}

u32 CReaderKeyTable::LastKeySample() const {
    if (!m_pKeys || m_dwCount == 0) return MP4_NO_SAMPLE;
    return Entry(m_dwCount - 1) - 1;
}

// ---- stts, ctts ----

bool CReaderTimeTable::Load(CReaderAtom* pStbl, u32 dwTimeScale, u64 qwStart, u64 qwMediaStart) {
    if (dwTimeScale == 0) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] file tAudioMediaInfo.dwSamplesPerSecond is 0 \n");
        // A 0 scale falls back to 8000 so the conversions never divide by 0.
        dwTimeScale = 8000;
    }
    m_dwTimeScale = dwTimeScale;
    const u64 qwShift = MediaTo100ns(qwMediaStart, dwTimeScale);
    // Clamped so it fits the signed subtraction in CompositionOffset.
    m_nShift = qwShift > static_cast<u64>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(qwShift);
    m_qwStart = qwStart;
    CReaderAtom* pStts = pStbl->FindChild(Mp4BoxType("stts"));
    if (!pStts || !m_stts.Load(pStts) || m_stts.PayloadSize() < 8) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] can not find stts atom!!!\n");
        return false;
    }
    m_dwSttsCount = Mp4Be32(m_stts.Payload() + 4);
    if ((m_dwSttsCount & 0x80000000u) || !TableFits(m_stts, 8, m_dwSttsCount, 8)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] stts table of %u entries runs past its box\n", m_dwSttsCount);
        return false;
    }
    m_pStts = m_stts.Payload() + 8;
    m_qwEnd = m_qwStart;
    // Totals over all entries: media units in m_qwTotalMedia, the sample count in
    // m_qwTableSamples, and the end time in 100 ns in m_qwEnd, which SampleTime uses past the
    // table.
    for (u32 e = 0; e < m_dwSttsCount; ++e) {
        const u8* p = m_pStts + 8 * static_cast<size_t>(e);
        m_qwTotalMedia = AddSat(m_qwTotalMedia, MulSat(Mp4Be32(p), Mp4Be32(p + 4)));
        m_qwTableSamples += Mp4Be32(p);
        m_qwEnd = AddSat(m_qwEnd, MulSat(Mp4Be32(p), EntryDuration(e)));
    }
    // The shared cursor over stts starts at the track's start time.
    m_qwEntryTime = m_qwStart;

    if (CReaderAtom* pCtts = pStbl->FindChild(Mp4BoxType("ctts"))) {
        // ctts is optional, but a present one must be version 0 or 1 with all of its 8-byte
        // entries inside the box.
        if (!m_ctts.Load(pCtts) || m_ctts.PayloadSize() < 8 || m_ctts.Payload()[0] > 1 ||
            !TableFits(m_ctts, 8, Mp4Be32(m_ctts.Payload() + 4), 8)) {
            ZepPrintf(TRUE, FALSE, "[mp4lib] ctts atom broken\n");
            return false;
        }
        // Version 1 offsets are signed.
        m_bCttsSigned = m_ctts.Payload()[0] == 1;
        m_dwCttsCount = Mp4Be32(m_ctts.Payload() + 4);
        m_pCtts = m_ctts.Payload() + 8;
    }
    return true;
}

u32 CReaderTimeTable::EntryCount(u32 dwEntry) const { return Mp4Be32(m_pStts + 8 * static_cast<size_t>(dwEntry)); }

u64 CReaderTimeTable::EntryDuration(u32 dwEntry) const {
    const u32 dwDelta = Mp4Be32(m_pStts + 8 * static_cast<size_t>(dwEntry) + 4);
    // An all-ones delta counts as 0; a delta of 3000 at scale 90000 gives 333,333, about 33.3 ms.
    return dwDelta == 0xFFFFFFFFu ? 0 : MediaTo100ns(dwDelta, m_dwTimeScale);
}

// The sample's ctts offset minus the media-start shift, so the result can be negative.
std::int64_t CReaderTimeTable::CompositionOffset(u32 dwSample) { return SampleOffset(dwSample) - m_nShift; }

// Uses the same forward-only cursor scheme as the size table; a sample past every entry gets 0.
std::int64_t CReaderTimeTable::SampleOffset(u32 dwSample) {
    if (!m_pCtts) return 0;
    if (dwSample < m_qwCttsSamples) {
        m_dwCttsEntry = 0;
        m_qwCttsSamples = 0;
    }
    for (; m_dwCttsEntry < m_dwCttsCount; ++m_dwCttsEntry) {
        const u8* p = m_pCtts + 8 * static_cast<size_t>(m_dwCttsEntry);
        const u32 dwCount = Mp4Be32(p);
        if (dwSample - m_qwCttsSamples < dwCount) {
            const u32 dwOffset = Mp4Be32(p + 4);
            if (dwOffset == 0xFFFFFFFFu && !m_bCttsSigned) return 0;
            if (m_bCttsSigned) {
                // Sign-extended, then scaled with truncation toward zero: -3000 at scale 90000
                // gives -333,333.
                const std::int64_t n = static_cast<i32>(dwOffset);
                const std::int64_t q = n * static_cast<std::int64_t>(mp4::kTimeUnitsPerSecond) / m_dwTimeScale;
                return q;
            }
            return static_cast<std::int64_t>(MediaTo100ns(dwOffset, m_dwTimeScale));
        }
        m_qwCttsSamples += dwCount;
    }
    return 0;
}

// Returns the decode time from stts plus the composition offset, clamped at 0. This shares its
// cursor (m_dwEntry, m_qwEntrySamples, m_qwEntryTime) with SampleAt, and each call resets it when
// the target lies before it.
u64 CReaderTimeTable::SampleTime(u32 dwSample) {
    if (dwSample < m_qwEntrySamples) {
        m_dwEntry = 0;
        m_qwEntrySamples = 0;
        m_qwEntryTime = m_qwStart;
    }
    for (; m_dwEntry < m_dwSttsCount; ++m_dwEntry) {
        const u64 qwCount = EntryCount(m_dwEntry);
        const u64 qwDuration = EntryDuration(m_dwEntry);
        if (dwSample - m_qwEntrySamples < qwCount)
            return AddSigned(AddSat(m_qwEntryTime, MulSat(dwSample - m_qwEntrySamples, qwDuration)),
                             CompositionOffset(dwSample));
        m_qwEntryTime = AddSat(m_qwEntryTime, MulSat(qwCount, qwDuration));
        m_qwEntrySamples += qwCount;
    }
    // Past the table (an index written while the recording went on has no
    // duration for each track's newest sample): the previous sample's time
    // plus its duration, so times never go back.
    const u64 qwLast = m_dwSttsCount ? EntryDuration(m_dwSttsCount - 1) : 0;
    // With a table of 100 samples ending at E and a last duration of 333,333, sample 102 is E +
    // 666,666; no composition offset is added here.
    return AddSat(m_qwEnd, MulSat(dwSample - m_qwTableSamples, qwLast));
}

// Returns the sample whose span holds qwTime, 0 for a time before the start or past the table, and
// clamps the index to the u32 maximum.
u32 CReaderTimeTable::SampleAt(u64 qwTime) {
    if (qwTime < m_qwStart) return 0;
    if (qwTime < m_qwEntryTime) {
        m_dwEntry = 0;
        m_qwEntrySamples = 0;
        m_qwEntryTime = m_qwStart;
    }
    for (; m_dwEntry < m_dwSttsCount; ++m_dwEntry) {
        const u64 qwCount = EntryCount(m_dwEntry);
        const u64 qwDuration = EntryDuration(m_dwEntry);
        const u64 qwAfter = m_qwEntrySamples + qwCount;
        // An entry's end includes the composition offset of the first sample after it, but the
        // index inside the entry comes from decode time alone.
        const u64 qwSpan = AddSigned(AddSat(m_qwEntryTime, MulSat(qwCount, qwDuration)),
                                     qwAfter <= 0xFFFFFFFFu ? CompositionOffset(static_cast<u32>(qwAfter)) : 0);
        if (qwSpan > qwTime) {
            // When the duration is 0, the time difference itself is used as the index step.
            const u64 qwIn = qwDuration ? (qwTime - m_qwEntryTime) / qwDuration : qwTime - m_qwEntryTime;
            const u64 qwSample = m_qwEntrySamples + qwIn;
            return qwSample > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(qwSample);
        }
        m_qwEntryTime = AddSat(m_qwEntryTime, MulSat(qwCount, qwDuration));
        m_qwEntrySamples = qwAfter;
    }
    return 0;
}
