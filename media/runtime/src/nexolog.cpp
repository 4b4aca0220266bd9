/*
 * Filters, formats and routes log lines. NexoConfigLog stores the level mask and output flags,
 * first opening a log file through the zep library when file output is asked for. NexoPrintLog
 * checks both, builds one line with a time, tag, level tag and thread id, and sends it to the zep
 * console, stdout or the zep file as the flags say. NexoUnConfigLog closes the file and restores
 * the defaults.
 */
#include "nexort/nexolog.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "nexort/nexolock.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"

namespace {

// This library's copy of the log settings. Changed without a lock by
// NexoConfigLog; a line built meanwhile may use either value.
std::atomic<u32> g_dwLogFlags{NEXO_LOG_OFF};
std::atomic<u32> g_dwLogLevel{NEXO_LOG_ERROR | NEXO_LOG_WARN};

// Only a single level bit gets a name; a mask with several bits set prints as unknown.
const char* LevelTag(u32 dwLevel) {
    switch (dwLevel) {
        case NEXO_LOG_ERROR: return "[error] ";
        case NEXO_LOG_WARN: return "[warn] ";
        case NEXO_LOG_INFO: return "[info] ";
        case NEXO_LOG_DEBUG: return "[debug] ";
        case NEXO_LOG_FRAME: return "[frame] ";
        default: return "[unknown] ";
    }
}

constexpr u32 kLineBytes = 2048;

}  // namespace

NEXO_API void NexoPrintLog(u32 dwLevel, const char* szTag, const char* szFormat, ...) {
    const u32 flags = g_dwLogFlags.load(std::memory_order_relaxed);
    if ((dwLevel & g_dwLogLevel.load(std::memory_order_relaxed)) == 0 || (flags & NEXO_LOG_OFF)) return;
    if ((flags & (NEXO_LOG_STDOUT | NEXO_LOG_CONSOLE | NEXO_LOG_FILE)) == 0) return;

    const CNexoTimeStamp now;
    char line[kLineBytes];
    int n = std::snprintf(line, sizeof line, "\n%s Nexoplay->%s%s[tid:%ld] ", now.m_szTime, szTag ? szTag : "",
                          LevelTag(dwLevel), static_cast<long>(::gettid()));
    if (n < 0) return;
    // n is the length the header wanted. When the header fills the buffer, n is clamped and the
    // message is left out. Otherwise vsnprintf cuts a long message to the space left.
    if (static_cast<u32>(n) >= kLineBytes - 1) n = kLineBytes - 1;
    if (szFormat && static_cast<u32>(n) < kLineBytes - 1) {
        va_list ap;
        va_start(ap, szFormat);
        std::vsnprintf(line + n, kLineBytes - static_cast<u32>(n), szFormat, ap);
        va_end(ap);
    }

    // The line goes out as text, never as a format.
    if (flags & NEXO_LOG_CONSOLE) ZepPrintf(TRUE, FALSE, "%s", line);
    if (flags & NEXO_LOG_STDOUT) {
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
    if (flags & NEXO_LOG_FILE) ZepPrintf(FALSE, TRUE, "%s", line);
}

// Returns 1 when refused and 0 on success; dwMaxSizeKB is ignored and a fixed size is passed on.
NEXO_API u32 NexoConfigLog(u32 dwFlags, u32 dwLevelMask, const char* szLogDir, u32 /*dwMaxSizeKB*/, u32 dwMaxFiles) {
    if (dwFlags & NEXO_LOG_FILE) {
        // Every check comes before the open files are closed, so a refused
        // call leaves the running log as it was.
        if (!szLogDir) return 1;
        if (!ZepIsInitialized()) return 1;
        if (dwMaxFiles == 0) {
            std::printf("dwMaxSizeKB or dwMaxFiles equal zero!\n");
            return 1;
        }
        ZepCloseLogFile();
        if (!ZepOpenLogFileEx("nexoplay.log", szLogDir, 5120, dwMaxFiles)) return 1;
    }
    // Both values are stored only after every check and the file open have succeeded.
    g_dwLogLevel.store(dwLevelMask, std::memory_order_relaxed);
    g_dwLogFlags.store(dwFlags, std::memory_order_relaxed);
    return 0;
}

NEXO_API void NexoUnConfigLog() {
    if (g_dwLogFlags.load(std::memory_order_relaxed) & NEXO_LOG_FILE) ZepCloseLogFile();
    g_dwLogLevel.store(NEXO_LOG_ERROR | NEXO_LOG_WARN, std::memory_order_relaxed);
    g_dwLogFlags.store(NEXO_LOG_OFF, std::memory_order_relaxed);
}
