#pragma once
// Anonymous pipes that carry native pointers, one whole pointer per write
// (pointer-sized writes are below PIPE_BUF, so they are atomic).
#include <cstddef>
#include <utility>

namespace plat {

// Owns one file descriptor; closes it on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) { Reset(); m_fd = std::exchange(o.m_fd, -1); }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release() { return std::exchange(m_fd, -1); }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// Creates a close-on-exec pipe whose buffer holds at least capacityBytes
// (rounded up by the kernel; the default size when it refuses to grow).
bool PipeCreate(Fd* readEnd, Fd* writeEnd, std::size_t capacityBytes);
// Writes the pointer value; blocks while the pipe is full.
bool PipeWritePtr(int writeFd, const void* value);
// Reads one pointer; blocks until one arrives. False at end of file or error.
bool PipeReadPtr(int readFd, void** value);
// Bytes waiting in the pipe (0 on error).
std::size_t PipeBytesWaiting(int readFd);

}  // namespace plat
