// The GPU decoder's picture buffer and its buffers for the accelerator on
// small hand-built streams: output one frame late, the ring-style sliding
// window, IDR and size-change output, reference lists worked out by hand
// from ITU-T H.264 8.2.4, the slice control entries and the bitstream
// buffer, and the accelerator's checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accel/vdbitwriter.h"
#include "gpu/h264gpuctx.h"

namespace {

using Bytes = std::vector<u8>;

// Sequence settings for SeqAndPic and SliceWith. The defaults give a progressive 320x240 stream
// (20 by 15 macroblocks) with room for four reference frames. With fields set, heightMbs still
// counts frame rows, and SeqAndPic halves it.
struct TSeq {
    u32 maxRefs = 4;
    bool fields = false;  // frame_mbs_only_flag 0: 256 lines in fields
    u32 heightMbs = 15;   // frame rows of macroblocks (fields: 16)
};

// Returns an Annex B SPS followed by a PPS, with ids 0 and Main profile (77). frame_num takes 4
// bits, so frame numbers run 0 to 15. pic_order_cnt_lsb takes 8 bits. The PPS uses CAVLC, one
// slice group, one default reference per list and no weighted prediction. SliceWith relies on
// these exact sizes.
Bytes SeqAndPic(const TSeq& q) {
    Bytes out;
    CVdBitWriter s;
    s.U(8, 77);
    s.U(8, 0);
    s.U(8, 30);
    s.Ue(0);
    s.Ue(0);  // MaxFrameNum 16
    s.Ue(0);  // POC type 0
    s.Ue(4);  // 8-bit lsb
    s.Ue(q.maxRefs);
    s.U(1, 0);
    s.Ue(19);  // 320 pixels
    // Height is written in map units, which are macroblock pairs when frame_mbs_only_flag is 0.
    // For example, fields with 16 rows write 7, which means 8 pairs, or 256 lines.
    s.Ue(q.fields ? q.heightMbs / 2 - 1 : q.heightMbs - 1);
    s.U(1, q.fields ? 0 : 1);
    if (q.fields) s.U(1, 0);
    s.U(1, 1);
    s.U(1, 0);
    s.U(1, 0);
    VdAppendNal(3, 7, s.Rbsp(), &out);
    CVdBitWriter p;
    p.Ue(0);
    p.Ue(0);
    p.U(1, 0);
    p.U(1, 0);
    p.Ue(0);
    p.Ue(0);
    p.Ue(0);
    p.U(1, 0);
    p.U(2, 0);
    p.Se(0);
    p.Se(0);
    p.Se(0);
    p.U(1, 0);
    p.U(1, 0);
    p.U(1, 0);
    VdAppendNal(3, 8, p.Rbsp(), &out);
    return out;
}

// These values are slice_type modulo 5. SliceWith writes type + 5, which tells the parser that
// every slice of the picture has this type.
enum : u32 { P = 0, B = 1, I = 2 };
// The fields are listed positionally in the tests, for example TPic{false, 2, P, 1, 8, 3, {1, 0}}:
// not IDR, nal_ref_idc 2, P, frame_num 1, lsb 8, structure 3, one active list-0 reference.
// Structure is written to the bitstream only in field sequences.
struct TPic {
    bool idr;
    u32 refIdc, type, frameNum, lsb;
    u32 structure = H264_PIC_FRAME;
    u32 active[2] = {0, 0};                          // num_ref_idx_active (0: none written)
    std::vector<std::pair<u32, u32>> mod[2] = {};    // (idc, value)
    std::vector<u32> mmco1 = {};                     // difference_of_pic_nums_minus1 of each operation 1
    u32 firstMb = 0;
    u32 nalBytes = 0;                                // pad the NAL unit to this size
};

// Returns one slice NAL unit whose header matches the field sizes that SeqAndPic fixed. After the
// header come pad bytes of 0xA5 standing in for macroblock data. For P and B slices the active
// counts are always overridden, so active[l] must be at least 1 for every list the type uses.
Bytes SliceWith(const TSeq& q, const TPic& s, u32 pad) {
    CVdBitWriter b;
    b.Ue(s.firstMb);
    b.Ue(s.type + 5);
    b.Ue(0);
    // This is 4 bits, matching MaxFrameNum 16, so frameNum must stay below 16.
    b.U(4, s.frameNum);
    if (q.fields) {
        b.U(1, s.structure != H264_PIC_FRAME);
        if (s.structure != H264_PIC_FRAME) b.U(1, s.structure == H264_PIC_BOTTOM);
    }
    if (s.idr) b.Ue(0);
    b.U(8, s.lsb);
    // This is direct_spatial_mv_pred_flag, which is present only in B slices.
    if (s.type == B) b.U(1, 1);
    if (s.type != I) {
        b.U(1, 1);
        b.Ue(s.active[0] - 1);
        if (s.type == B) b.Ue(s.active[1] - 1);
        // P slices have one list and B slices have two. Each list gets a modification flag, then
        // (idc, value) pairs, and ends with idc 3.
        for (u32 l = 0; l < (s.type == B ? 2u : 1u); ++l) {
            b.U(1, s.mod[l].empty() ? 0 : 1);
            if (s.mod[l].empty()) continue;
            for (const auto& m : s.mod[l]) {
                b.Ue(m.first);
                b.Ue(m.second);
            }
            b.Ue(3);
        }
    }
    // Marking is written only for reference pictures. IDR pictures get no_output_of_prior_pics 0
    // and short-term marking. Other pictures use the sliding window unless mmco1 lists operations;
    // in that case each entry becomes operation 1, and operation 0 ends the list.
    if (s.refIdc) {
        if (s.idr) {
            b.U(1, 0);
            b.U(1, 0);
        } else {
            b.U(1, s.mmco1.empty() ? 0 : 1);
            if (!s.mmco1.empty()) {
                for (u32 d : s.mmco1) {
                    b.Ue(1);
                    b.Ue(d);
                }
                b.Ue(0);
            }
        }
    }
    b.Se(0);
    // Macroblock bytes (no zeros: nothing to escape).
    for (u32 i = 0; i < pad; ++i) b.U(8, 0xA5);
    Bytes out;
    VdAppendNal(s.refIdc, s.idr ? 5 : 1, b.Rbsp(), &out);
    return out;
}

// The slice's NAL unit (start code not counted) padded to nalBytes when set.
Bytes Slice(const TSeq& q, const TPic& s) {
    // The first build, with one pad byte, measures the NAL unit without its 4-byte start code. The
    // second build adds the shortfall as pad bytes. Whole bytes after slice_qp_delta grow the unit
    // one for one. For example, a 12-byte unit with nalBytes 100 is rebuilt with a pad of 89 and
    // comes out at 100 bytes. nalBytes must be at least the measured size.
    Bytes out = SliceWith(q, s, 1);
    if (s.nalBytes) out = SliceWith(q, s, 1 + s.nalBytes - static_cast<u32>(out.size() - 4));
    return out;
}

class GpuDpb : public ::testing::Test {
protected:
    // This creates a fresh context, so store numbering restarts at 0. It also makes the next Run
    // send the parameter sets again.
    void Open(const TSeq& q, int w = 320, int h = 240) {
        m_seq = q;
        TH264GPUDecParam p{3, 0, w, h, nullptr};
        ASSERT_EQ(0, H264GPUNewContext(p, &m_ctx));
        m_first = true;
    }
    // The memory-backed accelerator's decoder over 25 surfaces, checking only.
    void WithAccelerator(u32 dwRaw = 1) { ASSERT_EQ(0, H264GPUUseMemoryAccel(*m_ctx, dwRaw, true)); }
    // Builds one access unit from the slices. The SPS and PPS go in front only on the first run
    // after Open, or after a test sets m_first again. Returns the decoder's result code.
    int Run(const std::vector<TPic>& slices) {
        Bytes au = m_first ? SeqAndPic(m_seq) : Bytes{};
        m_first = false;
        for (const TPic& s : slices) {
            const Bytes n = Slice(m_seq, s);
            au.insert(au.end(), n.begin(), n.end());
        }
        TH264GPUInput in{au.data(), static_cast<u32>(au.size())};
        TH264GPUOutput out{};
        return H264GPUDecoderProcess(m_ctx.get(), &in, &out);
    }
    int Run(const TPic& s) { return Run(std::vector<TPic>{s}); }
    // List l of the last slice as (store, kind) pairs.
    std::vector<std::pair<u32, u32>> List(u32 l) const {
        std::vector<std::pair<u32, u32>> v;
        for (u32 i = 0; i < m_ctx->dpb.nList[l]; ++i) v.emplace_back(m_ctx->dpb.list[l][i].store, m_ctx->dpb.list[l][i].kind);
        return v;
    }

