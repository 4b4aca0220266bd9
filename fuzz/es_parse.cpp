// The header parsers over one frame (an exact-size heap copy): ParseFrame
// with each codec's parsers, each NAL parser on the frame as one unit, and
// the MPEG-4 header parser. Results are 0 or 1.
#include <cstdint>
#include <vector>

#include "tsps/esparse.h"

namespace {

void Check(bool b) {
    if (!b) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const std::vector<u8> frame(data, data + size);
    const u8* p = frame.data();
    const u32 n = static_cast<u32>(frame.size());
    for (u8 type : {106, 111, 107}) {
        TFrameParseInfo pi{};
        Check(ParseFrame(type, p, n, &pi) == (n > 4 ? 1 : 0));
    }
    for (auto* parse : {ParseH264, ParseH265, ParseSvac, ParseSvac2}) {
        TFrameParseInfo pi{};
        const int r = parse(p, &pi, n);
        Check(r == 0 || r == 1);
    }
    TFrameParseInfo pi{};
    const int r = ParseMpeg4Header(n, p, &pi);
    Check(r == 0 || r == 1);
    Check(pi.m_bKeyFrame == 0 || pi.m_bKeyFrame == 1);
    return 0;
}
