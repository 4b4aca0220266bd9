// Show commands of applications and instances: the application table, the
// instances with their state, state history and message history, and the
// per-instance dump hook. They print through the screen log; the sleeps let
// the log queue drain on long listings.
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "zep/zepnode.h"
#include "zepinternal.h"

namespace {

// Valid ids run from 1 to ZEP_MAX_APP. Returns null for an id out of range or an empty slot. The
// slot is read with acquire ordering.
CApp* RegisteredApp(u16 wAppId) {
    if (wAppId < 1 || wAppId > ZEP_MAX_APP) return nullptr;
    return ZepState().apps[wAppId].load(std::memory_order_acquire);
}

// Sleeps ms after every `every` lines counted.
class CPacer {
public:
    CPacer(u32 every, u32 ms) : m_every(every), m_ms(ms) {}
    void Line() {
        if (++m_count % m_every == 0) plat::SleepMs(m_ms);
    }

private:
    u32 m_every;
    u32 m_ms;
    u32 m_count = 0;
};

// Walks instance ids 1 to GetInstCount(). Only instances in a non-zero state get a status line.
// Every instance then gets up to ten state-history entries. The two kinds of output are paced
// separately.
void PrintInstances(CApp* app) {
    const u32 n = app->GetInstCount();
    CPacer busyLines(257, 256);
    CPacer historyLines(51, 50);
    for (u32 i = 1; i <= n; ++i) {
        CInstance* ins = app->GetInstById(static_cast<u16>(i));
        if (!ins) continue;
        if (ins->CurState() != 0) {
            const u8 aliasLen = ins->m_aliasLen;
            // The alias is copied and terminated before printing. The buffer holds
            // ZEP_MAX_ALIAS_LEN bytes plus the terminator, so this relies on m_aliasLen not
            // exceeding ZEP_MAX_ALIAS_LEN.
            if (aliasLen > 0) {
                char alias[ZEP_MAX_ALIAS_LEN + 1];
                std::memcpy(alias, ins->m_alias, aliasLen);
                alias[aliasLen] = '\0';
                ZepPrintf(TRUE, FALSE, "App is: %d, instance: %d, alias: %s, instance state: %d\n", app->appId, i,
                          alias, ins->CurState());
            } else {
                ZepPrintf(TRUE, FALSE, "App is: %d, instance: %d, instance state: %d\n", app->appId, i,
                          ins->CurState());
            }
            busyLines.Line();
        }
        for (u32 k = 0; k < 10; ++k) {
            const CInstance::TStateRec rec = ins->m_stateHistory[k];
            // History entries end at the first one whose change index is 0. An instance with no
            // entries prints no header.
            if (rec.change == 0) break;
            if (k == 0) {
                ZepPrintf(TRUE, FALSE, "print instance[%d] state history:\n", i);
                ZepPrintf(TRUE, FALSE, "--------------------------------------\n");
                // The two header lines are counted toward the pacing as well.
                historyLines.Line();
                historyLines.Line();
            }
            ZepPrintf(TRUE, FALSE, "index=%d, state=%d\n", rec.change, rec.state);
            historyLines.Line();
        }
    }
}

void PrintCallbackHistory(CApp* app) {
    if (!app->cbHistoryOn) return;
    ZepPrintf(TRUE, FALSE, "\nprint callback history of this app:\n");
    ZepPrintf(TRUE, FALSE, "------------------------------------------\n");
    // The ten records are copied under the application lock and printed afterwards, so the lock is
    // not held during the slow output. All ten are printed, including unused ones.
    CApp::TCbRec recs[10];
    {
        std::lock_guard<std::mutex> lk(app->lock);
        std::memcpy(recs, app->cbHistory, sizeof recs);
    }
    for (auto& r : recs) {
        // The copy's last handler byte is forced to NUL so that %s cannot run past the field.
        r.handler[sizeof r.handler - 1] = '\0';
        ZepPrintf(TRUE, FALSE, "index=%d,instid=%d, start=%d,end=%d,event=%d,msgtype=%d,function=%s\n", r.seq,
                  r.inst, r.startTick, r.endTick, r.event, r.type, r.handler);
    }
}

void PrintMessageHistory(CApp* app) {
    std::vector<CApp::TMsgRec> recs;
    {
        std::lock_guard<std::mutex> lk(app->lock);
        // Walks the 60-entry ring from the oldest entry up to, but not including, the next write
        // position. For example, oldest 58 and next 2 gives 58, 59, 0, 1. When the two are equal
        // nothing is printed.
        for (u8 i = app->msgHistOldest; i != app->msgHistNext; i = static_cast<u8>((i + 1) % 60))
            recs.push_back(app->msgHistory[i]);
    }
    ZepPrintf(TRUE, FALSE, "\nNow print the latest history of this app:\n");
    ZepPrintf(TRUE, FALSE, "-------------------------------------------\n");
    CPacer lines(257, 256);
    for (const auto& r : recs) {
        ZepPrintf(TRUE, FALSE, "ins = %d , state = %d , event recv = %d event send = %d\n", r.inst, r.state,
                  r.eventIn, r.eventLastSent);
        lines.Line();
    }
}

}  // namespace

