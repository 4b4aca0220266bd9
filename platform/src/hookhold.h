#pragma once
// Holding every other thread of the process while code bytes change: each
// gets a real-time signal whose handler waits until released. Between
// Hold and Release the holding thread must not allocate or take a lock a
// held thread might own (the C library's heap, the loader): it uses plain
// system calls only.
#include <sys/ucontext.h>

#include <cstddef>
#include <cstdint>

namespace plat {

class ThreadHold {
public:
    ThreadHold() = default;
    ~ThreadHold() { Release(); }
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;

    // Holds every other thread. False when a thread did not answer within
    // nTimeoutMs (all are released again), or no free signal exists; the
    // reason in Error(), a static text.
    bool Hold(int nTimeoutMs);
    // Calls fn with the saved instruction pointer of each held thread, which
    // fn may change; the thread goes on from there once released.
    void ForEachIp(void (*fn)(std::uintptr_t* pIp, void* pCtx), void* pCtx);
    void Release();
    const char* Error() const { return m_szError; }
    // The signal the hold uses (0 before the first hold).
    static int Signal();

private:
    bool m_bHeld = false;
    const char* m_szError = "";
};

}  // namespace plat
