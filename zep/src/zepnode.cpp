// TCP nodes: the node table, the node server and client connections, the
// receive task, the dispatch task and the node manager with its echo heartbeat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/pipe.h"
#include "zep/zepnode.h"
#include "zepinternal.h"
#include "zepwire.h"

namespace {

// App id of the node manager; its single instance is kNodeManIid.
constexpr u16 kNodeManApp = 122;
constexpr u32 kNodeManIid = ZEP_IID(kNodeManApp, 1);
// Source id used for posts made outside any instance.
constexpr u32 kAliasSrc = ZEP_IID(0, CInstance::ALIAS);
constexpr u32 kTickTimer = 1;
// Send and receive buffer size for node sockets, 256 KiB.
constexpr int kSockBuf = 262144;

// One connection to another Zep process.
struct TZepNode {
    // Set while the slot belongs to a connection; active 0 keeps the slot registered but takes it
    // off the receive task's poll set.
    u32 inUse = 0;
    u32 active = 0;
    u32 addr = 0;  // peer IPv4, network order
    int sock = -1;
    // Apps and instances told by ZEP_DISCONNECT when the node drops; DiscInst fills at most 31 of
    // the 32 slots.
    u16 informApp[32] = {};
    u16 informIns[32] = {};
    u8 informCount = 0;
    // Messages delivered from this node and queued to it.
    u32 msgRecv = 0;
    u32 msgSend = 0;
    // Heartbeat: an echo goes out every echoPeriod ticks, missLimit unanswered periods drop the
    // node, and an echoPeriod of 0 turns the heartbeat off.
    u16 echoPeriod = 0;
    u16 echoCounter = 0;
    // answerEcho 1 makes this side answer the peer's echoes; echoAnswered is set by the ack and
    // cleared when the next echo goes out.
    u32 answerEcho = 1;
    u32 echoAnswered = 0;
    u8 missLimit = 0;
    u8 misses = 0;
    TZepNodeRecv recv;  // owned by the receive task
    // Set to 1 by the compression handshake; only then are outgoing messages compressed.
    u32 compress = 0;
    // The slowest single send to this node, with the event and wire length of that message.
    u32 maxSendMs = 0;
    u16 maxSendEvent = 0;
    u16 maxSendLen = 0;
    u32 generation = 0;  // changes with every registration; lets the receive task spot a reused record

    // Leaves generation and the receive state untouched, so connections registered later still get
    // distinct generations.
    void ResetFree() {
        inUse = active = addr = 0;
        sock = -1;
        std::memset(informApp, 0, sizeof informApp);
        for (auto& i : informIns) i = CInstance::ALIAS;
        informCount = 0;
        msgRecv = msgSend = 0;
        echoPeriod = echoCounter = 0;
        answerEcho = 1;
        echoAnswered = 0;
        missLimit = misses = 0;
        compress = 0;
        maxSendMs = 0;
        maxSendEvent = maxSendLen = 0;
    }
};

// State 0 waits for ZEP_POWERON; state 1 runs the one-second tick and answers heartbeat, ping and
// compression messages.
class CNodeManInstance : public CInstance {
public:
    void InstanceEntry(const CMessage* pMsg) override;
    void InstanceExit() override { KillTimer(kTickTimer); }
    // Ticks since the last hourly banner.
    u32 m_dwTick = 0;

private:
    void Tick();
};

using CNodeManApp = zTemplate<CNodeManInstance, 1>;

// Carries CMessage pointers from posting threads to the dispatch task through a pipe of
// maxMsgWaiting entries.
struct CDispatchPool {
    TASKHANDLE task = nullptr;  // owned by the task registry
    u32 taskId = 0;
    PIPEHANDLE pipeRead = -1;
    PIPEHANDLE pipeWrite = -1;
    u32 maxMsgWaiting = 0;
    std::mutex lock;  // guards the counters below
    // msgIncome minus msgProcessed is the current queue depth; msgWaitingTop is the highest depth
    // seen.
    u32 msgIncome = 0;
    u32 msgProcessed = 0;
    u32 msgWaitingTop = 0;
    u32 curNode = 0;
};

// Single instance reached through Pool(); the dispatch counters have their own lock, separate from
// the table lock.
struct CNodePool {
    std::vector<TZepNode> nodes;  // ids 1..N at index id-1
    CNodeManApp nodeMan;
    int serverSock = -1;
    int localInSock = -1;   // write end of the loop-back pair: wakes the receive task
    int localOutSock = -1;  // read end, watched by the receive task
    std::mutex lock;  // guards the node records, the counters and the ids below
    u16 serverPort = 0;
    // Disconnect counts, in total and by reason.
    u16 discTotal = 0, discEcho = 0, discApp = 0, discRecv = 0, discSend = 0;
    // Last id handed out; registration starts searching just after it.
    u32 lastId = 0;
    // Times a replace registration overwrote an existing list.
    u32 regClean = 0;
    // Dispatches that found their node already free.
    u32 failDispNode = 0;
    u32 maxSendMs = 0;
    u32 maxRecvMs = 0;
    bool hourlyDump = false;
    CDispatchPool dispatch;
};

CNodePool& Pool() {
    static CNodePool p;
    return p;
}

// The table is sized once by ZepNodePoolInit and never resized, so its size is read without the
// lock.
u32 NodeCount() { return static_cast<u32>(Pool().nodes.size()); }

// Dotted address for log lines.
struct AddrText {
    char text[16];
    explicit AddrText(u32 addrNet) {
        const u8* b = reinterpret_cast<const u8*>(&addrNet);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    }
};

u32 AddrOf(u32 id) {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    // Returns 0 for an id outside 1..N.
    return (id >= 1 && id <= NodeCount()) ? p.nodes[id - 1].addr : 0;
}

// Sends one zero-filled record of the size the receive task reads from the loop-back pair, so its
// poll returns and it rebuilds its socket set after a node or server change. Does nothing once the
// write end is closed.
void WakeReceiver() {
    const int s = Pool().localInSock;
    if (s < 0) return;
    char zero[ZEP_NODE_RECV_REC] = {};
    SockSend(s, zero, sizeof zero, FALSE);
}

void SetNodeOptions(int s, const char* failFmt) {
    // Turns off the Nagle delay and sets 256 KiB buffers and keepalive; each failure is only
    // logged.
    int one = 1, buf = kSockBuf;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) ZepLog(ERROR_LEV, failFmt, errno);
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) != 0) ZepLog(ERROR_LEV, failFmt, errno);
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) != 0) ZepLog(ERROR_LEV, failFmt, errno);
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
        ZepLog(ERROR_LEV, "\nZep: ZepConnectTcpNode() set sock option fail, errno %d\n", errno);
}

