// The RTCP session: sources, statistics, reports and resend requests.
#include "medianet/vxvrtcp.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "medianet/netlog.h"
#include "netinternal.h"
#include "platform/clock.h"
#include "zep/zeplog.h"

namespace {

constexpr u64 kNtpUnixOffsetSec = 2208988800ULL;  // 1900-01-01 to 1970-01-01
constexpr u32 kNtpFracPerMs = 4294967;            // 2^32 / 1000

bool SameUserData(const TRemoteAddr& a, u32 dwLen, const u8* p) {
    return a.m_dwUserDataLen == dwLen && (dwLen == 0 || std::memcmp(a.m_abyUserData, p, dwLen) == 0);
}

// Gives the middle 32 bits of an NTP time stamp, the low 16 bits of the seconds over the high 16
// bits of the fraction, which is the form LSR and DLSR use.
u32 Middle32(u32 dwSec, u32 dwFrac) { return dwSec << 16 | dwFrac >> 16; }

}  // namespace

CVxvRtcp::~CVxvRtcp() { Reset(); }

void CVxvRtcp::Reset() {
    // The socket goes first, outside the lock: its close waits for the receive
    // thread, which may be inside DealData waiting for the lock.
    std::unique_ptr<CVxvSocket> sock;
    {
        std::lock_guard<std::mutex> lk(m_hSem);
        sock = std::move(m_pcSocket);
    }
    sock.reset();
    // Once the socket is gone, the rest is cleared under the lock; m_pcRtp is cleared too, so
    // SetRtp is needed after a new Create.
    std::lock_guard<std::mutex> lk(m_hSem);
    m_pReportBuf.reset();
    m_pRequestBuf.reset();
    m_tLocal = TRemoteAddr{};
    m_byRemoteNum = 0;
    for (auto& r : m_atRemote) r = TRemoteAddr{};
    m_bSentSinceReport = FALSE;
    m_nByeState = 0;
    m_dwSSRC = 0;
    m_tSenderInfo = TSenderInfo{};
    m_tCName = TSdesItem{};
    m_dwSourceNum = 0;
    for (u32 i = 0; i < RTCP_MAX_SOURCES; ++i) m_atSource[i] = TRtcpSource{};
    m_bNtpBase = false;
    m_pcRtp = nullptr;
}

u16 CVxvRtcp::Create(u32 dwSSRC) {
    if (dwSSRC == 0) return RTP_ERR_SSRC;
    // Reset takes m_hSem itself, so it must run before the lock; std::mutex is not recursive.
    Reset();
    std::lock_guard<std::mutex> lk(m_hSem);
    m_dwSSRC = dwSSRC;
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps the name terminated for strlen.
    if (::gethostname(host, sizeof host - 1) != 0) return RTP_ERR_HOSTNAME;
    m_tCName.byType = SDES_CNAME;
    const std::size_t len = std::strlen(host);
    m_tCName.byLen = static_cast<u8>(len > RTCP_CNAME_MAX ? RTCP_CNAME_MAX : len);
    std::memcpy(m_tCName.szText, host, m_tCName.byLen);
    auto sock = std::make_unique<CVxvSocket>();
    sock->SetMediaKind(VXV_KIND_DATA);
    // The socket calls this with ctx as this object; each datagram goes to DealDataFrom with its
    // sender address and port.
    sock->SetCallBack(
        [](u8* p, u32 n, ZepParam ctx) {
            if (!ctx) return;
            auto* self = reinterpret_cast<CVxvRtcp*>(ctx);
            CVxvSocket* s = self->Socket();
            if (s) self->DealDataFrom(p, n, s->SenderAddr(), s->SenderPort());
        },
        reinterpret_cast<ZepParam>(this));
    m_pcSocket = std::move(sock);
    m_pReportBuf.reset(static_cast<u8*>(ZepAllocMem(RTP_POOL_BLOCK)));
    m_pRequestBuf.reset(static_cast<u8*>(ZepAllocMem(RTP_POOL_BLOCK)));
    if (!m_pReportBuf || !m_pRequestBuf) return RTP_ERR_ALLOC;
    return RTP_OK;
}

