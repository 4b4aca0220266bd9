#pragma once
// An OpenGL context drawing into one X11 window through GLX. GLX needs an
// Xlib connection: each context has its own, opened and closed with it, and
// is used by whichever thread draws, under the owning player's lock; the
// context is made current for one drawing step and released after it.
// Xlib's error handler is process-wide and by default ends the process:
// every GLX call that may meet a vanished window runs under a trap that
// turns an error of this connection into a failed call.
#include <atomic>

#include "vpdefs.h"

struct _XDisplay;
struct __GLXcontextRec;

class CGLWindow {
public:
    CGLWindow() = default;
    ~CGLWindow() { Close(); }
    CGLWindow(const CGLWindow&) = delete;
    CGLWindow& operator=(const CGLWindow&) = delete;

    // A double-buffered context for the window with swap interval 1 when
    // bVSync and the server offers a swap control, else 0. 0; 44 without a
    // display or GLX; 6 when no context can be made for the window.
    int Open(VXVP_HWND hWnd, bool bVSync);
    void Close();
    bool IsOpen() const { return m_ctx != nullptr; }
    bool VSync() const { return m_bVSync; }

    // Binds the context to the calling thread; false when that fails.
    bool MakeCurrent();
    void Release();
    // Shows the back buffer and waits until the server has it. 0, or
    // VP_ERR_DRAW with the X error code in *pnXErr.
    int Swap(int* pnXErr);
    // True when the context was lost (a reset of the device), or when the
    // test switch below asks for it once.
    bool Lost();
    // Test switches: the next Lost() answers true once; no context can be made.
    void ForceLoss() { m_bForceLoss = true; }
    static void SetUnavailable(bool b) { s_bUnavailable = b; }
    // Contexts made for this window since the object was built.
    int Creations() const { return m_nCreations; }
    // The size of the monitor that shows most of the window; the whole
    // screen's when no monitor shows it, the server has no monitor list, or
    // the window is wider or taller than its monitor. False when the window
    // cannot be read.
    bool MonitorSize(int* pnWidth, int* pnHeight);
    // 1 when the display's GL draws with a software rasteriser, 0 when it
    // does not, -1 without a display or GLX. A GL without Mesa's renderer
    // query is taken as a vendor's hardware driver.
    static int SoftwareRasteriser();

private:
    _XDisplay* m_dpy = nullptr;
    __GLXcontextRec* m_ctx = nullptr;
    unsigned long m_win = 0;
    bool m_bVSync = false;
    bool m_bRobust = false;
    bool m_bForceLoss = false;
    int m_nCreations = 0;
    static std::atomic<bool> s_bUnavailable;
};
