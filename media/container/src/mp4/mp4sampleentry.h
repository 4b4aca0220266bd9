#pragma once
// Sample entries of the MP4 writer's tracks and their configuration boxes:
// the visual and the audio entry, esds with its four-byte descriptor lengths,
// and the avcC, hvcC and svaC records built from the parameter sets that a
// byte-stream handler kept. Each builder returns whole boxes, header included.
#include <vector>

#include "zep/zeptypes.h"

using Mp4Bytes = std::vector<u8>;

// The parameter sets a byte-stream handler keeps for its configuration box,
// each as a 4-byte big-endian length and the NAL unit. The buffer grows in
// steps rounded up to 64 KiB. Only its owner's thread touches it.
class CParamSetBuffer {
public:
    void Add(const u8* pbyUnit, u32 dwSize);
    // Calls fn(unit, size) for every kept unit in the order kept.
    template <class F>
    void ForEach(F fn) const {
        size_t i = 0;
        while (i + 4 <= m_buf.size()) {
            const u32 n = static_cast<u32>(m_buf[i]) << 24 | static_cast<u32>(m_buf[i + 1]) << 16 |
                          static_cast<u32>(m_buf[i + 2]) << 8 | m_buf[i + 3];
            if (n > m_buf.size() - i - 4) return;
            fn(m_buf.data() + i + 4, n);
            i += 4 + static_cast<size_t>(n);
        }
    }
    size_t Size() const { return m_buf.size(); }

private:
    std::vector<u8> m_buf;
};

// A box: 32-bit size, type, payload.
Mp4Bytes Mp4MakeBox(u32 dwType, const Mp4Bytes& payload);

// The 78 bytes of a visual sample entry after its header. szCompressor, when
// not null, goes in as a counted string (at most 31 characters).
Mp4Bytes Mp4VisualEntryFields(u16 wDataReferenceIndex, u32 dwWidth, u32 dwHeight, const char* szCompressor,
                              u16 wDepth);
// The 28 bytes of an audio sample entry after its header; wCompression is
// the field at bytes 20-21 (0xFFFE for the WAVE handler's entries).
Mp4Bytes Mp4AudioEntryFields(u16 wDataReferenceIndex, u16 wChannels, u16 wBitsPerSample, u16 wCompression,
                             u32 dwTimeScale);

// The 64 bytes after the header of a version 2 sound entry (the form that
// carries its rate as a 64-bit float and the sample layout as flags): linear
// PCM of the given bits, little-endian, signed above 8 bits.
Mp4Bytes Mp4LpcmEntryFields(u16 wDataReferenceIndex, u16 wChannels, u16 wBitsPerSample, u32 dwRate);
constexpr u32 kMp4LpcmEntryFields = 64;
// Its format flags: float, big-endian, signed integer, packed.
enum : u32 { MP4_LPCM_FLOAT = 1, MP4_LPCM_BIG_ENDIAN = 2, MP4_LPCM_SIGNED = 4, MP4_LPCM_PACKED = 8 };

// esds: one ES_Descriptor with a DecoderConfigDescriptor (its
// DecoderSpecificInfo holding the configuration bytes, left out when there
// are none) and an SLConfigDescriptor; every length in the four-byte form.
enum : u8 { MP4_ESDS_STREAM_VIDEO = 0x11, MP4_ESDS_STREAM_AUDIO = 0x15 };
Mp4Bytes Mp4BuildEsds(u16 wEsId, u8 byObjectType, u8 byStreamType, const u8* pbyConfig, u32 dwConfigSize);

// H.264 NAL types kept for avcC, and the record from the kept units: a
// missing SPS or PPS is written with length 0, and the SPS's three profile
// bytes read as 0 when it is too short.
enum : u8 { H264_NAL_SPS = 7, H264_NAL_PPS = 8 };
inline u8 H264NalType(u8 byHeader) { return byHeader & 0x1F; }
Mp4Bytes Mp4BuildAvcC(const CParamSetBuffer& sets);

// SVAC: the type rule and svaC, built like avcC with 0 in the third byte.
enum : u8 { SVAC_NAL_SPS = 7, SVAC_NAL_PPS = 8 };
inline u8 SvacNalType(u8 byHeader) { return (byHeader >> 2) & 0x0F; }
Mp4Bytes Mp4BuildSvaC(const CParamSetBuffer& sets);

// H.265: the type rule and hvcC, with the profile_tier_level of VPS and SPS
// merged and one array per kept kind in the order VPS, SPS, PPS.
enum : u8 { H265_NAL_VPS = 32, H265_NAL_SPS = 33, H265_NAL_PPS = 34 };
inline u8 H265NalType(u8 byHeader) { return (byHeader >> 1) & 0x3F; }
Mp4Bytes Mp4BuildHvcC(const CParamSetBuffer& sets);
