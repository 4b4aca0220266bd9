// One track of the MP4 reader: building it from its boxes, seeking, reading.
#include "mp4readertrack.h"

#include <algorithm>
#include <new>

#include "mp4layout.h"
#include "mp4readermovie.h"
#include "vxmfiledebug.h"
#include "zep/zeplog.h"

namespace {

// The track buffer never grows past this: a sample that needs more is
// delivered as an empty frame.
constexpr u64 kBufferLimit = 256ull << 20;

}  // namespace

// m_pTrak is set only after Build passes every step, so IsValid() tells whether the track was
// built; a null trak leaves it invalid. m_dwTimeScale starts as the movie's scale until ParseMdia
// replaces it with mdhd's.
CReaderTrack::CReaderTrack(CReaderAtom* pTrak, CReaderMovie& movie, u32 dwTrakNumber, u32 dwMovieTimeScale)
    : m_movie(movie), m_dwTimeScale(dwMovieTimeScale) {
    if (pTrak && Build(*pTrak, dwTrakNumber, dwMovieTimeScale)) m_pTrak = pTrak;
}

bool CReaderTrack::Build(CReaderAtom& trak, u32 dwTrakNumber, u32 dwMovieTimeScale) {
    // The order matters: the edit list must be read before ParseMdia, because the time table's
    // Load takes its start offset and media start; the buffer comes after ParseMdia, because its
    // size needs stsz's largest sample and the codec data from stsd.
    if (!ReadTkhd(trak, dwTrakNumber, dwMovieTimeScale)) return false;
    ReadEditList(trak, dwMovieTimeScale);
    CReaderAtom* pMdia = trak.FindChild(Mp4BoxType("mdia"));
    if (!pMdia || !ParseMdia(*pMdia)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] CReaderTrack no mdia or parse error\n");
        return false;
    }
    if (!AllocateBuffer()) return false;
    // With no samples this wraps to 0xFFFFFFFF; ReadSample's second check, against SampleCount,
    // still ends reading.
    m_dwLast = m_sizes.SampleCount() - 1;
    if (VxmFileDebug().m_bDetail)
        ZepPrintf(TRUE, FALSE, "[mp4lib] CReaderTrack maxframe %d\n", static_cast<int>(m_sizes.MaxSampleSize()));
    // The stts total is in the media time scale, which is never 0 here since ParseMdia put 8000 in
    // its place. The 128-bit product keeps a large total from overflowing before the division; for
    // example, a total of 90000 at scale 90000 gives one second of kTimeUnitsPerSecond.
    if (m_bDurationUnset) m_qwDuration = m_times.TotalMediaDuration() == 0 ? 0 :
        static_cast<u64>(static_cast<unsigned __int128>(m_times.TotalMediaDuration()) * mp4::kTimeUnitsPerSecond /
                         m_dwTimeScale);
    RefreshProperty();
    return true;
}

bool CReaderTrack::ReadTkhd(CReaderAtom& trak, u32 dwTrakNumber, u32 dwMovieTimeScale) {
    CReaderAtom* pTkhd = trak.FindChild(Mp4BoxType("tkhd"));
    CReaderBoxBytes tkhd;
    if (!pTkhd || !tkhd.Load(pTkhd) || tkhd.PayloadSize() < 4) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] CReaderTrack inx %d no tkhd atom!!\n", static_cast<int>(dwTrakNumber));
        return false;
    }
    const u8* p = tkhd.Payload();
    // p[0] is the version; the low 24 bits of the first word are the flags, and bit 0 marks the
    // track as enabled.
    const u32 dwFlags = Mp4Be32(p) & 0x00FFFFFF;
    u64 qwDuration = 0;
    // In version 0, the times are 4 bytes each, so the track ID sits at 12 and the duration at 20;
    // in version 1, the times are 8 bytes, which moves them to 20 and 28.
    if (p[0] == 0 && tkhd.PayloadSize() >= 24) {
        m_dwTrackId = Mp4Be32(p + 12);
        const u32 dwDuration = Mp4Be32(p + 20);
        m_bDurationUnset = dwDuration == 0xFFFFFFFFu;
        // The 32-bit duration is sign-extended, so 0x80000000 becomes 0xFFFFFFFF80000000.
        qwDuration = static_cast<u64>(static_cast<std::int64_t>(static_cast<i32>(dwDuration)));
    } else if (p[0] == 1 && tkhd.PayloadSize() >= 36) {
        m_dwTrackId = Mp4Be32(p + 20);
        qwDuration = Mp4Be64(p + 28);
        m_bDurationUnset = (qwDuration & 0xFFFFFFFFu) == 0xFFFFFFFFu;
    }
    // An unknown version or a short payload leaves the duration 0 and the track ID unchanged.
    m_qwDuration = Mp4To100ns(qwDuration, dwMovieTimeScale);
    if (!(dwFlags & 1)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] CReaderTrack inx %d is not enabled\n", static_cast<int>(dwTrakNumber));
        return false;
    }
    return true;
}