u16 CVxvRtcp::SetLocalAddr(u32 dwAddr, u16 wPort, u32 dwUserDataLen, const u8* pbyUserData) {
    if (dwUserDataLen > VXV_MAX_USERDATA) return RTP_ERR_PARAM;
    if (dwUserDataLen && !pbyUserData) return RTP_ERR_USERDATA;
    CVxvSocket* sock;
    {
        std::lock_guard<std::mutex> lk(m_hSem);
        if (!m_pcSocket) return RTP_ERR_SOCKET;
        // Nothing is reopened when address, port and user data match and the socket has a handle.
        if (m_tLocal.m_dwAddr == dwAddr && m_tLocal.m_wPort == wPort && m_pcSocket->Handle() >= 0 &&
            SameUserData(m_tLocal, dwUserDataLen, pbyUserData))
            return RTP_OK;
        sock = m_pcSocket.get();
    }
    // Opening a receive socket waits for the receive thread, which may be in
    // DealData waiting for the lock: opened outside it. The socket object
    // lives until Reset, which only the owner calls.
    const bool group = medianet::IsMulticast(dwAddr) || medianet::IsBroadcastLike(dwAddr);
    if (!(group ? sock->Create(TRUE, dwAddr, wPort, 0) : sock->Create(TRUE, 0, wPort, dwAddr)))
        return RTP_ERR_SOCKET;
    // m_tLocal changes only after the socket opened; a failed Create keeps the previous address.
    std::lock_guard<std::mutex> lk(m_hSem);
    m_tLocal.m_dwAddr = dwAddr;
    m_tLocal.m_wPort = wPort;
    m_tLocal.m_dwUserDataLen = dwUserDataLen;
    if (dwUserDataLen) std::memcpy(m_tLocal.m_abyUserData, pbyUserData, dwUserDataLen);
    static const u8 kNone = 0;
    sock->SetUserData(dwUserDataLen, dwUserDataLen ? pbyUserData : &kNone);
    return RTP_OK;
}

u16 CVxvRtcp::SetRemoteAddr(u8 byNum, const TRemoteAddr* patRemote) {
    // All entries are checked before anything changes; slots past byNum are cleared.
    if (byNum > RTP_MAX_REMOTE || (byNum && !patRemote)) return RTP_ERR_PARAM;
    for (u8 i = 0; i < byNum; ++i)
        if (patRemote[i].m_dwUserDataLen > VXV_MAX_USERDATA) return RTP_ERR_PARAM;
    std::lock_guard<std::mutex> lk(m_hSem);
    for (u8 i = 0; i < RTP_MAX_REMOTE; ++i) m_atRemote[i] = i < byNum ? patRemote[i] : TRemoteAddr{};
    m_byRemoteNum = byNum;
    return RTP_OK;
}

u16 CVxvRtcp::SetBroadcast() {
    std::lock_guard<std::mutex> lk(m_hSem);
    return m_pcSocket && m_pcSocket->SetBroadcast() ? RTP_OK : RTP_ERR_SOCKET;
}

void CVxvRtcp::SetRtp(CVxvRtp* pcRtp) {
    std::lock_guard<std::mutex> lk(m_hSem);
    m_pcRtp = pcRtp;
}

// Callers hold m_hSem. The first call pins wall-clock time, moved to the NTP epoch, to the tick
// count; later values advance by ticks only.
void CVxvRtcp::NtpNow(u32* pdwSec, u32* pdwFrac) {
    const u32 tick = plat::TickCount32();
    if (!m_bNtpBase) {
        m_qwNtpBaseMs = plat::RealtimeMs() + kNtpUnixOffsetSec * 1000;
        m_dwNtpBaseTick = tick;
        m_bNtpBase = true;
    }
    // The u32 tick difference survives one counter wrap. The fraction is ms % 1000 times
    // 2^32/1000: 500 ms gives 2147483500, about half.
    const u64 ms = m_qwNtpBaseMs + static_cast<u32>(tick - m_dwNtpBaseTick);
    *pdwSec = static_cast<u32>(ms / 1000);
    *pdwFrac = static_cast<u32>(ms % 1000) * kNtpFracPerMs;
}

