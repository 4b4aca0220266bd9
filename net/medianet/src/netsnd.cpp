// The RTP sender: creation, parameters, pacing values, time stamps and the
// self-test sending.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "medianet/mediatype.h"
#include "medianet/netlog.h"
#include "medianet/netsettings.h"
#include "medianet/netsnd.h"
#include "netinternal.h"
#include "zep/zeplog.h"
#include "zep/zepos.h"

namespace {

// Builds and configures an RTP sender that owns a paired RTP and RTCP session, each holding a
// pointer to the other. Create must run first: every call here that needs the sessions returns
// NETSND_ERR_NO_SESSION until both exist. SetNetSndParam pushes local and remote addresses to both
// sessions and puts the stored parameters back if any step fails. SetSendRate derives pacing
// limits, which ResetRSFlag turns into a repeat-send buffer size. SendFrame advances the RTP time
// stamp and hands the frame to Packetise, and Send repeats a zero-filled test frame at a fixed
// span.
constexpr u32 kMaxSendNum = 400;
constexpr u32 kMaxSendSize = 580800;
// Send rate set by Create; divided by 240 it gives the initial max send size of 65536 / 240 = 273
// bytes.
constexpr u32 kCreateSendRate = 65536;

// Packet size from the settings, kept at 1 or more so SendNumFor never divides by zero.
u32 PackSize() { return static_cast<u32>(std::max(1, MedianetSettings().nSendPackSize.load())); }

// Packets needed for dwSize bytes, rounded up and capped at kMaxSendNum; e.g. with a pack size of
// 1400, 273 bytes need 1 packet, while 580800 bytes would need 415 and are capped to 400.
u32 SendNumFor(u32 dwSize) { return std::min(kMaxSendNum, (dwSize + PackSize() - 1) / PackSize()); }

// Copies the RTP address, port and user data of one address parameter into a TRemoteAddr, with the
// user data length capped at VXV_MAX_USERDATA + 1.
TRemoteAddr RtpAddr(const TNetAddrParam& a) {
    TRemoteAddr r;
    r.m_dwAddr = a.m_dwRTPAddr;
    r.m_wPort = a.m_wRTPPort;
    r.m_dwUserDataLen = std::min<u32>(a.m_dwRtpUserDataLen, VXV_MAX_USERDATA + 1);
    std::memcpy(r.m_abyUserData, a.m_dwRtpUserData, VXV_MAX_USERDATA);
    return r;
}

// Same as RtpAddr, but for the RTCP address, port and user data.
TRemoteAddr RtcpAddr(const TNetAddrParam& a) {
    TRemoteAddr r;
    r.m_dwAddr = a.m_dwRTCPAddr;
    r.m_wPort = a.m_wRTCPPort;
    r.m_dwUserDataLen = std::min<u32>(a.m_dwRtcpUserDataLen, VXV_MAX_USERDATA + 1);
    std::memcpy(r.m_abyUserData, a.m_dwRtcpUserData, VXV_MAX_USERDATA);
    return r;
}

// First byte 224..239 of an address in network order.
bool Multicast(u32 dwAddr) {
    const u8 b0 = static_cast<u8>(ntohl(dwAddr) >> 24);
    return b0 >= 224 && b0 <= 239;
}
bool Broadcast(u32 dwAddr) { return dwAddr != 0 && (ntohl(dwAddr) & 0xFF) == 255; }

}  // namespace

CVxvNetSnd::~CVxvNetSnd() { Destroy(); }

// Unlinks the two sessions from each other before freeing them, so neither keeps a pointer to a
// freed partner. Runs from the destructor and at the start of Create, so a repeated Create starts
// from nothing.
void CVxvNetSnd::Destroy() {
    if (m_pcRtp) m_pcRtp->SetRtcp(nullptr);
    if (m_pcRtcp) m_pcRtcp->SetRtp(nullptr);
    m_pcRtp.reset();
    m_pcRtcp.reset();
    m_tEncrypt.m_pbyEncryptInBuf.reset();
    m_tEncrypt.m_pbyEncryptOutBuf.reset();
    m_pbyFrameBuf.reset();
    m_bLoopBuf = FALSE;
}

