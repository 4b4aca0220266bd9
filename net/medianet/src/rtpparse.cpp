// Received RTP datagrams: user data, header checks and hand-over.
#include "medianet/netlog.h"
#include "medianet/vxvrtcp.h"
#include "medianet/vxvrtp.h"
#include "netinternal.h"
#include "platform/clock.h"
#include "zep/zeplog.h"

void RtpCallBackProc(u8* pbyData, u32 dwLen, ZepParam dwContext) {
    // The context carries the session pointer that this callback was registered with.
    auto* rtp = reinterpret_cast<CVxvRtp*>(dwContext);
    if (!rtp) {
        MedianetLevelLine(1, "[RtpCallBackProc] pContext == NULL   \n");
        return;
    }
    rtp->DealData(pbyData, dwLen);
}

void CVxvRtp::DealData(u8* pbyData, u32 dwLen) {
    if (!pbyData || dwLen < RTP_HEAD_LEN) return;
    // The arrival time is taken before any hook, check or callback runs.
    const u64 qwArrivalUs = medianet::DatagramArrivalUs();  // for the jitter
    // A peer that puts user data in front of its packets: stripped unless the
    // datagram already starts like an RTP packet (version 2).
    const u32 n = m_tLocal.m_dwUserDataLen;
    if (n > 0 && dwLen > n && !(pbyData[0] >= 0x80 && pbyData[0] <= 0xBF)) {
        pbyData += n;
        dwLen -= n;
        if (dwLen < RTP_HEAD_LEN) return;
    }
    // The raw hook sees the datagram after user-data stripping but before the version check.
    if (m_pRawHook) m_pRawHook(pbyData, dwLen, m_dwRawHookContext);

    if ((pbyData[0] >> 6) != 2) {
        MedianetLevelLine(255, "[medianet]not rtp! \n");
        return;
    }
    TRtpPack pack;
    const u32 nCsrc = pbyData[0] & 0x0F;
    const bool bExt = pbyData[0] & RTP_EXT_BIT;
    const bool bPad = pbyData[0] & RTP_PAD_BIT;
    pack.m_byMark = pbyData[1] >> 7;
    pack.m_byPayload = pbyData[1] & 0x7F;
    pack.m_wSequence = RtpGet16(pbyData + 2);
    pack.m_dwTimeStamp = RtpGet32(pbyData + 4);
    pack.m_dwSSRC = RtpGet32(pbyData + 8);
    // The CSRC count is 0..15, so the header is 12 to 72 bytes. For example, two CSRCs give 20
    // bytes.
    const u32 nHead = RTP_HEAD_LEN + 4 * nCsrc;
    if (nHead > dwLen) {
        ZepPrintf(TRUE, FALSE, "rtpheadr(12) + csrclen(%d) > total rtp size(%d), error, \n", static_cast<int>(4 * nCsrc),
                  static_cast<int>(dwLen));
        return;
    }
    u32 nStart = nHead;
    i32 nReal = static_cast<i32>(dwLen - nHead);
    if (bExt) {
        if (nReal < 8) {
            MedianetLevelLine(7, "[CVxvRtp::DealData] RTP REALSIZE EXCEPTION:m_nRealSize=%d , Sequence = %d In Extence   \n",
                              nReal, pack.m_wSequence);
            return;
        }
        const u32 nWords = RtpGet16(pbyData + nHead + 2);
        // The extension must leave at least one payload byte. For example, nWords=2 makes a
        // 12-byte extension, which needs nReal above 12.
        if (nHead + 4 + 4 * nWords >= dwLen || 4 * nWords + 4 >= static_cast<u32>(nReal)) {
            ZepPrintf(TRUE, FALSE, "rtp exdata Start (%d)+ exsize(%d) > rtp total size(%d), error\n",
                      static_cast<int>(nHead + 4), static_cast<int>(4 * nWords), static_cast<int>(dwLen));
            return;
        }
        pack.m_byExtence = 1;
        pack.m_pExData = pbyData + nHead + RTP_EXT_HEAD_LEN;
        // The extension size is kept in 32-bit words, not bytes.
        pack.m_nExSize = static_cast<i32>(nWords);
        nStart = nHead + RTP_EXT_HEAD_LEN + 4 * nWords;
        nReal -= static_cast<i32>(RTP_EXT_HEAD_LEN + 4 * nWords);
    }
    if (bPad) {
        // RFC 3550: the last byte counts the padding, itself included; more
        // padding than payload marks a broken packet.
        pack.m_byPadNum = pbyData[dwLen - 1];
        if (pack.m_byPadNum > nReal) {
            MedianetLevelLine(7, "[CVxvRtp::DealData] RTP PADDING EXCEPTION:m_byPadNum=%d, m_nRealSize=%d\n",
                              pack.m_byPadNum, nReal);
            return;
        }
        nReal -= pack.m_byPadNum;
    }
    if (nReal > static_cast<i32>(RTP_MAX_RCV_PAYLOAD)) {
        MedianetLevelLine(1, "[CVxvRtp::DealData] RTP REALSIZE EXCEPTION:m_nRealSize=%d   \n", nReal);
        return;
    }
    // The payload points into the caller's datagram buffer, and pack is local to this call.
    pack.m_pRealData = pbyData + nStart;
    pack.m_nRealSize = nReal;
    MedianetLevelLine(7,
                      "[CVxvRtp::DealData] RTP Info:m_nRealSize=%d, Padding Bit=%d, m_byExtence=%d, m_dwTimeStamp=%d, "
                      "m_wSequence=%d, m_byPayload=%d, m_dwSSRC=%d, m_byMark=%d   \n",
                      pack.m_nRealSize, bPad ? 1 : 0, pack.m_byExtence, static_cast<int>(pack.m_dwTimeStamp),
                      pack.m_wSequence, pack.m_byPayload, static_cast<int>(pack.m_dwSSRC), pack.m_byMark);
    if (m_pCallBack) m_pCallBack(&pack, m_dwCallBackContext);
    else MedianetLevelLine(1, "[CVxvRtp::DealData] m_pCallBack == NULL   \n");
    // Receive statistics are updated even when no callback is set.
    if (m_pcRtcp)
        m_pcRtcp->UpdateRcvInfo(pack.m_dwSSRC, qwArrivalUs, pack.m_dwTimeStamp, pack.m_wSequence, pack.m_byPayload);
}
