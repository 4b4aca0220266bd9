#pragma once
// The overlay hook's entry points, as the player front binds them by name
// from libnexogathook.so. Windows are X11 window ids in pointer-wide slots.
// Results: 0 success, else one of the HOOK_ERR_* codes.
#include "vxencode/vxencdef.h"

#define NEXOHOOK_API extern "C" __attribute__((visibility("default")))

using NEXOHOOK_HWND = unsigned long;

enum : int {
    HOOK_ERR_MODE = 1,          // configuration mode without bit 0; an empty OSD rectangle
    HOOK_ERR_OTHER_MODE = 2,    // the slot holds the other kind of OSD
    HOOK_ERR_NOMEM = 6,
    HOOK_ERR_EMPTY_TEXT = 9,    // the watermark measures 0 (no font family found)
    HOOK_ERR_FONT_PATH = 11,    // font path longer than 512 characters
    HOOK_ERR_FONT_OPEN = 13,    // the font file does not open
    HOOK_ERR_FONT_KIND = 18,    // not a single TrueType font
    HOOK_ERR_PARAM = 36,        // null argument, port above 71, no bitmap at all, bitmap refused
    HOOK_ERR_SIZE = 54,         // configuration size other than sizeof(VX_OSD_MODECONFIG)
    HOOK_ERR_NO_FONT = 61,      // no font file given and no default font found
    HOOK_ERR_HOOKS = 1035,      // hooks not installed
    HOOK_ERR_WINDOW = 2035,     // the handle names no window
};

// Bitmap OSD of a port: bSet 1 draws the bitmap into the rectangle of hWnd,
// 0 stops drawing and keeps the bitmap, another value unbinds the window.
NEXOHOOK_API int HAPI_SetOsdParam(int nPort, NEXOHOOK_HWND hWnd, TVXOsdBmpParam* pParam, int bSet);
// Text watermark of a port.
NEXOHOOK_API int HAPI_SetOsdParamEx(int nPort, NEXOHOOK_HWND hWnd, VX_OSD_MODECONFIG* pConfig);
// The port's bound window, enabled value and flags; saves its bitmap to
// szPath (or "SaveOsdBuf<port>-<tick>.bmp" in the current folder).
NEXOHOOK_API int HAPI_GetOsdParam(int nPort, const char* szPath, NEXOHOOK_HWND* phWnd, int* pnEnabled, int* pnFlags);
