/*
 * Turns node messages into their wire form and back: a fixed big-endian head of ZEP_NODE_HEAD_LEN
 * bytes followed by the content. ZepNodeRecvStep is called each time a socket or other
 * TZepNodeSource can be read; it keeps its progress in a TZepNodeRecv, fills the head first, then
 * grows the buffer to hold the content, and hands out a new CMessage once every byte is in.
 * ZepCompressMsg and ZepUncompressMsg replace a message with a copy whose content is
 * zlib-compressed behind a 4-byte envelope, using per-thread zlib streams; both free the old
 * message and its output on success.
 */
#include "zepwire.h"

#include <sys/socket.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace {

void Put32(u8* p, u32 v) {  // big-endian
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}
void Put16(u8* p, u16 v) {  // big-endian
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}
// Reverses Put32, e.g. bytes 00 00 01 02 give 258.
u32 Get32(const u8* p) {
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}
u16 Get16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

// zlib streams kept per thread: a reset costs far less than compress2's set-up
// of a fresh stream for every message, and gives the same bytes.
struct TDeflater {
    z_stream z{};
    bool ok = deflateInit(&z, 6) == Z_OK;
    ~TDeflater() {
        if (ok) deflateEnd(&z);
    }
    // Same result as compress2 at level 6.
    int Compress(Bytef* dst, uLongf* dstLen, const Bytef* src, uLong srcLen) {
        // Z_STREAM_END means all input fit and is reported as Z_OK; Z_OK from a finishing deflate
        // means the output ran out and becomes Z_BUF_ERROR, as compress2 reports it.
        if (!ok || deflateReset(&z) != Z_OK) return Z_STREAM_ERROR;
        z.next_in = const_cast<Bytef*>(src);
        z.avail_in = static_cast<uInt>(srcLen);
        z.next_out = dst;
        z.avail_out = static_cast<uInt>(*dstLen);
        const int rc = deflate(&z, Z_FINISH);
        *dstLen = z.total_out;
        return rc == Z_STREAM_END ? Z_OK : (rc == Z_OK ? Z_BUF_ERROR : rc);
    }
};

struct TInflater {
    z_stream z{};
    bool ok = inflateInit(&z) == Z_OK;
    ~TInflater() {
        if (ok) inflateEnd(&z);
    }
    // Same result as uncompress.
    int Expand(Bytef* dst, uLongf* dstLen, const Bytef* src, uLong srcLen) {
        if (!ok || inflateReset(&z) != Z_OK) return Z_STREAM_ERROR;
        z.next_in = const_cast<Bytef*>(src);
        z.avail_in = static_cast<uInt>(srcLen);
        z.next_out = dst;
        z.avail_out = static_cast<uInt>(*dstLen);
        const int rc = inflate(&z, Z_FINISH);
        *dstLen = z.total_out;
        if (rc == Z_STREAM_END) return Z_OK;
        // A dictionary request, or a buffer error with all input used (truncated data), becomes
        // Z_DATA_ERROR; output running out becomes Z_BUF_ERROR.
        return rc == Z_NEED_DICT || (rc == Z_BUF_ERROR && z.avail_in == 0) ? Z_DATA_ERROR : (rc == Z_OK ? Z_BUF_ERROR : rc);
    }
};

}  // namespace

void ZepNodeHeadPack(const CMessage* m, u8 out[ZEP_NODE_HEAD_LEN]) {
    // Zeroed first so the pointer, padding and alias slots always go out as zero.
    std::memset(out, 0, ZEP_NODE_HEAD_LEN);
    Put32(out + 0, m->srcnode);    // 0..3   srcnode
    Put32(out + 4, m->dstnode);    // 4..7   dstnode (the sender's id of the node)
    Put32(out + 8, m->dstid);      // 8..11  destination instance id
    Put32(out + 12, m->srcid);     // 12..15 source instance id
    Put16(out + 16, m->type);      // 16..17 type
    Put16(out + 18, m->event);     // 18..19 event
    Put16(out + 20, m->length);    // 20..21 content length
                                   // 22..23 padding, 24..27 content slot, 28..31 output slot: zero
    Put16(out + 32, m->outlen);    // 32..33 output length
    std::memcpy(out + 34, &m->reserved, 2);  // 34..35 reserved, little-endian as it stands
                                   // 36..38 alias slot: zero
}

