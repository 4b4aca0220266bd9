// The elementary-stream header parsers on ffmpeg-made streams against
// ffprobe's key flags and sizes, and on hand-made headers for the cases no
// encoder writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tspstest.h"
#include "tsps/esparse.h"
#include "tsps/tsps.h"

namespace {

using namespace tspstest;

// MPEG-4 visual frames: each begins at a VOP start code, the headers before
// the first belong to the first.
std::vector<Bytes> SplitVops(const Bytes& d) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB6) starts.push_back(i);
    if (!starts.empty()) starts[0] = 0;
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : d.size();
        out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(starts[k]), d.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

struct TEsCase {
    const char* name;
    const char* encode;  // ffmpeg output options
    u8 type;
    u16 width, height;
};

TEST(EsParse, FfmpegStreamsGiveFfprobesKeyFlagsAndSizes) {
    const TEsCase cases[] = {
        {"H.264 1920x1080 (cropped from 1088)",
         "-c:v libx264 -preset ultrafast -bf 0 -g 2 -x264-params scenecut=0:repeat-headers=1:aud=1 -f h264", 106, 1920,
         1080},
        {"H.265 352x198 (conformance window: coded 352x200)",
         "-s 352x198 -c:v libx265 -preset ultrafast -x265-params "
         "keyint=2:bframes=0:repeat-headers=1:aud=1:log-level=error -f hevc",
         111, 352, 198},
        {"MPEG-4 part 2 352x288", "-c:v mpeg4 -g 2 -bf 0 -s 352x288 -f m4v", 97, 352, 288},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Cached("es", std::string("ffmpeg -nostdin -v error -y -f lavfi -i "
                                                          "testsrc2=size=1920x1080:rate=25 -frames:v 4 -threads 2 ") +
                                                  c.encode + " \"$OUT\"");
        ASSERT_FALSE(path.empty());
        const Bytes d = rig::ReadFile(path);
        const auto frames = c.type == 97 ? SplitVops(d) : rig::SplitAccessUnits(d, c.type == 111);
        const auto pkts = Probe(path);
        ASSERT_EQ(frames.size(), 4u);
        ASSERT_EQ(pkts.size(), frames.size());
        const std::string wh = rig::Run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + path);
        ASSERT_EQ(wh, std::to_string(c.width) + "," + std::to_string(c.height) + "\n");
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            TFrameParseInfo pi{};
            if (c.type == 97) EXPECT_EQ(ParseMpeg4Header(static_cast<u32>(frames[i].size()), frames[i].data(), &pi), 1);
            else EXPECT_EQ(ParseFrame(c.type, frames[i].data(), static_cast<u32>(frames[i].size()), &pi), 1);
            EXPECT_EQ(pi.m_bKeyFrame != 0, pkts[i].key);
            // Key frames carry the parameter sets (MPEG-4: only the first frame its VOL).
            const bool headers = c.type == 97 ? i == 0 : pkts[i].key;
            EXPECT_EQ(pi.m_wWidth, headers ? c.width : 0);
            EXPECT_EQ(pi.m_wHeight, headers ? c.height : 0);
        }
    }
}

// An H.264 SPS for 1920x1080 (bottom crop 4) whose raw bytes hold 00 00 02:
// the coded unit carries an emulation-prevention byte there.
Bytes H264Sps() {
    TBitWriter w;
    w.Put(66, 8);
    w.Put(0, 8);  // constraint flags
    w.Put(0, 8);  // level_idc
    w.Ue(63);     // seq_parameter_set_id: 0000001 + 6 bits, the byte after two zero bytes is 02
    w.Ue(0);
    w.Ue(0);
    w.Ue(0);
    w.Ue(1);
    w.Put(0, 1);
    w.Ue(119);
    w.Ue(67);
    w.Put(1, 1);  // frame_mbs_only_flag
    w.Put(1, 1);
    w.Put(1, 1);  // frame_cropping_flag
    w.Ue(0);
    w.Ue(0);
    w.Ue(0);
    w.Ue(4);
    w.Put(0, 1);
    w.Trailing();
    Bytes nal = {0x67};
    const Bytes esc = Escape(w.bytes);
    nal.insert(nal.end(), esc.begin(), esc.end());
    return nal;
}

