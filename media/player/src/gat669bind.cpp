// Binding of a GA/T 669 vendor library and the way to the overlay hook.
#include "gat669bind.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "nexoplay/nexoplay.h"
#include "platform/module.h"
#include "portframe.h"
#include "submodules.h"

namespace {

// Any address inside this module serves here; DUDOVO_Startup is used so that ModuleDirOf can find
// the folder this module was loaded from.
const void* ThisModule() { return reinterpret_cast<const void*>(&DUDOVO_Startup); }

// The overlay hook library: loaded once per process on first use and kept
// until the process ends. The mutex guards the handle.
struct THookModule {
    std::mutex cs;
    void* hModule = nullptr;
};
// The table is a function-local static, so it is built once, on the first call, and its
// initialisation is thread-safe under C++11 rules.
THookModule& HookModule() {
    static THookModule m;
    return m;
}

// F is deduced from the member's own pointer type, so each symbol is cast to that entry point's
// signature. Whatever plat::ModuleSymbol gives for a missing name is stored as it is, and callers
// test each pointer before calling it.
template <class F>
void Resolve(void* hModule, const char* szName, F* pfn) {
    *pfn = reinterpret_cast<F>(plat::ModuleSymbol(hModule, szName));
}

}  // namespace

std::string Gat669HookPath() { return ModuleDirOf(ThisModule()) + "/" + plat::SharedObjectName("nexogathook.dll"); }

BOOL32 CComGat669::Load(const char* szPath, void* hModule, void** phLoaded) {
    // It is cleared first so that the caller sees null on every early return, including the case
    // where a module is already bound.
    if (phLoaded) *phLoaded = nullptr;
    if (!szPath) return 0;
    // A second Load keeps the first binding and ignores both hModule and szPath.
    if (m_hDll) return 1;
    if (!hModule) {
        std::string err;
        hModule = plat::LoadModule(szPath, &err);
        if (!hModule) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "load gat669_xxx.dll failed:%s", err.c_str());
            return 0;
        }
        // Only a module this call loaded itself is reported, so the caller knows which one to free
        // if initialisation fails later.
        if (phLoaded) *phLoaded = hModule;
    }
    m_hDll = hModule;
// This expands to one Resolve per GAT669_FUNCTIONS entry and fills the public member of the same
// name.
#define GAT669_RESOLVE(name) Resolve(hModule, #name, &name);
    GAT669_FUNCTIONS(GAT669_RESOLVE)
#undef GAT669_RESOLVE
    auto P = [](auto pfn) { return reinterpret_cast<void*>(pfn); };
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag,
                 "in comgat669,func ptr,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p,%p",
                 P(GAT669_Init), P(GAT669_Clear), P(GAT669_OpenStream), P(GAT669_Play), P(GAT669_ChangePlayWnd),
                 P(GAT669_InputVideoData), P(GAT669_InputAudioData), P(GAT669_CloseStream), P(GAT669_SetDecCallBack),
                 P(GAT669_GetSdkVersion), P(GAT669_GetLastError), P(GAT669_StartDataRecord),
                 P(GAT669_StopDataRecord), P(GAT669_OpenFile), P(GAT669_CloseFile), P(GAT669_Pause),
                 P(GAT669_ReplaySpeed), P(GAT669_OneByOne), P(GAT669_GetRecordTime), P(GAT669_SetReplayPos),
                 P(GAT669_GetReplayPos), P(GAT669_Stop), P(GAT669_SnapShot), P(GAT669_SetAudioMute),
                 P(GAT669_SetAudioVolume), P(GAT669_OneByOneBegin), P(GAT669_OneByOneEnd), P(GAT669_GetBuffValue));
    return 1;
}

void CComGat669::Unload() {
    // Nothing is freed here. The hook caches and their resolved flags are reset too, so a later
    // binding looks the hook entries up again.
    m_hDll = nullptr;
#define GAT669_FORGET(name) name = nullptr;
    GAT669_FUNCTIONS(GAT669_FORGET)
#undef GAT669_FORGET
    m_pfnHookSet = m_pfnHookSetEx = m_pfnHookGet = nullptr;
    m_bHookSet = m_bHookSetEx = m_bHookGet = false;
}

