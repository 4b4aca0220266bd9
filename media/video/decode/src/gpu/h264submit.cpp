// A picture's compressed buffers for the accelerator: slice control
// entries, picture parameters, inverse quantisation matrix, the bitstream
// buffer, and the submission between begin and end of frame.
#include <chrono>
#include <cstring>
#include <thread>

#include "h264gpuctx.h"
#include "nexort/nexolog.h"
#include "vdlog.h"

namespace {

// Tables 7-3 and 7-4, in zig-zag scan order.
constexpr u8 kDefault4x4[2][16] = {{6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42},
                                   {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34}};
// Like kDefault4x4, row 0 serves intra lists and row 1 inter lists; ResolveLists picks the row by
// i / 3 for the six 4x4 lists and by i for the two 8x8 lists.
constexpr u8 kDefault8x8[2][64] = {
    {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
     25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
     31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42},
    {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
     22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
     27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35}};

// H264SubmitPicture retries BeginFrame while it returns this code; any other nonzero code fails at
// once.
constexpr u32 kEPending = 0x8000000A;

// The lists of one parameter set in zig-zag order, with fall-back rule A
// (sequence: previous list or the default) or B (picture: previous list or
// the sequence's).
void ResolveLists(const u8* present, const u8 (*l4)[16], const u8 (*l8)[64], const u8* def4, const u8* def8,
                  const TVdQmatrixH264* pFallback, TVdQmatrixH264* pOut) {
    // Each 4x4 list becomes one of four things: the default row when present and flagged so, the
    // parsed list reordered, a copy of the list before it (absent lists 1, 2, 4 and 5), or, for
    // absent lists 0 and 3, the fall-back's list or the default.
    for (u32 i = 0; i < 6; ++i) {
        u8* out = pOut->bScalingLists4x4[i];
        if (present[i] && def4[i]) {
            std::memcpy(out, kDefault4x4[i / 3], 16);
        } else if (present[i]) {
            // Output entry k takes element kH264Zigzag4x4[k] of the parsed list.
            for (u32 k = 0; k < 16; ++k) out[k] = l4[i][kH264Zigzag4x4[k]];
        } else if (i % 3) {
            // Earlier lists of pOut are already final here, so copies chain: absent lists 1 and 2
            // both end up equal to list 0, and absent lists 4 and 5 equal to list 3.
            std::memcpy(out, pOut->bScalingLists4x4[i - 1], 16);
        } else {
            std::memcpy(out, pFallback ? pFallback->bScalingLists4x4[i] : kDefault4x4[i / 3], 16);
        }
    }
    // The two 8x8 lists have no neighbour to copy, so an absent one takes the fall-back's list of
    // the same index, or default row i.
    for (u32 i = 0; i < 2; ++i) {
        u8* out = pOut->bScalingLists8x8[i];
        if (present[6 + i] && def8[i]) {
            std::memcpy(out, kDefault8x8[i], 64);
        } else if (present[6 + i]) {
            for (u32 k = 0; k < 64; ++k) out[k] = l8[i][kH264Zigzag8x8[k]];
        } else {
            std::memcpy(out, pFallback ? pFallback->bScalingLists8x8[i] : kDefault8x8[i], 64);
        }
    }
}

// One buffer of the frame: get, check the size, copy, release.
int FillBuffer(CVdAccelDecoder& dec, u32 dwType, const void* pData, u32 dwSize) {
    void* p = nullptr;
    u32 size = 0;
    // A failed GetBuffer returns before ReleaseBuffer, so only a buffer actually obtained is
    // released.
    if (int r = dec.GetBuffer(dwType, &p, &size)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to get a buffer for %u: 0x%lx", dwType,
                     static_cast<unsigned long>(static_cast<u32>(r)));
        return -1;
    }
    int result = 0;
    // A buffer smaller than dwSize is left unwritten but is still released, and the result is -1.
    if (size < dwSize) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Buffer for type %u was too small", dwType);
        result = -1;
    } else {
        std::memcpy(p, pData, dwSize);
    }
    // A release failure turns an otherwise good fill into -1.
    if (int r = dec.ReleaseBuffer(dwType)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to release buffer type %u: 0x%lx", dwType,
                     static_cast<unsigned long>(static_cast<u32>(r)));
        result = -1;
    }
    return result;
}

