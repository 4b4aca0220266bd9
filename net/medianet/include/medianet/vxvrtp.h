#pragma once
// The RTP session: numbers and sends packets to up to five destinations, at
// once or through a loop buffer drained at the owner's rate, keeps the last
// packets for resending, and parses received packets for its owner. Its RTCP
// partner (vxvrtcp.h) counts what it sends and receives.
#include <memory>
#include <mutex>
#include <vector>

#include "medianet/rtpwire.h"
#include "medianet/vxvsocket.h"
#include "zep/zepmem.h"
#include "zep/zeptypes.h"

class CVxvRtcp;

// Result codes of the RTP buffers and of the sessions.
enum : u16 {
    RTP_OK = 0,
    RTP_ERR_BUF_PARAM = 15001,
    RTP_ERR_BUF_EMPTY = 15002,  // loop buffer empty; resend slot not holding the packet
    RTP_ERR_BUF_FULL = 15003,
    RTP_ERR_BUF_NONE = 15004,   // no buffer; resend off
    RTP_ERR_BUF_LEN = 15005,
    RTP_ERR_PARAM = 16001,
    RTP_ERR_ALLOC = 16003,
    RTP_ERR_SOCKET = 16004,
    RTP_ERR_SSRC = 16005,
    RTP_ERR_LOOPBUF = 16006,
    RTP_ERR_NOT_READY = 16007,
    RTP_ERR_RTCP_NOT_READY = 16008,
    RTP_ERR_OWN_SSRC = 16010,
    RTP_ERR_HOSTNAME = 16011,
    RTP_ERR_FRAMES = 16106,
    RTP_ERR_SEM = 16201,
    RTP_ERR_QUEUE = 16205,
    RTP_ERR_USERDATA = 16216,
};

constexpr u32 RLB_PACK_SIZE = 1464;     // largest packet sent, and one resend slot
constexpr u32 RTP_MAX_REMOTE = 5;
constexpr u32 RTP_MAX_RCV_PAYLOAD = 8192;
constexpr u32 RTP_POOL_BLOCK = 2048;    // packet, resend output, report and request buffers
constexpr u32 RLB_MIN_SLOTS = 128;
constexpr u32 RLB_MAX_SLOTS = 16384;

// One RTP packet between the sessions and their owners.
struct TRtpPack {
    u8 m_byMark = 0;
    u8 m_byExtence = 0;   // 1: header extension present
    u8 m_byPadNum = 0;    // padding bytes (receive); non-zero sets the P bit (send)
    u8 m_byPayload = 0;   // 7 bits
    u32 m_dwSSRC = 0;     // receive only
    u16 m_wSequence = 0;  // receive only; the session numbers what it sends
    u16 m_wSpare = 0;
    u32 m_dwTimeStamp = 0;
    u8* m_pExData = nullptr;  // extension data, behind the 4-byte extension header
    i32 m_nExSize = 0;        // extension data in 32-bit words
    u8* m_pRealData = nullptr;
    i32 m_nRealSize = 0;
    i32 m_nPreBufSize = 0;  // send: bytes free in front of m_pRealData for the header
    u32 m_dwReserved = 0;
};

// A destination, or the session's own address.
struct TRemoteAddr {
    u32 m_dwAddr = 0;  // network order
    u16 m_wPort = 0;   // host order
    u32 m_dwUserDataLen = 0;
    u8 m_abyUserData[VXV_MAX_USERDATA] = {};
};

using TRtpCallBack = void (*)(TRtpPack* ptPack, ZepParam dwContext);
// Sees every received datagram before it is parsed.
using TRtpRawHook = void (*)(const u8* pbyData, u32 dwLen, ZepParam dwContext);

// Smooth-send queue: elements of a u32 length and up to 1464 packet bytes.
class CRtpLoopBuf {
public:
    static constexpr u32 ELEM_SIZE = 4 + RLB_PACK_SIZE;
    BOOL32 Create(u32 dwElemNum);
    u16 Append(const u8* pbyPack, u32 dwLen);
    // Copies the oldest packet into pbyOut (RLB_PACK_SIZE bytes) and gives its length.
    u16 Take(u8* pbyOut, u32* pdwLen);
    u32 FreeUnits() const { return (m_dwSize - m_dwUsed) / ELEM_SIZE; }

private:
    std::unique_ptr<u8[]> m_pBuf;
    u32 m_dwSize = 0, m_dwReadPos = 0, m_dwWritePos = 0, m_dwUsed = 0;
};

// Socket callback of an RTP session (context: the CVxvRtp).
void RtpCallBackProc(u8* pbyData, u32 dwLen, ZepParam dwContext);

class CVxvRtp {
public:
    CVxvRtp() = default;
    virtual ~CVxvRtp();
    CVxvRtp(const CVxvRtp&) = delete;
    CVxvRtp& operator=(const CVxvRtp&) = delete;

