// Frame-rate conversion with the conversion library beside this program:
// the channels' open, prime, reset and re-open, and the software back end's
// interpolated pictures on a decoded clip.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "vdclips.h"
#include "vdfrc.h"
#include "vxsoftcodec.h"

namespace {

// An I420 picture of w x h whose bytes are all v.
struct Picture {
    std::vector<u8> bytes;
    __tVXFrameInfo info{};
    Picture(u16 w, u16 h, u32 id, u8 v) : bytes(size_t{w} * h * 3 / 2, v) {
        info.m_pData = bytes.data();
        info.m_dwLength = static_cast<u32>(bytes.size());
        info.m_dwFrameId = id;
        info.m_dwFrameType = 112;
        info.video.m_wWidth = w;
        info.video.m_wHeight = h;
    }
};

// Output planes of w x h, filled with a mark that no mean produces here.
struct Out {
    static constexpr u8 kMark = 0xEE;
    u16 w, h;
    std::vector<u8> bytes;
    Out(u16 w_, u16 h_) : w(w_), h(h_), bytes(size_t{w_} * h_ * 3 / 2, kMark) {}
    int Process(u32 port, Picture& p, int reset = 0) {
        u8* y = bytes.data();
        return VP_Frc_Process(port, &p.info, y, w, y + w * h, w / 2, y + w * h * 5 / 4, w / 2, nullptr, reset);
    }
    bool Untouched() const {
        for (u8 b : bytes)
            if (b != kMark) return false;
        return true;
    }
    bool All(u8 v) const {
        for (u8 b : bytes)
            if (b != v) return false;
        return true;
    }
};

TEST(FrameRateConversion, ChannelsOpenPrimeResetAndConvert) {
    constexpr u32 kPort = 7;
    Out out(352, 288);
    struct Step {
        u32 id;
        u8 value;
        int reset;
        int want;      // -1: nothing written
    };
    // The mean of 10 and 30 is 20; of 30 and 50, 40; ids 3 to 5 are a gap.
    const Step steps[] = {
        {1, 10, 0, -1},  // first picture: opens and primes
        {2, 30, 0, 20},
        {5, 50, 0, -1},  // gap: reset
        {6, 70, 0, 60},
        {7, 90, 1, -1},  // asked reset
        {8, 110, 0, 100},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.id);
        Picture p(352, 288, s.id, s.value);
        std::fill(out.bytes.begin(), out.bytes.end(), Out::kMark);
        ASSERT_EQ(out.Process(kPort, p, s.reset), 0);
        if (s.want < 0)
            EXPECT_TRUE(out.Untouched());
        else
            EXPECT_TRUE(out.All(static_cast<u8>(s.want)));
    }
}

TEST(FrameRateConversion, LargerPictureReopensTheContextAtItsSize) {
    constexpr u32 kPort = 8;
    Picture a(1920, 1080, 1, 0), b(1920, 1080, 2, 100);
    Out small(1920, 1080);
    ASSERT_EQ(small.Process(kPort, a), 0);
    ASSERT_EQ(small.Process(kPort, b), 0);
    EXPECT_TRUE(small.All(50));
    // A context kept at 1920 x 1088 could not hold these: nothing would be
    // written for the second one.
    Picture c(2560, 1440, 3, 20), d(2560, 1440, 4, 40);
    Out big(2560, 1440);
    ASSERT_EQ(big.Process(kPort, c), 0);
    EXPECT_TRUE(big.Untouched());
    ASSERT_EQ(big.Process(kPort, d), 0);
    EXPECT_TRUE(big.All(30));
}

TEST(FrameRateConversion, PortsAboveTheChannelsAreRefused) {
    Picture p(352, 288, 1, 1);
    Out out(352, 288);
    for (u32 port : {64u, 255u}) EXPECT_EQ(out.Process(port, p), VD_ERR_NO_STREAM_FREE);
    EXPECT_TRUE(out.Untouched());
}

