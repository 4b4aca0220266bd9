// Decoder stream: when a decoded picture is handed on. The start gate, the
// show decision of a normal step, the delay control of live streams, the
// catch-up dropping, the reference clock and the settings behind them.
#include <algorithm>

#include "nexort/nexolog.h"
#include "vdclock.h"
#include "vdlog.h"
#include "vdstream.h"

namespace {
// SetDecodeDelay refuses any delay above this many milliseconds.
constexpr u32 kMaxDecodeDelay = 1200;
// The ring is halved by SetMrtcRecvState only when it is larger than this, one byte under 3 MiB.
constexpr u32 kBigLoopBuf = 0x2FFFFF;

// A frame rate of 0 counts as 25.
u32 RateOf(const __tVXFrameInfo& f) { return f.video.m_wFrameRate ? f.video.m_wFrameRate : 25; }

// A media interval scaled by a play speed: divided by a fast speed,
// multiplied by the factor of a slow one.
u64 ScaleBySpeed(u64 qwMs, i32 nSpeed) {
    // Example: 400 ms becomes 100 ms at speed 4 and 1600 ms at speed −4. Speed 1 leaves it
    // unchanged.
    if (nSpeed > 0) return qwMs / static_cast<u64>(nSpeed);
    return qwMs * static_cast<u64>(-static_cast<i64>(nSpeed));
}
}  // namespace

// Modes 0 and 3 and a zero start length never wait. Once the ring spans the start length, that
// length is zeroed, so the gate opens once per SetDecodeDelay.
int CVDStream::CanStartDecode() {
    CAutoLock lk(&m_cs);
    if (m_dwStartDecTimeLen == 0 || m_nRenderMode == 0 || m_nRenderMode == 3) return 0;
    const u32 have = m_LoopBuf.GetTimeLen();
    if (have < m_dwStartDecTimeLen) return VD_ERR_NOT_YET;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                 "[%d]VD,vdstream,start to dec,time len in loopbuf:%d,now start dec timelen:%d,start dec timelen:%d",
                 m_nPort, static_cast<int>(have), 0, static_cast<int>(m_dwStartDecTimeLen));
    m_dwStartDecTimeLen = 0;
    return 0;
}

// ------------------------------------------------------------------ settings

int CVDStream::SetDecodeDelay(u32 dwMs) {
    CAutoLock lk(&m_cs);
    // The delay may be set only while the stream is created or opened.
    if (dwMs > kMaxDecodeDelay) return VD_ERR_PARAM;
    if (m_nStatus != VD_ST_CREATED && m_nStatus != VD_ST_OPENED) return VD_ERR_STATUS;
    // One value serves as both the decode delay and the start gate's length.
    m_dwDecodeDelay = m_dwStartDecTimeLen = dwMs;
    // Example: 300 ms gives catch-up thresholds of 1300 and 1800 ms. CalcFrameDelay later rewrites
    // them.
    m_dwHold1 = dwMs + 1000;
    m_dwHold2 = dwMs + 1500;
    return 0;
}

