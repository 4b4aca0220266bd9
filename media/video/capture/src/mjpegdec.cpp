/*
 * Decodes camera JPEG frames with one libjpeg-turbo handle per decoder into m_out, which Data and
 * Length expose until the next Decode. An RGB24 request decodes straight to bottom-up BGR and
 * needs the JPEG to match the requested size. An I420 request goes through ToI420. A 4:2:0 JPEG
 * whose planes are exactly I420's decodes in place. Any other JPEG is decoded into its own planes,
 * converted to I420 with libyuv and, when the sizes differ, scaled bilinearly.
 */
#include "mjpegdec.h"

#include <turbojpeg.h>

#include <libyuv.h>

namespace {
// Larger pictures than any camera gives are refused before memory is taken.
constexpr int kMaxSide = 8192;

// Rounds up, as I420 chroma does: 641 gives 321.
int Half(int n) { return (n + 1) / 2; }

// The flags of every decode: a frame with a recoverable fault (a truncated
// scan is common with cameras) still gives its picture.
constexpr int kTjFlags = 0;

// A warning still leaves a usable picture, so it counts as decoded.
bool Decoded(void* h, int r) { return r == 0 || tjGetErrorCode(h) == TJERR_WARNING; }
}  // namespace

CMjpegDecoder::CMjpegDecoder() : m_hTj(tjInitDecompress()) {}

CMjpegDecoder::~CMjpegDecoder() {
    if (m_hTj) tjDestroy(m_hTj);
}

int CMjpegDecoder::Decode(const u8* pData, size_t nLength, int nWidth, int nHeight, int nType) {
    // Refuses a missing handle or input, a length beyond the int range, and sizes under 2 or over
    // 8192, all before any header is read.
    if (!m_hTj || !pData || nLength == 0 || nLength > 0x7FFFFFFF || nWidth < 2 || nHeight < 2 ||
        nWidth > kMaxSide || nHeight > kMaxSide)
        return MJPEG_BAD;
    int jw = 0, jh = 0, samp = 0, space = 0;
    if (tjDecompressHeader3(m_hTj, pData, static_cast<unsigned long>(nLength), &jw, &jh, &samp, &space) != 0)
        return MJPEG_BAD;
    // The header's sizes are bounded too, so the plane buffers below stay within 8192 x 8192.
    if (jw < 1 || jh < 1 || jw > kMaxSide || jh > kMaxSide) return MJPEG_BAD;
    if (nType == VE_FRAME_I420) return ToI420(pData, nLength, jw, jh, samp, nWidth, nHeight);
    // RGB24 has no scaling path, so a JPEG of another size is refused.
    if (nType != VE_FRAME_RGB24 || jw != nWidth || jh != nHeight) return MJPEG_BAD;
    m_out.resize(static_cast<size_t>(nWidth) * nHeight * 3);
    const int r = tjDecompress2(m_hTj, pData, static_cast<unsigned long>(nLength), m_out.data(), nWidth, nWidth * 3,
                                nHeight, TJPF_BGR, kTjFlags | TJFLAG_BOTTOMUP);
    return Decoded(m_hTj, r) ? MJPEG_OK : MJPEG_BAD;
}

