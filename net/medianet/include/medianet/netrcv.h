#pragma once
// The RTP receiver: takes the packets of one RTP stream (one SSRC and payload
// type at a time) from its RTP session, checks and deciphers them, files them
// by sequence number in a reordering table, asks the sender for missing
// packets and hands each whole frame, assembled per media type, to the frame
// callback as a FRAMEHDR. Everything runs on the thread that delivers the
// session's packets (the library's receive thread).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "medianet/listbuff.h"
#include "medianet/rtpcrypt.h"
#include "medianet/rtpvidhead.h"
#include "medianet/vxvrtcp.h"
#include "medianet/vxvrtp.h"
#include "vxmedia/framehdr.h"
#include "zep/zeptypes.h"

struct TTspsReadHandle;

enum : u16 {
    NETRCV_ERR_PARAM = 16001,
    NETRCV_ERR_NONE = 16003,      // no receiver, or the relay socket could not be made
    NETRCV_ERR_NO_PROBE = 16101,  // probe not configured
    NETRCV_ERR_ALLOC = 16102,
    NETRCV_ERR_SEM = 16201,
    NETRCV_ERR_RSPARAM = 16222,
};

constexpr u32 NETRCV_SSRC = 0x12334;
constexpr u32 NETRCV_FRAME_PAD = 3080;  // frame buffer bytes beyond the largest frame
constexpr u32 NETRCV_DEFAULT_FRAME = 524288;
constexpr u32 NETRCV_4K_FRAME = 2097152;
constexpr u32 NETRCV_MAX_PAYLOAD = 1452;
constexpr u32 NETRCV_MAX_SPS = 256;

using TRcvFrameCallBack = void (*)(FRAMEHDR* ptFrame, ZepParam dwContext);
using TRcvPackCallBack = void (*)(TRtpPack* ptPack, ZepParam dwContext);
using TRcvPtChangeCallBack = void (*)(TRtpPack* ptPack, ZepParam dwContext);

// Resend spans in milliseconds: three request times and the span after which
// a missing packet is given up.
struct TRSParam {
    u16 m_wFirstTimeSpan = 0;
    u16 m_wSecondTimeSpan = 0;
    u16 m_wThirdTimeSpan = 0;
    u16 m_wRejectTimeSpan = 0;
};

// What pbrecv shows of a receiver: never the key itself.
struct TNetRcvStatus {
    BOOL32 m_bRcvStart = FALSE;
    u32 m_dwRtpAddr = 0, m_dwRtcpAddr = 0, m_dwRtcpBackAddr = 0;
    u16 m_wRtpPort = 0, m_wRtcpPort = 0, m_wRtcpBackPort = 0;
    u32 m_dwRtpUserDataLen = 0, m_dwRtcpUserDataLen = 0;
    u8 m_abyRtcpUserData[VXV_MAX_USERDATA] = {};
    u8 m_byRmtActivePT = 0, m_byRealActivePT = 0;
    BOOL32 m_bDecryption = FALSE;
    u8 m_byDecryptMode = 0;
    u16 m_wKeySize = 0;
    BOOL32 m_bRepeatSend = FALSE;
    TRSParam m_tRSParam;
    u32 m_eStreamType = 0;
    u32 m_dwMaxFrameSize = 0;
    u8 m_byMediaType = 0;
    u32 m_dwFrameId = 0, m_dwFrameNum = 0, m_dwPackNum = 0, m_dwPackLose = 0, m_dwPackIndexError = 0;
};

// One slot of the reordering table.
struct TRcvSlot {
    u32 m_dwTimeStamp = 0;
    u16 m_wSeq = 0;
    u8 m_byFrameRate = 0;
    u8 m_byAudioMode = 0;
    BOOL32 m_bUsed = FALSE;
    BOOL32 m_bFrameEnd = FALSE;
    BOOL32 m_bMark = FALSE;  // the packet carried the marker bit
    BOOL32 m_bKeyFrame = FALSE;
    TListBlock* m_pChain = nullptr;  // payload blocks (whole-frame block for start-code MPEG-2)
    u32 m_dwLen = 0;                 // payload bytes
    u16 m_wWidth = 0, m_wHeight = 0;
    BOOL32 m_bValidPPS = FALSE, m_bValidSPS = FALSE;
    u32 m_dwArrival = 0;  // ms
    u8 m_abyExt[12] = {};  // sender's frame extension
    u8 m_byExtLen = 0;
    u8 m_byParamSets = 0;  // H.264: 1 the packet carried an SPS, 2 a PPS
};