    TSeq m_seq;
    bool m_first = true;
    std::unique_ptr<TH264GPUContext> m_ctx;
};

// Each decode outputs the pending picture with the smallest count while keeping one back. After P
// (8), the IDR (0) goes out. After B (4), B goes out because it is below 8. After P (16), P (8)
// goes out. Flush releases P (16).
TEST_F(GpuDpb, OutputIsOneFrameLateInPictureOrder) {
    Open(TSeq{});
    EXPECT_EQ(H264GPU_NO_OUT, Run(TPic{true, 3, I, 0, 0})) << "the first picture after open";
    EXPECT_EQ(H264GPU_OUT, Run(TPic{false, 2, P, 1, 8, 3, {1, 0}}));
    EXPECT_EQ(0u, m_ctx->dwOutStore);
    // A B picture between them comes next, then the P picture.
    EXPECT_EQ(H264GPU_OUT, Run(TPic{false, 0, B, 2, 4, 3, {1, 1}}));
    EXPECT_EQ(2u, m_ctx->dwOutStore);
    EXPECT_EQ(H264GPU_OUT, Run(TPic{false, 2, P, 2, 16, 3, {1, 0}}));
    EXPECT_EQ(1u, m_ctx->dwOutStore);
    // The flush gives the last one, then nothing.
    TH264GPUOutput out{};
    EXPECT_EQ(H264GPU_OUT, H264GPUDecoderFlush(m_ctx.get(), &out));
    EXPECT_EQ(3u, m_ctx->dwOutStore);
    EXPECT_EQ(H264GPU_NO_OUT, H264GPUDecoderFlush(m_ctx.get(), &out));
}

// With max_num_ref_frames 1, the stores of the current picture and its predecessor both show ref 3
// after each P picture. The store two pictures back has been unmarked, at n = 2 and 3.
TEST_F(GpuDpb, OneReferenceFrameClearsTheStoreTwoBehindInTheRing) {
    Open(TSeq{1});
    ASSERT_EQ(H264GPU_NO_OUT, Run(TPic{true, 3, I, 0, 0}));
    for (u32 n = 1; n < 4; ++n) {
        Run(TPic{false, 2, P, n, 2 * n, 3, {1, 0}});
        EXPECT_EQ(3u, m_ctx->dpb.st[n].ref) << n;
        EXPECT_EQ(3u, m_ctx->dpb.st[n - 1].ref) << n;
        if (n >= 2) {
            EXPECT_EQ(0u, m_ctx->dpb.st[n - 2].ref) << n;
        }
    }
}

TEST_F(GpuDpb, IdrOutputsOnlyTheNewestPendingPicture) {
    Open(TSeq{});
    Run(TPic{true, 3, I, 0, 0});
    Run(TPic{false, 2, P, 1, 12, 3, {1, 0}});                // store 1
    Run(TPic{false, 0, B, 2, 4, 3, {1, 1}});                 // store 2, output at once
    Run(TPic{false, 0, B, 2, 8, 3, {1, 1}});                 // store 3
    // Pending now: the P picture (12). A first field waits: nothing output,
    // the B picture (8) stays pending too.
    ASSERT_EQ(1u, m_ctx->dpb.st[1].bOutput ? 0u : 1u);
    EXPECT_EQ(H264GPU_OUT, Run(TPic{true, 3, I, 0, 0}));
    EXPECT_EQ(1u, m_ctx->dwOutStore) << "the newest pending picture comes first";
    EXPECT_EQ(H264GPU_OUT, Run(TPic{false, 2, P, 1, 4, 3, {1, 0}}));
    EXPECT_EQ(4u, m_ctx->dwOutStore) << "then the IDR picture";
    // After the second IDR and the P picture following it, stores 0 to 3 all show ref 0.
    for (u32 s = 0; s < 4; ++s) EXPECT_EQ(0u, m_ctx->dpb.st[s].ref) << s;
}

TEST_F(GpuDpb, ACroppedSizeChangeHidesTheFirstPictureOfTheNewSize) {
    TSeq big;
    big.heightMbs = 16;
    Open(big, 320, 256);
    Run(TPic{true, 3, I, 0, 0});
    EXPECT_EQ(H264GPU_OUT, Run(TPic{false, 2, P, 1, 2, 3, {1, 0}}));
    // A sequence of 240 lines.
    m_seq.heightMbs = 15;
    // This resends the parameter sets, so the 240-line SPS reaches the decoder ahead of the IDR.
    m_first = true;
    EXPECT_EQ(H264GPU_OUT, Run(TPic{true, 3, I, 0, 0})) << "the last 256-line picture";
    EXPECT_EQ(H264GPU_NO_OUT, Run(TPic{false, 2, P, 1, 2, 3, {1, 0}})) << "the first 240-line picture, hidden";
    EXPECT_EQ(2u, m_ctx->dwOutStore);
    EXPECT_EQ(240u, m_ctx->dwOutHeight);
    EXPECT_EQ(H264GPU_OUT, Run(TPic{false, 2, P, 2, 4, 3, {1, 0}}));
}

// Both fields of a frame fill one store (used 3, nUsed 1). The frame is output only when the next
// frame's second field completes it. The active counts grow 1, 2, 3 as more fields become
// available.
TEST_F(GpuDpb, TwoFieldsShareAStoreAndWaitForEachOther) {
    TSeq q;
    q.fields = true;
    q.heightMbs = 16;
    Open(q, 320, 256);
    EXPECT_EQ(H264GPU_NO_OUT, Run(TPic{true, 3, I, 0, 0, H264_PIC_TOP}));
    EXPECT_EQ(H264GPU_NO_OUT, Run(TPic{false, 3, P, 0, 1, H264_PIC_BOTTOM, {1, 0}}));
    EXPECT_EQ(0u, m_ctx->dwOutStore == kH264NoStore ? 0u : 1u);
    EXPECT_EQ(3u, m_ctx->dpb.st[0].used);
    EXPECT_EQ(1u, m_ctx->dpb.nUsed);
    EXPECT_EQ(H264GPU_NO_OUT, Run(TPic{false, 2, P, 1, 4, H264_PIC_TOP, {2, 0}})) << "its second field is missing";
    EXPECT_EQ(H264GPU_OUT, Run(TPic{false, 2, P, 1, 5, H264_PIC_BOTTOM, {3, 0}}));
    EXPECT_EQ(0u, m_ctx->dwOutStore);
    EXPECT_EQ(2u, m_ctx->dpb.nUsed);
}

// Stores: pictures in order take stores 0, 1, 2, ...; lists as (store, kind).
TEST_F(GpuDpb, ReferenceListsAsTheStandardBuildsThem) {
    using L = std::vector<std::pair<u32, u32>>;
    constexpr u32 F = H264_REF_ST_FRAME, T = H264_REF_ST_TOP, Bo = H264_REF_ST_BOTTOM;
    struct TCase {
        const char* what;
        bool fields;
        std::vector<TPic> pics;  // the last one's lists are compared
        L l0, l1;
    } cases[] = {
        {"P frames: descending PicNum", false,
         {{true, 3, I, 0, 0}, {false, 2, P, 1, 4, 3, {1, 0}}, {false, 2, P, 2, 8, 3, {2, 0}}, {false, 2, P, 3, 12, 3, {3, 0}}},
         {{2, F}, {1, F}, {0, F}}, {}},
        {"B frame: before, then after; and the reverse", false,
         {{true, 3, I, 0, 0}, {false, 2, P, 1, 8, 3, {1, 0}}, {false, 0, B, 2, 4, 3, {2, 2}}},
         {{0, F}, {1, F}}, {{1, F}, {0, F}}},
        {"B frame with every reference before it: list 1 swapped", false,
         {{true, 3, I, 0, 0}, {false, 2, P, 1, 4, 3, {1, 0}}, {false, 0, B, 2, 8, 3, {2, 2}}},
         {{1, F}, {0, F}}, {{0, F}, {1, F}}},
        {"cut to the active count", false,
         {{true, 3, I, 0, 0}, {false, 2, P, 1, 4, 3, {1, 0}}, {false, 2, P, 2, 8, 3, {1, 0}}},
         {{1, F}}, {}},
        {"P: a modification moves picture 0 first", false,
         {{true, 3, I, 0, 0}, {false, 2, P, 1, 4, 3, {1, 0}}, {false, 2, P, 2, 8, 3, {2, 0}},
          {false, 2, P, 3, 12, 3, {3, 0}, {{{0, 2}}, {}}}},
         {{0, F}, {2, F}, {1, F}}, {}},
        {"P first field: same parity first", true,
         {{true, 3, I, 0, 0, H264_PIC_TOP}, {false, 3, P, 0, 1, H264_PIC_BOTTOM, {1, 0}},
          {false, 2, P, 1, 4, H264_PIC_TOP, {2, 0}}},
         {{0, T}, {0, Bo}}, {}},
        {"P second field: the first field of its own frame among them", true,
         {{true, 3, I, 0, 0, H264_PIC_TOP}, {false, 3, P, 0, 1, H264_PIC_BOTTOM, {1, 0}},
          {false, 2, P, 1, 4, H264_PIC_TOP, {2, 0}}, {false, 2, P, 1, 5, H264_PIC_BOTTOM, {3, 0}}},
         {{0, Bo}, {1, T}, {0, T}}, {}},
        {"B field: by field order count around it", true,
         {{true, 3, I, 0, 0, H264_PIC_TOP}, {false, 3, P, 0, 1, H264_PIC_BOTTOM, {1, 0}},
          {false, 2, P, 1, 8, H264_PIC_TOP, {2, 0}}, {false, 2, P, 1, 9, H264_PIC_BOTTOM, {3, 0}},
          {false, 0, B, 2, 4, H264_PIC_TOP, {4, 4}}},
         {{0, T}, {0, Bo}, {1, T}, {1, Bo}}, {{1, T}, {1, Bo}, {0, T}, {0, Bo}}},
    };
    // Each case reopens the decoder, so pictures take stores 0, 1, 2, … again. A Run result above
    // 1 stops the case.
    for (const TCase& c : cases) {
        TSeq q;
        q.fields = c.fields;
        q.heightMbs = c.fields ? 16 : 15;
        Open(q, 320, c.fields ? 256 : 240);
        for (const TPic& p : c.pics) ASSERT_LE(Run(p), 1) << c.what;
        EXPECT_EQ(c.l0, List(0)) << c.what;
        EXPECT_EQ(c.l1, List(1)) << c.what;
    }
}

TEST_F(GpuDpb, LongTermAndMissingModificationsArePrintedAndSkipped) {
    Open(TSeq{});
    Run(TPic{true, 3, I, 0, 0});
    Run(TPic{false, 2, P, 1, 4, 3, {1, 0}});
    testing::internal::CaptureStdout();
    // Modification idc 2 (long-term) is printed and skipped, so list 0 stays in default order:
    // PicNum descending, stores 1 then 0.
    Run(TPic{false, 2, P, 2, 8, 3, {2, 0}, {{{2, 0}}, {}}});
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("Not surpot LongTerm RefFrame Reorder!\n")) << printed;
    EXPECT_EQ((std::vector<std::pair<u32, u32>>{{1, H264_REF_ST_FRAME}, {0, H264_REF_ST_FRAME}}), List(0));
    // PicNum 2 - 6 wraps to 12, above the current: -4, which no picture has.
    testing::internal::CaptureStdout();
    // The predictor starts at CurrPicNum 3. Subtracting 5 + 1 gives −3, which wraps to 13; because
    // 13 is above 3, it comes back to −3. No store has PicNum −3, so a message is printed and the
    // list keeps its default {2, 1}.
    Run(TPic{false, 2, P, 3, 12, 3, {2, 0}, {{{0, 5}, {0, 0}}, {}}});
    printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              printed.find("No Refpicture was found in Global DPB RefList, reoder pos = 0, curpicnum = 3, refpicnum = -3\n"))
        << printed;
    EXPECT_EQ((std::vector<std::pair<u32, u32>>{{2, H264_REF_ST_FRAME}, {1, H264_REF_ST_FRAME}}), List(0));
}

