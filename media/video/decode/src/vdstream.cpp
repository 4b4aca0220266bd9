// Decoder stream: the host's operations and the status moves they ask of
// the decode thread.
#include "vdstream.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "nexort/nexolog.h"
#include "vdclock.h"
#include "vdlog.h"

// ------------------------------------------------------------------ wake-ups

void CVDWake::Frame() {
    // The flag is set under the mutex, so a thread between its predicate check and its sleep
    // cannot miss it. Only the decode thread's condition is notified; hosts do not wait for
    // frames.
    std::lock_guard<std::mutex> g(m_mx);
    m_bFrame = true;
    m_cvThread.notify_one();
}

// The generation counts every status signal, so hosts still see a change after the decode thread
// has already consumed m_bStatus. Both conditions are woken.
void CVDWake::Status() {
    std::lock_guard<std::mutex> g(m_mx);
    m_bStatus = true;
    ++m_qwStatusGen;
    m_cvThread.notify_one();
    m_cvHost.notify_all();
}

// ~0u waits with no time limit. Any other value is turned into a deadline and handed to
// ThreadWaitUntil.
void CVDWake::ThreadWait(u32 dwMs, bool bFrameToo) {
    if (dwMs != ~0u) {
        ThreadWaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMs), bFrameToo);
        return;
    }
    std::unique_lock<std::mutex> g(m_mx);
    m_cvThread.wait(g, [&] { return m_bStatus || (bFrameToo && m_bFrame); });
    // m_bStatus is cleared whichever flag ended the wait, and m_bFrame only when it was waited
    // for. A frame signal therefore stays pending across a status-only wait.
    m_bStatus = false;
    if (bFrameToo) m_bFrame = false;
}

void CVDWake::ThreadWaitUntil(std::chrono::steady_clock::time_point tDeadline, bool bFrameToo) {
    std::unique_lock<std::mutex> g(m_mx);
    m_cvThread.wait_until(g, tDeadline, [&] { return m_bStatus || (bFrameToo && m_bFrame); });
    // The flags are cleared after a timeout as well.
    m_bStatus = false;
    if (bFrameToo) m_bFrame = false;
}

u64 CVDWake::StatusGeneration() {
    std::lock_guard<std::mutex> g(m_mx);
    return m_qwStatusGen;
}

// The predicate compares against the generation the caller read earlier. A change made before this
// call returns at once, and spurious wake-ups go back to sleep.
void CVDWake::HostWait(u64 qwSeen, u32 dwMs) {
    std::unique_lock<std::mutex> g(m_mx);
    m_cvHost.wait_for(g, std::chrono::milliseconds(dwMs), [&] { return m_qwStatusGen != qwSeen; });
}

// ------------------------------------------------------------------ life

CVDStream::CVDStream(int nPort) : m_nPort(nPort), m_Statis(nPort, &VDClockNow) {}

// Stop, Close and Delete walk the status down from STARTED or PAUSED through OPENED and CREATED to
// NONE. Each returns at once when the stream is already past its step.
CVDStream::~CVDStream() {
    StopVideoDec();
    Close();
    Delete();
}

// Reads the atomic status without m_cs, so the value may change right after it is returned.
int CVDStream::GetStatus() { return m_nStatus; }

bool CVDStream::ThreadRunning() {
    CAutoLock lk(&m_cs);
    return m_pThread && m_pThread->IsRunning();
}

// Callers hold m_cs. The wake signal lets both the decode thread and any host in WaitForStatus see
// the new status.
void CVDStream::SetStatusLocked(int nStatus) {
    m_nStatus = nStatus;
    m_wake.Status();
}

// Gives up silently at the limit. Callers check m_nStatus again under m_cs and turn a miss into
// VD_ERR_TIMEOUT.
void CVDStream::WaitForStatus(int nStatus) {
    const u32 limit = VXVD_StatusWaitLimit();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    for (;;) {
        // The generation is read before the status test, so a change landing between the test and
        // HostWait still ends the wait without delay.
        const u64 seen = m_wake.StatusGeneration();
        if (m_nStatus == nStatus) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // duration_cast truncates, so 0.4 ms left becomes 0. The added millisecond keeps each wait
        // above zero.
        m_wake.HostWait(seen, static_cast<u32>(left) + 1);
    }
}

