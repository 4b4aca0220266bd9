/*
 * Captures the X11 desktop as ARGB32 frames. CSnapScrean keeps the desktop rectangle, the crop
 * clipping and the timing statistics, and CDCScreenCaputre implements the grab with XCB. Calls run
 * in order. Init connects once, checks the pixel format, detects MIT-SHM and XFixes and sizes the
 * buffers. GetADeskFrame reads the whole desktop rectangle into the shared segment or an image
 * reply and draws the cursor on it. Capture then copies a clipped sub-rectangle bottom-up into
 * pOut and points the frame at it. A lost server connection is dropped, so the next Init
 * reconnects.
 */
#include "snapscreen.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nexort/nexolock.h"
#include "nexort/nexolog.h"

namespace {
constexpr const char* kTag = "VideoCap";

// XCB replies are allocated with malloc and must be released with free.
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

struct XcbClose {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConn = std::unique_ptr<xcb_connection_t, XcbClose>;

// Opens a connection to the display named by DISPLAY and finds its root
// window. Null when there is no display.
XcbConn OpenDisplay(xcb_screen_t** ppScreen) {
    // xcb_connect fills in the screen number of the display name, and the roots iterator is
    // advanced to that screen.
    int nScreen = 0;
    XcbConn c(xcb_connect(nullptr, &nScreen));
    if (!c || xcb_connection_has_error(c.get())) return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < nScreen && it.rem; ++i) xcb_screen_next(&it);
    // A screen number beyond the server's screens counts as no display.
    if (!it.rem) return nullptr;
    *ppScreen = it.data;
    return c;
}

bool RootSize(xcb_connection_t* c, xcb_window_t root, int* pw, int* ph) {
    // The root window's size is taken as the virtual desktop size.
    XcbReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
    if (!g) return false;
    *pw = g->width;
    *ph = g->height;
    return true;
}

// Premultiplied ARGB cursor over BGRX pixels.
void BlendCursor(u8* pImage, int nStride, int nImgW, int nImgH, const u32* pCursor, int cw, int ch, int left,
                 int top) {
    // Only the part of the cursor inside the image is drawn. Left and top may be negative when the
    // cursor overhangs an edge.
    const int x0 = std::max(0, left), y0 = std::max(0, top);
    const int x1 = std::min(nImgW, left + cw), y1 = std::min(nImgH, top + ch);
    for (int y = y0; y < y1; ++y) {
        const u32* src = pCursor + static_cast<std::size_t>(y - top) * cw + (x0 - left);
        u8* dst = pImage + static_cast<std::size_t>(y) * nStride + static_cast<std::size_t>(x0) * 4;
        for (int x = x0; x < x1; ++x, ++src, dst += 4) {
            // Premultiplied colour is added to the pixel scaled by 255 - alpha, with rounding.
            // Alpha 128 and colour 100 over 200 gives 100 + (200 * 127 + 127) / 255 = 200. Fully
            // transparent pixels are skipped, and the fourth byte is left as it is.
            const u32 a = *src >> 24;
            if (a == 0) continue;
            const u32 inv = 255 - a;
            dst[0] = static_cast<u8>((*src & 0xff) + (dst[0] * inv + 127) / 255);
            dst[1] = static_cast<u8>(((*src >> 8) & 0xff) + (dst[1] * inv + 127) / 255);
            dst[2] = static_cast<u8>(((*src >> 16) & 0xff) + (dst[2] * inv + 127) / 255);
        }
    }
}
}  // namespace

// ---------------------------------------------------------------- base

void TSnapTimeStat::Add(u64 qwMs) {
    // Max keeps the largest value ever seen. Min and total restart with each window of 75 samples,
    // at whose end the average is set: 75 grabs totalling 1500 ms give 20 ms.
    qwTotal += qwMs;
    qwMax = std::max(qwMax, qwMs);
    qwMin = qwCount == 0 ? qwMs : std::min(qwMin, qwMs);
    if (++qwCount >= 75) {
        qwAverage = qwTotal / qwCount;
        qwCount = 0;
        qwTotal = 0;
    }
}