void CVxvRtcp::GetNtpTime(u32* pdwSec, u32* pdwFrac) {
    std::lock_guard<std::mutex> lk(m_hSem);
    NtpNow(pdwSec, pdwFrac);
}

// One call per sent packet; m_bSentSinceReport makes the next report an SR carrying these totals.
void CVxvRtcp::UpdateSendInfo(u32 dwPayloadLen, u32 dwTimeStamp) {
    std::lock_guard<std::mutex> lk(m_hSem);
    ++m_tSenderInfo.dwPackets;
    m_tSenderInfo.dwOctets += dwPayloadLen;
    m_bSentSinceReport = TRUE;
    NtpNow(&m_tSenderInfo.dwNtpSec, &m_tSenderInfo.dwNtpFrac);
    m_tSenderInfo.dwRtpTime = dwTimeStamp;
}

TRtcpSource* CVxvRtcp::Find(u32 dwSSRC) {
    if (dwSSRC == 0) return nullptr;
    for (u32 i = 0; i < m_dwSourceNum; ++i)
        if (m_atSource[i].m_dwSSRC == dwSSRC) return &m_atSource[i];
    return nullptr;
}

TRtcpSource* CVxvRtcp::AddSource(u32 dwSSRC) {
    if (TRtcpSource* s = Find(dwSSRC)) return s;
    TRtcpSource* rec = nullptr;
    // A slot with bBye and SSRC 0 is reused first, else one is appended; when the table is full,
    // slot 0 is overwritten.
    for (u32 i = 0; i < m_dwSourceNum && !rec; ++i)
        if (m_atSource[i].bBye && m_atSource[i].m_dwSSRC == 0) rec = &m_atSource[i];
    if (!rec) rec = m_dwSourceNum < RTCP_MAX_SOURCES ? &m_atSource[m_dwSourceNum++] : &m_atSource[0];
    *rec = TRtcpSource{};
    rec->m_dwSSRC = dwSSRC;
    rec->dwProbation = 1;
    return rec;
}

