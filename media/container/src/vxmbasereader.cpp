/*
 * Turns a reader's GetNextFrameTime and GetNextFrameData into frame delivery. In timed mode each
 * file-timer callback reads and delivers frames under m_mtxLock until the next one is more than
 * VXM_DELIVER_EARLY_MS away, then asks the timer for one more one-shot timer. In pull mode
 * GetNextFrame reads one frame per call and drops any pending timer. RestartClock starts the media
 * clock and AdvanceClock moves it, mapping time stamps scaled by the speed mode onto ticks since
 * the (re)start. Readers below call OpenLocked, StartDeliveryLocked, StopLocked and CloseLocked
 * with the lock held.
 */
#include "vxmbasereader.h"

#include <algorithm>

#include "zep/zeplog.h"

CVxmBaseFileReader::CVxmBaseFileReader(CVxmTimerMgr* pTimer, TVxmTickFn pfnTick)
    : m_pTimer(pTimer), m_pfnTick(pfnTick) {}

// CloseLocked only queues the delete; the wait happens below.
CVxmBaseFileReader::~CVxmBaseFileReader() {
    {
        std::lock_guard<std::mutex> lk(m_mtxLock);
        CloseLocked();
    }
    // Outside the lock: a callback waiting for it has to finish first.
    m_pTimer->DeleteUserAndWait(this);
}

u16 CVxmBaseFileReader::State() const {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    return m_wState;
}

u16 CVxmBaseFileReader::SpeedMode() const {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    return m_wSpeedMode;
}

// Asks for a one-shot timer that calls TimerProc with this reader as the user value; false if the
// command could not be queued.
bool CVxmBaseFileReader::AskTimer(u32 dwInterval) {
    return m_pTimer->Preempt({VXM_TIMER_CMD_ADD, this, dwInterval, &CVxmBaseFileReader::TimerProc});
}

// Does not wait: the flag clears at once while the timer thread drops the timers later, so a
// callback already running sees the state check in OnTimer.
void CVxmBaseFileReader::DropTimers() {
    m_pTimer->Preempt({VXM_TIMER_CMD_DELETE, this, 0, nullptr});
    m_dwTimerArmed = 0;
}

void CVxmBaseFileReader::Deliver(u16 wState, u32 dwTimeStamp) {
    if (m_pfnCallback)
        m_pfnCallback(m_pUser, wState, dwTimeStamp, &m_tFrame);
    else
        ZepPrintf(TRUE, FALSE, "[vxmfileinterface]call back function is null, why?\n");
}

// Re-bases the clock at the current tick and the next frame's time stamp, so after a speed change
// or resume waits count from now.
void CVxmBaseFileReader::RestartClock() {
    m_dwStartTick = m_pfnTick();
    m_dwFirstTime = m_dwLastTime = m_dwNextTime;
    m_dMediaClock = m_dwNextTime;
}

// Example: faster by 2, last 1000, next 1040: delta 40 becomes 20 and the clock goes to 1020; with
// first time 1000 and 15 ms elapsed, the wait is 20 - 15 = 5.
u32 CVxmBaseFileReader::AdvanceClock() {
    // A time going back is delivered at once; the clock does not move back.
    if (m_dwNextTime < m_dwLastTime) return 0;
    double dDelta = m_dwNextTime - m_dwLastTime;
    m_dwLastTime = m_dwNextTime;
    bool bNoWait = false;
    switch (m_wSpeedMode) {
    case VXM_SPEED_FASTER:
        // A factor of 0 leaves the interval unscaled.
        if (m_dwSpeedFactor != 0) dDelta /= m_dwSpeedFactor;
        break;
    case VXM_SPEED_SLOWER:
        dDelta *= m_dwSpeedFactor;
        break;
    case VXM_SPEED_NO_WAIT:
        bNoWait = true;
        break;
    default:
        break;
    }
    m_dMediaClock += dDelta;
    if (bNoWait) return 0;
    // Elapsed ticks use unsigned subtraction, so they stay right when the tick counter wraps.
    const double dWait = (m_dMediaClock - m_dwFirstTime) - static_cast<double>(m_pfnTick() - m_dwStartTick);
    // A late frame gives a wait of 0; long waits are clamped to the u32 range.
    return dWait <= 0 ? 0 : static_cast<u32>(std::min(dWait, 4294967295.0));
}

