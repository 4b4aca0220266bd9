// The log: formatting and filtering on the caller's thread, a queue of pool
// blocks carried as pointers through a pipe, and the one writer task
// "ZepLogTask" that feeds the screen sink and the log files.
#include "zep/zeplog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/pipe.h"
#include "platform/thread.h"
#include "zepinternal.h"
#include "zeplogfile.h"
#include "zepxmap.h"

namespace {

struct TLogLevelDesc {
    char name[21];
};
// A module's print level and name; the assert below pins the size at 32 bytes.
struct TLogModLevelDesc {
    u8 level;
    char name[31];
};
static_assert(sizeof(TLogModLevelDesc) == 32);

// Queue records; byte-packed heads in front of the text.
#pragma pack(push, 1)
struct TZepLogTextHead {  // interface 1
    u8 iface;             // 0: 1
    u8 kind;              // 1: 0 log text, 1 console text
    u32 bScreen;          // 2
    u32 bFile;            // 6
    u32 length;           // 10: 0..6000, 0 = stop record
};                        // 14: text, NUL
struct TZepLogFileHead {  // interface 2
    u8 iface;             // 0: 2
    u32 flags;            // 1: bit 0 error log, bit 1 run log
};                        // 5: text, NUL
#pragma pack(pop)
// Alignment would grow these heads; the record sizes dwLen + 15 and dwLen + 6 below are each
// head's size plus one terminator byte.
static_assert(sizeof(TZepLogTextHead) == 14 && sizeof(TZepLogFileHead) == 5);

constexpr u32 kLogPipeBytes = 0xE000;
constexpr u32 kLogStack = 40960;

// The one queue object of the process.
struct CZepLog {
    // Set by ZepTaskCreate, and read by StopTask to remove the task from the registry.
    u32 taskId = 0;
    std::mutex lock;                 // guards pipeWrite, msgIncome, msgDropped, quitting,
                                     // logFileOpen changes and the file open/close steps
    PIPEHANDLE pipeRead = -1;        // the log task's end
    PIPEHANDLE pipeWrite = -1;
    // Atomic so that the log task can read it between records without taking lock.
    std::atomic<u32> logFileOpen{0};
    // Once set by the stop request, LogQueWrite and ZepWriteUniformLogFile accept no new records.
    u32 quitting = 0;
    // With 2048 a record is queued only while fewer than 1998 wait (waiting + 50 < 2048).
    u32 maxMsgWaiting = 2048;
    CZepXLogFile errLog{CZepXLogFile::TYPE_ERR};
    CZepXLogFile runLog{CZepXLogFile::TYPE_RUN};
    // msgIncome minus msgProcessed is the number of records in the pipe or in hand; ZepLogWaitIdle
    // waits for the two to be equal.
    std::atomic<u32> msgIncome{0}, msgProcessed{0}, msgDropped{0};
    std::atomic<u32> scrnLogNum{0}, fileLogNum{0}, errLogNum{0};
};

CZepLog& Log() {
    static CZepLog l;
    return l;
}

struct TLogTables {
    std::mutex mu;  // guards modules (levels are filled once at load)
    CXMap<u32, TLogLevelDesc> levels;
    CXMap<u32, TLogModLevelDesc> modules;
    // Levels 0 to 9 are filled once here; the module table is filled by ZepLogStart and
    // ZepSetModuleLogLev.
    TLogTables() {
        static const char* const names[] = {"NOlOG", "ERROR", "WARNING", "CRITICAL", "EVENT",
                                            "PROGRESS", "FREQ_EVENT", "TIMER", "TRIVAL_VALL", "ALL"};
        for (u32 i = 0; i < 10; ++i) std::snprintf(levels[i].name, sizeof levels[i].name, "%s", names[i]);
    }
};

TLogTables& Tables() {
    static TLogTables t;
    return t;
}

// The screen: the telnet client when one is connected.
struct TScreen {
    std::mutex mu;  // guards sink and ctx
    TZepScreenSink sink = nullptr;
    void* ctx = nullptr;
};
TScreen& Screen() {
    static TScreen s;
    return s;
}

// The sink is called under the mutex, so ZepSetScreenSink waits for any output in progress before
// the sink or its context changes.
void ScreenOutput(const char* pText, u32 dwLen) {
    auto& s = Screen();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.sink) s.sink(pText, dwLen, s.ctx);
}

bool PlatformRunning() { return ZepState().initialised.load() && !ZepState().quitting.load(); }

// Puts a record on the queue, or drops it (counted) when too many wait.
void QueueRecord(void* rec) {
    CZepLog& l = Log();
    {
        std::lock_guard<std::mutex> lk(l.lock);
        const u32 waiting = l.msgIncome.load() - l.msgProcessed.load();
        if (waiting + 50 < l.maxMsgWaiting && l.pipeWrite >= 0 && ZepPipeWritePtr(l.pipeWrite, &rec)) {
            ++l.msgIncome;
            return;
        }
        ++l.msgDropped;
    }
    ZepFree(rec);
}