// The software back end on an ffmpeg clip without B-frames: each decoded
// picture k (id 2k) comes with an interpolated one (id 2k - 1) half an input
// frame interval earlier, the mean of its neighbours.
TEST(FrameRateConversion, SoftwareBackEndAddsTheMeanPictureBeforeEachDecodedOne) {
    constexpr u16 kW = 320, kH = 240;
    constexpr u8 kRate = 25;
    const std::string path = std::string(VD_CLIP_DIR) + "/clip.ipp";
    const std::vector<vdclip::Packet> pkts = vdclip::Cut(path);
    ASSERT_GE(pkts.size(), 14u);
    ASSERT_TRUE(pkts[0].key && pkts[12].key && !pkts[13].key);
    CVxSoftCodec codec;
    const u32 threads[2] = {0, 1};  // one thread: a picture per frame
    ASSERT_EQ(codec.SetParam(5, threads), 0);
    const i32 vpp[8] = {0, 0, 1, 0, 0, 0, 0, 0};
    const TVxCodecOutParam param{1, nullptr, 9, vpp, VD_MODU_FRC};
    ASSERT_EQ(codec.SetParam(0, &param), 0);
    std::map<u32, std::vector<u8>> pics;  // by picture id
    std::map<u32, u64> mediaTs;
    std::vector<u32> order;
    // Packets 0..11 as frames 1..12, then the next GOP from id 100 (a gap).
    for (size_t i = 0; i < 14; ++i) {
        tagRawData f = vdclip::Record(pkts[i], i, 106, kW, kH, kRate);
        if (i >= 12) f.m_dwFrameId = static_cast<u32>(100 + i - 12);
        ASSERT_EQ(codec.VideoDecodeProcess(&f, 0), 0) << i;
        for (;;) {
            __tVXFrameInfo pic{};
            if (codec.GetOutputFrame(2, &pic) != 0 || !pic.m_dwLength) break;
            ASSERT_EQ(pic.m_dwLength, kW * kH * 3u / 2);
            pics[pic.m_dwFrameId].assign(pic.m_pData, pic.m_pData + pic.m_dwLength);
            mediaTs[pic.m_dwFrameId] = pic.m_qwMediaTimeStamp;
            order.push_back(pic.m_dwFrameId);
            codec.GetOutputFrame(1, &pic);
        }
    }
    // The first picture and the one after the gap only prime the
    // conversion: no interpolated picture, and their ids stay as they are.
    const std::vector<u32> want = {1,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,  14,
                                   15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 100, 201, 202};
    EXPECT_EQ(order, want);
    // Pictures 20 (decoded frame 10) and 19 (between frames 9 and 10).
    const std::vector<std::string> ref = vdclip::FrameMd5(path, "yuv420p");
    ASSERT_GE(ref.size(), 10u);
    EXPECT_EQ(vdclip::Md5(pics[20].data(), pics[20].size()), ref[9]);
    EXPECT_EQ(vdclip::Md5(pics[18].data(), pics[18].size()), ref[8]);
    EXPECT_EQ(mediaTs[20] - mediaTs[19], 1000u / kRate / 2);  // halfway between its neighbours
    int worst = 0;
    for (size_t i = 0; i < pics[19].size(); ++i) {
        const int mean2 = pics[18][i] + pics[20][i];
        worst = std::max(worst, std::abs(2 * pics[19][i] - mean2));
    }
    EXPECT_LE(worst, 2);  // within 1 of the mean
}

