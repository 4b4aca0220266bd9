// Slice headers and picture order counts.
#include <cstdio>

#include "h264gpuctx.h"

namespace {

// Reads the modification entries for list 0 or 1 into s.mod[list] until the idc 3 that ends them.
// Up to 48 entries fit; a 49th entry or an idc above 3 fails with that list's own code.
int RefPicListModification(CH264Bits& b, TH264Slice& s, u32 list) {
    static constexpr const char* kFlag[2] = {"ref_pic_list_modification_flag_l0", "ref_pic_list_modification_flag_l1"};
    const u32 fail = list ? H264P_MOD_L1 : H264P_MOD_L0;
    u32 flag = 0;
    s.num_mod[list] = 0;
    H264_U(1, flag, kFlag[list]);
    if (!flag) return 0;
    for (;;) {
        u32 idc = 0;
        H264_UE(idc, "modification_of_pic_nums_idc");
        if (idc == 3) return 0;
        if (idc > 3 || s.num_mod[list] >= 48) return static_cast<int>(fail);
        TH264Mod& m = s.mod[list][s.num_mod[list]++];
        m.idc = idc;
        // idc 0 and 1 carry a picture-number difference, and idc 2 a long-term number.
        if (idc < 2)
            H264_UE(m.value, "abs_diff_pic_num_minus1");
        else
            H264_UE(m.value, "long_term_pic_num");
    }
}

// Every active reference entry of list 0, and of list 1 for B slices, first gets the default
// weight and offset, which the flags then override: with luma_log2_weight_denom 5 the default luma
// weight is 32 and the offset 0.
int PredWeightTable(CH264Bits& b, TH264Slice& s) {
    static constexpr const char* kNames[2][6] = {
        {"luma_weight_l0_flag", "luma_weight_l0", "luma_offset_l0", "chroma_weight_l0_flag", "chroma_weight_l0",
         "chroma_offset_l0"},
        {"luma_weight_l1_flag", "luma_weight_l1", "luma_offset_l1", "chroma_weight_l1_flag", "chroma_weight_l1",
         "chroma_offset_l1"}};
    H264_UE(s.luma_log2_weight_denom, "luma_log2_weight_denom");
    H264_UE(s.chroma_log2_weight_denom, "chroma_log2_weight_denom");
    // Values above 7 are refused, which also keeps the shifts below within range.
    if (s.luma_log2_weight_denom > 7 || s.chroma_log2_weight_denom > 7) return kH264BadData;
    const u32 lists = s.slice_type == H264_SLICE_B ? 2 : 1;
    for (u32 l = 0; l < lists; ++l) {
        for (u32 i = 0; i < s.num_ref_idx_active[l]; ++i) {
            TH264Weight& wt = s.weight[l][i];
            wt = TH264Weight{static_cast<i32>(1u << s.luma_log2_weight_denom), 0,
                             {static_cast<i32>(1u << s.chroma_log2_weight_denom),
                              static_cast<i32>(1u << s.chroma_log2_weight_denom)},
                             {0, 0}};
            u32 flag = 0;
            H264_U(1, flag, kNames[l][0]);
            if (flag) {
                H264_SE(wt.luma_weight, kNames[l][1]);
                H264_SE(wt.luma_offset, kNames[l][2]);
            }
            // When the chroma flag is set, both chroma components are read as a pair.
            H264_U(1, flag, kNames[l][3]);
            if (flag) {
                for (u32 j = 0; j < 2; ++j) {
                    H264_SE(wt.chroma_weight[j], kNames[l][4]);
                    H264_SE(wt.chroma_offset[j], kNames[l][5]);
                }
            }
        }
    }
    return 0;
}

// IDR pictures carry two flags, and a long-term IDR is refused; otherwise operations are read
// until op 0. Only the first 16 are kept in s.mmco, but later ones are still read so the reader
// ends past the list, and an op 5 anywhere sets has_mmco5.
int DecRefPicMarking(CH264Bits& b, TH264Slice& s) {
    s.num_mmco = 0;
    s.has_mmco5 = 0;
    if (s.idr) {
        H264_U(1, s.no_output_of_prior_pics_flag, "no_output_of_prior_pics_flag");
        H264_U(1, s.long_term_reference_flag, "long_term_reference_flag");
        if (s.long_term_reference_flag) return static_cast<int>(H264P_LONG_TERM);
        return 0;
    }
    H264_U(1, s.adaptive_ref_pic_marking_mode_flag, "adaptive_ref_pic_marking_mode_flag");
    if (!s.adaptive_ref_pic_marking_mode_flag) return 0;
    for (u32 n = 0;; ++n) {
        TH264Mmco m{};
        H264_UE(m.op, "memory_management_control_operation");
        if (m.op == 0) return 0;
        // An operation the standard does not have leaves the rest unreadable.
        if (m.op > 6) return kH264BadData;
        if (m.op == 1 || m.op == 3) H264_UE(m.difference_of_pic_nums_minus1, "difference_of_pic_nums_minus1");
        if (m.op == 2) H264_UE(m.long_term_pic_num, "long_term_pic_num");
        // Op 3 reads both a difference and a long-term index; op 6 reads only the index.
        if (m.op == 3 || m.op == 6) H264_UE(m.long_term_frame_idx, "long_term_frame_idx");
        if (m.op == 4) H264_UE(m.max_long_term_frame_idx_plus1, "max_long_term_frame_idx_plus1");
        if (m.op == 5) s.has_mmco5 = 1;
        if (n < 16) s.mmco[s.num_mmco++] = m;
    }
}

}  // namespace

