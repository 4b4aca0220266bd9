// Runs the receiver's four video header parsers (H.264 packets, H.265 and
// SVAC NAL units, MPEG-2 frames) over arbitrary bytes, in runs that share
// the records as one receiver's packets do. Built with
// -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzzinput.h"
#include "medianet/rtpvidhead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    CFuzzInput in(pData, nSize);
    TRcvH264Head h264;
    TRcvH265Head h265;
    TRcvSvacHead svac;
    while (!in.Empty()) {
        const u32 which = in.Take(1);
        // Exact-size copies: a read past the unit is a read past the heap block.
        const std::vector<u8> unit = in.Bytes(in.Take(2) % 4096);
        const u32 n = static_cast<u32>(unit.size());
        switch (which % 4) {
        case 0: RcvParseH264Head(unit.data(), n, &h264); break;
        case 1: ParseH265Head(unit.data(), n, &h265); break;
        case 2: RcvParseSvacHead(n, unit.data(), &svac); break;
        default: {
            TMpeg2HeadInfo info;
            const int r = ParseMpeg2Head(n, unit.data(), &info);
            FuzzCheck(r == 0 || r == -1);
            FuzzCheck(info.m_wWidth % 16 == 0 && info.m_wHeight % 16 == 0);
            break;
        }
        }
    }
    return 0;
}