// Decode types other than 0 and 1 become 3. The status goes to CREATING before the thread is
// started. Create never sets CREATED itself; it waits for that status with m_cs released.
int CVDStream::Create(int nDecodeType) {
    // The flag is static, so the priority refusal is logged once for all streams in the process.
    static std::atomic<bool> s_bPriorityRefusalLogged{false};
    {
        CAutoLock lk(&m_cs);
        m_dwCodecParam = 0;
        m_pfnDisplay = nullptr;
        m_pfnUserDec = nullptr;
        m_nDecodeType = nDecodeType == 1 ? 1 : nDecodeType == 0 ? 0 : 3;
        SetStatusLocked(VD_ST_CREATING);
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,start create thread,status:%d", m_nPort,
                     static_cast<void*>(this), m_nStatus.load());
        m_pThread = plat::Thread::Start([this] { CodecThreadProc(); }, 1024 * 1024);
        if (!m_pThread) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD:%p,create thread fail", m_nPort, static_cast<void*>(this));
            // Stored directly, without SetStatusLocked, so no waiter is woken for this move back
            // to NONE.
            m_nStatus = VD_ST_NONE;
            return VD_ERR_THREAD;
        }
        m_dwThreadId = m_pThread->Id();
        // Time-critical is asked best effort: without the right the thread
        // runs at normal priority, and the refusal is logged once.
        if (!m_pThread->SetPriority(plat::ThreadPriority::TimeCritical) && !s_bPriorityRefusalLogged.exchange(true))
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,decode thread runs without time-critical priority",
                         m_nPort, static_cast<void*>(this));
        m_nRenderMode = 1;
        m_nDecFrameType = 0;
    }
    WaitForStatus(VD_ST_CREATED);
    CAutoLock lk(&m_cs);
    // A timeout leaves the thread and the status as they are.
    if (m_nStatus != VD_ST_CREATED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD:%p,create thread timeout!status:%d", m_nPort,
                     static_cast<void*>(this), m_nStatus.load());
        return VD_ERR_TIMEOUT;
    }
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,create thread success!status:%d", m_nPort,
                 static_cast<void*>(this), m_nStatus.load());
    return 0;
}

// Only a CREATED stream opens. The loop buffer gets flag 1 when render mode is 1, the value Create
// sets. If Init fails, the status and the stored size stay unchanged.
int CVDStream::Open(u32 dwBufSize) {
    CAutoLock lk(&m_cs);
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vdstream,open cpuid:%d, bufsize:%d", m_nPort, -1,
                 static_cast<int>(dwBufSize));
    if (m_nStatus != VD_ST_CREATED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vdstream,open status:%d fail", m_nPort, m_nStatus.load());
        return VD_ERR_STATUS;
    }
    if (int r = m_LoopBuf.Init(m_nPort, dwBufSize, m_nRenderMode == 1 ? 1 : 0)) return r;
    m_dwLoopBufSize = dwBufSize;
    SetStatusLocked(VD_ST_OPENED);
    return 0;
}

