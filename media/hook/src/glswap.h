#pragma once
// The OpenGL presentation hooks: before the real glXSwapBuffers or
// eglSwapBuffers on a bound window, the slot's layer is drawn over the back
// buffer as a blended textured quad, through a context of the hook's own
// made current on the same drawable; the caller's context and drawables
// are restored after. The creation calls of GLX windows and EGL window
// surfaces pass through and record which X window each presents into.
#include <cstdint>

typedef struct _XDisplay Display;
struct __GLXFBConfigRec;

namespace subtitle {

// The real calls, once attached; the table of hooked calls owns the slots.
using PFN_glXSwapBuffers = void (*)(Display*, unsigned long);
using PFN_glXCreateWindow = unsigned long (*)(Display*, __GLXFBConfigRec*, unsigned long, const int*);
extern PFN_glXSwapBuffers Real_glXSwapBuffers;
extern PFN_glXCreateWindow Real_glXCreateWindow;
void Mine_glXSwapBuffers(Display* dpy, unsigned long drawable);
unsigned long Mine_glXCreateWindow(Display* dpy, __GLXFBConfigRec* config, unsigned long win, const int* attrs);

using PFN_eglSwapBuffers = unsigned (*)(void* dpy, void* surface);
using PFN_eglCreateWindowSurface = void* (*)(void* dpy, void* config, unsigned long win, const std::int32_t* attrs);
using PFN_eglCreatePlatformWindowSurface = void* (*)(void* dpy, void* config, void* pWin, const std::intptr_t* attrs);
extern PFN_eglSwapBuffers Real_eglSwapBuffers;
extern PFN_eglCreateWindowSurface Real_eglCreateWindowSurface;
extern PFN_eglCreatePlatformWindowSurface Real_eglCreatePlatformWindowSurface;
unsigned Mine_eglSwapBuffers(void* dpy, void* surface);
void* Mine_eglCreateWindowSurface(void* dpy, void* config, unsigned long win, const std::int32_t* attrs);
void* Mine_eglCreatePlatformWindowSurface(void* dpy, void* config, void* pWin, const std::intptr_t* attrs);

}  // namespace subtitle
