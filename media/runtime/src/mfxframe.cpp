// Media SDK helpers shared by the hardware encoder and decoder.
#include "nexort/mfxframe.h"

#include <cmath>
#include <cstdlib>

// Picks a fraction for a rate, returning -2 if either out-pointer is null and 0 otherwise. Whole
// rates give n/1 (25.0 gives 25/1). Rates near a multiple of 1000/1001 give n/1001: for 29.97,
// round(30.00)*1000 = 30000 is within 10 of 29999.97, giving 30000/1001. Other rates are scaled by
// 10000 and not reduced (12.5 gives 125000/10000).
int FrameRateToFraction(double dRate, u32* pNum, u32* pDen) {
    if (!pNum || !pDen) return -2;
    const double whole = std::round(dRate);
    if (std::fabs(dRate - whole) < 0.0001) {
        *pNum = static_cast<u32>(whole);
        *pDen = 1;
        return 0;
    }
    const double m = std::round(dRate * 1.001) * 1000;
    if (std::fabs(m - dRate * 1001) < 10) {
        *pNum = static_cast<u32>(m);
        *pDen = 1001;
        return 0;
    }
    *pNum = static_cast<u32>(std::round(dRate * 10000));
    *pDen = 10000;
    return 0;
}

namespace {

CSysMemFrameAllocator* Self(mfxHDL pthis) { return static_cast<CSysMemFrameAllocator*>(pthis); }

}  // namespace

void CSysMemFrameAllocator::TFreeDeleter::operator()(mfxU8* p) const { std::free(p); }

// The base is zeroed, then pthis and the five entries are set. Each captureless lambda converts to
// a plain function pointer and finds this object again through the handle passed back to it, which
// is pthis.
CSysMemFrameAllocator::CSysMemFrameAllocator() : mfxFrameAllocator{} {
    pthis = this;
    mfxFrameAllocator::Alloc = [](mfxHDL self, mfxFrameAllocRequest* req, mfxFrameAllocResponse* resp) -> mfxStatus {
        return req ? Self(self)->Alloc(*req, resp) : MFX_ERR_NULL_PTR;
    };
    mfxFrameAllocator::Lock = [](mfxHDL self, mfxMemId mid, mfxFrameData* data) { return Self(self)->Lock(mid, data); };
    // Frames are plain system memory that stays addressable, so unlocking has nothing to undo.
    mfxFrameAllocator::Unlock = [](mfxHDL, mfxMemId, mfxFrameData*) -> mfxStatus { return MFX_ERR_NONE; };
    mfxFrameAllocator::GetHDL = [](mfxHDL, mfxMemId, mfxHDL*) -> mfxStatus { return MFX_ERR_UNSUPPORTED; };
    mfxFrameAllocator::Free = [](mfxHDL self, mfxFrameAllocResponse* resp) { return Self(self)->Free(resp); };
}

mfxStatus CSysMemFrameAllocator::Init(const void*) { return MFX_ERR_NONE; }

mfxStatus CSysMemFrameAllocator::Alloc(const mfxFrameAllocRequest& tRequest, mfxFrameAllocResponse* pResponse) {
    if (!pResponse) return MFX_ERR_NULL_PTR;
    if (tRequest.Info.FourCC != MFX_FOURCC_NV12) return MFX_ERR_UNSUPPORTED;
    // Rows are padded to a multiple of 32 and the height is made even: width 1921 and height 1081
    // give pitch 1952 and height 1082. The NV12 size, a luma plane plus half as much chroma, is
    // rounded up to 32 as aligned_alloc needs.
    const u32 pitch = (tRequest.Info.Width + 31u) / 32u * 32u;
    const u32 height = (tRequest.Info.Height + 1u) & ~1u;
    const size_t bytes = (static_cast<size_t>(pitch) * height * 3 / 2 + 31) / 32 * 32;
    auto set = std::make_unique<TSet>();
    for (int i = 0; i < tRequest.NumFrameSuggested; ++i) {
        auto f = std::make_unique<TFrame>();
        f->pBuf.reset(static_cast<mfxU8*>(std::aligned_alloc(32, bytes ? bytes : 32)));
        if (!f->pBuf) return MFX_ERR_MEMORY_ALLOC;
        f->dwPitch = pitch;
        f->dwHeight = height;
        set->aMid.push_back(f.get());
        set->apFrame.push_back(std::move(f));
    }
    pResponse->mids = set->aMid.data();
    pResponse->NumFrameActual = static_cast<mfxU16>(set->aMid.size());
    m_apSet.push_back(std::move(set));
    return MFX_ERR_NONE;
}

mfxStatus CSysMemFrameAllocator::Lock(mfxMemId mid, mfxFrameData* pData) {
    auto* f = static_cast<TFrame*>(mid);
    if (!f || !pData) return MFX_ERR_NULL_PTR;
    pData->Y = f->pBuf.get();
    // The interleaved UV plane starts right after pitch times height luma bytes, so U and V are
    // its first two bytes.
    pData->UV = pData->Y + static_cast<size_t>(f->dwPitch) * f->dwHeight;
    pData->U = pData->UV;
    pData->V = pData->UV + 1;
    pData->PitchHigh = static_cast<mfxU16>(f->dwPitch >> 16);
    pData->PitchLow = static_cast<mfxU16>(f->dwPitch & 0xFFFF);
    return MFX_ERR_NONE;
}

mfxStatus CSysMemFrameAllocator::Free(mfxFrameAllocResponse* pResponse) {
    if (!pResponse) return MFX_ERR_NULL_PTR;
    if (pResponse->mids) {
        for (auto it = m_apSet.begin(); it != m_apSet.end(); ++it) {
            // Sets are matched by the mids pointer Alloc handed out; any other pointer frees
            // nothing, but the response is still cleared.
            if ((*it)->aMid.data() != pResponse->mids) continue;
            m_apSet.erase(it);
            break;
        }
    }
    pResponse->mids = nullptr;
    pResponse->NumFrameActual = 0;
    return MFX_ERR_NONE;
}
