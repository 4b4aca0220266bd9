// A socket-diagnostics reply as the kernel hands it to the peer-owner check.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sockowner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);  // exact bounds for the sanitizer
    (void)plat::ParseSockDiagReply(copy.empty() ? nullptr : copy.data(), copy.size());
    return 0;
}