// An H.265 SPS for 1920x1080 with the given count of sub-layers, each with
// its profile and level: 7 push the width past the first 30 bytes.
Bytes H265Sps(u32 subLayers) {
    TBitWriter w;
    w.Put(0, 4);
    w.Put(subLayers, 3);
    w.Put(1, 1);
    w.Put(0x01, 8);
    w.Put(0x60000000, 32);
    w.Put(0x9000, 16);
    w.Put(0, 32);
    w.Put(93, 8);
    for (u32 i = 0; i < subLayers; ++i) w.Put(3, 2);
    if (subLayers)
        for (u32 i = subLayers; i < 8; ++i) w.Put(0, 2);
    for (u32 i = 0; i < subLayers; ++i) {
        w.Put(0x41, 8);
        for (int k = 0; k < 10; ++k) w.Put(0xA5, 8);
        w.Put(90, 8);
    }
    w.Ue(0);
    w.Ue(1);
    w.Ue(1920);
    w.Ue(1080);
    w.Put(0, 1);
    w.Ue(0);
    w.Ue(0);
    w.Ue(4);
    w.Put(1, 1);
    for (u32 i = 0; i <= subLayers; ++i) {
        w.Ue(4);
        w.Ue(0);
        w.Ue(0);
    }
    w.Ue(0);
    w.Ue(3);
    w.Trailing();
    Bytes nal = {0x42, 0x01};
    const Bytes esc = Escape(w.bytes);
    nal.insert(nal.end(), esc.begin(), esc.end());
    return nal;
}

// A VOL of 352x288 with the given shape, then an I-VOP.
Bytes Mpeg4(u32 shape) {
    TBitWriter w;
    w.Put(0x120, 32);
    w.Put(0, 1);
    w.Put(1, 8);
    w.Put(0, 1);
    w.Put(1, 4);
    w.Put(0, 1);
    w.Put(shape, 2);
    w.Put(1, 1);
    w.Put(25, 16);
    w.Put(1, 1);
    w.Put(0, 1);
    w.Put(1, 1);
    w.Put(352, 13);
    w.Put(1, 1);
    w.Put(288, 13);
    w.Put(1, 1);
    w.Trailing();
    w.Put(0x1B6, 32);
    w.Put(0, 2);
    w.Trailing();
    Bytes out = {0, 0};
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    return out;
}

Bytes StapA(const Bytes& unit, u16 declared) {
    Bytes p = {0x18, static_cast<u8>(declared >> 8), static_cast<u8>(declared)};
    p.insert(p.end(), unit.begin(), unit.end());
    return p;
}

