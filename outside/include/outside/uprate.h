#pragma once
// Frame-rate conversion library "UPRATE_DLL.dll" (built as
// libUPRATE_DLL.so): the conversion context and the four entry points that
// the video decoder binds by name. The caller owns the 132-byte context and
// passes it to every call; the library keeps its state in it. Pictures are
// I420, planes one after another (Y of width x height, then U and V of
// width/2 x (height+1)/2 each, as the video codec library writes them).
#include <cstddef>
#include <cstdint>

enum : std::int32_t {
    MTFRUC_OK = 0,
    MTFRUC_ERR_PARAM = 1,   // NULL context or a capacity out of range
    MTFRUC_ERR_MEMORY = 2,
};

// The context: 132 bytes, 4-byte aligned (it sits at offset 24 of the
// decoder's 156-byte channel record).
#pragma pack(push, 4)
struct TMTFrucContext {
    std::uint8_t* pPrev;          // 0: the previous picture, capacity-sized, owned by the library
    std::int32_t nCapWidth;       // 8: size the context was opened for
    std::int32_t nCapHeight;      // 12
    std::int32_t nWidth;          // 16: size of the pictures since the last reset
    std::int32_t nHeight;         // 20
    std::int32_t bPrimed;         // 24: a previous picture is held
    std::uint8_t abyReserved[92]; // 28
    std::int32_t nOpenResult;     // 120: result of OpenMTFruc, read by the caller
    std::uint8_t abyTail[8];      // 124
};
#pragma pack(pop)
static_assert(sizeof(TMTFrucContext) == 132);
static_assert(offsetof(TMTFrucContext, nOpenResult) == 120);

extern "C" {
// Opens the context for pictures up to nCapWidth x nCapHeight; the result
// goes to nOpenResult. A context is zeroed before its first open; opening
// it again frees what it held.
using PFN_OpenMTFruc = void (*)(TMTFrucContext* pCtx, std::int32_t nCapWidth, std::int32_t nCapHeight);
// Restarts the conversion at nWidth x nHeight with pSrc as the previous
// picture. pMotionVectors: the decoder's motion vectors of pSrc (not used by
// this build).
using PFN_ResetMTFruc = void (*)(TMTFrucContext* pCtx, std::int32_t nWidth, std::int32_t nHeight,
                                 const std::uint8_t* pSrc, void* pMotionVectors);
// Frees what the context holds; it may be opened again.
using PFN_CloseMTFruc = void (*)(TMTFrucContext* pCtx);
// Writes the picture halfway between the previous picture and pSrc into the
// three planes, then keeps pSrc as the previous picture. This build takes
// the per-plane mean and ignores the motion vectors. When it makes no
// picture (not primed, a size or stride it cannot take) bPrimed is 0 after
// the call.
using PFN_GetMultiFrame = void (*)(TMTFrucContext* pCtx, const std::uint8_t* pSrc, std::uint8_t* pOutY,
                                   std::uint8_t* pOutU, std::uint8_t* pOutV, void* pMotionVectors,
                                   std::int32_t nStrideY, std::int32_t nStrideU, std::int32_t nStrideV);
}
