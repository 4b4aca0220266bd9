// The ASF file reader: a locked shell over one CVxvASFFile, with timed
// delivery on the ASF timer and pull delivery on the caller's thread.
#include "vxmasfreader.h"

#include <cstring>
#include <new>

#include "asffile.h"
#include "asflib.h"
#include "zep/zeplog.h"

namespace {

// True when the library's print level is nonzero; it gates only the position traces in
// SetStartPositionLocked.
bool LibPrint() { return AsfLib().PrintLevel() != 0; }

// The second value CodecToMediaType writes for an audio format tag.
u8 AudioSecondValue(u32 dwTag) {
    struct TMap {
        u16 wTag;
        u8 byValue;
    };
    static constexpr TMap kMap[] = {{85, 4},  {6, 5},   {7, 6},      {65, 9},      {101, 10},
                                    {68, 11}, {112, 12}, {4116, 7}, {41232, 13}};
    // Only the low 16 bits of the tag are compared, so 0x00010055 matches the entry for 85; a tag
    // found nowhere in the table yields 4, the same value as tag 85.
    for (const TMap& m : kMap)
        if (m.wTag == (dwTag & 0xFFFF)) return m.byValue;
    return 4;
}

}  // namespace

// Both values are stored as given and later used without a null check: DropTimers calls m_pTimer
// and RestartClock calls m_pfnTick, so both must stay valid for the reader's whole life.
CVxvASFFileReader::CVxvASFFileReader(CAsfTimerMgr* pTimer, TVxmTickFn pfnTick) : m_pTimer(pTimer), m_pfnTick(pfnTick) {}

CVxvASFFileReader::~CVxvASFFileReader() {
    // The reader lock is held for the whole teardown. When the library is no longer started,
    // CloseLocked is skipped, so the file is closed directly but not removed from the library's
    // list.
    std::lock_guard<std::mutex> lk(m_mtxReader);
    // No callback may run on a reader that is going: the timers go first.
    m_pTimer->DelTimerByUser(this);
    if (AsfLib().Started()) CloseLocked();
    else if (m_pFile) m_pFile->Close();
}

// This is the common gate for the locked methods. It reports ASF_ERR_NOT_STARTED before it looks
// at the file. m_pFile exists from the first Open onward and Close never resets it, so Check still
// passes after a Close.
u16 CVxvASFFileReader::Check() const {
    if (!AsfLib().Started()) return ASF_ERR_NOT_STARTED;
    if (!m_pFile) {
        ZepPrintf(TRUE, FALSE, "argument [%s] pointer is null\n", "ASFFile handle in file reader");
        return ASF_ERR_NULL;
    }
    return ASF_OK;
}

// Removes the pending timers and then clears m_bTimerPending under m_mtxFile. It takes m_mtxFile
// itself, so a caller must not already hold it. OnTimer also clears the flag when it fires, so
// both paths leave it false.
void CVxvASFFileReader::DropTimers() {
    m_pTimer->DelTimerByUser(this);
    std::lock_guard<std::mutex> lk(m_mtxFile);
    m_bTimerPending = false;
}

// Takes only m_mtxFile, so polling the state never waits on a call that holds m_mtxReader.
u16 CVxvASFFileReader::State() const {
    std::lock_guard<std::mutex> lk(m_mtxFile);
    return m_wState;
}

// ---- open and close ----

u16 CVxvASFFileReader::CloudOpen(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser, ZepParam dwMode) {
    if (szPath && std::strstr(szPath, "cloud://")) {
        ZepPrintf(TRUE, FALSE, "[CVxvASFFileReader::CloudOpen] not support read file in cloud!!\n");
        return ASF_ERR_INVALID_FILE;
    }
    const u16 w = Open(szPath, pfnCallback, pUser, dwMode);
    if (w) ZepPrintf(TRUE, FALSE, "[CVxvASFFileReader::CloudOpen] Open() Error, wRet = %d\n", w);
    return w;
}

