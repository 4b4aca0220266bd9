// Sample entries and configuration records of the MP4 writer.
#include "mp4sampleentry.h"

#include <algorithm>
#include <cstring>

#include "mp4bitreader.h"
#include "mp4layout.h"

namespace {

void Put8(Mp4Bytes& b, u8 v) { b.push_back(v); }
void Put16(Mp4Bytes& b, u16 v) {
    b.push_back(static_cast<u8>(v >> 8));
    b.push_back(static_cast<u8>(v));
}
void Put32(Mp4Bytes& b, u32 v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<u8>(v >> s));
}
void PutBytes(Mp4Bytes& b, const u8* p, u32 n) {
    if (n) b.insert(b.end(), p, p + n);
}

// A descriptor: tag, length in the four-byte form (7 bits per byte, the
// first three with the continuation bit), payload.
void PutDescriptor(Mp4Bytes& b, u8 byTag, const Mp4Bytes& payload) {
    const u32 n = static_cast<u32>(payload.size());
    Put8(b, byTag);
    Put8(b, static_cast<u8>(0x80 | ((n >> 21) & 0x7F)));
    Put8(b, static_cast<u8>(0x80 | ((n >> 14) & 0x7F)));
    Put8(b, static_cast<u8>(0x80 | ((n >> 7) & 0x7F)));
    Put8(b, static_cast<u8>(n & 0x7F));
    b.insert(b.end(), payload.begin(), payload.end());
}

constexpr u32 kEsdsBufferSizeDb = 0x003A98;  // 15000, 24 bits
constexpr u32 kEsdsMaxBitrate = 0x0016E360;  // 1,500,000
constexpr u8 kSlPredefined = 2;

// A kept unit and its kind; null when that kind was not kept.
struct TUnit {
    const u8* p = nullptr;
    u32 n = 0;
};

// The first kept unit of a kind under the handler's type rule.
template <class TypeRule>
TUnit FindUnit(const CParamSetBuffer& sets, u8 byType, TypeRule rule) {
    TUnit u;
    sets.ForEach([&](const u8* p, u32 n) {
        if (!u.p && n > 0 && rule(p[0]) == byType) u = {p, n};
    });
    return u;
}

// avcC and svaC share their layout: 1, three profile bytes, 0xFF, 0xE1, the
// SPS, 1, the PPS.
Mp4Bytes AvcStyleRecord(u32 dwType, const u8 (&byProfile)[3], TUnit sps, TUnit pps) {
    Mp4Bytes p;
    Put8(p, 1);
    PutBytes(p, byProfile, 3);
    Put8(p, 0xFF);  // 4-byte lengths
    Put8(p, 0xE1);  // one SPS
    Put16(p, static_cast<u16>(sps.n));
    PutBytes(p, sps.p, sps.n);
    Put8(p, 1);     // one PPS
    Put16(p, static_cast<u16>(pps.n));
    PutBytes(p, pps.p, pps.n);
    return Mp4MakeBox(dwType, p);
}

// The three bytes after a one-byte NAL header, without emulation-prevention
// bytes; zeros when the unit is too short.
void ProfileBytes(TUnit sps, u8 (&by)[3]) {
    by[0] = by[1] = by[2] = 0;
    if (!sps.p) return;
    CMp4BitReader br(sps.p, sps.n);
    br.Skip(8);
    u8 v[3];
    for (u8& x : v) x = static_cast<u8>(br.Bits(8));
    if (!br.Overrun()) std::memcpy(by, v, 3);
}

// ---- H.265 ----

struct TPtl {
    u32 space = 0, tier = 0, profile = 0, compat = 0, level = 0;
};

