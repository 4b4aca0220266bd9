#pragma once
// Base of the container readers that read frame by frame (the MP4 reader):
// it turns GetNextFrameTime / GetNextFrameData into timed delivery on the file
// timer, pull delivery through GetNextFrame, play speed, pause and resume.
//
// A class below this one calls Close() first in its own destructor: timed
// delivery calls the reading operations from the timer thread, and those must
// not run on a half-destroyed reader. The base destructor then makes sure the
// timer thread has dropped the reader's timers before the memory goes.
#include <mutex>

#include "vxmfile/vxmfileinterface.h"
#include "vxmtimermgr.h"

// Time stamps handed to the timer at most this many ms early are delivered
// at once instead.
constexpr u32 VXM_DELIVER_EARLY_MS = 5;

class CVxmBaseFileReader : public IVxmFileReader {
public:
    ~CVxmBaseFileReader() override;

    u16 SetCallback(void* pUser, TVxmFrameCallback pfnCallback) override;
    u16 SetPlaySpeed(u16 wMode, u32 dwFactor) override;
    u16 GetNextFrame(u16* pwState, TVxmFrameData** pptFrame) override;
    u16 Pause() override;
    u16 Resume() override;
    u16 Stop() override;
    u16 Close() override;
    u16 CodecToMediaType(u8 byKind, u32 dwId, u8* pbyMediaType) override;

    // The time stamp (ms) of the next frame; 5 at the end of the data.
    virtual u16 GetNextFrameTime(u32* pdwMs) = 0;
    // Reads the next frame into the record.
    virtual u16 GetNextFrameData(TVxmFrameData* ptFrame) = 0;

    // The file timer's callback; pUser is the reader.
    static void TimerProc(void* pUser, u32 dwLateMs);

    u16 State() const;
    u16 SpeedMode() const;

protected:
    // pTimer: the file timer that paces this reader; pfnTick: the clock.
    explicit CVxmBaseFileReader(CVxmTimerMgr* pTimer = &VxmFileTimer(), TVxmTickFn pfnTick = &plat::TickCount32);

    // ---- for the readers below, with m_mtxLock held ----
    // Close, then store the callback and user and enter the stopped state.
    void OpenLocked(TVxmFrameCallback pfnCallback, void* pUser);
    // After a seek: read the next frame time and start timed delivery
    // (dwTimed non-zero) or pull delivery. The code of a failed read, with
    // state 2.
    u16 StartDeliveryLocked(u32 dwTimed);
    void StopLocked();
    void CloseLocked();

    // Guards every operation; timed delivery holds it while it reads and
    // calls the frame callback.
    mutable std::mutex m_mtxLock;

    // ---- guarded by m_mtxLock ----
    TVxmFrameCallback m_pfnCallback = nullptr;
    void* m_pUser = nullptr;
    u32 m_dwRunning = 0;          // 1 between start and stop
    u16 m_wState = VXM_STATE_IDLE;
    u32 m_dwTimerArmed = 0;       // a file timer is pending for this reader
    u16 m_wSpeedMode = VXM_SPEED_NORMAL;
    u32 m_dwSpeedFactor = 1;
    u32 m_dwStartTick = 0;        // tick (ms) when timed delivery (re)started
    u32 m_dwNextTime = 0;         // time stamp (ms) of the next frame
    u32 m_dwFirstTime = 0;        // time stamp at the (re)start
    u32 m_dwLastTime = 0;         // time stamp of the last frame delivered in order
    double m_dMediaClock = 0;     // first time plus the scaled intervals since the (re)start
    TVxmFrameData m_tFrame{};

private:
    void OnTimer();
    // Moves the media clock to the next frame; the wait in ms before it is due.
    u32 AdvanceClock();
    void RestartClock();
    bool AskTimer(u32 dwInterval);
    void DropTimers();
    void Deliver(u16 wState, u32 dwTimeStamp);

    CVxmTimerMgr* const m_pTimer;
    const TVxmTickFn m_pfnTick;
};
