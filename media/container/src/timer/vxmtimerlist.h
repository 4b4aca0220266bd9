#pragma once
// One-shot millisecond timers kept in a fixed array of nodes: a free list and
// a used list sorted by expiry. Both timer threads of the container library
// (the file timer and the ASF timer) keep their timers in one of these, and
// bind their wake sockets through the helpers below.
#include <memory>

#include "platform/pipe.h"
#include "zep/zeptypes.h"

// Called on the timer thread with the timer's user value and the number of
// milliseconds by which it fired late.
using TVxmTimerProc = void (*)(void* pUser, u32 dwLateMs);

struct TVxmTimerNode {
    void* pUser;                // handed to the callback; also the key for deleting
    u32 dwInterval;             // ms
    TVxmTimerProc pfnCallback;
    u32 dwExpiry;               // ms since the manager's base tick
    TVxmTimerNode* pNext;       // list link
};

constexpr u32 VXM_TIMER_MAX = 400;
// A time difference at or above this counts as negative (the time lies in the past).
constexpr u32 VXM_TIMER_PAST = 1000000000;
// The wait when the earliest timer is already overdue.
constexpr u32 VXM_TIMER_OVERDUE_WAIT = 40;
// No timer in use: wait until woken.
constexpr u32 VXM_TIMER_WAIT_FOREVER = 0xFFFFFFFF;

class CVxmTimerList {
public:
    enum class EAdd { Added, Full, NoFreeNode };

    CVxmTimerList() = default;
    CVxmTimerList(const CVxmTimerList&) = delete;
    CVxmTimerList& operator=(const CVxmTimerList&) = delete;

    // 400 zeroed nodes, all in the free list; false when memory is short.
    bool Allocate();
    // Frees the nodes and empties both lists.
    void Free();
    bool Allocated() const { return m_pNodes != nullptr; }

    // Inserts after every timer whose expiry is at or before the new one's,
    // so timers with equal expiry fire in the order they were added.
    // *pbHead tells whether the new timer became the earliest.
    EAdd Add(u32 dwNowRel, u32 dwInterval, TVxmTimerProc pfn, void* pUser, bool* pbHead);
    // Removes every timer of this user; returns how many went.
    u32 DeleteUser(const void* pUser);
    // Wait until the earliest timer, relative to dwNowRel.
    u32 WaitMs(u32 dwNowRel) const;
    // Takes the earliest timer off the used list when it is due at dwNowRel.
    bool PopDue(u32 dwNowRel, TVxmTimerNode* pOut);
    // Fires every timer due at dwNowRel, earliest first, each with how late it
    // is; a timer leaves the list before its callback runs. How many fired.
    u32 FireDue(u32 dwNowRel);

    u32 Used() const { return m_dwUsed; }
    const TVxmTimerNode* Head() const { return m_pUsed; }

private:
    void Release(TVxmTimerNode* p);

    std::unique_ptr<TVxmTimerNode[]> m_pNodes;
    TVxmTimerNode* m_pFree = nullptr;
    TVxmTimerNode* m_pUsed = nullptr;  // sorted by expiry
    u32 m_dwUsed = 0;
};

// Wake socket of a timer thread: a non-blocking UDP socket on 127.0.0.1 at the
// first port of [wFirst, wLast] that binds.
enum class EVxmBind { Bound, NoSocket, NoPort };
EVxmBind VxmBindLoopbackInRange(plat::Fd* pSock, u16 wFirst, u16 wLast, u16* pwPort);
// The two sockets of a timer thread: the control socket it waits on and the
// client socket wakes are sent from.
struct TVxmTimerSockets {
    plat::Fd ctl;
    plat::Fd client;
    u16 wCtlPort = 0;
    u16 wClientPort = 0;
    void Close() {
        ctl.Reset();
        client.Reset();
    }
};
// Log lines of a failed opening, as each thread words them.
struct TVxmSocketTexts {
    const char* szNoControl;  // no control socket
    const char* szNoPort;     // no free port in the range
    const char* szNoClient;   // no client socket
};
// Binds the control socket in [wFirst, wLast] and the client socket; logs
// and closes both on failure.
bool VxmOpenTimerSockets(TVxmTimerSockets* pSocks, u16 wFirst, u16 wLast, const TVxmSocketTexts& tTexts);

// Sending socket: non-blocking UDP bound to 127.0.0.1 at a port the system
// picks, read back into *pwPort so the receiver can check a datagram's source.
bool VxmBindLoopbackClient(plat::Fd* pSock, u16* pwPort);
// Sends the bytes from the client socket to 127.0.0.1:wPort; the result of sendto.
long VxmSendLoopback(int nSock, u16 wPort, const void* pData, u32 dwLen);
// Reads every waiting datagram; returns how many came from 127.0.0.1:wFromPort.
u32 VxmDrainLoopback(int nSock, u16 wFromPort, u32* pdwForeign);
// Waits up to dwWaitMs (VXM_TIMER_WAIT_FOREVER: no limit) for the socket to
// become readable: 1 readable, 0 time-out, -1 error.
int VxmWaitReadable(int nSock, u32 dwWaitMs);