void CSnapScrean::PrintfStatus(u32 dwCount) const {
    // Logs only when the count is a multiple of 10, zero included.
    if (dwCount % 10 != 0) return;
    NexoPrintLog(NEXO_LOG_FRAME, kTag,
                 "<%s> back:%d*%d init: max%llu, ave%llu, min%llu;AFrame: max%llu, ave%llu, min%llu;Cap: max%llu, "
                 "ave%llu, min%llu;",
                 "CSnapScrean::PrintfStatus", m_nBackWidth, m_nBackHeight,
                 static_cast<unsigned long long>(m_tInit.qwMax), static_cast<unsigned long long>(m_tInit.qwAverage),
                 static_cast<unsigned long long>(m_tInit.qwMin), static_cast<unsigned long long>(m_tGrab.qwMax),
                 static_cast<unsigned long long>(m_tGrab.qwAverage), static_cast<unsigned long long>(m_tGrab.qwMin),
                 static_cast<unsigned long long>(m_tCrop.qwMax), static_cast<unsigned long long>(m_tCrop.qwAverage),
                 static_cast<unsigned long long>(m_tCrop.qwMin));
}

int CSnapScrean::GetBackRect(const TVXRect* pGiven, int nVirtW, int nVirtH) {
    // With no rectangle given, the whole virtual desktop is used. Negative corners clamp to zero,
    // and sides that are too long are cut at the desktop edge: x 100 with width 4000 on a
    // 1920-wide desktop keeps a width of 1820.
    TVXRect r = pGiven ? *pGiven : TVXRect{0, 0, nVirtW, nVirtH};
    if (r.x < 0) r.x = 0;
    if (r.y < 0) r.y = 0;
    // 64-bit sums: a huge width must not wrap into a small one.
    if (static_cast<i64>(r.x) + r.w > nVirtW) r.w = nVirtW - r.x;
    if (static_cast<i64>(r.y) + r.h > nVirtH) r.h = nVirtH - r.y;
    if (r.w <= 0 || r.h <= 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> param fail: %d-%d-%d*%d", "CSnapScrean::GetBackRect", r.x, r.y,
                     r.w, r.h);
        return SNAP_ERR_PARAM;
    }
    m_tDesk = r;
    // Only a size change answers SNAP_SIZE_CHANGED, which makes Init release and reallocate its
    // buffers. Moving a rectangle of the same size just updates m_tDesk.
    if (r.w == m_nBackWidth && r.h == m_nBackHeight) return 0;
    m_nBackWidth = r.w;
    m_nBackHeight = r.h;
    return SNAP_SIZE_CHANGED;
}

int CSnapScrean::GetSnapRect(const TVXRect* pSrc, TVXRect* pOut) const {
    // No source: the whole desktop rectangle, wherever it lies.
    i64 x = pSrc ? pSrc->x : m_tDesk.x, y = pSrc ? pSrc->y : m_tDesk.y;
    i64 w = pSrc ? pSrc->w : m_nBackWidth, h = pSrc ? pSrc->h : m_nBackHeight;
    // Parts to the left of or above the desktop rectangle are cut off by shrinking that side by
    // the overhang.
    if (x < m_tDesk.x) {
        w += x - m_tDesk.x;
        x = m_tDesk.x;
    }
    if (y < m_tDesk.y) {
        h += y - m_tDesk.y;
        y = m_tDesk.y;
    }
    if (x + w > static_cast<i64>(m_tDesk.x) + m_tDesk.w) w = static_cast<i64>(m_tDesk.x) + m_tDesk.w - x;
    if (y + h > static_cast<i64>(m_tDesk.y) + m_tDesk.h) h = static_cast<i64>(m_tDesk.y) + m_tDesk.h - y;
    // Sides are rounded down to multiples of 4 and must then exceed 4, so the smallest crop is 8 x
    // 8. For example, 1023 x 767 becomes 1020 x 764.
    if (w > 0) w -= w % 4;
    if (h > 0) h -= h % 4;
    if (w <= 4 || h <= 4) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> param fail: %d-%d-%d*%d", "CSnapScrean::GetSnapRect",
                     static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
        return SNAP_ERR_PARAM;
    }
    *pOut = TVXRect{static_cast<i32>(x), static_cast<i32>(y), static_cast<i32>(w), static_cast<i32>(h)};
    return 0;
}

