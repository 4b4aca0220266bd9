// Feeds arbitrary datagrams to the RTCP session's compound-packet parser:
// reports, SDES items, BYE and resend requests, which go on to the RTP
// partner's resend buffer. No socket is opened and no thread is started: the
// sessions are made with their sockets closed, so resend answers are read
// from the buffer and refused at the send. Built with
// -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "medianet/vxvrtcp.h"
#include "medianet/vxvrtp.h"
#include "zep/zepmem.h"

namespace {

struct TSessions {
    CVxvRtp rtp;
    CVxvRtcp rtcp;
    TSessions() {
        ZepMemPoolInit(nullptr, ZepGlobalMemPool());
        rtp.Create(0x5EED, FALSE, TRUE, 1);
        rtcp.Create(0x5EED);
        rtp.SetRtcp(&rtcp);
        rtcp.SetRtp(&rtp);
        rtp.ResetRSFlag(128, TRUE);
        TRemoteAddr r;
        r.m_dwAddr = 0x0100007F;
        r.m_wPort = 9;
        rtp.SetRemoteAddr(1, &r);
        // Packets 0..199 in the resend buffer, five a frame.
        u8 pack[RLB_PACK_SIZE] = {0x80, 96};
        for (u32 seq = 0; seq < 200; ++seq) {
            RtpPut16(pack + 2, static_cast<u16>(seq));
            RtpPut32(pack + 4, seq / 5 * 3000);
            rtp.WriteRLB(static_cast<u16>(seq), seq / 5 * 3000, pack, static_cast<i32>(12 + seq));
        }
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
    if (nSize > 8204) return 0;
    std::vector<u8> d(pData, pData + nSize);
    s.rtcp.DealData(d.data(), static_cast<u32>(d.size()));
    // A report from what was heard: reads every source record.
    u8 report[RTCP_REPORT_CAPACITY];
    s.rtcp.BuildRtcpReport(report);
    return 0;
}
