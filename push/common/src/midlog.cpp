#include "pushcommon/midlog.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "zep/zeplog.h"

namespace {
// The process-wide MIDLog threshold of the push worker.
std::atomic<u8> g_byMidLogLevel{MIDLOG_DEBUG};
constexpr int kBufLen = 6000;
}  // namespace

void MIDLogSetLevel(u8 byLevel) { g_byMidLogLevel = byLevel; }
u8 MIDLogLevel() { return g_byMidLogLevel; }

const char* MIDLogTag(u8 byLevel) {
    switch (byLevel) {
        case MIDLOG_ERR: return "[ERR]";
        case MIDLOG_DEBUG: return "[DEBUG]";
        case MIDLOG_INFO: return "[INFO]";
        default: return "";
    }
}

void MIDLog(u8 byLevel, const char* szFormat, ...) {
    char text[kBufLen];
    va_list ap;
    va_start(ap, szFormat);
    int n = std::vsnprintf(text, sizeof text, szFormat, ap);  // cut at 5999
    va_end(ap);
    u8 threshold = g_byMidLogLevel;
    if (n < 0) {
        // zorb never raises the threshold to 255, so it never logs this.
        if (threshold == MIDLOG_INFO) ZepPrintf(TRUE, TRUE, "[MIDLog]vsnprintf fail\n");
        return;
    }
    if (byLevel > threshold) return;
    std::time_t now = std::time(nullptr);
    std::tm tmv{};
    localtime_r(&now, &tmv);
    char when[64];
    std::snprintf(when, sizeof when, "%d-%d-%d %d:%d:%d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                  tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    // Shown on standard output, and the same line to the Zep log (whose
    // screen is the telnet console); cut so the whole line fits one print.
    const int room = 5999 - static_cast<int>(std::strlen(MIDLogTag(byLevel)) + std::strlen(when) + 3);
    std::printf("%s[%s]%.*s\n", MIDLogTag(byLevel), when, room, text);
    std::fflush(stdout);
    ZepPrintf(TRUE, TRUE, "%s[%s]%.*s\n", MIDLogTag(byLevel), when, room, text);
}

void ColorPrint(u8 byLevel, const char* szFormat, ...) {
    char text[kBufLen];
    va_list ap;
    va_start(ap, szFormat);
    int n = std::vsnprintf(text, sizeof text, szFormat, ap);
    va_end(ap);
    if (n < 0) return;
    const bool tty = isatty(STDOUT_FILENO) == 1;
    const char* colour = byLevel == 200 ? "\033[32m" : byLevel > 200 ? "\033[37m" : "\033[91m";
    char line[kBufLen + 32];
    int len = std::snprintf(line, sizeof line, "%s%s%s\n", tty ? colour : "", text, tty ? "\033[0m" : "");
    if (len > static_cast<int>(sizeof line) - 1) len = sizeof line - 1;
    std::fwrite(line, 1, static_cast<size_t>(len), stdout);
    std::fflush(stdout);
}
