#pragma once
// Video player ports: 64 numbered players that show raw video frames in X11
// windows, each in up to six display regions, with bitmap and text OSD and a
// draw callback. Every export answers 0 for success or an error number.
//
// A host calls VXVP_Startup once before any port call and VXVP_Cleanup after
// the last port is deleted. Window handles are X11 window ids on the display
// named by DISPLAY.
#include <cstddef>

#include "vxmedia/vxmediarec.h"
#include "vxencode/vxencdef.h"

struct xcb_connection_t;

// An X11 window id (the design's window handle).
using VXVP_HWND = unsigned long;

constexpr int VXVP_MAX_PORT = 64;
constexpr int VXVP_MAX_REGION = 6;
constexpr int VXVP_VERSION = 0x01020000;

// Error numbers of the module.
enum : int {
    VP_ERR_PARAM = 1,           // size, rectangle, mode, angle, item or state out of range; bad frame
    VP_ERR_OSD_KIND = 2,        // an OSD of the other kind is set; also: refresh without renderers
    VP_ERR_NO_MEMORY = 6,
    VP_ERR_TEXT_LONG = 11,      // font path of 512 characters or more
    VP_ERR_FILL = 22,           // a clear fill or a re-present failed
    VP_ERR_FILE = 24,           // OSD image file not written
    VP_ERR_NOT_SUPPORTED = 34,
    VP_ERR_NULL = 36,           // null pointer, missing image, renderer or window
    VP_ERR_CREATED = 39,        // player already created
    VP_ERR_CONTEXT_LOST = 42,   // the GL context was lost and cannot be made again
    VP_ERR_NO_LIBRARY = 44,     // no display, or the display has no GLX
    VP_ERR_VIDEO_MEMORY = 45,
    VP_ERR_EMPTY_WINDOW = 46,   // the window's client area is empty
    VP_ERR_SURFACE_LOCK = 48,   // the video surface cannot be written
    VP_ERR_NO_DISPLAY_OBJ = 49, // the shared-memory renderer has no display objects
    VP_ERR_WINDOWED = 51,       // the shared-memory renderer's display objects cannot be made
    VP_ERR_OSD_SIZE = 54,       // text-OSD configuration of the wrong size
    VP_ERR_OSD_EMPTY = 64,      // the text OSD rendered empty
    VP_ERR_OSD_IMAGE = 65,      // the stored OSD bitmap does not fit its length
    VP_ERR_NO_RENDERER = 2002,  // region 0 has no renderer
    VP_ERR_SURFACE = 2004,      // surfaces or textures of the frame cannot be made
    VP_ERR_DISABLED = 2010,     // region disabled
    VP_ERR_CLEAR_SAME = 2011,   // clear mode unchanged
    VP_ERR_WINDOW = 2035,       // not a window, or its client rectangle cannot be read
    VP_ERR_NULL_WINDOW = 2040,
    VP_ERR_DRAW = 2201,         // the X server refused a drawing step
    VP_ERR_STARTED = 2204,      // already started, or draw mode changed while a player is created
    VP_ERR_NOT_STARTED = 2205,
    VP_ERR_PORT = 2206,         // port outside 0..63, player not created, or no free player
    VP_ERR_REGION = 2208,       // region outside 0..5
    VP_ERR_RING_FULL = 3009,
    VP_ERR_RING_EMPTY = 3010,
};

// Draw modes (the renderer kind of regions set up later) and renderer types.
enum : int {
    VP_RENDER_D3D = 0,      // Direct3D-style renderer: OpenGL through GLX
    VP_RENDER_DDRAW = 1,    // DirectDraw-style renderer: MIT-SHM segments and pixmaps
    VP_RENDER_DRAWDIB = 2,  // DrawDib-style renderer: libyuv into an ARGB image, one put to the window
    VP_RENDER_D3D_DECODER = 4,
};

// Clear-window modes.
enum : int { VP_CLEAR_HOLD = 0, VP_CLEAR_BARS = 1, VP_CLEAR_BLUE = 2, VP_CLEAR_BLACK = 3, VP_CLEAR_NORMAL = 4 };

// Render items of VXVP_ConfigRenderState.
enum : int { VP_ITEM_BACKBUF_CAP = 0, VP_ITEM_ZOOMSMOOTH = 1, VP_ITEM_FOURCELINER = 2 };

// A rectangle: left, top, right, bottom.
struct TVXVPRect {
    i32 left, top, right, bottom;
};
static_assert(sizeof(TVXVPRect) == 16);

