// Tasks: threads with a Zep priority, their handles and waits.
#include <sched.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread.h"
#include "zep/zeplog.h"
#include "zep/zepos.h"

struct TZepTask {
    std::unique_ptr<plat::Thread> thread;  // null for a handle of a foreign thread (ZepTaskSelf)
    u32 tid = 0;
};

// Lower numbers mean higher priority: 0-49 TimeCritical, 50-99 Highest, 100-119 AboveNormal,
// 120-149 Normal, 150-199 BelowNormal, 200-255 Lowest.
EZepThreadPrio ZepPrioToThreadPrio(u8 p) {
    if (p < 50) return EZepThreadPrio::TimeCritical;
    if (p < 100) return EZepThreadPrio::Highest;
    if (p < 120) return EZepThreadPrio::AboveNormal;
    if (p < 150) return EZepThreadPrio::Normal;
    if (p < 200) return EZepThreadPrio::BelowNormal;
    return EZepThreadPrio::Lowest;
}

namespace {

// Relies on both enums listing the same values in the same order.
plat::ThreadPriority ToPlat(EZepThreadPrio p) { return static_cast<plat::ThreadPriority>(static_cast<int>(p)); }

// A refused raise (no CAP_SYS_NICE) is reported once per process.
void ReportRefusedRaise(const char* szName, u8 byPriority) {
    static std::once_flag once;
    // Only the first refusal in the process is logged, with that task's name and priority.
    std::call_once(once, [&] {
        ZepLog(WARNING_LEV, "Zep: task %s keeps its priority, the system refused priority %d (logged once)\n",
               szName ? szName : "", byPriority);
    });
}

}  // namespace

TASKHANDLE ZepTaskCreate(TZepTaskEntry entry, const char* szName, u8 byPriority, u32 dwStackSize, ZepParam dwParam,
                         u16 /*wFlag*/, u32* pdwTaskId) {
    if (!entry) return nullptr;
    // entry and dwParam are captured by value, so the thread does not depend on the caller's
    // stack.
    auto th = plat::Thread::Start([entry, dwParam] { entry(dwParam); }, dwStackSize);
    if (!th) return nullptr;
    auto task = std::make_unique<TZepTask>();
    // The id is read before the thread object is moved into the task.
    task->tid = th->Id();
    task->thread = std::move(th);
    // A refused priority does not fail creation; the thread keeps running at its current priority.
    if (!task->thread->SetPriority(ToPlat(ZepPrioToThreadPrio(byPriority)))) ReportRefusedRaise(szName, byPriority);
    if (pdwTaskId) *pdwTaskId = task->tid;
    return task.release();  // owned by the caller until ZepTaskClose
}

void ZepTaskClose(TASKHANDLE h) { std::unique_ptr<TZepTask> owned(h); }

BOOL32 ZepTaskSetPriority(TASKHANDLE h, u8 p) {
    if (!h) return FALSE;
    // Values below 100 map to Highest here, so this call never asks for TimeCritical, unlike
    // ZepTaskCreate.
    EZepThreadPrio cls = p < 100 ? EZepThreadPrio::Highest : ZepPrioToThreadPrio(p);
    return plat::SetThreadPriorityById(h->tid, ToPlat(cls)) ? TRUE : FALSE;
}

BOOL32 ZepTaskGetPriority(TASKHANDLE h, u8* pbyPriority) {
    if (!h || !pbyPriority) return FALSE;
    plat::ThreadPriority p;
    if (!plat::GetThreadPriorityById(h->tid, &p)) return FALSE;
    // Each class maps back to the lowest number of its range, so setting 130 reads back as 120;
    // Normal and any other class fall to the default.
    switch (p) {
        case plat::ThreadPriority::TimeCritical: *pbyPriority = 0; break;
        case plat::ThreadPriority::Highest: *pbyPriority = 50; break;
        case plat::ThreadPriority::AboveNormal: *pbyPriority = 100; break;
        case plat::ThreadPriority::BelowNormal: *pbyPriority = 150; break;
        case plat::ThreadPriority::Lowest: *pbyPriority = 200; break;
        default: *pbyPriority = 120; break;
    }
    return TRUE;
}