u16 CVxvASFFileReader::Open(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser, ZepParam dwMode) {
    if (!AsfLib().Started()) return ASF_ERR_NOT_STARTED;
    if (!szPath) {
        ZepPrintf(TRUE, FALSE, "argument [%s] pointer is null\n", "filename in file reader Open() function");
        return ASF_ERR_NULL;
    }
    std::lock_guard<std::mutex> lk(m_mtxReader);
    // Closing first means reopening a reader drops its timers and unregisters the old file. The
    // CVxvASFFile object is allocated once and reused on every later open.
    if (const u16 w = CloseLocked()) return w;
    if (!m_pFile) {
        m_pFile.reset(new (std::nothrow) CVxvASFFile);
        if (!m_pFile) return ASF_ERR_NO_MEMORY;
        if (AsfLib().MemPrint())
            ZepPrintf(TRUE, FALSE, "[asflib 76 ] class CVxvASFFile new *** mem: %d at tick:%d\n",
                      static_cast<int>(sizeof(CVxvASFFile)), static_cast<int>(plat::TickCount32()));
    }
    // The file is registered before ReadOpen and unregistered if ReadOpen fails, so a failed open
    // leaves no entry in the library's list.
    AsfLib().AddFile(szPath, m_pFile.get());
    // dwMode is passed to ReadOpen as a header pointer. The print level stored by SetPrintLevel
    // carries over into each new open.
    const u16 w = m_pFile->ReadOpen(szPath, m_wPrintLevel, reinterpret_cast<TQejFileHeader*>(dwMode));
    if (w) {
        AsfLib().RemoveFile(m_pFile.get());
        return w;
    }
    std::lock_guard<std::mutex> lf(m_mtxFile);
    // A successful open resets the reader to stopped, clears the pause and stop flags and drops
    // any empty-frame debt. A null callback keeps the one set by an earlier open or SetCallback.
    m_wState = VXM_STATE_STOPPED;
    m_bPaused = m_bStopped = false;
    m_dwSleepDebt = 0;
    if (pfnCallback) {
        m_pfnCallback = pfnCallback;
        m_pUser = pUser;
    }
    return ASF_OK;
}

// The caller holds m_mtxReader. Timers are dropped before the file is closed, and the state then
// becomes idle, which OnTimer refuses to act on. The object survives, so later ReadOpened checks
// report ASF_ERR_NOT_OPENED.
u16 CVxvASFFileReader::CloseLocked() {
    if (!m_pFile) return ASF_OK;
    DropTimers();
    AsfLib().RemoveFile(m_pFile.get());
    m_pFile->Close();
    std::lock_guard<std::mutex> lf(m_mtxFile);
    m_wState = VXM_STATE_IDLE;
    return ASF_OK;
}

u16 CVxvASFFileReader::Close() {
    if (!AsfLib().Started()) return ASF_ERR_NOT_STARTED;
    std::lock_guard<std::mutex> lk(m_mtxReader);
    return CloseLocked();
}

u16 CVxvASFFileReader::SetCallback(void* pUser, TVxmFrameCallback pfnCallback) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    if (!pfnCallback) {
        ZepPrintf(TRUE, FALSE, "callback function pointer is null, in CVxvASFFile\n");
        return ASF_ERR_PARAM;
    }
    std::lock_guard<std::mutex> lf(m_mtxFile);
    m_pfnCallback = pfnCallback;
    m_pUser = pUser;
    return ASF_OK;
}

// ---- what the file holds ----

u16 CVxvASFFileReader::GetFileInfo(TVxmFileInfo* ptInfo) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    if (!ptInfo) {
        ZepPrintf(TRUE, FALSE, "poFileProperty pointer is null in CVxvASFFile\n");
        return ASF_ERR_PARAM;
    }
    // This getter checks ReadOpened, while GetStreamCount and most of the other getters forward
    // without that check.
    if (!m_pFile->ReadOpened()) return ASF_ERR_NOT_OPENED;
    *ptInfo = m_pFile->FileInfo();
    return ASF_OK;
}

u16 CVxvASFFileReader::GetStreamCount(u16* pwCount) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    if (!pwCount) return ASF_ERR_PARAM;
    *pwCount = m_pFile->StreamCount();
    return ASF_OK;
}