// Takes the first free record after the id handed out last; lock held. 0 when all are in use.
u32 RegisterLocked(int sock, u32 addr, u16 echoPeriod, u8 missLimit) {
    CNodePool& p = Pool();
    const u32 n = NodeCount();
    // Starts just after lastId and wraps around: with 4 records and lastId 3 it tries 4, 1, 2 and
    // 3 in that order.
    for (u32 k = 1; k <= n; ++k) {
        const u32 id = (p.lastId + k - 1) % n + 1;
        TZepNode& r = p.nodes[id - 1];
        if (r.inUse) continue;
        // A free record that still holds receive buffers is reset before reuse.
        if (r.recv.buf) {
            ZepLog(ERROR_LEV, "Zep: Found an corrupted node!\n");
            ZepNodeRecvReset(&r.recv);
        }
        r.inUse = 1;
        r.active = 1;
        r.addr = addr;
        r.sock = sock;
        r.msgSend = r.msgRecv = 0;
        r.echoPeriod = echoPeriod;
        r.echoCounter = 0;
        r.missLimit = missLimit;
        r.misses = 0;
        r.answerEcho = 1;
        // Counts the first period as answered, so the first echo goes out without a miss.
        r.echoAnswered = 1;
        r.compress = 0;
        r.maxSendMs = 0;
        r.maxSendEvent = r.maxSendLen = 0;
        // Lets the receive task see that a slot it snapshotted was freed and given to a new
        // connection.
        ++r.generation;
        p.lastId = id;
        return id;
    }
    return 0;
}

// ---------------------------------------------------------------- dispatch

void ZepDispatchTask(ZepParam) {
    // Only reader of the dispatch pipe. Each message is encoded into the wire buffer and sent
    // whole on the node's socket; the task owns every message it reads and frees it on every path.
    CNodePool& p = Pool();
    CDispatchPool& d = p.dispatch;
    std::vector<u8> wireBuf(ZEP_NODE_MAX_WIRE);  // one send buffer, reused for every message
    u8* wire = wireBuf.data();
    for (;;) {
        void* ptr = nullptr;
        if (!plat::PipeReadPtr(d.pipeRead, &ptr)) {
            const int err = errno;
            ZepLog(ERROR_LEV, "Zep: dispatch task ZepRevMsg fail, ret=%d, lenrcv=%d, errno:%d.\n", -1, 0, err);
            ZepPrintf(TRUE, FALSE, "Zep: dispatch task ZepRevMsg fail, ret=%d, lenrcv=%u, errno:%d.\n", -1, 0u, err);
            if (err == 0 || err == EBADF) return;  // the pipe is gone: nothing more will come
            continue;
        }
        {
            std::lock_guard<std::mutex> lk(d.lock);
            // Counted before any check, so dropped messages also lower the queue depth.
            ++d.msgProcessed;
        }
        CMessage* m = static_cast<CMessage*>(ptr);
        if (!m) continue;
        // ZEP_QUIT comes from ZepDispatchQuit. The task closes both pipe ends and removes itself
        // from the task registry, and anything queued behind it is left unread.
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
        const u32 aliasLen = m->dstAlias ? m->dstAliasLen : 0;
        // A message carrying any alias is dropped here, as is one longer than ZEP_MAX_MSG_LEN.
        if (m->length > ZEP_MAX_MSG_LEN || aliasLen > 0) {
            ZepLog(ERROR_LEV,
                   "Zep: dispatch task to node %d (%s) message length error, message length=%d, alias length=%d.\n",
                   id, AddrText(AddrOf(id)).text, m->length, aliasLen);
            ZepFree(m);
            continue;
        }
        // Id 0 and ids above N name no remote node, so such messages are logged and dropped.
        if (id == 0 || id > NodeCount()) {
            ZepLog(ERROR_LEV, "Zep: system error: internal message to out dispatch queue\n");
            ZepLog(ERROR_LEV, "pMsg srcnode(%d) dstnode(%d) dstid(%d) srcid(%d) type(%d) event(%d) length(%d)\n",
                   m->srcnode, m->dstnode, m->dstid, m->srcid, m->type, m->event, m->length);
            ZepFree(m);
            continue;
        }
        int sock;
        u32 addr;
        {
            std::lock_guard<std::mutex> lk(p.lock);
            // Only the socket is read under the lock; the send runs without it, so a slow peer
            // does not hold up other users of the table.
            sock = p.nodes[id - 1].inUse ? p.nodes[id - 1].sock : -1;
            addr = p.nodes[id - 1].addr;
            if (!p.nodes[id - 1].inUse) ++p.failDispNode;
        }
        if (sock < 0) {
            ZepLog(255, "Zep: dispatch task to node %d (%s) not exists.\n", id, AddrText(addr).text);
            ZepFree(m);
            continue;
        }
        const auto& ls = ZepLogSettings();
        if (ls.sendTraceOn) {
            ZepPrintf(TRUE, FALSE, "Zep : Start Send a massage to node %d\r\n", id);
            char buf[MAX_LOG_MSG_LEN];
            int n = std::snprintf(buf, sizeof buf, "\nZep: message send to node %d\n", id);
            n += MsgDump2Buf(static_cast<u32>(sizeof buf - n - 1), buf + n, m);
            ZepLogText(TRUE, TRUE, buf, static_cast<u32>(n));
        }
        const u32 len = ZepNodeMsgEncode(m, wire);
        const u64 t0 = plat::MonotonicMs();
        // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE; a short
        // count is treated as a failure.
        const ssize_t sent = ::send(sock, wire, len, MSG_NOSIGNAL);
        const u32 took = static_cast<u32>(plat::MonotonicMs() - t0);
        if (sent == static_cast<ssize_t>(len)) {
            if (ls.sendTraceOn) ZepPrintf(TRUE, FALSE, "Zep : End Send a massage to node %d\r\n", id);
            std::lock_guard<std::mutex> lk(p.lock);
            if (took > p.maxSendMs) p.maxSendMs = took;
            TZepNode& r = p.nodes[id - 1];
            // With >= a tie records the later message.
            if (r.inUse && took >= r.maxSendMs) {
                r.maxSendMs = took;
                // For a compressed message the event comes from the first two content bytes, low
                // byte first: 0x34, 0x12 gives 0x1234.
                r.maxSendEvent = m->event == ZEP_COMPRESS_MSG && m->length >= 2
                                     ? static_cast<u16>(m->content[0] | (m->content[1] << 8))
                                     : m->event;
                r.maxSendLen = static_cast<u16>(len);
            }
            ZepFree(m);
            continue;
        }
        // A partial send sets no errno, so it is reported as EMSGSIZE.
        const int err = sent < 0 ? errno : EMSGSIZE;
        ZepLog(ERROR_LEV, "Zep: sock send error, errno %d\n", err);
        ZepFree(m);
        ZepLog(ERROR_LEV, "Zep:  Dispatchtask send message to node %d (%s) fail.\n", id, AddrText(addr).text);
        ZepLog(ERROR_LEV, "\nZep: send errno = %d\n", err);
        if (ls.sendTraceOn) ZepPrintf(TRUE, FALSE, "Zep : End Send a massage to node %d error\r\n", id);
        // Any failed or partial send drops the node.
        ZepNodeDisconnect(id, ZEP_DISC_SEND);
    }
}

