#pragma once
// FLV message bodies of H.264 and audio, and the walk over an Annex B frame.
// Byte layouts (big-endian, as FLV defines them) are written beside each.
#include <cstring>

#include "zep/zeptypes.h"

namespace sio {

constexpr u8 NAL_SLICE_IDR = 5;
constexpr u8 NAL_SEI = 6;
constexpr u8 NAL_SPS = 7;
constexpr u8 NAL_PPS = 8;
constexpr u8 NAL_AUD = 9;

constexpr u32 AVC_HEADER_MAX = 1024;  // SPS + PPS + 16 must fit
constexpr u32 AUDIO_BODY_MAX = 2048;
constexpr u32 NALU_PREFIX = 9;        // bytes in front of a NAL unit in its message

struct TNalu {
    const u8* p;    // NAL header byte onwards, start code not included
    u32 len;
    u8 type;        // low 5 bits of the header byte
    bool hasNext;   // another start code follows in the frame
};

// A start code is two or more zero bytes and 0x01. Returns the offset of the
// first of its zero bytes at or after pos, or size; *pPayload gets the
// offset behind the 0x01.
inline u32 FindStartCode(const u8* d, u32 size, u32 pos, u32* pPayload) {
    for (u32 i = pos; i + 2 < size; ++i) {
        if (d[i] != 0 || d[i + 1] != 0) continue;
        u32 j = i + 2;
        while (j < size && d[j] == 0) ++j;
        if (j < size && d[j] == 1) {
            *pPayload = j + 1;
            return i;
        }
        i = j - 1;  // the zeros up to j were not a start code's
    }
    *pPayload = size;
    return size;
}

// Calls fn(const TNalu&) for each NAL unit of an Annex B frame, in order, while
// fn returns true. Returns false when fn stopped the walk.
template <class F>
bool WalkNalus(const u8* d, u32 size, F&& fn) {
    u32 payload = 0;
    u32 sc = FindStartCode(d, size, 0, &payload);
    while (sc < size) {
        u32 nextPayload = 0;
        const u32 next = FindStartCode(d, size, payload, &nextPayload);
        if (payload < next) {
            const TNalu n{d + payload, next - payload, static_cast<u8>(d[payload] & 0x1F), next < size};
            if (!fn(n)) return false;
        }
        sc = next;
        payload = nextPayload;
    }
    return true;
}

inline void PutBE16(u8* p, u32 v) { p[0] = u8(v >> 8); p[1] = u8(v); }
inline void PutBE24(u8* p, u32 v) { p[0] = u8(v >> 16); p[1] = u8(v >> 8); p[2] = u8(v); }
inline void PutBE32(u8* p, u32 v) { p[0] = u8(v >> 24); p[1] = u8(v >> 16); p[2] = u8(v >> 8); p[3] = u8(v); }
inline u32 GetBE16(const u8* p) { return u32(p[0]) << 8 | p[1]; }
inline u32 GetBE24(const u8* p) { return u32(p[0]) << 16 | u32(p[1]) << 8 | p[2]; }
inline u32 GetBE32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// AVC sequence header body into out (AVC_HEADER_MAX bytes); its length, or 0
// when it does not fit or the SPS is too short to carry profile and level.
inline u32 BuildAvcHeader(const u8* sps, u32 spsLen, const u8* pps, u32 ppsLen, u8* out) {
    if (!sps || !pps || spsLen < 4 || ppsLen == 0 || spsLen + ppsLen + 16 > AVC_HEADER_MAX) return 0;
    u8* p = out;
    *p++ = 0x17;           // 0  key frame, AVC
    *p++ = 0x00;           // 1  AVC packet type: sequence header
    *p++ = 0; *p++ = 0; *p++ = 0;  // 2..4 composition time
    *p++ = 0x01;           // 5  configuration version
    *p++ = sps[1];         // 6  profile
    *p++ = sps[2];         // 7  profile compatibility
    *p++ = sps[3];         // 8  level
    *p++ = 0xFF;           // 9  NAL length size 4
    *p++ = 0xE1;           // 10 one SPS
    PutBE16(p, spsLen); p += 2;       // 11 SPS length
    std::memcpy(p, sps, spsLen); p += spsLen;
    *p++ = 0x01;           // one PPS
    PutBE16(p, ppsLen); p += 2;       // PPS length
    std::memcpy(p, pps, ppsLen); p += ppsLen;
    return static_cast<u32>(p - out);
}

// The 5 bytes in front of a picture's NAL units in its video message; each
// NAL unit then follows behind its 4-byte length.
constexpr u32 PICTURE_PREFIX = 5;
constexpr u32 NALU_LENGTH_SIZE = 4;
inline void BuildPicturePrefix(bool bKey, i32 nCompositionMs, u8* out) {
    out[0] = bKey ? 0x17 : 0x27;                         // frame type, AVC
    out[1] = 0x01;                                       // AVC packet type: NAL units
    PutBE24(out + 2, static_cast<u32>(nCompositionMs));  // composition time, signed 24 bits
}

// The 9 bytes in front of a lone NAL unit in its video message.
inline void BuildNaluPrefix(u8 nalType, u32 nalLen, u8* out) {
    BuildPicturePrefix(nalType == NAL_SLICE_IDR, 0, out);
    PutBE32(out + 5, nalLen);                          // NAL length
}

// How many pictures may come before a picture in decode order yet follow it
// in presentation order: max_num_reorder_frames of the SPS (NAL header byte
// onwards) when its VUI carries it; otherwise 0 for Baseline (no B slices) and
// 2 for the other profiles. An SPS that does not read gives the fallback too.
u32 ReorderDepthOf(const u8* sps, u32 len);

struct TSoundByte {
    u8 byte;
    bool aac;       // an AAC packet type byte follows
    u32 rate;       // decoded format (0 when undecodable)
    u32 channels;
};

// The first byte of an audio message: format x 16 + rate code x 4 + 2 + stereo.
TSoundByte SoundByteOf(u8 byMediaType, u8 byAudioMode);
// AudioSpecificConfig of AAC-LC: 0x1000 + index x 128 + channels x 8.
u16 AacConfigOf(u32 dwSampleRate, u32 dwChannels);

}  // namespace sio
