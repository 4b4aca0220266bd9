/*
 * Makes a close-on-exec pipe and moves pointer-sized values through it, one whole pointer per
 * write and per read.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

bool PipeCreate(Fd* readEnd, Fd* writeEnd, std::size_t capacityBytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd->Reset(fds[0]);
    writeEnd->Reset(fds[1]);
    // Capacity at or below the size already in place leaves the pipe as created.
    int cur = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (cur >= 0 && static_cast<std::size_t>(cur) < capacityBytes) {
        // A refused grow (pipe-max-size for unprivileged users) keeps the default.
        (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacityBytes));
    }
    return true;
}

bool PipeWritePtr(int writeFd, const void* value) {
    for (;;) {
        // The pointer value itself is written, not what it points to. Pipe writes up to PIPE_BUF
        // bytes are atomic, so concurrent writers never interleave parts of a pointer.
        ssize_t n = ::write(writeFd, &value, sizeof value);
        if (n == static_cast<ssize_t>(sizeof value)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

bool PipeReadPtr(int readFd, void** value) {
    for (;;) {
        // End of file, when every writer has closed, returns 0 and also ends here with false.
        ssize_t n = ::read(readFd, value, sizeof *value);
        if (n == static_cast<ssize_t>(sizeof *value)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;  // writers write whole pointers, so a short read means a broken pipe
    }
}

std::size_t PipeBytesWaiting(int readFd) {
    int n = 0;
    // A failed query reports 0, the same as an empty pipe.
    if (::ioctl(readFd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

}  // namespace plat
