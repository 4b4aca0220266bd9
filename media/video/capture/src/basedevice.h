#pragma once
// A capture source of one channel, as the stream manager drives it.
#include "vxmedia/vxmediarec.h"
#include "vxencode/vxencdef.h"

// Frame callback of a channel; the frame is valid during the call only.
using TVidCapCB = void (*)(TVERawFrame* pFrame, void* pContext);

class CBaseDevice {
public:
    CBaseDevice() = default;
    virtual ~CBaseDevice() = default;
    CBaseDevice(const CBaseDevice&) = delete;
    CBaseDevice& operator=(const CBaseDevice&) = delete;

    virtual int StartCap(const TVXCaptureDevInfo& tInfo, const TVXCameraParam* pParam) {
        (void)tInfo;
        (void)pParam;
        return 0;
    }
    virtual int StopCap() { return 0; }
    virtual int GetCapability(TVXCaptureDevInfo* pInfo) {
        (void)pInfo;
        return 0;
    }
    virtual int SetCameraView(unsigned long hWnd) {
        (void)hWnd;
        return 0;
    }
    virtual int SetCallback(TVidCapCB pfn, void* pContext) {
        (void)pfn;
        (void)pContext;
        return 0;
    }
    virtual int SetIndex(int nIndex) {
        m_nIndex = nIndex;
        return 0;
    }

protected:
    int m_nIndex = 0;
    int m_nReserved = 0;
};
