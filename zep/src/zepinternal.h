#pragma once
// State and helpers shared by the platform's own files; not for callers.
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/sem.h"
#include "zep/zep.h"
#include "zep/zeptesthook.h"

// ---- start-up and shut-down steps of the log, the timers and the name tables ----
// Log queue and its task "ZepLogTask" (registered in the task registry).
BOOL32 ZepLogStart();
// Queues the stop record; the log task writes what came before it and ends.
void ZepLogStop();
// The timer-item and instance timer-record stacks.
BOOL32 ZepTimerPoolsCreate();
void ZepTimerPoolsDestroy();
// Starts "TimerTask"; it ends by itself once ZepState().quitting is set and
// it is woken (ZepTimerWake).
BOOL32 ZepTimerStart();
void ZepTimerWake();
// Names of the system events; release of both name tables.
void ZepRegisterSystemEventNames();
void ZepNameTablesClear();

// Copies n bytes of text (a snprintf result) into pBuf of dwSize, cut to fit
// and terminated; the count copied.
u32 ZepCutCopy(const char* text, int n, u32 dwSize, char* pBuf);

// Process-wide platform state.
struct TZepState {
    std::atomic<CApp*> apps[ZEP_MAX_APP + 1] = {};  // slot 0 unused
    std::atomic<u32> maxMsgWaiting{0};             // highest waiting count of any mailbox
    std::atomic<u32> maxHandleMs{0};               // longest handler time of any application
    std::atomic<u32> failPostApp{0};               // local posts to a missing application
    std::atomic<u32> failPostNode{0};              // remote posts to a node not in use
    std::atomic<u32> dumpSeq{0};                   // message dump sequence

    // Serialises ZepInit, ZepQuit, ZepIsInitialized and global synchronous sends.
    plat::Semaphore platformLock{1, 1};
    std::atomic<bool> initialised{false};
    std::atomic<bool> quitting{false};
    char moduleName[257] = {};  // the name given to ZepInit, empty when none

    // Answer of a global synchronous send, handed over by the receiving task.
    // A send is tagged with a sequence number carried in the message's reserved
    // word; only the answer with the awaited tag is handed over.
    plat::Semaphore answerSem{0, 1};
    std::mutex answerLock;  // guards answerBuf, answerLen, answerSeq
    u8 answerBuf[ZEP_MAX_MSG_LEN] = {};
    u16 answerLen = 0;
    u16 answerSeq = 0;      // tag awaited by the current send, 0 = none
    u16 sendSeq = 0;        // last tag given (under platformLock)
};
TZepState& ZepState();

// Has ZepQuit run at exit (or when the library holding the platform is
// unloaded) ahead of the static objects made so far: called at each start-up
// and for each application made, whose object the application's task runs on.
// A ZepQuit that already ran leaves nothing to do.
void ZepQuitAtExit();

// ZepPostMsg and ZepPostAliasMsg with the reserved word set (the tag of a
// synchronous send and of its answer).
int ZepPostMsgEx(u32 dwDstIid, u16 wEvent, const void* pContent, u16 wLength, u32 dwDstNode, u32 dwSrcIid,
                 u32 dwSrcNode, BOOL32 bLimit, u16 wType, u16 wReserved);
int ZepPostAliasMsgEx(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent,
                      u16 wLength, u32 dwDstNode, u32 dwSrcIid, u32 dwSrcNode, u16 wType, u16 wReserved);

// ---- timer service hooks (tests and the show commands) ----
// Replaces the millisecond and calendar clocks (null: the real ones) and
// re-synchronises the wheel to the new clock.
void ZepTimerSetClocks(u64 (*pfMs)(), u64 (*pfSeconds)());
// One run of the wheel (and of the calendar check), as the timer task does.
void ZepTimerRunOnce(BOOL32 bCalendar);
struct TZepTimerStats {
    u32 active, requeued, dropped, killed;
};
void ZepTimerGetStats(TZepTimerStats* pStats);
// Process-level relative timer for callers outside instances.
void* ZepTimerAddRel(u16 wAppId, u16 wInstId, u32 dwTimerId, u32 dwMs, u32 dwParam);
void ZepTimerShowItems();

// A message arrived compressed (event ZEP_COMPRESS_MSG) as it was sent; the
// message itself when it was not compressed, null when it cannot be expanded
// (it is then left with the caller).
CMessage* ZepExpandMsg(CMessage* pMsg);

// The remote branch of ZepPostMsg: takes the built message (releases it on failure).
int ZepNodePostMsg(CMessage* pMsg);

// Puts a built message into an application's mailbox under its queue limit;
// the message is released unless it was posted.
enum class EZepEnqueue { Posted, Dropped, WriteFailed };
EZepEnqueue ZepAppEnqueue(CApp* app, CMessage* pMsg, BOOL32 bLimit);
// Hands the answer of a global synchronous send to the waiting sender when the tag matches.
void ZepGlobalAnswer(u16 wTag, const u8* pContent, u16 wLength);

// ---- start-up and shut-down steps of the nodes ----
// Node table of N records and the dispatch queue length (each 1..10240); a table made before stays.
BOOL32 ZepNodePoolInit(u32 dwMaxNodes, u32 dwMaxDispatch);
BOOL32 ZepDispatchStart();   // "ZepDispatchTask"
void ZepDispatchQuit();      // queues its quit message
BOOL32 ZepLoopbackCreate();  // the pair that wakes the receive task
void ZepLoopbackClose();
TASKHANDLE ZepPostDaemonStart(u32* pdwTaskId);  // "ZepPostDaemon"
BOOL32 ZepNodeManStart();    // application 122, told ZEP_POWERON
void ZepNodePoolAfterQuit();

// ---- module registry and telnet shell hooks ----
// Entry dwIndex (0..19) of the module registry; FALSE when free. The handle
// stays owned by the registry.
BOOL32 ZepModuleEntryGet(u32 dwIndex, void** ppHandle, char* pName, u32 dwNameLen);
// A new dlopen reference to a module already loaded (the program by its own
// name); null when not loaded. The caller dlcloses it.
void* ZepLoadedModuleOpen(const char* szName);
// Start-up steps of the telnet shell: the server, its task "ZepTeleDeamon",
// the client window; and the shut-down step that closes the sockets and ends
// the window.
BOOL32 ZepTelInit(u16 wPort);
TASKHANDLE ZepTeleDaemonStart(u16 wPort, u32* pdwTaskId);
void ZepTelWindowOpen();
void ZepTelClose();

// The telnet server's listening and client sockets (-1 when none).
void ZepTelSocketsGet(int* pServer, int* pClient);

// Pieces of the show commands that the node manager's hourly report prints apart.
void ZepPrintFailCounters();
void ZepPrintAppList();
void ZepPrintDispatchState();

// A copy of the task registry taken under its lock.
std::vector<TZepTaskRec> ZepTaskRegSnapshot();
// Takes every record out of the task registry (the caller closes the handles).
std::vector<TZepTaskRec> ZepTaskRegTakeAll();

// Traces a message with its dump when a trace mask's message bit is set.
void ZepTraceMsg(u16 wScrnMask, u16 wFileMask, const char* szHead, const CMessage* pMsg);

inline void AtomicMax(std::atomic<u32>& a, u32 v) {
    u32 cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}