void CSnapScrean::SetFrameInfo(TVERawFrame* pFrame, u8* pData, u32 dwLength, int nWidth, int nHeight) const {
    pFrame->m_pData = pData;
    pFrame->m_dwLength = dwLength;
    pFrame->m_nWidth = nWidth;
    pFrame->m_nHeight = nHeight;
    // Every frame from the grabber is typed ARGB32, whatever the crop.
    pFrame->m_nFrameType = VE_FRAME_ARGB32;
}

// ---------------------------------------------------------------- X11 grabber

struct CDCScreenCaputre::TX11 {
    XcbConn conn;
    xcb_window_t root = 0;
    bool bXFixes = false;
    bool bShmAllowed = true;
    bool bShmServer = false;  // the server offers MIT-SHM
    // The desktop rectangle's image: in the shared segment, or in the last
    // GetImage reply when there is no segment.
    int shmid = -1;
    u8* pShm = nullptr;
    std::size_t nShmBytes = 0;
    xcb_shm_seg_t seg = 0;
    XcbReply<xcb_get_image_reply_t> plainImage;
    const u8* pPixels = nullptr;  // image of the last grab, rows top-down, back width x 4 bytes each
    std::unique_ptr<u8[]> pOut;   // crops, back width x back height x 4 bytes
    std::size_t nOutBytes = 0;

    ~TX11() { ReleaseImage(); }

    void ReleaseImage() {
        if (pShm) {
            // The server side detaches before the local shmdt, and only while the connection still
            // stands.
            if (conn && seg) xcb_shm_detach(conn.get(), seg);
            ::shmdt(pShm);
        }
        pShm = nullptr;
        seg = 0;
        shmid = -1;
        nShmBytes = 0;
        plainImage.reset();
        pPixels = nullptr;
        // The crop buffer is released too, so Init's check of pOut reallocates everything after a
        // release.
        pOut.reset();
        nOutBytes = 0;
    }

    // A shared segment attached on the server; false leaves none.
    bool AttachShm(std::size_t nBytes) {
        // The segment is private to this process and sized for the whole desktop rectangle at 4
        // bytes per pixel.
        shmid = ::shmget(IPC_PRIVATE, nBytes, IPC_CREAT | 0600);
        if (shmid < 0) return false;
        void* p = ::shmat(shmid, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            ::shmctl(shmid, IPC_RMID, nullptr);
            shmid = -1;
            return false;
        }
        seg = xcb_generate_id(conn.get());
        // A checked request waits for the server's answer, so a refused attach shows up here
        // rather than on a later grab.
        xcb_generic_error_t* err = xcb_request_check(conn.get(), xcb_shm_attach_checked(conn.get(), seg, shmid, 0));
        // Marked for removal at once: it goes away with the last detach, even on a crash.
        ::shmctl(shmid, IPC_RMID, nullptr);
        if (err) {
            std::free(err);
            ::shmdt(p);
            seg = 0;
            shmid = -1;
            return false;
        }
        pShm = static_cast<u8*>(p);
        nShmBytes = nBytes;
        return true;
    }
};

CDCScreenCaputre::CDCScreenCaputre(int nIndex, bool bShm) : CSnapScrean(nIndex), m_x(std::make_unique<TX11>()) {
    m_x->bShmAllowed = bShm;
}

CDCScreenCaputre::~CDCScreenCaputre() = default;

// True only while a shared segment is attached. Init may fall back to plain reads even when SHM
// was allowed.
bool CDCScreenCaputre::UsesShm() const { return m_x->pShm != nullptr; }

void CDCScreenCaputre::Reset() {
    // Releases the images and buffers and clears the statistics, but keeps the connection; callers
    // drop the connection themselves when they need to.
    m_x->ReleaseImage();
    m_tInit = m_tGrab = m_tCrop = TSnapTimeStat{};
    m_nMode = SNAP_MODE_NONE;
}

