#pragma once
// A wake-up signal a poller can wait on beside its sockets (an eventfd):
// any thread signals, the polling thread drains it and looks for work.
#include "platform/fd.h"

namespace plat {

class WakeUp {
public:
    // False when the descriptor cannot be made.
    bool Open();
    bool Valid() const { return m_fd.Valid(); }
    // The descriptor to watch for reading.
    int Get() const { return m_fd.Get(); }
    // Wakes the poller; signals before the drain are folded into one.
    void Signal() const;
    // Clears the signal (non-blocking).
    void Drain() const;

private:
    Fd m_fd;
};

}  // namespace plat
