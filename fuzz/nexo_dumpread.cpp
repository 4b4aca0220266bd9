// The dump readers of the dump players over a record file and its data
// file: compressed-frame records (current or older layout, by the first
// record), decoded-frame records and a length file.
// Input: a flags byte (bit 0 the video class, bits 1-2 the reader: 0 and 3
// compressed, 1 decoded, 2 length file), the record file's length (u16,
// little-endian), the record file, then the data file.
#include <cstdio>
#include <cstring>
#include <vector>

#include "dumpfile/dumpread.h"
#include "zep/zeplog.h"

namespace {

// A read-only file over a copy of the bytes (fmemopen wants at least one).
DumpFilePtr MemFile(std::vector<u8>& keep, const u8* p, size_t n) {
    keep.assign(p, p + n);
    if (keep.empty()) keep.push_back(0);
    return DumpFilePtr(::fmemopen(keep.data(), n ? n : 1, "rb"));
}

// Touches every payload byte so the sanitizer sees a read past a buffer.
u32 Sum(const u8* p, u32 n) {
    u32 s = 0;
    for (u32 i = 0; i < n; ++i) s += p[i];
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepStopScrnLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 3) return 0;
    const u8 flags = data[0];
    size_t infoLen = data[1] | (data[2] << 8);
    data += 3;
    size -= 3;
    if (infoLen > size) infoLen = size;
    std::vector<u8> infoKeep, dataKeep;
    DumpFilePtr info = MemFile(infoKeep, data, infoLen);
    DumpFilePtr dat = MemFile(dataKeep, data + infoLen, size - infoLen);
    if (!info || !dat) return 0;
    volatile u32 sink = 0;
    const bool bVideo = flags & 1;
    switch ((flags >> 1) & 3) {
        case 1: {
            CDumpFrameReader rd;
            if (!rd.Attach(std::move(dat), std::move(info))) return 0;
            __tVXFrameInfo f{};
            for (int pass = 0; pass < 2; ++pass) {
                while (rd.Next(&f) == DUMPREAD_FRAME) sink = sink + Sum(f.m_pData, f.m_dwLength);
                rd.Rewind();
            }
            break;
        }
        case 2: {
            CDumpLengthReader rd;
            if (!rd.Attach(std::move(info))) return 0;
            i32 n = 0;
            while (rd.Next(&n)) sink = sink + static_cast<u32>(n);
            break;
        }
        default: {
            CDumpRawReader rd;
            if (!rd.Attach(std::move(dat), std::move(info), bVideo)) return 0;
            tagRawData f{};
            for (int pass = 0; pass < 2; ++pass) {
                while (rd.Next(&f) == DUMPREAD_FRAME) sink = sink + Sum(f.m_pbyData, f.m_dwDataLen);
                rd.Rewind();
            }
            break;
        }
    }
    (void)sink;
    return 0;
}
