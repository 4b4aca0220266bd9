// The PES reader over one packet (an exact-size heap copy): on success the
// payload lies inside the packet.
#include <cstdint>
#include <vector>

#include "tsps/tsps.h"
#include "tsps/tspsread.h"
#include "fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const std::vector<u8> packet(data, data + size);
    TPesInfo info{};
    if (PesRead(packet.data(), static_cast<u32>(packet.size()), &info) == TSPS_OK) {
        FuzzCheck(info.m_pbyPayload >= packet.data());
        FuzzCheck(info.m_pbyPayload + info.m_dwEsLength == packet.data() + packet.size());
    }
    return 0;
}
