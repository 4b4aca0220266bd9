/*
 * Runs the capture side of the library: one camera device per channel, plus a table of desktop
 * records guarded by m_lock. Starts and stops write these records, and a single desktop thread
 * reads them at the start of every cycle; the first desktop start creates that thread. In each
 * cycle the thread rebuilds the grabber if a record asks for a reset and restarts pacing if a
 * record asks for that. It then grabs the desktop once, stamps each still-active channel under the
 * lock, and crops and calls back outside the lock. Cleanup stops and joins the thread before it
 * takes the grabber and resets the records and cameras.
 */
#include "vcstreammgr.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"

namespace {
constexpr const char* kTag = "VideoCap";
constexpr u8 kDeskThreadPrio = 40;

// Valid channels are 0 to VXCAP_CHANNELS-1; the calls below that index the per-channel tables
// reject other values first, through this check or through Camera.
bool BadChannel(int n) { return n < 0 || n >= VXCAP_CHANNELS; }

// One active desktop channel as the thread sees it in a cycle.
struct TDeskJob {
    // nIndex, tSrc, pfn and pCtx are copied under the lock when the cycle starts. dwTimeStamp,
    // qwNow and dwFrameId are filled in at the stamping step, where pfn is cleared for a channel
    // stopped after the copy.
    int nIndex;
    TVXRect tSrc;
    TVidCapCB pfn;
    void* pCtx;
    u32 dwTimeStamp;
    u64 qwNow;
    u32 dwFrameId;
};
}  // namespace

CVCStreamMgr& CVCStreamMgr::Instance() {
    // Built on first use, after the encoder and OSD tables of this library:
    // it is destroyed (its thread stopped) before them.
    static CVCStreamMgr s_mgr;
    return s_mgr;
}

CVCStreamMgr::CVCStreamMgr() { MakeCameras(); }

CVCStreamMgr::~CVCStreamMgr() { Cleanup(); }

// Assigning a new unique_ptr destroys the device that was in the slot, so the second call, made by
// Cleanup, discards the old devices.
void CVCStreamMgr::MakeCameras() {
    for (int i = 0; i < VXCAP_CHANNELS; ++i) {
        m_apCamera[i] = std::make_unique<CDShowDevice>();
        m_apCamera[i]->SetIndex(i);
    }
}

CDShowDevice* CVCStreamMgr::Camera(int nChannel) const {
    return BadChannel(nChannel) ? nullptr : m_apCamera[static_cast<size_t>(nChannel)].get();
}

// The manager's copy is the one the desktop thread snapshots, so a new callback takes effect from
// the next cycle.
int CVCStreamMgr::SetCallback(int nChannel, TVidCapCB pfn, void* pContext) {
    CDShowDevice* dev = Camera(nChannel);
    if (!dev) return VC_ERR_NO_DEVICE;
    dev->SetCallback(pfn, pContext);
    std::lock_guard<std::mutex> g(m_lock);
    m_apfnCb[nChannel] = pfn;
    m_apCbCtx[nChannel] = pContext;
    return 0;
}

int CVCStreamMgr::GetCaptureInfo(int nChannel, TVXCaptureDevInfo* pInfo) {
    const int r = m_cEnum.GetDeviceInfo(nChannel, pInfo);
    if (r != 0) return r;
    CDShowDevice* dev = Camera(nChannel);
    if (!dev) return VC_ERR_NO_DEVICE;
    return dev->GetCapability(pInfo);
}

// The name and path buffers are filled by GetDeviceInfo and are freed when this call returns, so
// info's string pointers are valid only during StartCap.
int CVCStreamMgr::StartCamera(int nChannel, const TVXCameraParam* pParam) {
    std::vector<char> name(1024, 0), path(1024, 0);
    TVXCaptureDevInfo info{};
    info.m_pszName = name.data();
    info.m_pszPath = path.data();
    if (m_cEnum.GetDeviceInfo(nChannel, &info) != 0) return VC_ERR_NO_CAMERA;
    CDShowDevice* dev = Camera(nChannel);
    if (!dev) return VC_ERR_NO_DEVICE;
    return dev->StartCap(info, pParam);
}

int CVCStreamMgr::StopCamera(int nChannel) {
    CDShowDevice* dev = Camera(nChannel);
    if (!dev) return VC_ERR_NO_DEVICE;
    return dev->StopCap();
}