// The new sessions are stored only after both Create calls succeed; on an error the first failing
// code is returned and the sender is left with no sessions.
u16 CVxvNetSnd::Create() {
    Destroy();
    m_tEncrypt.Create();
    auto rtp = std::make_unique<CVxvRtp>();
    auto rtcp = std::make_unique<CVxvRtcp>();
    u16 r = rtp->Create(NETSND_SSRC, FALSE, FALSE, 1);
    if (r != RTP_OK) return r;
    r = rtcp->Create(NETSND_SSRC);
    if (r != RTP_OK) return r;
    rtp->SetRtcp(rtcp.get());
    rtcp->SetRtp(rtp.get());
    m_pcRtp = std::move(rtp);
    m_pcRtcp = std::move(rtcp);
    m_dwTimeStamp = 0;
    MedianetLevelLine(4, "Create m_dwTimeStamp = 0 \n");
    m_byFrameRate = 30;
    m_byMediaType = MEDIA_TYPE_PCMU;
    m_dwMaxFrameSize = 1000;
    m_dwSendRate = kCreateSendRate;
    m_dwMaxSendSize = kCreateSendRate / 240;
    m_dwMaxSendNum = SendNumFor(m_dwMaxSendSize);
    m_dwCurBandWidth = 80;
    m_dwFrameId = 1;
    MedianetLevelLine(12, "[CVxvNetSnd::Create]CurBandWidth:%d, MaxSendSize:%u,MaxSendNum:%d,SendRate:%u,NetBand:%u.\n",
                      static_cast<int>(m_dwCurBandWidth), m_dwMaxSendSize, static_cast<int>(m_dwMaxSendNum),
                      m_dwSendRate, m_dwNetBand);
    m_tFrame.m_byMediaType = m_byMediaType;
    m_tFrame.m_byFrameRate = m_byFrameRate;
    return RTP_OK;
}

// Pushes the RTP half of m_tNetParam to the RTP session in this order: local address, the remote
// list, then a multicast or broadcast option per remote. SetNetSndParam calls it, and so does
// SetLoopBuf after it recreates the session.
u16 CVxvNetSnd::ApplyRtpParam() {
    const TNetSndParam& p = m_tNetParam;
    u16 r = m_pcRtp->SetLocalAddr(p.m_tLocalNet.m_dwRTPAddr, p.m_tLocalNet.m_wRTPPort,
                                  std::min<u32>(p.m_tLocalNet.m_dwRtpUserDataLen, VXV_MAX_USERDATA + 1),
                                  p.m_tLocalNet.m_dwRtpUserData);
    if (r != RTP_OK) return r;
    // m_tNetParam.m_byNum has already passed the NETSND_MAX_REMOTE check in SetNetSndParam, so
    // this array is large enough.
    TRemoteAddr remote[NETSND_MAX_REMOTE];
    for (u8 i = 0; i < p.m_byNum; ++i) remote[i] = RtpAddr(p.m_tRemoteNet[i]);
    r = m_pcRtp->SetRemoteAddr(p.m_byNum, remote);
    if (r != RTP_OK) return r;
    for (u8 i = 0; i < p.m_byNum; ++i) {
        const u32 a = p.m_tRemoteNet[i].m_dwRTPAddr;
        if (Multicast(a)) {
            r = m_pcRtp->SetMCastOpt(p.m_tLocalNet.m_dwRTPAddr, a);
            MedianetLevelLine(4, "[CVxvNetSnd::SetNetSndParam] multicast %x, ret %d\n", ntohl(a), r);
        } else if (Broadcast(a)) {
            r = m_pcRtp->SetBroadcast();
        }
        // A remote that is neither multicast nor broadcast leaves r at the RTP_OK from the earlier
        // step.
        if (r != RTP_OK) return r;
    }
    return RTP_OK;
}

