#pragma once
// The overlay hook's process-wide state: the hook manager with its user
// count, the 72 slots, and the lock that guards slot creation, hook
// installation and removal and the release of all slots.
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "hookconn.h"
#include "hookfun.h"
#include "nexort/nexolock.h"
#include "vxplay/xwindow.h"

namespace subtitle {

class CInterceptSpyFun {
public:
    // Installs the hooks when the user count becomes 1: 1 installed, 0
    // failed (the count back down, nothing changed). Under the process-wide
    // lock.
    int HookAll();
    // Once installed: attaches the calls of drawing libraries loaded since
    // the last installation. False when that transaction failed.
    bool HookNewLibraries();
    // Removes the hooks when installed.
    void UnhookAll();
    // Counts the user count down, deletes all slots and removes the hooks
    // when the count has reached 0. Under the process-wide lock.
    void ReleaseAll();
    bool Installed() const { return m_bInstalled.load() != 0; }
    // Back to not installed and no user (library start).
    void Clear() {
        m_bInstalled = 0;
        m_nUsers = 0;
    }
    // True when hWnd names an input-output window on the library's own
    // display connection (checked requests, never Xlib's error handler).
    bool IsWindow(NEXOHOOK_HWND hWnd);
    // The same, with the window's size and depth (kept for windows asked
    // before).
    bool QueryWindow(NEXOHOOK_HWND hWnd, TXWindowInfo* pInfo);
    CHookConnection& Connection() { return m_conn; }

private:
    std::atomic<i32> m_bInstalled{0};
    std::atomic<i32> m_nUsers{0};
    // Opened on the first check and again after the server closed it.
    CHookConnection m_conn;
};

using NexoHookTable = std::array<std::unique_ptr<CNexoHookFun>, kHookSlots>;

// What the library keeps for the process: built by the library's start
// (an ELF constructor), so that its end, this object's destructor, runs at
// process exit before the objects of nexoplay it logs through are gone (the
// library is never unloaded). An ELF destructor would run after them: the
// C library runs every module's exit-time destructors before any module's
// fini functions.
struct CNexoHookProcess {
    CNexoLock m_csHook;  // the process-wide lock, taken through CAutoLock
    CInterceptSpyFun m_spy;
    NexoHookTable g_pNexoHook;  // the slots; created and deleted under m_csHook
    // The end: ReleaseAll when hooks are installed.
    ~CNexoHookProcess();
};
CNexoHookProcess& NexoHookProcess();
inline CNexoLock& HookLock() { return NexoHookProcess().m_csHook; }
inline CInterceptSpyFun& HookManager() { return NexoHookProcess().m_spy; }
inline NexoHookTable& NexoHookSlots() { return NexoHookProcess().g_pNexoHook; }
inline CHookConnection& HookConnection() { return NexoHookProcess().m_spy.Connection(); }

// The slot of a port, created when missing, under the process-wide lock:
// 0, 36 for a port outside 0..71, 6 without memory.
int CheckHook(int nPort, CNexoHookFun** ppSlot);
// The first slot (lowest port) bound to hWnd: its port when enabled is 1,
// else -2; -1 when none is bound to it.
int GetWndPort(NEXOHOOK_HWND hWnd);

}  // namespace subtitle