TEST_F(GpuDpb, SlicesGoIntoTheBitstreamBehindStartCodesAndPadding) {
    struct TCase {
        std::vector<u32> sizes;
        std::vector<u32> loc, bytes;
        u32 total;
    } cases[] = {
        {{100, 200, 50}, {0, 103, 306}, {103, 203, 78}, 384},
        {{125}, {0}, {256}, 256},  // ends exactly on 128 bytes: 128 of padding
    };
    // Each slice enters the bitstream buffer behind a 3-byte start code. The last slice is padded
    // up to a multiple of 128 bytes. For example, 100 + 3 = 103 and 200 + 3 = 203 give offsets 103
    // and 306. The last slice, 50 + 3 = 53, ends at 359 and is padded to 384, so its size is 78. A
    // buffer that ends exactly at 128 still gets another 128 bytes.
    for (const TCase& c : cases) {
        Open(TSeq{});
        WithAccelerator();
        std::vector<TPic> slices;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            TPic p{true, 3, I, 0, 0};
            p.firstMb = static_cast<u32>(i * 100);
            p.nalBytes = c.sizes[i];
            slices.push_back(p);
        }
        ASSERT_EQ(H264GPU_NO_OUT, Run(slices));
        ASSERT_STREQ("", m_ctx->pDecoder->LastFailure());
        const TVdExecRecord& rec = m_ctx->pDecoder->Records().back();
        ASSERT_EQ(4u, rec.buffers.size());
        EXPECT_EQ(c.total, rec.buffers[2].dwDataSize);
        // This is 300 macroblocks, or 20 by 15. Every slice but the last takes 100, since firstMb
        // steps by 100, and the last takes whatever remains.
        EXPECT_EQ(300u, rec.buffers[2].dwNumMBsInBuffer);
        // With dwRaw 1, each slice control entry takes 864 bytes.
        ASSERT_EQ(c.sizes.size() * 864, rec.buffers[3].dwDataSize);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            TVdSliceLongH264 e;
            std::memcpy(&e, rec.data[3].data() + i * 864, sizeof e);
            EXPECT_EQ(c.loc[i], e.BSNALunitDataLocation) << i;
            EXPECT_EQ(c.bytes[i], e.SliceBytesInBuffer) << i;
            EXPECT_EQ(i + 1 < c.sizes.size() ? 100u : 300u - 100u * static_cast<u32>(i), e.NumMbsForSlice) << i;
        }
        // No scaling matrix: 224 bytes of 16.
        EXPECT_EQ(Bytes(224, 16), rec.data[1]);
        EXPECT_EQ(1040u, rec.buffers[0].dwDataSize);
    }
}

