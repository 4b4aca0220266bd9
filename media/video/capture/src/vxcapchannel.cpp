/*
 * Runs one capture channel. A camera or desktop source registered with the stream manager delivers
 * raw frames to the static callback, which hands them to OnFrame on the source's thread. OnFrame
 * blends the OSD regions onto each frame, feeds the frame to up to two encoder ports, and copies
 * it when a snapshot is pending. Control calls take the channel lock m_cs. The frame path reads
 * atomics and takes the lock only to finish a stop, to resize the OSD or to copy a snapshot. Stops
 * and snapshots work in two steps: the caller sets a state or a flag, then waits on m_cv until the
 * next frame answers.
 */
#include "vxcapchannel.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "vcstreammgr.h"
#include "vxencode/vxosd.h"
#include "vxencode/vxvideoencode.h"

namespace {
constexpr const char* kTag = "VideoCap";
constexpr int kOsdOffset = 2;  // the BMP info header after the 14-byte file header lands 4-byte aligned

// Only stream indices 0 and 1 have encoder ports. Every codec call given any other index, such as
// 2 or -1, returns 0 without effect.
bool BadStream(int n) { return n != 0 && n != 1; }

// Snapshot names count across all channels; a number is used up only by a
// snapshot that was written. The lock holds the count from the choice of the
// name to the end of the write.
std::mutex g_csSnapCounter;
int g_nSnapCounter = 0;  // guarded by g_csSnapCounter

// Builds encoder parameters from a codec record and the source's capture rate. Only codec 2
// selects H.264, and any other value selects H.265. m_nMD5 always starts at 0.
TVEEncParam EncParam(const VideoCodecInfo& info, int nCapFrameRate) {
    TVEEncParam p{};
    p.m_nFrameRate = info.m_nFrameRate;
    p.m_nCapFrameRate = nCapFrameRate;
    p.m_nBitrate = info.m_nBitrate;
    p.m_nWidth = info.m_nWidth;
    p.m_nHeight = info.m_nHeight;
    p.m_nQp = info.m_nQP;
    p.m_nKeyInterval = info.m_nKeyInterval;
    p.m_nProfile = info.m_nProfile;
    p.m_nLevel = info.m_nLevel;
    p.m_nBFrameFlags = info.m_nFlags;
    p.m_nMediaType = info.m_nCodec == 2 ? VE_MEDIA_H264 : VE_MEDIA_H265;
    p.m_nMD5 = 0;
    return p;
}

// Maps a raw frame type to an OSD background format. NV12 and every unlisted type give -1, and the
// OSD calls receive that value as it is.
int OsdBackground(i32 nFrameType) {
    switch (nFrameType) {
        case VE_FRAME_ARGB32: return OSD_BACK_ARGB32;
        case VE_FRAME_YUY2: return OSD_BACK_YUY2;
        case VE_FRAME_I420: return OSD_BACK_I420;
        case VE_FRAME_RGB24: return OSD_BACK_RGB24;
        default: return -1;
    }
}
}  // namespace

// ---------------------------------------------------------------- sources

int CVXVideoCap::StartCapture(int nChannel, const TVXCameraParam* pParam) {
    static constexpr const char* kFn = "CVXVideoCap::StartCapture";
    std::lock_guard<std::mutex> g(m_cs);
    // Starting a running camera again succeeds without effect, while a running desktop makes the
    // camera start fail with VXCAP_ERR_BUSY. The lock is held across the manager start, so two
    // concurrent starts cannot both pass these checks.
    if (m_bCamRunning) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]<%s> already started", nChannel, kFn);
        return 0;
    }
    if (m_bDeskRunning) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]<%s> already started desktop", nChannel, kFn);
        return VXCAP_ERR_BUSY;
    }
    m_nIndex = nChannel;
    CVCStreamMgr& mgr = CVCStreamMgr::Instance();
    // The callback is registered before the device starts, so the first frame already reaches this
    // channel. This object is the callback's context and is cast back in pVidCapCallBack.
    mgr.SetCallback(nChannel, &CVXVideoCap::pVidCapCallBack, this);
    const int r = mgr.StartCamera(nChannel, pParam);
    // On failure, neither the running flag nor the state changes, so the source can be started
    // again.
    if (r != 0) return r;
    m_bCamRunning = 1;
    // The capture rate is kept for EncParam, which uses it at every later StartCodec and
    // SetCodecParameters. STARTED lets the frame path move to RUNNING on its first frame.
    m_nCapFrameRate = pParam->m_nFrameRate;
    m_nState = VXCAP_STARTED;
    return 0;
}