// profile_tier_level(1, maxSubLayersMinus1), sub-layer parts skipped.
TPtl ReadPtl(CMp4BitReader& br, u32 dwMaxSubLayersMinus1) {
    TPtl t;
    t.space = br.Bits(2);
    t.tier = br.Bit();
    t.profile = br.Bits(5);
    t.compat = br.Bits(32);
    br.Skip(48);  // source, constraint and reserved flags
    t.level = br.Bits(8);
    bool bProfile[8] = {}, bLevel[8] = {};
    for (u32 i = 0; i < dwMaxSubLayersMinus1; ++i) {
        bProfile[i] = br.Bit() != 0;
        bLevel[i] = br.Bit() != 0;
    }
    if (dwMaxSubLayersMinus1 > 0)
        for (u32 i = dwMaxSubLayersMinus1; i < 8; ++i) br.Skip(2);
    for (u32 i = 0; i < dwMaxSubLayersMinus1; ++i) {
        if (bProfile[i]) br.Skip(88);
        if (bLevel[i]) br.Skip(8);
    }
    return t;
}

struct THevcConfig {
    u32 space = 0, tier = 0, profile = 0, level = 0;
    u32 compat = 0xFFFFFFFF;
    u32 maxSubLayersMinus1 = 0;
    u32 temporalIdNested = 0;
    u32 chroma = 0, lumaMinus8 = 0, chromaMinus8 = 0;

    void Merge(const TPtl& t, u32 dwMaxSub) {
        space = t.space;
        level = t.tier > tier ? t.level : std::max(level, t.level);
        tier = std::max(tier, t.tier);
        profile = std::max(profile, t.profile);
        compat &= t.compat;
        maxSubLayersMinus1 = std::max(maxSubLayersMinus1, dwMaxSub);
    }
};

void ReadVps(TUnit u, THevcConfig& c) {
    CMp4BitReader br(u.p, u.n);
    br.Skip(16);  // NAL header
    br.Skip(4 + 1 + 1 + 6);  // vps id, base layer flags, max layers
    const u32 dwMaxSub = br.Bits(3);
    br.Skip(1 + 16);  // temporal id nesting, reserved 0xffff
    const TPtl t = ReadPtl(br, dwMaxSub);
    if (!br.Overrun()) c.Merge(t, dwMaxSub);
}

void ReadSps(TUnit u, THevcConfig& c) {
    CMp4BitReader br(u.p, u.n);
    br.Skip(16);  // NAL header
    br.Skip(4);   // vps id
    const u32 dwMaxSub = br.Bits(3);
    const u32 dwNested = br.Bit();
    const TPtl t = ReadPtl(br, dwMaxSub);
    if (br.Overrun()) return;
    c.Merge(t, dwMaxSub);
    c.temporalIdNested = dwNested;
    br.Ue();  // sps id
    const u32 dwChroma = br.Ue();
    if (dwChroma == 3) br.Skip(1);  // separate colour planes
    br.Ue();  // width
    br.Ue();  // height
    if (br.Bit())
        for (int i = 0; i < 4; ++i) br.Ue();  // conformance window
    const u32 dwLuma = br.Ue();
    const u32 dwChromaDepth = br.Ue();
    if (br.Overrun()) return;
    c.chroma = dwChroma;
    c.lumaMinus8 = dwLuma;
    c.chromaMinus8 = dwChromaDepth;
}

}  // namespace

void CParamSetBuffer::Add(const u8* pbyUnit, u32 dwSize) {
    constexpr size_t kStep = 64 * 1024;
    const size_t need = m_buf.size() + 4 + dwSize;
    if (need > m_buf.capacity()) m_buf.reserve((need + kStep - 1) / kStep * kStep);
    u8 byLen[4];
    Mp4PutBe32(byLen, dwSize);
    m_buf.insert(m_buf.end(), byLen, byLen + 4);
    m_buf.insert(m_buf.end(), pbyUnit, pbyUnit + dwSize);
}

