// Feeds sequences of arbitrary RTP packets to a started receiver through its
// packet entry: payload types drawn from the receiver's tables, with and
// without header extensions, enciphered or not, so that every check, the
// reordering table and every assembler run. No socket is opened. Built with
// -fsanitize=fuzzer,address,undefined.
//
// Input: one byte of switches, then packets: payload-type index, flags
// (marker, extension words, new SSRC, encipher), sequence step, time-stamp
// step (2 bytes), payload length (2 bytes), extension words, payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzzinput.h"
#include "medianet/netrcv.h"
#include "medianet/rtpcrypt.h"
#include "zep/zepmem.h"

namespace {

constexpr u8 kTypes[] = {0,  4,  5,  8,  9,  15,  18,  26,  31,  33,  34,  95,  96,  97,
                         98, 99, 100, 102, 103, 104, 105, 106, 107, 111, 112, 117, 101, 20};
const u8 kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

volatile u32 g_dwSink = 0;

void ReadFrame(FRAMEHDR* f, ZepParam) {
    u32 sum = f->m_dwDataSize;
    for (u32 i = 0; i < f->m_dwDataSize; ++i) sum += f->m_pData[i];
    g_dwSink = g_dwSink + sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepMemPoolInit(nullptr, ZepGlobalMemPool());
    std::atexit([] { ZepMemPoolDestroyStacks(ZepGlobalMemPool()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    CFuzzInput in(pData, nSize);
    const u32 sw = in.Take(1);
    CVxvNetRcv r;
    if (r.Create() != 0) return 0;
    r.SetMaxFrameSize(sw & 1 ? 65536 : 4000, (sw >> 1) & 1);
    r.SetFrameCallBack(ReadFrame, 0);
    r.SetPsFrameCallBack(ReadFrame, 0);
    r.SetNoPPSSPSStillCallback((sw >> 2) & 1);
    r.SetCallBackFrameWithOutPs(!((sw >> 3) & 1));
    r.SetTimeStampSample((sw >> 4) & 1 ? 90000 : 0);
    const bool crypt = (sw >> 5) & 1;
    const bool active = (sw >> 6) & 1;
    u8 realPt = 0;
    if (crypt) r.SetDecryptKey(kKey, 16, RTP_CRYPT_AES, 2, 0);
    r.StartRcv();

    TRtpEncryptor enc;
    enc.Create();
    enc.m_tKey.m_abyKey.assign(kKey, kKey + 16);
    u16 seq = 0;
    u32 ts = 0, ssrc = 0x1000;
    for (int n = 0; n < 256 && !in.Empty(); ++n) {
        const u8 pt = kTypes[in.Take(1) % sizeof kTypes];
        const u32 flags = in.Take(1);
        seq = static_cast<u16>(seq + static_cast<std::int8_t>(in.Take(1)));
        ts += in.Take(2);
        if (flags & 0x10) ++ssrc;
        const u32 len = in.Take(2) % 1600;
        std::vector<u8> ext = in.Bytes(4 * ((flags >> 1) & 3));
        std::vector<u8> payload = in.Bytes(len);
        if (active && realPt == 0) {
            realPt = pt;
            r.SetActivePT(96, realPt);
        }
        TRtpPack k;
        k.m_byPayload = active && (flags & 0x40) ? 96 : pt;
        k.m_wSequence = seq;
        k.m_dwTimeStamp = ts;
        k.m_byMark = flags & 1;
        k.m_dwSSRC = ssrc;
        k.m_pRealData = payload.data();
        k.m_nRealSize = static_cast<i32>(payload.size());
        if (!ext.empty()) {
            k.m_byExtence = 1;
            k.m_pExData = ext.data();
            k.m_nExSize = static_cast<i32>(ext.size() / 4);
        }
        if (crypt && (flags & 0x20) && payload.size() <= static_cast<std::size_t>(MAX_SND_ENCRYPT_PACK_SIZE)) {
            if (EncryptRtpData(enc, &k, seq) != 0) continue;
            // The receiver deciphers in its own buffer: the packet's bytes are ours.
            payload.assign(k.m_pRealData, k.m_pRealData + k.m_nRealSize);
            k.m_pRealData = payload.data();
        }
        r.DealRtpPack(&k);
    }
    return 0;
}
