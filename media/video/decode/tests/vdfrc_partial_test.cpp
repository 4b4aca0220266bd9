// Frame-rate conversion against a conversion library that lacks
// GetMultiFrame: the missing entry point is an error, and no picture is
// written.
#include <gtest/gtest.h>

#include <vector>

#include "vdfrc.h"

TEST(FrameRateConversionPartialLibrary, MissingEntryPointGives63AndWritesNothing) {
    constexpr u16 kW = 64, kH = 48;
    std::vector<u8> src(kW * kH * 3 / 2, 10), out(kW * kH * 3 / 2, 0xEE);
    __tVXFrameInfo pic{};
    pic.m_pData = src.data();
    pic.m_dwLength = static_cast<u32>(src.size());
    pic.video.m_wWidth = kW;
    pic.video.m_wHeight = kH;
    u8* y = out.data();
    auto process = [&](u32 id) {
        pic.m_dwFrameId = id;
        return VP_Frc_Process(3, &pic, y, kW, y + kW * kH, kW / 2, y + kW * kH * 5 / 4, kW / 2, nullptr, 0);
    };
    EXPECT_EQ(process(1), 0);  // opened and primed
    EXPECT_EQ(process(2), 63);
    EXPECT_EQ(std::vector<u8>(out.size(), 0xEE), out);
}
