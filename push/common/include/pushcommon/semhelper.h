#pragma once
// A binary lock that remembers who holds it, so that a failed take can say
// which function is in the way.
#include <memory>

#include "zep/zeptypes.h"

namespace plat { class Semaphore; }

constexpr u32 SEM_WAIT_FOREVER = 0xFFFFFFFFu;

class CSemHelper {
public:
    CSemHelper();
    ~CSemHelper();
    CSemHelper(const CSemHelper&) = delete;
    CSemHelper& operator=(const CSemHelper&) = delete;

    // Replaces any existing semaphore by a new free one.
    BOOL32 CreateSem();
    // True when taken (or when no semaphore exists). pGuard only names the
    // caller in the failure log.
    BOOL32 TakeSem(const char* szOwner, u32 dwWaitMs = SEM_WAIT_FOREVER, const void* pGuard = nullptr);
    // The same for a semaphore used as a signal, where a time-out is an
    // answer rather than a failure: it is not logged.
    BOOL32 WaitSem(const char* szOwner, u32 dwWaitMs);
    BOOL32 GiveSem();
    void DestroySem();

    BOOL32 IsCreated() const { return m_hSem != nullptr; }
    BOOL32 IsLocked() const { return m_bLocked != 0; }
    // The current holder's name; read only for failure logs.
    const char* Owner() const { return m_szOwner; }

private:
    std::unique_ptr<plat::Semaphore> m_hSem;
    char m_szOwner[1024] = {};  // written by the holder only
    u32 m_bLocked = 0;
};

// Holds one taken CSemHelper until it goes out of scope or Release is called.
class CSemLockGuard {
public:
    CSemLockGuard(CSemHelper& sem, const char* szOwner, u32 dwWaitMs = SEM_WAIT_FOREVER)
        : m_pSem(&sem) {
        m_bTaken = sem.TakeSem(szOwner, dwWaitMs, this);
    }
    ~CSemLockGuard() { Release(); }
    CSemLockGuard(const CSemLockGuard&) = delete;
    CSemLockGuard& operator=(const CSemLockGuard&) = delete;

    BOOL32 IsLocked() const { return m_bTaken; }
    void Release() {
        if (m_bTaken) {
            m_pSem->GiveSem();
            m_bTaken = FALSE;
        }
    }

private:
    CSemHelper* m_pSem;
    BOOL32 m_bTaken = FALSE;
};
