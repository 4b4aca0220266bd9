/*
 * Computes pieces of FLV messages: the first byte of an audio message and the AAC-LC configuration
 * from a frame's media type and audio mode, and the reorder depth read from an H.264 SPS.
 * CBitReader drops emulation prevention bytes up front and then reads bits and Exp-Golomb codes.
 * Reads past the end give zeros and set a failure flag, so ReorderDepthOf walks the SPS fields
 * without checking each read and tests Failed only where a value decides its result, falling back
 * to the profile's default.
 */
#include "flv.h"

#include <vector>

#include "medianet/mediatype.h"
#include "streamout/streamout.h"

namespace sio {

TSoundByte SoundByteOf(u8 byMediaType, u8 byAudioMode) {
    u32 rate = 0, channels = 0, bits = 0;
    // An undecodable mode or an unknown type both give byte 0xAF, aac false, and rate and channels
    // 0.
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
    // E.g. AAC-LC at 44100 Hz stereo gives code 3 and 10 x 16 + 3 x 4 + 2 + 1 = 175 (0xAF); PCMA
    // at 8000 Hz mono gives 7 x 16 + 0 + 2 = 114.
    const u8 code = rate < 9000 ? 0 : rate < 17000 ? 1 : rate <= 32000 ? 2 : 3;
    const u8 b = static_cast<u8>(format * 16 + code * 4 + 2 + (channels == 2 ? 1 : 0));
    return {b, byMediaType == MEDIA_TYPE_AACLC, rate, channels};
}

u16 AacConfigOf(u32 dwSampleRate, u32 dwChannels) {
    static constexpr u32 kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000, 7350};
    // 13 stays as the index when the rate is not listed.
    u32 index = 13;
    for (u32 i = 0; i < 13; ++i)
        if (kRates[i] == dwSampleRate) { index = i; break; }
    // E.g. 44100 Hz stereo: index 4, so 0x1000 + 512 + 16 = 0x1210.
    return static_cast<u16>(0x1000 + index * 128 + dwChannels * 8);
}