// Reads the same offsets as ZepNodeHeadPack; the pointer and alias slots are not read.
void ZepNodeHeadUnpack(const u8 in[ZEP_NODE_HEAD_LEN], TZepNodeMsgHead* h) {
    h->srcnode = Get32(in + 0);
    h->dstnode = Get32(in + 4);
    h->dstid = Get32(in + 8);
    h->srcid = Get32(in + 12);
    h->type = Get16(in + 16);
    h->event = Get16(in + 18);
    h->length = Get16(in + 20);
    h->outlen = Get16(in + 32);
    std::memcpy(&h->reserved, in + 34, 2);
}

u32 ZepNodeMsgEncode(const CMessage* m, u8* out) {
    // Returns 0 for content over ZEP_MAX_MSG_LEN or a message with an alias, which this form
    // cannot carry; out must hold ZEP_NODE_HEAD_LEN + length bytes.
    if (m->length > ZEP_MAX_MSG_LEN || (m->dstAlias && m->dstAliasLen)) return 0;
    ZepNodeHeadPack(m, out);
    if (m->length) std::memcpy(out + ZEP_NODE_HEAD_LEN, m->content, m->length);
    return ZEP_NODE_HEAD_LEN + m->length;
}

void ZepNodeRecvReset(TZepNodeRecv* st) {
    if (st->buf) ZepFree(st->buf);
    st->buf = nullptr;
    st->got = 0;
}

namespace {

// ctx points at the socket descriptor; the socket overload passes the address of its own
// parameter, which lives for that call.
ssize_t SocketRead(void* ctx, u8* dst, u32 want) {
    return ::recv(*static_cast<const int*>(ctx), dst, want, 0);
}

// One read of at most want bytes; false on failure or a closed peer.
bool RecvSome(const TZepNodeSource& src, u8* dst, u32 want, u32* got, int* err) {
    ssize_t n;
    do {
        n = src.pfRead(src.pCtx, dst, want);
    } while (n < 0 && errno == EINTR);
    // err is 0 for a peer that closed, otherwise errno; a read interrupted by a signal is retried.
    if (n <= 0) {
        *err = n == 0 ? 0 : errno;
        return false;
    }
    *got = static_cast<u32>(n);
    return true;
}

}  // namespace

EZepRecv ZepNodeRecvStep(TZepNodeRecv* st, int sock, u32 dwNodeId, const char* szAddr, CMessage** ppMsg,
                         int* pdwErr) {
    return ZepNodeRecvStep(st, TZepNodeSource{SocketRead, &sock}, dwNodeId, szAddr, ppMsg, pdwErr);
}

