#pragma once
// Renderer base: one renderer draws one display region of one player into
// the region's window. The base keeps what every renderer shares: the region
// settings it draws for, the source crop, the client rectangle, the ring of
// frame surfaces, the text-OSD image, the OSD painting and the conversions of
// a frame into a 32-bit or packed-YUV picture. Every operation runs under the
// owning player's lock.
#include <vector>

#include "vpdefs.h"
#include "xdraw.h"

// Surface formats of the packed conversions.
enum : int { VP_SURF_UYVY = 0, VP_SURF_YUY2 = 1, VP_SURF_RGB32 = 6, VP_SURF_NONE = 9 };

class CShowRect {
public:
    // nClass: VP_RENDER_D3D, _DDRAW or _DRAWDIB. pRegion and pConn belong to the player.
    CShowRect(int nClass, TVPRegion* pRegion, CXConn* pConn);
    virtual ~CShowRect();
    CShowRect(const CShowRect&) = delete;
    CShowRect& operator=(const CShowRect&) = delete;

    // Slot order is the contract between the player and the renderers.
    virtual int InputAFrame(const __tVXFrameInfo* pFrame, int nOption);
    virtual int RenderAFrame(int bTake, int bPresent);
    virtual int Init(VXVP_HWND hWnd, const TVXVPRect* pRect, int nRegion, int nWidth, int nHeight, int bEnable);
    virtual int ReleaseOnWindow(VXVP_HWND hWnd);
    virtual int Uninit();
    virtual int Refresh();
    virtual int SetOsdParam(const TVXOsdBmpParam* pParam, int bEnable);
    virtual int SetOsdParamEx(const VX_OSD_MODECONFIG* pConfig);
    virtual int SetColor(int nBrightness, int nContrast, int nSaturation, int nHue);
    virtual int SetRotateAngle(int nAngle);
    virtual int ResetClearMode(int nMode);
    virtual int SetDrawCallBack(PFN_VXVP_DrawCallBack pfn, void* pUser);
    virtual int DestroyVertexBuffer();

    int RenderClass() const { return m_nClass; }
    int RenderType() const { return m_nType; }
    int RegionId() const { return m_nRegion; }
    void SetEnable(int bEnable) { m_bEnable = bEnable; }
    int Enabled() const { return m_bEnable; }
    u32 DrawnFrames() const { return m_dwDrawn; }
    const TVPRegion* Region() const { return m_pRegion; }

    // Crop fractions of the region's crop rectangle for a W x H frame.
    void ComputeCrop(int nWidth, int nHeight);
    float CropLeft() const { return m_fLeft; }
    float CropTop() const { return m_fTop; }
    float CropRight() const { return m_fRight; }
    float CropBottom() const { return m_fBottom; }
    // The crop in pixels of the video size (each edge truncated).
    TVXVPRect CropSource() const;

    // Surface ring of m_nRingSize slots.
    void SetRingSize(int n);
    int WriteSlot(int* pnSlot) const;
    void AddSurWriteId();
    int ReadSlot(int* pnSlot) const;
    void AddSurReadId();
    void MarkShown(int nSlot);
    int FindShown(int* pnSlot) const;
    void ResetRing();
    int Filled() const { return m_nFilled; }

    // out = the OSD rectangle mapped from dst's size onto src's.
    static int TransferOsdRect(const TVXVPRect* pOsd, TVXVPRect* pOut, const TVXVPRect* pDst, const TVXVPRect* pSrc);
    // Builds the tiled text-OSD image for a W x H area; 0 or an error.
    int CreateOsd(const VX_OSD_MODECONFIG* pConfig, int nWidth, int nHeight);
    // The tiled image of a tw x th text picture (32-bit, rows bottom-up)
    // covering W x H: whole copies, the size rounded up to them. 0 or 6.
    int TileText(const u8* pText, int tw, int th, int nWidth, int nHeight);
    // The tiled text-OSD image: a BMP file image, 32-bit rows bottom-up.
    const u8* OsdImage() const { return m_osdImage.empty() ? nullptr : m_osdImage.data(); }
    int OsdWidth() const { return m_nOsdWidth; }
    int OsdHeight() const { return m_nOsdHeight; }

    // Converts a frame into a surface of pitch bytes per row in the given
    // format; bFlip writes it upside down. 0, 1 unsupported format or frame.
    static int PackedConvert(const __tVXFrameInfo* pFrame, u8* pDst, int nPitch, int nFormat, bool bFlip,
                             std::vector<u8>* pTemp);

protected:
    // The region's OSD painted onto a top-down B, G, R, X picture of the
    // client size; black OSD pixels are transparent. 0 or an error.
    int OsdModeAlpha(u8* pImage, int nWidth, int nHeight);
    // The tiled text-OSD image for a W x H client area, rebuilt when the
    // region asks for it or the area outgrew it; *pbRebuilt (may be null)
    // tells whether it was. 0, 64 when it came out empty, or CreateOsd's error.
    int PrepareTextOsd(int nWidth, int nHeight, bool* pbRebuilt);
    // Puts the W x H picture of img on the region's window. With a draw
    // callback it goes through a pixmap first, the callback paints on it, and
    // the window gets picture and painting in one copy. 0, or VP_ERR_DRAW
    // with the X error code in *pnXErr (a failed pixmap: 0).
    int PutWithCallback(CXImage* pImg, xcb_gcontext_t gc, int W, int H, int* pnXErr);
    void ReleaseCallbackPixmap();
    // The window's client rectangle, capped for the Direct3D types; 2035 when unreadable.
    int ReadClientRect(TVXVPRect* pRect);
    void ApplyBackBufCap(TVXVPRect* pRect) const;
    // Reads the client rectangle: 2035 unreadable, 46 empty, each logged with its format.
    int CheckClient(const char* szFailFmt, const char* szEmptyFmt);

    TVPRegion* m_pRegion;
    CXConn* m_pConn;
    int m_nRegion = kVpNoRegion;
    float m_fLeft = 0, m_fTop = 0, m_fRight = 1, m_fBottom = 1;
    int m_nVideoWidth = 0;
    int m_nVideoHeight = 0;
    int m_nClientWidth = 0;
    int m_nClientHeight = 0;
    int m_bEnable = 0;
    TVXVPRect m_rcClient{};
    u8 m_byDepth = 0;  // of the window, as last read
    int m_nWriteId = 0;
    int m_nReadId = 0;
    int m_nFilled = 0;
    int m_anSlotState[kVpMaxSurfaces] = {};
    u32 m_dwDrawn = 0;
    xcb_pixmap_t m_cbPixmap = 0;  // where the draw callback paints, and its size
    int m_nCbPixmapWidth = 0;
    int m_nCbPixmapHeight = 0;
    int m_nSurfFormat = VP_SURF_NONE;
    int m_nType;
    const int m_nClass;
    int m_nRingSize = 1;
    // Text OSD: the tiled image, its size, the text image it was built from
    // and the client size it was built for.
    std::vector<u8> m_osdImage;
    int m_nOsdWidth = 0;
    int m_nOsdHeight = 0;
    int m_nTextWidth = 0;
    int m_nTextHeight = 0;
    int m_nOsdForWidth = 0;
    int m_nOsdForHeight = 0;
};