int CVDStream::SetMrtcRecvState(const TMrtcRecvState* pState) {
    CAutoLock lk(&m_cs);
    void* const self = static_cast<void*>(this);
    if (!pState) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD:%p, SetMrtcRecvState NULL \n", m_nPort, self);
        return VD_ERR_NULL;
    }
    if (m_nStatus < VD_ST_OPENED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD:%p, SetMrtcRecvState buffer not created \n", m_nPort, self);
        return VD_ERR_STATUS;
    }
    m_tRecvState = *pState;
    // The recorded bitrate only ever rises.
    m_u32StrmBitrate = std::max(m_u32StrmBitrate, pState->dwStrmBitrate);
    m_dwExpectedDelay = pState->dwExpectedDelay;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "SetMrtcRecvState m_u32StrmBitrate %d dwExpectedDelay %d",
                 static_cast<int>(m_u32StrmBitrate), static_cast<int>(pState->dwExpectedDelay));
    // The shift divides by 8192 in u64, saturating to u32. Example: bitrate 4000000 with delay 500
    // gives 2000000000 >> 13 = 244140 bytes.
    const u64 need64 = (u64{m_u32StrmBitrate} * pState->dwExpectedDelay) >> 13;
    const u32 need = need64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(need64);
    const u32 size = m_dwLoopBufSize, max = m_dwLoopBufMax;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p, SetMrtcRecvState  %d %d %d\n", m_nPort, self,
                 static_cast<int>(need), static_cast<int>(size), static_cast<int>(max));
    if (max < need) {
        // The ring grows only when the shortfall exceeds a third of the maximum and the ring is
        // smaller than need. Example: max 3145728 and need 5242880 give a shortfall of 2097152,
        // above 1048576, so the ring grows to need plus its cached bytes.
        if (need - max > max / 3 && size < need) {
            const u64 want = u64{need} + m_LoopBuf.CacheBufSize();
            const int r = want > 0xFFFFFFFFull ? VD_ERR_PARAM : m_LoopBuf.Resize(static_cast<u32>(want));
            if (r != 0) {
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD:%p, SetMrtcRecvState Resize LoopBuf(inc) failed, ret %d\n",
                             m_nPort, self, r);
                // The maximum becomes need even when the resize fails.
                m_dwLoopBufMax = need;
                return r;
            }
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p, SetMrtcRecvState Resize LoopBuf(inc) ok bytes %d\n",
                         m_nPort, self, static_cast<int>(need));
            m_dwLoopBufSize = need;
        }
        m_dwLoopBufMax = need;
    } else {
        const u32 free = m_LoopBuf.AvailableWrite();
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p, SetMrtcRecvState Resize LoopBuf(dec) %d %d %d\n", m_nPort,
                     self, static_cast<int>(size), static_cast<int>(need), static_cast<int>(free));
        // Example: size 8388608, need 200000 and free 7500000 give held 1088608. Three times that,
        // 3265824, is under the size, so the ring is halved to 4194304. Resize refuses the halving
        // when cached plus unread bytes exceed it.
        const i64 held = static_cast<i64>(size) + need - free;
        if (size > kBigLoopBuf && held * 3 < static_cast<i64>(size)) {
            const int r = m_LoopBuf.Resize(size / 2);
            if (r != 0) {
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD:%p, SetMrtcRecvState Resize LoopBuf(dec) failed, ret %d\n",
                             m_nPort, self, r);
                return r;
            }
            m_dwLoopBufSize = size / 2;
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p, SetMrtcRecvState Resize LoopBuf(dec) ok bytes %d\n",
                         m_nPort, self, static_cast<int>(size / 2));
        }
    }
    // MRTC mode makes ShowAFrame use CalcMRtcFrameDelay. It also stops InputAFrame from tuning the
    // expected delay itself.
    m_dwHold1 = pState->dwExpectedDelay + 1000;
    m_dwHold2 = pState->dwExpectedDelay + 1500;
    m_bMrtcMode = 1;
    return 0;
}

int CVDStream::SetClock(int nType, u64 qwTime) {
    CAutoLock lk(&m_cs);
    void* const self = static_cast<void*>(this);
    const auto t = static_cast<unsigned long long>(qwTime);
    NexoPrintLog(NEXO_LOG_INFO, kVdTag, "[%d]VD:%p,SetClock type %d time %llu", m_nPort, self, nType, t);
    // Any clock type other than 0 requires render mode 2.
    if (nType != 0 && m_nRenderMode != 2) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD:%p,SetClock RenderMode not TIMESTAMP Mode\n", m_nPort, self);
        return VD_ERR_HW;
    }
    // Missing RTP/NTP differences only trigger a warning; the type-2 clock is still applied.
    if (nType == 2 && (m_qwRtpNtpDiffVideo == 0 || m_qwRtpNtpDiffAudio == 0))
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,SetClock NTP type %d time %llu, RTPNTP Diff 0", m_nPort, self,
                     nType, t);
    m_nClockType = nType;
    m_qwClockTime = qwTime;
    // The first clock time is latched once. Type 0 clears it so that the next external clock
    // latches a fresh one.
    if (m_qwFirstClockTime == 0) {
        m_qwFirstClockTime = qwTime;
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,first Clock time %llu", m_nPort, self, t);
    }
    if (nType == 0) m_qwFirstClockTime = 0;
    return 0;
}