// The common writer of text records; a null text is the stop request.
void LogQueWrite(u8 byKind, BOOL32 bScreen, BOOL32 bFile, const char* pText, u32 dwLen) {
    CZepLog& l = Log();
    if (!pText) {
        std::printf("szContent is NULL,will quit logtask\n");
        std::lock_guard<std::mutex> lk(l.lock);
        l.quitting = 1;
        dwLen = 0;
    } else {
        if (dwLen > MAX_LOG_MSG_LEN) return;
        std::lock_guard<std::mutex> lk(l.lock);
        if (l.quitting) return;
    }
    u8* rec = ZepGlobalMemPool()->initialised ? static_cast<u8*>(ZepAllocMem(dwLen + 15)) : nullptr;
    if (!rec) {
        std::printf("CZepLog::LogQueWrite mem fail\n");
        return;
    }
    const TZepLogTextHead head{1, byKind, static_cast<u32>(bScreen), static_cast<u32>(bFile), dwLen};
    std::memcpy(rec, &head, sizeof head);
    if (pText) std::memcpy(rec + sizeof head, pText, dwLen);
    rec[sizeof head + dwLen] = '\0';
    if (!pText) {
        // The stop record goes in even though the quitting flag is set.
        std::lock_guard<std::mutex> lk(l.lock);
        // The stop record skips QueueRecord's depth limit, so a full queue cannot keep the task
        // from ending.
        if (l.pipeWrite >= 0 && ZepPipeWritePtr(l.pipeWrite, &rec)) {
            ++l.msgIncome;
            return;
        }
        ++l.msgDropped;
        ZepFree(rec);
        return;
    }
    QueueRecord(rec);
}

// The write end is closed and cleared under lock, so no writer can queue a pointer after the stop
// record. The read end, which only this task uses, is closed after. The log files are closed and
// the task leaves the registry.
void StopTask(void* rec) {
    CZepLog& l = Log();
    std::printf("CZepLog::LogQueOut exit log task\n");
    ZepFree(rec);
    PIPEHANDLE rd;
    {
        std::lock_guard<std::mutex> lk(l.lock);
        ZepPipeClose(-1, l.pipeWrite);
        l.pipeWrite = -1;
        rd = l.pipeRead;
        l.pipeRead = -1;
    }
    ZepPipeClose(rd, -1);
    ZepCloseLogFile();
    const u32 id = l.taskId;
    ZepTaskRegRemove(id);
    std::printf("[CZepLog::Quit] del task[%x]\n", id);
}

// Handles one record; false after the stop record.
bool HandleRecord(void* p) {
    CZepLog& l = Log();
    // Counted before the record is handled, which is why ZepLogWaitIdle checks a second time after
    // a short sleep.
    ++l.msgProcessed;
    u8* rec = static_cast<u8*>(p);
    if (rec[0] == 1) {
        TZepLogTextHead h;
        // The head is copied out because the packed fields sit unaligned in the pool block.
        std::memcpy(&h, rec, sizeof h);
        const char* text = reinterpret_cast<const char*>(rec + sizeof h);
        if (h.kind > 1) {
            std::printf("CZepLog::LogQueOutSimpleFinal invalid log type\n");
        } else if (h.length > MAX_LOG_MSG_LEN) {
            std::printf("CZepLog::LogQueOutSimpleFinal log len too long\n");
        } else if (h.length == 0) {
            StopTask(rec);
            return false;
        } else {
            if (h.bScreen) {
                ++l.scrnLogNum;
                // Console text (kind 1) reaches the screen even when screen logging is off;
                // scrnLogNum counts every record that asks for the screen.
                if (ZepLogSettings().scrnLogEnable || h.kind == 1) ScreenOutput(text, h.length);
            }
            // Text records go only to the run log, and only while the files are open; otherwise
            // the file part is dropped and not counted.
            if (h.bFile && l.logFileOpen.load() == 1) {
                ++l.fileLogNum;
                l.runLog.WriteLogFile(text, h.length);
            }
        }
    } else if (rec[0] == 2) {
        TZepLogFileHead h;
        std::memcpy(&h, rec, sizeof h);
        const char* text = reinterpret_cast<const char*>(rec + sizeof h);
        if (l.logFileOpen.load() == 1) {
            // The length comes from the NUL written at queueing, so a text with an embedded NUL is
            // cut at it.
            const u32 len = static_cast<u32>(std::strlen(text));
            if (h.flags & 1) {
                ++l.errLogNum;
                l.errLog.WriteLogFile(text, len);
            }
            if (h.flags & 2) {
                ++l.fileLogNum;
                l.runLog.WriteLogFile(text, len);
            }
        }
    } else {
        std::printf("CZepLog::LogQueOut invalid interface type\n");
    }
    ZepFree(rec);
    return true;
}

