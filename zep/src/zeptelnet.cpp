// The telnet debug shell: the server task "ZepTeleDeamon", the session host
// (socket, credentials, command lookup), the screen sink that carries the
// log's screen texts to the client, and the optional client window.
#include "zep/zeptelnet.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/module.h"
#include "platform/sockowner.h"
#include "zep/zepnode.h"
#include "zepinternal.h"
#include "zeptelsession.h"

extern char** environ;

namespace {

constexpr u16 kFirstPort = 2500;
constexpr u16 kLastPort = 7999;
constexpr u32 kCredLen = ZEP_TEL_CRED_LEN;

struct TTelnet {
    // The telnet lock. Sockets are closed only under it, and every change of
    // a socket bumps generation, so the server task, which polls copies of
    // the descriptors without the lock, acts on one only when it is unchanged.
    std::mutex lock;
    int serverSock = -1;
    int clientSock = -1;
    bool localOnly = true;   // access mode 1 (else 2: any address)
    u16 requestedPort = 0;
    u16 portInUse = 0;
    u32 generation = 0;
    // The client's socket belongs to this process's user or to root; any
    // other client must log in with the credentials set.
    bool clientTrusted = false;
    bool ownUserOnly = false;  // ZepSetTelnetOwnUserOnly

    std::mutex credLock;  // guards user, password
    char user[kCredLen] = {};
    char password[kCredLen] = {};

    std::mutex windowLock;  // guards windowPid
    pid_t windowPid = 0;
};

TTelnet& Tel() {
    static TTelnet t;
    return t;
}

// ---------------------------------------------------------------- sending

// Sends all bytes, a piece with up to three tries 50 ms apart; a piece that
// still fails is dropped. Called under the telnet lock.
void SendPieceLocked(int s, const char* p, size_t n) {
    int tries = 0;
    while (n > 0) {
        const ssize_t k = ::send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            p += k;
            n -= static_cast<size_t>(k);
            tries = 0;
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (++tries >= 3) return;
        plat::SleepMs(50);
    }
}

// "\n" goes out as "\n\r", as the client's terminal expects after each line.
void SendTextLocked(int s, const char* p, size_t n) {
    while (n > 0) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        if (!nl) {
            SendPieceLocked(s, p, n);
            return;
        }
        const size_t k = static_cast<size_t>(nl - p);
        if (k) SendPieceLocked(s, p, k);
        SendPieceLocked(s, "\n\r", 2);
        p = nl + 1;
        n -= k + 1;
    }
}

BOOL32 SendText(const char* p, size_t n) {
    TTelnet& t = Tel();
    std::lock_guard<std::mutex> lk(t.lock);
    if (t.clientSock < 0) return FALSE;
    SendTextLocked(t.clientSock, p, n);
    return TRUE;
}

// The log task's screen output.
void ScreenSink(const char* pText, u32 dwLen, void*) { SendText(pText, dwLen); }

