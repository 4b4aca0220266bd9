// The repair of unfinished recordings over arbitrary recording and side-file
// bytes. Input: a 16-bit little-endian length and the recording's bytes, a
// 16-bit length and the ".dat" bytes, then the ".bak" bytes (none: no
// ".bak" file).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzzinput.h"
#include "mp4fixfile.h"
#include "zep/zeplog.h"

namespace {

std::string g_dir;

bool Put(const std::string& path, const std::vector<std::uint8_t>& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool bOk = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && bOk;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepStopScrnLog();
    char sz[] = "/dev/shm/mp4_repair.XXXXXX";
    if (::mkdtemp(sz)) g_dir = sz;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (g_dir.empty()) return 0;
    CFuzzInput in(data, size);
    const auto rec = in.Bytes(in.Take(2));
    const auto dat = in.Bytes(in.Take(2));
    const auto bak = in.Bytes(size);
    const std::string media = g_dir + "/rec.mp4", index = g_dir + "/rec.dat", spare = g_dir + "/rec.bak";
    ::unlink(spare.c_str());
    if (!Put(media, rec) || !Put(index, dat) || (!bak.empty() && !Put(spare, bak))) return 0;
    const u16 w = Mp4FixFile(media.c_str(), index.c_str());
    // A repair that succeeded took its side files away; one that failed kept them.
    if ((w == 0) == (::access(index.c_str(), F_OK) == 0)) __builtin_trap();
    ::unlink(media.c_str());
    ::unlink(index.c_str());
    return 0;
}
