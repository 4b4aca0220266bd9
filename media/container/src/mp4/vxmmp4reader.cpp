// The MP4 file reader: opening, stream descriptions, seeking and reading the
// tracks' samples in time order.
#include "vxmmp4reader.h"

#include <algorithm>
#include <cstring>

#include "mp4layout.h"
#include "vxmfiledebug.h"
#include "zep/zeplog.h"

CVxmMp4FileReader::~CVxmMp4FileReader() { Close(); }

u16 CVxmMp4FileReader::CloudOpen(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser, ZepParam) {
    // Close takes and releases m_mtxLock before OpenMovie takes it, so the lock is never held
    // twice, and a reused reader drops its previous file first.
    Close();
    if (szPath && std::strstr(szPath, "cloud://")) {
        ZepPrintf(TRUE, FALSE, "[CVxmMp4FileReader::CloudOpen] not support open file in cloud!\n");
        return VXM_ERR_CLOUD;
    }
    // An empty prefix: the log lines from this path carry no prefix.
    return OpenMovie(szPath, pfnCallback, pUser, "");
}

u16 CVxmMp4FileReader::Open(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser, ZepParam) {
    Close();
    return OpenMovie(szPath, pfnCallback, pUser, "[mp4lib]Open(), ");
}

u16 CVxmMp4FileReader::OpenMovie(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser,
                                 const char* szPrefix) {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    // The callback and user are stored before the movie opens, so they stay set even when the open
    // fails and m_pMovie stays null.
    OpenLocked(pfnCallback, pUser);
    // The movie is built locally and moved into m_pMovie only after every check passes, so a
    // refused file leaves no movie behind.
    auto pMovie = std::make_unique<CReaderMovie>();
    if (const u16 wRet = pMovie->Open(szPath)) return wRet;
    // Samples in movie fragments are not read: such a file, or one of whose
    // tracks none can be read, is not played as if it were whole.
    if (pMovie->GetMoov()->FindChild(Mp4BoxType("mvex"))) {
        ZepPrintf(TRUE, FALSE, "%sfragmented file not supported\n", szPrefix);
        return MP4_READ_ERR_FORMAT;
    }
    // A file with trak boxes but no readable track is refused; a file with no trak box at all
    // opens with zero tracks.
    if (pMovie->GetTrackCount() == 0 && !pMovie->GetTrakBoxes().empty()) {
        ZepPrintf(TRUE, FALSE, "%sno track can be read\n", szPrefix);
        return MP4_READ_ERR_FORMAT;
    }
    m_pMovie = std::move(pMovie);
    if (VxmFileDebug().m_bDetail) {
        // The duration is cut to whole milliseconds by integer division.
        ZepPrintf(TRUE, FALSE, "%sFileTime:%d ms\n", szPrefix,
                  static_cast<int>(m_pMovie->GetDuration100ns() / mp4::kTimeUnitsPerMs));
        ZepPrintf(TRUE, FALSE, "%sFilelength: %llu bytes\n", szPrefix,
                  static_cast<unsigned long long>(m_pMovie->GetFileLength()));
        ZepPrintf(TRUE, FALSE, "%snTracks:%d\n", szPrefix, static_cast<int>(m_pMovie->GetTrackCount()));
        for (u32 i = 0; i < m_pMovie->GetTrackCount(); ++i) VxmDumpProperty(m_pMovie->GetTrack(i)->RefreshProperty());
    }
    return VXM_OK;
}

u16 CVxmMp4FileReader::Close() {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    m_pMovie.reset();
    CloseLocked();
    return VXM_OK;
}

u16 CVxmMp4FileReader::GetFileInfo(TVxmFileInfo* ptInfo) {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    if (!m_pMovie || !ptInfo) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] GetFileInfo(), the file is not opened!\n");
        return VXM_ERR_NOT_OPEN;
    }
    // Preroll, flags and the smallest packet size are not the MP4 file's to
    // say: the caller's values stay.
    TVxmFileInfo t = *ptInfo;
    // The counts are cleared and then summed over the tracks; every track that is not video counts
    // as an audio stream.
    t.m_qwCount = 0;
    t.m_dwMaxPacketSize = 0;
    t.m_wVideoStreams = t.m_wAudioStreams = 0;
    t.m_qwFileLength = m_pMovie->GetFileLength();
    t.m_qwCreationTime = m_pMovie->GetCreationTime();
    // Both durations are the movie's duration in 100 ns.
    t.m_qwPlayDuration = t.m_qwSendDuration = m_pMovie->GetDuration100ns();
    for (u32 i = 0; i < m_pMovie->GetTrackCount(); ++i) {
        const CReaderTrack& track = *m_pMovie->GetTrack(i);
        t.m_qwCount += track.GetSampleCount();
        if (track.GetMaxSampleSize() > t.m_dwMaxPacketSize) t.m_dwMaxPacketSize = track.GetMaxSampleSize();
        if (track.IsVideo())
            ++t.m_wVideoStreams;
        else
            ++t.m_wAudioStreams;
    }
    *ptInfo = t;
    return VXM_OK;
}