// The server task may be polling the socket, which keeps it alive past
// close(); shutdown ends the connection or the listening at once.
void CloseSock(int s) {
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

void CloseClientLocked(TTelnet& t) {
    if (t.clientSock >= 0) CloseSock(t.clientSock);
    t.clientSock = -1;
    t.clientTrusted = false;
    ++t.generation;
}

void CloseServerLocked(TTelnet& t) {
    if (t.serverSock >= 0) CloseSock(t.serverSock);
    t.serverSock = -1;
    t.portInUse = 0;
    ++t.generation;
}

bool CredentialsSet() {
    TTelnet& t = Tel();
    std::lock_guard<std::mutex> lk(t.credLock);
    return t.user[0] != 0 && t.password[0] != 0;
}

// Compares an entry with a stored credential over the whole buffer, so the
// time taken does not tell how much of it matched.
bool CredentialEquals(const char* entry, const char* stored) {
    char a[kCredLen] = {};
    for (u32 i = 0; i + 1 < kCredLen && entry[i]; ++i) a[i] = entry[i];
    u8 diff = 0;
    for (u32 i = 0; i < kCredLen; ++i) diff |= static_cast<u8>(a[i] ^ stored[i]);
    volatile u8 sink = diff;  // keep the loop whole
    return sink == 0;
}

// ---------------------------------------------------------------- the server socket

// Opens a listener: loopback only unless any address is admitted. Address
// reuse lets a mode change or a restart take the port back while connections
// on it are open or closing; Linux still refuses a port another socket listens on.
int OpenListener(u16 port, bool localOnly) {
    return PassiveTcp(port, TRUE, htonl(localOnly ? INADDR_LOOPBACK : INADDR_ANY));
}

// The port in use before (prefer), else the asked port, else the first free
// one from 2500 to 7999.
int OpenServer(u16 prefer, u16 requested, bool localOnly, u16* pPort) {
    // The listener just closed is released once the server task's poll lets
    // go of it: give the old port a few moments.
    for (int i = 0; prefer != 0 && i < 5; ++i) {
        const int s = OpenListener(prefer, localOnly);
        if (s >= 0) {
            *pPort = prefer;
            return s;
        }
        plat::SleepMs(100);
    }
    if (requested != 0) {
        const int s = OpenListener(requested, localOnly);
        if (s >= 0) {
            *pPort = requested;
            return s;
        }
    }
    for (u32 p = kFirstPort; p <= kLastPort; ++p) {
        const int s = OpenListener(static_cast<u16>(p), localOnly);
        if (s >= 0) {
            *pPort = static_cast<u16>(p);
            return s;
        }
    }
    return -1;
}

// Opens the server anew for the current mode, keeping its port when it can.
bool ReopenServer() {
    TTelnet& t = Tel();
    u16 prefer, requested;
    bool localOnly;
    {
        std::lock_guard<std::mutex> lk(t.lock);
        prefer = t.portInUse;
        requested = t.requestedPort;
        localOnly = t.localOnly;
        CloseServerLocked(t);
    }
    u16 port = 0;
    const int s = OpenServer(prefer, requested, localOnly, &port);
    if (s < 0) return false;
    {
        std::lock_guard<std::mutex> lk(t.lock);
        if (t.serverSock >= 0) CloseSock(t.serverSock);
        t.serverSock = s;
        t.portInUse = port;
        ++t.generation;
    }
    std::printf("[zep]ZepTelInit sucessed,port:%u\n", port);
    return true;
}

// ---------------------------------------------------------------- the session's host

std::string ProgramStem() {
    const std::string s = plat::ProgramName();
    return s.substr(0, s.find('.'));
}

using TDebugCmd = ZepParam (*)(ZepParam, ZepParam, ZepParam, ZepParam, ZepParam, ZepParam, ZepParam, ZepParam,
                               ZepParam, ZepParam);

// The symbol when it is a function defined in the module behind handle itself:
// a lookup through a module handle also searches the libraries it depends on
// (the C library among them), which are no debug commands.
void* OwnFunction(void* handle, const char* name) {
    dlerror();
    void* p = dlsym(handle, name);
    if (!p) return nullptr;
    link_map* mine = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &mine) != 0 || !mine) return nullptr;
    Dl_info info;
    link_map* owner = nullptr;
    if (!dladdr1(p, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != mine) return nullptr;
    ElfW(Sym)* sym = nullptr;
    if (!dladdr1(p, &info, reinterpret_cast<void**>(&sym), RTLD_DL_SYMENT) || !sym) return nullptr;
    const unsigned type = ELF64_ST_TYPE(sym->st_info);
    if (type != STT_FUNC && type != STT_GNU_IFUNC) return nullptr;
    if (info.dli_saddr != p) return nullptr;
    return p;
}

// Registered modules in order, then the module named at start-up (the
// program itself when none was named). Never any other loaded library.
void* FindCommand(const char* name) {
    for (u32 i = 0; i < 20; ++i) {
        void* h = nullptr;
        if (!ZepModuleEntryGet(i, &h, nullptr, 0)) continue;
        if (void* p = OwnFunction(h, name)) return p;
    }
    const char* mod = ZepState().moduleName;
    void* h = mod[0] ? ZepLoadedModuleOpen(mod) : dlopen(nullptr, RTLD_NOW);
    if (!h) return nullptr;
    void* p = OwnFunction(h, name);
    dlclose(h);
    return p;
}

