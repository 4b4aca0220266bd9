#pragma once
// Inside of the overlay hook: its log tag, slot count and rectangles.
#include "nexohook/hapi.h"
#include "nexort/nexolog.h"

constexpr const char* kHookTag = "NexoHook";
constexpr int kHookSlots = 72;
// Font path of a slot, terminator not counted.
constexpr std::size_t kHookFontPathMax = 512;
// Family name of a slot in UTF-16 units, terminator included.
constexpr std::size_t kHookFamilyLen = 256;

// left, top, right, bottom; right and bottom exclusive.
struct TNexoRect {
    i32 left = 0, top = 0, right = 0, bottom = 0;
    i32 Width() const { return right - left; }
    i32 Height() const { return bottom - top; }
    // Left below right and top below bottom.
    bool Proper() const { return left < right && top < bottom; }
};
