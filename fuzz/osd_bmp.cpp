// The OSD library's BMP input: a logo region made from any BMP bytes on a
// 64 x 48 I420 port, blended into a frame. Input: top, left (1 byte each),
// transparency, then the BMP.
#include <vector>

#include "nexort/dllmanage.h"
#include "vxencode/vxosd.h"

namespace {
u32 g_dwPort = 0;
constexpr int kW = 64, kH = 48;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Dll_StartUp(nullptr);  // the image library beside the program
    VX_OSD_Startup();
    VX_OSD_SetBackgroundSize(&g_dwPort, kW, kH, OSD_BACK_I420);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 3) return 0;
    const int top = data[0] % kH, left = data[1] % kW;
    const u8 transparency = data[2];
    std::vector<u8> bmp(data + 3, data + size);  // exactly the bytes given
    const int idx = transparency & 1
                        ? VX_OSD_CreateRegionEx(g_dwPort, bmp.data(), static_cast<int>(bmp.size()), top, left, transparency)
                        : VX_OSD_CreateRegion(g_dwPort, bmp.data(), static_cast<int>(bmp.size()), top, left);
    if (idx < 0) return 0;
    std::vector<u8> frame(kW * kH * 3 / 2, 0x80);
    TVERawFrame f{};
    f.m_pData = frame.data();
    f.m_dwLength = static_cast<u32>(frame.size());
    f.m_nWidth = kW;
    f.m_nHeight = kH;
    f.m_nFrameType = VE_FRAME_I420;
    VX_OSD_Process(g_dwPort, &f);
    VX_OSD_DestroyRegion(g_dwPort, idx);
    return 0;
}
