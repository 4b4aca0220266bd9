// The RTP session: creation, addresses, numbering and sending.
#include "medianet/vxvrtp.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "medianet/netlog.h"
#include "medianet/netsettings.h"
#include "medianet/vxvrtcp.h"
#include "netinternal.h"
#include "zep/zeplog.h"

namespace {

// Loop buffer slots per frames factor: a factor of 3 gives 1200 slots.
constexpr u32 kLoopElemsPerFactor = 400;

bool SameUserData(const TRemoteAddr& a, u32 dwLen, const u8* p) {
    return a.m_dwUserDataLen == dwLen && (dwLen == 0 || std::memcmp(a.m_abyUserData, p, dwLen) == 0);
}

}  // namespace

// ---- loop buffer -----------------------------------------------------------

BOOL32 CRtpLoopBuf::Create(u32 dwElemNum) {
    if (dwElemNum == 0) return FALSE;
    m_pBuf.reset(new (std::nothrow) u8[static_cast<std::size_t>(dwElemNum) * ELEM_SIZE]);
    if (!m_pBuf) return FALSE;
    m_dwSize = dwElemNum * ELEM_SIZE;
    m_dwReadPos = m_dwWritePos = m_dwUsed = 0;
    return TRUE;
}

// Each packet fills one slot, a 4-byte host-order length followed by the data; the buffer is full
// when less than one slot is free.
u16 CRtpLoopBuf::Append(const u8* pbyPack, u32 dwLen) {
    if (!m_pBuf) return RTP_ERR_BUF_NONE;
    if (!pbyPack || dwLen > RLB_PACK_SIZE) return RTP_ERR_BUF_PARAM;
    if (m_dwSize - m_dwUsed < ELEM_SIZE) return RTP_ERR_BUF_FULL;
    u8* e = m_pBuf.get() + m_dwWritePos;
    std::memcpy(e, &dwLen, 4);
    std::memcpy(e + 4, pbyPack, dwLen);
    // m_dwSize is a whole number of slots, so the write position wraps to 0 and no slot straddles
    // the end.
    m_dwWritePos = (m_dwWritePos + ELEM_SIZE) % m_dwSize;
    m_dwUsed += ELEM_SIZE;
    return RTP_OK;
}

u16 CRtpLoopBuf::Take(u8* pbyOut, u32* pdwLen) {
    if (!m_pBuf) return RTP_ERR_BUF_NONE;
    if (m_dwUsed < ELEM_SIZE) return RTP_ERR_BUF_EMPTY;
    const u8* e = m_pBuf.get() + m_dwReadPos;
    u32 len;
    std::memcpy(&len, e, 4);
    // The slot is released before the length check, so a bad length drops it instead of blocking
    // the queue.
    m_dwReadPos = (m_dwReadPos + ELEM_SIZE) % m_dwSize;
    m_dwUsed -= ELEM_SIZE;
    if (len > RLB_PACK_SIZE) {
        ZepPrintf(TRUE, FALSE, "[debug0623]readlen=%d, sublen=%d, readpos=%d writepos=%d\n", static_cast<int>(len),
                  static_cast<int>(m_dwUsed), static_cast<int>(m_dwReadPos), static_cast<int>(m_dwWritePos));
        return RTP_ERR_BUF_LEN;
    }
    // pbyOut must hold RLB_PACK_SIZE bytes.
    std::memcpy(pbyOut, e + 4, len);
    *pdwLen = len;
    return RTP_OK;
}

// ---- session ---------------------------------------------------------------

CVxvRtp::~CVxvRtp() { Reset(); }

// Sockets and remotes are cleared under m_sndLock, the resend output under m_rsqLock and the
// resend store under m_hSem; the other fields are cleared without a lock.
void CVxvRtp::Reset() {
    {
        std::lock_guard<std::mutex> snd(m_sndLock);
        m_pcSocket.reset();
        m_pcAddSocket.reset();
        m_byRemoteNum = 0;
        for (auto& r : m_atRemote) r = TRemoteAddr{};
    }
    m_pLoopBuf.reset();
    m_pPackBuf.reset();
    m_tLocal = TRemoteAddr{};
    m_pCallBack = nullptr;
    m_dwCallBackContext = 0;
    m_pRawHook = nullptr;
    m_dwRawHookContext = 0;
    m_dwSendCount = 0;
    m_dwSSRC = 0;
    // The first Write numbers its packet 0.
    m_wSeqNum = 0xFFFF;
    {
        std::lock_guard<std::mutex> rsq(m_rsqLock);
        m_pRsqOutBuf.reset();
    }
    std::lock_guard<std::mutex> lk(m_hSem);
    m_atRlbPacks.clear();
    m_RLBbuf.reset();
    m_nRlbPackNum = 0;
    m_bRepeatSend = FALSE;
}

