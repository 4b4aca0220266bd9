#pragma once
// The decode accelerator: a device bound to a window, the decoder modes it
// offers with their configurations, NV12 render-target surfaces and a video
// decoder that takes compressed buffers between a begin and an end of frame.
// This one is backed by memory: its surfaces are plain NV12 pictures and its
// decoder records what each frame was given.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vxmedia/vxsurface.h"
#include "zep/zeptypes.h"

struct xcb_connection_t;
class CVdAccelH264;

// A 128-bit mode or encryption identifier, in the usual field layout.
struct TVdGuid {
    u32 Data1;
    u16 Data2;
    u16 Data3;
    u8 Data4[8];
    bool operator==(const TVdGuid& o) const;
    bool IsZero() const;
};
static_assert(sizeof(TVdGuid) == 16);

// The H.264 modes: variable-length decoding without and with film-grain
// technology, and the stereo-view profile.
extern const TVdGuid kVdModeH264_E;      // {1B81BE68-A0C7-11D3-B984-00C04F2E73C5}
extern const TVdGuid kVdModeH264_F;      // {1B81BE69-A0C7-11D3-B984-00C04F2E73C5}
extern const TVdGuid kVdModeH264_Vld_Stereo;  // {604F8E68-4951-4C54-88FE-ABD25C15B3D6}
// A mode no H.264 path takes (MPEG-2 variable-length decoding).
extern const TVdGuid kVdModeMpeg2_Vld;   // {EE27417F-5E28-4E65-BEEA-1D26B508ADC9}

// One decoder configuration (100 bytes).
struct TVdDecoderConfig {
    TVdGuid guidConfigBitstreamEncryption;
    TVdGuid guidConfigMBcontrolEncryption;
    TVdGuid guidConfigResidDiffEncryption;
    u32 ConfigBitstreamRaw;  // 1 long slice entries, 2 short ones
    u32 ConfigMBcontrolRasterOrder;
    u32 ConfigResidDiffHost;
    u32 ConfigSpatialResid8;
    u32 ConfigResid8Subtraction;
    u32 ConfigSpatialHost8or9Clipping;
    u32 ConfigSpatialResidInterleaved;
    u32 ConfigIntraResidUnsigned;
    u32 ConfigResidDiffAccelerator;
    u32 ConfigHostInverseScan;
    u32 ConfigSpecificIDCT;
    u32 Config4GroupedCoefs;
    u16 ConfigMinRenderTargetBuffCount;
    u16 ConfigDecoderSpecific;
};
static_assert(sizeof(TVdDecoderConfig) == 100);

// What a device offers: its modes in its own order and the configurations
// of every mode.
struct TVdAccelOffer {
    std::vector<TVdGuid> guids;
    std::vector<TVdDecoderConfig> configs;
};
// The offer of this accelerator: the three H.264 modes (F, E, stereo) with
// two configurations, ConfigBitstreamRaw 1 and 2, without encryption.
TVdAccelOffer VdAccelDefaultOffer();
// Test seam: while set, devices made afterwards offer this instead.
void SetVdAccelOffer(std::optional<TVdAccelOffer> offer);

// Buffer types of a frame's submission.
enum : u32 {
    VDACCEL_BUF_PICTURE_PARAMS = 0,
    VDACCEL_BUF_INVERSE_QUANT = 4,
    VDACCEL_BUF_SLICE_CONTROL = 5,
    VDACCEL_BUF_BITSTREAM = 6,
    VDACCEL_BUF_TYPES = 7,
};

// An NV12 surface in memory, at the rounded size the decoder asked for.
class CVdAccelSurface final : public IVxSurface {
public:
    CVdAccelSurface(u32 dwWidth, u32 dwHeight);
    int LockNV12(TVxSurfaceMap* pMap) override;
    void Unlock() override;
    bool Ok() const { return m_pData != nullptr; }
    u32 Width() const { return m_dwWidth; }
    u32 Height() const { return m_dwHeight; }
    u32 Pitch() const { return m_dwWidth; }
    // Writable planes for whoever decodes into the surface.
    u8* Luma() { return m_pData.get(); }
    u8* Chroma() { return m_pData.get() + static_cast<size_t>(m_dwWidth) * m_dwHeight; }
    int Locks() const;
    // Test seam: the next locks fail while set.
    void FailLocks(bool bFail);

private:
    u32 m_dwWidth, m_dwHeight;
    std::unique_ptr<u8[]> m_pData;
    mutable std::mutex m_mx;
    int m_nLocks = 0;     // guarded by m_mx
    bool m_bFail = false;  // guarded by m_mx
};

