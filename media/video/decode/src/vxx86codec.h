#pragma once
// The Media SDK back end: H.264 and H.265 through the SDK's decoder over the
// binding layer, pictures in system-memory NV12 surfaces, and the SDK's
// post-processor behind the codec's post-processing slots.
//
// Linux has no Direct3D device: the session goes straight to MFXInit and
// the back end always runs memory output (a window-output request is served
// as memory output; pictures leave as NV12, kind 0, frame type 111).
#include <deque>
#include <memory>

#include "nexort/dllmanage.h"
#include "nexort/mfxframe.h"
#include "vxmfxvpp.h"

// Used by its stream's decode thread under the stream lock, except
// GetVerticalSync (a plain read). Set-up, reset and close of every back end
// of the process run under the decoder module's lock.
class CVxX86Codec final : public CVxBaseCodec {
public:
    CVxX86Codec();
    ~CVxX86Codec() override;

    // Kind byte bits: low five the frame type (0 key), 0x20 decode at once,
    // 0x40 decode without output. 0, 6, 41 bitstream full without progress,
    // 1102 a picture waits or the frame does not fit (offer it again), 1106
    // set-up failed, or an SDK status of the decode step.
    int VideoDecodeProcess(tagRawData* pFrame, u32 dwOutFlags) override;
    // Read types 0..4. Type 0 converts the picture on screen to I420 into
    // out's buffer when out's length (its capacity) holds it, else 1.
    int GetOutputFrame(int nReadType, __tVXFrameInfo* pOut) override;
    int SetVerticalSync(int nValue) override;
    int GetVerticalSync() override;
    int ShowSurfaceStatis() override;

    static constexpr u32 kBitstreamInit = 2097152;
    static constexpr u32 kBitstreamLimit = 0x40000000;  // no doubling past 1 GiB

private:
    friend struct VDX86CodecProbe;  // tests read fields through it

    struct TQueued {
        tagRawData tFrame;
        u64 qwOrder;
    };

    int MfxSessionInit();
    int MfxDecInit(const tagRawData& frame);
    void SetCodecParams(u32 dwMediaType);
    void LoadPlugin();
    int InitMfxParams();
    int CreateAllocator();
    int MfxDecAllocFrames();
    void FreeDecSurfaces();
    int MfxDecMemoryWrite(const u8* pData, u32 dwLen);
    int InitBitstream();
    bool ExtendBitstream();
    void ResetBitstream();
    int MfxDecGetFreeSurfaceIndex() const;
    int MfxDecodeFrame(mfxBitstream* pBS, int bHide);
    int AfterVpp(int nVppResult);
    int MfxSyncOutputSurface(int bCheck);
    int MfxGetDecodedIndex(int bHide, int* pIndex);
    int MfxDecClearBuf();
    int MfxDecClearAll();
    int MfxDecConvert(int bHide);
    int MfxD3DDeviceReset();
    int MfxDecResetDecoder(u32 dwMediaType);
    int MfxFreeAlloctor();
    int MfxDecClose();
    void UseDecoderTable();
    void ClearVppTables();
    void CodecSwitchNotice();
    void SaveBitstream();
    int CopyNV12(const TMfxDecSurface& s);
    bool AddFromEnd(const tagRawData& frame);
    void RemoveFromHead(tagRawData* pFrame, u64* pqwOrder);

    mfxSession m_session = nullptr;
    std::unique_ptr<CSysMemFrameAllocator> m_pMFXAllocator;
    std::unique_ptr<TMfxDecSurface[]> m_pDecSurfaces;
    u32 m_dwDecSurfaceNum = 0;
    TMfxDecSurface* m_pVppSurfaces = nullptr;    // the post-processor's
    mfxFrameAllocResponse m_tVppResponse{};
    TMfxDecSurface* m_pOutSurfaces = nullptr;    // current output: decoder's or post-processor's
    u32 m_dwOutSurfaceNum = 0;
    mfxFrameAllocResponse m_tDecResponse{};
    MFXPlugin* m_pPlugin = nullptr;              // the SDK library's token; never freed here
    mfxBitstream m_mfxBS{};
    std::unique_ptr<u8[]> m_pBSBuf;              // m_mfxBS.MaxLength bytes
    mfxVideoParam m_mfxVideoParams{};
    u16 m_wRetryCount = 0;
    std::deque<TQueued> m_queue;                 // input frames in arrival order
    u64 m_qwOrder = 0;
    u32 m_dwFullOffset = 0, m_dwFullLength = 0;  // bitstream when a frame last did not fit
    u32 m_dwStartDecNum = 0;
    std::unique_ptr<u8[]> m_pNV12;
    u32 m_dwNV12Size = 0;
    // The surface whose picture m_pNV12 holds, by its place, order and
    // frame: a picture peeked again while it waits, or taken after its peek,
    // is not copied again. Cleared when the surfaces are made or closed.
    const TMfxDecSurface* m_pNV12Of = nullptr;
    u64 m_qwNV12Order = 0;
    u32 m_dwNV12FrameId = 0;
    int m_nVsyncReq = 2;
    int m_nVsync = 2;
    CMfxProcessVpp* m_pVpp = nullptr;            // owned by the base as its post-processor
};
