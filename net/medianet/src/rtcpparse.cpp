// Received RTCP compound packets: reports, SDES (with resend requests) and
// BYE. Every part is read only within its own length, and the length within
// the datagram.
#include <cstring>

#include "medianet/netlog.h"
#include "medianet/vxvrtcp.h"
#include "zep/zeplog.h"

namespace {

u32 Middle32(u32 dwSec, u32 dwFrac) { return dwSec << 16 | dwFrac >> 16; }

}  // namespace

void CVxvRtcp::DealData(u8* pbyData, u32 dwLen) {
    if (!pbyData) return;
    TRsqRequest reqs[RTCP_MAX_BLOCKS];
    u32 nReqs = 0;
    CVxvRtp* rtp;
    {
        std::lock_guard<std::mutex> lk(m_hSem);
        const u32 n = m_tLocal.m_dwUserDataLen;
        if (n > 0 && dwLen > n && !(pbyData[0] >= 0x80 && pbyData[0] <= 0xBF)) {
            pbyData += n;
            dwLen -= n;
        }
        u32 at = 0;
        while (dwLen - at >= 4) {
            // Part header: V(2) P(1) count(5), type, u16 length in words - 1.
            const u8* part = pbyData + at;
            const u8 byCount = part[0] & 0x1F;
            const u8 byType = part[1];
            const u32 partLen = 4u * RtpGet16(part + 2);
            if (partLen > dwLen - at - 4) {
                ZepPrintf(TRUE, FALSE, "[CVxvRtcp::DealData] Invalid RTCP packet.\n");
                break;
            }
            // body: the part after its header word, partLen bytes
            const u8* body = part + 4;
            switch (byType) {
            case RTCP_SR:
            case RTCP_RR: DealReport(body, partLen, byType, byCount); break;
            case RTCP_SDES: DealSdes(body, partLen, byCount, reqs, &nReqs); break;
            case RTCP_BYE: DealBye(body, partLen, byCount); break;
            default: break;
            }
            at += partLen + 4;
        }
        rtp = m_pcRtp;
    }
    // Resend answers send through the RTP session, whose locks come before
    // this session's.
    for (u32 i = 0; i < nReqs && rtp; ++i) rtp->DealRSQBackQuest(reqs[i]);
}

void CVxvRtcp::DealReport(const u8* p, u32 dwLen, u8 byType, u8 byCount) {
    if (dwLen < 4) return;
    const u32 ssrc = RtpGet32(p);
    if (ssrc == m_dwSSRC) {
        if (m_nByeState == 0) m_nByeState = 1;
        return;
    }
    TRtcpSource* s = AddSource(ssrc);
    u32 at = 4;
    if (byType == RTCP_SR) {
        if (dwLen < 4 + RTCP_SENDER_INFO_LEN) return;
        // Sender info: NTP s, NTP frac, RTP time stamp, packets, octets.
        s->tLastSR.dwNtpSec = RtpGet32(p + 4);
        s->tLastSR.dwNtpFrac = RtpGet32(p + 8);
        s->tLastSR.dwRtpTime = RtpGet32(p + 12);
        s->tLastSR.dwPackets = RtpGet32(p + 16);
        s->tLastSR.dwOctets = RtpGet32(p + 20);
        u32 sec, frac;
        NtpNow(&sec, &frac);
        s->dwLsrArrival = Middle32(sec, frac);
        s->byLastType = RTCP_SR;
        at += RTCP_SENDER_INFO_LEN;
    } else {
        s->byLastType = RTCP_RR;
    }
    for (u32 i = 0; i < byCount && dwLen - at >= RTCP_REPORT_BLOCK_LEN; ++i, at += RTCP_REPORT_BLOCK_LEN) {
        const u8* b = p + at;
        if (RtpGet32(b) != m_dwSSRC) continue;
        TReportBlock& in = s->tIn;
        in.dwSSRC = RtpGet32(b);
        in.dwLost = RtpGet32(b + 4);
        in.dwHighestSeq = RtpGet32(b + 8);
        in.dwJitter = RtpGet32(b + 12);
        in.dwLSR = RtpGet32(b + 16);
        in.dwDLSR = RtpGet32(b + 20);
    }
}

void CVxvRtcp::DealSdes(const u8* p, u32 dwLen, u8 byCount, TRsqRequest* ptReqs, u32* pdwReqs) {
    u32 at = 0;
    for (u32 i = 0; i < byCount; ++i) {
        // Chunk: u32 SSRC, then items of u8 type, u8 length, text.
        if (dwLen - at < 6) return;
        const u8* c = p + at;
        const u32 ssrc = RtpGet32(c);
        const u8 itemType = c[4];
        const u8 itemLen = c[5];
        if (itemLen > dwLen - at - 6) return;
        if (itemType == RSQ_ITEM_TYPE && dwLen == RSQ_PACK_LEN - 4 && itemLen == RSQ_ITEM_LEN) {
            if (m_pcRtp && *pdwReqs < RTCP_MAX_BLOCKS) ptReqs[(*pdwReqs)++] = TRsqRequest::Decode(c + 4);
        } else if (itemType == SDES_CNAME) {
            if (TRtcpSource* s = Find(ssrc)) {
                s->tCName.byType = itemType;
                s->tCName.byLen = itemLen;
                std::memcpy(s->tCName.szText, c + 6, itemLen);
                s->tCName.szText[itemLen] = '\0';
            }
        }
        const u32 step = ((static_cast<u32>(itemLen) + 6) & ~3u) + 4;
        if (step > dwLen - at) return;
        at += step;
    }
}

void CVxvRtcp::DealBye(const u8* p, u32 dwLen, u8 byCount) {
    for (u32 i = 0; i < byCount && 4 * (i + 1) <= dwLen; ++i) {
        if (TRtcpSource* s = Find(RtpGet32(p + 4 * i))) {
            s->bBye = TRUE;
            s->m_dwSSRC = 0;
        }
    }
}
