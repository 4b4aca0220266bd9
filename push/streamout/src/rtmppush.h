#pragma once
// One live stream published to an RTMP server: FLV video and audio messages
// from the frames of its cache.
#include <mutex>
#include <string>
#include <vector>

#include "datacache.h"
#include "rtmpconn.h"

class CRtmpPush {
public:
    CRtmpPush();
    ~CRtmpPush();
    CRtmpPush(const CRtmpPush&) = delete;
    CRtmpPush& operator=(const CRtmpPush&) = delete;

    // 1 connected, 0 failed. An empty url reconnects to m_strUrl.
    BOOL32 ConnectRtmp(const char* url, TSioFrameCB pfnFrame, void* pUser);
    // With bOnlyWhenFailing, closes only after SEND_FAIL_LIMIT failed sends in a row.
    void CloseRtmp(BOOL32 bOnlyWhenFailing);
    BOOL32 IsStart();
    BOOL32 InputFrame(const FRAMEHDR* pFrame);
    static void SendCachedFrame(FRAMEHDR* pFrame, void* pPush);
    // Unblocks and stops the sender, closes the session. FALSE when the
    // sender thread is still running: the object must then not be freed.
    BOOL32 Shutdown();

    CDataCache& Cache() { return m_cCache; }

    static constexpr u32 SEND_FAIL_LIMIT = 60;

private:
    BOOL32 SendAudioFrame(const FRAMEHDR* pFrame);
    BOOL32 SendAvcHeader(const u8* sps, u32 spsLen, const u8* pps, u32 ppsLen, u32 dwTimeStamp);
    BOOL32 SendFlvNALU(const u8* nal, u32 len, u8 type, u32 dwTimeStamp);
    // Sends the body already built at m_vecPacket[RTMP_MAX_HEADER_SIZE..].
    BOOL32 MyRtmpSendPacket(u32 dwBodyLen, u8 byMsgType, u32 dwTimeStamp);
    u8* Body(u32 dwLen);
    void CloseLocked();

    // Guarded by m_cLock: everything from m_tRtmp to m_vecPacket.
    sio::TRtmpSession m_tRtmp;      // none while closed
    BOOL32 m_bSendStarted = FALSE;  // the AVC sequence header has gone out
    BOOL32 m_bAudioHdrSent = FALSE;
    BOOL32 m_bVideoHdrSent = FALSE;
    u32 m_dwAudioSent = 0;
    u32 m_dwVideoSent = 0;
    BOOL32 m_bConnected = FALSE;
    CSemHelper m_cLock;
    u32 m_dwSendFailCnt = 0;
    std::string m_strUrl;
    std::vector<u8> m_vecPacket;    // chunk header room + body of the message being sent
    CDataCache m_cCache;
    TSioFrameCB m_pfnFrame = nullptr;
    void* m_pUser = nullptr;

    // Our descriptor of the session's socket, so that Shutdown can end a
    // blocked send without m_cLock.
    std::mutex m_fdLock;  // guards m_cShutFd
    plat::Fd m_cShutFd;
};
