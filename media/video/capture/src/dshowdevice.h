#pragma once
// One camera of a channel on a V4L2 capture node: the capability listing and
// choice, memory-mapped buffers and a capture thread that waits for each
// frame, decodes MJPEG and hands the picture through the sample-grabber
// callback to the frame delivery (preview player and channel callback).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basedevice.h"
#include "camcaps.h"
#include "mjpegdec.h"
#include "platform/thread.h"
#include "platform/v4l2dev.h"

constexpr int MAX_CAP_NUM = 100;
// Buffers asked of the node.
constexpr int VC_CAM_BUFFERS = 8;

class CDShowDevice;

// Called by the capture thread with every picture in the channel's format.
class CSampleGrabberCB {
public:
    explicit CSampleGrabberCB(CDShowDevice* pDevice) : m_pDevice(pDevice) {}
    virtual ~CSampleGrabberCB() = default;
    CSampleGrabberCB(const CSampleGrabberCB&) = delete;
    CSampleGrabberCB& operator=(const CSampleGrabberCB&) = delete;

    virtual int SampleCB(double dblSampleTime, void* pSample);
    // Hands the picture to its device; 0.
    virtual int BufferCB(double dblSampleTime, u8* pBuffer, long nLength);

private:
    CDShowDevice* m_pDevice;
};

class CDShowDevice : public CBaseDevice {
public:
    CDShowDevice();
    ~CDShowDevice() override;

    // 0, 36, 7001, 7002, 7003 (already running), 7007 (node or stream cannot be had).
    int StartCap(const TVXCaptureDevInfo& tInfo, const TVXCameraParam* pParam) override;
    // Clears the callback, stops streaming, waits for the capture thread and
    // releases the buffers and the node. Always 0.
    int StopCap() override;
    // The capability list of the record's camera: 0, 7001 or 7008.
    int GetCapability(TVXCaptureDevInfo* pInfo) override;
    // 0, 2035 (not a window), or the player's code.
    int SetCameraView(unsigned long hWnd) override;
    int SetCallback(TVidCapCB pfn, void* pContext) override;

    // The node of the camera whose name and path the record holds, open; an
    // invalid one when none matches.
    plat::V4l2Fd GetCapFilter(const TVXCaptureDevInfo& tInfo);
    // Up to 100 capabilities of the node into the table: 0 or 7008.
    int GetFilterCapStdList(const plat::V4l2Fd& fd, TVXCameraParam* pCaps);
    // Chooses and sets the capability matching pWanted: 0 or 7001.
    int SetCapbility(const plat::V4l2Fd& fd, const TVXCameraParam* pWanted);

    // The frame delivery, on the capture thread: t is the buffer's time in seconds.
    void ProcessCaptureData(double t, u8* pData, long nLength);

    // Tests and benchmarks: what the chosen capability gave.
    // False also after a device error ended the capture (DeviceError tells it).
    bool Running() const { return m_bRunning.load(); }
    // The errno of the device error that ended the capture; 0 while it runs
    // or after a stop.
    int DeviceError() const { return m_nDeviceError.load(); }
    int CapType() const { return m_nCapType.load(); }
    int FrameRate() const { return m_nFrameRate; }
    // The preview player port, -1 when none.
    int PreviewPort() const;

private:
    void CaptureThread();
    // Turns one dequeued buffer into the channel's picture and hands it on.
    void Deliver(double t, u8* pData, u32 dwLength);
    // Buffers, streaming and the thread; 0 or 7007.
    int StartStream();
    // Stops and releases everything of a start (the lock held).
    void Release();

    std::mutex m_csDev;  // guards start, stop and listing: the node, buffers, thread and chosen capability
    plat::V4l2Fd m_fd;
    std::vector<plat::V4l2Map> m_aBuffers;
    std::unique_ptr<plat::Thread> m_pThread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bRunning{false};
    std::atomic<int> m_nDeviceError{0};
    // Written and read by the capture thread only: the stream's buffers carry
    // no time (the first came with 0), so frames are timed on dequeue.
    bool m_bClockTimes = false;
    bool m_bFirstBuffer = true;
    u32 m_dwPixFmt = 0;
    u32 m_dwBytesPerLine = 0;  // of the set format; 0 for compressed frames
    // The chosen capability (written before the thread starts, read by it).
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nFrameRate = 0;
    int m_nDelay = 0;
    int m_bInterlace = 0;
    std::atomic<int> m_nCapType{0};  // the thread turns MJPEG into RGB24 when I420 cannot be had

    std::mutex m_csCb;  // guards the callback and its context
    TVidCapCB m_pfnCallback = nullptr;
    void* m_pContext = nullptr;

    mutable std::mutex m_csView;  // guards the preview player fields
    int m_nPlayPort = -1;
    bool m_bPlayOpen = false;
    unsigned long m_hWnd = 0;
    bool m_bCreateFailLogged = false;

    // The capture thread's own.
    std::unique_ptr<CSampleGrabberCB> m_pGrabberCB;
    CMjpegDecoder m_cDecoder;
    std::vector<u8> m_abyConvert;  // converted RGB24 pictures
    bool m_bMjpegRgb = false;      // MJPEG frames come as RGB24: I420 cannot be had
    double m_dblFirstSample = -1.0;
    u32 m_dwFrameCount = 0;
};