// Counts the macroblocks of the picture: the frame count, halved for a field picture. For example,
// 1920x1088 gives 120 x 68 = 8160, or 4080 for a field. picParams must already be filled.
u32 PicSizeInMbs(const TH264GPUContext& c) {
    const TVdPicParamsH264& pp = c.picParams;
    const u32 frameMbs = (pp.wFrameWidthInMbsMinus1 + 1u) * (pp.wFrameHeightInMbsMinus1 + 1u);
    return (pp.wBitFields & VDPP_FIELD_PIC) ? frameMbs / 2 : frameMbs;
}

// The bitstream buffer: each slice behind a start code, its entry's location
// and size, the padding to 128 bytes. 0 with the bytes written, or -1.
int BuildBitstream(TH264GPUContext& c, CVdAccelDecoder& dec, u32* pdwWritten) {
    void* p = nullptr;
    u32 size = 0;
    if (int r = dec.GetBuffer(VDACCEL_BUF_BITSTREAM, &p, &size)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to get a buffer for %u: 0x%lx", VDACCEL_BUF_BITSTREAM,
                     static_cast<unsigned long>(static_cast<u32>(r)));
        return -1;
    }
    u8* out = static_cast<u8*>(p);
    // The entry size tells the two formats apart. Both keep the data location and byte count at
    // the short entry's offsets, so the writes below serve either format.
    const bool longFormat = c.dwSliceCtrlEntry == sizeof(TVdSliceLongH264);
    const u32 mbs = PicSizeInMbs(c);
    u32 at = 0, from = 0, done = 0;
    for (u32 i = 0; i < c.dwSliceCount; ++i) {
        // Slices lie back to back in pSliceData in append order, so from advances by each slice's
        // raw length.
        const u32 n = c.adwSliceRaw[i];
        u8* entry = c.pSliceCtrl.get() + static_cast<size_t>(i) * c.dwSliceCtrlEntry;
        // The check is done in 64 bits so that a large n cannot wrap past size. A slice that does
        // not fit ends the loop: later entries stay unplaced and the result becomes -1.
        if (static_cast<u64>(at) + 3 + n > size) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to build bitstream");
            break;
        }
        // The location points at the start code, and the byte count includes its 3 bytes. A
        // 500-byte slice written at offset 0 gets location 0 and 503 bytes, and the next slice
        // starts at 503.
        const u32 loc = at, bytes = n + 3;
        std::memcpy(entry + offsetof(TVdSliceShortH264, BSNALunitDataLocation), &loc, 4);
        std::memcpy(entry + offsetof(TVdSliceShortH264, SliceBytesInBuffer), &bytes, 4);
        out[at++] = 0;
        out[at++] = 0;
        out[at++] = 1;
        std::memcpy(out + at, c.pSliceData.get() + from, n);
        at += n;
        from += n;
        if (longFormat) {
            auto* e = reinterpret_cast<TVdSliceLongH264*>(entry);
            // The macroblock count is the next entry's first_mb_in_slice minus this one's, and the
            // last slice runs to the end of the picture. In an 8160-macroblock frame, slices
            // starting at 0 and 40 get 40 and 8120.
            u16 first = 0, next = static_cast<u16>(mbs);
            std::memcpy(&first, entry + offsetof(TVdSliceLongH264, first_mb_in_slice), 2);
            if (i + 1 < c.dwSliceCount)
                std::memcpy(&next, entry + c.dwSliceCtrlEntry + offsetof(TVdSliceLongH264, first_mb_in_slice), 2);
            e->NumMbsForSlice = static_cast<u16>(next - first);
        }
        ++done;
    }
    // Once at least one slice is placed, zeros pad the data to the next multiple of 128, clamped
    // to the buffer's end. The pad is added to the last placed entry's byte count. For example,
    // 300 bytes written get 84 bytes of padding, making 384.
    if (done) {
        u32 pad = 128 - at % 128;
        if (pad > size - at) pad = size - at;
        std::memset(out + at, 0, pad);
        at += pad;
        u8* last = c.pSliceCtrl.get() + static_cast<size_t>(done - 1) * c.dwSliceCtrlEntry;
        u32 bytes = 0;
        std::memcpy(&bytes, last + offsetof(TVdSliceShortH264, SliceBytesInBuffer), 4);
        bytes += pad;
        std::memcpy(last + offsetof(TVdSliceShortH264, SliceBytesInBuffer), &bytes, 4);
    }
    // Partial placement still releases the buffer and reports the bytes written, but returns -1.
    int result = done == c.dwSliceCount ? 0 : -1;
    if (int r = dec.ReleaseBuffer(VDACCEL_BUF_BITSTREAM)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to release buffer type %u: 0x%lx", VDACCEL_BUF_BITSTREAM,
                     static_cast<unsigned long>(static_cast<u32>(r)));
        result = -1;
    }
    *pdwWritten = at;
    return result;
}

}  // namespace

