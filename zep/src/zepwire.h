#pragma once
// Messages on a node connection: the 39-byte network-order header, the
// receive-side assembly from partial reads, and zlib compression of content.
#include <sys/types.h>

#include "zep/zep.h"

constexpr u32 ZEP_NODE_HEAD_LEN = 39;
constexpr u32 ZEP_NODE_RECV_REC = 44;  // receive record: the header and 5 zero bytes
constexpr u32 ZEP_NODE_MAX_WIRE = ZEP_NODE_HEAD_LEN + ZEP_MAX_MSG_LEN;

// The header fields a receiver keeps, in host order.
struct TZepNodeMsgHead {
    u32 srcnode;
    u32 dstnode;
    u32 dstid;
    u32 srcid;
    u16 type;
    u16 event;
    u16 length;
    u16 outlen;
    u16 reserved;  // carried as the sender's bytes, not converted
};

void ZepNodeHeadPack(const CMessage* pMsg, u8 out[ZEP_NODE_HEAD_LEN]);
void ZepNodeHeadUnpack(const u8 in[ZEP_NODE_HEAD_LEN], TZepNodeMsgHead* pHead);

// Writes the wire form of one message into out (room for ZEP_NODE_MAX_WIRE
// bytes); returns its size, or 0 when the message may not be sent: content
// above 49152 bytes, or an alias (the header has no alias length, so the
// receiver could not find the next message behind it).
u32 ZepNodeMsgEncode(const CMessage* pMsg, u8* out);

// Receive state of one node connection; empty = no buffer, 0 bytes.
struct TZepNodeRecv {
    u8* buf = nullptr;  // pool block: the 44-byte record, then the content
    u32 got = 0;
};

enum class EZepRecv {
    More,         // nothing complete yet
    Message,      // *ppMsg holds a complete message (srcnode = the node id, dstnode = 0)
    LengthError,  // a header announced more than 49152 bytes; the stream goes on
    ReadFailed,   // the connection failed or closed; the state is reset
    NoMemory,     // the pool was exhausted; the state is reset
};

// Where a receive step reads: at most dwWant bytes into pDst; returns the
// count, 0 when the peer closed, -1 with errno set on failure.
struct TZepNodeSource {
    ssize_t (*pfRead)(void* pCtx, u8* pDst, u32 dwWant);
    void* pCtx;
};

// One receive step: at most one read for the part still missing. dwNodeId
// names the node in log lines and in the message's srcnode; pdwErr receives
// errno after ReadFailed.
EZepRecv ZepNodeRecvStep(TZepNodeRecv* st, const TZepNodeSource& src, u32 dwNodeId, const char* szAddr,
                         CMessage** ppMsg, int* pdwErr);
// The same for a readable socket.
EZepRecv ZepNodeRecvStep(TZepNodeRecv* st, int sock, u32 dwNodeId, const char* szAddr, CMessage** ppMsg,
                         int* pdwErr);
// Releases what a receive state holds.
void ZepNodeRecvReset(TZepNodeRecv* st);

// Replaces the message by its compressed form (event 547); FALSE leaves it
// unchanged (nothing to gain, zlib failure, no memory). The caller decides
// whether the node takes compressed messages.
BOOL32 ZepCompressMsg(CMessage** ppMsg, u32* pdwTotalLen);
// Replaces a received event-547 message by the message it carries; other
// events are left alone (TRUE). FALSE on a bad envelope or no memory.
BOOL32 ZepUncompressMsg(CMessage** ppMsg, u32* pdwTotalLen);
