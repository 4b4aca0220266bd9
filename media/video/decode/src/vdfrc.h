#pragma once
// Frame-rate conversion of software-decoded pictures, 64 channels by port,
// through the conversion library "UPRATE_DLL.dll" (outside/uprate.h).
#include <cstddef>

#include "outside/uprate.h"
#include "vxdecode/vxdecrec.h"

enum : u32 { VD_FRC_CHANNELS = 64 };

// One conversion channel: 156 bytes, zeroed when made.
struct FRAMEFRC {
    i32 bOpen;           // 0: 1 after OpenMTFruc succeeded, 0 after close
    i32 nWidth;          // 4: size of the pictures last given to the context
    i32 nHeight;         // 8
    i32 nCapWidth;       // 12: size the context was opened for (first 1920 x 1088)
    i32 nCapHeight;      // 16
    u32 dwLastFrameId;   // 20: frame id of the picture last given to the context
    TMTFrucContext tCtx; // 24: owned and filled by the conversion library
};
static_assert(sizeof(FRAMEFRC) == 156);
static_assert(offsetof(FRAMEFRC, tCtx) == 24);

// Writes the picture halfway between the previous one and pDecoded (an I420
// picture: data, frame id, width, height) into the three planes. 0; 32 a
// port above 63; 44 the conversion library is missing; 6 no memory for the
// channel; a non-zero open result of the library; 63 an entry point missing.
// A first picture, a new size, bReset 1 or a gap in the frame ids only
// (re)start the conversion and write nothing; the caller tells those cases
// by its own reset flag and frame-id check.
int VP_Frc_Process(u32 dwPort, __tVXFrameInfo* pDecoded, u8* pOutY, i32 nStrideY, u8* pOutU, i32 nStrideU, u8* pOutV,
                   i32 nStrideV, void* pMotionVectors, i32 bReset);

// Loads the conversion library from this library's folder when it is not
// loaded yet: 0, or 44.
int VX_DLL_LoadComDll();

// The library's entry points: 44 without the library, 63 without the entry
// point (nothing is done then). OpenMTFruc gives the context's result word.
int OpenMTFruc(TMTFrucContext* pCtx, i32 nCapWidth, i32 nCapHeight);
int ResetMTFruc(TMTFrucContext* pCtx, i32 nWidth, i32 nHeight, const u8* pSrc, void* pMotionVectors);
int CloseMTFruc(TMTFrucContext* pCtx);
int GetMultiFrame(TMTFrucContext* pCtx, const u8* pSrc, u8* pOutY, u8* pOutU, u8* pOutV, void* pMotionVectors,
                  i32 nStrideY, i32 nStrideU, i32 nStrideV);
