// Stand-in of the image library: BMP to YUV with alpha, and logo blending,
// both done by libyuv.
#include <libyuv.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "outside/dezev.h"

// Gives the entry points C linkage and default visibility, so they can be looked up by name even
// when the rest of the library is built with hidden symbols.
#define DEZEV_API extern "C" __attribute__((visibility("default")))

namespace {

// Holds the state of one open handle. nKind decides which of conv or logo is meaningful.
// ImageUnitOpen fills it and ImageUnitProcess reads it.
struct CUnit {
    int nKind = 0;
    TImgBmpToYuvParam conv{};  // conversion units
    TImgLogoParam logo{};      // logo units
    // Logo units with transparency blend with their own weakened alpha.
    std::vector<std::uint8_t> alpha, beta;
};

// Reads little-endian whatever the host byte order. The top byte is widened first so that shifting
// it by 24 never lands in an int's sign bit.
std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool IsLayout(std::uint32_t l) { return l == DEZEV_LAYOUT_I420 || l == DEZEV_LAYOUT_NV12; }

// Chroma bytes of a w x h picture (w, h even): U and V, or UV.
std::size_t ChromaBytes(std::size_t w, std::size_t h) { return w * h / 2; }

// Checks the BMP headers and converts the picture, cropped to even size, into pPicture as I420 or
// NV12 according to the unit's layout. It then fills pAlpha with one byte per pixel and pBeta with
// one byte per chroma sample.
int Convert(const CUnit& u, const TImgBmpToYuvInput* in, TImgBmpToYuvOutput* out) {
    if (!in || !out || !in->pBmp || !in->pPicture || !in->pAlpha || !in->pBeta) return DEZEV_ERR_PARAM;
    const std::uint8_t* bmp = in->pBmp;
    const std::size_t len = in->dwBmpLength;
    constexpr std::size_t kHeaders = 54;  // file header 14 + info header 40
    if (len < kHeaders) return DEZEV_ERR_BMP_SIZE;
    if (bmp[0] != 'B' || bmp[1] != 'M') return DEZEV_ERR_BMP_FORMAT;
    const std::uint32_t offBits = Le32(bmp + 10);
    const std::uint32_t infoSize = Le32(bmp + 14);
    const auto width = static_cast<std::int32_t>(Le32(bmp + 18));
    const auto height = static_cast<std::int32_t>(Le32(bmp + 22));
    const std::uint16_t bpp = Le16(bmp + 28);
    const std::uint32_t compression = Le32(bmp + 30);
    // Only uncompressed bottom-up 24/32-bit pictures (32-bit bit fields are
    // taken as B, G, R, A like the plain form).
    if (infoSize < 40 || (bpp != 24 && bpp != 32) || !(compression == 0 || (compression == 3 && bpp == 32)))
        return DEZEV_ERR_BMP_FORMAT;
    if (width <= 0 || height <= 0) return DEZEV_ERR_BMP_SIZE;
    // BMP rows are padded to a multiple of 4 bytes: a 101-pixel 24-bit row is 303 bytes, so
    // (2424+31)/32*4 = 304.
    const std::size_t stride = (static_cast<std::size_t>(width) * bpp + 31) / 32 * 4;
    // Testing offBits > len first keeps len - offBits from wrapping. Nothing is read from the
    // pixel data until every row is known to be inside the buffer.
    if (offBits > len || stride * static_cast<std::size_t>(height) > len - offBits) return DEZEV_ERR_BMP_SIZE;
    // Odd edges are dropped so that every chroma sample covers a whole 2x2 block: 101 x 75 becomes
    // 100 x 74.
    const int w = width & ~1, h = height & ~1;
    if (w == 0 || h == 0) return DEZEV_ERR_BMP_SIZE;
    const std::size_t wh = static_cast<std::size_t>(w) * h;
    const bool nv12 = u.conv.dwLayout == DEZEV_LAYOUT_NV12;
    // pPicture needs luma plus half as much chroma; for 100 x 74 that is 7400 + 3700 = 11100
    // bytes.
    if (wh + ChromaBytes(w, h) > in->dwPartSize || wh > in->dwPartSize) return DEZEV_ERR_BMP_SIZE;

    // Rows are bottom-up: start at the top `h` rows and let libyuv flip.
    const std::uint8_t* src = bmp + offBits + (height - h) * stride;
    const int sstride = static_cast<int>(stride);
    std::uint8_t* y = in->pPicture;
    // For I420 this is the U plane and v follows a quarter-size plane later. For NV12 it is the
    // interleaved UV plane and v is not used.
    std::uint8_t* uvu = y + wh;
    std::uint8_t* v = uvu + wh / 4;
    std::vector<std::uint8_t> argb;
    const std::uint8_t* srcArgb = src;
    int argbStride = sstride;
    if (bpp == 24) {
        if (!nv12) {
            // The negative height makes libyuv read the rows bottom-up, so the output starts with
            // the top row.
            if (libyuv::RGB24ToI420(src, sstride, y, w, uvu, w / 2, v, w / 2, w, -h)) return DEZEV_ERR_BMP_FORMAT;
        } else {
            try {
                // NV12 from 24-bit goes through a temporary ARGB copy. That copy is already
                // flipped top-down by the negative height below it.
                argb.resize(wh * 4);
            } catch (const std::bad_alloc&) {
                return DEZEV_ERR_MEMORY;
            }
            if (libyuv::RGB24ToARGB(src, sstride, argb.data(), w * 4, w, -h)) return DEZEV_ERR_BMP_FORMAT;
            srcArgb = argb.data();
            argbStride = w * 4;
        }
    }
    // Decides the sign of the height below: file rows still need the flip, while the ARGB copy
    // does not.
    const bool flipped = srcArgb == src;  // still the bottom-up file rows
    if (bpp == 32 || nv12) {
        const int hh = flipped ? -h : h;
        const int r = nv12 ? libyuv::ARGBToNV12(srcArgb, argbStride, y, w, uvu, w, w, hh)
                           : libyuv::ARGBToI420(srcArgb, argbStride, y, w, uvu, w / 2, v, w / 2, w, hh);
        if (r) return DEZEV_ERR_BMP_FORMAT;
    }

    // Alpha, top row first. 24-bit pictures, and 32-bit ones whose alpha is
    // all zero (as most tools write them), are opaque.
    std::uint8_t* a = in->pAlpha;
    bool any = false;
    if (bpp == 32) {
        for (int r = 0; r < h; ++r) {
            // Alpha is read from the file rows in reverse, so that pAlpha is top-first like the Y
            // plane.
            const std::uint8_t* row = src + static_cast<std::size_t>(h - 1 - r) * stride;
            for (int c = 0; c < w; ++c) any |= (a[static_cast<std::size_t>(r) * w + c] = row[c * 4 + 3]) != 0;
        }
    }
    // No nonzero alpha byte makes the whole picture opaque (255), which also covers every 24-bit
    // picture.
    if (!any) std::memset(a, 255, wh);
    // Beta: the mean of each 2x2 block of alpha, once per chroma byte.
    std::uint8_t* b = in->pBeta;
    for (int r = 0; r < h / 2; ++r) {
        const std::uint8_t* a0 = a + static_cast<std::size_t>(2 * r) * w;
        const std::uint8_t* a1 = a0 + w;
        for (int c = 0; c < w / 2; ++c) {
            // The +2 rounds to nearest: alphas 255, 255, 0, 0 give (510+2)/4 = 128.
            const auto m = static_cast<std::uint8_t>((a0[2 * c] + a0[2 * c + 1] + a1[2 * c] + a1[2 * c + 1] + 2) / 4);
            if (nv12) {
                // In NV12 each chroma row is w bytes, and the U and V positions get the same mean.
                // In I420 one w/2 row of beta serves both planes.
                b[static_cast<std::size_t>(r) * w + 2 * c] = m;
                b[static_cast<std::size_t>(r) * w + 2 * c + 1] = m;
            } else {
                b[static_cast<std::size_t>(r) * (w / 2) + c] = m;
            }
        }
    }
    out->dwHeight = static_cast<std::uint32_t>(h);
    out->dwWidth = static_cast<std::uint32_t>(w);
    out->dwReserved = 0;
    out->byTransparency = u.conv.byTransparency;
    return DEZEV_OK;
}

// The copied record keeps the caller's pPicture, pAlpha and pBeta pointers, which Blend reads
// later. Those buffers must stay valid until the unit is closed.
int OpenLogo(CUnit& u, const TImgLogoParam* p) {
    if (!p->pPicture || !p->pAlpha || !p->pBeta || !IsLayout(static_cast<std::uint32_t>(p->nLayout)))
        return DEZEV_ERR_PARAM;
    const std::int64_t w = p->nLogoWidth, h = p->nLogoHeight;
    if (w <= 0 || h <= 0 || (w | h) & 1) return DEZEV_ERR_PARAM;
    // Whole logo inside the background. An odd position moves up or left by
    // one so that chroma lines up.
    const std::int64_t top = p->nTop & ~1, left = p->nLeft & ~1;
    // The bounds are checked in 64 bits, so left + w cannot overflow the 32-bit fields.
    if (top < 0 || left < 0 || p->nBackWidth <= 0 || p->nBackHeight <= 0 || left + w > p->nBackWidth ||
        top + h > p->nBackHeight)
        return DEZEV_ERR_OUTSIDE;
    u.logo = *p;
    u.logo.nTop = static_cast<std::int32_t>(top);
    u.logo.nLeft = static_cast<std::int32_t>(left);
    // Weakened weights are alpha x (255 - transparency) / 255. With transparency 64, alpha 255
    // becomes 191. Units without transparency keep empty vectors, and Blend then uses the caller's
    // planes.
    if (u.nKind == DEZEV_KIND_LOGO_TRANSPARENT && p->byTransparency) {
        const unsigned keep = 255u - p->byTransparency;
        const std::size_t na = static_cast<std::size_t>(w * h), nb = na / 2;
        try {
            u.alpha.resize(na);
            u.beta.resize(nb);
        } catch (const std::bad_alloc&) {
            return DEZEV_ERR_MEMORY;
        }
        for (std::size_t i = 0; i < na; ++i) u.alpha[i] = static_cast<std::uint8_t>(p->pAlpha[i] * keep / 255);
        // NV12 beta has w*h/2 bytes and I420 beta has w*h/4, so the I420 case fills only half of
        // u.beta.
        const std::size_t betaBytes = p->nLayout == static_cast<int>(DEZEV_LAYOUT_NV12) ? nb : nb / 2;
        for (std::size_t i = 0; i < betaBytes; ++i) u.beta[i] = static_cast<std::uint8_t>(p->pBeta[i] * keep / 255);
    }
    return DEZEV_OK;
}

// Blends the logo into the frame in place. Luma is weighted by alpha and chroma by beta. The frame
// must match the size and layout given at open.
int Blend(const CUnit& u, const TImgPlanes* f) {
    const TImgLogoParam& p = u.logo;
    if (!f || !f->pY || !f->pU || (!f->pV && p.nLayout != static_cast<int>(DEZEV_LAYOUT_NV12))) return DEZEV_ERR_PARAM;
    if (f->nWidth != p.nBackWidth || f->nHeight != p.nBackHeight || f->nLayout != p.nLayout) return DEZEV_ERR_FRAME;
    const int w = p.nLogoWidth, h = p.nLogoHeight, fw = f->nWidth;
    const std::size_t wh = static_cast<std::size_t>(w) * h;
    const std::uint8_t* alpha = u.alpha.empty() ? p.pAlpha : u.alpha.data();
    const std::uint8_t* beta = u.beta.empty() ? p.pBeta : u.beta.data();
    // This is the logo's top-left in the Y plane. Top and left were made even at open, so the
    // chroma offsets below divide exactly.
    std::uint8_t* dy = f->pY + static_cast<std::size_t>(p.nTop) * fw + p.nLeft;
    libyuv::BlendPlane(p.pPicture, w, dy, fw, alpha, w, dy, fw, w, h);
    const std::size_t crow = static_cast<std::size_t>(p.nTop / 2);
    if (p.nLayout == static_cast<int>(DEZEV_LAYOUT_NV12)) {
        // An NV12 chroma row is fw bytes of UV pairs, so the even nLeft points at a U byte.
        std::uint8_t* duv = f->pU + crow * fw + p.nLeft;
        libyuv::BlendPlane(p.pPicture + wh, w, duv, fw, beta, w, duv, fw, w, h / 2);
    } else {
        const int cw = w / 2, fcw = fw / 2;
        std::uint8_t* du = f->pU + crow * fcw + p.nLeft / 2;
        std::uint8_t* dv = f->pV + crow * fcw + p.nLeft / 2;
        libyuv::BlendPlane(p.pPicture + wh, cw, du, fcw, beta, cw, du, fcw, cw, h / 2);
        libyuv::BlendPlane(p.pPicture + wh + wh / 4, cw, dv, fcw, beta, cw, dv, fcw, cw, h / 2);
    }
    return DEZEV_OK;
}

}  // namespace

