#pragma once
// Records that cross the video encoder's boundary, shared with the capture
// library, the OSD library and the player front. The encoded-frame record
// TVEEncFrame is in vxmedia/vxmediarec.h.
#include <cstddef>

#include "nexort/nexoapi.h"
#include "vxmedia/vxmediarec.h"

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

// Encoder parameter block: twelve signed 32-bit values, 48 bytes.
struct TVEEncParam {
    i32 m_nFrameRate;     // 0: frames per second, 1..60
    i32 m_nCapFrameRate;  // 4: rate of the source (logged only)
    i32 m_nBitrate;       // 8: kbit/s, 1..100000
    i32 m_nWidth;         // 12: 1..4096
    i32 m_nHeight;        // 16: 1..2160
    i32 m_nQp;            // 20
    i32 m_nKeyInterval;   // 24: frames; 0 lets the hardware encoder use 75
    i32 m_nProfile;       // 28: H.264 66, 77 or 100
    i32 m_nLevel;         // 32: H.264 level
    i32 m_nBFrameFlags;   // 36: bit 0 B frames (hardware), bit 7 single slice (software)
    i32 m_nMediaType;     // 40: VE_MEDIA_*
    i32 m_nMD5;           // 44: logged only; the digest is switched by VXVE_EnableMD5
};
static_assert(sizeof(TVEEncParam) == 48);

// Media types of the encoder.
enum : i32 { VE_MEDIA_JPEG = 26, VE_MEDIA_H264 = 106, VE_MEDIA_H265 = 111 };
// Bits of m_nBFrameFlags.
enum : i32 { VE_BFLAG_BFRAMES = 0x01, VE_BFLAG_SINGLE_SLICE = 0x80 };

// Kinds of the run-time information callback.
enum : u32 { VE_RTINFO_ENCODE_FAIL = 5, VE_RTINFO_OSD_FAIL = 12 };

// Record of the run-time information callback: eight 32-bit values.
struct TVERunTimeInfo {
    u32 m_dwKind;       // 0: VE_RTINFO_*
    u32 m_dwReserved1;  // 4: 0
    u32 m_dwFrameNum;   // 8: the raw picture's frame number, 0 when none
    u32 m_dwReserved2;  // 12: 0
    u32 m_dwError;      // 16
    u32 m_adwReserved[3];  // 20: 0
};
static_assert(sizeof(TVERunTimeInfo) == 32);

// Digest handed with each encoded frame while the digest is on.
struct TVEMD5Info {
    const char* m_pszDigest;  // 0: kept by the digest library in the port's context
    u32 m_dwLength;           // 8: always 40
};

// Text-OSD configuration (172 bytes on the design's 32-bit build; the font
// path pointer makes it 184 here, and the size field must hold our sizeof).
struct VX_OSD_MODECONFIG {
    u32 m_dwSize;          // 0: sizeof(VX_OSD_MODECONFIG)
    u32 m_dwMode;          // 4: bit 0 must be set; other bits carried along
    u32 m_dwEnable;        // 8: 1 shows the text
    u32 m_dwColor;         // 12: 0xAARRGGBB
    u32 m_dwFontSize;      // 16
    i32 m_nAngle;          // 20: degrees
    i32 m_nLayer;          // 24: carried along
    char m_szText[128];    // 28: UTF-8
    const char* m_pszFontPath;  // 160 (156 on 32-bit): at most 511 characters, or NULL
    i32 m_nWidth;          // 168: carried along
    i32 m_nHeight;         // 172: carried along
    u32 m_dwAutoSize;      // 176: non-zero: the font resolution follows the picture size
};
static_assert(sizeof(VX_OSD_MODECONFIG) == 184);
static_assert(offsetof(VX_OSD_MODECONFIG, m_pszFontPath) == 160);

// Picture-OSD parameters: a whole BMP file image (54 bytes of headers, then
// 32-bit pixels, rows bottom-up) drawn into a rectangle of the playing window.
// A rectangle whose left is not below its right, or whose top is not below
// its bottom, draws nothing. The caller keeps the bytes; receivers copy them.
// In-process record: field order as designed, 32 bytes on x86-64.
struct TVXOsdBmpParam {
    i32 left, top, right, bottom;  // 0: window coordinates
    u32 dwLength;                  // 16: bytes of the image
    u8* pBmp;                      // 24
};
static_assert(sizeof(TVXOsdBmpParam) == 32);
static_assert(offsetof(TVXOsdBmpParam, dwLength) == 16);
static_assert(offsetof(TVXOsdBmpParam, pBmp) == 24);
