#pragma once
// The audio mode byte that travels with audio frames (FRAMEHDR's
// m_byAudioMode): the one place that turns a sample format into the byte and
// back.
#include "zep/zeptypes.h"

// Writes the mode of (type, rate, channels) to *pbyMode. FALSE, leaving the
// byte as it was, for an AAC-LC rate outside 64000, 48000, 44100, 32000,
// 16000 and 8000 Hz, for a type without an audio format and for a null
// pointer. MP3 and Opus formats outside their tables give mode 0.
BOOL32 AudioModeFromFormat(u8 byMediaType, u32 dwSampleRate, u32 dwChannels, u8* pbyMode);

// Sample rate, channel count and bits per sample (always 16) of a mode.
// FALSE for an MP3 mode above 4, an Opus mode above 11, an AAC-LC mode whose
// rate index is outside the list and any type without an audio format.
BOOL32 FormatFromAudioMode(u8 byMediaType, u8 byMode, u32* pdwSampleRate, u32* pdwChannels,
                           u32* pdwBitsPerSample);
