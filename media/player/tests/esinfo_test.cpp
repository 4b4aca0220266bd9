// Elementary-stream info parsers: hand-made units, ffmpeg-made access units
// checked against ffprobe's key flags, and cut or random input.
#include "nexoplay/esinfo.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/media.h"
#include "testing/rigenv.h"

namespace {

using Bytes = std::vector<u8>;
using Parser = int (*)(const u8*, u32, i32*);

// Writes RBSP bits and packs them into a unit with emulation prevention.
class BitWriter {
public:
    // Appends the low n bits of v, most significant first, one vector entry per bit; n of 0
    // appends nothing, which ue(0) relies on.
    void u(int n, u64 v) {
        for (int i = n - 1; i >= 0; --i) m_bits.push_back(static_cast<u8>((v >> i) & 1));
    }
    // Exp-Golomb code: z counts how many times v+1 can be halved before reaching 1, and z zeros
    // precede v+1 in z+1 bits. For v=3, v+1=4 gives z=2, so the bits are 00 then 100.
    void ue(u64 v) {
        int z = 0;
        while ((v + 1) >> (z + 1)) ++z;
        u(z, 0);
        u(z + 1, v + 1);
    }
    // Bits written so far, which MakeH264Sps uses to place a code against a byte boundary.
    size_t Pos() const { return m_bits.size(); }
    // Start code, unit header bytes, payload with a stop bit and 03 bytes
    // wherever two zeros precede a byte of 0..3.
    Bytes Unit(const Bytes& header) const {
        // The stop bit and zero padding make whole bytes, packed most significant bit first.
        Bytes rbsp;
        std::vector<u8> bits = m_bits;
        bits.push_back(1);
        while (bits.size() % 8) bits.push_back(0);
        for (size_t i = 0; i < bits.size(); i += 8) {
            u8 b = 0;
            for (size_t k = 0; k < 8; ++k) b = static_cast<u8>(b << 1 | bits[i + k]);
            rbsp.push_back(b);
        }
        Bytes out{0, 0, 0, 1};
        out.insert(out.end(), header.begin(), header.end());
        // Counts zeros in the payload only, so the start code and header bytes never trigger an
        // escape. After an inserted 03 the count restarts, and the next byte is counted again; 00
        // 00 01 becomes 00 00 03 01.
        int zeros = 0;
        for (u8 b : rbsp) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<u8> m_bits;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Defaults are 120x68 macroblocks, 1920x1088, and a bottom crop of 4 rows of two lines each for
// 4:2:0 frames, leaving 1080.
struct H264Sps {
    int profile = 66, chroma = 1, widthMbs = 120, heightMaps = 68, frameMbsOnly = 1;
    int cropBottom = 4;
    bool splitStartCode = false;  // a max_num_ref_frames code that holds 00 00 01 on a byte boundary
};

// Writes profile_idc, constraint flags and level_idc, then the SPS fields in the H.264 order, as
// an SPS unit with header byte 0x67.
Bytes MakeH264Sps(const H264Sps& s) {
    BitWriter w;
    w.u(8, static_cast<u64>(s.profile));
    w.u(8, 0);
    w.u(8, 40);
    w.ue(0);  // sps id
    // From profile 100 up: chroma format, two bit depths, a flag, then a scaling matrix with only
    // its first list present. The fifteen deltas of +1 and one of -1 never bring the next scale to
    // 0, so all 16 are read.
    if (s.profile >= 100) {
        w.ue(static_cast<u64>(s.chroma));
        w.ue(0);
        w.ue(0);
        w.u(1, 0);
        w.u(1, 1);  // scaling matrix: one 4x4 list with a few deltas
        w.u(1, 1);
        for (int j = 0; j < 16; ++j) w.ue(j == 15 ? 2 : 1);  // se(-1) is ue 2
        for (int i = 1; i < 8; ++i) w.u(1, 0);
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(0);  // poc type
    w.ue(0);
    // max_num_ref_frames as z zeros and z+1 ones. The loop ends the zeros one bit before a byte's
    // end, so the 1 closes a 01 byte after at least two zero bytes and Unit must escape it.
    if (s.splitStartCode) {
        int z = 23;
        while ((w.Pos() + static_cast<size_t>(z)) % 8 != 7) ++z;
        w.u(z, 0);
        w.u(z + 1, (u64{1} << (z + 1)) - 1);
    } else {
        w.ue(1);
    }
    // gaps_in_frame_num flag, then the picture size in macroblocks and map units minus one.
    w.u(1, 0);
    w.ue(static_cast<u64>(s.widthMbs - 1));
    w.ue(static_cast<u64>(s.heightMaps - 1));
    w.u(1, static_cast<u64>(s.frameMbsOnly));
    // mb_adaptive_frame_field flag, present only for field coding.
    if (!s.frameMbsOnly) w.u(1, 0);
    w.u(1, 1);
    // Crop offsets in the order left, right, top, bottom.
    w.u(1, s.cropBottom != 0);
    if (s.cropBottom) {
        w.ue(0);
        w.ue(0);
        w.ue(0);
        w.ue(static_cast<u64>(s.cropBottom));
    }
    w.u(1, 0);  // no VUI
    return w.Unit({0x67});
}

const Bytes kH264Pps{0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
const Bytes kH264Idr{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kH264P{0, 0, 0, 1, 0x41, 0xC0, 0x12, 0x34};      // first_mb 0, slice_type 0 (P)
const Bytes kH264I{0, 0, 0, 1, 0x41, 0x88, 0x12, 0x34};      // first_mb 0, slice_type 7 (I)

// VPS id, sub-layer count and nesting flag, then 96 bits of profile, tier and level, the SPS id,
// chroma format 1, the size in luma samples and an optional conformance window whose bottom offset
// counts pairs of lines.
Bytes MakeH265Sps(u32 width, u32 height, u32 bottom) {
    BitWriter w;
    w.u(4, 0);
    w.u(3, 0);
    w.u(1, 1);
    w.u(32, 0x01600000);  // general profile main, then flags and level
    w.u(32, 0x00000000);
    w.u(32, 0x0000005D);
    w.ue(0);
    w.ue(1);
    w.ue(width);
    w.ue(height);
    w.u(1, bottom != 0);
    if (bottom) {
        w.ue(0);
        w.ue(0);
        w.ue(0);
        w.ue(bottom);
    }
    w.u(8, 0xA5);
    return w.Unit({0x42, 0x01});
}

const Bytes kH265Pps{0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72};
const Bytes kH265Idr{0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x00, 0x11};  // first 1, no_output 0, pps 0, type 2

// Width and height go in as macroblock counts minus one, with no cropping. The rows expect 120x68
// to give 1920x1088, and 128 macroblocks wide to be refused.
Bytes MakeSvacSeq(u32 widthMbs, u32 heightMbs) {
    BitWriter w;
    w.u(16, 0x1100);
    w.ue(0);
    w.u(2, 1);
    w.ue(0);
    w.ue(0);
    w.ue(widthMbs - 1);
    w.ue(heightMbs - 1);
    w.u(1, 0);
    w.u(3, 0);
    return w.Unit({0x1C});
}

// Return value, then the three values the parser writes: key flag, width, height.
struct Result {
    int ret;
    i32 key, width, height;
};

Result Parse(Parser f, const Bytes& b) {
    // Width and height start at -7, so a parser that leaves them unwritten shows -7 in the result.
    i32 r[3] = {0, -7, -7};
    const int ret = f(b.data(), static_cast<u32>(b.size()), r);
    return {ret, r[0], r[1], r[2]};
}

void ExpectResult(const Result& got, const Result& want, const std::string& what) {
    EXPECT_EQ(got.ret, want.ret) << what;
    EXPECT_EQ(got.key, want.key) << what;
    EXPECT_EQ(got.width, want.width) << what;
    EXPECT_EQ(got.height, want.height) << what;
}

TEST(EsInfo, HandMadeCases) {
    struct Row {
        const char* what;
        Parser f;
        Bytes frame;
        Result want;  // -7: untouched
    };
    // Field coding: 34 map units of 32 lines each are 1088 lines, and each crop unit is four
    // lines.
    H264Sps interlaced;
    interlaced.frameMbsOnly = 0;
    interlaced.heightMaps = 34;
    interlaced.cropBottom = 2;  // 1088 - 2*2*2
    H264Sps high;
    high.profile = 100;
    H264Sps p88;
    p88.profile = 88;
    H264Sps chroma3;
    chroma3.profile = 100;
    chroma3.chroma = 3;
    H264Sps ep;
    ep.splitStartCode = true;
    Bytes filler{0, 0, 0, 1, 0x4E, 0x01};  // an H.265 unit that pushes the SPS out of the window
    filler.insert(filler.end(), 130, 0x55);
    const Row rows[] = {
        {"h264 IDR 1080p", GetH264Info, Cat({MakeH264Sps({}), kH264Pps, kH264Idr}), {0, 1, 1920, 1080}},
        {"h264 P without SPS", GetH264Info, kH264P, {0, 0, -7, -7}},
        {"h264 I slice after SPS and PPS", GetH264Info, Cat({MakeH264Sps({}), kH264Pps, kH264I}), {0, 1, 1920, 1080}},
        {"h264 I slice without SPS", GetH264Info, Cat({kH264Pps, kH264I}), {0, 0, -7, -7}},
        {"h264 P slice after SPS and PPS", GetH264Info, Cat({MakeH264Sps({}), kH264Pps, kH264P}), {0, 0, 1920, 1080}},
        {"h264 fields", GetH264Info, Cat({MakeH264Sps(interlaced), kH264Pps, kH264Idr}), {0, 1, 1920, 1080}},
        {"h264 high profile with scaling list", GetH264Info, Cat({MakeH264Sps(high), kH264Pps, kH264Idr}),
         {0, 1, 1920, 1080}},
        {"h264 three-byte start code", GetH264Info, Bytes(kH264Idr.begin() + 1, kH264Idr.end()), {0, 1, -7, -7}},
        {"starts with 01", GetH264Info, Bytes(kH264Idr.begin() + 3, kH264Idr.end()), {-1, 0, -7, -7}},
        {"one zero before 01", GetH264Info, Bytes(kH264Idr.begin() + 2, kH264Idr.end()), {-1, 0, -7, -7}},
        {"all zeros", GetH264Info, Bytes(64, 0), {-1, 0, -7, -7}},
        {"profile 88", GetH264Info, Cat({MakeH264Sps(p88), kH264Pps, kH264Idr}), {-1, 0, -7, -7}},
        {"chroma format 3", GetH264Info, Cat({MakeH264Sps(chroma3), kH264Pps, kH264Idr}), {-1, 0, -7, -7}},
        {"emulation prevention 00 00 03 01", GetH264Info, Cat({MakeH264Sps(ep), kH264Pps, kH264Idr}),
         {0, 1, 1920, 1080}},
        {"h265 IDR 1088 with bottom offset 4", GetH265Info, Cat({MakeH265Sps(1920, 1088, 4), kH265Pps, kH265Idr}),
         {0, 1, 1920, 1080}},
        {"h265 SPS beyond 120 bytes", GetH265Info, Cat({filler, MakeH265Sps(1920, 1088, 4), kH265Pps, kH265Idr}),
         {0, 0, -7, -7}},
        {"h265 starts with 01", GetH265Info, Bytes(kH265Idr.begin() + 3, kH265Idr.end()), {-1, 0, -7, -7}},
        {"svac 1920x1088", GetSvacInfo, Cat({MakeSvacSeq(120, 68), {0, 0, 1, 0x20, 0x80}, {0, 0, 1, 0x08, 0xFF}}),
         {0, 1, 1920, 1088}},
        {"svac width 2048", GetSvacInfo, MakeSvacSeq(128, 68), {-1, 0, -7, -7}},
    };
    for (const Row& r : rows) ExpectResult(Parse(r.f, r.frame), r.want, r.what);
    // A null buffer, a zero length and a null result array are each refused with -1.
    i32 res[3] = {};
    const Bytes idr = kH264Idr;
    EXPECT_EQ(GetH264Info(nullptr, 4, res), -1);
    EXPECT_EQ(GetH264Info(idr.data(), 0, res), -1);
    EXPECT_EQ(GetH265Info(idr.data(), static_cast<u32>(idr.size()), nullptr), -1);
}

// An ue() code of 32 or more leading zeros refuses the header.
TEST(EsInfo, LongExpGolombRefusesTheHeader) {
    for (int zeros : {31, 32, 40}) {
        BitWriter w;
        // Profile 66, with the constraint byte and level 0.
        w.u(24, 66u << 16);
        w.u(zeros, 0);  // sps id
        w.u(1, 1);
        // With 31 zeros, 31 zero info bits follow, making a code of 2^31 - 1. From 32 zeros on,
        // nothing follows the 1.
        w.u(zeros < 32 ? zeros : 0, 0);
        const Bytes f = w.Unit({0x67});
        const Result got = Parse(GetH264Info, f);
        EXPECT_EQ(got.ret, -1) << zeros;  // 31 zeros: an id far above 31
        EXPECT_EQ(got.width, -7) << zeros;
    }
}

// Every cut of a good access unit, and random bytes after a start code,
// stay inside the copy (the sanitizer build checks) and answer 0 or -1.
TEST(EsInfo, CutAndRandomInput) {
    const Bytes h264 = Cat({MakeH264Sps({}), kH264Pps, kH264I});
    H264Sps high;
    high.profile = 100;
    const Bytes h264High = Cat({MakeH264Sps(high), kH264Pps, kH264I});
    const Bytes h265 = Cat({MakeH265Sps(1920, 1088, 4), kH265Pps, kH265Idr});
    const Bytes svac = Cat({MakeSvacSeq(120, 68), {0, 0, 1, 0x20, 0x80}, {0, 0, 1, 0x06, 0xFF}});
    const std::pair<Parser, const Bytes*> inputs[] = {
        {GetH264Info, &h264}, {GetH264Info, &h264High}, {GetH265Info, &h265}, {GetSvacInfo, &svac}};
    // Each prefix from 1 byte to the whole unit, so every field can be cut off.
    for (const auto& [f, full] : inputs) {
        for (size_t n = 1; n <= full->size(); ++n) {
            // A heap copy of exactly n bytes, so that a read past it is seen.
            const Bytes cut(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(n));
            const Result got = Parse(f, cut);
            EXPECT_TRUE(got.ret == 0 || got.ret == -1) << n;
        }
    }
    // A fixed seed makes each run draw the same 3000 inputs.
    std::mt19937 rng(58);
    for (int i = 0; i < 3000; ++i) {
        // A three-byte start code, then 1 to 200 random bytes.
        Bytes b{0, 0, 1};
        const size_t n = 1 + rng() % 200;
        for (size_t k = 0; k < n; ++k) b.push_back(static_cast<u8>(rng()));
        for (Parser f : {GetH264Info, GetH265Info, GetSvacInfo}) {
            const Result got = Parse(f, b);
            EXPECT_TRUE(got.ret == 0 || got.ret == -1);
        }
    }
}

struct Stream {
    const char* file;
    Parser f;
    bool h265;
};

// One instance per stream file. Each checks the parser against ffprobe's packet list for that
// file.
class EsInfoStream : public testing::TestWithParam<Stream> {};

TEST_P(EsInfoStream, KeyFlagsWhereFfprobeSeesThemAndTheSize) {
    const Stream& s = GetParam();
    const std::string path = std::string(ZORB_SOURCE_DIR) + "/media/player/tests/data/" + s.file;
    int st = 0;
    // One "size,flags" line per packet; st receives the command's exit status.
    const std::string probe = rig::Run("ffprobe -v error -show_entries packet=size,flags -of csv=p=0 " + path, &st);
    ASSERT_EQ(st, 0) << probe;
    const auto units = rig::SplitAccessUnits(rig::ReadFile(path), s.h265);
    std::istringstream lines(probe);
    std::string line;
    size_t i = 0, keys = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        // More packets than split access units fails here, before indexing past the end.
        ASSERT_LT(i, units.size());
        const size_t comma = line.find(',');
        const size_t size = std::stoul(line.substr(0, comma));
        // Only the first character after the comma is compared, so a flags field starting with K
        // counts as a key frame.
        const bool key = line.substr(comma + 1, 1) == "K";
        // ffprobe's H.265 packets may take the leading zero of the next
        // four-byte start code.
        EXPECT_LE(units[i].size() > size ? units[i].size() - size : size - units[i].size(), 1u) << i;
        i32 r[3] = {};
        // The parser must accept every access unit, and its key flag must match ffprobe's.
        EXPECT_EQ(s.f(units[i].data(), static_cast<u32>(units[i].size()), r), 0) << i;
        EXPECT_EQ(r[0], key ? 1 : 0) << i;
        if (key) {
            ++keys;
            EXPECT_EQ(r[1], 1920) << i;
            EXPECT_EQ(r[2], 1080) << i;
        }
        ++i;
    }
    // The file must hold no access units that ffprobe did not list as packets.
    EXPECT_EQ(i, units.size());
    // At least two key frames, so the size check runs on more than one unit.
    EXPECT_GE(keys, 2u);
}

// Test names come from the h265 flag, so the two values must differ in it.
INSTANTIATE_TEST_SUITE_P(Ffmpeg, EsInfoStream,
                         testing::Values(Stream{"es1080p.h264", GetH264Info, false},
                                         Stream{"es1080p.h265", GetH265Info, true}),
                         [](const testing::TestParamInfo<Stream>& i) { return i.param.h265 ? "H265" : "H264"; });

}  // namespace
