#include "platform/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace plat {

bool WakeUp::Open() {
    m_fd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return m_fd.Valid();
}

void WakeUp::Signal() const {
    const std::uint64_t one = 1;
    // Only a full counter refuses the write, and then a wake-up is pending anyway.
    (void)!::write(m_fd.Get(), &one, sizeof one);
}

void WakeUp::Drain() const {
    std::uint64_t n = 0;
    (void)!::read(m_fd.Get(), &n, sizeof n);
}

}  // namespace plat
