#pragma once
// The one log call of the media libraries, and its configuration.
#include "nexort/nexoapi.h"

// Level bits of NexoPrintLog. NEXO_LOG_FRAME carries the lines written for
// every picture or frame; the masks the hosts pass (up to 15) leave it off, a
// host asks for it with bit 16.
enum : u32 { NEXO_LOG_ERROR = 1, NEXO_LOG_WARN = 2, NEXO_LOG_INFO = 4, NEXO_LOG_DEBUG = 8, NEXO_LOG_FRAME = 16 };
// Output flags of NexoConfigLog.
enum : u32 { NEXO_LOG_OFF = 1, NEXO_LOG_STDOUT = 2, NEXO_LOG_CONSOLE = 4, NEXO_LOG_FILE = 8, NEXO_LOG_SPARE = 16 };

// Writes one line "\n<time> Nexoplay-><tag><level>[tid:<id>] <text>" to the
// configured outputs when the level has a bit in common with the mask.
NEXO_API void NexoPrintLog(u32 dwLevel, const char* szTag, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));
// Chooses outputs and level mask; with NEXO_LOG_FILE opens the "nexoplay.log"
// files (5120 KB each, dwMaxFiles of them) in szLogDir through the Zep log.
// 0 success, 1 failure (old settings kept). dwMaxSizeKB is not used.
NEXO_API u32 NexoConfigLog(u32 dwFlags, u32 dwLevelMask, const char* szLogDir, u32 dwMaxSizeKB, u32 dwMaxFiles);
// Closes the files when they were on and silences the log.
NEXO_API void NexoUnConfigLog();