// Called only with an id that ZepNodePostMsg has already checked. Counts the send, then hands the
// pointer to the dispatch task. Returns 0 when queued and 1 when the pipe write fails, in which
// case the message is freed and the income count is taken back.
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
        // Income 10 and processed 7 give a depth of 3.
        d.msgWaitingTop = std::max(d.msgWaitingTop, d.msgIncome - d.msgProcessed);
        d.curNode = id;
    }
    // On success the message belongs to the dispatch task.
    if (!ZepPipeWritePtr(d.pipeWrite, &m)) {
        ZepFree(m);
        ZepLog(ERROR_LEV, "Zep: send message failed in CDispatchPool::NodeMsgPost().\n");
        std::lock_guard<std::mutex> lk(d.lock);
        if (d.msgIncome > 0) --d.msgIncome;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- receive

// Delivers a message that arrived complete on node id (receive task).
void DeliverReceived(u32 id, CMessage* m, const char* addr) {
    // Takes ownership of m. Answers to a global sync go to ZepGlobalAnswer with the reserved
    // field; everything else is queued to the app named in dstid.
    if (ZepLogSettings().recvTraceOn) {
        char buf[MAX_LOG_MSG_LEN];
        int n = std::snprintf(buf, sizeof buf, "\nZep: message received from node %d\n", id);
        n += MsgDump2Buf(static_cast<u32>(sizeof buf - n - 1), buf + n, m);
        ZepLogText(TRUE, TRUE, buf, static_cast<u32>(n));
    }
    if (m->type == ZEP_MSG_GSYNCACK) {
        ZepGlobalAnswer(m->reserved, m->content, m->length);
        ZepFree(m);
        return;
    }
    const u16 appId = ZEP_APPID(m->dstid);
    CApp* app = ZepGetApp(appId);
    if (!app) {
        char buf[MAX_LOG_MSG_LEN];
        int n = std::snprintf(buf, sizeof buf, "\nZep: node %d (%s) recv msg to unexist app%d\n", id, addr, appId);
        n += MsgDump2Buf(static_cast<u32>(sizeof buf - n - 1), buf + n, m);
        ZepLogText(TRUE, TRUE, buf, static_cast<u32>(n));
        ZepFree(m);
        return;
    }
    switch (ZepAppEnqueue(app, m, TRUE)) {
        case EZepEnqueue::Posted: break;
        case EZepEnqueue::Dropped:
            ZepLog(ERROR_LEV, "Zep: node%d (%s) recv msg to app%d dropped\n", id, addr, appId);
            break;
        case EZepEnqueue::WriteFailed:
            ZepLog(ERROR_LEV, "Zep: NodeMsgRcv, message from node%d (%s) send to app%d failed, discard it.\n", id,
                   addr, appId);
            break;
    }
}

// Serves one readable node socket: receive steps while bytes are waiting, so a
// message that arrived whole costs one wake-up; bounded so that one busy node
// cannot starve the others.
void NodeMsgRcv(u32 id, int sock) {
    CNodePool& p = Pool();
    TZepNode& r = p.nodes[id - 1];
    const AddrText addr(r.addr);
    const u64 t0 = plat::MonotonicMs();
    // Runs at most 256 steps per wake-up, and the loop also ends when FIONREAD reports nothing
    // waiting or fails.
    for (int step = 0; step < 256; ++step) {
        CMessage* m = nullptr;
        int err = 0;
        // r.recv is touched only by the receive task, so it is used without the lock.
        const EZepRecv res = ZepNodeRecvStep(&r.recv, sock, id, addr.text, &m, &err);
        if (res == EZepRecv::Message) {
            {
                std::lock_guard<std::mutex> lk(p.lock);
                ++r.msgRecv;
            }
            DeliverReceived(id, m, addr.text);
        } else if (res == EZepRecv::LengthError || res == EZepRecv::ReadFailed) {
            ZepNodeDisconnect(id, ZEP_DISC_RECV);  // the stream cannot be framed any more
            break;
        } else if (res == EZepRecv::NoMemory) {
            // Out of memory leaves the unread bytes for the next poll round.
            break;
        }
        int waiting = 0;
        if (::ioctl(sock, FIONREAD, &waiting) != 0 || waiting <= 0) break;
    }
    // The whole burst is timed for maxRecvMs.
    const u32 took = static_cast<u32>(plat::MonotonicMs() - t0);
    std::lock_guard<std::mutex> lk(p.lock);
    if (took > p.maxRecvMs) p.maxRecvMs = took;
}

// Accepted peers get a 10-tick echo period and a limit of 3 misses. No wake-up is needed, because
// the receive task is the only caller and rebuilds its poll set on its next pass.
void AcceptOne() {
    CNodePool& p = Pool();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int s = ::accept4(p.serverSock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (s < 0) {
        ZepLog(ERROR_LEV, "Zep : PostDaemon accept sock connect fail\n");
        return;
    }
    SetNodeOptions(s, "\nZep: ConnectTcp: set sock option fail  %d\n");
    u32 id;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        id = RegisterLocked(s, peer.sin_addr.s_addr, 10, 3);
    }
    const AddrText addr(peer.sin_addr.s_addr);
    // When every record is in use, the connection is closed at once.
    if (id == 0) {
        ZepLog(ERROR_LEV, "Zep: client %s accepted but regist to node pool failed, will be closed.\n", addr.text);
        ::close(s);
        return;
    }
    ZepLog(ERROR_LEV, "Zep: client %s accepted on port %d, the nodeid = %d\n", addr.text, p.serverPort, id);
}

// The receive task. On each pass it snapshots, under the lock, the server socket, the loop-back
// read end and every active node socket with its id and generation. It then polls them with no
// timeout and serves them in the same order. It leaves when quitting is set and the poll wakes,
// which the shutdown in ZepLoopbackClose brings about.
void PostDaemon(ZepParam) {
    CNodePool& p = Pool();
    TZepState& st = ZepState();
    std::vector<pollfd> fds;
    struct Watched {
        u32 id;
        u32 generation;
    };
    std::vector<Watched> ids;
    while (!st.quitting) {
        fds.clear();
        ids.clear();
        {
            std::lock_guard<std::mutex> lk(p.lock);
            if (p.serverSock >= 0) fds.push_back({p.serverSock, POLLIN, 0});
            if (p.localOutSock >= 0) fds.push_back({p.localOutSock, POLLIN, 0});
            for (u32 i = 0; i < p.nodes.size(); ++i) {
                const TZepNode& r = p.nodes[i];
                if (!r.inUse || !r.active || r.sock < 0) continue;
                fds.push_back({r.sock, POLLIN, 0});
                ids.push_back({i + 1, r.generation});
            }
        }
        // Table changes are seen only after a wake-up from WakeReceiver, an accept or the
        // loop-back shutdown.
        const int rc = ::poll(fds.data(), fds.size(), -1);
        if (st.quitting) break;
        // A failed poll waits 100 ms before rebuilding, so a repeating error does not spin.
        if (rc <= 0) {
            plat::SleepMs(100);
            continue;
        }
        size_t k = 0;
        // The fd is compared because the server socket may have been created after the snapshot,
        // which would put the loop-back end at index 0.
        if (p.serverSock >= 0 && k < fds.size() && fds[k].fd == p.serverSock) {
            if (fds[k].revents & POLLIN) AcceptOne();
            ++k;
        }
        if (p.localOutSock >= 0 && k < fds.size() && fds[k].fd == p.localOutSock) {
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                u8 rec[ZEP_NODE_RECV_REC];
                u32 got = 0;
                // The wake record is drained and ignored; a failed read means the write end is
                // gone, so the read end is closed and left out of later polls.
                if (!SockRecv(p.localOutSock, reinterpret_cast<char*>(rec), sizeof rec, &got)) {
                    std::lock_guard<std::mutex> lk(p.lock);
                    ::close(p.localOutSock);
                    p.localOutSock = -1;
                }
            }
            ++k;
        }
        for (size_t j = 0; j < ids.size(); ++j, ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            {
                std::lock_guard<std::mutex> lk(p.lock);
                const TZepNode& r = p.nodes[ids[j].id - 1];
                if (!r.inUse || r.generation != ids[j].generation) continue;  // disconnected meanwhile
            }
            // Uses the fd from the snapshot.
            NodeMsgRcv(ids[j].id, fds[k].fd);
        }
    }
    // Leaving: close the server and every node socket.
    u32 myId = 0;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        if (p.serverSock >= 0) ::close(p.serverSock);
        p.serverSock = -1;
        // Node sockets are closed and receive state is reset; the records keep their other fields,
        // including inUse.
        for (auto& r : p.nodes) {
            if (r.sock >= 0) ::close(r.sock);
            r.sock = -1;
            ZepNodeRecvReset(&r.recv);
        }
        myId = ZepTaskIdSelf();
    }
    ZepTaskRegRemove(myId);
    ZepPrintf(TRUE, FALSE, "[PostDaemon] del task[%x]\n", myId);
}

