/*
 * Draws through X11 with xcb. CXConn opens its connection lazily and, when it does, records
 * whether the server answered the MIT-SHM version query and allows shared pixmaps. CXImage borrows
 * that connection: Ensure sizes the picture as a SysV shared segment attached to the server, or as
 * heap memory when that is refused; the caller fills it, and Put sends it and waits for the
 * server. SharedPixmap wraps the segment in a server pixmap that is cached per size, and Release
 * frees the pixmap, then the segment, then the heap buffer.
 */
#include "xdraw.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "vxplay/xwindow.h"

namespace {
// xcb replies and errors come from malloc, so they are released with free.
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;
}  // namespace

CXConn::~CXConn() { Close(); }

void CXConn::Close() {
    if (m_c) xcb_disconnect(m_c);
    // Clearing m_bShm makes HasShm false until the next Open probes the server again.
    m_c = nullptr;
    m_bShm = false;
}

bool CXConn::Open() {
    // A live connection is reused. One in an error state, for instance after the server closed it,
    // is dropped and replaced.
    if (m_c && !xcb_connection_has_error(m_c)) return true;
    if (m_c) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "<%s> display connection lost, connecting again", "CXConn::Open");
        xcb_disconnect(m_c);
        m_c = nullptr;
    }
    // A null display name makes xcb read DISPLAY. xcb_connect returns an object even on failure,
    // and that object still has to be disconnected.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "<%s> no display", "CXConn::Open");
        return false;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    XcbReply<xcb_shm_query_version_reply_t> ver(
        ext && ext->present ? xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr) : nullptr);
    // Shared images need both the server's reply and AllowShm not having turned them off.
    m_bShm = ver != nullptr && m_bShmAllowed;
    m_bShmPixmaps = ver != nullptr && ver->shared_pixmaps;
    m_c = c;
    return true;
}

bool CXConn::ClientRect(VXVP_HWND hWnd, TVXVPRect* pRect, u8* pbyDepth) {
    // X window ids are 32 bits wide, so larger values are refused before the cast. Open may
    // connect here for the first time.
    if (hWnd == 0 || hWnd > 0xFFFFFFFFul || !Open()) return false;
    TXWindowInfo info;
    if (!XcbQueryWindow(m_c, static_cast<xcb_window_t>(hWnd), &info)) return false;
    *pRect = TVXVPRect{0, 0, info.wWidth, info.wHeight};
    if (pbyDepth) *pbyDepth = info.byDepth;
    return true;
}

bool CXConn::Depth32(u8 byDepth) const {
    if (!m_c) return false;
    const xcb_setup_t* setup = xcb_get_setup(m_c);
    // Example: depth 24 on a little-endian server whose depth-24 format uses 32 bits per pixel
    // gives true; depth 16 gives false without looking at the formats.
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || byDepth < 24) return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == byDepth) return it.data->bits_per_pixel == 32;
    return false;
}

void CXConn::DrainEvents() {
    if (!m_c) return;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(m_c)) std::free(ev);
}

// ---------------------------------------------------------------- images

u8* CXImage::Ensure(int w, int h) {
    // Example: 640 x 480 needs 1,228,800 bytes. A later 320 x 240 request fits and reuses that
    // buffer, because the buffer never shrinks.
    const std::size_t nBytes = static_cast<std::size_t>(w) * h * 4;
    if (nBytes <= m_nBytes) return m_pShm ? m_pShm : m_pMem.get();
    Release();
    xcb_connection_t* c = m_pConn->Get();
    if (c && m_pConn->HasShm()) {
        // A private segment readable only by this user. The checked attach makes a round trip, so
        // a refusal is known before the segment is used.
        const int id = ::shmget(IPC_PRIVATE, nBytes, IPC_CREAT | 0600);
        void* p = id < 0 ? reinterpret_cast<void*>(-1) : ::shmat(id, nullptr, 0);
        if (p != reinterpret_cast<void*>(-1)) {
            const xcb_shm_seg_t seg = xcb_generate_id(c);
            xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, id, 0));
            // Removed with the last detach, even when the process dies.
            ::shmctl(id, IPC_RMID, nullptr);
            if (!err) {
                m_pShm = static_cast<u8*>(p);
                m_seg = seg;
                m_nBytes = nBytes;
                return m_pShm;
            }
            // On a refused attach the segment is detached, and since it was already marked for
            // removal it goes away; the picture falls back to heap memory.
            std::free(err);
            ::shmdt(p);
        } else if (id >= 0) {
            ::shmctl(id, IPC_RMID, nullptr);
        }
        NexoPrintLog(NEXO_LOG_WARN, kVpTag, "<%s> MIT-SHM segment of %zu bytes refused, plain image puts",
                     "CXImage::Ensure", nBytes);
    }
    m_pMem.reset(new (std::nothrow) u8[nBytes]);
    if (!m_pMem) return nullptr;
    m_nBytes = nBytes;
    return m_pMem.get();
}

