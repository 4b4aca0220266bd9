#pragma once
// Pieces of the socket library that tests reach directly.
#include <sys/epoll.h>

#include <set>
#include <vector>

#include "platform/pipe.h"
#include "pushcommon/semhelper.h"
#include "zep/zeptypes.h"

// Allocator of net ids: ascending from a counter, wrapping from
// DUVUV_MAX_NETID to 1, skipping ids in use.
class CNetIdSet {
public:
    u32 Alloc();
    void Free(u32 dwId) { m_setIds.erase(dwId); }
    bool Has(u32 dwId) const { return m_setIds.count(dwId) != 0; }
    size_t Size() const { return m_setIds.size(); }
    void SetCounter(u32 dwNext) { m_dwNext = dwNext; }
    const std::set<u32>& Ids() const { return m_setIds; }

private:
    std::set<u32> m_setIds;
    u32 m_dwNext = 1;
};

// The I/O event set: sockets with their net id and interest (1 read, 2
// write, 3 both). Backed by epoll, so every registered socket is watched in
// every pass; the slot limit stays.
class CIoEvent {
public:
    // Ready flags: an error or hang-up reports EV_ERROR together with
    // EV_READ (the read then shows the failure).
    enum : u8 { EV_READ = 1, EV_WRITE = 2, EV_ERROR = 4 };

    BOOL32 Init(u32 dwSlots);
    BOOL32 AddHandle(int hSock, u32 dwNetId, u8 byInterest);
    BOOL32 ModHandle(int hSock, u32 dwNetId, u8 byInterest);
    BOOL32 DelHandle(int hSock);
    // Ready count, 0 on time-out, negative on failure.
    int WaitForEvent(int nTimeoutMs);
    // The next ready entry at or after *pPos; false when none is left.
    BOOL32 GetEventHandle(u32* pPos, int* phSock, u32* pdwNetId, u8* pbyFlags);
    u32 Used();

private:
    plat::Fd m_epfd;
    CSemHelper m_cLock;  // guards m_dwUsed, m_setSocks
    u32 m_dwSlots = 0;
    u32 m_dwUsed = 0;
    std::set<int> m_setSocks;
    std::vector<epoll_event> m_vReady;  // select thread only
    int m_nReady = 0;
};