// Only works from OPENED. The per-play state is reset under m_cs, then the status goes to STARTING
// and the call waits, unlocked, for STARTED.
int CVDStream::StartVideoDec() {
    {
        CAutoLock lk(&m_cs);
        if (m_nStatus != VD_ST_OPENED) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD:%p,StartVideoDec status:%d fail", m_nPort,
                         static_cast<void*>(this), m_nStatus.load());
            return VD_ERR_STATUS;
        }
        m_LoopBuf.Reset();
        // A new play: statistics windows, drops, speeds, formats, clocks.
        // The decode thread is idle in OPENED: the windows are its own.
        m_Statis.Reset();
        m_dwDrop4 = m_dwDrop2 = 0;
        m_bWaitKeyFrame = 1;
        m_nPlaySpeed = m_nPlaySpeedApplied = 1;
        m_bFastSkip = 1;
        // 255 is the same value SetOutputMode writes to send a hardware codec through the
        // format-change path.
        m_dwCodecMediaType = 255;
        m_dwLastInMediaType = 255;
        m_bInputReset = 1;
        m_qwRenderStartSys = m_qwFirstMediaTs = m_qwLastMediaTs = 0;
        ClearOrderStamps();
        m_qwVideoStartTime = 0;
        m_bVideoStartPending = m_bSpeedChanged = 0;
        m_llPlayTimeAdjust = 0;
        bReversePlay = 0;
        m_eRenderModeReverse = 1;
        m_bReverse2Normal = 0;
        FreeReversePlayResource(0);
        m_bMrtcMode = 0;
        m_u32StrmBitrate = 0;
        m_bHwFailed = 0;
        m_dwArrivalCount = 0;
        m_qwLastArrival = 0;
        m_dwFedSinceOutput = 0;
        SetStatusLocked(VD_ST_STARTING);
    }
    WaitForStatus(VD_ST_STARTED);
    CAutoLock lk(&m_cs);
    if (m_nStatus != VD_ST_STARTED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD: start status :%d", m_nPort, m_nStatus.load());
        return VD_ERR_TIMEOUT;
    }
    return 0;
}

// NONE, CREATED and OPENED count as already stopped and return 0. STOPPING is accepted again, so a
// second caller re-signals and waits too. Any status not listed is refused.
int CVDStream::StopVideoDec() {
    {
        CAutoLock lk(&m_cs);
        switch (m_nStatus) {
            case VD_ST_NONE:
            case VD_ST_CREATED:
            case VD_ST_OPENED:
                NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d] already StopVideoDec status: %d", m_nPort, m_nStatus.load());
                return 0;
            case VD_ST_STARTED:
            case VD_ST_STOPPING:
            case VD_ST_PAUSED:
                SetStatusLocked(VD_ST_STOPPING);
                break;
            default:
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] StopVideoDec status: %d fail", m_nPort, m_nStatus.load());
                return VD_ERR_STATUS;
        }
    }
    WaitForStatus(VD_ST_OPENED);
    {
        CAutoLock lk(&m_cs);
        if (m_nStatus != VD_ST_OPENED) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD: stop status :%d", m_nPort, m_nStatus.load());
            return VD_ERR_TIMEOUT;
        }
        // Clock state is cleared only after the stop has succeeded. 1000 is also the rate
        // SetTSSampleRate uses for 0.
        m_qwRtpNtpDiffVideo = m_qwRtpNtpDiffAudio = 0;
        m_nClockType = m_nClockTypeApplied = 0;
        m_qwClockTime = m_qwFirstClockTime = 0;
        m_dwTsRate = 1000;
    }
    // The buffer resets run after m_cs is released.
    ResetBuffer(1);
    ResetBuffer(3);
    m_LoopBuf.SetPlayBufOff(0);
    return 0;
}

// Only STARTED can pause. PAUSING is set and the call waits for PAUSED, the same way StartVideoDec
// waits for STARTED.
int CVDStream::PauseVideoDec() {
    {
        CAutoLock lk(&m_cs);
        if (m_nStatus != VD_ST_STARTED) return VD_ERR_STATUS;
        SetStatusLocked(VD_ST_PAUSING);
    }
    WaitForStatus(VD_ST_PAUSED);
    CAutoLock lk(&m_cs);
    if (m_nStatus != VD_ST_PAUSED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD wait for paused status :%d", m_nPort, m_nStatus.load());
        return VD_ERR_TIMEOUT;
    }
    return 0;
}

