#pragma once
// Per-thread message queues. A thread makes its own queue and owns it while
// the queue object lives; any thread posts to it by the owner's kernel thread
// id. The owner takes messages in the order they were posted, blocking until
// one arrives or a time-out ends. Message numbers are the system's own: the
// quit message is 0x0012, the first number free for users 0x0400.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace plat {

constexpr std::uint32_t kMsgQuit = 0x0012;
constexpr std::uint32_t kMsgUser = 0x0400;
// A queue holds at most this many messages; a post to a full queue fails.
constexpr std::size_t kMsgQueueLimit = 10000;

struct ThreadMsg {
    std::uint32_t msg = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

class ThreadMsgQueue {
public:
    // Makes the calling thread's queue. A thread that already has one gets an
    // object that is not Ok() and owns nothing.
    ThreadMsgQueue();
    // Posts to the thread fail from here on; messages still queued are dropped.
    ~ThreadMsgQueue();
    ThreadMsgQueue(const ThreadMsgQueue&) = delete;
    ThreadMsgQueue& operator=(const ThreadMsgQueue&) = delete;

    bool Ok() const { return m_q != nullptr; }
    // Takes the next message: 1 a message, 0 the quit message (taken off the
    // queue, *out holds it), -1 nothing within timeoutMs (negative: no limit)
    // or a queue that is not Ok().
    int Get(ThreadMsg* out, std::int32_t timeoutMs = -1);
    std::size_t Pending() const;

    struct Queue;

private:
    std::shared_ptr<Queue> m_q;
};

// False when the thread has no queue or its queue is full.
bool PostThreadMsg(std::uint32_t tid, std::uint32_t msg, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);
// The quit message with the exit code in wParam.
bool PostThreadQuit(std::uint32_t tid, int exitCode = 0);
// Waits up to ms milliseconds for the thread to make its queue.
bool WaitThreadQueue(std::uint32_t tid, std::uint32_t ms);
bool ThreadHasQueue(std::uint32_t tid);

}  // namespace plat
