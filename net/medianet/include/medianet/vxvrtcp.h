#pragma once
// The RTCP session: keeps the table of the sources its RTP partner hears,
// sends sender or receiver reports with the host name as CNAME, sends resend
// requests, and hands the requests that arrive to its RTP partner.
#include <memory>
#include <mutex>

#include "medianet/rtpwire.h"
#include "medianet/vxvrtp.h"
#include "medianet/vxvsocket.h"
#include "zep/zeptypes.h"

constexpr u32 RTCP_MAX_SOURCES = 128;
// Resend requests taken from one remote per second.
constexpr u32 RTCP_MAX_RSQ_PER_SEC = 50;
constexpr u32 RTCP_REPORT_CAPACITY = 1460;
constexpr u32 RTCP_CNAME_MAX = 255;

// RFC 3550 A.1 constants.
constexpr u32 RTP_MAX_DROPOUT = 3000;
constexpr u32 RTP_MAX_MISORDER = 100;
constexpr u32 RTP_MIN_SEQUENTIAL = 2;
constexpr u32 RTP_SEQ_MOD = 65536;

struct TSdesItem {
    u8 byType = 0;
    u8 byLen = 0;
    char szText[RTCP_CNAME_MAX + 1] = {};
};

struct TReportBlock {
    u32 dwSSRC = 0;
    u32 dwLost = 0;  // fraction lost << 24 | cumulative lost (24 bits)
    u32 dwHighestSeq = 0;
    u32 dwJitter = 0;
    u32 dwLSR = 0;
    u32 dwDLSR = 0;
};

struct TSenderInfo {
    u32 dwNtpSec = 0, dwNtpFrac = 0, dwRtpTime = 0, dwPackets = 0, dwOctets = 0;
};

struct TRtcpSource {
    u8 byLastType = 0;
    BOOL32 bBye = FALSE;
    BOOL32 bReport = FALSE;
    // RFC 3550 A.1
    u16 wMaxSeq = 0;
    u32 dwCycles = 0;
    u32 dwBaseSeq = 0;
    u32 dwBadSeq = 0;
    u32 dwProbation = 0;
    u32 dwReceived = 0;
    u32 dwExpectedPrior = 0;
    u32 dwReceivedPrior = 0;
    // RFC 3550 A.8, in units of the source's RTP clock
    BOOL32 bTransit = FALSE;  // a packet has set dwTransit
    u32 dwTransit = 0;
    u32 dwJitter = 0;  // x 16
    u32 m_dwSSRC = 0;  // 0: free record
    u32 dwLsrArrival = 0;
    TSenderInfo tLastSR;
    TReportBlock tOut;  // what we report about the source
    TReportBlock tIn;   // what the source last reported about us
    TSdesItem tCName;
};

class CVxvRtcp {
public:
    CVxvRtcp() = default;
    virtual ~CVxvRtcp();
    CVxvRtcp(const CVxvRtcp&) = delete;
    CVxvRtcp& operator=(const CVxvRtcp&) = delete;

    u16 Create(u32 dwSSRC);
    void Reset();
    // Opens the receive socket (joining a multicast group, or with broadcast
    // on for an address ending in .255).
    u16 SetLocalAddr(u32 dwAddr, u16 wPort, u32 dwUserDataLen, const u8* pbyUserData);
    u16 SetRemoteAddr(u8 byNum, const TRemoteAddr* patRemote);
    u16 SetBroadcast();
    void SetRtp(CVxvRtp* pcRtp);

    u16 SendRtcpReport();
    // Builds the compound report into pbyBuf (RTCP_REPORT_CAPACITY bytes):
    // its length. SendRtcpReport sends exactly this.
    u32 BuildRtcpReport(u8* pbyBuf);
    u16 SendRSQ(const u8* pbyRequest);
    u16 SendUserDefinedBuff(u32 dwLen, u32 dwAddr, u16 wPort, const u8* pbyData);

