#pragma once
// DuvUV, zorb's socket library. One manager owns every socket and one select
// thread; other threads post requests and are called back on that thread.
// Connections and listeners are named by net ids (1..16777214, 0 = none).
#include "zep/zeptypes.h"

using i64 = std::int64_t;

// Callbacks run on the select thread and must not block for long.
using DuvUVListenCB = void (*)(i64 llAppId, u32 dwNetId);  // dwNetId 0: the listener could not open
// Addresses in network byte order, ports in host order.
using DuvUVAcceptCB = void (*)(i64 llAppId, u32 dwListenId, u32 dwNewId, u32 dwLocalIp, u16 wLocalPort,
                               u32 dwRemoteIp, u16 wRemotePort);
using DuvUVConnectCB = void (*)(i64 llAppId, u32 dwNetId, u32 dwRemoteIp, u16 wRemotePort, u32 dwLocalIp,
                                u16 wLocalPort);
// pData null and nLen -1: the connection is gone.
using DuvUVTcpRecvCB = void (*)(i64 llAppId, u32 dwNetId, const u8* pData, i32 nLen);
using DuvUVUdpRecvCB = void (*)(i64 llAppId, u32 dwNetId, const u8* pData, i32 nLen, u32 dwRemoteIp,
                                u16 wRemotePort);

struct TDuvUvCallbacks {
    DuvUVListenCB pfListen = nullptr;
    DuvUVAcceptCB pfAccept = nullptr;
    DuvUVConnectCB pfConnect = nullptr;
    DuvUVTcpRecvCB pfTcpRecv = nullptr;
    DuvUVUdpRecvCB pfUdpRecv = nullptr;
    void* pReserved = nullptr;
};

// Where a listener binds. The address defaults to loopback; zorb widens it
// (to 0.0.0.0) only when its command line asks.
struct TDuvUvListenParam {
    const char* szBindIp = "127.0.0.1";
    u16 wPort = 8215;
    i32 nMaxConn = 2048;  // <= 0: no limit; one more than this is admitted
    // A client on this machine whose socket belongs to another user is
    // closed before the application hears of it (loopback is no boundary
    // between users). On a loopback listener a client whose owner cannot be
    // told is closed too; on other addresses remote clients are admitted.
    bool bOwnUserOnly = true;
};

constexpr u32 DUVUV_MAX_NETID = 16777214;

// Creates the process's manager and starts its select thread: 0 on
// success, 1 when already running, negative on failure.
int DuvUVInit();
// Stops and joins the select thread, closes every socket and frees the
// manager. Callbacks are not called any more once it returns.
int DuvUVUnInit();
BOOL32 DuvUVIsInit();

int DuvUVAddListener(const TDuvUvCallbacks* pCallbacks, i64 llAppId, u8 byDumpMode,
                     const TDuvUvListenParam& param = TDuvUvListenParam());
int DuvUVDelListener(u32 dwNetId);
int DuvUVSendMessage(u32 dwNetId, const void* pData, u32 dwLen);
int DuvUVDelNetId(u32 dwNetId);
// Closes after what is queued has been handed to the system, without a reset
// (for a last answer such as a refusal).
int DuvUVDelNetIdAfterSend(u32 dwNetId);
// Removes every listener, connection, connection still being made and UDP
// endpoint of the application and returns once the select thread has done so
// (each connection and endpoint is reported closed through its receive
// callback first, each connection being made through the connect callback
// with net id 0). 0 when done, -1 otherwise. Not from a callback.
int DuvUVDelApp(i64 llAppId);

// Outgoing TCP connection. Addresses in network byte order, ports in host
// order; the local address and port are recorded, not bound. The result
// comes through pfConnect (net id 0: refused, unreachable or given up);
// once connected the net id is served like an accepted connection
// (pfTcpRecv, DuvUVSendMessage, DuvUVDelNetId). pfConnect and pfTcpRecv
// are needed. 0 when posted, -1 otherwise.
int DuvUVAddConnect(const TDuvUvCallbacks* pCallbacks, i64 llAppId, u32 dwLocalIp, u16 wLocalPort,
                    u32 dwRemoteIp, u16 wRemotePort, u8 byDumpMode);
// A connection still being made this long after its request is given up
// and reported with net id 0. Process-wide; 6000 ms unless set.
constexpr u32 DUVUV_CONNECT_TIMEOUT_MS = 6000;
void DuvUVSetConnectTimeout(u32 dwMs);
u32 DuvUVGetConnectTimeout();

// UDP endpoint. The bind address is in network byte order; with address 0
// or port 0 the socket stays unbound until its first send. pfListen reports
// the endpoint's net id (0 on failure); datagrams arrive through pfUdpRecv
// with the sender in host byte order, and pfUdpRecv(null, -1) reports the
// endpoint closed. Both callbacks are needed. 0 when posted, -1 otherwise.
int DuvUVAddUdpListener(const TDuvUvCallbacks* pCallbacks, i64 llAppId, u32 dwBindIp, u16 wPort, u8 byDumpMode);
int DuvUVDelUdpListener(u32 dwNetId);
// Queues one datagram (1..65507 bytes, copied) to a destination address in
// host byte order.
constexpr u32 DUVUV_MAX_UDP_PAYLOAD = 65507;
int DuvUVSendUdp(u32 dwNetId, const void* pData, u32 dwLen, u32 dwDstIp, u16 wDstPort);

// A listener whose accept fails for want of descriptors or memory pauses
// this long instead of being woken again at once.
constexpr u32 DUVUV_ACCEPT_BACKOFF_MS = 100;

// Counts for tests and the state list.
struct TDuvUvStats {
    u32 dwListeners = 0;
    u32 dwCarriers = 0;
    u32 dwNetIds = 0;
    u32 dwQueuedRequests = 0;
    u32 dwConnectors = 0;  // outgoing connections still being made
    u32 dwUdpEndpoints = 0;
    u32 dwRefusedPeers = 0;    // connections closed because another user owned them
    u32 dwAcceptPauses = 0;    // accepts that failed for want of descriptors or memory
};
TDuvUvStats DuvUVGetStats();

// Debug commands of the telnet shell.
ZEP_API int netiover();
ZEP_API int netlogon();
ZEP_API int netlogoff();
ZEP_API int netdataon();
ZEP_API int netdataoff();
ZEP_API int netiohelp();
ZEP_API int netiolist();
