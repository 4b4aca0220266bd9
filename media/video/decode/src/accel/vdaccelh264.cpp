// The accelerator's H.264 checks, stream re-forming and decoding.
#include "vdaccelh264.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>

#include "accel/vdaccel.h"
#include "accel/vdbitwriter.h"
#include "accel/vddxva.h"
#include "nexort/nexolog.h"
#include "vdlog.h"

namespace {

// Deleters that let unique_ptr hold the libav objects; each libav free function takes the address
// of the pointer and clears it, so the local copy is passed.
struct TAvCtxFree {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct TAvFrameFree {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct TAvPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The first three Exp-Golomb codes of a slice header (after its NAL header
// byte, emulation prevention removed): the picture parameter set's id is the
// third. -1 when they do not fit.
int SlicePpsId(const u8* p, u32 n) {
    u8 rbsp[32];
    u32 len = 0, zeros = 0;
    // Index 0 is the NAL header byte and is skipped; at most 32 RBSP bytes are kept, which is
    // enough for three short codes.
    for (u32 i = 1; i < n && len < sizeof rbsp; ++i) {
        // A 3 after two zero bytes is an emulation prevention byte: it is dropped and the zero run
        // starts again.
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        rbsp[len++] = p[i];
        zeros = p[i] == 0 ? zeros + 1 : 0;
    }
    u32 pos = 0;
    auto bit = [&]() -> int {
        if (pos >= len * 8) return -1;
        const int b = (rbsp[pos / 8] >> (7 - pos % 8)) & 1;
        ++pos;
        return b;
    };
    u32 v = 0;
    for (int k = 0; k < 3; ++k) {
        u32 lz = 0;
        // Counts the leading zeros of one Exp-Golomb code; more than 31 cannot fit a u32 value.
        for (int b; (b = bit()) == 0;) {
            if (++lz > 31) return -1;
        }
        if (pos > len * 8) return -1;
        v = 0;
        for (u32 i = 0; i < lz; ++i) {
            const int b = bit();
            if (b < 0) return -1;
            v = (v << 1) | static_cast<u32>(b);
        }
        // codeNum is 2^lz - 1 plus the suffix. Example: RBSP byte 0xB8 (1 011 1...) gives 0, then
        // lz 1 with suffix 1 (value 2), then 0, so the PPS id is 0.
        v += (1u << lz) - 1;
    }
    // The three codes read are first_mb_in_slice, slice_type and pic_parameter_set_id; only the
    // last survives the loop.
    return v <= 255 ? static_cast<int>(v) : -1;
}

// Writes delta_scale values wrapped into -128..127, which the decoder undoes modulo 256. Example:
// last 8, entry 200 gives 192, written as -64; (8 - 64 + 256) % 256 is 200.
void WriteScalingList(CVdBitWriter& w, const u8* list, u32 n) {
    i32 last = 8;
    for (u32 i = 0; i < n; ++i) {
        i32 d = static_cast<i32>(list[i]) - last;
        if (d > 127) d -= 256;
        if (d < -128) d += 256;
        w.Se(d);
        last = list[i];
    }
}

// The sequence parameter set the picture parameters describe: High profile
// (every tool the parameters can name), 4:2:0, 8 bits, no cropping.
void WriteSps(const TVdPicParamsH264& pp, u32 bMbaff, std::vector<u8>* pOut) {
    CVdBitWriter w;
    const u32 frameMbsOnly = (pp.wBitFields & VDPP_FRAME_MBS_ONLY) ? 1 : 0;
    // profile_idc 100, then constraint flags and reserved bits all zero.
    w.U(8, 100);
    w.U(8, 0);
    // level_idc 40 when the minimum bi-prediction block is 8x8, else 30.
    w.U(8, (pp.wBitFields & VDPP_MIN_BIPRED_8X8) ? 40 : 30);
    w.Ue(0);  // seq_parameter_set_id
    w.Ue(1);  // chroma_format_idc
    // bit_depth_luma_minus8 and bit_depth_chroma_minus8, both 0 for 8 bits.
    w.Ue(0);
    w.Ue(0);
    w.U(1, 0);  // qpprime_y_zero_transform_bypass_flag
    w.U(1, 0);  // the matrix goes in the picture parameter set
    w.Ue(pp.log2_max_frame_num_minus4);
    w.Ue(pp.pic_order_cnt_type);
    if (pp.pic_order_cnt_type == 0) {
        w.Ue(pp.log2_max_pic_order_cnt_lsb_minus4);
    } else if (pp.pic_order_cnt_type == 1) {
        // The cycle of offsets is not among the parameters.
        w.U(1, pp.delta_pic_order_always_zero_flag);
        // offset_for_non_ref_pic and offset_for_top_to_bottom_field 0, and an empty offset cycle.
        w.Se(0);
        w.Se(0);
        w.Ue(0);
    }
    w.Ue(pp.num_ref_frames);
    w.U(1, 0);  // gaps_in_frame_num_value_allowed_flag
    w.Ue(pp.wFrameWidthInMbsMinus1);
    // The parameters give the height in frame macroblocks, while the SPS wants map units, which
    // are macroblock pairs without frame_mbs_only. Example: wFrameHeightInMbsMinus1 67 gives 68 /
    // 2 - 1 = 33, or 67 when frame_mbs_only is set.
    w.Ue((pp.wFrameHeightInMbsMinus1 + 1u) / (2 - frameMbsOnly) - 1);
    w.U(1, frameMbsOnly);
    // mb_adaptive_frame_field_flag exists only when field macroblocks are allowed.
    if (!frameMbsOnly) w.U(1, bMbaff);
    w.U(1, pp.direct_8x8_inference_flag);
    w.U(1, 0);  // frame_cropping_flag
    w.U(1, 0);  // vui_parameters_present_flag
    // nal_ref_idc 3, NAL type 7 (sequence parameter set).
    VdAppendNal(3, 7, w.Rbsp(), pOut);
}

void WritePps(const TVdPicParamsH264& pp, const TVdQmatrixH264& q, u32 dwPpsId, std::vector<u8>* pOut) {
    CVdBitWriter w;
    // The id read from the first slice, so the slices find this PPS.
    w.Ue(dwPpsId);
    // seq_parameter_set_id 0, the id WriteSps gives.
    w.Ue(0);
    w.U(1, pp.entropy_coding_mode_flag);
    w.U(1, pp.pic_order_present_flag);
    w.Ue(0);  // num_slice_groups_minus1
    w.Ue(pp.num_ref_idx_l0_active_minus1);
    w.Ue(pp.num_ref_idx_l1_active_minus1);
    w.U(1, (pp.wBitFields & VDPP_WEIGHTED_PRED) ? 1 : 0);
    w.U(2, (pp.wBitFields >> VDPP_BIPRED_SHIFT) & 3);
    w.Se(pp.pic_init_qp_minus26);
    w.Se(pp.pic_init_qs_minus26);
    w.Se(pp.chroma_qp_index_offset);
    w.U(1, pp.deblocking_filter_control_present_flag);
    w.U(1, (pp.wBitFields & VDPP_CONSTRAINED_INTRA) ? 1 : 0);
    w.U(1, pp.redundant_pic_cnt_present_flag);
    const u32 t8x8 = (pp.wBitFields & VDPP_TRANSFORM_8X8) ? 1 : 0;
    w.U(1, t8x8);
    // A matrix of all 16s is the flat default, so no matrix is sent; otherwise every list is sent
    // explicitly.
    bool flat = true;
    for (u32 i = 0; i < sizeof q && flat; ++i) flat = reinterpret_cast<const u8*>(&q)[i] == 16;
    w.U(1, flat ? 0 : 1);
    if (!flat) {
        // Six 4x4 lists, plus the two 8x8 lists only when the 8x8 transform is on.
        for (u32 i = 0; i < 6 + 2 * t8x8; ++i) {
            w.U(1, 1);
            if (i < 6)
                WriteScalingList(w, q.bScalingLists4x4[i], 16);
            else
                WriteScalingList(w, q.bScalingLists8x8[i - 6], 64);
        }
    }
    // The extension fields after transform_8x8_mode_flag are always written, so the PPS ends with
    // second_chroma_qp_index_offset.
    w.Se(pp.second_chroma_qp_index_offset);
    VdAppendNal(3, 8, w.Rbsp(), pOut);
}

// Declared here but defined after TCodec, whose members it reaches through the context's opaque
// pointer.
int GetBuffer(AVCodecContext* ctx, AVFrame* frame, int flags);

}  // namespace

// The libavcodec context, one packet and two frames, kept for the decoder's life so references
// between pictures persist.
struct CVdAccelH264::TCodec {
    std::unique_ptr<AVCodecContext, TAvCtxFree> ctx;
    std::unique_ptr<AVPacket, TAvPacketFree> pkt;
    std::unique_ptr<AVFrame, TAvFrameFree> out;
    // The picture buffer the decoder took last: the current picture's (the
    // first field's for a second field). Holds a reference of its own.
    std::unique_ptr<AVFrame, TAvFrameFree> last;
    // Decode compares this before and after a send to learn whether the packet started a new
    // picture.
    u64 qwBuffers = 0;  // buffers taken so far
};

namespace {

int GetBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
    const int r = avcodec_default_get_buffer2(ctx, frame, flags);
    if (r < 0) return r;
    auto* codec = static_cast<CVdAccelH264::TCodec*>(ctx->opaque);
    ++codec->qwBuffers;
    // The previous reference is dropped first; if the new one cannot be taken, last stays empty
    // and Decode refuses the picture.
    av_frame_unref(codec->last.get());
    if (av_frame_ref(codec->last.get(), frame) < 0) av_frame_unref(codec->last.get());
    return r;
}

}  // namespace

// One state per surface, all starting undecoded.
CVdAccelH264::CVdAccelH264(std::vector<CVdAccelSurface*> surfaces, u32 dwSliceEntry, bool bCheckOnly)
    : m_surfaces(std::move(surfaces)), m_state(m_surfaces.size()), m_dwSliceEntry(dwSliceEntry), m_bCheckOnly(bCheckOnly) {}

CVdAccelH264::~CVdAccelH264() = default;

// Only string literals are passed, so the stored pointer stays valid for LastFailure.
int CVdAccelH264::Fail(const char* szWhat) {
    m_szFailure = szWhat;
    NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "accelerator: submission refused: %s", szWhat);
    return -1;
}

int CVdAccelH264::Execute(const TVdExecBuffer* pBuffers, u32 dwCount, const std::vector<u8>* pTypeBytes) {
    m_szFailure = "";
    const TVdExecBuffer* by[VDACCEL_BUF_TYPES] = {};
    // Buffers are indexed by type; a later buffer of a type replaces an earlier one.
    for (u32 i = 0; i < dwCount; ++i) by[pBuffers[i].dwType] = &pBuffers[i];
    const TVdExecBuffer* ppB = by[VDACCEL_BUF_PICTURE_PARAMS];
    const TVdExecBuffer* qmB = by[VDACCEL_BUF_INVERSE_QUANT];
    const TVdExecBuffer* bsB = by[VDACCEL_BUF_BITSTREAM];
    const TVdExecBuffer* scB = by[VDACCEL_BUF_SLICE_CONTROL];
    if (!ppB || !qmB || !bsB || !scB) return Fail("a buffer is missing");
    // The sizes must match exactly because the records are copied out whole.
    if (ppB->dwDataSize != sizeof(TVdPicParamsH264) || qmB->dwDataSize != sizeof(TVdQmatrixH264))
        return Fail("picture parameters or matrix of the wrong size");
    TVdPicParamsH264 pp;
    TVdQmatrixH264 q;
    std::memcpy(&pp, pTypeBytes[VDACCEL_BUF_PICTURE_PARAMS].data(), sizeof pp);
    std::memcpy(&q, pTypeBytes[VDACCEL_BUF_INVERSE_QUANT].data(), sizeof q);
    const u8* bs = pTypeBytes[VDACCEL_BUF_BITSTREAM].data();
    const u8* sc = pTypeBytes[VDACCEL_BUF_SLICE_CONTROL].data();
    const u32 cur = VdPicIndex(pp.CurrPic);
    if (cur >= m_surfaces.size()) return Fail("CurrPic names no surface");

    // The frame list: decoded pictures with that frame_num and those counts.
    bool inFrameList[128] = {};
    // Every used frame-list entry must name a surface this object decoded.
    for (u32 i = 0; i < 16; ++i) {
        const u8 e = pp.RefFrameList[i];
        if (e == kVdPicNone) continue;
        const u32 s = VdPicIndex(e);
        if (s >= m_surfaces.size() || !m_state[s].bDecoded)
            return Fail("a reference frame names a surface without a decoded picture");
        const TSurfaceState& st = m_state[s];
        // A clear flag marks a short-term entry, whose frame_num must match; long-term entries
        // skip this test.
        if (!VdPicFlag(e) && pp.FrameNumList[i] != st.dwFrameNum)
            return Fail("a reference frame's frame_num differs from its surface's picture");
        for (u32 f = 0; f < 2; ++f) {
            // Bit 2i marks the entry's top field as used for reference, bit 2i+1 its bottom field;
            // only fields the surface holds are compared.
            if (!(pp.UsedForReferenceFlags & (1u << (2 * i + f)))) continue;
            if ((st.dwFields & (1u << f)) && pp.FieldOrderCntList[i][f] != st.poc[f])
                return Fail("a reference frame's field order count differs from its surface's picture");
        }
        inFrameList[s] = true;
    }
    // The slices: inside the bitstream, one after another, and the data
    // ends on a multiple of 128 bytes.
    if (!m_dwSliceEntry || scB->dwDataSize == 0 || scB->dwDataSize % m_dwSliceEntry)
        return Fail("slice control of a size no whole number of entries makes");
    const u32 slices = scB->dwDataSize / m_dwSliceEntry;
    // Any other entry size is read as the short format.
    const bool longFormat = m_dwSliceEntry == sizeof(TVdSliceLongH264);
    u32 end = 0;
    for (u32 i = 0; i < slices; ++i) {
        const u8* e = sc + static_cast<size_t>(i) * m_dwSliceEntry;
        TVdSliceShortH264 s;
        // The long entry starts with the short entry's three fields, so this read serves both
        // formats.
        std::memcpy(&s, e, sizeof s);
        // The first slice must start at 0 and each next one where the previous ended; at least 4
        // bytes keep the start-code test below inside the buffer.
        if (s.BSNALunitDataLocation != end || s.SliceBytesInBuffer < 4 ||
            static_cast<u64>(s.BSNALunitDataLocation) + s.SliceBytesInBuffer > bsB->dwDataSize)
            return Fail("a slice does not follow the one before it inside the bitstream");
        if (bs[end] != 0 || bs[end + 1] != 0 || bs[end + 2] != 1) return Fail("a slice without its start code");
        end += s.SliceBytesInBuffer;
        if (longFormat) {
            TVdSliceLongH264 l;
            std::memcpy(&l, e, sizeof l);
            // Every reference list entry must be a surface the frame list above named.
            for (u32 k = 0; k < 2; ++k)
                for (u32 j = 0; j < 32; ++j)
                    if (l.RefPicList[k][j] != kVdPicNone && !inFrameList[VdPicIndex(l.RefPicList[k][j])])
                        return Fail("a reference list entry names a surface outside the frame list");
        }
    }
    // Example: slices of 100 and 156 bytes end at 256, which passes; 250 bytes would not.
    if (end != bsB->dwDataSize || end % 128) return Fail("the bitstream does not end on a multiple of 128 bytes");

    // The picture now in the surface.
    TSurfaceState& st = m_state[cur];
    const bool field = (pp.wBitFields & VDPP_FIELD_PIC) != 0;
    // Frame 3 (both fields), top field 1, bottom field 2, the entry flag choosing bottom.
    const u32 fields = field ? (VdPicFlag(pp.CurrPic) ? 2u : 1u) : 3u;
    // A second field lands on a surface holding exactly the other field with the same frame_num.
    // Example: dwFields 1, now a bottom field (2): 3 ^ 2 is 1, so the state is kept and becomes 3.
    const bool second = field && st.bDecoded && st.dwFields == (3u ^ fields) && st.dwFrameNum == pp.frame_num;
    if (!second) st = TSurfaceState{};
    st.dwFrameNum = pp.frame_num;
    st.dwFields |= fields;
    if (fields & 1) st.poc[0] = pp.CurrFieldOrderCnt[0] - 65536;
    if (fields & 2) st.poc[1] = pp.CurrFieldOrderCnt[1] - 65536;
    st.bDecoded = true;
    // Field pictures leave the MBAFF flag as the last frame picture set it; it persists into every
    // later SPS.
    if (!field && (pp.wBitFields & VDPP_FRAME_MBS_ONLY) == 0) m_bMbaff = (pp.wBitFields & VDPP_MBAFF) ? 1 : 0;
    // In check-only mode the surface state is still updated so later references check against it.
    if (m_bCheckOnly) return 0;

    // The stream: parameter sets, then the slices at their entries.
    const int ppsId = SlicePpsId(bs + 3, std::min<u32>(end, 64) - 3);
    if (ppsId < 0) return Fail("the first slice's header cannot be read");
    std::vector<u8> stream;
    stream.reserve(end + 256);
    // Both parameter sets are written ahead of every picture, then the slices follow unchanged
    // with their start codes.
    WriteSps(pp, m_bMbaff, &stream);
    WritePps(pp, q, static_cast<u32>(ppsId), &stream);
    stream.insert(stream.end(), bs, bs + end);
    return Decode(stream, cur, second);
}

int CVdAccelH264::Decode(const std::vector<u8>& stream, u32 dwSurface, bool bSecondField) {
    // Made on the first picture; on failure m_pCodec stays empty and the next picture tries again.
    if (!m_pCodec) {
        auto c = std::make_unique<TCodec>();
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        c->ctx.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
        c->pkt.reset(av_packet_alloc());
        c->out.reset(av_frame_alloc());
        c->last.reset(av_frame_alloc());
        if (!c->ctx || !c->pkt || !c->out || !c->last) return Fail("no memory for the decoder");
        // Decoding on the calling thread, with low delay, lets the picture's buffer be taken
        // within this send.
        c->ctx->thread_count = 1;
        c->ctx->thread_type = 0;
        c->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        c->ctx->opaque = c.get();
        // GetBuffer counts buffers and keeps the latest through opaque.
        c->ctx->get_buffer2 = GetBuffer;
        if (avcodec_open2(c->ctx.get(), codec, nullptr) < 0) return Fail("the decoder does not open");
        m_pCodec = std::move(c);
    }
    TCodec& c = *m_pCodec;
    const u64 before = c.qwBuffers;
    // The packet borrows the stream's bytes and is cleared right after the send so it never points
    // at them afterwards.
    c.pkt->data = const_cast<u8*>(stream.data());
    c.pkt->size = static_cast<int>(stream.size());
    const int sent = avcodec_send_packet(c.ctx.get(), c.pkt.get());
    c.pkt->data = nullptr;
    c.pkt->size = 0;
    // Pictures come out in the decoder's own order: only its buffers count.
    while (avcodec_receive_frame(c.ctx.get(), c.out.get()) == 0) av_frame_unref(c.out.get());
    const AVFrame* f = c.last.get();
    // A frame or first field takes a buffer of its own; a second field
    // completes its first field's.
    if (!f->data[0] || f->format != AV_PIX_FMT_YUV420P || (!bSecondField && c.qwBuffers == before)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "accelerator: no picture decoded (%d)", sent);
        return Fail("the picture was not decoded");
    }
    // A send error after a picture was produced is only logged.
    if (sent < 0) NexoPrintLog(NEXO_LOG_WARN, kVdTag, "accelerator: decoding reported %d", sent);
    CVdAccelSurface& s = *m_surfaces[dwSurface];
    // Copied size is clipped to both the picture and the surface; the surface pitch equals its
    // width.
    const u32 w = std::min<u32>(static_cast<u32>(f->width), s.Width());
    const u32 h = std::min<u32>(static_cast<u32>(f->height), s.Height());
    u8* y = s.Luma();
    u8* uv = s.Chroma();
    for (u32 r = 0; r < h; ++r)
        std::memcpy(y + static_cast<size_t>(r) * s.Pitch(), f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0], w);
    // U and V rows are interleaved into the NV12 chroma plane, h / 2 rows. Example: w 1920 takes
    // 960 U and 960 V samples per row.
    for (u32 r = 0; r < h / 2; ++r) {
        const u8* pu = f->data[1] + static_cast<ptrdiff_t>(r) * f->linesize[1];
        const u8* pv = f->data[2] + static_cast<ptrdiff_t>(r) * f->linesize[2];
        u8* d = uv + static_cast<size_t>(r) * s.Pitch();
        for (u32 x = 0; x < w / 2; ++x) {
            d[2 * x] = pu[x];
            d[2 * x + 1] = pv[x];
        }
    }
    return 0;
}