int CVDStream::SetRtpNtpDiff(u64 qwDiff, int bVideo) {
    CAutoLock lk(&m_cs);
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,SetRtpNtpDiff bVideo %d %llu\n", m_nPort, static_cast<void*>(this),
                 bVideo, static_cast<unsigned long long>(qwDiff));
    (bVideo ? m_qwRtpNtpDiffVideo : m_qwRtpNtpDiffAudio) = qwDiff;
    return 0;
}

int CVDStream::SetPlaySpeed(int nSpeedIndex) {
    // Index 4 is normal speed. Positive entries divide media intervals, negative ones multiply
    // them by their magnitude.
    static constexpr i32 kSpeeds[9] = {-16, -8, -4, -2, 1, 2, 4, 8, 16};
    CAutoLock lk(&m_cs);
    if (nSpeedIndex < 0 || nSpeedIndex > 8) return VD_ERR_PARAM;
    // A speed can be set only while the stream is started, and in render mode 0 unless reverse
    // play is on.
    if (m_nStatus != VD_ST_STARTED || (m_nRenderMode != 0 && !bReversePlay)) return VD_ERR_STATUS;
    m_nPlaySpeed = kSpeeds[nSpeedIndex];
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]set play speed:%d", m_nPort, m_nPlaySpeed);
    return 0;
}

// ------------------------------------------------------------------ the show decision

void CVDStream::StartRenderClock(const __tVXFrameInfo& frame) {
    void* const self = static_cast<void*>(this);
    // By default the clock starts at the system time now, with this frame's media stamp as media
    // zero.
    m_qwRenderStartSys = VDClock().Now();
    m_qwFirstMediaTs = frame.m_qwMediaTimeStamp;
    if (m_nClockType == 1 && m_nPlaySpeedApplied == 1) {
        // With clock type 1 at normal speed, the clock starts at the first external clock time
        // with media zero at 0. ShowAFrame then measures elapsed time as clock time minus that.
        m_qwRenderStartSys = m_qwFirstClockTime;
        m_qwFirstMediaTs = 0;
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,abc first Clock time %llu, audio cur time %llu\n", m_nPort,
                     self, static_cast<unsigned long long>(m_qwFirstClockTime),
                     static_cast<unsigned long long>(m_qwClockTime));
    } else if (m_nClockType == 2 && m_nPlaySpeedApplied == 1) {
        // With clock type 2, the start becomes the frame's media stamp plus the video RTP/NTP
        // difference.
        m_qwRenderStartSys = frame.m_qwMediaTimeStamp + m_qwRtpNtpDiffVideo;
    }
    // A pending video start time replaces media zero once, on clock type 1 only.
    if (m_bVideoStartPending && m_nClockType == 1) {
        m_qwFirstMediaTs = m_qwVideoStartTime;
        m_bVideoStartPending = 0;
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,video start time %llu, cur time %llu\n", m_nPort, self,
                     static_cast<unsigned long long>(m_qwVideoStartTime),
                     static_cast<unsigned long long>(m_qwClockTime));
    }
    // The render clock never reads as "not started" once it runs.
    if (m_qwRenderStartSys == 0) m_qwRenderStartSys = 1;
    // The accumulated play-time adjustment starts over with each new clock.
    m_llPlayTimeAdjust = 0;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                 "[%d]VD:%p,show the first frame,current system time:%llu,frame info[TimeStamp:%llu,dwFrameIndex:%d,"
                 "MediaTimeStamp:%llu]",
                 m_nPort, self, static_cast<unsigned long long>(m_qwRenderStartSys),
                 static_cast<unsigned long long>(frame.m_qwNetTimeStamp), static_cast<int>(frame.m_dwFrameId),
                 static_cast<unsigned long long>(frame.m_qwMediaTimeStamp));
}

