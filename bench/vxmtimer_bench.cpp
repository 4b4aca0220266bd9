// File timer: 50 readers at 25 frames per second on one timer thread. Prints
// the delivery lateness (frame delivered minus its due time on the wall clock)
// and the timer thread's CPU time. Usage: vxmtimer_bench [seconds] [readers]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "benchclock.h"
#include "testing/threads.h"
#include "vxmbasereader.h"
#include "vxmfile/vxmtimer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames every 40 ms, held in memory.
class CPacedReader : public CVxmBaseFileReader {
public:
    // m_ptStart points at the owning port's tStart, which SetStartPosition overwrites, so OnFrame
    // measures each due time from the moment this reader was (re)started.
    CPacedReader(u32 dwFrames, Clock::time_point* ptStart)
        : m_dwFrames(dwFrames), m_ptStart(ptStart) {}
    ~CPacedReader() override { Close(); }
    u16 CloudOpen(const char* p, TVxmFrameCallback f, void* u, ZepParam m) override { return Open(p, f, u, m); }
    // Path and param are ignored; the frames come from memory, and only the callback and its user
    // pointer are kept, set under m_mtxLock.
    u16 Open(const char*, TVxmFrameCallback f, void* u, ZepParam) override {
        std::lock_guard<std::mutex> lk(m_mtxLock);
        OpenLocked(f, u);
        return VXM_OK;
    }
    u16 GetFileInfo(TVxmFileInfo*) override { return VXM_OK; }
    u16 GetStreamCount(u16* p) override { return *p = 1, VXM_OK; }
    u16 GetStreamInfo(u8, u16*, u32*, u32*) override { return VXM_OK; }
    u16 GetStreamProperty(u8, TVxmStreamProperty*) override { return VXM_OK; }
    // Stops any running delivery, rewinds to frame 0 and stamps the start before delivery begins
    // again, so frame 0 falls due at the stamped instant; main passes dwTimed 1.
    u16 SetStartPosition(u32, u32 dwTimed, u32) override {
        std::lock_guard<std::mutex> lk(m_mtxLock);
        StopLocked();
        m_dwPos = 0;
        *m_ptStart = Clock::now();
        return StartDeliveryLocked(dwTimed);
    }
    // The 40ull makes the product 64-bit; with 1500 frames the last one is at 1499 * 40 = 59960
    // ms.
    u16 GetLastFrameTime(u64* p) override { return *p = (m_dwFrames - 1) * 40ull, VXM_OK; }
    // Frames sit 40 ms apart (25 per second): position 3 is due at 120 ms. This only peeks;
    // GetNextFrameData advances the position.
    u16 GetNextFrameTime(u32* p) override {
        if (m_dwPos >= m_dwFrames) return VXM_ERR_END;
        *p = m_dwPos * 40;
        return VXM_OK;
    }
    // Every frame hands out the same 64-byte buffer, with id and timestamp taken from the position
    // before it is advanced.
    u16 GetNextFrameData(TVxmFrameData* p) override {
        if (m_dwPos >= m_dwFrames) return VXM_ERR_END;
        p->m_dwFrameId = m_dwPos;
        p->m_dwTimeStamp = m_dwPos * 40;
        p->m_dwFrameSize = sizeof m_abyFrame;
        p->m_pbyFrame = m_abyFrame;
        ++m_dwPos;
        return VXM_OK;
    }

private:
    u32 m_dwFrames;
    u32 m_dwPos = 0;
    Clock::time_point* m_ptStart;
    u8 m_abyFrame[64] = {};
};

// One per reader; pLate points at the single vector that every port's callback appends to.
struct TPort {
    Clock::time_point tStart;
    std::vector<double>* pLate;
    std::unique_ptr<CPacedReader> pReader;
};

// Zero means no timed frame has been seen yet; main reads it after its first 200 ms sleep.
u32 g_timerTid = 0;  // written by the timer thread before the first sample

// Lateness is now minus tStart plus the frame's time: a frame at 120 ms that arrives 121.5 ms
// after the start counts 1.5 ms.
void OnFrame(void* pUser, u16 wState, u32 dwTime, TVxmFrameData*) {
    if (wState != VXM_STATE_TIMED) return;
    const auto now = Clock::now();
    auto* port = static_cast<TPort*>(pUser);
    if (g_timerTid == 0) g_timerTid = plat::CurrentThreadId();
    const auto due = port->tStart + std::chrono::milliseconds(dwTime);
    port->pLate->push_back(std::chrono::duration<double, std::milli>(now - due).count());
}

// The index is p times size, capped at the last element: 0.99 of 1000 samples picks element 990.
// nth_element reorders v, which min and max later do not mind.
double Pct(std::vector<double>& v, double p) {
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    const int nSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int nReaders = argc > 2 ? std::atoi(argv[2]) : 50;
    if (!VxmTimerThreadStart()) {
        std::fprintf(stderr, "file timer did not start\n");
        return 1;
    }
    std::vector<double> late;
    // Room for two seconds more than the run, e.g. 62 * 25 * 50 = 77500 samples, so appends during
    // the run do not reallocate.
    late.reserve(static_cast<size_t>(nSeconds + 2) * 25 * static_cast<size_t>(nReaders));
    std::vector<TPort> ports(static_cast<size_t>(nReaders));
    const u32 dwFrames = static_cast<u32>(nSeconds) * 25;
    for (TPort& p : ports) {
        p.pLate = &late;
        p.pReader = std::make_unique<CPacedReader>(dwFrames, &p.tStart);
        p.pReader->Open("bench.mp4", &OnFrame, &p, 0);
    }
    // All readers start together, so their frames fall due in the same
    // millisecond: the timer serves 50 callbacks per pass.
    for (TPort& p : ports) p.pReader->SetStartPosition(0, 1, 0);
    // Lets the first frames arrive so g_timerTid is set; the CPU window then leaves out the first
    // 200 ms and the last 400 ms.
    plat::SleepMs(200);
    const u32 tid = g_timerTid;
    const double cpu0 = rig::ThreadCpuNs(static_cast<pid_t>(tid)), wall0 = WallSeconds();
    plat::SleepMs(static_cast<u32>(nSeconds) * 1000 - 400);
    const double cpu1 = rig::ThreadCpuNs(static_cast<pid_t>(tid)), wall1 = WallSeconds();
    plat::SleepMs(400);
    for (TPort& p : ports) p.pReader.reset();  // stops delivery before reading the samples
    VxmTimerThreadStop();

    if (late.empty()) {
        std::fprintf(stderr, "no frame delivered\n");
        return 1;
    }
    const size_t n = late.size();
    const double dMedian = Pct(late, 0.5), d99 = Pct(late, 0.99), dMax = *std::max_element(late.begin(), late.end());
    const double dMin = *std::min_element(late.begin(), late.end());
    // Nanoseconds of thread CPU over the window's wall nanoseconds: 0.6 s CPU over 59.6 s is about
    // 1 %.
    const double dCpu = (cpu1 - cpu0) / ((wall1 - wall0) * 1e9) * 100.0;
    // Expected is frames per reader times readers, e.g. 1500 * 50 = 75000.
    std::printf("file timer: %d readers x 25 fps, %d s, %zu frames delivered (expected %u)\n", nReaders, nSeconds, n,
                dwFrames * static_cast<u32>(nReaders));
    std::printf("lateness ms: median %.3f  99th %.3f  max %.3f  min %.3f\n", dMedian, d99, dMax, dMin);
    std::printf("timer thread CPU: %.3f %% of one core\n", dCpu);
    return 0;
}
