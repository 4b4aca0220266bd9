/*
 * Counting semaphore built on a mutex and condition variable whose count never exceeds m_max. A
 * Give at the limit is refused with false, and each successful Give wakes one taker.
 */
#include "platform/sem.h"

#include <chrono>

namespace plat {

void Semaphore::Take() {
    std::unique_lock<std::mutex> lk(m_mu);
    m_cv.wait(lk, [&] { return m_count > 0; });
    --m_count;
}

bool Semaphore::TakeFor(std::uint32_t ms) {
    std::unique_lock<std::mutex> lk(m_mu);
    if (!m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_count > 0; })) return false;
    --m_count;
    return true;
}

bool Semaphore::Give() {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        if (m_count >= m_max) return false;
        ++m_count;
    }
    m_cv.notify_one();
    return true;
}

}  // namespace plat