u16 CVxvASFFileReader::GetStreamInfo(u8 byIndex, u16* pwType, u32* pdwEcLength, u32* pdwCodecDataSize) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    // All three outputs are required. A null one gives ASF_ERR_NULL, where the single-pointer
    // getters give ASF_ERR_PARAM.
    if (!pwType || !pdwEcLength || !pdwCodecDataSize) return ASF_ERR_NULL;
    return m_pFile->GetStreamInfo(byIndex, pwType, pdwEcLength, pdwCodecDataSize);
}

u16 CVxvASFFileReader::GetStreamProperty(u8 byIndex, TVxmStreamProperty* ptProperty) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    return m_pFile->GetStreamProperty(byIndex, ptProperty);
}

u16 CVxvASFFileReader::GetHeaderObjectCount(u32* pdwCount) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    if (!pdwCount) return ASF_ERR_PARAM;
    *pdwCount = m_pFile->HeaderObjectCount();
    return ASF_OK;
}

// Both arguments are ignored; the result is just the Check result.
u16 CVxvASFFileReader::Reserved2(ZepParam, ZepParam) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    return Check();
}

u16 CVxvASFFileReader::GetErrorCorrectionType(u16* pwType) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    return m_pFile->GetErrorCorrectionType(pwType);
}

u16 CVxvASFFileReader::GetErrorCorrectionDataLength(u32* pdwLength) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    if (!pdwLength) return ASF_ERR_PARAM;
    return m_pFile->GetErrorCorrectionDataLength(pdwLength);
}

u16 CVxvASFFileReader::GetErrorCorrectionData(u8* pbyBuffer, u32 dwLength) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    return m_pFile->GetErrorCorrectionData(pbyBuffer, dwLength);
}

u16 CVxvASFFileReader::GetContentDescriptionLength(u16* pwTitle, u16* pwAuthor, u16* pwCopyright,
                                                   u16* pwDescription) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    if (!pwTitle || !pwAuthor || !pwCopyright || !pwDescription) return ASF_ERR_NULL;
    return m_pFile->GetContentDescriptionLength(pwTitle, pwAuthor, pwCopyright, pwDescription);
}

u16 CVxvASFFileReader::GetContentDescription(TVxmContentDescription* ptDescription) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    return m_pFile->GetContentDescription(ptDescription);
}

u16 CVxvASFFileReader::SetPrintLevel(u16 wLevel) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    // The level is stored as well as applied, so the next Open hands it to ReadOpen.
    m_wPrintLevel = wLevel;
    m_pFile->ApplyPrintLevel(wLevel);
    return ASF_OK;
}

u16 CVxvASFFileReader::DumpTableOfContents() {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    // The table of contents is the one timed delivery reads from.
    DropTimers();
    m_pFile->DumpTableOfContents();
    return ASF_OK;
}

const char* CVxvASFFileReader::GetErrorText(u16 wCode) { return AsfErrorText(wCode); }

u16 CVxvASFFileReader::HexDump(const u8* pbyData, u32 dwLength) {
    AsfHexDump(pbyData, dwLength);
    return ASF_OK;
}

u16 CVxvASFFileReader::CodecToMediaType(u8 byKind, u32 dwId, u8* pbyMediaType) {
    // Only a started library is needed, not an open file. For audio, byte 1 is overwritten with
    // the table value whatever VxmCodecToMediaType wrote there, and that call's return code is
    // still passed back.
    if (!AsfLib().Started()) return ASF_ERR_NOT_STARTED;
    if (!pbyMediaType) return ASF_ERR_PARAM;
    const u16 w = VxmCodecToMediaType(byKind, dwId, pbyMediaType);
    if (byKind == VXM_STREAM_AUDIO) pbyMediaType[1] = AudioSecondValue(dwId);
    return w;
}

// ---- delivery ----