u16 CVxvRtcp::UpdateRcvInfo(u32 dwSSRC, u64 qwArrivalUs, u32 dwTimeStamp, u16 wSeq, u8 byPayload) {
    std::lock_guard<std::mutex> lk(m_hSem);
    // A packet carrying this session's own SSRC is a collision: BYE state 0 becomes 1, so the next
    // report carries a BYE.
    if (dwSSRC == m_dwSSRC) {
        if (m_nByeState == 0) m_nByeState = 1;
        return RTP_ERR_OWN_SSRC;
    }
    TRtcpSource* s = Find(dwSSRC);
    if (!s) {
        // The first packet of an unknown source only creates its record, on probation; it is not
        // counted.
        AddSource(dwSSRC);
        return RTP_OK;
    }
    if (s->bBye) return RTP_OK;
    s->bReport = TRUE;
    // RFC 3550 A.1
    const u16 udelta = static_cast<u16>(wSeq - s->wMaxSeq);
    auto initSeq = [s](u16 seq) {
        s->dwBaseSeq = seq;
        s->wMaxSeq = seq;
        s->dwBadSeq = RTP_SEQ_MOD + 1;
        s->dwCycles = 0;
        s->dwReceived = 0;
        s->dwReceivedPrior = 0;
        s->dwExpectedPrior = 0;
        s->bTransit = FALSE;  // a new run of the source: its clock may have moved
    };
    // With probation 1 and wMaxSeq 99, packet 100 ends probation, runs initSeq(100) and is
    // counted; a gap restarts probation at RTP_MIN_SEQUENTIAL - 1.
    if (s->dwProbation) {
        if (wSeq == static_cast<u16>(s->wMaxSeq + 1)) {
            --s->dwProbation;
            s->wMaxSeq = wSeq;
            if (s->dwProbation != 0) return RTP_OK;
            initSeq(wSeq);
        } else {
            s->dwProbation = RTP_MIN_SEQUENTIAL - 1;
            s->wMaxSeq = wSeq;
            return RTP_OK;
        }
    } else if (udelta < RTP_MAX_DROPOUT) {
        // udelta is the forward distance mod 2^16; a smaller number inside the dropout window is a
        // wrap: max 65535 then 2 gives udelta 3 and adds RTP_SEQ_MOD to dwCycles.
        if (wSeq < s->wMaxSeq) s->dwCycles += RTP_SEQ_MOD;
        s->wMaxSeq = wSeq;
    } else if (udelta <= RTP_SEQ_MOD - RTP_MAX_MISORDER) {
        // A big jump is taken only if the next packet follows it: the first stores seq + 1, and a
        // match restarts the sequence. Reordered packets behind wMaxSeq fall through and are
        // counted.
        if (wSeq == s->dwBadSeq) {
            initSeq(wSeq);
        } else {
            s->dwBadSeq = (wSeq + 1u) & (RTP_SEQ_MOD - 1);
            return RTP_OK;
        }
    }
    // RFC 3550 A.8: transit = arrival in the source's clock units - RTP time
    // stamp, modulo 2^32; the first packet only sets it.
    const u32 arrival = static_cast<u32>(qwArrivalUs * RtpClockRate(byPayload) / 1000000u);
    const u32 transit = arrival - dwTimeStamp;
    if (s->bTransit) {
        const i32 d = static_cast<i32>(transit - s->dwTransit);
        const u32 ad = d < 0 ? static_cast<u32>(-static_cast<std::int64_t>(d)) : static_cast<u32>(d);
        // Jitter is kept times 16: J += |D| - (J + 8) / 16; the report shifts it back.
        s->dwJitter += ad - ((s->dwJitter + 8) >> 4);
    }
    s->dwTransit = transit;
    s->bTransit = TRUE;
    ++s->dwReceived;
    return RTP_OK;
}

u32 CVxvRtcp::BuildRtcpReport(u8* pbyBuf) {
    std::lock_guard<std::mutex> lk(m_hSem);
    return BuildLocked(pbyBuf);
}