// Records one slice of the current picture: a slice control entry built from c.slice and the DPB
// lists, its raw length for BuildBitstream, and the running totals. Once kH264SliceEntries entries
// exist it returns H264GPU_TOO_MANY_SLICES and changes nothing.
int H264AppendSliceEntry(TH264GPUContext& c, u32 dwRawLen) {
    if (c.dwSliceCount >= kH264SliceEntries) return static_cast<int>(H264GPU_TOO_MANY_SLICES);
    const TH264Slice& s = c.slice;
    u8* entry = c.pSliceCtrl.get() + static_cast<size_t>(c.dwSliceCount) * c.dwSliceCtrlEntry;
    // The slot is zeroed at its full entry size before either format is copied in.
    std::memset(entry, 0, c.dwSliceCtrlEntry);
    if (c.dwSliceCtrlEntry == sizeof(TVdSliceLongH264)) {
        TVdSliceLongH264 e{};
        e.SliceBytesInBuffer = dwRawLen;
        e.first_mb_in_slice = static_cast<u16>(s.first_mb_in_slice);
        e.BitOffsetToSliceData = static_cast<u16>(s.header_bits - 8);
        e.slice_type = static_cast<u8>(s.slice_type);
        e.luma_log2_weight_denom = static_cast<u8>(s.luma_log2_weight_denom);
        e.chroma_log2_weight_denom = static_cast<u8>(s.chroma_log2_weight_denom);
        e.num_ref_idx_l0_active_minus1 = static_cast<u8>(s.num_ref_idx_active[0] ? s.num_ref_idx_active[0] - 1 : 0);
        e.num_ref_idx_l1_active_minus1 = static_cast<u8>(s.num_ref_idx_active[1] ? s.num_ref_idx_active[1] - 1 : 0);
        // Halving the slice's offsets gives the _div2 fields; for example, -6 becomes -3.
        e.slice_alpha_c0_offset_div2 = static_cast<std::int8_t>(s.slice_alpha_c0_offset / 2);
        e.slice_beta_offset_div2 = static_cast<std::int8_t>(s.slice_beta_offset / 2);
        // Every reference slot starts as kVdPicNone, so positions past nList and entries with no
        // store stay empty.
        std::memset(e.RefPicList, kVdPicNone, sizeof e.RefPicList);
        // Explicit weights are sent for P and SP slices when the PPS sets weighted_pred_flag, and
        // for B slices only when weighted_bipred_idc is 1. In every other case Weights stays zero.
        const bool weighted = (c.pPps[s.pic_parameter_set_id].weighted_pred_flag &&
                               (s.slice_type == H264_SLICE_P || s.slice_type == H264_SLICE_SP)) ||
                              (c.pPps[s.pic_parameter_set_id].weighted_bipred_idc == 1 && s.slice_type == H264_SLICE_B);
        for (u32 l = 0; l < 2; ++l) {
            for (u32 i = 0; i < c.dpb.nList[l] && i < 32; ++i) {
                const TH264RefEntry& r = c.dpb.list[l][i];
                if (r.store == kH264NoStore) continue;
                // The second argument marks entries that refer to a bottom field, short- or
                // long-term.
                e.RefPicList[l][i] = VdPicEntry(r.store, r.kind == H264_REF_ST_BOTTOM || r.kind == H264_REF_LT_BOTTOM);
            }
            if (!weighted) continue;
            // For each reference, index 0 of the third dimension is luma and 1 and 2 are the two
            // chroma components, each stored as a weight, offset pair. At most 32 references per
            // list are written.
            for (u32 i = 0; i < s.num_ref_idx_active[l] && i < 32; ++i) {
                const TH264Weight& w = s.weight[l][i];
                e.Weights[l][i][0][0] = static_cast<std::int16_t>(w.luma_weight);
                e.Weights[l][i][0][1] = static_cast<std::int16_t>(w.luma_offset);
                for (u32 j = 0; j < 2; ++j) {
                    e.Weights[l][i][1 + j][0] = static_cast<std::int16_t>(w.chroma_weight[j]);
                    e.Weights[l][i][1 + j][1] = static_cast<std::int16_t>(w.chroma_offset[j]);
                }
            }
        }
        e.slice_qp_delta = static_cast<std::int8_t>(s.slice_qp_delta);
        e.redundant_pic_cnt = static_cast<u8>(s.redundant_pic_cnt);
        e.direct_spatial_mv_pred_flag = static_cast<u8>(s.direct_spatial_mv_pred_flag);
        e.cabac_init_idc = static_cast<u8>(s.cabac_init_idc);
        e.disable_deblocking_filter_idc = static_cast<u8>(s.disable_deblocking_filter_idc);
        std::memcpy(entry, &e, sizeof e);
    } else {
        // The short format carries only the raw length here; BuildBitstream writes the location
        // later.
        TVdSliceShortH264 e{0, dwRawLen, 0};
        std::memcpy(entry, &e, sizeof e);
    }
    // adwSliceRaw tells BuildBitstream how many bytes of pSliceData belong to this slice.
    c.adwSliceRaw[c.dwSliceCount] = dwRawLen;
    ++c.dwSliceCount;
    c.dwSliceBytes += dwRawLen;
    // Each appended slice overwrites bIntraPic, so it reflects the latest slice when
    // H264FillPicParams reads it.
    c.bIntraPic = s.slice_type == H264_SLICE_I || s.slice_type == H264_SLICE_SI;
    return 0;
}

