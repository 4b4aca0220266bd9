// Text bitmaps: any UTF-8 text at any angle, size and resolution, on a
// 256 x 64 canvas so that a run reaches thousands of inputs a second.
// Input: angle (4 bytes, little-endian), font size, dpi, colour (4 bytes), text.
#include <cstring>
#include <string>

#include "vxencode/font2bmp.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 10) return 0;
    i32 angle;
    u32 colour;
    std::memcpy(&angle, data, 4);
    const int fontSize = data[4] % 48;
    const int dpi = data[5];
    std::memcpy(&colour, data + 6, 4);
    const std::string text(reinterpret_cast<const char*>(data + 10), size - 10);
    TTextBmp bmp{};
    const int rc = Font2BmpOnCanvas(256, 64, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", text.c_str(), colour,
                                    fontSize, angle, dpi, &bmp);
    if (rc == 0) {
        if (bmp.size != bmp.width * bmp.height * 4) __builtin_trap();
        volatile u8 last = bmp.size ? bmp.imgdata[bmp.size - 1] : 0;
        (void)last;
        FreeBmp(bmp.imgdata);
    }
    return 0;
}
