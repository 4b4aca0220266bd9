#pragma once
// Desktop grabbers: one copy of the desktop rectangle per cycle, then a crop
// per channel as a bottom-up ARGB32 frame (the row order the encoders take).
#include <memory>

#include "vxcap/vxvideocap.h"
#include "vxencode/vxencdef.h"

// Codes of the grabbers.
enum : int {
    SNAP_ERR_PARAM = 1,          // rectangle invalid after clipping
    SNAP_ERR_NO_MEMORY = 6,
    SNAP_ERR_NOT_READY = 8,      // grab before a successful Init
    SNAP_ERR_NOT_SUPPORTED = 34, // the Direct3D mode: no counterpart here
    SNAP_SIZE_CHANGED = 66,
    SNAP_ERR_GRAB = 2143,        // the server refused the image
    SNAP_ERR_DISPLAY = 7008,     // no display, or a pixel format we cannot read
};

// Grabber modes.
enum : int { SNAP_MODE_NONE = 255, SNAP_MODE_D3D = 2, SNAP_MODE_SCREEN = 5 };

// Durations of one step in milliseconds; the average is taken every 75 samples.
struct TSnapTimeStat {  // 40 bytes
    u64 qwMax = 0;
    u64 qwMin = 0;
    u64 qwTotal = 0;
    u64 qwCount = 0;
    u64 qwAverage = 0;
    void Add(u64 qwMs);
};

class CSnapScrean {
public:
    explicit CSnapScrean(int nIndex) : m_nIndex(nIndex) {}
    virtual ~CSnapScrean() = default;
    CSnapScrean(const CSnapScrean&) = delete;
    CSnapScrean& operator=(const CSnapScrean&) = delete;

    // Prepares for the desktop rectangle (NULL: the virtual screen); 0 or a code.
    virtual int Init(const TVXRect* pDesk) = 0;
    // Crops the source rectangle (NULL: the whole desktop rectangle) of the
    // last grab into the frame; the frame points into the grabber until the
    // next Capture. 0 or a code.
    virtual int Capture(const TVXRect* pSrc, TVERawFrame* pFrame) = 0;
    // Releases every buffer and server resource.
    virtual void Reset() = 0;
    virtual void SetMouse(int bMouse) { m_bMouse = bMouse; }
    // Copies the desktop rectangle once; 0 or a code.
    virtual int GetADeskFrame() = 0;

    int Mode() const { return m_nMode; }
    int BackWidth() const { return m_nBackWidth; }
    int BackHeight() const { return m_nBackHeight; }
    const TVXRect& DeskRect() const { return m_tDesk; }
    // Logs the timing statistics when nCount is a multiple of 10.
    void PrintfStatus(u32 dwCount) const;

    // Clips the given desktop rectangle to a VW x VH virtual screen and keeps
    // it: 0 same size as in use, 66 new size (now in use), 1 nothing left.
    int GetBackRect(const TVXRect* pGiven, int nVirtW, int nVirtH);
    // Clips a source rectangle to the desktop rectangle, width and height cut
    // to multiples of 4: 0, or 1 when 4 x 4 or less is left.
    int GetSnapRect(const TVXRect* pSrc, TVXRect* pOut) const;

protected:
    void SetFrameInfo(TVERawFrame* pFrame, u8* pData, u32 dwLength, int nWidth, int nHeight) const;

    TSnapTimeStat m_tInit;   // "init"
    TSnapTimeStat m_tGrab;   // "AFrame"
    TSnapTimeStat m_tCrop;   // "Cap"
    int m_nBackWidth = 0;    // size of the desktop rectangle in use
    int m_nBackHeight = 0;
    TVXRect m_tDesk{};       // clipped to the virtual screen
    int m_nMode = SNAP_MODE_NONE;
    int m_nIndex;            // channel whose start made the grabber (logs)
    int m_bMouse = 0;
};

// Screen grab of an X11 display: MIT-SHM image of the root window (a plain
// GetImage when the server has no MIT-SHM), cursor from XFixes blended at its
// hot spot. Talks to the server through its own connection, used only by the
// thread that owns the grabber.
class CDCScreenCaputre final : public CSnapScrean {
public:
    // bShm false reads plain images even from a server with MIT-SHM.
    explicit CDCScreenCaputre(int nIndex, bool bShm = true);
    ~CDCScreenCaputre() override;
    int Init(const TVXRect* pDesk) override;
    int Capture(const TVXRect* pSrc, TVERawFrame* pFrame) override;
    void Reset() override;
    int GetADeskFrame() override;

    // True once Init found MIT-SHM on the server.
    bool UsesShm() const;

private:
    struct TX11;
    std::unique_ptr<TX11> m_x;
};

// Size of the virtual screen of the display named by DISPLAY; false when
// there is no display.
bool VirtualScreenSize(int* pnWidth, int* pnHeight);

// The grabber of a mode: 5 the screen grabber; any other mode none.
std::unique_ptr<CSnapScrean> NewSnapScrean(int nMode, int nIndex);
