#pragma once
// The frame record of the stream output and of the TS/PS reader: what the
// push worker sends and what the player's stream reader cuts.
#include "zep/zeptypes.h"

// One encoded frame. On 64-bit the pointer moves the later fields: the
// in-process layout keeps the field order (offsets below are ours).
struct FRAMEHDR {
    u8 m_byMediaType;      // 0   media type number (medianet/mediatype.h)
    u8* m_pData;           // 8   H.264 in Annex B form; audio as raw codec frames
    u32 m_dwReserved;      // 16  0 in the push worker; carried along
    u32 m_dwDataSize;      // 20  bytes at m_pData
    u8 m_byFrameRate;      // 24  video: frames per second; audio: 0
    u32 m_dwFrameID;       // 28  running frame number of the source
    u32 m_dwTimeStamp;     // 32  milliseconds
    u32 m_dwSSRC;          // 36
    union {                // 40
        struct {
            BOOL32 m_bKeyFrame;    // 40  1 = key frame
            u16 m_wVideoWidth;     // 44
            u16 m_wVideoHeight;    // 46
        };
        struct {
            u8 m_byAudioMode;      // 40  see AudioModeFromFormat
            u8 m_abyAudioPad[7];
        };
    };
    u32 m_dwExtra1;        // 48  video: encoder port in the low byte
    u32 m_dwExtra2;        // 52  audio: capture time in ms; PS reader: stream id
};
static_assert(sizeof(FRAMEHDR) == 56);
