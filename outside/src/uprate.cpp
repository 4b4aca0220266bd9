// Stand-in of the frame-rate conversion library: the interpolated picture
// is the per-plane mean of the previous and the new picture (libyuv).
#include <libyuv.h>

#include <cstring>
#include <new>

#include "outside/uprate.h"

#define UPRATE_API extern "C" __attribute__((visibility("default")))

namespace {
constexpr std::int32_t kMaxSide = 8192;

// The picture layout of the video codec library's I420 output: Y of w x h,
// then U and V of w/2 x (h+1)/2 each (an odd width keeps w/2 chroma columns,
// an odd height rounds its chroma rows up).
std::int32_t ChromaW(std::int32_t w) { return w / 2; }
std::int32_t ChromaH(std::int32_t h) { return (h + 1) / 2; }
std::size_t PictureBytes(std::int32_t w, std::int32_t h) {
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) +
           2 * static_cast<std::size_t>(ChromaW(w)) * static_cast<std::size_t>(ChromaH(h));
}

// A size the context can hold: within the capacity, with chroma.
bool Fits(const TMTFrucContext* c, std::int32_t w, std::int32_t h) {
    return c->pPrev && w > 1 && h > 0 && w <= c->nCapWidth && h <= c->nCapHeight;
}
}  // namespace

UPRATE_API void OpenMTFruc(TMTFrucContext* pCtx, std::int32_t nCapWidth, std::int32_t nCapHeight) {
    if (!pCtx) return;
    delete[] pCtx->pPrev;
    std::memset(pCtx, 0, sizeof(*pCtx));
    if (nCapWidth <= 0 || nCapHeight <= 0 || nCapWidth > kMaxSide || nCapHeight > kMaxSide) {
        pCtx->nOpenResult = MTFRUC_ERR_PARAM;
        return;
    }
    pCtx->pPrev = new (std::nothrow) std::uint8_t[PictureBytes(nCapWidth, nCapHeight)];
    if (!pCtx->pPrev) {
        pCtx->nOpenResult = MTFRUC_ERR_MEMORY;
        return;
    }
    pCtx->nCapWidth = nCapWidth;
    pCtx->nCapHeight = nCapHeight;
    pCtx->nOpenResult = MTFRUC_OK;
}

UPRATE_API void ResetMTFruc(TMTFrucContext* pCtx, std::int32_t nWidth, std::int32_t nHeight,
                            const std::uint8_t* pSrc, void* /*pMotionVectors*/) {
    if (!pCtx) return;
    pCtx->bPrimed = 0;
    if (!pSrc || !Fits(pCtx, nWidth, nHeight)) return;
    pCtx->nWidth = nWidth;
    pCtx->nHeight = nHeight;
    std::memcpy(pCtx->pPrev, pSrc, PictureBytes(nWidth, nHeight));
    pCtx->bPrimed = 1;
}

UPRATE_API void CloseMTFruc(TMTFrucContext* pCtx) {
    if (!pCtx) return;
    delete[] pCtx->pPrev;
    pCtx->pPrev = nullptr;
    pCtx->bPrimed = 0;
}

UPRATE_API void GetMultiFrame(TMTFrucContext* pCtx, const std::uint8_t* pSrc, std::uint8_t* pOutY,
                              std::uint8_t* pOutU, std::uint8_t* pOutV, void* /*pMotionVectors*/,
                              std::int32_t nStrideY, std::int32_t nStrideU, std::int32_t nStrideV) {
    if (!pCtx || !pCtx->bPrimed) return;
    const std::int32_t w = pCtx->nWidth, h = pCtx->nHeight, cw = ChromaW(w), ch = ChromaH(h);
    // No picture made: the previous one is dropped, so that the caller sees
    // it and restarts the conversion.
    if (!pSrc || !pOutY || !pOutU || !pOutV || !Fits(pCtx, w, h) || nStrideY < w || nStrideU < cw || nStrideV < cw) {
        pCtx->bPrimed = 0;
        return;
    }
    const std::size_t ySize = static_cast<std::size_t>(w) * h, cSize = static_cast<std::size_t>(cw) * ch;
    const std::uint8_t* prev = pCtx->pPrev;
    libyuv::InterpolatePlane(prev, w, pSrc, w, pOutY, nStrideY, w, h, 128);
    libyuv::InterpolatePlane(prev + ySize, cw, pSrc + ySize, cw, pOutU, nStrideU, cw, ch, 128);
    libyuv::InterpolatePlane(prev + ySize + cSize, cw, pSrc + ySize + cSize, cw, pOutV, nStrideV, cw, ch, 128);
    std::memcpy(pCtx->pPrev, pSrc, PictureBytes(w, h));
}
