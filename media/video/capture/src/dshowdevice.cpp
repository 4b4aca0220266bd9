/*
 * Drives one V4L2 capture node from open to frames. GetCapFilter finds and opens the node whose
 * name and path both match the caller's device. Enumerated capabilities are either copied into the
 * caller's table or matched against a wanted one and applied. StartStream maps and queues driver
 * buffers, turns streaming on and starts CaptureThread, which waits, dequeues, times each frame,
 * hands it to Deliver and queues the buffer again. m_csDev serialises StartCap, StopCap and
 * GetCapability, m_csCb guards the callback and m_csView the preview player port; Release undoes a
 * start in reverse order.
 */
#include "dshowdevice.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>

#include "enumdevice.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"
#include "vxplay/vxvideoplay.h"

namespace {
constexpr const char* kTag = "VideoCap";
// The capture thread's wait for a frame; a stop wakes it at once.
constexpr int kWaitMs = 1000;
// 1 << 20, a 1,048,576-byte stack for the capture thread.
constexpr std::size_t kThreadStack = 1u << 20;

// Logs a capability whose format has a negative capture type, which is skipped.
void LogCap(const char* szWhere, const TCamCap& c) {
    char fcc[5];
    CamFourcc(c.dwPixFmt, fcc);
    NexoPrintLog(NEXO_LOG_INFO, kTag, "<%s>Device support unknown media type %s, width %d, height %d", szWhere, fcc,
                 c.nWidth, c.nHeight);
}
}  // namespace

// The grabber callback object is given this device when it is built.
CDShowDevice::CDShowDevice() : m_pGrabberCB(std::make_unique<CSampleGrabberCB>(this)) {}

// StopCap joins the capture thread before the player port is deleted and the callback cleared;
// m_csView and m_csCb are then held together, in that order.
CDShowDevice::~CDShowDevice() {
    StopCap();
    std::lock_guard<std::mutex> g(m_csView);
    if (m_nPlayPort >= 0) VXVP_Delete(m_nPlayPort);
    m_nPlayPort = -1;
    m_hWnd = 0;
    std::lock_guard<std::mutex> gc(m_csCb);
    m_pfnCallback = nullptr;
    m_pContext = nullptr;
}

int CDShowDevice::SetCallback(TVidCapCB pfn, void* pContext) {
    std::lock_guard<std::mutex> g(m_csCb);
    m_pfnCallback = pfn;
    m_pContext = pContext;
    return 0;
}

// Gives an invalid descriptor for a null name or path, a failed listing, no node whose name and
// path both match, or a failed open; the first matching node is the one opened.
plat::V4l2Fd CDShowDevice::GetCapFilter(const TVXCaptureDevInfo& tInfo) {
    if (!tInfo.m_pszName || !tInfo.m_pszPath) return plat::V4l2Fd();
    // The caller's buffers hold at most 1023 bytes and a terminator.
    const std::string name(tInfo.m_pszName, strnlen(tInfo.m_pszName, 1024));
    const std::string path(tInfo.m_pszPath, strnlen(tInfo.m_pszPath, 1024));
    std::vector<TV4l2Node> nodes;
    if (!ListCaptureNodes(plat::V4l2Folder(), &nodes)) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "enum CreateDevEnum failed %d ", errno);
        return plat::V4l2Fd();
    }
    for (const TV4l2Node& n : nodes) {
        // Each compared node is logged at warning level.
        NexoPrintLog(NEXO_LOG_WARN, kTag, "<GetCapFilter>DeviceNameUTF8 cmp:%s & %s", name.c_str(), n.strName.c_str());
        // Whole names and whole paths: two cameras of one model differ in their paths.
        if (n.strName != name || n.strPath != path) continue;
        plat::V4l2Fd fd = plat::V4l2Fd::Open(n.strNode);
        if (!fd.Valid()) NexoPrintLog(NEXO_LOG_DEBUG, kTag, "find capdevice filter failed ");
        return fd;
    }
    return plat::V4l2Fd();
}