// Unlike the other moves, resuming sets STARTED itself and does not wait for another status.
int CVDStream::ResumeVideoDec() {
    CAutoLock lk(&m_cs);
    if (m_nStatus != VD_ST_PAUSED) return VD_ERR_STATUS;
    SetStatusLocked(VD_ST_STARTED);
    // Without a reference clock the paused time shifts the schedule, so
    // pictures keep their spacing.
    const u64 now = VDClock().Now();
    if (bReversePlay) {
        // The reverse clock goes on from where it stood.
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p Resume decode %llu %llu, %llu", m_nPort,
                     static_cast<void*>(this), static_cast<unsigned long long>(now),
                     static_cast<unsigned long long>(m_qwReversePauseTime),
                     static_cast<unsigned long long>(m_u64StartTimeStampReverse));
        // The reverse start moves by the paused time: paused at 10000 and resumed at 13000, a
        // start of 5000 becomes 8000. A zero start or pause time leaves it alone.
        if (m_u64StartTimeStampReverse && m_qwReversePauseTime && now > m_qwReversePauseTime)
            m_u64StartTimeStampReverse += now - m_qwReversePauseTime;
        m_qwReversePauseTime = 0;
    } else if (m_nClockType == 0 && m_qwPauseTime) {
        // Forward play on clock type 0 adds the pause length to m_llPlayTimeAdjust. A resume at or
        // before the pause time adds nothing.
        if (now > m_qwPauseTime) m_llPlayTimeAdjust += static_cast<i64>(now - m_qwPauseTime);
    }
    return 0;
}

// NONE and CREATED count as closed. Only OPENED closes, so a started or paused stream must be
// stopped first. Closing returns to CREATED and clears the VPP values, flags and statistics.
int CVDStream::Close() {
    CAutoLock lk(&m_cs);
    if (m_nStatus == VD_ST_NONE || m_nStatus == VD_ST_CREATED) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vdstream already closed status:%d", m_nPort, m_nStatus.load());
        return 0;
    }
    if (m_nStatus != VD_ST_OPENED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vdstream,close status:%d fail", m_nPort, m_nStatus.load());
        return VD_ERR_STATUS;
    }
    m_LoopBuf.Uninit();
    SetStatusLocked(VD_ST_CREATED);
    std::memset(m_anVppValues, 0, sizeof(m_anVppValues));
    m_dwVppFlags = 0;
    NoteVppSelection();
    std::memset(&m_tStatis, 0, 84);
    m_Statis.Reset();
    m_bFormatCheck = 1;
    return 0;
}

// Only a CREATED stream is deleted. The thread is taken out under m_cs and waited on with m_cs
// released.
int CVDStream::Delete() {
    std::unique_ptr<plat::Thread> thread;
    {
        CAutoLock lk(&m_cs);
        if (m_nStatus != VD_ST_CREATED) {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vdstream already deleted status:%d", m_nPort, m_nStatus.load());
            return VD_ERR_STATUS;
        }
        SetStatusLocked(VD_ST_EXITING);
        thread = std::move(m_pThread);
    }
    // The wait is bounded: a thread that does not end is reported and the
    // stream keeps status 7, so its entry is never handed out again.
    if (thread && !thread->WaitExit(VXVD_StatusWaitLimit())) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vdstream,delete: decode thread did not end", m_nPort);
        CAutoLock lk(&m_cs);
        // The thread goes back into m_pThread, so the stream still owns it. With the status left
        // at EXITING, a later Delete is refused.
        m_pThread = std::move(thread);
        return VD_ERR_TIMEOUT;
    }
    CAutoLock lk(&m_cs);
    m_dwThreadId = 0;
    SetStatusLocked(VD_ST_NONE);
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vdstream,delete finish", m_nPort);
    return 0;
}

// ------------------------------------------------------------------ settings

int CVDStream::SetDecodeFrameType(int nType) {
    // Allowed in CREATED, OPENED, STARTED or PAUSED, and only with render mode 0. Create sets
    // render mode 1, so SetRenderMode(0) must come first. A new type restarts from a key frame and
    // clears buffer 3.
    static constexpr const char* kFn = "SetDecodeFrameType";
    CAutoLock lk(&m_cs);
    if (m_nStatus != VD_ST_CREATED && m_nStatus != VD_ST_OPENED && m_nStatus != VD_ST_STARTED &&
        m_nStatus != VD_ST_PAUSED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> status fail :%d", m_nPort, kFn, m_nStatus.load());
        return VD_ERR_STATUS;
    }
    if (m_nRenderMode != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> render mode fail :%d", m_nPort, kFn, m_nRenderMode);
        return VD_ERR_STATUS;
    }
    if (m_nDecFrameType == nType) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> DecFrameType:%d not change", m_nPort, kFn, nType);
        return 0;
    }
    m_bWaitKeyFrame = 1;
    ResetBuffer(3);
    m_nDecFrameType = nType;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]set decode frame type :%d", m_nPort, nType);
    return 0;
}