int CVXVideoCap::StartDesktop(int nChannel, const TVXDesktopParam* pIn, TVXDesktopParam* pOut) {
    std::lock_guard<std::mutex> g(m_cs);
    // Only a running camera is refused here. A running desktop is not checked, and the call goes
    // to the manager again.
    if (m_bCamRunning) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]<%s> already started videocap", nChannel, "CVXVideoCap::StartDesktop");
        return VXCAP_ERR_BUSY;
    }
    m_nIndex = nChannel;
    CVCStreamMgr& mgr = CVCStreamMgr::Instance();
    mgr.SetCallback(nChannel, &CVXVideoCap::pVidCapCallBack, this);
    const int r = mgr.startDesktop(nChannel, pIn, pOut);
    if (r != 0) return r;
    m_bDeskRunning = 1;
    // The frame rate from pIn, not from pOut, becomes the capture rate passed to the encoders.
    m_nCapFrameRate = pIn->m_nFrameRate;
    m_nState = VXCAP_STARTED;
    return 0;
}

int CVXVideoCap::WaitStopped() {
    // The frame path answers a stop request by setting "stopped" on its next
    // frame; a source that delivers nothing is given one second.
    std::unique_lock<std::mutex> lk(m_cs);
    // A stop is requested only from STARTED or RUNNING. When the first exchange fails, it loads
    // the actual state into expected, and the second exchange is tried only if that state was
    // RUNNING. For example, from RUNNING the first exchange fails, expected becomes 1 and the
    // second succeeds. From STOP_ASKED or STOPPED there is no wait.
    const bool bRunning = m_bCamRunning || m_bDeskRunning;
    int expected = VXCAP_STARTED;
    if (bRunning && (m_nState.compare_exchange_strong(expected, VXCAP_STOP_ASKED) ||
                     (expected == VXCAP_RUNNING && m_nState.compare_exchange_strong(expected, VXCAP_STOP_ASKED)))) {
        // wait_for releases m_cs while waiting, so OnFrame can take it to set STOPPED and notify.
        // The result is ignored, so after the timeout the stop goes on anyway.
        m_cv.wait_for(lk, std::chrono::seconds(1), [this] { return m_nState.load() == VXCAP_STOPPED; });
    }
    return 0;
}

int CVXVideoCap::StopCapture() { return StopSource(true); }

int CVXVideoCap::StopDesktop() { return StopSource(false); }

int CVXVideoCap::StopSource(bool bCamera) {
    // WaitStopped runs before the lock is taken here, so within its one-second limit the frame
    // path stops forwarding frames before the source is stopped.
    WaitStopped();
    std::unique_lock<std::mutex> lk(m_cs);
    int& bRunning = bCamera ? m_bCamRunning : m_bDeskRunning;
    if (!bRunning) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]<%s> already stopped", m_nIndex.load(),
                     bCamera ? "CVXVideoCap::StopCapture" : "CVXVideoCap::StopDesktop");
        return 0;
    }
    CVCStreamMgr& mgr = CVCStreamMgr::Instance();
    int r;
    if (bCamera) {
        // The camera's stop waits for its capture thread, whose frame path
        // may be waiting for this lock: it runs without it. The device
        // serialises its own start and stop.
        const int nIndex = m_nIndex;
        lk.unlock();
        r = mgr.StopCamera(nIndex);
        lk.lock();
    } else {
        r = mgr.StopDesktop(m_nIndex);
    }
    // A failed stop keeps the source marked running, so that it can be repeated.
    if (r != 0) return r;
    // Only a successful stop clears the flag and sets STOPPED, after which every later frame
    // returns at once.
    bRunning = 0;
    m_nState = VXCAP_STOPPED;
    return 0;
}

// Passes straight through to the manager under the channel lock. nChannel is used as given, not
// m_nIndex.
int CVXVideoCap::SetCameraView(int nChannel, unsigned long hWnd) {
    std::lock_guard<std::mutex> g(m_cs);
    return CVCStreamMgr::Instance().SetPreviewWindow(nChannel, hWnd);
}

// Blocks until whoever holds m_cs releases it, then returns at once without changing anything.
void CVXVideoCap::TouchLock() { std::lock_guard<std::mutex> g(m_cs); }

