#pragma once
// The audio mode byte that travels with audio frames (FRAMEHDR's
// m_byAudioMode): the one place that turns a sample format into the byte and
// back. Inline: the media records are header only, and the stream output,
// the TS/PS library and the network library all use it.
#include "vxmedia/mediatype.h"
#include "zep/zeptypes.h"

namespace vxaudiomode {

// AAC-LC: bits 0-3 index this list, bits 4-5 hold the channel count.
inline constexpr u32 kAacRates[6] = {64000, 48000, 44100, 32000, 16000, 8000};
// Opus: modes 0-5 these rates mono, 6-11 the same stereo.
inline constexpr u32 kOpusRates[6] = {8000, 12000, 16000, 24000, 32000, 48000};

struct TFormat {
    u32 rate, channels;
};
// MP3 modes 0..4.
inline constexpr TFormat kMp3Modes[5] = {{11025, 1}, {11025, 2}, {22050, 2}, {32000, 1}, {32000, 2}};

// Formats fixed by the type alone; rate 0 when the type has none.
constexpr u32 FixedRate(u8 byMediaType) {
    switch (byMediaType) {
    case MEDIA_TYPE_PCMU: case MEDIA_TYPE_G7231: case MEDIA_TYPE_ADPCM: case MEDIA_TYPE_PCMA:
    case MEDIA_TYPE_G728: case MEDIA_TYPE_G729: case MEDIA_TYPE_AMR: case MEDIA_TYPE_G726_16:
    case MEDIA_TYPE_G726_24: case MEDIA_TYPE_G726_32: case MEDIA_TYPE_G726_40:
        return 8000;
    case MEDIA_TYPE_G722: case MEDIA_TYPE_G7221:
        return 16000;
    case MEDIA_TYPE_G7221C:
        return 32000;
    default:
        return 0;
    }
}

}  // namespace vxaudiomode

// Writes the mode of (type, rate, channels) to *pbyMode. FALSE, leaving the
// byte as it was, for an AAC-LC rate outside 64000, 48000, 44100, 32000,
// 16000 and 8000 Hz, for a type without an audio format and for a null
// pointer. MP3 and Opus formats outside their tables give mode 0.
inline BOOL32 AudioModeFromFormat(u8 byMediaType, u32 dwSampleRate, u32 dwChannels, u8* pbyMode) {
    if (!pbyMode) return FALSE;
    switch (byMediaType) {
    case MEDIA_TYPE_PCMU: *pbyMode = 6; return TRUE;
    case MEDIA_TYPE_G7231: *pbyMode = 7; return TRUE;
    case MEDIA_TYPE_ADPCM: case MEDIA_TYPE_PCMA: *pbyMode = 5; return TRUE;
    case MEDIA_TYPE_G722: *pbyMode = 10; return TRUE;
    case MEDIA_TYPE_G728: *pbyMode = 9; return TRUE;
    case MEDIA_TYPE_G729: *pbyMode = 11; return TRUE;
    case MEDIA_TYPE_G7221: *pbyMode = 0; return TRUE;
    case MEDIA_TYPE_G7221C: case MEDIA_TYPE_AUDIO103: case MEDIA_TYPE_AUDIO104: case MEDIA_TYPE_AMR:
    case MEDIA_TYPE_G726_16: case MEDIA_TYPE_G726_24: case MEDIA_TYPE_G726_32: case MEDIA_TYPE_G726_40:
        *pbyMode = byMediaType;
        return TRUE;
    case MEDIA_TYPE_AACLC:
        for (u8 i = 0; i < 6; ++i) {
            if (vxaudiomode::kAacRates[i] == dwSampleRate) {
                *pbyMode = static_cast<u8>(((dwChannels & 3) << 4) | i);
                return TRUE;
            }
        }
        return FALSE;
    case MEDIA_TYPE_MP3:
        *pbyMode = 0;
        for (u8 m = 0; m < 5; ++m)
            if (vxaudiomode::kMp3Modes[m].rate == dwSampleRate && vxaudiomode::kMp3Modes[m].channels == dwChannels) *pbyMode = m;
        return TRUE;
    case MEDIA_TYPE_OPUS:
        *pbyMode = 0;
        for (u8 i = 0; i < 6; ++i)
            if (vxaudiomode::kOpusRates[i] == dwSampleRate && (dwChannels == 1 || dwChannels == 2))
                *pbyMode = static_cast<u8>(i + (dwChannels == 2 ? 6 : 0));
        return TRUE;
    default:
        return FALSE;
    }
}

// Sample rate, channel count and bits per sample (always 16) of a mode.
// FALSE for an MP3 mode above 4, an Opus mode above 11, an AAC-LC mode whose
// rate index is outside the list and any type without an audio format.
inline BOOL32 FormatFromAudioMode(u8 byMediaType, u8 byMode, u32* pdwSampleRate, u32* pdwChannels,
                           u32* pdwBitsPerSample) {
    u32 rate = vxaudiomode::FixedRate(byMediaType), channels = 1;
    if (rate == 0) {
        switch (byMediaType) {
        case MEDIA_TYPE_AACLC:
            if (byMode == 0) {
                rate = 16000;
            } else {
                if ((byMode & 15) >= 6) return FALSE;
                rate = vxaudiomode::kAacRates[byMode & 15];
                channels = (byMode >> 4) & 3;
            }
            break;
        case MEDIA_TYPE_MP3:
            if (byMode > 4) return FALSE;
            rate = vxaudiomode::kMp3Modes[byMode].rate;
            channels = vxaudiomode::kMp3Modes[byMode].channels;
            break;
        case MEDIA_TYPE_OPUS:
            if (byMode > 11) return FALSE;
            rate = vxaudiomode::kOpusRates[byMode % 6];
            channels = byMode >= 6 ? 2 : 1;
            break;
        default:
            return FALSE;
        }
    }
    if (pdwSampleRate) *pdwSampleRate = rate;
    if (pdwChannels) *pdwChannels = channels;
    if (pdwBitsPerSample) *pdwBitsPerSample = 16;
    return TRUE;
}
