// Ports by company: the built-in back end, plug-in adapters loaded from
// "<code>/libplayadapter<code>.so" in the library's folder, and the company
// registry of GA/T 669 library paths.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "devproxy.h"
#include "gat669proxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "platform/module.h"
#include "portframe.h"
#include "submodules.h"

namespace {

constexpr const char* kBuiltinCompany = "varonix";
constexpr size_t kMaxPathLen = 512;

using PFN_CreateDecoder = IDevProxy* (*)();
using PFN_DeleteDecode = void (*)(IDevProxy*);

struct TCompanyInfo {
    std::string path;        // the registered path, or the company name
    void* module = nullptr;  // the GA/T 669 library once a port bound it
};

// The company registry; the library lock guards it.
std::map<std::string, TCompanyInfo>& Registry() {
    static std::map<std::string, TCompanyInfo> m;
    return m;
}

bool IsAdapterCompany(const char* sz) {
    return std::strcmp(sz, "dh") == 0 || std::strcmp(sz, "hk") == 0 || std::strcmp(sz, "td") == 0;
}

// A name that becomes part of a library path: no folder separators and no "..".
bool SafePathPart(const char* sz) {
    return !std::strchr(sz, '/') && !std::strchr(sz, '\\') && !std::strstr(sz, "..");
}

const void* ThisModule() { return reinterpret_cast<const void*>(&DUDOVO_GetPort); }

// Loads the company's adapter and makes its object; null with the log lines
// of the failing step. A library without createDecoder, or whose
// createDecoder answers null, is unloaded again.
IDevProxy* CreateAdapter(const char* szCompany) {
    const std::string dir = ModuleDirOf(ThisModule());
    const std::string code = szCompany;
    // The adapter's own libraries are found through its run path; the
    // process's current directory is not changed.
    const std::string path = dir + "/" + code + "/" + plat::SharedObjectName("playadapter" + code + ".dll");
    NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "start to create %s ", path.c_str());
    std::string err;
    void* hModule = plat::LoadModule(path, &err);
    if (!hModule) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "new %s failed", path.c_str());
        NexoPrintLog(NEXO_LOG_ERROR, "", "<%s>[L%d] failed! %s\n", "DUDOVO_GetPortExt", __LINE__, err.c_str());
        return nullptr;
    }
    auto create = reinterpret_cast<PFN_CreateDecoder>(plat::ModuleSymbol(hModule, "createDecoder"));
    if (!create) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "found createDecoder failed");
        plat::FreeModule(hModule);
        return nullptr;
    }
    IDevProxy* p = create();
    if (!p) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "createFuncation failed");
        plat::FreeModule(hModule);
        return nullptr;
    }
    p->m_hModule = hModule;
    return p;
}

// Destroys a back end the way its kind asks for.
void DestroyBackEnd(IDevProxy* p) {
    if (p->m_hModule == DEVPROXY_BUILTIN || p->m_hModule == DEVPROXY_GAT669) {
        delete p;
        return;
    }
    // The handle is read before the object goes.
    void* hModule = const_cast<void*>(p->m_hModule);
    auto destroy = reinterpret_cast<PFN_DeleteDecode>(plat::ModuleSymbol(hModule, "deleteDecode"));
    if (!destroy) return;  // object and library stay; the port is free already
    destroy(p);
    plat::FreeModule(hModule);
}

}  // namespace

// A GA/T 669 port: the company's registered library (a path holding a "/"
// is the library itself, any other name a company code looked for in
// nexoplay's folder), or the company's own library by default. The registry
// keeps the module once a port bound it, so later ports of the company
// share it; the last clean-up frees it.
IDevProxy* CreateGAT669ByRegisterPath(const char* szCompany) {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, " enter CreateGAT669ByRegisterPath %s", szCompany);
    if (!SafePathPart(szCompany)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> company name refused: %s", __func__, szCompany);
        return nullptr;
    }
    std::lock_guard lib(LibraryLock());
    auto& reg = Registry();
    auto it = reg.find(szCompany);
    if (it == reg.end()) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "found %s path failed,using default path!", szCompany);
        it = reg.emplace(szCompany, TCompanyInfo{szCompany, nullptr}).first;
    } else {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "found %s path:%s,dll handle:%p", szCompany, it->second.path.c_str(),
                     it->second.module);
    }
    TCompanyInfo& info = it->second;
    // A registered name without a folder is a company code: the same rules
    // as for the company's own name.
    if (info.path.find('/') == std::string::npos && !SafePathPart(info.path.c_str())) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> gat:%s path refused: %s", __func__, szCompany, info.path.c_str());
        return nullptr;
    }
    auto p = std::make_unique<CGat669Proxy>(info.path.c_str(), info.module);
    if (!p->Created()) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> gat:%s create decoder fail", __func__, szCompany);
        return nullptr;
    }
    info.module = p->Module();
    return p.release();
}