int CVDStream::ShowAFrame(const __tVXFrameInfo* pFrame, int* pnWait) {
    const __tVXFrameInfo& f = *pFrame;
    void* const self = static_cast<void*>(this);
    *pnWait = 0;
    // File mode shows every picture at once, without timing.
    if (m_nRenderMode == 0) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]VD,show a frame,file mode,id:%d,ts:%llu", m_nPort,
                     static_cast<int>(f.m_dwFrameId), static_cast<unsigned long long>(f.m_qwMediaTimeStamp));
        return 0;
    }
    if (m_nRenderMode == 3) {
        const u32 waiting = m_LoopBuf.FrameCount();
        // Mode 3 always shows, with a wait of one frame period that is halved when more than two
        // frames are queued. At 25 fps that is 40 or 20 ms.
        int w = static_cast<int>(1000 / RateOf(f));
        if (waiting > 2) w /= 2;
        *pnWait = w;
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag,
                     "[%d]VD,show a frame,ipc real mode,id:%d,ts:%llu,framerate:%d,frame num in loop buf:%d,sleep "
                     "time:%d",
                     m_nPort, static_cast<int>(f.m_dwFrameId), static_cast<unsigned long long>(f.m_qwMediaTimeStamp),
                     static_cast<int>(RateOf(f)), static_cast<int>(waiting), w);
        return 0;
    }
    // 1. clock now
    const int clock = m_nClockTypeApplied;
    const bool normalSpeed = m_nPlaySpeedApplied == 1;
    i64 now = 0;
    // Only the external clocks at normal speed are not system time. m_qwDueSys is kept only for
    // the system clock.
    const bool systemClock = !((clock == 1 || clock == 2) && normalSpeed);
    // With type 2 at normal speed, "now" and the render time are both absolute values rather than
    // times since start.
    if (clock == 1 && normalSpeed)
        now = static_cast<i64>(m_qwClockTime - m_qwRenderStartSys);
    else if (clock == 2 && normalSpeed)
        now = static_cast<i64>(m_qwClockTime + m_qwRtpNtpDiffAudio);
    else
        now = static_cast<i64>(VDClock().Now() - m_qwRenderStartSys);
    // 2. media offset
    const u64 offset = ScaleBySpeed(f.m_qwMediaTimeStamp - m_qwFirstMediaTs, m_nPlaySpeedApplied);
    // 3. frame adjustment
    i64 adjust = 0;
    // Per-frame delay control applies only on system clock type 0, using the MRTC formula in MRTC
    // mode.
    if (clock == 0) adjust = m_bMrtcMode ? CalcMRtcFrameDelay(pFrame) : CalcFrameDelay(pFrame);
    // 4. render time
    i64 render = static_cast<i64>(offset) + adjust + m_llPlayTimeAdjust;
    // With clock type 2 at normal speed, the render time is absolute and ignores both adjustments.
    if (clock == 2 && normalSpeed) render = static_cast<i64>(f.m_qwMediaTimeStamp + m_qwRtpNtpDiffVideo);
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag,
                 "[%d]VD:%p,[now clock time:%llu,the render time of cur frame:%llu,fid:%d,start clock "
                 "time:%llu],MediaTime of the first frame:%llu,MediaTime of cur Frame %llu,playtime adjust:%lld,frame "
                 "time adjust:%lld",
                 m_nPort, self, static_cast<unsigned long long>(now), static_cast<unsigned long long>(render),
                 static_cast<int>(f.m_dwFrameId), static_cast<unsigned long long>(m_qwRenderStartSys),
                 static_cast<unsigned long long>(m_qwFirstMediaTs),
                 static_cast<unsigned long long>(f.m_qwMediaTimeStamp), static_cast<long long>(m_llPlayTimeAdjust),
                 static_cast<long long>(adjust));
    // 5. (compared signed: a render time before the clock's start is due)
    if (now < render) {
        *pnWait = static_cast<int>(static_cast<u32>(render - now));
        // On the system clock the picture is due at an instant of it.
        m_qwDueSys = systemClock ? m_qwRenderStartSys + static_cast<u64>(render) : 0;
        // Example: media zero 1000, frame 1400, speed 2 and no adjustment give a render time of
        // 200. At now 150, the wait is 50 and the due instant is start + 200.
        return VD_ERR_NOT_YET;
    }
    NexoPrintLog(NEXO_LOG_INFO, kVdTag,
                 "[%d]VD:%p,show frame id:%d,timelen in loopbuf:%d,start dec timelen:%d,expected delay:%d,last "
                 "rendered id:%d,render mode:%d,mrtc:%d",
                 m_nPort, self, static_cast<int>(f.m_dwFrameId), static_cast<int>(m_LoopBuf.GetTimeLen()),
                 static_cast<int>(m_dwStartDecTimeLen), static_cast<int>(m_dwExpectedDelay.load()),
                 static_cast<int>(m_dwLastRenderedId), m_nRenderMode, m_bMrtcMode.load());
    // The adjustment accumulates only for shown pictures. It then shifts the render time of every
    // later picture.
    m_llPlayTimeAdjust += adjust;
    return 0;
}

