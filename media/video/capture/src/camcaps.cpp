#include "camcaps.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "enumdevice.h"
#include "vxencode/vxencdef.h"

namespace {
// A driver that never ends a list is cut here.
constexpr u32 kMaxListed = 1024;

bool Interlaced(u32 dwField) {
    switch (dwField) {
        case V4L2_FIELD_INTERLACED:
        case V4L2_FIELD_INTERLACED_TB:
        case V4L2_FIELD_INTERLACED_BT:
        case V4L2_FIELD_SEQ_TB:
        case V4L2_FIELD_SEQ_BT:
        case V4L2_FIELD_ALTERNATE: return true;
        default: return false;
    }
}

// The field order the node gives for this format and size (TRY_FMT).
i32 FieldInterlace(const plat::V4l2Fd& fd, u32 dwPixFmt, i32 w, i32 h) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = dwPixFmt;
    f.fmt.pix.width = static_cast<u32>(w);
    f.fmt.pix.height = static_cast<u32>(h);
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (fd.Ioctl(VIDIOC_TRY_FMT, &f) != 0) return 0;
    return Interlaced(f.fmt.pix.field) ? 1 : 0;
}


// Interval as a rate in frames per second, whole frames (0 for none).
i32 RateOf(const TCamInterval& i) { return i.num == 0 ? 0 : static_cast<i32>(i.den / i.num); }

// a < b for two intervals.
bool Shorter(const TCamInterval& a, const TCamInterval& b) {
    return static_cast<u64>(a.num) * b.den < static_cast<u64>(b.num) * a.den;
}

// The intervals of one size; false on a failure other than the end of the list.
bool EnumIntervals(const plat::V4l2Fd& fd, TCamCap* pCap) {
    for (u32 i = 0; i < kMaxListed; ++i) {
        v4l2_frmivalenum e{};
        e.index = i;
        e.pixel_format = pCap->dwPixFmt;
        e.width = static_cast<u32>(pCap->nWidth);
        e.height = static_cast<u32>(pCap->nHeight);
        // EINVAL ends the list; ENOTTY is a driver without one (the node's
        // current rate stands in).
        if (fd.Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &e) != 0) return errno == EINVAL || errno == ENOTTY;
        if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            if (e.discrete.numerator && e.discrete.denominator)
                pCap->aIntervals.push_back({e.discrete.numerator, e.discrete.denominator});
            continue;
        }
        pCap->bStepwise = true;
        pCap->aIntervals = {{e.stepwise.min.numerator, e.stepwise.min.denominator},
                            {e.stepwise.max.numerator, e.stepwise.max.denominator},
                            {e.stepwise.step.numerator, e.stepwise.step.denominator}};
        return true;
    }
    return true;
}

// The rate the node runs at now, for a size without a listed interval.
i32 CurrentRate(const plat::V4l2Fd& fd) {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (fd.Ioctl(VIDIOC_G_PARM, &p) != 0) return 0;
    return RateOf({p.parm.capture.timeperframe.numerator, p.parm.capture.timeperframe.denominator});
}

// The size the node gives for a format without a size list: its current
// format's, as the node adjusts it to this format (TRY_FMT). False when the
// node answers neither.
bool CurrentSize(const plat::V4l2Fd& fd, u32 dwPixFmt, i32* pW, i32* pH) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (fd.Ioctl(VIDIOC_G_FMT, &f) != 0) return false;
    if (f.fmt.pix.pixelformat != dwPixFmt) {
        f.fmt.pix.pixelformat = dwPixFmt;
        f.fmt.pix.field = V4L2_FIELD_ANY;
        if (fd.Ioctl(VIDIOC_TRY_FMT, &f) != 0 || f.fmt.pix.pixelformat != dwPixFmt) return false;
    }
    if (f.fmt.pix.width == 0 || f.fmt.pix.height == 0 || f.fmt.pix.width > 16384 || f.fmt.pix.height > 16384)
        return false;
    *pW = static_cast<i32>(f.fmt.pix.width);
    *pH = static_cast<i32>(f.fmt.pix.height);
    return true;
}

