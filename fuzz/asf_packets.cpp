// Feeds arbitrary bytes as the data packets of an ASF data object: the table
// of contents is built over them, group by group, and every frame it lists
// is read (or, for every third, dropped). Input: a flags byte (bit 0: the
// header still carries the broadcast flag; bit 1: seek to the packet the
// next byte names first), a 16-bit packet size, a 16-bit packet count of a
// finished file, then the packets. Built with -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "asfdataobject.h"
#include "asflib.h"
#include "fuzzinput.h"
#include "zep/zeplog.h"
#include "zep/zepmem.h"

namespace {

void PutLe(std::vector<u8>& b, u64 v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepStopScrnLog();
    // The pool first: the library's entry pools return their blocks to it
    // before it goes at exit.
    ZepMemPoolInit(nullptr, ZepGlobalMemPool());
    std::atexit([] { ZepMemPoolDestroyStacks(ZepGlobalMemPool()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    CFuzzInput in(pData, nSize);
    const u32 dwFlags = in.Take(1);
    const u32 dwSeek = in.Take(1);
    const u32 dwPacketSize = in.Take(2);
    const u32 dwCount = in.Take(2);
    const std::vector<u8> packets = in.Bytes(nSize);
    // The data object header, then the packets.
    std::vector<u8> file;
    const TVxvGUID& g = AsfGuid(ASF_GUID_DATA);
    PutLe(file, g.Data1, 4);
    PutLe(file, g.Data2, 2);
    PutLe(file, g.Data3, 2);
    file.insert(file.end(), g.Data4, g.Data4 + 8);
    PutLe(file, 50 + packets.size(), 8);
    file.resize(file.size() + 16, 0);
    PutLe(file, dwCount, 8);
    PutLe(file, 0x0101, 2);
    file.insert(file.end(), packets.begin(), packets.end());

    FILE* f = ::fmemopen(file.data(), file.size(), "rb");
    if (!f) return 0;
    static std::vector<u8> frame(CVxvASFDataObject::MAX_SAMPLE);
    {
        CVxvASFDataObject d;
        u16 w = d.ReadHeader(f, 0, (dwFlags & 1) ? TRUE : FALSE, dwPacketSize);
        if (w == 0 && (dwFlags & 2)) w = d.SeekToPacket(dwSeek);
        for (int i = 0; w == 0 && i < 4096; ++i) {
            u8 byStream = 0;
            u32 dwObject = 0, dwTime = 0, dwKey = 0;
            w = d.NextFrame(&byStream, &dwObject, &dwTime, &dwKey);
            if (w) break;
            if (i % 3 == 2) {
                w = d.DropFrame(dwObject, byStream);
            } else {
                TVxmFrameData t{};
                t.m_pbyFrame = frame.data();
                // Now and then a small buffer: frames that do not fit.
                w = d.ReadFrame(dwObject, byStream, &t, (dwFlags & 4) ? 512 : static_cast<u32>(frame.size()));
                if (w == ASF_ERR_NO_SPACE || w == ASF_ERR_FRAME_CHECK) w = 0;
            }
        }
        d.Reset();
    }
    std::fclose(f);
    return 0;
}
