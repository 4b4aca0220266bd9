// The movie writer: chunks, samples, the index write and the end of writing.
#include "mp4writermovie.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "mp4layout.h"
#include "mp4writetrak.h"
#include "vxmfiledebug.h"
#include "zep/zeplog.h"

namespace {

// Timestamps above this mark count toward a warning that is logged at most once every 400 such
// samples.
constexpr u32 kLongRecordingMs = 10800000;  // 3 hours
constexpr u32 kLongRecordingWarnEvery = 400;
constexpr i32 kReorderLimitMs = 5000;  // how far back a reordered video frame may lie

bool Detail() { return VxmFileDebug().m_bDetail; }

u64 ToMovieScale(u64 qwTime) {
    // The 128-bit product keeps qwTime times the movie scale from overflowing before the division,
    // which truncates.
    return static_cast<u64>(static_cast<unsigned __int128>(qwTime) * mp4::kMovieTimeScale / mp4::kTimeUnitsPerSecond);
}

// A small box written whole.
int WriteLeaf(IWriterAtom& parent, u32 dwType, const u8* pbyPayload, u32 dwSize) {
    // On an early return the destructor still closes the box and patches its size.
    CWriterAtom box(parent, dwType);
    if (const int n = box.HeaderCode()) return n;
    if (const int n = box.Write(pbyPayload, dwSize)) return n;
    return box.Close();
}

// udta: cprt with the maker's mark, then hnti with the "rtp " SDP text.
int WriteUserData(IWriterAtom& moov) {
    CWriterAtom udta(moov, Mp4BoxType("udta"));
    if (const int n = udta.HeaderCode()) return n;
    // The payload is 4 zero bytes of version and flags, the 2-byte language, then the mark with
    // its terminating zero, all counted by sizeof.
    u8 byCprt[6 + mp4::kCprtMarkSize + 1] = {};  // version, flags, language, text and its zero
    Mp4PutBe16(byCprt + 4, mp4::kLanguageUnd);
    std::memcpy(byCprt + mp4::kCprtMarkOffset, mp4::kCprtMark, mp4::kCprtMarkSize + 1);
    if (const int n = WriteLeaf(udta, Mp4BoxType("cprt"), byCprt, sizeof byCprt)) return n;
    {
        CWriterAtom hnti(udta, Mp4BoxType("hnti"));
        if (const int n = hnti.HeaderCode()) return n;
        if (const int n = WriteLeaf(hnti, Mp4BoxType("rtp "), reinterpret_cast<const u8*>(mp4::kHntiSdp),
                                    sizeof mp4::kHntiSdp))
            return n;
        if (const int n = hnti.Close()) return n;
    }
    return udta.Close();
}

// An empty path is not tried; true only when unlink succeeds.
bool RemoveFile(const std::string& path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

}  // namespace

// ---- track ----

CWriterTrack::CWriterTrack(std::unique_ptr<IWriteTypeHandler> pHandler, u32 dwPosition, u8 byTrackId)
    : m_pHandler(std::move(pHandler)),
      m_tables(m_pHandler->IsVideo(), m_pHandler->GetTimeScale()),
      m_dwPosition(dwPosition),
      m_byTrackId(byTrackId) {}

u32 CWriterTrack::TakeTime(u32 dwTimeMs) {
    if (dwTimeMs > kLongRecordingMs) {
        ++m_dwLongWarnings;
        // The counter resets only when a warning is logged, so with the debug value other than 1
        // it just keeps growing.
        if (m_dwLongWarnings > kLongRecordingWarnEvery && VxmFileDebug().m_dwMp4Value == 1) {
            m_dwLongWarnings = 0;
            ZepPrintf(TRUE, FALSE, "[mp4lib]文件总长度大于3个小时！！是不是时间戳错误了!\n");
        }
    }
    i32 nTime = static_cast<i32>(dwTimeMs);
    // Video frames may come in decode order, their times a little before the
    // latest (B-frames): they are kept and written with composition offsets.
    // Audio times and larger steps back are raised to the latest.
    if (m_pHandler->IsVideo() && nTime < m_nLastTimeMs && m_nLastTimeMs - nTime <= kReorderLimitMs) {
        return static_cast<u32>(nTime);
    }
    if (nTime < m_nLastTimeMs) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]Writertrack frametime %d is less than the lasf frame %d\n", nTime,
                  m_nLastTimeMs);
        nTime = m_nLastTimeMs;
    }
    m_nLastTimeMs = nTime;
    return static_cast<u32>(nTime);
}