EZepRecv ZepNodeRecvStep(TZepNodeRecv* st, const TZepNodeSource& src, u32 dwNodeId, const char* szAddr,
                         CMessage** ppMsg, int* pdwErr) {
    int err = 0;
    // got = 0 marks the start of a message; a buffer still held then is logged and left alone,
    // returning More without a read.
    if (st->got == 0) {
        if (st->buf) {
            ZepLog(ERROR_LEV, "Zep: Node %d (%s) message buffer is not empty when a new message arrives.\n", dwNodeId,
                   szAddr);
            return EZepRecv::More;
        }
        st->buf = static_cast<u8*>(ZepAllocMem(ZEP_NODE_RECV_REC));
        if (!st->buf) {
            ZepLog(ERROR_LEV, "Zep: Node %d (%s) alloc memory failed.\n", dwNodeId, szAddr);
            return EZepRecv::NoMemory;
        }
    }
    if (st->got < ZEP_NODE_HEAD_LEN) {
        u32 n = 0;
        // Asks only for the rest of the head, so no byte of the next message is consumed.
        if (!RecvSome(src, st->buf + st->got, ZEP_NODE_HEAD_LEN - st->got, &n, &err)) {
            ZepNodeRecvReset(st);
            ZepLog(ERROR_LEV, "Zep: node %d (%s) recv msg fail, will be deleted. SockErr=%d\n", dwNodeId, szAddr, err);
            if (pdwErr) *pdwErr = err;
            return EZepRecv::ReadFailed;
        }
        st->got += n;
        if (st->got < ZEP_NODE_HEAD_LEN) return EZepRecv::More;
        TZepNodeMsgHead h;
        ZepNodeHeadUnpack(st->buf, &h);
        if (h.length > ZEP_MAX_MSG_LEN) {
            ZepLog(ERROR_LEV,
                   "Zep: NodeMsgRcv() encountered length error, message from node%d (%s), length=%d, alias length=%d.\n",
                   dwNodeId, szAddr, h.length, st->buf[38]);
            ZepNodeRecvReset(st);
            return EZepRecv::LengthError;
        }
        // The head is copied into a buffer large enough for the content, and got jumps to
        // ZEP_NODE_RECV_REC, where the content is read on the next calls; More is returned without
        // reading any content yet. A zero length falls through and completes at once.
        if (h.length > 0) {
            u8* big = static_cast<u8*>(ZepAllocMem(ZEP_NODE_RECV_REC + h.length));
            if (!big) {
                ZepLog(ERROR_LEV,
                       "Zep: NodeMsgRcv() encountered length error(ZepAllocMem return NULL), message from node%d "
                       "(%s), length=%d, alias length=%d.\n",
                       dwNodeId, szAddr, h.length, st->buf[38]);
                ZepNodeRecvReset(st);
                return EZepRecv::NoMemory;
            }
            std::memcpy(big, st->buf, ZEP_NODE_RECV_REC);
            ZepFree(st->buf);
            st->buf = big;
            st->got = ZEP_NODE_RECV_REC;
            return EZepRecv::More;
        }
    } else {
        // The content length is read again from the stored head, big-endian at offset 20.
        const u16 length = Get16(st->buf + 20);
        const u32 total = ZEP_NODE_RECV_REC + length;
        u32 n = 0;
        if (!RecvSome(src, st->buf + st->got, total - st->got, &n, &err)) {
            ZepNodeRecvReset(st);
            ZepLog(ERROR_LEV, "Zep: node %d (%s) recv msg failed, will be deleted. SockErr=%d\n", dwNodeId, szAddr,
                   err);
            if (pdwErr) *pdwErr = err;
            return EZepRecv::ReadFailed;
        }
        st->got += n;
        if (st->got < total) return EZepRecv::More;
    }

    // Complete: build the message in the layout of a local one.
    TZepNodeMsgHead h;
    ZepNodeHeadUnpack(st->buf, &h);
    // Header and content share one block, with the content straight after the CMessage.
    CMessage* m = static_cast<CMessage*>(ZepAllocMem(sizeof(CMessage) + h.length));
    if (!m) {
        ZepNodeRecvReset(st);
        ZepPrintf(TRUE, FALSE, "[zep]NodeMsgRcv error,ZepAllocMem return NULL\n");
        return EZepRecv::NoMemory;
    }
    // The source node becomes the id this side uses for the peer; the message is now local, so
    // dstnode is 0.
    m->srcnode = dwNodeId;
    m->dstnode = 0;
    m->dstid = h.dstid;
    m->srcid = h.srcid;
    m->type = h.type;
    m->event = h.event;
    m->length = h.length;
    m->outlen = h.outlen;
    m->reserved = h.reserved;
    if (h.length) {
        m->content = reinterpret_cast<u8*>(m + 1);
        std::memcpy(m->content, st->buf + ZEP_NODE_RECV_REC, h.length);
    }
    ZepNodeRecvReset(st);
    *ppMsg = m;
    return EZepRecv::Message;
}