// Fills c.slice from one slice header and checks it against the PPS and SPS it names, setting
// c.pActiveSps, which H264ComputePoc reads. Optional fields such as the POC deltas,
// redundant_pic_cnt and the deblocking offsets are reset before their conditional reads, so a
// slice that lacks them does not inherit the previous slice's values.
int H264ParseSliceHeader(TH264GPUContext& c, CH264Bits& b, u32 dwNalRefIdc, u32 dwNalType) {
    TH264Slice& s = c.slice;
    s.nal_ref_idc = dwNalRefIdc;
    s.nal_unit_type = dwNalType;
    s.idr = dwNalType == 5;
    // 1.
    H264_UE(s.first_mb_in_slice, "first_mb_in_slice");
    H264_UE(s.slice_type, "slice_type");
    // Types 5 to 9 mean the same as 0 to 4, so 7 becomes 2.
    if (s.slice_type > 4) s.slice_type -= 5;
    if (s.slice_type > 4) return static_cast<int>(H264P_SLICE_TYPE);
    H264_UE(s.pic_parameter_set_id, "pic_parameter_set_id");
    if (s.pic_parameter_set_id > 255) return static_cast<int>(H264P_SLICE_PPS_ID);
    const TH264Pps& pps = c.pPps[s.pic_parameter_set_id];
    if (!pps.valid) return static_cast<int>(H264P_PPS_INVALID);
    // The PPS holds a pointer into the SPS table, so this is whichever SPS now has that id.
    const TH264Sps& sps = *pps.sps;
    if (!sps.valid) return static_cast<int>(H264P_SPS_INVALID);
    c.pActiveSps = pps.sps;
    // 2.
    H264_U(sps.log2_max_frame_num_minus4 + 4, s.frame_num, "frame_num");
    s.field_pic_flag = s.bottom_field_flag = 0;
    if (!sps.frame_mbs_only_flag) {
        H264_U(1, s.field_pic_flag, "field_pic_flag");
        if (s.field_pic_flag) H264_U(1, s.bottom_field_flag, "bottom_field_flag");
    }
    s.structure = !s.field_pic_flag ? H264_PIC_FRAME : s.bottom_field_flag ? H264_PIC_BOTTOM : H264_PIC_TOP;
    // MBAFF applies only to frame pictures of an SPS that allows it.
    s.mbaff = sps.mb_adaptive_frame_field_flag && !s.field_pic_flag;
    // 3.
    if (s.idr) {
        [[maybe_unused]] u32 idrPicId = 0;
        // This is read only to move past it.
        H264_UE(idrPicId, "idr_pic_id");
    }
    s.pic_order_cnt_lsb = 0;
    s.delta_pic_order_cnt_bottom = s.delta_pic_order_cnt[0] = s.delta_pic_order_cnt[1] = 0;
    if (sps.pic_order_cnt_type == 0) {
        H264_U(sps.log2_max_pic_order_cnt_lsb_minus4 + 4, s.pic_order_cnt_lsb, "pic_order_cnt_lsb");
        if (pps.bottom_field_pic_order_in_frame_present_flag && !s.field_pic_flag)
            H264_SE(s.delta_pic_order_cnt_bottom, "delta_pic_order_cnt_bottom");
    } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        H264_SE(s.delta_pic_order_cnt[0], "delta_pic_order_cnt");
        if (pps.bottom_field_pic_order_in_frame_present_flag && !s.field_pic_flag)
            H264_SE(s.delta_pic_order_cnt[1], "delta_pic_order_cnt");
    }
    s.redundant_pic_cnt = 0;
    if (pps.redundant_pic_cnt_present_flag) H264_UE(s.redundant_pic_cnt, "redundant_pic_cnt");
    const bool isB = s.slice_type == H264_SLICE_B;
    const bool isP = s.slice_type == H264_SLICE_P || s.slice_type == H264_SLICE_SP;
    s.direct_spatial_mv_pred_flag = 0;
    if (isB) H264_U(1, s.direct_spatial_mv_pred_flag, "direct_spatial_mv_pred_flag");
    // 4.
    s.num_ref_idx_active[0] = pps.num_ref_idx_l0_default_active_minus1 + 1;
    s.num_ref_idx_active[1] = isB ? pps.num_ref_idx_l1_default_active_minus1 + 1 : 0;
    if (isP || isB) {
        u32 override = 0;
        H264_U(1, override, "num_ref_idx_active_override_flag");
        if (override) {
            u32 n = 0;
            H264_UE(n, "num_ref_idx_l0_active_minus1");
            // The bound of 31 gives at most 32 entries, the count PredWeightTable loops over.
            if (n > 31) return static_cast<int>(H264P_REF_L0);
            s.num_ref_idx_active[0] = n + 1;
            if (isB) {
                H264_UE(n, "num_ref_idx_l1_active_minus1");
                if (n > 31) return static_cast<int>(H264P_REF_L1);
                s.num_ref_idx_active[1] = n + 1;
            }
        }
    } else {
        s.num_ref_idx_active[0] = 0;
    }
    // 5.
    s.num_mod[0] = s.num_mod[1] = 0;
    if (s.slice_type != H264_SLICE_I && s.slice_type != H264_SLICE_SI) {
        if (int r = RefPicListModification(b, s, 0)) return r;
    }
    if (isB) {
        if (int r = RefPicListModification(b, s, 1)) return r;
    }
    // 6.
    if ((pps.weighted_pred_flag && isP) || (pps.weighted_bipred_idc == 1 && isB)) {
        if (int r = PredWeightTable(b, s)) return r;
    }
    // 7.
    s.no_output_of_prior_pics_flag = s.long_term_reference_flag = s.adaptive_ref_pic_marking_mode_flag = 0;
    s.num_mmco = 0;
    s.has_mmco5 = 0;
    // Only reference pictures, with a non-zero nal_ref_idc, carry marking.
    if (s.nal_ref_idc != 0) {
        if (int r = DecRefPicMarking(b, s)) return r;
    }
    // 8.
    s.cabac_init_idc = 0;
    if (pps.entropy_coding_mode_flag && s.slice_type != H264_SLICE_I && s.slice_type != H264_SLICE_SI)
        H264_UE(s.cabac_init_idc, "cabac_init_idc");
    H264_SE(s.slice_qp_delta, "slice_qp_delta");
    // Example: pic_init_qp 26 and a delta of 26 give 52, which is refused.
    if (pps.pic_init_qp + s.slice_qp_delta > 51) return static_cast<int>(H264P_SLICE_QP);
    // The SP and SI fields are read only to keep the reader aligned and are not kept.
    if (s.slice_type == H264_SLICE_SP || s.slice_type == H264_SLICE_SI) {
        [[maybe_unused]] u32 unused = 0;
        [[maybe_unused]] i32 qs = 0;
        if (s.slice_type == H264_SLICE_SP) H264_U(1, unused, "sp_for_switch_flag");
        H264_SE(qs, "slice_qs_delta");
    }
    // 9.
    s.disable_deblocking_filter_idc = 0;
    s.slice_alpha_c0_offset = s.slice_beta_offset = 0;
    if (pps.deblocking_filter_control_present_flag) {
        H264_UE(s.disable_deblocking_filter_idc, "disable_deblocking_filter_idc");
        if (s.disable_deblocking_filter_idc > 2) return static_cast<int>(H264P_DEBLOCK_IDC);
        // idc 1 turns filtering off and sends no offsets; 0 and 2 send them. The div2 values are
        // doubled, so -3 is stored as -6, and the bounds keep the results within -12 to 12.
        if (s.disable_deblocking_filter_idc != 1) {
            i32 a = 0, be = 0;
            H264_SE(a, "slice_alpha_c0_offset_div2");
            if (a < -6 || a > 6) return static_cast<int>(H264P_DEBLOCK_OFS);
            H264_SE(be, "slice_beta_offset_div2");
            if (be < -6 || be > 6) return static_cast<int>(H264P_DEBLOCK_OFS);
            s.slice_alpha_c0_offset = 2 * a;
            s.slice_beta_offset = 2 * be;
        }
    }
    // This is the bit offset of the slice data, counted from the header byte of the unescaped
    // unit.
    s.header_bits = b.Pos();
    // 10.
    c.dwOutWidth = sps.out_width;
    c.dwOutHeight = sps.out_height;
    return 0;
}

