// The elementary-stream info parsers over one video frame as the TS/PS
// reader cuts it: the whole input goes to all three parsers, each on an
// exact-size heap copy so that a read past the frame is seen. Answers are 0
// or -1 and the key flag 0 or 1.
#include <cstdint>
#include <vector>

#include "nexoplay/esinfo.h"
#include "fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const std::vector<u8> frame(data, data + size);
    for (auto* f : {GetH264Info, GetH265Info, GetSvacInfo}) {
        i32 r[3] = {0, -7, -7};
        const int ret = f(frame.data(), static_cast<u32>(frame.size()), r);
        FuzzCheck(ret == 0 || ret == -1);
        FuzzCheck(r[0] == 0 || r[0] == 1);
    }
    return 0;
}
