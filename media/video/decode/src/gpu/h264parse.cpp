// NAL units of an access unit, and the parameter sets and SEI they carry.
#include <cstring>

#include "h264gpuctx.h"

namespace {

// scaling_list(): delta-coded along the zig-zag scan, stored in raster order.
int ScalingList(CH264Bits& b, u8* pList, u32 nSize, u8* pbUseDefault) {
    // Sizes other than 16 take the 8x8 scan, and scan[j] gives the raster position of the j-th
    // value in zig-zag order.
    const u8* scan = nSize == 16 ? kH264Zigzag4x4 : kH264Zigzag8x8;
    // The list is predicted from 8 before its first delta is read.
    i32 last = 8, next = 8;
    *pbUseDefault = 0;
    for (u32 j = 0; j < nSize; ++j) {
        if (next != 0) {
            i32 delta = 0;
            H264_SE(delta, "delta_scale");
            // The +256 keeps the sum from going negative before the modulo: last 8 with delta -10
            // gives 254, and with delta -8 gives 0.
            next = (last + delta + 256) % 256;
            // A zero as the very first value means the default list applies; every entry written
            // below is then 8, and only the flag matters.
            if (j == 0 && next == 0) *pbUseDefault = 1;
        }
        // Once next reaches 0, no more deltas are read and every remaining entry repeats the last
        // value, so 6 followed by a 0 continues 6, 6, 6.
        pList[scan[j]] = static_cast<u8>(next == 0 ? last : next);
        last = pList[scan[j]];
    }
    return 0;
}

// Lists 0 to 5 are 4x4 and go to p4x4[i]; lists 6 and up are 8x8 and go to p8x8[i - 6]. An absent
// list leaves its arrays as the caller had them, and the first failing list stops the rest.
int ScalingLists(CH264Bits& b, u32 nLists, u8* pbPresent, u8 (*p4x4)[16], u8 (*p8x8)[64], u8* pbDef4x4,
                 u8* pbDef8x8, const char* szFlagName) {
    for (u32 i = 0; i < nLists; ++i) {
        H264_U(1, pbPresent[i], szFlagName);
        if (!pbPresent[i]) continue;
        const int r = i < 6 ? ScalingList(b, p4x4[i], 16, &pbDef4x4[i]) : ScalingList(b, p8x8[i - 6], 64, &pbDef8x8[i - 6]);
        if (r) return r;
    }
    return 0;
}

// A NAL unit of this type, found after a picture's slices, starts the next
// picture (clause 7.4.1.2.3); a slice does when it begins at macroblock 0.
bool StartsNextPicture(const u8* pNal, u32 dwAvail) {
    // The type is the low five bits of the header byte. Types 6 to 9 and 14 to 18 always begin a
    // new access unit, and any other non-slice type never does; dwAvail > 1 guards the read of the
    // first payload byte.
    const u32 type = pNal[0] & 0x1F;
    if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) return true;
    // first_mb_in_slice is 0 exactly when the first payload bit is 1.
    if (type == 1 || type == 5) return dwAvail > 1 && (pNal[1] & 0x80);
    return false;
}

}  // namespace

