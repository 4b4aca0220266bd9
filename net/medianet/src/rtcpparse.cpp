// Received RTCP compound packets: reports, SDES (with resend requests) and
// BYE. Every part is read only within its own length, and the length within
// the datagram.
#include <cstring>

#include "medianet/netlog.h"
#include "platform/clock.h"
#include "medianet/vxvrtcp.h"
#include "zep/zeplog.h"

namespace {

u32 Middle32(u32 dwSec, u32 dwFrac) { return dwSec << 16 | dwFrac >> 16; }

}  // namespace

// Passes -1 as the remote. Deal's per-remote budget applies only to indexes 0 and up, so no
// remote's per-second count is charged for requests found here.
void CVxvRtcp::DealData(u8* pbyData, u32 dwLen) { Deal(pbyData, dwLen, -1); }

void CVxvRtcp::DealDataFrom(u8* pbyData, u32 dwLen, u32 dwAddr, u16 wPort) {
    int remote = -1;
    bool anyRemote = false;
    {
        std::lock_guard<std::mutex> lk(m_hSem);
        // The scan ends at the first entry whose address and port both match the sender. A zero
        // source port never matches. anyRemote records whether any entry scanned so far has both
        // an address and a port set.
        for (u8 i = 0; i < m_byRemoteNum && remote < 0; ++i) {
            const TRemoteAddr& r = m_atRemote[i];
            anyRemote = anyRemote || (r.m_dwAddr != 0 && r.m_wPort != 0);
            if (r.m_dwAddr == dwAddr && r.m_wPort == wPort && wPort != 0) remote = i;
        }
    }
    // A session that names no remote (one that only listens) hears reports
    // from any source, but takes no resend requests: it has no peer to
    // answer.
    if (!anyRemote) {
        Deal(pbyData, dwLen, kNoRequests);
        return;
    }
    if (remote < 0) {
        MedianetLevelLine(2, "[CVxvRtcp::DealDataFrom] datagram from a source that is no remote of the session, dropped\n");
        return;
    }
    Deal(pbyData, dwLen, remote);
}

