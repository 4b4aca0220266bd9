#pragma once
// Presentation surfaces that stand for an X window under an id of their
// own: GLX windows (glXCreateWindow) and EGL window surfaces, recorded when
// the hooked creation calls make them. A surface made before the hooks
// were installed stays unknown.
#include <cstdint>

namespace subtitle {

// Records that surface of display pDisplay presents into X window win.
void MapSurface(const void* pDisplay, std::uintptr_t surface, std::uint32_t win);
// The X window of the surface; 0 when unknown.
std::uint32_t SurfaceWindow(const void* pDisplay, std::uintptr_t surface);

}  // namespace subtitle
