// Opens the GPU decoder's parser at the size the first byte picks and gives
// it the rest as access units, each behind a 24-bit little-endian length:
// Annex B or the NAL-table form, as the unit's first bytes say. Each unit
// sits in a buffer of exactly its size, so a read past it is a sanitizer
// report. Every picture goes through the picture buffer and the buffer
// filling to a memory-backed accelerator decoder (no display needed) that
// checks each submission without decoding it. The console prints go to
// /dev/null.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "gpu/h264gpuctx.h"

namespace {
constexpr int kSizes[][2] = {{320, 240}, {320, 256}, {64, 64}, {1920, 1080}, {2064, 64}};
constexpr std::size_t kNumSizes = sizeof kSizes / sizeof kSizes[0];
constexpr int kMaxUnits = 8;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize < 1) return 0;
    // One context per size, made once (its megabytes of buffers dominate a
    // run otherwise) and brought back to the state of a fresh one.
    static std::unique_ptr<TH264GPUContext> s_ctx[kNumSizes];
    const std::size_t k = pData[0] % kNumSizes;
    if (!s_ctx[k]) {
        TH264GPUDecParam p{3, 0, kSizes[k][0], kSizes[k][1], nullptr};
        if (H264GPUNewContext(p, &s_ctx[k]) != 0) return 0;
        if (H264GPUUseMemoryAccel(*s_ctx[k], 1, true) != 0) {
            s_ctx[k].reset();
            return 0;
        }
    }
    TH264GPUContext* ctx = s_ctx[k].get();
    // A fresh decoder's checks (no surface holds a picture) and picture buffer.
    ctx->pDecoder->SetCheckOnly(true);
    H264DpbReset(ctx->dpb, ctx->dwWidth, ctx->dwHeight);
    ctx->dwFeedback = 0;
    std::fill(ctx->pSps.get(), ctx->pSps.get() + 32, TH264Sps{});
    std::fill(ctx->pPps.get(), ctx->pPps.get() + 256, TH264Pps{});
    ctx->slice = TH264Slice{};
    ctx->poc = TH264PocState{};
    ctx->pActiveSps = nullptr;
    ctx->dwOutWidth = ctx->dwOutHeight = 0;
    std::size_t at = 1;
    for (int u = 0; u < kMaxUnits && at + 3 <= nSize; ++u) {
        std::size_t len = pData[at] | (pData[at + 1] << 8) | (static_cast<std::size_t>(pData[at + 2]) << 16);
        at += 3;
        if (len > nSize - at) len = nSize - at;
        std::vector<std::uint8_t> unit(pData + at, pData + at + len);
        at += len;
        TH264GPUInput in{unit.empty() ? pData : unit.data(), static_cast<u32>(len)};
        TH264GPUOutput out{};
        H264GPUDecoderProcess(ctx, &in, &out);
    }
    return 0;
}