// The log task: reads the waiting records in batches and flushes the files
// whenever the queue runs dry, so a burst costs one flush, not one per line.
void LogQueOut(ZepParam) {
    CZepLog& l = Log();
    const int rd = l.pipeRead;
    void* batch[256];
    for (;;) {
        ssize_t n = ::read(rd, batch, sizeof batch);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::printf("CZepLog::LogQueOut pipe read fail, exit log task\n");
            return;
        }
        // Pointer writes are atomic; complete a split read all the same.
        while (n % static_cast<ssize_t>(sizeof(void*)) != 0) {
            ssize_t m = ::read(rd, reinterpret_cast<char*>(batch) + n, sizeof(void*) - n % sizeof(void*));
            if (m <= 0) return;
            n += m;
        }
        const size_t count = static_cast<size_t>(n) / sizeof(void*);
        for (size_t i = 0; i < count; ++i) {
            if (!batch[i]) {
                std::printf("CZepLog::LogQueOut receive null msg \n");
                continue;
            }
            if (!HandleRecord(batch[i])) return;  // records after the stop record cannot exist
        }
        // Files are flushed only when nothing waits in the pipe.
        if (plat::PipeBytesWaiting(rd) == 0) {
            l.runLog.Flush();
            l.errLog.Flush();
        }
    }
}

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

// An unknown module gets TRIVAL_VALL_LEV and the name "null".
void ModuleInfo(u8 byModuleId, u8* pLevel, char* pName, size_t nameLen) {
    auto& t = Tables();
    std::lock_guard<std::mutex> lk(t.mu);
    TLogModLevelDesc d{};
    if (t.modules.Find(byModuleId, d)) {
        *pLevel = d.level;
        std::snprintf(pName, nameLen, "%s", d.name);
    } else {
        *pLevel = TRIVAL_VALL_LEV;
        std::snprintf(pName, nameLen, "null");
    }
}

// Appends to a fixed buffer, cutting at its end.
struct TLineBuf {
    char* buf;
    size_t cap;
    size_t len = 0;
    void Add(const char* s) {
        if (len + 1 >= cap) return;
        const size_t n = std::min(std::strlen(s), cap - 1 - len);
        std::memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
};

// The module log line built on the caller's stack.
struct TZepLogLine {
    char text[MAX_LOG_MSG_LEN];
    char tag[25];
    char prefix[100];
    char compileInfo[100];
    u8 level;
    u32 bPrint;
};

// Keeps the part after the last '/' or '\', so "src/a/b.cpp" becomes "b.cpp", then appends "(line)
// ", then "Class::" and "func()" when those are given.
void BuildCompileInfo(const CZepXLog& loc, char* out, size_t cap) {
    TLineBuf b{out, cap};
    out[0] = '\0';
    if (loc.file) {
        const char* f = loc.file;
        for (const char* p = loc.file; *p; ++p)
            if (*p == '/' || *p == '\\') f = p + 1;
        b.Add(f);
    }
    char num[24];
    std::snprintf(num, sizeof num, "(%u) ", loc.line);
    b.Add(num);
    if (loc.className) {
        b.Add(loc.className);
        b.Add("::");
    }
    if (loc.funcName) {
        b.Add(loc.funcName);
        b.Add("()");
    }
}

// Builds the line from the optional time, the tag, the optional thread prefix, the text and the
// optional compile info. The screen copy goes through ZepTrcPrintf under bPrint. The file copy is
// chosen by level alone: the run log up to runLogLevel, the error log for levels 1 and 2, and
// neither for TRIVAL_VALL_LEV.
void ComposeAndWrite(TZepLogLine& l) {
    if (!PlatformRunning()) return;
    const auto& s = ZepLogSettings();
    char line[MAX_LOG_MSG_LEN];
    line[0] = '\0';
    TLineBuf b{line, sizeof line};
    if (s.timeLevel != 0) {
        char t[64];
        // 255 selects millisecond time; any other non-zero value selects seconds.
        if (s.timeLevel == 255) ZepGetTimeStringMs(sizeof t, t);
        else ZepGetTimeString(sizeof t, t);
        b.Add("[");
        b.Add(t);
        b.Add("]");
    }
    b.Add(l.tag);
    if (s.prefixOn) b.Add(l.prefix);
    b.Add(l.text);
    if (s.compileInfo) {
        // The text's final newline becomes a backslash, so the compile info stays on the same line
        // and the line ends with a fresh newline.
        if (b.len > 0 && line[b.len - 1] == '\n') line[b.len - 1] = '\\';
        b.Add(l.compileInfo);
        b.Add("\n");
    }
    ZepTrcPrintf(l.bPrint, FALSE, "%s", line);
    if (l.level != TRIVAL_VALL_LEV) {
        u32 flags = 0;
        if (s.writeRunLog && l.level <= s.runLogLevel) flags |= 2;
        if (s.writeErrLog && (l.level == 1 || l.level == 2)) flags |= 1;
        if (flags) ZepWriteUniformLogFile(flags, line, static_cast<u32>(b.len));
    }
}

// Formats the text, cutting it to fit, with an empty text on a format error; adds the compile info
// and the thread-id prefix. The tag is left empty for the caller to fill.
void StartLine(TZepLogLine& l, const CZepXLog& loc, u8 byLevel, const char* fmt, va_list ap) {
    l.level = byLevel;
    l.bPrint = 1;
    l.tag[0] = l.prefix[0] = '\0';
    int n = std::vsnprintf(l.text, sizeof l.text, fmt, ap);
    if (n < 0) l.text[0] = '\0';
    BuildCompileInfo(loc, l.compileInfo, sizeof l.compileInfo);
    std::snprintf(l.prefix, sizeof l.prefix, "[tid-%lu]: ", static_cast<unsigned long>(plat::CurrentThreadId()));
}

}  // namespace