u16 CVxmMp4FileReader::GetStreamCount(u16* pwCount) {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    if (!m_pMovie || !pwCount) return VXM_ERR_NOT_OPEN;
    *pwCount = static_cast<u16>(m_pMovie->GetTrackCount());
    return VXM_OK;
}

u16 CVxmMp4FileReader::GetCprtMark(u32* pdwMark) {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    if (!m_pMovie || !pdwMark) return VXM_ERR_NOT_OPEN;
    *pdwMark = m_pMovie->GetCprtMark();
    return VXM_OK;
}

u16 CVxmMp4FileReader::GetStreamInfo(u8 byIndex, u16* pwType, u32* pdwErrorCorrectionDataLength,
                                     u32* pdwCodecDataSize) {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    if (!m_pMovie || !pwType || !pdwErrorCorrectionDataLength || !pdwCodecDataSize) return VXM_ERR_NOT_OPEN;
    CReaderTrack* pTrack = m_pMovie->GetTrack(byIndex);
    // A track index that GetTrack cannot resolve is a parameter error, not a not-open error.
    if (!pTrack) return VXM_ERR_PARAM;
    const TVxmStreamProperty& t = pTrack->RefreshProperty();
    *pwType = t.m_wStreamType;
    *pdwErrorCorrectionDataLength = t.m_dwErrorCorrectionDataLength;
    *pdwCodecDataSize = t.m_wStreamType == VXM_STREAM_VIDEO ? t.m_tVideo.m_dwHeaderSize - 40 : t.m_tAudio.m_wCodecDataSize;
    return VXM_OK;
}

u16 CVxmMp4FileReader::GetStreamProperty(u8 byIndex, TVxmStreamProperty* ptProperty) {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    if (!m_pMovie || !ptProperty) return VXM_ERR_NOT_OPEN;
    CReaderTrack* pTrack = m_pMovie->GetTrack(byIndex);
    if (!pTrack) return VXM_ERR_PARAM;
    const TVxmStreamProperty& t = pTrack->RefreshProperty();
    // The caller's buffers stay its own: the codec bytes are copied into the
    // one of the stream's kind (the two pointers share the record's union).
    const bool bVideo = t.m_wStreamType == VXM_STREAM_VIDEO;
    // The caller's buffer pointers are saved before the whole-record copy overwrites them with the
    // track's pointers.
    u8* const pErr = ptProperty->m_pbyErrorCorrectionData;
    u8* const pCodec = bVideo ? ptProperty->m_tVideo.m_pbyCodecData : ptProperty->m_tAudio.m_pbyCodecData;
    *ptProperty = t;
    // The copy above replaced the pointers; the caller's own pointers are put back.
    ptProperty->m_pbyErrorCorrectionData = pErr;
    const u32 dwSize = pTrack->GetCodecDataSize();
    const u8* pSource = bVideo ? t.m_tVideo.m_pbyCodecData : t.m_tAudio.m_pbyCodecData;
    if (bVideo)
        ptProperty->m_tVideo.m_pbyCodecData = pCodec;
    else
        ptProperty->m_tAudio.m_pbyCodecData = pCodec;
    // Bytes are copied only when both buffers exist and the size is nonzero; the caller's buffer
    // must hold GetCodecDataSize bytes.
    if (pCodec && pSource && dwSize) std::memcpy(pCodec, pSource, dwSize);
    return VXM_OK;
}

u16 CVxmMp4FileReader::SetStartPosition(u32 dwMs, u32 dwTimed, u32) {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    if (!m_pMovie) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] hey man, have u call the open()??\n");
        return VXM_ERR_NOT_POSITIONED;
    }
    // Delivery stops before the tracks move, so no frame is read while the seek is under way.
    StopLocked();
    // Milliseconds to 100 ns: 1,500 ms becomes 15,000,000.
    const u64 qwTime = static_cast<u64>(dwMs) * mp4::kTimeUnitsPerMs;
    if (VxmFileDebug().m_bDetail)
        ZepPrintf(TRUE, FALSE, "[mp4lib] start pos at %d ms = %lld :100ns,cb:%p\n", static_cast<int>(dwMs),
                  static_cast<long long>(qwTime), reinterpret_cast<void*>(m_pfnCallback));
    SeekMovie(qwTime);
    return StartDeliveryLocked(dwTimed);
}