class CVxvNetRcv {
public:
    CVxvNetRcv();
    virtual ~CVxvNetRcv();
    CVxvNetRcv(const CVxvNetRcv&) = delete;
    CVxvNetRcv& operator=(const CVxvNetRcv&) = delete;

    // Starts over with the sessions (SSRC 0x12334), buffers for frames of
    // 1000 bytes, audio sizing and a table for 200 ms; not started.
    u16 Create();
    // Gives the RTP session a receiving socket on the address and port (and
    // the RTCP session one on the next port when wRtcpPort is 0, none when it
    // is 0xFFFF).
    u16 SetLocalAddr(u32 dwAddr, u16 wRtpPort, u16 wRtcpPort);
    // Where resend requests and RTCP reports go.
    u16 SetRtcpRemote(u32 dwAddr, u16 wPort);
    void SetRtcpBack(u32 dwAddr, u16 wPort);
    u16 ResetRSFlag(const TRSParam& tParam, BOOL32 bRepeatSend);

    void StartRcv();
    void StopRcv();
    void SetFrameCallBack(TRcvFrameCallBack pfn, ZepParam dwContext);
    void SetPackCallBack(TRcvPackCallBack pfn, ZepParam dwContext);
    void SetPtChangeCallBack(TRcvPtChangeCallBack pfn, ZepParam dwContext);
    void SetPsFrameCallBack(TRcvFrameCallBack pfn, ZepParam dwContext);
    // Empty key: no decryption.
    u16 SetDecryptKey(const u8* pbyKey, u16 wKeyLen, u8 byMode, u8 byAesMode, u32 dwDesMode);
    void SetActivePT(u8 byRmtActivePT, u8 byRealActivePT);
    void SetTimeStampSample(u32 dwSample) { m_dwTimeStampSample = dwSample; }
    // Frame size and sizing (audio sizing: small packets); the table is made again.
    u16 SetMaxFrameSize(u32 dwMaxFrameSize, BOOL32 bAudioSizing);
    u16 SetStoredSpsPps(const u8* pbySps, u32 dwSpsLen, const u8* pbyPps, u32 dwPpsLen);
    void SetForce4k(BOOL32 bOn) { m_bForce4k = bOn; }
    void SetStreamTypePs(BOOL32 bOn) { m_eStreamType = bOn ? 1 : 0; }
    void SetCallBackFrameWithOutPs(BOOL32 bOn) { m_bCallBackFrameWithOutPs = bOn; }
    void SetNoPPSSPSStillCallback(BOOL32 bOn) { m_bNoPPSSPSStillCallback = bOn; }
    // Probe datagrams sent every dwIntervalMs through the two sessions.
    u16 SetNatProbe(const u8* pbyRtp, u16 wRtpLen, u32 dwRtpAddr, u16 wRtpPort, const u8* pbyRtcp, u16 wRtcpLen,
                    u32 dwRtcpAddr, u16 wRtcpPort, u32 dwIntervalMs);

    // The packet entry: one packet as the RTP session parsed it.
    void DealRtpPack(TRtpPack* ptPack);
    u16 DealNatProbePack(u64 qwNow);
    u16 StartRelay(u32 dwAddr, u16 wPort);
    void StopRelay();
    u16 SendRtcpReport();

    void GetStatus(TNetRcvStatus* ptStatus);
    u32 FrameNum() const { return m_dwFrameNum.load(); }
    u32 BuffNumTH() const { return m_nBuffNumTH; }
    u32 MaxFrameSize() const { return m_dwMaxFrameSize; }
    u32 TableSize() const { return static_cast<u32>(m_atSlot.size()); }
    CVxvRtp* Rtp() const { return m_pcRtp.get(); }
    CVxvRtcp* Rtcp() const { return m_pcRtcp.get(); }

private:
    friend struct TRcvAssembler;

