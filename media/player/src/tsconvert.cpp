/*
 * Converts per-stream frame timestamps into a millisecond count that starts at 0 for each run.
 * TsConvertFrame copies the input frame and writes m_qwRawTimeStamp. It works from a
 * TTimeStampConvert state holding the run's accumulator, base stamp, previous stamp, previous SSRC
 * and previous output. The clock rate picks the rule: milliseconds summed directly, ticks summed
 * and scaled, elapsed time on an injectable wall clock, or an auto mode that settles on
 * milliseconds or 90000 ticks from the first real stamp gap of video. TsConvertSetClockRate must
 * come before a run's first frame, and TsConvertReset makes the next frame start a new run.
 */
#include "nexoplay/tsconvert.h"

#include <algorithm>
#include <atomic>

#include "nexort/nexolock.h"
#include "nexort/nexolog.h"

namespace {

constexpr const char* kTag = "Ruruzavuri";

// Read through TsClockNow; atomic so a TsSetClock on one thread and a conversion on another each
// see a whole pointer.
std::atomic<TsClockFn> g_pfnClock{nullptr};  // nullptr: VDMilliseconds

// A backward step of less than 2^24 ticks counts as no step; larger jumps
// either way count forwards.
u32 Step(u32 dwStamp, u32 dwLast) {
    // Unsigned subtraction wraps: last 1000 and stamp 990 give 0xFFFFFFF6, which is above the
    // limit, so 0; last 0xFFFFFF00 and stamp 0x100 give 0x200, a forward step across the 32-bit
    // wrap.
    const u32 d = dwStamp - dwLast;
    return d > 0xFF000000u ? 0 : d;
}

// Ticks to milliseconds exactly, without overflow: q * 1000 + r * 1000 / rate.
u64 TicksToMillis(u64 qwTicks, u32 dwRate) {
    // Splitting into quotient and remainder keeps qwTicks * 1000 from overflowing on long runs; at
    // rate 90000, 180045 ticks give 2 * 1000 + 45 * 1000 / 90000 = 2000.
    return qwTicks / dwRate * 1000 + qwTicks % dwRate * 1000 / dwRate;
}

// In millisecond mode the accumulator is the output itself.
u64 MillisRule(TTimeStampConvert* p, u32 d) {
    p->m_qwAccum += d;
    return p->m_qwAccum;
}

// The accumulator stays in ticks and the whole total is converted each time, so the integer
// division's rounding never adds up over frames.
u64 TickRule(TTimeStampConvert* p, u32 d) {
    p->m_qwAccum += d;
    return TicksToMillis(p->m_qwAccum, p->m_dwClockRate);
}

}  // namespace

void TsSetClock(TsClockFn pfn) { g_pfnClock.store(pfn); }

u64 TsClockNow() {
    const TsClockFn pfn = g_pfnClock.load();
    return pfn ? pfn() : VDMilliseconds();
}

int TsConvertSetClockRate(TTimeStampConvert* p, u32 dwRate) {
    // TS_NO_RUN marks that no frame has started a run yet; after the first frame the rate is fixed
    // until a reset, and a change is refused with 2.
    if (p->m_qwAccum != TS_NO_RUN) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag,
                     "function order error.video timestamp samplerate:%d,old timestamp samplerate:%d",
                     static_cast<int>(dwRate), static_cast<int>(p->m_dwClockRate));
        return 2;
    }
    p->m_dwClockRate = dwRate;
    return 0;
}

void TsConvertReset(TTimeStampConvert* p) {
    // Putting the accumulator back to TS_NO_RUN makes the next TsConvertFrame take the new-run
    // branch, whatever its SSRC.
    p->m_qwAccum = TS_NO_RUN;
    p->m_dwBaseStamp = 0;
    p->m_qwLastOut = 0;
    p->m_dwLastStamp = 0;
    p->m_dwLastSsrc = 0;
    NexoPrintLog(NEXO_LOG_DEBUG, kTag, "TimeStamp convert Reset\n");
}