void CVXVideoCap::ResetPorts() {
    std::lock_guard<std::mutex> g(m_cs);
    m_anEncPort[0] = -1;
    m_anEncPort[1] = -1;
    m_abStarted[0] = m_abStarted[1] = 0;
    // Regions and the background are destroyed only when an OSD port exists. Table entries still
    // at -1 are skipped.
    if (m_nOsdPort >= 0) {
        const u32 port = static_cast<u32>(m_nOsdPort.load());
        for (const i32 r : m_anRegion)
            if (r >= 0) VX_OSD_DestroyRegion(port, r);
        VX_OSD_DestroyBackgroundSize(port);
    }
    m_nOsdPort = -1;
    for (i32& r : m_anRegion) r = -1;
    for (TRegionImage& r : m_atRegionImage) r = TRegionImage{};
    m_pOsdBuf.reset();
    m_pSnapBuf.reset();
    m_dwSnapBufSize = 0;
    // Clearing the source flags, setting STOPPED and then notify_all releases any waiter. The stop
    // wait sees STOPPED, and a snapshot wait sees its request cleared.
    m_bCamRunning = 0;
    m_bDeskRunning = 0;
    m_nState = VXCAP_STOPPED;
    m_bSnapRequest = 0;
    m_cv.notify_all();
}

// ---------------------------------------------------------------- frame path

void CVXVideoCap::pVidCapCallBack(TVERawFrame* pFrame, void* pChannel) {
    // A null frame or context is logged at debug level and dropped before any state is touched.
    if (!pFrame || !pChannel) {
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "<%s> frame %p channel %p", "pVidCapCallBack", static_cast<void*>(pFrame),
                     pChannel);
        return;
    }
    static_cast<CVXVideoCap*>(pChannel)->OnFrame(pFrame);
}

void CVXVideoCap::OnFrame(TVERawFrame* pFrame) {
    const u64 t0 = VDMilliseconds();
    // The state is read once. STOP_ASKED is answered with STOPPED under the lock, followed by a
    // notify, so WaitStopped, which holds or waits on m_cs, cannot miss it. Frames arriving in
    // STOPPED are simply dropped.
    int st = m_nState.load();
    if (st == VXCAP_STOP_ASKED || st == VXCAP_STOPPED) {
        if (st == VXCAP_STOP_ASKED) {
            std::lock_guard<std::mutex> g(m_cs);
            m_nState = VXCAP_STOPPED;
            m_cv.notify_all();
        }
        return;
    }
    // A stop that asks meanwhile wins: the frame still passes, the next one stops.
    if (st == VXCAP_STARTED) m_nState.compare_exchange_strong(st, VXCAP_RUNNING);

    // OsdCreateRegion later sizes the OSD background from the last frame's type and size.
    // m_bFrameSeen blocks region creation until a first frame has arrived.
    m_nLastType = pFrame->m_nFrameType;
    m_nLastWidth = pFrame->m_nWidth;
    m_nLastHeight = pFrame->m_nHeight;
    m_bFrameSeen = 1;

    // A change of size or type since the OSD was set, for example from 1280*720 to 1920*1080,
    // resizes the background and reopens the regions before this frame is blended.
    if (m_nOsdPort.load() >= 0) {
        if (pFrame->m_nWidth != m_nOsdWidth.load() || pFrame->m_nHeight != m_nOsdHeight.load() ||
            pFrame->m_nFrameType != m_nOsdType.load())
            FollowSourceSize(*pFrame);
        const int r = VX_OSD_Process(static_cast<u32>(m_nOsdPort.load()), pFrame);
        // exchange returns the previous result, so a line is logged only when the result changes.
        // For example, results 0, 0, 5, 5, 0 log twice, and the return to 0 logs as a warning.
        if (m_nOsdProcessResult.exchange(r) != r)
            NexoPrintLog(r ? NEXO_LOG_ERROR : NEXO_LOG_WARN, kTag, "[%d]<%s> osd process: %d", m_nIndex.load(),
                         "pVidCapCallBack", r);
    }
    // Counts every frame that got past the state check, even when no encoder port is open.
    ++m_qwDelivered;
    // Both streams receive the same frame, already blended, so the OSD appears in each encoded
    // stream.
    for (const auto& port : m_anEncPort) {
        const i32 p = port.load();
        if (p < 0) continue;
        const int r = VXVE_InputVideoData(static_cast<u32>(p), pFrame);
        if (r == 0) {
            ++m_qwEncoded;
            continue;
        }
        // A frame an encoder refused is lost to that stream: counted, and
        // logged when the cause changes and every hundredth time.
        const u64 n = ++m_qwDropped;
        // With an unchanged refusal code, drops 1, 101, 201 and so on are logged, since n % 100 ==
        // 1. A new code is logged at once.
        if (m_nLastRefusal.exchange(r) != r || n % 100 == 1)
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> encoder port %d refused a frame: %d (%llu dropped of %llu)",
                         m_nIndex.load(), "pVidCapCallBack", p, r, static_cast<unsigned long long>(n),
                         static_cast<unsigned long long>(m_qwDelivered.load()));
    }

    if (m_bSnapRequest.load()) {
        std::lock_guard<std::mutex> g(m_cs);
        // Planar 4:2:0 frames are sized from their dimensions, for example 1920*1080*3/2 = 3110400
        // bytes. Other types use the frame's own length.
        const bool bPlanar = pFrame->m_nFrameType == VE_FRAME_I420 || pFrame->m_nFrameType == VE_FRAME_NV12;
        const u32 need = bPlanar ? static_cast<u32>(pFrame->m_nWidth) * static_cast<u32>(pFrame->m_nHeight) * 3 / 2
                                 : pFrame->m_dwLength;
        // The buffer only grows, and a smaller frame reuses it. A null buffer left by a failed
        // allocation is tried again on the next request.
        if (!m_pSnapBuf || m_dwSnapBufSize < need) {
            m_dwSnapBufSize = need;
            m_pSnapBuf.reset(new (std::nothrow) u8[need]);
            if (!m_pSnapBuf) {
                // TakePicture reads this value and reports the failed allocation.
                m_nSnapStatus = 6;
                NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> malloc:%d fail", m_nIndex.load(), "pVidCapCallBack",
                             static_cast<int>(need));
            }
        }
        if (m_pSnapBuf) {
            m_tSnapFrame = *pFrame;
            m_tSnapFrame.m_pData = m_pSnapBuf.get();
            m_tSnapFrame.m_dwLength = need;
            std::memcpy(m_pSnapBuf.get(), pFrame->m_pData, need);
        }
        // The request is cleared even after a failed allocation, so TakePicture wakes up and finds
        // the status set instead of timing out.
        m_bSnapRequest = 0;
        m_cv.notify_all();
    }
    // Frame-level log of the time this frame spent in the path, in milliseconds.
    NexoPrintLog(NEXO_LOG_FRAME, kTag, "[%d]<%s> %llu ms", m_nIndex.load(), "pVidCapCallBack",
                 static_cast<unsigned long long>(VDMilliseconds() - t0));
}

