// A camera's capability enumeration over the answers a driver gives: every
// ioctl the enumeration makes is answered from the input, in order, through
// the capture nodes' call table. Each answer starts with a byte: low bits 0
// and 1 fail the call (the end of a list, or another error), else the
// structure's fields follow. An input that runs out ends every list.
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "camcaps.h"
#include "enumdevice.h"
#include "fuzzinput.h"

namespace {

// The driver's answers still to give.
CFuzzInput g_in(nullptr, 0);

u32 Take(size_t nBytes) { return g_in.Take(nBytes); }

u32 PixFmt() {
    static const u32 kFormats[] = {V4L2_PIX_FMT_YUYV,  V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_MJPEG,
                                   V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_DV,     V4L2_PIX_FMT_H264};
    const u32 b = Take(1);
    return b < 6 ? kFormats[b] : b == 6 ? Take(4) : V4L2_PIX_FMT_NV12;
}

int Answer(int, unsigned long req, void* arg) {
    if (g_in.Empty()) {
        errno = EINVAL;
        return -1;
    }
    const u32 head = Take(1);
    if ((head & 3) < 2) {
        errno = (head & 3) == 0 ? EINVAL : EIO;
        return -1;
    }
    const bool other = head & 4;  // the second kind of answer
    switch (req) {
    case VIDIOC_ENUM_FMT: static_cast<v4l2_fmtdesc*>(arg)->pixelformat = PixFmt(); break;
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* e = static_cast<v4l2_frmsizeenum*>(arg);
        if (other) {
            e->type = V4L2_FRMSIZE_TYPE_STEPWISE;
            e->stepwise.max_width = Take(2) << (head >> 7);
            e->stepwise.max_height = Take(2) << (head >> 7);
        } else {
            e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            e->discrete.width = Take(2) << (head >> 7);
            e->discrete.height = Take(2) << (head >> 7);
        }
        break;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* e = static_cast<v4l2_frmivalenum*>(arg);
        if (other) {
            e->type = head & 8 ? V4L2_FRMIVAL_TYPE_CONTINUOUS : V4L2_FRMIVAL_TYPE_STEPWISE;
            e->stepwise.min = {Take(head & 16 ? 4 : 1), Take(head & 16 ? 4 : 1)};
            e->stepwise.max = {Take(head & 16 ? 4 : 1), Take(head & 16 ? 4 : 1)};
            e->stepwise.step = {Take(1), Take(1)};
        } else {
            e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            e->discrete = {Take(head & 16 ? 4 : 1), Take(head & 16 ? 4 : 2)};
        }
        break;
    }
    case VIDIOC_G_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        p->parm.capture.timeperframe = {Take(head & 16 ? 4 : 1), Take(head & 16 ? 4 : 2)};
        break;
    }
    case VIDIOC_TRY_FMT: static_cast<v4l2_format*>(arg)->fmt.pix.field = head >> 3; break;
    default: errno = ENOTTY; return -1;
    }
    return 0;
}

int NoOpen(const char*, int) { return -1; }
int NoClose(int) { return 0; }
void* NoMmap(void*, size_t, int, int, int, off_t) { return MAP_FAILED; }
int NoMunmap(void*, size_t) { return 0; }
int NoPoll(pollfd*, nfds_t, int) { return 0; }
const plat::TV4l2Calls kDriver = {NoOpen, NoClose, Answer, NoMmap, NoMunmap, NoPoll};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    plat::V4l2SetCalls(&kDriver);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    g_in = CFuzzInput(data, size);
    // A node number the stand-in answers for; its close is the stand-in's.
    plat::V4l2Fd fd(1000);
    std::vector<TCamCap> caps;
    const int r = EnumCamCaps(fd, &caps);
    if (r != 0 && r != VC_CAM_NO_CAPS) __builtin_trap();
    for (const TCamCap& c : caps) {
        if (c.nWidth <= 0 || c.nHeight <= 0 || c.nWidth > 16384 || c.nHeight > 16384) __builtin_trap();
        if (c.bStepwise && c.aIntervals.size() != 3) __builtin_trap();
        char fourcc[5];
        CamFourcc(c.dwPixFmt, fourcc);
        (void)CamFrameType(c.nCapType);
        for (int fps : {1, 5, 15, 25, 30, 60, 1000}) (void)CamIntervalListed(c, fps);
    }
    return 0;
}