Mp4Bytes Mp4MakeBox(u32 dwType, const Mp4Bytes& payload) {
    Mp4Bytes b;
    b.reserve(payload.size() + mp4::kBoxHeader);
    Put32(b, static_cast<u32>(payload.size() + mp4::kBoxHeader));
    Put32(b, dwType);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Mp4Bytes Mp4VisualEntryFields(u16 wDataReferenceIndex, u32 dwWidth, u32 dwHeight, const char* szCompressor,
                              u16 wDepth) {
    Mp4Bytes b;
    b.reserve(78);
    b.resize(6, 0);
    Put16(b, wDataReferenceIndex);
    b.resize(b.size() + 16, 0);
    Put16(b, static_cast<u16>(dwWidth));
    Put16(b, static_cast<u16>(dwHeight));
    Put32(b, 0x00480000);  // 72 dpi
    Put32(b, 0x00480000);
    Put32(b, 0);
    Put16(b, 1);  // frame_count
    u8 byName[32] = {};
    if (szCompressor) {
        const size_t n = std::min<size_t>(std::strlen(szCompressor), 31);
        byName[0] = static_cast<u8>(n);
        std::memcpy(byName + 1, szCompressor, n);
    }
    PutBytes(b, byName, sizeof byName);
    Put16(b, wDepth);
    Put16(b, 0xFFFF);
    return b;
}

Mp4Bytes Mp4AudioEntryFields(u16 wDataReferenceIndex, u16 wChannels, u16 wBitsPerSample, u16 wCompression,
                             u32 dwTimeScale) {
    Mp4Bytes b;
    b.reserve(28);
    b.resize(6, 0);
    Put16(b, wDataReferenceIndex);
    b.resize(b.size() + 8, 0);
    Put16(b, wChannels);
    Put16(b, wBitsPerSample);
    Put16(b, wCompression);
    Put16(b, 0);
    Put16(b, static_cast<u16>(dwTimeScale));  // 16.16, the fraction 0
    Put16(b, 0);
    return b;
}

Mp4Bytes Mp4LpcmEntryFields(u16 wDataReferenceIndex, u16 wChannels, u16 wBitsPerSample, u32 dwRate) {
    Mp4Bytes b;
    b.reserve(kMp4LpcmEntryFields);
    b.resize(6, 0);
    Put16(b, wDataReferenceIndex);
    Put16(b, 2);  // version
    Put16(b, 0);  // revision
    Put32(b, 0);  // vendor
    // The fields of the version 0 layout, which readers of MP4 files that
    // ignore the version take: channels, bits, and the 16.16 rate (0 when
    // it does not fit, which sends them to the media's time scale).
    Put16(b, wChannels);
    Put16(b, wBitsPerSample);
    Put16(b, 0xFFFE);
    Put16(b, 0);
    Put32(b, dwRate <= 0xFFFF ? dwRate << 16 : 0);
    Put32(b, 72);  // the size of the entry without its boxes, header included
    double dRate = dwRate;
    u64 qwRate = 0;
    std::memcpy(&qwRate, &dRate, sizeof qwRate);
    Put32(b, static_cast<u32>(qwRate >> 32));
    Put32(b, static_cast<u32>(qwRate));
    Put32(b, wChannels);
    Put32(b, 0x7F000000);
    Put32(b, wBitsPerSample);
    Put32(b, (wBitsPerSample > 8 ? MP4_LPCM_SIGNED : 0u) | MP4_LPCM_PACKED);
    Put32(b, static_cast<u32>(wChannels) * ((wBitsPerSample + 7u) / 8u));  // bytes per frame
    Put32(b, 1);  // frames per packet
    return b;
}

Mp4Bytes Mp4BuildEsds(u16 wEsId, u8 byObjectType, u8 byStreamType, const u8* pbyConfig, u32 dwConfigSize) {
    Mp4Bytes dsi;
    PutBytes(dsi, pbyConfig, dwConfigSize);
    Mp4Bytes dcd;
    Put8(dcd, byObjectType);
    Put8(dcd, byStreamType);
    Put8(dcd, static_cast<u8>(kEsdsBufferSizeDb >> 16));
    Put16(dcd, static_cast<u16>(kEsdsBufferSizeDb));
    Put32(dcd, kEsdsMaxBitrate);
    Put32(dcd, 0);  // avgBitrate
    // No configuration bytes, no DecoderSpecificInfo: readers refuse one of
    // length 0, while the descriptor itself is optional.
    if (!dsi.empty()) PutDescriptor(dcd, 0x05, dsi);
    Mp4Bytes es;
    Put16(es, wEsId);
    Put8(es, 0);  // no dependence, URL or OCR stream
    PutDescriptor(es, 0x04, dcd);
    PutDescriptor(es, 0x06, Mp4Bytes{kSlPredefined});
    Mp4Bytes p;
    Put32(p, 0);  // version, flags
    PutDescriptor(p, 0x03, es);
    return Mp4MakeBox(Mp4BoxType("esds"), p);
}

Mp4Bytes Mp4BuildAvcC(const CParamSetBuffer& sets) {
    const TUnit sps = FindUnit(sets, H264_NAL_SPS, H264NalType);
    const TUnit pps = FindUnit(sets, H264_NAL_PPS, H264NalType);
    u8 by[3];
    ProfileBytes(sps, by);
    return AvcStyleRecord(Mp4BoxType("avcC"), by, sps, pps);
}

Mp4Bytes Mp4BuildSvaC(const CParamSetBuffer& sets) {
    const TUnit sps = FindUnit(sets, SVAC_NAL_SPS, SvacNalType);
    const TUnit pps = FindUnit(sets, SVAC_NAL_PPS, SvacNalType);
    u8 by[3];
    ProfileBytes(sps, by);
    const u8 byRecord[3] = {by[0], 0, by[2]};  // profile, 0, level
    return AvcStyleRecord(Mp4BoxType("svaC"), byRecord, sps, pps);
}

Mp4Bytes Mp4BuildHvcC(const CParamSetBuffer& sets) {
    THevcConfig c;
    // VPS and SPS in the order kept.
    sets.ForEach([&](const u8* p, u32 n) {
        if (n == 0) return;
        const u8 t = H265NalType(p[0]);
        if (t == H265_NAL_VPS) ReadVps({p, n}, c);
        else if (t == H265_NAL_SPS) ReadSps({p, n}, c);
    });
    const TUnit units[] = {FindUnit(sets, H265_NAL_VPS, H265NalType), FindUnit(sets, H265_NAL_SPS, H265NalType),
                           FindUnit(sets, H265_NAL_PPS, H265NalType)};
    const u8 byTypes[] = {H265_NAL_VPS, H265_NAL_SPS, H265_NAL_PPS};

    Mp4Bytes p;
    Put8(p, 1);  // configurationVersion
    Put8(p, static_cast<u8>((c.space & 3) << 6 | (c.tier & 1) << 5 | (c.profile & 0x1F)));
    Put32(p, c.compat);
    p.resize(p.size() + 6, 0);  // general_constraint_indicator_flags
    Put8(p, static_cast<u8>(c.level));
    Put16(p, 0xF000);  // min_spatial_segmentation_idc 0
    Put8(p, 0xFC);     // parallelismType 0
    Put8(p, static_cast<u8>(0xFC | (c.chroma & 3)));
    Put8(p, static_cast<u8>(0xF8 | (c.lumaMinus8 & 7)));
    Put8(p, static_cast<u8>(0xF8 | (c.chromaMinus8 & 7)));
    Put16(p, 0);  // avgFrameRate
    Put8(p, static_cast<u8>(((c.maxSubLayersMinus1 + 1) & 7) << 3 | (c.temporalIdNested & 1) << 2 | 3));
    u8 byArrays = 0;
    for (const TUnit& u : units) byArrays += u.p ? 1 : 0;
    Put8(p, byArrays);
    for (size_t i = 0; i < 3; ++i) {
        if (!units[i].p) continue;
        Put8(p, byTypes[i]);  // array_completeness 0
        Put16(p, 1);
        Put16(p, static_cast<u16>(units[i].n));
        PutBytes(p, units[i].p, units[i].n);
    }
    return Mp4MakeBox(Mp4BoxType("hvcC"), p);
}