// ---------------------------------------------------------------- node manager

void PostToNodeMan(u32 id, u16 event) {
    // Posts the event to kNodeManIid for node id, with the node manager as source.
    ZepPostMsg(kNodeManIid, event, nullptr, 0, id, kNodeManIid, 0, TRUE, ZEP_MSG_ASYNC);
}

void CNodeManInstance::Tick() {
    CNodePool& p = Pool();
    // Ticks come once a second, so the banner appears about once an hour, after 3601 ticks.
    if (++m_dwTick > 3600) {
        m_dwTick = 0;
        char stars[80];
        std::memset(stars, '*', 69);
        stars[69] = '\0';
        ZepLog(ERROR_LEV, "\n%s\n", stars);
        time_t now = time(nullptr);
        char when[64];
        ctime_r(&now, when);
        ZepLog(ERROR_LEV, "Zep: current time and date:\t\t%s", when);
        ZepPrintf(TRUE, FALSE, "Zep version: %s  compile time: %s %s\n", "ZEP.MSG_COMPRESS.64Bit.20160308", __DATE__,
                  __TIME__);
        if (p.hourlyDump) ZepNodeShow();
        ZepLog(ERROR_LEV, "\n%s\n", stars);
    }
    // Echo check; no post or disconnect is made under the lock.
    const u32 n = NodeCount();
    // Example with period 10 and limit 3: an echo goes out every 10 ticks while acks arrive. After
    // an unanswered echo, the next two periods send echoes with misses at 1 and 2, and the third
    // unanswered period drops the node. A limit of 0 or 1 drops the node at the first unanswered
    // period.
    for (u32 id = 1; id <= n; ++id) {
        enum { None, SendEcho, DropClosed, DropSilent } action = None;
        u32 addr;
        {
            std::lock_guard<std::mutex> lk(p.lock);
            TZepNode& r = p.nodes[id - 1];
            if (!r.inUse || r.echoPeriod == 0) continue;
            addr = r.addr;
            // A record still in use but without a socket is dropped.
            if (r.sock < 0) {
                action = DropClosed;
            } else if (++r.echoCounter >= r.echoPeriod) {
                r.echoCounter = 0;
                if (r.echoAnswered) {
                    r.echoAnswered = 0;
                    r.misses = 0;
                    action = SendEcho;
                } else if (++r.misses < r.missLimit) {
                    action = SendEcho;
                } else {
                    r.misses = 0;
                    action = DropSilent;
                }
            }
        }
        switch (action) {
            case SendEcho: PostToNodeMan(id, ZEP_NETBRAECHO); break;
            case DropClosed:
                ZepLog(ERROR_LEV, "Zep: connection with node %d (%s) had errors, delete it.\n", id,
                       AddrText(addr).text);
                ZepNodeDisconnect(id, ZEP_DISC_SEND);
                break;
            case DropSilent:
                ZepLog(ERROR_LEV, "Zep: connection daemon checked node %d (%s) disconnect, delete it.\n", id,
                       AddrText(addr).text);
                ZepNodeDisconnect(id, ZEP_DISC_ECHO);
                break;
            case None: break;
        }
    }
}

