/*
 * Asks the X server whether an id names an input-output window and, on request, for its width,
 * height and depth. XIsWindow does the same on a connection of its own, which is closed when it
 * returns.
 */
#include "vxplay/xwindow.h"

#include <cstdlib>
#include <memory>

namespace {
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
}  // namespace

bool XcbQueryWindow(xcb_connection_t* c, std::uint32_t id, TXWindowInfo* pInfo) {
    if (!c || id == 0) return false;
    // Both requests before either reply: one round trip. Attributes exist
    // for windows only, so a pixmap id fails here.
    const auto ca = xcb_get_window_attributes(c, id);
    xcb_get_geometry_cookie_t cg{};
    // Without pInfo no geometry is asked for, and the answer rests on the attributes alone.
    if (pInfo) cg = xcb_get_geometry(c, id);
    xcb_generic_error_t* e1 = nullptr;
    XcbReply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, ca, &e1));
    std::free(e1);
    XcbReply<xcb_get_geometry_reply_t> g;
    if (pInfo) {
        xcb_generic_error_t* e2 = nullptr;
        g.reset(xcb_get_geometry_reply(c, cg, &e2));
        std::free(e2);
        if (!g) return false;
    }
    // InputOnly windows cannot be drawn on, so they are refused like ids that are not windows.
    if (!a || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) return false;
    if (pInfo) *pInfo = TXWindowInfo{g->width, g->height, g->depth};
    return true;
}

bool XIsWindow(unsigned long id) {
    if (id == 0 || id > 0xFFFFFFFFul) return false;
    std::unique_ptr<xcb_connection_t, XcbDisconnect> c(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(c.get())) return false;
    return XcbQueryWindow(c.get(), static_cast<std::uint32_t>(id));
}
