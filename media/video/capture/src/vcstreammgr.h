#pragma once
// The stream manager: between the six channels and the capture sources. One
// desktop thread grabs the desktop once per cycle and hands each active
// desktop channel its crop, stamped, through the channel's callback.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "basedevice.h"
#include "dshowdevice.h"
#include "enumdevice.h"
#include "snapscreen.h"
#include "zep/zepos.h"

// Codes of the stream manager.
enum : int {
    VC_ERR_PARAM = 1,
    VC_ERR_NO_MEMORY = 6,
    VC_ERR_NOT_SUPPORTED = 34,
    VC_ERR_NULL = 36,
    VC_ERR_THREAD = 1028,
    VC_ERR_NO_CAMERA = 7001,
    VC_ERR_NO_DISPLAY = 7008,
    VC_ERR_NO_DEVICE = 7010,
};

constexpr int VC_DESK_RECORDS = 100;

// Desktop state of one channel. In-process record; field order as designed.
struct TVCDeskChannel {
    i32 m_bActive = 0;
    i32 m_nMode = 0;
    i32 m_nReserved0 = 0;
    TVXRect m_tSrc{};
    i32 m_nReserved1 = 0;
    i32 m_nFrameRate = 0;
    i32 m_bReset = 0;       // the thread (re)builds the grabber for this record
    i32 m_bMouse = 0;
    i32 m_bRepace = 0;      // the thread restarts pacing with this record's rate
    u64 m_qwStartTime = 0;  // VDMilliseconds of the first frame; 0 not yet
    u32 m_dwFrameId = 0;
    unsigned long m_hWnd = 0;  // preview window
    i32 m_nPlayPort = -1;      // preview player port
    i32 m_bPlayOpen = 0;
};

class CVCStreamMgr {
public:
    CVCStreamMgr();
    virtual ~CVCStreamMgr();
    CVCStreamMgr(const CVCStreamMgr&) = delete;
    CVCStreamMgr& operator=(const CVCStreamMgr&) = delete;

    // The library's one manager.
    static CVCStreamMgr& Instance();

    int SetCallback(int nChannel, TVidCapCB pfn, void* pContext);
    // Scans for cameras again: their number, -1 when there is none.
    int GetDevicesNum() { return m_cEnum.GetDevicesNum(); }
    int GetCaptureInfo(int nChannel, TVXCaptureDevInfo* pInfo);
    int StartCamera(int nChannel, const TVXCameraParam* pParam);
    int StopCamera(int nChannel);
    int SetPreviewWindow(int nChannel, unsigned long hWnd);
    int startDesktop(int nChannel, const TVXDesktopParam* pIn, TVXDesktopParam* pOut);
    int StopDesktop(int nChannel);
    // Stops the desktop thread, deletes the grabber and clears every record;
    // the cameras are stopped and their preview players deleted.
    void Cleanup();
    // The camera device of a channel (tests and benchmarks), NULL for none.
    CDShowDevice* Camera(int nChannel) const;

    // Frames per second measured over the last 3 s window.
    int MeasuredFrameRate() const { return m_nMeasuredRate.load(); }
    // Cycles with a grab so far (for the figures of benchmarks and tests).
    u64 GrabCount() const { return m_qwGrabs.load(); }
    // Benchmarks: the thread appends each grab's duration in microseconds to
    // the sink, which is the thread's until Cleanup. NULL stops it.
    void SetGrabTimes(std::vector<u32>* pSink);

private:
    void MakeCameras();
    static void DeskThreadProc(ZepParam dwParam);
    // One cycle; 0 or the code that ended it.
    int DeskThreadLoop();
    void VideoCapStatis();
    // Sleeps to the next grab's due time; false when the thread is to stop.
    bool Pace();
    // When grab n is due (n grab periods after the pacing's start).
    std::chrono::steady_clock::time_point DueTime(u64 n) const;
    // The last grab due at t or before.
    u64 DueCount(std::chrono::steady_clock::time_point t) const;

    CEnumDevice m_cEnum;
    // One camera device per channel; replaced only by Cleanup, which runs
    // while no other call does.
    std::array<std::unique_ptr<CDShowDevice>, VXCAP_CHANNELS> m_apCamera;

    mutable std::mutex m_lock;  // guards the fields down to m_bStop
    std::array<TVCDeskChannel, VC_DESK_RECORDS> m_atDesk{};
    std::array<TVidCapCB, VC_DESK_RECORDS> m_apfnCb{};
    std::array<void*, VC_DESK_RECORDS> m_apCbCtx{};
    TVXRect m_tDeskRect{};  // shared by every desktop channel
    ZepTaskPtr m_pThread;
    bool m_bStop = false;
    std::vector<u32>* m_pGrabTimes = nullptr;
    std::condition_variable m_cvStop;  // wakes the pacing sleep at a stop

    // Owned by the desktop thread (and by Cleanup once the thread has ended).
    std::unique_ptr<CSnapScrean> m_pGrabber;
    // Grab n is due m_qwPaceCount periods of 1/m_nPaceRate s after
    // m_tPaceStart; m_qwPaceCount is the next (or running) grab's n.
    std::chrono::steady_clock::time_point m_tPaceStart{};
    u64 m_qwPaceCount = 0;
    int m_nPaceRate = 25;
    int m_bMouse = 0;
    u64 m_qwStatStart = 0;
    u32 m_dwStatFrames = 0;
    u32 m_dwPrintCount = 0;
    int m_nLastInitError = 0;

    std::atomic<int> m_nGrabberMode{SNAP_MODE_NONE};  // published for the starts
    std::atomic<int> m_nMeasuredRate{0};
    std::atomic<u64> m_qwGrabs{0};
};
