#pragma once
// Waiting for a condition another thread or process brings about.
#include <chrono>
#include <functional>
#include <thread>

namespace rig {

// Polls pred every 5 ms until it holds (true) or ms pass (false; pred is
// asked once more at the deadline).
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace rig
