// The log front: formatting and filtering. Every text ends in ZepLogWrite,
// the one writer behind the log.
#include "zep/zeplog.h"

#include <cstdarg>
#include <cstdio>

#include "zepinternal.h"

namespace {

// Formats into a MAX_LOG_MSG_LEN buffer; returns the length, or -1 after
// printing the failure text of the named caller.
int FormatLog(char* buf, const char* who, const char* fmt, va_list ap) {
    int n = std::vsnprintf(buf, MAX_LOG_MSG_LEN, fmt, ap);
    if (n == 0) {
        std::printf("Zep: _vsnprintf() failed in %s().\n", who);
        return -1;
    }
    if (n < 0 || n >= static_cast<int>(MAX_LOG_MSG_LEN)) {
        std::printf("Zep: msg's length is over MAX_LOG_MSG_LEN in %s().\n", who);
        return -1;
    }
    return n;
}

}  // namespace

TZepLogSettings& ZepLogSettings() {
    static TZepLogSettings s;
    return s;
}

void ZepPrintf(BOOL32 bScreen, BOOL32 bFile, const char* szFormat, ...) {
    if (!szFormat || (!bScreen && !bFile)) return;
    char buf[MAX_LOG_MSG_LEN];
    va_list ap;
    va_start(ap, szFormat);
    int n = std::vsnprintf(buf, sizeof buf, szFormat, ap);
    va_end(ap);
    if (n < 1 || n > 5999) {
        std::printf("ZepPrintf _vsnprintf fail, len=%d\n", n);
        return;
    }
    ZepLogWrite(1, bScreen, bFile, buf, static_cast<u32>(n));
}

void ZepLog(u8 byLevel, const char* szFormat, ...) {
    if (!szFormat) return;
    const auto& s = ZepLogSettings();
    BOOL32 bScreen = byLevel <= s.globalScrnLogLevel;
    BOOL32 bFile = byLevel <= s.globFileLogLevel;
    if (!bScreen && !bFile) return;
    char buf[MAX_LOG_MSG_LEN];
    va_list ap;
    va_start(ap, szFormat);
    int n = FormatLog(buf, "ZepLog", szFormat, ap);
    va_end(ap);
    if (n > 0) ZepLogWrite(0, bScreen, bFile, buf, static_cast<u32>(n));
}

void ZepTrcPrintf(BOOL32 bScreen, BOOL32 bFile, const char* szFormat, ...) {
    if (!szFormat || (!bScreen && !bFile)) return;
    char buf[MAX_LOG_MSG_LEN];
    va_list ap;
    va_start(ap, szFormat);
    int n = FormatLog(buf, "ZepTrcPrintf", szFormat, ap);
    va_end(ap);
    if (n > 0) ZepLogWrite(0, bScreen, bFile, buf, static_cast<u32>(n));
}

void ZepDumpPrintf(BOOL32 bScreen, BOOL32 bFile, const char* szFormat, ...) {
    if (!szFormat || (!bScreen && !bFile)) return;
    char buf[MAX_LOG_MSG_LEN];
    va_list ap;
    va_start(ap, szFormat);
    int n = FormatLog(buf, "ZepDumpPrintf", szFormat, ap);
    va_end(ap);
    if (n > 0) ZepLogWrite(0, bScreen, bFile, buf, static_cast<u32>(n));
}

void ZepLogText(BOOL32 bScreen, BOOL32 bFile, const char* pText, u32 dwLen) {
    if (!pText || (!bScreen && !bFile)) return;
    ZepLogWrite(0, bScreen, bFile, pText, dwLen);
}

void ZepConsoleText(const char* pText, u32 dwLen) {
    if (!pText) return;
    ZepLogWrite(1, TRUE, FALSE, pText, dwLen);
}

// Until the log queue and its task exist, screen texts go straight to
// standard output and file texts are not kept.
void ZepLogWrite(u8 byKind, BOOL32 bScreen, BOOL32 /*bFile*/, const char* pText, u32 dwLen) {
    if (!bScreen) return;
    if (byKind == 0 && !ZepLogSettings().scrnLogEnable) return;
    std::fwrite(pText, 1, dwLen, stdout);
    std::fflush(stdout);
}