    // Resets, then makes the (not yet opened) socket, the loop buffer of
    // dwFramesFactor x 400 elements when bLoopBuf, and the packet buffer.
    u16 Create(u32 dwSSRC, BOOL32 bLoopBuf, BOOL32 bVideo, u32 dwFramesFactor);
    void Reset();
    // Opens the session socket for sending on the address and port.
    u16 SetLocalAddr(u32 dwAddr, u16 wPort, u32 dwUserDataLen, const u8* pbyUserData);
    // Opens the session socket in receive mode on the address and port
    // (joining the group of a multicast address): the receive thread hands
    // its datagrams to DealData and on to the session's callback.
    u16 SetLocalRcvAddr(u32 dwAddr, u16 wPort);
    // At most five; 16001 for more or for user data over 16 bytes.
    u16 SetRemoteAddr(u8 byNum, const TRemoteAddr* patRemote);
    u16 SetMCastOpt(u32 dwIfAddr, u32 dwMultiAddr);
    u16 SetBroadcast();
    void SetRtcp(CVxvRtcp* pcRtcp) { m_pcRtcp = pcRtcp; }
    void SetCallBack(TRtpCallBack pCallBack, ZepParam dwContext);
    void SetRawHook(TRtpRawHook pHook, ZepParam dwContext);
    // Slot count rounded up to 128 x 2^k (at most 16384).
    u16 ResetRSFlag(i32 nSlots, BOOL32 bOn);

    u16 Write(TRtpPack* ptPack, BOOL32 bSendNow);
    u16 DirectSend(const u8* pbyPack, u32 dwLen, u32 dwTimeStamp);
    u16 Send(i32 nByteBudget);

    u16 WriteRLB(u16 wSeq, u32 dwTimeStamp, const u8* pbyPack, i32 nSize);
    u16 ReadRLBBySN(u8* pbyOut, i32* pnOutLen, u32 dwTimeStamp, u16 wSeq);
    i32 FindRLBByTS(u32 dwTimeStamp);
    u16 DealRSQBackQuest(const TRsqRequest& tReq);

    void DealData(u8* pbyData, u32 dwLen);
    u16 SendUserDefinedBuff(u32 dwLen, u32 dwAddr, u16 wPort, const u8* pbyData);

    u32 SSRC() const { return m_dwSSRC; }
    // The last number used: the next packet carries wSeq + 1.
    void SetSeqNum(u16 wSeq) { m_wSeqNum = wSeq; }
    u16 SeqNum() const { return m_wSeqNum; }
    i32 RlbPackNum();
    u32 LoopBufFreeUnits() const { return m_pLoopBuf ? m_pLoopBuf->FreeUnits() : 0; }
    CVxvSocket* Socket() const { return m_pcSocket.get(); }

private:
    struct TRlbPack {
        u32 dwTimeStamp = 0;
        u16 wSeq = 0;
        u8* m_pbyBuff = nullptr;
        i32 nSize = -1;  // -1: nothing stored
    };
    using PoolBlock = std::unique_ptr<u8, ZepFreeDeleter>;

    // Sends to every destination the way DirectSend does; caller holds m_sndLock.
    u16 SendToAll(const u8* pbyPack, u32 dwLen, bool bUserData, const char* szErr);
    u16 SendOne(const TRemoteAddr& r, const u8* pbyPack, u32 dwLen, bool bUserData);

    u16 m_wSeqNum = 0xFFFF;
    CVxvRtcp* m_pcRtcp = nullptr;  // partner, owned by the session's owner
    std::unique_ptr<CVxvSocket> m_pcSocket;
    std::unique_ptr<CVxvSocket> m_pcAddSocket;  // on the additional multicast interface
    std::unique_ptr<CRtpLoopBuf> m_pLoopBuf;
    TRemoteAddr m_tLocal;
    u32 m_dwSSRC = 0;
    u32 m_adwHeader[3] = {};
    PoolBlock m_pPackBuf;
    TRtpCallBack m_pCallBack = nullptr;
    ZepParam m_dwCallBackContext = 0;
    TRtpRawHook m_pRawHook = nullptr;
    ZepParam m_dwRawHookContext = 0;
    u32 m_dwSendCount = 0;  // owner's thread only

    // Serialises every send through m_pcSocket and m_pcAddSocket (the owner's
    // sends and the receive thread's resend answers share them) and guards
    // m_byRemoteNum and m_atRemote. Taken before m_hSem of the partner RTCP
    // session, never while holding it.
    std::mutex m_sndLock;
    u8 m_byRemoteNum = 0;
    TRemoteAddr m_atRemote[RTP_MAX_REMOTE];

    // Guards the resend buffer: m_bRepeatSend, the slots, m_RLBbuf and the
    // last stored number.
    std::mutex m_hSem;
    BOOL32 m_bRepeatSend = FALSE;
    i32 m_nRlbPackNum = 0;
    std::vector<TRlbPack> m_atRlbPacks;
    std::unique_ptr<u8[]> m_RLBbuf;
    u16 m_wLastRlbSeq = 0;

    // One resend answer at a time: guards the resend output buffer. Taken
    // before m_hSem and m_sndLock.
    std::mutex m_rsqLock;
    PoolBlock m_pRsqOutBuf;
};