void AddSize(const plat::V4l2Fd& fd, u32 dwPixFmt, i32 w, i32 h, std::vector<TCamCap>* pCaps, bool* pbOk) {
    TCamCap c;
    c.dwPixFmt = dwPixFmt;
    c.nWidth = w;
    c.nHeight = h;
    c.nCapType = CamCapType(dwPixFmt);
    if (!EnumIntervals(fd, &c)) *pbOk = false;
    if (!c.aIntervals.empty()) {
        TCamInterval best = c.aIntervals[0];
        if (!c.bStepwise)
            for (const TCamInterval& i : c.aIntervals)
                if (Shorter(i, best)) best = i;
        c.nFrameRate = RateOf(best);
    } else {
        c.nFrameRate = CurrentRate(fd);
    }
    if (c.nCapType >= 0) c.bInterlace = FieldInterlace(fd, dwPixFmt, w, h);
    pCaps->push_back(std::move(c));
}
// The sizes offered for a stepwise or continuous range: its smallest and
// largest, and the usual camera sizes between them that lie on its steps.
std::vector<std::pair<i32, i32>> SizesInRange(const v4l2_frmsize_stepwise& r) {
    static constexpr std::pair<u32, u32> kUsual[] = {
        {160, 120}, {176, 144}, {320, 180}, {320, 240}, {352, 288}, {424, 240}, {640, 360}, {640, 480},
        {800, 448}, {800, 600}, {848, 480}, {960, 540}, {1024, 576}, {1024, 768}, {1280, 720}, {1280, 960},
        {1280, 1024}, {1600, 900}, {1600, 1200}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
    std::vector<std::pair<i32, i32>> v;
    const auto fits = [&](u32 w, u32 h) {
        return w >= r.min_width && w <= r.max_width && h >= r.min_height && h <= r.max_height && w > 0 && h > 0 &&
               w <= 16384 && h <= 16384;
    };
    const auto onStep = [&](u32 w, u32 h) {
        return (r.step_width == 0 || (w - r.min_width) % r.step_width == 0) &&
               (r.step_height == 0 || (h - r.min_height) % r.step_height == 0);
    };
    const auto add = [&](u32 w, u32 h) {
        const std::pair<i32, i32> z{static_cast<i32>(w), static_cast<i32>(h)};
        if (fits(w, h) && std::find(v.begin(), v.end(), z) == v.end()) v.push_back(z);
    };
    add(r.min_width, r.min_height);
    for (const auto& [w, h] : kUsual)
        if (fits(w, h) && onStep(w, h)) add(w, h);
    add(r.max_width, r.max_height);
    return v;
}
}  // namespace

int CamCapType(u32 dwPixFmt) {
    switch (dwPixFmt) {
        case V4L2_PIX_FMT_YUYV: return 1;
        case V4L2_PIX_FMT_YUV420: return 0;
        case V4L2_PIX_FMT_MJPEG: return 2;
        case V4L2_PIX_FMT_RGB24: return 4;
        case V4L2_PIX_FMT_DV: return 1;
        default: return -1;
    }
}

i32 CamFrameType(int nCapType) {
    switch (nCapType) {
        case 5: return VE_FRAME_ARGB32;
        case 0: return VE_FRAME_I420;
        case 1: return VE_FRAME_YUY2;
        case 4: return VE_FRAME_RGB24;
        default: return 0;
    }
}

bool CamIntervalListed(const TCamCap& tCap, int nFps) {
    if (nFps <= 0) return false;
    const TCamInterval want{1, static_cast<u32>(nFps)};
    if (!tCap.bStepwise) {
        for (const TCamInterval& i : tCap.aIntervals)
            if (static_cast<u64>(i.num) * want.den == static_cast<u64>(i.den) * want.num) return true;
        return false;
    }
    // A range: the wanted interval within it, on a step from the shortest.
    const TCamInterval& lo = tCap.aIntervals[0];
    const TCamInterval& hi = tCap.aIntervals[1];
    const TCamInterval& st = tCap.aIntervals[2];
    if (Shorter(want, lo) || Shorter(hi, want) || lo.den == 0) return false;
    if (st.num == 0 || st.den == 0) return true;
    // (want - lo) / step is whole: (1*lo.den - nFps*lo.num) * st.den divisible by nFps*lo.den*st.num.
    const u64 diffNum = static_cast<u64>(lo.den) - static_cast<u64>(nFps) * lo.num;
    const u64 diffDen = static_cast<u64>(nFps) * lo.den;
    const u64 a = diffNum * st.den, b = diffDen * st.num;
    return b != 0 && a % b == 0;
}

int EnumCamCaps(const plat::V4l2Fd& fd, std::vector<TCamCap>* pCaps) {
    pCaps->clear();
    bool bOk = true;
    u32 nFormats = 0;
    for (u32 f = 0; f < kMaxListed && bOk; ++f) {
        v4l2_fmtdesc d{};
        d.index = f;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (fd.Ioctl(VIDIOC_ENUM_FMT, &d) != 0) {
            if (errno != EINVAL) bOk = false;
            break;
        }
        ++nFormats;
        for (u32 s = 0; s < kMaxListed && bOk; ++s) {
            v4l2_frmsizeenum e{};
            e.index = s;
            e.pixel_format = d.pixelformat;
            if (fd.Ioctl(VIDIOC_ENUM_FRAMESIZES, &e) != 0) {
                const int err = errno;
                // A driver without a size list: the current format's size.
                i32 w = 0, h = 0;
                if (err == ENOTTY && s == 0 && CurrentSize(fd, d.pixelformat, &w, &h))
                    AddSize(fd, d.pixelformat, w, h, pCaps, &bOk);
                else if (err != EINVAL)
                    bOk = false;
                break;
            }
            if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                if (e.discrete.width == 0 || e.discrete.height == 0 || e.discrete.width > 16384 ||
                    e.discrete.height > 16384)
                    continue;
                AddSize(fd, d.pixelformat, static_cast<i32>(e.discrete.width), static_cast<i32>(e.discrete.height),
                        pCaps, &bOk);
                continue;
            }
            // A range of sizes: its smallest, the usual sizes it holds, its largest.
            for (const auto& [w, h] : SizesInRange(e.stepwise)) {
                if (!bOk) break;
                AddSize(fd, d.pixelformat, w, h, pCaps, &bOk);
            }
            break;
        }
    }
    return bOk && nFormats > 0 ? 0 : VC_CAM_NO_CAPS;
}

void CamFourcc(u32 dwPixFmt, char (&szOut)[5]) {
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((dwPixFmt >> (8 * i)) & 0xFF);
        szOut[i] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    szOut[4] = 0;
}