// Stores tParam before anything else because ApplyRtpParam reads m_tNetParam. On any RTP or RTCP
// error the old value is put back, but the calls already made on the sessions are not undone here.
u16 CVxvNetSnd::SetNetSndParam(const TNetSndParam& tParam) {
    if (!m_pcRtp || !m_pcRtcp) return NETSND_ERR_NO_SESSION;
    if (tParam.m_byNum > NETSND_MAX_REMOTE) return NETSND_ERR_PARAM;
    const TNetSndParam old = m_tNetParam;
    m_tNetParam = tParam;
    u16 r = ApplyRtpParam();
    if (r == RTP_OK) {
        const TNetAddrParam& l = tParam.m_tLocalNet;
        r = m_pcRtcp->SetLocalAddr(l.m_dwRTCPAddr, l.m_wRTCPPort,
                                   std::min<u32>(l.m_dwRtcpUserDataLen, VXV_MAX_USERDATA + 1), l.m_dwRtcpUserData);
    }
    if (r == RTP_OK) {
        TRemoteAddr remote[NETSND_MAX_REMOTE];
        for (u8 i = 0; i < tParam.m_byNum; ++i) remote[i] = RtcpAddr(tParam.m_tRemoteNet[i]);
        r = m_pcRtcp->SetRemoteAddr(tParam.m_byNum, remote);
        // Only the broadcast option is set on the RTCP side; multicast is set for RTP alone.
        for (u8 i = 0; r == RTP_OK && i < tParam.m_byNum; ++i)
            if (Broadcast(tParam.m_tRemoteNet[i].m_dwRTCPAddr)) r = m_pcRtcp->SetBroadcast();
    }
    if (r != RTP_OK) {
        m_tNetParam = old;
        return r;
    }
    // Counts the remotes whose RTP address is neither zero nor loopback.
    m_dwRealRemoteNum = 0;
    for (u8 i = 0; i < tParam.m_byNum; ++i) {
        const u32 a = tParam.m_tRemoteNet[i].m_dwRTPAddr;
        if (a != 0 && a != medianet::LOOPBACK_ADDR) ++m_dwRealRemoteNum;
    }
    return RTP_OK;
}

// Returns the stored parameters, except that the local RTP and RTCP address and port are taken
// from each open socket, so the report shows what the sockets hold rather than what was requested.
u16 CVxvNetSnd::GetNetSndParam(TNetSndParam* ptParam) {
    if (!m_pcRtp || !m_pcRtcp) return NETSND_ERR_NO_SESSION;
    if (!ptParam) return NETSND_ERR_PARAM;
    *ptParam = m_tNetParam;
    if (const CVxvSocket* s = m_pcRtp->Socket(); s && s->Handle() >= 0) {
        ptParam->m_tLocalNet.m_dwRTPAddr = s->LocalAddr();
        ptParam->m_tLocalNet.m_wRTPPort = s->Port();
    }
    if (const CVxvSocket* s = m_pcRtcp->Socket(); s && s->Handle() >= 0) {
        ptParam->m_tLocalNet.m_dwRTCPAddr = s->LocalAddr();
        ptParam->m_tLocalNet.m_wRTCPPort = s->Port();
    }
    return RTP_OK;
}