int CDCScreenCaputre::Init(const TVXRect* pDesk) {
    const u64 t0 = VDMilliseconds();
    TX11& x = *m_x;
    // The connection and its checks are set up once. Later calls reuse them and only read the root
    // size again.
    if (!x.conn) {
        xcb_screen_t* scr = nullptr;
        XcbConn c = OpenDisplay(&scr);
        if (!c) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> no display", m_nIndex, "CDCScreenCaputre::Init");
            return SNAP_ERR_DISPLAY;
        }
        // The crop copies 4-byte B, G, R, X pixels: a 24-bit root stored in
        // 32-bit little-endian units is what the grab must give.
        const xcb_setup_t* setup = xcb_get_setup(c.get());
        bool bFormat = false;
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
            if (it.data->depth == scr->root_depth && it.data->bits_per_pixel == 32) bFormat = true;
        if (!bFormat || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || scr->root_depth < 24) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> root depth %d not 32-bit pixels", m_nIndex,
                         "CDCScreenCaputre::Init", scr->root_depth);
            return SNAP_ERR_DISPLAY;
        }
        x.root = scr->root;
        // SHM counts only when the extension answers its version query and the constructor allowed
        // it.
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c.get(), &xcb_shm_id);
        XcbReply<xcb_shm_query_version_reply_t> shmVer(
            shm && shm->present ? xcb_shm_query_version_reply(c.get(), xcb_shm_query_version(c.get()), nullptr)
                                : nullptr);
        x.bShmServer = shmVer != nullptr && x.bShmAllowed;
        const xcb_query_extension_reply_t* fx = xcb_get_extension_data(c.get(), &xcb_xfixes_id);
        XcbReply<xcb_xfixes_query_version_reply_t> fxVer(
            fx && fx->present ? xcb_xfixes_query_version_reply(c.get(), xcb_xfixes_query_version(c.get(), 4, 0),
                                                               nullptr)
                              : nullptr);
        x.bXFixes = fxVer != nullptr;
        x.conn = std::move(c);
    }
    int vw = 0, vh = 0;
    // The root size is read on every Init, so a resized desktop shows up here as a size change.
    if (!RootSize(x.conn.get(), x.root, &vw, &vh)) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> display lost", m_nIndex, "CDCScreenCaputre::Init");
        Reset();
        x.conn.reset();
        return SNAP_ERR_DISPLAY;
    }
    const int r = GetBackRect(pDesk, vw, vh);
    if (r == SNAP_ERR_PARAM) return r;
    if (r == SNAP_SIZE_CHANGED) Reset();
    // When the buffers are already sized for this rectangle there is nothing more to do, and no
    // init time is recorded.
    if (x.pOut) return 0;

    // One size serves both pOut and the segment: 1920 x 1080 x 4 = 8294400 bytes.
    const std::size_t nBytes = static_cast<std::size_t>(m_nBackWidth) * m_nBackHeight * 4;
    x.pOut.reset(new (std::nothrow) u8[nBytes]);
    if (!x.pOut) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> malloc:%d fail", "CDCScreenCaputre::Init", static_cast<int>(nBytes));
        return SNAP_ERR_NO_MEMORY;
    }
    x.nOutBytes = nBytes;
    // A refused segment is logged, and the grabber falls back to plain GetImage reads with pOut
    // still allocated.
    if (x.bShmServer && !x.AttachShm(nBytes))
        NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]<%s> MIT-SHM segment refused, plain image reads", m_nIndex,
                     "CDCScreenCaputre::Init");
    m_nMode = SNAP_MODE_SCREEN;
    m_tInit.Add(VDMilliseconds() - t0);
    return 0;
}

