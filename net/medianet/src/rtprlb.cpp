// The resend buffer of the RTP session and the answers to resend requests.
#include <cstring>
#include <new>

#include "medianet/netlog.h"
#include "medianet/netsettings.h"
#include "medianet/vxvrtp.h"
#include "zep/zeplog.h"

namespace {

// 128 x 2^k not below the request, at most 16384.
i32 RoundSlots(i32 nSlots) {
    // For example, a request for 300 goes 128, 256, 512. Doubling also stops once the maximum is
    // reached.
    i32 n = RLB_MIN_SLOTS;
    while (n < nSlots && n < static_cast<i32>(RLB_MAX_SLOTS)) n *= 2;
    return n;
}

// The global setting is read on every buffer access, so turning it off stops storing and answering
// at once.
bool ResendSwitchOn() { return MedianetSettings().nRepeatSend != 0; }

}  // namespace

u16 CVxvRtp::ResetRSFlag(i32 nSlots, BOOL32 bOn) {
    {
        std::lock_guard<std::mutex> lk(m_hSem);
        m_bRepeatSend = bOn ? TRUE : FALSE;
        // Turning resend off keeps the existing buffer.
        if (!bOn) return RTP_OK;
        // The buffer is rebuilt only when at least the current slot count is asked for, so an
        // equal request also rebuilds it. A rebuild resets every slot and the last sequence
        // number.
        if (nSlots >= m_nRlbPackNum) {
            const i32 n = RoundSlots(nSlots);
            // Allocating first means a failure leaves the old buffer in place, but resend is
            // switched off.
            std::unique_ptr<u8[]> buf(new (std::nothrow) u8[static_cast<std::size_t>(n) * RLB_PACK_SIZE]);
            if (!buf) {
                m_bRepeatSend = FALSE;
                return RTP_ERR_ALLOC;
            }
            m_atRlbPacks.assign(static_cast<std::size_t>(n), TRlbPack{});
            for (i32 i = 0; i < n; ++i) m_atRlbPacks[i].m_pbyBuff = buf.get() + static_cast<std::size_t>(i) * RLB_PACK_SIZE;
            m_RLBbuf = std::move(buf);
            m_nRlbPackNum = n;
            m_wLastRlbSeq = 0;
        }
    }
    // The answer buffer is made once, under m_rsqLock, after m_hSem has been released.
    std::lock_guard<std::mutex> rsq(m_rsqLock);
    if (!m_pRsqOutBuf) {
        m_pRsqOutBuf.reset(static_cast<u8*>(ZepAllocMem(RTP_POOL_BLOCK)));
        if (!m_pRsqOutBuf) return RTP_ERR_ALLOC;
    }
    return RTP_OK;
}

i32 CVxvRtp::RlbPackNum() {
    std::lock_guard<std::mutex> lk(m_hSem);
    return m_nRlbPackNum;
}

u16 CVxvRtp::WriteRLB(u16 wSeq, u32 dwTimeStamp, const u8* pbyPack, i32 nSize) {
    std::lock_guard<std::mutex> lk(m_hSem);
    if (!m_bRepeatSend || m_nRlbPackNum == 0 || !ResendSwitchOn()) return RTP_ERR_BUF_NONE;
    if (nSize < 0 || nSize > static_cast<i32>(RLB_PACK_SIZE) || !pbyPack) {
        ZepPrintf(TRUE, FALSE, "Save packet to RLB failed. nPacketSize=%d, PacketBuf=0x%lx\n", nSize,
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pbyPack)));
        return RTP_ERR_BUF_PARAM;
    }
    // The slot is the sequence number modulo the slot count. With 128 slots, sequence numbers 5
    // and 133 share slot 5, and the newer one overwrites the older.
    TRlbPack& slot = m_atRlbPacks[wSeq % m_nRlbPackNum];
    slot.dwTimeStamp = dwTimeStamp;
    slot.wSeq = wSeq;
    slot.nSize = nSize;
    std::memcpy(slot.m_pbyBuff, pbyPack, static_cast<std::size_t>(nSize));
    m_wLastRlbSeq = wSeq;
    return RTP_OK;
}

