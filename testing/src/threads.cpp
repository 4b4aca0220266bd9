/*
 * Reads thread facts from /proc: a process's thread ids under its task folder, where pid 0 means
 * this process, and their count. It also polls that count until it reaches a wanted value or stops
 * changing, and reads single per-thread files such as schedstat.
 */
#include "testing/threads.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace rig {
namespace {

std::string TaskDir(pid_t pid) { return pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task"; }

}  // namespace

std::vector<pid_t> ThreadIds(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    // With the error_code overload, a folder that cannot be opened yields an empty list, so a
    // process that is gone counts as 0 threads.
    for (const auto& e : std::filesystem::directory_iterator(TaskDir(pid), ec))
        out.push_back(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
    return out;
}

int ThreadCount(pid_t pid) { return static_cast<int>(ThreadIds(pid).size()); }

int ThreadCountSettled(int want, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int n = ThreadCount();
    while (n != want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = ThreadCount();
    }
    return n;
}

// Polls every 20 ms and returns once the count has held for holdMs, or at the deadline with the
// last count seen. For example, holdMs 200 needs about ten equal polls after the last change.
int ThreadCountStill(int holdMs, int ms, pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int n = ThreadCount(pid);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int m = ThreadCount(pid);
        if (m != n) {
            n = m;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(holdMs)) {
            break;
        }
    }
    return n;
}

std::string ThreadFile(pid_t tid, const char* file, pid_t pid) {
    std::ifstream f(TaskDir(pid) + "/" + std::to_string(tid) + "/" + file);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// atof reads only the leading number, the CPU time; an unreadable file gives an empty string and
// so 0.
double ThreadCpuNs(pid_t tid, pid_t pid) {
    // schedstat: time on the CPU in ns, time waiting for it, time slices.
    return std::atof(ThreadFile(tid, "schedstat", pid).c_str());
}

}  // namespace rig