u8* CXImage::EnsureShared(int w, int h) {
    if (!m_pConn->HasShm()) return nullptr;
    // Ensure can return a heap buffer, including one already big enough. That buffer is freed and
    // null is returned, so the caller gets shared memory or nothing.
    u8* p = Ensure(w, h);
    if (p && !Shared()) {
        Release();
        return nullptr;
    }
    return p;
}

xcb_pixmap_t CXImage::SharedPixmap(xcb_drawable_t d, int w, int h, u8 byDepth) {
    xcb_connection_t* c = m_pConn->Get();
    // The segment must hold the whole w x h picture. The cached pixmap is reused only for the same
    // width and height; any other size frees it and asks for a new one.
    if (!c || !m_pShm || static_cast<std::size_t>(w) * h * 4 > m_nBytes) return 0;
    if (m_pixmap && m_nPixmapW == w && m_nPixmapH == h) return m_pixmap;
    if (m_pixmap) xcb_free_pixmap(c, m_pixmap);
    m_pixmap = xcb_generate_id(c);
    xcb_generic_error_t* err = xcb_request_check(
        c, xcb_shm_create_pixmap_checked(c, m_pixmap, d, static_cast<u16>(w), static_cast<u16>(h), byDepth, m_seg, 0));
    if (err) {
        std::free(err);
        m_pixmap = 0;
        m_nPixmapW = m_nPixmapH = 0;
        return 0;
    }
    m_nPixmapW = w;
    m_nPixmapH = h;
    return m_pixmap;
}

void CXImage::Release() {
    // The pixmap lies on the segment, so it is freed before the segment is detached. Without a
    // connection, only the local shmdt is done.
    if (m_pixmap) {
        if (xcb_connection_t* c = m_pConn->Get()) xcb_free_pixmap(c, m_pixmap);
        m_pixmap = 0;
        m_nPixmapW = m_nPixmapH = 0;
    }
    if (m_pShm) {
        if (xcb_connection_t* c = m_pConn->Get()) xcb_shm_detach(c, m_seg);
        ::shmdt(m_pShm);
        m_pShm = nullptr;
        m_seg = 0;
    }
    m_pMem.reset();
    m_nBytes = 0;
}

int CXImage::Put(xcb_drawable_t d, xcb_gcontext_t gc, int w, int h, u8 byDepth, int* pnXErr) {
    xcb_connection_t* c = m_pConn->Get();
    *pnXErr = 0;
    // A picture smaller than w x h x 4 is never sent; Ensure must have been called with at least
    // this size.
    if (!c || static_cast<std::size_t>(w) * h * 4 > m_nBytes) return VP_ERR_DRAW;
    const auto uw = static_cast<u16>(w), uh = static_cast<u16>(h);
    xcb_generic_error_t* err = nullptr;
    if (m_pShm) {
        // The check is also the wait: the server has read the segment when it answers.
        err = xcb_request_check(c, xcb_shm_put_image_checked(c, d, gc, uw, uh, 0, 0, uw, uh, 0, 0, byDepth,
                                                             XCB_IMAGE_FORMAT_Z_PIXMAP, 0, m_seg, 0));
    } else {
        // Rows per request below the server's limit (in 4-byte units, 24 bytes of header).
        const std::size_t nMax = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 32;
        const std::size_t nRow = static_cast<std::size_t>(w) * 4;
        // At least one row is sent per request, even when a single row is larger than the limit.
        const int nRows = static_cast<int>(std::max<std::size_t>(1, nMax / nRow));
        xcb_void_cookie_t last{};
        bool bFirstErr = false;
        for (int y = 0; y < h; y += nRows) {
            const int n = std::min(nRows, h - y);
            const xcb_void_cookie_t ck =
                xcb_put_image_checked(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, gc, uw, static_cast<u16>(n), 0,
                                      static_cast<std::int16_t>(y), 0, byDepth, static_cast<u32>(nRow * n),
                                      m_pMem.get() + nRow * static_cast<std::size_t>(y));
            if (y == 0) {
                // A window that is gone fails the first part: do not send the rest.
                err = xcb_request_check(c, ck);
                if (err) {
                    bFirstErr = true;
                    break;
                }
            }
            last = ck;
        }
        // Checking the last cookie makes the call wait until the server has handled every part.
        // With a single part, the first check already did that.
        if (!bFirstErr && h > nRows) err = xcb_request_check(c, last);
    }
    if (err) {
        *pnXErr = err->error_code;
        std::free(err);
        return VP_ERR_DRAW;
    }
    // Even with no X error, a connection that broke during the put counts as a failed draw.
    return xcb_connection_has_error(c) ? VP_ERR_DRAW : 0;
}
