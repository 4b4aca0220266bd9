// The GPU decoder's parser on small hand-built parameter sets and slices:
// what libx264 cannot make (field pictures, picture order count type 1,
// refused profiles and features) and the input forms' limits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "accel/vdbitwriter.h"
#include "gpu/h264gpuctx.h"

namespace {

using Bytes = std::vector<u8>;

using CBitWriter = CVdBitWriter;

// Start code, header byte and the escaped RBSP.
Bytes Nal(u32 refIdc, u32 type, const Bytes& rbsp) {
    Bytes out;
    VdAppendNal(refIdc, type, rbsp, &out);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct TSps {
    u32 profile = 77, chroma = 1, id = 0, log2MaxFrameNum = 0, pocType = 0, log2MaxLsb = 2;
    u32 alwaysZero = 0;
    i32 offsetNonRef = 0, offsetTopToBottom = 0;
    std::vector<i32> cycle;
    u32 widthMbs = 20, heightMapUnits = 15, frameMbsOnly = 1, direct8x8 = 1;
};
Bytes Sps(const TSps& s) {
    CBitWriter b;
    b.U(8, s.profile);
    b.U(8, 0);
    b.U(8, 30);
    b.Ue(s.id);
    if (s.profile == 100) {
        b.Ue(s.chroma);
        b.Ue(0);
        b.Ue(0);
        b.U(1, 0);
        b.U(1, 0);
    }
    b.Ue(s.log2MaxFrameNum);
    b.Ue(s.pocType);
    if (s.pocType == 0) b.Ue(s.log2MaxLsb);
    if (s.pocType == 1) {
        b.U(1, s.alwaysZero);
        b.Se(s.offsetNonRef);
        b.Se(s.offsetTopToBottom);
        b.Ue(static_cast<u32>(s.cycle.size()));
        for (i32 o : s.cycle) b.Se(o);
    }
    b.Ue(2);  // max_num_ref_frames
    b.U(1, 0);
    b.Ue(s.widthMbs - 1);
    b.Ue(s.heightMapUnits - 1);
    b.U(1, s.frameMbsOnly);
    if (!s.frameMbsOnly) b.U(1, 0);  // no MBAFF: field pictures
    b.U(1, s.direct8x8);
    b.U(1, 0);  // no cropping
    b.U(1, 0);  // no VUI
    return Nal(3, 7, b.Rbsp());
}
Bytes Pps(u32 sliceGroupsMinus1 = 0) {
    CBitWriter b;
    b.Ue(0);
    b.Ue(0);
    b.U(1, 0);  // CAVLC
    b.U(1, 0);
    b.Ue(sliceGroupsMinus1);
    if (sliceGroupsMinus1) {
        b.Ue(0);  // slice_group_map_type 0: run lengths
        for (u32 i = 0; i <= sliceGroupsMinus1; ++i) b.Ue(9);
    }
    b.Ue(0);
    b.Ue(0);
    b.U(1, 0);
    b.U(2, 0);
    b.Se(0);
    b.Se(0);
    b.Se(0);
    b.U(1, 0);  // no deblocking control
    b.U(1, 0);
    b.U(1, 0);
    return Nal(3, 8, b.Rbsp());
}
struct TSlice {
    bool idr = false;
    u32 refIdc = 1, type = 7 /* I, all slices */, frameNum = 0, field = 0, bottom = 0, lsb = 0;
    i32 delta0 = 0;
    u32 longTerm = 0;
    const TSps* sps = nullptr;
};
Bytes Slice(const TSlice& s) {
    const TSps& sps = *s.sps;
    CBitWriter b;
    b.Ue(0);
    b.Ue(s.type);
    b.Ue(0);
    b.U(sps.log2MaxFrameNum + 4, s.frameNum);
    if (!sps.frameMbsOnly) {
        b.U(1, s.field);
        if (s.field) b.U(1, s.bottom);
    }
    if (s.idr) b.Ue(0);
    if (sps.pocType == 0) b.U(sps.log2MaxLsb + 4, s.lsb);
    if (sps.pocType == 1 && !sps.alwaysZero) b.Se(s.delta0);
    const u32 t = s.type % 5;
    if (t == 0) {
        b.U(1, 0);  // no override
        b.U(1, 0);  // no list modification
    }
    if (s.refIdc) {
        if (s.idr) {
            b.U(1, 0);
            b.U(1, s.longTerm);
        } else {
            b.U(1, 0);
        }
    }
    b.Se(0);  // slice_qp_delta
    b.U(8, 0xA5);  // macroblock data, as far as the parser cares
    return Nal(s.refIdc, s.idr ? 5 : 1, b.Rbsp());
}
Bytes Sei(u32 payloadType) {
    CBitWriter b;
    b.U(8, payloadType);
    b.U(8, 2);
    b.U(16, 0x1234);
    return Nal(0, 6, b.Rbsp());
}

class CPics final : public IH264PicTrace {
public:
    void OnPicture(const TH264PicInfo& p) override { pics.push_back(p); }
    std::vector<TH264PicInfo> pics;
};

class GpuHandmade : public ::testing::Test {
protected:
    void Open(int w, int h) {
        TH264GPUDecParam p{3, 0, w, h, nullptr};
        ASSERT_EQ(0, H264GPUNewContext(p, &m_ctx));
        m_ctx->pPicTrace = &m_pics;
    }
    // The access unit from a buffer of exactly its size.
    int Process(const Bytes& au) {
        std::unique_ptr<u8[]> exact(new u8[au.size() ? au.size() : 1]);
        if (!au.empty()) std::memcpy(exact.get(), au.data(), au.size());
        TH264GPUInput in{exact.get(), static_cast<u32>(au.size())};
        TH264GPUOutput out{};
        return H264GPUDecoderProcess(m_ctx.get(), &in, &out);
    }
    std::unique_ptr<TH264GPUContext> m_ctx;
    CPics m_pics;
};

// The NAL-table form of an Annex B access unit: lengths, then the units.
Bytes ToTable(const Bytes& annexB) {
    std::vector<Bytes> units;
    for (size_t i = 0; i + 3 < annexB.size();) {
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 0 && annexB[i + 3] == 1) {
            units.emplace_back();
            i += 4;
            continue;
        }
        units.back().push_back(annexB[i++]);
    }
    units.back().insert(units.back().end(), annexB.end() - 3, annexB.end());
    Bytes out(512, 0);
    for (size_t k = 0; k < units.size(); ++k) {
        const u32 n = static_cast<u32>(units[k].size());
        std::memcpy(out.data() + 4 * k, &n, 4);
        out.insert(out.end(), units[k].begin(), units[k].end());
    }
    return out;
}

TEST_F(GpuHandmade, RefusalsByCode) {
    TSps base;
    TSps s422 = base;
    s422.profile = 100;
    s422.chroma = 2;
    TSps extended = base;
    extended.profile = 88;
    TSps wide = base;
    wide.widthMbs = 21;  // 336 pixels, the decoder is opened at 320
    TSlice idrLongTerm{true, 3, 7, 0, 0, 0, 0, 0, 1, &base};
    Bytes negTable(512 + 8, 0);
    const u32 neg = 0x80000010u;
    std::memcpy(negTable.data(), &neg, 4);
    struct TCase {
        const char* what;
        Bytes au;
        u32 code;
    } cases[] = {
        {"4:2:2 High", Sps(s422), H264P_CHROMA},
        {"Extended profile", Sps(extended), H264P_PROFILE},
        {"two slice groups", Cat({Sps(base), Pps(1)}), H264P_SLICE_GROUPS},
        {"IDR long-term", Cat({Sps(base), Pps(), Slice(idrLongTerm)}), H264P_LONG_TERM},
        {"wider than opened", Sps(wide), H264P_TOO_BIG},
        {"table, first entry negative", negTable, H264P_TABLE_NEG},
        {"slice before any PPS", Slice(TSlice{true, 3, 7, 0, 0, 0, 0, 0, 0, &base}), H264P_PPS_INVALID},
    };
    for (const TCase& c : cases) {
        Open(320, 240);
        EXPECT_EQ(static_cast<int>(c.code), Process(c.au)) << c.what;
    }
}

TEST_F(GpuHandmade, NoPictureWithoutError) {
    TSps sps;
    struct TCase {
        const char* what;
        Bytes au;
    } cases[] = {
        {"one byte", {0x00}},
        {"three bytes", {0x00, 0x00, 0x01}},
        {"four bytes, a slice's header byte", {0x00, 0x00, 0x01, 0x65}},
        {"an SEI of another type than user data", Cat({Sps(sps), Pps(), Sei(1)})},
        {"parameter sets only, in table form", ToTable(Cat({Sps(sps), Pps()}))},
    };
    for (const TCase& c : cases) {
        Open(320, 240);
        EXPECT_EQ(H264GPU_NO_OUT, Process(c.au)) << c.what;
        EXPECT_TRUE(m_pics.pics.empty()) << c.what;
    }
}

TEST_F(GpuHandmade, TableFormParsesLikeAnnexB) {
    TSps sps;
    const Bytes au = Cat({Sps(sps), Pps(), Slice(TSlice{true, 3, 7, 0, 0, 0, 0, 0, 0, &sps}),
                          Slice(TSlice{false, 1, 5, 1, 0, 0, 8, 0, 0, &sps})});
    Open(320, 240);
    // The second picture outputs the first.
    EXPECT_EQ(H264GPU_OUT, Process(ToTable(au)));
    ASSERT_EQ(2u, m_pics.pics.size());
    EXPECT_EQ(0, m_pics.pics[0].PicOrderCnt);
    EXPECT_EQ(8, m_pics.pics[1].PicOrderCnt);
    EXPECT_EQ(512u, m_ctx->dwConsumed);
}

// The table's lengths must lie within the access unit: a table whose first
// unit runs past the end is refused, a later one ends the list.
TEST_F(GpuHandmade, TableLengthsStayInTheAccessUnit) {
    TSps sps;
    Bytes table = ToTable(Cat({Sps(sps), Pps()}));
    u32 first = 0;
    std::memcpy(&first, table.data(), 4);
    const u32 tooLong = first + 1000;
    Bytes bad = table;
    std::memcpy(bad.data(), &tooLong, 4);
    Open(320, 240);
    EXPECT_EQ(static_cast<int>(H264P_WORK_FIRST), Process(bad));
    // The second (the PPS) claims more than follows: only the SPS is read.
    bad = table;
    u32 second = 0;
    std::memcpy(&second, bad.data() + 4, 4);
    second += 1000;
    std::memcpy(bad.data() + 4, &second, 4);
    Open(320, 240);
    EXPECT_EQ(H264GPU_NO_OUT, Process(bad));
    EXPECT_EQ(1u, m_ctx->pSps[0].valid);
    EXPECT_EQ(0u, m_ctx->pPps[0].valid);
}

// Field pictures: each field is a picture of its own with its own count.
TEST_F(GpuHandmade, FieldPicturesCountPerField) {
    TSps sps;
    sps.frameMbsOnly = 0;
    sps.heightMapUnits = 8;  // 16 rows of macroblocks: 256 lines
    const Bytes au1 = Cat({Sps(sps), Pps(), Slice(TSlice{true, 3, 7, 0, 1, 0, 0, 0, 0, &sps}),
                           Slice(TSlice{true, 3, 7, 0, 1, 1, 1, 0, 0, &sps})});
    const Bytes au2 = Cat({Slice(TSlice{false, 2, 5, 1, 1, 0, 8, 0, 0, &sps}),
                           Slice(TSlice{false, 2, 5, 1, 1, 1, 9, 0, 0, &sps})});
    const Bytes au3 = Cat({Slice(TSlice{false, 0, 5, 2, 1, 1, 5, 0, 0, &sps}),
                           Slice(TSlice{false, 0, 5, 2, 1, 0, 4, 0, 0, &sps})});
    Open(320, 256);
    // A frame of two fields is output once the next frame is complete.
    EXPECT_EQ(H264GPU_NO_OUT, Process(au1));
    EXPECT_EQ(H264GPU_OUT, Process(au2));
    EXPECT_EQ(H264GPU_OUT, Process(au3));
    ASSERT_EQ(6u, m_pics.pics.size());
    const struct {
        u32 structure;
        i32 poc;
    } want[] = {{H264_PIC_TOP, 0}, {H264_PIC_BOTTOM, 1}, {H264_PIC_TOP, 8},
                {H264_PIC_BOTTOM, 9}, {H264_PIC_BOTTOM, 5}, {H264_PIC_TOP, 4}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(want[i].structure, m_pics.pics[i].structure) << i;
        EXPECT_EQ(want[i].poc, m_pics.pics[i].PicOrderCnt) << i;
    }
    EXPECT_EQ(256u, m_ctx->dwOutHeight);
}

// Picture order count type 1: expected counts from the cycle of offsets.
TEST_F(GpuHandmade, PocTypeOneFollowsTheCycle) {
    TSps sps;
    sps.pocType = 1;
    sps.offsetNonRef = -2;
    sps.offsetTopToBottom = 1;
    sps.cycle = {4, 6};
    struct {
        bool idr;
        u32 refIdc, frameNum;
        i32 delta0;
        i32 poc;
    } pics[] = {
        {true, 3, 0, 0, 0},    // absFrameNum 0
        {false, 2, 1, 0, 4},   // first offset
        {false, 0, 2, 0, 2},   // non-reference: one back, plus -2
        {false, 2, 2, 0, 10},  // both offsets
        {false, 2, 3, -1, 13}, // a whole cycle (10) and the first offset, minus 1
    };
    Open(320, 240);
    EXPECT_EQ(H264GPU_NO_OUT, Process(Cat({Sps(sps), Pps()})));
    for (const auto& p : pics) {
        TSlice s{p.idr, p.refIdc, p.idr ? 7u : 5u, p.frameNum, 0, 0, 0, p.delta0, 0, &sps};
        EXPECT_EQ(p.idr ? H264GPU_NO_OUT : H264GPU_OUT, Process(Slice(s)));
    }
    ASSERT_EQ(5u, m_pics.pics.size());
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(pics[i].poc, m_pics.pics[i].PicOrderCnt) << i;
}

TEST_F(GpuHandmade, BitstreamLimitFollowsTheWidth) {
    for (const int w : {2048, 2064}) {
        Open(w, 64);
        const u32 limit = w <= 2048 ? 786432u : 2097152u;
        Bytes au(limit, 0xFF);
        au[0] = 0;
        au[1] = 0;
        au[2] = 1;
        au[3] = 0x09;  // an access unit delimiter, then filler
        EXPECT_EQ(H264GPU_NO_OUT, Process(au)) << w;
        au.push_back(0xFF);
        EXPECT_EQ(static_cast<int>(H264GPU_TOO_LONG), Process(au)) << w;
    }
}

}  // namespace