int CVCStreamMgr::SetPreviewWindow(int nChannel, unsigned long hWnd) {
    CDShowDevice* dev = Camera(nChannel);
    if (!dev) return VC_ERR_NO_DEVICE;
    // The window is stored in the channel's record even when SetCameraView fails, and that call's
    // result is what gets returned.
    const int r = dev->SetCameraView(hWnd);
    std::lock_guard<std::mutex> g(m_lock);
    m_atDesk[nChannel].m_hWnd = hWnd;
    return r;
}

int CVCStreamMgr::startDesktop(int nChannel, const TVXDesktopParam* pIn, TVXDesktopParam* pOut) {
    static constexpr const char* kFn = "CVCStreamMgr::startDesktop";
    if (!pIn || !pOut) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> pCap NULL", nChannel, kFn);
        return VC_ERR_NULL;
    }
    if (pIn->m_nMode == SNAP_MODE_D3D) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> capmode %d not supported", nChannel, kFn, pIn->m_nMode);
        return VC_ERR_NOT_SUPPORTED;
    }
    // Only a mode with a grabber is taken: another would run with no frames ever.
    if (BadChannel(nChannel) || pIn->m_nMode != SNAP_MODE_SCREEN || pIn->m_nFrameRate < 1 || pIn->m_nFrameRate > 60) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> param fail: capmode: %d, fps: %d", nChannel, kFn, pIn->m_nMode,
                     pIn->m_nFrameRate);
        return VC_ERR_PARAM;
    }
    int vw = 0, vh = 0;
    if (!VirtualScreenSize(&vw, &vh)) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> no display", nChannel, kFn);
        return VC_ERR_NO_DISPLAY;
    }
    // Without a source rectangle the whole virtual screen is used, cut down to multiples of 4. For
    // example, 1366 x 768 becomes 1364 x 768. A given source rectangle must already have sides
    // that are multiples of 4.
    const TVXRect desk = pIn->m_ptDeskRect ? *pIn->m_ptDeskRect : TVXRect{0, 0, vw, vh};
    TVXRect src = pIn->m_ptSrcRect ? *pIn->m_ptSrcRect : TVXRect{0, 0, vw, vh};
    if (!pIn->m_ptSrcRect) {
        src.w -= src.w % 4;
        src.h -= src.h % 4;
    }
    const bool bGiven = pIn->m_ptSrcRect != nullptr;
    // The source must lie at or after the desktop origin and be no larger than the desktop; the
    // origins must not be negative; the source must be at least 4 x 4.
    if ((bGiven && (src.x < 0 || src.y < 0)) || src.w < 4 || src.h < 4 || desk.x < 0 || desk.y < 0 ||
        desk.w < src.w || desk.h < src.h || src.x < desk.x || src.y < desk.y ||
        (bGiven && (src.w % 4 != 0 || src.h % 4 != 0))) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag,
                     "[%d]<%s> param fail  src: %d-%d-%d*%d, dst: %d-%d-%d*%d, screan: %d*%d", nChannel, kFn, src.x,
                     src.y, src.w, src.h, desk.x, desk.y, desk.w, desk.h, vw, vh);
        return VC_ERR_PARAM;
    }

    std::lock_guard<std::mutex> g(m_lock);
    // The thread is created only once, under the lock, with m_bStop cleared so a thread created
    // after a Cleanup does not end at once.
    if (!m_pThread) {
        m_bStop = false;
        m_pThread.reset(ZepTaskCreate(&CVCStreamMgr::DeskThreadProc, "VideoDeskThread", kDeskThreadPrio, 0,
                                      reinterpret_cast<ZepParam>(this), 1, nullptr));
        if (!m_pThread) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> create DeskThreadProc fail", kFn);
            return VC_ERR_THREAD;
        }
        ZepTaskSetPriority(m_pThread.get(), 50);
    }
    TVCDeskChannel& rec = m_atDesk[nChannel];
    // The published grabber mode starts as 255, so the first start of mode 5 sets m_bReset and the
    // thread builds the grabber. Later starts while a mode 5 grabber exists leave it in place.
    bool bOthers = false;
    for (int j = 0; j < VC_DESK_RECORDS; ++j)
        if (j != nChannel && m_atDesk[j].m_bActive) bOthers = true;
    rec.m_bActive = 1;
    rec.m_bReset = m_nGrabberMode.load() != pIn->m_nMode ? 1 : 0;
    // Alone on the desktop, a channel gets the rate and cursor it asked for,
    // not those of whichever start made the grabber.
    rec.m_bRepace = bOthers ? 0 : 1;
    rec.m_tSrc = src;
    rec.m_nMode = pIn->m_nMode;
    rec.m_nFrameRate = pIn->m_nFrameRate;
    rec.m_bMouse = pIn->m_bMouse;
    // There is one desktop rectangle for all channels, so each start replaces it for every running
    // channel.
    m_tDeskRect = desk;
    *pOut = *pIn;
    // pOut's rectangles point at the manager's own record and shared rectangle, so later starts or
    // Cleanup change what they show.
    pOut->m_ptSrcRect = &rec.m_tSrc;
    pOut->m_ptDeskRect = &m_tDeskRect;
    m_cvStop.notify_all();
    return 0;
}

