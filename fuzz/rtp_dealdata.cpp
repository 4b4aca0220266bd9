// Feeds arbitrary datagrams to the RTP session's packet parser, with its
// RTCP partner counting the sources. No socket is opened and no thread is
// started: the sessions are made with their sockets closed. Built with
// -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "medianet/vxvrtcp.h"
#include "medianet/vxvrtp.h"
#include "zep/zepmem.h"

namespace {

void OnPacket(TRtpPack* p, ZepParam) {
    // Touch every byte the parser hands out, so a bad bound shows.
    volatile u8 sum = 0;
    for (i32 i = 0; i < p->m_nRealSize; ++i) sum = static_cast<u8>(sum + p->m_pRealData[i]);
    for (i32 i = 0; i < 4 * p->m_nExSize; ++i) sum = static_cast<u8>(sum + p->m_pExData[i]);
}

struct TSessions {
    CVxvRtp rtp;
    CVxvRtcp rtcp;
    TSessions() {
        ZepMemPoolInit(nullptr, ZepGlobalMemPool());
        rtp.Create(0x5EED, FALSE, TRUE, 1);
        rtcp.Create(0x5EED);
        rtp.SetRtcp(&rtcp);
        rtcp.SetRtp(&rtp);
        rtp.SetCallBack(OnPacket, 0);
    }
};

TSessions* g_pSessions = nullptr;  // made once, before the first input

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The pool first, then the handler, then the sessions: at exit the
    // sessions return their blocks, the handler frees them, the pool goes.
    ZepGlobalMemPool();
    std::atexit([] { ZepMemPoolDestroyStacks(ZepGlobalMemPool()); });
    static TSessions s;
    g_pSessions = &s;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    TSessions& s = *g_pSessions;
    // The receive thread hands over at most 8204 bytes.
    if (nSize > 8204) return 0;
    std::vector<u8> d(pData, pData + nSize);
    s.rtp.DealData(d.data(), static_cast<u32>(d.size()));
    return 0;
}