// Only the first MAX_CAP_NUM enumerated capabilities are read and unknown formats among them are
// skipped without taking a slot, so pCaps is filled from 0 with no gaps; e.g. 105 capabilities
// with 3 unknown in the first 100 write 97 entries. Entries after the last one written are left
// untouched and the count is not returned.
int CDShowDevice::GetFilterCapStdList(const plat::V4l2Fd& fd, TVXCameraParam* pCaps) {
    NexoPrintLog(NEXO_LOG_INFO, kTag, "GetCapCapablity list");
    std::vector<TCamCap> caps;
    if (EnumCamCaps(fd, &caps) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> GetNumberOfCapabilities num:%d ,size:%d", "GetFilterCapStdList",
                     static_cast<int>(caps.size()), static_cast<int>(sizeof(TVXCameraParam)));
        return VC_CAM_NO_CAPS;
    }
    if (caps.size() > MAX_CAP_NUM)
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "support format more MAX_CAP_NUM :%d ,convert to %d",
                     static_cast<int>(caps.size()), MAX_CAP_NUM);
    int n = 0;
    for (size_t i = 0; i < caps.size() && i < MAX_CAP_NUM; ++i) {
        const TCamCap& c = caps[i];
        if (c.nCapType < 0) {
            LogCap("GetCap", c);
            continue;
        }
        TVXCameraParam& p = pCaps[n];
        p.m_nWidth = c.nWidth;
        p.m_nHeight = c.nHeight;
        p.m_nFrameRate = c.nFrameRate;
        p.m_bInterlace = c.bInterlace;
        p.m_nCapType = c.nCapType;
        NexoPrintLog(NEXO_LOG_INFO, kTag, "Get CapCapbility,id:%d,w:%d,h:%d,fps:%d,video type:%d", n, p.m_nWidth,
                     p.m_nHeight, p.m_nFrameRate, p.m_nCapType);
        ++n;
    }
    return 0;
}

// Holds m_csDev so the node is not opened for listing while StartCap or StopCap runs; the results
// land in pInfo->m_atParam.
int CDShowDevice::GetCapability(TVXCaptureDevInfo* pInfo) {
    if (!pInfo) return VC_CAM_NOT_FOUND;
    std::lock_guard<std::mutex> g(m_csDev);
    plat::V4l2Fd fd = GetCapFilter(*pInfo);
    if (!fd.Valid()) return VC_CAM_NOT_FOUND;
    return GetFilterCapStdList(fd, pInfo->m_atParam) != 0 ? VC_CAM_NO_CAPS : 0;
}

// The first enumerated capability with the wanted width, height and capture type wins when its
// rate equals the wanted one or the wanted interval is listed; e.g. wanted 640*480 at 15 fps
// matches a capability of rate 30 that lists 1/15.
int CDShowDevice::SetCapbility(const plat::V4l2Fd& fd, const TVXCameraParam* pWanted) {
    std::vector<TCamCap> caps;
    if (EnumCamCaps(fd, &caps) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "Failed to get IID_IAMStreamConfig interface from capture device %x", 0);
        return VC_CAM_NOT_FOUND;
    }
    // Every capability is considered, beyond the 100 that are listed.
    for (const TCamCap& c : caps) {
        if (c.nCapType < 0) {
            LogCap("SetCap", c);
            continue;
        }
        const bool bListed = CamIntervalListed(c, pWanted->m_nFrameRate);
        NexoPrintLog(NEXO_LOG_INFO, kTag, "cmp capbility: %d*%d to %d*%d, type: %d to %d, fps: %d to %d, bFrameRate: %d",
                     pWanted->m_nWidth, pWanted->m_nHeight, c.nWidth, c.nHeight, pWanted->m_nCapType, c.nCapType,
                     pWanted->m_nFrameRate, c.nFrameRate, bListed ? 1 : 0);
        // Matching is on the enumerated values; the format actually set is checked below.
        if (pWanted->m_nHeight != c.nHeight || pWanted->m_nWidth != c.nWidth || pWanted->m_nCapType != c.nCapType ||
            (pWanted->m_nFrameRate != c.nFrameRate && !bListed))
            continue;
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.pixelformat = c.dwPixFmt;
        f.fmt.pix.width = static_cast<u32>(c.nWidth);
        f.fmt.pix.height = static_cast<u32>(c.nHeight);
        f.fmt.pix.field = V4L2_FIELD_ANY;
        // The node may adjust what it cannot give: frames of another format
        // or size would be read wrongly, so that ends the choice.
        if (fd.Ioctl(VIDIOC_S_FMT, &f) != 0 || f.fmt.pix.pixelformat != c.dwPixFmt ||
            f.fmt.pix.width != static_cast<u32>(c.nWidth) || f.fmt.pix.height != static_cast<u32>(c.nHeight)) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "SetFormat %d*%d failed %d", c.nWidth, c.nHeight, errno);
            return VC_CAM_NOT_FOUND;
        }
        // The wanted rate; a node that keeps its own is still taken.
        if (pWanted->m_nFrameRate > 0) {
            v4l2_streamparm p{};
            p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            p.parm.capture.timeperframe = {1, static_cast<u32>(pWanted->m_nFrameRate)};
            fd.Ioctl(VIDIOC_S_PARM, &p);
        }
        // The picture is mirrored left-right wherever the camera can.
        v4l2_queryctrl q{};
        q.id = V4L2_CID_HFLIP;
        if (fd.Ioctl(VIDIOC_QUERYCTRL, &q) == 0 && !(q.flags & V4L2_CTRL_FLAG_DISABLED)) {
            v4l2_control ctl{V4L2_CID_HFLIP, 0};
            // The mirror is written when it cannot be read or is not already on; a failed write
            // only warns.
            if (fd.Ioctl(VIDIOC_G_CTRL, &ctl) != 0 || ctl.value != 1) {
                ctl.value = 1;
                if (fd.Ioctl(VIDIOC_S_CTRL, &ctl) != 0)
                    NexoPrintLog(NEXO_LOG_WARN, kTag, "<%s> config GetMode horizontal fail 0x%x", "SetCapbility",
                                 errno);
            }
        }
        m_dwPixFmt = c.dwPixFmt;
        // For capture type 2 (MJPG in CamCapType) the line length is 0, since compressed frames
        // have no fixed row stride.
        m_dwBytesPerLine = c.nCapType == 2 ? 0 : f.fmt.pix.bytesperline;
        m_nWidth = c.nWidth;
        m_nHeight = c.nHeight;
        m_nFrameRate = c.nFrameRate;
        m_nDelay = 0;
        m_bInterlace = c.bInterlace;
        m_nCapType = c.nCapType;
        return 0;
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "no need capbility");
    return VC_CAM_NOT_FOUND;
}

