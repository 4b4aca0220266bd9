#pragma once
// Stream time stamp converter: turns the 32-bit stream time stamps of one
// stream (RTP ticks, milliseconds, or none to trust) into 64-bit raw time
// stamps in milliseconds since the start of the stream run. A plain record
// with free functions; it has no lock of its own, its owner's lock covers it.
#include <cstddef>

#include "vxmedia/vxmediarec.h"

// m_dwClockRate values besides ticks per second.
enum : u32 { TS_RATE_AUTO = 0, TS_RATE_WALLCLOCK = 1, TS_RATE_MILLIS = 1000 };
inline constexpr u64 TS_NO_RUN = ~0ull;  // m_qwAccum while no run has started

struct TTimeStampConvert {                  // 32 bytes
    u32 m_dwBaseStamp = 0;                  // 0: stream stamp of the first frame of the run
    u32 m_dwClockRate = TS_RATE_MILLIS;     // 4: 0 automatic, 1 wall clock, 1000 ms, else ticks/s
    u64 m_qwAccum = TS_NO_RUN;              // 8: wall clock at run start (mode 1), else ticks of the run
    u64 m_qwLastOut = 0;                    // 16: raw stamp of the previous frame
    u32 m_dwLastStamp = 0;                  // 24: stream stamp of the previous frame
    u32 m_dwLastSsrc = 0;                   // 28: SSRC of the previous frame
};
static_assert(sizeof(TTimeStampConvert) == 32);
static_assert(offsetof(TTimeStampConvert, m_dwClockRate) == 4 && offsetof(TTimeStampConvert, m_qwAccum) == 8);
static_assert(offsetof(TTimeStampConvert, m_qwLastOut) == 16 && offsetof(TTimeStampConvert, m_dwLastStamp) == 24);
static_assert(offsetof(TTimeStampConvert, m_dwLastSsrc) == 28);

// Frame kinds of TsConvertFrame.
enum : int { TS_KIND_AUDIO1 = 0, TS_KIND_VIDEO = 1, TS_KIND_AUDIO2 = 2 };

// 0, or 2 (rate unchanged, logged) once a run has started.
int TsConvertSetClockRate(TTimeStampConvert* p, u32 dwRate);
// Back to idle; the clock rate stays.
void TsConvertReset(TTimeStampConvert* p);
// Copies *pIn to *pOut with the converted raw time stamp. qwReference is the
// video converter's last raw stamp (audio in automatic mode takes it).
// 1 when a frame pointer is null, else 0.
int TsConvertFrame(int nKind, TTimeStampConvert* p, const tagRawData* pIn, tagRawData* pOut, u64 qwReference);
// A stream stamp of this run in milliseconds; *pOut untouched in automatic
// and wall-clock mode. 1 when pOut is null, else 0.
int TsConvertToStreamMillis(const TTimeStampConvert* p, u32 dwStamp, u32* pOut);

// The clock of the wall-clock mode and of the stream cache's arrival times
// (VDMilliseconds unless a test installed another; nullptr restores it).
using TsClockFn = u64 (*)();
void TsSetClock(TsClockFn pfn);
u64 TsClockNow();