// Turns a bandwidth into pacing values, computed in 64 bits. With smooth sending on, the rate is
// scaled by a settings percentage: nLess1M up to 0xFFFFF, nMore1M above. E.g. 2000000 with nMore1M
// 120 gives a rate of 2400000 and a max send size of 2400000 / 200 = 12000 bytes (capped at
// 580800), which is 9 packets at a pack size of 1400.
u16 CVxvNetSnd::SetSendRate(u32 dwBandWidth) {
    u64 value = dwBandWidth;
    const TMedianetSettings& s = MedianetSettings();
    if (m_bSmoothSnd) value = value * static_cast<u64>(dwBandWidth <= 0xFFFFF ? s.nLess1M : s.nMore1M) / 100;
    m_dwSendRate = static_cast<u32>(std::min<u64>(value, 0xFFFFFFFFu));
    m_dwMaxSendSize = static_cast<u32>(std::min<u64>(value / 200, kMaxSendSize));
    m_dwMaxSendNum = SendNumFor(m_dwMaxSendSize);
    m_dwCurBandWidth = m_bSmoothSnd ? dwBandWidth / 1024 : 80;
    m_dwNetBand = dwBandWidth;
    // Overwrites any frame rate set earlier; the ResetRSFlag call below reads this value.
    m_byFrameRate = 25;
    m_tFrame.m_byFrameRate = m_byFrameRate;
    if (m_bRepeatSnd) return ResetRSFlag(m_wBufTimeSpan);
    return RTP_OK;
}

// Sizes the repeat-send buffer and turns repeat sending on. With smooth sending, the span rounds
// up to 40 ms and the unit count is frame rate × max send count × span / 1000, at least 100; e.g.
// 25 fps, 9 packets and 500 ms give 520 ms and 117 units. Otherwise the span rounds up to 20 ms
// and there is one unit per 20 ms. The count is then multiplied by m_byCopies and capped at 6000.
u16 CVxvNetSnd::ResetRSFlag(u16 wTimeSpan) {
    if (!m_pcRtp || !m_pcRtcp) return NETSND_ERR_NO_SESSION;
    if (wTimeSpan > 3000) MedianetPrint("[WARN] ResetRSFlag Timespan(%d) too long.\n", wTimeSpan);
    u32 span, units;
    if (m_bSmoothSnd) {
        span = (static_cast<u32>(wTimeSpan) + 39) / 40 * 40;
        units = std::max<u32>(100, static_cast<u32>(static_cast<u64>(m_byFrameRate) * m_dwMaxSendNum * span / 1000));
    } else {
        span = (static_cast<u32>(wTimeSpan) + 19) / 20 * 20;
        units = span / 20;
    }
    units = std::min<u32>(units * m_byCopies, 6000);
    const BOOL32 bOld = m_bRepeatSnd;
    const u16 wOld = m_wBufTimeSpan;
    m_bRepeatSnd = TRUE;
    m_wBufTimeSpan = static_cast<u16>(std::min<u32>(span, 0xFFFF));
    MedianetPrint("[CVxvNetSnd::ResetRSFlag] bRepeatSnd:%d, wBufTimeSpan:%d, real bRepeatSnd:%d, real wBufTimeSpan:%d, "
                  "wRLBUnitNum:%d \n",
                  bOld, wOld, m_bRepeatSnd, m_wBufTimeSpan, static_cast<int>(units));
    return m_pcRtp->ResetRSFlag(static_cast<i32>(units), TRUE);
}

void CVxvNetSnd::SetMediaType(u8 byMediaType) {
    m_byMediaType = byMediaType;
    m_tFrame.m_byMediaType = byMediaType;
}

void CVxvNetSnd::SetFrameRate(u8 byFrameRate) {
    m_byFrameRate = byFrameRate;
    m_tFrame.m_byFrameRate = byFrameRate;
}

// A changed size frees the test buffer, so Send allocates it again at the new size.
void CVxvNetSnd::SetMaxFrameSize(u32 dwMaxFrameSize) {
    if (dwMaxFrameSize != m_dwMaxFrameSize) m_pbyFrameBuf.reset();
    m_dwMaxFrameSize = dwMaxFrameSize;
}

