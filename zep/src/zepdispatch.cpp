// The dispatch task: sends queued messages to their nodes, one at a time.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/pipe.h"
#include "zepnodepool.h"

namespace zepnode {

namespace {

// Runs for the life of the platform and handles one message per pipe read. It checks the message,
// copies the node's connection under the pool lock, encodes the message into the one buffer and
// sends it. On success it records the longest send; on failure it disconnects the node under the
// generation it read. Each message that is read is freed here on every path, so the pointer in the
// pipe carries ownership from NodeMsgPost to this task.
void ZepDispatchTask(ZepParam) {
    CNodePool& p = Pool();
    CDispatchPool& d = p.dispatch;
    std::vector<u8> wireBuf(ZEP_NODE_MAX_WIRE);  // one send buffer, reused for every message
    u8* wire = wireBuf.data();
    for (;;) {
        void* ptr = nullptr;
        if (!plat::PipeReadPtr(d.pipeRead, &ptr)) {
            // errno is copied at once because the log calls below may change it before it is
            // tested.
            const int err = errno;
            ZepLog(ERROR_LEV, "Zep: dispatch task ZepRevMsg fail, ret=%d, lenrcv=%d, errno:%d.\n", -1, 0, err);
            ZepPrintf(TRUE, FALSE, "Zep: dispatch task ZepRevMsg fail, ret=%d, lenrcv=%u, errno:%d.\n", -1, 0u, err);
            if (err == 0 || err == EBADF) return;  // the pipe is gone: nothing more will come
            continue;
        }
        {
            std::lock_guard<std::mutex> lk(d.lock);
            // Every pointer taken off the pipe is counted, including null and rejected ones, so
            // msgIncome minus msgProcessed in NodeMsgPost stays the number still waiting in the
            // pipe.
            ++d.msgProcessed;
        }
        CMessage* m = static_cast<CMessage*>(ptr);
        if (!m) continue;
        // The quit message ends the task; messages queued behind it are never read. The task id is
        // saved first because it is zeroed before the registry removal that needs it.
        if (m->event == ZEP_QUIT) {
            ZepFree(m);
            ZepPrintf(TRUE, FALSE, "DispatchTask exit\n");
            const u32 tid = d.taskId;
            ZepPipeClose(d.pipeRead, d.pipeWrite);
            d.pipeRead = d.pipeWrite = -1;
            d.task = nullptr;
            d.taskId = 0;
            ZepTaskRegRemove(tid);
            return;
        }
        const u32 id = m->dstnode;
        // The alias length counts only when an alias pointer is present; any message that carries
        // an alias is rejected and freed here, as is one longer than ZEP_MAX_MSG_LEN.
        const u32 aliasLen = m->dstAlias ? m->dstAliasLen : 0;
        if (m->length > ZEP_MAX_MSG_LEN || aliasLen > 0) {
            ZepLog(ERROR_LEV,
                   "Zep: dispatch task to node %d (%s) message length error, message length=%d, alias length=%d.\n",
                   id, AddrText(AddrOf(id)).text, m->length, aliasLen);
            ZepFree(m);
            continue;
        }
        // Node numbers are 1-based and index p.nodes[id - 1], so 0 and anything above NodeCount()
        // must be stopped before the table is touched.
        if (id == 0 || id > NodeCount()) {
            ZepLog(ERROR_LEV, "Zep: system error: internal message to out dispatch queue\n");
            ZepLog(ERROR_LEV, "pMsg srcnode(%d) dstnode(%d) dstid(%d) srcid(%d) type(%d) event(%d) length(%d)\n",
                   m->srcnode, m->dstnode, m->dstid, m->srcid, m->type, m->event, m->length);
            ZepFree(m);
            continue;
        }
        // The connection is held while it is sent on: a disconnect meanwhile
        // shuts it down, and its number is not reused until this send is over.
        NodeSock held;
        // The generation is read under the same lock as the connection, so that the statistics
        // update and the disconnect below can be tied to the connection this send used.
        u32 addr, gen = 0;
        {
            std::lock_guard<std::mutex> lk(p.lock);
            const TZepNode& r = p.nodes[id - 1];
            if (r.inUse) held = r.sock;
            gen = r.generation;
            addr = r.addr;
            // A free slot leaves held at its default and counts a failed dispatch; the socket
            // check below then reports the node as missing.
            if (!r.inUse) ++p.failDispNode;
        }
        const int sock = SockOf(held);
        if (sock < 0) {
            ZepLog(255, "Zep: dispatch task to node %d (%s) not exists.\n", id, AddrText(addr).text);
            ZepFree(m);
            continue;
        }
        const auto& ls = ZepLogSettings();
        if (ls.sendTraceOn) {
            ZepPrintf(TRUE, FALSE, "Zep : Start Send a massage to node %d\r\n", id);
            char buf[MAX_LOG_MSG_LEN];
            // n is the header length; the dump gets the rest of the buffer less one byte for the
            // terminator.
            int n = std::snprintf(buf, sizeof buf, "\nZep: message send to node %d\n", id);
            n += MsgDump2Buf(static_cast<u32>(sizeof buf - n - 1), buf + n, m);
            ZepLogText(TRUE, TRUE, buf, static_cast<u32>(n));
        }
        const u32 len = ZepNodeMsgEncode(m, wire);
        const u64 t0 = plat::MonotonicMs();
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which by default ends the process.
        const ssize_t sent = ::send(sock, wire, len, MSG_NOSIGNAL);
        const u32 took = static_cast<u32>(plat::MonotonicMs() - t0);
        // Only a send of the whole encoded length counts as success; a short send takes the error
        // path with EMSGSIZE.
        if (sent == static_cast<ssize_t>(len)) {
            if (ls.sendTraceOn) ZepPrintf(TRUE, FALSE, "Zep : End Send a massage to node %d\r\n", id);
            std::lock_guard<std::mutex> lk(p.lock);
            if (took > p.maxSendMs) p.maxSendMs = took;
            TZepNode& r = p.nodes[id - 1];
            // The pool maximum is always updated, but a node's record only when its slot still
            // holds the same connection; >= lets the latest of equal times win.
            if (r.inUse && r.generation == gen && took >= r.maxSendMs) {
                r.maxSendMs = took;
                // For a compressed message the recorded event is the 16-bit value in the first two
                // content bytes, low byte first: bytes 0x34, 0x12 give 0x1234.
                r.maxSendEvent = m->event == ZEP_COMPRESS_MSG && m->length >= 2
                                     ? static_cast<u16>(m->content[0] | (m->content[1] << 8))
                                     : m->event;
                r.maxSendLen = static_cast<u16>(len);
            }
            ZepFree(m);
            continue;
        }
        const int err = sent < 0 ? errno : EMSGSIZE;
        ZepLog(ERROR_LEV, "Zep: sock send error, errno %d\n", err);
        ZepFree(m);
        ZepLog(ERROR_LEV, "Zep:  Dispatchtask send message to node %d (%s) fail.\n", id, AddrText(addr).text);
        ZepLog(ERROR_LEV, "\nZep: send errno = %d\n", err);
        if (ls.sendTraceOn) ZepPrintf(TRUE, FALSE, "Zep : End Send a massage to node %d error\r\n", id);
        // The generation read before the send goes with the disconnect.
        DisconnectNode(id, ZEP_DISC_SEND, gen);
    }
}

}  // namespace

// Counts the message against the node and the queue, then hands the pointer to the dispatch task
// through the pipe. The node table is indexed without a range check, so id must already be in
// 1..NodeCount(). Returns 0 when queued; returns 1 after freeing the message when the pipe write
// fails.
int NodeMsgPost(CMessage* m, u32 id) {
    CNodePool& p = Pool();
    CDispatchPool& d = p.dispatch;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        if (p.nodes[id - 1].inUse) ++p.nodes[id - 1].msgSend;
    }
    {
        std::lock_guard<std::mutex> lk(d.lock);
        ++d.msgIncome;
        // The peak of messages waiting: with 10 in and 7 processed the depth is 3, kept if above
        // the earlier top.
        d.msgWaitingTop = std::max(d.msgWaitingTop, d.msgIncome - d.msgProcessed);
        d.curNode = id;
    }
    if (!ZepPipeWritePtr(d.pipeWrite, &m)) {
        ZepFree(m);
        ZepLog(ERROR_LEV, "Zep: send message failed in CDispatchPool::NodeMsgPost().\n");
        std::lock_guard<std::mutex> lk(d.lock);
        // The failed write takes back its count so that the waiting depth stays right; the test
        // keeps the unsigned counter from wrapping.
        if (d.msgIncome > 0) --d.msgIncome;
        return 1;
    }
    return 0;
}

}  // namespace zepnode

