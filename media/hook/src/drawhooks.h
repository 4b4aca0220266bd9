#pragma once
// The drawing calls the overlay hook replaces: client-memory, shared-memory
// and copy calls of Xlib and xcb, each found in its library only when that
// library is loaded. Under the caller's lock (the process-wide hook lock).
#include <string>

#include "hookdefs.h"

namespace subtitle {

// Flag bits the drawing calls OR into a slot.
enum : u32 { HOOK_FLAG_SHMPUT = 16, HOOK_FLAG_COPY = 32, HOOK_FLAG_PUT = 64 };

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

}  // namespace subtitle