// A null key or zero length clears the key, and GetStatus then reports no encryption. AES takes
// only 16, 24 or 32 bytes and DES at least 8; other modes take any length.
u16 CVxvNetSnd::SetEncryptKey(const u8* pbyKey, u16 wKeyLen, u8 byMode, u8 byAesMode, u32 dwDesMode) {
    TRtpCryptKey& k = m_tEncrypt.m_tKey;
    if (!pbyKey || wKeyLen == 0) {
        k = TRtpCryptKey{};
        return RTP_OK;
    }
    if ((byMode == RTP_CRYPT_AES && wKeyLen != 16 && wKeyLen != 24 && wKeyLen != 32) ||
        (byMode == RTP_CRYPT_DES && wKeyLen < 8))
        return NETSND_ERR_PARAM;
    k.m_abyKey.assign(pbyKey, pbyKey + wKeyLen);
    k.m_byMode = byMode;
    k.m_byAesMode = byAesMode;
    k.m_dwDesMode = dwDesMode;
    return RTP_OK;
}

// Recreates the RTP session with the loop buffer on or off, keeping the sequence number across the
// recreate. It then relinks the RTCP session and applies the repeat-send size and addresses again.
// A ResetRSFlag failure does not change the result.
u16 CVxvNetSnd::SetLoopBuf(BOOL32 bOn) {
    if (!m_pcRtp || !m_pcRtcp) return NETSND_ERR_NO_SESSION;
    const u16 wSeq = m_pcRtp->SeqNum();
    u16 r = m_pcRtp->Create(NETSND_SSRC, bOn, FALSE, 1);
    if (r != RTP_OK) return r;
    m_pcRtp->SetRtcp(m_pcRtcp.get());
    m_pcRtp->SetSeqNum(wSeq);
    m_bLoopBuf = bOn;
    if (m_bRepeatSnd) ResetRSFlag(m_wBufTimeSpan);
    // The session starts without addresses: give it the current ones.
    if (m_tNetParam.m_tLocalNet.m_wRTPPort != 0 || m_tNetParam.m_byNum != 0) r = ApplyRtpParam();
    return r;
}

// Each non-null output is zeroed and then filled from its socket; if the session or socket is
// missing, the output stays zeroed.
void CVxvNetSnd::GetSocketInfo(TSndSocketInfo* ptRtp, TSndSocketInfo* ptRtcp) const {
    const auto fill = [](const CVxvSocket* s, TSndSocketInfo* p) {
        if (!p) return;
        *p = TSndSocketInfo{};
        if (!s) return;
        p->m_bUseRawSocket = s->UsesRawSend();
        p->m_dwSrcIP = s->LocalAddr();
        p->m_wPort = s->Port();
    };
    fill(m_pcRtp ? m_pcRtp->Socket() : nullptr, ptRtp);
    fill(m_pcRtcp ? m_pcRtcp->Socket() : nullptr, ptRtcp);
}

// p must not be null. Only the key's mode and size are reported, never its bytes.
void CVxvNetSnd::GetStatus(TNetSndStatus* p) const {
    *p = TNetSndStatus{};
    p->m_dwMaxFrameSize = m_dwMaxFrameSize;
    p->m_dwNetBand = m_dwNetBand;
    p->m_byMediaType = m_byMediaType;
    p->m_byLocalActivePT = m_byLocalActivePT;
    p->m_byFrameRate = m_byFrameRate;
    p->m_dwMaxSendNum = m_dwMaxSendNum;
    p->m_bRepeatSend = m_bRepeatSnd;
    p->m_wBufTimeSpan = m_wBufTimeSpan;
    const TRtpCryptKey& k = m_tEncrypt.m_tKey;
    if (!k.m_abyKey.empty()) {
        p->m_bEncryption = TRUE;
        p->m_byEncryptMode = k.m_byMode;
        p->m_wKeySize = static_cast<u16>(k.m_abyKey.size());
    }
    p->m_dwFrameId = m_dwFrameId;
    p->m_dwFrameNum = m_dwFrameNum;
    p->m_dwFrameLoseNum = m_dwFrameLoseNum;
    p->m_dwPackSendNum = m_dwPackSendNum;
}