// The node dispatch failure count comes from the node statistics. The two post failure counts are
// atomic loads from the global state.
void ZepPrintFailCounters() {
    const TZepState& s = ZepState();
    ZepPrintf(TRUE, FALSE, "dwGloFailDispNode: %d ,dwGloFailPostNode: %d,dwGloFailPostApp: %d\n",
              ZepNodeStatsGet().failDispNode, s.failPostNode.load(), s.failPostApp.load());
}

// Prints one block per registered application, sleeping 256 ms after every 33 applications.
void ZepPrintAppList() {
    CPacer apps(33, 256);
    for (u16 id = 1; id <= ZEP_MAX_APP; ++id) {
        CApp* app = RegisteredApp(id);
        if (!app) continue;
        if (app->name && app->name[0]) ZepPrintf(TRUE, FALSE, "app %d : \"%s\"", id, app->name);
        else ZepPrintf(TRUE, FALSE, "app %d :", id);
        u32 income, processed, top, dropped, bak;
        {
            std::lock_guard<std::mutex> lk(app->lock);
            income = app->msgInCome;
            processed = app->msgProcessed;
            top = app->msgWaitingTop;
            dropped = app->msgdropped;
            bak = app->bakmsg;
        }
        ZepPrintf(TRUE, FALSE, "\n\tmaxWaiting = %d\n", app->maxWaiting);
        ZepPrintf(TRUE, FALSE, "\tmsgInCome = %d\n", income);
        ZepPrintf(TRUE, FALSE, "\tmsgProcessed = %d\n", processed);
        ZepPrintf(TRUE, FALSE, "\tmsgWaitingTop = %d\n", top);
        ZepPrintf(TRUE, FALSE, "\tmsgdropped = %d\n", dropped);
        ZepPrintf(TRUE, FALSE, "\tbakmsg = %d\n", bak);
        ZepPrintf(TRUE, FALSE, "\tscrnLogLevel = 0x%x\n", app->scrnLogLevel);
        ZepPrintf(TRUE, FALSE, "\tscrnTraceFlag = 0x%x\n\n", app->scrnTraceFlag);
        apps.Line();
    }
}

ZEP_API void ZepAppShow() {
    ZepPrintFailCounters();
    ZepPrintAppList();
}

// An id out of range returns silently. An in-range id with no registered application prints the
// "not exist" line.
ZEP_API void ZepInstShow(u16 wAppId) {
    if (wAppId < 1 || wAppId > ZEP_MAX_APP) return;
    CApp* app = RegisteredApp(wAppId);
    if (!app) {
        ZepPrintf(TRUE, FALSE, "this application is not exist!\n");
        return;
    }
    ZepPrintf(TRUE, FALSE, "application: %s\n", app->Name());
    ZepPrintf(TRUE, FALSE, "Instance num in this application is : %d\n", app->GetInstCount());
    PrintInstances(app);
    PrintCallbackHistory(app);
    PrintMessageHistory(app);
}

// Lists every registered application through ZepInstShow, one after another.
ZEP_API void ZepInstShowAll() {
    ZepPrintf(TRUE, FALSE, "\n");
    ZepPrintf(TRUE, FALSE, "print instance info:\n");
    ZepPrintf(TRUE, FALSE, "--------------------------\n");
    for (u16 id = 1; id <= ZEP_MAX_APP; ++id) {
        if (!RegisteredApp(id)) continue;
        ZepPrintf(TRUE, FALSE, "the app id is :  %d\n", id);
        ZepInstShow(id);
        ZepPrintf(TRUE, FALSE, "\n\n");
    }
    ZepPrintf(TRUE, FALSE, "\n");
}

// wInsId 0 dumps every instance. BROADCAST dumps only instances in a non-zero state. DAEMON uses
// the daemon dump. Any other id dumps that instance, or does nothing when no instance is found.
void ZepInstDump(u16 wAppId, u16 wInsId, u32 dwParam) {
    if (wAppId < 1 || wAppId > ZEP_MAX_APP) return;
    CApp* app = RegisteredApp(wAppId);
    if (!app) {
        ZepPrintf(TRUE, FALSE, "this application is not exist!\n");
        return;
    }
    const u32 n = app->GetInstCount();
    if (wInsId == 0 || wInsId == CInstance::BROADCAST) {
        const bool busyOnly = wInsId == CInstance::BROADCAST;
        for (u32 i = 1; i <= n; ++i) {
            CInstance* ins = app->GetInstById(static_cast<u16>(i));
            if (ins && (!busyOnly || ins->CurState() != 0)) ins->InstanceDump(dwParam);
        }
        return;
    }
    CInstance* ins = app->GetInstById(wInsId);
    if (!ins) return;
    if (wInsId == CInstance::DAEMON) ins->DaemonInstanceDump(dwParam);
    else ins->InstanceDump(dwParam);
}
