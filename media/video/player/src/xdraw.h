#pragma once
// The player's way to X11 windows, through xcb: one connection per player,
// used under the player's lock by whichever thread draws; window checks with
// checked requests (an error reply never ends the process), and ARGB images
// put through MIT-SHM, or plain PutImage when the server lacks it.
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <memory>

#include "vpdefs.h"

class CXConn {
public:
    CXConn() = default;
    ~CXConn();
    CXConn(const CXConn&) = delete;
    CXConn& operator=(const CXConn&) = delete;

    // Connects to DISPLAY once; false without a display. A connection the
    // server closed is replaced on the next call.
    bool Open();
    xcb_connection_t* Get() const { return m_c; }
    bool HasShm() const { return m_bShm; }
    // The server also makes pixmaps over shared segments.
    bool HasShmPixmaps() const { return m_bShm && m_bShmPixmaps; }
    // Off: images go as plain PutImage even when the server has MIT-SHM
    // (for images made after the call).
    void AllowShm(bool bAllow) {
        m_bShmAllowed = bAllow;
        if (!bAllow) m_bShm = false;
    }
    // Disconnects; the next Open connects again.
    void Close();
    // Client rectangle (0, 0, width, height) and depth of a window. False
    // when the id names no window (also a pixmap) or there is no display.
    bool ClientRect(VXVP_HWND hWnd, TVXVPRect* pRect, u8* pbyDepth = nullptr);
    // True when images of this depth are 32-bit little-endian pixels.
    bool Depth32(u8 byDepth) const;
    // Throws away error replies of requests nobody checked.
    void DrainEvents();

private:
    xcb_connection_t* m_c = nullptr;
    bool m_bShm = false;
    bool m_bShmPixmaps = false;
    bool m_bShmAllowed = true;
};

// A client-side B, G, R, X picture of the window's size and its way to the
// server: a shared segment when the connection has MIT-SHM, else memory of
// our own sent in PutImage requests below the server's request size.
class CXImage {
public:
    explicit CXImage(CXConn* pConn) : m_pConn(pConn) {}
    ~CXImage() { Release(); }
    CXImage(const CXImage&) = delete;
    CXImage& operator=(const CXImage&) = delete;

    // The picture, at least w x h x 4 bytes, rows of w x 4 bytes; NULL when
    // memory cannot be had.
    u8* Ensure(int w, int h);
    // As Ensure, but only a shared segment will do: NULL without one.
    u8* EnsureShared(int w, int h);
    // A w x h pixmap of the depth over the shared segment (made once per
    // size, on the screen of drawable d); 0 when the server refuses it.
    xcb_pixmap_t SharedPixmap(xcb_drawable_t d, int w, int h, u8 byDepth);
    // Puts the w x h picture at (0, 0) of the drawable and waits until the
    // server has taken it. 0, or VP_ERR_DRAW with the X error code in *pnXErr.
    int Put(xcb_drawable_t d, xcb_gcontext_t gc, int w, int h, u8 byDepth, int* pnXErr);
    void Release();
    bool Shared() const { return m_pShm != nullptr; }

private:
    CXConn* m_pConn;
    u8* m_pShm = nullptr;
    xcb_shm_seg_t m_seg = 0;
    std::unique_ptr<u8[]> m_pMem;
    std::size_t m_nBytes = 0;
    xcb_pixmap_t m_pixmap = 0;
    int m_nPixmapW = 0, m_nPixmapH = 0;
};
