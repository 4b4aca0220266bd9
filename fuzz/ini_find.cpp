// The ini lookup over a file's bytes. Input: a byte naming the split, the
// section and key names, then the file's content.
#include <cstddef>
#include <string_view>

#include "iniscan.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 2) return 0;
    const size_t nSection = data[0] % 16, nKey = data[1] % 16;
    if (size < 2 + nSection + nKey) return 0;
    const auto* p = reinterpret_cast<const char*>(data + 2);
    const std::string_view section(p, nSection), key(p + nSection, nKey);
    const std::string_view content(p + nSection + nKey, size - 2 - nSection - nKey);
    const vxvsys::TIniHit hit = vxvsys::IniFind(content, section, key);
    // Offsets stay inside the content and in order.
    if (hit.afterHeader > content.size() || hit.lineStart > content.size() || hit.lineNext > content.size())
        __builtin_trap();
    if (hit.keyFound && (!hit.sectionFound || hit.lineStart > hit.lineNext || hit.lineStart < hit.afterHeader))
        __builtin_trap();
    if (hit.value.size() > vxvsys::INI_LINE_MAX) __builtin_trap();
    return 0;
}