// The thread copies this pointer once per cycle, so the previous sink can still receive the entry
// of the cycle already running.
void CVCStreamMgr::SetGrabTimes(std::vector<u32>* pSink) {
    std::lock_guard<std::mutex> g(m_lock);
    m_pGrabTimes = pSink;
}

// Clearing the start time and frame id makes a restarted channel stamp from 0 again. The grabber
// is kept, and the thread keeps pacing with no jobs.
int CVCStreamMgr::StopDesktop(int nChannel) {
    if (BadChannel(nChannel)) return VC_ERR_PARAM;
    std::lock_guard<std::mutex> g(m_lock);
    TVCDeskChannel& rec = m_atDesk[nChannel];
    rec.m_bActive = 0;
    rec.m_bReset = 0;
    rec.m_bRepace = 0;
    rec.m_qwStartTime = 0;
    rec.m_dwFrameId = 0;
    return 0;
}

// The thread is moved out under the lock, so no start can reuse it. It is notified after the lock
// is released and then joined before anything it owns is touched.
void CVCStreamMgr::Cleanup() {
    ZepTaskPtr thread;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bStop = true;
        thread = std::move(m_pThread);
    }
    m_cvStop.notify_all();
    if (thread) ZepTaskWaitExit(thread.get(), 0xFFFFFFFFu);
    thread.reset();
    // The thread has ended: what it owned is ours now.
    m_pGrabber.reset();
    m_nGrabberMode = SNAP_MODE_NONE;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& rec : m_atDesk) rec = TVCDeskChannel{};
        m_bStop = false;
    }
    // Each camera stops and gives back its preview player; fresh devices
    // serve the next start-up.
    MakeCameras();
}

// A cycle returning nonzero, such as no grabber or a failed Init or grab, is followed by a 10 ms
// wait that a stop cuts short. When Pace reports a stop, the cycle returns 0 and the m_bStop check
// ends the loop.
void CVCStreamMgr::DeskThreadProc(ZepParam dwParam) {
    auto* self = reinterpret_cast<CVCStreamMgr*>(dwParam);
    NexoPrintLog(NEXO_LOG_WARN, kTag, "VD:%p,in codec thread ", static_cast<void*>(self));
    if (!self) return;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(self->m_lock);
            if (self->m_bStop) break;
        }
        if (self->DeskThreadLoop() != 0) {
            std::unique_lock<std::mutex> lk(self->m_lock);
            self->m_cvStop.wait_for(lk, std::chrono::milliseconds(10), [self] { return self->m_bStop; });
        }
    }
}

// The first call only sets the window start. Suppose 76 frames are counted by a call 3040 ms
// later: the rate is 76 * 1000 / 3040 = 25. The count then restarts at 0 from that call's time.
void CVCStreamMgr::VideoCapStatis() {
    const u64 now = plat::MonotonicMs();
    ++m_dwStatFrames;
    if (m_qwStatStart == 0) {
        m_qwStatStart = now;
        return;
    }
    const u64 elapsed = now - m_qwStatStart;
    if (elapsed < 3000) return;
    const int rate = static_cast<int>(static_cast<u64>(m_dwStatFrames) * 1000 / elapsed);
    m_nMeasuredRate = rate;
    NexoPrintLog(NEXO_LOG_INFO, kTag, "<%s> frame rate:%d , inval: %d, num: %d", "CVCStreamMgr::VideoCapStatis", rate,
                 static_cast<int>(elapsed), static_cast<int>(m_dwStatFrames));
    m_qwStatStart = now;
    m_dwStatFrames = 0;
}

// m_nPaceRate comes from a record whose rate startDesktop held to 1 to 60 (25 before any), so the
// division never meets zero. At 25 fps, grab 3 is due 120 ms after the start.
std::chrono::steady_clock::time_point CVCStreamMgr::DueTime(u64 n) const {
    return m_tPaceStart + std::chrono::nanoseconds(n * 1000000000u / static_cast<u64>(m_nPaceRate));
}