// Runs wholly under m_csDev; it fails with VC_CAM_BUSY while running, and a start after a device
// error first releases the old thread, buffers and node.
int CDShowDevice::StartCap(const TVXCaptureDevInfo& tInfo, const TVXCameraParam* pParam) {
    NexoPrintLog(NEXO_LOG_INFO, kTag, "DSHOW StartCap begin");
    if (!pParam) return 36;
    std::lock_guard<std::mutex> g(m_csDev);
    if (m_bRunning) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "StartCap init failed");
        return VC_CAM_BUSY;
    }
    // A capture a device error ended: its thread, buffers and node go first.
    if (m_pThread) Release();
    // The error of the capture that ended is forgotten once a new start begins.
    m_nDeviceError = 0;
    plat::V4l2Fd fd = GetCapFilter(tInfo);
    if (!fd.Valid()) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "StartCap GetCapFilter failed");
        return VC_CAM_NOT_FOUND;
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "DSHOW StartCap begin1");
    // Any failure to find or set a capability is reported as VC_CAM_PARAM.
    int r = SetCapbility(fd, pParam);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "StartCap SetCapbility failed %d", r);
        return VC_CAM_PARAM;
    }
    if (m_dwPixFmt == V4L2_PIX_FMT_DV) {
        // DV frames would reach the channel as if they were YUY2 pictures.
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "StartCap,output pin connect failed 0x%x", m_dwPixFmt);
        return VC_CAM_STREAM;
    }
    // MJPEG is decoded to I420 (RGB24 when a frame's sampling has no I420 form).
    if (m_nCapType == 2) m_nCapType = 0;
    // Starts off for each capture.
    m_bMjpegRgb = false;
    // The node becomes the device's only once the format is set; from here a failure in
    // StartStream is undone by Release, which also drops partly mapped buffers.
    m_fd = std::move(fd);
    NexoPrintLog(NEXO_LOG_INFO, kTag, "DSHOW StartCap begin2");
    r = StartStream();
    if (r != 0) {
        Release();
        return r;
    }
    // Set only after the thread is running; the capture thread clears it again on a device error.
    m_bRunning = true;
    NexoPrintLog(NEXO_LOG_INFO, kTag, "StartCap OK ");
    return 0;
}

// Asks for VC_CAM_BUFFERS buffers; the driver may grant a different count and none at all fails.
// Each granted buffer is queried, mapped and queued before streaming starts, and the frame state
// the thread reads is reset before the thread is started.
int CDShowDevice::StartStream() {
    v4l2_requestbuffers req{};
    req.count = VC_CAM_BUFFERS;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (m_fd.Ioctl(VIDIOC_REQBUFS, &req) != 0 || req.count < 1) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "StartCap,render failed 0x%x", errno);
        return VC_CAM_STREAM;
    }
    m_aBuffers.clear();
    // Sized from the count the driver granted, not from VC_CAM_BUFFERS.
    m_aBuffers.resize(req.count);
    for (u32 i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (m_fd.Ioctl(VIDIOC_QUERYBUF, &b) != 0 || b.length == 0 ||
            !m_aBuffers[i].Map(m_fd, b.length, static_cast<off_t>(b.m.offset)) || m_fd.Ioctl(VIDIOC_QBUF, &b) != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "StartCap,buffer %u failed 0x%x", i, errno);
            return VC_CAM_STREAM;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_fd.Ioctl(VIDIOC_STREAMON, &type) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "in DSHOW StartCap,media control run,ret: 0x%x", errno);
        return VC_CAM_STREAM;
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "StartCap,confige sampleCB ");
    m_bStop = false;
    m_bClockTimes = false;
    m_bFirstBuffer = true;
    m_dblFirstSample = -1.0;
    m_dwFrameCount = 0;
    m_pThread = plat::Thread::Start([this] { CaptureThread(); }, kThreadStack);
    if (!m_pThread) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "grabber failed 0x%x", errno);
        return VC_CAM_STREAM;
    }
    // The priority is raised after the thread has started and its result is not checked.
    m_pThread->SetPriority(plat::ThreadPriority::Highest);
    return 0;
}

