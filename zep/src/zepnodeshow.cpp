// Show commands of the node layer: the node table and the dispatch queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "zep/zeptelnet.h"
#include "zepnodepool.h"

namespace zepnode {
namespace {

// The watch-set size the listing reports; the receive task polls every node
// socket, so this is the figure operators compare against, not a limit.
constexpr int kFdSetSize = 512;

// What the listing prints of one node, copied under the node lock.
struct TNodeView {
    // 1-based node id, the record index plus one.
    u32 id;
    // Descriptor number at copy time, -1 when the record has no socket.
    int sock;
    u32 compress;
    // False when sock is negative or either getsockname or getpeername failed; the address fields
    // then stay zeroed.
    bool haveAddr;
    char localAddr[16];
    u16 localPort;
    char peerAddr[16];
    u16 peerPort;
    u32 msgSend, msgRecv;
    u8 informCount;
    u16 echoPeriod;
    u8 missLimit;
    // The listing prints this value twice, once labelled ms and once labelled ticks.
    u32 maxSendMs;
    u16 maxSendEvent;
    u16 maxSendLen;
    // Only the first informCount entries are printed.
    u16 informApp[32];
    u16 informIns[32];
};

// Called under the pool lock while the record still holds its shared socket, so the descriptor
// number cannot belong to another connection while it is queried.
void ReadEnds(int s, TNodeView& v) {
    sockaddr_in l{}, r{};
    socklen_t ll = sizeof l, rl = sizeof r;
    v.haveAddr = s >= 0 && getsockname(s, reinterpret_cast<sockaddr*>(&l), &ll) == 0 &&
                 getpeername(s, reinterpret_cast<sockaddr*>(&r), &rl) == 0;
    if (!v.haveAddr) return;
    std::snprintf(v.localAddr, sizeof v.localAddr, "%s", AddrText(l.sin_addr.s_addr).text);
    std::snprintf(v.peerAddr, sizeof v.peerAddr, "%s", AddrText(r.sin_addr.s_addr).text);
    // Ports are converted to host order; the addresses are formatted byte by byte from network
    // order by AddrText.
    v.localPort = ntohs(l.sin_port);
    v.peerPort = ntohs(r.sin_port);
}

// Sleeps 20 ms after about every 20 lines, so that the screen log keeps up.
void Paced(u32& lines, u32 add) {
    // Example: the header adds 10 and then 7, giving 17 and no pause; the first node's three lines
    // bring it to 20, which sleeps and resets to 0. The excess is not carried over, so 19 plus 4
    // also resets to 0.
    lines += add;
    if (lines >= 20) {
        lines = 0;
        plat::SleepMs(20);
    }
}

}  // namespace
}  // namespace zepnode

using namespace zepnode;