// ---------------------------------------------------------------- settings and names

TZepLogSettings& ZepLogSettings() {
    static TZepLogSettings s;
    return s;
}

const char* ZepLogLevelName(u8 byLevel) {
    auto& t = Tables();
    // Filled at load and never changed: no lock needed for lookups.
    static thread_local TLogLevelDesc d;
    if (t.levels.Find(byLevel, d)) return d.name;
    return "null";
}

u8 ZepGetLogCompileInfo() { return ZepLogSettings().compileInfo; }

void ZepSetScreenSink(TZepScreenSink pfSink, void* pCtx) {
    auto& s = Screen();
    std::lock_guard<std::mutex> lk(s.mu);
    s.sink = pfSink;
    s.ctx = pCtx;
}

// Each counter is loaded on its own, so the snapshot is not taken at one instant.
void ZepLogGetStats(TZepLogStats* p) {
    if (!p) return;
    CZepLog& l = Log();
    *p = TZepLogStats{l.msgIncome.load(), l.msgProcessed.load(), l.msgDropped.load(),
                      l.scrnLogNum.load(), l.fileLogNum.load(), l.errLogNum.load()};
}

// ---------------------------------------------------------------- start and stop

BOOL32 ZepLogStart() {
    // Resets the depth limit and quitting so that the log can start again after a stop. The pipe
    // ends pass from their Fd owners to the raw handles. On a failed task start the pipe is closed
    // again. Modules 0 to 3 then get CRITICAL_LEV and fixed names, over any earlier setting.
    CZepLog& l = Log();
    plat::Fd r, w;
    if (!plat::PipeCreate(&r, &w, kLogPipeBytes)) return FALSE;
    {
        std::lock_guard<std::mutex> lk(l.lock);
        l.maxMsgWaiting = 2048;
        l.quitting = 0;
        l.pipeRead = r.Release();
        l.pipeWrite = w.Release();
    }
    TASKHANDLE h = ZepTaskCreate(LogQueOut, "ZepLogTask", 255, kLogStack, 0, 0, &l.taskId);
    if (!h) {
        std::lock_guard<std::mutex> lk(l.lock);
        ZepPipeClose(l.pipeRead, l.pipeWrite);
        l.pipeRead = l.pipeWrite = -1;
        l.taskId = 0;
        return FALSE;
    }
    ZepTaskRegAdd(h, l.taskId, "ZepLogTask");
    static const char* const mods[] = {"ZEP", "ZEPEXT", "ZEPPROT", "ZEPSIP"};
    auto& t = Tables();
    std::lock_guard<std::mutex> lk(t.mu);
    for (u32 i = 0; i < 4; ++i) {
        if (TLogModLevelDesc* d = t.modules.Get(i)) {
            d->level = CRITICAL_LEV;
            std::snprintf(d->name, sizeof d->name, "%s", mods[i]);
        }
    }
    return TRUE;
}

// A null text is the stop request: LogQueWrite sets quitting and queues a zero-length record.
void ZepLogStop() { LogQueWrite(1, TRUE, FALSE, nullptr, 0); }

// Polls every 2 ms. For dwMs = 5 the checks come at waited 0, 2, 4 and 6, and the call returns
// FALSE at 6. The extra sleep inside the idle check is not added to waited.
BOOL32 ZepLogWaitIdle(u32 dwMs) {
    CZepLog& l = Log();
    for (u32 waited = 0;; waited += 2) {
        if (l.msgIncome.load() == l.msgProcessed.load()) {
            // The last record may still be in the writer; give it a moment to finish.
            plat::SleepMs(2);
            if (l.msgIncome.load() == l.msgProcessed.load()) return TRUE;
        }
        if (waited >= dwMs) return FALSE;
        plat::SleepMs(2);
    }
}

// ---------------------------------------------------------------- print calls

void ZepPrintf(BOOL32 bScreen, BOOL32 bFile, const char* szFormat, ...) {
    if (!szFormat || !PlatformRunning() || (!bScreen && !bFile)) return;
    char buf[MAX_LOG_MSG_LEN];
    va_list ap;
    va_start(ap, szFormat);
    int n = std::vsnprintf(buf, sizeof buf, szFormat, ap);
    va_end(ap);
    // Only 1 to 5999 characters are queued, as kind 1 (console) text.
    if (n < 1 || n > 5999) {
        std::printf("ZepPrintf _vsnprintf fail, len=%d\n", n);
        return;
    }
    LogQueWrite(1, bScreen, bFile, buf, static_cast<u32>(n));
}