TEST_F(GpuDpb, ShortFormatSendsTenByteEntries) {
    Open(TSeq{});
    // dwRaw 2 selects the 10-byte short entries. The 40-byte NAL unit plus a 3-byte start code, 43
    // bytes, is padded to 128.
    WithAccelerator(2);
    TPic p{true, 3, I, 0, 0};
    p.nalBytes = 40;
    ASSERT_EQ(H264GPU_NO_OUT, Run(p));
    const TVdExecRecord& rec = m_ctx->pDecoder->Records().back();
    ASSERT_EQ(10u, rec.buffers[3].dwDataSize);
    TVdSliceShortH264 e;
    std::memcpy(&e, rec.data[3].data(), sizeof e);
    EXPECT_EQ(0u, e.BSNALunitDataLocation);
    EXPECT_EQ(128u, e.SliceBytesInBuffer);
}

TEST_F(GpuDpb, MoreThanThreeHundredSlicesFailTheAccessUnit) {
    Open(TSeq{});
    // The first slice starts at 0 and the other 300 at macroblock 299, giving 301 slices in one
    // access unit.
    std::vector<TPic> slices(301, TPic{true, 3, I, 0, 0});
    for (u32 i = 0; i < slices.size(); ++i) slices[i].firstMb = i ? 299 : 0;
    EXPECT_EQ(static_cast<int>(H264GPU_TOO_MANY_SLICES), Run(slices));
}

TEST_F(GpuDpb, AReferenceToASurfaceWithoutAPictureFailsTheCheck) {
    Open(TSeq{});
    // The IDR picture never reaches the accelerator.
    ASSERT_EQ(H264GPU_NO_OUT, Run(TPic{true, 3, I, 0, 0}));
    WithAccelerator();
    EXPECT_EQ(H264GPU_SETUP_FAIL, Run(TPic{false, 2, P, 1, 4, 3, {1, 0}}));
    EXPECT_STREQ("a reference frame names a surface without a decoded picture", m_ctx->pDecoder->LastFailure());
}

}  // namespace