// Builds picParams for the current picture from the active SPS, the PPS the slice names, the DPB
// and the POC state. The whole structure is zeroed first, so every field not set below is 0.
void H264FillPicParams(TH264GPUContext& c) {
    const TH264Slice& s = c.slice;
    const TH264Pps& pps = c.pPps[s.pic_parameter_set_id];
    const TH264Sps& sps = *c.pActiveSps;
    const TH264Dpb& d = c.dpb;
    TVdPicParamsH264& pp = c.picParams;
    std::memset(&pp, 0, sizeof pp);
    // Sizes are stored in macroblocks minus one, and the height count doubles when
    // frame_mbs_only_flag is 0. A width of 1920 gives 119; a height of 1088 gives 67 with the flag
    // and 135 without.
    pp.wFrameWidthInMbsMinus1 = static_cast<u16>(sps.width / 16 - 1);
    pp.wFrameHeightInMbsMinus1 = static_cast<u16>((sps.height / 16) * (2 - sps.frame_mbs_only_flag) - 1);
    // Without a current store, index 0 is used.
    const u32 cur = c.dpb.cur == kH264NoStore ? 0 : c.dpb.cur;
    pp.CurrPic = VdPicEntry(cur, s.structure == H264_PIC_BOTTOM);
    pp.num_ref_frames = static_cast<u8>(sps.max_num_ref_frames);
    u32 bits = 0;
    bits |= s.field_pic_flag ? VDPP_FIELD_PIC : 0;
    bits |= s.mbaff ? VDPP_MBAFF : 0;
    // The chroma field is always 1, and VDPP_MBS_CONSECUTIVE is always set.
    bits |= 1u << VDPP_CHROMA_SHIFT;
    bits |= s.nal_ref_idc ? VDPP_REF_PIC : 0;
    bits |= pps.constrained_intra_pred_flag ? VDPP_CONSTRAINED_INTRA : 0;
    bits |= pps.weighted_pred_flag ? VDPP_WEIGHTED_PRED : 0;
    bits |= (pps.weighted_bipred_idc & 3) << VDPP_BIPRED_SHIFT;
    bits |= VDPP_MBS_CONSECUTIVE;
    bits |= sps.frame_mbs_only_flag ? VDPP_FRAME_MBS_ONLY : 0;
    bits |= pps.transform_8x8_mode_flag ? VDPP_TRANSFORM_8X8 : 0;
    // VDPP_MIN_BIPRED_8X8 is set for level_idc above 30.
    bits |= sps.level_idc > 30 ? VDPP_MIN_BIPRED_8X8 : 0;
    bits |= c.bIntraPic ? VDPP_INTRA_PIC : 0;
    pp.wBitFields = static_cast<u16>(bits);
    pp.Reserved16Bits = 3;
    // The counter is pre-incremented, so the first picture gets 1 and each later one the next
    // number.
    pp.StatusReportFeedbackNumber = ++c.dwFeedback;
    u32 n = 0;
    // Walks d.order from its last used position back to the first, taking at most 16 stores that
    // carry a short- or long-term mark.
    for (u32 i = d.nUsed; i-- > 0 && n < 16;) {
        const TH264Store& st = d.st[d.order[i]];
        if (!st.ref && !st.lt) continue;
        pp.RefFrameList[n] = VdPicEntry(st.dwIndex, st.lt != 0);
        const u32 marks = st.ref | st.lt;
        const u32 fields = marks ? marks : 3;
        // A field's order count is written only when dwFields bit 0 or bit 1 shows the store holds
        // that field.
        if (st.dwFields & 1) pp.FieldOrderCntList[n][0] = st.poc[0];
        if (st.dwFields & 2) pp.FieldOrderCntList[n][1] = st.poc[1];
        // Bit 0 of the marks sets bit 2n and bit 1 sets bit 2n+1; for example, marks of 2 in slot
        // 3 set bit 7.
        if (fields & 1) pp.UsedForReferenceFlags |= 1u << (2 * n);
        if (fields & 2) pp.UsedForReferenceFlags |= 1u << (2 * n + 1);
        // Long-term entries are given frame number 0.
        pp.FrameNumList[n] = static_cast<u16>(st.lt ? 0 : st.frame_num);
        ++n;
    }
    // Slots left unused are marked empty.
    for (; n < 16; ++n) pp.RefFrameList[n] = kVdPicNone;
    // Only the fields named in the current structure get an order count; a structure with both
    // bits sets both.
    if (s.structure & H264_PIC_TOP) pp.CurrFieldOrderCnt[0] = c.poc.TopFieldOrderCnt + 65536;
    if (s.structure & H264_PIC_BOTTOM) pp.CurrFieldOrderCnt[1] = c.poc.BottomFieldOrderCnt + 65536;
    pp.pic_init_qs_minus26 = static_cast<std::int8_t>(pps.pic_init_qs_minus26);
    pp.chroma_qp_index_offset = static_cast<std::int8_t>(pps.chroma_qp_index_offset);
    pp.second_chroma_qp_index_offset = static_cast<std::int8_t>(pps.second_chroma_qp_index_offset);
    pp.ContinuationFlag = 1;
    // pic_init_qp is stored whole in the PPS, so 26 is subtracted here, while pic_init_qs_minus26
    // is copied as is.
    pp.pic_init_qp_minus26 = static_cast<std::int8_t>(pps.pic_init_qp - 26);
    pp.num_ref_idx_l0_active_minus1 = static_cast<u8>(pps.num_ref_idx_l0_default_active_minus1);
    pp.num_ref_idx_l1_active_minus1 = static_cast<u8>(pps.num_ref_idx_l1_default_active_minus1);
    pp.frame_num = static_cast<u16>(s.frame_num);
    pp.log2_max_frame_num_minus4 = static_cast<u8>(sps.log2_max_frame_num_minus4);
    pp.pic_order_cnt_type = static_cast<u8>(sps.pic_order_cnt_type);
    pp.log2_max_pic_order_cnt_lsb_minus4 = static_cast<u8>(sps.log2_max_pic_order_cnt_lsb_minus4);
    pp.delta_pic_order_always_zero_flag = static_cast<u8>(sps.delta_pic_order_always_zero_flag);
    pp.direct_8x8_inference_flag = static_cast<u8>(sps.direct_8x8_inference_flag);
    pp.entropy_coding_mode_flag = static_cast<u8>(pps.entropy_coding_mode_flag);
    pp.pic_order_present_flag = static_cast<u8>(pps.bottom_field_pic_order_in_frame_present_flag);
    pp.deblocking_filter_control_present_flag = static_cast<u8>(pps.deblocking_filter_control_present_flag);
    pp.redundant_pic_cnt_present_flag = static_cast<u8>(pps.redundant_pic_cnt_present_flag);
}

