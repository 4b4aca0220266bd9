#pragma once
// A frame record of the TS/PS reader (FRAMEHDR) as the player's frame record
// (tagRawData), with the audio format its payload type and audio-mode byte
// stand for.
#include "vxmedia/framehdr.h"
#include "vxmedia/vxmediarec.h"

struct TAudioModeContext {
    u32 m_dwSampleRate;  // Hz
    u32 m_dwChannels;
    u16 m_wBitWidth;     // bits per sample
};

inline constexpr u16 VXV_AUDIOMODE_BAD_MP3 = 16217;  // an MP3 audio mode above 4

// Fills what the table knows of the payload type; 0, or VXV_AUDIOMODE_BAD_MP3
// (only the bit width set).
u16 VxvAudiomodeToContext(TAudioModeContext* pCtx, u8 byAudioMode, u8 byPayloadType);
// Field by field into a zeroed *pDst; always 0.
int FrameHdrToRawData(const FRAMEHDR* pSrc, tagRawData* pDst);
