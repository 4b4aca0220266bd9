#pragma once
// The file timer: one thread with one-shot millisecond timers for the readers
// built on CVxmBaseFileReader. Readers reach it only through Preempt, which
// queues a command under the manager's lock and wakes the thread with a
// datagram to its loop-back control socket; the thread alone touches the
// timer lists.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/pipe.h"
#include "vxmtimerlist.h"
#include "vxmtimerthread.h"

enum : u32 {
    VXM_TIMER_CMD_ADD = 1,     // add a timer
    VXM_TIMER_CMD_DELETE = 2,  // delete all timers of a user
    VXM_TIMER_CMD_WAKE = 3,    // only end the thread's wait
};

constexpr u16 VXM_TIMER_PORT_FIRST = 20900;
constexpr u16 VXM_TIMER_PORT_LAST = 20949;
// Add commands waiting at most; a thread that is gone or stuck refuses more.
constexpr u32 VXM_TIMER_QUEUE_MAX = 4096;

// A command to the timer thread. It stays in this process: only the wake
// datagram crosses the socket, so no datagram can name a callback.
struct TVxmTimerMsg {
    u32 dwCommand;              // VXM_TIMER_CMD_*
    void* pUser;                // user value
    u32 dwInterval;             // ms (add only)
    TVxmTimerProc pfnCallback;  // add only
};

// The wake datagram: the 16-byte control message with command 3 and the
// other fields zero, host byte order. The thread reads nothing from it but
// its source.
struct TVxmWakeDatagram {
    u32 dwCommand;
    u32 dwUser;
    u32 dwInterval;
    u32 dwCallback;
};
static_assert(sizeof(TVxmWakeDatagram) == 16);

class CVxmTimerMgr : public CVxmTimerThread {
public:
    explicit CVxmTimerMgr(TVxmTickFn pfnTick = &plat::TickCount32);
    ~CVxmTimerMgr();
    CVxmTimerMgr(const CVxmTimerMgr&) = delete;
    CVxmTimerMgr& operator=(const CVxmTimerMgr&) = delete;

    // ---- any thread ----
    // Frees what an earlier run left, allocates the nodes and binds the
    // sockets. Only while no timer thread runs on this manager.
    bool Init();
    // Frees the nodes, closes the sockets, drops queued commands.
    void Reset();
    // Queues the command and wakes the thread. False when there is no control
    // socket, the queue is full, or the wake could not be sent (the command
    // stays queued then and goes with the next wake).
    bool Preempt(const TVxmTimerMsg& tMsg);
    // Removes the user's timers and returns once no callback for that user can
    // run any more: after the timer thread has dropped them, or at once when
    // called on the timer thread itself or when no thread serves the manager.
    void DeleteUserAndWait(void* pUser);

    // ---- the timer thread (or a test driving a manager that has none) ----
    void AddTimer(u32 dwInterval, TVxmTimerProc pfnCallback, void* pUser);
    void DelTimerByUser(void* pUser);
    // Milliseconds to wait at tick count dwNow.
    u32 WaitTime(u32 dwNow) const;
    // Fires every timer due at tick count dwNow, earliest first; how many fired.
    u32 FireDue(u32 dwNow);
    // Reads the waiting datagrams; when one came from the manager's own client
    // socket, carries out the queued commands. False when none was its own.
    bool ServeWake();
    // The thread procedure's body: runs until the quit flag is set.
    void Run();

    // ---- start and stop ----
    // Creates the thread; the caller has run Init. False when no thread could be made.
    bool LaunchThread();
    // Sets the quit flag and wakes the thread.
    void AskQuit();

    // ---- observation ----
    u16 ControlPort() const;
    bool HasControlSocket() const;
    // Lists: only while no thread runs on this manager.
    u32 Used() const { return m_tList.Used(); }
    const TVxmTimerNode* Head() const { return m_tList.Head(); }

    std::atomic<bool> m_bDetail{false};  // vxmfiletimeron / vxmfiletimeroff

private:
    struct TQueued {
        TVxmTimerMsg tMsg;
        u64 qwSeq;
    };
    void ServeQueue();
    // m_mtx held: frees the nodes, closes the sockets, drops queued commands.
    void ResetLocked();
    // m_mtx held. *pqwSeq: the command's sequence number, when it was queued.
    bool EnqueueLocked(const TVxmTimerMsg& tMsg, u64* pqwSeq);

    // The timer thread's own: the lists (Init and Reset touch them only while
    // no thread runs).
    CVxmTimerList m_tList;

    // m_mtx guards everything from here to m_bServing.
    mutable std::mutex m_mtx;
    std::condition_variable m_cvDone;  // signalled when a batch of commands is done or the thread ends
    TVxmTimerSockets m_tSocks;         // control (receiving) and client (sending)
    std::deque<TQueued> m_queue;
    u32 m_dwQueuedAdds = 0;
    u64 m_qwSeq = 0;                   // last sequence number given to a command
    u64 m_qwDoneSeq = 0;               // last sequence number carried out
    bool m_bWakePending = false;       // a wake datagram is on its way
    bool m_bServing = false;           // a thread serves this manager
};

// The file timer of this process.
CVxmTimerMgr& VxmFileTimer();
// Thread procedure of the file timer; pParam is the manager.
void VxmTimerThreadProc(void* pParam);