u16 CVxvRtp::Create(u32 dwSSRC, BOOL32 bLoopBuf, BOOL32 bVideo, u32 dwFramesFactor) {
    Reset();
    // The checks come after Reset, so a refused Create leaves an empty session.
    if (dwSSRC == 0) return RTP_ERR_SSRC;
    if (dwFramesFactor == 0) return RTP_ERR_FRAMES;
    m_dwSSRC = dwSSRC;
    m_wSeqNum = 0xFFFF;
    auto sock = std::make_unique<CVxvSocket>();
    sock->SetMediaKind(bVideo ? VXV_KIND_VIDEO : VXV_KIND_AUDIO);
    sock->SetCallBack(RtpCallBackProc, reinterpret_cast<ZepParam>(this));
    {
        std::lock_guard<std::mutex> snd(m_sndLock);
        m_pcSocket = std::move(sock);
    }
    if (bLoopBuf) {
        auto loop = std::make_unique<CRtpLoopBuf>();
        if (!loop->Create(dwFramesFactor * kLoopElemsPerFactor)) {
            ZepPrintf(TRUE, FALSE, "[CVxvRtp::Create]m_pLoopBuf->Create (%d,%d*%d) failed, wRet=%d.\n",
                      static_cast<int>(RLB_PACK_SIZE), static_cast<int>(kLoopElemsPerFactor),
                      static_cast<int>(dwFramesFactor), RTP_ERR_LOOPBUF);
            // Any failure resets the whole session, socket included.
            Reset();
            return RTP_ERR_LOOPBUF;
        }
        m_pLoopBuf = std::move(loop);
    }
    m_pPackBuf.reset(static_cast<u8*>(ZepAllocMem(RTP_POOL_BLOCK)));
    if (!m_pPackBuf) {
        Reset();
        return RTP_ERR_ALLOC;
    }
    return RTP_OK;
}

u16 CVxvRtp::SetLocalAddr(u32 dwAddr, u16 wPort, u32 dwUserDataLen, const u8* pbyUserData) {
    std::lock_guard<std::mutex> snd(m_sndLock);
    if (!m_pcSocket) return RTP_ERR_NOT_READY;
    if (dwUserDataLen > VXV_MAX_USERDATA || (dwUserDataLen && !pbyUserData)) return RTP_ERR_USERDATA;
    // sameAddr needs a socket handle, so a closed socket is reopened even for the same address.
    const bool sameAddr = m_tLocal.m_dwAddr == dwAddr && m_tLocal.m_wPort == wPort && m_pcSocket->Handle() >= 0;
    // With port 0 the shortcut never applies: the user data is rewritten, and the socket is
    // reopened only when sameAddr is false.
    if (wPort != 0 && sameAddr && SameUserData(m_tLocal, dwUserDataLen, pbyUserData)) return RTP_OK;
    if (!sameAddr) {
        // On failure m_tLocal keeps the previous address.
        if (!m_pcSocket->Create(FALSE, 0, wPort, dwAddr)) return RTP_ERR_SOCKET;
        m_tLocal.m_dwAddr = dwAddr;
        m_tLocal.m_wPort = wPort;
    }
    m_tLocal.m_dwUserDataLen = dwUserDataLen;
    if (dwUserDataLen) std::memcpy(m_tLocal.m_abyUserData, pbyUserData, dwUserDataLen);
    static const u8 kNone = 0;
    m_pcSocket->SetUserData(dwUserDataLen, dwUserDataLen ? pbyUserData : &kNone);
    return RTP_OK;
}

u16 CVxvRtp::SetLocalRcvAddr(u32 dwAddr, u16 wPort) {
    CVxvSocket* sock;
    {
        std::lock_guard<std::mutex> snd(m_sndLock);
        if (!m_pcSocket) return RTP_ERR_NOT_READY;
        sock = m_pcSocket.get();
    }
    // Opening a receive socket waits for the receive thread, which may be
    // answering a resend request under m_sndLock: opened outside it. The
    // socket object lives until Reset, which only the owner calls.
    const bool group = medianet::IsMulticast(dwAddr);
    // Only multicast uses the group slot; broadcast-like addresses bind as unicast here, unlike
    // the RTCP socket.
    if (!(group ? sock->Create(TRUE, dwAddr, wPort, 0) : sock->Create(TRUE, 0, wPort, dwAddr))) return RTP_ERR_SOCKET;
    std::lock_guard<std::mutex> snd(m_sndLock);
    m_tLocal.m_dwAddr = dwAddr;
    m_tLocal.m_wPort = wPort;
    return RTP_OK;
}

