// Frame delivery of a camera: the capture thread's buffer becomes the
// channel's picture (MJPEG decoded, RGB24 turned into a bottom-up BGR
// picture, padded rows packed), gets its 90 kHz time stamp and counter, is
// shown in the preview player and handed to the channel callback.
#include <linux/videodev2.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <libyuv.h>

#include "dshowdevice.h"
#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "vxplay/vxvideoplay.h"

namespace {
constexpr const char* kTag = "VideoCap";
constexpr double kStampRange = 4294967295.0;  // a 32-bit 90 kHz stamp

// Whether the id names a window on the display (a pixmap or nothing does not).
bool WindowExists(unsigned long hWnd) {
    // Each call opens its own display connection, and the deleter closes it on every return, so
    // the check needs no connection kept by the device.
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(xcb_connect(nullptr, nullptr), xcb_disconnect);
    if (!c || xcb_connection_has_error(c.get())) return false;
    xcb_generic_error_t* err = nullptr;
    // The attributes request fails for an id that is not a window. The error is freed, and only a
    // non-null reply counts.
    std::unique_ptr<xcb_get_window_attributes_reply_t, void (*)(void*)> r(
        xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), static_cast<xcb_window_t>(hWnd)),
                                        &err),
        std::free);
    std::free(err);
    return r != nullptr;
}
}  // namespace

// Takes no action and returns 0; frames reach the device through BufferCB.
int CSampleGrabberCB::SampleCB(double, void*) { return 0; }

// Forwards the picture to the device's frame delivery on the capture thread and ignores the
// outcome, so the result is always 0.
int CSampleGrabberCB::BufferCB(double dblSampleTime, u8* pBuffer, long nLength) {
    m_pDevice->ProcessCaptureData(dblSampleTime, pBuffer, nLength);
    return 0;
}

int CDShowDevice::PreviewPort() const {
    std::lock_guard<std::mutex> g(m_csView);
    return m_nPlayPort;
}

int CDShowDevice::SetCameraView(unsigned long hWnd) {
    // A zero handle skips the display check and is stored as it is. A non-zero handle must name an
    // existing window, and this is checked before the view lock is taken.
    if (hWnd && !WindowExists(hWnd)) return VP_ERR_WINDOW;
    std::lock_guard<std::mutex> g(m_csView);
    m_hWnd = hWnd;
    // A player not yet open takes the window with its next frame.
    if (m_nPlayPort < 0 || !m_bPlayOpen) return 0;
    VXVP_HWND wnd = hWnd;
    // An open player is moved to the new window at once, as its only display region.
    const int r = VXVP_SetDisplayRegion(m_nPlayPort, 0, nullptr, &wnd, 1);
    if (r != 0)
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> set [%d]wnd fail: %d, wnd: 0x%x", m_nIndex,
                     "CDShowDevice::SetCameraView", m_nPlayPort, r, static_cast<unsigned>(hWnd));
    return r;
}

