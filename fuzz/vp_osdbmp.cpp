// The video player's bitmap OSD: any bytes a host hands in as the BMP image,
// parsed and, when taken, read over every stored row as a renderer does.
#include "osdbmp.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    TVpBmpView v;
    if (!VpParseBmp(data, static_cast<u32>(size), &v)) return 0;
    if (v.nWidth <= 0 || v.nHeight <= 0 || !v.pPixels) __builtin_trap();
    // First and last byte of every row must lie inside the input.
    unsigned sum = 0;
    for (int y = 0; y < v.nHeight; ++y) {
        const u8* row = v.pPixels + static_cast<std::size_t>(y) * v.nWidth * 4;
        sum += row[0] + row[static_cast<std::size_t>(v.nWidth) * 4 - 1];
    }
    volatile unsigned keep = sum;
    (void)keep;
    return 0;
}
