#pragma once
// The interface of the video codec back ends, the post-processor interface
// they drive, and the factory that picks a back end for a decoder stream.
#include <functional>
#include <memory>

#include "vxdecode/vxdecrec.h"

// Post-processing selection: eight values, with a flags word of VD_MODU_*.
struct TModuConfig {
    i32 nDenoise;     // 0..255
    i32 nSharpen;     // 0..255
    i32 nFrcMode;     // 1 or 2
    i32 nStabMode;    // 1 or 2
    i32 nBrightness;  // -256..255
    i32 nSaturation;  // -256..255
    i32 nContrast;    // -256..255
    i32 nHue;         // -256..255
};
static_assert(sizeof(TModuConfig) == 8 * sizeof(i32));
enum : u32 { VD_MODU_DENOISE = 1, VD_MODU_FRC = 2, VD_MODU_STAB = 4, VD_MODU_SHARPEN = 8, VD_MODU_ADJUST = 0x10 };

// Value of SetParam type 0: what the stream hands the codec before every frame.
struct TVxCodecOutParam {
    u32 dwOutputMode;       // 0 pictures stay with the codec for the window, 1 in system memory
    void* hWnd;             // X11 window id
    i32 nPort;
    const i32* pnVppValues;  // the eight values of a TModuConfig
    u32 dwVppFlags;
};

// A video post-processor that a back end may own. The interface's own
// bodies answer 0.
class IProcessVpp {
public:
    virtual ~IProcessVpp() = default;
    virtual int VppSetParam(int nPort, void* pParam);
    virtual int VppProcess(void* pIn, void* pArg, int bFlush);
    virtual int VppReSetParam(void* pParam);
    virtual int VppClose();
};

// Display callback of the player front: picture, or port -1 (end of stream)
// and -2 (codec switch) without one. 1108 means the picture was not shown.
using PFN_VD_DisplayCallBack = int (*)(int nPort, __tVXFrameInfo* pFrame, void* pUser);

// Decoder back end. The slot order is fixed: back ends built apart implement
// it. A codec is used by its stream's decode thread under the stream lock,
// except GetVerticalSync.
class CVxBaseCodec {
public:
    CVxBaseCodec() = default;
    virtual ~CVxBaseCodec();                                            // slot 0
    CVxBaseCodec(const CVxBaseCodec&) = delete;
    CVxBaseCodec& operator=(const CVxBaseCodec&) = delete;

    // Type 0: TVxCodecOutParam; 4: one u32; 5: two u32 (multi-thread flag,
    // thread count). 36 NULL record, 1 another type.
    virtual int SetParam(int nType, const void* pValue);                // slot 1
    // Output flag 0x10: decode, do not output. Specially treated results:
    // 41 bitstream full, 1102 offer again, 1106 use software, 1111 re-create.
    virtual int VideoDecodeProcess(tagRawData* pFrame, u32 dwOutFlags); // slot 2
    // Read types: 0 copy the peeked picture into out's buffer (on entry
    // out's length is that buffer's capacity, see CopyIfFits), 1 take,
    // 2 peek, 3 drain (repeat while 0, 1102 or 1104), 4 drop the peeked one.
    virtual int GetOutputFrame(int nReadType, __tVXFrameInfo* pOut);     // slot 3
    // 0 when count x 13 MB are available, else nFailCode.
    virtual int TestMalloc(int nCount, int nFailCode);                  // slot 4
    virtual int SetVppParam(const i32* pnValues, u32 dwFlags, void* pParam);  // slot 5
    virtual int VppProcess(void* pIn, void* pArg, int bFlush);          // slot 6
    virtual int ReSetVppParam(void* pParam);                            // slot 7
    virtual int VppClose();                                             // slot 8
    virtual int SetVerticalSync(int nState);                            // slot 9
    virtual int GetVerticalSync();                                      // slot 10
    virtual int ShowSurfaceStatis();                                    // slot 11
    virtual int RequestVppReset();                                      // slot 12
    virtual int SetVppCallBack(PFN_VD_DisplayCallBack pfn, void* pUser);  // slot 13

    // 0 software, 1 hardware; the stream compares it with its decode type.
    int Kind() const { return m_nKind; }
    i32 m_nPort = -1;

protected:
    u32 m_dwWidth = 0;
    u32 m_dwHeight = 0;
    u32 m_dwMediaType = 255;
    i32 m_nKind = 1;
    u32 m_dwOutputMode = 1;
    void* m_hWnd = nullptr;
    u32 m_adwReserved[2] = {};
    PFN_VD_DisplayCallBack m_pfnVppCallBack = nullptr;
    void* m_pVppUser = nullptr;
    i32 m_anVppValues[8] = {};
    u32 m_dwVppFlags = 0;
    i32 m_anVppValuesApplied[8] = {};
    u32 m_dwVppFlagsApplied = 0;
    std::unique_ptr<IProcessVpp> m_pProcessVpp;
    i32 m_bVppActive = 0;
    i32 m_bVppReinit = 1;
    u32 m_dwParam4 = 0;
    u32 m_dwMultiThread = 0;
    u32 m_dwThreadCount = 0;
    u32 m_adwReserved2[2] = {};
    i32 m_bParam5Given = 0;
};

// Copies dwLen bytes from pSrc to pDst and gives 1 when the destination's
// capacity dwDstSize holds them; else copies nothing and gives 0.
int CopyIfFits(u32 dwLen, void* pDst, u32 dwDstSize, const void* pSrc);

// The display adapters, from the DRM cards of sysfs under szDrmRoot
// (default /sys/class/drm): the card with boot_vga 1 is the primary device,
// every card counts as attached, and the PCI vendor decides the maker.
// 1 Intel (or any maker but the two below), 2 NVIDIA, 3 AMD; -1 without a
// primary device, or when another attached card is of another maker.
int GetDisplayAdapterType(const char* szDrmRoot = nullptr);
// *pbIntel 1 when the primary device is an Intel one (vendor 0x8086): 0, or
// -1 without a primary device (*pbIntel 0).
int IsIntelDisplayAdapter(int* pbIntel, const char* szDrmRoot = nullptr);

// The back ends of the factory's table.
enum VDBackEnd : int { VD_BACKEND_SOFT = 0, VD_BACKEND_MFX = 1, VD_BACKEND_DXVA2 = 2 };
// The factory's row for a decode type and the display adapters: 0 with the
// back end; 1106 for decode type 1 without a usable adapter; 1107 for a
// decode type other than 0, 1 and 3. The adapters are probed on every call.
int ChooseVideoBackEnd(int nDecodeType, VDBackEnd* pBackEnd, const char* szDrmRoot = nullptr);

// Picks the back end for a decode type (0 software, 1 hardware, 3 hardware
// only). 0 with the codec; 1106 no usable back end, 1107 no memory or an
// unknown decode type. The back end's port becomes nPort.
int CreateVideoCodec(int nPort, int nDecodeType, std::unique_ptr<CVxBaseCodec>* ppCodec);
// The factory's own table, over the adapters under szDrmRoot; what
// CreateVideoCodec runs while no maker is set.
int CreateVideoCodecFromTable(int nPort, int nDecodeType, std::unique_ptr<CVxBaseCodec>* ppCodec,
                              const char* szDrmRoot = nullptr);

// Test seam: while set, CreateVideoCodec answers through this function
// instead of its own table. Tests install scripted codecs with it; an empty
// function restores the table.
using VideoCodecMaker = std::function<int(int nPort, int nDecodeType, std::unique_ptr<CVxBaseCodec>* ppCodec)>;
void SetVideoCodecMaker(VideoCodecMaker maker);