void CVxmBaseFileReader::TimerProc(void* pUser, u32 /*dwLateMs*/) { static_cast<CVxmBaseFileReader*>(pUser)->OnTimer(); }

void CVxmBaseFileReader::OnTimer() {
    std::unique_lock<std::mutex> lk(m_mtxLock);
    for (;;) {
        // The timer that called this has fired, so none is pending until one is asked again below.
        m_dwTimerArmed = 0;
        // A stop, pause, close or switch to pull mode since the timer was asked ends timed
        // delivery here.
        if (!m_dwRunning || m_wState != VXM_STATE_TIMED) return;
        // Saved before GetNextFrameTime overwrites m_dwNextTime, so the frame is reported with its
        // own time stamp.
        const u32 dwFrameTime = m_dwNextTime;
        u16 wCode = GetNextFrameData(&m_tFrame);
        if (wCode != VXM_OK) {
            ZepPrintf(TRUE, FALSE, "[vxmfileinterface] callback GetNextFrameData error %d\n", wCode);
            // The player learns that delivery ended; no timer is asked.
            m_wState = VXM_STATE_STOPPED;
            Deliver(VXM_STATE_STOPPED, dwFrameTime);
            return;
        }
        Deliver(m_wState, dwFrameTime);
        wCode = GetNextFrameTime(&m_dwNextTime);
        if (wCode != VXM_OK) {
            m_wState = wCode == VXM_ERR_END ? VXM_STATE_END : VXM_STATE_STOPPED;
            if (wCode != VXM_ERR_END)
                ZepPrintf(TRUE, FALSE, "[vxmfileinterface]call fucntion: GetNextFrameTime() failed error %d\n", wCode);
            Deliver(m_wState, dwFrameTime);
            return;
        }
        const u32 dwWait = AdvanceClock();
        if (m_wState != VXM_STATE_TIMED) return;
        // E.g. a wait of 3 ms loops to deliver the next frame now; a wait of 40 ms asks a timer
        // and returns.
        if (dwWait > VXM_DELIVER_EARLY_MS) {
            if (AskTimer(dwWait)) m_dwTimerArmed = 1;
            return;
        }
        // Due (or nearly): the next frame goes at once, after letting other
        // callers take the lock.
        lk.unlock();
        lk.lock();
    }
}

u16 CVxmBaseFileReader::SetCallback(void* pUser, TVxmFrameCallback pfnCallback) {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    m_pUser = pUser;
    m_pfnCallback = pfnCallback;
    return VXM_OK;
}

// Unknown modes fall back to normal; normal forces factor 1 and a factor of 1 forces normal, so
// e.g. faster with factor 1 ends as normal. The clock restarts so the new speed counts from now.
u16 CVxmBaseFileReader::SetPlaySpeed(u16 wMode, u32 dwFactor) {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    if (wMode < VXM_SPEED_FASTER || wMode > VXM_SPEED_NO_WAIT) wMode = VXM_SPEED_NORMAL;
    m_dwSpeedFactor = dwFactor;
    if (wMode == VXM_SPEED_NORMAL) m_dwSpeedFactor = 1;
    if (m_dwSpeedFactor == 1) wMode = VXM_SPEED_NORMAL;
    m_wSpeedMode = wMode;
    RestartClock();
    return m_wSpeedMode;
}

