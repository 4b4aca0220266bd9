#pragma once
// The control events between zorb's push application (205) and the push
// worker qepush (207), and their records. The records cross the Zep node
// between two processes: their byte layout is fixed (little-endian, natural
// alignment) and checked below.
#include <cstddef>

#include "zep/zeptypes.h"

constexpr u16 ZORB_PUSH_APP = 205;
constexpr u16 QEPUSH_APP = 207;
constexpr u16 ZORB_NODE_PORT = 6215;

enum : u16 {
    MPEVT_START = 1000,
    MPEVT_START_RSP = 1001,
    MPEVT_STOP = 1002,
    MPEVT_ADCTL = 1003,
    MPEVT_ADCTL_RSP = 1004,
    MPEVT_OSDCTL = 1005,
    MPEVT_OSDCTL_RSP = 1006,
    MPEVT_RTMPLOST = 1007,
    MPEVT_CHECK_TIMER = 1008,
    MPEVT_START_TIMEOUT = 1009,
    MPEVT_PUSHSTATE = 1010,
    MPEVT_GET_CAP_RESOLUTION = 1011,
    MPEVT_GET_CAP_RESOLUTION_RSP = 1012,
};

// Push start parameter, 316 bytes; zorb turns it into qepush's argv.
struct TMpStartParam {
    char m_szUrl[256];             // 0   URL, at most 255 bytes, zero-filled   argv 1
    i32 m_bDesktop;                // 256 desktop (else camera)                 argv 8
    i32 m_nRectW;                  // 260                                       argv 11
    i32 m_nRectH;                  // 264                                       argv 12
    i32 m_nRectX;                  // 268                                       argv 9
    i32 m_nRectY;                  // 272                                       argv 10
    i32 m_nOutW;                   // 276                                       argv 6
    i32 m_nOutH;                   // 280                                       argv 7
    i32 m_nBitrate;                // 284 kbit/s                                argv 4
    i32 m_bAudioHighQuality;       // 288                                       argv 2
    u16 m_wKeyFrameInterval;       // 292 seconds                               argv 5
    u8 m_abyPad[2];                // 294 zero
    i32 m_bWriteAudioFile;         // 296                                       argv 3
    i32 m_nFrameRate;              // 300                                       argv 13
    i32 m_nHwEncode;               // 304                                       argv 14
    i32 m_hPreviewWnd;             // 308 always 0 from zorb                    argv 15
    i32 m_bAudio;                  // 312                                       argv 16
};
static_assert(sizeof(TMpStartParam) == 316);
static_assert(offsetof(TMpStartParam, m_wKeyFrameInterval) == 292);
static_assert(offsetof(TMpStartParam, m_bAudio) == 312);

// Audio control, 20 bytes.
struct TMpAdCtl {
    u32 dwHandle;      // 0  client handle, returned unchanged
    i32 nSsno;         // 4  client serial number, returned unchanged
    u8 m_byType;       // 8  1 get mute, 2 set mute, 3 get volume, 4 set volume
    u8 abyPad[3];      // 9  zero
    i32 nValue;        // 12 value to set; in the answer the value read or set
    i32 nError;        // 16 0 in the request; result in the answer
};
static_assert(sizeof(TMpAdCtl) == 20);
static_assert(offsetof(TMpAdCtl, nValue) == 12);

// OSD control, 280 bytes.
struct TMpOsdCtl {
    u32 dwHandle;        // 0
    i32 nSsno;           // 4
    i32 nIsCreate;       // 8   non-zero create, 0 destroy
    char szFile[256];    // 12  BMP path, at most 255 bytes, zero-filled
    i32 nX;              // 268
    i32 nY;              // 272
    i32 nError;          // 276
};
static_assert(sizeof(TMpOsdCtl) == 280);
static_assert(offsetof(TMpOsdCtl, nX) == 268);

// Capture resolutions of camera 0, 808 bytes, no padding.
struct TMpCapResolution {
    struct {
        u32 dwWidth;
        u32 dwHeight;
    } atRes[100];    // 0   unused entries zero
    u32 dwCount;     // 800 entries filled, 0..100
    u32 dwError;     // 804 0, or 3016 when none was found
};
static_assert(sizeof(TMpCapResolution) == 808);
static_assert(offsetof(TMpCapResolution, dwCount) == 800);
