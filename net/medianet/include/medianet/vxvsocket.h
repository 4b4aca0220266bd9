#pragma once
// UDP sockets of the RTP media network. A send socket lives on the caller's
// threads (optionally sending through a raw socket with its own IPv4/UDP
// header); a receive socket is opened, served and closed by the library's one
// receive thread, which hands every datagram to the socket's callback.
// Addresses are IPv4 in network byte order; ports in host byte order.
#include <memory>

#include "platform/sem.h"
#include "zep/zeptypes.h"

// Up to wMax local IPv4 addresses, in interface order. Returns their number.
u16 ZepAddrListGet(u32* pdwAddrs, u16 wMax);

// Receiver of the datagrams of a receive socket; runs on the receive thread.
using TVxvRcvCallBack = void (*)(u8* pbyData, u32 dwLen, ZepParam dwContext);
struct TVxvCallBack {
    TVxvRcvCallBack m_pCallBack = nullptr;
    ZepParam m_dwContext = 0;
};

enum : u16 {
    VXVSOCK_OK = 0,
    VXVSOCK_ERR_NO_SOCKET = 16016,
    VXVSOCK_ERR_SEND = 16017,
};

constexpr u32 VXV_MAX_USERDATA = 16;
constexpr u32 VXV_RAW_HDR_LEN = 28;        // IPv4 header + UDP header
constexpr u32 VXV_RAW_MAX_PAYLOAD = 1476;  // payload of one raw packet
constexpr u32 VXV_MAX_ADAPTERS = 16;

// Media kinds selecting the type-of-service byte of raw headers.
enum : u8 { VXV_KIND_AUDIO = 1, VXV_KIND_VIDEO = 2, VXV_KIND_DATA = 3 };

class CVxvSocket {
public:
    CVxvSocket();
    // Closes the socket, leaving the receive thread or the send list.
    virtual ~CVxvSocket();
    CVxvSocket(const CVxvSocket&) = delete;
    CVxvSocket& operator=(const CVxvSocket&) = delete;

    // Opens a datagram socket on dwLocalAddr:wPort. A receive socket is opened
    // by the receive thread (joining dwMultiAddr when it is a multicast group);
    // a send socket here. Closes any earlier socket first. 1 on success.
    BOOL32 Create(BOOL32 bRcv, u32 dwMultiAddr, u16 wPort, u32 dwLocalAddr);
    // With bUnregister the socket also leaves the receive thread (waiting for
    // it) or the send-socket list.
    void Close(BOOL32 bUnregister);

    BOOL32 SetMCastOpt(u32 dwIfAddr, BOOL32 bJoin, u32 dwMultiAddr);
    BOOL32 ResetLocalIP();
    BOOL32 SetBroadcast();
    // 0, VXVSOCK_ERR_NO_SOCKET or VXVSOCK_ERR_SEND.
    u16 SendTo(u32 dwLen, const u8* pbyData, u32 dwDstAddr, u16 wDstPort);
    u16 SendUserDefinedBuff(u32 dwDstAddr, u16 wDstPort, const u8* pbyData, u32 dwLen);
    BOOL32 SetUserData(u32 dwLen, const u8* pbyData);
    void CallBack(u32 dwLen, u8* pbyData);

    // Set before Create: the receiver of the datagrams.
    void SetCallBack(TVxvRcvCallBack pCallBack, ZepParam dwContext);
    void SetMediaKind(u8 byKind) { m_byMediaKind = byKind; }
    // Source written into raw headers; 0 keeps the local address or port.
    void SetRawSrc(u32 dwAddr, u16 wPort) {
        m_dwRawSrcAddr = dwAddr;
        m_wRawSrcPort = wPort;
    }

    int Handle() const { return m_hSocket; }
    BOOL32 IsRcv() const { return m_bRcv; }
    BOOL32 UsesRawSend() const { return m_bUseRawSend; }
    u32 LocalAddr() const { return m_dwLocalAddr; }
    u32 MultiAddr() const { return m_dwMultiAddr; }
    u16 Port() const { return m_wSocketPort; }
    int SndBufSize() const { return m_nSndBufSize; }
    int RcvBufSize() const { return m_nRcvBufSize; }
    u32 UserDataLen() const { return m_dwUserDataLen; }
    const u8* UserData() const { return m_abyUserData; }
    u16 AdapterNum() const { return m_dwAdapterNum; }
    // The sender of the datagram being handed to the callback (address in
    // network order, port in host order); for the callback only, on the
    // receive thread.
    u32 SenderAddr() const { return m_dwFromAddr; }
    u16 SenderPort() const { return m_wFromPort; }

private:
    friend struct TVxvSocketAccess;  // the receive thread

    BOOL32 OpenSocket(bool bSendMode);
    BOOL32 JoinGroupEverywhere();
    void LeaveGroups();
    void SetBufSizes(bool bSendMode);
    void CloseHandle();
    void LogErr(const char* szText, bool bArgs) const;

    int m_hSocket = -1;
    BOOL32 m_bMultiCastJoined = FALSE;
    u16 m_dwAdapterNum = 0;
    u32 m_adwAdapterAddr[VXV_MAX_ADAPTERS] = {};
    u32 m_dwFromAddr = 0;  // sender of the datagram in the callback; receive thread
    u16 m_wFromPort = 0;
    u32 m_dwSendAddr = 0;  // destination of the last send
    u16 m_wSendPort = 0;
    std::unique_ptr<plat::Semaphore> m_hDelSem, m_hCreateSem;  // given by the receive thread
    int m_nCreateResult = 0;                                     // written before m_hCreateSem is given
    u16 m_wSocketPort = 0;
    u32 m_dwLocalAddr = 0, m_dwMultiAddr = 0;
    BOOL32 m_bRcv = FALSE;
    TVxvCallBack m_tCallBack;
    int m_nSndBufSize = 0, m_nRcvBufSize = 0;
    BOOL32 m_bUseRawSend = FALSE;
    u8 m_abyRawPacket[VXV_RAW_HDR_LEN + VXV_RAW_MAX_PAYLOAD] = {};  // header template, then the payload
    u8 m_byMediaKind = 0;
    u32 m_dwRawSrcAddr = 0;
    u16 m_wRawSrcPort = 0;
    u32 m_dwUserDataLen = 0;
    u8 m_abyUserData[VXV_MAX_USERDATA] = {};
    u32 m_dwFlag = 0;
};

// Internet checksum (RFC 1071) of a UDP datagram with its IPv4 pseudo-header;
// the UDP header's checksum field must be 0. A sum of 0 is sent as 0xFFFF.
u16 VxvUdpChecksum(u32 dwSrcAddr, u32 dwDstAddr, const u8* pbyUdp, u32 dwUdpLen);
