// Library start-up and clean-up, the log and console configuration and the
// version: the calls a host makes around its port calls.
#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nexoplay/esinfo.h"
#include "nexoplay/nexoplay.h"
#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "platform/module.h"
#include "devproxy.h"
#include "portframe.h"
#include "submodules.h"
#include "tsps/tspsread.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"
#include "zep/zepos.h"
#include "zep/zeptelnet.h"

namespace {

constexpr const char* kZepModuleName = "REZAZUZIVEZ_ARU";
constexpr const char* kLibraryDll = "nexoplay.dll";
constexpr u16 kTelnetPort = 2520;
constexpr u32 kCredMax = 19;  // characters of the console's user name and password

// The library's start-up state; the library lock guards all of it.
struct TLibState {
    i32 bZepByUs = 0;                       // this library's ZepInit succeeded
    u32 dwLogFlags = NEXO_LOG_OFF;          // pending log configuration
    u32 dwLogMask = NEXO_LOG_ERROR | NEXO_LOG_WARN;
    std::string strLogDir;                  // at most 1023 characters
};
TLibState g_tLib;

// The module whose folder the outside libraries are loaded from.
const void* ThisModule() { return reinterpret_cast<const void*>(&DUDOVO_Startup); }

std::string LibraryName() { return plat::SharedObjectName(kLibraryDll); }

bool ValidCredential(const char* sz) { return sz && sz[0] && std::strlen(sz) <= kCredMax; }

// A password nobody knows: the console stays locked until the host sets a login.
std::string LockedPassword() {
    static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char raw[kCredMax] = {};
    size_t got = 0;
    while (got < sizeof raw) {
        const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    std::string s;
    for (unsigned char c : raw) s += kAlphabet[c % (sizeof kAlphabet - 1)];
    return s;
}

// The login this library gives the console when it starts the platform: the
// user NEXOPLAY_CONSOLE_USER (default "admin") with the password
// NEXOPLAY_CONSOLE_PASSWORD. There is no built-in password: without one the
// console gets a random one and stays closed to logins until the host calls
// DUDOVO_SetZepParameter. Neither value is ever logged.
void SetConsoleCredentials() {
    const char* user = std::getenv("NEXOPLAY_CONSOLE_USER");
    const char* pass = std::getenv("NEXOPLAY_CONSOLE_PASSWORD");
    if (!ValidCredential(user)) user = "admin";
    if (ValidCredential(pass)) {
        ZepSetTelnetUser(user, pass);
    } else {
        ZepSetTelnetUser(user, LockedPassword().c_str());
    }
}

// Starts the platform with the console on the loopback interface (the library
// lock is held). FALSE when the console mode could not be set.
BOOL32 StartPlatform() {
    if (ZepInit(FALSE, kTelnetPort, kZepModuleName, 512, 1024)) {
        g_tLib.bZepByUs = 1;
        ZepSetTelePrompt(kZepModuleName);
    } else {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s>[L%d] ZepInit %s fail", __func__, __LINE__, kZepModuleName);
    }
    BOOL32 ok = TRUE;
    if (!ZepSetTeleMode(1)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s>[L%d] ZepSetTeleMode %s fail", __func__, __LINE__,
                     kLibraryDll);
        ok = FALSE;
    }
    SetConsoleCredentials();
    // The console acts inside the host program: other local users never reach it.
    ZepSetTelnetOwnUserOnly(TRUE);
    return ok;
}

// Applies the pending log configuration at the first start-up (library lock held).
void ApplyPendingLog() {
    if (g_tLib.dwLogFlags == NEXO_LOG_OFF) return;
    if (NexoConfigLog(g_tLib.dwLogFlags, g_tLib.dwLogMask, g_tLib.strLogDir.c_str(), 5120, 32) != 0)
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> NexoConfigLog fail,\t%s\t%d", __func__, __FILE__, __LINE__);
}

}  // namespace

NEXO_API BOOL32 DUDOVO_Startup() {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "enter DUDOVO_Startup %d %d", PortCount(), StartupCount());
    std::lock_guard lib(LibraryLock());
    BOOL32 result = TRUE;
    if (PortCount() == 0 && StartupCount() == 0) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "startup");
        if (!ZepIsInitialized()) result = StartPlatform();
        // The console finds the library's exported commands under its file name.
        const std::string name = LibraryName();
        if (ZepRegistModule(name.c_str()) != TRUE)
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "<%s>[L%d] ZepRegistModule %s fail", __func__, __LINE__,
                         name.c_str());
        Dll_StartUp(ThisModule());
        // The program-stream reader this library carries reads picture size
        // and key flag through the library's own stream info parsers.
        TspsReadSetPicInfoFuncs(GetH264Info, GetH265Info, GetSvacInfo);
        const std::string dir = ModuleDirOf(ThisModule());
        ApplyPendingLog();
        StartupSubModules(dir.c_str());
        RegisterDevProxyDecoderCallbacks();
        DUDOVO_GetVersion();
    }
    ++StartupCount();
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "quit DUDOVO_Startup");
    return result;
}