void CVxmMp4FileReader::SeekMovie(u64 qwTime) {
    // A time past the end restarts from 0, not from the end.
    if (qwTime > m_pMovie->GetDuration100ns()) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] Start time is too biger so cut to 0\n");
        qwTime = 0;
    }
    const u32 dwTracks = m_pMovie->GetTrackCount();
    for (u32 i = 0; i < dwTracks; ++i) m_pMovie->GetTrack(i)->Seek(qwTime);
    // The audio follows the video: the first audio track starts at its first
    // sample at or after the last video track's key frame, or at the asked
    // time when that is earlier (from the start, every sample is delivered).
    CReaderTrack* pVideo = nullptr;
    for (u32 i = 0; i < dwTracks; ++i) {
        CReaderTrack* p = m_pMovie->GetTrack(i);
        // When several video tracks have samples left, the last one in the list decides.
        if (p->IsVideo() && p->HasMore()) pVideo = p;
    }
    if (!pVideo) return;
    // Asked for 10 s with the video's current sample at 8 s, the audio seeks to 8 s; when the
    // video's sample is later than the asked time, the asked time is used.
    const u64 qwVideo = std::min(qwTime, pVideo->SampleTime(pVideo->GetCurrent()));
    for (u32 i = 0; i < dwTracks; ++i) {
        CReaderTrack* p = m_pMovie->GetTrack(i);
        if (p->IsVideo()) continue;
        p->Seek(qwVideo);
        // A Seek that lands before the video's time is stepped one sample on; only the first
        // non-video track is moved, because of the break.
        if (p->HasMore() && p->SampleTime(p->GetCurrent()) < qwVideo) p->SetCurrent(p->GetCurrent() + 1);
        break;
    }
}

CReaderTrack* CVxmMp4FileReader::NextTrack(u64* pqwTime) {
    CReaderTrack* pBest = nullptr;
    u64 qwBest = 0;
    for (u32 i = 0; i < m_pMovie->GetTrackCount(); ++i) {
        CReaderTrack* p = m_pMovie->GetTrack(i);
        if (!p->HasMore()) continue;
        const u64 t = p->SampleTime(p->GetCurrent());
        // A strict comparison keeps the earlier track on a tie.
        if (!pBest || t < qwBest) {
            pBest = p;
            qwBest = t;
        }
    }
    *pqwTime = qwBest;
    return pBest;
}

u16 CVxmMp4FileReader::GetNextFrameTime(u32* pdwMs) {
    if (!m_pMovie) return VXM_ERR_NOT_OPEN;
    u64 qwTime = 0;
    if (!NextTrack(&qwTime)) return VXM_ERR_END;
    // The time is cut to whole milliseconds; no track's position moves.
    if (pdwMs) *pdwMs = static_cast<u32>(qwTime / mp4::kTimeUnitsPerMs);
    return VXM_OK;
}

u16 CVxmMp4FileReader::GetNextFrameData(TVxmFrameData* ptFrame) {
    if (!m_pMovie) return VXM_ERR_NOT_OPEN;
    u64 qwTime = 0;
    CReaderTrack* pTrack = NextTrack(&qwTime);
    if (!pTrack) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] GetNextFrameData return value not found!\n");
        return VXM_ERR_END;
    }
    // The sample comes from the track whose current sample is the earliest of all tracks.
    return pTrack->ReadSample(ptFrame);
}

u16 CVxmMp4FileReader::GetLastFrameTime(u64* pqwMs) {
    if (!m_pMovie) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] hey man, have u call the GetLastFrameTime()??\n");
        return VXM_ERR_NOT_POSITIONED;
    }
    if (!pqwMs) return VXM_ERR_PARAM;
    u64 qwLast = 0;
    for (u32 i = 0; i < m_pMovie->GetTrackCount(); ++i) {
        CReaderTrack* p = m_pMovie->GetTrack(i);
        if (!p->IsVideo() || p->GetSampleCount() == 0) continue;
        // Each video track's current position is left at its last sample.
        p->SetCurrent(p->GetSampleCount() - 1);
        const u64 t = p->SampleTime(p->GetCurrent());
        // The largest last-sample time among the video tracks; 0 when no video track has samples.
        if (t > qwLast) qwLast = t;
    }
    *pqwMs = qwLast / mp4::kTimeUnitsPerMs;
    return VXM_OK;
}

u16 CVxmMp4FileReader::GetLastKeyFrameTime(u64* pqwMs) {
    if (!m_pMovie) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] hey man, have u call the GetLastKeyFrameTime()??\n");
        return VXM_ERR_NOT_POSITIONED;
    }
    if (!pqwMs) return VXM_ERR_PARAM;
    *pqwMs = 0;
    for (u32 i = 0; i < m_pMovie->GetTrackCount(); ++i) {
        CReaderTrack* p = m_pMovie->GetTrack(i);
        if (!p->IsVideo()) continue;
        // A track without a key-frame table has no last key frame.
        const u32 dwKey = p->LastKeySample();
        // Only the first video track is looked at: the loop returns there whether or not that
        // track has a key-frame table.
        if (dwKey == MP4_NO_SAMPLE) return VXM_OK;
        p->SetCurrent(dwKey);
        // The time is reported only when the track still has samples after the move; otherwise the
        // value stays 0.
        if (p->HasMore()) *pqwMs = p->SampleTime(dwKey) / mp4::kTimeUnitsPerMs;
        return VXM_OK;
    }
    return VXM_OK;
}