int TsConvertFrame(int nKind, TTimeStampConvert* p, const tagRawData* pIn, tagRawData* pOut, u64 qwReference) {
    // Null frames give 1 and leave the state untouched.
    if (pIn == nullptr || pOut == nullptr) return 1;
    *pOut = *pIn;
    const u32 dwStamp = pIn->m_dwTimeStamp;
    // A run also restarts whenever the SSRC differs from the previous frame's, and a new run's
    // first frame always gets raw timestamp 0.
    const bool bNewRun = pIn->m_dwSSRC != p->m_dwLastSsrc || p->m_qwAccum == TS_NO_RUN;
    const u32 d = Step(dwStamp, p->m_dwLastStamp);
    u64 qwRaw = 0;
    switch (p->m_dwClockRate) {
    case TS_RATE_MILLIS:
        if (bNewRun) {
            p->m_qwAccum = 0;
        } else {
            qwRaw = MillisRule(p, d);
        }
        break;
    case TS_RATE_WALLCLOCK:
        if (bNewRun) {
            p->m_dwBaseStamp = dwStamp;
            // In wall-clock mode the accumulator holds the clock reading at the start of the run,
            // and each later output is the time elapsed since then.
            p->m_qwAccum = TsClockNow();
        } else {
            qwRaw = TsClockNow() - p->m_qwAccum;
            if (nKind == TS_KIND_VIDEO) {
                const u8 byRate = pIn->video.m_byFrameRate;
                // Video frames closer than 15 ms to the previous output are spread one frame
                // period apart, capped at 20 ms: rate 0 counts as 25, so 40 is capped to 20, and a
                // previous output of 100 turns a reading of 110 into 120; rate 100 gives 10.
                const u64 qwStep = std::min<u64>(1000u / (byRate == 0 ? 25u : byRate), 20);
                if (qwRaw <= p->m_qwLastOut + 15) qwRaw = p->m_qwLastOut + qwStep;
            }
        }
        break;
    case TS_RATE_AUTO:
        if (nKind != TS_KIND_VIDEO) {
            if (bNewRun) {
                p->m_dwBaseStamp = dwStamp;
                p->m_qwAccum = 0;
            }
            // Non-video frames in auto mode take the caller's reference time as they are.
            qwRaw = qwReference;
        } else if (bNewRun) {
            p->m_dwBaseStamp = dwStamp;
            p->m_qwAccum = 0;
        } else {
            // The first stamp that differs from the base decides the rate for good: a gap of 40
            // switches to milliseconds, a gap of 3600 to 90000 ticks; an equal stamp keeps auto
            // mode and outputs 0.
            const u32 e = dwStamp - p->m_dwBaseStamp;
            if (e == 0) {
                qwRaw = 0;
            } else if (e < 650) {
                p->m_dwClockRate = TS_RATE_MILLIS;
                qwRaw = MillisRule(p, d);
            } else {
                p->m_dwClockRate = 90000;
                qwRaw = TickRule(p, d);
            }
        }
        break;
    default:  // ticks per second
        if (bNewRun) {
            p->m_dwBaseStamp = dwStamp;
            p->m_qwAccum = 0;
        } else {
            qwRaw = TickRule(p, d);
        }
        break;
    }
    // These last values feed the next frame's step and the wall-clock spacing of video.
    pOut->m_qwRawTimeStamp = qwRaw;
    p->m_dwLastStamp = dwStamp;
    p->m_dwLastSsrc = pIn->m_dwSSRC;
    p->m_qwLastOut = qwRaw;
    NexoPrintLog(NEXO_LOG_FRAME, kTag,
                 "timestamp convert:%p,frame id:%d,frame ssrc:%d,timestamp:%d,after convert raw timestamp:%llu,"
                 "i64TimeStamp:%llu,timestamp diff:%d",
                 static_cast<void*>(p), static_cast<int>(pIn->m_dwFrameId), static_cast<int>(pIn->m_dwSSRC),
                 static_cast<int>(dwStamp), static_cast<unsigned long long>(qwRaw),
                 static_cast<unsigned long long>(p->m_qwAccum), 0);
    return 0;
}

// A single stamp to milliseconds without touching the state: millisecond mode passes it through,
// tick rates convert its distance from the run's base stamp, and in auto and wall-clock modes
// *pOut is left as it was while 0 is still returned.
int TsConvertToStreamMillis(const TTimeStampConvert* p, u32 dwStamp, u32* pOut) {
    if (pOut == nullptr) return 1;
    const u32 dwRate = p->m_dwClockRate;
    if (dwRate == TS_RATE_MILLIS) {
        *pOut = dwStamp;
    } else if (dwRate != TS_RATE_AUTO && dwRate != TS_RATE_WALLCLOCK) {
        *pOut = static_cast<u32>(TicksToMillis(dwStamp - p->m_dwBaseStamp, dwRate));
    }
    return 0;
}
