#pragma once
// Records that cross the video encoder's boundary, shared with the capture
// library, the OSD library and the player front.
#include <cstddef>

#include "nexort/nexoapi.h"

// Raw frame types.
enum : i32 {
    VE_FRAME_RGB24 = 101,
    VE_FRAME_ARGB32 = 102,
    VE_FRAME_YUY2 = 108,
    VE_FRAME_NV12 = 111,
    VE_FRAME_I420 = 112,
    VE_FRAME_HWSURFACE = 113,
};

// One raw picture. In-process record: field order as designed, 56 bytes on
// x86-64 because the data pointer is 8 bytes.
struct TVERawFrame {
    u8* m_pData;           // 0: the picture; type 113: the decoder's surface descriptor
    u32 m_dwLength;        // 8: bytes of the picture as given
    i32 m_nWidth;          // 12
    i32 m_nHeight;         // 16
    u32 m_dwTimeStamp;     // 20: 90 kHz
    u32 m_dwReserved1;     // 24: carried along
    u64 m_qwCaptureTime;   // 32: milliseconds (4 bytes of padding before)
    u32 m_dwFrameNum;      // 40
    i32 m_nFrameType;      // 44: VE_FRAME_*
    u32 m_dwReserved2;     // 48: carried along
    u32 m_dwFrameRate;     // 52: carried along
};
static_assert(sizeof(TVERawFrame) == 56);
static_assert(offsetof(TVERawFrame, m_qwCaptureTime) == 32);
