// FLV tags read from a play session, turned back into frames.
#include "flvpull.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "flv.h"
#include "medianet/mediatype.h"
#include "platform/clock.h"

namespace sio {

namespace {

// One FLV video tag (tag header included, dataSize bytes of data behind it).
void OnVideoTag(TRcvAsm& a, const u8* tag, u32 dataSize, std::atomic<u32>& counter, const TDeliver& deliver) {
    if (dataSize < 5 || (tag[11] & 0x0F) != 7) return;  // not AVC
    if (a.buf.empty()) a.buf.resize(READ_BUF_BYTES);
    const u8* data = tag + 11;
    if (tag[12] == 0) {
        std::printf("sps pps info\n");
        // data: 0 frame/codec, 1 packet type, 2..4 time, 5 version, 6..8
        // profile, 9 length size, 10 SPS count, 11..12 SPS length, 13.. SPS,
        // then PPS count, PPS length (2), PPS. Lengths are checked against the
        // tag and the buffer before anything is copied.
        if (dataSize < 13) return;
        const u32 spsLen = sio::GetBE16(data + 11);
        if (13 + spsLen + 3 > dataSize) return;
        const u32 ppsLen = sio::GetBE16(data + 13 + spsLen + 1);
        if (13 + spsLen + 3 + ppsLen > dataSize || 8 + spsLen + ppsLen > a.buf.size()) return;
        u8* p = a.buf.data();
        static constexpr u8 sc[4] = {0, 0, 0, 1};
        std::memcpy(p, sc, 4);
        std::memcpy(p + 4, data + 13, spsLen);
        std::memcpy(p + 4 + spsLen, sc, 4);
        std::memcpy(p + 8 + spsLen, data + 13 + spsLen + 3, ppsLen);
        std::printf("wSPSLen:%ld, wSPSLen:%ld\n", long(spsLen), long(ppsLen));
        a.dwSpsPpsLen = 8 + spsLen + ppsLen;
        a.bPending = true;
        return;
    }
    // The picture's NAL units, each behind its 4-byte length, fill the tag
    // exactly; each length becomes a start code in place.
    if (dataSize < 9) {
        std::printf("data error\n");
        return;
    }
    for (u32 at = 5; at < dataSize;) {
        if (dataSize - at < 4 || sio::GetBE32(data + at) > dataSize - at - 4) {
            std::printf("data error\n");
            return;
        }
        at += 4 + sio::GetBE32(data + at);
    }
    const u32 bytes = dataSize - 5;
    const u32 lead = a.bPending ? a.dwSpsPpsLen : 0;
    if (lead + bytes > a.buf.size()) {
        std::printf("data error\n");
        return;
    }
    u8* p = a.buf.data() + lead;
    std::memcpy(p, data + 5, bytes);
    for (u32 at = 0; at < bytes;) {
        const u32 len = sio::GetBE32(p + at);
        p[at] = p[at + 1] = p[at + 2] = 0;
        p[at + 3] = 1;
        at += 4 + len;
    }
    a.bPending = false;
    FRAMEHDR f{};
    f.m_byMediaType = MEDIA_TYPE_H264;
    f.m_pData = a.buf.data();
    f.m_dwDataSize = lead + bytes;
    f.m_dwFrameID = ++counter;
    f.m_dwTimeStamp = plat::TickCount32();
    f.m_byFrameRate = 25;
    f.m_bKeyFrame = (data[0] >> 4) == 1 ? 1 : 0;
    deliver(f);
}

void OnAudioTag(const u8* tag, u32 dataSize, std::atomic<u32>& counter, const TDeliver& deliver) {
    if (dataSize < 2) return;
    FRAMEHDR f{};
    f.m_byMediaType = MEDIA_TYPE_AACLC;
    f.m_pData = const_cast<u8*>(tag + 13);
    f.m_dwDataSize = dataSize - 2;  // past the sound byte and the AAC packet type
    f.m_dwFrameID = ++counter;
    f.m_dwTimeStamp = plat::TickCount32();
    f.m_byAudioMode = 0x11;
    deliver(f);
}

}  // namespace

void ParseFlvRead(TRcvAsm& a, const u8* d, u32 n, std::atomic<u32>& videoCounter, std::atomic<u32>& audioCounter,
                  const TDeliver& deliver) {
    if (n >= 13 && d[0] == 'F' && d[1] == 'L' && d[2] == 'V') {
        d += 13;
        n -= 13;
    }
    while (n >= 11) {
        const u32 dataSize = sio::GetBE24(d + 1);
        if (dataSize + 11 > n) break;
        if (d[0] == 9) OnVideoTag(a, d, dataSize, videoCounter, deliver);
        else if (d[0] == 8) OnAudioTag(d, dataSize, audioCounter, deliver);
        const u32 whole = std::min(n, dataSize + 11 + 4);  // tag and its trailing size
        d += whole;
        n -= whole;
    }
}

}  // namespace sio
