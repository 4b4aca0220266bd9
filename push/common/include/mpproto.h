#pragma once
// Control events and records between zorb's push application (205) and the
// push worker qepush (207). The records cross the Zep node between two
// processes: little-endian, natural alignment, sizes fixed and checked here.
#include <cstddef>

#include "zep/zeptypes.h"

constexpr u16 MP_ZORB_APP = 205;
constexpr u16 MP_QEPUSH_APP = 207;
constexpr u16 MP_ZORB_NODE_PORT = 6215;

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

// Error numbers of the answers.
enum : u32 {
    MPERR_OK = 0,
    MPERR_SIO_TABLE_FULL = 1,
    MPERR_SIO_CONNECT = 2,
    MPERR_CAP_NOT_LOADED = 3000,
    MPERR_LOAD_LIB = 3001,
    MPERR_NO_CAMERA = 3002,
    MPERR_AUDIO_OPEN = 3003,
    MPERR_CAMERA_OPEN = 3004,  // the camera was found but did not start
    MPERR_ENCODER = 3006,
    MPERR_NO_CONTENT = 3008,
    MPERR_CTL_FAILED = 3014,
    MPERR_OSD_EXISTS = 3015,
    MPERR_NO_RESOLUTION = 3016,
    MPERR_DESKTOP = 3017,  // the desktop capture did not start (no display)
};

// Push start parameter; zorb writes it as qepush's command line.
struct TMpStartParam {             // 316 bytes
    char m_szUrl[256];             // 0    at most 255 bytes, zero-filled
    i32 m_bDesktop;                // 256
    i32 m_nRectW;                  // 260
    i32 m_nRectH;                  // 264
    i32 m_nRectX;                  // 268
    i32 m_nRectY;                  // 272
    i32 m_nOutW;                   // 276  0 = capture width
    i32 m_nOutH;                   // 280  0 = capture height
    i32 m_nBitrate;                // 284  kbit/s
    i32 m_bAudioHighQuality;       // 288
    u16 m_wKeyFrameInterval;       // 292  seconds; 0 = the capture kind's default
    u8 m_abyPad[2];                // 294
    i32 m_bWriteAudioFile;         // 296
    i32 m_nFrameRate;              // 300  0 = default
    i32 m_nHwEncode;               // 304
    i32 m_hPreviewWnd;             // 308  0 = no preview
    i32 m_bAudio;                  // 312
};
static_assert(sizeof(TMpStartParam) == 316);
static_assert(offsetof(TMpStartParam, m_wKeyFrameInterval) == 292);
static_assert(offsetof(TMpStartParam, m_bAudio) == 312);

struct TMpAdCtl {                  // 20 bytes
    u32 m_dwClient;                // 0   returned unchanged
    i32 m_nSsno;                   // 4   returned unchanged
    u8 m_byType;                   // 8   1 get mute, 2 set mute, 3 get volume, 4 set volume
    u8 m_abyPad[3];                // 9
    i32 m_nValue;                  // 12
    i32 m_nError;                  // 16
};
static_assert(sizeof(TMpAdCtl) == 20);

struct TMpOsdCtl {                 // 280 bytes
    u32 m_dwClient;                // 0
    i32 m_nSsno;                   // 4
    i32 m_bCreate;                 // 8
    char m_szFile[256];            // 12
    i32 m_nX;                      // 268
    i32 m_nY;                      // 272
    i32 m_nError;                  // 276
};
static_assert(sizeof(TMpOsdCtl) == 280);

struct TMpCapResolution {          // 808 bytes
    struct { u32 w, h; } m_atRes[100];  // 0
    u32 m_dwCount;                 // 800
    u32 m_dwError;                 // 804
};
static_assert(sizeof(TMpCapResolution) == 808);