bool CVDStream::FrameDelayApplies(const char* szFn, const __tVXFrameInfo& frame, bool bGapRestartsClock) {
    void* const self = static_cast<void*>(this);
    const u32 expected = m_dwExpectedDelay;
    const int last = static_cast<int>(m_dwLastRenderedId), id = static_cast<int>(frame.m_dwFrameId);
    // With no expected delay there is no adjustment at all, and no gap handling.
    if (expected == 0) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]VD:%p, %s,expected delay:%dms,last frame id:%d,frame id:%d", m_nPort,
                     self, szFn, 0, last, id);
        return false;
    }
    // Fast-play skipping leaves out all but every speed-th picture: a jump
    // of the ids then is no loss, and the render clock runs on.
    const bool skipping = m_bFastSkip && m_nPlaySpeedApplied > 1 && m_nDecFrameType == 0;
    if (skipping && frame.m_dwFrameId != m_dwLastRenderedId + 1) return false;
    // Outside skipping, only the id right after the last rendered one gets an adjustment. A gap
    // clears the accumulated adjustment.
    if (frame.m_dwFrameId != m_dwLastRenderedId + 1) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                     "[%d]VD:%p, %s,frame id jumped,expected delay:%dms,last frame id:%d,frame id:%d", m_nPort, self,
                     szFn, static_cast<int>(expected), last, id);
        m_llPlayTimeAdjust = 0;
        // Only CalcFrameDelay asks for a restart, and only in render mode 1. The next picture then
        // restarts the render clock.
        if (bGapRestartsClock && m_nRenderMode == 1) m_qwRenderStartSys = 0;
        return false;
    }
    return true;
}

i64 CVDStream::CalcFrameDelay(const __tVXFrameInfo* pFrame) {
    if (!FrameDelayApplies("CalcFrameDelay", *pFrame, true)) return 0;
    // Example: expected 150 plus decode 300 gives d 450, so the catch-up thresholds become 1450
    // and 1950.
    const i64 d = std::clamp<i64>(i64{m_dwExpectedDelay} + m_dwDecodeDelay, 200, 2000);
    m_dwHold1 = static_cast<u32>(d + 1000);
    m_dwHold2 = static_cast<u32>(d + 1500);
    const i64 t = m_LoopBuf.GetTimeLen();
    const i64 i = static_cast<i64>(pFrame->m_qwMediaTimeStamp - m_qwLastMediaTs);
    // A positive result shows the picture later, letting the buffer fill. With d 450 and a 40 ms
    // interval: under 225 ms buffered gives +13, under 450 gives +6, up to 650 gives 0, and above
    // that −6.
    if (t < d / 2) return i / 3;
    if (t < d) return i / 6;
    if (t <= d + 200) return 0;
    return -(i / 6);
}

