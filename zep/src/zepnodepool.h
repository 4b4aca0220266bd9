#pragma once
// The node table shared by the node files: records, the dispatch queue, the
// receive task's wake-up pair and the helpers they all use. Not for callers.
#include <memory>
#include <mutex>
#include <vector>

#include "platform/fd.h"
#include "zep/zepnode.h"
#include "zepinternal.h"
#include "zepwire.h"

namespace zepnode {

constexpr u16 kNodeManApp = 122;
constexpr u32 kNodeManIid = ZEP_IID(kNodeManApp, 1);
constexpr u32 kAliasSrc = ZEP_IID(0, CInstance::ALIAS);

// A node's connection, shared by the tasks that use it: the descriptor is
// closed when the last of them lets go, so its number cannot be handed to a
// new connection while a task still sends or reads on it. Releasing a node
// shuts the connection down at once.
using NodeSock = std::shared_ptr<plat::Fd>;

inline int SockOf(const NodeSock& s) { return s ? s->Get() : -1; }

// Ends the connection for every task still holding it and lets go of it.
void ReleaseNodeSock(NodeSock& s);

// One connection to another Zep process.
struct TZepNode {
    u32 inUse = 0;
    u32 active = 0;
    u32 addr = 0;  // peer IPv4, network order
    NodeSock sock;  // the connection; shut down when the record is freed
    u16 informApp[32] = {};
    u16 informIns[32] = {};
    u8 informCount = 0;
    u32 msgRecv = 0;
    u32 msgSend = 0;
    u16 echoPeriod = 0;
    u16 echoCounter = 0;
    u32 answerEcho = 1;
    u32 echoAnswered = 0;
    u8 missLimit = 0;
    u8 misses = 0;
    TZepNodeRecv recv;  // owned by the receive task
    u32 recvGeneration = 0;  // the registration recv belongs to; receive task only
    u32 compress = 0;
    u32 maxSendMs = 0;
    u16 maxSendEvent = 0;
    u16 maxSendLen = 0;
    u32 generation = 0;  // changes with every registration; lets the receive task spot a reused record

    void ResetFree() {
        inUse = active = addr = 0;
        ReleaseNodeSock(sock);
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

struct CDispatchPool {
    TASKHANDLE task = nullptr;  // owned by the task registry
    u32 taskId = 0;
    PIPEHANDLE pipeRead = -1;
    PIPEHANDLE pipeWrite = -1;
    u32 maxMsgWaiting = 0;
    std::mutex lock;  // guards the counters below
    u32 msgIncome = 0;
    u32 msgProcessed = 0;
    u32 msgWaitingTop = 0;
    u32 curNode = 0;
};

struct CNodePool {
    std::vector<TZepNode> nodes;  // ids 1..N at index id-1
    plat::Fd serverSock;
    plat::Fd localInSock;   // write end of the loop-back pair: wakes the receive task
    plat::Fd localOutSock;  // read end, watched by the receive task
    std::mutex lock;  // guards the node records, the counters and the ids below
    u16 serverPort = 0;
    bool serverLoopback = false;  // the server listens on 127.0.0.1 only
    u16 discTotal = 0, discEcho = 0, discApp = 0, discRecv = 0, discSend = 0;
    u32 lastId = 0;
    u32 regClean = 0;
    u32 failDispNode = 0;
    u32 maxSendMs = 0;
    u32 maxRecvMs = 0;
    bool hourlyDump = false;
    CDispatchPool dispatch;
};

CNodePool& Pool();
// Records in the table (fixed once made).
u32 NodeCount();

// Dotted address for log lines.
struct AddrText {
    char text[16];
    explicit AddrText(u32 addrNet) {
        const u8* b = reinterpret_cast<const u8*>(&addrNet);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    }
};

// The connection of node id and its registration, under the lock; null when
// the node is not in use.
NodeSock SockOfNode(u32 id, u32* pGeneration = nullptr);
// Releases node id when it is still the registration generation (0: any).
u32 DisconnectNode(u32 id, u32 dwReason, u32 generation);

// Peer address of node id, 0 when out of range.
u32 AddrOf(u32 id);
// Wakes the receive task so that it rebuilds its watch list.
void WakeReceiver();
// Takes the first free record after the id handed out last and moves the
// socket into it; lock held. 0 when all are in use (the socket stays with the caller).
u32 RegisterLocked(plat::Fd& sock, u32 addr, u16 echoPeriod, u8 missLimit);
// Node socket options: no delay, 256 KiB buffers, keep-alive.
void SetNodeOptions(int s, const char* failFmt);
// Queues a built message for node id on the dispatch task (releases it on failure); 0 when queued.
int NodeMsgPost(CMessage* m, u32 id);

// The node manager's hourly banner and, with the hourly-dump switch on, the
// listings of instances, timers, nodes, failure counters, applications and
// the dispatch queue.
void HourlyReport();

}  // namespace zepnode
