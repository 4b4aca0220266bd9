/*
 * Runs a function on a detached pthread and tracks it through a State shared by the handle and the
 * thread. Start blocks until the thread has stored its kernel thread id and set started, so Id is
 * valid as soon as Start returns. The thread sets finished when its function ends, which IsRunning
 * and WaitExit observe under the same mutex and condition variable. Priorities map to nice values,
 * applied per kernel thread id with setpriority and read back into the same levels.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plat {

namespace {
// Smaller stack requests are raised to 1 MiB; for example, 0 or 64 KiB both become 1 MiB.
constexpr std::size_t kMinStack = 1u << 20;
}

struct Thread::State {
    std::function<void()> fn;
    std::mutex mu;               // guards tid, started, finished
    std::condition_variable cv;
    std::uint32_t tid = 0;
    bool started = false;
    bool finished = false;
};

namespace {
void* ThreadMain(void* arg) {
    // The thread holds its own reference so the state outlives any handle.
    std::shared_ptr<Thread::State> s(*static_cast<std::shared_ptr<Thread::State>*>(arg));
    delete static_cast<std::shared_ptr<Thread::State>*>(arg);
    {
        std::lock_guard<std::mutex> lk(s->mu);
        // The id is stored before started is set, so Start never hands out a handle whose Id is 0.
        s->tid = CurrentThreadId();
        s->started = true;
    }
    s->cv.notify_all();
    // Marks the end even when the function leaves by pthread_exit's unwinding.
    struct Finish {
        Thread::State* st;
        ~Finish() {
            // Clearing fn first destroys the captured objects before any waiter sees finished.
            st->fn = nullptr;
            {
                std::lock_guard<std::mutex> lk(st->mu);
                st->finished = true;
            }
            st->cv.notify_all();
        }
    } finish{s.get()};
    s->fn();
    return nullptr;
}
}  // namespace

std::unique_ptr<Thread> Thread::Start(std::function<void()> fn, std::size_t stackBytes) {
    auto s = std::make_shared<State>();
    s->fn = std::move(fn);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return nullptr;
    pthread_attr_setstacksize(&attr, std::max(stackBytes, kMinStack));
    // Detached threads are never joined; WaitExit waits on finished instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A heap shared_ptr carries the State through the void* argument. ThreadMain deletes it, or
    // the failure branch below does if the thread never starts.
    auto* arg = new std::shared_ptr<State>(s);
    pthread_t th;
    int rc = pthread_create(&th, &attr, ThreadMain, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return nullptr;
    }
    std::unique_lock<std::mutex> lk(s->mu);
    s->cv.wait(lk, [&] { return s->started; });
    lk.unlock();
    return std::unique_ptr<Thread>(new Thread(std::move(s)));
}

// Destroying the handle neither stops nor waits for the thread, whose own reference keeps the
// State alive.
Thread::~Thread() = default;

std::uint32_t Thread::Id() const {
    std::lock_guard<std::mutex> lk(m_state->mu);
    return m_state->tid;
}

bool Thread::IsRunning() const {
    std::lock_guard<std::mutex> lk(m_state->mu);
    return !m_state->finished;
}

// Returns true once finished is set within ms; with ms 0 it only checks the current state.
bool Thread::WaitExit(std::uint32_t ms) const {
    std::unique_lock<std::mutex> lk(m_state->mu);
    return m_state->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_state->finished; });
}

// Lower nice means higher priority: TimeCritical is -15 and Lowest is 10.
int NiceOf(ThreadPriority p) {
    switch (p) {
        case ThreadPriority::TimeCritical: return -15;
        case ThreadPriority::Highest: return -10;
        case ThreadPriority::AboveNormal: return -5;
        case ThreadPriority::Normal: return 0;
        case ThreadPriority::BelowNormal: return 5;
        case ThreadPriority::Lowest: return 10;
    }
    return 0;
}

bool SetThreadPriorityById(std::uint32_t tid, ThreadPriority p) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOf(p)) == 0;
}

bool Thread::SetPriority(ThreadPriority p) {
    if (!IsRunning()) return false;
    return SetThreadPriorityById(Id(), p);
}

bool Thread::GetPriority(ThreadPriority* p) const {
    if (!IsRunning()) return false;
    return GetThreadPriorityById(Id(), p);
}

bool GetThreadPriorityById(std::uint32_t tid, ThreadPriority* p) {
    if (!p) return false;
    // errno is cleared because -1 is also a legal nice value, so only errno tells an error apart.
    errno = 0;
    int n = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (n == -1 && errno != 0) return false;
    // Ranges round values back to levels: -12 gives Highest, -3 AboveNormal, 7 BelowNormal and 19
    // Lowest. Each value from NiceOf maps back to its own level.
    if (n <= -15) *p = ThreadPriority::TimeCritical;
    else if (n <= -10) *p = ThreadPriority::Highest;
    else if (n < 0) *p = ThreadPriority::AboveNormal;
    else if (n == 0) *p = ThreadPriority::Normal;
    else if (n < 10) *p = ThreadPriority::BelowNormal;
    else *p = ThreadPriority::Lowest;
    return true;
}

// The kernel thread id, which setpriority and /proc/self/task accept; it is not the pthread_t.
std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

bool ThreadIdAlive(std::uint32_t tid) {
    char path[64];
    // Only threads of the calling process appear under /proc/self/task.
    std::snprintf(path, sizeof path, "/proc/self/task/%u", tid);
    return ::access(path, F_OK) == 0;
}

}  // namespace plat