void CNodeManInstance::InstanceEntry(const CMessage* m) {
    CNodePool& p = Pool();
    // Before power-on, every message except ZEP_POWERON is ignored.
    if (CurState() == 0) {
        if (m->event != ZEP_POWERON) return;
        m_dwTick = 0;
        {
            std::lock_guard<std::mutex> lk(p.lock);
            // Disconnect counts restart at power-on.
            p.discTotal = p.discEcho = p.discApp = p.discRecv = p.discSend = 0;
        }
        // The timer is re-armed after each tick, giving one tick a second.
        SetTimer(kTickTimer, 1000);
        GotoState(1);
        return;
    }
    // The node the message came from; the echo and compression fields updated below are those of
    // this node.
    const u32 id = m->srcnode;
    switch (m->event) {
        case kTickTimer:
            // Event 1 is also the tick timer's id, so only a timeout message counts as a tick.
            if (m->type != ZEP_MSG_TIMEOUT) return;
            Tick();
            SetTimer(kTickTimer, 1000);
            return;
        case ZEP_NETBRAECHO: {
            bool answer;
            {
                std::lock_guard<std::mutex> lk(p.lock);
                // Echoes are answered only while answerEcho is 1; with it off, the peer counts
                // misses.
                answer = id >= 1 && id <= NodeCount() && p.nodes[id - 1].inUse && p.nodes[id - 1].answerEcho == 1;
            }
            if (answer) PostToNodeMan(id, ZEP_NETBRAECHOACK);
            return;
        }
        case ZEP_NETBRAECHOACK: {
            std::lock_guard<std::mutex> lk(p.lock);
            // Marks the current echo answered, so the next period sends a fresh echo without a
            // miss.
            if (id >= 1 && id <= NodeCount()) p.nodes[id - 1].echoAnswered = 1;
            return;
        }
        case ZEP_NETSTATEST:
            // A ping is answered with ZEP_NETSTATESTACK, which is only logged when it arrives.
            if (id != 0) PostToNodeMan(id, ZEP_NETSTATESTACK);
            return;
        case ZEP_NETSTATESTACK:
            ZepLog(ERROR_LEV, "Zep: received ping ack message from node %d (%s)\n", id, AddrText(AddrOf(id)).text);
            return;
        case ZEP_COMPRESS_SUPPORT: {
            bool turnOn = false;
            {
                std::lock_guard<std::mutex> lk(p.lock);
                // Turns compression on once per node and replies with ZEP_COMPRESS_SUPPORT; a side
                // that is already on does not reply, which ends the exchange.
                if (id >= 1 && id <= NodeCount() && p.nodes[id - 1].inUse && p.nodes[id - 1].compress == 0) {
                    p.nodes[id - 1].compress = 1;
                    turnOn = true;
                }
            }
            if (turnOn) {
                PostToNodeMan(id, ZEP_COMPRESS_SUPPORT);
                ZepLog(21, "ZEP_COMPRESS_SUPPORT set to node %d\n", id);
            }
            return;
        }
        default: return;
    }
}

}  // namespace

// ---------------------------------------------------------------- platform hooks

BOOL32 ZepNodePoolInit(u32 dwMaxNodes, u32 dwMaxDispatch) {
    CNodePool& p = Pool();
    // Both counts must lie in 1..10240.
    if (dwMaxNodes < 1 || dwMaxNodes > 10240 || dwMaxDispatch < 1 || dwMaxDispatch > 10240) {
        ZepLog(ERROR_LEV, "node mem alloc fail, node num[%d]\n", dwMaxNodes);
        std::printf("node mem alloc fail, node num[%d]\n", dwMaxNodes);
        return FALSE;
    }
    // A second call keeps the existing table and its size.
    if (!p.nodes.empty()) return TRUE;
    p.nodes.resize(dwMaxNodes);
    for (auto& r : p.nodes) r.ResetFree();
    p.dispatch.maxMsgWaiting = dwMaxDispatch;
    return TRUE;
}

// Resets the queue counters, creates the pipe with maxMsgWaiting entries and starts the dispatch
// task; the pipe is closed again if the task cannot start.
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

// Queues ZEP_QUIT behind any waiting messages, so those are sent first; nothing happens when the
// pipe was never opened.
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

BOOL32 ZepLoopbackCreate() {
    CNodePool& p = Pool();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return FALSE;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    u16 port = 0;
    for (u16 candidate = 20010; candidate < 20200; ++candidate) {
        a.sin_port = htons(candidate);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0) {
            port = candidate;
            break;
        }
    }
    if (port == 0) {
        ::close(listener);
        ZepLog(ERROR_LEV, "Zep: create internal listen sock fail\n");
        std::printf("Zep: create internal listen sock fail\n");
        ZepLog(ERROR_LEV, "Zep: initial fail\n");
        std::printf("Zep: initial fail\n");
        return FALSE;
    }
    ZepLog(ERROR_LEV, "internal listen sock %d\n", port);
    std::printf("internal listen sock %d\n", port);
    const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (writer < 0 || ::connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (writer >= 0) ::close(writer);
        ::close(listener);
        ZepLog(ERROR_LEV, "Zep: connect to internal error\n");
        ZepLog(ERROR_LEV, "Zep: initial fail\n");
        return FALSE;
    }
    const int reader = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (reader < 0) {
        ::close(writer);
        ZepLog(ERROR_LEV, "Zep: connect to internal error\n");
        ZepLog(ERROR_LEV, "Zep: initial fail\n");
        return FALSE;
    }
    std::lock_guard<std::mutex> lk(p.lock);
    p.localInSock = writer;
    p.localOutSock = reader;
    return TRUE;
}

void ZepLoopbackClose() {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    // Shutting the read end down first makes the receive task's poll return at once.
    if (p.localInSock >= 0) ::close(p.localInSock);
    p.localInSock = -1;
    // The read end itself stays open until the receive task or ZepNodePoolAfterQuit closes it.
    if (p.localOutSock >= 0) ::shutdown(p.localOutSock, SHUT_RDWR);
}

