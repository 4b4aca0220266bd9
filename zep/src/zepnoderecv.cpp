// The receive task "ZepPostDaemon": accepts node connections and assembles
// the messages arriving on every node socket.
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/sockowner.h"
#include "zepnodepool.h"

namespace zepnode {

namespace {

// Delivers a message that arrived complete on node id (receive task).
void DeliverReceived(u32 id, CMessage* m, const char* addr) {
    if (ZepLogSettings().recvTraceOn) {
        char buf[MAX_LOG_MSG_LEN];
        int n = std::snprintf(buf, sizeof buf, "\nZep: message received from node %d\n", id);
        n += MsgDump2Buf(static_cast<u32>(sizeof buf - n - 1), buf + n, m);
        ZepLogText(TRUE, TRUE, buf, static_cast<u32>(n));
    }
    if (m->type == ZEP_MSG_GSYNCACK) {
        // The answer is handed over here, not by an application task, so a
        // compressed one is expanded here too.
        if (m->event == ZEP_COMPRESS_MSG) {
            CMessage* x = ZepExpandMsg(m);
            if (!x) {
                ZepLog(ERROR_LEV, "Zep: node %d (%s) answer uncompress failed.\n", id, addr);
                ZepFree(m);
                return;
            }
            m = x;
        }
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
// cannot starve the others. sock is held by the caller; gen is the
// registration it was polled for: a message read after the node was released
// (and its id perhaps given to a new peer) is not delivered as that node's.
void NodeMsgRcv(u32 id, u32 gen, int sock) {
    CNodePool& p = Pool();
    TZepNode& r = p.nodes[id - 1];
    if (r.recvGeneration != gen) {
        if (r.recv.buf) {
            ZepLog(ERROR_LEV, "Zep: Found an corrupted node!\n");
            ZepNodeRecvReset(&r.recv);
        }
        r.recvGeneration = gen;
    }
    const AddrText addr(AddrOf(id));
    const u64 t0 = plat::MonotonicMs();
    for (int step = 0; step < 256; ++step) {
        CMessage* m = nullptr;
        int err = 0;
        const EZepRecv res = ZepNodeRecvStep(&r.recv, sock, id, addr.text, &m, &err);
        if (res == EZepRecv::Message) {
            bool current;
            {
                std::lock_guard<std::mutex> lk(p.lock);
                current = r.inUse && r.generation == gen;
                if (current) ++r.msgRecv;
            }
            if (!current) {
                ZepFree(m);
                ZepNodeRecvReset(&r.recv);
                break;
            }
            DeliverReceived(id, m, addr.text);
        } else if (res == EZepRecv::LengthError || res == EZepRecv::ReadFailed) {
            DisconnectNode(id, ZEP_DISC_RECV, gen);  // the stream cannot be framed any more
            ZepNodeRecvReset(&r.recv);
            break;
        } else if (res == EZepRecv::NoMemory) {
            break;
        }
        int waiting = 0;
        if (::ioctl(sock, FIONREAD, &waiting) != 0 || waiting <= 0) break;
    }
    const u32 took = static_cast<u32>(plat::MonotonicMs() - t0);
    std::lock_guard<std::mutex> lk(p.lock);
    if (took > p.maxRecvMs) p.maxRecvMs = took;
}

void AcceptOne() {
    CNodePool& p = Pool();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    plat::Fd sock(::accept4(p.serverSock.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!sock.Valid()) {
        ZepLog(ERROR_LEV, "Zep : PostDaemon accept sock connect fail\n");
        return;
    }
    const AddrText addr(peer.sin_addr.s_addr);
    // A server on the loopback address serves this user's own processes: a
    // socket of another local user does not become a node.
    if (p.serverLoopback && !plat::PeerIsOwnUser(sock.Get(), false)) {
        ZepLog(ERROR_LEV, "Zep: client %s of another user refused on port %d\n", addr.text, p.serverPort);
        return;  // the socket closes with sock
    }
    SetNodeOptions(sock.Get(), "\nZep: ConnectTcp: set sock option fail  %d\n");
    u32 id;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        id = RegisterLocked(sock, peer.sin_addr.s_addr, 10, 3);
    }
    if (id == 0) {
        ZepLog(ERROR_LEV, "Zep: client %s accepted but regist to node pool failed, will be closed.\n", addr.text);
        return;  // the socket closes with sock
    }
    ZepLog(ERROR_LEV, "Zep: client %s accepted on port %d, the nodeid = %d\n", addr.text, p.serverPort, id);
}

void PostDaemon(ZepParam) {
    CNodePool& p = Pool();
    TZepState& st = ZepState();
    std::vector<pollfd> fds;
    struct Watched {
        u32 id;
        u32 generation;
        NodeSock sock;  // held while polled and read
    };
    std::vector<Watched> ids;
    while (!st.quitting) {
        fds.clear();
        ids.clear();
        {
            std::lock_guard<std::mutex> lk(p.lock);
            if (p.serverSock.Valid()) fds.push_back({p.serverSock.Get(), POLLIN, 0});
            if (p.localOutSock.Valid()) fds.push_back({p.localOutSock.Get(), POLLIN, 0});
            for (u32 i = 0; i < p.nodes.size(); ++i) {
                const TZepNode& r = p.nodes[i];
                if (!r.inUse || !r.active || SockOf(r.sock) < 0) continue;
                fds.push_back({SockOf(r.sock), POLLIN, 0});
                ids.push_back({i + 1, r.generation, r.sock});
            }
        }
        const int rc = ::poll(fds.data(), fds.size(), -1);
        if (st.quitting) break;
        if (rc <= 0) {
            plat::SleepMs(100);
            continue;
        }
        size_t k = 0;
        if (p.serverSock.Valid() && k < fds.size() && fds[k].fd == p.serverSock.Get()) {
            if (fds[k].revents & POLLIN) AcceptOne();
            ++k;
        }
        if (p.localOutSock.Valid() && k < fds.size() && fds[k].fd == p.localOutSock.Get()) {
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                u8 rec[ZEP_NODE_RECV_REC];
                u32 got = 0;
                if (!SockRecv(p.localOutSock.Get(), reinterpret_cast<char*>(rec), sizeof rec, &got)) {
                    std::lock_guard<std::mutex> lk(p.lock);
                    p.localOutSock.Reset();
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
            NodeMsgRcv(ids[j].id, ids[j].generation, fds[k].fd);
        }
    }
    // Leaving: close the server and every node socket.
    u32 myId = 0;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        p.serverSock.Reset();
        for (auto& r : p.nodes) {
            ReleaseNodeSock(r.sock);
            ZepNodeRecvReset(&r.recv);
        }
        myId = ZepTaskIdSelf();
    }
    ZepTaskRegRemove(myId);
    ZepPrintf(TRUE, FALSE, "[PostDaemon] del task[%x]\n", myId);
}

}  // namespace

}  // namespace zepnode

using namespace zepnode;

TASKHANDLE ZepPostDaemonStart(u32* pdwTaskId) {
    TASKHANDLE t = ZepTaskCreate(PostDaemon, "ZepPostDaemon", 60, 262144, 0, 0, pdwTaskId);
    if (t) ZepTaskRegAdd(t, *pdwTaskId, "ZepPostDaemon");
    return t;
}
