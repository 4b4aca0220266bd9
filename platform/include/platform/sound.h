#pragma once
// What the sound capture and sound playback layers share: the stream format,
// the sound server's error numbers and the test switch that refuses the server.
#include <cstdint>

namespace plat {

struct SoundFormat {
    std::uint32_t rate = 0;      // Hz
    std::uint32_t channels = 0;
};

// Errors of the sound-server layers are PulseAudio's error numbers, negated.
// The ones callers tell apart:
inline constexpr int kSoundErrNoEntity = -5;            // no sink or source of that name
inline constexpr int kSoundErrConnectionRefused = -6;   // no server answers

// Test switch: while set, connecting to the sound server fails as if no
// server answered.
void SetSoundServerRefused(bool refused);

}  // namespace plat