// Sets the stop flag, ends streaming so the thread wakes, joins the thread, drops the mappings,
// then a VIDIOC_REQBUFS with count 0 asks the driver to free its buffers before the node is
// closed; the player is closed but its port kept for the next start.
void CDShowDevice::Release() {
    m_bStop = true;
    if (m_fd.Valid()) {
        // Ends streaming: a capture thread waiting for a frame wakes at once.
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        m_fd.Ioctl(VIDIOC_STREAMOFF, &type);
    }
    if (m_pThread) m_pThread->WaitExit(0xFFFFFFFFu);
    m_pThread.reset();
    m_aBuffers.clear();
    if (m_fd.Valid()) {
        v4l2_requestbuffers req{};
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        m_fd.Ioctl(VIDIOC_REQBUFS, &req);
    }
    m_fd.Reset();
    m_bRunning = false;
    {
        std::lock_guard<std::mutex> g(m_csView);
        if (m_bPlayOpen && m_nPlayPort >= 0) VXVP_Close(m_nPlayPort);
        m_bPlayOpen = false;
    }
}

// The callback is cleared before the thread is stopped; unlike Release alone, this also forgets a
// device error.
int CDShowDevice::StopCap() {
    SetCallback(nullptr, nullptr);
    std::lock_guard<std::mutex> g(m_csDev);
    Release();
    m_nDeviceError = 0;
    return 0;
}

// Each wait lasts at most kWaitMs; a timeout (0) only loops back to the stop check, and the flag
// is checked again after every wait so a stop is not taken for an error.
void CDShowDevice::CaptureThread() {
    // A device error ends the capture: the device says so (not running, the
    // error kept) instead of staying "running" without frames.
    auto fail = [this](const char* szWhat) {
        // A failure that left errno at 0 is recorded as EIO.
        const int e = errno ? errno : EIO;
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "capture %s failed %d: the camera is stopped", szWhat, e);
        m_nDeviceError = e;
        m_bRunning = false;
    };
    while (!m_bStop.load()) {
        short revents = 0;
        const int w = plat::V4l2Wait(m_fd, kWaitMs, &revents);
        if (m_bStop.load()) break;
        if (w == 0) continue;
        if (w < 0 || (revents & (POLLERR | POLLNVAL | POLLHUP))) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "capture wait failed %d, events 0x%x", errno, revents);
            // Error events with a successful wait leave errno meaningless, so EIO is recorded.
            if (w >= 0) errno = EIO;
            fail("wait");
            break;
        }
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (m_fd.Ioctl(VIDIOC_DQBUF, &b) != 0) {
            // No frame was ready after all: wait again.
            if (errno == EAGAIN) continue;
            fail("dequeue");
            break;
        }
        // A frame is delivered only for a known index, no error flag and 0 < bytesused <= the
        // mapped length; any other buffer is dropped but still queued again below.
        if (b.index < m_aBuffers.size() && !(b.flags & V4L2_BUF_FLAG_ERROR) && b.bytesused > 0 &&
            b.bytesused <= m_aBuffers[b.index].Length()) {
            // Seconds from the driver's time, e.g. 12 s and 500000 us give 12.5.
            double t = static_cast<double>(b.timestamp.tv_sec) + static_cast<double>(b.timestamp.tv_usec) / 1e6;
            if (m_bFirstBuffer) {
                m_bFirstBuffer = false;
                // Decided once, on the first good buffer: a zero time there switches the whole
                // capture to clock times.
                if (t == 0) {
                    m_bClockTimes = true;
                    NexoPrintLog(NEXO_LOG_WARN, kTag, "the camera gives no buffer times: frames are timed on arrival");
                }
            }
            // Microseconds from the monotonic clock become seconds, e.g. 2500000 gives 2.5.
            if (m_bClockTimes) t = static_cast<double>(plat::MonotonicUs()) / 1e6;
            Deliver(t, m_aBuffers[b.index].Data(), b.bytesused);
        }
        // After a stop, streaming is off and queueing would fail and be taken for a device error.
        if (m_bStop.load()) break;
        // A buffer that cannot be queued again ends the capture as a device error.
        if (m_fd.Ioctl(VIDIOC_QBUF, &b) != 0) {
            fail("queue");
            break;
        }
    }
}
