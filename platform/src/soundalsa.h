#pragma once
// What the ALSA capture and playback layers share. Private to the platform library.
#include <alsa/asoundlib.h>

#include <cstdint>

namespace plat::snd {

// 8 bits unsigned, 16 and 32 signed little-endian; false for other widths.
inline bool AlsaFormatOf(std::uint32_t bits, snd_pcm_format_t* fmt) {
    switch (bits) {
    case 8: *fmt = SND_PCM_FORMAT_U8; return true;
    case 16: *fmt = SND_PCM_FORMAT_S16_LE; return true;
    case 32: *fmt = SND_PCM_FORMAT_S32_LE; return true;
    default: return false;
    }
}

}  // namespace plat::snd
