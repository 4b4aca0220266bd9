// The program-stream reader over arbitrary chunks: the first input byte seeds
// the cuts, the rest is the stream, fed in chunks of 1 to 4096 bytes (each an
// exact-size heap copy), with a reset now and then. Every delivered frame
// must lie inside the reader's frame size.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tsps/tspsread.h"
#include "fuzzinput.h"

namespace {

constexpr u32 kFrameSize = 0x80000;

void OnFrame(FRAMEHDR* f, void*) {
    FuzzCheck(f->m_dwDataSize > 0 && f->m_dwDataSize < kFrameSize);
    volatile u8 sink = f->m_pData[0] ^ f->m_pData[f->m_dwDataSize - 1];
    (void)sink;
}

void OnInfo(u8, u8, u8, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    TSPSREADHANDLE h = TspsReadOpen(nullptr, kFrameSize, OnFrame);
    if (!h) return 0;
    TspsReadSetStreamInfoCallBack(h, OnInfo, nullptr);
    u32 seed = size ? data[0] : 0;
    for (std::size_t pos = 1; pos < size;) {
        seed = seed * 1103515245u + 12345u;
        const u32 r = seed >> 8;
        if (r % 509 == 0) TspsReadREsetStream(h);
        const std::size_t n = std::min<std::size_t>(r % 5 == 0 ? 1 + r % 7 : 1 + r % 4096, size - pos);
        const std::vector<u8> chunk(data + pos, data + pos + n);
        TspsReadInputStream(h, chunk.data(), static_cast<u32>(chunk.size()), r);
        pos += n;
    }
    FuzzCheck(TspsReadClose(h) == 0);
    return 0;
}