u32 CVxvRtcp::BuildLocked(u8* p) {
    const u32 cap = RTCP_REPORT_CAPACITY;
    if (cap < 28) return 0;
    u32 len;
    u8 byType;
    RtpPut32(p + 4, m_dwSSRC);
    // An SR is sent only if a packet went out since the last report; clearing the flag makes the
    // next one an RR unless more are sent.
    if (m_bSentSinceReport) {
        // SR: header, SSRC, NTP seconds, NTP fraction, RTP time stamp, packets, octets.
        m_bSentSinceReport = FALSE;
        byType = RTCP_SR;
        RtpPut32(p + 8, m_tSenderInfo.dwNtpSec);
        RtpPut32(p + 12, m_tSenderInfo.dwNtpFrac);
        RtpPut32(p + 16, m_tSenderInfo.dwRtpTime);
        RtpPut32(p + 20, m_tSenderInfo.dwPackets);
        RtpPut32(p + 24, m_tSenderInfo.dwOctets);
        len = 28;
    } else {
        byType = RTCP_RR;
        len = 8;
    }
    u32 nowSec, nowFrac;
    NtpNow(&nowSec, &nowFrac);
    // The header at offset 0 is written after the loop, when the block count and length are known;
    // its length is len / 4 - 1, so an empty 8-byte RR gives 1.
    u32 blocks = 0;
    // Only sources updated since the last report get a block, at most RTCP_MAX_BLOCKS of them.
    for (u32 i = 0; i < m_dwSourceNum && blocks < RTCP_MAX_BLOCKS; ++i) {
        TRtcpSource& s = m_atSource[i];
        if (!s.bReport || s.m_dwSSRC == 0) continue;
        s.bReport = FALSE;
        // RFC 3550 6.4.1
        const u32 ext = s.dwCycles + s.wMaxSeq;
        // Extended highest = dwCycles + wMaxSeq; base 10, no cycles and max 109 give expected 100.
        const u32 expected = ext - s.dwBaseSeq + 1;
        const i32 expInterval = static_cast<i32>(expected - s.dwExpectedPrior);
        const i32 rcvInterval = static_cast<i32>(s.dwReceived - s.dwReceivedPrior);
        const i32 lost = expInterval - rcvInterval;
        // Computed as lost * 256 / expected over the interval: 100 expected and 10 lost give 25;
        // more received than expected gives 0.
        const u32 fraction = expInterval > 0 && lost > 0 ? static_cast<u32>((static_cast<std::int64_t>(lost) << 8) /
                                                                            expInterval)
                                                         : 0;
        s.tOut.dwSSRC = s.m_dwSSRC;
        s.tOut.dwLost = (fraction & 0xFF) << 24 | ((expected - s.dwReceived) & 0xFFFFFF);
        s.tOut.dwHighestSeq = ext;
        s.tOut.dwJitter = s.dwJitter >> 4;
        // LSR and DLSR stay 0 until an SR from the source has been stored.
        const bool bHadSR = s.tLastSR.dwNtpSec != 0 || s.tLastSR.dwNtpFrac != 0;
        s.tOut.dwLSR = bHadSR ? Middle32(s.tLastSR.dwNtpSec, s.tLastSR.dwNtpFrac) : 0;
        // DLSR = now - dwLsrArrival in middle-32 form, in units of 1/65536 s.
        s.tOut.dwDLSR = bHadSR ? Middle32(nowSec, nowFrac) - s.dwLsrArrival : 0;
        // The baselines advance even if the block is then dropped for lack of room.
        s.dwExpectedPrior = expected;
        s.dwReceivedPrior = s.dwReceived;
        if (cap - len < RTCP_REPORT_BLOCK_LEN) continue;
        // Block: SSRC, fraction | cumulative, highest, jitter, LSR, DLSR.
        const u32 w[6] = {s.tOut.dwSSRC, s.tOut.dwLost, s.tOut.dwHighestSeq, s.tOut.dwJitter, s.tOut.dwLSR,
                          s.tOut.dwDLSR};
        for (u32 k = 0; k < 6; ++k) RtpPut32(p + len + 4 * k, w[k]);
        len += RTCP_REPORT_BLOCK_LEN;
        ++blocks;
    }
    // Header: V=2, report count, type, length in words - 1.
    RtpPut32(p, 0x80000000u | blocks << 24 | static_cast<u32>(byType) << 16 | (len / 4 - 1));

    const u32 cnameLen = m_tCName.byLen;
    // The chunk holds header, SSRC, type, length and text, padded with at least one zero byte to a
    // word: a CNAME of length 5 gives 16 bytes, and one of length 6 gives 20.
    const u32 sdesLen = 8 + ((cnameLen + 6) & ~3u);
    if (cap - len >= sdesLen) {
        u8* q = p + len;
        std::memset(q, 0, sdesLen);
        RtpPut32(q, RTCP_SDES_HEADER + ((cnameLen + 6) >> 2));
        RtpPut32(q + 4, m_dwSSRC);
        q[8] = m_tCName.byType;
        q[9] = static_cast<u8>(cnameLen);
        std::memcpy(q + 10, m_tCName.szText, cnameLen);
        len += sdesLen;
    }
    // State 1 becomes 2, so the BYE is sent once.
    if (m_nByeState == 1 && cap - len >= 8) {
        RtpPut32(p + len, RTCP_BYE_WORD);
        RtpPut32(p + len + 4, m_dwSSRC);
        len += 8;
        m_nByeState = 2;
    }
    return len;
}