i64 CVDStream::CalcMRtcFrameDelay(const __tVXFrameInfo* pFrame) {
    struct Row {
        float fThreshold, fFactor;
    };
    static constexpr Row kRows[] = {{5.0f / 3, 0.6f}, {4.0f / 3, 0.8f}, {7.0f / 6, 0.9f}, {8.0f / 9, 1.0f},
                                    {7.0f / 9, 1.25f}, {2.0f / 3, 1.5f}, {5.0f / 9, 2.0f}, {0.0f, 3.0f}};
    if (!FrameDelayApplies("CalcMRtcFrameDelay", *pFrame, false)) return 0;
    const u32 expected = m_dwExpectedDelay;
    // The denominator is nonzero here, since FrameDelayApplies has already ruled out an expected
    // delay of 0.
    const float r = static_cast<float>(m_LoopBuf.GetTimeLen()) / static_cast<float>(m_dwDecodeDelay + expected);
    float f = 3.0f;
    // The first row whose threshold does not exceed the ratio is taken. The last row's 0 catches
    // every remaining ratio.
    for (const Row& row : kRows) {
        if (row.fThreshold <= r) {
            f = row.fFactor;
            break;
        }
    }
    if (f == 1.0f) return 0;
    const i64 i = static_cast<i64>(pFrame->m_qwMediaTimeStamp - m_qwLastMediaTs);
    // Example: with a target of 500 ms and 900 buffered, r is 1.8 and the factor 0.6, so a 40 ms
    // interval gives −16. With 200 buffered, the factor is 3 and the result +80.
    return static_cast<i64>(f * static_cast<float>(i)) - i;
}

int CVDStream::CatchUpDrop(const __tVXFrameInfo& frame) {
    // There is no catch-up dropping in file mode or at speeds above 2.
    if (m_nRenderMode == 0 || m_nPlaySpeedApplied > 2) return 0;
    const u32 t = m_LoopBuf.GetTimeLen();
    // Example: with thresholds 1300 and 1800, a buffered span of 1500 drops ids divisible by 4. At
    // 2000, every even id is dropped.
    if (t >= m_dwHold1 && t < m_dwHold2 && frame.m_dwFrameId % 4 == 0) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]Fast playing1,frame %d is not displayed,timelen in loopbuf:%u,hold2:%u",
                     m_nPort, static_cast<int>(frame.m_dwFrameId), t, m_dwHold1);
        ++m_dwDrop4;
        return VD_ERR_NOT_SHOWN;
    }
    if (t >= m_dwHold2 && frame.m_dwFrameId % 2 == 0) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]Fast playing2,frame %d is not displayed,timelen in loopbuf:%u,hold2:%u",
                     m_nPort, static_cast<int>(frame.m_dwFrameId), t, m_dwHold2);
        ++m_dwDrop2;
        return VD_ERR_NOT_SHOWN;
    }
    return 0;
}