BOOL32 ZepTaskSetAffinity(TASKHANDLE h, u32 dwCpuId, u8 byTaskType) {
    if (dwCpuId >= 33) {
        ZepLog(ERROR_LEV, "zep:ZepTaskSetAffinity set dwCpuId is too big! dwCpuId=%d\n", dwCpuId);
        return FALSE;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // Exactly one CPU bit is set in the mask.
    CPU_SET(dwCpuId & 31, &set);
    if (byTaskType == 0) {
        // The whole process: every thread of it.
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            ZepLog(ERROR_LEV, "zep:ZepTaskSetAffinity set ProcessAffinityMask Failed! WSAGetLastError=%d\n", errno);
            return FALSE;
        }
        return TRUE;
    }
    if (byTaskType == 1) {
        // A null handle makes the id 0, which sched_setaffinity applies to the calling thread.
        pid_t tid = h ? static_cast<pid_t>(h->tid) : 0;
        if (sched_setaffinity(tid, sizeof set, &set) != 0) {
            ZepLog(ERROR_LEV, "zep:ZepTaskSetAffinity set ThreadAffinityMask Failed! WSAGetLastError=%d\n", errno);
            return FALSE;
        }
        return TRUE;
    }
    ZepLog(ERROR_LEV, "zep:ZepTaskSetAffinity set tasktype error! byTaskType=%d\n", byTaskType);
    return FALSE;
}

void ZepTaskExit() { pthread_exit(nullptr); }

BOOL32 ZepTaskTerminate(TASKHANDLE h) {
    if (!h) return FALSE;
    // A task that has already ended counts as success; a running one is never forced to stop.
    if (!ZepTaskIsRunning(h)) return TRUE;
    ZepLog(ERROR_LEV, "Zep: task %u cannot be stopped safely, it is left running\n", h->tid);
    return FALSE;
}

// Suspend and resume always fail.
BOOL32 ZepTaskSuspend(TASKHANDLE) { return FALSE; }
BOOL32 ZepTaskResume(TASKHANDLE) { return FALSE; }

TASKHANDLE ZepTaskSelf() {
    // Each call makes a new handle with no thread object, which the caller must close with
    // ZepTaskClose.
    auto task = std::make_unique<TZepTask>();
    task->tid = plat::CurrentThreadId();
    return task.release();  // owned by the caller until ZepTaskClose
}

BOOL32 ZepTaskIsRunning(TASKHANDLE h) {
    if (!h) return FALSE;
    if (h->thread) return h->thread->IsRunning() ? TRUE : FALSE;
    // Handles without a thread object are checked by probing the thread id.
    return plat::ThreadIdAlive(h->tid) ? TRUE : FALSE;
}

BOOL32 ZepTaskWaitExit(TASKHANDLE h, u32 ms) {
    // A null handle counts as already exited.
    if (!h) return TRUE;
    if (h->thread) return h->thread->WaitExit(ms) ? TRUE : FALSE;
    u64 end = plat::MonotonicMs() + ms;
    // Foreign threads are polled every 10 ms until the deadline; with ms = 25 the checks fall near
    // 0, 10 and 20 ms, and the wait fails after about 30 ms.
    while (plat::ThreadIdAlive(h->tid)) {
        if (plat::MonotonicMs() >= end) return FALSE;
        plat::SleepMs(10);
    }
    return TRUE;
}

u32 ZepTaskId(TASKHANDLE h) { return h ? h->tid : 0; }

u32 ZepTaskIdSelf() { return plat::CurrentThreadId(); }

void ZepDelay(u32 dwMs) { plat::SleepMs(dwMs); }
