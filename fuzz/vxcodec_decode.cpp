// Opens a decoder of the codec library stand-in for the type the first byte
// names, at the frame header's size the next four bytes give, and feeds it
// the rest as access units (each behind a 16-bit length), then drains it.
// The picture buffer is exactly as large as the open record allows the
// library to write: a byte written past it, or read past an access unit, is
// a sanitizer report. One thread; built with -fsanitize=fuzzer,address,undefined
// from the library's own source.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "outside/vxcodec.h"

extern "C" int VideoUnitDecoderOpen(HVXCODEC* phCodec, const TVxDecParam* pParam, void* pReserved);
extern "C" int VideoUnitDecoderProcess(HVXCODEC hCodec, const TVxDecInput* pIn, TVxDecOutput* pOut);
extern "C" int VideoUnitDecoderClose(HVXCODEC hCodec);
extern "C" int VideoUnitDecoderAnalyzeErrorCode(HVXCODEC hCodec, int nErr, int nTextSize, char* szText);

namespace {

constexpr std::uint32_t kTypes[] = {VXDEC_TYPE_MPEG2, VXDEC_TYPE_H261,  VXDEC_TYPE_H263,
                                    VXDEC_TYPE_H264,  VXDEC_TYPE_MPEG2_PS, VXDEC_TYPE_MPEG4,
                                    VXDEC_TYPE_MJPEG, VXDEC_TYPE_H265,  VXDEC_TYPE_SVAC};
constexpr int kMaxSide = 720;   // keeps one run fast
constexpr int kMaxUnits = 8;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize < 5) return 0;
    TVxDecParam p{};
    p.u32DecType = kTypes[pData[0] % (sizeof kTypes / sizeof kTypes[0])];
    const int w = 1 + Le16(pData + 1) % kMaxSide, h = 1 + Le16(pData + 3) % kMaxSide;
    p.l32DecMaxWidth = p.l32OutWidth = p.l32OutYStride = w;
    p.l32DecMaxHeight = p.l32OutHeight = h;
    p.l32OutUVStride = w / 2 > 0 ? w / 2 : 1;
    p.l32OutYUVType = 420;
    HVXCODEC hCodec = nullptr;
    if (VideoUnitDecoderOpen(&hCodec, &p, nullptr) != 0) return 0;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h +
                                  2 * static_cast<std::size_t>(p.l32OutUVStride) * ((h + 1) / 2));
    std::size_t at = 5;
    char text[64];
    TVxDecInput in{};
    TVxDecOutput o{};
    in.pOut = out.data();
    for (int u = 0; u < kMaxUnits && at + 2 <= nSize; ++u) {
        std::size_t len = Le16(pData + at);
        at += 2;
        if (len > nSize - at) len = nSize - at;
        if (len == 0) break;
        // Each unit in a buffer of its own size: a read past it is reported.
        std::vector<std::uint8_t> unit(pData + at, pData + at + len);
        at += len;
        in.pStream = unit.data();
        in.dwStreamLen = static_cast<std::uint32_t>(len);
        in.vInResParam = static_cast<std::uint32_t>(u + 1);
        const int r = VideoUnitDecoderProcess(hCodec, &in, &o);
        if (r != 0 && r != VXDEC_NO_OUT) VideoUnitDecoderAnalyzeErrorCode(hCodec, r, sizeof text, text);
    }
    in = TVxDecInput{};
    in.byFlush = 1;
    in.pOut = out.data();
    for (int i = 0; i < kMaxUnits + 4; ++i)
        if (VideoUnitDecoderProcess(hCodec, &in, &o) != 0) break;
    VideoUnitDecoderClose(hCodec);
    return 0;
}
