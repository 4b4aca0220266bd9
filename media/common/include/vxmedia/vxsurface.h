#pragma once
// A decoded picture that stays in a decoder's surface, as the decoders hand
// it to the player and the encoders in a frame of kind VXFRAME_KIND_SURFACE:
// the frame's data points to a TDecDirectSurface, whose first field is the
// surface. The surface is reached through IVxSurface alone, so a reader maps
// it without linking the decoder.
#include <cstddef>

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
