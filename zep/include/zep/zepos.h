#pragma once
// The platform's operating-system layer: tasks with the Zep priority scale,
// semaphores, mailbox pipes, sockets, time, CPU probe, module registry and a
// few services kept for completeness.
#include <memory>

#include "platform/sem.h"
#include "zep/zeptypes.h"

// ---- tasks ----
struct TZepTask;
using TASKHANDLE = TZepTask*;
using TZepTaskEntry = void (*)(ZepParam dwParam);

// Zep priority (smaller is more urgent) onto the thread priority classes.
enum class EZepThreadPrio { Lowest, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };
EZepThreadPrio ZepPrioToThreadPrio(u8 byPriority);

// A handle stays valid until ZepTaskClose; closing never stops the task.
TASKHANDLE ZepTaskCreate(TZepTaskEntry entry, const char* szName, u8 byPriority, u32 dwStackSize,
                         ZepParam dwParam, u16 wFlag, u32* pdwTaskId);
void ZepTaskClose(TASKHANDLE h);
struct ZepTaskCloser {
    void operator()(TZepTask* h) const { ZepTaskClose(h); }
};
using ZepTaskPtr = std::unique_ptr<TZepTask, ZepTaskCloser>;

BOOL32 ZepTaskSetPriority(TASKHANDLE h, u8 byPriority);
BOOL32 ZepTaskGetPriority(TASKHANDLE h, u8* pbyPriority);
BOOL32 ZepTaskSetAffinity(TASKHANDLE h, u32 dwCpuId, u8 byTaskType);
void ZepTaskExit();
// A thread cannot be killed safely on Linux: a task that has not ended is
// reported and left to run; FALSE then.
BOOL32 ZepTaskTerminate(TASKHANDLE h);
// No Linux counterpart: always FALSE.
BOOL32 ZepTaskSuspend(TASKHANDLE h);
BOOL32 ZepTaskResume(TASKHANDLE h);
TASKHANDLE ZepTaskSelf();
BOOL32 ZepTaskIsRunning(TASKHANDLE h);
// Waits up to ms for the task to end.
BOOL32 ZepTaskWaitExit(TASKHANDLE h, u32 ms);
u32 ZepTaskId(TASKHANDLE h);
// Id of the calling thread, as task ids are given.
u32 ZepTaskIdSelf();
void ZepDelay(u32 dwMs);

// ---- semaphores ----
using SEMHANDLE = plat::Semaphore*;
BOOL32 ZepSemBCreate(SEMHANDLE* ph);
BOOL32 ZepSemCCreate(SEMHANDLE* ph, u32 dwInitCount, u32 dwMaxCount);
BOOL32 ZepSemTake(SEMHANDLE h);
BOOL32 ZepSemTakeByTime(SEMHANDLE h, u32 dwMilliseconds);
BOOL32 ZepSemGive(SEMHANDLE h);
BOOL32 ZepSemDelete(SEMHANDLE h);

// ---- pipes that carry pointers ----
using PIPEHANDLE = int;
BOOL32 ZepPipeCreate(PIPEHANDLE* phRead, PIPEHANDLE* phWrite, u32 dwCount);
void ZepPipeClose(PIPEHANDLE hRead, PIPEHANDLE hWrite);
// Writes the pointer stored at pValue.
BOOL32 ZepPipeWritePtr(PIPEHANDLE hWrite, const void* pValue);
u32 ZepPipeCount(PIPEHANDLE hRead, u32 dwSize);

// ---- sockets ----
using SOCKHANDLE = int;
constexpr SOCKHANDLE INVALID_SOCKHANDLE = -1;
BOOL32 SockInit();
BOOL32 SockSend(SOCKHANDLE s, const char* pBuf, u32 dwLen, BOOL32 bLogError);
BOOL32 SockRecv(SOCKHANDLE s, char* pBuf, u32 dwSize, u32* pdwLen);
BOOL32 SockClose(SOCKHANDLE s);
BOOL32 ZepIsLocalAddr(u32 dwIpv4);
u32 ZepMaxRecvTimeMs();

// ---- time ----
u64 ZepGetTick64();
u64 ZepGetSecond();
u32 ZepGetTickRate();
u32 ZepGetTimeString(u32 dwSize, char* pBuf);
u32 ZepGetTimeStringMs(u32 dwSize, char* pBuf);

