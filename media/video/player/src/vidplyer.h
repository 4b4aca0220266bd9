#pragma once
// One video player port: the settings of its six display regions, the
// renderer of each region, frame statistics, bitmap and text OSD settings,
// and the two frame paths (a frame handed in by the host, a render tick of
// the port's render thread). Every operation runs under the port's lock,
// which the manager holds.
#include <memory>
#include <vector>

#include "showrect.h"
#include "xdraw.h"

class CVidPlyer {
public:
    CVidPlyer();
    ~CVidPlyer();
    CVidPlyer(const CVidPlyer&) = delete;
    CVidPlyer& operator=(const CVidPlyer&) = delete;

    int Port() const { return m_nPort; }
    int Create(int nPort);
    int Open(VXVP_HWND hWnd, int nWidth, int nHeight);
    // Every renderer's Uninit (devices released, objects kept); the last result.
    int UninitRenderers();
    int Delete();
    // Destroys every renderer drawing on the window.
    int ReleaseOnWindow(VXVP_HWND hWnd);
    // Region settings back to their defaults.
    void ResetRegions();

    int SetDisplayBuf(int nCount);
    int GetDisplayBuf(int* pnCount, int* pnFilled);
    int GetSurSumNum(int nRegion);
    int SetOsdParam(const TVXOsdBmpParam* pParam, int bEnable);
    int GetOsdParam(const char* szPath, VXVP_HWND* phWnd, int* pbEnable);
    int SetOsdParamEx(const VX_OSD_MODECONFIG* pConfig);
    int SetColor(int nRegion, int nBrightness, int nContrast, int nSaturation, int nHue);
    int GetColor(int nRegion, int* pnBrightness, int* pnContrast, int* pnSaturation, int* pnHue);
    int SetRotateAngle(int nAngle);
    int SetVerticalSync(int nValue);
    int GetVerticalSync(int* pnValue);
    int ConfigRenderState(int nItem, int nState);
    int ClearWindow(int nMode);
    int SetDrawCallBack(PFN_VXVP_DrawCallBack pfn, void* pUser);
    int GetPlayedFrames(int* pnCount);
    int GetPlayedTime(int* pnTime);
    int GetCurrentFrameRate(int* pnRate);
    int GetDrawMode(int* pnMode);
    int Refresh();
    int SetShowRect(int nRegion, VXVP_HWND hWnd, const TVXVPRect* pRect, int bEnable);
    int InputFrame(const __tVXFrameInfo* pFrame, int nOption);
    int Render(int bTake, int bPresent);
    int StateDump(const char* szPath);

    // For the render thread and for checks.
    const TVPRegion& Region(int n) const { return m_aRegion[n]; }
    CShowRect* Renderer(int n) const { return m_apRender[n].get(); }
    CXConn& Conn() { return m_xconn; }

private:
    int CheckCreated(const char* szFn) const;
    void ResetRegion(TVPRegion& r);
    void DestroyRenderer(int nRegion);
    int ResetShowSur(int nRegion, int nType, bool bSetCrop, VXVP_HWND hWnd, const TVXVPRect* pRect, int nWidth,
                     int nHeight, int bEnable);
    // Sets a region up on a window, trying the renderer kinds in turn.
    int ChooseRenderer(int nRegion, VXVP_HWND hWnd, int bEnable);
    // A failed memory frame handed to fresh renderers of the fall-back kinds.
    int FallBack(int nRegion, const __tVXFrameInfo* pFrame, int nOption, int nFailed);
    int SaveOsd(const char* szPath) const;

    TVPRegion m_aRegion[VXVP_MAX_REGION];
    int m_nPort = -1;
    int m_nWidth = 0;
    int m_nHeight = 0;
    u32 m_dwPlayed = 0;
    u32 m_dwInput = 0;
    int m_nFrameRate = 0;
    u64 m_qwFirstTime = 0;
    u64 m_qwLastTime = 0;
    CXConn m_xconn;  // declared before the renderers: they use it until they are gone
    std::unique_ptr<CShowRect> m_apRender[VXVP_MAX_REGION];
    std::vector<u8> m_osdBuf;  // region 0's bitmap OSD image
    std::vector<u8> m_abySurface;  // a surface picture's NV12 copy (under the port's lock, as the rest)
};

// The process-wide draw mode (VP_RENDER_*): the renderer kind of regions set up later.
int VpDrawMode();
// True when the renderer order starts at MIT-SHM (the display's GL is a software rasteriser).
bool VpSoftwareGlFirst();
