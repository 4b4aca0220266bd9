// Feeds arbitrary frames to the RTP sender's packetisers (the H.261 and
// H.263 packet tables and the H.264 NAL length table take their offsets and
// lengths from the frame itself) and arbitrary payloads to DecryptRtpData.
// The sender has a loop buffer and no destination: no socket is opened and
// no thread is started. Built with -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "medianet/mediatype.h"
#include "medianet/netsettings.h"
#include "medianet/netsnd.h"
#include "medianet/rtpcrypt.h"
#include "zep/zepmem.h"

namespace {

// Input byte 0 picks what is fed (low nibble: the media type; high nibble:
// the packet size; 0xF0 and up: a payload to decrypt); the rest is the frame
// or the payload.
constexpr u8 kTypes[] = {MEDIA_TYPE_H261, MEDIA_TYPE_H263, MEDIA_TYPE_H263PLUS, MEDIA_TYPE_H264, MEDIA_TYPE_H265,
                         MEDIA_TYPE_MPEG2, MEDIA_TYPE_MJPEG, MEDIA_TYPE_MP3, MEDIA_TYPE_AMR, MEDIA_TYPE_PCMU};

struct TSender {
    CVxvNetSnd snd;
    TRtpDecryptor aes, des;
    TSender() {
        ZepMemPoolInit(nullptr, ZepGlobalMemPool());
        snd.Create();
        snd.SetLoopBuf(TRUE);
        snd.SetMaxFrameSize(1 << 20);
        static const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        aes.Create();
        aes.m_tKey.m_abyKey.assign(key, key + 16);
        des.Create();
        des.m_tKey.m_abyKey.assign(key, key + 8);
        des.m_tKey.m_byMode = RTP_CRYPT_DES;
        des.m_tKey.m_dwDesMode = 1;
    }
};

TSender* g_pSender = nullptr;  // made once, before the first input

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepGlobalMemPool();
    std::atexit([] { ZepMemPoolDestroyStacks(ZepGlobalMemPool()); });
    static TSender s;
    g_pSender = &s;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const u8 sel = data[0];
    std::vector<u8> body(data + 1, data + size);
    if (sel >= 0xF0) {
        // A received payload: AES or DES, with or without the padding bit.
        TRtpDecryptor& d = sel & 1 ? g_pSender->des : g_pSender->aes;
        TRtpPack p;
        p.m_pRealData = body.data();
        p.m_nRealSize = static_cast<i32>(body.size());
        p.m_byPadNum = sel & 2 ? 1 : 0;
        p.m_wSequence = 7;
        p.m_dwTimeStamp = 9;
        if (DecryptRtpData(d, &p) == 1) {
            volatile u8 sum = 0;
            for (i32 i = 0; i < p.m_nRealSize; ++i) sum = static_cast<u8>(sum + p.m_pRealData[i]);
        }
        return 0;
    }
    MedianetSettings().nSendPackSize = 64 + (sel >> 4) * 83;  // 64..1309: many fragments
    FRAMEHDR f{};
    f.m_byMediaType = kTypes[(sel & 0x0F) % sizeof kTypes];
    f.m_pData = body.data();
    f.m_dwDataSize = static_cast<u32>(body.size());
    g_pSender->snd.SetMediaType(f.m_byMediaType);
    g_pSender->snd.SendFrame(f);
    return 0;
}