// ---- open and close ----

CWriterMovie::~CWriterMovie() { CloseFiles(KeepSideFiles()); }

int CWriterMovie::Open(const char* szPath, bool bVendorHeader) {
    if (!szPath) return MP4_MOVIE_ERR_PARAM;
    if (Detail()) ZepPrintf(TRUE, FALSE, "[mp4lib] Open file %s\n", szPath);
    m_pFile.reset(new (std::nothrow) CWriterFile);
    if (!m_pFile) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] create CWriterFile  error \n");
        return MP4_MOVIE_ERR_NO_WRITER;
    }
    m_bInsertVaxoHeader = bVendorHeader;
    ZepPrintf(TRUE, FALSE, "[mp4lib] m_bInsertVaxoHeader=%d. \n", m_bInsertVaxoHeader ? 1 : 0);

    // The side files replace the path's last four characters.
    const std::string path = szPath;
    // For "rec.mp4" the stem is "rec", and the side-file suffixes are appended to it; a path
    // shorter than four characters gives an empty stem.
    const std::string stem = path.substr(0, path.size() - std::min<size_t>(path.size(), 4));
    m_szMoovName = stem + mp4::kIndexSuffix;
    m_szMoovbakName = stem + mp4::kIndexBakSuffix;
    // A recording named like its own side file would be truncated by it, or
    // deleted by its repair.
    if (path == m_szMoovName || path == m_szMoovbakName) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] Open file %s: the name of a side index file\n", szPath);
        CloseFiles(false);
        return MP4_MOVIE_ERR_PARAM;
    }
    if (const int n = m_pFile->Open(szPath)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] OpenFile  error \n");
        CloseFiles(false);
        return n;
    }
    if (Detail()) ZepPrintf(TRUE, FALSE, "[mp4lib]szFileName:%s, m_szMoovName:%s.\n", szPath, m_szMoovName.c_str());
    int nRet = m_journal.Create(m_szMoovName.c_str());
    // Set before the header write, so a journal whose header write fails is still removed by
    // CloseFiles.
    m_bMadeDat = nRet == 0;
    if (nRet == 0) {
        const std::vector<u8> head = Mp4SideHeader();
        nRet = m_journal.Write(static_cast<u32>(head.size()), head.data());
        // m_qwJournalEnd is where the next batch goes; WriteIndex moves it only after a whole
        // batch is written.
        m_qwJournalEnd = head.size();
    }
    if (nRet) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] OpenMoovFile  error \n");
        CloseFiles(false);
        return nRet;
    }
    return 0;
}

void CWriterMovie::CloseFiles(bool bKeepSideFiles) {
    // A chunk still open stays unfinished, as the repair expects it, with
    // all its bytes in the file.
    if (m_pMdat) m_pMdat->Detach();
    m_pMdat.reset();
    if (m_pFile) m_pFile->Close();
    m_pFile.reset();
    m_journal.Close();
    m_tracks.clear();
    m_journaled.clear();
    m_pending.clear();
    // Only the journal this writer created is deleted, and only when side files are not kept; the
    // backup name is never removed here.
    if (!bKeepSideFiles && m_bMadeDat) RemoveFile(m_szMoovName);
    m_bMadeDat = false;
}

void CWriterMovie::AddTrack(std::unique_ptr<IWriteTypeHandler> pHandler, u8 byTrackId) {
    // The position is the track's index in m_tracks and also indexes m_pending, m_journaled and
    // the descriptions built in WriteIndex; each track gets one pending list.
    const u32 dwPosition = static_cast<u32>(m_tracks.size());
    m_tracks.push_back(std::make_unique<CWriterTrack>(std::move(pHandler), dwPosition, byTrackId));
    m_pending.emplace_back();
}

