/*
 * Blends a sealed layer onto a window on the caller's X connection. ComposeLayer rejects bad
 * connections and depths other than 24 or 32, then looks up per-connection RENDER support. With
 * RENDER, the layer's picture is fetched from the hook's own connection and composited with Over.
 * Without it, the ink box from InkBox is read back, blended in memory by CompositeLayer and sent
 * again with PutRows. Every put goes through the pPut pointer given by the caller.
 */
#include "xcompose.h"

#include <xcb/render.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "interceptspy.h"

namespace subtitle {

namespace {

// xcb replies are allocated with malloc, so they are released with free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// What a connection's server offers: RENDER and its formats. Format ids
// are the server's, so one query per connection is kept.
struct TRenderInfo {
    xcb_connection_t* c = nullptr;
    bool bRender = false;
    xcb_render_pictformat_t argb32 = 0, rgb24 = 0;
};

// The query runs outside the lock, so two threads can both query a new connection; lookups return
// the first matching entry.
TRenderInfo RenderInfo(xcb_connection_t* c) {
    // s_cs guards s_known.
    static std::mutex s_cs;
    static std::vector<TRenderInfo> s_known;
    {
        std::lock_guard lock(s_cs);
        for (const TRenderInfo& i : s_known)
            if (i.c == c) return i;
    }
    TRenderInfo info;
    info.c = c;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_render_id);
    // RENDER counts as usable only when the extension is present and both formats were found.
    info.bRender = ext && ext->present && FindRenderFormats(c, &info.argb32, &info.rgb24);
    std::lock_guard lock(s_cs);
    // At most 65 entries are kept; a connection dropped here is queried again on its next use.
    if (s_known.size() > 64) s_known.erase(s_known.begin());
    s_known.push_back(info);
    return info;
}

bool ComposeRender(xcb_connection_t* c, xcb_window_t win, int nDepth, const TRenderInfo& info, const COsdLayer& layer,
                   std::uint64_t qwLayerId, int dx, int dy, PFN_xcb_put_image pPut) {
    // The layer's picture lives on the hook's own connection, uploaded once
    // per build; the caller's connection only composites from it.
    TLayerPicture lp;
    if (!HookConnection().LayerPicture(layer, qwLayerId, &lp, pPut)) return false;
    if (lp.w == 0) return true;  // nothing to show
    const xcb_render_picture_t dst = xcb_generate_id(c);
    // The destination format follows the window's depth: ARGB32 for 32, RGB24 otherwise, since
    // ComposeLayer allows only 24 and 32.
    xcb_render_create_picture(c, dst, win, nDepth == 32 ? info.argb32 : info.rgb24, 0, nullptr);
    // The picture's (0, 0) lands at (dx + lp.x0, dy + lp.y0); the 16-bit casts truncate
    // coordinates beyond the protocol's range.
    xcb_render_composite(c, XCB_RENDER_PICT_OP_OVER, lp.pic, XCB_NONE, dst, 0, 0, 0, 0,
                         static_cast<int16_t>(dx + lp.x0), static_cast<int16_t>(dy + lp.y0),
                         static_cast<uint16_t>(lp.w), static_cast<uint16_t>(lp.h));
    xcb_render_free_picture(c, dst);
    xcb_flush(c);
    return true;
}

// Without RENDER: the drawn rectangle read back, blended, put again.
bool ComposeReadBack(xcb_connection_t* c, xcb_window_t win, int nDepth, const COsdLayer& layer, int dx, int dy,
                     PFN_xcb_put_image pPut) {
    int x0, y0, x1, y1;
    // A layer with no ink needs no drawing and counts as success.
    if (!InkBox(layer, &x0, &y0, &x1, &y1)) return true;
    const int w = x1 - x0, h = y1 - y0;
    Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, static_cast<int16_t>(dx + x0), static_cast<int16_t>(dy + y0),
                      static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
        nullptr));
    // The blend reads 4 bytes per pixel, so a reply shorter than w x h x 4 fails.
    if (!img || xcb_get_image_data_length(img.get()) < w * h * 4) return false;
    u8* p = xcb_get_image_data(img.get());
    // The layer's ink box as a layer of its own from (0, 0).
    COsdLayer part;
    // The box is copied into a layer of its own so its (0, 0) matches the image's top-left. Seal
    // is needed because Reset leaves its spans empty.
    if (!part.Reset(w, h)) return false;
    for (int y = 0; y < h; ++y)
        std::copy_n(layer.Pixels() + static_cast<std::size_t>(y0 + y) * layer.Width() + x0, w,
                    part.Pixels() + static_cast<std::size_t>(y) * w);
    part.Seal();
    CompositeLayer(part, p, w, h, w * 4);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    // pPut is the unhooked put, so this write does not enter the hook again.
    PutRows(c, win, gc, nDepth, p, w * 4, dx + x0, dy + y0, w, h, pPut);
    xcb_free_gc(c, gc);
    xcb_flush(c);
    return true;
}

}  // namespace