struct TZepTime {
    u16 year;
    u8 month;  // 1..12
    u8 day;
    u8 hour;
    u8 minute;
    u8 second;
    u16 millisecond;
};
struct TZepSysTime {
    u16 year, month, day, hour, minute, second;
};
void ZepTimeGetCurrent(TZepTime* t);
void ZepTimeFromSeconds(TZepTime* t, u32 dwSeconds);
u32 ZepTimeToSeconds(const TZepTime* t);
BOOL32 ZepTimeEqual(const TZepTime* a, const TZepTime* b);
void ZepTimeCopy(TZepTime* dst, const TZepTime* src);
void ZepTimeClear(TZepTime* t);
u32 ZepTimeFormat(const TZepTime* t, u32 dwSize, char* pBuf);
// Difference a - b in milliseconds of two {seconds, milliseconds} stamps.
i32 ZepTimeDiffMs(u32 aSec, u32 aMs, u32 bSec, u32 bMs);
BOOL32 ZepGetLocalTime(TZepSysTime* t);
BOOL32 ZepSetLocalTime(const TZepSysTime* t);

// ---- other services ----
BOOL32 ZepGetCpuInfo(u8* pbyIdlePercent);
ZEP_API void ZepCpuInfoShow();
BOOL32 ZepRegistModule(const char* szModuleName);
BOOL32 ZepUnRegistModule(const char* szModuleName);
// Looks an exported symbol up in the registered modules (the debug shell's commands).
void* ZepFindModuleSymbol(const char* szSymbol);
BOOL32 ZepSetTelePrompt(const char* szName);
const char* ZepGetTelePrompt();
u32 ZepGetModuleDir(char* pBuf, u32 dwLen);

struct TZepDiskInfo {
    u32 totalMiB, usedMiB, freeMiB;
};
BOOL32 ZepGetDiskInfo(const char* szPath, TZepDiskInfo* pInfo);

// Serial ports on termios: port n is /dev/ttyS(n-1), as COMn is the n-th port.
using SERIALHANDLE = int;
SERIALHANDLE ZepSerialOpen(u8 byPort);
BOOL32 ZepSerialClose(SERIALHANDLE h);
BOOL32 ZepSerialRead(SERIALHANDLE h, void* pBuf, u32 dwLen, u32* pdwRead);
BOOL32 ZepSerialWrite(SERIALHANDLE h, const void* pBuf, u32 dwLen, u32* pdwWritten);
// Read time-out in tenths of a second (0 = return what is there).
BOOL32 ZepSerialGetTimeout(SERIALHANDLE h, u32* pdwTenths);
BOOL32 ZepSerialSetTimeout(SERIALHANDLE h, u32 dwTenths);
struct TZepSerialLine {
    u32 baud;
    u8 dataBits;   // 5..8
    u8 stopBits;   // 1 or 2
    u8 parity;     // 0 none, 1 odd, 2 even
};
BOOL32 ZepSerialGetLine(SERIALHANDLE h, TZepSerialLine* pLine);
BOOL32 ZepSerialSetLine(SERIALHANDLE h, const TZepSerialLine* pLine);
// Escape functions: 1 set DTR, 2 clear DTR, 3 set RTS, 4 clear RTS, 5 send break.
BOOL32 ZepSerialEscape(SERIALHANDLE h, u32 dwFunc);
BOOL32 ZepSerialPurge(SERIALHANDLE h);
BOOL32 ZepSerialClearError(SERIALHANDLE h);

// Byte ring of length-prefixed records for one writer and one reader.
struct TZepLoopBuf;
enum : u32 {
    ZEP_LB_OK = 0,
    ZEP_LB_BADARG = 7001,
    ZEP_LB_NOMEM = 7002,
    ZEP_LB_FULL = 7003,
    ZEP_LB_EMPTY = 7004,
    ZEP_LB_NOTCREATED = 7005,
    ZEP_LB_CREATED = 7006,
    ZEP_LB_BADSIGN = 7008,
    ZEP_LB_BADLEN = 7009,
};
u32 ZepLoopBufCreate(TZepLoopBuf** ppLb, u32 dwRingSize, u32 dwMaxRecord);
u32 ZepLoopBufDestroy(TZepLoopBuf* pLb);
u32 ZepLoopBufWrite(TZepLoopBuf* pLb, const void* pData, u32 dwLen);
u32 ZepLoopBufRead(TZepLoopBuf* pLb, void* pBuf, u32 dwBufLen, u32* pdwLen);
u32 ZepLoopBufReset(TZepLoopBuf* pLb);
u32 ZepLoopBufSize(const TZepLoopBuf* pLb);
BOOL32 ZepLoopBufIsEmpty(const TZepLoopBuf* pLb);
u32 ZepLoopBufDistance(const TZepLoopBuf* pLb);