// This rounds down. At 25 fps, 130 ms after the start gives 130e6 * 25 / 1e9 = 3.25, so 3.
u64 CVCStreamMgr::DueCount(std::chrono::steady_clock::time_point t) const {
    if (t <= m_tPaceStart) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - m_tPaceStart).count();
    return static_cast<u64>(ns) * static_cast<u64>(m_nPaceRate) / 1000000000u;
}

// Suppose the rate is 25 fps and grab 3 has just run, so the count becomes 4. If it is 230 ms now,
// grab 5 (200 ms) is already past, so the count jumps to DueCount(230 ms) + 1 = 6 and the wait
// ends at 240 ms. Otherwise the wait ends at 160 ms.
bool CVCStreamMgr::Pace() {
    // Due times on the steady clock from a fixed start, waited for to the
    // nanosecond: a grab that took long is followed by a shorter sleep (or
    // none, when it overran the next due time by less than a period), and a
    // wall-clock step does not move them. A grab later still skips the times
    // it missed instead of grabbing in a burst.
    const auto now = std::chrono::steady_clock::now();
    ++m_qwPaceCount;
    if (DueTime(m_qwPaceCount + 1) < now) m_qwPaceCount = DueCount(now) + 1;
    std::unique_lock<std::mutex> lk(m_lock);
    return !m_cvStop.wait_until(lk, DueTime(m_qwPaceCount), [this] { return m_bStop; });
}

