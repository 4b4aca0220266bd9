// The dump players' record files: compressed-frame records (either layout,
// as the first record decides for each expected class) and decoded-frame
// records, read until the file ends. Input: the file's bytes.
#include <cstddef>
#include <cstdio>
#include <initializer_list>

#include "console/dumpplayrec.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size == 0) return 0;
    for (i32 want : {0, 1}) {
        std::FILE* f = fmemopen(const_cast<unsigned char*>(data), size, "r");
        if (!f) return 0;
        EDumpLayout layout = EDumpLayout::Unknown;
        tagRawData raw;
        size_t n = 0;
        while (ReadDumpRawRecord(f, want, &layout, &raw)) {
            if (layout == EDumpLayout::Unknown || raw.m_pbyData != nullptr || ++n > size / 56) __builtin_trap();
        }
        std::fclose(f);
    }
    std::FILE* f = fmemopen(const_cast<unsigned char*>(data), size, "r");
    if (!f) return 0;
    __tVXFrameInfo frame;
    size_t n = 0;
    while (ReadDumpFrameRecord(f, &frame))
        if (frame.m_pData != nullptr || ++n > size / 64) __builtin_trap();
    std::fclose(f);
    return 0;
}
