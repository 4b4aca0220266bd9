// The dump players' length files: numbers read one at a time until the
// file ends, as the players read them. Input: the file's bytes.
#include <cstddef>
#include <cstdio>

#include "console/lenfile.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size == 0) return 0;
    std::FILE* f = fmemopen(const_cast<unsigned char*>(data), size, "r");
    if (!f) return 0;
    // Each read takes at least one byte, so the count is bounded.
    for (size_t n = 0;; ++n) {
        if (n > size) __builtin_trap();
        i32 len = -1;
        const ELenRead r = ReadNextLength(f, &len);
        if (r == ELenRead::End) break;
        if (r == ELenRead::Ok && (len < 0 || len > kMaxPlayFrame)) __builtin_trap();
        if (r == ELenRead::TooLong && len >= 0 && len <= kMaxPlayFrame) __builtin_trap();
        if (r == ELenRead::TooLong) continue;
    }
    std::fclose(f);
    return 0;
}