BOOL32 ZepCompressMsg(CMessage** ppMsg, u32* pdwTotalLen) {
    if (!ppMsg || !*ppMsg) return FALSE;
    CMessage* m = *ppMsg;
    // Echo events and empty messages are never compressed; FALSE leaves *ppMsg as it was.
    if (m->event == ZEP_NETBRAECHO || m->event == ZEP_NETBRAECHOACK || m->length == 0) return FALSE;
    const uLong L = m->length;
    // Worst-case deflate size: L = 1000 gives 1000 + 0 + 0 + 11 = 1011 bytes.
    const uLong bound = L + (L >> 12) + (L >> 14) + 11;
    const u32 aliasLen = m->dstAlias ? m->dstAliasLen : 0;
    // One block: header, 4-byte envelope head, compressed bytes, alias.
    u8* block = static_cast<u8*>(ZepAllocMem(static_cast<u32>(sizeof(CMessage) + 4 + bound + aliasLen)));
    if (!block) return FALSE;
    u8* packed = block + sizeof(CMessage) + 4;
    uLongf outLen = bound;
    thread_local TDeflater deflater;
    // Also refused when the envelope and compressed bytes would not be shorter than the original,
    // e.g. 1000 bytes compressing to 996.
    if (deflater.Compress(packed, &outLen, m->content, L) != Z_OK || outLen + 4 >= L) {
        ZepFree(block);
        return FALSE;
    }
    CMessage* c = reinterpret_cast<CMessage*>(block);
    *c = *m;
    c->output = nullptr;
    c->outlen = m->outlen;
    c->event = ZEP_COMPRESS_MSG;
    c->length = static_cast<u16>(outLen + 4);
    c->content = block + sizeof(CMessage);
    c->content[0] = static_cast<u8>(m->event);       // 0..1 uncompressed event, little-endian
    c->content[1] = static_cast<u8>(m->event >> 8);
    c->content[2] = static_cast<u8>(m->length);      // 2..3 uncompressed length, little-endian
    c->content[3] = static_cast<u8>(m->length >> 8);
    if (aliasLen) {
        c->dstAlias = c->content + c->length;
        std::memcpy(c->dstAlias, m->dstAlias, aliasLen);
    }
    if (m->output) ZepFree(m->output);
    ZepFree(m);
    *ppMsg = c;
    // Total wire size: head, envelope and compressed bytes, plus the alias.
    if (pdwTotalLen) *pdwTotalLen = ZEP_NODE_HEAD_LEN + c->length + aliasLen;
    return TRUE;
}

BOOL32 ZepUncompressMsg(CMessage** ppMsg, u32* pdwTotalLen) {
    if (!ppMsg || !*ppMsg) return FALSE;
    CMessage* m = *ppMsg;
    // A message that is not compressed is accepted as it stands.
    if (m->event != ZEP_COMPRESS_MSG) return TRUE;
    if (m->length < 4 || !m->content) return FALSE;
    const u16 event = static_cast<u16>(m->content[0] | (m->content[1] << 8));
    const u16 origLen = static_cast<u16>(m->content[2] | (m->content[3] << 8));
    // The stated length comes from the envelope, so it is bounded before any allocation.
    if (origLen > ZEP_MAX_MSG_LEN) return FALSE;
    const u32 aliasLen = m->dstAlias ? m->dstAliasLen : 0;
    u8* block = static_cast<u8*>(ZepAllocMem(static_cast<u32>(sizeof(CMessage) + origLen + aliasLen)));
    if (!block) return FALSE;
    uLongf outLen = origLen;
    thread_local TInflater inflater;
    // Inflating to anything other than exactly the stated length is refused, and the old message
    // is kept.
    if (inflater.Expand(block + sizeof(CMessage), &outLen, m->content + 4, m->length - 4u) != Z_OK || outLen != origLen) {
        ZepFree(block);
        return FALSE;
    }
    CMessage* x = reinterpret_cast<CMessage*>(block);
    *x = *m;
    x->output = nullptr;
    x->event = event;
    x->length = origLen;
    // An empty original gets no content pointer.
    x->content = origLen ? block + sizeof(CMessage) : nullptr;
    if (aliasLen) {
        x->dstAlias = block + sizeof(CMessage) + origLen;
        std::memcpy(x->dstAlias, m->dstAlias, aliasLen);
    }
    if (m->output) ZepFree(m->output);
    ZepFree(m);
    *ppMsg = x;
    if (pdwTotalLen) *pdwTotalLen = ZEP_NODE_HEAD_LEN + origLen + aliasLen;
    return TRUE;
}
