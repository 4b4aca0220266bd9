#pragma once
// One owned file descriptor: a socket, a pipe end or a device, closed once
// when its owner lets go of it.
#include <utility>

namespace plat {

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
    // Hands the descriptor over to a caller that closes it itself.
    int Release() { return std::exchange(m_fd, -1); }
    // Closes the descriptor held (if any) and takes fd.
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

}  // namespace plat