namespace {
// Formats a kind-0 text for the named print call and queues it.
void QueueFormatted(const char* szWho, BOOL32 bScreen, BOOL32 bFile, const char* szFormat, va_list ap) {
    char buf[MAX_LOG_MSG_LEN];
    const int n = FormatLog(buf, szWho, szFormat, ap);
    if (n > 0) LogQueWrite(0, bScreen, bFile, buf, static_cast<u32>(n));
}
}  // namespace

// A lower number passes more easily: level 1 reaches the screen when globalScrnLogLevel is 3, but
// level 255 only when that level is 255.
void ZepLog(u8 byLevel, const char* szFormat, ...) {
    if (!szFormat) return;
    const auto& s = ZepLogSettings();
    BOOL32 bScreen = byLevel <= s.globalScrnLogLevel;
    BOOL32 bFile = byLevel <= s.globFileLogLevel;
    if (!bScreen && !bFile) return;
    va_list ap;
    va_start(ap, szFormat);
    QueueFormatted("ZepLog", bScreen, bFile, szFormat, ap);
    va_end(ap);
}

// No running check here, unlike ZepPrintf; LogQueWrite still needs the memory pool and refuses
// texts after the stop request.
void ZepTrcPrintf(BOOL32 bScreen, BOOL32 bFile, const char* szFormat, ...) {
    if (!szFormat || (!bScreen && !bFile)) return;
    va_list ap;
    va_start(ap, szFormat);
    QueueFormatted("ZepTrcPrintf", bScreen, bFile, szFormat, ap);
    va_end(ap);
}

void ZepDumpPrintf(BOOL32 bScreen, BOOL32 bFile, const char* szFormat, ...) {
    if (!szFormat || (!bScreen && !bFile)) return;
    va_list ap;
    va_start(ap, szFormat);
    QueueFormatted("ZepDumpPrintf", bScreen, bFile, szFormat, ap);
    va_end(ap);
}

void ZepLogText(BOOL32 bScreen, BOOL32 bFile, const char* pText, u32 dwLen) {
    if (!pText || (!bScreen && !bFile)) return;
    LogQueWrite(0, bScreen, bFile, pText, dwLen);
}

void ZepConsoleText(const char* pText, u32 dwLen) {
    if (!pText) return;
    LogQueWrite(1, TRUE, FALSE, pText, dwLen);
}

// Queues an interface-2 record: a 5-byte head carrying dwFlags, then the text and a NUL.
void ZepWriteUniformLogFile(u32 dwFlags, const char* pText, u32 dwLen) {
    if (!pText || dwLen > MAX_LOG_MSG_LEN) return;
    {
        std::lock_guard<std::mutex> lk(Log().lock);
        if (Log().quitting) return;
    }
    u8* rec = ZepGlobalMemPool()->initialised ? static_cast<u8*>(ZepAllocMem(dwLen + 6)) : nullptr;
    if (!rec) {
        std::printf("ZepWriteUniformLogFile mem fail\n");
        return;
    }
    const TZepLogFileHead head{2, dwFlags};
    std::memcpy(rec, &head, sizeof head);
    std::memcpy(rec + sizeof head, pText, dwLen);
    rec[sizeof head + dwLen] = '\0';
    QueueRecord(rec);
}

// ---------------------------------------------------------------- module log

void ZepModuleLog(CZepXLog loc, u8 byModuleId, u8 byLevel, const char* szFormat, ...) {
    // The text is formatted before any filter applies. bPrint is cleared when the level is above
    // the module's level or the global print level; file output is decided later in
    // ComposeAndWrite, regardless of bPrint.
    if (!szFormat || !PlatformRunning()) return;
    TZepLogLine l;
    va_list ap;
    va_start(ap, szFormat);
    StartLine(l, loc, byLevel, szFormat, ap);
    va_end(ap);
    u8 modLevel;
    char modName[31];
    ModuleInfo(byModuleId, &modLevel, modName, sizeof modName);
    if (byLevel > modLevel) l.bPrint = 0;
    TLineBuf t{l.tag, sizeof l.tag};
    t.Add("[");
    t.Add(modName);
    t.Add("-");
    t.Add(ZepLogLevelName(byLevel));
    t.Add("]");
    if (byLevel > ZepLogSettings().printLevel) l.bPrint = 0;
    ComposeAndWrite(l);
}

void ZepLevelLog(CZepXLog loc, u8 byLevel, const char* szFormat, ...) {
    if (!szFormat || !PlatformRunning()) return;
    TZepLogLine l;
    va_list ap;
    va_start(ap, szFormat);
    StartLine(l, loc, byLevel, szFormat, ap);
    va_end(ap);
    TLineBuf t{l.tag, sizeof l.tag};
    t.Add("[");
    t.Add(ZepLogLevelName(byLevel));
    t.Add("]");
    if (byLevel > ZepLogSettings().printLevel) l.bPrint = 0;
    ComposeAndWrite(l);
}