u16 CVxvNetSnd::SendRtcpReport() { return VxvSendSessionReport(m_pcRtp.get(), m_pcRtcp.get()); }

// The first frame after m_bFirstFrame is set records its time stamp as the base and is sent with
// 0. A later frame with a time stamp is sent with its offset from that base, e.g. base 9000 and
// stamp 12600 give 3600. A frame with stamp 0 advances by a step taken from its media type and
// size, and a zero step is an error.
u16 CVxvNetSnd::AdvanceTimeStamp(const FRAMEHDR& f) {
    if (m_bFirstFrame) {
        m_bFirstFrame = FALSE;
        m_dwFirstTimeStamp = f.m_dwTimeStamp;
        m_dwTimeStamp = 0;
        return RTP_OK;
    }
    if (f.m_dwTimeStamp != 0) {
        m_dwTimeStamp = f.m_dwTimeStamp - m_dwFirstTimeStamp;
        MedianetLevelLine(11, "mediatype :%d, IncreaseTimestamp m_dwTimeStamp :%d\n", f.m_byMediaType,
                          static_cast<int>(m_dwTimeStamp));
        return RTP_OK;
    }
    const u32 step = RtpTimeStampStep(f.m_byMediaType, f.m_dwDataSize);
    if (step == 0) return NETSND_ERR_PARAM;
    m_dwTimeStamp += step;
    return RTP_OK;
}

// The frame id and count rise even when the frame fails; failures are also counted in
// m_dwFrameLoseNum.
u16 CVxvNetSnd::SendFrame(const FRAMEHDR& tFrame) {
    if (!m_pcRtp || !m_pcRtcp) return NETSND_ERR_NO_SESSION;
    ++m_dwFrameId;
    ++m_dwFrameNum;
    u16 r = AdvanceTimeStamp(tFrame);
    if (r == RTP_OK) r = Packetise(tFrame);
    if (r != RTP_OK) {
        ++m_dwFrameLoseNum;
        MedianetLevelLine(2, "[CVxvNetSnd::Send] MEDIA_TYPE:%d ERROE CODE is %d \n", tFrame.m_byMediaType, r);
    }
    return r;
}

// Self-test: does nothing unless nSelfSend is set; otherwise sends nCount frames of dwLen zero
// bytes with m_tFrame's media type and rate. After each frame it sleeps for whatever is left of
// nSpan ticks. Only the last frame's result is returned.
u16 CVxvNetSnd::Send(u32 dwLen, i32 nCount, i32 nSpan) {
    if (!m_pcRtp || !m_pcRtcp) return NETSND_ERR_NO_SESSION;
    if (!MedianetSettings().nSelfSend) return RTP_OK;
    if (m_dwMaxFrameSize == 0 || dwLen > m_dwMaxFrameSize) return NETSND_ERR_PARAM;
    if (!m_pbyFrameBuf) {
        m_pbyFrameBuf.reset(new (std::nothrow) u8[m_dwMaxFrameSize]());
        if (!m_pbyFrameBuf) return NETSND_ERR_ALLOC;
    }
    m_tFrame.m_pData = m_pbyFrameBuf.get();
    m_tFrame.m_dwDataSize = dwLen;
    // A zero stamp makes every frame after the first advance by the media-type step.
    m_tFrame.m_dwTimeStamp = 0;
    u16 r = RTP_OK;
    for (i32 i = 0; i < nCount; ++i) {
        const u64 t0 = ZepGetTick64();
        r = SendFrame(m_tFrame);
        const u64 took = ZepGetTick64() - t0;
        if (nSpan > 0 && took < static_cast<u64>(nSpan)) ZepDelay(static_cast<u32>(nSpan - took));
    }
    return r;
}
