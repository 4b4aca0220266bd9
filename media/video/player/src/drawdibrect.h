#pragma once
// The DrawDib-style renderer: each frame becomes one 32-bit picture at the
// video size; a draw scales its crop to the window's client size into a
// window-sized picture, the OSD paints over it, and one put sends it to the
// window (through a pixmap the draw callback paints on first, when there is a
// callback), so the window never shows a half-drawn frame. It draws inside
// VXVP_InputVideoData and VXVP_Refresh only.
#include <vector>

#include "showrect.h"

class CDrawDibShowRect final : public CShowRect {
public:
    CDrawDibShowRect(TVPRegion* pRegion, CXConn* pConn);
    ~CDrawDibShowRect() override;

    int InputAFrame(const __tVXFrameInfo* pFrame, int nOption) override;
    int Init(VXVP_HWND hWnd, const TVXVPRect* pRect, int nRegion, int nWidth, int nHeight, int bEnable) override;
    int Uninit() override;
    int Refresh() override;

private:
    // Frame-size change: the picture's size.
    int ResetDrawDib(int nWidth, int nHeight);
    // Fills the picture: one row, copied to every row.
    void FillPlain(u8 b, u8 g, u8 r);
    void FillBars();
    int Draw();
    // Draw, a failure logged.
    int DrawLogged();
    void ReleaseServerObjects();

    // The frame picture, top-down B, G, R, X at the video size; grows, never shrinks.
    std::vector<u8> m_picture;
    std::vector<u8> m_temp;  // conversions through I420
    CXImage m_image;         // the window-sized picture and its way to the server
    xcb_gcontext_t m_gc = 0;
    bool m_bOpen = false;       // connection and graphics context made
    bool m_bPictureSet = false; // the picture holds a frame or a fill
};
