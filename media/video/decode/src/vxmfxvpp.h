#pragma once
// The Media SDK video post-processor that the Media SDK back end drives
// through the codec's post-processing slots, and the surface record the two
// share: the back end's decoder surfaces are the post-processor's input and
// its output surfaces become the back end's output table.
#include <vpl/mfxvideo.h>

#include <memory>

#include "vxdecode/vxbasecodec.h"

// One surface of the decoder or of the post-processor.
struct TMfxDecSurface {
    tagRawData tFrame;           // header of the frame whose picture it holds
    u64 qwOrder;                 // arrival order (decoder) or frame number (post-processor)
    u32 dwState;                 // MFX_SURF_*
    mfxSyncPoint syncp;
    mfxFrameSurface1 tSurface;   // frame info, memory id, planes while locked
};
enum : u32 { MFX_SURF_FREE = 0, MFX_SURF_DECODING = 1, MFX_SURF_DECODED = 2, MFX_SURF_RENDERED = 3 };

// What the back end hands SetVppParam (slot 5) for its post-processor.
struct TMfxVppSetParam {
    mfxSession session;
    mfxVideoParam* pDecParam;    // the decoder's parameters
    const i32* pnValues;         // the eight values of a TModuConfig
    u32 dwFlags;                 // VD_MODU_*
    mfxFrameAllocator* pAllocator;
    u32 dwZero;
    u16 wWidth, wHeight;         // of the input frame
    u16 wCropX, wCropY, wCropW, wCropH;
    u32 dwFourCC;                // output FourCC
    u8 byChromaFormat;
    double dFrameRate;           // input frame rate
    u32 bInVideoMem, bOutVideoMem;
    // Filled by the post-processor: its output surfaces and their response.
    TMfxDecSurface* pOutSurfaces;
    mfxFrameAllocResponse tOutResponse;
};

// The SDK's denoise configuration ('DNIS'). The SDK's own declaration is
// marked deprecated in favour of a newer buffer; the layout is the same.
#pragma pack(push, 4)
struct TMfxExtDenoise {
    mfxExtBuffer Header;
    mfxU16 DenoiseFactor;
};
#pragma pack(pop)
static_assert(sizeof(TMfxExtDenoise) == 12);

// Post-processing through MFXVideoVPP_*. Used by its back end's decode
// thread only.
class CMfxProcessVpp final : public IProcessVpp {
public:
    CMfxProcessVpp() = default;
    ~CMfxProcessVpp() override;

    // pParam: a TMfxVppSetParam. -2 without record or session; -4 too few
    // surfaces or no memory; SDK failures pass through.
    int VppSetParam(int nPort, void* pParam) override;
    // pIn: the decoder's TMfxDecSurface, or NULL with bFlush 1 to drain.
    int VppProcess(void* pIn, void* pArg, int bFlush) override;
    int VppReSetParam(void* pParam) override;
    int VppClose() override;
    // Waits for the record being processed: 1 still running, -10 none,
    // 0 done (state 2, or free when flushing).
    int SyncOutputSurface(int bFlush);

    // Adjustment values as the SDK's procamp takes them.
    static mfxF64 Brightness(i32 v);
    static mfxF64 ContrastOrSaturation(i32 v);
    static mfxF64 Hue(i32 v);

    bool Initialised() const { return m_session != nullptr; }
    const mfxVideoParam& Param() const { return m_tParam; }
    u32 SurfaceCount() const { return m_dwSurfaceCount; }
    const TMfxDecSurface* Surfaces() const { return m_pSurfaces.get(); }

private:
    int AllocSurfaces(const TMfxVppSetParam& p);
    void Reset();

    int m_nPort = -1;
    i32 m_anValues[8] = {};
    u32 m_dwFlags = 0;
    mfxSession m_session = nullptr;  // nullptr: not initialised
    u32 m_dwFrameCounter = 0;
    mfxVideoParam m_tParam{};
    mfxExtBuffer* m_apExt[6] = {};
    mfxU32 m_adwDoNotUse[5] = {};
    mfxExtVPPDoNotUse m_tDoNotUse{};
    TMfxExtDenoise m_tDenoise{};
    mfxExtVPPFrameRateConversion m_tFrc{};
    mfxExtVPPImageStab m_tStab{};
    mfxExtVPPDetail m_tDetail{};
    mfxExtVPPProcAmp m_tProcAmp{};
    mfxFrameAllocResponse m_tResponse{};
    u16 m_wAsyncDepth = 0;
    mfxFrameAllocator* m_pAllocator = nullptr;  // the caller's
    u32 m_dwSurfaceCount = 0;
    std::unique_ptr<TMfxDecSurface[]> m_pSurfaces;
    u32 m_bInVideoMem = 1, m_bOutVideoMem = 1;
    u64 m_qwTimeStamp = 0;  // 90 kHz
};
