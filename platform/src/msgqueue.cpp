/*
 * Gives each thread at most one message queue, registered under its thread id so that any thread
 * can post to it by id. A post copies the queue's shared pointer out of the registry and pushes
 * under the queue's own lock, so a queue being torn down stays alive until that post drops its
 * reference. A torn-down queue is marked closed and refuses later posts. Get waits with or without
 * a timeout, and WaitThreadQueue lets a poster wait until the target thread has made its queue.
 */
#include "platform/msgqueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/thread.h"

namespace plat {

// Shared by the owner and every poster; closed turns true only in the owner's destructor.
struct ThreadMsgQueue::Queue {
    std::mutex mu;  // guards msgs and closed
    std::condition_variable cv;
    std::deque<ThreadMsg> msgs;
    bool closed = false;
};

namespace {

// Queues by owner thread id. Entries come and go with their owners' queue
// objects; a post copies the pointer out and never holds this lock while it
// waits for a queue's own lock.
struct Registry {
    std::mutex mu;  // guards map
    std::condition_variable cv;  // a queue was registered
    std::unordered_map<std::uint32_t, std::shared_ptr<ThreadMsgQueue::Queue>> map;
};

Registry& Reg() {
    static Registry* r = new Registry;  // outlives every thread, also detached ones at exit
    return *r;
}

std::shared_ptr<ThreadMsgQueue::Queue> Find(std::uint32_t tid) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.map.find(tid);
    return it == r.map.end() ? nullptr : it->second;
}

}  // namespace

ThreadMsgQueue::ThreadMsgQueue() {
    Registry& r = Reg();
    const std::uint32_t tid = CurrentThreadId();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        // A second queue object on a thread that already has one keeps m_q null. Its Get then
        // returns -1, its Pending returns 0, and its destructor leaves the registered queue alone.
        if (r.map.count(tid)) return;
        m_q = std::make_shared<Queue>();
        r.map.emplace(tid, m_q);
    }
    // Wakes WaitThreadQueue callers, after the registry lock is dropped.
    r.cv.notify_all();
}

ThreadMsgQueue::~ThreadMsgQueue() {
    if (!m_q) return;
    Registry& r = Reg();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        // Erases by the calling thread's id, so the object must be destroyed on the thread that
        // made it. Unregistering first means new posts find nothing, and posts already holding the
        // pointer then see closed.
        r.map.erase(CurrentThreadId());
    }
    std::lock_guard<std::mutex> lk(m_q->mu);
    m_q->closed = true;
    m_q->msgs.clear();
}

// Returns -1 on timeout or without a queue, 0 for a quit message and 1 for any other. The message
// is removed even when out is null.
int ThreadMsgQueue::Get(ThreadMsg* out, std::int32_t timeoutMs) {
    if (!m_q) return -1;
    std::unique_lock<std::mutex> lk(m_q->mu);
    auto ready = [&] { return !m_q->msgs.empty(); };
    if (timeoutMs < 0) {
        m_q->cv.wait(lk, ready);
    } else if (!m_q->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) {
        return -1;
    }
    const ThreadMsg m = m_q->msgs.front();
    m_q->msgs.pop_front();
    if (out) *out = m;
    return m.msg == kMsgQuit ? 0 : 1;
}

std::size_t ThreadMsgQueue::Pending() const {
    if (!m_q) return 0;
    std::lock_guard<std::mutex> lk(m_q->mu);
    return m_q->msgs.size();
}

bool PostThreadMsg(std::uint32_t tid, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    std::shared_ptr<ThreadMsgQueue::Queue> q = Find(tid);
    if (!q) return false;
    {
        std::lock_guard<std::mutex> lk(q->mu);
        // A queue holding kMsgQueueLimit messages drops the post and returns false.
        if (q->closed || q->msgs.size() >= kMsgQueueLimit) return false;
        q->msgs.push_back(ThreadMsg{msg, wParam, lParam});
    }
    q->cv.notify_one();
    return true;
}

bool PostThreadQuit(std::uint32_t tid, int exitCode) {
    // The exit code travels in wParam, sign-extended through intptr_t so that -1 stays all ones.
    return PostThreadMsg(tid, kMsgQuit, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(exitCode)), 0);
}

bool WaitThreadQueue(std::uint32_t tid, std::uint32_t ms) {
    Registry& r = Reg();
    std::unique_lock<std::mutex> lk(r.mu);
    // True as soon as tid has a registered queue, or false after ms milliseconds without one.
    return r.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return r.map.count(tid) != 0; });
}

bool ThreadHasQueue(std::uint32_t tid) { return Find(tid) != nullptr; }

}  // namespace plat