// pbyOut must hold up to RLB_PACK_SIZE bytes, since stored packets can be that large.
u16 CVxvRtp::ReadRLBBySN(u8* pbyOut, i32* pnOutLen, u32 dwTimeStamp, u16 wSeq) {
    if (!pbyOut || !pnOutLen) return RTP_ERR_BUF_PARAM;
    *pnOutLen = 0;
    std::lock_guard<std::mutex> lk(m_hSem);
    if (!m_bRepeatSend || m_nRlbPackNum == 0 || !ResendSwitchOn()) return RTP_ERR_BUF_NONE;
    const TRlbPack& slot = m_atRlbPacks[wSeq % m_nRlbPackNum];
    // A sequence-number mismatch means the slot now holds another packet. A timestamp of 0 accepts
    // any stored timestamp.
    if (slot.nSize < 0 || slot.wSeq != wSeq) {
        MedianetLevelLine(2, "[ReadRLBBySN:FAIL] Acquire wSeqNum=%d, Real nSequence=%u\n", wSeq,
                          static_cast<unsigned>(slot.wSeq));
        return RTP_ERR_BUF_EMPTY;
    }
    if (dwTimeStamp != 0 && slot.dwTimeStamp != dwTimeStamp) {
        MedianetLevelLine(2, "[ReadRLBBySN:FAIL] Acquire dwTimeStamp=%u, Real dwTimeStamp=%u\n", dwTimeStamp,
                          slot.dwTimeStamp);
        return RTP_ERR_BUF_EMPTY;
    }
    std::memcpy(pbyOut, slot.m_pbyBuff, static_cast<std::size_t>(slot.nSize));
    *pnOutLen = slot.nSize;
    return RTP_OK;
}

i32 CVxvRtp::FindRLBByTS(u32 dwTimeStamp) {
    std::lock_guard<std::mutex> lk(m_hSem);
    if (m_bRepeatSend && m_nRlbPackNum > 0 && ResendSwitchOn()) {
        // The search walks backwards from the last written slot, so the newest match is returned.
        // For example, a last sequence of 300 with 128 slots starts at slot 44, then checks 43,
        // 42, and so on.
        const i32 start = m_wLastRlbSeq % m_nRlbPackNum;
        for (i32 k = 0; k < m_nRlbPackNum; ++k) {
            const TRlbPack& slot = m_atRlbPacks[(start - k + m_nRlbPackNum) % m_nRlbPackNum];
            if (slot.nSize >= 0 && slot.dwTimeStamp == dwTimeStamp) return slot.wSeq;
        }
    }
    MedianetLevelLine(2, "[FindRLBByTS:FAIL] Acquire dwTimeStamp=%u\n", dwTimeStamp);
    return -1;
}

u16 CVxvRtp::DealRSQBackQuest(const TRsqRequest& tReq) {
    if (!ResendSwitchOn()) return RTP_OK;
    {
        // m_hSem is released before m_rsqLock is taken. The buffer helpers called below take
        // m_hSem again while m_rsqLock is held. m_rsqLock serialises use of the single answer
        // buffer.
        std::lock_guard<std::mutex> lk(m_hSem);
        if (!m_bRepeatSend) return RTP_ERR_BUF_NONE;
    }
    std::lock_guard<std::mutex> rsq(m_rsqLock);
    {
        std::lock_guard<std::mutex> snd(m_sndLock);
        if (!m_pcSocket) return RTP_ERR_BUF_NONE;
    }
    if (!m_pRsqOutBuf) return RTP_ERR_BUF_NONE;
    u8* out = m_pRsqOutBuf.get();
    i32 len = 0;
    if (tReq.m_byType == SEQNUM_RSQ_TYPE) {
        // A count of RSQ_MAX_PACKS or more is ignored, and 0 means every packet. Only the flagged
        // offsets are sent, and the first missing packet stops the run.
        if (tReq.m_byCount >= RSQ_MAX_PACKS) return RTP_OK;
        const u32 count = tReq.m_byCount == 0 ? RSQ_MAX_PACKS : tReq.m_byCount;
        for (u32 i = 0; i < count; ++i) {
            if (!tReq.Asks(i)) continue;
            if (ReadRLBBySN(out, &len, tReq.m_dwTimeStamp, static_cast<u16>(tReq.m_wFirstSeq + i)) != RTP_OK) break;
            std::lock_guard<std::mutex> snd(m_sndLock);
            SendToAll(out, static_cast<u32>(len), true, "[CVxvRtp::DealRSQBackQuest] Direct Send Error, ErrCode=%d   \n");
        }
        return RTP_OK;
    }
    if (tReq.m_byType == TIMESTAMP_RSQ_TYPE) {
        const i32 found = FindRLBByTS(tReq.m_dwTimeStamp);
        int sent = 0;
        if (found >= 0) {
            u16 seq = static_cast<u16>(found);
            // The run sends the found packet, then earlier sequence numbers while they keep the
            // same timestamp, up to RSQ_MAX_PACKS packets. The sequence number wraps from 0 to
            // 65535.
            while (sent < static_cast<int>(RSQ_MAX_PACKS) &&
                   ReadRLBBySN(out, &len, tReq.m_dwTimeStamp, seq) == RTP_OK) {
                std::lock_guard<std::mutex> snd(m_sndLock);
                SendToAll(out, static_cast<u32>(len), false,
                          "[CVxvRtp::DealRSQBackQuest] Direct Send By Rtp TIMESTAMP_RSQ_TYPE Error, ErrCode=%d   \n");
                ++sent;
                --seq;
            }
        }
        ZepPrintf(TRUE, FALSE, "[TIMESTAMP_RSQ]: timestamp=%u resend pack num=%d\n", tReq.m_dwTimeStamp, sent);
    }
    return RTP_OK;
}
