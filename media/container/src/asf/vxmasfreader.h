#pragma once
// The ASF file reader behind IVxmFileReader: a locked shell over one
// CVxvASFFile opened for reading. It paces itself: one-shot timers of the
// ASF timer drive timed delivery, and the frame callback runs on that
// timer's thread.
//
// Results are the ASF library's codes (AsfErrorText): 24 while the ASF
// library is not started, 15 before the first Open.
#include <memory>
#include <mutex>

#include "asftimer.h"
#include "vxmfile/vxmasf.h"
#include "vxmfile/vxmfileinterface.h"

class CVxvASFFile;

class CVxvASFFileReader final : public IVxmFileReader {
public:
    // The empty frames that fill a long gap in timed delivery come this far
    // apart, in ms.
    static constexpr u32 EMPTY_FRAME_MS = 40;
    // The key-frame seek steps back to an earlier index entry at most this
    // often.
    static constexpr u32 MAX_KEY_STEPS_BACK = 64;

    // pTimer: the ASF timer that paces this reader; pfnTick: the clock.
    explicit CVxvASFFileReader(CAsfTimerMgr* pTimer = &AsfTimer(), TVxmTickFn pfnTick = &plat::TickCount32);
    ~CVxvASFFileReader() override;

    u16 CloudOpen(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser, ZepParam dwMode) override;
    // dwMode: a TQejFileHeader pointer or 0. With a pointer the file must
    // begin with a record-file header, which comes back in the record.
    u16 Open(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser, ZepParam dwMode) override;
    u16 SetCallback(void* pUser, TVxmFrameCallback pfnCallback) override;
    u16 GetFileInfo(TVxmFileInfo* ptInfo) override;
    u16 GetStreamCount(u16* pwCount) override;
    u16 GetStreamInfo(u8 byIndex, u16* pwType, u32* pdwErrorCorrectionDataLength, u32* pdwCodecDataSize) override;
    u16 GetStreamProperty(u8 byIndex, TVxmStreamProperty* ptProperty) override;
    u16 SetPlaySpeed(u16 wMode, u32 dwFactor) override;
    u16 SetStartPosition(u32 dwMs, u32 dwTimed, u32 dwKeySeek) override;
    u16 GetNextFrame(u16* pwState, TVxmFrameData** pptFrame) override;
    u16 Pause() override;
    u16 Resume() override;
    u16 Stop() override;
    u16 Close() override;
    u16 GetHeaderObjectCount(u32* pdwCount) override;
    u16 Reserved2(ZepParam, ZepParam) override;
    u16 GetErrorCorrectionType(u16* pwType) override;
    u16 GetErrorCorrectionDataLength(u32* pdwLength) override;
    u16 GetErrorCorrectionData(u8* pbyBuffer, u32 dwLength) override;
    u16 SetPrintLevel(u16 wLevel) override;
    u16 DumpTableOfContents() override;
    const char* GetErrorText(u16 wCode) override;
    u16 HexDump(const u8* pbyData, u32 dwLength) override;
    // Kind 0 writes the media type and a second value after it.
    u16 CodecToMediaType(u8 byKind, u32 dwId, u8* pbyMediaType) override;
    u16 GetContentDescriptionLength(u16* pwTitle, u16* pwAuthor, u16* pwCopyright, u16* pwDescription) override;
    u16 GetContentDescription(TVxmContentDescription* ptDescription) override;
    u16 GetLastFrameTime(u64* pqwMs) override;

    // The ASF timer's callback; pUser is the reader.
    static void TimerProc(void* pUser, u32 dwLateMs);

    u16 State() const;

private:
    // 24 or 15 when the operation cannot run, else 0.
    u16 Check() const;
    u16 CloseLocked();
    u16 SetStartPositionLocked(u32 dwMs, u32 dwTimed, u32 dwKeySeek);
    u16 GetNextFrameLocked(u16* pwState, TVxmFrameData** pptFrame);
    u16 KeyFrameSeek(u32 dwMs, u32 dwPacket);
    // While positioning: reads the next frame and finds the one after it.
    u16 StepForward();
    // A failed next-frame time while positioning: state 2 for the end of
    // the data, else 0.
    u16 PositionFailed(u16 wCode, const char* szEnd);
    // Drops the reader's timers; once it returns no callback runs for it.
    void DropTimers();
    void RestartClock();
    void OnTimer();
    void Deliver(u16 wState, u32 dwTimeStamp);

    CAsfTimerMgr* const m_pTimer;
    const TVxmTickFn m_pfnTick;

    // The reader lock: every operation on the caller's side holds it. It is
    // taken before the timer's lock (DropTimers), which is taken before
    // m_mtxFile (a callback runs under the timer's lock).
    std::mutex m_mtxReader;
    std::unique_ptr<CVxvASFFile> m_pFile;  // made by the first Open; guarded by m_mtxReader
    u16 m_wPrintLevel = 900;

    // Delivery state: guarded by m_mtxFile. The timer callback takes it for
    // the whole of its run, so an operation that drops the timers first can
    // then work on the file without it.
    mutable std::mutex m_mtxFile;
    TVxmFrameCallback m_pfnCallback = nullptr;
    void* m_pUser = nullptr;
    u16 m_wState = VXM_STATE_IDLE;
    bool m_bPaused = false;
    bool m_bStopped = false;
    bool m_bTimerPending = false;
    u32 m_dwStartTick = 0;
    u32 m_dwFirstTime = 0;
    u32 m_dwLastTime = 0;
    double m_dMediaClock = 0;
    u16 m_wSpeedMode = VXM_SPEED_NORMAL;
    double m_dSpeedFactor = 1.0;
    u32 m_dwSleepDebt = 0;
};
