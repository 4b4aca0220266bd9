#pragma once
// Text to a 32-bit picture with a transparent background, for on-screen text.
#include "nexort/nexoapi.h"

// Result of Font2Bmp. Pixels are 4 bytes, the colour value little-endian
// (B, G, R, A in memory), background 0; rows bottom-up, no padding.
struct TTextBmp {
    u8* imgdata;  // allocated by Font2Bmp; release with FreeBmp
    i32 width;
    i32 height;
    i32 size;           // width x height x 4
    i32 bytesPerPixel;  // 4
};

// fontPath: a font file, or NULL for the first of the usual fonts that
// fontconfig finds (then any CJK-capable font). text: UTF-8, "\n" between
// lines. colour 0xAARRGGBB. angle: degrees clockwise. dpi 0 means 72.
// 0 success; 36 NULL text; 61 no font; 1 empty text; 46 text too large
// (4096 x 1080 before rotation); 6 no memory; else a FreeType error.
NEXO_API int Font2Bmp(const char* fontPath, const char* text, u32 colour, int fontSize, int angle, int dpi,
                      TTextBmp* out);
// The same on a canvas of another size than 4096 x 1080 (the size a text
// may take before rotation).
int Font2BmpOnCanvas(int nCanvasWidth, int nCanvasHeight, const char* fontPath, const char* text, u32 colour,
                     int fontSize, int angle, int dpi, TTextBmp* out);
// NULL is ignored.
NEXO_API void FreeBmp(void* imgdata);