void CVXVideoCap::FollowSourceSize(const TVERawFrame& f) {
    std::lock_guard<std::mutex> g(m_cs);
    // The port is read again under the lock, because ResetPorts may have cleared it after
    // OnFrame's unlocked check.
    const i32 nPort = m_nOsdPort;
    if (nPort < 0) return;
    // Set before the calls, so that a source the OSD cannot follow is
    // reported once per change rather than on every frame.
    m_nOsdWidth = f.m_nWidth;
    m_nOsdHeight = f.m_nHeight;
    m_nOsdType = f.m_nFrameType;
    const int r = VX_OSD_UpdateBackgroundSize(static_cast<u32>(nPort), f.m_nWidth, f.m_nHeight,
                                              OsdBackground(f.m_nFrameType));
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> osd background %d*%d type %d: %d", m_nIndex.load(),
                     "FollowSourceSize", f.m_nWidth, f.m_nHeight, f.m_nFrameType, r);
        return;
    }
    // The regions were opened for the old background: each is opened again
    // with its own picture at its own place.
    for (int i = 0; i < VXCAP_OSD_REGIONS; ++i) {
        TRegionImage& img = m_atRegionImage[i];
        // Regions without a kept picture, such as destroyed ones, are skipped. The stored image
        // begins with the two alignment bytes, so both the pointer and the length skip them.
        if (m_anRegion[i] < 0 || img.image.empty()) continue;
        // The OSD calls take y before x, as in OsdCreateRegion.
        const int u = VX_OSD_UpdateRegion(static_cast<u32>(nPort), i, img.image.data() + kOsdOffset,
                                          static_cast<int>(img.image.size() - kOsdOffset), img.y, img.x);
        if (u != 0)
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> region %d on %d*%d: %d", m_nIndex.load(), "FollowSourceSize",
                         i, f.m_nWidth, f.m_nHeight, u);
    }
    NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]<%s> osd follows the source: %d*%d type %d", m_nIndex.load(),
                 "FollowSourceSize", f.m_nWidth, f.m_nHeight, f.m_nFrameType);
}

