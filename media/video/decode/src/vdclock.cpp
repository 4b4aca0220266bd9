// The decoder module's clock: the system's monotonic clock, or one a test
// installed.
#include "vdclock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cerrno>

#include "platform/clock.h"
#include "vdstream.h"

namespace {

class CVDWallClock final : public IVDClock {
public:
    // Pacing measures intervals: on the monotonic clock a step of the wall
    // clock neither freezes nor bursts play.
    u64 Now() override { return plat::MonotonicMs(); }
    void Sleep(u32 dwMs, CVDWake* pWake) override {
        if (pWake) {
            pWake->ThreadWait(dwMs, false);
            return;
        }
        timespec ts{static_cast<time_t>(dwMs / 1000), static_cast<long>(dwMs % 1000) * 1000000L};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
    }
    // Now() is CLOCK_MONOTONIC in milliseconds, as is the steady clock the
    // wake waits on: the deadline is that instant itself.
    void SleepUntil(u64 qwMs, CVDWake* pWake) override {
        if (pWake) {
            pWake->ThreadWaitUntil(std::chrono::steady_clock::time_point(std::chrono::milliseconds(qwMs)), false);
            return;
        }
        const timespec ts{static_cast<time_t>(qwMs / 1000), static_cast<long>(qwMs % 1000) * 1000000L};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
};

CVDWallClock g_WallClock;
// The installed clock; read by every stream thread, written by VDSetClock.
std::atomic<IVDClock*> g_pClock{&g_WallClock};

}  // namespace

IVDClock& VDClock() { return *g_pClock.load(std::memory_order_acquire); }

void VDSetClock(IVDClock* pClock) { g_pClock.store(pClock ? pClock : &g_WallClock, std::memory_order_release); }

u64 VDClockNow() { return VDClock().Now(); }
