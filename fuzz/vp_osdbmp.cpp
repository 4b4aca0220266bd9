// The video player's bitmap OSD input: a BMP image a host hands in. Every
// pixel of an accepted picture is read, row by row as the drawing does.
#include <cstddef>

#include "vxplay/osdbmp.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    TVpBmpView v;
    if (!VpParseBmp(data, static_cast<u32>(size), &v)) return 0;
    if (v.nWidth <= 0 || v.nHeight <= 0 || v.pPixels < data + kVpBmpHeaderLen) __builtin_trap();
    u32 sum = 0;
    for (int y = 0; y < v.nHeight; ++y) {
        const u8* row = v.pPixels + static_cast<size_t>(y) * v.nWidth * 4;
        for (int x = 0; x < v.nWidth * 4; ++x) sum += row[x];
    }
    volatile u32 keep = sum;
    (void)keep;
    return 0;
}
