#pragma once
// The RTP sender: turns frames (FRAMEHDR) of one media type into RTP
// packets with the payload header the type needs, and hands them to an RTP
// session that sends them to up to five destinations, with an RTCP session
// beside it. Payloads are enciphered when a key is set (rtpcrypt.h). The
// sender has no thread and no lock: its facade (mediasnd.h) serialises every
// call.
#include <memory>

#include "medianet/rtpcrypt.h"
#include "medianet/vxvrtcp.h"
#include "medianet/vxvrtp.h"
#include "vxmedia/framehdr.h"
#include "zep/zeptypes.h"

// Result codes of the sender.
enum : u16 {
    NETSND_ERR_PARAM = 16001,    // unsupported media type, too large or too short frame
    NETSND_ERR_NO_SESSION = 16002,
    NETSND_ERR_ALLOC = 16003,
    NETSND_ERR_H261_TABLE = 16012,
    NETSND_ERR_AUDIO_SIZE = 16013,  // audio or data frame too large
    NETSND_ERR_H263_TABLE = 16014,
    NETSND_ERR_PACK_LEN = 16015,    // H.261/H.263 packet too long, bad H.263+ header
    NETSND_ERR_NO_ROOM = 16205,     // no room in the send buffer
    NETSND_ERR_ENCRYPT = 16215,
    NETSND_ERR_NO_START_CODE = 16220,
};

constexpr u32 NETSND_MAX_REMOTE = 5;
constexpr u32 NETSND_SSRC = 0x1234;
constexpr i32 NETSND_MAX_PACK = 1452;  // largest payload of a packet
constexpr u32 H261_TABLE_LEN = 388;
constexpr u32 H263_TABLE_LEN = 3004;
constexpr u32 H263_DATA_OFFSET = 3076;
constexpr u32 H264_LEN_TABLE_LEN = 512;
constexpr u32 H264_LEN_TABLE_MAX = 128;

// One address entry of the send parameters: address in network order,
// ports in host order.
struct TNetAddrParam {
    u32 m_dwRTPAddr;
    u16 m_wRTPPort;
    u32 m_dwRTCPAddr;
    u16 m_wRTCPPort;
    u32 m_dwRtpUserDataLen;
    u8 m_dwRtpUserData[16];
    u32 m_dwRtcpUserDataLen;
    u8 m_dwRtcpUserData[16];
};
static_assert(sizeof(TNetAddrParam) == 56);

// The send parameters of one RTP sender: the local entry and up to five
// remote ones. Every field is zero after construction.
struct TNetSndParam {
    u8 m_byNum;  // remote entries, 0..5
    TNetAddrParam m_tLocalNet;
    TNetAddrParam m_tRemoteNet[NETSND_MAX_REMOTE];
    TNetSndParam() : m_byNum(0), m_tLocalNet{}, m_tRemoteNet{} {}
};
static_assert(sizeof(TNetSndParam) == 4 + 6 * 56);

// Raw-send state of a session socket.
struct TSndSocketInfo {
    BOOL32 m_bUseRawSocket = FALSE;
    u32 m_dwSrcIP = 0;  // network order
    u16 m_wPort = 0;
};

// What pbsend shows of a sender: never the key itself.
struct TNetSndStatus {
    u32 m_dwMaxFrameSize = 0, m_dwNetBand = 0;
    u8 m_byMediaType = 0, m_byLocalActivePT = 0, m_byFrameRate = 0;
    u32 m_dwMaxSendNum = 0;
    BOOL32 m_bRepeatSend = FALSE;
    u16 m_wBufTimeSpan = 0;
    BOOL32 m_bEncryption = FALSE;
    u8 m_byEncryptMode = 0;
    u16 m_wKeySize = 0;
    u32 m_dwFrameId = 0, m_dwFrameNum = 0, m_dwFrameLoseNum = 0, m_dwPackSendNum = 0;
};

class CVxvNetSnd {
public:
    CVxvNetSnd() = default;
    virtual ~CVxvNetSnd();
    CVxvNetSnd(const CVxvNetSnd&) = delete;
    CVxvNetSnd& operator=(const CVxvNetSnd&) = delete;

