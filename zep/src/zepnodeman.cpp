// The node manager (application 122): echo heartbeat, ping, compression
// hand-shake and the hourly banner.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "zepnodepool.h"

namespace zepnode {

// Writes a banner of 69 stars, the current time and the build, and, with the dump switch set, the
// listings of the other show commands between the two banners.
void HourlyReport() {
    char stars[80];
    std::memset(stars, '*', 69);
    stars[69] = '\0';
    ZepLog(ERROR_LEV, "\n%s\n", stars);
    time_t now = time(nullptr);
    char when[64];
    // ctime_r needs at least 26 bytes and ends its text with a newline, which is why the format
    // below adds none.
    ctime_r(&now, when);
    ZepLog(ERROR_LEV, "Zep: current time and date:\t\t%s", when);
    ZepPrintf(TRUE, FALSE, "Zep version: %s  compile time: %s %s\n", "ZEP.MSG_COMPRESS.64Bit.20160308", __DATE__,
              __TIME__);
    // The switch is copied under the pool lock and the listings run after it is released:
    // ZepNodeShow takes the same lock itself, and std::mutex is not recursive, so calling it with
    // the lock held would deadlock.
    bool dump;
    {
        CNodePool& p = Pool();
        std::lock_guard<std::mutex> lk(p.lock);
        dump = p.hourlyDump;
    }
    if (dump) {
        ZepInstShowAll();
        ZepTimerShow();
        ZepNodeShow();
        ZepPrintFailCounters();
        ZepPrintAppList();
        ZepPrintDispatchState();
    }
    ZepLog(ERROR_LEV, "\n%s\n", stars);
}

namespace {

constexpr u32 kTickTimer = 1;

class CNodeManInstance : public CInstance {
public:
    void InstanceEntry(const CMessage* pMsg) override;
    void InstanceExit() override { KillTimer(kTickTimer); }
    // Counts timer ticks since power-on or since the last banner.
    u32 m_dwTick = 0;

private:
    void Tick();
};

using CNodeManApp = zTemplate<CNodeManInstance, 1>;

// A function-local static, built on the first call.
CNodeManApp& NodeMan() {
    static CNodeManApp a;
    return a;
}

// Posts an empty event to the node manager instance, with id as the node argument; used both to
// answer node id and to start an echo towards it.
void PostToNodeMan(u32 id, u16 event) {
    ZepPostMsg(kNodeManIid, event, nullptr, 0, id, kNodeManIid, 0, TRUE, ZEP_MSG_ASYNC);
}

void CNodeManInstance::Tick() {
    CNodePool& p = Pool();
    // Starting from 0, the counter reaches 3601 on the 3601st tick, which prints the banner and
    // starts the count again.
    if (++m_dwTick > 3600) {
        m_dwTick = 0;
        HourlyReport();
    }
    // Echo check; no post or disconnect is made under the lock.
    const u32 n = NodeCount();
    // Each record's action is chosen under the lock and carried out after it is released, because
    // DisconnectNode takes the same non-recursive lock.
    for (u32 id = 1; id <= n; ++id) {
        enum { None, SendEcho, DropClosed, DropSilent } action = None;
        // addr and gen are copied so the action can run unlocked; gen makes DisconnectNode ignore
        // the id if a new connection took it meanwhile.
        u32 addr, gen;
        {
            std::lock_guard<std::mutex> lk(p.lock);
            TZepNode& r = p.nodes[id - 1];
            // continue leaves the guarded block, so the lock is released before the next record.
            if (!r.inUse || r.echoPeriod == 0) continue;
            addr = r.addr;
            gen = r.generation;
            if (SockOf(r.sock) < 0) {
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
                DisconnectNode(id, ZEP_DISC_SEND, gen);
                break;
            case DropSilent:
                ZepLog(ERROR_LEV, "Zep: connection daemon checked node %d (%s) disconnect, delete it.\n", id,
                       AddrText(addr).text);
                DisconnectNode(id, ZEP_DISC_ECHO, gen);
                break;
            case None: break;
        }
    }
}

void CNodeManInstance::InstanceEntry(const CMessage* m) {
    CNodePool& p = Pool();
    // In state 0 only ZEP_POWERON is taken; any other message before it is ignored.
    if (CurState() == 0) {
        if (m->event != ZEP_POWERON) return;
        m_dwTick = 0;
        {
            std::lock_guard<std::mutex> lk(p.lock);
            p.discTotal = p.discEcho = p.discApp = p.discRecv = p.discSend = 0;
        }
        // Starts the tick timer; from state 1 on, every timeout runs Tick and sets the timer
        // again.
        SetTimer(kTickTimer, 1000);
        GotoState(1);
        return;
    }
    const u32 id = m->srcnode;
    switch (m->event) {
        case kTickTimer:
            // Event value kTickTimer is handled only when it arrives as a timeout, so a plain
            // message with that event number does not drive the check.
            if (m->type != ZEP_MSG_TIMEOUT) return;
            Tick();
            SetTimer(kTickTimer, 1000);
            return;
        case ZEP_NETBRAECHO: {
            bool answer;
            {
                std::lock_guard<std::mutex> lk(p.lock);
                // A peer's echo is answered only while the node is in use and its answer switch is
                // on, so ZepNodeEchoAnswerOff silences this side towards that peer's echo check.
                answer = id >= 1 && id <= NodeCount() && p.nodes[id - 1].inUse && p.nodes[id - 1].answerEcho == 1;
            }
            if (answer) PostToNodeMan(id, ZEP_NETBRAECHOACK);
            return;
        }
        case ZEP_NETBRAECHOACK: {
            std::lock_guard<std::mutex> lk(p.lock);
            // Sets the flag that the next check in Tick reads; only the id range is checked.
            if (id >= 1 && id <= NodeCount()) p.nodes[id - 1].echoAnswered = 1;
            return;
        }
        case ZEP_NETSTATEST:
            // A ping with srcnode 0 gets no answer.
            if (id != 0) PostToNodeMan(id, ZEP_NETSTATESTACK);
            return;
        case ZEP_NETSTATESTACK:
            ZepLog(ERROR_LEV, "Zep: received ping ack message from node %d (%s)\n", id, AddrText(AddrOf(id)).text);
            return;
        case ZEP_COMPRESS_SUPPORT: {
            bool turnOn = false;
            {
                std::lock_guard<std::mutex> lk(p.lock);
                // The first ZEP_COMPRESS_SUPPORT from a node switches compression on and is
                // answered with one of its own; a repeat finds compress already 1 and gets no
                // answer, so the two sides do not bounce it back and forth.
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

}  // namespace zepnode

using namespace zepnode;

BOOL32 ZepNodeManStart() {
    CNodePool& p = Pool();
    {
        std::lock_guard<std::mutex> lk(p.lock);
        // Frees every record, releasing any sockets, before the application exists.
        for (auto& r : p.nodes) r.ResetFree();
        p.serverPort = 0;
    }
    // The queue size grows with the table: 100 nodes give 2*100+10 = 210; the 10240-node ceiling
    // of ZepNodePoolInit gives 20490, which still fits in u16.
    if (NodeMan().CreateApp("ZepNodeMan", kNodeManApp, 75, static_cast<u16>(2 * NodeCount() + 10)) != 0) {
        ZepLog(ERROR_LEV, "Zep: create app ZepNodeMan fail\n");
        return FALSE;
    }
    // ZEP_POWERON moves the instance out of state 0 and starts the echo timer; without it the
    // application never ticks.
    if (ZepPost(kNodeManIid, ZEP_POWERON, nullptr, 0, 0, kAliasSrc) != 0) {
        ZepLog(ERROR_LEV, "Zep: invoke ZepNodeMan fail\n");
        return FALSE;
    }
    return TRUE;
}

void ZepPingNode(u32 dwNodeId) {
    if (dwNodeId == 0) return;
    // An id beyond the table pings every in-use node in turn, 50 ms apart; ZepIsValidTcpNode
    // reports the inUse flag.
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
    // The answer, ZEP_NETSTATESTACK, is only logged by the node manager when it arrives; nothing
    // here waits for it.
    ZepPost(kNodeManIid, ZEP_NETSTATEST, nullptr, 0, dwNodeId, kAliasSrc);
}

void ZepSetNodeManDump(BOOL32 bOn) {
    CNodePool& p = Pool();
    std::lock_guard<std::mutex> lk(p.lock);
    // Read at each banner under the same lock.
    p.hourlyDump = bOn != 0;
}
