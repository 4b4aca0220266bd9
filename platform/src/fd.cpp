/*
 * Owns one descriptor and closes the old one whenever it is replaced.
 */
#include "platform/fd.h"

#include <unistd.h>

namespace plat {

void Fd::Reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

}  // namespace plat