// One compressed buffer given to Execute.
struct TVdExecBuffer {
    u32 dwType;       // VDACCEL_BUF_*
    u32 dwDataSize;   // bytes of the buffer that hold data
    u32 dwNumMBsInBuffer;
};
// What an Execute was given: the buffers' descriptions and their bytes.
struct TVdExecRecord {
    u32 dwSurface = 0;  // the frame's render target
    std::vector<TVdExecBuffer> buffers;
    std::vector<std::vector<u8>> data;  // per buffer, dwDataSize bytes
};

// Result codes of the layer.
enum : int { VDACCEL_OK = 0, VDACCEL_FAIL = -1, VDACCEL_NO_WINDOW = 2035 };

// The video decoder over the device's surfaces. One thread at a time.
class CVdAccelDecoder {
public:
    CVdAccelDecoder(const TVdGuid& guid, const TVdDecoderConfig& cfg, u32 dwWidth, u32 dwHeight,
                    std::vector<CVdAccelSurface*> surfaces);
    ~CVdAccelDecoder();
    CVdAccelDecoder(const CVdAccelDecoder&) = delete;
    CVdAccelDecoder& operator=(const CVdAccelDecoder&) = delete;
    // H.264 modes: the submissions are checked but not decoded (the
    // surfaces keep their pixels). Off by default.
    void SetCheckOnly(bool bCheckOnly);
    // The last check an H.264 submission failed ("" when none did).
    const char* LastFailure() const;
    // Starts a frame into surface nIndex. -1 for an index off the array or a
    // frame already begun.
    int BeginFrame(u32 dwIndex);
    // The buffer of a type for this frame and its size; -1 outside a frame,
    // for an unknown type or one taken and not released.
    int GetBuffer(u32 dwType, void** ppBuffer, u32* pdwSize);
    int ReleaseBuffer(u32 dwType);
    // Takes the released buffers: each description's bytes are recorded (the
    // latest 64 frames), and in an H.264 mode the picture is checked and
    // decoded into the frame's surface. -1 when a check or the decoding fails.
    int Execute(const TVdExecBuffer* pBuffers, u32 dwCount);
    int EndFrame();
    const std::vector<TVdExecRecord>& Records() const { return m_records; }
    const TVdDecoderConfig& Config() const { return m_cfg; }

private:
    TVdGuid m_guid;
    TVdDecoderConfig m_cfg;
    std::vector<CVdAccelSurface*> m_surfaces;  // owned by the device's caller
    std::vector<u8> m_abyBuf[VDACCEL_BUF_TYPES];
    bool m_abTaken[VDACCEL_BUF_TYPES] = {};
    int m_nFrame = -1;  // surface of the frame begun, -1 outside one
    std::vector<TVdExecRecord> m_records;
    std::unique_ptr<CVdAccelH264> m_pH264;  // H.264 modes only
};

// The device: bound to a window on a display connection of its own.
class CVdAccelDevice {
public:
    ~CVdAccelDevice();
    CVdAccelDevice(const CVdAccelDevice&) = delete;
    CVdAccelDevice& operator=(const CVdAccelDevice&) = delete;

    // 0 with the device; 2035 when hWnd names no window on the display (a
    // pixmap, a destroyed window, no display).
    static int Create(void* hWnd, std::unique_ptr<CVdAccelDevice>* ppDevice);
    // The window's client size, asked again (2035 when it is gone).
    int WindowRect(u32* pdwWidth, u32* pdwHeight);
    const std::vector<TVdGuid>& DecoderGuids() const { return m_offer.guids; }
    // True when surfaces of the mode can be NV12 (every offered mode).
    bool HasNV12Target(const TVdGuid& guid) const;
    // The configurations of an offered mode, empty for another.
    std::vector<TVdDecoderConfig> Configurations(const TVdGuid& guid) const;
    // dwCount NV12 surfaces of dwWidth x dwHeight; -1 without memory.
    int CreateSurfaces(u32 dwWidth, u32 dwHeight, u32 dwCount, std::vector<std::unique_ptr<CVdAccelSurface>>* pOut);
    // A decoder of an offered mode over the surfaces; -1 for another mode.
    int CreateDecoder(const TVdGuid& guid, u32 dwWidth, u32 dwHeight, const TVdDecoderConfig& cfg,
                      const std::vector<std::unique_ptr<CVdAccelSurface>>& surfaces,
                      std::unique_ptr<CVdAccelDecoder>* ppDecoder);
    void* Window() const { return m_hWnd; }

private:
    CVdAccelDevice() = default;
    xcb_connection_t* m_c = nullptr;
    void* m_hWnd = nullptr;
    TVdAccelOffer m_offer;
};
