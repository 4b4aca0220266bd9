#include "flv.h"

#include "medianet/mediatype.h"
#include "streamout/streamout.h"

namespace sio {

TSoundByte SoundByteOf(u8 byMediaType, u8 byAudioMode) {
    u32 rate = 0, channels = 0, bits = 0;
    if (!FormatFromAudioMode(byMediaType, byAudioMode, &rate, &channels, &bits)) return {0xAF, false, 0, 0};
    u8 format = 0;
    switch (byMediaType) {
    case MEDIA_TYPE_PCMU: format = 8; break;
    case MEDIA_TYPE_ADPCM: format = 1; break;
    case MEDIA_TYPE_PCMA: format = 7; break;
    case MEDIA_TYPE_MP3: format = 2; break;
    case MEDIA_TYPE_AACLC: format = 10; break;
    default: return {0xAF, false, 0, 0};
    }
    const u8 code = rate < 9000 ? 0 : rate < 17000 ? 1 : rate <= 32000 ? 2 : 3;
    const u8 b = static_cast<u8>(format * 16 + code * 4 + 2 + (channels == 2 ? 1 : 0));
    return {b, byMediaType == MEDIA_TYPE_AACLC, rate, channels};
}

u16 AacConfigOf(u32 dwSampleRate, u32 dwChannels) {
    static constexpr u32 kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000, 7350};
    u32 index = 13;
    for (u32 i = 0; i < 13; ++i)
        if (kRates[i] == dwSampleRate) { index = i; break; }
    return static_cast<u16>(0x1000 + index * 128 + dwChannels * 8);
}

}  // namespace sio