TEST(EsParse, HandMadeHeaders) {
    const Bytes sps = H264Sps();
    const u8 epb[3] = {0, 0, 3};
    ASSERT_NE(std::search(sps.begin(), sps.end(), epb, epb + 3), sps.end());
    const struct {
        const char* name;
        Bytes unit;
        int (*parse)(const u8*, TFrameParseInfo*, u32);
        u16 width, height;
        u32 key;
    } cases[] = {
        {"H.264 SPS holding 00 00 03", sps, ParseH264, 1920, 1080, 0},
        {"STAP-A with the SPS", StapA(sps, static_cast<u16>(sps.size())), ParseH264, 1920, 1080, 0},
        {"STAP-A whose unit is larger than the packet", StapA(sps, 0x400), ParseH264, 0, 0, 0},
        {"H.265 SPS without sub-layers", H265Sps(0), ParseH265, 1920, 1080, 0},
        {"H.265 SPS whose width lies past its first 30 bytes", H265Sps(7), ParseH265, 0, 0, 0},
        {"MPEG-4 rectangular VOL and I-VOP", Mpeg4(0), nullptr, 352, 288, 1},
        {"MPEG-4 VOL of a non-rectangular shape", Mpeg4(1), nullptr, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size copy: a read past the unit is caught by the sanitizer build.
        auto heap = std::make_unique<u8[]>(c.unit.size());
        std::copy(c.unit.begin(), c.unit.end(), heap.get());
        const u32 n = static_cast<u32>(c.unit.size());
        TFrameParseInfo pi{};
        if (c.parse) c.parse(heap.get(), &pi, n);
        else ParseMpeg4Header(n, heap.get(), &pi);
        EXPECT_EQ(pi.m_wWidth, c.width);
        EXPECT_EQ(pi.m_wHeight, c.height);
        EXPECT_EQ(pi.m_bKeyFrame, c.key);
    }
}

// A frame of an H.265 I slice without an SPS in it gives no key flag; with
// the SPS before it, it does.
TEST(EsParse, H265KeyFlagNeedsTheSpsOfTheSameFrame) {
    Bytes slice = {0, 0, 0, 1, 0x26, 0x01, 0xAF};  // IDR_W_RADL, first slice, pps 0, slice_type 2 (ue 011)
    Bytes withSps = {0, 0, 0, 1};
    const Bytes sps = H265Sps(0);
    withSps.insert(withSps.end(), sps.begin(), sps.end());
    withSps.insert(withSps.end(), slice.begin(), slice.end());
    TFrameParseInfo a{}, b{};
    ParseFrame(111, slice.data(), static_cast<u32>(slice.size()), &a);
    ParseFrame(111, withSps.data(), static_cast<u32>(withSps.size()), &b);
    EXPECT_EQ(a.m_bKeyFrame, 0u);
    EXPECT_EQ(b.m_bKeyFrame, 1u);
    EXPECT_EQ(b.m_wWidth, 1920);
}

TEST(PesRead, RefusesWhatItCannotHold) {
    const struct {
        Bytes in;
        u16 code;
    } cases[] = {
        {{0, 0, 1, 0xE0}, TSPS_ERR_PES_INPUT},                         // no length field
        {{0, 0, 2, 0xE0, 0, 0}, TSPS_ERR_PES_PREFIX},
        {{0, 0, 1, 0xE0, 0, 3, 0x80, 0x80}, TSPS_ERR_PES_INPUT},       // flags without the header length
        {{0, 0, 1, 0xE0, 0, 8, 0x80, 0x80, 5, 0x21, 0}, TSPS_ERR_PES_INPUT},  // PTS cut off
        {{0, 0, 1, 0xE0, 0, 3, 0x40, 0x00, 0}, TSPS_ERR_PES_MARKER},
        {{0, 0, 1, 0xE0, 0, 8, 0x80, 0x80, 5, 0x31, 0, 1, 0, 1}, TSPS_ERR_PES_PTS_FLAG},
        {{0, 0, 1, 0xE0, 0, 13, 0x80, 0xC0, 10, 0x31, 0, 1, 0, 1, 0x21, 0, 1, 0, 1}, TSPS_ERR_PES_DTS_BITS},
        {{0, 0, 1, 0xBE, 0, 2, 0xFF, 0xFF}, TSPS_ERR_STREAM},          // padding
        {{0, 0, 1, 0xE0, 0, 3, 0x80, 0x00, 9}, TSPS_ERR_PES_INPUT},    // header longer than the packet
        {{0, 0, 1, 0xE0, 0, 13, 0x80, 0xC0, 10, 0x31, 0, 3, 0, 1, 0x11, 0, 1, 0, 1, 0xAA}, TSPS_OK},
    };
    for (const auto& c : cases) {
        auto heap = std::make_unique<u8[]>(c.in.size());
        std::copy(c.in.begin(), c.in.end(), heap.get());
        TPesInfo info{};
        EXPECT_EQ(PesRead(heap.get(), static_cast<u32>(c.in.size()), &info), c.code) << c.in.size();
        if (c.code == TSPS_OK) {
            EXPECT_EQ(info.m_dwPts, 1u << 15);
            EXPECT_EQ(info.m_dwDts, 0u);
            EXPECT_EQ(info.m_dwEsLength, 1u);
            EXPECT_EQ(*info.m_pbyPayload, 0xAA);
        }
    }
}

}  // namespace
