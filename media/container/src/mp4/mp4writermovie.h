#pragma once
// The movie writer under the MP4 file writer: one open recording with its
// side index journal, the current mdat chunk and the tracks. It writes each
// sample through its track's handler into the chunk, on request what changed
// since the last index write into the journal, and moov at the end of
// writing. Not locked: its owner,
// CVxmMp4FileWriter, calls it under the writer lock only.
#include <memory>
#include <string>
#include <vector>

#include "fileio.h"
#include "mp4sideindex.h"
#include "mp4writehandler.h"
#include "mp4writeindex.h"
#include "mp4writeratom.h"
#include "zep/zeptypes.h"

// ---- movie writer results (besides the file codes of fileio.h) ----
enum : int {
    MP4_MOVIE_ERR_NOT_OPEN = 3,      // no recording file
    MP4_MOVIE_ERR_NO_TRACK = 4,      // no track with the stream number
    MP4_MOVIE_ERR_PARAM = 6,
    MP4_MOVIE_ERR_NO_WRITER = 19,    // a file writer is missing, or the side files are
};

// One stream of the recording.
class CWriterTrack {
public:
    CWriterTrack(std::unique_ptr<IWriteTypeHandler> pHandler, u32 dwPosition, u8 byTrackId);

    IWriteTypeHandler& Handler() { return *m_pHandler; }
    CWriteSampleTables& Tables() { return m_tables; }
    const CWriteSampleTables& Tables() const { return m_tables; }
    u32 Position() const { return m_dwPosition; }
    u8 TrackId() const { return m_byTrackId; }

    // The sample time after the rule that times never go back; counts the
    // long-recording warnings.
    u32 TakeTime(u32 dwTimeMs);

private:
    std::unique_ptr<IWriteTypeHandler> m_pHandler;
    CWriteSampleTables m_tables;
    u32 m_dwPosition;          // in the movie's track list, from 0
    u8 m_byTrackId;            // the stream number
    i32 m_nLastTimeMs = 0;
    u32 m_dwLongWarnings = 0;
};

// moov of the tracks: mvhd and iods, a trak per track, udta. bEnd: the end
// of writing (the latest sample of each track gets its duration). 0 or the
// first failing code.
int Mp4WriteMoov(IWriterAtom& file, const std::vector<std::unique_ptr<CWriterTrack>>& tracks, u32 dwCreationTime,
                 bool bEnd);

class CWriterMovie {
public:
    CWriterMovie() = default;
    // Closes as CloseFiles(KeepSideFiles()).
    ~CWriterMovie();
    CWriterMovie(const CWriterMovie&) = delete;
    CWriterMovie& operator=(const CWriterMovie&) = delete;

    // Creates the recording and its ".dat" side index: 0, 6 (null path, or a
    // path that is its own side file), 19, 13. On failure all is closed
    // again and the side index made here is deleted.
    int Open(const char* szPath, bool bVendorHeader);
    // Flushes and closes the files; deletes the side index unless kept.
    void CloseFiles(bool bKeepSideFiles);
    // The side files are what a repair needs while samples went in and no
    // moov was written.
    bool KeepSideFiles() const { return m_bHasSamples && !m_bEnded; }

    void SetCreationTime(u32 dwTime) { m_dwCreationTime = dwTime; }
    void AddCreationTime(u32 dwSeconds) { m_dwCreationTime += dwSeconds; }
    // 0 for unlimited mode; the caller applies the 3 MiB minimum.
    void SetMdatSize(u32 dwSize) { m_dwMdatSize = dwSize; }
    u32 GetMdatSize() const { return m_dwMdatSize; }
    void SetBufferSize(u32 dwSize) { m_dwBuffersize = dwSize; }
    u32 GetBufferSize() const { return m_dwBuffersize; }

    void AddTrack(std::unique_ptr<IWriteTypeHandler> pHandler, u8 byTrackId);
    // One sample through its track's handler into the current chunk.
    int WriteTrack(u8 byStreamNumber, const u8* pbyData, u32 dwSize, u32 dwKeyFrame, u32 dwTimeMs);
    // The index write: every sample so far into the recording and through
    // to the disk (one data sync), then what changed since the last index
    // write appended to the journal as one batch (no sync: a batch reaches
    // the disk after the samples it describes, and the repair checks it).
    int WriteIndex();
    // Closes the journal and the chunk and writes moov into the recording.
    int EndWriting();

    const std::string& IndexName() const { return m_szMoovName; }
    const std::string& IndexBakName() const { return m_szMoovbakName; }

private:
    int StartChunk(u32 dwSampleBytes);
    int CloseChunk();
    CWriterTrack* FindTrack(u8 byStreamNumber);
    // The journal's description of a track as its handler says it now.
    int DescribeTrack(CWriterTrack& t, TSideTrack& desc);

    std::unique_ptr<CWriterFile> m_pFile;            // the recording
    CFileIO m_journal;                               // the side index
    bool m_bMadeDat = false;                         // the side index was created here
    u64 m_qwJournalEnd = 0;                          // behind its last whole batch
    u32 m_dwBatches = 0;                             // batches in the journal
    bool m_bTimeJournaled = false;
    u32 m_dwJournaledTime = 0;                       // the creation time the journal holds
    std::vector<TSideTrack> m_journaled;             // the descriptions it holds, by position
    std::vector<std::vector<TSideSample>> m_pending; // samples since its last batch, by position
    bool m_bHeaderWritten = false;
    std::unique_ptr<CWriterAtom> m_pMdat;            // the open chunk, or none
    u64 m_qwMdatDeclared = 0;                        // its fixed size; 0 while patched at close
    u64 m_qwNextChunk = 0;                           // where the next chunk may start at the earliest
    std::vector<std::unique_ptr<CWriterTrack>> m_tracks;
    u32 m_dwCreationTime = 0;
    std::string m_szMoovName, m_szMoovbakName;  // the side index, and the older form's second file
    u32 m_dwMdatSize = 0;
    u32 m_dwBuffersize = 0;
    bool m_bInsertVaxoHeader = false;
    bool m_bHasSamples = false;  // a sample went into the tables
    bool m_bEnded = false;       // moov is in the recording
};
