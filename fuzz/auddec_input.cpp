// The audio decoder port's input: compressed frames as a network receiver
// hands them over, each decoded at once (mode 0) by the codec library
// (AMR's frame splitter, the libavcodec and Opus decoders, the two-stream
// ADPCM mix). Input: the format (media type, channels, rate, bits, demux),
// then frames, each a byte of start offset, a 16-bit length and its bytes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "addec.h"
#include "nexort/dllmanage.h"
#include "vxmedia/mediatype.h"
#include "vxmedia/vxmediarec.h"
#include "zep/zeplog.h"

namespace {
void OnFrame(int, const __tVXFrameInfo* f, void*) {
    volatile u8 last = f->m_dwLength ? f->m_pData[f->m_dwLength - 1] : 0;
    (void)last;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepStopScrnLog();
    Dll_StartUp(nullptr);  // the codec library beside the program
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 5) return 0;
    static const u32 kTypes[] = {MEDIA_TYPE_AACLC, MEDIA_TYPE_PCMA, MEDIA_TYPE_PCMU,    MEDIA_TYPE_G722,
                                 MEDIA_TYPE_OPUS,  MEDIA_TYPE_AMR,  MEDIA_TYPE_MP3,     MEDIA_TYPE_ADPCM,
                                 MEDIA_TYPE_G7231, MEDIA_TYPE_G729, MEDIA_TYPE_G726_16, MEDIA_TYPE_G726_40,
                                 MEDIA_TYPE_G7221C, MEDIA_TYPE_G728, MEDIA_TYPE_H264,   data[0]};
    static const u16 kRates[] = {8000, 16000, 32000, 44100, 48000, 24000, 12000, 11025};
    // One port decoding in the caller's call (mode 0) serves every input, as
    // it serves a call's frames: its codec is opened again when a frame's
    // format differs from the last one's.
    static CAudDecPort port(0, 0);
    port.SetEnabled(true);
    port.SetCallBack(OnFrame, nullptr);
    port.SetDemuxAdpcm(data[4] & 1);
    tagRawData f{};
    f.m_dwMediaType = kTypes[data[0] % 16];
    f.audio.m_wChannels = data[1] % 4;
    f.audio.m_wSampleRate = kRates[data[2] % 8];
    f.audio.m_wBitsPerSample = data[3] & 1 ? 16 : data[3];
    size_t at = 5;
    std::vector<u8> frame;
    for (u32 id = 1; at + 3 <= size; ++id) {
        const u32 offset = data[at];
        const size_t len = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
        at += 3;
        // The frame in a buffer of its own size, so a read past it is seen.
        frame.assign(data + at, data + at + len);
        at += len;
        f.m_pbyData = frame.empty() ? nullptr : frame.data();
        f.m_dwDataLen = static_cast<u32>(frame.size());
        f.m_dwReserved = offset;
        f.m_dwFrameId = id;
        f.m_dwTimeStamp = id * 20;
        port.ADDecInputAFrame(&f);
    }
    return 0;
}
