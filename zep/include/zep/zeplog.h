#pragma once
// The Zep log calls. Every text of the platform and of the programs built on
// it goes through these; nothing else writes to the screen or the log files.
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

// Global filters of ZepLog and the trace masks of code outside applications.
struct TZepLogSettings {
    u8 globalScrnLogLevel = 20;
    u8 globFileLogLevel = 20;
    u32 scrnLogEnable = 1;
    u16 fileTraceMask = 0;
    u16 screenTraceMask = 0;
    u32 sendTraceOn = 0;
    u32 recvTraceOn = 0;
    u32 longDumpOn = 0;
};
TZepLogSettings& ZepLogSettings();