// ---------------------------------------------------------------- encoding

void CVXVideoCap::ApplyCallbacks(i32 nPort) {
    // A port of -1 is skipped, and callbacks not yet set stay unregistered. SetEncodeCallback and
    // RegisterObserver cover ports that already exist when they are called.
    if (nPort < 0) return;
    if (m_pfnEncode) VXVE_SetEncodeCallback(static_cast<u32>(nPort), m_pfnEncode, m_pEncodeCtx);
    if (m_pfnObserver) VXVE_SetEncodeObserver(static_cast<u32>(nPort), m_pfnObserver);
}

int CVXVideoCap::InitCodec(const VideoCodecInfo* pInfo) {
    const int s = pInfo->m_nStream;
    if (BadStream(s)) return 0;
    {
        std::lock_guard<std::mutex> g(m_cs);
        // The record is stored even when the port already exists, so GetCodecInfo returns the
        // record from the latest InitCodec.
        m_atCodec[s] = *pInfo;
        if (m_anEncPort[s] >= 0) return 0;
    }
    // The port is made outside the lock: its thread start may take a while.
    u32 port = 0;
    const int r = VXVE_Create(&port);
    if (r != 0) return r;
    std::lock_guard<std::mutex> g(m_cs);
    if (m_anEncPort[s] >= 0) {
        VXVE_Close(port);  // another call made one meanwhile
        return 0;
    }
    m_anEncPort[s] = static_cast<i32>(port);
    // Runs under the lock, so a concurrent SetEncodeCallback cannot fall between creating the port
    // and registering on it.
    ApplyCallbacks(static_cast<i32>(port));
    return 0;
}

int CVXVideoCap::StartCodec(VideoCodecInfo* pInfo) {
    const int s = pInfo->m_nStream;
    if (BadStream(s)) return 0;
    std::lock_guard<std::mutex> g(m_cs);
    // A second start of the same stream succeeds without effect.
    if (m_abStarted[s]) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "codec already started\n");
        return 0;
    }
    // Any codec other than 2 is rewritten to 3 in the caller's record, so the stored record names
    // what EncParam selects.
    if (pInfo->m_nCodec != 2) pInfo->m_nCodec = 3;
    TVEEncParam p = EncParam(*pInfo, m_nCapFrameRate);
    const i32 port = m_anEncPort[s];
    // The flag is applied before each start. EnableHwAcceleration refuses to change it while the
    // stream runs, so a new flag takes effect at the next start.
    VXVE_EnableHwAcceleration(static_cast<u32>(port), m_anHwFlag[s]);
    const int r = VXVE_StartEncode(static_cast<u32>(port), &p);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "Start Encode failed\n");
        return r;
    }
    // The record is stored only after the encoder has accepted it.
    m_atCodec[s] = *pInfo;
    m_abStarted[s] = 1;
    return 0;
}

int CVXVideoCap::StopCodec(const VideoCodecInfo* pInfo) {
    const int s = pInfo->m_nStream;
    if (BadStream(s)) return 0;
    std::lock_guard<std::mutex> g(m_cs);
    // Stopping a stream that was not started returns 0. A failed stop leaves it marked as started.
    if (!m_abStarted[s]) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "codec not started\n");
        return 0;
    }
    const int r = VXVE_StopEncode(static_cast<u32>(m_anEncPort[s].load()));
    if (r != 0) return r;
    m_abStarted[s] = 0;
    return 0;
}

int CVXVideoCap::ForceKeyFrame(const VideoCodecInfo* pInfo) {
    const int s = pInfo->m_nStream;
    if (BadStream(s)) return 0;
    std::lock_guard<std::mutex> g(m_cs);
    // Unlike StopCodec, this returns VXCAP_ERR_BUSY for a stream that was not started.
    if (!m_abStarted[s]) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "codec not started\n");
        return VXCAP_ERR_BUSY;
    }
    return VXVE_ForceKeyFrame(static_cast<u32>(m_anEncPort[s].load()));
}

// Every port is tried, whatever an earlier one answered: the first refusal
// is the answer, so 0 means that all of them took it.
template <class F>
int CVXVideoCap::ForEachPort(F fn) {
    int first = 0;
    for (const auto& port : m_anEncPort) {
        const i32 p = port.load();
        if (p < 0) continue;
        // With both ports open and answers 4 and then 7, the result is 4.
        if (const int r = fn(static_cast<u32>(p)); r != 0 && first == 0) first = r;
    }
    return first;
}