namespace {

// Bits of an SPS's payload, emulation prevention bytes taken out. Reading past
// the end sets the failure flag and gives zeros.
class CBitReader {
public:
    CBitReader(const u8* p, u32 n) {
        m_vecRbsp.reserve(n);
        u32 zeros = 0;
        for (u32 i = 0; i < n; ++i) {
            // After two zero bytes a 3 is dropped and the zero count restarts, so 00 00 03 01
            // reads as 00 00 01.
            if (zeros >= 2 && p[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = p[i] == 0 ? zeros + 1 : 0;
            m_vecRbsp.push_back(p[i]);
        }
    }
    u32 Bits(u32 n) {
        u32 v = 0;
        for (u32 i = 0; i < n; ++i) v = v << 1 | Bit();
        return v;
    }
    u32 Bit() {
        if (m_dwPos >= m_vecRbsp.size() * 8) {
            m_bFailed = true;
            return 0;
        }
        const u32 b = m_vecRbsp[m_dwPos / 8] >> (7 - m_dwPos % 8) & 1;
        ++m_dwPos;
        return b;
    }
    // Exp-Golomb ue(v); codes over 32 bits are failures.
    u32 Ue() {
        u32 zeros = 0;
        // Leading zero bits are counted up to the first 1; e.g. bits 00111 give 2 zeros, then
        // Bits(2) = 3, and (1 << 2) - 1 + 3 = 6.
        while (!m_bFailed && Bit() == 0)
            if (++zeros > 31) m_bFailed = true;
        if (m_bFailed) return 0;
        return (1u << zeros) - 1 + Bits(zeros);
    }
    i32 Se() {
        const u32 k = Ue();
        // Odd codes map to positive values and even ones to negative: 5 gives 3, 6 gives -3, 0
        // gives 0.
        return k & 1 ? static_cast<i32>((k + 1) / 2) : -static_cast<i32>(k / 2);
    }
    bool Failed() const { return m_bFailed; }
    void Fail() { m_bFailed = true; }

private:
    std::vector<u8> m_vecRbsp;
    u32 m_dwPos = 0;
    bool m_bFailed = false;
};

void SkipScalingList(CBitReader& r, u32 size) {
    i32 last = 8, next = 8;
    for (u32 j = 0; j < size && !r.Failed(); ++j) {
        // Each delta is added modulo 256 into the range 0..255; once next is 0, no further deltas
        // are read.
        if (next != 0) next = static_cast<i32>(((last + static_cast<long long>(r.Se())) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

void SkipHrd(CBitReader& r) {
    const u32 count = r.Ue() + 1;  // cpb_cnt_minus1
    // More than 32 entries marks the SPS as unreadable.
    if (count > 32) return r.Fail();
    r.Bits(8);                                       // bit_rate_scale, cpb_size_scale
    for (u32 i = 0; i < count && !r.Failed(); ++i) {
        r.Ue();  // bit_rate_value_minus1
        r.Ue();  // cpb_size_value_minus1
        r.Bit(); // cbr_flag
    }
    r.Bits(20);  // four 5-bit lengths and delays
}

}  // namespace

u32 ReorderDepthOf(const u8* sps, u32 len) {
    if (!sps || len < 4) return 2;
    const u32 profile = sps[1];
    // Profile 66 (Baseline) falls back to 0, the others to 2.
    const u32 fallback = profile == 66 ? 0 : 2;
    CBitReader r(sps + 4, len - 4);  // behind NAL header, profile, constraints, level
    r.Ue();                          // seq_parameter_set_id
    switch (profile) {
    // For these profiles the SPS carries chroma format, bit depths and optional scaling matrices,
    // which are read past; other profiles go straight on.
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
        const u32 chroma = r.Ue();
        if (chroma == 3) r.Bit();  // separate_colour_plane_flag
        r.Ue();                    // bit_depth_luma_minus8
        r.Ue();                    // bit_depth_chroma_minus8
        r.Bit();                   // qpprime_y_zero_transform_bypass_flag
        if (r.Bit()) {             // seq_scaling_matrix_present_flag
            for (u32 i = 0; i < (chroma == 3 ? 12u : 8u) && !r.Failed(); ++i)
                if (r.Bit()) SkipScalingList(r, i < 6 ? 16 : 64);
        }
        break;
    }
    default: break;
    }
    r.Ue();  // log2_max_frame_num_minus4
    const u32 pocType = r.Ue();
    if (pocType == 0) {
        r.Ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        r.Bit();  // delta_pic_order_always_zero_flag
        r.Se();   // offset_for_non_ref_pic
        r.Se();   // offset_for_top_to_bottom_field
        const u32 cycle = r.Ue();
        // Cycle lengths over 255 give the fallback at once instead of looping over bad data.
        if (cycle > 255) return fallback;
        for (u32 i = 0; i < cycle && !r.Failed(); ++i) r.Se();
    }
    r.Ue();   // max_num_ref_frames
    r.Bit();  // gaps_in_frame_num_value_allowed_flag
    r.Ue();   // pic_width_in_mbs_minus1
    r.Ue();   // pic_height_in_map_units_minus1
    // mb_adaptive_frame_field_flag is present only when frame_mbs_only_flag is 0.
    if (!r.Bit()) r.Bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
    r.Bit();                // direct_8x8_inference_flag
    if (r.Bit()) {          // frame_cropping_flag
        for (int i = 0; i < 4; ++i) r.Ue();
    }
    // Without VUI there is no max_num_reorder_frames to read.
    if (!r.Bit() || r.Failed()) return fallback;  // vui_parameters_present_flag
    if (r.Bit() && r.Bits(8) == 255) r.Bits(32);  // aspect ratio, extended SAR
    if (r.Bit()) r.Bit();                         // overscan
    if (r.Bit()) {                                // video signal type
        r.Bits(4);
        if (r.Bit()) r.Bits(24);                  // colour description
    }
    if (r.Bit()) {  // chroma location
        r.Ue();
        r.Ue();
    }
    if (r.Bit()) r.Bits(65);  // timing: two 32-bit numbers and fixed_frame_rate_flag
    const bool nalHrd = r.Bit();
    if (nalHrd) SkipHrd(r);
    const bool vclHrd = r.Bit();
    if (vclHrd) SkipHrd(r);
    if (nalHrd || vclHrd) r.Bit();  // low_delay_hrd_flag
    r.Bit();                        // pic_struct_present_flag
    if (!r.Bit()) return fallback;  // bitstream_restriction_flag
    r.Bit();                        // motion_vectors_over_pic_boundaries_flag
    r.Ue();                         // max_bytes_per_pic_denom
    r.Ue();                         // max_bits_per_mb_denom
    r.Ue();                         // log2_max_mv_length_horizontal
    r.Ue();                         // log2_max_mv_length_vertical
    const u32 reorder = r.Ue();
    // A depth over 16, or any failed read along the way, gives the fallback.
    return r.Failed() || reorder > 16 ? fallback : reorder;
}

}  // namespace sio