CWriterTrack* CWriterMovie::FindTrack(u8 byStreamNumber) {
    // Linear search; with duplicate ids the first track added wins.
    for (const auto& t : m_tracks)
        if (t->TrackId() == byStreamNumber) return t.get();
    return nullptr;
}

// ---- chunks ----

int CWriterMovie::CloseChunk() {
    // The position is read before the box is reset.
    const u64 qwStart = m_pMdat->Position();
    const int nRet = m_pMdat->Close();
    // A fixed chunk ends at its declared size; a patched one where its bytes end.
    m_qwNextChunk = qwStart + (m_qwMdatDeclared ? m_qwMdatDeclared : m_pMdat->Length());
    m_pMdat.reset();
    m_qwMdatDeclared = 0;
    return nRet;
}

int CWriterMovie::StartChunk(u32 dwSampleBytes) {
    // The first chunk writes the optional vendor header and ftyp before its own header. A later
    // chunk first raises the file's length to the previous chunk's end, which skips any unfilled
    // declared space without writing it.
    if (!m_bHeaderWritten) {
        if (m_bInsertVaxoHeader) {
            if (const int n = m_pFile->Write(mp4::kVendorHeader, mp4::kVendorHeaderSize)) return n;
            ZepPrintf(TRUE, FALSE, "[mp4lib][InsertVaxoHeader]pFile->Length()=%lld\n",
                      static_cast<long long>(m_pFile->Length()));
        }
        ZepPrintf(TRUE, FALSE, "[mp4lib][InsertFTYP]pFile->Length()=%lld.\n", static_cast<long long>(m_pFile->Length()));
        if (const int n = m_pFile->Write(mp4::kFtyp, sizeof mp4::kFtyp)) return n;
        m_bHeaderWritten = true;
        m_qwNextChunk = m_pFile->Length();
        ZepPrintf(TRUE, FALSE, "[mp4lib] [WriteTrack] after insert ftyp, length of container is %llu\n",
                  static_cast<unsigned long long>(m_qwNextChunk));
    } else {
        if (Detail())
            ZepPrintf(TRUE, FALSE, "[mp4lib] make a new mdat atom, real length of container is %llu\n",
                      static_cast<unsigned long long>(m_pFile->Length()));
        // The chain of chunks stays walkable: a chunk starts where the
        // previous one's declared size ends, or behind whatever the file
        // already holds.
        m_pFile->RaiseLength(m_qwNextChunk);
        if (Detail())
            ZepPrintf(TRUE, FALSE, "[mp4lib] after update, length of container is %llu",
                      static_cast<unsigned long long>(m_pFile->Length()));
    }
    // In fixed mode a sample that does not fit a chunk of the fixed size gets
    // a chunk of its own size.
    m_qwMdatDeclared = 0;
    // With m_dwMdatSize 4096 and a 5000-byte sample, the chunk is declared as max(4096, 5008) =
    // 5008 bytes.
    if (m_dwMdatSize) m_qwMdatDeclared = std::max<u64>(m_dwMdatSize, u64{dwSampleBytes} + mp4::kBoxHeader);
    m_pMdat = std::make_unique<CWriterAtom>(*m_pFile, Mp4BoxType("mdat"), m_dwBuffersize, m_qwMdatDeclared);
    return m_pMdat->HeaderCode();
}