// Each case does one of two things. When the rows are packed, it hands the buffer straight on.
// Otherwise it packs or converts the picture into m_abyConvert and falls through to the shared
// BufferCB at the end. An unknown format, or a buffer shorter than its last row needs, is dropped
// without delivery.
void CDShowDevice::Deliver(double t, u8* pData, u32 dwLength) {
    const size_t w = static_cast<size_t>(m_nWidth), h = static_cast<size_t>(m_nHeight);
    switch (m_dwPixFmt) {
        case V4L2_PIX_FMT_MJPEG: {
            int r = CMjpegDecoder::MJPEG_BAD;
            if (!m_bMjpegRgb) {
                // I420 is tried until the decoder once answers MJPEG_NO_I420. From then on,
                // m_bMjpegRgb makes every later frame of this stream decode straight to RGB24. The
                // capture type also changes to 4, so frames report their new type.
                r = m_cDecoder.Decode(pData, dwLength, m_nWidth, m_nHeight, VE_FRAME_I420);
                if (r == CMjpegDecoder::MJPEG_NO_I420) {
                    NexoPrintLog(NEXO_LOG_ERROR, kTag, "mjpeg convert to I420 ERROR: 0x%x", r);
                    m_bMjpegRgb = true;
                    m_nCapType = 4;
                }
            }
            if (m_bMjpegRgb) r = m_cDecoder.Decode(pData, dwLength, m_nWidth, m_nHeight, VE_FRAME_RGB24);
            // A frame that fails to decode is dropped and logged at debug level, and the stream
            // goes on with the next buffer.
            if (r != CMjpegDecoder::MJPEG_OK) {
                NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d] mjpeg frame of %u bytes not decoded", m_nIndex, dwLength);
                return;
            }
            m_pGrabberCB->BufferCB(t, const_cast<u8*>(m_cDecoder.Data()), m_cDecoder.Length());
            return;
        }
        case V4L2_PIX_FMT_YUYV: {
            const size_t row = w * 2;
            // A zero bytes-per-line means packed rows. For example, a width of 640 gives a row of
            // 1280 bytes, and a bytes-per-line of 1344 makes the last-row check 1344 * 479 + 1280
            // = 645056 bytes.
            const size_t stride = m_dwBytesPerLine ? m_dwBytesPerLine : row;
            if (stride < row || dwLength < stride * (h - 1) + row) return;
            if (stride == row) {
                m_pGrabberCB->BufferCB(t, pData, static_cast<long>(row * h));
                return;
            }
            // Padded rows are packed: CopyPlane copies width * 2 bytes from each of the h lines.
            m_abyConvert.resize(row * h);
            libyuv::CopyPlane(pData, static_cast<int>(stride), m_abyConvert.data(), static_cast<int>(row),
                              static_cast<int>(row), static_cast<int>(h));
            break;
        }
        case V4L2_PIX_FMT_RGB24: {
            // The channel's RGB24 is a bottom-up B, G, R picture.
            const size_t row = w * 3;
            const size_t stride = m_dwBytesPerLine ? m_dwBytesPerLine : row;
            if (stride < row || dwLength < stride * (h - 1) + row) return;
            m_abyConvert.resize(row * h);
            // RAWToRGB24 swaps the node's R, G, B byte order to B, G, R, and the negative height
            // writes the rows bottom-up.
            libyuv::RAWToRGB24(pData, static_cast<int>(stride), m_abyConvert.data(), static_cast<int>(row),
                               static_cast<int>(w), -static_cast<int>(h));
            break;
        }
        case V4L2_PIX_FMT_YUV420: {
            const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
            const size_t stride = m_dwBytesPerLine ? m_dwBytesPerLine : w;
            // When rows are padded, the chroma stride is taken as half the luma stride. For
            // example, 640 x 480 with a bytes-per-line of 704 gives a chroma stride of 352 and
            // needs 704 * 480 + 2 * 352 * 240 = 506880 bytes.
            const size_t cstride = stride == w ? cw : stride / 2;
            const size_t need = stride * h + 2 * cstride * ch;
            if (stride < w || dwLength < need) return;
            if (stride == w) {
                m_pGrabberCB->BufferCB(t, pData, static_cast<long>(w * h + 2 * cw * ch));
                return;
            }
            // The packed copy holds w * h luma bytes, then two Half(w) * Half(h) chroma planes, U
            // before V.
            m_abyConvert.resize(w * h + 2 * cw * ch);
            u8* u = m_abyConvert.data() + w * h;
            libyuv::I420Copy(pData, static_cast<int>(stride), pData + stride * h, static_cast<int>(cstride),
                             pData + stride * h + cstride * ch, static_cast<int>(cstride), m_abyConvert.data(),
                             static_cast<int>(w), u, static_cast<int>(cw), u + cw * ch, static_cast<int>(cw),
                             static_cast<int>(w), static_cast<int>(h));
            break;
        }
        default: return;
    }
    m_pGrabberCB->BufferCB(t, m_abyConvert.data(), static_cast<long>(m_abyConvert.size()));
}