u16 CVxvRtp::SetRemoteAddr(u8 byNum, const TRemoteAddr* patRemote) {
    if (byNum > RTP_MAX_REMOTE || (byNum && !patRemote)) return RTP_ERR_PARAM;
    for (u8 i = 0; i < byNum; ++i)
        if (patRemote[i].m_dwUserDataLen > VXV_MAX_USERDATA) return RTP_ERR_PARAM;
    std::lock_guard<std::mutex> snd(m_sndLock);
    for (u8 i = 0; i < RTP_MAX_REMOTE; ++i) m_atRemote[i] = i < byNum ? patRemote[i] : TRemoteAddr{};
    m_byRemoteNum = byNum;
    return RTP_OK;
}

u16 CVxvRtp::SetMCastOpt(u32 dwIfAddr, u32 dwMultiAddr) {
    std::lock_guard<std::mutex> snd(m_sndLock);
    if (!m_pcSocket || !m_pcSocket->SetMCastOpt(dwIfAddr, FALSE, dwMultiAddr)) return RTP_ERR_SOCKET;
    // A second interface from the settings gets its own socket on the local port when it differs
    // from dwIfAddr; the socket is created once and kept until Reset, and a failure of its option
    // is only logged.
    const u32 dwAddIf = MedianetSettings().dwIfAddress;
    if (dwAddIf != 0 && dwAddIf != dwIfAddr) {
        if (!m_pcAddSocket) {
            auto add = std::make_unique<CVxvSocket>();
            add->SetMediaKind(VXV_KIND_DATA);
            if (!add->Create(FALSE, 0, m_tLocal.m_wPort, dwAddIf)) return RTP_ERR_SOCKET;
            m_pcAddSocket = std::move(add);
        }
        if (!m_pcAddSocket->SetMCastOpt(dwAddIf, FALSE, dwMultiAddr))
            ZepPrintf(TRUE, FALSE, "[CVxvRtp::SetMCastOpt] Set Addition Broadcast Error, ErrCode=%d\n",
                      RTP_ERR_SOCKET);
    }
    return RTP_OK;
}

u16 CVxvRtp::SetBroadcast() {
    std::lock_guard<std::mutex> snd(m_sndLock);
    return m_pcSocket && m_pcSocket->SetBroadcast() ? RTP_OK : RTP_ERR_SOCKET;
}

// Stored without a lock.
void CVxvRtp::SetCallBack(TRtpCallBack pCallBack, ZepParam dwContext) {
    m_pCallBack = pCallBack;
    m_dwCallBackContext = dwContext;
}

void CVxvRtp::SetRawHook(TRtpRawHook pHook, ZepParam dwContext) {
    m_pRawHook = pHook;
    m_dwRawHookContext = dwContext;
}

