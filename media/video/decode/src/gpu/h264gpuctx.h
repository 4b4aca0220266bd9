#pragma once
// The GPU decoder's context: buffers, parameter-set tables, the state of the
// current picture, and the accelerator it decodes with. Private to the
// decoder's sources (and their tests).
#include <memory>
#include <vector>

#include "accel/vdaccel.h"
#include "accel/vddxva.h"
#include "h264dpb.h"
#include "h264bits.h"
#include "h264gpu.h"

// Parser codes.
enum : u32 {
    H264P_WORK_FIRST = 0xA4000021,   // first table entry does not fit
    H264P_TABLE_NEG = 0xA4000022,    // first table entry negative
    H264P_NAL_TYPE = 0xA4000023,
    H264P_NO_START = 0xA4000024,
    H264P_SLICE_TYPE = 0xA4000025,
    H264P_SPS_ID = 0xA4000026,
    H264P_CHROMA = 0xA4000027,
    H264P_DEPTH_LUMA = 0xA4000028,
    H264P_DEPTH_CHROMA = 0xA4000029,
    H264P_FRAME_NUM = 0xA400002A,
    H264P_POC_TYPE = 0xA400002B,
    H264P_POC_LSB = 0xA400002C,
    H264P_POC_CYCLE = 0xA400002D,
    H264P_REF_FRAMES = 0xA400002E,
    H264P_TOO_BIG = 0xA400002F,
    H264P_PPS_SPS_ID = 0xA4000030,
    H264P_PPS_ID = 0xA4000031,
    H264P_SLICE_GROUPS = 0xA4000032,
    H264P_REF_L0_DEF = 0xA4000033,
    H264P_REF_L1_DEF = 0xA4000034,
    H264P_WEIGHTED = 0xA4000035,
    H264P_BIPRED = 0xA4000036,
    H264P_INIT_QP = 0xA4000037,
    H264P_CHROMA_QP = 0xA4000038,
    H264P_CHROMA_QP2 = 0xA4000039,
    H264P_SLICE_PPS_ID = 0xA400003A,
    H264P_PPS_INVALID = 0xA400003B,
    H264P_SPS_INVALID = 0xA400003C,
    H264P_REF_L0 = 0xA400003D,
    H264P_REF_L1 = 0xA400003E,
    H264P_MOD_L0 = 0xA4000040,
    H264P_MOD_L1 = 0xA4000041,
    H264P_LONG_TERM = 0xA4000042,
    H264P_DEBLOCK_OFS = 0xA4000044,
    H264P_PROFILE = 0xA4000047,
    H264P_SLICE_QP = 0xA400004A,
    H264P_DEBLOCK_IDC = 0xA400004B,
    H264P_CROP_W = 0xA400005A,
    H264P_CROP_H = 0xA400005B,
    H264P_HEADER = 0xA4000071,
};
// A read beyond the data, or a frame/field combination not decodable.
constexpr int kH264BadData = -2;

// Reads of a syntax element from the bit reader b into dst; a failed read
// returns kH264BadData from the function.
#define H264_U(n, dst, name)                                  \
    do {                                                      \
        u32 v_ = 0;                                           \
        if (!b.U(n, &v_, name)) return kH264BadData;          \
        dst = v_;                                             \
    } while (0)
#define H264_UE(dst, name)                                    \
    do {                                                      \
        u32 v_ = 0;                                           \
        if (!b.Ue(&v_, name)) return kH264BadData;            \
        dst = v_;                                             \
    } while (0)
#define H264_SE(dst, name)                                    \
    do {                                                      \
        i32 v_ = 0;                                           \
        if (!b.Se(&v_, name)) return kH264BadData;            \
        dst = v_;                                             \
    } while (0)

struct TH264Sps {
    u32 profile_idc, level_idc;
    u32 seq_scaling_matrix_present_flag;
    u8 seq_scaling_list_present_flag[8];
    u8 ScalingList4x4[6][16];  // raster order
    u8 ScalingList8x8[2][64];
    u8 UseDefault4x4[6], UseDefault8x8[2];
    u32 log2_max_frame_num_minus4;
    u32 pic_order_cnt_type;
    u32 log2_max_pic_order_cnt_lsb_minus4;
    u32 delta_pic_order_always_zero_flag;
    i32 offset_for_non_ref_pic;
    i32 offset_for_top_to_bottom_field;
    u32 num_ref_frames_in_pic_order_cnt_cycle;
    i32 offset_for_ref_frame[256];
    u32 max_num_ref_frames;
    u32 width, height;  // pixels; height of the map-unit rows
    u32 frame_mbs_only_flag, mb_adaptive_frame_field_flag, direct_8x8_inference_flag;
    u32 frame_cropping_flag;
    u32 crop_left, crop_right, crop_top, crop_bottom;  // doubled
    u32 out_width, out_height;                          // cropped
    u32 valid;
};