TASKHANDLE ZepPostDaemonStart(u32* pdwTaskId) {
    // The receive task removes itself from the task registry when it leaves.
    TASKHANDLE t = ZepTaskCreate(PostDaemon, "ZepPostDaemon", 60, 262144, 0, 0, pdwTaskId);
    if (t) ZepTaskRegAdd(t, *pdwTaskId, "ZepPostDaemon");
    return t;
}

BOOL32 ZepNodeManStart() {
    CNodePool& p = Pool();
    {
        std::lock_guard<std::mutex> lk(p.lock);
        // Every record is freed before the node manager starts.
        for (auto& r : p.nodes) r.ResetFree();
        p.serverPort = 0;
    }
    if (p.nodeMan.CreateApp("ZepNodeMan", kNodeManApp, 75, static_cast<u16>(2 * NodeCount() + 10)) != 0) {
        ZepLog(ERROR_LEV, "Zep: create app ZepNodeMan fail\n");
        return FALSE;
    }
    // ZEP_POWERON moves the manager to state 1 and starts its tick.
    if (ZepPost(kNodeManIid, ZEP_POWERON, nullptr, 0, 0, kAliasSrc) != 0) {
        ZepLog(ERROR_LEV, "Zep: invoke ZepNodeMan fail\n");
        return FALSE;
    }
    return TRUE;
}

void ZepNodePoolAfterQuit() {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    if (p.localOutSock >= 0) ::close(p.localOutSock);
    p.localOutSock = -1;
    // Numbering starts again from id 1 on the next registration.
    p.lastId = 0;
}

// ---------------------------------------------------------------- remote posts

int ZepNodePostMsg(CMessage* m) {
    // Takes ownership of m. Returns 0 when the message is queued and 1 otherwise, with the message
    // freed.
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
    // Echo traffic and empty messages are never compressed; others are compressed only after the
    // handshake.
    if (m->event != ZEP_NETBRAECHO && m->event != ZEP_NETBRAECHOACK && m->length > 0) {
        if (!compress) {
            ZepLog(21, "Node %u compress not supported\n", id);
        } else {
            // The size passed covers the node header plus the content.
            u32 total = ZEP_NODE_HEAD_LEN + m->length;
            if (!ZepCompressMsg(&m, &total))
                ZepLog(21, "Zep: compress msg fail or the compressed msg size is even large. use origin msg\n");
        }
    }
    return NodeMsgPost(m, id);
}

// ---------------------------------------------------------------- public calls

int ZepCreateTcpNode(u16 wPort, BOOL32 bReuseAddr, u32 dwListenIpv4) {
    // Only one server socket is allowed per process. Port 0 lets the system pick, and the chosen
    // port is read back for ZepNodeServerPort. Returns the socket or -1.
    CNodePool& p = Pool();
    {
        std::lock_guard<std::mutex> lk(p.lock);
        if (p.serverSock >= 0) {
            std::printf("Zep: ZepCreateTcpNode() failed: create server node twice NOT allowed.\n");
            ZepLog(ERROR_LEV, "Zep: ZepCreateTcpNode() failed: create server node twice NOT allowed.\n");
            return -1;
        }
    }
    std::printf("Zep: ZepCreateTcpNode() port :%hu\n", wPort);
    const int s = PassiveTcp(wPort, bReuseAddr, dwListenIpv4);
    if (s < 0) return -1;
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    if (wPort == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) wPort = ntohs(bound.sin_port);
    {
        std::lock_guard<std::mutex> lk(p.lock);
        p.serverSock = s;
        p.serverPort = wPort;
    }
    // Wakes the receive task so it starts polling the server socket.
    WakeReceiver();
    return s;
}

u16 ZepNodeServerPort() {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    return p.serverSock >= 0 ? p.serverPort : 0;
}

TZepNodeSendStats ZepNodeSendStatsGet(u32 dwNodeId) {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    if (dwNodeId < 1 || dwNodeId > NodeCount()) return {};
    const TZepNode& r = p.nodes[dwNodeId - 1];
    return TZepNodeSendStats{r.msgSend, r.msgRecv, r.maxSendMs, r.maxSendEvent, r.maxSendLen};
}

// The address is used in network order as given, so 0 listens on every interface; the backlog is
// 15.
int PassiveTcp(u16 wPort, BOOL32 bReuseAddr, u32 dwListenIpv4) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        ZepLog(ERROR_LEV, "\nZep: Tcp server can't create socket!\n");
        return -1;
    }
    if (bReuseAddr) {
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    a.sin_addr.s_addr = dwListenIpv4;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ZepLog(ERROR_LEV, "\nZep: PassiveTcp: bind error!\n");
        ::close(s);
        return -1;
    }
    if (::listen(s, 15) != 0) {
        ZepLog(ERROR_LEV, "\nZep: PassiveTcp can't listen on port = %d!\n", wPort);
        ::close(s);
        return -1;
    }
    return s;
}

// Blocks until connected. The node is registered with an echo period of wHbTime ticks and a limit
// of byHbNum misses, the compression handshake is started, and the call returns the new id, or 0
// on any failure.
u32 ZepConnectTcpNode(u32 dwIpv4, u16 wPort, u16 wHbTime, u8 byHbNum) {
    CNodePool& p = Pool();
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        ZepLog(ERROR_LEV, "Zep: ZepConnectTcpNode() create socket failed!\n");
        return 0;
    }
    const AddrText addr(dwIpv4);
    ZepLog(ERROR_LEV, "Zep: connecting to %s@%d, please wait...\n", addr.text, wPort);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    a.sin_addr.s_addr = dwIpv4;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ZepLog(ERROR_LEV, "\nZep: ZepConnectTcpNode() Connecting Failed!\n");
        ::close(s);
        return 0;
    }
    SetNodeOptions(s, "\nZep: ZepConnectTcpNode() set sock option fail  %d\n");
    u32 id;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        id = RegisterLocked(s, dwIpv4, wHbTime, byHbNum);
    }
    if (id == 0) {
        ::close(s);
        ZepLog(ERROR_LEV, "\nZep: ZepConnectTcpNode() regist socket failed, close it.\n");
        return 0;
    }
    ZepLog(ERROR_LEV, "Zep: connect to %s@%d OK, the nodeid = %d!\n", addr.text, wPort, id);
    ZepPost(kNodeManIid, ZEP_COMPRESS_SUPPORT, nullptr, 0, id, kAliasSrc);
    WakeReceiver();
    return id;
}