int CWriterMovie::WriteTrack(u8 byStreamNumber, const u8* pbyData, u32 dwSize, u32 dwKeyFrame, u32 dwTimeMs) {
    if (!m_pFile) return MP4_MOVIE_ERR_NOT_OPEN;
    CWriterTrack* pTrack = FindTrack(byStreamNumber);
    if (!pTrack) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] error streamnumber %d\n", byStreamNumber);
        return MP4_MOVIE_ERR_NO_TRACK;
    }
    // Fixed chunks are filled by the bytes the sample becomes.
    u32 dwBytes = dwSize;
    if (m_dwMdatSize) {
        // In fixed mode the handler reports the bytes the sample becomes, which may differ from
        // dwSize.
        if (const int n = pTrack->Handler().MeasureSample(pbyData, dwSize, &dwBytes)) {
            ZepPrintf(TRUE, FALSE, "[mp4lib] writedata error:%d\n", n);
            return n;
        }
    }

    if (m_pMdat) {
        const u64 qwLength = m_pMdat->Length();
        bool bRoll = false;
        if (m_qwMdatDeclared) {
            // The test is inclusive: declared 4096 with length 4000 and 96 new bytes gives 4096,
            // so even an exact fit rolls to a new chunk.
            bRoll = qwLength + dwBytes >= m_qwMdatDeclared;
            if (bRoll && Detail())
                ZepPrintf(TRUE, FALSE, "[mp4lib] length of mdat(%llu) + %u larger than %u, length of container is %llu\n",
                          static_cast<unsigned long long>(qwLength), dwBytes, static_cast<u32>(m_qwMdatDeclared),
                          static_cast<unsigned long long>(m_pMdat->Position()));
        } else {
            bRoll = qwLength >= mp4::kMdatRollover || (m_dwMdatSize && qwLength + dwBytes >= m_dwMdatSize);
            if (bRoll && Detail())
                ZepPrintf(TRUE, FALSE, "[mp4lib] length of mdat(%llu) larger than 1024*1024!!!!!!!!!!!!!!!!\n",
                          static_cast<unsigned long long>(qwLength));
        }
        if (bRoll)
            if (const int n = CloseChunk()) return n;
    }
    // A chunk is started for the first sample or after a roll, sized for this sample.
    if (!m_pMdat)
        if (const int n = StartChunk(dwBytes)) return n;

    const u32 dwTime = pTrack->TakeTime(dwTimeMs);
    // Taken before WriteSample, so it is the file offset of the sample's first byte: the chunk's
    // position plus its bytes so far, header included.
    const u64 qwOffset = m_pMdat->Position() + m_pMdat->Length();
    u32 dwWritten = 0;
    if (const int n = pTrack->Handler().WriteSample(*m_pMdat, pbyData, dwSize, &dwWritten)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] writedata error:%d\n", n);
        return n;
    }
    TSideSample s;
    s.dwSize = dwWritten;
    // Milliseconds are converted to the tables' time units; the duration comes from the handler,
    // which is given the original data.
    s.qwTime = u64{dwTime} * mp4::kTimeUnitsPerMs;
    s.qwOffset = qwOffset;
    s.dwDuration = pTrack->Handler().SampleDuration(pbyData, dwSize);
    s.dwKeyFrame = dwKeyFrame;
    pTrack->Tables().AddSample(s.dwSize, s.qwTime, s.dwKeyFrame, s.qwOffset, s.dwDuration);
    // Only the journal needs them: an index write hands them on.
    if (m_journal.IsOpen()) m_pending[pTrack->Position()].push_back(s);
    // Samples go to the tables always, and to the pending list of their track only while the
    // journal is open.
    m_bHasSamples = true;
    return 0;
}

// ---- moov ----

namespace {

int WriteMovieHeader(IWriterAtom& moov, const std::vector<std::unique_ptr<CWriterTrack>>& tracks, u32 dwCreationTime,
                     u64 qwBaseTime) {
    u64 qwEnd = 0;
    // The movie duration is the latest track end of any track, counted from the shared base time.
    for (const auto& t : tracks) qwEnd = std::max(qwEnd, Mp4TrackEnd(t->Tables(), qwBaseTime));
    const u64 qwDuration = ToMovieScale(qwEnd);
    const bool bV1 = qwDuration >= mp4::kVersion1From;
    u8 by[mp4::kMvhdPayloadV1] = {};
    u8* p = by;
    auto put32 = [&](u32 v) {
        Mp4PutBe32(p, v);
        p += 4;
    };
    auto put64 = [&](u64 v) {
        Mp4PutBe64(p, v);
        p += 8;
    };
    // The version sits in the top byte and the flags are zero; version 1 widens times and duration
    // to 64 bits.
    put32(bV1 ? 1u << 24 : 0);
    if (bV1) {
        put64(dwCreationTime);
        put64(0);
        put32(mp4::kMovieTimeScale);
        put64(qwDuration);
    } else {
        put32(dwCreationTime);
        put32(0);
        put32(mp4::kMovieTimeScale);
        put32(static_cast<u32>(qwDuration));
    }
    put32(mp4::kRate);
    Mp4PutBe16(p, mp4::kVolume);
    p += 2 + 10;  // volume, reserved
    for (u32 v : mp4::kMatrix) put32(v);
    p += 24;  // pre_defined
    // The last field is the next free track id, the track count plus one.
    put32(static_cast<u32>(tracks.size() + 1));
    // Taken from how far p moved, so a version 0 header writes fewer bytes than the buffer holds.
    const u32 dwSize = static_cast<u32>(p - by);
    if (const int n = WriteLeaf(moov, Mp4BoxType("mvhd"), by, dwSize)) return n;
    return WriteLeaf(moov, Mp4BoxType("iods"), mp4::kIodsPayload, sizeof mp4::kIodsPayload);
}

}  // namespace