// Bitmap OSD: TVXOsdBmpParam of vxencode/vxencdef.h.

// What the draw callback paints on: the player's X connection, a drawable
// holding the finished picture (OSD included) before the window shows it, a
// graphics context for that drawable, the window and the renderer type.
// Requests sent on the connection during the callback reach the window with
// the picture; the callback must not close the connection.
struct TVXDrawInfo {
    xcb_connection_t* pConn;  // 0
    u32 dwDrawable;           // 8
    u32 dwGc;                 // 12
    VXVP_HWND hWnd;           // 16
    i32 nType;                // 24: VP_RENDER_*
};
static_assert(offsetof(TVXDrawInfo, hWnd) == 16);

// Called on the thread that drew the frame, under the port's lock, after
// each drawn frame of region 0.
using PFN_VXVP_DrawCallBack = void (*)(TVXDrawInfo* pInfo, void* pUser);

NEXO_API int VXVP_Startup();
NEXO_API int VXVP_Cleanup();
NEXO_API int VXVP_SetDrawMode(int nMode);
NEXO_API int VXVP_GetDrawMode(int nPort, int* pnMode);
NEXO_API int VXVP_Create(int* pnPort);
NEXO_API int VXVP_Open(int nPort, VXVP_HWND* phWnd, int nWidth, int nHeight);
NEXO_API int VXVP_Close(int nPort);
NEXO_API int VXVP_ResetDevice(int nPort);
NEXO_API int VXVP_Delete(int nPort);
NEXO_API int VXVP_Refresh(int nPort);
NEXO_API int VXVP_SetOsdParam(int nPort, TVXOsdBmpParam* pParam, int bEnable);
NEXO_API int VXVP_SetOsdParamEx(int nPort, VX_OSD_MODECONFIG* pConfig);
NEXO_API int VXVP_GetOsdParam(int nPort, const char* szPath, VXVP_HWND* phWnd, int* pbEnable, int nReserved);
NEXO_API int VXVP_SetDisplayBuf(int nPort, int nCount);
NEXO_API int VXVP_GetDisplayBuf(int nPort, int* pnCount, int* pnFilled);
// nOption is handed to the renderers unchanged.
NEXO_API int VXVP_InputVideoData(int nPort, __tVXFrameInfo* pFrame, int nOption);
NEXO_API int VXVP_GetColor(int nPort, int nRegion, int* pnBrightness, int* pnContrast, int* pnSaturation, int* pnHue);
NEXO_API int VXVP_SetColor(int nPort, int nRegion, int nBrightness, int nContrast, int nSaturation, int nHue);
NEXO_API int VXVP_VerticalSyncEnable(int nPort, int nValue);
NEXO_API int VXVP_GetVerticalSync(int nPort, int* pnValue);
NEXO_API int VXVP_SetRotateAngle(int nPort, int nAngle);
NEXO_API int VXVP_GetPlayedFrames(int nPort, int* pnCount);
NEXO_API int VXVP_GetPlayedTime(int nPort, int* pnTime);
NEXO_API int VXVP_GetCurrentFrameRate(int nPort, int* pnRate);
NEXO_API int VXVP_ClearWindow(int nPort, int nMode);
NEXO_API int VXVP_SetDrawCallBack(int nPort, PFN_VXVP_DrawCallBack pfnCallBack, void* pUser);
NEXO_API int VXVP_SetDisplayRegion(int nPort, int nRegion, TVXVPRect* pSrc, VXVP_HWND* phWnd, int bEnable);
NEXO_API int VXVP_ConfigRenderState(int nPort, int nItem, int nState);
NEXO_API int VXVP_GetVersion();
// With pnLength: stores the length of the version text; with szText: copies
// that many characters (at most 1024, no terminator).
NEXO_API int VXVP_GetVersionEx(char* szText, int* pnLength);

// Exported as C++ functions (their names carry the argument types).
NEXO_EXPORT int VXVP_OsdCreate(int nPort, int nWidth, int nHeight);
NEXO_EXPORT int VXVP_OsdShow(int nPort, unsigned char* pData, int nX, int nY, int nWidth, int nHeight, int nFlag);
NEXO_EXPORT int VXVP_OsdHide(int nPort, int nFlag);
// Prints the port's settings on the Zep screen and saves a stored bitmap OSD
// to szPath (NULL: "videoplayosd.bmp").
NEXO_EXPORT int VXVP_GetRefState(int nPort, const char* szPath);

// Debug commands of the telnet shell.
ZEP_API void vphelp();
ZEP_API void vpgetref(ZepParam nPort, ZepParam szPath);
