// The video decoder's frame input: compressed frames with their records as
// a host feeds them go into the stream's ring and come out again as the
// decode thread takes them (consumed, peeked, or skipping to a key frame),
// with the ring grown and the reverse-play buffer read between. Both sides
// run here on one thread, in the order the input gives. Every frame read is
// checked against the one written.
#include <cstring>
#include <deque>
#include <vector>

#include "fuzzinput.h"
#include "vdloopbuf.h"
#include "vxmedia/mediatype.h"
#include "zep/zeplog.h"

namespace {

struct TWritten {
    std::vector<u8> payload;
    u32 dwFrameId;
    bool bKey;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepStopScrnLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    CFuzzInput in(data, size);
    const u32 head = in.Take(1);
    // A ring with time stamps as given and one that makes them up serve
    // every input, as a stream's ring serves its frames; each input starts
    // with the ring empty, at the size it asks for.
    static CVDVideoLoopBuf rings[2];
    static const bool bInit = rings[0].Init(0, 4096, 0) == 0 && rings[1].Init(1, 4096, 1) == 0;
    if (!bInit) __builtin_trap();
    CVDVideoLoopBuf& ring = rings[(head >> 3) & 1];
    // Its reverse-play buffer (a megabyte once made) stays between inputs
    // unless an input frees it: every new large block costs page faults.
    ring.Reset();
    ring.SetPlayBufOff(0);
    if (ring.Resize(4096u << (head & 7)) != 0) return 0;
    std::deque<TWritten> held;  // what the ring holds, oldest first
    u32 dwId = 0;
    for (int ops = 0; !in.Empty() && ops < 256; ++ops) {
        const u32 op = in.Take(1) % 12;
        switch (op) {
        case 0: case 1: case 2: case 3: {
            tagRawData f{};
            f.m_dwMediaType = MEDIA_TYPE_H264;
            VDKind(f) = static_cast<u8>(in.Take(1));
            VDFrameRate(f) = static_cast<u8>(in.Take(1));
            f.video.m_wWidth = 352;
            f.video.m_wHeight = 288;
            const u32 len = op == 3 ? in.Take(3) : in.Take(2);
            const u32 offset = in.Take(1);
            // The host's buffer: the offset's bytes, then the payload.
            std::vector<u8> buf = in.Bytes(offset + len);
            if (buf.size() < offset) buf.resize(offset);
            f.m_dwReserved = offset;
            f.m_dwDataLen = static_cast<u32>(buf.size() - offset);
            f.m_pbyData = buf.data();
            // The stream's input refuses an empty frame before the ring.
            if (f.m_dwDataLen == 0) break;
            f.m_dwFrameId = ++dwId;
            f.m_dwTimeStamp = dwId * 40;
            if (ring.WriteAFrame(&f) == 0)
                held.push_back({std::vector<u8>(buf.begin() + offset, buf.end()), dwId, VDIsKey(f)});
            break;
        }
        case 4: case 5: case 6: {
            tagRawData out{};
            const int nMode = op == 5 ? 2 : 1;
            const int bSkip = op == 6;
            const int r = ring.ReadAFrame(&out, nMode, bSkip);
            if (bSkip)
                while (!held.empty() && !held.front().bKey) held.pop_front();
            if (r != 0) {
                FuzzCheck(r == VD_ERR_EMPTY && held.empty());
                break;
            }
            FuzzCheck(!held.empty());
            const TWritten& w = held.front();
            FuzzCheck(out.m_dwFrameId == w.dwFrameId && out.m_dwDataLen == w.payload.size());
            FuzzCheck(w.payload.empty() || std::memcmp(out.m_pbyData, w.payload.data(), w.payload.size()) == 0);
            if (nMode == 1) held.pop_front();
            break;
        }
        case 7: ring.Resize(in.Take(2) * 8); break;
        case 8: {
            tagRawData back{};
            for (int i = 0; i < 64 && ring.ReadPlayBuf(&back) == 0; ++i) {
                volatile u8 last = back.m_dwDataLen ? back.m_pbyData[back.m_dwDataLen - 1] : 0;
                (void)last;
            }
            break;
        }
        case 9:
            ring.Reset();
            held.clear();
            break;
        case 10: ring.SetPlayBufOff(in.Take(1) & 1); break;
        default: ring.FreePlayBuf(); break;
        }
        FuzzCheck(ring.FrameCount() == held.size());
    }
    return 0;
}