u16 CVxmBaseFileReader::GetNextFrame(u16* pwState, TVxmFrameData** pptFrame) {
    if (!pwState || !pptFrame) return VXM_ERR_PARAM;
    std::lock_guard<std::mutex> lk(m_mtxLock);
    *pptFrame = &m_tFrame;
    if (m_wState == VXM_STATE_IDLE) return VXM_ERR_NOT_OPEN;
    // Pull delivery replaces timed delivery, so any pending timer of this reader is dropped.
    DropTimers();
    if (m_wState == VXM_STATE_END) {
        ZepPrintf(TRUE, FALSE, "[vxmfileinterface]read to file end!\n");
        *pwState = VXM_STATE_END;
        return VXM_OK;
    }
    m_wState = VXM_STATE_PULL;
    u16 wCode = GetNextFrameData(&m_tFrame);
    if (wCode != VXM_OK) {
        *pwState = wCode;
        return wCode;
    }
    wCode = GetNextFrameTime(&m_dwNextTime);
    if (wCode == VXM_ERR_END) {
        m_wState = VXM_STATE_END;
        wCode = VXM_OK;
    } else if (wCode != VXM_OK) {
        ZepPrintf(TRUE, FALSE, "[vxmfileinterface]call fucntion: GetNextFrameTime() failed error %d\n", wCode);
    }
    *pwState = m_wState;
    return wCode;
}

u16 CVxmBaseFileReader::Pause() { return Stop(); }

u16 CVxmBaseFileReader::Resume() {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    if (m_wState == VXM_STATE_IDLE) return VXM_ERR_NOT_OPEN;
    m_wState = VXM_STATE_TIMED;
    m_dwRunning = 1;
    RestartClock();
    // Asks a timer only when none is pending, so a resume during timed delivery does not start a
    // second chain.
    if (!m_dwTimerArmed && AskTimer(0)) m_dwTimerArmed = 1;
    return VXM_OK;
}

u16 CVxmBaseFileReader::Stop() {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    if (m_wState == VXM_STATE_IDLE) return VXM_ERR_NOT_OPEN;
    StopLocked();
    return VXM_OK;
}

u16 CVxmBaseFileReader::Close() {
    std::lock_guard<std::mutex> lk(m_mtxLock);
    CloseLocked();
    return VXM_OK;
}

u16 CVxmBaseFileReader::CodecToMediaType(u8 byKind, u32 dwId, u8* pbyMediaType) {
    return VxmCodecToMediaType(byKind, dwId, pbyMediaType);
}

void CVxmBaseFileReader::OpenLocked(TVxmFrameCallback pfnCallback, void* pUser) {
    CloseLocked();
    m_pfnCallback = pfnCallback;
    m_pUser = pUser;
    m_wState = VXM_STATE_STOPPED;
}

u16 CVxmBaseFileReader::StartDeliveryLocked(u32 dwTimed) {
    m_dwRunning = 1;
    m_dwStartTick = m_pfnTick();
    // The next time stamp is read before RestartClock, so the clock starts at it.
    const u16 wCode = GetNextFrameTime(&m_dwNextTime);
    if (wCode != VXM_OK) {
        m_wState = VXM_STATE_END;
        return wCode;
    }
    RestartClock();
    if (dwTimed) {
        m_wState = VXM_STATE_TIMED;
        if (AskTimer(0)) m_dwTimerArmed = 1;
    } else {
        m_wState = VXM_STATE_PULL;
    }
    return VXM_OK;
}

void CVxmBaseFileReader::StopLocked() {
    m_dwRunning = 0;
    DropTimers();
    m_wState = VXM_STATE_STOPPED;
}

void CVxmBaseFileReader::CloseLocked() {
    m_dwRunning = 0;
    // A reader that is idle with no pending timer sends no delete.
    if (m_wState != VXM_STATE_IDLE || m_dwTimerArmed) DropTimers();
    m_pfnCallback = nullptr;
    m_pUser = nullptr;
    m_wSpeedMode = VXM_SPEED_NORMAL;
    m_dwSpeedFactor = 1;
    m_wState = VXM_STATE_IDLE;
    m_tFrame = TVxmFrameData{};
}
