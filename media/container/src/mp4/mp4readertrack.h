#pragma once
// One track of the MP4 reader: its checks on tkhd, elst and mdia, its sample
// tables, its sample description and handler, and a read position. Times are
// in 100 ns. The movie owns its tracks; no locking inside (the reader's lock
// guards the movie).
#include <memory>

#include "mp4readerentry.h"
#include "mp4readertables.h"
#include "vxmfile/vxmfileinterface.h"
#include "zep/zeptypes.h"

class CReaderMovie;

class CReaderTrack {
public:
    // Builds the track from its trak box; IsValid() tells whether it passed.
    CReaderTrack(CReaderAtom* pTrak, CReaderMovie& movie, u32 dwTrakNumber, u32 dwMovieTimeScale);
    CReaderTrack(const CReaderTrack&) = delete;
    CReaderTrack& operator=(const CReaderTrack&) = delete;

    bool IsValid() const { return m_pTrak != nullptr; }
    bool IsVideo() const { return Mp4IsVideoKind(m_entry.m_dwKind); }
    u32 GetKind() const { return m_entry.m_dwKind; }
    u32 GetTrackId() const { return m_dwTrackId; }
    u64 GetDuration() const { return m_qwDuration; }
    u64 GetStartOffset() const { return m_qwStartOffset; }
    u32 GetSampleCount() const { return m_sizes.SampleCount(); }
    u32 GetMaxSampleSize() const { return m_sizes.MaxSampleSize(); }
    u32 GetBufferSize() const { return m_dwBufferSize; }
    u32 GetCodecDataSize() const { return static_cast<u32>(m_entry.m_codecData.size()); }
    bool HasKeyTable() const { return m_keys.HasTable(); }

    // The property with its sample count and stream number refreshed: the
    // track ID when above 2, else the sample entry's default.
    const TVxmStreamProperty& RefreshProperty();

    // ---- read position ----
    u32 GetCurrent() const { return m_dwCurrent; }
    u32 GetLast() const { return m_dwLast; }
    void SetCurrent(u32 dwSample) { m_dwCurrent = dwSample; }
    bool HasMore() const { return m_dwCurrent <= m_dwLast; }
    // Positions on the key sample before the time, or on the last sample
    // when the time lies past the track.
    void Seek(u64 qwTime);
    // Reads the current sample into the frame record and moves on: 0, 5 past
    // the last sample, 23 for a broken codec configuration.
    u16 ReadSample(TVxmFrameData* ptFrame);

    // ---- lookups ----
    u64 SampleTime(u32 dwSample) { return m_times.SampleTime(dwSample); }
    u32 SampleAt(u64 qwTime) { return m_times.SampleAt(qwTime); }
    u64 SampleOffset(u32 dwSample) { return m_sizes.SampleOffset(dwSample); }
    u32 SampleSize(u32 dwSample) const { return m_sizes.SampleSize(dwSample); }
    // The key sample for a sample; MP4_NO_SAMPLE for video without stss.
    u32 KeySample(u32 dwSample) { return m_keys.KeySample(dwSample); }
    u32 LastKeySample() const { return m_keys.LastKeySample(); }

private:
    bool Build(CReaderAtom& trak, u32 dwTrakNumber, u32 dwMovieTimeScale);
    bool ReadTkhd(CReaderAtom& trak, u32 dwTrakNumber, u32 dwMovieTimeScale);
    void ReadEditList(CReaderAtom& trak, u32 dwMovieTimeScale);
    bool ParseMdia(CReaderAtom& mdia);
    bool AllocateBuffer();

    CReaderAtom* m_pTrak = nullptr;  // null while invalid
    CReaderMovie& m_movie;
    u32 m_dwTimeScale = 0;
    TReaderSampleEntry m_entry;
    CReaderSizeTable m_sizes;
    CReaderKeyTable m_keys;
    CReaderTimeTable m_times;
    u64 m_qwSeekTime = 0;
    u32 m_dwCurrent = 0;
    u32 m_dwLast = 0;
    TVxmFrameData m_tFrame{};
    std::unique_ptr<u8[]> m_pBuffer;
    u32 m_dwBufferSize = 0;
    u32 m_dwTrackId = 0;
    u64 m_qwDuration = 0;
    u64 m_qwStartOffset = 0;
    u64 m_qwMediaStart = 0;  // the edit's start in the media, media time scale
    bool m_bDurationUnset = false;  // tkhd's duration had its low 32 bits all ones
};
