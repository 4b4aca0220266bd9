#pragma once
// Threads with a stack size and a priority class. Every thread gets at least
// 1 MiB of stack; priorities map onto nice levels, best effort.
#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

enum class ThreadPriority { Lowest, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };

class Thread {
public:
    // Starts fn on a new thread. Returns nullptr when the thread cannot be made.
    static std::unique_ptr<Thread> Start(std::function<void()> fn, std::size_t stackBytes);

    ~Thread();  // never blocks: a thread still running is detached
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    std::uint32_t Id() const;  // kernel thread id
    bool IsRunning() const;
    // Waits up to ms milliseconds for the thread function to return.
    bool WaitExit(std::uint32_t ms) const;
    // False when the system refused the change (a raise without the right).
    bool SetPriority(ThreadPriority p);
    bool GetPriority(ThreadPriority* p) const;

    struct State;

private:
    explicit Thread(std::shared_ptr<State> s) : m_state(std::move(s)) {}
    std::shared_ptr<State> m_state;
};

std::uint32_t CurrentThreadId();
// Priority of any thread of this process by its kernel id.
bool SetThreadPriorityById(std::uint32_t tid, ThreadPriority p);
bool GetThreadPriorityById(std::uint32_t tid, ThreadPriority* p);
// True while the thread with this kernel id belongs to the process.
bool ThreadIdAlive(std::uint32_t tid);
int NiceOf(ThreadPriority p);

}  // namespace plat
