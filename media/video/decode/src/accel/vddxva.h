#pragma once
// The H.264 records a frame's compressed buffers carry from the GPU decoder
// to the accelerator: picture parameters, inverse quantisation matrix and the
// short and long slice control entries. Byte-packed, little-endian, in the
// accelerator interface's layout; both sides read and write them field by
// field through these definitions.
#include <cstddef>
#include <cstdint>

#include "zep/zeptypes.h"

#pragma pack(push, 1)

// A picture entry: surface index in the low 7 bits, a flag in the top bit
// (bottom field, or long-term in the frame list). 0xFF: no entry.
constexpr u8 kVdPicNone = 0xFF;
constexpr u8 VdPicEntry(u32 dwIndex, bool bFlag) { return static_cast<u8>((dwIndex & 0x7F) | (bFlag ? 0x80 : 0)); }
constexpr u32 VdPicIndex(u8 e) { return e & 0x7Fu; }
constexpr bool VdPicFlag(u8 e) { return (e & 0x80) != 0; }

// wBitFields, from bit 0.
enum : u16 {
    VDPP_FIELD_PIC = 1u << 0,
    VDPP_MBAFF = 1u << 1,
    VDPP_CHROMA_SHIFT = 4,  // chroma_format_idc, two bits
    VDPP_REF_PIC = 1u << 6,
    VDPP_CONSTRAINED_INTRA = 1u << 7,
    VDPP_WEIGHTED_PRED = 1u << 8,
    VDPP_BIPRED_SHIFT = 9,  // weighted_bipred_idc, two bits
    VDPP_MBS_CONSECUTIVE = 1u << 11,
    VDPP_FRAME_MBS_ONLY = 1u << 12,
    VDPP_TRANSFORM_8X8 = 1u << 13,
    VDPP_MIN_BIPRED_8X8 = 1u << 14,
    VDPP_INTRA_PIC = 1u << 15,
};

struct TVdPicParamsH264 {
    u16 wFrameWidthInMbsMinus1;
    u16 wFrameHeightInMbsMinus1;
    u8 CurrPic;
    u8 num_ref_frames;
    u16 wBitFields;
    u8 bit_depth_luma_minus8;
    u8 bit_depth_chroma_minus8;
    u16 Reserved16Bits;
    u32 StatusReportFeedbackNumber;
    u8 RefFrameList[16];
    i32 CurrFieldOrderCnt[2];
    i32 FieldOrderCntList[16][2];
    std::int8_t pic_init_qs_minus26;
    std::int8_t chroma_qp_index_offset;
    std::int8_t second_chroma_qp_index_offset;
    u8 ContinuationFlag;
    std::int8_t pic_init_qp_minus26;
    u8 num_ref_idx_l0_active_minus1;
    u8 num_ref_idx_l1_active_minus1;
    u8 Reserved8BitsA;
    u16 FrameNumList[16];
    u32 UsedForReferenceFlags;
    u16 NonExistingFrameFlags;
    u16 frame_num;
    u8 log2_max_frame_num_minus4;
    u8 pic_order_cnt_type;
    u8 log2_max_pic_order_cnt_lsb_minus4;
    u8 delta_pic_order_always_zero_flag;
    u8 direct_8x8_inference_flag;
    u8 entropy_coding_mode_flag;
    u8 pic_order_present_flag;
    u8 num_slice_groups_minus1;
    u8 slice_group_map_type;
    u8 deblocking_filter_control_present_flag;
    u8 redundant_pic_cnt_present_flag;
    u8 Reserved8BitsB;
    u16 slice_group_change_rate_minus1;
    u8 SliceGroupMap[810];
};
static_assert(sizeof(TVdPicParamsH264) == 1040);
static_assert(offsetof(TVdPicParamsH264, CurrPic) == 4);
static_assert(offsetof(TVdPicParamsH264, wBitFields) == 6);
static_assert(offsetof(TVdPicParamsH264, StatusReportFeedbackNumber) == 12);
static_assert(offsetof(TVdPicParamsH264, RefFrameList) == 16);
static_assert(offsetof(TVdPicParamsH264, CurrFieldOrderCnt) == 32);
static_assert(offsetof(TVdPicParamsH264, FieldOrderCntList) == 40);
static_assert(offsetof(TVdPicParamsH264, pic_init_qs_minus26) == 168);
static_assert(offsetof(TVdPicParamsH264, FrameNumList) == 176);
static_assert(offsetof(TVdPicParamsH264, UsedForReferenceFlags) == 208);
static_assert(offsetof(TVdPicParamsH264, frame_num) == 214);
static_assert(offsetof(TVdPicParamsH264, log2_max_frame_num_minus4) == 216);
static_assert(offsetof(TVdPicParamsH264, slice_group_change_rate_minus1) == 228);
static_assert(offsetof(TVdPicParamsH264, SliceGroupMap) == 230);

struct TVdQmatrixH264 {
    u8 bScalingLists4x4[6][16];  // 4x4 zig-zag order
    u8 bScalingLists8x8[2][64];  // 8x8 frame zig-zag order
};
static_assert(sizeof(TVdQmatrixH264) == 224);

struct TVdSliceShortH264 {
    u32 BSNALunitDataLocation;
    u32 SliceBytesInBuffer;
    u16 wBadSliceChopping;
};
static_assert(sizeof(TVdSliceShortH264) == 10);

struct TVdSliceLongH264 {
    u32 BSNALunitDataLocation;
    u32 SliceBytesInBuffer;
    u16 wBadSliceChopping;
    u16 first_mb_in_slice;
    u16 NumMbsForSlice;
    u16 BitOffsetToSliceData;
    u8 slice_type;
    u8 luma_log2_weight_denom;
    u8 chroma_log2_weight_denom;
    u8 num_ref_idx_l0_active_minus1;
    u8 num_ref_idx_l1_active_minus1;
    std::int8_t slice_alpha_c0_offset_div2;
    std::int8_t slice_beta_offset_div2;
    u8 Reserved8Bits;
    u8 RefPicList[2][32];
    std::int16_t Weights[2][32][3][2];
    std::int8_t slice_qs_delta;
    std::int8_t slice_qp_delta;
    u8 redundant_pic_cnt;
    u8 direct_spatial_mv_pred_flag;
    u8 cabac_init_idc;
    u8 disable_deblocking_filter_idc;
    u16 slice_id;
};
static_assert(sizeof(TVdSliceLongH264) == 864);
static_assert(offsetof(TVdSliceLongH264, first_mb_in_slice) == 10);
static_assert(offsetof(TVdSliceLongH264, slice_type) == 16);
static_assert(offsetof(TVdSliceLongH264, RefPicList) == 24);
static_assert(offsetof(TVdSliceLongH264, Weights) == 88);
static_assert(offsetof(TVdSliceLongH264, slice_qs_delta) == 856);
static_assert(offsetof(TVdSliceLongH264, slice_id) == 862);

#pragma pack(pop)
