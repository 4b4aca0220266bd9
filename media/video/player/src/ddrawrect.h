#pragma once
// The DirectDraw-style renderer on MIT-SHM: each frame is converted into a
// 32-bit "video surface" of the frame size in a segment shared with the X
// server; a draw scales the crop into the "window buffer", a shared segment
// of the client size that is also a pixmap on the server, paints the OSD
// into it, lets the draw callback paint on the pixmap, and copies the
// pixmap to the window in one request. X clips the window; there is no
// vertical blank to wait for. It draws inside VXVP_InputVideoData and
// VXVP_Refresh only. Without shared segments and pixmaps it takes no frame
// (2004), so that the player falls back.
#include <vector>

#include "showrect.h"

class CDDrawShowRect final : public CShowRect {
public:
    CDDrawShowRect(TVPRegion* pRegion, CXConn* pConn);
    ~CDDrawShowRect() override;

    int InputAFrame(const __tVXFrameInfo* pFrame, int nOption) override;
    int Init(VXVP_HWND hWnd, const TVXVPRect* pRect, int nRegion, int nWidth, int nHeight, int bEnable) override;
    int Uninit() override;
    int Refresh() override;

private:
    int CreateWindowedDisplay();
    int TestDDraw();
    int CreateVideoSurface(int nWidth, int nHeight);
    int DrawToSurface(const __tVXFrameInfo* pFrame);
    void Fill(u8 b, u8 g, u8 r);
    void FillBars();
    int CreateWndSurface(int W, int H);
    int Draw();
    void ReleaseObjects();

    CXImage m_video;   // the video surface: frame size, B, G, R, X
    CXImage m_wndBuf;  // the window buffer and its pixmap
    xcb_gcontext_t m_gc = 0;
    xcb_pixmap_t m_wndPixmap = 0;
    std::vector<u8> m_temp;  // conversions through I420
    bool m_bInit = false;     // set by Init
    bool m_bDisplay = false;  // the windowed display objects exist
    bool m_bPictureSet = false;
};
