#pragma once
// The MP4 reader's movie: the file opened as a box tree, its movie header,
// its track boxes and the tracks that passed their checks. One reader owns
// it; no locking inside.
#include <memory>
#include <vector>

#include "mp4readeratom.h"
#include "mp4readertrack.h"
#include "zep/zeptypes.h"

// ---- open results ----
enum : u16 {
    MP4_READ_OK = 0,
    MP4_READ_ERR_FORMAT = 2,  // no moov, no mvhd, an mvhd too short or with time scale 0
    MP4_READ_ERR_OPEN = 10,   // the file could not be opened or sized
};

class CReaderMovie {
public:
    CReaderMovie() = default;
    CReaderMovie(const CReaderMovie&) = delete;
    CReaderMovie& operator=(const CReaderMovie&) = delete;

    // Opens the file and reads its movie header; an open movie stays as it is
    // (0). 0, 10 or 2; on failure nothing stays open.
    u16 Open(const char* szPath);
    void Close();
    bool IsOpen() const { return m_pRoot != nullptr; }

    // The whole file as one box (type 0); its children start at 9 behind the
    // vendor header, else at 0.
    CReaderAtom* GetRoot() const { return m_pRoot.get(); }
    // The file under the tree: samples are read straight from it.
    CReaderFile* GetFile() const { return m_pFile.get(); }
    CReaderAtom* GetMoov() const { return m_pMoov; }
    // The movie's trak boxes in file order.
    const std::vector<CReaderAtom*>& GetTrakBoxes() const { return m_traks; }
    // The valid tracks in file order.
    u32 GetTrackCount() const { return static_cast<u32>(m_tracks.size()); }
    CReaderTrack* GetTrack(u32 dwIndex) const { return dwIndex < m_tracks.size() ? m_tracks[dwIndex].get() : nullptr; }

    u32 GetTimeScale() const { return m_dwTimeScale; }
    u64 GetDuration() const { return m_qwDuration; }            // in the time scale
    u64 GetDuration100ns() const { return m_qwDuration100ns; }  // saturates at the u64 maximum
    u64 GetFileLength() const { return m_qwFileLength; }
    u64 GetCreationTime() const { return m_qwCreationTime; }
    u32 GetCprtMark() const { return m_dwCprtMark; }

private:
    u16 ReadMovieHeader();
    void ReadCprtMark();

    std::unique_ptr<CReaderFile> m_pFile;  // declared first: the tree reads through it to the end
    std::unique_ptr<CReaderAtom> m_pRoot;
    CReaderAtom* m_pMoov = nullptr;
    std::vector<CReaderAtom*> m_traks;
    std::vector<std::unique_ptr<CReaderTrack>> m_tracks;  // after the tree: freed first
    u32 m_dwTimeScale = 0;
    u64 m_qwDuration = 0;
    u64 m_qwDuration100ns = 0;
    u64 m_qwFileLength = 0;
    u64 m_qwCreationTime = 0;
    u32 m_dwCprtMark = 0;
};

// value x 10,000,000 / scale without overflow; saturates at the u64 maximum.
// scale must not be 0.
u64 Mp4To100ns(u64 qwValue, u32 dwScale);