u16 CVxvRtp::Write(TRtpPack* ptPack, BOOL32 bSendNow) {
    // Needs an SSRC from Create and an RTCP session in m_pcRtcp.
    if (m_dwSSRC == 0 || !m_pcRtcp || !ptPack) return RTP_ERR_NOT_READY;
    if (ptPack->m_byExtence == 1 && ptPack->m_nExSize < 0) return RTP_ERR_BUF_LEN;
    // With an extension the header is RTP_HEAD_LEN + RTP_EXT_HEAD_LEN + 4 per word, so m_nExSize 2
    // adds 8 bytes.
    const i32 nHead = ptPack->m_byExtence == 1
                          ? static_cast<i32>(RTP_HEAD_LEN + RTP_EXT_HEAD_LEN) + 4 * ptPack->m_nExSize
                          : static_cast<i32>(RTP_HEAD_LEN);
    // The sum is taken in 64 bits so it cannot wrap; header plus payload must fit RLB_PACK_SIZE,
    // one loop buffer packet.
    if (ptPack->m_nRealSize < 0 || nHead + static_cast<std::int64_t>(ptPack->m_nRealSize) > RLB_PACK_SIZE ||
        (ptPack->m_nRealSize > 0 && !ptPack->m_pRealData) ||
        (ptPack->m_byExtence == 1 && ptPack->m_nExSize > 0 && !ptPack->m_pExData)) {
        MedianetLevelLine(2, "HeadLen=%d, RealSize=%d\n", nHead, ptPack->m_nRealSize);
        return RTP_ERR_BUF_LEN;
    }
    // The number advances only after the checks, wrapping from 0xFFFF to 0; a packet that then
    // fails to queue still uses its number.
    ++m_wSeqNum;
    // Byte 0: V=2, P, X, CC=0; byte 1: M, PT; 2..3 sequence; 4..7 time stamp; 8..11 SSRC.
    u8 byFirst = RTP_VERSION_BITS;
    if (ptPack->m_byPadNum) byFirst |= RTP_PAD_BIT;
    if (ptPack->m_byExtence == 1) byFirst |= RTP_EXT_BIT;
    // The marker goes in the top bit of byte 1, the payload type in its low 7 bits and the
    // sequence in the low 16 bits.
    m_adwHeader[0] = static_cast<u32>(byFirst) << 24 | static_cast<u32>((ptPack->m_byMark ? 0x80 : 0) |
                                                                          (ptPack->m_byPayload & 0x7F))
                                                           << 16 |
                     m_wSeqNum;
    m_adwHeader[1] = ptPack->m_dwTimeStamp;
    m_adwHeader[2] = m_dwSSRC;

    u8* pPack;
    // If the caller left nHead bytes before the payload, the header is built there with no copy;
    // otherwise the payload is copied into m_pPackBuf after room for the header.
    if (ptPack->m_nPreBufSize >= nHead && ptPack->m_pRealData) {
        pPack = ptPack->m_pRealData - nHead;
    } else {
        if (!m_pPackBuf) return RTP_ERR_NOT_READY;
        pPack = m_pPackBuf.get();
        if (ptPack->m_nRealSize) std::memcpy(pPack + nHead, ptPack->m_pRealData, ptPack->m_nRealSize);
    }
    for (u32 i = 0; i < 3; ++i) RtpPut32(pPack + 4 * i, m_adwHeader[i]);
    if (ptPack->m_byExtence == 1) {
        // Extension header: u16 profile 0, u16 length in words; then the data.
        RtpPut16(pPack + RTP_HEAD_LEN, 0);
        RtpPut16(pPack + RTP_HEAD_LEN + 2, static_cast<u16>(ptPack->m_nExSize));
        // memmove allows the extension data to overlap the packet being built.
        if (ptPack->m_nExSize)
            std::memmove(pPack + RTP_HEAD_LEN + RTP_EXT_HEAD_LEN, ptPack->m_pExData, 4 * ptPack->m_nExSize);
    }
    const u32 dwLen = static_cast<u32>(nHead + ptPack->m_nRealSize);
    // Every packet goes to WriteRLB, whether it is sent now or queued.
    WriteRLB(m_wSeqNum, ptPack->m_dwTimeStamp, pPack, static_cast<i32>(dwLen));

    // bSendNow sends at once; otherwise the packet is queued for Send, and a full or missing
    // buffer returns RTP_ERR_QUEUE.
    if (bSendNow) return DirectSend(pPack, dwLen, ptPack->m_dwTimeStamp);
    const u16 wRet = m_pLoopBuf ? m_pLoopBuf->Append(pPack, dwLen) : static_cast<u16>(RTP_ERR_BUF_NONE);
    if (wRet != RTP_OK) {
        MedianetLevelLine(12, "[1]Seq == %d. wRet == %u. \n", m_wSeqNum, wRet);
        return RTP_ERR_QUEUE;
    }
    MedianetLevelLine(12, "[2]Seq == %d.\n", m_wSeqNum);
    return RTP_OK;
}

u16 CVxvRtp::SendOne(const TRemoteAddr& r, const u8* pbyPack, u32 dwLen, bool bUserData) {
    // DirectSend calls this under m_sndLock after checking m_pcSocket; without user data the
    // packet is sent as it is.
    if (!bUserData || r.m_dwUserDataLen == 0) return m_pcSocket->SendTo(dwLen, pbyPack, r.m_dwAddr, r.m_wPort);
    u8 buf[VXV_MAX_USERDATA + RTP_MAX_RCV_PAYLOAD];
    // With user data, prefix and packet are joined in a stack buffer of VXV_MAX_USERDATA +
    // RTP_MAX_RCV_PAYLOAD bytes; longer packets are refused.
    if (dwLen > sizeof buf - r.m_dwUserDataLen) return RTP_ERR_BUF_LEN;
    std::memcpy(buf, r.m_abyUserData, r.m_dwUserDataLen);
    std::memcpy(buf + r.m_dwUserDataLen, pbyPack, dwLen);
    return m_pcSocket->SendTo(dwLen + r.m_dwUserDataLen, buf, r.m_dwAddr, r.m_wPort);
}

