#pragma once
// The Zep log calls. Every text of the platform and of the programs built on
// it goes through these; nothing else writes to the screen or the log files.
// Callers only format and queue; the one log task "ZepLogTask" writes.
#include "zep/zeptypes.h"

constexpr u32 MAX_LOG_MSG_LEN = 6000;

// Log levels; a line of level L passes a filter F when L <= F.
enum : u8 {
    NOlOG = 0,
    ERROR_LEV = 1,
    WARNING_LEV = 2,
    CRITICAL_LEV = 3,
    EVENT_LEV = 4,
    PROGRESS_LEV = 5,
    FREQ_EVENT_LEV = 6,
    TIMER_LEV = 7,
    TRIVAL_VALL_LEV = 8,
    ALL_LEV = 9,
};

// Log modules registered by the platform.
enum : u8 { MOD_ZEP = 0, MOD_ZEPEXT = 1, MOD_ZEPPROT = 2, MOD_ZEPSIP = 3 };

// Console print of the platform (shown even while the screen log is stopped).
void ZepPrintf(BOOL32 bScreen, BOOL32 bFile, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
// Log of code outside applications, filtered by the global levels.
void ZepLog(u8 byLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
// Trace and dump prints.
void ZepTrcPrintf(BOOL32 bScreen, BOOL32 bFile, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
void ZepDumpPrintf(BOOL32 bScreen, BOOL32 bFile, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
// Already formatted texts.
void ZepLogText(BOOL32 bScreen, BOOL32 bFile, const char* pText, u32 dwLen);
void ZepConsoleText(const char* pText, u32 dwLen);

// Source location passed by the log macros.
struct CZepXLog {
    const char* file = nullptr;
    u32 line = 0xFFFFFFFFu;
    const char* className = nullptr;
    const char* funcName = nullptr;
};
// Module log: composed line with time, tag and optional location; goes to the
// screen (module and global print level) and to the run and error logs.
void ZepModuleLog(CZepXLog loc, u8 byModuleId, u8 byLevel, const char* szFormat, ...)
    __attribute__((format(printf, 4, 5)));
void ZepLevelLog(CZepXLog loc, u8 byLevel, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
BOOL32 ZepSetModuleLogLev(u8 byModuleId, u8 byLevel, const char* szModName);
u8 ZepGetLogCompileInfo();

#define ZEP_LOG(mod, lev, ...)                                                                                  \
    ZepModuleLog(ZepGetLogCompileInfo() ? CZepXLog{__FILE__, static_cast<u32>(__LINE__), nullptr, __func__} \
                                        : CZepXLog{},                                                       \
                 (mod), (lev), __VA_ARGS__)
#define ZEP_CLASSLOG(cls, mod, lev, ...)                                                                    \
    ZepModuleLog(ZepGetLogCompileInfo() ? CZepXLog{__FILE__, static_cast<u32>(__LINE__), (cls), __func__} \
                                        : CZepXLog{},                                                     \
                 (mod), (lev), __VA_ARGS__)

// Log files: a run log and an error log in szDir (see the log file notes).
// Refuses a size or count of 0.
BOOL32 ZepOpenLogFileEx(const char* szFileName, const char* szDir, u32 dwMaxSizeKB, u32 dwMaxFiles);
void ZepCloseLogFile();
// Queues a composed line for the log files: bit 0 error log, bit 1 run log.
void ZepWriteUniformLogFile(u32 dwFlags, const char* pText, u32 dwLen);
// Fixed-name openers (only while the platform runs).
BOOL32 ZepOpenAgentLogFile(u32 dwMaxFiles, u32 dwMaxSizeKB);
BOOL32 ZepOpenMediaLogFile(u32 dwMaxFiles, const char* szDir);

// Name of a level, "null" when it has none.
const char* ZepLogLevelName(u8 byLevel);

// Screen output: the telnet shell installs the sink that writes to its
// client; without a sink, screen texts are counted and dropped.
using TZepScreenSink = void (*)(const char* pText, u32 dwLen, void* pCtx);
void ZepSetScreenSink(TZepScreenSink pfSink, void* pCtx);

// Global filters of ZepLog and the trace masks of code outside applications.
// Plain settings, changed by the telnet commands and read without a lock:
// a change takes effect with the next text.
struct TZepLogSettings {
    u8 globalScrnLogLevel = 20;
    u8 globFileLogLevel = 20;
    u32 scrnLogEnable = 1;
    u16 fileTraceMask = 0;
    u16 screenTraceMask = 0;
    u32 sendTraceOn = 0;
    u32 recvTraceOn = 0;
    u32 longDumpOn = 0;
    void* longMsgTrcEnable = nullptr;  // shown and kept, no effect
    u8 printLevel = 1;       // screen filter of the module and level logs
    u8 timeLevel = 1;        // 0 none, 255 with ms, else seconds
    u8 compileInfo = 0;      // append the source location to module log lines
    u8 prefixOn = 0;         // insert the thread prefix
    u32 writeRunLog = 1;
    u8 runLogLevel = 5;
    u32 writeErrLog = 1;
};
TZepLogSettings& ZepLogSettings();

// Counters of the log queue.
struct TZepLogStats {
    u32 msgIncome, msgProcessed, msgDropped, scrnLogNum, fileLogNum, errLogNum;
};
void ZepLogGetStats(TZepLogStats* pStats);

// Telnet commands of the log.
ZEP_API void zepsetloglevel(u32 dwAppId, u32 dwFileLevel, u32 dwScreenLevel);
ZEP_API void zepsetmodloglev(u32 dwModuleId, u32 dwLevel, ZepParam szModName);
ZEP_API void zepsetlogtimelevel(u32 dwLevel);
ZEP_API void zepsetlogcompileinfo(u32 dwLevel);
ZEP_API void zepsetlogprefix(u32 dwLevel);
ZEP_API void zepsetwrlog(u32 dwLevel);
ZEP_API void zepsetwelog(u32 dwLevel);
ZEP_API void zepshowlogconf();
ZEP_API void ZepLogShow();
ZEP_API void ZepStopScrnLog();
ZEP_API void ZepResumeScrnLog();
ZEP_API void ZepTrcAllOn();
ZEP_API void ZepTrcAllOff();
ZEP_API void ZepSendTrcOn();
ZEP_API void ZepSendTrcOff();
ZEP_API void ZepRcvTrcOn();
ZEP_API void ZepRcvTrcOff();
void zepsetglblogprintlev(u32 dwLevel);
void ZepSetAppLogLevels(u16 wAppId, u8 byFileLevel, u8 byScreenLevel);
void ZepSetAppTraceMasks(u16 wAppId, u16 wFileMask, u16 wScreenMask);
ZEP_API void ZepShowEventDesc(u16 wEvent);
// The platform's version line; a text file shown on the screen line by line.
void ZepLogPrintVersion();
void ZepShowTextFile(const char* szPath);
