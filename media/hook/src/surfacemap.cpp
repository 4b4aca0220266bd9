#include "surfacemap.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace subtitle {

namespace {
struct TSurface {
    const void* pDisplay = nullptr;
    std::uintptr_t surface = 0;
    std::uint32_t win = 0;
};
// Surfaces kept; the oldest goes first beyond this.
constexpr std::size_t kMaxSurfaces = 256;

// s_cs guards s_list.
std::mutex s_cs;
std::vector<TSurface> s_list;
}  // namespace

void MapSurface(const void* pDisplay, std::uintptr_t surface, std::uint32_t win) {
    std::lock_guard lock(s_cs);
    // A handle made again names the newer surface.
    std::erase_if(s_list, [&](const TSurface& s) { return s.pDisplay == pDisplay && s.surface == surface; });
    if (s_list.size() >= kMaxSurfaces) s_list.erase(s_list.begin());
    s_list.push_back(TSurface{pDisplay, surface, win});
}

std::uint32_t SurfaceWindow(const void* pDisplay, std::uintptr_t surface) {
    std::lock_guard lock(s_cs);
    const auto it = std::find_if(s_list.begin(), s_list.end(),
                                 [&](const TSurface& s) { return s.pDisplay == pDisplay && s.surface == surface; });
    return it == s_list.end() ? 0 : it->win;
}

}  // namespace subtitle