// Every remote with an address and port is tried; each error is logged with szErr, and the last
// one is returned.
u16 CVxvRtp::SendToAll(const u8* pbyPack, u32 dwLen, bool bUserData, const char* szErr) {
    u16 wErr = RTP_OK;
    for (u8 i = 0; i < m_byRemoteNum; ++i) {
        const TRemoteAddr& r = m_atRemote[i];
        if (r.m_dwAddr == 0 || r.m_wPort == 0) continue;
        const u16 e = SendOne(r, pbyPack, dwLen, bUserData);
        if (e != RTP_OK) {
            wErr = e;
            MedianetLevelLine(2, szErr, e);
        }
    }
    return wErr;
}

u16 CVxvRtp::DirectSend(const u8* pbyPack, u32 dwLen, u32 dwTimeStamp) {
    // Counted on every call, before the lock and even with no remotes.
    ++m_dwSendCount;
    std::lock_guard<std::mutex> snd(m_sndLock);
    if (m_byRemoteNum == 0) return RTP_OK;
    if (!m_pcSocket) return RTP_ERR_NOT_READY;
    const int nSpan = MedianetSettings().nSndDiscardSpan;
    // With a span n > 0, every n-th call sends nothing: n = 10 drops calls 10, 20 and so on.
    const bool bDiscard = nSpan > 0 && m_dwSendCount % static_cast<u32>(nSpan) == 0;
    u16 wErr = RTP_OK;
    for (u8 i = 0; i < m_byRemoteNum; ++i) {
        const TRemoteAddr& r = m_atRemote[i];
        if (!bDiscard && r.m_dwAddr != 0 && r.m_wPort != 0) {
            const u16 e = SendOne(r, pbyPack, dwLen, true);
            if (e != RTP_OK) {
                wErr = e;
                MedianetLevelLine(2, "[CVxvRtp::DirectSend] Direct Send Error, ErrCode=%d   \n", e);
            }
            // Multicast destinations also get the bytes from the extra interface socket, without
            // the user data prefix; its result is ignored.
            if (m_pcAddSocket && medianet::IsMulticast(r.m_dwAddr))
                m_pcAddSocket->SendTo(dwLen, pbyPack, r.m_dwAddr, r.m_wPort);
        }
    }
    // One packet of this sender, however many destinations it went to (and
    // when the discard span held it back).
    if (m_pcRtcp) m_pcRtcp->UpdateSendInfo(RtpPayloadOctets(pbyPack, dwLen), dwTimeStamp);
    return wErr;
}

u16 CVxvRtp::Send(i32 nByteBudget) {
    if (!m_pLoopBuf || !m_pcSocket || !m_pcRtcp) return RTP_ERR_NOT_READY;
    // The budget is in bytes; whole packets are taken until it is reached, so a budget of 1000
    // with 600-byte packets sends two.
    if (nByteBudget <= 0) return RTP_OK;
    u8 pack[RLB_PACK_SIZE];
    std::int64_t total = 0;
    u16 wErr = RTP_OK;
    while (total < nByteBudget) {
        u32 len = 0;
        const u16 t = m_pLoopBuf->Take(pack, &len);
        if (t == RTP_ERR_BUF_EMPTY) break;
        // Any other loop buffer error stops sending at once and is returned.
        if (t != RTP_OK) return t;
        total += len;
        // The statistics take the time stamp of the packet's own header.
        const u32 ts = len >= RTP_HEAD_LEN ? RtpGet32(pack + 4) : 0;
        // Send errors are logged and the loop goes on; the last one is returned.
        const u16 e = DirectSend(pack, len, ts);
        if (e != RTP_OK) {
            wErr = e;
            MedianetLevelLine(12, "[CVxvRtp::Send] Write And Then Send Rtp Error, ErrCode=%d   \n", e);
        }
    }
    return wErr;
}

u16 CVxvRtp::SendUserDefinedBuff(u32 dwLen, u32 dwAddr, u16 wPort, const u8* pbyData) {
    std::lock_guard<std::mutex> snd(m_sndLock);
    if (!m_pcSocket) return RTP_ERR_NOT_READY;
    MedianetLevelLine(66, "[medianet : SendUserDefinedBuff] send nat pack to remote ip=%8x port=%d \n", ntohl(dwAddr),
                       wPort);
    return m_pcSocket->SendUserDefinedBuff(dwAddr, wPort, pbyData, dwLen);
}
