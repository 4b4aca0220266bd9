#pragma once
// The GPU back end: H.264 through the in-house GPU decoder, every picture
// handed out as a decoder surface (a TDecDirectSurface in m_lpOut).
#include <memory>

#include "h264gpu.h"
#include "vxdecode/vxbasecodec.h"
#include "vxmedia/vxsurface.h"
#include "vxsoftcodec.h"

struct TH264GPUCloser {
    void operator()(TH264GPUContext* p) const { H264GPUDecoderClose(p); }
};

// Used by its stream's decode thread under the stream lock, and by no one
// else: it has no lock of its own.
class Dxva2Codec final : public CVxBaseCodec {
public:
    Dxva2Codec() = default;
    ~Dxva2Codec() override;

    // Kind byte bits 0x40 (do not mark pending) and 0x80 (end of stream)
    // select flush mode: each flush hands out the next picture the GPU
    // decoder still holds, in picture-order-count order, and answers 1103
    // when none is left. 0 or a code (6, 36, 1100, 1102, 1103, 1106).
    int VideoDecodeProcess(tagRawData* pFrame, u32 dwOutFlags) override;
    // Read types 0..4. Type 0 converts the peeked picture's surface to I420
    // into out's buffer when out's length (its capacity) holds it, else
    // gives 1 and writes nothing; 1101 when the surface cannot be locked.
    int GetOutputFrame(int nReadType, __tVXFrameInfo* pOut) override;

    TH264GPUContext* Context() const { return m_pCtx.get(); }
    // The surface behind a decoder surface index (tests).
    IVxSurface* Surface(u32 dwIndex) const;

private:
    friend struct VDDxva2CodecProbe;  // tests set slots through it

    int DecodeInit(const tagRawData& frame);
    int SizeOutBuf(u32 dwWidth, u32 dwHeight);
    void FillDirect(u32 dwSurface, u32 dwWidth, u32 dwHeight);
    // The output picture of the GPU decoder into a free slot: 0 or 1102.
    int TakeOutput(const tagRawData& frame, u32 dwSurface, u32 dwWidth, u32 dwHeight, u8 kind);

    std::unique_ptr<TH264GPUContext, TH264GPUCloser> m_pCtx;  // null: no decoder open
    VDAlignedBuf m_lpOut;            // holds the TDecDirectSurface of the latest picture
    u32 m_dwOutSize = 0;
    TVDSlotPair m_apSlot;
    u32 m_adwSurface[2] = {};        // decoder surface index of each slot's picture
    int m_nKeptSlot = -1;
    __tVXFrameInfo m_tKept{};        // that slot's record as handed out
    int m_bPending = 0;
};
