// The node table: records, their look-ups and statistics, disconnection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "zepnodepool.h"

namespace zepnode {

// A function-local static, built on the first call; nodes stays empty until ZepNodePoolInit.
CNodePool& Pool() {
    static CNodePool p;
    return p;
}

void ReleaseNodeSock(NodeSock& s) {
    // shutdown ends the connection for every holder at once, so a task polling or reading on it
    // sees it end, while the descriptor stays open until the last shared_ptr is dropped.
    if (s && s->Valid()) ::shutdown(s->Get(), SHUT_RDWR);
    s.reset();
}

NodeSock SockOfNode(u32 id, u32* pGeneration) {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    // Returns a copy of the shared socket, which keeps the descriptor open for the caller even if
    // the node is disconnected meanwhile.
    if (id < 1 || id > NodeCount() || !p.nodes[id - 1].inUse) return nullptr;
    if (pGeneration) *pGeneration = p.nodes[id - 1].generation;
    return p.nodes[id - 1].sock;
}

// Read without the lock; the size is set once by ZepNodePoolInit.
u32 NodeCount() { return static_cast<u32>(Pool().nodes.size()); }

u32 AddrOf(u32 id) {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    // Only the range is checked, not inUse.
    return (id >= 1 && id <= NodeCount()) ? p.nodes[id - 1].addr : 0;
}

void WakeReceiver() {
    const int s = Pool().localInSock.Get();
    if (s < 0) return;
    // One all-zero record of ZEP_NODE_RECV_REC bytes, the size the receive task reads from the
    // other end; it only makes the receive task's poll return so that it rebuilds its list.
    char zero[ZEP_NODE_RECV_REC] = {};
    SockSend(s, zero, sizeof zero, FALSE);
}

u32 RegisterLocked(plat::Fd& sock, u32 addr, u16 echoPeriod, u8 missLimit) {
    CNodePool& p = Pool();
    const u32 n = NodeCount();
    for (u32 k = 1; k <= n; ++k) {
        // The search starts after lastId and wraps: with 4 records and lastId 3, ids 4, 1, 2 and 3
        // are tried in that order; with lastId 0 it starts at 1.
        const u32 id = (p.lastId + k - 1) % n + 1;
        TZepNode& r = p.nodes[id - 1];
        if (r.inUse) continue;
        r.inUse = 1;
        r.active = 1;
        r.addr = addr;
        // The descriptor is moved into the record, leaving the caller's Fd empty; when no record
        // is free, sock is not touched.
        r.sock = std::make_shared<plat::Fd>(std::move(sock));
        r.msgSend = r.msgRecv = 0;
        r.echoPeriod = echoPeriod;
        r.echoCounter = 0;
        r.missLimit = missLimit;
        r.misses = 0;
        r.answerEcho = 1;
        // Starts as answered, so the first echo check sends an echo without counting a miss.
        r.echoAnswered = 1;
        r.compress = 0;
        r.maxSendMs = 0;
        r.maxSendEvent = r.maxSendLen = 0;
        // A new generation lets Tick, the receive task and DisconnectNode callers holding the old
        // value see that the id now belongs to another connection.
        ++r.generation;
        p.lastId = id;
        return id;
    }
    return 0;
}

}  // namespace zepnode

using namespace zepnode;

BOOL32 ZepNodePoolInit(u32 dwMaxNodes, u32 dwMaxDispatch) {
    CNodePool& p = Pool();
    // Both sizes must lie in 1..10240; the log line names only the node count.
    if (dwMaxNodes < 1 || dwMaxNodes > 10240 || dwMaxDispatch < 1 || dwMaxDispatch > 10240) {
        ZepLog(ERROR_LEV, "node mem alloc fail, node num[%d]\n", dwMaxNodes);
        std::printf("node mem alloc fail, node num[%d]\n", dwMaxNodes);
        return FALSE;
    }
    // A second call keeps the existing table and ignores the new sizes, dwMaxDispatch included.
    if (!p.nodes.empty()) return TRUE;
    p.nodes.resize(dwMaxNodes);
    for (auto& r : p.nodes) r.ResetFree();
    p.dispatch.maxMsgWaiting = dwMaxDispatch;
    return TRUE;
}

void ZepNodePoolAfterQuit() {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    p.localOutSock.Reset();
    // With lastId 0, the next registration tries id 1 first.
    p.lastId = 0;
}

TZepNodeSendStats ZepNodeSendStatsGet(u32 dwNodeId) {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    // Out-of-range ids give a value-initialized result; inUse is not checked.
    if (dwNodeId < 1 || dwNodeId > NodeCount()) return {};
    const TZepNode& r = p.nodes[dwNodeId - 1];
    return TZepNodeSendStats{r.msgSend, r.msgRecv, r.maxSendMs, r.maxSendEvent, r.maxSendLen};
}

