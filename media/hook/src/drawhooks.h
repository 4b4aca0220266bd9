#pragma once
// The drawing calls the overlay hook replaces: client-memory, shared-memory
// and copy calls of Xlib and xcb, each found in its library only when that
// library is loaded. Under the caller's lock (the process-wide hook lock).
#include <cstdint>
#include <functional>
#include <string>

#include "hookdefs.h"

class COsdLayer;

namespace subtitle {

// Flag bits the drawing calls OR into a slot.
enum : u32 { HOOK_FLAG_SHMPUT = 16, HOOK_FLAG_COPY = 32, HOOK_FLAG_PUT = 64, HOOK_FLAG_GLX = 128, HOOK_FLAG_EGL = 256 };

// When window d is bound to an enabled slot: draws the slot's layer for a
// frame of rcSrc (null: the window's whole size) shown in the window, and
// hands it, with its build id and the window's depth, to fn while the slot keeps it; when fn
// drew, ORs dwFlag into the slot. Nothing for the hook's own nested calls.
void DrawSlotLayer(std::uint32_t d, const TNexoRect* pSrc, u32 dwFlag,
                   const std::function<bool(const COsdLayer& layer, u64 qwLayerId, int nDepth)>& fn);

// Attaches, in one transaction, every call not yet attached whose library
// is loaded; targets refused for their prologue are left out and logged.
// False when the transaction failed (nothing changed then).
bool AttachDrawHooks();
// Detaches every attached call in one transaction.
bool DetachDrawHooks();
// True when a library of a call not yet attached has been loaded since.
bool DrawLibrariesPending();
// Number of calls attached now.
int DrawHooksAttached();

// While one lives, this thread's drawing calls pass through without OSD:
// a presentation's own puts show a picture that already has it.
class CPassThrough {
public:
    CPassThrough();
    ~CPassThrough();
    CPassThrough(const CPassThrough&) = delete;
    CPassThrough& operator=(const CPassThrough&) = delete;

private:
    bool m_bWas;
};

}  // namespace subtitle