    void Destroy();
    // Packet handling below the entry lock.
    void HandlePack(TRtpPack* p);
    bool CheckG7xxPack(TRtpPack* p, u8 byType);
    bool CheckMp3Pack(TRtpPack* p);
    bool CheckH26XPack(TRtpPack* p, u8 byType);
    void DeliverData(TRtpPack* p, u8 byType);
    void InsertAndProcess(TRtpPack* p, u8 byType);

    // Table work, under m_objLock.
    u16 MakeTable(u32 dwSpanMs);
    void ResetTable();
    void RebuildPool(u8 byType);
    bool Switch4k(TRtpPack* p, u8 byType);
    bool StorePayload(TRtpPack* p, u8 byType, TRcvSlot& s);
    void FreeSlot(TRcvSlot& s);
    u32 Mask() const { return static_cast<u32>(m_atSlot.size()) - 1; }
    u32 UsedBetween(u32 dwFrom, u32 dwTo) const;
    // One frame out: 0 output or freed, -1 nothing to do or waiting.
    int ProcessCurrentFrame(bool bFlush);
    void RestartTrackers();
    // Requests for the packets missing before cur (this packet, arrived at now).
    void CheckResend(u16 cur, u32 now);
    void UpdateThreshold(u32 dwNow);
    // Runs the assembler of the current type over the slots dwFirst..dwLast.
    int Assemble(u32 dwFirst, u32 dwLast);

    // Frame output helpers (rcvassemble.cpp).
    int AssembleH26x(u32 dwFirst, u32 dwLast, u8 byType);
    int AssembleJoined(u32 dwFirst, u32 dwLast, u8 byType);
    int AssembleMpeg2(u32 dwFirst, u32 dwLast);
    int AssembleJpeg(u32 dwFirst, u32 dwLast);
    int AssembleAmr(u32 dwFirst, u32 dwLast);
    int AssembleAudio(u32 dwFirst, u32 dwLast);
    int AssemblePs(u32 dwFirst, u32 dwLast);
    static void PsFrameSink(FRAMEHDR* ptFrame, void* pContext);
    // Copies the frame's slots into m_pFrameBuf as they are: bytes, or -1
    // when the frame is too large or a block cannot be read.
    std::int64_t JoinSlots(u32 dwFirst, u32 dwLast, u32 dwSkip);
    bool ReadSlot(const TRcvSlot& s, u8* pbyOut, u32 dwRoom) const;
    void SetVideoRate(FRAMEHDR& f, u8 bySlotRate, u32 dwTimeStamp, bool bFixed1020);
    bool MayDeliver() const;
    void Deliver(FRAMEHDR& f);
    void DeliverH264(FRAMEHDR& f);
    u32 ConvertTs(u32 dwTimeStamp) const;

    // ---- settings (set before packets flow; read on the receive thread) ----
    std::atomic<BOOL32> m_bRcvStart{FALSE};
    BOOL32 m_bCallBackFrameWithOutPs = TRUE;
    BOOL32 m_bNoPPSSPSStillCallback = FALSE;
    BOOL32 m_bForce4k = FALSE;
    BOOL32 m_bHad4kH264Stream = FALSE;
    BOOL32 m_bAudioSizing = TRUE;
    u32 m_eStreamType = 0;
    u32 m_dwMaxFrameSize = NETRCV_DEFAULT_FRAME;
    u32 m_dwTimeStampSample = 0;
    u8 m_byRmtActivePT = 0, m_byRealActivePT = 0;
    TRcvFrameCallBack m_pfnFrame = nullptr;
    ZepParam m_dwFrameContext = 0;
    TRcvPackCallBack m_pfnPack = nullptr;
    ZepParam m_dwPackContext = 0;
    TRcvPtChangeCallBack m_pfnPtChange = nullptr;
    ZepParam m_dwPtChangeContext = 0;
    TRcvFrameCallBack m_pfnPsFrame = nullptr;
    ZepParam m_dwPsFrameContext = 0;
    TRtpDecryptor m_tDecrypt;
    u32 m_dwRtcpBackAddr = 0;
    u16 m_wRtcpBackPort = 0;

