/*
 * Opens its own XCB connection to the display named by the environment, makes mapped
 * override-redirect windows and small pixmaps on that screen, and reads window pixels back with
 * GetImage. Each creating or destroying call ends with Sync, a round trip, so the server has
 * handled the request before the caller draws or reads. Px indexes such a readback at 4 bytes per
 * pixel.
 */
#pragma once
// The tests' own X connection: windows to draw into, and their pixels read
// back from the server.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace testdisplay {

// Replies from xcb are allocated with malloc, so they are released with free.
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};

// The test's own connection: windows to draw into, and their pixels read back.
class TestDisplay {
public:
    TestDisplay() {
        int n = 0;
        m_c = xcb_connect(nullptr, &n);
        if (xcb_connection_has_error(m_c)) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        // n is the screen number taken from the display name, and stepping the roots iterator n
        // times reaches that screen. On a failed connection m_scr stays null and Ok reports false.
        for (int i = 0; i < n; ++i) xcb_screen_next(&it);
        m_scr = it.data;
    }
    ~TestDisplay() { xcb_disconnect(m_c); }
    bool Ok() const { return m_scr != nullptr; }
    xcb_connection_t* Conn() const { return m_c; }
    void Sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    // A mapped grey window.
    xcb_window_t Window(int x, int y, int w, int h) {
        const xcb_window_t win = xcb_generate_id(m_c);
        // The values follow the order of the mask bits: first the grey background, then
        // override-redirect, so no window manager moves or frames the window.
        const std::uint32_t values[] = {0x808080, 1};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, win, m_scr->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, m_scr->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(m_c, win);
        // A clear of the whole window paints its background before the first readback.
        xcb_clear_area(m_c, 0, win, 0, 0, 0, 0);
        Sync();
        return win;
    }
    void Destroy(xcb_window_t w) {
        xcb_destroy_window(m_c, w);
        Sync();
    }
    xcb_pixmap_t Pixmap() {
        const xcb_pixmap_t p = xcb_generate_id(m_c);
        xcb_create_pixmap(m_c, m_scr->root_depth, p, m_scr->root, 8, 8);
        Sync();
        return p;
    }
    // B, G, R, X pixels of the window, rows top-down.
    std::vector<std::uint8_t> Read(xcb_window_t w, int width, int height) {
        std::unique_ptr<xcb_get_image_reply_t, XcbFree> r(xcb_get_image_reply(
            m_c,
            xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), ~0u),
            nullptr));
        // A failed GetImage yields an empty vector.
        if (!r) return {};
        const std::uint8_t* p = xcb_get_image_data(r.get());
        return std::vector<std::uint8_t>(p, p + xcb_get_image_data_length(r.get()));
    }

private:
    xcb_connection_t* m_c = nullptr;
    xcb_screen_t* m_scr = nullptr;
};

inline const std::uint8_t* Px(const std::vector<std::uint8_t>& img, int w, int x, int y) {
    return img.data() + (static_cast<std::size_t>(y) * w + x) * 4;
}

}  // namespace testdisplay