u16 CVxvASFFileReader::SetPlaySpeed(u16 wMode, u32 dwFactor) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    // On success the method returns the mode that was asked for, not ASF_OK, even when that mode
    // was replaced below.
    const u16 wAsked = wMode;
    // This relies on the modes FASTER through NO_WAIT being contiguous; anything outside that
    // range becomes NORMAL. For example, FASTER with factor 2 stores 2.0; NORMAL with factor 3
    // stores 1.0; FASTER with factor 1 stores factor 1.0 and mode NORMAL. A factor of 0 is stored
    // as 0; OnTimer's zero checks keep it from dividing by zero, and SLOWER with 0 makes every gap
    // zero.
    if (wMode < VXM_SPEED_FASTER || wMode > VXM_SPEED_NO_WAIT) wMode = VXM_SPEED_NORMAL;
    std::lock_guard<std::mutex> lf(m_mtxFile);
    m_dSpeedFactor = dwFactor;
    if (wMode == VXM_SPEED_NORMAL) m_dSpeedFactor = 1.0;
    if (dwFactor == 1) wMode = VXM_SPEED_NORMAL;
    m_wSpeedMode = wMode;
    return wAsked;
}

// The caller holds m_mtxFile and m_pFile must be set. This ties the wall tick to the media time of
// the next frame, and OnTimer measures lateness against both. Clearing the sleep debt stops empty
// frames from an earlier run carrying over.
void CVxvASFFileReader::RestartClock() {
    m_dwStartTick = m_pfnTick();
    m_dwFirstTime = m_dwLastTime = m_pFile->NextTime();
    m_dMediaClock = m_dwFirstTime;
    m_dwSleepDebt = 0;
}

// ASF_ERR_NO_VALUE from a position step means the file has run out and sets END; any other code
// sets STOPPED. Either way the code is returned, so SetStartPosition reports the end of the file
// as a failure.
u16 CVxvASFFileReader::PositionFailed(u16 wCode, const char* szEnd) {
    std::lock_guard<std::mutex> lf(m_mtxFile);
    if (wCode == ASF_ERR_NO_VALUE) {
        m_wState = VXM_STATE_END;
        if (szEnd) ZepPrintf(TRUE, FALSE, "%s", szEnd);
    } else {
        m_wState = VXM_STATE_STOPPED;
        ZepPrintf(TRUE, FALSE, "[asflib] call fucntion: GetNextFrameTime() failed, in asftimerproc\n");
    }
    return wCode;
}

// Reads and discards the frame at the cursor, then loads the time of the following one. The seek
// loops test that time through NextTime.
u16 CVxvASFFileReader::StepForward() {
    CVxvASFFile& f = *m_pFile;
    if (const u16 w = f.ReadNextFrame()) {
        ZepPrintf(TRUE, FALSE, "[asflib] Read frame fail: Stream:%d ObjectId=%d Time=%d\n", f.NextStream(),
                  static_cast<int>(f.NextObject()), static_cast<int>(f.NextTime()));
        return w;
    }
    if (const u16 w = f.NextFrameTime()) return PositionFailed(w, "[asflib] No Pack. Play Over at start function\n");
    return ASF_OK;
}

u16 CVxvASFFileReader::KeyFrameSeek(u32 dwMs, u32 dwPacket) {
    CVxvASFFile& f = *m_pFile;
    // No search is made when the cursor is already on a key frame or the start packet is 0.
    if (f.NextIsKey() || dwPacket == 0) return ASF_OK;
    // Each pass that runs past the time without a key frame starts again
    // one index entry earlier; a stretch without one would never end, so
    // the passes are counted.
    u32 dwSteps = 0;
    for (;;) {
        // A frame from stream 2 ends the search at once, wherever the cursor stands.
        if (f.NextStream() == 2) return ASF_OK;
        if (const u16 w = StepForward()) return w;
        if (f.NextTime() > dwMs) {
            if (++dwSteps > MAX_KEY_STEPS_BACK) return ASF_OK;
            // A restart goes to the packet for one second before the target, and below 1000 ms it
            // goes to time 0. After more than MAX_KEY_STEPS_BACK restarts, ASF_OK is returned with
            // the cursor on whatever frame it reached, key or not.
            u32 dwBack = dwMs > 1000 ? dwMs - 1000 : 0;
            if (const u16 w = f.SeekPacket(f.StartPacket(&dwBack))) return w;
            if (const u16 w = f.NextFrameTime())
                return PositionFailed(w, "[asflib] No Pack. Play Over at start function\n");
        }
        if (f.NextIsKey()) return ASF_OK;
    }
}

