// Stands for a media library: its binding layer looks for the outside
// libraries in the folder this library was loaded from.
#include "nexort/dllmanage.h"

NEXO_API int ProbeStartUp() { return Dll_StartUp(reinterpret_cast<HMODULE>(&ProbeStartUp)); }