bool FindRenderFormats(xcb_connection_t* c, xcb_render_pictformat_t* pArgb32, xcb_render_pictformat_t* pRgb24) {
    Reply<xcb_render_query_pict_formats_reply_t> r(
        xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
    if (!r) return false;
    auto it = xcb_render_query_pict_formats_formats_iterator(r.get());
    for (; it.rem; xcb_render_pictforminfo_next(&it)) {
        const xcb_render_pictforminfo_t& f = *it.data;
        // Only direct formats with 8-bit red at 16, green at 8 and blue at 0 qualify.
        if (f.type != XCB_RENDER_PICT_TYPE_DIRECT) continue;
        const auto& d = f.direct;
        const bool bRgb = d.red_shift == 16 && d.red_mask == 0xFF && d.green_shift == 8 && d.green_mask == 0xFF &&
                          d.blue_shift == 0 && d.blue_mask == 0xFF;
        if (!bRgb) continue;
        if (f.depth == 32 && d.alpha_shift == 24 && d.alpha_mask == 0xFF) *pArgb32 = f.id;
        if (f.depth == 24 && d.alpha_mask == 0) *pRgb24 = f.id;
    }
    // The outputs are only written, never cleared, so the caller must start them at 0, as
    // TRenderInfo does.
    return *pArgb32 != 0 && *pRgb24 != 0;
}

void PutRows(xcb_connection_t* c, xcb_drawable_t d, xcb_gcontext_t gc, int nDepth, const u8* p, int nStride, int x,
             int y, int w, int h, PFN_xcb_put_image pPut) {
    // The maximum request length is counted in 4-byte units; 64 bytes are left for the request
    // header. For example, 262143 units gives 1048508 bytes, which at w = 200 (800 bytes a row) is
    // 1310 rows per strip.
    const std::size_t maxBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
    // At least one row is sent per strip, even when a single row exceeds the limit.
    const int nRows = std::max(1, static_cast<int>(maxBytes / (static_cast<std::size_t>(w) * 4)));
    std::vector<u8> strip;
    for (int y0 = 0; y0 < h; y0 += nRows) {
        const int n = std::min(nRows, h - y0);
        const u8* rows = p + static_cast<std::size_t>(y0) * nStride;
        // Padded rows are packed into strip, so each put carries exactly w x 4 bytes a row.
        if (nStride != w * 4) {
            strip.resize(static_cast<std::size_t>(w) * 4 * n);
            for (int k = 0; k < n; ++k)
                std::copy_n(rows + static_cast<std::size_t>(k) * nStride, w * 4, strip.data() + k * w * 4);
            rows = strip.data();
        }
        pPut(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, gc, static_cast<uint16_t>(w), static_cast<uint16_t>(n),
             static_cast<int16_t>(x), static_cast<int16_t>(y + y0), 0, static_cast<uint8_t>(nDepth),
             static_cast<uint32_t>(w * 4 * n), rows);
    }
}

bool InkBox(const COsdLayer& layer, int* px0, int* py0, int* px1, int* py1) {
    // y0 = -1 marks that no inked row has been seen yet; x0 starts at the width so the min can
    // only lower it.
    int x0 = layer.Width(), x1 = 0, y0 = -1, y1 = -1;
    for (int y = 0; y < layer.Height(); ++y) {
        const COsdLayer::Span& s = layer.RowSpan(y);
        if (s.x0 >= s.x1) continue;
        if (y0 < 0) y0 = y;
        y1 = y + 1;
        x0 = std::min(x0, s.x0);
        x1 = std::max(x1, s.x1);
    }
    if (y0 < 0) return false;
    *px0 = x0, *py0 = y0, *px1 = x1, *py1 = y1;
    return true;
}

bool ComposeLayer(xcb_connection_t* c, xcb_window_t win, int nDepth, const COsdLayer& layer, std::uint64_t qwLayerId,
                  int dx, int dy, PFN_xcb_put_image pPut) {
    if (!c || xcb_connection_has_error(c) || layer.Width() <= 0) return false;
    // A null pointer falls back to the linked xcb_put_image.
    if (!pPut) pPut = xcb_put_image;
    if (nDepth != 24 && nDepth != 32) return false;
    const TRenderInfo info = RenderInfo(c);
    return info.bRender ? ComposeRender(c, win, nDepth, info, layer, qwLayerId, dx, dy, pPut)
                        : ComposeReadBack(c, win, nDepth, layer, dx, dy, pPut);
}

}  // namespace subtitle