void ClearCompanyRegistry() {
    std::lock_guard lib(LibraryLock());
    for (auto& [name, info] : Registry()) {
        if (!info.module) continue;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "FreeLibrary:%s", info.path.c_str());
        plat::FreeModule(info.module);
    }
    Registry().clear();
}

std::size_t CompanyCount() {
    std::lock_guard lib(LibraryLock());
    return Registry().size();
}

NEXO_EXPORT int DUDOVO_GetPortExt(signed char const* szCompanyIn, int bHw, int* pnPort) {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%p]enter DUDOVO_GetPortExt", static_cast<void*>(pnPort));
    if (!pnPort) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> ppPort null", "DUDOVO_GetPortExt");
        return 0;
    }
    const char* szCompany = reinterpret_cast<const char*>(szCompanyIn);
    IDevProxy* p = nullptr;
    if (!szCompany || !szCompany[0] || std::strcmp(szCompany, kBuiltinCompany) == 0) {
        p = new (std::nothrow) CVXDevProxy(bHw);
        if (!p) return 0;
        p->m_hModule = DEVPROXY_BUILTIN;
    } else if (IsAdapterCompany(szCompany)) {
        p = CreateAdapter(szCompany);
        if (!p) return 0;
    } else {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "start to create gat669:%s ", szCompany);
        p = CreateGAT669ByRegisterPath(szCompany);
        if (!p) {
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "CreateGAT669ByRegisterPath %s failed", szCompany);
            return 0;
        }
        p->m_hModule = DEVPROXY_GAT669;
    }
    *pnPort = RegisterPort(p);
    if (*pnPort == -1) {
        DestroyBackEnd(p);
        return 0;
    }
    if (p->m_hModule == DEVPROXY_BUILTIN) p->SetPort(*pnPort);
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%p]quit DUDOVO_GetPortExt: %d", static_cast<void*>(pnPort), *pnPort);
    return 1;
}

NEXO_API BOOL32 DUDOVO_GetPort(const char* szCompany, i32 bHw, i32* pnPort) {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "enter DUDOVO_GetPort,company:%s,bHw:%d", szCompany ? szCompany : "(null)",
                 bHw);
    if (!DUDOVO_GetPortExt(reinterpret_cast<signed char const*>(szCompany), bHw, pnPort)) return 0;
    if (szCompany && szCompany[0] && std::strcmp(szCompany, kBuiltinCompany) != 0) return 1;
    return DUDOVO_EnableHwAcceleration(*pnPort, bHw);
}

NEXO_API BOOL32 DUDOVO_RegisterCompany(const char* szCompany, const char* szPath) {
    std::lock_guard lib(LibraryLock());
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "enter DUDOVO_RegisterCompany");
    if (PortCount() > 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "order error!");
        return 0;
    }
    // The built-in and the adapter companies never use a registered path.
    if (!szCompany || !szCompany[0] || std::strcmp(szCompany, kBuiltinCompany) == 0 || IsAdapterCompany(szCompany) ||
        !SafePathPart(szCompany)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "szCompany error!");
        return 0;
    }
    if (szPath && std::strlen(szPath) > kMaxPathLen) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "the length of path is too long!");
        return 0;
    }
    auto& reg = Registry();
    if (auto it = reg.find(szCompany); it != reg.end()) {
        if (it->second.module) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "%s is loaded,handle:%p,can not change its path:%s",
                         it->second.path.c_str(), it->second.module, szPath ? szPath : "NULL");
            return 0;
        }
        reg.erase(it);
    }
    reg.emplace(szCompany, TCompanyInfo{szPath ? szPath : szCompany, nullptr});
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "RegisterCompany:%s,path:%s!", szCompany, szPath ? szPath : "NULL");
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "quit DUDOVO_RegisterCompany");
    return 1;
}

NEXO_API void DUDOVO_FreePort(i32 nPort) {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] enter DUDOVO_FreePort", nPort);
    IDevProxy* p = nullptr;
    {
        // Taking the entry out and clearing it happen under the library lock,
        // so two frees of one port never both get the object.
        std::lock_guard lib(LibraryLock());
        p = PortEntry(nPort);
        if (p) {
            UnRegisterPort(p);
            BeginPortFree();
        }
    }
    if (p) {
        DestroyBackEnd(p);
        EndPortFree();
    }
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] quit DUDOVO_FreePort", nPort);
}
