#pragma once
// The socket library's manager and the records it keeps, shared by its
// source files: the core (internal sockets, request queue, TCP listeners and
// connections), outgoing connections and UDP endpoints.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "duvuv_internal.h"
#include "platform/fd.h"
#include "platform/sem.h"
#include "platform/thread.h"
#include "platform/wakeup.h"
#include "zorb/duvuv.h"

enum : u16 {
    DUVUV_MSG_TYPE_ADD_LISTEN = 200,
    DUVUV_MSG_TYPE_DEL_LISTEN = 201,
    DUVUV_MSG_TYPE_ADD_CONNECT = 202,
    DUVUV_MSG_TYPE_DISCONNECT = 203,
    DUVUV_MSG_TYPE_SEND = 204,
    DUVUV_MSG_TYPE_ADD_UDP_LISTEN = 205,
    DUVUV_MSG_TYPE_DEL_UDP_LISTEN = 206,
    DUVUV_MSG_TYPE_SEND_UDP = 207,
    DUVUV_MSG_TYPE_DEL_APP = 208,  // remove an application's listeners and connections, then signal
};

namespace duvuv {

constexpr int kRecvChunk = 8192;
constexpr u32 kRecvArea = 65536;
constexpr u32 kIoSlots = 5001;
constexpr u32 kLockWaitMs = 5000;
constexpr u16 kMaxSendFail = 256;

// The DuvUV log: written only while netlogon is on.
void NetLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Whether the log is on: lets a caller skip building costly arguments.
bool NetLogOn();
bool WouldBlock(int err);
std::string IpText(u32 dwIpNet);
void SetSocketOption(bool bNonBlock, int s);
// nMode 1 also listens (backlog 256); 2 binds only.
int BindListenSocket(u16 wPort, int s, u32 dwIpNet, int nMode);
// The data dump: written only while netdataon is on.
void DumpData(bool bRecv, u8 byMode, const u8* p, u32 dwLen);

}  // namespace duvuv

// One request: a type, a net id and seven 64-bit parameters; the blocks it
// carries are owned by the message.
struct TDuvUvMsg {
    u16 wType = 0;
    u32 dwNetId = 0;
    u64 aqwParam[7] = {};
    std::unique_ptr<u8[]> pData;                   // 204, 207: the copy to send
    std::unique_ptr<TDuvUvCallbacks> pCallbacks;   // 200, 202, 205
    std::shared_ptr<plat::Semaphore> pDone;        // 208: given once served
};

struct TNetItem {
    std::unique_ptr<u8[]> pData;
    u32 dwLen = 0;
    u32 dwOff = 0;  // bytes already sent
    u32 dwIp = 0;   // UDP only: destination, host byte order
    u16 wPort = 0;  // UDP only
};
using TNetQueue = std::deque<TNetItem>;

struct TAcceptorInfo {
    plat::Fd hSock;
    i64 llAppId = 0;
    u32 dwBindIp = 0;
    u16 wPort = 0;
    i32 nMaxConn = 0;
    i32 nCurConn = 0;
    u8 byDumpMode = 0;
    bool bOwnUserOnly = true;
    u64 qwPausedUntilMs = 0;  // monotonic; 0 while the listener is watched
    DuvUVListenCB pfListen = nullptr;
    DuvUVAcceptCB pfAccept = nullptr;
    DuvUVTcpRecvCB pfRecv = nullptr;
};

struct TCarrierInfo {
    plat::Fd hSock;
    u32 dwListenId = 0;  // its own net id for an outgoing connection
    DuvUVTcpRecvCB pfRecv = nullptr;
    TNetQueue queue;
    u32 dwLocalIp = 0;
    u16 wLocalPort = 0;
    u32 dwRemoteIp = 0;
    u16 wRemotePort = 0;
    u8 byDumpMode = 0;
    u16 wSendFail = 0;
    i64 llAppId = 0;
    bool bCloseAfterSend = false;
};

// One outgoing connection still being made. Addresses in network byte order.
struct TConnectorInfo {
    plat::Fd hSock;
    u32 dwNetId = 0;
    TDuvUvCallbacks callbacks;
    i64 llAppId = 0;
    u32 dwLocalIp = 0;  // as requested; not bound
    u16 wLocalPort = 0;
    u32 dwRemoteIp = 0;
    u16 wRemotePort = 0;
    u8 byDumpMode = 0;
    u64 qwDeadlineMs = 0;  // monotonic; given up after it
};

// One UDP endpoint. The bind address is in network byte order.
struct TUdpListenInfo {
    plat::Fd hSock;
    i64 llAppId = 0;
    u32 dwBindIp = 0;
    u16 wPort = 0;
    u8 byDumpMode = 0;
    DuvUVListenCB pfListen = nullptr;
    DuvUVUdpRecvCB pfUdpRecv = nullptr;
    TNetQueue queue;
    u16 wSendFail = 0;
    bool bWatchWrite = false;  // the socket is watched for writing
};