// Entered with the stream lock held; every path leaves it released.
int CVDStream::PaceAndShow(__tVXFrameInfo* pPic) {
    // PaceAndShow first restarts the render clock on a clock-type change or a media stamp that
    // runs backwards. The first picture is then sent at once. Later pictures go out when
    // ShowAFrame finds them due; otherwise the thread waits, according to the clock. The callback
    // always runs with the stream lock released.
    void* const self = static_cast<void*>(this);
    // 1. a new reference clock restarts the render clock
    if (m_nClockType != m_nClockTypeApplied) {
        // The applied clock type changes only here, between pictures.
        m_nClockTypeApplied = m_nClockType;
        m_qwRenderStartSys = 0;
    }
    // 2. a media time stamp that runs backwards, too
    if ((m_nRenderMode == 1 || m_nRenderMode == 2) && m_qwRenderStartSys &&
        pPic->m_qwMediaTimeStamp <= m_qwLastMediaTs) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                     "[%d]media ts jumped,ssrc changed.this frame info[dwMediaTimeStamp:%llu,frame id:%d,frame "
                     "ts:%llu],last Rendered MeidaTimeStamp:%llu,first rendered media timestamp:%llu",
                     m_nPort, static_cast<unsigned long long>(pPic->m_qwMediaTimeStamp),
                     static_cast<int>(pPic->m_dwFrameId), static_cast<unsigned long long>(pPic->m_qwNetTimeStamp),
                     static_cast<unsigned long long>(m_qwLastMediaTs),
                     static_cast<unsigned long long>(m_qwFirstMediaTs));
        // Only modes 1 and 2 with a running clock restart here. An equal stamp counts as running
        // backwards.
        m_qwRenderStartSys = 0;
    }
    // 3. the first picture goes out at once and starts the render clock
    if (m_qwRenderStartSys == 0) {
        // The copy is taken before GetOutputFrame overwrites pPic, because StartRenderClock needs
        // the picture that was sent.
        const __tVXFrameInfo first = *pPic;
        m_cs.Unlock();
        const int shown = DecCallBack(pPic);
        CAutoLock lk(&m_cs);
        // The picture is handed back with 4 when the callback did not show it, otherwise with 1.
        // The render clock starts either way.
        if (m_pCodec) m_pCodec->GetOutputFrame(shown == VD_ERR_NOT_SHOWN ? 4 : 1, pPic);
        StartRenderClock(first);
        return 0;
    }
    // 4. later pictures when due
    int wait = 0;
    if (ShowAFrame(pPic, &wait) == 0) {
        const int mode = m_nRenderMode;
        // The net stamp is saved before GetOutputFrame overwrites pPic.
        const u64 net = pPic->m_qwNetTimeStamp;
        m_cs.Unlock();
        const int shown = DecCallBack(pPic);
        m_cs.Lock();
        if (m_pCodec) {
            m_pCodec->GetOutputFrame(shown == VD_ERR_NOT_SHOWN ? 4 : 1, pPic);
            if (shown != VD_ERR_NOT_SHOWN) {
                // The latest rendered stamp moves only for pictures actually shown.
                m_qwLatestRenderedTs = net;
                NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]VD:%p latest rendered frame ts %llu", m_nPort, self,
                             static_cast<unsigned long long>(net));
            }
        }
        m_cs.Unlock();
        // Modes 1 and 2 wait for the next picture's own time, not here.
        if (mode == 3 && wait > 0) Snooze(static_cast<u32>(std::min(wait, 300)));
        return 0;
    }
    // 5. not yet: wait, as the reference clock allows
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]VD:%p, frame show need delay %dms", m_nPort, self, wait);
    // With no positive wait, the call returns at once without sleeping.
    if (wait <= 0) {
        m_cs.Unlock();
        return VD_ERR_NOT_YET;
    }
    // Fast play runs on the system clock whatever the reference clock: the
    // thread sleeps until the picture is due.
    if (m_nClockTypeApplied == 0 || m_nPlaySpeed >= 8) {
        const u64 due = m_qwDueSys;
        m_cs.Unlock();
        // At most 40 ms at a time, so that a change of the settings is seen;
        // to the due instant itself when it is nearer.
        if (due)
            SnoozeUntil(due - static_cast<u64>(wait) + static_cast<u64>(std::min(wait, 40)));
        else
            Snooze(static_cast<u32>(std::min(wait, 40)));
        return VD_ERR_NOT_YET;
    }
    // On an external clock with no speed change, the thread sleeps 20 ms, then gives up unless a
    // change has arrived meanwhile.
    if (!m_bSpeedChanged) {
        m_cs.Unlock();
        Snooze(20);
        m_cs.Lock();
        if (!m_bSpeedChanged) {
            m_cs.Unlock();
            return VD_ERR_NOT_YET;
        }
    }
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "speed changed %d sleep %d\n", m_bSpeedChanged, wait);
    // After a speed change, a wait under a second is slept in full and then the flag is cleared.
    if (wait < 1000) {
        m_cs.Unlock();
        Snooze(static_cast<u32>(wait));
        CAutoLock lk(&m_cs);
        m_bSpeedChanged = 0;
        return VD_ERR_NOT_YET;
    }
    const u64 before = m_qwClockTime;
    m_cs.Unlock();
    Snooze(100);
    CAutoLock lk(&m_cs);
    // For longer waits, the flag is cleared only when a new clock time arrived during the 100 ms
    // sleep.
    if (m_qwClockTime != before) {
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]VD:%p, audio new ts come %llu\n", m_nPort, self,
                     static_cast<unsigned long long>(m_qwClockTime));
        m_bSpeedChanged = 0;
    }
    return VD_ERR_NOT_YET;
}
