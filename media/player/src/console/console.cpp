// The printers, the debug print level and the port checks of the console.
#include "console/console.h"

#include <atomic>
#include <cstdio>

#include "devproxy.h"
#include "portframe.h"
#include "zep/zeplog.h"

namespace nexocon {

namespace {
// Written by one command, read by all; relaxed order is enough for a print
// filter.
std::atomic<u8> g_byPrintLevel{0};
}  // namespace

// A relaxed load: a command may see the level change slightly late, which only affects filtering.
u8 PrintLevel() { return g_byPrintLevel.load(std::memory_order_relaxed); }
void SetPrintLevel(u8 byLevel) { g_byPrintLevel.store(byLevel, std::memory_order_relaxed); }

void ZPrint(const char* szFormat, ...) {
    char line[MAX_LOG_MSG_LEN];
    va_list ap;
    va_start(ap, szFormat);
    // vsnprintf cuts text longer than the buffer; n is the untruncated length, so a cut line is
    // still printed in part.
    const int n = std::vsnprintf(line, sizeof line, szFormat, ap);
    va_end(ap);
    // An empty result or a formatting error prints nothing; the text is passed through "%s" so any
    // % it contains is printed as is.
    if (n > 0) ZepPrintf(TRUE, FALSE, "%s", line);
}

bool WithBuiltIn(ZepParam nPort, const char* szCmd, void (*op)(CVXDevProxy& proxy, void* ctx), void* ctx) {
    if (!PortOk(nPort)) return false;
    const i32 port = Int(nPort);
    // The port lock is taken before the lookup, so the entry cannot change while op runs.
    CFuncLock lock(port);
    IDevProxy* p = PortEntry(port);
    if (!p || p->m_hModule != DEVPROXY_BUILTIN) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>no decode\n", port, szCmd);
        return false;
    }
    // The cast to CVXDevProxy rests on the built-in module check just above.
    op(*static_cast<CVXDevProxy*>(p), ctx);
    return true;
}

TLogConfig LogConfigOf(u32 dwLevel, u32 dwFile, u32 dwTelnet, u32 dwPrint, u32 dwLogcat) {
    // Only the low byte is compared: 0x101 counts as on, 2 as off.
    auto on = [](u32 v) { return static_cast<u8>(v) == 1; };
    u32 flags = NEXO_LOG_OFF;
    // Flags start at NEXO_LOG_OFF; each switch that is on clears the off bit and adds its own, so
    // file and print on give FILE | STDOUT, and all off leave OFF.
    if (on(dwTelnet)) flags = NEXO_LOG_CONSOLE;
    if (on(dwFile)) flags = (flags & ~(NEXO_LOG_OFF | NEXO_LOG_FILE)) | NEXO_LOG_FILE;
    if (on(dwPrint)) flags = (flags & ~(NEXO_LOG_OFF | NEXO_LOG_STDOUT)) | NEXO_LOG_STDOUT;
    if (on(dwLogcat)) flags = (flags & ~(NEXO_LOG_OFF | NEXO_LOG_SPARE)) | NEXO_LOG_SPARE;
    const i32 level = static_cast<i32>(dwLevel);
    u32 mask = 0;
    // Levels map to masks by threshold: 9 gives 15, 5 gives 7, 3 gives 3, 1 gives 1, and 0 or a
    // negative level gives 0.
    if (level >= 8) {
        mask = 15;
    } else if (level >= 4) {
        mask = 7;
    } else if (level >= 2) {
        mask = 3;
    } else if (level >= 1) {
        mask = 1;
    }
    return {flags, mask};
}

}  // namespace nexocon

void NexoDecPrint(u32 dwLevel, const char* szFormat, ...) {
    // Only the low byte of the level is compared, so 0x100 is treated as level 0.
    if (static_cast<u8>(dwLevel) > nexocon::PrintLevel() || !szFormat) return;
    static constexpr char kPrefix[] = "[NexoDec]-";
    char buf[1024] = "[NexoDec]-";
    constexpr size_t kAt = sizeof kPrefix - 1;
    va_list ap;
    va_start(ap, szFormat);
    // The text is written after the 10-byte prefix, leaving 1014 bytes, so a text of up to 1013
    // characters fits.
    const int n = std::vsnprintf(buf + kAt, sizeof buf - kAt, szFormat, ap);
    va_end(ap);
    // The prefix, the text and its terminating zero fill at most 1024 bytes.
    if (n < 1 || static_cast<size_t>(n) > sizeof buf - kAt - 1) return;
    ZepPrintf(TRUE, FALSE, "%s", buf);
}
