#pragma once
// OSD region library: picture overlays (logos from BMP file images) blended
// into raw frames before they are encoded. Up to 256 ports, each for one
// frame size and type, each with up to 10 regions.
#include "nexort/nexoapi.h"
#include "vxencode/vxencdef.h"

// Background types of a port.
enum : i32 { OSD_BACK_RGB24 = 24, OSD_BACK_ARGB32 = 32, OSD_BACK_YUY2 = 4201, OSD_BACK_I420 = 420, OSD_BACK_NV12 = 42012 };

enum : i32 {
    OSD_ERR_REGION_NOT_USED = 2,
    OSD_ERR_BLEND = 4,  // a blend failed; a region's image unit did not close
    OSD_ERR_NO_MEMORY = 6,
    OSD_ERR_BAD_PORT = 8,
    OSD_ERR_NO_PORT = 32,
    OSD_ERR_BAD_INDEX = 33,
    OSD_ERR_NULL = 36,
    OSD_ERR_STARTED = 39,
    OSD_ERR_FRAME_SHORT = 45,
    OSD_ERR_TYPE = 47,
    OSD_ERR_OPEN = 2036,  // the blending unit did not open
};
// Answers of the region creation calls (a region index is 0..9).
enum : int {
    OSD_REGION_BAD_BMP = -1,  // bad BMP, or the port has no background size
    OSD_REGION_NONE_FREE = -2,
    OSD_REGION_OPEN_FAIL = -3,
    OSD_REGION_BAD_PORT = -4,
    OSD_REGION_NO_MEMORY = -6,
};

// Separate chroma planes of a frame; a NULL plane follows the Y plane.
struct TOsdPlanes {
    u8* pY;  // not used: the frame's data is the Y plane
    u8* pU;
    u8* pV;
};

NEXO_API int VX_OSD_Startup();
NEXO_API int VX_OSD_GetVersion();
NEXO_API int VX_OSD_SetBackgroundSize(u32* pdwPort, int nWidth, int nHeight, int nType);
NEXO_API int VX_OSD_UpdateBackgroundSize(u32 dwPort, int nWidth, int nHeight, int nType);
NEXO_API int VX_OSD_DestroyBackgroundSize(u32 dwPort);
// The BMP is read only during the call.
NEXO_API int VX_OSD_CreateRegion(u32 dwPort, const u8* pBmp, int nLength, int nTop, int nLeft);
NEXO_API int VX_OSD_CreateRegionEx(u32 dwPort, const u8* pBmp, int nLength, int nTop, int nLeft, u8 byTransparency);
NEXO_API int VX_OSD_UpdateRegion(u32 dwPort, int nIndex, const u8* pBmp, int nLength, int nTop, int nLeft);
NEXO_API int VX_OSD_DestroyRegion(u32 dwPort, int nIndex);
// RGB and YUY2 frames are converted into the port's own I420 buffer: the
// frame record then points there with type 112; its pixels stay unchanged.
NEXO_API int VX_OSD_Process(u32 dwPort, TVERawFrame* pFrame);
NEXO_API int VX_OSD_ProcessEx(u32 dwPort, TVERawFrame* pFrame, const TOsdPlanes* pPlanes);
NEXO_API int VX_OSD_Cleanup();

// Debug commands of the telnet shell.
ZEP_API void nexoosdhelp();
ZEP_API void nexoosdsave(ZepParam dwPort, ZepParam dwIndex, ZepParam szPath);
ZEP_API void nexoosdall();
