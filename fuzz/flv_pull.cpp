// The RTMP pull's FLV reading: reads of tags (the first may start with the FLV
// file header) turned back into frames, the AVC sequence header's parameter
// sets kept for the next frame. The input is a run of reads, each a 2-byte
// little-endian length and its bytes.
#include <atomic>
#include <cstring>

#include "flvpull.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    // One receive slot for every input, as a slot serves one session after
    // another: its 512 KB buffer is made once.
    static sio::TRcvAsm a;
    a.dwSpsPpsLen = 0;
    a.bPending = false;
    std::atomic<u32> video{0}, audio{0};
    u64 delivered = 0;
    const sio::TDeliver deliver = [&](FRAMEHDR& f) {
        // Every frame's bytes are readable.
        volatile u8 sum = 0;
        for (u32 i = 0; i < f.m_dwDataSize; ++i) sum = static_cast<u8>(sum + f.m_pData[i]);
        (void)sum;
        ++delivered;
    };
    while (size >= 2) {
        size_t n = data[0] | (data[1] << 8);
        data += 2;
        size -= 2;
        if (n > size) n = size;
        sio::ParseFlvRead(a, data, static_cast<u32>(n), video, audio, deliver);
        data += n;
        size -= n;
    }
    if (delivered != video + audio) __builtin_trap();
    return 0;
}