BOOL32 ZepSetModuleLogLev(u8 byModuleId, u8 byLevel, const char* szModName) {
    // The location is filled in only when compile info is on.
    const CZepXLog here = ZepGetLogCompileInfo() ? CZepXLog{__FILE__, static_cast<u32>(__LINE__), nullptr,
                                                             "ZepSetModuleLogLev"}
                                                  : CZepXLog{};
    auto& t = Tables();
    std::unique_lock<std::mutex> lk(t.mu);
    TLogModLevelDesc old{};
    if (t.modules.Find(byModuleId, old)) {
        // The lock is released around ZepModuleLog because ModuleInfo takes the same mutex.
        lk.unlock();
        ZepModuleLog(here, MOD_ZEP, EVENT_LEV, "Log Module[%d-%s] already set, module name changed as %s\n", byModuleId,
                     old.name, szModName ? szModName : old.name);
        lk.lock();
    } else if (!szModName) {
        lk.unlock();
        ZepModuleLog(here, byModuleId, ERROR_LEV, "szModName is null but this log module[%d] not set ever\n",
                     byModuleId);
        return FALSE;
    }
    TLogModLevelDesc* d = t.modules.Get(byModuleId);
    if (!d) return FALSE;
    d->level = byLevel;
    // A known module keeps its name when none is given; an unknown one without a name fails above.
    if (szModName) std::snprintf(d->name, sizeof d->name, "%s", szModName);
    return TRUE;
}

// ---------------------------------------------------------------- log files

BOOL32 ZepOpenLogFileEx(const char* szFileName, const char* szDir, u32 dwMaxSizeKB, u32 dwMaxFiles) {
    // A size of 0 would start a new file per text and a count of 0 would
    // delete every file at each rotation.
    if (dwMaxSizeKB == 0 || dwMaxFiles == 0) {
        std::printf("dwMaxSizeKB or dwMaxFiles equal zero!\n");
        return FALSE;
    }
    if (!szDir || !*szDir) {
        std::printf("szDir is null, set log dir as ./log/\n");
        szDir = "./log/";
    }
    if (!szFileName || !*szFileName) {
        std::printf("szFileName is null, set name as log_xx\n");
        szFileName = "log_";
    }
    // ZEP_LOG_FILE_KB, when set to a positive number, is the size of every
    // log file of the process instead (for a machine short of disk, and for
    // seeing the rotation at work).
    if (const char* kb = std::getenv("ZEP_LOG_FILE_KB")) {
        const long v = std::strtol(kb, nullptr, 10);
        if (v > 0 && v <= 1024 * 1024) dwMaxSizeKB = static_cast<u32>(v);
    }
    CZepLog& l = Log();
    std::lock_guard<std::mutex> lk(l.lock);
    l.errLog.Configure(szFileName, szDir, dwMaxSizeKB, dwMaxFiles, CZepXLogFile::TYPE_ERR);
    l.runLog.Configure(szFileName, szDir, dwMaxSizeKB, dwMaxFiles, CZepXLogFile::TYPE_RUN);
    // Only the error log's directory is checked, and logFileOpen becomes 1 only after that check
    // passes.
    if (!l.errLog.CheckDir()) return FALSE;
    l.logFileOpen = 1;
    return TRUE;
}

// Also reached from StopTask when the log task ends.
void ZepCloseLogFile() {
    CZepLog& l = Log();
    std::lock_guard<std::mutex> lk(l.lock);
    l.runLog.Close();
    l.errLog.Close();
    l.logFileOpen = 0;
}

// The count comes before the size here, the reverse of ZepOpenLogFileEx; the file name falls back
// to "log_".
BOOL32 ZepOpenAgentLogFile(u32 dwMaxFiles, u32 dwMaxSizeKB) {
    if (!ZepState().initialised.load()) return FALSE;
    if (dwMaxFiles == 0 || dwMaxSizeKB == 0) {
        std::printf("dwMaxSizeKB or dwMaxFiles equal zero!\n");
        return FALSE;
    }
    return ZepOpenLogFileEx(nullptr, "./ZepAgent_log/", dwMaxSizeKB, dwMaxFiles);
}

// Each file is 5120 KB.
BOOL32 ZepOpenMediaLogFile(u32 dwMaxFiles, const char* szDir) {
    if (!ZepState().initialised.load()) return FALSE;
    if (dwMaxFiles == 0) {
        std::printf("dwMaxSizeKB or dwMaxFiles equal zero!\n");
        return FALSE;
    }
    return ZepOpenLogFileEx("nexoplay.log", szDir, 5120, dwMaxFiles);
}

// ---------------------------------------------------------------- telnet commands

namespace {
const char* WillOrNot(u32 v) { return v ? "will" : "won't"; }
}  // namespace

