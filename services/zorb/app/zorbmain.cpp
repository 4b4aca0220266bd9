// zorb: the control service. One instance per user run directory; a control
// port for web clients, a Zep node server for its push worker, and a crash
// dump "zorb.dmp" beside the program.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/mainapp.h"
#include "platform/module.h"
#include "pushcommon/midlog.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"
#include "zep/zepos.h"

namespace {

// The dump file's full path, ready before any fault (260 bytes as on the
// design's side, more room for long Linux paths).
char g_szDumpFile[4096] = "zorb.dmp";

// ---- async-signal-safe writing ----
void PutStr(int fd, const char* s) {
    size_t n = std::strlen(s);
    while (n > 0) {
        const ssize_t w = write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void PutNum(int fd, unsigned long v, int base) {
    char buf[32];
    int i = sizeof buf;
    buf[--i] = '\0';
    do {
        const unsigned d = static_cast<unsigned>(v % static_cast<unsigned>(base));
        buf[--i] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= static_cast<unsigned>(base);
    } while (v && i > 2);
    if (base == 16) {
        buf[--i] = 'x';
        buf[--i] = '0';
    }
    PutStr(fd, buf + i);
}

void WriteCrashDump(int sig, const siginfo_t* si) {
    const int fd = open(g_szDumpFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    PutStr(fd, "zorb crash dump\nsignal ");
    PutNum(fd, static_cast<unsigned long>(sig), 10);
    if (si && si->si_code <= 0) {
        // Sent by a process (kill, raise): no fault address.
        PutStr(fd, "\nsent by pid ");
        PutNum(fd, static_cast<unsigned long>(si->si_pid), 10);
    } else {
        PutStr(fd, "\nfault address ");
        PutNum(fd, reinterpret_cast<unsigned long>(si ? si->si_addr : nullptr), 16);
    }
    PutStr(fd, "\nthread ");
    PutNum(fd, static_cast<unsigned long>(syscall(SYS_gettid)), 10);
    PutStr(fd, "\nbacktrace:\n");
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    PutStr(fd, "maps:\n");
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buf[4096];
        ssize_t r;
        while ((r = read(maps, buf, sizeof buf)) > 0) {
            if (write(fd, buf, static_cast<size_t>(r)) != r) break;
        }
        close(maps);
    }
    close(fd);
}

void CrashDumpFilter(int sig, siginfo_t* si, void*) {
    WriteCrashDump(sig, si);
    // The handler was reset on entry: the signal now ends the process as it
    // would have without a dump.
    raise(sig);
}

void InstallCrashDump() {
    // backtrace loads its unwinder on first use; do that now, not in the
    // handler.
    void* f[2];
    backtrace(f, 2);
    static std::vector<char> altStack(1 << 16);
    stack_t ss{};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = CrashDumpFilter;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &sa, nullptr);
}

std::string ExeDir() {
    std::string dir = plat::ProgramFolder();
    return dir.empty() ? "./" : dir;
}

// Single instance: a lock on a file in the run directory, released by the
// kernel when the process ends. The descriptor stays open for life.
bool TakeInstanceLock() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/zorb.lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;
}

bool ParsePort(const char* s, u16* pw) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < 0 || v > 65535) return false;
    *pw = static_cast<u16>(v);
    return true;
}

void Usage() {
    std::printf("usage: zorb [--listen ADDR[:PORT]] [--node-port PORT] [--origins LIST] [KEEPALIVE TIMEOUT]\n"
                "  --listen     control port address (default 127.0.0.1:8215; 0.0.0.0 for every address)\n"
                "  --node-port  the push worker's node port on 127.0.0.1 (default 6215; 0 takes a free one),\n"
                "               passed to the worker as ZORB_NODE_PORT\n"
                "  --origins    WebSocket origins admitted besides none (comma list, \"*\" for all)\n"
                "  KEEPALIVE TIMEOUT  non-zero KEEPALIVE ends zorb TIMEOUT seconds after the last \"keeplive\"\n");
}

}  // namespace

int main(int argc, char** argv) {
    TMainOptions opt;
    std::vector<const char*> pos;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            const std::string n = name;
            if (a == n && i + 1 < argc) return argv[++i];
            if (a.rfind(n + "=", 0) == 0) return argv[i] + n.size() + 1;
            return nullptr;
        };
        if (const char* v = value("--listen")) {
            std::string s = v;
            const auto colon = s.rfind(':');
            if (colon != std::string::npos) {
                if (!ParsePort(s.c_str() + colon + 1, &opt.wCtlPort)) {
                    Usage();
                    return 2;
                }
                s.resize(colon);
            }
            opt.strListenIp = s;
        } else if (const char* v = value("--node-port")) {
            if (!ParsePort(v, &opt.wNodePort)) {
                Usage();
                return 2;
            }
        } else if (const char* v = value("--origins")) {
            opt.strOrigins = v;
        } else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else {
            pos.push_back(argv[i]);
        }
    }

    if (!TakeInstanceLock()) {
        std::printf("already exist!!!\n");
        return 0;
    }
    const std::string dir = ExeDir();
    if (chdir(dir.c_str()) != 0) std::printf("cannot enter %s\n", dir.c_str());
    std::snprintf(g_szDumpFile, sizeof g_szDumpFile, "%szorb.dmp", dir.c_str());
    InstallCrashDump();
    // Peers that go away mid-write must not end the service.
    signal(SIGPIPE, SIG_IGN);
    CPushInst::SetWorkerDir(dir);

    ZepInit(FALSE, 0);
    ZepSetTelePrompt("zorb");
    // The debug shell calls only the commands of registered modules.
    ZepRegistModule("zorb");
    if (ZepIsInitialized()) ZepOpenLogFileEx("zorb", "log/", 10240, 5);

    CMainApp& app = TheMainApp();
    i32 keep = 0;
    u32 timeout = 0;
    if (pos.size() == 2) {
        keep = std::atoi(pos[0]);
        timeout = static_cast<u32>(std::atoi(pos[1]));
        app.SetKeepAlive(keep, timeout);
    }
    MIDLog(MIDLOG_DEBUG, "[main] bKeeplive:%d timeout:%d", keep, static_cast<i32>(timeout));
    MIDLog(MIDLOG_DEBUG, "[main] control port %s:%u, node port 127.0.0.1:%u", opt.strListenIp.c_str(),
           opt.wCtlPort, opt.wNodePort);
    if (!app.Init(opt)) MIDLog(MIDLOG_ERR, "cApp.Init failed !!!");
    app.Run();
    app.Shutdown();
    return 0;
}
