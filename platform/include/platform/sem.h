#pragma once
// Counting semaphore with a maximum and timed waits.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

class Semaphore {
public:
    Semaphore(std::uint32_t initial, std::uint32_t maximum) : m_count(initial), m_max(maximum) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void Take();
    // True when a count was taken within ms milliseconds.
    bool TakeFor(std::uint32_t ms);
    // False when the count is already at its maximum (nothing changes).
    bool Give();

private:
    std::mutex m_mu;  // guards m_count
    std::condition_variable m_cv;
    std::uint32_t m_count;
    const std::uint32_t m_max;
};

}  // namespace plat
