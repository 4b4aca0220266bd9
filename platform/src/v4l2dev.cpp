/*
 * Wraps V4L2 device access behind a table of kernel calls that V4l2SetCalls can swap at run time;
 * passing null restores the table of real system calls. The device folder comes from
 * V4l2SetFolder, else the environment variable, else /dev. Nodes named video<N> are listed in
 * numeric order and can be mapped to a by-id or by-path symlink. Descriptor and mapping wrappers
 * release their resource through the same call table, and ioctl and poll are retried on EINTR.
 */
#include "platform/v4l2dev.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace plat {
namespace {

int KernelOpen(const char* szPath, int nFlags) { return ::open(szPath, nFlags); }
int KernelClose(int fd) { return ::close(fd); }
int KernelIoctl(int fd, unsigned long dwRequest, void* pArg) { return ::ioctl(fd, dwRequest, pArg); }
void* KernelMmap(void* pAddr, size_t nLength, int nProt, int nFlags, int fd, off_t nOffset) {
    return ::mmap(pAddr, nLength, nProt, nFlags, fd, nOffset);
}
int KernelMunmap(void* pAddr, size_t nLength) { return ::munmap(pAddr, nLength); }
int KernelPoll(struct pollfd* pFds, nfds_t nCount, int nTimeoutMs) { return ::poll(pFds, nCount, nTimeoutMs); }

constexpr TV4l2Calls kKernel = {KernelOpen, KernelClose, KernelIoctl, KernelMmap, KernelMunmap, KernelPoll};

// Only the pointer is stored, so an installed table must stay alive while it is in place. Every
// call loads the current table.
std::atomic<const TV4l2Calls*> g_pCalls{&kKernel};

std::mutex g_csFolder;  // guards g_strFolder
std::string g_strFolder;

// The node number of "video<N>", or -1.
long NodeNumber(const std::string& strName) {
    // "video" alone, or any name not starting with it, gives -1.
    if (strName.size() <= 5 || strName.compare(0, 5, "video") != 0) return -1;
    long n = 0;
    for (size_t i = 5; i < strName.size(); ++i) {
        // Any non-digit rejects the name: "video12" gives 12, but "video1a" gives -1. The cap
        // stops accumulation long before a long overflows.
        if (strName[i] < '0' || strName[i] > '9' || n > 1000000) return -1;
        n = n * 10 + (strName[i] - '0');
    }
    return n;
}

std::string Canonical(const std::string& strPath) {
    std::error_code ec;
    auto p = std::filesystem::canonical(strPath, ec);
    // A missing path or a broken link gives an empty string, which never matches a real target.
    return ec ? std::string() : p.string();
}

}  // namespace

const TV4l2Calls& V4l2Calls() { return *g_pCalls.load(); }

void V4l2SetCalls(const TV4l2Calls* pCalls) { g_pCalls = pCalls ? pCalls : &kKernel; }

std::string V4l2Folder() {
    {
        std::lock_guard<std::mutex> g(g_csFolder);
        // A folder set explicitly wins. Otherwise the environment is read again on every call, not
        // cached.
        if (!g_strFolder.empty()) return g_strFolder;
    }
    const char* env = std::getenv(kV4l2DirEnv);
    return env && *env ? std::string(env) : std::string("/dev");
}

void V4l2SetFolder(const std::string& strDir) {
    std::lock_guard<std::mutex> g(g_csFolder);
    g_strFolder = strDir;
}

std::vector<std::string> V4l2ListNodes(const std::string& strDir) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    // With the error_code form, an unreadable folder yields an empty list instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(strDir, ec)) {
        const std::string name = e.path().filename().string();
        const long n = NodeNumber(name);
        if (n >= 0) found.emplace_back(n, e.path().string());
    }
    // Pairs sort by number first, so video2 comes before video10, which a plain string sort would
    // reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::string V4l2StablePath(const std::string& strDir, const std::string& strNode) {
    const std::string target = Canonical(strNode);
    if (!target.empty()) {
        // by-id links are preferred over by-path. Within one folder, the lexicographically
        // smallest link is chosen, so the result does not depend on directory order.
        for (const char* sub : {"/v4l/by-id", "/v4l/by-path"}) {
            std::vector<std::string> links;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(strDir + sub, ec))
                if (Canonical(e.path().string()) == target) links.push_back(e.path().string());
            if (!links.empty()) return *std::min_element(links.begin(), links.end());
        }
    }
    // Falls back to the node as given when it cannot be resolved or has no link.
    return strNode;
}

V4l2Fd V4l2Fd::Open(const std::string& strPath) {
    // A failed open passes -1 through, which Reset treats as already closed. O_CLOEXEC keeps the
    // descriptor out of child processes.
    return V4l2Fd(V4l2Calls().pfnOpen(strPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
}

void V4l2Fd::Reset() {
    if (m_fd >= 0) V4l2Calls().pfnClose(m_fd);
    m_fd = -1;
}

int V4l2Fd::Ioctl(unsigned long dwRequest, void* pArg) const {
    int r;
    // Retrying on EINTR keeps signal interruptions from surfacing as ioctl failures.
    do r = V4l2Calls().pfnIoctl(m_fd, dwRequest, pArg);
    while (r == -1 && errno == EINTR);
    return r;
}

bool V4l2Map::Map(const V4l2Fd& fd, size_t nLength, off_t nOffset) {
    // Any earlier mapping is released first, so a failed map leaves the object empty.
    Reset();
    void* p = V4l2Calls().pfnMmap(nullptr, nLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), nOffset);
    if (p == MAP_FAILED) return false;
    m_p = p;
    m_nLength = nLength;
    return true;
}

void V4l2Map::Reset() {
    if (m_p) V4l2Calls().pfnMunmap(m_p, m_nLength);
    m_p = nullptr;
    m_nLength = 0;
}

// Returns poll's result: above 0 when ready, 0 on timeout, -1 on error. POLLPRI also reports
// pending V4L2 events, and revents is 0 unless the device is ready. Each EINTR retry restarts the
// full timeout.
int V4l2Wait(const V4l2Fd& fd, int nTimeoutMs, short* pnRevents) {
    struct pollfd p = {fd.Get(), POLLIN | POLLPRI, 0};
    int r;
    do r = V4l2Calls().pfnPoll(&p, 1, nTimeoutMs);
    while (r == -1 && errno == EINTR);
    if (pnRevents) *pnRevents = r > 0 ? p.revents : 0;
    return r;
}

}  // namespace plat