NEXO_API void DUDOVO_Cleanup() {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "enter DUDOVO_Cleanup");
    std::unique_lock lib(LibraryLock());
    // An unmatched clean-up does not take the count below 0, so the next
    // start-up starts the library.
    if (StartupCount() > 0) --StartupCount();
    // A free racing this clean-up on another thread may still be destroying
    // the last port's back end, which uses the modules stopped below.
    if (PortCount() == 0 && StartupCount() == 0) WaitPortFrees(lib);
    if (PortCount() == 0 && StartupCount() == 0) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "cleanup");
        ClearCompanyRegistry();
        CleanupSubModules();
        NexoUnConfigLog();
        // The log settings given before this start-up were this run's: the next
        // first start-up begins with the log off again.
        g_tLib.dwLogFlags = NEXO_LOG_OFF;
        g_tLib.dwLogMask = NEXO_LOG_ERROR | NEXO_LOG_WARN;
        g_tLib.strLogDir.clear();
        Dll_CleanUp();
        const std::string name = LibraryName();
        if (!ZepUnRegistModule(name.c_str()))
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "<%s>[L%d] ZepUnRegistModule %s fail", __func__, __LINE__,
                         name.c_str());
        if (g_tLib.bZepByUs) {
            if (ZepIsInitialized()) ZepQuit();
            g_tLib.bZepByUs = 0;
        }
        DeletePortLocks();
    }
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "quit DUDOVO_Cleanup");
}

NEXO_API BOOL32 DUDOVO_SetLogConfig(u32 dwFlags, u32 dwLevelMask, const char* szLogDir, i32 nMaxFiles,
                                   i32 /*nUnused*/) {
    std::lock_guard lib(LibraryLock());
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "enter DUDOVO_SetLogConfig");
    g_tLib.dwLogFlags = dwFlags;
    g_tLib.dwLogMask = dwLevelMask;
    g_tLib.strLogDir.clear();
    if (szLogDir) g_tLib.strLogDir.assign(szLogDir, ::strnlen(szLogDir, 1023));
    const u32 dwFiles = nMaxFiles <= 0 ? 32u : static_cast<u32>(nMaxFiles);
    // The host may configure the log before the first start-up.
    if (!ZepIsInitialized() && StartupCount() == 0) StartPlatform();
    return NexoConfigLog(dwFlags, dwLevelMask, szLogDir ? g_tLib.strLogDir.c_str() : nullptr, 5120, dwFiles) == 0
               ? TRUE
               : FALSE;
}

NEXO_API BOOL32 DUDOVO_SetZepParameter(u32 dwTelMode, const char* szUser, const char* szPassword) {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "enter DUDOVO_SetZepParameter");
    if (dwTelMode > 2) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "DUDOVO_SetZepParameter set invalid dwTelMode:%u", dwTelMode);
        return FALSE;
    }
    // An open console needs a login the console accepts: a user name and a
    // non-empty password of at most 19 characters each. Closing it needs none.
    const bool bLogin = ValidCredential(szUser) && ValidCredential(szPassword);
    const bool bAnyLogin = (szUser && szUser[0]) || (szPassword && szPassword[0]);
    if ((dwTelMode != 0 || bAnyLogin) && !bLogin) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "DUDOVO_SetZepParameter login refused, mode:%u", dwTelMode);
        return FALSE;
    }
    // The login goes in before the mode (the console is never open to other
    // hosts with an older or empty one) and comes out again when the mode
    // cannot be set: a failed call changes nothing.
    const BOOL32 bOk = bLogin ? ZepSetTeleModeAndUser(dwTelMode, szUser, szPassword) : ZepSetTeleMode(dwTelMode);
    if (!bOk) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "ZepSetTeleMode :%u fail ", dwTelMode);
        return FALSE;
    }
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "quit DUDOVO_SetZepParameter");
    return TRUE;
}

NEXO_API u32 DUDOVO_GetVersion() {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "enter DUDOVO_GetVersion");
    LogSubModuleVersions();
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "quit DUDOVO_GetVersion");
    return DUDOVO_VERSION;
}
