#pragma once
// The frame cache of one publisher: a FIFO of copied frames and the sender
// thread that hands them, one at a time, to the publisher.
#include <atomic>
#include <list>
#include <memory>

#include "platform/sem.h"
#include "platform/thread.h"
#include "pushcommon/semhelper.h"
#include "streamout/streamout.h"
#include "zep/zepmem.h"

class CDataCache {
public:
    using TSendFn = void (*)(FRAMEHDR* pFrame, void* pUser);

    CDataCache();
    ~CDataCache();
    CDataCache(const CDataCache&) = delete;
    CDataCache& operator=(const CDataCache&) = delete;

    // Starts the sender thread with pfnSend(frame, pUser) as its sink. A
    // running cache keeps its thread.
    BOOL32 CreateCache(TSendFn pfnSend, void* pUser);
    // Copies the frame into a pool block and queues it. 1 queued, 0 refused.
    BOOL32 SendFrame(const FRAMEHDR* pFrame);
    void ClearFrame();
    // Stops the sender thread and drops the queued frames. FALSE when the
    // thread did not end in time: it was left running (detached), and this
    // cache and its sink must then stay alive.
    BOOL32 StopCache();

    u32 Count();
    // The sender thread stops taking frames (for tests of a full queue).
    void PauseForTest(bool bPause) { m_bPaused = bPause; }

    static constexpr u32 MAX_COUNT = 1000;

private:
    struct TEntry {
        FRAMEHDR hdr;                                  // m_pData points into data
        u64 qwEnqueueMs;                               // ZepGetTick64 at queueing
        std::unique_ptr<u8, ZepFreeDeleter> data;      // pool block with the copy
    };

    BOOL32 PushFrame(TEntry&& e);
    BOOL32 PopFrame(TEntry* pOut, u32* pdwWaitMs);
    void SenderLoop();

    std::list<TEntry> m_lstFrames;   // guarded by m_cLock
    u32 m_dwCount = 0;               // guarded by m_cLock
    CSemHelper m_cLock;
    u32 m_dwMaxCount = 0;
    u32 m_dwDelaySec = 0;
    std::unique_ptr<plat::Thread> m_hThread;
    std::atomic<BOOL32> m_bRun{FALSE};
    std::atomic<BOOL32> m_bExited{TRUE};
    std::atomic<bool> m_bPaused{false};
    // Given by each queued frame so that the sender does not sleep out its
    // poll interval while a frame waits.
    plat::Semaphore m_cWake{0, 1};
    TSendFn m_pfnSend = nullptr;
    void* m_pUser = nullptr;
};
