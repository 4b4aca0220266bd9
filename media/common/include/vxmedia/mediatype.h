#pragma once
// Media type numbers: one vocabulary of payload types for every frame that
// moves through the system (FRAMEHDR, tagRawData, player and decoder ports,
// container codec maps, RTP payload type). All are below 128 so that they fit
// the 7-bit RTP payload type.
#include "zep/zeptypes.h"

enum : u8 {
    MEDIA_TYPE_PCMU = 0,      // G.711 mu-law
    MEDIA_TYPE_G721 = 2,
    MEDIA_TYPE_G7231 = 4,     // G.723.1
    MEDIA_TYPE_ADPCM = 5,
    MEDIA_TYPE_PCMA = 8,      // G.711 A-law
    MEDIA_TYPE_G722 = 9,
    MEDIA_TYPE_G7221 = 13,    // G.722.1
    MEDIA_TYPE_MPA = 14,      // MPEG audio
    MEDIA_TYPE_G728 = 15,
    MEDIA_TYPE_G729 = 18,
    MEDIA_TYPE_SVACA = 20,    // SVAC audio
    MEDIA_TYPE_MJPEG = 26,    // JPEG pictures
    MEDIA_TYPE_H261 = 31,
    MEDIA_TYPE_H262 = 33,     // MPEG-2 video, start-code framed
    MEDIA_TYPE_H263 = 34,
    MEDIA_TYPE_MPEG2 = 95,    // MPEG-2 video with the MPEG video payload header
    MEDIA_TYPE_PS = 96,       // MPEG program stream
    MEDIA_TYPE_MPEG4 = 97,    // MPEG-4 visual
    MEDIA_TYPE_G7221C = 98,   // G.722.1 Annex C
    MEDIA_TYPE_MP3 = 99,
    MEDIA_TYPE_DATA = 100,    // opaque data, one packet per frame
    MEDIA_TYPE_H263PLUS = 101,
    MEDIA_TYPE_AACLC = 102,
    MEDIA_TYPE_AUDIO103 = 103,
    MEDIA_TYPE_AUDIO104 = 104,
    MEDIA_TYPE_AMR = 105,
    MEDIA_TYPE_H264 = 106,
    MEDIA_TYPE_SVAC = 107,    // SVAC video
    MEDIA_TYPE_H265 = 111,
    MEDIA_TYPE_G726_16 = 112,
    MEDIA_TYPE_G726_24 = 113,
    MEDIA_TYPE_G726_32 = 114,
    MEDIA_TYPE_G726_40 = 115,
    MEDIA_TYPE_OPUS = 117,
    MEDIA_TYPE_NONE = 255,    // no media type (a receiver before its first packet)
};

// How a frame of a media type is handled.
enum class EMediaKind { None, Audio, Video, ProgramStream, Data };

// Audio here is the set every part treats as audio; 103 and 104 (audio only
// to the RTP receiver) and 2, 13, 14, 20 (never played) count as audio too.
constexpr EMediaKind MediaKindOf(u8 byType) {
    switch (byType) {
    case MEDIA_TYPE_PCMU: case MEDIA_TYPE_G721: case MEDIA_TYPE_G7231: case MEDIA_TYPE_ADPCM:
    case MEDIA_TYPE_PCMA: case MEDIA_TYPE_G722: case MEDIA_TYPE_G7221: case MEDIA_TYPE_MPA:
    case MEDIA_TYPE_G728: case MEDIA_TYPE_G729: case MEDIA_TYPE_SVACA: case MEDIA_TYPE_G7221C:
    case MEDIA_TYPE_MP3: case MEDIA_TYPE_AACLC: case MEDIA_TYPE_AUDIO103: case MEDIA_TYPE_AUDIO104:
    case MEDIA_TYPE_AMR: case MEDIA_TYPE_G726_16: case MEDIA_TYPE_G726_24: case MEDIA_TYPE_G726_32:
    case MEDIA_TYPE_G726_40: case MEDIA_TYPE_OPUS:
        return EMediaKind::Audio;
    case MEDIA_TYPE_MJPEG: case MEDIA_TYPE_H261: case MEDIA_TYPE_H262: case MEDIA_TYPE_H263:
    case MEDIA_TYPE_MPEG2: case MEDIA_TYPE_MPEG4: case MEDIA_TYPE_H263PLUS: case MEDIA_TYPE_H264:
    case MEDIA_TYPE_SVAC: case MEDIA_TYPE_H265:
        return EMediaKind::Video;
    case MEDIA_TYPE_PS:
        return EMediaKind::ProgramStream;
    case MEDIA_TYPE_DATA:
        return EMediaKind::Data;
    default:
        return EMediaKind::None;
    }
}

// What the RTP sender adds to its RTP time stamp for a frame of dwLen bytes
// that carries no time stamp of its own; 0 for a type it does not send.
constexpr u32 RtpTimeStampStep(u8 byType, u32 dwLen) {
    switch (byType) {
    case MEDIA_TYPE_PCMU: case MEDIA_TYPE_G7231: case MEDIA_TYPE_PCMA: case MEDIA_TYPE_G722: case MEDIA_TYPE_G729:
    case MEDIA_TYPE_AMR: case MEDIA_TYPE_G726_16: case MEDIA_TYPE_G726_24: case MEDIA_TYPE_G726_32:
    case MEDIA_TYPE_G726_40: case MEDIA_TYPE_OPUS:
        return dwLen;
    case MEDIA_TYPE_ADPCM:
        return dwLen <= 32 ? 256 : 2 * dwLen - 64;
    case MEDIA_TYPE_G728:
        return 4 * dwLen;
    case MEDIA_TYPE_MJPEG: case MEDIA_TYPE_H262: case MEDIA_TYPE_MPEG2: case MEDIA_TYPE_MPEG4: case MEDIA_TYPE_MP3:
    case MEDIA_TYPE_DATA:
        return 40;
    case MEDIA_TYPE_H261: case MEDIA_TYPE_H263: case MEDIA_TYPE_PS: case MEDIA_TYPE_H263PLUS: case MEDIA_TYPE_H264:
    case MEDIA_TYPE_H265:
        return 3600;
    case MEDIA_TYPE_G7221C:
        return 320;
    case MEDIA_TYPE_AACLC: case MEDIA_TYPE_AUDIO103: case MEDIA_TYPE_AUDIO104:
        return 1024;
    default:
        return 0;
    }
}
