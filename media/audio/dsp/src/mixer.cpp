// Mixer: up to 32 equal-length streams into one, optionally with each input's
// "everyone but me" mix. Keeps no signal state; the context is a work area.
#include <algorithm>
#include <cstring>

#include "audio_dsp.h"

namespace {

// Upper bound on dwCount, checked by AudMixProcess before mixing. It also sizes acc.
constexpr uint32_t kMaxSamples = 2304;
constexpr int kMaxInputs = 32;
// On a 64-bit build sizeof(TMixContext) is 18440. BumpAlloc charges that plus 64 for alignment,
// 18504, which fits this arena.
constexpr int32_t kMixArena = 18696;

struct TMixContext {
    // Modes 0 and 2 accumulate in 64 bits too: 32 inputs at weight 32767 would
    // overflow a 32-bit sum.
    int64_t acc[kMaxSamples];
    TDspPool* pPool;
};

inline int16_t Clamp16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }
inline int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Weights are Q8 taken from the low 16 bits as signed, so 256 passes an input unchanged and 0xFFFF
// means -1. For example, two inputs of 1000 at weight 256 give acc 512000, and after the shift an
// output of 2000.
void MixWeighted(TMixContext* pCtx, const TAudMixParam* p)
{
    int64_t* acc = pCtx->acc;
    const uint32_t n = p->dwCount;
    std::fill(acc, acc + n, 0);
    for (int i = 0; i < kMaxInputs; ++i) {
        // Only inputs whose mask bit is set are dereferenced. ppInputs entries for clear bits may
        // be anything.
        if (!(p->dwMask & (1u << i))) continue;
        const auto* x = static_cast<const int16_t*>(p->ppInputs[i]->pData);
        const int64_t w = static_cast<int16_t>(p->ppInputs[i]->nWeight & 0xFFFF);
        for (uint32_t k = 0; k < n; ++k) acc[k] += w * x[k];
    }
    auto* out = static_cast<int16_t*>(p->pOutput->pData);
    for (uint32_t k = 0; k < n; ++k) out[k] = Clamp16(acc[k] >> 8);
    // Mode 2 stops after the main mix, so ppOutputs is read only in mode 0.
    if (p->nMode != 0) return;
    for (int i = 0; i < kMaxInputs; ++i) {
        if (!(p->dwMask & (1u << i))) continue;
        const auto* x = static_cast<const int16_t*>(p->ppInputs[i]->pData);
        const int64_t w = static_cast<int16_t>(p->ppInputs[i]->nWeight & 0xFFFF);
        auto* o = static_cast<int16_t*>(p->ppOutputs[i]->pData);
        // Each input's own contribution is removed from the unclamped sum, so clipping of the main
        // mix does not leak into it. With A = B = 30000 at weight 256 the main output clamps to
        // 32767, while A's output is B's 30000.
        for (uint32_t k = 0; k < n; ++k) o[k] = Clamp16((acc[k] - w * x[k]) >> 8);
    }
}

// Unweighted 32-bit mixing. It writes every selected input's "everyone but me" output
// unconditionally, so ppOutputs must be valid in mode 1.
void MixSum32(TMixContext* pCtx, const TAudMixParam* p)
{
    int64_t* acc = pCtx->acc;
    const uint32_t n = p->dwCount;
    std::fill(acc, acc + n, 0);
    for (int i = 0; i < kMaxInputs; ++i) {
        if (!(p->dwMask & (1u << i))) continue;
        const auto* x = static_cast<const int32_t*>(p->ppInputs[i]->pData);
        for (uint32_t k = 0; k < n; ++k) acc[k] += x[k];
    }
    auto* out = static_cast<int32_t*>(p->pOutput->pData);
    // Clamps the 64-bit sum to the int32_t range, so 32 full-scale inputs saturate rather than
    // wrap.
    for (uint32_t k = 0; k < n; ++k) out[k] = Clamp32(acc[k]);
    for (int i = 0; i < kMaxInputs; ++i) {
        if (!(p->dwMask & (1u << i))) continue;
        const auto* x = static_cast<const int32_t*>(p->ppInputs[i]->pData);
        auto* o = static_cast<int32_t*>(p->ppOutputs[i]->pData);
        for (uint32_t k = 0; k < n; ++k) o[k] = Clamp32(acc[k] - x[k]);
    }
}

}  // namespace

extern "C" int AudMixOpen(void** phMix, const void* pParam, const void* /*pReserved*/)
{
    if (!phMix || !pParam) return 0x08400003;
    TDspPool* pPool = nullptr;
    const TDspPoolParam poolParam{kMixArena};
    if (DspPoolCreate(&pPool, &poolParam) != 0) return 0x08400002;
    // The context is the only block taken from the pool and is aligned to 64 bytes.
    auto* pCtx = static_cast<TMixContext*>(DspPoolAlloc(pPool, sizeof(TMixContext), 64, 220, __FILE__, __LINE__));
    if (!pCtx) {
        DspPoolDestroy(pPool);
        return 0x08400004;
    }
    std::memset(pCtx, 0, sizeof(*pCtx));
    pCtx->pPool = pPool;
    *phMix = pCtx;
    return 0;
}

extern "C" int AudMixProcess(void* hMix, const TAudMixParam* pParam, void* /*pReserved*/)
{
    if (!hMix || !pParam) return 0x08400007;
    auto* pCtx = static_cast<TMixContext*>(hMix);
    switch (pParam->nMode) {
    case 0:
    case 2:
        if (pParam->dwCount > kMaxSamples) return 0x08400008;
        MixWeighted(pCtx, pParam);
        return 0;
    case 1:
        if (pParam->dwCount > kMaxSamples) return 0x08400009;
        MixSum32(pCtx, pParam);
        return 0;
    default:
        return 0x08400001;
    }
}

extern "C" int AudMixClose(void* hMix)
{
    // A null handle returns 0 here, whereas the other entry points reject null with an error code.
    if (!hMix) return 0;
    auto* pCtx = static_cast<TMixContext*>(hMix);
    TDspPool* pPool = pCtx->pPool;
    // The context lives in the pool, so its free goes first and cannot fail
    // on a block the pool handed out.
    DspPoolFree(pPool, pCtx, __FILE__, __LINE__);
    if (DspPoolDestroy(pPool) != 0) return 0x0840000a;
    return 0;
}
