// The library log, its debug switches, the rotating log files and the
// console commands.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "tsps/tsps.h"
#include "tspsinternal.h"
#include "zep/zeplog.h"

namespace {

// Printed by tspsver together with the build time and date.
constexpr const char* kVersion = "Tsps.linux.1.0.0.20081117";
constexpr const char* kLogDir = "./tspslog";
constexpr long kLogFileMax = 0x400000;  // 4 MiB
// Size of the log-file ring: indices 0 to 2, each file written until it passes kLogFileMax.
constexpr int kLogFiles = 3;

// Plain switches written by the commands on the shell's thread and read by
// the library's callers; a change counts from the next read.
std::atomic<u8> g_byDebugId{0};
// Nonzero turns the file log on; tspslog stores its argument here and TspsLogFileOn reads it.
std::atomic<int> g_nLogFile{0};

// The log-file ring: the current index and whether it was chosen yet.
// Guarded by g_logFileLock.
std::mutex g_logFileLock;
int g_nLogIndex = 0;
// Set on the first TspsLogFile call, so the ring is scanned for a starting file only once.
bool g_bLogFirstUsed = false;

std::string LogPath(int nIndex) { return std::string(kLogDir) + "/tspslog" + std::to_string(nIndex) + ".log"; }

// -1 when the file is missing.
long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

namespace tsps {

std::atomic<int> g_nRawDump{0};
std::mutex g_rawDumpLock;
FilePtr g_pRawDumpFile;
int g_nRawDumpCount = 0;

}  // namespace tsps

// With switch 255 every call logs. With mask 0 every call logs. Otherwise bit id of the mask
// decides: with switch 3, mask 0x08 logs and 0x04 does not, and a switch of 8 to 254 lets only
// mask 0 through.
bool TspsLogOn(u8 byMask) {
    const u8 id = g_byDebugId;
    return id == 255 || byMask == 0 || (id < 8 && (byMask >> id & 1) != 0);
}

void TspsLog(u8 byMask, const char* szFormat, ...) {
    if (!TspsLogOn(byMask)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, szFormat);
    std::vsnprintf(buf, sizeof buf, szFormat, ap);  // longer texts are cut
    va_end(ap);
    std::printf("[TsPs] %s\n", buf);
    std::fflush(stdout);
    // The same cut text goes to stdout and through ZepPrintf.
    ZepPrintf(TRUE, FALSE, "[TsPs] %s\n", buf);
}

bool TspsLogFileOn() { return g_nLogFile != 0; }

int TspsLogFileIndex() {
    std::lock_guard<std::mutex> lk(g_logFileLock);
    return g_nLogIndex;
}

void TspsLogFile(const char* szText) {
    std::lock_guard<std::mutex> lk(g_logFileLock);
    ::mkdir(kLogDir, 0755);
    // On the first call, resume at the first file below the limit; a missing file counts as size
    // -1 and is chosen. If all three are full, start over at 0 after deleting it. In either case
    // delete the file after the chosen one.
    if (!g_bLogFirstUsed) {
        g_bLogFirstUsed = true;
        g_nLogIndex = -1;
        for (int i = 0; i < kLogFiles && g_nLogIndex < 0; ++i)
            if (FileSize(LogPath(i)) < kLogFileMax) g_nLogIndex = i;
        if (g_nLogIndex < 0) {
            g_nLogIndex = 0;
            ::unlink(LogPath(0).c_str());
        }
        ::unlink(LogPath((g_nLogIndex + 1) % kLogFiles).c_str());
    }
    const char* szMode = "a+";
    // Past the limit, move to the next index, delete it and the one after it, and open the new
    // file truncated; from index 2 this goes to 0 and deletes files 0 and 1.
    if (FileSize(LogPath(g_nLogIndex)) > kLogFileMax) {
        g_nLogIndex = (g_nLogIndex + 1) % kLogFiles;
        ::unlink(LogPath(g_nLogIndex).c_str());
        ::unlink(LogPath((g_nLogIndex + 1) % kLogFiles).c_str());
        szMode = "w+";
    }
    // Opened anew on each call; on failure perror reports it and the text is dropped.
    FilePtr f(std::fopen(LogPath(g_nLogIndex).c_str(), szMode));
    if (!f) {
        std::perror("fopen");
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // A null text is written as empty; no newline is added, so callers bring their own.
    std::fprintf(f.get(), "[%04d-%02d-%02d %02d:%2d:%02d] : %s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, szText ? szText : "");
    std::fflush(f.get());
}

void tspsver() { ZepPrintf(TRUE, FALSE, " %s (compile: %s, %s)\n", kVersion, __TIME__, __DATE__); }

void tspshelp() {
    ZepPrintf(TRUE, FALSE, ">>> Tsps help:\n");
    tspsver();
    ZepPrintf(TRUE, FALSE, "-> APIs:\n");
    static const char* const kLines[] = {
        "   tspspd(ID): 调试打印\n",      "      ID==0  : 不打印\n",         "      ID==1  : 打印TS编码过程\n",
        "      ID==2  : 打印TS解码过程\n", "      ID==3  : 打印PS编码过程\n", "      ID==4  : 打印PS解码过程\n",
        "      ID==255: 打印所有\n",        "tswopen : 保存未加密的原始文件\n",
    };
    for (const char* l : kLines) ZepPrintf(TRUE, FALSE, "%s", l);
}

// Stored at once; the next TspsLogOn call uses it.
void tspspd(u8 byId) { g_byDebugId = byId; }

int tspslog(int nSwitch) {
    g_nLogFile = nSwitch;
    return nSwitch;
}

void tswopen() {
    // The TS writer reads this switch when it finishes a segment.
    tsps::g_nRawDump = 1;
    ZepPrintf(TRUE, FALSE,
              "[TsPs] raw dump on: a TS writer would also write its segments UNENCRYPTED to \"old-N\" files\n");
}
