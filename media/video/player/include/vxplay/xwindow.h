#pragma once
// "Is this id a window" for X11 ids handed in by hosts, with checked xcb
// requests: an id that names nothing, or a pixmap, gives an error reply and
// never reaches Xlib's process-wide error handler.
#include <xcb/xcb.h>

#include <cstdint>

// What the server says of a window id.
struct TXWindowInfo {
    std::uint16_t wWidth = 0;
    std::uint16_t wHeight = 0;
    std::uint8_t byDepth = 0;
};

// True when id names an input-output window on the connection; with pInfo
// also its size and depth, asked in the same round trip.
bool XcbQueryWindow(xcb_connection_t* c, std::uint32_t id, TXWindowInfo* pInfo = nullptr);

// The same over a connection of its own to DISPLAY, for callers that keep
// none; false for 0, ids above 32 bits and without a display.
bool XIsWindow(unsigned long id);
