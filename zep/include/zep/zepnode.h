#pragma once
// Links between Zep processes: a node is one TCP connection; posting to a
// node id delivers to an instance of the process at its other end.
#include <netinet/in.h>

#include <cstddef>

#include "zep/zeptypes.h"

// Start-up and shut-down of the platform.
BOOL32 ZepInit(BOOL32 bTelnetWindow, u16 wTelnetPort, const char* szModuleName, u32 dwMaxNodeNum,
               u32 dwMaxDispatchMsg);
BOOL32 ZepInit(BOOL32 bTelnetWindow, u16 wTelnetPort);
BOOL32 ZepInit(BOOL32 bTelnetWindow);
BOOL32 ZepIsInitialized();
void ZepQuit();

// Why a node was disconnected.
enum : u32 { ZEP_DISC_ECHO = 1, ZEP_DISC_SEND = 2, ZEP_DISC_RECV = 3, ZEP_DISC_APP = 4 };

// The process's one node server, listening on dwListenIpv4 (network order;
// INADDR_ANY for every address). Port 0 takes a free port. -1 on failure.
int ZepCreateTcpNode(u16 wPort, BOOL32 bReuseAddr, u32 dwListenIpv4 = htonl(INADDR_ANY));
// The port the node server listens on (0 without one).
u16 ZepNodeServerPort();
int PassiveTcp(u16 wPort, BOOL32 bReuseAddr, u32 dwListenIpv4 = htonl(INADDR_ANY));
// Connects to a node server; echo every wHbTime seconds (0 = none), at most
// byHbNum unanswered in a row. Returns the node id, 0 on failure.
u32 ZepConnectTcpNode(u32 dwIpv4, u16 wPort, u16 wHbTime, u8 byHbNum);
u32 ZepDisconnectTcpNode(u32 dwNodeId);
u32 ZepNodeDisconnect(u32 dwNodeId, u32 dwReason);
u32 ZepIsValidTcpNode(u32 dwNodeId);
u32 ZepNodeIpGet(u32 dwNodeId);
u32 ZepNodeLocalIpGet(u32 dwNodeId);

struct TZepNodeAddr {
    u32 localIpv4;  // network order
    u16 localPort;  // host order
    u32 peerIpv4;
    u16 peerPort;
};
BOOL32 ZepNodeAddrGet(TZepNodeAddr* pAddr, u32 dwNodeId);

// Instances told with ZEP_DISCONNECT (content: the u32 node id) when the node goes.
// 0 done, 1 list full or already listed, 7 node not in use (told at once), 8 bad arguments.
int ZepSetNodeDiscInst(u32 dwNodeId, u16 wAppId, u16 wInsId);
int ZepAddNodeDiscInst(u32 dwNodeId, u16 wAppId, u16 wInsId);

u32 ZepNodeEchoAnswerGet(u32 dwNodeId);
void ZepNodeEchoAnswerOn(u32 dwNodeId);
void ZepNodeEchoAnswerOff(u32 dwNodeId);
BOOL32 ZepNodeDeactivate(u32 dwNodeId);
void ZepPingNode(u32 dwNodeId);
void ZepSetNodeManDump(BOOL32 bOn);
// 1 once the compression handshake has completed on the node.
u32 ZepNodeCompressOn(u32 dwNodeId);

struct TZepNodeStats {
    u32 discTotal, discEcho, discApp, discRecv, discSend;
    u32 failDispNode;
    u32 regClean;
};
TZepNodeStats ZepNodeStatsGet();
struct TZepNodeSendStats {
    u32 msgSend, msgRecv;
    u32 maxSendMs;
    u16 maxSendEvent;  // the uncompressed event of the slowest send
    u32 maxSendLen;    // its size on the wire
};
TZepNodeSendStats ZepNodeSendStatsGet(u32 dwNodeId);

ZEP_API void ZepNodeShow();

// ---- nodes through a SOCKS5 proxy (RFC 1928, user name and password by RFC 1929) ----
// The proxy description the caller fills.
struct TZepSock5ProxyParam {
    u32 dwProxyIpv4;       // network order
    u16 wProxyPort;        // host order
    u8 byMethodNum;        // methods offered, 1..255
    u8 abyMethods[255];    // 0 = no authentication, 2 = user name and password
    char szUserName[65];   // NUL-terminated, at most 64 characters
    char szPassword[65];
};
static_assert(sizeof(TZepSock5ProxyParam) == 392, "SOCKS5 proxy record size");
static_assert(offsetof(TZepSock5ProxyParam, wProxyPort) == 4 && offsetof(TZepSock5ProxyParam, byMethodNum) == 6 &&
                  offsetof(TZepSock5ProxyParam, abyMethods) == 7 && offsetof(TZepSock5ProxyParam, szUserName) == 262 &&
                  offsetof(TZepSock5ProxyParam, szPassword) == 327,
              "SOCKS5 proxy record layout");

// A socket connected to the proxy and past its authentication; -1 on failure.
// The connect waits at most max(dwTimeoutMs, 1000) ms, each reply at most
// dwTimeoutMs (0 = no limit).
int ZepConnectToSock5Proxy(const TZepSock5ProxyParam* pParam, u32 dwTimeoutMs);
// A node to dwDstIpv4:wDstPort (network order, host order) through the proxy,
// with echo period and miss limit as ZepConnectTcpNode; pdwLocalIpv4 (may be
// null) gets the local address of the socket. The node id, 0 on failure.
u32 ZepConnectTcpNodeThroughSock5Proxy(const TZepSock5ProxyParam* pParam, u32 dwDstIpv4, u16 wDstPort, u16 wHbTime,
                                       u8 byHbNum, u32* pdwLocalIpv4, u32 dwTimeoutMs);
// UDP ASSOCIATE on a control connection made by ZepConnectToSock5Proxy; the
// relay's address (network order) and port (host order) where asked. The
// control connection stays open either way (the association lasts while it does).
BOOL32 ZepUdpAssociateThroughSock5Proxy(int sockProxy, u32 dwLocalIpv4, u16 wLocalPort, u32* pdwRelayIpv4,
                                        u16* pwRelayPort, u32 dwTimeoutMs);