std::string CComGat669::GetErrorText() const {
    if (!GAT669_GetLastError) return {};
    // The vendor may fill up to 99 bytes. Byte 99 is zeroed anyway, so the text is terminated
    // whatever the vendor wrote.
    char szText[100] = {};
    const int nCode = GAT669_GetLastError(szText, 99);
    szText[99] = 0;
    char sz[512];
    std::snprintf(sz, sizeof sz, "errcode=%d,errstr=%s", nCode, szText);
    return sz;
}

void* CComGat669::HookEntry(int nPort, void** ppCached, bool* pbResolved, const char* szName, int* pnCode) {
    void* hHook = nullptr;
    {
        THookModule& hm = HookModule();
        // Only the load runs under the lock. The handle is copied out and the symbol lookup below
        // runs unlocked, which relies on the hook library never being freed.
        std::lock_guard lock(hm.cs);
        if (!hm.hModule) {
            const std::string path = Gat669HookPath();
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]gat669:dlopen osd hook dll:%s start.", nPort, path.c_str());
            std::string err;
            hm.hModule = plat::LoadModule(path, &err);
            // A failed load is not remembered. The handle stays null, so the next hook call tries
            // the load again.
            if (!hm.hModule) {
                NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]gat669:dlopen osd hook dll failed. %s", nPort, err.c_str());
                *pnCode = GAT669_ERR_NO_HOOK;
                return nullptr;
            }
        }
        hHook = hm.hModule;
    }
    // The flag is set even when the lookup gives null. A missing entry is therefore looked up once
    // per binding, and each later call reports GAT669_ERR_NO_HOOK_ENTRY.
    if (!*pbResolved) {
        *ppCached = plat::ModuleSymbol(hHook, szName);
        *pbResolved = true;
    }
    if (!*ppCached) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]gat669:osd hook has no %s", nPort, szName);
        *pnCode = GAT669_ERR_NO_HOOK_ENTRY;
    }
    return *ppCached;
}

int CComGat669::HookSetOsdParam(int nPort, GAT669_HWND hWnd, TVXOsdBmpParam* pParam, int bShow) {
    int nCode = 0;
    auto pfn = reinterpret_cast<PFN_HAPI_SetOsdParam>(
        HookEntry(nPort, &m_pfnHookSet, &m_bHookSet, "HAPI_SetOsdParam", &nCode));
    // nCode stays 0 only when an entry was found. Otherwise it holds HookEntry's failure code, and
    // that code is returned without calling anything.
    return pfn ? pfn(nPort, hWnd, pParam, bShow) : nCode;
}

int CComGat669::HookSetOsdParamEx(int nPort, GAT669_HWND hWnd, VX_OSD_MODECONFIG* pCfg) {
    int nCode = 0;
    auto pfn = reinterpret_cast<PFN_HAPI_SetOsdParamEx>(
        HookEntry(nPort, &m_pfnHookSetEx, &m_bHookSetEx, "HAPI_SetOsdParamEx", &nCode));
    return pfn ? pfn(nPort, hWnd, pCfg) : nCode;
}

int CComGat669::HookGetOsdParam(int nPort, const char* szPath, GAT669_HWND* phWnd, int* pnEnabled, int* pnFlags) {
    void* hHook = nullptr;
    {
        THookModule& hm = HookModule();
        std::lock_guard lock(hm.cs);
        hHook = hm.hModule;
    }
    // Unlike the set calls, this never loads the hook library; it only uses a handle that an
    // earlier OSD set call left behind.
    if (!hHook) return GAT669_ERR_NO_HOOK;
    if (!m_bHookGet) {
        m_pfnHookGet = plat::ModuleSymbol(hHook, "HAPI_GetOsdParam");
        m_bHookGet = true;
    }
    if (!m_pfnHookGet) return GAT669_ERR_NO_HOOK_ENTRY;
    return reinterpret_cast<PFN_HAPI_GetOsdParam>(m_pfnHookGet)(nPort, szPath, phWnd, pnEnabled, pnFlags);
}
