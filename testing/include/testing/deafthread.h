#pragma once
// A thread that blocks every signal while it lives: what a library's worker
// thread that never answers a signal looks like to the rest of the process.
// Its pending signals reach it when it unblocks them at its end.
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace rig {

class DeafThread {
public:
    // Returns once the thread blocks every signal.
    DeafThread() {
        m_thread = std::thread([this] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            std::unique_lock l(m_cs);
            m_bBlocked = true;
            m_cv.notify_all();
            m_cv.wait(l, [this] { return m_bGo; });
            pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        });
        std::unique_lock l(m_cs);
        m_cv.wait(l, [this] { return m_bBlocked; });
    }
    ~DeafThread() { End(); }
    DeafThread(const DeafThread&) = delete;
    DeafThread& operator=(const DeafThread&) = delete;
    // Unblocks its signals and waits for it to end.
    void End() {
        if (!m_thread.joinable()) return;
        {
            std::lock_guard l(m_cs);
            m_bGo = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_cs;  // guards the two flags
    std::condition_variable m_cv;
    bool m_bBlocked = false, m_bGo = false;
    std::thread m_thread;
};

}  // namespace rig