int CMjpegDecoder::ToI420(const u8* pData, size_t nLength, int jw, int jh, int nSamp, int nWidth, int nHeight) {
    // Only these four samplings have a conversion below. Any other answers MJPEG_NO_I420, which
    // makes the device switch its decoding to RGB24.
    if (nSamp != TJSAMP_420 && nSamp != TJSAMP_422 && nSamp != TJSAMP_444 && nSamp != TJSAMP_GRAY)
        return MJPEG_NO_I420;
    const size_t outY = static_cast<size_t>(nWidth) * nHeight;
    const size_t outC = static_cast<size_t>(Half(nWidth)) * Half(nHeight);
    m_out.resize(outY + 2 * outC);
    u8* oY = m_out.data();
    u8* oU = oY + outY;
    u8* oV = oU + outC;
    const unsigned long len = static_cast<unsigned long>(nLength);

    // The common case: a 4:2:0 JPEG of the chosen size decodes in place,
    // where libjpeg-turbo's planes are exactly I420's. Of an odd width or
    // height it writes padded planes (a row or column more), which would run
    // into the next plane.
    const bool bExactPlanes = tjPlaneWidth(0, jw, nSamp) == nWidth && tjPlaneHeight(0, jh, nSamp) == nHeight &&
                              tjPlaneWidth(1, jw, nSamp) == Half(nWidth) &&
                              tjPlaneHeight(1, jh, nSamp) == Half(nHeight);
    if (nSamp == TJSAMP_420 && jw == nWidth && jh == nHeight && bExactPlanes) {
        unsigned char* planes[3] = {oY, oU, oV};
        // Example: at 640 x 480 the luma stride is 640 and both chroma strides are 320, with U at
        // offset 307200 and V at 384000 in m_out.
        int strides[3] = {nWidth, Half(nWidth), Half(nWidth)};
        const int r = tjDecompressToYUVPlanes(m_hTj, pData, len, planes, nWidth, strides, nHeight, kTjFlags);
        return Decoded(m_hTj, r) ? MJPEG_OK : MJPEG_BAD;
    }

    // The JPEG's own sampling first.
    int pw[3], ph[3];
    size_t total = 0;
    const int nPlanes = nSamp == TJSAMP_GRAY ? 1 : 3;
    for (int i = 0; i < nPlanes; ++i) {
        // tjPlaneWidth and tjPlaneHeight give the padded plane sizes. Each plane's own width
        // therefore serves as its stride, and the planes sit back to back in m_planes.
        pw[i] = tjPlaneWidth(i, jw, nSamp);
        ph[i] = tjPlaneHeight(i, jh, nSamp);
        if (pw[i] < 1 || ph[i] < 1) return MJPEG_BAD;
        total += static_cast<size_t>(pw[i]) * ph[i];
    }
    m_planes.resize(total);
    unsigned char* planes[3] = {m_planes.data(), nullptr, nullptr};
    int strides[3] = {pw[0], 0, 0};
    if (nPlanes == 3) {
        planes[1] = planes[0] + static_cast<size_t>(pw[0]) * ph[0];
        planes[2] = planes[1] + static_cast<size_t>(pw[1]) * ph[1];
        strides[1] = pw[1];
        strides[2] = pw[2];
    }
    // Decoding at the JPEG's own size keeps the planes exactly as measured above.
    const int r = tjDecompressToYUVPlanes(m_hTj, pData, len, planes, jw, strides, jh, kTjFlags);
    if (!Decoded(m_hTj, r)) return MJPEG_BAD;

    // Then I420 of the JPEG's size: in the output when the sizes agree.
    const bool same = jw == nWidth && jh == nHeight;
    u8 *dY = oY, *dU = oU, *dV = oV;
    // When the sizes differ, the I420 form goes to m_i420 at the JPEG's size and is then scaled
    // into m_out.
    if (!same) {
        const size_t y = static_cast<size_t>(jw) * jh, c = static_cast<size_t>(Half(jw)) * Half(jh);
        m_i420.resize(y + 2 * c);
        dY = m_i420.data();
        dU = dY + y;
        dV = dU + c;
    }
    const int cw = Half(jw);
    int c = 0;
    switch (nSamp) {
        case TJSAMP_422:
            c = libyuv::I422ToI420(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], dY, jw, dU, cw,
                                   dV, cw, jw, jh);
            break;
        case TJSAMP_444:
            c = libyuv::I444ToI420(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], dY, jw, dU, cw,
                                   dV, cw, jw, jh);
            break;
        case TJSAMP_420:
            c = libyuv::I420Copy(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], dY, jw, dU, cw,
                                 dV, cw, jw, jh);
            break;
        // Grey fills luma from the single plane and sets both chroma planes to neutral.
        default:  // grey
            c = libyuv::I400ToI420(planes[0], strides[0], dY, jw, dU, cw, dV, cw, jw, jh);
            break;
    }
    if (c != 0) return MJPEG_BAD;
    if (same) return MJPEG_OK;
    // Scales bilinearly from the JPEG's size to the chosen size, for example 1280 x 720 into 640 x
    // 360.
    c = libyuv::I420Scale(dY, jw, dU, cw, dV, cw, jw, jh, oY, nWidth, oU, Half(nWidth), oV, Half(nWidth), nWidth,
                          nHeight, libyuv::kFilterBilinear);
    return c == 0 ? MJPEG_OK : MJPEG_BAD;
}