void CDShowDevice::ProcessCaptureData(double t, u8* pData, long nLength) {
    TVidCapCB pfn = nullptr;
    void* ctx = nullptr;
    {
        std::lock_guard<std::mutex> g(m_csCb);
        // The callback and its context are copied together under m_csCb, so a concurrent
        // SetCallback cannot mismatch them, and the call itself runs with no lock held. With no
        // callback, the frame is dropped before it is timed or numbered.
        pfn = m_pfnCallback;
        ctx = m_pContext;
    }
    if (!pfn) return;
    // The first delivered sample sets time zero. A stamp is the seconds since then times 90000, so
    // 2.5 s later gives 225000.
    if (m_dblFirstSample < 0) m_dblFirstSample = t;
    double stamp = (t - m_dblFirstSample) * 90.0 * 1000.0;
    // Past the 32-bit range (about 13 h 15 min), or a clock that went back:
    // the stamps start again from this sample.
    if (!(stamp >= 0.0) || stamp > kStampRange) {
        m_dblFirstSample = t;
        stamp = 0.0;
    }
    TVERawFrame frame{};
    frame.m_pData = pData;
    frame.m_dwLength = static_cast<u32>(nLength);
    frame.m_nWidth = m_nWidth;
    frame.m_nHeight = m_nHeight;
    frame.m_nFrameType = CamFrameType(m_nCapType.load());
    frame.m_dwFrameRate = static_cast<u32>(m_nFrameRate);
    frame.m_dwTimeStamp = static_cast<u32>(stamp);
    frame.m_qwCaptureTime = VDMilliseconds();
    // Unsigned: the counter wraps from 2^32 - 1 to 0.
    frame.m_dwFrameNum = m_dwFrameCount++;

    {
        // Preview: a missing player only loses the preview, never the frame.
        std::lock_guard<std::mutex> g(m_csView);
        // The player is created on the first frame. A failed create is retried on every frame but
        // logged only once.
        if (m_nPlayPort < 0) {
            int port = -1;
            const int r = VXVP_Create(&port);
            if (r == 0) {
                m_nPlayPort = port;
            } else if (!m_bCreateFailLogged) {
                m_bCreateFailLogged = true;
                NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> VXVP_Create fail %d; port:%d",
                             "CDShowDevice::ProcessCaptureData", r, port);
            }
        }
        // Opening waits for a window from SetCameraView, and the player is opened at the size of
        // the chosen capability.
        if (m_nPlayPort >= 0 && !m_bPlayOpen && m_hWnd) {
            VXVP_HWND wnd = m_hWnd;
            const int r = VXVP_Open(m_nPlayPort, &wnd, m_nWidth, m_nHeight);
            if (r != 0)
                NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> inputvideo open fail: %d, %d*%d", m_nIndex,
                             "CDShowDevice::ProcessCaptureData", r, m_nWidth, m_nHeight);
            else
                m_bPlayOpen = true;
        }
        if (m_bPlayOpen) {
            __tVXFrameInfo info{};
            // The player gets the same picture pointer and length as the channel. The frame number
            // serves as its id, and the 90 kHz stamp and capture milliseconds as its times.
            info.m_pData = pData;
            info.m_dwLength = frame.m_dwLength;
            info.m_dwKind = VXFRAME_KIND_MEMORY;
            info.m_dwFrameId = frame.m_dwFrameNum;
            info.m_qwNetTimeStamp = frame.m_dwTimeStamp;
            info.m_qwMediaTimeStamp = frame.m_qwCaptureTime;
            info.m_dwFrameType = static_cast<u32>(frame.m_nFrameType);
            info.video.m_wFrameRate = static_cast<u16>(m_nFrameRate);
            info.video.m_wWidth = static_cast<u16>(m_nWidth);
            info.video.m_wHeight = static_cast<u16>(m_nHeight);
            const int r = VXVP_InputVideoData(m_nPlayPort, &info, 0);
            if (r != 0)
                NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> inputvideo play fail: %d", m_nIndex,
                             "CDShowDevice::ProcessCaptureData", r);
        }
    }
    // The channel callback runs after the preview, outside m_csView, on the capture thread. The
    // frame points into the buffer that was passed in.
    pfn(&frame, ctx);
}
