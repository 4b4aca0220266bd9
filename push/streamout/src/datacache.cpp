/*
 * Keeps one publisher's FIFO of frame copies and runs the sender thread that drains it. SendFrame
 * copies a frame and PushFrame queues it under m_cLock with its enqueue tick. SenderLoop pops each
 * entry once it is due (enqueue tick plus m_dwDelaySec seconds) and hands it to the sink given to
 * CreateCache. StopCache ends the thread before the destructor destroys the lock.
 */
#include "datacache.h"

#include <cstring>

#include "platform/clock.h"
#include "zep/zepos.h"

CDataCache::CDataCache() { m_cLock.CreateSem(); }

CDataCache::~CDataCache() {
    StopCache();
    m_cLock.DestroySem();
}

BOOL32 CDataCache::CreateCache(TSendFn pfnSend, void* pUser) {
    if (m_hThread && m_bRun) return TRUE;  // a reconnection keeps the running sender
    m_pfnSend = pfnSend;
    m_pUser = pUser;
    m_dwMaxCount = MAX_COUNT;
    m_bRun = TRUE;
    // Set before the thread starts so that a StopCache called before SenderLoop runs still waits
    // for it.
    m_bExited = FALSE;
    m_hThread = plat::Thread::Start([this] { SenderLoop(); }, 0);
    if (!m_hThread) {
        SioLog("[CDataCache::CreateCache] ThreadCreate failed !!!!***!!**!!");
        // Back to the stopped state; with no thread, StopCache skips the wait.
        m_bRun = FALSE;
        m_bExited = TRUE;
        return FALSE;
    }
    return TRUE;
}

BOOL32 CDataCache::SendFrame(const FRAMEHDR* pFrame) {
    if (!pFrame || pFrame->m_dwDataSize == 0 || !pFrame->m_pData) {
        SioLog("[CDataCache::SendFrame] PFRAMEHDR data is 0 !!!");
        return FALSE;
    }
    // The header is copied as is and the payload into a block of its own, so the caller's buffer
    // is free once this returns; hdr.m_pData is repointed at the copy below.
    TEntry e{*pFrame, 0, std::unique_ptr<u8, ZepFreeDeleter>(static_cast<u8*>(ZepAllocMem(pFrame->m_dwDataSize)))};
    if (!e.data) {
        SioLog("[CDataCache::SendFrame] failed !!!");
        return FALSE;
    }
    std::memcpy(e.data.get(), pFrame->m_pData, pFrame->m_dwDataSize);
    e.hdr.m_pData = e.data.get();
    return PushFrame(std::move(e));  // a refused entry gives its block back
}

BOOL32 CDataCache::PushFrame(TEntry&& e) {
    CSemLockGuard g(m_cLock, "[CDataCache::PushFrame]");
    if (!g.IsLocked()) return FALSE;
    // At most m_dwMaxCount + 1 entries, as the design counts.
    if (m_dwCount > m_dwMaxCount) {
        SioLog("[CDataCache::PushFrame] list is full cursize:%d !!!", m_dwCount);
        return FALSE;
    }
    e.qwEnqueueMs = ZepGetTick64();
    m_lstFrames.push_back(std::move(e));
    ++m_dwCount;
    // The lock is let go before the wake-up so the woken sender can take it at once.
    g.Release();
    m_cWake.Give();
    return TRUE;
}

BOOL32 CDataCache::PopFrame(TEntry* pOut, u32* pdwWaitMs) {
    CSemLockGuard g(m_cLock, "[CDataCache::PopFrame]");
    if (!g.IsLocked()) { *pdwWaitMs = 5; return FALSE; }
    if (m_lstFrames.empty()) { *pdwWaitMs = 40; return FALSE; }
    const u64 now = ZepGetTick64();
    // E.g. m_dwDelaySec 2 and a frame queued at tick 10000: due at 12000, so at 11500 the wait is
    // 500 ms.
    const u64 due = m_lstFrames.front().qwEnqueueMs + u64(m_dwDelaySec) * 1000;
    if (now < due) { *pdwWaitMs = static_cast<u32>(due - now); return FALSE; }
    *pOut = std::move(m_lstFrames.front());
    m_lstFrames.pop_front();
    --m_dwCount;
    if (m_lstFrames.empty()) {
        *pdwWaitMs = 40;
    } else {
        const u64 nextDue = m_lstFrames.front().qwEnqueueMs + u64(m_dwDelaySec) * 1000;
        *pdwWaitMs = nextDue > now ? static_cast<u32>(nextDue - now) : 0;
    }
    return TRUE;
}

void CDataCache::SenderLoop() {
    m_bExited = FALSE;
    while (m_bRun) {
        TEntry e{};
        u32 wait = 40;
        if (!m_bPaused && PopFrame(&e, &wait)) {
            if (m_pfnSend) m_pfnSend(&e.hdr, m_pUser);
            e.data.reset();
            // The design's 1 ms pause after each frame; a queued frame ends it.
            if (wait == 0) continue;
            m_cWake.TakeFor(1);
        } else {
            // A long wait is slept in 100 ms steps, so a wait of 1200 gives 100; m_cWake can end
            // the sleep earlier.
            const u32 sleep = wait > 500 ? 100 : wait == 0 ? 5 : wait;
            m_cWake.TakeFor(sleep);
        }
    }
    m_bExited = TRUE;
}

void CDataCache::ClearFrame() {
    CSemLockGuard g(m_cLock, "[CDataCache::ClearFrame]");
    if (!g.IsLocked()) return;
    m_lstFrames.clear();
    m_dwCount = 0;
}

u32 CDataCache::Count() {
    CSemLockGuard g(m_cLock, "[CDataCache::Count]");
    return m_dwCount;
}

BOOL32 CDataCache::StopCache() {
    BOOL32 stopped = TRUE;
    SioLog("[CDataCache::StopCache]   start !!!!!");
    // m_bRun is cleared before the wake-up so the woken sender sees it and leaves its loop.
    m_bRun = FALSE;
    m_cWake.Give();
    if (m_hThread) {
        // Polls for at most 150 x 20 ms = 3 s.
        for (int i = 0; i < 150 && !m_bExited; ++i) plat::SleepMs(20);
        if (!m_bExited) {
            // Never killed: the thread is left to finish on its own.
            SioLog("[CDataCache::StopCache] sender thread did not stop, left running");
            stopped = FALSE;
        } else {
            m_hThread->WaitExit(1000);
        }
        m_hThread.reset();  // detaches a thread still running
        m_bExited = TRUE;
    }
    // Frames are dropped only when the sender has ended; a thread left running may still pop them.
    if (stopped) {
        SioLog("[CDataCache::StopCache]   start ClearFrame !!!!!");
        ClearFrame();
    }
    SioLog("[CDataCache::StopCache]   end !!!!!");
    return stopped;
}