// nKind selects how pParam is read. Conversion kinds copy sizeof(TImgBmpToYuvParam) bytes from it.
// On any failure the unique_ptr frees the unit and *phUnit is left untouched.
DEZEV_API int ImageUnitOpen(void** phUnit, void* pParam, void* /*pReserved*/, int nKind) {
    if (!phUnit || !pParam) return DEZEV_ERR_PARAM;
    auto u = std::unique_ptr<CUnit>(new (std::nothrow) CUnit);
    if (!u) return DEZEV_ERR_MEMORY;
    u->nKind = nKind;
    int r = DEZEV_OK;
    switch (nKind) {
    case DEZEV_KIND_BMP_TO_YUV:
    case DEZEV_KIND_BMP_TO_YUV_TRANSPARENT:
        std::memcpy(&u->conv, pParam, sizeof u->conv);
        if (!IsLayout(u->conv.dwLayout)) r = DEZEV_ERR_PARAM;
        break;
    case DEZEV_KIND_LOGO:
    case DEZEV_KIND_LOGO_TRANSPARENT:
        r = OpenLogo(*u, static_cast<const TImgLogoParam*>(pParam));
        break;
    default:
        r = DEZEV_ERR_PARAM;
    }
    if (r != DEZEV_OK) return r;
    *phUnit = u.release();
    return DEZEV_OK;
}

// Logo kinds ignore pOut. Open has already refused any other kind, so a unit reaching the blend
// branch always holds a logo record.
DEZEV_API int ImageUnitProcess(void* hUnit, void* pIn, void* pOut) {
    auto* u = static_cast<CUnit*>(hUnit);
    if (!u) return DEZEV_ERR_PARAM;
    if (u->nKind == DEZEV_KIND_BMP_TO_YUV || u->nKind == DEZEV_KIND_BMP_TO_YUV_TRANSPARENT)
        return Convert(*u, static_cast<const TImgBmpToYuvInput*>(pIn), static_cast<TImgBmpToYuvOutput*>(pOut));
    return Blend(*u, static_cast<const TImgPlanes*>(pIn));
}

// Takes only a handle from ImageUnitOpen. The handle must not be used again after this call.
DEZEV_API int ImageUnitClose(void* hUnit) {
    if (!hUnit) return DEZEV_ERR_PARAM;
    delete static_cast<CUnit*>(hUnit);
    return DEZEV_OK;
}
