/*
 * Wraps a plat::Semaphore with count 1 and maximum 1 as a lock that records the name of its
 * holder. TakeSem waits through WaitSem, and when the wait fails it logs the name of whoever holds
 * the lock. WaitSem stores the new holder's name and sets m_bLocked; GiveSem clears both. While no
 * semaphore exists, every call answers TRUE. DestroySem gives and then takes the lock before
 * freeing it.
 */
#include "pushcommon/semhelper.h"

#include <cstring>

#include "platform/sem.h"
#include "zep/zeplog.h"

CSemHelper::CSemHelper() = default;

CSemHelper::~CSemHelper() { DestroySem(); }

BOOL32 CSemHelper::CreateSem() {
    DestroySem();
    m_hSem = std::make_unique<plat::Semaphore>(1, 1);
    return TRUE;
}

BOOL32 CSemHelper::TakeSem(const char* szOwner, u32 dwWaitMs, const void* pGuard) {
    if (WaitSem(szOwner, dwWaitMs)) return TRUE;
    ZepPrintf(TRUE, TRUE, "[fun:%s %p]lock failed lastfun:%s.\r\n", szOwner ? szOwner : "", pGuard, m_szOwner);
    return FALSE;
}

BOOL32 CSemHelper::WaitSem(const char* szOwner, u32 dwWaitMs) {
    if (!m_hSem) return TRUE;
    bool ok;
    if (dwWaitMs == SEM_WAIT_FOREVER) {
        m_hSem->Take();
        ok = true;
    } else {
        // A bounded wait on Linux ends only by success or time-out, so the
        // "ZepSemTakeByTime" failure line has no case here.
        ok = m_hSem->TakeFor(dwWaitMs);
    }
    if (!ok) return FALSE;
    // Keeps at most 99 characters of the name and always ends it at index 99, whatever the
    // buffer's size.
    std::strncpy(m_szOwner, szOwner ? szOwner : "", 99);
    m_szOwner[99] = 0;
    m_bLocked = 1;
    return TRUE;
}

BOOL32 CSemHelper::GiveSem() {
    if (!m_hSem) return TRUE;
    std::memset(m_szOwner, 0, sizeof m_szOwner);
    // A give on a semaphore already at its maximum fails; m_bLocked then keeps its value.
    BOOL32 ok = m_hSem->Give() ? TRUE : FALSE;
    if (ok) m_bLocked = 0;
    return ok;
}

void CSemHelper::DestroySem() {
    if (!m_hSem) return;
    // The give lets the forever take that follows go through, whoever held the lock. The semaphore
    // is then held while it is freed.
    GiveSem();
    TakeSem("CSemHelper::DestroySem");
    m_hSem.reset();
    std::memset(m_szOwner, 0, sizeof m_szOwner);
    m_bLocked = 0;
}
