/*
 * Holds the process-wide hook state. Its calls install, extend and remove the drawing hooks,
 * create slots on demand, release them, and find a slot by window. HookAll, HookNewLibraries,
 * UnhookAll, ReleaseAll, CheckHook and GetWndPort take HookLock. A user count lets the first
 * HookAll install the hooks and the ReleaseAll that brings the count to zero or below remove them.
 */
#include "interceptspy.h"

#include <new>

#include "drawhooks.h"

namespace subtitle {

// Built on its first call, which the library constructor below makes at load time.
CNexoHookProcess& NexoHookProcess() {
    static CNexoHookProcess s_process;
    return s_process;
}

CNexoHookProcess::~CNexoHookProcess() {
    if (m_spy.Installed()) m_spy.ReleaseAll();
}

namespace {
// The library's start: the hook manager cleared, the lock built.
__attribute__((constructor)) void NexoHookStart() { HookManager().Clear(); }
}  // namespace

int CInterceptSpyFun::HookAll() {
    CAutoLock lock(&HookLock());
    // Only the first user attaches; later users only raise the count and get 1.
    if (++m_nUsers == 1) {
        // Every attach and the commit are one transaction: it is applied
        // whole or not at all, and a failure is a failed installation.
        if (!AttachDrawHooks()) {
            // The count is undone, so the next HookAll tries the installation again.
            --m_nUsers;
            return 0;
        }
        m_bInstalled = 1;
    }
    NexoPrintLog(NEXO_LOG_WARN, kHookTag, "hook success  DDEx %08x\r", static_cast<unsigned>(DrawHooksAttached()));
    return 1;
}

bool CInterceptSpyFun::HookNewLibraries() {
    CAutoLock lock(&HookLock());
    // Nothing to attach counts as success.
    if (!m_bInstalled || !DrawLibrariesPending()) return true;
    return AttachDrawHooks();
}

void CInterceptSpyFun::UnhookAll() {
    CAutoLock lock(&HookLock());
    // If detaching fails, the hooks stay marked installed.
    if (m_bInstalled && DetachDrawHooks()) m_bInstalled = 0;
}

void CInterceptSpyFun::ReleaseAll() {
    CAutoLock lock(&HookLock());
    const i32 nLeft = --m_nUsers;
    NexoHookTable& slots = NexoHookSlots();
    // Every call deletes all slots, whatever count remains.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) continue;
        NexoPrintLog(NEXO_LOG_WARN, kHookTag, "start delete NexoHook[%d]", static_cast<int>(i));
        slots[i].reset();
    }
    if (nLeft <= 0 && m_bInstalled) UnhookAll();
}

bool CInterceptSpyFun::IsWindow(NEXOHOOK_HWND hWnd) {
    // X window ids are 32-bit, so larger handles are refused before narrowing.
    if (hWnd == 0 || hWnd > 0xFFFFFFFFul) return false;
    return m_conn.IsWindow(static_cast<std::uint32_t>(hWnd));
}

bool CInterceptSpyFun::QueryWindow(NEXOHOOK_HWND hWnd, TXWindowInfo* pInfo) {
    if (hWnd == 0 || hWnd > 0xFFFFFFFFul) return false;
    return m_conn.QueryWindow(static_cast<std::uint32_t>(hWnd), pInfo);
}

int CheckHook(int nPort, CNexoHookFun** ppSlot) {
    // The port is range-checked before the lock is taken.
    if (nPort < 0 || nPort >= kHookSlots) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "[%d]<%s> CNexoHookFun:%d\n", nPort, "CheckHook", nPort);
        return HOOK_ERR_PARAM;
    }
    CAutoLock lock(&HookLock());
    auto& slot = NexoHookSlots()[static_cast<std::size_t>(nPort)];
    if (!slot) {
        NexoPrintLog(NEXO_LOG_WARN, kHookTag, "<%s> g_pNexoHook[%d] NULL\n", "CheckHook", nPort);
        // Slots are created lazily, on the first check of their port.
        slot.reset(new (std::nothrow) CNexoHookFun(nPort));
        if (!slot) return HOOK_ERR_NOMEM;
    }
    *ppSlot = slot.get();
    return 0;
}

int GetWndPort(NEXOHOOK_HWND hWnd) {
    CAutoLock lock(&HookLock());
    for (const auto& slot : NexoHookSlots()) {
        if (!slot) continue;
        // Each slot's own lock is taken under HookLock. The first result other than -1, a port or
        // -2, ends the search.
        const int n = slot->PortOfWindow(hWnd);
        if (n != -1) return n;
    }
    return -1;
}

}  // namespace subtitle
