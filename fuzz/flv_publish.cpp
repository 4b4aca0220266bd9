// The publisher's side of a stream: frames walked into NAL units, the AVC
// sequence header from a key frame's SPS (its reorder depth read) and PPS,
// one message per picture with its decode time, and the audio messages.
// The input is a run of frames: a kind byte (bit 0: key frame; bits 1-2:
// H.264, AAC, G.711 A-law, MP3; bits 6-7: how many frame times the time
// stamp lies back, out of presentation order), a 2-byte little-endian
// length, the bytes.
#include <cstring>

#include <librtmp/rtmp.h>

#include "flvmsg.h"
#include "medianet/mediatype.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static const u8 kTypes[] = {MEDIA_TYPE_H264, MEDIA_TYPE_AACLC, MEDIA_TYPE_PCMA, MEDIA_TYPE_MP3};
    sio::CFlvMsgBuilder b;
    u32 stamp = 0;
    u32 lastVideo = 0;
    bool anyVideo = false;
    while (size >= 3) {
        const u8 kind = data[0];
        size_t n = data[1] | (data[2] << 8);
        data += 3;
        size -= 3;
        if (n > size) n = size;
        FRAMEHDR f{};
        f.m_byMediaType = kTypes[(kind >> 1) & 3];
        f.m_pData = const_cast<u8*>(data);
        f.m_dwDataSize = static_cast<u32>(n);
        stamp += 40;
        f.m_dwTimeStamp = stamp - 40u * (kind >> 6);
        f.m_byFrameRate = kind & 0x08 ? 0 : 25;
        if (f.m_byMediaType == MEDIA_TYPE_H264) f.m_bKeyFrame = kind & 1;
        else AudioModeFromFormat(f.m_byMediaType, kind & 0x10 ? 44100 : 8000, kind & 0x20 ? 2 : 1, &f.m_byAudioMode);
        b.Build(&f, [&](u8* body, u32 len, u8 type, u32 ts) {
            if (type != RTMP_PACKET_TYPE_AUDIO && type != RTMP_PACKET_TYPE_VIDEO) __builtin_trap();
            // Video messages that went out are in decode order: their times
            // never go back. (A stream whose sequence header failed has not
            // started: the next key frame starts it afresh.)
            const bool sent = (len & 0x3F) != 0x3F;  // now and then a send fails
            if (type == RTMP_PACKET_TYPE_VIDEO && sent) {
                if (anyVideo && static_cast<i32>(ts - lastVideo) < 0) __builtin_trap();
                lastVideo = ts;
                anyVideo = true;
            }
            // The message and the chunk header room in front of it are ours.
            volatile u8 x = body[-1] ^ (len ? body[len - 1] : 0);
            (void)x;
            return sent;
        });
        data += n;
        size -= n;
    }
    return 0;
}
