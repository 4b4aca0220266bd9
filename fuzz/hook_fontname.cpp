// The overlay hook's font family reader over arbitrary font file bytes
// (the reader takes a path: the bytes go to a file of the run's own).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "fontname.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static const std::string path = [] {
        char tmpl[] = "/tmp/hook_fontname.XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd >= 0) ::close(fd);
        return std::string(tmpl);
    }();
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return 0;
    const bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (!ok) return 0;
    char16_t name[kHookFamilyLen] = {u'k', 0};
    const int ret = ReadFontFamilyName(path.c_str(), name);
    // The name stays terminated inside its buffer.
    std::size_t n = 0;
    while (n < kHookFamilyLen && name[n]) ++n;
    if (n == kHookFamilyLen || (ret != 0 && (name[0] != u'k' || name[1] != 0))) __builtin_trap();
    return 0;
}
