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

}  // namespace