class CNetManager {
public:
    CNetManager() {
        m_cLock.CreateSem();
        m_cQueueLock.CreateSem();
        m_abyRecv.resize(duvuv::kRecvArea);
    }
    ~CNetManager() { Stop(); }

    int Init();
    void Stop();
    int Post(TDuvUvMsg&& msg);
    BOOL32 ConnectInterSock();
    TDuvUvStats Stats();

private:
    void DoSockThread();
    int NextWaitMs();
    void HandleInterRcvSocks();
    void HandleInterSndSocks(int hSock);
    void ReadQueueMsg();
    bool QueueEmpty();
    void HandleAddListenEvent(TDuvUvMsg& msg);
    void HandleDelListenEvent(u32 dwNetId);
    void HandleDelApp(i64 llAppId);
    void CheckAppListenSocks(u32 dwNetId);
    // Whether an accepted socket's user may be served by the listener.
    enum class EPeer { Admit, Refuse, NoDescriptor };
    static EPeer PeerAdmitted(const TAcceptorInfo& a, int hSock);
    // Stops watching a listener for DUVUV_ACCEPT_BACKOFF_MS.
    void PauseListener(u32 dwNetId, TAcceptorInfo& a);
    // Watches paused listeners again once their pause is over.
    void ResumeListeners();
    void CheckAppRecvSocks(u32 dwNetId, u8 byFlags);
    void HandleSendOutMsgEvent(TDuvUvMsg& msg);
    void SendBufferMsg(u32 dwNetId, std::unique_ptr<u8[]> pData, u32 dwLen);
    void ClearCarrierInfo(u32 dwNetId, bool bGraceful = false);
    void CloseSocket(plat::Fd& s);
    void PrintStateList();
    void UpdateStats();

    // Outgoing connections (duvuv_connect.cpp).
    void HandleAddConnectEvent(TDuvUvMsg& msg);
    void CheckAppCnnctSocks(u32 dwNetId, u8 byFlags);
    // Closes a connector and reports net id 0 to its application.
    void GiveUpConnector(u32 dwNetId, bool bFreeId = true);
    void CheckConnectTimeouts();
    // UDP endpoints (duvuv_udp.cpp).
    void HandleAddUdpListenEvent(TDuvUvMsg& msg);
    void HandleDelUdpListenEvent(u32 dwNetId);
    void CheckAppUdpListenSocks(u32 dwNetId, u8 byFlags);
    void HandleSendUdpOutMsgEvent(TDuvUvMsg& msg);
    void SendUdpBufferMsg(u32 dwNetId);
    void ClearUdpListenInfo(u32 dwNetId);

    std::atomic<bool> m_bInit{false};
    // The internal socket pair (made by Init, reachable by this process only).
    plat::Fd m_hInterRcv;     // select thread after Init
    plat::Fd m_hInterSnd;     // guarded by m_cLock
    std::atomic<bool> m_bInterSndUp{false};  // m_hInterSnd is open; set and cleared under m_cLock
    // Signalled for every queued request and for the stop: the select thread
    // sleeps in epoll until a socket or this has something.
    plat::WakeUp m_cWake;
    CSemHelper m_cLock;  // the manager lock: guards m_hInterSnd
    std::unique_ptr<plat::Thread> m_pThread;
    std::vector<u8> m_abyRecv;  // select thread
    std::map<u32, TAcceptorInfo> m_mapAcceptor;    // select thread
    std::map<u32, TCarrierInfo> m_mapCarrier;      // select thread
    std::map<u32, TConnectorInfo> m_mapConnector;  // select thread
    std::map<u32, TUdpListenInfo> m_mapUdp;        // select thread
    CSemHelper m_cQueueLock;                       // guards m_dqMsg
    std::deque<TDuvUvMsg> m_dqMsg;
    std::atomic<bool> m_bRunning{false};
    // Drop parameters: only shown by the state list.
    u32 m_dwCheckMode = 1, m_dwSafeQue = 15, m_dwWarnQue = 60, m_dwFatalQue = 120;
    CIoEvent m_cIoEvent;
    CNetIdSet m_cNetIds;  // select thread
    std::atomic<u32> m_dwStatListeners{0}, m_dwStatCarriers{0}, m_dwStatIds{0};
    std::atomic<u32> m_dwStatConnectors{0}, m_dwStatUdp{0};
    std::atomic<u32> m_dwStatRefused{0}, m_dwStatPauses{0};
};

// Posts a request to the process's manager: 0 when posted, -1 without a
// manager or an internal connection.
int DuvUVPostRequest(TDuvUvMsg&& msg);