// Any nonzero mode is stored as 1. Nothing changes unless the mode or the window handle differs
// from the stored one. The call is refused only in NONE.
int CVDStream::SetOutputMode(int nMode, void* hWnd) {
    CAutoLock lk(&m_cs);
    if (m_nStatus == VD_ST_NONE) return VD_ERR_STATUS;
    const u32 mode = nMode ? 1 : 0;
    if (mode != m_dwOutputModeReq || hWnd != m_hWnd) {
        m_dwOutputModeReq = mode;
        m_hWnd = hWnd;
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD,set output mode,hwnd:%p,mode:%d", m_nPort, hWnd,
                     static_cast<int>(mode));
        // A hardware codec takes the new mode through the format-change path.
        if (m_pCodec && m_pCodec->Kind() == 1) m_dwCodecMediaType = 255;
    }
    return 0;
}

int CVDStream::SetDecodeState(int nType, const u32* pdwValue) {
    CAutoLock lk(&m_cs);
    // Types 1 to 3 read only pdwValue[0]; type 4 reads two values. No status is checked.
    if (!pdwValue || nType < 1 || nType > 4) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]SetDecodeState type %d; value null?", m_nPort, nType);
        return VD_ERR_PARAM;
    }
    switch (nType) {
        case 1:
            m_bFastSkip = static_cast<i32>(pdwValue[0]);
            break;
        case 2:
            m_bFormatCheck = static_cast<i32>(pdwValue[0]);
            break;
        case 3:
            m_bEndofStream = static_cast<i32>(pdwValue[0]);
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]SetDecodeState type 3 value %d!", m_nPort,
                         static_cast<int>(pdwValue[0]));
            break;
        default: {
            const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
            // pdwValue[1] may not exceed the online CPUs. With 4 online, a value of 8 is refused
            // with VD_ERR_CPU and nothing is stored.
            if (cpus < static_cast<long>(pdwValue[1])) {
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]SetDecodeState type 4 pc cpu %d < %d!", m_nPort,
                             static_cast<int>(cpus), static_cast<int>(pdwValue[1]));
                return VD_ERR_CPU;
            }
            m_adwDecThread[0] = pdwValue[0];
            m_adwDecThread[1] = pdwValue[1];
            m_bDecThreadGiven = 1;
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]SetDecodeState type 4 value %d, cpu: %d", m_nPort,
                         static_cast<int>(pdwValue[0]), static_cast<int>(pdwValue[1]));
            break;
        }
    }
    return 0;
}

int CVDStream::SetSourceCallback(void* p1, void* p2, void* p3) {
    CAutoLock lk(&m_cs);
    // The three pointers are stored as given; none of them is checked.
    if (m_nStatus != VD_ST_CREATED && m_nStatus != VD_ST_OPENED) return VD_ERR_STATUS;
    m_apSource[0] = p1;
    m_apSource[1] = p2;
    m_apSource[2] = p3;
    return 0;
}

namespace {
// The callback setters and SetDecodeType use this check, so they are refused once decoding has
// started.
bool CreatedOrOpened(int s) { return s == VD_ST_CREATED || s == VD_ST_OPENED; }
}  // namespace

int CVDStream::SetDecodeType(int nType) {
    CAutoLock lk(&m_cs);
    if (!CreatedOrOpened(m_nStatus)) return VD_ERR_STATUS;
    m_nDecodeType = nType == 1 ? 1 : nType == 0 ? 0 : 3;
    return 0;
}