int Mp4WriteMoov(IWriterAtom& file, const std::vector<std::unique_ptr<CWriterTrack>>& tracks, u32 dwCreationTime,
                 bool bEnd) {
    // Times are prepared first because the base time below reads each track's first time.
    for (const auto& t : tracks) t->Tables().PrepareTimes(bEnd);
    // Track times count from the earliest first sample of any track.
    u64 qwBase = ~0ull;
    for (const auto& t : tracks)
        if (t->Tables().Times().GetSamples() > 0) qwBase = std::min(qwBase, t->Tables().Times().GetFirstTime());
    // With no samples in any track the base stays at its sentinel and becomes 0.
    if (qwBase == ~0ull) qwBase = 0;

    CWriterAtom moov(file, Mp4BoxType("moov"));
    if (const int n = moov.HeaderCode()) return n;
    int nRet = WriteMovieHeader(moov, tracks, dwCreationTime, qwBase);
    if (nRet == 0) {
        for (const auto& t : tracks) {
            nRet = Mp4WriteTrak(moov, t->Handler(), t->Tables(), {t->TrackId(), t->Position(), qwBase, bEnd});
            if (nRet) break;
        }
    }
    // User data is written and moov is closed even after a track fails; the first error in that
    // order is returned.
    const int nUser = WriteUserData(moov);
    const int nClose = moov.Close();
    return nRet ? nRet : nUser ? nUser : nClose;
}

int CWriterMovie::DescribeTrack(CWriterTrack& t, TSideTrack& desc) {
    IWriteTypeHandler& h = t.Handler();
    desc.dwPosition = t.Position();
    desc.byTrackId = t.TrackId();
    desc.bVideo = h.IsVideo();
    desc.bAudio = h.IsAudio();
    desc.dwHandlerType = h.GetHandlerType();
    desc.dwTimeScale = t.Tables().Times().GetTimeScale();
    desc.dwWidth = h.GetWidth();
    desc.dwHeight = h.GetHeight();
    // The boxes are built in memory so they can be compared byte for byte with the description
    // already journaled.
    CWriterBytes boxes, entry;
    if (const int n = h.AddTrakBoxes(boxes)) return n;
    if (const int n = h.WriteSampleEntry(entry, static_cast<u16>(t.Position() + 1), mp4::kDataReferenceIndex,
                                         desc.dwTimeScale))
        return n;
    desc.trakBoxes = boxes.Bytes();
    desc.sampleEntry = entry.Bytes();
    return 0;
}

namespace {

bool SameDescription(const TSideTrack& a, const TSideTrack& b) {
    return a.byTrackId == b.byTrackId && a.bVideo == b.bVideo && a.bAudio == b.bAudio &&
           a.dwHandlerType == b.dwHandlerType && a.dwTimeScale == b.dwTimeScale && a.dwWidth == b.dwWidth &&
           a.dwHeight == b.dwHeight && a.trakBoxes == b.trakBoxes && a.sampleEntry == b.sampleEntry;
}

}  // namespace

