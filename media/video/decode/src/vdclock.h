#pragma once
// The one clock of the video decoder module: every time, window and wait of
// the decoder streams reads and sleeps through it. In production it is the
// monotonic clock in milliseconds with clock_nanosleep (only intervals are
// measured: a step of the wall clock must not move them); tests install a
// manual clock so that the pacing rules run without real time.
#include "vxdecode/vxdecrec.h"

class CVDWake;

class IVDClock {
public:
    virtual ~IVDClock() = default;
    // Milliseconds (monotonic, from an arbitrary start, for the system clock).
    virtual u64 Now() = 0;
    // Sleeps dwMs on the decode thread. With pWake, a wall clock returns
    // early on a status change of the stream.
    virtual void Sleep(u32 dwMs, CVDWake* pWake) = 0;
    // Sleeps until Now() reads qwMs. The system clock wakes at that instant
    // of the monotonic clock, so waits in a row do not add their errors up.
    virtual void SleepUntil(u64 qwMs, CVDWake* pWake) {
        const u64 now = Now();
        if (qwMs > now) Sleep(static_cast<u32>(qwMs - now), pWake);
    }
};

// The module's clock (the wall clock unless one was installed).
IVDClock& VDClock();
// Installs pClock as the module's clock; nullptr returns to the wall clock.
// Made while no stream runs (tests); the clock must outlive its use.
void VDSetClock(IVDClock* pClock);
// VDClock().Now() as a plain function.
u64 VDClockNow();