u16 CVxvASFFileReader::SetStartPosition(u32 dwMs, u32 dwTimed, u32 dwKeySeek) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    return SetStartPositionLocked(dwMs, dwTimed, dwKeySeek);
}

// The caller holds m_mtxReader. On every return path m_bStopped stays set and m_bPaused stays
// clear.
u16 CVxvASFFileReader::SetStartPositionLocked(u32 dwMs, u32 dwTimed, u32 dwKeySeek) {
    CVxvASFFile& f = *m_pFile;
    if (!f.ReadOpened()) return ASF_ERR_NOT_OPENED;
    // Every start drops the timers it finds, stopped or not: one file never
    // has two timer chains.
    DropTimers();
    {
        std::lock_guard<std::mutex> lf(m_mtxFile);
        m_bStopped = true;
        m_bPaused = false;
    }
    // The play duration is compared in 100-nanosecond units, hence the factor of 10000. For a 60 s
    // file (600000000), a start at 61000 ms (610000000) falls back to 0.
    if (static_cast<u64>(dwMs) * 10000 > f.FileInfo().m_qwPlayDuration) dwMs = 0;
    // StartPacket receives dwMs by pointer, so the time logged and used below is whatever value it
    // leaves there.
    const u32 dwPacket = f.StartPacket(&dwMs);
    if (LibPrint()) ZepPrintf(TRUE, FALSE, "Start packet NO:%d time=%d\n", static_cast<int>(dwPacket), static_cast<int>(dwMs));
    // Any seek failure is reported as ASF_ERR_NO_MEMORY, whatever SeekPacket actually returned.
    if (f.SeekPacket(dwPacket)) return ASF_ERR_NO_MEMORY;
    if (const u16 w = f.NextFrameTime()) return PositionFailed(w, nullptr);
    // Without a key seek, frames are dropped until the next one is at or after dwMs. Delivery then
    // starts there even if that frame is not a key frame.
    if (dwKeySeek == 0) {
        while (f.NextTime() < dwMs) {
            if (const u16 w = StepForward()) return w;
        }
    } else if (const u16 w = KeyFrameSeek(dwMs, dwPacket)) {
        return w;
    }
    if (LibPrint()) ZepPrintf(TRUE, FALSE, "[asffile]start: first frame time stamp:[%u]\n", f.NextTime());
    {
        std::lock_guard<std::mutex> lf(m_mtxFile);
        RestartClock();
        // A nonzero dwTimed selects timer delivery; zero leaves the reader to GetNextFrame. The
        // pending flag is set before AddTimer, so a timer that fires first cannot have its
        // clearing overwritten afterwards.
        m_wState = dwTimed ? VXM_STATE_TIMED : VXM_STATE_PULL;
        m_bTimerPending = dwTimed != 0;
    }
    if (dwTimed && !m_pTimer->AddTimer(0, &CVxvASFFileReader::TimerProc, this, TRUE)) {
        ZepPrintf(TRUE, FALSE, "[asflib] start: add timer fail! should return an err value\n");
        std::lock_guard<std::mutex> lf(m_mtxFile);
        m_bTimerPending = false;
        return ASF_ERR_TIMER;
    }
    return ASF_OK;
}

u16 CVxvASFFileReader::GetNextFrame(u16* pwState, TVxmFrameData** pptFrame) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    return GetNextFrameLocked(pwState, pptFrame);
}