// Unlike the other setters, this one also works in STARTED.
int CVDStream::SetRenderMode(int nMode) {
    CAutoLock lk(&m_cs);
    if (!CreatedOrOpened(m_nStatus) && m_nStatus != VD_ST_STARTED) return VD_ERR_STATUS;
    m_nRenderMode = nMode;
    m_wake.Status();  // the start-of-decoding gate depends on it
    return 0;
}

int CVDStream::GetDecodeFrameType(int* pnType) {
    CAutoLock lk(&m_cs);
    if (pnType) *pnType = m_nDecFrameType;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d] get decode frame type :%d", m_nPort, m_nDecFrameType);
    return 0;
}

// This call and SetDecCallBack share m_pDecUser, so the later call's pUser is used for both
// callbacks.
int CVDStream::SetPDecCallBack(PFN_VD_DisplayCallBack pfn, void* pUser) {
    CAutoLock lk(&m_cs);
    if (!CreatedOrOpened(m_nStatus)) return VD_ERR_STATUS;
    m_pfnDisplay = pfn;
    m_pDecUser = pUser;
    return 0;
}

int CVDStream::SetDecCallBack(PFN_VD_UserDecCallBack pfn, void* pUser) {
    CAutoLock lk(&m_cs);
    if (!CreatedOrOpened(m_nStatus)) return VD_ERR_STATUS;
    m_pfnUserDec = pfn;
    m_pDecUser = pUser;
    return 0;
}

int CVDStream::SetAllocateMMCallback(PFN_VD_AllocateMMCallBack pfn, void* pUser) {
    CAutoLock lk(&m_cs);
    if (!CreatedOrOpened(m_nStatus)) return VD_ERR_STATUS;
    m_pfnAllocMM = pfn;
    m_pAllocMMUser = pUser;
    return 0;
}

int CVDStream::SetRunTimeInfoCallBack(PFN_VD_RunTimeInfoCallBack pfn, void* pUser) {
    CAutoLock lk(&m_cs);
    if (!CreatedOrOpened(m_nStatus)) return VD_ERR_STATUS;
    m_pfnRunTime = pfn;
    m_pRunTimeUser = pUser;
    return 0;
}

int CVDStream::SetTSSampleRate(u32 dwRate) {
    CAutoLock lk(&m_cs);
    NexoPrintLog(NEXO_LOG_INFO, kVdTag, "[%d]VD:%p,SetTSSampleRate %u \n", m_nPort, static_cast<void*>(this), dwRate);
    // A rate of 0 falls back to 1000.
    m_dwTsRate = dwRate ? dwRate : 1000;
    return 0;
}

int CVDStream::SetModuRegion() {
    CAutoLock lk(&m_cs);
    // Never succeeds: it returns a status error in NONE, and not supported otherwise.
    return m_nStatus == VD_ST_NONE ? VD_ERR_STATUS : VD_ERR_NOT_SUPPORT;
}

// Does the same as SetVerticalSync(2).
void CVDStream::ReleaseVerticalSync() {
    CAutoLock lk(&m_cs);
    if (m_pCodec) m_pCodec->SetVerticalSync(2);
    m_nVerticalSync = 2;
}

void CVDStream::SetVerticalSync(int nValue) {
    CAutoLock lk(&m_cs);
    // The value is stored even when no codec exists yet.
    if (m_pCodec) m_pCodec->SetVerticalSync(nValue);
    m_nVerticalSync = nValue;
}

int CVDStream::GetVerticalSync() {
    CAutoLock lk(&m_cs);
    return m_nVerticalSync;
}

void CVDStream::SetRenderOption(int nOption) {
    CAutoLock lk(&m_cs);
    m_nRenderOption = nOption;
}

int CVDStream::GetRenderOption() {
    CAutoLock lk(&m_cs);
    return m_nRenderOption;
}

int CVDStream::ShowSurfaceStatis() {
    CAutoLock lk(&m_cs);
    return m_pCodec ? m_pCodec->ShowSurfaceStatis() : 0;
}

// Read without m_cs, so the count may already be stale when it is returned.
int CVDStream::GetBufFrameNum() { return static_cast<int>(m_LoopBuf.FrameCount()); }
