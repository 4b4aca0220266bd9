#pragma once
// The test renderer's entry points and the pattern it draws.
#include <cstdint>

#define FX_API __attribute__((visibility("default")))

// Pixel (x, y) of the pattern, counted from the drawn picture's top-left,
// as 0x00RRGGBB: never black, never the OSD's colours.
inline std::uint32_t FxPattern(int x, int y) {
    return (0x20u + (static_cast<std::uint32_t>(x) * 3 & 0x7F)) << 16 |
           (0x20u + (static_cast<std::uint32_t>(y) * 5 & 0x7F)) << 8 | 0x60u;
}

extern "C" {
using PFN_fx_open = int (*)();
using PFN_fx_window = unsigned long (*)(int x, int y, int w, int h);
// Draw the pattern, w x h, at (dx, dy) of the window.
using PFN_fx_draw = int (*)(unsigned long win, int dx, int dy, int w, int h);
using PFN_fx_close = void (*)();
}