// Derives the picture's order counts from c.slice and c.pActiveSps, so H264ParseSliceHeader must
// run first. It then updates the prev fields in c.poc that the next picture's computation starts
// from. H264ParsePicture calls it once per picture, for the first slice.
void H264ComputePoc(TH264GPUContext& c) {
    const TH264Slice& s = c.slice;
    const TH264Sps& sps = *c.pActiveSps;
    TH264PocState& p = c.poc;
    // Example: log2_max_frame_num_minus4 0 gives 16.
    const i64 maxFrameNum = i64{1} << (sps.log2_max_frame_num_minus4 + 4);
    i64 top = 0, bottom = 0;
    // FrameNumOffset of types 1 and 2 (after a memory_management 5, the
    // previous offset counts as 0).
    auto frameNumOffset = [&]() -> i64 {
        if (s.idr) return 0;
        const i64 prev = p.prevHadMmco5 ? 0 : p.prevFrameNumOffset;
        // A frame_num lower than the previous one means it wrapped: prevFrameNum 15, frame_num 0
        // and maxFrameNum 16 add 16 to the offset.
        return p.prevFrameNum > s.frame_num ? prev + maxFrameNum : prev;
    };
    i64 fno = 0;
    switch (sps.pic_order_cnt_type) {
    case 0: {
        const i64 maxLsb = i64{1} << (sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
        i64 prevMsb = p.prevPicOrderCntMsb, prevLsb = p.prevPicOrderCntLsb;
        // IDR starts from 0. After a memory_management 5 the base is the previous picture's
        // rebased top count, or 0 if that picture was a bottom field.
        if (s.idr) {
            prevMsb = prevLsb = 0;
        } else if (p.prevHadMmco5) {
            prevMsb = 0;
            prevLsb = p.prevStructure == H264_PIC_BOTTOM ? 0 : p.prevTopFieldOrderCnt;
        }
        const i64 lsb = s.pic_order_cnt_lsb;
        i64 msb = prevMsb;
        // A jump of half the range or more is read as a wrap: maxLsb 16, prevLsb 14 and lsb 2
        // differ by 12, so msb gains 16 and top is 18.
        if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
            msb = prevMsb + maxLsb;
        else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
            msb = prevMsb - maxLsb;
        top = msb + lsb;
        // A field picture gives both counts the same msb + lsb; only a frame adds
        // delta_pic_order_cnt_bottom.
        bottom = s.structure == H264_PIC_FRAME ? top + s.delta_pic_order_cnt_bottom : msb + lsb;
        // Only reference pictures become the base for the next one.
        if (s.nal_ref_idc) {
            p.prevPicOrderCntMsb = static_cast<i32>(msb);
            p.prevPicOrderCntLsb = static_cast<i32>(lsb);
        }
        break;
    }
    case 1: {
        // This only prints a message; the count is still computed.
        if (s.idr && s.frame_num != 0) std::printf("frame_num not equal to zero in IDR picture\n");
        fno = frameNumOffset();
        const u32 n = sps.num_ref_frames_in_pic_order_cnt_cycle;
        // An empty cycle makes absFrameNum 0, which also keeps the division below from seeing n of
        // 0.
        i64 absFrameNum = n ? fno + s.frame_num : 0;
        if (s.nal_ref_idc == 0 && absFrameNum > 0) --absFrameNum;
        i64 expected = 0;
        if (absFrameNum > 0) {
            i64 delta = 0;
            for (u32 i = 0; i < n; ++i) delta += sps.offset_for_ref_frame[i];
            // Example: offsets {4, 6} and absFrameNum 5 give cycle 2 and inCycle 0, so expected is
            // 2 * 10 + 4 = 24.
            const i64 cycle = (absFrameNum - 1) / n, inCycle = (absFrameNum - 1) % n;
            expected = cycle * delta;
            for (i64 i = 0; i <= inCycle; ++i) expected += sps.offset_for_ref_frame[i];
        }
        if (s.nal_ref_idc == 0) expected += sps.offset_for_non_ref_pic;
        if (s.structure == H264_PIC_FRAME) {
            top = expected + s.delta_pic_order_cnt[0];
            bottom = top + sps.offset_for_top_to_bottom_field + s.delta_pic_order_cnt[1];
        } else if (s.structure == H264_PIC_TOP) {
            top = bottom = expected + s.delta_pic_order_cnt[0];
        } else {
            top = bottom = expected + sps.offset_for_top_to_bottom_field + s.delta_pic_order_cnt[0];
        }
        break;
    }
    default: {
        fno = frameNumOffset();
        // With fno 16 and frame_num 2, a reference picture gets 36 and a non-reference one 35, for
        // both fields.
        const i64 t = s.idr ? 0 : s.nal_ref_idc == 0 ? 2 * (fno + s.frame_num) - 1 : 2 * (fno + s.frame_num);
        top = bottom = t;
        break;
    }
    }
    // FrameNumOffset is kept only by types 1 and 2; type 0 keeps its msb and lsb instead.
    if (sps.pic_order_cnt_type != 0) {
        p.prevFrameNumOffset = static_cast<i32>(fno);
    }
    p.prevFrameNum = s.frame_num;
    p.TopFieldOrderCnt = static_cast<i32>(top);
    p.BottomFieldOrderCnt = static_cast<i32>(bottom);
    // A frame uses the smaller of its two counts, and a field uses its own.
    p.PicOrderCnt = s.structure == H264_PIC_FRAME ? static_cast<i32>(top < bottom ? top : bottom)
                    : s.structure == H264_PIC_TOP ? static_cast<i32>(top)
                                                  : static_cast<i32>(bottom);
    // After a memory_management 5 the picture counts from 0.
    p.prevHadMmco5 = s.has_mmco5;
    // This runs after prevFrameNum is stored, so the reset to 0 wins. The top count is rebased on
    // PicOrderCnt: a frame with top 20 and bottom 22 leaves prevTopFieldOrderCnt at 0.
    if (s.has_mmco5) {
        const i32 tempPoc = p.PicOrderCnt;
        p.prevTopFieldOrderCnt = p.TopFieldOrderCnt - tempPoc;
        p.prevFrameNum = 0;
    } else {
        p.prevTopFieldOrderCnt = p.TopFieldOrderCnt;
    }
    p.prevStructure = s.structure;
    if (c.pPicTrace) {
        c.pPicTrace->OnPicture(TH264PicInfo{s.idr, s.nal_ref_idc, s.structure, s.frame_num, p.TopFieldOrderCnt,
                                            p.BottomFieldOrderCnt, p.PicOrderCnt, c.dwOutWidth, c.dwOutHeight});
    }
}