u16 CVxvRtcp::SendRtcpReport() {
    std::lock_guard<std::mutex> lk(m_hSem);
    if (!m_pReportBuf || !m_pcSocket) return RTP_ERR_NOT_READY;
    u8* buf = m_pReportBuf.get();
    const u32 len = BuildLocked(buf);
    if (len == 0) return RTP_OK;
    // The same compound packet goes to each remote with a nonzero address and port; SendTo results
    // are not checked.
    for (u8 i = 0; i < m_byRemoteNum; ++i) {
        const TRemoteAddr& r = m_atRemote[i];
        if (r.m_dwAddr == 0 || r.m_wPort == 0) continue;
        m_pcSocket->SendTo(len, buf, r.m_dwAddr, r.m_wPort);
    }
    return RTP_OK;
}

u16 CVxvRtcp::SendRSQ(const u8* pbyRequest) {
    std::lock_guard<std::mutex> lk(m_hSem);
    if (!m_pRequestBuf || !m_pcSocket || !pbyRequest) return RTP_ERR_RTCP_NOT_READY;
    if (m_byRemoteNum == 0) return RTP_OK;
    const TRemoteAddr& r = m_atRemote[0];
    // Only the first remote is asked, and not when it has no address or equals the local address
    // and port.
    if (r.m_dwAddr == 0 || (r.m_dwAddr == m_tLocal.m_dwAddr && r.m_wPort == m_tLocal.m_wPort)) return RTP_OK;
    // User data, then header, SSRC and the request with its item type and length.
    u8* p = m_pRequestBuf.get();
    const u32 ud = r.m_dwUserDataLen;
    std::memcpy(p, r.m_abyUserData, ud);
    RtpPut32(p + ud, RSQ_PACK_HEADER);
    RtpPut32(p + ud + 4, m_dwSSRC);
    // RSQ_REQ_LEN request bytes are copied, then the item type and length are overwritten with
    // fixed values.
    std::memcpy(p + ud + 8, pbyRequest, RSQ_REQ_LEN);
    p[ud + 8 + RSQ_OFF_ITEM_TYPE] = RSQ_ITEM_TYPE;
    p[ud + 8 + RSQ_OFF_ITEM_LEN] = RSQ_ITEM_LEN;
    return m_pcSocket->SendTo(ud + RSQ_PACK_LEN, p, r.m_dwAddr, r.m_wPort);
}

u16 CVxvRtcp::SendUserDefinedBuff(u32 dwLen, u32 dwAddr, u16 wPort, const u8* pbyData) {
    std::lock_guard<std::mutex> lk(m_hSem);
    if (!m_pcSocket) return RTP_ERR_RTCP_NOT_READY;
    return m_pcSocket->SendUserDefinedBuff(dwAddr, wPort, pbyData, dwLen);
}

int CVxvRtcp::ByeState() {
    std::lock_guard<std::mutex> lk(m_hSem);
    return m_nByeState;
}

// Counts slots with a nonzero SSRC, not m_dwSourceNum.
int CVxvRtcp::SourceNum() {
    std::lock_guard<std::mutex> lk(m_hSem);
    int n = 0;
    for (u32 i = 0; i < m_dwSourceNum; ++i)
        if (m_atSource[i].m_dwSSRC) ++n;
    return n;
}

bool CVxvRtcp::FindSource(u32 dwSSRC, TRtcpSource* ptOut) {
    std::lock_guard<std::mutex> lk(m_hSem);
    const TRtcpSource* s = Find(dwSSRC);
    if (!s) return false;
    // The record is copied under the lock; a null ptOut only tests presence.
    if (ptOut) *ptOut = *s;
    return true;
}

u16 VxvSendSessionReport(CVxvRtp* pcRtp, CVxvRtcp* pcRtcp) {
    // pcRtp is only checked for null.
    if (!pcRtp || !pcRtcp) return RTP_ERR_NOT_READY;
    return pcRtcp->SendRtcpReport();
}
