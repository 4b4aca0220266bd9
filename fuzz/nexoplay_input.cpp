// The playing library's stream input and the capture mixer: a record as
// DUDOVO_InputStreamData takes it, and a received frame that the mixer
// appends to a captured one (an ADPCM frame with two words exchanged).
// Input: the received frame's media type, the captured frame's length, then
// the captured frame's bytes and the received frame's bytes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "devproxy.h"
#include "portframe.h"
#include "vxmedia/mediatype.h"
#include "zep/zeplog.h"

namespace {
// A back end of the built-in kind, made as DUDOVO_GetPortExt makes it; the
// library's platform is not started (no console port, no threads of its
// own), so it has no decoder or player behind it: the input record and the
// mixer need none.
CVXDevProxy* g_pProxy = nullptr;
// A back end keeps the byte-stream kind its first input showed until the
// stream stops: one takes the transport streams (first byte 0x47), the
// other the program streams.
CVXDevProxy* g_pTsProxy = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepStopScrnLog();
    static CVXDevProxy proxy(0);
    proxy.m_hModule = DEVPROXY_BUILTIN;
    if (proxy.EnableMixerAudio(1) != 1) __builtin_trap();
    g_pProxy = &proxy;
    static CVXDevProxy tsProxy(0);
    tsProxy.m_hModule = DEVPROXY_BUILTIN;
    g_pTsProxy = &tsProxy;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 3) return 0;
    const u8 byType = data[0];
    const size_t nCaptured = std::min<size_t>(data[1] | data[2] << 8, size - 3);
    // Each part in a buffer of its own size, so a read past it is seen.
    std::vector<u8> captured(data + 3, data + 3 + nCaptured);
    std::vector<u8> received(data + 3 + nCaptured, data + size);

    tagRawData rec{};
    rec.m_pbyData = received.empty() ? nullptr : received.data();
    rec.m_dwDataLen = static_cast<u32>(received.size());
    rec.m_dwMediaType = byType;
    rec.m_dwFrameId = 7;
    // What DUDOVO_InputStreamData does once it has the port's back end.
    CVXDevProxy* p = g_pProxy;
    if (ClassifyMediaType(byType) == 2) {
        CVXDevProxy* s = !received.empty() && received[0] == 0x47 ? g_pTsProxy : p;
        s->InputStreamData(rec.m_pbyData, rec.m_dwDataLen, rec.m_dwFrameId);
    }

    p->MixerLoopBuf().InputAFrame(&rec);
    __tVXFrameInfo f{};
    f.m_pData = captured.empty() ? nullptr : captured.data();
    f.m_dwLength = static_cast<u32>(captured.size());
    f.m_dwFrameType = MEDIA_TYPE_ADPCM;
    p->MixInto(&f);
    // Mixed or not, the captured bytes come first. The frame appended may be
    // an earlier input's: the mixer's ring hands out a frame of four bytes
    // or less only once more bytes follow it.
    if (f.m_dwLength < captured.size() || f.m_dwLength > CVXDevProxy::kMixBufBytes) __builtin_trap();
    if (!captured.empty() && std::memcmp(f.m_pData, captured.data(), captured.size()) != 0) __builtin_trap();
    return 0;
}
