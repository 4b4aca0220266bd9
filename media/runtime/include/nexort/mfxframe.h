#pragma once
// Media SDK helpers that the hardware encoder and the hardware decoder share:
// the frame-rate fraction and frames in system memory.
#include <vpl/mfxvideo.h>

#include <memory>
#include <vector>

#include "nexort/nexoapi.h"

// Frame rate as the SDK's numerator/denominator: a rate within 0.0001 of a
// whole number gives rate/1; a rate that times 1001 lies within 10 of a
// multiple of 1000 gives (round(rate x 1.001) x 1000)/1001; any other rate
// round(rate x 10000)/10000. 0, or -2 when an output is missing.
int FrameRateToFraction(double dRate, u32* pNum, u32* pDen);

// NV12 frames in system memory, 32-byte pitch. Reachable through the SDK's
// mfxFrameAllocator interface (the object is its own pthis) and directly.
// Every Alloc makes a set of its own, which Free gives back by the
// response's memory ids; the object's destruction frees what is left.
// Used by one thread at a time (its codec's).
class CSysMemFrameAllocator : public mfxFrameAllocator {
public:
    CSysMemFrameAllocator();
    CSysMemFrameAllocator(const CSysMemFrameAllocator&) = delete;
    CSysMemFrameAllocator& operator=(const CSysMemFrameAllocator&) = delete;

    // No parameters are needed: 0.
    mfxStatus Init(const void* pParams);
    // NumFrameSuggested frames of the request's size; MFX_ERR_UNSUPPORTED
    // for another FourCC, MFX_ERR_MEMORY_ALLOC when memory runs out.
    mfxStatus Alloc(const mfxFrameAllocRequest& tRequest, mfxFrameAllocResponse* pResponse);
    // The frame's planes and pitch; they stay valid until the set is freed.
    mfxStatus Lock(mfxMemId mid, mfxFrameData* pData);
    // Frees the set the response names and clears the response.
    mfxStatus Free(mfxFrameAllocResponse* pResponse);
    // Sets allocated and not freed.
    size_t SetCount() const { return m_apSet.size(); }

private:
    struct TFreeDeleter {
        void operator()(mfxU8* p) const;
    };
    struct TFrame {
        std::unique_ptr<mfxU8, TFreeDeleter> pBuf;
        u32 dwPitch = 0;
        u32 dwHeight = 0;
    };
    struct TSet {
        std::vector<std::unique_ptr<TFrame>> apFrame;
        std::vector<mfxMemId> aMid;
    };
    std::vector<std::unique_ptr<TSet>> m_apSet;
};