int CWriterMovie::WriteIndex() {
    if (!m_pFile) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] hi boy! file has not opened\n");
        return MP4_MOVIE_ERR_NOT_OPEN;
    }
    if (!m_journal.IsOpen()) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] create CWriterMoovFile  error \n");
        return MP4_MOVIE_ERR_NO_WRITER;
    }
    // Every sample the batch describes is in the recording, on the disk,
    // before the batch is written: a kill, or a power cut that loses the
    // batch or keeps it, leaves a journal whose samples can all be read.
    if (m_pMdat)
        if (const int n = m_pMdat->FlushBlock()) return n;
    // The open chunk's block goes to the file and the file's data to the disk before any batch is
    // built.
    if (const int n = m_pFile->Flush()) return n;

    CSideBatch batch;
    // The creation time goes into the batch only when it was never journaled or has changed since.
    if (!m_bTimeJournaled || m_dwJournaledTime != m_dwCreationTime) batch.PutCreationTime(m_dwCreationTime);
    std::vector<TSideTrack> descs(m_tracks.size());
    for (const auto& t : m_tracks) {
        TSideTrack& d = descs[t->Position()];
        if (const int n = DescribeTrack(*t, d)) return n;
        // A track's description goes in only when it is new or differs from the one last
        // committed.
        if (t->Position() >= m_journaled.size() || !SameDescription(d, m_journaled[t->Position()])) batch.PutTrack(d);
    }
    for (const auto& t : m_tracks) batch.PutSamples(t->Position(), m_pending[t->Position()]);
    // Batches are numbered from 1, one after the last committed batch.
    const std::vector<u8>& bytes = batch.Commit(m_dwBatches + 1);
    // After a failed append the next batch goes where that one began.
    if (!m_journal.Seek(m_qwJournalEnd)) return FILEIO_ERR_WRITE;
    // The journal is positioned at the end of the last good batch; a failed write truncates it
    // back there.
    if (const u16 n = m_journal.Write(static_cast<u32>(bytes.size()), bytes.data())) {
        m_journal.Truncate(m_qwJournalEnd);
        return n;
    }
    // Committed state moves only after success, so the pending samples of a failed batch are sent
    // again with the next one.
    m_qwJournalEnd += bytes.size();
    ++m_dwBatches;
    m_bTimeJournaled = true;
    m_dwJournaledTime = m_dwCreationTime;
    m_journaled = std::move(descs);
    for (auto& p : m_pending) p.clear();
    return 0;
}

int CWriterMovie::EndWriting() {
    if (!m_pFile) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] hi boy! file has not opened\n");
        return MP4_MOVIE_ERR_NOT_OPEN;
    }
    // The journal is closed but not deleted; whether it stays is left to CloseFiles.
    m_journal.Close();
    for (auto& p : m_pending) p.clear();
    int nRet = 0;
    if (m_pMdat) {
        // The declared size is saved before CloseChunk clears it; for a fixed chunk the file
        // length is then raised to its declared end, so moov starts behind it.
        const u64 qwDeclared = m_qwMdatDeclared;
        if (Detail())
            ZepPrintf(TRUE, FALSE, "[mp4lib] [EndWriting] before upate, length of container is %llu\n",
                      static_cast<unsigned long long>(m_pMdat->Position()));
        nRet = CloseChunk();
        // moov starts behind the whole declared size of a fixed chunk.
        if (qwDeclared) m_pFile->RaiseLength(m_qwNextChunk);
        if (Detail())
            ZepPrintf(TRUE, FALSE, "[mp4lib] [EndWriting] after upate, length of container is %llu\n",
                      static_cast<unsigned long long>(m_qwNextChunk));
    }
    // moov is written even after the chunk fails to close; the first error is kept, then the
    // flush's.
    const int nMoov = Mp4WriteMoov(*m_pFile, m_tracks, m_dwCreationTime, true);
    if (nRet == 0) nRet = nMoov;
    // The moov's bytes in the file: a failure shows here, not at Close.
    if (const int nFlush = m_pFile->Flush(); nRet == 0) nRet = nFlush;
    // Ended only when the chunk, moov and flush all succeed.
    m_bEnded = nRet == 0;
    return nRet;
}
