#pragma once
// Blending a slot's layer over a rectangle a drawing call drew into a
// window, on the caller's own connection right after the caller's request:
// an XRender composite (Over) from an ARGB32 picture, or, on a server
// without RENDER, the rectangle read back, blended in memory and put again.
#include <xcb/xcb.h>

#include "osdlayer.h"

namespace subtitle {

// The real xcb_put_image, so that the hook's own puts pass no hook.
using PFN_xcb_put_image = xcb_void_cookie_t (*)(xcb_connection_t*, uint8_t, xcb_drawable_t, xcb_gcontext_t, uint16_t,
                                                uint16_t, int16_t, int16_t, uint8_t, uint8_t, uint32_t, const uint8_t*);

// Blends the layer with its top-left corner at (dx, dy) of the window
// (depth nDepth). False when nothing could be drawn.
bool ComposeLayer(xcb_connection_t* c, xcb_window_t win, int nDepth, const COsdLayer& layer, int dx, int dy,
                  PFN_xcb_put_image pPut);

}  // namespace subtitle