// App 0 sets the global levels; ids above ZEP_MAX_APP are ignored. Levels are cut to 8 bits, so
// 300 becomes 44.
ZEP_API void zepsetloglevel(u32 dwAppId, u32 dwFileLevel, u32 dwScreenLevel) {
    if (dwAppId == 0) {
        ZepLogSettings().globFileLogLevel = static_cast<u8>(dwFileLevel);
        ZepLogSettings().globalScrnLogLevel = static_cast<u8>(dwScreenLevel);
        return;
    }
    if (dwAppId > ZEP_MAX_APP) return;
    ZepSetAppLogLevels(static_cast<u16>(dwAppId), static_cast<u8>(dwFileLevel), static_cast<u8>(dwScreenLevel));
}

void ZepSetAppLogLevels(u16 wAppId, u8 byFileLevel, u8 byScreenLevel) {
    if (wAppId == 0) {
        ZepLogSettings().globFileLogLevel = byFileLevel;
        ZepLogSettings().globalScrnLogLevel = byScreenLevel;
        return;
    }
    if (CApp* app = ZepGetApp(wAppId)) {
        app->fileLogLevel = byFileLevel;
        app->scrnLogLevel = byScreenLevel;
    }
}

void ZepSetAppTraceMasks(u16 wAppId, u16 wFileMask, u16 wScreenMask) {
    if (wAppId == 0) {
        ZepLogSettings().fileTraceMask = wFileMask;
        ZepLogSettings().screenTraceMask = wScreenMask;
        return;
    }
    if (CApp* app = ZepGetApp(wAppId)) {
        app->fileTraceFlag = wFileMask;
        app->scrnTraceFlag = wScreenMask;
    }
}

ZEP_API void zepsetmodloglev(u32 dwModuleId, u32 dwLevel, ZepParam szModName) {
    ZepSetModuleLogLev(static_cast<u8>(dwModuleId), static_cast<u8>(dwLevel),
                       reinterpret_cast<const char*>(szModName));
}

ZEP_API void zepsetlogtimelevel(u32 dwLevel) {
    ZepLogSettings().timeLevel = static_cast<u8>(dwLevel);
    ZepPrintf(TRUE, FALSE, "\n--set log print level as %d ok\n", static_cast<u8>(dwLevel));
}

ZEP_API void zepsetlogcompileinfo(u32 dwLevel) {
    ZepLogSettings().compileInfo = static_cast<u8>(dwLevel);
    ZepPrintf(TRUE, FALSE, "\n--set ok, %s print compile info\n", WillOrNot(static_cast<u8>(dwLevel)));
}

ZEP_API void zepsetlogprefix(u32 dwLevel) {
    ZepLogSettings().prefixOn = static_cast<u8>(dwLevel);
    ZepPrintf(TRUE, FALSE, "\n--set ok, %s include log prefix info\n", WillOrNot(static_cast<u8>(dwLevel)));
}

// Level 0 turns the run log off and zeroes its level; any other value turns it on at that level.
ZEP_API void zepsetwrlog(u32 dwLevel) {
    auto& s = ZepLogSettings();
    const u8 lev = static_cast<u8>(dwLevel);
    if (lev == 0) {
        s.writeRunLog = 0;
        s.runLogLevel = 0;
        ZepPrintf(TRUE, FALSE, "\n--set ok, won't write run log\n");
        return;
    }
    s.runLogLevel = lev;
    s.writeRunLog = 1;
    ZepPrintf(TRUE, FALSE, "\n--set ok, write run log level %d-%s\n", lev, ZepLogLevelName(lev));
}

ZEP_API void zepsetwelog(u32 dwLevel) {
    ZepLogSettings().writeErrLog = dwLevel != 0;
    ZepPrintf(TRUE, FALSE, "\n--set ok, %s write error log\n", WillOrNot(dwLevel));
}

void zepsetglblogprintlev(u32 dwLevel) {
    ZepLogSettings().printLevel = static_cast<u8>(dwLevel);
    ZepPrintf(TRUE, FALSE, "\n--set global log print level as %d-%s\n", static_cast<u8>(dwLevel),
              ZepLogLevelName(static_cast<u8>(dwLevel)));
}

ZEP_API void zepshowlogconf() {
    const auto& s = ZepLogSettings();
    char dashes[81];
    std::memset(dashes, '-', 80);
    dashes[80] = '\0';
    ZepPrintf(TRUE, FALSE, "\n%s\n", dashes);
    ZepPrintf(TRUE, FALSE, "global log print level        : %s\n", ZepLogLevelName(s.printLevel));
    ZepPrintf(TRUE, FALSE,
              "whether include time info     : %u  (0:not include, 1: include second level, 255: include ms level)\n",
              s.timeLevel);
    ZepPrintf(TRUE, FALSE, "whether include compiling info: %u  (0:no, other:yes)\n", s.compileInfo);
    ZepPrintf(TRUE, FALSE, "whether include prefix info   : %u  (0:0, other:yes)\n", s.prefixOn);
    ZepPrintf(TRUE, FALSE, "write run log level           : %u-%s\n", s.runLogLevel, ZepLogLevelName(s.runLogLevel));
    ZepPrintf(TRUE, FALSE, "whether write error log       : %u  (0:no, other:yes)\n", s.writeErrLog);
    ZepPrintf(TRUE, FALSE, "log level enum                :\n");
    for (u8 i = 0; i <= 9; ++i) ZepPrintf(TRUE, FALSE, "  %-2u-- %-10s\n", i, ZepLogLevelName(i));
}