    // Starts over: sessions (SSRC 0x1234, no loop buffer), encryption
    // buffers, PCMU at 30 frames a second, frames of up to 1000 bytes.
    u16 Create();
    u16 SetNetSndParam(const TNetSndParam& tParam);
    u16 GetNetSndParam(TNetSndParam* ptParam);
    u16 SetSendRate(u32 dwBandWidth);
    u16 ResetRSFlag(u16 wTimeSpan);
    // Self-test sending (stest): the frame record with dwLen bytes, nCount
    // times, nSpan ms apart; only while self-send is switched on.
    u16 Send(u32 dwLen, i32 nCount, i32 nSpan);
    // Sends one frame through the packetiser of its media type.
    u16 SendFrame(const FRAMEHDR& tFrame);

    // Setters a full sender needs beyond the above.
    void SetMediaType(u8 byMediaType);
    void SetFrameRate(u8 byFrameRate);
    void SetMaxFrameSize(u32 dwMaxFrameSize);
    // Empty key: no encryption. 16001 for an AES key not of 16, 24 or 32
    // bytes or a DES key under 8.
    u16 SetEncryptKey(const u8* pbyKey, u16 wKeyLen, u8 byMode, u8 byAesMode, u32 dwDesMode);
    void SetLocalActivePT(u8 byPT) { m_byLocalActivePT = byPT; }
    void SetSmoothSend(BOOL32 bOn) { m_bSmoothSnd = bOn; }
    // Gives the RTP session a loop buffer (needed by the queued packetisers
    // and the H.264 room check) or takes it away; the addresses stay.
    u16 SetLoopBuf(BOOL32 bOn);

    void GetSocketInfo(TSndSocketInfo* ptRtp, TSndSocketInfo* ptRtcp) const;
    void GetStatus(TNetSndStatus* ptStatus) const;
    u32 FrameNum() const { return m_dwFrameNum; }
    u16 SendRtcpReport();
    CVxvRtp* Rtp() const { return m_pcRtp.get(); }

private:
    void Destroy();
    u16 AdvanceTimeStamp(const FRAMEHDR& f);
    u16 Packetise(const FRAMEHDR& f);
    // One packet: the active payload type, encryption, the session.
    u16 WritePack(TRtpPack& p, BOOL32 bSendNow);
    // Queues the payload built in m_abyPack.
    u16 QueueScratch(u8 byPayload, bool bMark, u32 dwLen);
    void FlushQueue();
    u16 SendAudio(const FRAMEHDR& f, u32 dwMax, bool bAmr);
    u16 SendPieces(const FRAMEHDR& f, bool bMp3);
    u16 SendMpeg2(const FRAMEHDR& f);
    u16 SendH261(const FRAMEHDR& f);
    u16 SendH263(const FRAMEHDR& f);
    u16 SendH264(const FRAMEHDR& f);
    u16 SendH265(const FRAMEHDR& f);
    u16 SendNal264(const u8* pbyNal, u32 dwLen, bool bLast, const u8* pbyExt);
    u16 ApplyRtpParam();

    std::unique_ptr<CVxvRtp> m_pcRtp;
    std::unique_ptr<CVxvRtcp> m_pcRtcp;
    BOOL32 m_bLoopBuf = FALSE;

    u32 m_dwMaxFrameSize = 0;
    u8 m_byFrameRate = 0;
    u8 m_byMediaType = 0;
    u32 m_dwNetBand = 0;
    u8 m_byLocalActivePT = 0;
    u32 m_dwRealRemoteNum = 0;
    FRAMEHDR m_tFrame{};
    std::unique_ptr<u8[]> m_pbyFrameBuf;  // stest frames, made on the first send

    u32 m_dwTimeStamp = 0;
    u32 m_dwFirstTimeStamp = 0;
    BOOL32 m_bFirstFrame = TRUE;

    u32 m_dwMaxSendNum = 0, m_dwMaxSendSize = 0, m_dwCurBandWidth = 80, m_dwSendRate = 0;
    BOOL32 m_bSmoothSnd = FALSE;
    BOOL32 m_bRepeatSnd = FALSE;
    u16 m_wBufTimeSpan = 0;
    u8 m_byCopies = 1;

    TRtpEncryptor m_tEncrypt;

    // Packet payload scratch: payload header and data of one packet.
    u8 m_abyPack[RTP_ENCRYPT_BUF_LEN] = {};
    u8 m_abyExt[12] = {};

    u32 m_dwFrameId = 0, m_dwFrameNum = 0, m_dwFrameLoseNum = 0, m_dwPackSendNum = 0;
    TNetSndParam m_tNetParam;
};
