#pragma once
// Blending a slot's layer over a rectangle a drawing call drew into a
// window, on the caller's own connection right after the caller's request:
// an XRender composite (Over) from an ARGB32 picture, or, on a server
// without RENDER, the rectangle read back, blended in memory and put again.
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdint>

#include "osdlayer.h"

namespace subtitle {

// The real xcb_put_image, so that the hook's own puts pass no hook.
using PFN_xcb_put_image = xcb_void_cookie_t (*)(xcb_connection_t*, uint8_t, xcb_drawable_t, xcb_gcontext_t, uint16_t,
                                                uint16_t, int16_t, int16_t, uint8_t, uint8_t, uint32_t, const uint8_t*);

// Blends the layer, built under qwLayerId, with its top-left corner at
// (dx, dy) of the window (depth nDepth). False when nothing could be drawn.
bool ComposeLayer(xcb_connection_t* c, xcb_window_t win, int nDepth, const COsdLayer& layer, std::uint64_t qwLayerId,
                  int dx, int dy, PFN_xcb_put_image pPut);

// The server's 32-bit ARGB and 24-bit RGB picture formats; false when it
// lacks either.
bool FindRenderFormats(xcb_connection_t* c, xcb_render_pictformat_t* pArgb32, xcb_render_pictformat_t* pRgb24);
// The part of the layer that is not transparent, [x0, x1) x [y0, y1):
// false when none is.
bool InkBox(const COsdLayer& layer, int* px0, int* py0, int* px1, int* py1);
// Puts w x h pixels of 4 bytes (rows nStride bytes apart) at (x, y) of the
// drawable, in strips that fit the server's request size.
void PutRows(xcb_connection_t* c, xcb_drawable_t d, xcb_gcontext_t gc, int nDepth, const u8* p, int nStride, int x,
             int y, int w, int h, PFN_xcb_put_image pPut);

}  // namespace subtitle
