/*
 * Owns the hook's single xcb connection and, under m_cs, answers window checks, keeps window sizes
 * and keeps layer pictures on the server. QueryWindow selects structure events on a window before
 * it caches the window's size, and ReadEvents then keeps that cache current from configure and
 * destroy events. LayerPicture uploads a layer's ink box into a depth-32 pixmap wrapped in an
 * ARGB32 RENDER picture once per layer id. Pixmaps that are big enough are reused; replaced ones
 * wait in m_retired until FreeRetired frees them. Reconnecting drops every cached window, picture
 * and retired entry, since their ids belonged to the old connection.
 */
#include "hookconn.h"

#include <algorithm>
#include <cstdlib>

#include "platform/clock.h"
#include "xcompose.h"

namespace subtitle {

namespace {
// Windows and layers kept; the oldest goes first beyond these.
constexpr std::size_t kMaxWindows = 64;
// Pictures are keyed by layer address; past this count the oldest is retired.
constexpr std::size_t kMaxPictures = 2 * kHookSlots;
// A replaced picture outlives, by this long, every request another
// connection sent with it before it was replaced.
constexpr std::uint64_t kRetireMs = 5000;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
}  // namespace

bool CHookConnection::Connected() {
    if (m_conn && !xcb_connection_has_error(m_conn.get())) return true;
    // What the old connection made went with it.
    m_windows.clear();
    m_pictures.clear();
    m_retired.clear();
    // RENDER formats are asked again on the new connection.
    m_bFormatsAsked = false;
    m_argb32 = 0;
    // xcb_connect with null uses the DISPLAY environment variable and returns an errored
    // connection object on failure, which the reset below disconnects.
    m_conn.reset(xcb_connect(nullptr, nullptr));
    if (!xcb_connection_has_error(m_conn.get())) return true;
    m_conn.reset();
    NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "<%s> no display", "IsWindow");
    return false;
}

bool CHookConnection::IsWindow(std::uint32_t id) {
    std::lock_guard lock(m_cs);
    return Connected() && XcbQueryWindow(m_conn.get(), id);
}

void CHookConnection::ReadEvents(bool bQueuedOnly, std::uint32_t idOlder) {
    xcb_connection_t* c = m_conn.get();
    for (;;) {
        // bQueuedOnly takes only events xcb has already read; otherwise the socket is also read,
        // without blocking.
        std::unique_ptr<xcb_generic_event_t, FreeDeleter> e(bQueuedOnly ? xcb_poll_for_queued_event(c)
                                                                         : xcb_poll_for_event(c));
        if (!e) return;
        // The top bit marks events sent with SendEvent; masking it treats those the same way.
        const std::uint8_t type = e->response_type & 0x7F;
        std::uint32_t id = 0;
        if (type == XCB_CONFIGURE_NOTIFY)
            id = reinterpret_cast<const xcb_configure_notify_event_t*>(e.get())->window;
        else if (type == XCB_DESTROY_NOTIFY)
            id = reinterpret_cast<const xcb_destroy_notify_event_t*>(e.get())->window;
        // Queued events for idOlder predate the reply that was just cached, so applying them would
        // overwrite newer sizes.
        if (id == 0 || id == idOlder) continue;
        const auto it = std::find_if(m_windows.begin(), m_windows.end(), [&](const TWindow& w) { return w.id == id; });
        if (it == m_windows.end()) continue;
        if (type == XCB_DESTROY_NOTIFY) {
            m_windows.erase(it);
        } else {
            const auto* ce = reinterpret_cast<const xcb_configure_notify_event_t*>(e.get());
            it->info.wWidth = ce->width;
            it->info.wHeight = ce->height;
        }
    }
}

bool CHookConnection::QueryWindow(std::uint32_t id, TXWindowInfo* pInfo) {
    std::lock_guard lock(m_cs);
    // Unlike IsWindow, this never reconnects; a broken connection answers false.
    if (id == 0 || !m_conn || xcb_connection_has_error(m_conn.get())) return false;
    // Pending events are applied first so a cached size is current when it is returned.
    ReadEvents(false, 0);
    const auto it = std::find_if(m_windows.begin(), m_windows.end(), [&](const TWindow& w) { return w.id == id; });
    if (it != m_windows.end()) {
        *pInfo = it->info;
        return true;
    }
    // Structure events first, then the size: every change after the answer
    // arrives as an event. Other clients' selections on the window stay.
    xcb_connection_t* c = m_conn.get();
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, id, XCB_CW_EVENT_MASK, &mask);
    TXWindowInfo info;
    if (!XcbQueryWindow(c, id, &info)) return false;
    ReadEvents(true, id);
    // The oldest window goes first, so the list never holds more than kMaxWindows.
    if (m_windows.size() >= kMaxWindows) m_windows.erase(m_windows.begin());
    m_windows.push_back(TWindow{id, info});
    *pInfo = info;
    return true;
}

