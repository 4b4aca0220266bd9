// The transport-stream reader over 188-byte calls: the input is cut into
// packets, the last padded with 0xFF, each an exact-size heap copy.
#include <cstdint>
#include <cstring>
#include <memory>

#include "tsps/tspsread.h"
#include "fuzzinput.h"

namespace {

void OnFrame(FRAMEHDR* f, void*) {
    FuzzCheck(f->m_dwDataSize <= 0x80000);
    if (f->m_dwDataSize) {
        volatile u8 sink = f->m_pData[0] ^ f->m_pData[f->m_dwDataSize - 1];
        (void)sink;
    }
}

void OnInfo(u8, u8, u8, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    TSPSREADHANDLE h = TspsReadOpenTs(nullptr, OnFrame);
    if (!h) return 0;
    TspsReadSetStreamInfoCallBack(h, OnInfo, nullptr);
    for (std::size_t pos = 0; pos < size; pos += 188) {
        auto p = std::make_unique<u8[]>(188);
        const std::size_t n = size - pos < 188 ? size - pos : 188;
        std::memset(p.get(), 0xFF, 188);
        std::memcpy(p.get(), data + pos, n);
        TspsReadInputStream(h, p.get(), 188, 0);
    }
    FuzzCheck(TspsReadClose(h) == 0);
    return 0;
}