int CVXVideoCap::SetEncodeCallback(TVXEncodeCB pfn, void* pContext) {
    std::lock_guard<std::mutex> g(m_cs);
    // Kept for ports made later, and registered on every port there is: a
    // second stream never runs without the callback.
    m_pfnEncode = pfn;
    m_pEncodeCtx = pContext;
    return ForEachPort([&](u32 p) { return VXVE_SetEncodeCallback(p, pfn, pContext); });
}

int CVXVideoCap::RegisterObserver(TVXEncodeObserver pfn) {
    std::lock_guard<std::mutex> g(m_cs);
    // Stored so that InitCodec registers it on ports made later, like the encode callback.
    m_pfnObserver = pfn;
    return ForEachPort([&](u32 p) { return VXVE_SetEncodeObserver(p, pfn); });
}

int CVXVideoCap::SetCodecParameters(VideoCodecInfo* pInfo) {
    const int s = pInfo->m_nStream;
    if (BadStream(s)) return 0;
    std::lock_guard<std::mutex> g(m_cs);
    if (!m_abStarted[s]) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "codec not started\n");
        return VXCAP_ERR_BUSY;
    }
    if (pInfo->m_nCodec != 2) pInfo->m_nCodec = 3;
    TVEEncParam p = EncParam(*pInfo, m_nCapFrameRate);
    const u32 port = static_cast<u32>(m_anEncPort[s].load());
    // At the same size, parameters change in place on the running encoder. A new size, for example
    // 1280*720 to 1920*1080, stops and restarts the port.
    if (pInfo->m_nWidth == m_atCodec[s].m_nWidth && pInfo->m_nHeight == m_atCodec[s].m_nHeight) {
        const int r = VXVE_SetEncParam(port, p);
        if (r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag,
                         s == 0 ? "Set EncodeParam first stream failed\n" : "Set Encode Param sec stream failed\n");
            return r;
        }
    } else {
        // The stop's result is ignored, and the restart decides the outcome. After a failure, the
        // old record stays stored and the stream still counts as started.
        VXVE_StopEncode(port);
        const int r = VXVE_StartEncode(port, &p);
        if (r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag,
                         s == 0 ? "ReStart Encode first stream failed\n" : "ReStart Encode  sec stream failed\n");
            return r;
        }
    }
    m_atCodec[s] = *pInfo;
    return 0;
}

int CVXVideoCap::EnableMD5(int bEnable, const VideoCodecInfo* pInfo) {
    const int s = pInfo->m_nStream;
    if (BadStream(s)) return 0;
    // The flag goes to the stream's port as given, whether the stream is started or not.
    return VXVE_EnableMD5(static_cast<u32>(m_anEncPort[s].load()), bEnable);
}

int CVXVideoCap::EnableHwAcceleration(int nStream, int nFlag) {
    if (BadStream(nStream)) return 0;
    std::lock_guard<std::mutex> g(m_cs);
    if (m_abStarted[nStream]) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "codec already started\n");
        return VXCAP_ERR_BUSY;
    }
    // Only stored here. StartCodec applies it.
    m_anHwFlag[nStream] = nFlag;
    return 0;
}

int CVXVideoCap::GetCodecInfo(VideoCodecInfo* pInfo) {
    const int s = pInfo->m_nStream;
    if (BadStream(s)) return 0;
    NexoPrintLog(NEXO_LOG_WARN, kTag, s == 0 ? "%s enter first stream\n" : "%s enter second stream\n",
                 "CVXVideoCap::GetCodecInfo");
    std::lock_guard<std::mutex> g(m_cs);
    *pInfo = m_atCodec[s];
    return 0;
}

// ---------------------------------------------------------------- OSD

