// Start-up and shut-down of the platform.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "zep/zepnode.h"
#include "zepinternal.h"

namespace {

// Undo steps of a start-up in progress; run in reverse order when a later step fails.
class CUndo {
public:
    // Steps are kept in the order they were added; Run calls them newest first and then clears
    // them, so a second Run does nothing.
    void Add(std::function<void()> f) { m_steps.push_back(std::move(f)); }
    void Run() {
        for (auto it = m_steps.rbegin(); it != m_steps.rend(); ++it) (*it)();
        m_steps.clear();
    }
    // Called once start-up has succeeded, so the steps are dropped without being run.
    void Forget() { m_steps.clear(); }

private:
    std::vector<std::function<void()>> m_steps;
};

// Ends every registered task: waits up to 2000 ms for each, and reports those
// that will not end. Returns how many were left running.
int EndRegisteredTasks() {
    // Every record is taken out of the registry, so a second call finds nothing left. The calling
    // task is not waited on, because it cannot end while it is still running this loop. A task
    // that misses the 2000 ms wait is terminated, and only the tasks that cannot be terminated are
    // counted; each handle is closed either way.
    std::vector<TZepTaskRec> recs = ZepTaskRegTakeAll();
    int leftRunning = 0;
    const u32 self = ZepTaskIdSelf();
    for (auto& r : recs) {
        if (r.taskId != self && !ZepTaskWaitExit(r.handle, 2000)) {
            std::printf("Zep: Wait task %s exit failed, terminate it.\n", r.name);
            if (!ZepTaskTerminate(r.handle)) ++leftRunning;
        }
        ZepTaskClose(r.handle);
    }
    return leftRunning;
}

// Stops the tasks started so far and returns the platform to its state before start-up.
void StopStartedTasks() {
    TZepState& st = ZepState();
    // quitting is set before the timer is woken so that the woken timer task sees the flag and
    // ends.
    st.quitting = true;
    ZepTimerWake();
    ZepLoopbackClose();
    for (u16 id = 1; id <= ZEP_MAX_APP; ++id)
        if (ZepGetApp(id)) ZepPostMsg(ZEP_IID(id, 0), ZEP_QUIT, nullptr, 0, 0, ZEP_IID(0, CInstance::ALIAS), 0, FALSE, 0);
    ZepDispatchQuit();
    ZepLogStop();
    EndRegisteredTasks();
    ZepNodePoolAfterQuit();
}

void QuitAtExit() { ZepQuit(); }

}  // namespace

// This runs at every start-up, so the handler can be registered more than once; only the first
// ZepQuit does any work, because the later ones find the platform no longer initialised.
void ZepQuitAtExit() { std::atexit(&QuitAtExit); }

BOOL32 ZepInit(BOOL32 bTelnetWindow, u16 wTelnetPort, const char* szModuleName, u32 dwMaxNodeNum,
               u32 dwMaxDispatchMsg) {
    TZepState& st = ZepState();
    // platformLock stays held for the whole start-up; each return path gives it back, the failing
    // ones through fail().
    st.platformLock.Take();
    if (st.initialised) {
        ZepLog(ERROR_LEV, "Zep: Zep had been initiated before.\n");
        st.platformLock.Give();
        return FALSE;
    }
    CUndo undo;
    // Runs the undo steps added so far, newest first, releases the lock and returns FALSE.
    auto fail = [&] {
        undo.Run();
        st.platformLock.Give();
        return FALSE;
    };
    if (!ZepNodePoolInit(dwMaxNodeNum, dwMaxDispatchMsg)) return fail();
    // At most 256 characters, which with the terminator fit st.moduleName[257].
    if (szModuleName && std::strlen(szModuleName) > 256) {
        ZepLog(ERROR_LEV, "Zep: zep module name too long . The Max length is %d\n", 256);
        return fail();
    }
    std::snprintf(st.moduleName, sizeof st.moduleName, "%s", szModuleName ? szModuleName : "");
    st.quitting = false;

    if (!ZepTimerPoolsCreate()) {
        std::printf("ZepInit create timer pool failed\n");
        return fail();
    }
    // Each undo step is added only after its own step has succeeded. If ZepLogStart fails, fail()
    // runs StopStartedTasks, then the memory pool release, then ZepTimerPoolsDestroy.
    undo.Add(ZepTimerPoolsDestroy);
    if (!ZepMemPoolInit(nullptr, ZepGlobalMemPool())) {
        std::printf("ZepInit create memery pool faile\n");
        return fail();
    }
    undo.Add([] { ZepMemPoolDestroyStacks(ZepGlobalMemPool()); });
    std::printf("[ZepInit]init mem module success\n");

    // From here a failure stops what was started.
    undo.Add([] { StopStartedTasks(); });
    if (!ZepLogStart()) {
        ZepLog(ERROR_LEV, "Zep: log system init failed.\n");
        return fail();
    }
    std::printf("[ZepInit]init log module success\n");
    ZepLog(ERROR_LEV, "init log module success\n");
    if (!ZepDispatchStart()) {
        ZepLog(ERROR_LEV, "Zep: log system init failed.\n");
        return fail();
    }
    std::printf("[ZepInit]init DispatchPool success\n");
    ZepLog(ERROR_LEV, "init DispatchPool success\n");
    if (!SockInit()) {
        ZepLog(ERROR_LEV, "Zep: socket init failed\n");
        std::printf("Zep: socket init failed\n");
        return fail();
    }
    if (!ZepLoopbackCreate()) return fail();
    if (!ZepTimerStart()) {
        ZepLog(ERROR_LEV, "Zep: create Timer task fail\n");
        return fail();
    }
    std::printf("[ZepInit]init timer success\n");
    ZepLog(ERROR_LEV, "init timer success\n");
    if (!ZepTelInit(wTelnetPort)) {
        std::printf("ZepTelInit fail\n");
        return fail();
    }
    // Added after StopStartedTasks, so a later failure closes the telnet sockets before the tasks
    // are stopped.
    undo.Add(ZepTelClose);
    u32 teleId = 0;
    if (!ZepTeleDaemonStart(wTelnetPort, &teleId)) {
        ZepLog(ERROR_LEV, "Zep: create task ZepTeleDeamon fail\n");
        ZepLog(ERROR_LEV, "Zep: initial fail\n");
        std::printf("Zep: create task ZepTeleDeamon fail\n");
        return fail();
    }
    if (bTelnetWindow) {
        plat::SleepMs(1000);
        ZepTelWindowOpen();
    }
    u32 daemonId = 0;
    if (!ZepPostDaemonStart(&daemonId)) {
        ZepLog(ERROR_LEV, "Zep: create  PostDaemon task fail\n");
        ZepLog(ERROR_LEV, "Zep: initial fail\n");
        return fail();
    }
    if (bTelnetWindow) plat::SleepMs(1000);
    if (!ZepNodeManStart()) {
        ZepLog(ERROR_LEV, "Zep: node pool initialize fail\n");
        ZepLog(ERROR_LEV, "Zep: initial fail\n");
        return fail();
    }
    ZepRegisterSystemEventNames();
    // The undo steps are dropped before the platform is marked initialised, so nothing started
    // here is undone once start-up has succeeded.
    undo.Forget();
    st.initialised = true;
    // A host that leaves main without ZepQuit: the tasks end before the
    // objects made during this start-up, which they run on, are destroyed.
    ZepQuitAtExit();
    std::printf("[ZepInit]init finished\n");
    ZepLog(ERROR_LEV, "init finished\n");
    ZepLog(ERROR_LEV, "Zep: initial success!\n");
    st.platformLock.Give();
    return TRUE;
}