// Accepts only profile_idc 66, 77 and 100, and for 100 only 4:2:0 at 8 bits. Each check below
// returns its own H264P_ code before the table is touched, and the set lands in c.pSps[id] only
// after the last check, replacing any earlier set with that id.
int H264ParseSps(TH264GPUContext& c, CH264Bits& b) {
    u32 profile = 0, level = 0, id = 0;
    [[maybe_unused]] u32 unused = 0;
    H264_U(8, profile, "profile_idc");
    if (profile != 66 && profile != 77 && profile != 100) return static_cast<int>(H264P_PROFILE);
    H264_U(1, unused, "constraint_set0_flag");
    H264_U(1, unused, "constraint_set1_flag");
    H264_U(1, unused, "constraint_set2_flag");
    H264_U(1, unused, "constraint_set3_flag");
    H264_U(1, unused, "constraint_set4_flag");
    H264_U(1, unused, "constraint_set5_flag");
    H264_U(2, unused, "reserved_zero_2bits");
    H264_U(8, level, "level_idc");
    H264_UE(id, "seq_parameter_set_id");
    // Ids run from 0 to 31, the range c.pSps is indexed with here and in H264ParsePps.
    if (id > 31) return static_cast<int>(H264P_SPS_ID);
    // Parsed into a copy: a refused set leaves the table's entry as it was.
    TH264Sps s{};
    s.profile_idc = profile;
    s.level_idc = level;
    if (profile == 100) {
        u32 chroma = 0, depth = 0;
        H264_UE(chroma, "chroma_format_idc");
        if (chroma != 1) return static_cast<int>(H264P_CHROMA);
        H264_UE(depth, "bit_depth_luma_minus8");
        if (depth != 0) return static_cast<int>(H264P_DEPTH_LUMA);
        H264_UE(depth, "bit_depth_chroma_minus8");
        if (depth != 0) return static_cast<int>(H264P_DEPTH_CHROMA);
        H264_U(1, unused, "qpprime_y_zero_transform_bypass_flag");
        H264_U(1, s.seq_scaling_matrix_present_flag, "seq_scaling_matrix_present_flag");
        if (s.seq_scaling_matrix_present_flag) {
            // A profile 100 SPS carries eight lists: six 4x4 and two 8x8.
            if (int r = ScalingLists(b, 8, s.seq_scaling_list_present_flag, s.ScalingList4x4, s.ScalingList8x8,
                                     s.UseDefault4x4, s.UseDefault8x8, "seq_scaling_list_present_flag"))
                return r;
        }
    }
    H264_UE(s.log2_max_frame_num_minus4, "log2_max_frame_num_minus4");
    // A limit of 12 keeps frame_num at most 16 bits wide, the width the slice header reads.
    if (s.log2_max_frame_num_minus4 > 12) return static_cast<int>(H264P_FRAME_NUM);
    H264_UE(s.pic_order_cnt_type, "pic_order_cnt_type");
    if (s.pic_order_cnt_type > 2) return static_cast<int>(H264P_POC_TYPE);
    if (s.pic_order_cnt_type == 0) {
        H264_UE(s.log2_max_pic_order_cnt_lsb_minus4, "log2_max_pic_order_cnt_lsb_minus4");
        if (s.log2_max_pic_order_cnt_lsb_minus4 > 12) return static_cast<int>(H264P_POC_LSB);
    } else if (s.pic_order_cnt_type == 1) {
        H264_U(1, s.delta_pic_order_always_zero_flag, "delta_pic_order_always_zero_flag");
        H264_SE(s.offset_for_non_ref_pic, "offset_for_non_ref_pic");
        H264_SE(s.offset_for_top_to_bottom_field, "offset_for_top_to_bottom_field");
        H264_UE(s.num_ref_frames_in_pic_order_cnt_cycle, "num_ref_frames_in_pic_order_cnt_cycle");
        // A cycle of 0 is allowed; H264ComputePoc then treats every frame number as 0.
        if (s.num_ref_frames_in_pic_order_cnt_cycle > 256) return static_cast<int>(H264P_POC_CYCLE);
        for (u32 i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
            H264_SE(s.offset_for_ref_frame[i], "offset_for_ref_frame");
    }
    H264_UE(s.max_num_ref_frames, "max_num_ref_frames");
    if (s.max_num_ref_frames > 24) return static_cast<int>(H264P_REF_FRAMES);
    H264_U(1, unused, "gaps_in_frame_num_allowed_flag");
    u32 wMbs = 0, hMapUnits = 0;
    H264_UE(wMbs, "pic_width_in_mbs_minus1");
    H264_UE(hMapUnits, "pic_height_in_map_units_minus1");
    H264_U(1, s.frame_mbs_only_flag, "frame_mbs_only_flag");
    if (!s.frame_mbs_only_flag) H264_U(1, s.mb_adaptive_frame_field_flag, "mb_adaptive_frame_field_flag");
    // The product is widened to 64 bits so a huge coded value cannot wrap, then clamped to
    // 0xFFFF0: 119 gives 16 * 120 = 1920.
    s.width = 16 * (wMbs + 1ull) > 0xFFFF0 ? 0xFFFF0 : 16 * (wMbs + 1);
    // This is the height of the map units alone. When frame_mbs_only_flag is 0 the frame is twice
    // this, which is why the size check and out_height multiply by 2 - frame_mbs_only_flag.
    s.height = 16 * (hMapUnits + 1ull) > 0xFFFF0 ? 0xFFFF0 : 16 * (hMapUnits + 1);
    // The frame must fit the context's aligned size: 1920 x 1088 needs dwAlignWidth >= 1920 and
    // dwAlignHeight >= 1088.
    if (s.width > c.dwAlignWidth || (2 - s.frame_mbs_only_flag) * s.height > c.dwAlignHeight)
        return static_cast<int>(H264P_TOO_BIG);
    H264_U(1, s.direct_8x8_inference_flag, "direct_8x8_inference_flag");
    if (!s.frame_mbs_only_flag && !s.direct_8x8_inference_flag) {
        std::printf("err BitStream time:%ld handle:%p\n", 0L, static_cast<void*>(&c));
        return kH264BadData;
    }
    H264_U(1, s.frame_cropping_flag, "frame_cropping_flag");
    if (s.frame_cropping_flag) {
        u32 l = 0, r = 0, t = 0, bo = 0;
        H264_UE(l, "frame_crop_left_offset");
        H264_UE(r, "frame_crop_right_offset");
        H264_UE(t, "frame_crop_top_offset");
        H264_UE(bo, "frame_crop_bottom_offset");
        // Doubled: 4:2:0 crop units are two samples.
        if (2ull * l + 2ull * r >= s.width) return static_cast<int>(H264P_CROP_W);
        // Both tests use 64-bit sums, so huge offsets fail them instead of wrapping, and a crop
        // that would leave zero width or height is refused.
        if (2ull * t + 2ull * bo >= s.height) return static_cast<int>(H264P_CROP_H);
        s.crop_left = 2 * l;
        s.crop_right = 2 * r;
        s.crop_top = 2 * t;
        s.crop_bottom = 2 * bo;
    }
    const u32 fields = 2 - s.frame_mbs_only_flag;
    s.out_width = s.width - (s.crop_left + s.crop_right);
    // Example: 34 map units give height 544; with frame_mbs_only_flag 0 and a bottom offset of 2,
    // crop_bottom is 4 and out_height is (544 - 4) * 2 = 1080.
    s.out_height = (s.height - (s.crop_top + s.crop_bottom)) * fields;
    // Nothing after this flag is read, so any VUI data is left unparsed.
    H264_U(1, unused, "vui_parameters_present_flag");
    s.valid = 1;
    // PPS entries hold pointers into c.pSps, so replacing this entry also changes what every PPS
    // naming this id refers to.
    c.pSps[id] = s;
    return 0;
}

// Like H264ParseSps, this fills a zeroed copy and stores it in c.pPps[id] only once every check
// passes. The SPS is linked by pointer and need not be valid yet; H264ParseSliceHeader checks its
// valid flag when a slice uses this PPS.
int H264ParsePps(TH264GPUContext& c, CH264Bits& b) {
    u32 id = 0, spsId = 0, groups = 0;
    H264_UE(id, "pic_parameter_set_id");
    if (id > 255) return static_cast<int>(H264P_PPS_ID);
    H264_UE(spsId, "seq_parameter_set_id");
    if (spsId > 31) return static_cast<int>(H264P_PPS_SPS_ID);
    TH264Pps p{};
    p.sps = &c.pSps[spsId];
    p.seq_parameter_set_id = spsId;
    H264_U(1, p.entropy_coding_mode_flag, "entropy_coding_mode_flag");
    H264_U(1, p.bottom_field_pic_order_in_frame_present_flag, "bottom_field_pic_order_in_frame_present_flag");
    H264_UE(groups, "num_slice_groups_minus1");
    if (groups > 0) return static_cast<int>(H264P_SLICE_GROUPS);
    H264_UE(p.num_ref_idx_l0_default_active_minus1, "num_ref_idx_l0_default_active_minus1");
    if (p.num_ref_idx_l0_default_active_minus1 > 31) return static_cast<int>(H264P_REF_L0_DEF);
    H264_UE(p.num_ref_idx_l1_default_active_minus1, "num_ref_idx_l1_default_active_minus1");
    if (p.num_ref_idx_l1_default_active_minus1 > 31) return static_cast<int>(H264P_REF_L1_DEF);
    H264_U(1, p.weighted_pred_flag, "weighted_pred_flag");
    if (p.weighted_pred_flag > 1) return static_cast<int>(H264P_WEIGHTED);
    H264_U(2, p.weighted_bipred_idc, "weighted_bipred_idc");
    if (p.weighted_bipred_idc > 2) return static_cast<int>(H264P_BIPRED);
    i32 qp = 0;
    H264_SE(qp, "pic_init_qp_minus26");
    // The bounds keep pic_init_qp within 0 to 51: -26 gives 0 and 25 gives 51.
    if (qp < -26 || qp > 25) return static_cast<int>(H264P_INIT_QP);
    p.pic_init_qp = 26 + qp;
    H264_SE(p.pic_init_qs_minus26, "pic_init_qs_minus26");
    H264_SE(p.chroma_qp_index_offset, "chroma_qp_index_offset");
    if (p.chroma_qp_index_offset < -12 || p.chroma_qp_index_offset > 12) return static_cast<int>(H264P_CHROMA_QP);
    H264_U(1, p.deblocking_filter_control_present_flag, "deblocking_filter_control_present_flag");
    H264_U(1, p.constrained_intra_pred_flag, "constrained_intra_pred_flag");
    H264_U(1, p.redundant_pic_cnt_present_flag, "redundant_pic_cnt_present_flag");
    // Without the extension below, the second offset equals the first.
    p.second_chroma_qp_index_offset = p.chroma_qp_index_offset;
    // The extension fields exist only when data remains before the rbsp stop bit.
    if (b.MoreRbspData()) {
        H264_U(1, p.transform_8x8_mode_flag, "transform_8x8_mode_flag");
        H264_U(1, p.pic_scaling_matrix_present_flag, "pic_scaling_matrix_present_flag");
        if (p.pic_scaling_matrix_present_flag) {
            // Six 4x4 lists are read, plus two 8x8 lists when transform_8x8_mode_flag is 1.
            if (int r = ScalingLists(b, 6 + 2 * p.transform_8x8_mode_flag, p.pic_scaling_list_present_flag,
                                     p.ScalingList4x4, p.ScalingList8x8, p.UseDefault4x4, p.UseDefault8x8,
                                     "pic_scaling_list_present_flag"))
                return r;
        }
        H264_SE(p.second_chroma_qp_index_offset, "second_chroma_qp_index_offset");
        if (p.second_chroma_qp_index_offset < -12 || p.second_chroma_qp_index_offset > 12)
            return static_cast<int>(H264P_CHROMA_QP2);
    }
    p.valid = 1;
    c.pPps[id] = p;
    return 0;
}

// Walks the messages of one SEI unit. Only user_data_unregistered (type 5) is stepped over; the
// first message of any other type ends the walk with success, so later messages in the unit are
// not looked at.
int H264ParseSei(TH264GPUContext&, CH264Bits& b) {
    while (b.MoreRbspData()) {
        u32 type = 0, size = 0, byte = 0;
        // Type and size are sums of bytes in which 0xFF means another byte follows: FF 05 gives
        // 255 + 5 = 260.
        do {
            H264_U(8, byte, "last_payload_type_byte");
            type += byte;
        } while (byte == 0xFF);
        do {
            H264_U(8, byte, "last_payload_size_byte");
            size += byte;
        } while (byte == 0xFF);
        if (type != 5) return 0;
        // User data: a UUID, then the maker's mark.
        const u32 start = b.BytePos();
        u32 tag[2] = {};
        for (u32 i = 0; i < 16; ++i) H264_U(8, byte, "uuid_iso_iec_11578");
        H264_U(8, tag[0], "user_data_payload_byte");
        H264_U(8, tag[1], "user_data_payload_byte");
        if (tag[0] == 'V' && (tag[1] == '5' || tag[1] == '6')) {
            // A coding-mode name ("FRAME", "FIELD", "FRM_I") the decoder does not use.
            for (u32 i = 0; i < 7; ++i) H264_U(8, byte, "user_data_payload_byte");
        }
        // The next message follows this one's payload.
        if (static_cast<u64>(start) + size > b.Bytes()) return kH264BadData;
        // If the bytes read so far already run past the declared size, the position stays where
        // reading left it.
        if (b.BytePos() < start + size) b.SetBytePos(start + size);
        // A 0x80 byte is the rbsp stop bit with its alignment zeros, so no further message
        // follows.
        if (b.BytePos() < b.Bytes() && b.Data()[b.BytePos()] == 0x80) return 0;
    }
    return 0;
}

// Collects one picture from pBuf, starting at *pdwPos. Parameter sets and SEI ahead of its first
// slice are parsed as they come, each slice header is parsed and its escaped bytes are appended to
// c.pSliceData, and the walk stops at the first unit that starts the next picture, leaving *pdwPos
// there. Payloads are unescaped in place, so pBuf is changed.
int H264ParsePicture(TH264GPUContext& c, u8* pBuf, u32 dwLen, u32* pdwPos, bool* pbPicture) {
    *pbPicture = false;
    // These are reset so the first slice found here counts as the picture's first and its raw
    // bytes start at the front of pSliceData.
    c.dwSliceCount = 0;
    c.dwSliceBytes = 0;
    u32 pos = *pdwPos;
    bool first = true;
    for (;;) {
        // 1. the start code (the three bytes after the data end the last unit)
        u32 sc = pos;
        while (sc + 2 < dwLen && !(pBuf[sc] == 0 && pBuf[sc + 1] == 0 && pBuf[sc + 2] == 1)) ++sc;
        // With no start code in what is left, this is an error only if none was found in this
        // call; otherwise the data simply ended.
        if (sc + 2 >= dwLen) {
            *pdwPos = dwLen;
            return first ? static_cast<int>(H264P_NO_START) : 0;
        }
        first = false;
        const u32 nal = sc + 3;
        // A start code in the last three bytes leaves no header byte to read.
        if (nal >= dwLen) {
            *pdwPos = dwLen;
            return 0;
        }
        // Boundary units end the picture only once a slice has been taken, so an SPS, PPS or SEI
        // ahead of the first slice is parsed along with it.
        if (c.dwSliceCount && StartsNextPicture(pBuf + nal, dwLen - nal)) {
            // A four-byte start code's zero belongs to the next unit.
            *pdwPos = sc > 0 && pBuf[sc - 1] == 0 ? sc - 1 : sc;
            return 0;
        }
        // 2. one pass: the raw unit into the slice data (slices only), the
        // payload unescaped in place, the end at the next start code.
        const u32 type = pBuf[nal] & 0x1F;
        const bool slice = type == 1 || type == 5;
        // Only slices keep their escaped bytes, which are copied after those of earlier slices of
        // this picture.
        u8* raw = slice ? c.pSliceData.get() + c.dwSliceBytes : nullptr;
        // w is the write position of the unescaped payload and trails i once an emulation byte is
        // dropped; zeros counts the zero bytes just passed.
        u32 w = nal, zeros = 0, i = nal, rawLen = 0;
        const u32 limit = dwLen + 3;  // the closing start code is always found
        for (; i < limit; ++i) {
            if (zeros == 0) {
                // A run of non-zero bytes stays as it is: in blocks up to the
                // next zero (the closing start code has one).
                const u8* z = static_cast<const u8*>(std::memchr(pBuf + i, 0, limit - i));
                const u32 run = static_cast<u32>(z - (pBuf + i));
                if (run) {
                    if (raw) std::memcpy(raw + rawLen, pBuf + i, run);
                    rawLen += raw ? run : 0;
                    // memmove is used because source and destination overlap once w trails i.
                    if (w != i) std::memmove(pBuf + w, pBuf + i, run);
                    w += run;
                    i += run;
                }
            }
            const u8 v = pBuf[i];
            if (zeros >= 2 && v == 1) break;
            // The raw copy keeps every byte, 03 included, so it stays in escaped form.
            if (raw) raw[rawLen++] = v;
            // 00 00 03 drops the 03 and resets the count, so 00 00 03 01 yields 00 00 01 without
            // ending the unit.
            if (zeros >= 2 && v == 3) {
                zeros = 0;
                continue;
            }
            pBuf[w++] = v;
            zeros = v == 0 ? zeros + 1 : 0;
        }
        // The two zeros of the start code that ended it are not the unit's.
        w -= 2;
        if (raw) rawLen -= 2;
        // Zeros before the next start code (a four-byte one's first, or
        // trailing_zero_8bits) are no part of the unit: an escaped unit ends
        // in a non-zero byte.
        while (raw && rawLen && raw[rawLen - 1] == 0) --rawLen;
        // next is the first zero of the closing start code, where the next pass finds it; at the
        // end of the data it equals dwLen and the loop ends.
        const u32 next = i - 2;
        // A unit with no bytes before the next start code is skipped.
        if (w <= nal) {
            pos = next;
            if (pos >= dwLen) break;
            continue;
        }
        // 3. the header byte
        CH264Bits b;
        // The reader covers the unescaped payload from the header byte on, so bit positions taken
        // from it, such as header_bits, include those 8 bits.
        b.Init(pBuf + nal, w - nal, c.pSyntaxTrace);
        if (c.pSyntaxTrace) c.pSyntaxTrace->OnNal(type);
        u32 forbidden = 0, refIdc = 0, nalType = 0;
        if (!b.U(1, &forbidden, "forbidden_zero_bit") || !b.U(2, &refIdc, "nal_ref_idc") ||
            !b.U(5, &nalType, "nal_unit_type"))
            return static_cast<int>(H264P_HEADER);
        // 4. by type
        int r = 0;
        switch (nalType) {
        case 1:
        case 5:
            r = H264ParseSliceHeader(c, b, refIdc, nalType);
            // POC and the DPB store are set up once per picture, by its first slice. Every
            // accepted slice then builds its reference lists and is appended with its raw length.
            if (r == 0 && c.dwSliceCount == 0) {
                H264ComputePoc(c);
                r = H264DpbTakeStore(c);
            }
            if (r == 0) {
                H264DpbBuildLists(c);
                r = H264AppendSliceEntry(c, rawLen);
            }
            if (r == 0) *pbPicture = true;
            break;
        case 6: r = H264ParseSei(c, b); break;
        case 7: r = H264ParseSps(c, b); break;
        case 8: r = H264ParsePps(c, b); break;
        // Data partitions, access unit delimiters and types 26 and 30 are passed over, as are 12
        // to 23 below; any other type is an error.
        case 2: case 3: case 4: case 9: case 26: case 30: break;
        default:
            if (nalType >= 12 && nalType <= 23) break;
            r = static_cast<int>(H264P_NAL_TYPE);
        }
        if (r) {
            *pdwPos = next;
            return r;
        }
        pos = next;
        if (pos >= dwLen) break;
    }
    *pdwPos = dwLen;
    return 0;
}
