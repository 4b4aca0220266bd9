#pragma once
// The Direct3D-style renderer on OpenGL: each frame is kept as an I420
// picture in a ring slot; a draw uploads the slot into plane textures and
// draws it into the window's back buffer, either plainly (with the optional
// halving steps of a smooth downscale) or, while the region has picture
// adjustments, as a quad through the colour program with crop and rotation.
// The OSD is drawn on the GPU, then the buffers are swapped. The render
// thread drives it when the region keeps two or more pictures.
#include <vector>

#include "d3dcolor.h"
#include "glpipe.h"
#include "glwin.h"
#include "showrect.h"

class CD3DShowRect final : public CShowRect {
public:
    CD3DShowRect(TVPRegion* pRegion, CXConn* pConn);
    ~CD3DShowRect() override;

    int InputAFrame(const __tVXFrameInfo* pFrame, int nOption) override;
    int RenderAFrame(int bTake, int bPresent) override;
    int Init(VXVP_HWND hWnd, const TVXVPRect* pRect, int nRegion, int nWidth, int nHeight, int bEnable) override;
    int Uninit() override;
    int Refresh() override;
    int SetOsdParam(const TVXOsdBmpParam* pParam, int bEnable) override;
    int SetOsdParamEx(const VX_OSD_MODECONFIG* pConfig) override;
    int SetColor(int nBrightness, int nContrast, int nSaturation, int nHue) override;
    int SetRotateAngle(int nAngle) override;
    int DestroyVertexBuffer() override;
    // Pictures a hardware decoder holds in video memory: not taken (34).
    virtual int InitDirect(VXVP_HWND hWnd, const TVXVPRect* pRect, int nRegion, int nWidth, int nHeight,
                           void* pDevice);

    // For checks: the drawing path and what the last draw did.
    bool ShaderMode() const { return m_bShader; }
    bool ColorProgram() const { return m_pipe.ColorBuilt(); }
    const std::vector<TVpSize>& LastSteps() const { return m_lastSteps; }
    bool LastPointFilter() const { return m_bLastPoint; }
    const TVpQuadCorner* LastQuad() const { return m_aQuad; }
    int Presents() const { return m_nPresents; }
    int ContextCreations() const { return m_gl.Creations(); }
    int SmoothCopy() const { return m_nZoomsmooth; }
    int LinerCopy() const { return m_nFourceLiner; }
    // The size a back buffer gets: the monitor showing the window (the
    // whole screen when none or the window is larger), under the region's
    // back-buffer cap. 0, or 2035 when the window cannot be read.
    int iGetBackSize(int* pnWidth, int* pnHeight);
    // The size the last picture was drawn at before it went to the window.
    TVpSize LastDrawnSize() const { return m_lastDrawn; }
    // Test switch: the context counts as lost after the next swap.
    void ForceContextLoss() { m_gl.ForceLoss(); }

private:
    int CreateD3DObject();
    void DestroyObjects();
    bool Adjusted() const;
    int ApplyAdjustments();
    int DrawToSurface(const __tVXFrameInfo* pFrame);
    // Draws slot (or a fill when nSlot < 0 per the clear mode) and presents.
    int DrawSlot(int nSlot, bool bPresent);
    // Draws slot (or the fill) for a W x H window: straight into it, or,
    // when the back-buffer cap makes the picture smaller, at the capped size
    // into the back buffer, then stretched over the window.
    int DrawFrame(int nSlot, int W, int H);
    // The picture and OSD into the current target of W x H, standing for a
    // window of nWinW x nWinH.
    int DrawContent(int nSlot, int W, int H, int nWinW, int nWinH);
    int DrawGpuOsd(int W, int H, int nWinW, int nWinH);
    int Present(int nSlot, int W, int H);
    int ClearWindowMode(bool bFromThread);
    // With a draw callback: the back buffer read back and put through the
    // callback's pixmap, so the window never shows the frame unpainted.
    int PresentThroughCallback(int W, int H);

    CGLWindow m_gl;
    CGLPipe m_pipe;
    CXImage m_cbImage;  // the read-back picture on its way to the callback's pixmap
    const int m_nZoomsmooth;   // copied when the renderer is made
    const int m_nFourceLiner;
    std::vector<u8> m_aSurf[kVpMaxSurfaces];  // I420 pictures of the ring
    u32 m_adwSurfGen[kVpMaxSurfaces] = {};    // bumped on every write of a slot
    int m_nSurfW = 0, m_nSurfH = 0;
    int m_nUpSlot = -1;   // slot in the plane textures, and its generation
    u32 m_dwUpGen = 0;
    bool m_bUpPlanes = false;  // uploaded as planes (colour program) or as B, G, R, A
    std::vector<u8> m_argb;    // the plain path's picture before upload
    std::vector<u8> m_read;    // the back buffer read for the draw callback
    u32 m_dwGen = 0;
    bool m_bShader = false;
    bool m_bColorDirty = true;
    bool m_bGeomDirty = true;
    TVpMat4 m_pre{}, m_post{};
    TVpQuadCorner m_aQuad[4] = {};
    std::vector<TVpSize> m_lastSteps;
    bool m_bLastPoint = false;
    TVpSize m_lastDrawn{};
    TVpSize m_backSize{};                    // iGetBackSize's answer for the client size below
    int m_nBackForW = 0, m_nBackForH = 0;
    int m_nLastPresent = 0;  // failed present of the render thread, returned once
    int m_nPresents = 0;
    int m_nFill = -1;        // clear mode of the fill to draw, -1 none
    bool m_bOsdNew = true;
    u32 m_dwOsdLen = 0;
    xcb_gcontext_t m_gc = 0;  // for the callback's pixmap, on the player's connection
    std::vector<u8> m_temp;
};
