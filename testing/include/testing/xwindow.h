#pragma once
// The test's own X connection: windows to draw into or to grab, a cursor of
// a known colour and hot spot, and pixels read back from the server.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace rig {

// The pattern's B, G, R at screen point (x, y). R stays below 128, so no
// pattern pixel is the cursor's pure red.
struct Bgr {
    std::uint8_t b, g, r;
};
inline Bgr Pattern(int x, int y) {
    return Bgr{static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 5),
               static_cast<std::uint8_t>((x + 2 * y) & 127)};
}

class XDisplay {
public:
    XDisplay() {
        int n = 0;
        m_c = xcb_connect(nullptr, &n);
        if (xcb_connection_has_error(m_c)) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        for (int i = 0; i < n; ++i) xcb_screen_next(&it);
        m_scr = it.data;
    }
    ~XDisplay() {
        if (m_c) xcb_disconnect(m_c);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool Ok() const { return m_scr != nullptr; }
    xcb_connection_t* Conn() const { return m_c; }
    xcb_window_t Root() const { return m_scr->root; }
    int Width() const { return m_scr->width_in_pixels; }
    int Height() const { return m_scr->height_in_pixels; }

    // Waits until the server has done every request sent so far.
    void Sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    // A mapped grey window.
    xcb_window_t Window(int x, int y, int w, int h) {
        const std::uint32_t values[] = {0x808080, 1};
        const xcb_window_t win = Create(x, y, w, h, XCB_CW_BACK_PIXEL, values);
        xcb_clear_area(m_c, 0, win, 0, 0, 0, 0);
        Sync();
        return win;
    }

    // A mapped window at (x, y) whose background is the pattern (the server
    // repaints it by itself); the pattern is in screen coordinates.
    xcb_window_t PatternWindow(int x, int y, int w, int h) {
        const xcb_pixmap_t pix = xcb_generate_id(m_c);
        xcb_create_pixmap(m_c, m_scr->root_depth, pix, m_scr->root, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h));
        const xcb_gcontext_t gc = xcb_generate_id(m_c);
        xcb_create_gc(m_c, gc, pix, 0, nullptr);
        // Row by row: one request stays below the request size limit.
        std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 4);
        for (int j = 0; j < h; ++j) {
            for (int i = 0; i < w; ++i) {
                const Bgr p = Pattern(x + i, y + j);
                row[i * 4] = p.b;
                row[i * 4 + 1] = p.g;
                row[i * 4 + 2] = p.r;
                row[i * 4 + 3] = 0;
            }
            xcb_put_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, pix, gc, static_cast<std::uint16_t>(w), 1, 0,
                          static_cast<std::int16_t>(j), 0, m_scr->root_depth, static_cast<std::uint32_t>(row.size()),
                          row.data());
        }
        const std::uint32_t values[] = {pix, 1};
        const xcb_window_t win = Create(x, y, w, h, XCB_CW_BACK_PIXMAP, values);
        xcb_free_gc(m_c, gc);
        Sync();
        return win;
    }

    // A solid red cursor of size x size pixels with its hot spot at (hx, hy),
    // shown over the window, and the pointer moved to (px, py).
    void RedCursor(xcb_window_t win, int size, int hx, int hy, int px, int py) {
        const xcb_pixmap_t bits = xcb_generate_id(m_c);
        xcb_create_pixmap(m_c, 1, bits, m_scr->root, static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(size));
        const xcb_gcontext_t gc = xcb_generate_id(m_c);
        const std::uint32_t one = 1;
        xcb_create_gc(m_c, gc, bits, XCB_GC_FOREGROUND, &one);
        const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(size)};
        xcb_poly_fill_rectangle(m_c, bits, gc, 1, &all);
        const xcb_cursor_t cur = xcb_generate_id(m_c);
        xcb_create_cursor(m_c, cur, bits, bits, 65535, 0, 0, 0, 0, 0, static_cast<std::uint16_t>(hx),
                          static_cast<std::uint16_t>(hy));
        xcb_change_window_attributes(m_c, win, XCB_CW_CURSOR, &cur);
        xcb_warp_pointer(m_c, XCB_NONE, m_scr->root, 0, 0, 0, 0, static_cast<std::int16_t>(px),
                         static_cast<std::int16_t>(py));
        xcb_free_gc(m_c, gc);
        xcb_free_pixmap(m_c, bits);
        Sync();
    }

    void Destroy(xcb_window_t win) {
        xcb_destroy_window(m_c, win);
        Sync();
    }

    // An 8 x 8 pixmap of the screen's depth.
    xcb_pixmap_t Pixmap() {
        const xcb_pixmap_t p = xcb_generate_id(m_c);
        xcb_create_pixmap(m_c, m_scr->root_depth, p, m_scr->root, 8, 8);
        Sync();
        return p;
    }

    // B, G, R, X pixels of the window, rows top-down.
    std::vector<std::uint8_t> Read(xcb_window_t w, int width, int height) {
        std::unique_ptr<xcb_get_image_reply_t, Free> r(xcb_get_image_reply(
            m_c,
            xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), ~0u),
            nullptr));
        if (!r) return {};
        const std::uint8_t* p = xcb_get_image_data(r.get());
        return std::vector<std::uint8_t>(p, p + xcb_get_image_data_length(r.get()));
    }

private:
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };

    // A mapped top-level window that no window manager moves, with the given
    // background attribute.
    xcb_window_t Create(int x, int y, int w, int h, std::uint32_t backMask, const std::uint32_t* values) {
        const xcb_window_t win = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, win, m_scr->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, m_scr->root_visual, backMask | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(m_c, win);
        return win;
    }

    xcb_connection_t* m_c = nullptr;
    xcb_screen_t* m_scr = nullptr;
};

// Pixel (x, y) of a top-down B, G, R, X picture w pixels wide (as Read gives).
inline const std::uint8_t* Px(const std::vector<std::uint8_t>& img, int w, int x, int y) {
    return img.data() + (static_cast<std::size_t>(y) * w + x) * 4;
}

// Pixel (x, y) of a bottom-up ARGB32 picture w x h, counting y from the top.
inline Bgr PixelOf(const std::uint8_t* pData, int w, int h, int x, int y) {
    const std::uint8_t* p = pData + (static_cast<std::size_t>(h - 1 - y) * w + x) * 4;
    return Bgr{p[0], p[1], p[2]};
}

}  // namespace rig