// Parsing runs under m_hSem, so the source table and the per-remote counters change together.
// Resend requests are only collected into reqs here and are answered after the lock is released.
void CVxvRtcp::Deal(u8* pbyData, u32 dwLen, int nRemote) {
    if (!pbyData) return;
    TRsqRequest reqs[RTCP_MAX_BLOCKS];
    u32 nReqs = 0;
    CVxvRtp* rtp;
    {
        std::lock_guard<std::mutex> lk(m_hSem);
        const u32 n = m_tLocal.m_dwUserDataLen;
        // The prefix is skipped only when the first byte is outside 0x80..0xBF, the range of a
        // version-2 first byte. For example, n=4, dwLen=60 and a first byte of 0x12 leaves 56
        // bytes to parse from offset 4.
        if (n > 0 && dwLen > n && !(pbyData[0] >= 0x80 && pbyData[0] <= 0xBF)) {
            pbyData += n;
            dwLen -= n;
        }
        u32 at = 0;
        // at only grows by partLen + 4, and partLen is at most dwLen - at - 4. So at never passes
        // dwLen, and the unsigned subtraction cannot wrap.
        while (dwLen - at >= 4) {
            // Part header: V(2) P(1) count(5), type, u16 length in words - 1.
            const u8* part = pbyData + at;
            const u8 byCount = part[0] & 0x1F;
            const u8 byType = part[1];
            // For example, a length field of 6 gives a 24-byte body, and the next part starts 28
            // bytes after this one.
            const u32 partLen = 4u * RtpGet16(part + 2);
            // An oversized part ends the walk. Parts already handled keep their effects.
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
        // A listen-only session drops every request it collected.
        if (nRemote == kNoRequests) nReqs = 0;
        if (nRemote >= 0 && nReqs > 0) {
            const u32 now = plat::TickCount32();
            u32& second = m_adwRsqSecond[nRemote];
            u32& count = m_adwRsqCount[nRemote];
            // Each remote has a window of 1000 ticks that restarts once that many have passed. The
            // unsigned difference stays correct across a tick-counter wrap.
            if (now - second >= 1000) {
                second = now;
                count = 0;
            }
            // For example, with a limit of 8, a count of 6 and 5 new requests, room is 2. Three
            // requests are dropped and the count reaches 8.
            const u32 room = count < RTCP_MAX_RSQ_PER_SEC ? RTCP_MAX_RSQ_PER_SEC - count : 0;
            if (nReqs > room) {
                MedianetLevelLine(2, "[CVxvRtcp::DealData] remote %d: more than %u resend requests a second, %u dropped\n",
                                  nRemote, RTCP_MAX_RSQ_PER_SEC, nReqs - room);
                nReqs = room;
            }
            count += nReqs;
        }
    }
    // Resend answers send through the RTP session, whose locks come before
    // this session's.
    for (u32 i = 0; i < nReqs && rtp; ++i) rtp->DealRSQBackQuest(reqs[i]);
}

void CVxvRtcp::DealReport(const u8* p, u32 dwLen, u8 byType, u8 byCount) {
    // Fewer than 4 bytes cannot hold the sender SSRC.
    if (dwLen < 4) return;
    const u32 ssrc = RtpGet32(p);
    // A report carrying this session's own SSRC only moves m_nByeState from 0 to 1 and is
    // otherwise ignored.
    if (ssrc == m_dwSSRC) {
        if (m_nByeState == 0) m_nByeState = 1;
        return;
    }
    // The source is looked up or added before the sender-info length check. A truncated SR
    // therefore still touches the table but records nothing else.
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
        // The arrival time is stored in the same middle-32 form that report blocks use for LSR.
        s->dwLsrArrival = Middle32(sec, frac);
        s->byLastType = RTCP_SR;
        at += RTCP_SENDER_INFO_LEN;
    } else {
        s->byLastType = RTCP_RR;
    }
    // Blocks are read only while a whole block remains, so a count larger than the body holds is
    // cut short. Only the block about this session's SSRC is kept; if there are several, the last
    // one wins.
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

// Only the first item of each chunk is read, and each chunk is assumed to hold a single item
// before its null padding.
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
        // A resend request is recognised only when the whole SDES body has the request size and
        // the item has the request length. Decoding starts at the item-type byte. Requests past
        // RTCP_MAX_BLOCKS, or arriving with no RTP session, are dropped.
        if (itemType == RSQ_ITEM_TYPE && dwLen == RSQ_PACK_LEN - 4 && itemLen == RSQ_ITEM_LEN) {
            if (m_pcRtp && *pdwReqs < RTCP_MAX_BLOCKS) ptReqs[(*pdwReqs)++] = TRsqRequest::Decode(c + 4);
        } else if (itemType == SDES_CNAME) {
            // A CNAME is stored only for a source that is already known, because Find does not add
            // sources.
            if (TRtcpSource* s = Find(ssrc)) {
                s->tCName.byType = itemType;
                s->tCName.byLen = itemLen;
                std::memcpy(s->tCName.szText, c + 6, itemLen);
                s->tCName.szText[itemLen] = '\0';
            }
        }
        // The step covers the SSRC, the item and at least one null byte, rounded up to 4. For
        // itemLen 5: (11 & ~3) + 4 = 12. For itemLen 6: (12 & ~3) + 4 = 16.
        const u32 step = ((static_cast<u32>(itemLen) + 6) & ~3u) + 4;
        // A step past the body ends the scan, which keeps at within dwLen.
        if (step > dwLen - at) return;
        at += step;
    }
}

void CVxvRtcp::DealBye(const u8* p, u32 dwLen, u8 byCount) {
    // Each SSRC takes 4 bytes. The count is limited to as many SSRCs as the body fully holds.
    for (u32 i = 0; i < byCount && 4 * (i + 1) <= dwLen; ++i) {
        if (TRtcpSource* s = Find(RtpGet32(p + 4 * i))) {
            s->bBye = TRUE;
            // Clears the SSRC stored for the source as well as flagging it as gone.
            s->m_dwSSRC = 0;
        }
    }
}