u32 ZepNodeDisconnect(u32 id, u32 dwReason) {
    CNodePool& p = Pool();
    // The node is released before its apps are told, so an app handling the
    // disconnect finds it gone; only the thread that released it tells them.
    std::vector<std::pair<u16, u16>> tell;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        // Out-of-range or already free ids return 0; the call that releases the node returns 1.
        if (id < 1 || id > NodeCount() || !p.nodes[id - 1].inUse) return 0;
        TZepNode& r = p.nodes[id - 1];
        for (u8 i = 0; i < r.informCount; ++i) tell.emplace_back(r.informApp[i], r.informIns[i]);
        if (r.sock >= 0) ::close(r.sock);
        ++p.discTotal;
        switch (dwReason) {
            case ZEP_DISC_ECHO: ++p.discEcho; break;
            case ZEP_DISC_SEND: ++p.discSend; break;
            case ZEP_DISC_RECV: ++p.discRecv; break;
            case ZEP_DISC_APP: ++p.discApp; break;
            default: break;
        }
        ZepLog(ERROR_LEV, "[zep]: node(%u) discon.reason is %u.\n", id, dwReason);
        r.sock = -1;
        r.inUse = r.active = 0;
        r.informCount = 0;
        std::memset(r.informApp, 0, sizeof r.informApp);
        for (auto& i : r.informIns) i = CInstance::ALIAS;
        // The freed record is left with a one-tick period and a limit of 3; the tick skips it
        // while it is free.
        r.echoPeriod = 1;
        r.echoCounter = 0;
        r.missLimit = 3;
        r.misses = 0;
        r.echoAnswered = 0;
        r.compress = 0;
        r.maxSendMs = 0;
        r.maxSendEvent = r.maxSendLen = 0;
    }
    for (const auto& [app, ins] : tell) {
        if (app < 1 || app > ZEP_MAX_APP) continue;
        ZepLog(ERROR_LEV, "Zep: post ZEP_DISCONNECT message to apps: %d,%d for node: %d\n", app, ins, id);
        // Each registered instance gets the node id as content.
        ZepPost(ZEP_IID(app, ins), ZEP_DISCONNECT, &id, sizeof id, 0, 0, 0);
    }
    // Wakes the receive task so it stops polling the closed socket.
    WakeReceiver();
    return 1;
}

u32 ZepDisconnectTcpNode(u32 dwNodeId) { return ZepNodeDisconnect(dwNodeId, ZEP_DISC_APP); }

u32 ZepIsValidTcpNode(u32 dwNodeId) {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    return (dwNodeId >= 1 && dwNodeId <= NodeCount()) ? p.nodes[dwNodeId - 1].inUse : 0;
}

u32 ZepNodeIpGet(u32 dwNodeId) {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    if (dwNodeId < 1 || dwNodeId > NodeCount() || !p.nodes[dwNodeId - 1].inUse) return 0;
    return p.nodes[dwNodeId - 1].addr;
}

u32 ZepNodeLocalIpGet(u32 dwNodeId) {
    CNodePool& p = Pool();
    int s;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        if (dwNodeId < 1 || dwNodeId > NodeCount() || !p.nodes[dwNodeId - 1].inUse) return 0;
        s = p.nodes[dwNodeId - 1].sock;
    }
    if (s < 0) return 0;
    sockaddr_in l{};
    socklen_t len = sizeof l;
    // 0 means an unknown node or no socket; 0xFFFFFFFF means the lookup failed.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&l), &len) != 0) return 0xFFFFFFFF;
    return l.sin_addr.s_addr;
}

BOOL32 ZepNodeAddrGet(TZepNodeAddr* pAddr, u32 dwNodeId) {
    if (!pAddr) return FALSE;
    CNodePool& p = Pool();
    int s;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        if (dwNodeId < 1 || dwNodeId > NodeCount() || !p.nodes[dwNodeId - 1].inUse) return FALSE;
        s = p.nodes[dwNodeId - 1].sock;
    }
    sockaddr_in l{}, r{};
    socklen_t ll = sizeof l, rl = sizeof r;
    if (s < 0 || getsockname(s, reinterpret_cast<sockaddr*>(&l), &ll) != 0 ||
        getpeername(s, reinterpret_cast<sockaddr*>(&r), &rl) != 0)
        return FALSE;
    // Addresses stay in network order; ports are converted to host order.
    pAddr->localIpv4 = l.sin_addr.s_addr;
    pAddr->localPort = ntohs(l.sin_port);
    pAddr->peerIpv4 = r.sin_addr.s_addr;
    pAddr->peerPort = ntohs(r.sin_port);
    return TRUE;
}

namespace {
// Returns 8 for a bad id or app, 1 when the list is full or the instance is already there, and 0
// when recorded. Returns 7 when the node is not in use, in which case ZEP_DISCONNECT is posted to
// the instance at once.
int DiscInst(u32 id, u16 app, u16 ins, bool replace) {
    CNodePool& p = Pool();
    if (id == 0 || id > NodeCount() || app < 1 || app > ZEP_MAX_APP) return 8;
    bool notInUse;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        TZepNode& r = p.nodes[id - 1];
        notInUse = !r.inUse;
        if (!notInUse) {
            // Replace mode overwrites the list with this single instance, and counts in regClean
            // when the list held anything.
            if (replace) {
                if (r.informCount > 0) ++p.regClean;
                r.informApp[0] = app;
                r.informIns[0] = ins;
                r.informCount = 1;
                return 0;
            }
            // Rejects once 31 entries exist, so one of the 32 slots is never used.
            if (r.informCount > 30) {
                ZepLog(ERROR_LEV, "Zep: Callback instance number has reached maximum.\n");
                return 1;
            }
            for (u8 i = 0; i < r.informCount; ++i)
                if (r.informApp[i] == app && r.informIns[i] == ins) {
                    ZepLog(ERROR_LEV, "Zep: curr inst(%d:%d) has already been registered.\n", app, ins);
                    return 1;
                }
            r.informApp[r.informCount] = app;
            r.informIns[r.informCount] = ins;
            ++r.informCount;
            return 0;
        }
    }
    ZepPost(ZEP_IID(app, ins), ZEP_DISCONNECT, &id, sizeof id, 0, kAliasSrc);
    return 7;
}
}  // namespace

