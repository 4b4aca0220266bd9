#pragma once
// The OpenGL presentation hook: before the real glXSwapBuffers on a bound
// window, the slot's layer is drawn over the back buffer as a blended
// textured quad, through a context of the hook's own made current on the
// same drawable; the caller's context and drawables are restored after.
#include <cstdint>

typedef struct _XDisplay Display;

namespace subtitle {

using PFN_glXSwapBuffers = void (*)(Display*, unsigned long);
// The real call, once attached; the table of hooked calls owns the slot.
extern PFN_glXSwapBuffers Real_glXSwapBuffers;
void Mine_glXSwapBuffers(Display* dpy, unsigned long drawable);

}  // namespace subtitle