void CHookConnection::FreeRetired(bool bAll) {
    const std::uint64_t now = plat::MonotonicMs();
    xcb_connection_t* c = m_conn.get();
    std::erase_if(m_retired, [&](const TRetired& r) {
        // Example: an entry retired at 1000 ms is kept through 5999 and freed by the first call at
        // or after 6000; bAll frees every entry regardless.
        if (!bAll && now - r.qwSinceMs < kRetireMs) return false;
        xcb_render_free_picture(c, r.pic);
        xcb_free_pixmap(c, r.pix);
        return true;
    });
}

bool CHookConnection::LayerPicture(const COsdLayer& layer, std::uint64_t qwId, TLayerPicture* pOut,
                                   PFN_xcb_put_image pPut) {
    std::lock_guard lock(m_cs);
    if (!Connected()) return false;
    xcb_connection_t* c = m_conn.get();
    if (!m_bFormatsAsked) {
        m_bFormatsAsked = true;
        xcb_render_pictformat_t rgb24 = 0;
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_render_id);
        // RENDER is checked once per connection; a failure keeps m_argb32 at 0, and every call
        // then returns false until a reconnect.
        if (!ext || !ext->present || !FindRenderFormats(c, &m_argb32, &rgb24)) m_argb32 = 0;
    }
    if (m_argb32 == 0) return false;
    // A known layer with the same id returns the cached picture with no upload.
    auto it = std::find_if(m_pictures.begin(), m_pictures.end(), [&](const TPicture& p) { return p.pLayer == &layer; });
    if (it != m_pictures.end() && it->qwId == qwId) {
        *pOut = it->pic;
        return true;
    }
    FreeRetired(false);
    if (it == m_pictures.end()) {
        // An evicted picture is retired rather than freed; an entry that never got a pixmap is
        // simply dropped.
        if (m_pictures.size() >= kMaxPictures) {
            const TPicture& old = m_pictures.front();
            if (old.pix) m_retired.push_back(TRetired{old.pix, old.pic.pic, plat::MonotonicMs()});
            m_pictures.erase(m_pictures.begin());
        }
        m_pictures.push_back(TPicture{});
        it = m_pictures.end() - 1;
        it->pLayer = &layer;
    }
    TLayerPicture lp;
    int x1 = 0, y1 = 0;
    if (InkBox(layer, &lp.x0, &lp.y0, &x1, &y1)) {
        lp.w = x1 - lp.x0;
        lp.h = y1 - lp.y0;
        // A pixmap big enough is written over: a composite another thread
        // sent just before shows the old or the new picture, never a freed one.
        if (it->pix == 0 || it->nCapW < lp.w || it->nCapH < lp.h) {
            if (it->pix) m_retired.push_back(TRetired{it->pix, it->pic.pic, plat::MonotonicMs()});
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            it->pix = xcb_generate_id(c);
            xcb_create_pixmap(c, 32, it->pix, root, static_cast<uint16_t>(lp.w), static_cast<uint16_t>(lp.h));
            it->pic.pic = xcb_generate_id(c);
            xcb_render_create_picture(c, it->pic.pic, it->pix, m_argb32, 0, nullptr);
            it->nCapW = lp.w;
            it->nCapH = lp.h;
        }
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, it->pix, 0, nullptr);
        // Rows start at the box's top-left pixel and step by the layer stride, landing at pixmap
        // (0, 0), which is layer (x0, y0).
        PutRows(c, it->pix, gc, 32,
                reinterpret_cast<const u8*>(layer.Pixels() + static_cast<std::size_t>(lp.y0) * layer.Width() + lp.x0),
                layer.Stride(), 0, 0, lp.w, lp.h, pPut);
        xcb_free_gc(c, gc);
        // One round trip: the pixels are on the server before any caller's
        // composite that follows.
        std::unique_ptr<xcb_get_input_focus_reply_t, FreeDeleter> r(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        // A null reply means the connection failed; qwId stays unchanged, so the next call uploads
        // again.
        if (!r) return false;
        lp.pic = it->pic.pic;
    } else {
        // An all-transparent layer gives an empty picture, and the pixmap is kept for reuse.
        lp = TLayerPicture{};
    }
    // The id is recorded only after a successful upload or an empty result.
    it->qwId = qwId;
    it->pic.x0 = lp.x0, it->pic.y0 = lp.y0, it->pic.w = lp.w, it->pic.h = lp.h;
    *pOut = lp;
    return true;
}

}  // namespace subtitle