// Builds the inverse quantisation matrix. The sequence's lists are resolved over a flat base of
// 16; the picture's lists are then resolved with fall-back B onto that result. When the PPS has no
// matrix, the sequence's result is used as is.
void H264FillQmatrix(TH264GPUContext& c) {
    const TH264Pps& pps = c.pPps[c.slice.pic_parameter_set_id];
    const TH264Sps& sps = *c.pActiveSps;
    TVdQmatrixH264& q = c.qmatrix;
    TVdQmatrixH264 seq;
    // Setting every entry to 16 gives the flat matrix used when the SPS sends no lists; q also
    // ends up with it when neither set sends a matrix.
    std::memset(&seq, 16, sizeof seq);
    if (sps.seq_scaling_matrix_present_flag)
        ResolveLists(sps.seq_scaling_list_present_flag, sps.ScalingList4x4, sps.ScalingList8x8, sps.UseDefault4x4,
                     sps.UseDefault8x8, nullptr, &seq);
    if (pps.pic_scaling_matrix_present_flag) {
        u8 present[8];
        std::memcpy(present, pps.pic_scaling_list_present_flag, 8);
        // Without transform_8x8_mode_flag the PPS's 8x8 lists count as absent and fall back.
        if (!pps.transform_8x8_mode_flag) present[6] = present[7] = 0;
        // Rule B (to the sequence's lists) when the sequence has a matrix,
        // else rule A (to the default lists).
        ResolveLists(present, pps.ScalingList4x4, pps.ScalingList8x8, pps.UseDefault4x4, pps.UseDefault8x8,
                     sps.seq_scaling_matrix_present_flag ? &seq : nullptr, &q);
    } else {
        q = seq;
    }
}

