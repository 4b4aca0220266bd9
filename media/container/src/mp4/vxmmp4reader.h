#pragma once
// The MP4 file reader behind IVxmFileReader: the movie parsed from the file,
// its tracks read sample by sample in time order, paced by the base reader.
#include <memory>

#include "mp4readermovie.h"
#include "vxmbasereader.h"

class CVxmMp4FileReader final : public CVxmBaseFileReader {
public:
    CVxmMp4FileReader() = default;
    explicit CVxmMp4FileReader(CVxmTimerMgr* pTimer) : CVxmBaseFileReader(pTimer) {}
    ~CVxmMp4FileReader() override;

    u16 CloudOpen(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser, ZepParam dwMode) override;
    u16 Open(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser, ZepParam dwMode) override;
    u16 GetFileInfo(TVxmFileInfo* ptInfo) override;
    u16 GetStreamCount(u16* pwCount) override;
    u16 GetCprtMark(u32* pdwMark) override;
    u16 GetStreamInfo(u8 byIndex, u16* pwType, u32* pdwErrorCorrectionDataLength, u32* pdwCodecDataSize) override;
    u16 GetStreamProperty(u8 byIndex, TVxmStreamProperty* ptProperty) override;
    u16 SetStartPosition(u32 dwMs, u32 dwTimed, u32 dwKeySeek) override;
    u16 Close() override;
    u16 GetLastKeyFrameTime(u64* pqwMs) override;
    u16 GetLastFrameTime(u64* pqwMs) override;

    // Called by the base reader with m_mtxLock held.
    u16 GetNextFrameTime(u32* pdwMs) override;
    u16 GetNextFrameData(TVxmFrameData* ptFrame) override;

private:
    u16 OpenMovie(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser, const char* szPrefix);
    void SeekMovie(u64 qwTime);
    // The track whose current sample comes first (an earlier track wins a
    // tie), or null when every track is read out.
    CReaderTrack* NextTrack(u64* pqwTime);

    // Guarded by m_mtxLock; the two last-time operations read it without the
    // lock, as the player calls them only while it does not play the file.
    std::unique_ptr<CReaderMovie> m_pMovie;  // null while no file is open
};