u16 CVxvASFFileReader::GetNextFrameLocked(u16* pwState, TVxmFrameData** pptFrame) {
    // The caller holds m_mtxReader. Pulling cancels timed delivery first, so the two modes never
    // read the file at the same time.
    if (!pwState || !pptFrame) return ASF_ERR_PARAM;
    DropTimers();
    CVxvASFFile& f = *m_pFile;
    std::lock_guard<std::mutex> lf(m_mtxFile);
    *pptFrame = f.Frame();
    // END is sticky: calls return ASF_OK and END without reading until a new start or open changes
    // the state.
    if (m_wState == VXM_STATE_END) {
        ZepPrintf(TRUE, FALSE, "[asffile]read to file end!\n");
        *pwState = VXM_STATE_END;
        return ASF_OK;
    }
    if (!f.ReadOpened()) {
        *pwState = m_wState;
        return ASF_ERR_NOT_OPENED;
    }
    m_wState = VXM_STATE_PULL;
    u16 w = f.ReadNextFrame();
    if (w == ASF_ERR_NO_VALUE) m_wState = VXM_STATE_END;  // nothing was left to read
    if (w) {
        *pwState = m_wState;
        return w;
    }
    const TVxmFrameData& t = *f.Frame();
    if (f.DebugLevel() == 3) {
        ZepPrintf(TRUE, FALSE, "stream number:[%u],   is keyFrame:[%u]\n", t.m_byStreamNumber,
                  static_cast<unsigned>(t.m_dwKeyFrame));
        ZepPrintf(TRUE, FALSE, "frameID:[%u], frame size:[%u], frame timestamp:[%u]\n",
                  static_cast<unsigned>(t.m_dwFrameId), static_cast<unsigned>(t.m_dwFrameSize),
                  static_cast<unsigned>(t.m_dwTimeStamp));
    }
    // The end is found by looking ahead. The last frame comes back with END and ASF_OK, so the
    // caller receives it and knows to stop.
    w = f.NextFrameTime();
    if (w == ASF_ERR_NO_VALUE) {
        m_wState = VXM_STATE_END;
        w = ASF_OK;
    } else if (w) {
        ZepPrintf(TRUE, FALSE, "call fucntion: GetNextFrameTime() failed, in CVxvASFFile\n");
    }
    *pwState = m_wState;
    return w;
}

u16 CVxvASFFileReader::Pause() {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    // The cursor is kept, so Resume continues from the next unread frame.
    DropTimers();
    std::lock_guard<std::mutex> lf(m_mtxFile);
    m_wState = VXM_STATE_STOPPED;
    m_bPaused = true;
    return ASF_OK;
}

u16 CVxvASFFileReader::Resume() {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    // Resume always switches to timed delivery, even after a pull start, a Stop or no Pause at
    // all. The clock restarts from the next frame's time, so the time spent paused is not made up
    // with a burst of frames.
    if (!m_pFile->ReadOpened()) return ASF_ERR_NOT_OPENED;
    bool bArm = false;
    {
        std::lock_guard<std::mutex> lf(m_mtxFile);
        m_wState = VXM_STATE_TIMED;
        RestartClock();
        m_bPaused = false;
        // A timer is armed only when none is pending, so only one chain runs.
        bArm = !m_bTimerPending;
        m_bTimerPending = true;
    }
    if (bArm && !m_pTimer->AddTimer(0, &CVxvASFFileReader::TimerProc, this, TRUE)) {
        ZepPrintf(TRUE, FALSE, "[asffile]resume:add timer fail! should return an err value\n");
        std::lock_guard<std::mutex> lf(m_mtxFile);
        m_bTimerPending = false;
    }
    return ASF_OK;
}

u16 CVxvASFFileReader::Stop() {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    // Every start sets the stop flag and nothing but an open clears it, so
    // a stop that looked at the flag would leave a running delivery going:
    // the timers always go. The state stays as it is.
    DropTimers();
    std::lock_guard<std::mutex> lf(m_mtxFile);
    m_bStopped = true;
    return ASF_OK;
}

u16 CVxvASFFileReader::GetLastFrameTime(u64* pqwMs) {
    std::lock_guard<std::mutex> lk(m_mtxReader);
    if (const u16 w = Check()) return w;
    if (!pqwMs) return ASF_ERR_PARAM;
    if (!m_pFile->ReadOpened()) return ASF_ERR_NOT_OPENED;
    // Seeks without timer or key seek to the send duration converted to ms (300000000 gives
    // 30000), then pulls one frame. This moves the cursor and drops timed delivery, so playback
    // must be started again afterwards.
    if (const u16 w = SetStartPositionLocked(static_cast<u32>(m_pFile->FileInfo().m_qwSendDuration / 10000), 0, 0))
        return w;
    u16 wState = 0;
    TVxmFrameData* pFrame = nullptr;
    if (const u16 w = GetNextFrameLocked(&wState, &pFrame)) return w;
    *pqwMs = pFrame->m_dwTimeStamp;
    return ASF_OK;
}

