// Opens the GPU decoder's parser at the size the first byte picks and gives
// it the rest as access units, each behind a 24-bit little-endian length:
// Annex B or the NAL-table form, as the unit's first bytes say. Each unit
// sits in a buffer of exactly its size, so a read past it is a sanitizer
// report. The accelerator only records (nothing reaches it before a picture
// is submitted), so no display is needed. The parser's console prints go to
// /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "gpu/h264gpuctx.h"

namespace {
constexpr int kSizes[][2] = {{320, 240}, {320, 256}, {64, 64}, {1920, 1080}, {2064, 64}};
constexpr int kMaxUnits = 8;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize < 1) return 0;
    const int* wh = kSizes[pData[0] % (sizeof kSizes / sizeof kSizes[0])];
    TH264GPUDecParam p{3, 0, wh[0], wh[1], nullptr};
    std::unique_ptr<TH264GPUContext> ctx;
    if (H264GPUNewContext(p, &ctx) != 0) return 0;
    std::size_t at = 1;
    for (int u = 0; u < kMaxUnits && at + 3 <= nSize; ++u) {
        std::size_t len = pData[at] | (pData[at + 1] << 8) | (static_cast<std::size_t>(pData[at + 2]) << 16);
        at += 3;
        if (len > nSize - at) len = nSize - at;
        std::vector<std::uint8_t> unit(pData + at, pData + at + len);
        at += len;
        TH264GPUInput in{unit.empty() ? pData : unit.data(), static_cast<u32>(len)};
        TH264GPUOutput out{};
        H264GPUDecoderProcess(ctx.get(), &in, &out);
    }
    return 0;
}
