#pragma once
// Video capture nodes (V4L2): the kernel is reached only through one small
// table of calls, so that a test can stand in for a camera; the nodes are
// looked for in one folder, "/dev" unless a setting names another.
#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace plat {

// The six calls a capture node needs.
struct TV4l2Calls {
    int (*pfnOpen)(const char* szPath, int nFlags);
    int (*pfnClose)(int fd);
    int (*pfnIoctl)(int fd, unsigned long dwRequest, void* pArg);
    void* (*pfnMmap)(void* pAddr, size_t nLength, int nProt, int nFlags, int fd, off_t nOffset);
    int (*pfnMunmap)(void* pAddr, size_t nLength);
    int (*pfnPoll)(struct pollfd* pFds, nfds_t nCount, int nTimeoutMs);
};

// The table in use: the kernel's unless a test installed its own.
const TV4l2Calls& V4l2Calls();
// Installs a table (NULL: the kernel's again). Call while no node is open.
void V4l2SetCalls(const TV4l2Calls* pCalls);

// Environment setting naming the folder of the capture nodes.
constexpr const char* kV4l2DirEnv = "VXCAP_V4L2_DIR";
// The folder of the nodes: the one set here, else the environment setting,
// else "/dev".
std::string V4l2Folder();
// Sets the folder for this process (empty: back to the environment/"/dev").
void V4l2SetFolder(const std::string& strDir);

// "video<N>" entries of the folder, full paths, in node number order.
std::vector<std::string> V4l2ListNodes(const std::string& strDir);
// The node's stable name: the first link (by name) under <dir>/v4l/by-id that
// leads to it, else one under <dir>/v4l/by-path, else the node itself.
std::string V4l2StablePath(const std::string& strDir, const std::string& strNode);

// One open node; closed through the table.
class V4l2Fd {
public:
    V4l2Fd() = default;
    explicit V4l2Fd(int fd) : m_fd(fd) {}
    ~V4l2Fd() { Reset(); }
    V4l2Fd(V4l2Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    V4l2Fd& operator=(V4l2Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    V4l2Fd(const V4l2Fd&) = delete;
    V4l2Fd& operator=(const V4l2Fd&) = delete;

    // Opens read-write, non-blocking, close-on-exec; invalid on failure (errno set).
    static V4l2Fd Open(const std::string& strPath);
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    void Reset();
    // ioctl through the table, repeated while interrupted; 0 or -1 (errno set).
    int Ioctl(unsigned long dwRequest, void* pArg) const;

private:
    int m_fd = -1;
};

// One mapped buffer of a node; unmapped through the table.
class V4l2Map {
public:
    V4l2Map() = default;
    ~V4l2Map() { Reset(); }
    V4l2Map(V4l2Map&& o) noexcept
        : m_p(std::exchange(o.m_p, nullptr)), m_nLength(std::exchange(o.m_nLength, 0)) {}
    V4l2Map& operator=(V4l2Map&& o) noexcept {
        if (this != &o) {
            Reset();
            m_p = std::exchange(o.m_p, nullptr);
            m_nLength = std::exchange(o.m_nLength, 0);
        }
        return *this;
    }
    V4l2Map(const V4l2Map&) = delete;
    V4l2Map& operator=(const V4l2Map&) = delete;

    // Maps nLength bytes at the buffer offset, shared and readable; false on failure.
    bool Map(const V4l2Fd& fd, size_t nLength, off_t nOffset);
    void Reset();
    unsigned char* Data() const { return static_cast<unsigned char*>(m_p); }
    size_t Length() const { return m_nLength; }

private:
    void* m_p = nullptr;
    size_t m_nLength = 0;
};

// Waits until the node has a frame or an error to tell, or the time is up:
// >0 ready (the events in *pnRevents), 0 timed out, -1 error (errno).
int V4l2Wait(const V4l2Fd& fd, int nTimeoutMs, short* pnRevents);

}  // namespace plat