int CVXVideoCap::ReadImage(int bFromFile, const char* szPath, const void* pData, int nLength, bool bUpdate,
                           u32* pdwLen) {
    // Images are written kOsdOffset bytes into m_pOsdBuf. OsdCreateRegion allocates the buffer
    // before this call, and OsdUpdateRegion checks that it exists.
    u8* dst = m_pOsdBuf.get() + kOsdOffset;
    if (bFromFile == 1) {
        FILE* f = szPath ? std::fopen(szPath, "rb") : nullptr;
        if (!f) {
            NexoPrintLog(NEXO_LOG_WARN, kTag, "open bmp file %s failed\n", szPath ? szPath : "(null)");
            // Updates get a distinct code for each failure: open, too large, read. Creates get
            // VXCAP_OSD_FAIL for all of them.
            return bUpdate ? VXCAP_ERR_OPEN : VXCAP_OSD_FAIL;
        }
        std::unique_ptr<FILE, int (*)(FILE*)> closer(f, &std::fclose);
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        // A file of up to VXCAP_OSD_IMAGE_MAX bytes fits after the offset. A failed ftell returns
        // -1 and is refused here.
        if (size < 0 || size > static_cast<long>(VXCAP_OSD_IMAGE_MAX)) {
            NexoPrintLog(NEXO_LOG_WARN, kTag, "file size %d too large", static_cast<int>(size));
            return bUpdate ? VXCAP_ERR_TOO_LARGE : VXCAP_OSD_FAIL;
        }
        if (std::fread(dst, 1, static_cast<std::size_t>(size), f) != static_cast<std::size_t>(size)) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "read file failed\n");
            return bUpdate ? VXCAP_ERR_READ : VXCAP_OSD_FAIL;
        }
        *pdwLen = static_cast<u32>(size);
        return 0;
    }
    // For updates, a bFromFile other than 0 or 1 is refused. For creates, every value other than 1
    // takes the memory path.
    if (bUpdate && bFromFile != 0) return VXCAP_OSD_FAIL;
    // An image longer than the buffer would write past it.
    if (!pData || nLength < 0 || static_cast<u32>(nLength) > VXCAP_OSD_IMAGE_MAX) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "osd image %p of %d bytes refused", pData, nLength);
        return VXCAP_OSD_FAIL;
    }
    std::memcpy(dst, pData, static_cast<std::size_t>(nLength));
    *pdwLen = static_cast<u32>(nLength);
    return 0;
}

int CVXVideoCap::OsdCreateRegion(int bFromFile, const char* szPath, const void* pData, int nLength, int x, int y) {
    // The background needs a frame's size and type, so no region can be made before the first
    // frame.
    if (!m_bFrameSeen) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> no capture\n", m_nIndex.load(), "CVXVideoCap::OsdCreateRegion");
        return VXCAP_OSD_NO_CAPTURE;
    }
    std::lock_guard<std::mutex> g(m_cs);
    const int nBack = OsdBackground(m_nLastType);
    if (!m_pOsdBuf) {
        // Allocated once and kept until ResetPorts.
        m_pOsdBuf.reset(new (std::nothrow) u8[kOsdOffset + VXCAP_OSD_IMAGE_MAX]);
        if (!m_pOsdBuf) {
            NexoPrintLog(NEXO_LOG_WARN, kTag, "malloc osdbmp buffer failed\n");
            return VXCAP_OSD_FAIL;
        }
    }
    u32 len = 0;
    const int r = ReadImage(bFromFile, szPath, pData, nLength, false, &len);
    if (r != 0) return r;
    // The OSD port is made once, for the first region, sized to the last frame. The recorded size
    // lets OnFrame notice a later change.
    if (m_nOsdPort < 0) {
        u32 port = 0;
        const i32 w = m_nLastWidth, h = m_nLastHeight, type = m_nLastType;
        if (VX_OSD_SetBackgroundSize(&port, w, h, nBack) == 0) {
            m_nOsdWidth = w;
            m_nOsdHeight = h;
            m_nOsdType = type;
            m_nOsdPort = static_cast<i32>(port);
        }
    }
    const i32 nPort = m_nOsdPort;
    const int idx = VX_OSD_CreateRegion(static_cast<u32>(nPort), m_pOsdBuf.get() + kOsdOffset, static_cast<int>(len),
                                        y, x);
    // Only indices inside the table are recorded. The result is returned as given, so a negative
    // code from VX_OSD_CreateRegion reaches the caller.
    if (idx >= 0 && idx < VXCAP_OSD_REGIONS) {
        // Marks the region as in use, so ResetPorts destroys it.
        m_anRegion[idx] = idx;
        KeepRegionImage(idx, len, x, y);
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "createport :%d", nPort);
    return idx;
}