    void DealData(u8* pbyData, u32 dwLen);
    // A packet sent with dwPayloadLen bytes behind its RTP header, once per
    // packet whatever the number of destinations.
    void UpdateSendInfo(u32 dwPayloadLen, u32 dwTimeStamp);
    // A packet received at qwArrivalUs (monotonic microseconds) with payload
    // type byPayload, whose clock gives the jitter's units.
    u16 UpdateRcvInfo(u32 dwSSRC, u64 qwArrivalUs, u32 dwTimeStamp, u16 wSeq, u8 byPayload);
    // A datagram from dwAddr (network order):wPort as the socket received
    // it. Only the session's remotes are heard: reports and resend requests
    // from any other source are dropped. A remote's resend requests count up
    // to RTCP_MAX_RSQ_PER_SEC a second; more are dropped. A session without
    // remotes hears every source's reports and no resend requests.
    void DealDataFrom(u8* pbyData, u32 dwLen, u32 dwAddr, u16 wPort);

    // NTP time (seconds since 1900, fraction).
    void GetNtpTime(u32* pdwSec, u32* pdwFrac);

    // Copies for the owner and the tests, taken under the session lock.
    u32 SSRC() const { return m_dwSSRC; }
    int ByeState();
    int SourceNum();
    bool FindSource(u32 dwSSRC, TRtcpSource* ptOut);
    const TSdesItem& CName() const { return m_tCName; }
    CVxvSocket* Socket() const { return m_pcSocket.get(); }

private:
    using PoolBlock = std::unique_ptr<u8, ZepFreeDeleter>;
    // All of the below run under m_hSem.
    TRtcpSource* Find(u32 dwSSRC);
    TRtcpSource* AddSource(u32 dwSSRC);
    void NtpNow(u32* pdwSec, u32* pdwFrac);
    void DealReport(const u8* p, u32 dwLen, u8 byType, u8 byCount);
    // Resend requests found are copied to ptReqs (up to 31) for the caller to
    // pass on after leaving the lock.
    void DealSdes(const u8* p, u32 dwLen, u8 byCount, TRsqRequest* ptReqs, u32* pdwReqs);
    void DealBye(const u8* p, u32 dwLen, u8 byCount);
    u32 BuildLocked(u8* pbyBuf);
    // Parses a datagram; the resend requests it holds are passed on when
    // nRemote is -1 (a caller that checked nothing) or within that remote's
    // bound, and dropped for kNoRequests.
    static constexpr int kNoRequests = -2;
    void Deal(u8* pbyData, u32 dwLen, int nRemote);

    // Guards the whole object against the receive thread and the RTCP thread.
    // Taken after the RTP partner's locks, never before them.
    std::mutex m_hSem;
    std::unique_ptr<CVxvSocket> m_pcSocket;
    PoolBlock m_pReportBuf;
    PoolBlock m_pRequestBuf;
    TRemoteAddr m_tLocal;
    u8 m_byRemoteNum = 0;
    TRemoteAddr m_atRemote[RTP_MAX_REMOTE];
    BOOL32 m_bSentSinceReport = FALSE;
    int m_nByeState = 0;  // 0 none, 1 BYE due, 2 BYE sent
    u32 m_dwSSRC = 0;
    TSenderInfo m_tSenderInfo;
    TSdesItem m_tCName;
    u32 m_dwSourceNum = 0;  // records ever used
    std::unique_ptr<TRtcpSource[]> m_atSource = std::make_unique<TRtcpSource[]>(RTCP_MAX_SOURCES);
    bool m_bNtpBase = false;
    u64 m_qwNtpBaseMs = 0;  // milliseconds since 1900 at m_dwNtpBaseTick
    u32 m_dwNtpBaseTick = 0;
    // Resend requests taken from each remote in the second that began at
    // m_adwRsqSecond[i] (tick count).
    u32 m_adwRsqSecond[RTP_MAX_REMOTE] = {};
    u32 m_adwRsqCount[RTP_MAX_REMOTE] = {};
    CVxvRtp* m_pcRtp = nullptr;  // partner, owned by the session's owner
};

// The report of a session pair, when both exist: for the facades' part of
// the RTCP thread.
u16 VxvSendSessionReport(CVxvRtp* pcRtp, CVxvRtcp* pcRtcp);