// The node is taken out of use before its instances hear of it: an instance
// told of the disconnect finds the node gone, and of two threads
// disconnecting at once only the first tells anyone.
u32 zepnode::DisconnectNode(u32 id, u32 dwReason, u32 generation) {
    CNodePool& p = Pool();
    std::vector<std::pair<u16, u16>> tell;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        // Of two concurrent calls only the first finds inUse set; the second returns 0 without
        // telling anyone.
        if (id < 1 || id > NodeCount() || !p.nodes[id - 1].inUse) return 0;
        TZepNode& r = p.nodes[id - 1];
        if (generation != 0 && r.generation != generation) return 0;  // a later connection holds the id
        // The inform list is copied under the lock and the posts are made after the lock is
        // released.
        for (u8 i = 0; i < r.informCount; ++i) tell.emplace_back(r.informApp[i], r.informIns[i]);
        ReleaseNodeSock(r.sock);
        // The counters are u16 and wrap past 65535; a reason outside the four cases counts only in
        // discTotal.
        ++p.discTotal;
        switch (dwReason) {
            case ZEP_DISC_ECHO: ++p.discEcho; break;
            case ZEP_DISC_SEND: ++p.discSend; break;
            case ZEP_DISC_RECV: ++p.discRecv; break;
            case ZEP_DISC_APP: ++p.discApp; break;
            default: break;
        }
        r.inUse = r.active = 0;
        r.informCount = 0;
        std::memset(r.informApp, 0, sizeof r.informApp);
        for (auto& i : r.informIns) i = CInstance::ALIAS;
        // While the record is free, Tick skips it, and RegisterLocked sets these echo fields
        // again.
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
        // Apps outside 1..ZEP_MAX_APP are skipped without a post.
        if (app < 1 || app > ZEP_MAX_APP) continue;
        ZepLog(ERROR_LEV, "Zep: post ZEP_DISCONNECT message to apps: %d,%d for node: %d\n", app, ins, id);
        ZepPost(ZEP_IID(app, ins), ZEP_DISCONNECT, &id, sizeof id, 0, 0, 0);
    }
    ZepLog(ERROR_LEV, "[zep]: node(%u) discon.reason is %u.\n", id, dwReason);
    // Makes the receive task drop the released socket from its poll list.
    WakeReceiver();
    // Returns 1 only to the call that released the node.
    return 1;
}

// Generation 0 releases whichever connection holds the id.
u32 ZepNodeDisconnect(u32 id, u32 dwReason) { return DisconnectNode(id, dwReason, 0); }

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
    const NodeSock held = SockOfNode(dwNodeId);
    const int s = SockOf(held);
    if (s < 0) return 0;
    sockaddr_in l{};
    socklen_t len = sizeof l;
    // Returns 0 when the node is not in use or has no socket, 0xFFFFFFFF when getsockname fails,
    // and otherwise the local address in network order.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&l), &len) != 0) return 0xFFFFFFFF;
    return l.sin_addr.s_addr;
}

BOOL32 ZepNodeAddrGet(TZepNodeAddr* pAddr, u32 dwNodeId) {
    if (!pAddr) return FALSE;
    const NodeSock held = SockOfNode(dwNodeId);
    const int s = SockOf(held);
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
// Returns 8 for an id or app out of range, 1 when the list is full or already holds the pair, 7
// when the node is not in use, and 0 when the pair is recorded.
int DiscInst(u32 id, u16 app, u16 ins, bool replace) {
    CNodePool& p = Pool();
    if (id == 0 || id > NodeCount() || app < 1 || app > ZEP_MAX_APP) return 8;
    bool notInUse;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        TZepNode& r = p.nodes[id - 1];
        notInUse = !r.inUse;
        if (!notInUse) {
            if (replace) {
                // Replacing a non-empty list counts in regClean; the list then holds this one
                // pair.
                if (r.informCount > 0) ++p.regClean;
                r.informApp[0] = app;
                r.informIns[0] = ins;
                r.informCount = 1;
                return 0;
            }
            // New pairs are refused once 31 are listed.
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
    // For a node not in use, the instance is told at once with the same ZEP_DISCONNECT a
    // disconnect would send.
    ZepPost(ZEP_IID(app, ins), ZEP_DISCONNECT, &id, sizeof id, 0, kAliasSrc);
    return 7;
}
}  // namespace

int ZepSetNodeDiscInst(u32 dwNodeId, u16 wAppId, u16 wInsId) { return DiscInst(dwNodeId, wAppId, wInsId, true); }
int ZepAddNodeDiscInst(u32 dwNodeId, u16 wAppId, u16 wInsId) { return DiscInst(dwNodeId, wAppId, wInsId, false); }

u32 ZepNodeEchoAnswerGet(u32 dwNodeId) {
    CNodePool& p = Pool();
    // Id 0 passes this check without a log and reads as 0 below.
    if (dwNodeId > NodeCount()) {
        ZepLog(ERROR_LEV, "Zep: Node ID %d invalid.\n", dwNodeId);
        return 0;
    }
    std::lock_guard<std::mutex> lk(p.lock);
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
    // Id 0 and free records are ignored without a log.
    if (id >= 1 && p.nodes[id - 1].inUse) p.nodes[id - 1].answerEcho = v;
}
}  // namespace

void ZepNodeEchoAnswerOn(u32 dwNodeId) { SetEchoAnswer(dwNodeId, 1); }
void ZepNodeEchoAnswerOff(u32 dwNodeId) { SetEchoAnswer(dwNodeId, 0); }

BOOL32 ZepNodeDeactivate(u32 dwNodeId) {
    CNodePool& p = Pool();
    {
        std::lock_guard<std::mutex> lk(p.lock);
        if (dwNodeId < 1 || dwNodeId > NodeCount() || !p.nodes[dwNodeId - 1].inUse) return FALSE;
        // The node stays in use and reachable by id, but the receive task skips records with
        // active 0 when it rebuilds its poll list, which WakeReceiver triggers.
        p.nodes[dwNodeId - 1].active = 0;
    }
    WakeReceiver();
    return TRUE;
}

u32 ZepNodeCompressOn(u32 dwNodeId) {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    // Only the range is checked; DisconnectNode clears compress, so a freed record reads 0.
    return (dwNodeId >= 1 && dwNodeId <= NodeCount()) ? p.nodes[dwNodeId - 1].compress : 0;
}

TZepNodeStats ZepNodeStatsGet() {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    return TZepNodeStats{p.discTotal, p.discEcho, p.discApp, p.discRecv, p.discSend, p.failDispNode, p.regClean};
}
