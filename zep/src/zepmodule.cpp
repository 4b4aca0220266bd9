// The module registry (symbols found by name in loaded modules) and the
// program's own folder.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/module.h"
#include "zep/zeplog.h"
#include "zep/zepos.h"
#include "zepinternal.h"

namespace {

// At most 20 modules can be registered at once.
constexpr int kMaxModules = 20;

struct TModuleEntry {
    void* handle = nullptr;  // dlopen reference; null = free entry
    char name[32] = {};
};

struct TModuleRegistry {
    std::mutex mu;  // guards entries
    TModuleEntry entries[kMaxModules];
};

TModuleRegistry& Modules() {
    static TModuleRegistry r;
    return r;
}

// A reference to an already loaded module by name: the program itself by its
// own name, else a loaded shared object (never loads a new one).
void* LoadedModule(const char* szName) {
    std::string name = szName;
    // A null path gives a handle to the main program, whose dlsym lookups search its global
    // symbols.
    if (name == plat::ProgramName()) return dlopen(nullptr, RTLD_NOW);
    std::string so = plat::SharedObjectName(name);
    // RTLD_NOLOAD returns a handle only for an object that is already loaded, and raises its
    // reference count. The retry adds the lib prefix and the .so suffix, so foo becomes libfoo.so.
    void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h && so.find(".so") == std::string::npos) h = dlopen(("lib" + so + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    return h;
}

}  // namespace

BOOL32 ZepRegistModule(const char* szModuleName) {
    if (!szModuleName) return FALSE;
    void* h = LoadedModule(szModuleName);
    if (!h) {
        ZepLog(ERROR_LEV, "[GetModuleHandle] regist Module :%s return NULL,error :%d\n", szModuleName, ENOENT);
        std::printf("[GetModuleHandle] return NULL,error :%d\n", ENOENT);
        return FALSE;
    }
    auto& r = Modules();
    std::lock_guard<std::mutex> lk(r.mu);
    // Takes the first free entry and keeps the reference from LoadedModule; the same module
    // registered twice fills two entries.
    for (auto& e : r.entries) {
        if (e.handle) continue;
        e.handle = h;
        std::snprintf(e.name, sizeof e.name, "%s", szModuleName);
        return TRUE;
    }
    // With no free entry, the reference just taken is dropped.
    dlclose(h);
    ZepLog(ERROR_LEV, "ahRegModule attr is full ,i :%d\n", kMaxModules);
    std::printf("ahRegModule attr is full ,i :%d\n", kMaxModules);
    return FALSE;
}

BOOL32 ZepUnRegistModule(const char* szModuleName) {
    if (!szModuleName) return FALSE;
    // This lookup takes its own reference, which is used only to find the entry and is dropped at
    // the end.
    void* h = LoadedModule(szModuleName);
    if (!h) {
        std::printf("[GetModuleHandle] return NULL,error :%d\n", ENOENT);
        return FALSE;
    }
    auto& r = Modules();
    BOOL32 ok = FALSE;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        // Only the first entry with that handle is released.
        for (auto& e : r.entries) {
            if (e.handle != h) continue;
            dlclose(e.handle);
            e = TModuleEntry{};
            ok = TRUE;
            break;
        }
    }
    dlclose(h);
    if (!ok) {
        ZepLog(ERROR_LEV, "[zep]cann't find module :%s,Maby you didn't regist this mode this time before\n",
               szModuleName);
        std::printf("[zep]cann't find module :%s,Maby you didn't regist this mode this time before\n", szModuleName);
    }
    return ok;
}

void* ZepFindModuleSymbol(const char* szSymbol) {
    if (!szSymbol) return nullptr;
    auto& r = Modules();
    std::lock_guard<std::mutex> lk(r.mu);
    // Entries are searched by index, so the lowest-indexed registered module that exports the
    // symbol wins.
    for (auto& e : r.entries) {
        if (!e.handle) continue;
        if (void* p = dlsym(e.handle, szSymbol)) return p;
    }
    return nullptr;
}

BOOL32 ZepModuleEntryGet(u32 dwIndex, void** ppHandle, char* pName, u32 dwNameLen) {
    if (dwIndex >= static_cast<u32>(kMaxModules)) return FALSE;
    auto& r = Modules();
    std::lock_guard<std::mutex> lk(r.mu);
    const TModuleEntry& e = r.entries[dwIndex];
    if (!e.handle) return FALSE;
    if (ppHandle) *ppHandle = e.handle;
    // The name is truncated to fit dwNameLen.
    if (pName && dwNameLen) std::snprintf(pName, dwNameLen, "%s", e.name);
    return TRUE;
}

// The returned handle holds a dlopen reference of its own.
void* ZepLoadedModuleOpen(const char* szName) { return szName ? LoadedModule(szName) : nullptr; }


u32 ZepGetModuleDir(char* pBuf, u32 dwLen) {
    if (!pBuf || dwLen == 0) return 0;
    const std::string dir = plat::ProgramFolder();
    if (dir.empty()) return 0;
    return ZepCutCopy(dir.c_str(), static_cast<int>(dir.size()), dwLen, pBuf);
}