int ZepSetNodeDiscInst(u32 dwNodeId, u16 wAppId, u16 wInsId) { return DiscInst(dwNodeId, wAppId, wInsId, true); }
int ZepAddNodeDiscInst(u32 dwNodeId, u16 wAppId, u16 wInsId) { return DiscInst(dwNodeId, wAppId, wInsId, false); }

u32 ZepNodeEchoAnswerGet(u32 dwNodeId) {
    CNodePool& p = Pool();
    if (dwNodeId > NodeCount()) {
        ZepLog(ERROR_LEV, "Zep: Node ID %d invalid.\n", dwNodeId);
        return 0;
    }
    std::lock_guard<std::mutex> lk(p.lock);
    // Id 0 returns 0 without a log line.
    return (dwNodeId >= 1 && p.nodes[dwNodeId - 1].inUse) ? p.nodes[dwNodeId - 1].answerEcho : 0;
}

namespace {
void SetEchoAnswer(u32 id, u32 v) {
    CNodePool& p = Pool();
    if (id > NodeCount()) {
        ZepLog(ERROR_LEV, "Zep: Node ID %d invalid.\n", id);
        return;
    }
    std::lock_guard<std::mutex> lk(p.lock);
    if (id >= 1 && p.nodes[id - 1].inUse) p.nodes[id - 1].answerEcho = v;
}
}  // namespace

void ZepNodeEchoAnswerOn(u32 dwNodeId) { SetEchoAnswer(dwNodeId, 1); }
void ZepNodeEchoAnswerOff(u32 dwNodeId) { SetEchoAnswer(dwNodeId, 0); }

// Keeps the node registered but takes its socket off the receive task's poll set, so nothing more
// is read from it.
BOOL32 ZepNodeDeactivate(u32 dwNodeId) {
    CNodePool& p = Pool();
    {
        std::lock_guard<std::mutex> lk(p.lock);
        if (dwNodeId < 1 || dwNodeId > NodeCount() || !p.nodes[dwNodeId - 1].inUse) return FALSE;
        p.nodes[dwNodeId - 1].active = 0;
    }
    WakeReceiver();
    return TRUE;
}

void ZepPingNode(u32 dwNodeId) {
    // Id 0 is ignored; an id above N pings every node in use, 50 ms apart. Each ack is logged when
    // it comes back.
    if (dwNodeId == 0) return;
    if (dwNodeId > NodeCount()) {
        ZepLog(ERROR_LEV, "Zep: this node is not exist, test all!\n");
        for (u32 id = 1; id <= NodeCount(); ++id) {
            if (!ZepIsValidTcpNode(id)) continue;
            ZepPost(kNodeManIid, ZEP_NETSTATEST, nullptr, 0, id, kAliasSrc);
            plat::SleepMs(50);
        }
        return;
    }
    if (!ZepIsValidTcpNode(dwNodeId)) {
        ZepLog(ERROR_LEV, "Zep: this node is not an actived node!\n");
        return;
    }
    ZepPost(kNodeManIid, ZEP_NETSTATEST, nullptr, 0, dwNodeId, kAliasSrc);
}

void ZepSetNodeManDump(BOOL32 bOn) {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    p.hourlyDump = bOn != 0;
}

u32 ZepNodeCompressOn(u32 dwNodeId) {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    // Returns 1 once the compression handshake has run.
    return (dwNodeId >= 1 && dwNodeId <= NodeCount()) ? p.nodes[dwNodeId - 1].compress : 0;
}

TZepNodeStats ZepNodeStatsGet() {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    return TZepNodeStats{p.discTotal, p.discEcho, p.discApp, p.discRecv, p.discSend, p.failDispNode, p.regClean};
}

ZEP_API void ZepNodeShow() {
    CNodePool& p = Pool();
    // The lock is held for the whole listing, so the table cannot change mid-print.
    std::lock_guard<std::mutex> lk(p.lock);
    ZepPrintf(TRUE, FALSE, "print CNodePool info:\n-----------------------\nZep MSG compression supported\n");
    ZepPrintf(TRUE, FALSE, "current max message waiting %d\n", ZepMaxMsgWaiting());
    ZepPrintf(TRUE, FALSE, "current max send interval %d\n", p.maxSendMs);
    ZepPrintf(TRUE, FALSE, "current max recv interval %d\n", p.maxRecvMs);
    ZepPrintf(TRUE, FALSE, "current max instance interval %d\n", ZepMaxHandleTimeMs());
    ZepPrintf(TRUE, FALSE, "Node reg clean %lu\n", static_cast<unsigned long>(p.regClean));
    ZepPrintf(TRUE, FALSE, "current max node num = %d\n", NodeCount());
    ZepPrintf(TRUE, FALSE, "node server listen Sock = %d\n", p.serverSock);
    ZepPrintf(TRUE, FALSE, "node server listen Port = %d\n", p.serverPort);
    ZepPrintf(TRUE, FALSE, "node server localInSock = %d\n", p.localInSock);
    ZepPrintf(TRUE, FALSE, "node server localOutSock = %d\n", p.localOutSock);
    u32 listed = 0;
    for (u32 i = 0; i < p.nodes.size(); ++i) {
        const TZepNode& r = p.nodes[i];
        if (!r.inUse) continue;
        ++listed;
        ZepPrintf(TRUE, FALSE, "node=%d,sock=%d,msg compression=%s,peerAddr(%s)\n", i + 1, r.sock,
                  r.compress ? "TRUE" : "FALSE", AddrText(r.addr).text);
        ZepPrintf(TRUE, FALSE, "\tmsgSend=%d,msgRecv=%d,discCBNum=%d,discTime=%d,discHBs=%d\n", r.msgSend, r.msgRecv,
                  r.informCount, r.echoPeriod, r.missLimit);
    }
    ZepPrintf(TRUE, FALSE,
              "Total node num listed is %d\nTotal node disconnect times is %d\nnode disconnect by ConnEcho is %d\n"
              "node disconnect by app is %d\nnode disconnect by send fail is %d\nnode disconnect by recv fail is %d\n",
              listed, p.discTotal, p.discEcho, p.discApp, p.discSend, p.discRecv);
}

CMessage* ZepExpandMsg(CMessage* pMsg) {
    CMessage* p = pMsg;
    // Returns the message after ZepUncompressMsg, or null when it fails.
    return ZepUncompressMsg(&p, nullptr) ? p : nullptr;
}