// ---- timed delivery, on the ASF timer's thread under its lock ----

void CVxvASFFileReader::TimerProc(void* pUser, u32 /*dwLateMs*/) {
    // This is the static entry point registered with AddTimer; pUser is the reader that armed it.
    // The lateness argument is ignored because OnTimer measures its own.
    if (!pUser) {
        ZepPrintf(TRUE, FALSE, "argument class pointer to check() is Null\n");
        return;
    }
    static_cast<CVxvASFFileReader*>(pUser)->OnTimer();
}

void CVxvASFFileReader::Deliver(u16 wState, u32 dwTimeStamp) {
    // The caller holds m_mtxFile, so the callback runs under it. It must not call reader methods
    // that take that lock, such as State or Pause.
    if (m_pfnCallback)
        m_pfnCallback(m_pUser, wState, dwTimeStamp, m_pFile->Frame());
    else
        ZepPrintf(TRUE, FALSE, "call back function is null, why?\n");
}

void CVxvASFFileReader::OnTimer() {
    // Each tick either sends one empty frame to pay off sleep debt, or reads and delivers frames
    // until the next one is due more than 10 ms ahead. The pending flag is cleared first because
    // this timer has fired; arm sets it again only when AddTimer succeeds.
    std::lock_guard<std::mutex> lf(m_mtxFile);
    m_bTimerPending = false;
    if (!m_pFile || m_wState != VXM_STATE_TIMED) return;
    CVxvASFFile& f = *m_pFile;
    TVxmFrameData* const pFrame = f.Frame();
    // An empty payload ends the chain here without arming another timer.
    if (!pFrame->m_pbyFrame) {
        ZepPrintf(TRUE, FALSE, "[asfile]timercallback: m_pStreamDataPayload is Null, wRet:[%d]\n", ASF_ERR_NULL);
        return;
    }
    auto arm = [&](u32 dwMs) {
        if (m_pTimer->AddTimer(dwMs, &CVxvASFFileReader::TimerProc, this, FALSE)) m_bTimerPending = true;
        else ZepPrintf(TRUE, FALSE, "[asffile]timercallback: add timer fail!!!\n");
    };
    // For each tick while the debt exceeds EMPTY_FRAME_MS, a zero-size frame is sent and the debt
    // drops by EMPTY_FRAME_MS. The stamp moves by the speed-scaled step (twice EMPTY_FRAME_MS for
    // FASTER at factor 2, nothing for NO_WAIT), while the timer is always EMPTY_FRAME_MS.
    if (m_dwSleepDebt > EMPTY_FRAME_MS) {
        // An empty frame keeps the player's clock going through a long gap.
        double dStep = EMPTY_FRAME_MS;
        if (m_wSpeedMode == VXM_SPEED_FASTER) dStep = m_dSpeedFactor * EMPTY_FRAME_MS;
        else if (m_wSpeedMode == VXM_SPEED_SLOWER) dStep = m_dSpeedFactor != 0 ? EMPTY_FRAME_MS / m_dSpeedFactor : 0;
        else if (m_wSpeedMode == VXM_SPEED_NO_WAIT) dStep = 0;
        pFrame->m_dwFrameSize = 0;
        pFrame->m_dwTimeStamp += static_cast<u32>(dStep);
        if (f.DebugLevel() == 3) ZepPrintf(TRUE, FALSE, "callback null frame,timestamps:%u\n", pFrame->m_dwTimeStamp);
        Deliver(m_wState, pFrame->m_dwTimeStamp);
        arm(EMPTY_FRAME_MS);
        m_dwSleepDebt = m_dwSleepDebt > EMPTY_FRAME_MS ? m_dwSleepDebt - EMPTY_FRAME_MS : 0;
        return;
    }
    for (;;) {
        if (const u16 w = f.ReadNextFrame()) {
            ZepPrintf(TRUE, FALSE, "Read frame fail: Stream:%d ObjectId=%d Time=%d\n", f.NextStream(),
                      static_cast<int>(f.NextObject()), static_cast<int>(f.NextTime()));
            (void)w;
            return;
        }
        const u32 dwTime = pFrame->m_dwTimeStamp;
        if (f.DebugLevel() == 3)
            ZepPrintf(TRUE, FALSE,
                      "[asflib]stream number:[%u], keyFrame:[%u], frameID:[%u], frame size:[%u], frame "
                      "timestamp:[%u]\n",
                      pFrame->m_byStreamNumber, static_cast<unsigned>(pFrame->m_dwKeyFrame),
                      static_cast<unsigned>(pFrame->m_dwFrameId), static_cast<unsigned>(pFrame->m_dwFrameSize), dwTime);
        // The frame is delivered before the look-ahead. At end or failure, the same buffer is
        // delivered again with the END or STOPPED state and the same time stamp.
        Deliver(m_wState, dwTime);
        if (const u16 w = f.NextFrameTime()) {
            m_wState = w == ASF_ERR_NO_VALUE ? VXM_STATE_END : VXM_STATE_STOPPED;
            if (w != ASF_ERR_NO_VALUE)
                ZepPrintf(TRUE, FALSE, "call fucntion: GetNextFrameTime() failed, in asftimerproc\n");
            Deliver(m_wState, dwTime);
            return;
        }
        // Streams interleave: a time that goes back is due at once and does
        // not move the clock back.
        const u32 dwNext = f.NextTime();
        double dDelta = 0;
        // For example, with a last time of 1000, a next time of 1040 adds 40. A next time of 1020
        // after that adds 0 and keeps m_dwLastTime at 1040.
        if (dwNext >= m_dwLastTime) {
            dDelta = dwNext - m_dwLastTime;
            m_dwLastTime = dwNext;
        }
        // FASTER divides the gap and SLOWER multiplies it, so at factor 2 a 40 ms gap becomes 20
        // or 80.
        if (m_wSpeedMode == VXM_SPEED_FASTER && m_dSpeedFactor != 0) dDelta /= m_dSpeedFactor;
        else if (m_wSpeedMode == VXM_SPEED_SLOWER) dDelta *= m_dSpeedFactor;
        m_dMediaClock += dDelta;
        long long nWait = 0;
        if (m_wSpeedMode != VXM_SPEED_NO_WAIT) {
            // The wait is the media time elapsed since the clock restart minus the wall time
            // elapsed. A negative result means the frame is late, so it goes out at once.
            const double d = (m_dMediaClock - m_dwFirstTime) - static_cast<double>(m_pfnTick() - m_dwStartTick);
            nWait = d > 0 ? static_cast<long long>(d) : 0;
            // A wait of 3000 ms becomes a wait of EMPTY_FRAME_MS plus a debt of 3000 minus
            // EMPTY_FRAME_MS, which later ticks pay off with empty frames. Anything over 5000 ms
            // is sent without waiting.
            if (nWait > 5000) {
                nWait = 0;  // too long to wait for
            } else if (nWait > 1000) {
                m_dwSleepDebt = static_cast<u32>(nWait - EMPTY_FRAME_MS);
                nWait = EMPTY_FRAME_MS;
            }
        }
        if (f.DebugLevel() == 2)
            ZepPrintf(TRUE, FALSE,
                      "[asflib]m_byLastStreamNum:[%u], m_dwLastFrameNum:[%u], m_dwNextFrameTime:[%u], "
                      "nSleepTime:[%d]\n",
                      f.NextStream(), static_cast<unsigned>(f.NextObject()), dwNext, static_cast<int>(nWait));
        if (m_wState != VXM_STATE_TIMED) return;
        // Waits of 10 ms or less count as due, so the loop reads and delivers the next frame in
        // this same tick.
        if (nWait > 10) {
            arm(static_cast<u32>(nWait));
            return;
        }
    }
}
