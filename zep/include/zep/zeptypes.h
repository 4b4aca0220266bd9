#pragma once
// Widths as the platform's interfaces write them.
#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;
using BOOL32 = std::int32_t;
// Pointer-wide slot for values the design moves through a 32-bit word
// (task parameters, debug-shell arguments).
using ZepParam = std::uintptr_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Visibility of exported functions (debug commands, flat APIs).
#define ZEP_API extern "C" __attribute__((visibility("default")))