int CVCStreamMgr::DeskThreadLoop() {
    static constexpr const char* kFn = "CVCStreamMgr::DeskThreadLoop";
    TVXRect desk{};
    std::vector<TDeskJob> jobs;
    std::vector<u32>* pGrabTimes = nullptr;
    {
        // The records are read under the lock; the grabber is the thread's own.
        std::lock_guard<std::mutex> g(m_lock);
        int nReset = -1, nRepace = -1;
        // Only the first record asking for a reset and the first asking for repacing are served in
        // a cycle; others wait for later cycles.
        for (int j = 0; j < VC_DESK_RECORDS && (nReset < 0 || nRepace < 0); ++j) {
            if (nReset < 0 && m_atDesk[j].m_bReset) nReset = j;
            if (nRepace < 0 && m_atDesk[j].m_bRepace) nRepace = j;
        }
        if (nReset >= 0) {
            m_pGrabber.reset();
            m_nGrabberMode = SNAP_MODE_NONE;
            m_atDesk[nReset].m_qwStartTime = 0;
            m_atDesk[nReset].m_dwFrameId = 0;
            NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d]<%s> reset cap", nReset, kFn);
        }
        if (!m_pGrabber) {
            // With no grabber and no reset request there is nothing to grab, and 1 makes the
            // thread wait 10 ms.
            if (nReset < 0) return 1;
            TVCDeskChannel& rec = m_atDesk[nReset];
            m_pGrabber = NewSnapScrean(rec.m_nMode, nReset);
            if (!m_pGrabber) {
                // NewSnapScrean gives no grabber for modes other than 5. m_bReset stays set in
                // that case, so the build is retried every cycle.
                if (rec.m_nMode != SNAP_MODE_SCREEN) return 1;
                NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> DeskDevices malloc fail", kFn);
                return VC_ERR_NO_MEMORY;
            }
            rec.m_bReset = 0;
            // A new grabber also restarts pacing at its record's rate. The requested rate stands
            // in as the measured rate until the first 3 s window ends.
            nRepace = nReset;
            m_nMeasuredRate = rec.m_nFrameRate;
        }
        if (nRepace >= 0) {
            TVCDeskChannel& rec = m_atDesk[nRepace];
            rec.m_bRepace = 0;
            m_tPaceStart = std::chrono::steady_clock::now();
            m_qwPaceCount = 0;
            m_nPaceRate = rec.m_nFrameRate;
            m_bMouse = rec.m_bMouse;
        }
        desk = m_tDeskRect;
        pGrabTimes = m_pGrabTimes;
        for (int j = 0; j < VC_DESK_RECORDS; ++j)
            if (m_atDesk[j].m_bActive) jobs.push_back(TDeskJob{j, m_atDesk[j].m_tSrc, m_apfnCb[j], m_apCbCtx[j], 0, 0, 0});
    }

    // Init runs every cycle with the desktop rectangle read in this cycle's snapshot.
    int r = m_pGrabber->Init(&desk);
    if (r != 0) {
        // Retried every 10 ms: said once per failure, not a hundred times a second.
        if (r != m_nLastInitError) {
            int vw = 0, vh = 0;
            VirtualScreenSize(&vw, &vh);
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> Init fail:%d; desk rect:%d-%d-%d*%d, backdesk:%d*%d", kFn, r,
                         desk.x, desk.y, desk.w, desk.h, vw, vh);
        }
        m_nLastInitError = r;
        return r;
    }
    m_nLastInitError = 0;
    // Published for startDesktop, which compares it with the mode of each new start.
    m_nGrabberMode = m_pGrabber->Mode();
    if (!jobs.empty()) {
        VideoCapStatis();
        m_pGrabber->SetMouse(m_bMouse);
        const auto t0 = std::chrono::steady_clock::now();
        // The picture's time is the due time of its grab (the last one not
        // after the grab's start), so the pictures are stamped whole periods
        // apart whatever the wake-up and the grab took: one period, or more
        // where a late grab left a due time out.
        m_qwPaceCount = std::max(m_qwPaceCount, DueCount(t0));
        // At 25 fps, a grab starting at 170 ms gets count 4 (due at 160 ms), so VDMillisecondsAgo
        // is passed 10,000 microseconds. A start before its due time passes 0.
        const auto late = std::chrono::duration_cast<std::chrono::microseconds>(t0 - DueTime(m_qwPaceCount));
        const u64 qwGrabTime = VDMillisecondsAgo(late.count() > 0 ? static_cast<u64>(late.count()) : 0);
        r = m_pGrabber->GetADeskFrame();
        // A failed grab ends the cycle without pacing or stamps, and the thread retries after 10
        // ms.
        if (r != 0) return r;
        if (pGrabTimes)
            pGrabTimes->push_back(static_cast<u32>(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
        ++m_qwGrabs;
        m_pGrabber->PrintfStatus(++m_dwPrintCount);
        {
            // Stamps (VideoSetCapFrame): a channel stopped meanwhile is skipped.
            std::lock_guard<std::mutex> g(m_lock);
            for (TDeskJob& job : jobs) {
                TVCDeskChannel& rec = m_atDesk[job.nIndex];
                if (!rec.m_bActive) {
                    job.pfn = nullptr;
                    continue;
                }
                job.qwNow = qwGrabTime;
                if (rec.m_qwStartTime == 0) {
                    rec.m_qwStartTime = job.qwNow;
                    NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d]<%s> start ts: %lld", job.nIndex, "VideoSetCapFrame",
                                 static_cast<long long>(job.qwNow));
                }
                // The stamp counts 90 per millisecond from the channel's first frame: a frame 40
                // ms later gets 3600. The product is cast to 32 bits.
                job.dwTimeStamp = static_cast<u32>((job.qwNow - rec.m_qwStartTime) * 90);
                job.dwFrameId = rec.m_dwFrameId++;
            }
        }
        // Crops and callbacks run without m_lock, so a callback that calls startDesktop or
        // StopDesktop does not block on this thread.
        for (const TDeskJob& job : jobs) {
            if (!job.pfn) continue;
            TVERawFrame frame{};
            frame.m_dwTimeStamp = job.dwTimeStamp;
            frame.m_qwCaptureTime = job.qwNow;
            frame.m_dwFrameNum = job.dwFrameId;
            frame.m_dwFrameRate = static_cast<u32>(m_nMeasuredRate.load());
            frame.m_nWidth = job.tSrc.w;
            frame.m_nHeight = job.tSrc.h;
            // Under the grabber's contract the frame data stays valid only until the next Capture,
            // which is the next channel's crop.
            r = m_pGrabber->Capture(&job.tSrc, &frame);
            // A failed crop skips that channel's callback; its frame id has already been used.
            if (r != 0) continue;
            NexoPrintLog(NEXO_LOG_FRAME, kTag, "[%d]<%s> ts: %d %llu, id: %d, %d-%d-%d*%d", job.nIndex,
                         "VideoSetCapFrame", static_cast<int>(frame.m_dwTimeStamp),
                         static_cast<unsigned long long>(frame.m_qwCaptureTime), static_cast<int>(frame.m_dwFrameNum),
                         job.tSrc.x, job.tSrc.y, frame.m_nWidth, frame.m_nHeight);
            job.pfn(&frame, job.pCtx);
        }
    }
    // When Pace returns false because of a stop, the cycle returns 0 and DeskThreadProc's m_bStop
    // check ends the thread.
    return Pace() ? r : 0;
}