// Sends one picture to the accelerator: picture parameters, quantisation matrix, bitstream and
// slice control, all between BeginFrame and EndFrame. H264FillPicParams, H264FillQmatrix and every
// H264AppendSliceEntry call must come first. Returns 0 or -1.
int H264SubmitPicture(TH264GPUContext& c) {
    if (!c.pDecoder) return -1;
    CVdAccelDecoder& dec = *c.pDecoder;
    // 1.
    const u32 surface = VdPicIndex(c.picParams.CurrPic);
    int r = 0;
    // A kEPending answer is retried every 2 ms up to 50 times: 51 calls, about 100 ms. Any other
    // failure, or still pending at the end, returns -1 without calling EndFrame.
    for (u32 tries = 0;; ++tries) {
        r = dec.BeginFrame(surface);
        if (static_cast<u32>(r) != kEPending || tries >= 50) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to begin frame: 0x%lx", static_cast<unsigned long>(static_cast<u32>(r)));
        return -1;
    }
    int result = 0;
    const u32 mbs = PicSizeInMbs(c);
    TVdExecBuffer bufs[4] = {};
    // 2., 3.
    if (FillBuffer(dec, VDACCEL_BUF_PICTURE_PARAMS, &c.picParams, sizeof c.picParams)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to add picture parameter buffer: %x", static_cast<unsigned>(-1));
        result = -1;
    } else if (FillBuffer(dec, VDACCEL_BUF_INVERSE_QUANT, &c.qmatrix, sizeof c.qmatrix)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to add inverse quantization matrix buffer: %x",
                     static_cast<unsigned>(-1));
        result = -1;
    } else {
        // 4.
        u32 written = 0;
        // BuildBitstream must run before the slice control buffer is filled. It writes each
        // entry's location, its padded byte count and its macroblock count, and this copy then
        // carries those values.
        if (BuildBitstream(c, dec, &written) ||
            FillBuffer(dec, VDACCEL_BUF_SLICE_CONTROL, c.pSliceCtrl.get(), c.dwSliceCount * c.dwSliceCtrlEntry)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to add bitstream or slice control buffer: %x",
                         static_cast<unsigned>(-1));
            result = -1;
        } else {
            bufs[0] = {VDACCEL_BUF_PICTURE_PARAMS, static_cast<u32>(sizeof c.picParams), 0};
            bufs[1] = {VDACCEL_BUF_INVERSE_QUANT, static_cast<u32>(sizeof c.qmatrix), 0};
            // The bitstream and slice control descriptions carry the picture's macroblock count,
            // and the bitstream size is the padded length.
            bufs[2] = {VDACCEL_BUF_BITSTREAM, written, mbs};
            bufs[3] = {VDACCEL_BUF_SLICE_CONTROL, c.dwSliceCount * c.dwSliceCtrlEntry, mbs};
            // 6.
            if (int e = dec.Execute(bufs, 4)) {
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to execute: 0x%lx", static_cast<unsigned long>(static_cast<u32>(e)));
                result = -1;
            }
        }
    }
    // 7.
    if (int e = dec.EndFrame()) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to end frame: 0x%lx", static_cast<unsigned long>(static_cast<u32>(e)));
        return -1;
    }
    return result;
}
