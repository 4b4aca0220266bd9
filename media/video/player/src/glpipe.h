#pragma once
// The OpenGL side of the Direct3D-style renderer: the colour programs, the
// plane textures a picture is drawn from, the two transfer targets of a
// smooth downscale and the OSD texture. Every call needs the renderer's
// context current on the calling thread.
#include <vector>

#include "d3dcolor.h"

class CGLPipe {
public:
    CGLPipe() = default;
    ~CGLPipe() = default;  // GL names die with their context
    CGLPipe(const CGLPipe&) = delete;
    CGLPipe& operator=(const CGLPipe&) = delete;

    // The programs and the quad buffer; false (logged) when one cannot be built.
    bool Build(int nPort);
    bool Built() const { return m_progCopy != 0; }
    // Deletes every GL object (context current).
    void Release();
    // Forgets every GL object without deleting it: its context is gone.
    void Forget();

    // The I420 picture (w x h, planes packed) into the plane textures of
    // the colour program.
    bool UploadI420(const u8* p, int w, int h);
    // The B, G, R, A picture (w x h, top-down) into the texture of the plain path.
    bool UploadArgb(const u8* p, int w, int h);
    int PictureWidth() const { return m_nTexW; }
    int PictureHeight() const { return m_nTexH; }

    // Target of the draws below: the window's back buffer of W x H pixels.
    void BeginWindow(int W, int H);
    // Target of the draws below: a W x H picture in the top-left corner of
    // a back buffer of bw x bh (made again when its size changes), shown
    // later by ShowBackBuffer. False when the back buffer cannot be made.
    bool BeginBackBuffer(int bw, int bh, int W, int H);
    // The back buffer's picture stretched over the window's W x H.
    bool ShowBackBuffer(int W, int H);
    // Plain picture drawing: the source rectangle of the B, G, R, A picture (pixels)
    // onto the destination rectangle of the window, through the halving steps
    // of a smooth downscale when bSmooth. The steps taken land in *pSteps.
    bool DrawTransSurface(const TVXVPRect& src, const TVXVPRect& dst, bool bPoint, bool bSmooth,
                          std::vector<TVpSize>* pSteps);
    // The colour program's constants.
    void SetColor(const TVpMat4& m, int nContrast, int nBright);
    // The picture quad through the colour program.
    void DrawColor(const TVpQuadCorner aQuad[4]);
    bool ColorBuilt() const { return m_progColor != 0; }
    // The colour program and its constants go (neutral settings).
    void ReleaseColor();
    // Plain fills of window rectangles (x, y, w, h from the top-left).
    void Fill(int x, int y, int w, int h, u8 r, u8 g, u8 b);
    // A 32-bit picture (B, G, R, X; rows bottom-up unless bTopDown) drawn over
    // the rectangle, black pixels left out. bNew uploads it again. False when
    // the OSD program cannot be built or GL refused a step.
    bool DrawOsd(const u8* pPixels, int w, int h, bool bTopDown, const TVXVPRect& rc, bool bNew);

private:
    struct TTarget {
        unsigned tex = 0, fbo = 0;
        int w = 0, h = 0;
    };
    bool EnsureTarget(TTarget& t, int w, int h);
    void DeleteTarget(TTarget& t);
    void Quad(unsigned prog, const TVpQuadCorner q[4], int W, int H, bool bWindow);
    void BindPlanes(bool bPoint);
    // Binds the target the draws go to (window or back buffer) and its viewport.
    void BindDrawTarget();

    unsigned m_progCopy = 0, m_progColor = 0, m_progOsd = 0;
    unsigned m_vbo = 0;
    unsigned m_aPlane[3] = {};
    int m_nTexW = 0, m_nTexH = 0;
    unsigned m_rgbTex = 0;
    int m_nRgbW = 0, m_nRgbH = 0;
    TTarget m_aTarget[2];
    TTarget m_back;          // the capped back buffer, and the picture size in it
    int m_nBackW = 0, m_nBackH = 0;
    bool m_bToBack = false;  // the draws go to m_back, not to the window
    unsigned m_osdTex = 0;
    int m_nOsdW = 0, m_nOsdH = 0;
    int m_nWinW = 0, m_nWinH = 0;
    int m_nPort = -1;
};