struct TH264Pps {
    TH264Sps* sps;  // the entry of its id: a later SPS of that id changes it
    u32 seq_parameter_set_id;
    u32 entropy_coding_mode_flag;
    u32 bottom_field_pic_order_in_frame_present_flag;
    u32 num_ref_idx_l0_default_active_minus1, num_ref_idx_l1_default_active_minus1;
    u32 weighted_pred_flag, weighted_bipred_idc;
    i32 pic_init_qp, pic_init_qs_minus26;
    i32 chroma_qp_index_offset;
    u32 deblocking_filter_control_present_flag, constrained_intra_pred_flag, redundant_pic_cnt_present_flag;
    u32 transform_8x8_mode_flag, pic_scaling_matrix_present_flag;
    u8 pic_scaling_list_present_flag[8];
    u8 ScalingList4x4[6][16];
    u8 ScalingList8x8[2][64];
    u8 UseDefault4x4[6], UseDefault8x8[2];
    i32 second_chroma_qp_index_offset;
    u32 valid;
};

enum : u32 { H264_SLICE_P = 0, H264_SLICE_B = 1, H264_SLICE_I = 2, H264_SLICE_SP = 3, H264_SLICE_SI = 4 };
enum : u32 { H264_PIC_TOP = 1, H264_PIC_BOTTOM = 2, H264_PIC_FRAME = 3 };

struct TH264Mod {
    u32 idc;
    u32 value;  // abs_diff_pic_num_minus1 or long_term_pic_num
};
struct TH264Mmco {
    u32 op;
    u32 difference_of_pic_nums_minus1, long_term_pic_num, long_term_frame_idx, max_long_term_frame_idx_plus1;
};
struct TH264Weight {
    i32 luma_weight, luma_offset;
    i32 chroma_weight[2], chroma_offset[2];
};

struct TH264Slice {
    u32 nal_ref_idc, nal_unit_type, idr;
    u32 first_mb_in_slice, slice_type, pic_parameter_set_id;
    u32 frame_num, field_pic_flag, bottom_field_flag, structure, mbaff;
    u32 pic_order_cnt_lsb;
    i32 delta_pic_order_cnt_bottom, delta_pic_order_cnt[2];
    u32 redundant_pic_cnt, direct_spatial_mv_pred_flag;
    u32 num_ref_idx_active[2];  // minus1 + 1
    u32 num_mod[2];
    TH264Mod mod[2][48];
    u32 luma_log2_weight_denom, chroma_log2_weight_denom;
    TH264Weight weight[2][32];
    u32 no_output_of_prior_pics_flag, long_term_reference_flag, adaptive_ref_pic_marking_mode_flag;
    u32 num_mmco;
    TH264Mmco mmco[16];
    u32 has_mmco5;
    u32 cabac_init_idc;
    i32 slice_qp_delta;
    u32 disable_deblocking_filter_idc;
    i32 slice_alpha_c0_offset, slice_beta_offset;  // doubled
    u32 header_bits;  // bits of the header, from the NAL unit's start
};

// Picture order count state (clause 8.2.1).
struct TH264PocState {
    i32 prevPicOrderCntMsb, prevPicOrderCntLsb;
    i32 prevFrameNumOffset;
    u32 prevFrameNum;
    u32 prevHadMmco5;
    i32 prevTopFieldOrderCnt;
    u32 prevStructure;
    i32 TopFieldOrderCnt, BottomFieldOrderCnt, PicOrderCnt;
};

// What a picture tells whoever watches: its counts and kind.
struct TH264PicInfo {
    u32 idr, nal_ref_idc, structure, frame_num;
    i32 TopFieldOrderCnt, BottomFieldOrderCnt, PicOrderCnt;
    u32 out_width, out_height;
};
class IH264PicTrace {
public:
    virtual void OnPicture(const TH264PicInfo& pic) = 0;

protected:
    ~IH264PicTrace() = default;
};

struct TH264GPUContext {
    u32 dwDecType = 0;
    i32 nPacketMode = 0;
    u32 dwWidth = 0, dwHeight = 0;          // as passed
    u32 dwAlignWidth = 0, dwAlignHeight = 0;  // surface size
    std::unique_ptr<u8[]> pScratch;          // 4096 bytes
    std::unique_ptr<u8[]> pBitstream;        // dwBitstreamSize + 3
    u32 dwBitstreamSize = 0;
    std::unique_ptr<u8[]> pWork;             // 131072 bytes
    std::unique_ptr<TH264Sps[]> pSps;        // 32
    std::unique_ptr<TH264Pps[]> pPps;        // 256
    TH264Slice slice{};
    TH264PocState poc{};
    TH264Sps* pActiveSps = nullptr;
    u32 dwOutWidth = 0, dwOutHeight = 0;
    u32 dwOutCropX = 0, dwOutCropY = 0;
    u32 dwOutStore = kH264NoStore;           // the store output by the last call, or none
    u32 dwConsumed = 0;
    u32 dwPicCount = 0;
    u32 bReadBack = 1, bReportIndex = 0;
    void* hWnd = nullptr;