void CReaderTrack::ReadEditList(CReaderAtom& trak, u32 dwMovieTimeScale) {
    // An optional empty first entry delays the track; the media entry that
    // follows may start inside the media (the decoding delay of a stream
    // with reordered frames). Any other edit list is ignored.
    CReaderAtom* pEdts = trak.FindChild(Mp4BoxType("edts"));
    CReaderAtom* pElst = pEdts ? pEdts->FindChild(Mp4BoxType("elst")) : nullptr;
    CReaderBoxBytes elst;
    // Eight bytes hold the version, the flags and the entry count.
    if (!pElst || !elst.Load(pElst) || elst.PayloadSize() < 8) return;
    const u8* p = elst.Payload();
    const u32 dwEntries = Mp4Be32(p + 4);
    if (dwEntries != 1 && dwEntries != 2) return;
    const bool bV1 = p[0] == 1;
    // A version 1 entry holds an 8-byte duration, an 8-byte media time and a 4-byte rate; version
    // 0 uses 4 bytes for each.
    const u64 qwEntry = bV1 ? 20 : 12;
    // Dividing the payload avoids an overflowing product: a version 0 payload of 32 bytes gives
    // (32-8)/12 = 2 entries.
    if ((elst.PayloadSize() - 8) / qwEntry < dwEntries) return;
    const u64 qwEmpty = bV1 ? 0xFFFFFFFFFFFFFFFFull : 0xFFFFFFFFull;
    auto mediaTime = [&](const u8* e) { return bV1 ? Mp4Be64(e + 8) : Mp4Be32(e + 4); };
    const u8* e1 = p + 8;
    const u8* pMedia = dwEntries == 2 ? e1 + qwEntry : e1;
    if (dwEntries == 2 && mediaTime(e1) != qwEmpty) return;
    const u64 qwMedia = mediaTime(pMedia);
    if (qwMedia == qwEmpty) return;
    // The delay is the empty entry's duration, in the movie time scale; the media start stays in
    // the media time scale for the time table.
    if (dwEntries == 2) m_qwStartOffset = Mp4To100ns(bV1 ? Mp4Be64(e1) : Mp4Be32(e1), dwMovieTimeScale);
    m_qwMediaStart = qwMedia;
}

bool CReaderTrack::ParseMdia(CReaderAtom& mdia) {
    CReaderAtom* pMdhd = mdia.FindChild(Mp4BoxType("mdhd"));
    CReaderBoxBytes mdhd;
    if (!pMdhd || !mdhd.Load(pMdhd) || mdhd.PayloadSize() < 4) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] can not find mdhd atom!!!\n");
        return false;
    }
    // The time scale follows two 8-byte times in version 1 and two 4-byte times otherwise.
    const u64 qwScaleAt = mdhd.Payload()[0] == 1 ? 20 : 12;
    if (mdhd.PayloadSize() < qwScaleAt + 4) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] can not find mdhd atom!!!\n");
        return false;
    }
    m_dwTimeScale = Mp4Be32(mdhd.Payload() + qwScaleAt);
    // mdhd's bytes are released at once; each table keeps its own box loaded.
    mdhd.Reset();

    CReaderAtom* pMinf = mdia.FindChild(Mp4BoxType("minf"));
    if (!pMinf) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] can not find minf atom!!!\n");
        return false;
    }
    CReaderAtom* pStbl = pMinf->FindChild(Mp4BoxType("stbl"));
    if (!pStbl) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] can not find stbl atom!!!\n");
        return false;
    }
    if (!m_sizes.Load(pStbl) || !m_keys.Load(pStbl)) return false;
    if (!m_times.Load(pStbl, m_dwTimeScale, m_qwStartOffset, m_qwMediaStart)) return false;
    if (m_dwTimeScale == 0) m_dwTimeScale = 8000;  // as the time table took it
    CReaderAtom* pStsd = pStbl->FindChild(Mp4BoxType("stsd"));
    // Mp4ParseStsd fills m_entry, including the handler and codec data that AllocateBuffer and
    // ReadSample use.
    if (!pStsd || !Mp4ParseStsd(*pStsd, m_movie.GetDuration100ns(), m_sizes.SampleCount(), m_entry)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] can not find stsd or parse error %d\n", pStsd ? 1 : 0);
        return false;
    }
    // The track's kind is only known after stsd, and it decides what KeySample answers when there
    // is no stss.
    m_keys.SetVideo(IsVideo());
    return true;
}