int CVXVideoCap::OsdUpdateRegion(int nIndex, int bFromFile, const char* szPath, const void* pData, int nLength, int x,
                                 int y) {
    std::lock_guard<std::mutex> g(m_cs);
    // Nothing created yet: no buffer to read into and no port to update.
    if (!m_pOsdBuf || m_nOsdPort < 0) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]<%s> no region created", m_nIndex.load(), "CVXVideoCap::OsdUpdateRegion");
        return VXCAP_ERR_BUSY;
    }
    u32 len = 0;
    const int r = ReadImage(bFromFile, szPath, pData, nLength, true, &len);
    if (r != 0) return r;
    const int u = VX_OSD_UpdateRegion(static_cast<u32>(m_nOsdPort.load()), nIndex, m_pOsdBuf.get() + kOsdOffset,
                                      static_cast<int>(len), y, x);
    // The kept picture is replaced only after the OSD accepts the new one, so a later resize
    // reopens the picture actually shown.
    if (u == 0 && nIndex >= 0 && nIndex < VXCAP_OSD_REGIONS) KeepRegionImage(nIndex, len, x, y);
    return u;
}

void CVXVideoCap::KeepRegionImage(int nIndex, u32 dwLen, int x, int y) {
    TRegionImage& img = m_atRegionImage[nIndex];
    // The copy starts at the start of the buffer and so includes the offset bytes. For example, a
    // 1000-byte image keeps 1002 bytes.
    img.image.assign(m_pOsdBuf.get(), m_pOsdBuf.get() + kOsdOffset + dwLen);
    img.x = x;
    img.y = y;
}

int CVXVideoCap::OsdDestroyRegion(int nIndex) {
    std::lock_guard<std::mutex> g(m_cs);
    const int r = VX_OSD_DestroyRegion(static_cast<u32>(m_nOsdPort.load()), nIndex);
    // The table keeps the index; its picture is not opened again.
    if (r == 0 && nIndex >= 0 && nIndex < VXCAP_OSD_REGIONS) m_atRegionImage[nIndex] = TRegionImage{};
    return r;
}

// ---------------------------------------------------------------- snapshot

const char* CVXVideoCap::TakePicture(const char* szDir, int nWidth, int nHeight, int nKind) {
    static constexpr const char* kFn = "TakePicture";
    if (!szDir) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "take picture path NULL\n");
        return nullptr;
    }
    // 239 characters leave room in the 256-byte path for '/', the counter and the extension.
    if (std::strlen(szDir) >= 240) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "take picture path too long >=240\n");
        return nullptr;
    }
    std::unique_lock<std::mutex> lk(m_cs);
    // A snapshot needs either a running source or a started encoder stream; any one of these is
    // enough.
    if (!m_bCamRunning && !m_bDeskRunning && !m_abStarted[0] && !m_abStarted[1]) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]<%s>capture not started, bcap: %d,enc:%d,%d, bdesk: %d",
                     m_nIndex.load(), kFn, m_bCamRunning, m_abStarted[0], m_abStarted[1], m_bDeskRunning);
        return nullptr;
    }
    // Set under the lock, and OnFrame clears it under the same lock after copying, so the wait
    // below cannot miss the change.
    m_bSnapRequest = 1;
    // The frame path makes the copy under this lock; about ten seconds for it.
    if (m_cv.wait_for(lk, std::chrono::seconds(10), [this] { return m_bSnapRequest.load() == 0; }))
        NexoPrintLog(NEXO_LOG_WARN, kTag, "get snap buffer ok\n");
    if (m_bSnapRequest) return nullptr;  // stays asked: the next frame still fills the buffer
    // The status is reset, so the next snapshot tries again.
    if (m_nSnapStatus == 6) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "snap fail, malloc fail");
        m_nSnapStatus = 0;
        return nullptr;
    }
    // Each call has its own path: the result stays valid until this thread's next call.
    thread_local char s_szPath[256];
    // Kinds 0 and 6 get a .bmp name, and every other kind gets .jpg.
    const bool bBmp = nKind == 0 || nKind == 6;
    std::lock_guard<std::mutex> gc(g_csSnapCounter);
    std::snprintf(s_szPath, sizeof s_szPath, "%s/%d.%s", szDir, g_nSnapCounter, bBmp ? "bmp" : "jpg");
    // m_cs is still held while m_tSnapFrame, whose data is m_pSnapBuf, is encoded, so another
    // snapshot copy cannot overwrite the buffer meanwhile.
    const int r = VXVE_EncodeJpeg(&m_tSnapFrame, nWidth, nHeight, nKind, s_szPath);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "snap failed %d\n\n", r);
        return nullptr;
    }
    ++g_nSnapCounter;
    NexoPrintLog(NEXO_LOG_WARN, kTag, "snap ok %d*%d to %d*%d \n", m_tSnapFrame.m_nWidth, m_tSnapFrame.m_nHeight,
                 nWidth, nHeight);
    return s_szPath;
}