    // The accelerator.
    std::unique_ptr<CVdAccelDevice> pDevice;
    TVdGuid guid{};
    TVdDecoderConfig config{};
    std::vector<std::unique_ptr<CVdAccelSurface>> surfaces;
    std::unique_ptr<CVdAccelDecoder> pDecoder;
    TDecPictureDesc desc{};
    std::unique_ptr<u8[]> pSliceCtrl;        // 300 entries
    u32 dwSliceCtrlEntry = 0;                // 10 (short) or 864 (long) bytes
    std::unique_ptr<u8[]> pSliceData;        // raw slice NAL units of the picture
    u32 dwSliceCount = 0, dwSliceBytes = 0;
    u32 adwSliceRaw[300] = {};               // each slice's NAL unit bytes in pSliceData
    u32 dwFeedback = 0;
    TVdPicParamsH264 picParams{};
    TVdQmatrixH264 qmatrix{};
    u32 bIntraPic = 0;                       // the picture's last slice is I or SI

    // The picture buffer.
    TH264Dpb dpb{};

    // Watchers (tests): null in use.
    IH264SyntaxTrace* pSyntaxTrace = nullptr;
    IH264PicTrace* pPicTrace = nullptr;
};

// The 4x4 and 8x8 frame zig-zag scans: position in the scan -> raster index.
inline constexpr u8 kH264Zigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
inline constexpr u8 kH264Zigzag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                               12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                               35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                               58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr u32 kH264Surfaces = 25;
constexpr u32 kH264SliceEntries = 300;
constexpr u32 kH264WorkSize = 0x20000;
// A picture of more slices than the slice control array holds.
constexpr u32 H264GPU_TOO_MANY_SLICES = 0xA4000046;

// A context with its buffers and tables but no accelerator: what the
// decoder opens before the device, and all the parser needs. 0 or a code.
int H264GPUNewContext(const TH264GPUDecParam& p, std::unique_ptr<TH264GPUContext>* ppCtx);

// A context made by H264GPUNewContext gets the memory-backed accelerator's
// 25 surfaces and an H.264 decoder over them without a device (no window):
// for the tests, the fuzz target and the benchmark. The slice entries follow
// ConfigBitstreamRaw (2: short). 0 or -1.
int H264GPUUseMemoryAccel(TH264GPUContext& c, u32 dwBitstreamRaw, bool bCheckOnly);

// The parser. One access unit at pBuf[0, dwLen) with three writable bytes
// after it: 0 or a code. Parses one picture and the NAL units before it,
// from *pdwPos, and moves *pdwPos to the next picture's start; *pbPicture
// tells whether a picture was found.
int H264ParsePicture(TH264GPUContext& c, u8* pBuf, u32 dwLen, u32* pdwPos, bool* pbPicture);
// Sequence and picture parameter sets, SEI and slice header from the
// unescaped RBSP of one NAL unit (after its header byte).
int H264ParseSps(TH264GPUContext& c, CH264Bits& b);
int H264ParsePps(TH264GPUContext& c, CH264Bits& b);
int H264ParseSei(TH264GPUContext& c, CH264Bits& b);
int H264ParseSliceHeader(TH264GPUContext& c, CH264Bits& b, u32 dwNalRefIdc, u32 dwNalType);
// Picture order count of the current slice's picture (first slice).
void H264ComputePoc(TH264GPUContext& c);
// The configuration of the highest score (ConfigBitstreamRaw 1 or 2, plus 16
// without bitstream encryption), the first of equals: its index, or -1.
int H264GPUChooseConfig(const std::vector<TVdDecoderConfig>& configs, TVdDecoderConfig* pChosen);
// The slice control entry of the slice just parsed (after its reference
// lists), of dwRawLen NAL unit bytes: 0 or H264GPU_TOO_MANY_SLICES.
int H264AppendSliceEntry(TH264GPUContext& c, u32 dwRawLen);
// Picture parameters and inverse quantisation matrix of the current picture.
void H264FillPicParams(TH264GPUContext& c);
void H264FillQmatrix(TH264GPUContext& c);
// The picture to the accelerator: begin, four buffers, execute, end. 0 or -1.
int H264SubmitPicture(TH264GPUContext& c);
// Copies a surface into pDst as packed NV12 of the output size: 0 or -1.
int H264GetImage(TH264GPUContext& c, u32 dwIndex, u8* pDst);