bool CReaderTrack::AllocateBuffer() {
    // Largest sample plus twice the configuration, in 64 bits: the start-code
    // handlers put parameter sets in front and expand short length fields.
    const u64 qwLargest = m_sizes.MaxSampleSize();
    const u64 qwConfig = m_entry.m_codecData.size();
    const u64 qwNeed = std::max(qwLargest + 2 * qwConfig, m_entry.m_pHandler->GetMaxOutputSize(qwLargest));
    // Anything above 4 GiB is refused because m_dwBufferSize is 32 bits.
    if (qwNeed > 0xFFFFFFFFull) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] CReaderTrack buffer of %llu bytes too big, maxframe %u\n",
                  static_cast<unsigned long long>(qwNeed), m_sizes.MaxSampleSize());
        return false;
    }
    // No sample larger than the file can be read: the buffer need not be
    // larger than the file either.
    const u64 qwFile = m_movie.GetFileLength() + 2 * qwConfig + 64;
    // For example, a need of 1 MiB, a file of 300 KiB and 40 configuration bytes give 300 KiB plus
    // 144 bytes. The floor of 1 keeps the allocation from being empty when every bound is 0.
    const u64 qwSize = std::max<u64>(1, std::min({qwNeed, qwFile, kBufferLimit}));
    m_pBuffer.reset(new (std::nothrow) u8[qwSize]);
    if (!m_pBuffer) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] CReaderTrack no memory for a buffer of %llu bytes\n",
                  static_cast<unsigned long long>(qwSize));
        return false;
    }
    m_dwBufferSize = static_cast<u32>(qwSize);
    m_tFrame.m_pbyFrame = m_pBuffer.get();
    return true;
}

const TVxmStreamProperty& CReaderTrack::RefreshProperty() {
    TVxmStreamProperty& t = m_entry.m_tProperty;
    t.m_dwSampleCount = m_sizes.SampleCount();
    // Track ID 1 takes the entry's default; ID 5 gives 5, and ID 260 is truncated to 4.
    t.m_byStreamNumber = m_dwTrackId > 2 ? static_cast<u8>(m_dwTrackId) : m_entry.m_byDefaultStream;
    return t;
}

void CReaderTrack::Seek(u64 qwTime) {
    m_qwSeekTime = qwTime;
    // This reads the last sample again in case SetCurrent or an earlier read moved the position.
    m_dwLast = m_sizes.SampleCount() - 1;
    if (qwTime < m_qwDuration) {
        // SampleAt answers 0 outside the table, and the clamp keeps the result within the samples.
        m_dwCurrent = std::min(m_times.SampleAt(qwTime), m_dwLast);
        const u32 dwKey = m_keys.KeySample(m_dwCurrent);
        // MP4_NO_SAMPLE (video without stss) leaves the position on the time's own sample.
        if (dwKey != MP4_NO_SAMPLE) m_dwCurrent = std::min(dwKey, m_dwLast);
    } else {
        ZepPrintf(TRUE, FALSE, "[mp4lib] track %d Start time %llu > the track duration %llu!\n",
                  static_cast<int>(m_dwTrackId), static_cast<unsigned long long>(qwTime),
                  static_cast<unsigned long long>(m_qwDuration));
        // A time past the duration lands on the last sample, so one more read delivers it.
        m_dwCurrent = m_dwLast;
    }
    // A decoder starting over needs the configuration again.
    m_entry.m_pHandler->RequestConfig();
}

u16 CReaderTrack::ReadSample(TVxmFrameData* ptFrame) {
    if (m_dwCurrent > m_dwLast || m_dwCurrent >= m_sizes.SampleCount()) return VXM_ERR_END;
    const u32 i = m_dwCurrent;
    // The offset and size lookups use the tables' cursors, which makes reading in order cost
    // constant time.
    const u64 qwOffset = m_sizes.SampleOffset(i);
    const u32 dwSize = m_sizes.SampleSize(i);
    // For video without stss, KeySample gives MP4_NO_SAMPLE, which no valid index equals, so every
    // frame reads as not key.
    m_tFrame.m_dwKeyFrame = m_keys.KeySample(i) == i ? 1 : 0;
    const std::int64_t n = m_entry.m_pHandler->PrepareOutput(m_tFrame, *m_movie.GetFile(), qwOffset, dwSize,
                                                             m_pBuffer.get(), m_dwBufferSize);
    // m_dwCurrent is not advanced, so the next call tries the same sample again.
    if (n == MP4_HANDLER_BROKEN) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]:cSample is -1!\n");
        return VXM_ERR_SAMPLE;
    }
    m_tFrame.m_byStreamNumber = m_entry.m_tProperty.m_byStreamNumber;
    m_tFrame.m_dwFrameId = i;
    // The 100 ns time is cut to milliseconds and truncated to 32 bits.
    m_tFrame.m_dwTimeStamp = static_cast<u32>(m_times.SampleTime(i) / mp4::kTimeUnitsPerMs);
    // Any other negative count is delivered as an empty frame.
    m_tFrame.m_dwFrameSize = n > 0 ? static_cast<u32>(n) : 0;
    m_tFrame.m_pbyFrame = m_pBuffer.get();
    ++m_dwCurrent;
    // The copy points into the track's buffer, which the next read overwrites.
    if (ptFrame) *ptFrame = m_tFrame;
    return VXM_OK;
}