ZEP_API void ZepNodeShow() {
    CNodePool& p = Pool();
    // Everything printed is copied under the lock first, so the printing and the 20 ms pauses run
    // without holding it.
    std::vector<TNodeView> nodes;
    int serverSock, inSock, outSock;
    u16 serverPort, discTotal, discEcho, discApp, discSend, discRecv;
    u32 regClean, maxSendMs, maxRecvMs;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        serverSock = p.serverSock.Get();
        inSock = p.localInSock.Get();
        outSock = p.localOutSock.Get();
        serverPort = p.serverPort;
        discTotal = p.discTotal;
        discEcho = p.discEcho;
        discApp = p.discApp;
        discSend = p.discSend;
        discRecv = p.discRecv;
        regClean = p.regClean;
        maxSendMs = p.maxSendMs;
        maxRecvMs = p.maxRecvMs;
        for (u32 i = 0; i < p.nodes.size(); ++i) {
            const TZepNode& r = p.nodes[i];
            // Free records are not listed, and the closing total counts only the listed nodes.
            if (!r.inUse) continue;
            TNodeView v{};
            v.id = i + 1;
            v.sock = SockOf(r.sock);
            v.compress = r.compress;
            ReadEnds(v.sock, v);
            v.msgSend = r.msgSend;
            v.msgRecv = r.msgRecv;
            v.informCount = r.informCount;
            v.echoPeriod = r.echoPeriod;
            v.missLimit = r.missLimit;
            v.maxSendMs = r.maxSendMs;
            v.maxSendEvent = r.maxSendEvent;
            v.maxSendLen = r.maxSendLen;
            std::memcpy(v.informApp, r.informApp, sizeof v.informApp);
            std::memcpy(v.informIns, r.informIns, sizeof v.informIns);
            nodes.push_back(v);
        }
    }
    int telServer = -1, telClient = -1;
    // The telnet sockets are read outside the pool lock.
    ZepTelSocketsGet(&telServer, &telClient);

    u32 lines = 0;
    ZepPrintf(TRUE, FALSE, "print CNodePool info:\n");
    ZepPrintf(TRUE, FALSE, "-----------------------\n");
    ZepPrintf(TRUE, FALSE, "Zep MSG compression supported\n");
    ZepPrintf(TRUE, FALSE, "current max message waiting %d\n", ZepMaxMsgWaiting());
    ZepPrintf(TRUE, FALSE, "current max send interval %d\n", maxSendMs);
    ZepPrintf(TRUE, FALSE, "current max recv interval %d\n", maxRecvMs);
    ZepPrintf(TRUE, FALSE, "current max instance interval %d\n", ZepMaxHandleTimeMs());
    ZepPrintf(TRUE, FALSE, "Node reg clean %lu\n", static_cast<unsigned long>(regClean));
    ZepPrintf(TRUE, FALSE, "current max node num = %d\n", NodeCount());
    ZepPrintf(TRUE, FALSE, "current max fdset size = %d\n", kFdSetSize);
    Paced(lines, 10);
    ZepPrintf(TRUE, FALSE, "node server listen Sock = %d\n", serverSock);
    ZepPrintf(TRUE, FALSE, "node server listen Port = %d\n", serverPort);
    ZepPrintf(TRUE, FALSE, "node server localInSock = %d\n", inSock);
    ZepPrintf(TRUE, FALSE, "node server localOutSock = %d\n", outSock);
    ZepPrintf(TRUE, FALSE, "telnetserver sock = %d\n", telServer);
    ZepPrintf(TRUE, FALSE, "telnetserver Port = %d\n", ZepTelGetPort());
    ZepPrintf(TRUE, FALSE, "telnetserver client sock = %d\n", telClient);
    Paced(lines, 7);
    for (const TNodeView& v : nodes) {
        // Each node takes three lines, plus one when it has instances to inform.
        ZepPrintf(TRUE, FALSE, "node=%d,sock=%d,", v.id, v.sock);
        ZepPrintf(TRUE, FALSE, "msg compression=%s,", v.compress ? "TRUE" : "FALSE");
        if (v.haveAddr) {
            ZepPrintf(TRUE, FALSE, "localAddr(%s@%d),", v.localAddr, v.localPort);
            ZepPrintf(TRUE, FALSE, "peerAddr(%s@%d)\n", v.peerAddr, v.peerPort);
        } else {
            ZepPrintf(TRUE, FALSE, "\n");
        }
        // The labels discCBNum, discTime and discHBs print informCount, echoPeriod and missLimit.
        ZepPrintf(TRUE, FALSE, "\tmsgSend=%d,msgRecv=%d,discCBNum=%d,discTime=%d,discHBs=%d\n", v.msgSend, v.msgRecv,
                  v.informCount, v.echoPeriod, v.missLimit);
        // With maxSendEvent 0xFFFF no description is looked up, and a null description prints as
        // "null".
        const char* name = v.maxSendEvent == 0xFFFF ? nullptr : ZepGetEventDesc(v.maxSendEvent);
        ZepPrintf(TRUE, FALSE, "\tMaxSendTime=%dms(%luticks), MaxSendEvent=%d(%s), MaxSendMsgLength=%d\n",
                  v.maxSendMs, static_cast<unsigned long>(v.maxSendMs), v.maxSendEvent, name ? name : "null",
                  v.maxSendLen);
        u32 add = 3;
        if (v.informCount > 0) {
            ZepPrintf(TRUE, FALSE, "Disconnect inform apps: ");
            // Bounded by the array size of 32 as well as by informCount.
            for (u8 k = 0; k < v.informCount && k < 32; ++k)
                ZepPrintf(TRUE, FALSE, "%d,%d ", v.informApp[k], v.informIns[k]);
            ZepPrintf(TRUE, FALSE, "\n");
            ++add;
        }
        Paced(lines, add);
    }
    // The disconnect counters are u16 and wrap past 65535.
    ZepPrintf(TRUE, FALSE,
              "Total node num listed is %d\nTotal node disconnect times is %d\nnode disconnect by ConnEcho is %d\n"
              "node disconnect by app is %d\nnode disconnect by send fail is %d\nnode disconnect by recv fail is %d\n",
              static_cast<u32>(nodes.size()), discTotal, discEcho, discApp, discSend, discRecv);
}

void ZepPrintDispatchState() {
    CDispatchPool& d = Pool().dispatch;
    u32 income, processed, top, cur;
    {
        // Only the counters are read under the dispatch lock; taskId and maxMsgWaiting are read
        // directly.
        std::lock_guard<std::mutex> lk(d.lock);
        income = d.msgIncome;
        processed = d.msgProcessed;
        top = d.msgWaitingTop;
        cur = d.curNode;
    }
    ZepPrintf(TRUE, FALSE, "print CDispatchPool state:\n");
    ZepPrintf(TRUE, FALSE, "---------------------------------\n");
    ZepPrintf(TRUE, FALSE, "current dipatchtask id %d\n", d.taskId);
    ZepPrintf(TRUE, FALSE, "current send message to node %d\n", cur);
    ZepPrintf(TRUE, FALSE, "maxMsgWaiting %d\n", d.maxMsgWaiting);
    ZepPrintf(TRUE, FALSE, "msgIncome %d\n", income);
    ZepPrintf(TRUE, FALSE, "msgProcessed %d\n", processed);
    ZepPrintf(TRUE, FALSE, "msgWaitingTop %d\n", top);
}