// 512 nodes and 1024 dispatch messages are the defaults of the shorter forms.
BOOL32 ZepInit(BOOL32 bTelnetWindow, u16 wTelnetPort) { return ZepInit(bTelnetWindow, wTelnetPort, nullptr, 512, 1024); }

BOOL32 ZepInit(BOOL32 bTelnetWindow) { return ZepInit(bTelnetWindow, 0, nullptr, 512, 1024); }

BOOL32 ZepIsInitialized() {
    TZepState& st = ZepState();
    st.platformLock.Take();
    const BOOL32 r = st.initialised ? TRUE : FALSE;
    st.platformLock.Give();
    return r;
}

// Shuts down in a fixed order. Tasks are told to end first: the timer through quitting and a wake,
// the applications through ZEP_QUIT, and dispatch and log through their quit records. It then
// waits for the registered tasks, and only after that frees the tables and pools they used. A
// second call, or a call without start-up, returns at once.
void ZepQuit() {
    TZepState& st = ZepState();
    st.platformLock.Take();
    if (!st.initialised) {
        st.platformLock.Give();
        return;
    }
    std::printf("Zep:  User quit Zep, please wait...\n");
    st.quitting = true;
    ZepTimerWake();
    ZepLoopbackClose();
    for (u16 id = 1; id <= ZEP_MAX_APP; ++id)
        if (ZepGetApp(id)) ZepPost(ZEP_IID(id, 0), ZEP_QUIT, nullptr, 0, 0, ZEP_IID(0, CInstance::ALIAS), 0);
    ZepDispatchQuit();
    std::printf("szContent is NULL,will quit logtask\n");
    ZepLogStop();
    // The telnet sockets and the client window; the shell's task ends by itself.
    ZepTelClose();
    // The count of tasks still running decides below whether the memory pool can be released.
    const int leftRunning = EndRegisteredTasks();
    ZepNodePoolAfterQuit();
    ZepNameTablesClear();
    ZepTimerPoolsDestroy();
    for (u16 id = 1; id <= ZEP_MAX_APP; ++id)
        if (CApp* a = ZepGetApp(id)) std::printf("[zep]warining app :%s still exit when zep quit\n", a->Name());
    if (leftRunning == 0) {
        if (!ZepMemPoolDestroyStacks(ZepGlobalMemPool())) std::printf("zep memery pool destroy failed ,still continue\n");
    } else {
        // A task still running may yet free its blocks: the pool stays rather than be freed under it.
        std::printf("zep memery pool kept: %d task(s) still running\n", leftRunning);
    }
    std::printf("Zep: Zep quit success!\n");
    // Cleared last, still under the lock, so ZepIsInitialized reports TRUE until the shutdown is
    // complete.
    st.initialised = false;
    st.platformLock.Give();
}