// The software back end's conversion with a decoder that holds frames back
// (two threads, B-frames) and on odd sizes: every decoded picture after the
// first comes with one interpolated picture, the mean of its neighbours in
// display order, stamped halfway between them; the decoded pictures are
// ffmpeg's.
TEST(FrameRateConversion, InterpolatesWithDecoderDelayBFramesAndOddSizes) {
    struct Case {
        const char* name;
        const char* clip;   // made by the build, or empty: made here
        const char* args;   // ffmpeg arguments of a clip made here from 320 x 240
        u32 media;
        u16 w, h;
        u32 threads;        // 0: the back end's default
        bool displayStamps; // the stamps given follow display order
    };
    const Case cases[] = {
        {"two threads", "clip.ipp", "", 106, 320, 240, 0, true},
        {"B-frames", "clip.h264", "", 106, 320, 240, 0, false},
        {"odd size", "", "-vf scale=321:241 -c:v mjpeg -pix_fmt yuvj420p -f mjpeg", 26, 321, 241, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string(VD_CLIP_DIR) + "/" + c.clip;
        if (!*c.clip) {
            path = ::testing::TempDir() + "vdfrc_odd.mjpeg";
            ASSERT_TRUE(vdclip::Make(path, 320, 240, 25, 20, c.args));  // scaled to the odd size
        }
        const std::vector<vdclip::Packet> pkts = vdclip::Cut(path);
        ASSERT_GE(pkts.size(), 10u);
        CVxSoftCodec codec;
        if (c.threads) {
            const u32 threads[2] = {0, 1};
            ASSERT_EQ(codec.SetParam(5, threads), 0);
        }
        const i32 vpp[8] = {0, 0, 1, 0, 0, 0, 0, 0};
        const TVxCodecOutParam param{1, nullptr, 9, vpp, VD_MODU_FRC};
        ASSERT_EQ(codec.SetParam(0, &param), 0);
        struct Pic {
            u32 id;
            u64 ts;
            std::vector<u8> bytes;
        };
        std::vector<Pic> pics;
        const auto take = [&] {
            for (;;) {
                __tVXFrameInfo pic{};
                if (codec.GetOutputFrame(2, &pic) != 0 || !pic.m_dwLength) break;
                const size_t n = size_t{c.w} * c.h + 2 * size_t{c.w / 2u} * ((c.h + 1u) / 2);
                EXPECT_EQ(pic.m_dwLength, n);  // the whole of the V plane
                pics.push_back({pic.m_dwFrameId, pic.m_qwMediaTimeStamp, {pic.m_pData, pic.m_pData + n}});
                codec.GetOutputFrame(1, &pic);
            }
        };
        for (size_t i = 0; i < pkts.size(); ++i) {
            tagRawData f = vdclip::Record(pkts[i], i, c.media, c.w, c.h, 25);
            ASSERT_EQ(codec.VideoDecodeProcess(&f, 0), 0) << i;
            take();
        }
        for (int left = 0; left < 8; ++left) {
            tagRawData end{};
            VDKind(end) = 0x80;
            end.m_dwMediaType = c.media;
            end.video.m_wWidth = c.w;
            end.video.m_wHeight = c.h;
            const int r = codec.VideoDecodeProcess(&end, 0);
            take();
            if (r != 0) break;
        }
        // Decoded (even ids) and interpolated (odd ids) alternate after the first.
        ASSERT_EQ(pics.size(), 2 * pkts.size() - 1);
        const std::vector<std::string> ref = vdclip::FrameMd5(path, "gray", true);
        ASSERT_EQ(ref.size(), pkts.size());
        const size_t ySize = size_t{c.w} * c.h;
        for (size_t k = 0; k < pics.size(); ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(pics[k].id % 2, k == 0 ? pics[0].id % 2 : (k % 2 == 0 ? 0u : 1u));
            if (k % 2 == 0) {
                EXPECT_EQ(vdclip::Md5(pics[k].bytes.data(), ySize), ref[k / 2]);
                continue;
            }
            const Pic &a = pics[k - 1], &m = pics[k], &b = pics[k + 1];
            int worst = 0;
            bool filler = true;
            for (size_t i = 0; i < m.bytes.size(); ++i) {
                worst = std::max(worst, std::abs(2 * m.bytes[i] - a.bytes[i] - b.bytes[i]));
                filler = filler && m.bytes[i] == 1;
            }
            EXPECT_FALSE(filler);
            EXPECT_LE(worst, 2);  // within 1 of the mean
            if (c.displayStamps) {
                EXPECT_EQ(m.ts, a.ts + (b.ts - a.ts) / 2);
            }
        }
    }
}

}  // namespace
