// The encoder classes on their own: the software encoder's queue and codec
// record, the conversion pairs and the Intel adapter test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../src/veenc.h"

namespace fs = std::filesystem;

namespace {

TVEEncParam Param(int w, int h) {
    TVEEncParam p{};
    p.m_nFrameRate = 25;
    p.m_nBitrate = 1000;
    p.m_nWidth = w;
    p.m_nHeight = h;
    p.m_nProfile = 100;
    p.m_nMediaType = VE_MEDIA_H264;
    return p;
}

// With nothing encoding, the sixth picture finds five queued and is dropped.
TEST(VxSoftEnc, SixthPictureFindsQueueFull) {
    CVxSoftEnc enc(nullptr);
    std::vector<u8> pic(64 * 48 * 3 / 2, 128);
    TVERawFrame f{};
    f.m_pData = pic.data();
    f.m_dwLength = static_cast<u32>(pic.size());
    f.m_nWidth = 64;
    f.m_nHeight = 48;
    f.m_nFrameType = VE_FRAME_I420;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(enc.VideoFrameWrite(f, Param(64, 48)), 0) << i;
    EXPECT_EQ(enc.VideoFrameWrite(f, Param(64, 48)), VE_ERR_QUEUE_FULL);
}

TEST(VxSoftEnc, SlotHoldsPictureAndItsRecords) {
    const size_t head = CVxSoftEnc::SlotSize(16, 16) - 16 * 16 * 3 / 2;
    EXPECT_GE(head, sizeof(TVERawFrame) + sizeof(TVEEncParam));
    EXPECT_EQ(CVxSoftEnc::SlotSize(1920, 1080), 3110400 + head);
    EXPECT_EQ(CVxSoftEnc::SlotSize(1920, 1080) % 16, 0u);
}

TEST(VxSoftEnc, CodecRecord) {
    struct Case {
        int mediaType, profile, bflags;
        u32 codec, profileFlags, sliceMode, sliceValue;
    };
    const Case cases[] = {
        {VE_MEDIA_H264, 66, 0, VXCODEC_H264, 0, VXCODEC_SLICE_COUNT, 4},
        {VE_MEDIA_H264, 77, 0, VXCODEC_H264, 0x8000, VXCODEC_SLICE_COUNT, 4},
        {VE_MEDIA_H264, 100, 0x80, VXCODEC_H264, 0x10000, VXCODEC_SLICE_MAXBYTES, 120000},
        {VE_MEDIA_H265, 0, 0, VXCODEC_H265, 0, VXCODEC_SLICE_COUNT, 4},
        {VE_MEDIA_JPEG, 0, 0, VXCODEC_JPEG, 0, VXCODEC_SLICE_COUNT, 4},
    };
    for (const Case& c : cases) {
        TVEEncParam p = Param(1280, 720);
        p.m_nMediaType = c.mediaType;
        p.m_nProfile = c.profile;
        p.m_nBFrameFlags = c.bflags;
        p.m_nKeyInterval = 50;
        TVxCodecEncParam rec;
        TVxCodecSlice slice{};
        CVxSoftEnc::FillCodecParam(p, &rec, &slice);
        EXPECT_EQ(rec.dwCodec, c.codec);
        EXPECT_EQ(rec.dwProfile, c.profileFlags);
        EXPECT_EQ(rec.dwBitrate, 1000u * 1024);
        EXPECT_EQ(rec.dwKeyInterval, 50u);
        ASSERT_EQ(rec.pSlice, &slice);
        EXPECT_EQ(slice.dwMode, c.sliceMode);
        EXPECT_EQ(slice.dwValue, c.sliceValue);
        EXPECT_EQ(rec.tIn.dwStrideY, 1280u);
        EXPECT_EQ(rec.tIn.dwStrideUV, 640u);
    }
}

TEST(VxBaseEnc, ConversionPairsAndPlainCopy) {
    CVxSoftEnc enc(nullptr);
    std::vector<u8> src(64 * 48 * 3 / 2), dst(src.size(), 0);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<u8>(i * 7);
    u8* s[3] = {src.data(), src.data() + 64 * 48, src.data() + 64 * 48 * 5 / 4};
    u8* d[3] = {dst.data(), dst.data() + 64 * 48, dst.data() + 64 * 48 * 5 / 4};
    // An I420 picture at target size comes out unchanged.
    EXPECT_EQ(enc.VideoTypeConvert(64, 48, VE_FRAME_I420, s, 64, VE_FRAME_I420, d, 64, 64, 48), 0);
    EXPECT_EQ(dst, src);
    // Only NV12 and I420 are targets; type 113 is no source.
    EXPECT_EQ(enc.VideoTypeConvert(64, 48, VE_FRAME_YUY2, s, 32, VE_FRAME_HWSURFACE, d, 64, 64, 48), VE_ERR_TYPE);
    EXPECT_EQ(enc.VideoTypeConvert(64, 48, VE_FRAME_HWSURFACE, s, 64, VE_FRAME_I420, d, 64, 64, 48), VE_ERR_TYPE);
    EXPECT_EQ(enc.VideoTypeConvert(64, 48, VE_FRAME_I420, s, 64, VE_FRAME_RGB24, d, 64, 64, 48), VE_ERR_TYPE);
}

// A DRM class folder with cards whose PCI vendor and boot flag are given.
TEST(VxBaseEnc, IntelDeviceReadsTheBootAdapter) {
    const fs::path root = fs::temp_directory_path() / ("vedrm_" + std::to_string(getpid()));
    auto card = [&](const char* name, const char* vendor, const char* boot) {
        fs::create_directories(root / name / "device");
        std::ofstream(root / name / "device" / "vendor") << vendor << "\n";
        std::ofstream(root / name / "device" / "boot_vga") << boot << "\n";
    };
    struct Case {
        const char* name;
        std::vector<std::array<const char*, 3>> cards;
        int ret, intel;
    };
    const Case cases[] = {
        {"Intel boot adapter", {{"card0", "0x8086", "1"}}, 0, 1},
        {"other boot adapter beside Intel", {{"card0", "0x8086", "0"}, {"card1", "0x10de", "1"}}, 0, 0},
        {"no boot adapter", {{"card0", "0x8086", "0"}}, -1, 0},
        {"no cards", {}, -1, 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& k : c.cards) card(k[0], k[1], k[2]);
        // Connector entries are not adapters.
        fs::create_directories(root / "card0-HDMI-A-1");
        int intel = -5;
        EXPECT_EQ(CVxBaseEnc::IntelDevice(&intel, root.c_str()), c.ret) << c.name;
        EXPECT_EQ(intel, c.intel) << c.name;
    }
    fs::remove_all(root);
}

TEST(VEStream, StatisticsFormulas) {
    EXPECT_EQ(CVEStream::FramesPerSecond(40, 2000), 20u);
    EXPECT_EQ(CVEStream::FramesPerSecond(59, 2999), 20u);  // x = 196: 19, and 1 for the 6
    EXPECT_EQ(CVEStream::FramesPerSecond(58, 2999), 19u);  // x = 193
    TVEEncFrame f{};
    f.m_dwCodec = VE_CODEC_H264;
    f.m_dwLength = 600;
    f.m_dwFrameKind = VE_KIND_KEY;
    EXPECT_EQ(CVEStream::CountedBytes(f), 88u);
    f.m_dwFrameKind = VE_KIND_P;
    EXPECT_EQ(CVEStream::CountedBytes(f), 600u);
    f.m_dwFrameKind = VE_KIND_KEY;
    f.m_dwCodec = VE_CODEC_H265;
    EXPECT_EQ(CVEStream::CountedBytes(f), 600u);
}

TEST(VxX86Enc, SdkStatusMap) {
    const std::pair<int, int> cases[] = {{0, 0},   {-1, 99}, {-2, 36},  {-3, 34},  {-4, 6},   {-5, 45},
                                         {-6, 49}, {-7, 48}, {-8, 2},   {-9, 33},  {-10, 31}, {-11, 2143},
                                         {-12, 99}, {-13, 42}, {-14, 1}, {-15, 1},  {-16, 50}, {-17, 51},
                                         {-18, 99}, {2, 99},   {4, 99}};
    for (auto [status, number] : cases) EXPECT_EQ(CVxX86Enc::StatusToError(status), number) << status;
}

TEST(VxX86Enc, FrameRateFraction) {
    struct Case {
        double rate;
        u32 num, den;
    };
    const Case cases[] = {{25, 25, 1}, {30, 30, 1}, {29.97, 30000, 1001}, {59.94, 60000, 1001},
                          {23.976, 24000, 1001}, {12.5, 125000, 10000}};
    for (const Case& c : cases) {
        u32 n = 0, d = 0;
        ASSERT_EQ(FrameRateToFraction(c.rate, &n, &d), 0);
        EXPECT_EQ(n, c.num) << c.rate;
        EXPECT_EQ(d, c.den) << c.rate;
    }
    u32 n = 0;
    EXPECT_EQ(FrameRateToFraction(25, &n, nullptr), -2);
}

// Surface sizes, crop, HEVC parameter buffer, GOP and bitrate of the SDK's
// video parameters.
TEST(VxX86Enc, VideoParameters) {
    struct Case {
        const char* name;
        int type, w, h, key, kbps, bflags;
        int surfW, surfH, gop, refDist;
        int targetKbps, multiplier;
        bool hevcBuffer;
    };
    const Case cases[] = {
        {"H.264 1080p", VE_MEDIA_H264, 1920, 1080, 50, 4000, 0, 1920, 1088, 50, 1, 4000, 0, false},
        // 1080 modulo 16 is 8: the coded height is given in the HEVC buffer.
        {"H.265 1080p", VE_MEDIA_H265, 1920, 1080, 50, 4000, 0, 1920, 1088, 50, 1, 4000, 0, true},
        {"H.265 720p", VE_MEDIA_H265, 1280, 720, 50, 4000, 1, 1280, 736, 50, 0, 4000, 0, false},
        {"H.265 1912 wide", VE_MEDIA_H265, 1912, 1080, 50, 4000, 0, 1920, 1088, 50, 1, 4000, 0, true},
        {"key interval 0", VE_MEDIA_H264, 640, 480, 0, 1000, 0, 640, 480, 75, 1, 1000, 0, false},
        // 70000 kbit/s keeps its bits through the multiplier.
        {"70000 kbit/s", VE_MEDIA_H264, 640, 480, 25, 70000, 0, 640, 480, 25, 1, 35000, 2, false},
        {"65535 kbit/s", VE_MEDIA_H264, 640, 480, 25, 65535, 0, 640, 480, 25, 1, 65535, 0, false},
    };
    for (const Case& c : cases) {
        TVEEncParam p = Param(c.w, c.h);
        p.m_nMediaType = c.type;
        p.m_nKeyInterval = c.key;
        p.m_nBitrate = c.kbps;
        p.m_nBFrameFlags = c.bflags;
        mfxVideoParam par{};
        mfxExtHEVCParam hevc{};
        mfxExtBuffer* ext[1] = {};
        ASSERT_EQ(CVxX86Enc::MfxEncParamsInit(0, p, true, &par, &hevc, ext), 0) << c.name;
        EXPECT_EQ(par.mfx.FrameInfo.Width, c.surfW) << c.name;
        EXPECT_EQ(par.mfx.FrameInfo.Height, c.surfH) << c.name;
        EXPECT_EQ(par.mfx.FrameInfo.CropW, c.w) << c.name;
        EXPECT_EQ(par.mfx.FrameInfo.CropH, c.h) << c.name;
        EXPECT_EQ(par.mfx.GopPicSize, c.gop) << c.name;
        EXPECT_EQ(par.mfx.GopRefDist, c.refDist) << c.name;
        EXPECT_EQ(par.mfx.TargetKbps, c.targetKbps) << c.name;
        EXPECT_EQ(par.mfx.BRCParamMultiplier, c.multiplier) << c.name;
        EXPECT_EQ(par.mfx.CodecId, c.type == VE_MEDIA_H264 ? u32(MFX_CODEC_AVC) : u32(MFX_CODEC_HEVC)) << c.name;
        EXPECT_EQ(par.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
        EXPECT_EQ(par.NumExtParam, c.hevcBuffer ? 1 : 0) << c.name;
        if (c.hevcBuffer) {
            EXPECT_EQ(hevc.Header.BufferId, u32(MFX_EXTBUFF_HEVC_PARAM));
            EXPECT_EQ(hevc.PicWidthInLumaSamples, c.w);
            EXPECT_EQ(hevc.PicHeightInLumaSamples, c.h);
        }
    }
    TVEEncParam jpeg = Param(640, 480);
    jpeg.m_nMediaType = VE_MEDIA_JPEG;
    mfxVideoParam par{};
    mfxExtHEVCParam hevc{};
    mfxExtBuffer* ext[1] = {};
    EXPECT_EQ(CVxX86Enc::MfxEncParamsInit(0, jpeg, true, &par, &hevc, ext), VE_ERR_TYPE);
}

// The Media SDK path runs for real: the stand-in hands the session to
// libvpl, which without an Intel GPU finds no implementation or a runtime
// that refuses the encoder; the failure comes back as the SDK's own status
// mapped, not as a missing library or entry point.
TEST(VxX86Enc, SessionStartReachesTheSdk) {
    CVxX86Enc enc(nullptr);
    const int r = enc.SetParam(Param(640, 480));
    if (r == 0) GTEST_SKIP() << "an Intel GPU took the session";
    EXPECT_NE(r, NEXO_ERR_DLL_LOAD_FAIL);
    EXPECT_NE(r, NEXO_ERR_DLL_NOT_LOADED);
    EXPECT_NE(r, NEXO_ERR_ENTRY_MISSING);
}

}  // namespace

namespace {

struct PaceCase {
    int capFps;  // rate of the pictures given
    int fps;     // rate of the port
    int passed;  // of ten seconds of pictures
};

// Ten seconds of pictures at the capture rate, starting near the end of the
// time stamp's range so that it wraps on the way.
TEST(VEFramePacer, PassesTheAskedRateWithEvenSlotsAndDropsEvenly) {
    const PaceCase cases[] = {{25, 15, 150}, {25, 25, 250}, {25, 30, 250}, {30, 7, 70}, {60, 25, 250}, {25, 1, 10}};
    for (const auto& c : cases) {
        CVEFramePacer pacer;
        const u32 start = 0xFFFFFFFFu - 200000u;
        int passed = 0, run = 0, maxRun = 0;
        u32 lastSlot = 0;
        for (int i = 0; i < 10 * c.capFps; ++i) {
            const u32 ts = start + static_cast<u32>(static_cast<u64>(i) * 90000 / static_cast<u64>(c.capFps));
            u32 slot = 0;
            if (!pacer.Due(ts, c.fps, &slot)) {
                maxRun = std::max(maxRun, ++run);
                continue;
            }
            // Asked again before it is taken (a full queue): the same answer.
            u32 again = 0;
            ASSERT_TRUE(pacer.Due(ts, c.fps, &again));
            EXPECT_EQ(again, slot);
            pacer.Take();
            run = 0;
            if (passed > 0) {
                const i64 gap = static_cast<i32>(slot - lastSlot);
                EXPECT_NEAR(static_cast<double>(gap), 90000.0 / std::min(c.fps, c.capFps), 1.0)
                    << c.capFps << "->" << c.fps << " at " << i;
            }
            EXPECT_LE(std::abs(static_cast<i32>(slot - ts)), 90000 / c.fps / 2 + 1);
            lastSlot = slot;
            ++passed;
        }
        EXPECT_NEAR(passed, c.passed, 1) << c.capFps << "->" << c.fps;
        // Dropped pictures never come in long runs: no more in a row than
        // the ratio of the rates asks for.
        EXPECT_LE(maxRun, c.fps >= c.capFps ? 0 : (c.capFps + c.fps - 1) / c.fps) << c.capFps << "->" << c.fps;
    }
}

TEST(VEFramePacer, APauseOrANewSourceStartsTheGridAgain) {
    CVEFramePacer pacer;
    u32 slot = 0;
    ASSERT_TRUE(pacer.Due(0, 15, &slot));
    pacer.Take();
    // Two seconds without pictures: the next one is taken at once, and the
    // one after it only a frame later (no catching up).
    ASSERT_TRUE(pacer.Due(180000, 15, &slot));
    EXPECT_EQ(slot, 180000u);
    pacer.Take();
    EXPECT_FALSE(pacer.Due(181800, 15, &slot));
    EXPECT_TRUE(pacer.Due(183600, 15, &slot));
    EXPECT_EQ(slot, 186000u);
    pacer.Take();
    // Time stamps starting again from 0.
    EXPECT_TRUE(pacer.Due(0, 15, &slot));
    EXPECT_EQ(slot, 0u);
}

}  // namespace
