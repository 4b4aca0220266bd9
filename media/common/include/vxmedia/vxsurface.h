#pragma once
// A decoded picture that stays in a decoder's surface, as the decoders hand
// it to the player and the encoders in a frame of kind VXFRAME_KIND_SURFACE:
// the frame's data points to a TDecDirectSurface, whose first field is the
// surface. The surface is reached through IVxSurface alone, so a reader maps
// it without linking the decoder.
#include <cstddef>
#include <cstring>

#include "zep/zeptypes.h"

// What a read-only lock gives: the two planes of an NV12 picture.
struct TVxSurfaceMap {
    const u8* pY;     // width x height luma bytes, rows pitch apart
    const u8* pUV;    // height/2 rows of interleaved U, V bytes, pitch apart
    u32 dwPitch;      // bytes from one row to the next, in both planes
    u32 dwWidth;      // the surface's size in pixels
    u32 dwHeight;
};

// A decoder surface. Lock and unlock come in pairs on one thread; the map
// holds until the unlock. The surface belongs to its decoder: readers never
// delete it.
class IVxSurface {
public:
    // 0 with the planes, else a code (the map is then zero).
    virtual int LockNV12(TVxSurfaceMap* pMap) = 0;
    virtual void Unlock() = 0;

protected:
    ~IVxSurface() = default;
};

// The picture description beside the surface: which surface, and the part
// of it that holds the picture.
struct TDecPictureDesc {
    u32 m_adwHead[2];        // 0: zero
    u32 m_dwSampleFormat;    // 8: 1
    u32 m_dwReserved;        // 12: zero
    void* m_pCodec;          // 16: the back end that filled it
    IVxSurface* m_pSurface;  // 24: the surface of the picture
    i32 m_rcSrc[4];          // 32: source rectangle: left, top, right, bottom
    i32 m_rcDst[4];          // 48: (0, 0, surface width, surface height)
    u32 m_adwTail[14];       // 64: zero
    u32 m_dwAlpha;           // 120: 0x10000
    u32 m_dwPad;             // 124
};
static_assert(sizeof(TDecPictureDesc) == 128);
static_assert(offsetof(TDecPictureDesc, m_pSurface) == 24);
static_assert(offsetof(TDecPictureDesc, m_rcSrc) == 32);
static_assert(offsetof(TDecPictureDesc, m_rcDst) == 48);
static_assert(offsetof(TDecPictureDesc, m_dwAlpha) == 120);

// The record a surface frame's data points to (seven fields).
struct TDecDirectSurface {
    IVxSurface* m_pSurface;       // 0: the picture's surface
    void* m_pDevice;              // 8: the decoder's device
    void* m_hWnd;                 // 16: the window the decoder was opened for (X11 id)
    TDecPictureDesc* m_pDesc;     // 24: its description (surface and source rectangle)
    u32 m_dwZero;                 // 32
    u32 m_dwAllocator;            // 36: zero from the decoders that own no frame allocator
    u32 m_dwSession;              // 40: zero likewise
};
static_assert(sizeof(TDecDirectSurface) == 48);
static_assert(offsetof(TDecDirectSurface, m_pDevice) == 8);
static_assert(offsetof(TDecDirectSurface, m_hWnd) == 16);
static_assert(offsetof(TDecDirectSurface, m_pDesc) == 24);
static_assert(offsetof(TDecDirectSurface, m_dwZero) == 32);
static_assert(offsetof(TDecDirectSurface, m_dwSession) == 40);

// The hand-over of a surface picture to whoever takes it (the encoders, the
// player): the surface is mapped read-only for the time of this copy and no
// longer. Copies the w x h picture from the description's source rectangle
// as packed NV12 (w * h luma bytes, then h/2 rows of w interleaved chroma
// bytes) into pDst. 0, or -1 when the record names no surface, the picture
// does not lie in it, or it cannot be mapped.
inline int VxSurfaceCopyNV12(const TDecDirectSurface* pD, u32 w, u32 h, u8* pDst) {
    if (!pD || !pD->m_pSurface || !pDst) return -1;
    u32 x0 = 0, y0 = 0;
    if (pD->m_pDesc && pD->m_pDesc->m_rcSrc[0] > 0) x0 = static_cast<u32>(pD->m_pDesc->m_rcSrc[0]) & ~1u;
    if (pD->m_pDesc && pD->m_pDesc->m_rcSrc[1] > 0) y0 = static_cast<u32>(pD->m_pDesc->m_rcSrc[1]) & ~1u;
    TVxSurfaceMap m{};
    if (pD->m_pSurface->LockNV12(&m) != 0) return -1;
    if (static_cast<u64>(x0) + w > m.dwWidth || static_cast<u64>(y0) + h > m.dwHeight) {
        pD->m_pSurface->Unlock();
        return -1;
    }
    for (u32 y = 0; y < h; ++y)
        std::memcpy(pDst + static_cast<size_t>(y) * w, m.pY + static_cast<size_t>(y0 + y) * m.dwPitch + x0, w);
    u8* uv = pDst + static_cast<size_t>(w) * h;
    for (u32 y = 0; y < h / 2; ++y)
        std::memcpy(uv + static_cast<size_t>(y) * w, m.pUV + static_cast<size_t>(y0 / 2 + y) * m.dwPitch + x0, w);
    pD->m_pSurface->Unlock();
    return 0;
}