using namespace zepnode;

// Resets the queue counters, makes the pipe sized by maxMsgWaiting and starts the dispatch task.
// On a failed task start the pipe is closed and its handles are set to -1, which ZepDispatchQuit
// reads as never started.
BOOL32 ZepDispatchStart() {
    CDispatchPool& d = Pool().dispatch;
    {
        std::lock_guard<std::mutex> lk(d.lock);
        d.msgIncome = d.msgProcessed = d.msgWaitingTop = 0;
    }
    if (!ZepPipeCreate(&d.pipeRead, &d.pipeWrite, d.maxMsgWaiting)) return FALSE;
    d.task = ZepTaskCreate(ZepDispatchTask, "ZepDispatchTask", 60, 40960, 0, 0, &d.taskId);
    if (!d.task) {
        ZepPipeClose(d.pipeRead, d.pipeWrite);
        d.pipeRead = d.pipeWrite = -1;
        return FALSE;
    }
    ZepTaskRegAdd(d.task, d.taskId, "ZepDispatchTask");
    return TRUE;
}

// Queues a quit message whose only set field is the event and returns without waiting; the task
// ends once it reaches the message. It does nothing when the pipe was never made or has already
// been closed.
void ZepDispatchQuit() {
    CDispatchPool& d = Pool().dispatch;
    if (d.pipeWrite < 0) return;
    auto* m = static_cast<CMessage*>(ZepAllocMem(sizeof(CMessage)));
    if (!m) {
        std::printf("[zep]CDispatchPool::Quit error du to ZepAllocMem return NULL\n");
        return;
    }
    m->event = ZEP_QUIT;
    if (!ZepPipeWritePtr(d.pipeWrite, &m)) {
        ZepFree(m);
        std::printf("Zep: send message to mailbox failed in ZepQuit().\n");
    }
}

