#pragma once
// Inside of the video player ports: the module's log tag, the region record
// that a player keeps for each of its six display regions, and small helpers
// of the player and its renderers.
#include <cstddef>

#include "nexort/nexolog.h"
#include "vxplay/vxvideoplay.h"

constexpr const char* kVpTag = "VideoPlayer";
// Largest frame the ports take.
constexpr int kVpMaxWidth = 6112;
constexpr int kVpMaxHeight = 4096;
constexpr int kVpMaxSurfaces = 15;
// A region number that names no region.
constexpr int kVpNoRegion = 7;
// The render tick posted to render threads.
constexpr u32 kVpMsgRender = 1025;
// Font path buffer of a region, terminator included.
constexpr std::size_t kVpFontPathLen = 512;

// OSD kinds of a region.
enum : int { VP_OSD_NONE = 0, VP_OSD_BMP = 1, VP_OSD_TEXT = 2 };

// Settings of one display region. The player owns it; the region's renderer
// reads it and writes the window. In-process record, field order as designed.
struct TVPRegion {
    i32 nPort = -1;                          // 1: the owning player's port, -1 while free
    PFN_VXVP_DrawCallBack pfnDraw = nullptr;  // 2: region 0 only
    void* pDrawUser = nullptr;               // 3
    VXVP_HWND hWnd = 0;                      // 4
    i32 nReserved = 255;                     // 5
    i32 nContrast = 64;                      // 6
    i32 nBrightness = 64;                    // 7
    i32 nSaturation = 64;                    // 8
    i32 nHue = 64;                           // 9
    i32 nRotate = 0;                         // 10: 0/90/180/270, counter-clockwise
    TVXVPRect rcSrcCap{};                    // 11: video pixels; all 0 = the whole picture
    i32 ClrWndMode = VP_CLEAR_NORMAL;        // 12
    TVXVPRect rcOsdBmp{};                    // 13: window coordinates
    u32 dwOsdBmpLen = 0;                     // 14
    u8* pOsdBmp = nullptr;                   // 15: the image in pOsdBuf
    i32 bOsdBmpEnable = 0;                   // 16
    u8* pOsdBuf = nullptr;                   // 17: owned by the player (CVidPlyer::m_aOsdBuf)
    i32 bOsdReset = 0;                       // 18: the OSD image must be rebuilt
    i32 nVerticalSync = 2;                   // 19
    i32 nSurfaces = 1;                       // 20: 1..15
    i32 nStartLevel = 0;                     // 21: filled surfaces the render thread waits for
    i32 bThreadDraw = 0;                     // 22: the render thread draws this region
    i32 nBackBufCap = 0;                     // 23: render item 0
    i32 Zoomsmooth = 0;                      // 24: render item 1
    i32 FourceLiner = 0;                     // 25: render item 2
    i32 nOsdKind = VP_OSD_NONE;              // 26
    VX_OSD_MODECONFIG tOsdCfg{};             // 27: its font path points into szFontPath
    char szFontPath[kVpFontPathLen] = {};    // 28
};

// Local time of day as (seconds mod 100) x 1000 + milliseconds, for log lines.
int VpTimeOfDay();
