// The library's three entry points.
#include "interceptspy.h"

using subtitle::CNexoHookFun;
using subtitle::HookManager;

namespace {
// Installs the hooks when they are not yet, and attaches the calls of
// drawing libraries loaded since: 0, or 1035 when a transaction failed.
int EnsureHooks() {
    // On the first call, HookAll must return exactly 1; any other value becomes HOOK_ERR_HOOKS.
    // After that, each call only attaches libraries loaded since.
    if (!HookManager().Installed()) return HookManager().HookAll() == 1 ? 0 : HOOK_ERR_HOOKS;
    return HookManager().HookNewLibraries() ? 0 : HOOK_ERR_HOOKS;
}
void* AsPtr(NEXOHOOK_HWND h) { return reinterpret_cast<void*>(h); }
}  // namespace

NEXOHOOK_API int HAPI_SetOsdParam(int nPort, NEXOHOOK_HWND hWnd, TVXOsdBmpParam* pParam, int bSet) {
    // The window is checked before anything else, so a bad handle installs no hooks.
    if (!HookManager().IsWindow(hWnd)) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "<%s>: wnd: %p\n", "HAPI_SetOsdParam", AsPtr(hWnd));
        return HOOK_ERR_WINDOW;
    }
    // A set call (bSet 1) needs a parameter block, and a non-null block is logged. A call with
    // bSet other than 1 and a null pParam goes on to the slot with null.
    if (bSet == 1 || pParam) {
        if (!pParam) {
            NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "<%s>: ptOsdParam: %p; \n", "HAPI_SetOsdParam",
                         static_cast<void*>(pParam));
            return HOOK_ERR_PARAM;
        }
        NexoPrintLog(NEXO_LOG_WARN, kHookTag, "<%s>: hwnd=0x%lx,%d-%d-%d-%d\n", "HAPI_SetOsdParam", hWnd, pParam->left,
                     pParam->top, pParam->right, pParam->bottom);
    }
    // Hooks are installed only after the arguments pass their checks.
    if (const int n = EnsureHooks(); n != 0) return n;
    CNexoHookFun* pSlot = nullptr;
    // CheckHook either gives the slot for nPort or returns a nonzero error, which is passed back
    // unchanged.
    if (const int n = subtitle::CheckHook(nPort, &pSlot); n != 0) return n;
    return pSlot->Nexohook_SetOsdParam(hWnd, pParam, bSet);
}

NEXOHOOK_API int HAPI_SetOsdParamEx(int nPort, NEXOHOOK_HWND hWnd, VX_OSD_MODECONFIG* pConfig) {
    if (!HookManager().IsWindow(hWnd)) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "<%s>: wnd: %p\n", "HAPI_SetOsdParamEx", AsPtr(hWnd));
        return HOOK_ERR_WINDOW;
    }
    // Unlike HAPI_SetOsdParam, a null config is rejected in every case.
    if (!pConfig) return HOOK_ERR_PARAM;
    // The text may fill its field without a terminator.
    NexoPrintLog(NEXO_LOG_WARN, kHookTag, "<%s>: hwnd=0x%lx,able:%d; mode:%d,argb:%x; size:%d; rate: %d; layer:%d; text:%.*s; %.512s\n",
                 "HAPI_SetOsdParamEx", hWnd, static_cast<int>(pConfig->m_dwEnable), static_cast<int>(pConfig->m_dwMode),
                 pConfig->m_dwColor, static_cast<int>(pConfig->m_dwFontSize), pConfig->m_nAngle, pConfig->m_nLayer,
                 static_cast<int>(sizeof pConfig->m_szText), pConfig->m_szText,
                 pConfig->m_pszFontPath ? pConfig->m_pszFontPath : "");
    if (const int n = EnsureHooks(); n != 0) return n;
    CNexoHookFun* pSlot = nullptr;
    if (const int n = subtitle::CheckHook(nPort, &pSlot); n != 0) return n;
    return pSlot->Nexohook_SetOsdParamEx(hWnd, pConfig);
}

NEXOHOOK_API int HAPI_GetOsdParam(int nPort, const char* szPath, NEXOHOOK_HWND* phWnd, int* pnEnabled, int* pnFlags) {
    // This call never installs hooks, so before any set call it returns HOOK_ERR_HOOKS.
    if (!HookManager().Installed()) return HOOK_ERR_HOOKS;
    CNexoHookFun* pSlot = nullptr;
    if (const int n = subtitle::CheckHook(nPort, &pSlot); n != 0) return n;
    u32 dwFlags = 0;
    // The flags go into a local first so that pnFlags can stay optional and receive an int.
    pSlot->GetState(phWnd, pnEnabled, &dwFlags);
    if (pnFlags) *pnFlags = static_cast<int>(dwFlags);
    // The slot's OSD buffer is saved to szPath, and the result is 0 whatever the save does.
    pSlot->SaveOsdBuf(szPath);
    return 0;
}