// Takes ownership of the built message. The node's state is copied under the pool lock; a missing
// node frees the message, counts it in failPostNode and returns 1. Echo events and empty bodies
// are sent as they are; other messages are compressed when the node supports it. ZepCompressMsg
// gets &m because it may replace the message, and when it fails the original is sent.
int ZepNodePostMsg(CMessage* m) {
    CNodePool& p = Pool();
    const u32 id = m->dstnode;
    bool inUse = false, compress = false;
    u32 addr = 0;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        if (id >= 1 && id <= NodeCount()) {
            inUse = p.nodes[id - 1].inUse;
            compress = p.nodes[id - 1].compress == 1;
            addr = p.nodes[id - 1].addr;
        }
    }
    if (!inUse) {
        ZepFree(m);
        ZepLog(255, "Zep: postmsg failed due to dstNode %d (%s) not exist.\n", id, AddrText(addr).text);
        ++ZepState().failPostNode;
        return 1;
    }
    if (m->event != ZEP_NETBRAECHO && m->event != ZEP_NETBRAECHOACK && m->length > 0) {
        if (!compress) {
            ZepLog(21, "Node %u compress not supported\n", id);
        } else {
            // The size handed to compression covers the node header and the body.
            u32 total = ZEP_NODE_HEAD_LEN + m->length;
            if (!ZepCompressMsg(&m, &total))
                ZepLog(21, "Zep: compress msg fail or the compressed msg size is even large. use origin msg\n");
        }
    }
    return NodeMsgPost(m, id);
}

// The call gets a copy of the pointer, so the caller's own pointer is left alone when expansion
// returns a different message.
CMessage* ZepExpandMsg(CMessage* pMsg) {
    CMessage* p = pMsg;
    return ZepUncompressMsg(&p, nullptr) ? p : nullptr;
}
