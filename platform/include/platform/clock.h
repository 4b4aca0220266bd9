#pragma once
#include <cstdint>

namespace plat {

// Monotonic milliseconds since an arbitrary start; never goes backwards.
std::uint64_t MonotonicMs();
// Monotonic microseconds on the same clock (the sound server's clock too).
std::uint64_t MonotonicUs();
// The same cut to 32 bits (wraps after 49.7 days), for fields the design keeps as u32.
inline std::uint32_t TickCount32() { return static_cast<std::uint32_t>(MonotonicMs()); }
// Wall-clock milliseconds since 1970.
std::uint64_t RealtimeMs();
// Wall-clock microseconds since 1970 (the clock of the kernel's receive stamps).
std::uint64_t RealtimeUs();
void SleepMs(std::uint32_t ms);

}  // namespace plat