int CDCScreenCaputre::GetADeskFrame() {
    TX11& x = *m_x;
    // Init must have succeeded first, leaving a connection and a crop buffer.
    if (!x.conn || !x.pOut) return SNAP_ERR_NOT_READY;
    const u64 t0 = VDMilliseconds();
    xcb_connection_t* c = x.conn.get();
    const auto dx = static_cast<int16_t>(m_tDesk.x), dy = static_cast<int16_t>(m_tDesk.y);
    // The desktop rectangle is sent in X's 16-bit request fields.
    const auto w = static_cast<uint16_t>(m_nBackWidth), h = static_cast<uint16_t>(m_nBackHeight);
    // Both requests go out before either reply is read: one round trip.
    const bool bCursor = m_bMouse == 1 && x.bXFixes;
    xcb_xfixes_get_cursor_image_cookie_t cc{};
    if (bCursor) cc = xcb_xfixes_get_cursor_image(c);
    xcb_generic_error_t* err = nullptr;
    if (x.pShm) {
        XcbReply<xcb_shm_get_image_reply_t> rep(xcb_shm_get_image_reply(
            c, xcb_shm_get_image(c, x.root, dx, dy, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, x.seg, 0), &err));
        // The shared image lands in the segment at offset 0, and pPixels points there only after a
        // successful reply.
        x.pPixels = rep ? x.pShm : nullptr;
    } else {
        x.plainImage.reset(
            xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root, dx, dy, w, h, ~0u), &err));
        // A short reply is treated as a failed grab rather than read past its end.
        const bool bWhole = x.plainImage && static_cast<std::size_t>(xcb_get_image_data_length(x.plainImage.get())) >=
                                                static_cast<std::size_t>(w) * h * 4;
        x.pPixels = bWhole ? xcb_get_image_data(x.plainImage.get()) : nullptr;
    }
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> cur(bCursor ? xcb_xfixes_get_cursor_image_reply(c, cc, nullptr)
                                                              : nullptr);
    // On failure pPixels is null, so Capture answers SNAP_ERR_NOT_READY until a grab succeeds.
    if (!x.pPixels) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> GetImage fail: %d", "CDCScreenCaputre::GetADeskFrame",
                     err ? err->error_code : -1);
        std::free(err);
        if (xcb_connection_has_error(c)) {
            // The server went away: the next Init connects again.
            Reset();
            x.conn.reset();
        }
        return SNAP_ERR_GRAB;
    }
    // The cursor position is made relative to the desktop rectangle, with its hot spot subtracted.
    if (cur) {
        // The image is ours to draw in: the shared segment or the reply's bytes.
        BlendCursor(const_cast<u8*>(x.pPixels), m_nBackWidth * 4, m_nBackWidth, m_nBackHeight,
                    xcb_xfixes_get_cursor_image_cursor_image(cur.get()), cur->width, cur->height,
                    cur->x - cur->xhot - m_tDesk.x, cur->y - cur->yhot - m_tDesk.y);
    }
    m_tGrab.Add(VDMilliseconds() - t0);
    return 0;
}

int CDCScreenCaputre::Capture(const TVXRect* pSrc, TVERawFrame* pFrame) {
    TX11& x = *m_x;
    TVXRect r{};
    if (GetSnapRect(pSrc, &r) != 0) return SNAP_ERR_PARAM;
    if (!x.pPixels) return SNAP_ERR_NOT_READY;
    const u64 t0 = VDMilliseconds();
    const std::size_t nStride = static_cast<std::size_t>(m_nBackWidth) * 4;
    const std::size_t nRow = static_cast<std::size_t>(r.w) * 4;
    // GetSnapRect keeps the crop inside m_tDesk, so the offsets are non-negative and fall within
    // the grabbed image. On a desktop at 0,0 that is 1920 wide, a crop at 100,50 starts 50 * 7680
    // + 400 bytes in.
    const u8* src = x.pPixels + static_cast<std::size_t>(r.y - m_tDesk.y) * nStride +
                    static_cast<std::size_t>(r.x - m_tDesk.x) * 4;
    // Bottom-up: output row 0 is the rectangle's bottom row.
    u8* dst = x.pOut.get();
    // Row i of the output is source row r.h - 1 - i of the crop.
    for (int i = 0; i < r.h; ++i)
        std::memcpy(dst + static_cast<std::size_t>(i) * nRow, src + static_cast<std::size_t>(r.h - 1 - i) * nStride,
                    nRow);
    // The frame points into pOut, which the next Capture overwrites.
    SetFrameInfo(pFrame, dst, static_cast<u32>(nRow * r.h), r.w, r.h);
    m_tCrop.Add(VDMilliseconds() - t0);
    return 0;
}

// ---------------------------------------------------------------- helpers

bool VirtualScreenSize(int* pnWidth, int* pnHeight) {
    xcb_screen_t* scr = nullptr;
    XcbConn c = OpenDisplay(&scr);
    // Opens its own connection and closes it on return. The result is false when there is no
    // display or no geometry.
    return c && RootSize(c.get(), scr->root, pnWidth, pnHeight);
}

std::unique_ptr<CSnapScrean> NewSnapScrean(int nMode, int nIndex) {
    // Only screen mode builds a grabber. Any other mode, or a failed allocation, gives null.
    if (nMode == SNAP_MODE_SCREEN) return std::unique_ptr<CSnapScrean>(new (std::nothrow) CDCScreenCaputre(nIndex));
    return nullptr;
}