// Writes straight to the screen sink rather than through the queue, so it works while the log task
// is stopped. The 500-byte buffer cuts off whatever does not fit.
ZEP_API void ZepLogShow() {
    CZepLog& l = Log();
    const auto& s = ZepLogSettings();
    char buf[500];
    TLineBuf b{buf, sizeof buf};
    char part[300];
    b.Add("------------------------\n");
    std::snprintf(part, sizeof part, "msgIncome=%d, msgProcessed=%d, msgDropped=%d, maxMsgWaiting=%d, ",
                  l.msgIncome.load(), l.msgProcessed.load(), l.msgDropped.load(), l.maxMsgWaiting);
    b.Add(part);
    std::snprintf(part, sizeof part, "logFileOpen=%d, ", l.logFileOpen.load());
    b.Add(part);
    if (l.logFileOpen.load()) {
        char dir[200];
        u32 size, files;
        l.errLog.GetConfig(dir, sizeof dir, &size, &files);
        std::snprintf(part, sizeof part, "errlog: logFileDir=\"%s\", maxFileSize=%d, maxFileNum=%d", dir, size, files);
        b.Add(part);
        l.runLog.GetConfig(dir, sizeof dir, &size, &files);
        std::snprintf(part, sizeof part, "runlog: logFileDir=\"%s\", maxFileSize=%d, maxFileNum=%d", dir, size, files);
        b.Add(part);
    }
    std::snprintf(part, sizeof part, "scrnLogEnable=%d, longMsgTrcEnable=%d, ", s.scrnLogEnable ? 1 : 0,
                  s.longMsgTrcEnable ? 1 : 0);
    b.Add(part);
    std::snprintf(part, sizeof part, "globalScrnLogLevel=%d, globFileLogLevel=%d, ", s.globalScrnLogLevel,
                  s.globFileLogLevel);
    b.Add(part);
    std::snprintf(part, sizeof part, "scrnLogNum[%d], fileLogNum[%d], errLogNum[%d]\n", l.scrnLogNum.load(),
                  l.fileLogNum.load(), l.errLogNum.load());
    b.Add(part);
    ScreenOutput(buf, static_cast<u32>(b.len));
}

ZEP_API void ZepStopScrnLog() { ZepLogSettings().scrnLogEnable = 0; }
ZEP_API void ZepResumeScrnLog() { ZepLogSettings().scrnLogEnable = 1; }

ZEP_API void ZepTrcAllOn() {
    ZepLogSettings().fileTraceMask = ZepLogSettings().screenTraceMask = 7;
    for (u16 id = 1; id <= ZEP_MAX_APP; ++id)
        if (CApp* a = ZepGetApp(id)) a->fileTraceFlag = a->scrnTraceFlag = 7;
}

ZEP_API void ZepTrcAllOff() {
    ZepLogSettings().fileTraceMask = ZepLogSettings().screenTraceMask = 0;
    for (u16 id = 1; id <= ZEP_MAX_APP; ++id)
        if (CApp* a = ZepGetApp(id)) a->fileTraceFlag = a->scrnTraceFlag = 0;
}

ZEP_API void ZepSendTrcOn() { ZepLogSettings().sendTraceOn = 1; }
ZEP_API void ZepSendTrcOff() { ZepLogSettings().sendTraceOn = 0; }
ZEP_API void ZepRcvTrcOn() { ZepLogSettings().recvTraceOn = 1; }
ZEP_API void ZepRcvTrcOff() { ZepLogSettings().recvTraceOn = 0; }

ZEP_API void ZepShowEventDesc(u16 wEvent) {
    const char* n = ZepGetEventDesc(wEvent);
    ZepPrintf(TRUE, FALSE, "Event %4d: %s\n", wEvent, n ? n : "null");
}

// ---------------------------------------------------------------- other printers

void ZepLogPrintVersion() {
    ZepPrintf(TRUE, FALSE, "Zep version: %s commit time:%s builder:%s compile time: %s %s\n",
              "ZEP.MSG_COMPRESS.64Bit.20160308", "-", "zep", __DATE__, __TIME__);
}

void ZepShowTextFile(const char* szPath) {
    // Paths of 200 characters or more are refused.
    if (!szPath || std::strlen(szPath) >= 200) return;
    std::FILE* f = std::fopen(szPath, "r");
    if (!f) {
        ZepPrintf(TRUE, FALSE, "Zep: open file %s failed.\n", szPath);
        return;
    }
    char line[80];  // up to 79 characters per print
    while (std::fgets(line, sizeof line, f)) ZepPrintf(TRUE, FALSE, "%s", line);
    std::fclose(f);
}