void CallAndPrint(void* fn, const ZepParam* a) {
    auto f = reinterpret_cast<TDebugCmd>(fn);
    const ZepParam r = f(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    ZepPrintf(TRUE, FALSE, "\nvalue=%d\n", static_cast<int>(static_cast<u32>(r)));
}

void PrintHelp() {
    static const char* const lines[] = {
        "  ZepNodeShow       : show information about all extern nodes\n",
        "  ZepAppShow        : show information about all apps on this node\n",
        "  ZepInstShow AppId : show information about all instances in specified app\n",
        "  ZepInstShowAll    : show information about all instances on this node\n",
        "  ZepTrcAllOn       : enable all trace flags of all apps\n",
        "  ZepTrcAllOff\t    : disable all trace flags of all apps\n",
        "  ZepSendTrcOn      : enable trace for all outgoing messages\n",
        "  ZepSendTrcOff     : disable trace for all outgoing messages\n",
        "  ZepRcvTrcOn       : enable trace for all incoming messages\n",
        "  ZepRcvTrcOff      : disable trace for all incoming messages\n",
        "  ZepLogShow        : print old zep log state\n",
        "  zepshowlogconf    : print zep log configuration\n",
        "  ZepOpenLogFileEx  szFileName  szDir dwMaxSizeKB dwMaxFiles : enable log file\n",
        "  ZepCloseLogFile   : disable log file\n",
        "  ZepLogDebug       : 0 off the logdebug ,1 on the log debug\n",
        "  zepms             : Show All regist Moudle in Zep\n",
        "  zeprc             : run the function in module,useage: zeprc [moduleNum] [funcName] [funcArge]\n",
        "  zepsetloglevel AppID FileLevel ScreenLevel : set level for App and non app's log\n  ##  AppID, 0 for "
        "non app's log ( CInstance::log() ); non 0 for non app's log( ZepLog() )\n",
        "  ZepResumeScrnLog  : enable print log on telnet\n",
        "  ZepStopScrnLog    : disable print log on telnet\n",
        "  zepsetmodloglev ModuleId Level szModName   : set module's log level and module's name\n"
        "  ## ModuleId, such as 0 (MOD_ZEP) 1 (MOD_ZEPEXT) 3(MOD_ZEPSIP) and your own definition\n"
        "  ## Level, 1: ERROR  2: WARNING  3: CRITICAL 4: EVENT  5: PROGRESS  6: FREQ_EVENT 7: TIMER  8: TRIVIAL  "
        ">=9: ALL\n"
        "  ## szModName, must be string(0 as null string), i.e. \"MyModule\". null string will use configured "
        "name\n",
        "  zepsetglblogprintlev Level  : set global log print level, such as ZEP_LOG() ZEP_CLASSLOG()\n"
        "  ## Level, see zepsetmodloglev help\n",
        "  zepsetlogtimelevel Level    : whether include time info in log\n"
        "  ## Level, 0: not include; 1: include second level; 255: include ms level\n",
        "  zepsetlogcompileinfo Level  : whether include compiling info in log\n"
        "  ## Level, 0: not include; 1: include\n",
        "  zepsetlogprefix Level       : whether include prefix(such as tid/app/inst/task/state) info in log\n"
        "  ## Level, 0: not include; 1: include\n",
        "  zepsetwrlog Level           : set write run log level\n"
        "  ## Level, 0: not write run log to file; other: see zepsetmodloglev help\n",
        "  zepsetwelog Level           : whether write error log\n  ## Level, 0: no; other: yes\n",
    };
    ZepPrintf(TRUE, FALSE, "\n----------------------------zeplib.lib-------------------------------\n");
    ZepPrintf(TRUE, FALSE, "Zep Version: %s Compile Time: %s  %s\n", "ZEP.MSG_COMPRESS.64Bit.20160308", __TIME__,
              __DATE__);
    for (const char* l : lines) ZepPrintf(TRUE, FALSE, "%s", l);
}

// The shell's session host: the client socket, the stored credentials, the
// module registry and the program's own symbols.
class CTelHost final : public ITelHost {
public:
    void Print(const char* s) override { ZepTelePrint(s); }
    void Report(const char* s) override { ZepPrintf(TRUE, FALSE, "%s", s); }
    bool UserMatches(const char* e) override { return Matches(e, &TTelnet::user); }
    bool PasswordMatches(const char* e) override { return Matches(e, &TTelnet::password); }
    void Drop() override {
        TTelnet& t = Tel();
        std::lock_guard<std::mutex> lk(t.lock);
        CloseClientLocked(t);
    }
    std::string PromptName() override {
        std::string name = ZepGetTelePrompt();
        return name.empty() ? ProgramStem() : name;
    }
    BOOL32 ModuleEntry(u32 i, void** h, char* name, u32 len) override { return ZepModuleEntryGet(i, h, name, len); }
    void* FindCommand(const char* name) override { return ::FindCommand(name); }
    void* FindInModule(void* h, const char* name) override { return OwnFunction(h, name); }
    void Call(void* fn, const ZepParam* a) override { CallAndPrint(fn, a); }
    void Help() override { PrintHelp(); }
    void Pause(u32 ms) override { plat::SleepMs(ms); }
    void ScreenLog(bool on) override { ZepLogSettings().scrnLogEnable = on ? 1 : 0; }

private:
    // Empty credentials log in only a client of this process's own user.
    static bool Matches(const char* e, char (TTelnet::*cred)[kCredLen]) {
        TTelnet& t = Tel();
        bool trusted;
        {
            std::lock_guard<std::mutex> lk(t.lock);
            trusted = t.clientTrusted;
        }
        if (!trusted && !CredentialsSet()) return false;
        std::lock_guard<std::mutex> lk(t.credLock);
        return CredentialEquals(e, t.*cred);
    }
};

void AcceptClient(CTelSession& ss, u32 gen) {
    TTelnet& t = Tel();
    int s = -1;
    {
        std::lock_guard<std::mutex> lk(t.lock);
        if (gen != t.generation || t.serverSock < 0) return;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        s = ::accept4(t.serverSock, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (s >= 0) {
            // Other addresses than 127.0.0.1 only in mode 2, and only while a login is required.
            const bool local = peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
            if (!local && (t.localOnly || !CredentialsSet())) {
                SendPieceLocked(s, "only localhost can telnet,closed by telnetSvr\n", 46);
                ::close(s);
                return;
            }
            // On this machine, another user's client must log in: with no
            // credentials set it cannot, and is turned away.
            const bool trusted = local && plat::PeerIsOwnUser(s, true);
            if (local && !trusted && t.ownUserOnly) {
                static const char kOwnOnly[] = "this console serves its own user only,closed by telnetSvr\n";
                SendPieceLocked(s, kOwnOnly, sizeof kOwnOnly - 1);
                ::close(s);
                return;
            }
            if (!trusted && !CredentialsSet()) {
                static const char kRefused[] = "another user must log in,closed by telnetSvr\n";
                SendPieceLocked(s, kRefused, sizeof kRefused - 1);
                ::close(s);
                return;
            }
            if (t.clientSock >= 0) {
                SendPieceLocked(t.clientSock, "another telnet client log in\n", 29);
                CloseClientLocked(t);
            }
            t.clientSock = s;
            t.clientTrusted = trusted;
            ++t.generation;
        }
    }
    if (s < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) plat::SleepMs(500);
        return;
    }
    ss.Reset();
    // The offers go through the log queue, in order with other screen output.
    static const u8 offers[5][3] = {{255, 253, 1}, {255, 253, 34}, {255, 253, 33}, {255, 251, 1}, {255, 251, 3}};
    for (const auto& o : offers) ZepConsoleText(reinterpret_cast<const char*>(o), 3);
    static const char banner[] = "*===============================================================\n";
    ZepTelePrint(banner);
    ZepTelePrint("Welcome to use the telnet server.\n");
    ZepTelePrint(banner);
    ZepLogSettings().scrnLogEnable = 1;
    plat::SleepMs(1000);
    ss.Start();
}

void ReadClient(CTelSession& ss, u32 gen) {
    TTelnet& t = Tel();
    u8 b = 0;
    {
        std::lock_guard<std::mutex> lk(t.lock);
        if (gen != t.generation || t.clientSock < 0) return;
        const ssize_t n = ::recv(t.clientSock, &b, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {
            // The client closed or failed; the server keeps listening.
            CloseClientLocked(t);
            ss.Reset();
            return;
        }
    }
    ss.HandleByte(b);
}

void TeleDaemon(ZepParam) {
    TTelnet& t = Tel();
    TZepState& st = ZepState();
    CTelHost host;
    CTelSession ss(host);
    while (!st.quitting) {
        pollfd fds[2];
        nfds_t n = 0;
        int serverIdx = -1, clientIdx = -1;
        u32 gen;
        {
            std::lock_guard<std::mutex> lk(t.lock);
            gen = t.generation;
            if (t.serverSock >= 0) {
                serverIdx = static_cast<int>(n);
                fds[n++] = pollfd{t.serverSock, POLLIN, 0};
            }
            if (t.clientSock >= 0) {
                clientIdx = static_cast<int>(n);
                fds[n++] = pollfd{t.clientSock, POLLIN, 0};
            }
        }
        if (clientIdx < 0 && ss.Login() != ZEP_LOGIN_NONE) ss.Reset();  // the client went meanwhile
        const int rc = ::poll(fds, n, 300);
        if (st.quitting) break;
        if (rc < 0) {
            if (errno == EINTR) continue;
            std::printf("TeleDaemon : Telnet Server Select Error %d!!! \r\n", errno);
            plat::SleepMs(300);
            continue;
        }
        if (rc == 0) continue;
        if (serverIdx >= 0 && (fds[serverIdx].revents & POLLIN)) AcceptClient(ss, gen);
        if (clientIdx >= 0 && (fds[clientIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
            ReadClient(ss, gen);
        } else if (clientIdx >= 0 && (fds[clientIdx].revents & POLLNVAL)) {
            plat::SleepMs(10);  // closed under us; the next round sees the change
        }
    }
    {
        std::lock_guard<std::mutex> lk(t.lock);
        CloseClientLocked(t);
        CloseServerLocked(t);
    }
    const u32 myId = ZepTaskIdSelf();
    ZepTaskRegRemove(myId);
    std::printf("[TeleDaemon] del task[%x]\n", myId);
}

}  // namespace

// ---------------------------------------------------------------- interfaces

BOOL32 ZepTelInit(u16 wPort) {
    TTelnet& t = Tel();
    {
        std::lock_guard<std::mutex> lk(t.lock);
        t.portInUse = 0;
        t.requestedPort = wPort;
        t.localOnly = true;
        CloseServerLocked(t);
        CloseClientLocked(t);
    }
    u16 port = 0;
    const int s = OpenServer(0, wPort, true, &port);
    if (s < 0) return FALSE;
    {
        std::lock_guard<std::mutex> lk(t.lock);
        t.serverSock = s;
        t.portInUse = port;
        ++t.generation;
    }
    ZepSetScreenSink(ScreenSink, nullptr);
    std::printf("[zep]ZepTelInit sucessed,port:%u\n", port);
    return TRUE;
}

void ZepSetTelnetOwnUserOnly(BOOL32 bOn) {
    TTelnet& t = Tel();
    std::lock_guard<std::mutex> lk(t.lock);
    t.ownUserOnly = bOn != FALSE;
}

TASKHANDLE ZepTeleDaemonStart(u16 wPort, u32* pdwTaskId) {
    TASKHANDLE h = ZepTaskCreate(TeleDaemon, "ZepTeleDeamon", 60, 20480, wPort, 0, pdwTaskId);
    if (h) ZepTaskRegAdd(h, *pdwTaskId, "ZepTeleDeamon");
    return h;
}

void ZepTelClose() {
    TTelnet& t = Tel();
    {
        std::lock_guard<std::mutex> lk(t.lock);
        CloseClientLocked(t);
        CloseServerLocked(t);
    }
    std::lock_guard<std::mutex> lk(t.windowLock);
    if (t.windowPid > 0) {
        if (::waitpid(t.windowPid, nullptr, WNOHANG) == 0) {
            ::kill(t.windowPid, SIGKILL);
            ::waitpid(t.windowPid, nullptr, 0);
        }
        t.windowPid = 0;
    }
}

void ZepTelWindowOpen() {
    TTelnet& t = Tel();
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        ZepLog(ERROR_LEV, "Zep: no display, no telnet window\n");
        std::printf("Zep: no display, no telnet window\n");
        return;
    }
    char port[16];
    std::snprintf(port, sizeof port, "%u", ZepTelGetPort());
    char a0[] = "x-terminal-emulator", a1[] = "-e", a2[] = "telnet", a3[] = "127.0.0.1";
    char* argv[] = {a0, a1, a2, a3, port, nullptr};
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, a0, nullptr, nullptr, argv, environ);
    if (err == ENOENT) {
        ZepLog(ERROR_LEV, "Zep: no terminal emulator, no telnet window\n");
        std::printf("Zep: no terminal emulator, no telnet window\n");
        return;
    }
    if (err != 0) {
        ZepLog(ERROR_LEV, "Zep: create process for shell failed %u. \n", static_cast<u32>(err));
        std::printf("Zep: create process for shell failed %u.\n", static_cast<u32>(err));
        return;
    }
    std::lock_guard<std::mutex> lk(t.windowLock);
    t.windowPid = pid;
}

BOOL32 ZepSetTeleMode(u32 dwMode) {
    if (!ZepIsInitialized()) return FALSE;
    TTelnet& t = Tel();
    switch (dwMode) {
        case 0: {
            std::lock_guard<std::mutex> lk(t.lock);
            CloseClientLocked(t);
            CloseServerLocked(t);
            return TRUE;
        }
        case 1:
        case 2: {
            const bool localOnly = dwMode == 1;
            if (!localOnly && !CredentialsSet()) {
                std::printf("Zep: telnet from any address needs a user name and password\n");
                return FALSE;
            }
            bool reopen;
            {
                std::lock_guard<std::mutex> lk(t.lock);
                if (localOnly && !t.localOnly) CloseClientLocked(t);
                // The listener's address follows the mode: loopback, or every address.
                reopen = t.serverSock < 0 || t.localOnly != localOnly;
                t.localOnly = localOnly;
            }
            return reopen ? (ReopenServer() ? TRUE : FALSE) : TRUE;
        }
        default: std::printf("Unknow mode :%u\n", dwMode); return FALSE;
    }
}

void ZepSetTelnetUser(const char* szUser, const char* szPassword) {
    const char* user = szUser ? szUser : "";
    const char* pass = szPassword ? szPassword : "";
    if (std::strlen(user) > kCredLen - 1) {
        ZepPrintf(TRUE, FALSE, "Zep: telnet username is too long!\n");
        return;
    }
    if (std::strlen(pass) >= kCredLen) {
        ZepPrintf(TRUE, FALSE, "Zep: telnet password is too long!\n");
        return;
    }
    TTelnet& t = Tel();
    std::lock_guard<std::mutex> lk(t.credLock);
    std::memset(t.user, 0, sizeof t.user);
    std::memset(t.password, 0, sizeof t.password);
    std::memcpy(t.user, user, std::strlen(user));
    std::memcpy(t.password, pass, std::strlen(pass));
}

BOOL32 ZepSetTeleModeAndUser(u32 dwMode, const char* szUser, const char* szPassword) {
    if ((szUser && std::strlen(szUser) > kCredLen - 1) || (szPassword && std::strlen(szPassword) > kCredLen - 1))
        return FALSE;
    TTelnet& t = Tel();
    char oldUser[sizeof t.user], oldPass[sizeof t.password];
    {
        std::lock_guard<std::mutex> lk(t.credLock);
        std::memcpy(oldUser, t.user, sizeof oldUser);
        std::memcpy(oldPass, t.password, sizeof oldPass);
    }
    ZepSetTelnetUser(szUser, szPassword);
    const BOOL32 bOk = ZepSetTeleMode(dwMode);
    if (!bOk) {
        std::lock_guard<std::mutex> lk(t.credLock);
        std::memcpy(t.user, oldUser, sizeof t.user);
        std::memcpy(t.password, oldPass, sizeof t.password);
    }
    // The copy of the old password does not outlive the call.
    explicit_bzero(oldPass, sizeof oldPass);
    return bOk;
}

BOOL32 ZepTelePrint(const char* szText) {
    if (!szText) return FALSE;
    return SendText(szText, std::strlen(szText));
}

u16 ZepTelGetPort() {
    TTelnet& t = Tel();
    std::lock_guard<std::mutex> lk(t.lock);
    return t.serverSock >= 0 ? t.portInUse : 0;
}

void ZepTelSocketsGet(int* pServer, int* pClient) {
    TTelnet& t = Tel();
    std::lock_guard<std::mutex> lk(t.lock);
    if (pServer) *pServer = t.serverSock;
    if (pClient) *pClient = t.clientSock;
}

// ---------------------------------------------------------------- prompt

namespace {
struct TPrompt {
    std::mutex mu;  // guards text
    char text[22] = {};
};
TPrompt& Prompt() {
    static TPrompt p;
    return p;
}
}  // namespace

BOOL32 ZepSetTelePrompt(const char* szName) {
    if (!szName || std::strlen(szName) > 21) return FALSE;
    auto& p = Prompt();
    std::lock_guard<std::mutex> lk(p.mu);
    std::snprintf(p.text, sizeof p.text, "%s", szName);
    return TRUE;
}

const char* ZepGetTelePrompt() { return Prompt().text; }