    // Whole packets, one at a time: taken by the entry before m_objLock.
    std::mutex m_entryLock;
    // Guards the table, the pool, the streams and the buffers below against
    // the RTCP thread (probe) and the console commands.
    std::mutex m_objLock;

    std::unique_ptr<CVxvRtp> m_pcRtp;
    std::unique_ptr<CVxvRtcp> m_pcRtcp;
    std::unique_ptr<CVxvSocket> m_pcRelaySock;
    u32 m_dwRelayAddr = 0;
    u16 m_wRelayPort = 0;
    static void RelayHook(const u8* pbyData, u32 dwLen, ZepParam dwContext);

    // Stream identity.
    u32 m_dwCurSSRC = 0;
    u8 m_byCurType = 255;
    u16 m_wLastSeq = 0;
    u32 m_dwLastTimeStamp = 0;
    u32 m_dwLastArrival = 0;
    bool m_bHaveLast = false;

    // Resend.
    BOOL32 m_bRepeatSend = FALSE;
    TRSParam m_tRSParam;
    u8 m_abySpan40[4] = {};
    struct TTracker {
        u16 wSeq = 0;
        u32 dwArrival = 0;
    } m_atTracker[3];

    // Table.
    std::vector<TRcvSlot> m_atSlot;
    CListBuffMgr m_cPool;
    bool m_bWholeFrameBlocks = false;
    u32 m_dwTableSpan = 200;
    i32 m_nStartPos = -1;
    u32 m_dwUsedNum = 0;
    u32 m_nBuffFrameNum = 0;
    u32 m_nBuffNumTH = 2;
    u32 m_dwJitter = 0;
    bool m_bFirstFrameDone = false;
    u32 m_dwH262PackLen = 0;
    // Threshold windows.
    u32 m_dwWindowStart = 0;
    bool m_bWindow = false;
    u32 m_dwWindowCount = 0, m_dwLastWindowCount = 0;

    // Per-codec parse state of the last packet.
    TRcvH264Head m_tH264;
    TRcvH265Head m_tH265;
    TRcvSvacHead m_tSvac;
    std::vector<u8> m_abySps, m_abyPps;
    u8 m_byPackAudioMode = 0;

    // Statistics.
    std::atomic<u32> m_dwPackNum{0}, m_dwPackLose{0}, m_dwPackIndexError{0}, m_dwFrameNum{0};
    u32 m_dwFrameId = 0;

    // Output.
    std::unique_ptr<u8[]> m_pFrameBuf, m_pHoldBuf;
    FRAMEHDR m_tFrame{}, m_tHoldFrame{};
    bool m_bHolding = false;
    bool m_bDivisorKnown = false;
    u32 m_dwSample = 1;
    u16 m_wRemainSecond = 0;
    bool m_bSampleFixed = false;
    u32 m_dwLastFrameTs = 0, m_dwLastFrameId = 0;
    u8 m_byLastRate = 25;
    bool m_bHaveLastFrame = false;
    u16 m_wMpeg2Width = 0, m_wMpeg2Height = 0;
    TTspsReadHandle* m_hPsRead = nullptr;
    u32 m_dwLastPsVideoDts = 0, m_dwLastPsVideoId = 0;
    bool m_bHavePsVideo = false;
    u32 m_dwDataLastSSRC = 0;
    u8 m_byDataLastType = 255;
    u16 m_wDataLastSeq = 0;
    bool m_bDataHaveLast = false;

    // Probe.
    std::vector<u8> m_abyRtpProbe, m_abyRtcpProbe;
    u32 m_dwRtpProbeAddr = 0, m_dwRtcpProbeAddr = 0;
    u16 m_wRtpProbePort = 0, m_wRtcpProbePort = 0;
    u32 m_dwProbeInterval = 0;
    u64 m_qwLastProbe = 0;
};
