// The header parsers over one frame (an exact-size heap copy): ParseFrame
// with each codec's parsers, each NAL parser on the frame as one unit, and
// the MPEG-4 header parser. Results are 0 or 1.
#include <cstdint>
#include <vector>

#include "tsps/esparse.h"
#include "fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const std::vector<u8> frame(data, data + size);
    const u8* p = frame.data();
    const u32 n = static_cast<u32>(frame.size());
    for (u8 type : {106, 111, 107}) {
        TFrameParseInfo pi{};
        FuzzCheck(ParseFrame(type, p, n, &pi) == (n > 4 ? 1 : 0));
    }
    for (auto* parse : {ParseH264, ParseH265, ParseSvac, ParseSvac2}) {
        TFrameParseInfo pi{};
        const int r = parse(p, &pi, n);
        FuzzCheck(r == 0 || r == 1);
    }
    TFrameParseInfo pi{};
    const int r = ParseMpeg4Header(n, p, &pi);
    FuzzCheck(r == 0 || r == 1);
    FuzzCheck(pi.m_bKeyFrame == 0 || pi.m_bKeyFrame == 1);
    return 0;
}
