#pragma once
// One live stream published to an RTMP server: FLV video and audio messages
// from the frames of its cache.
#include <mutex>
#include <string>
#include <vector>

#include "datacache.h"
#include "flvmsg.h"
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
    // Sends a body built by the message builder (chunk header room in front).
    BOOL32 MyRtmpSendPacket(u8* pBody, u32 dwBodyLen, u8 byMsgType, u32 dwTimeStamp);
    void CloseLocked();

    // Guarded by m_cLock: everything from m_tRtmp to m_cBuilder.
    sio::TRtmpSession m_tRtmp;      // none while closed
    u32 m_dwAudioSent = 0;
    u32 m_dwVideoSent = 0;
    BOOL32 m_bConnected = FALSE;
    CSemHelper m_cLock;
    u32 m_dwSendFailCnt = 0;
    std::string m_strUrl;
    sio::CFlvMsgBuilder m_cBuilder;
    CDataCache m_cCache;
    TSioFrameCB m_pfnFrame = nullptr;
    void* m_pUser = nullptr;

    // Our descriptor of the session's socket, so that Shutdown can end a
    // blocked send without m_cLock.
    std::mutex m_fdLock;  // guards m_cShutFd
    plat::Fd m_cShutFd;
};
