#pragma once
// Inline hooks on functions of this process (x86-64), in transactions of
// attach and detach operations on saved function pointers.
//
// A saved pointer starts at the function to hook (the target). Attach
// makes the target's first bytes a jump to the replacement and, once the
// transaction is committed, points the saved pointer at a trampoline that
// runs the target's original first instructions and jumps back, so the
// replacement reaches the real function through the saved pointer. Detach
// restores the target's bytes and points the saved pointer back at it.
//
// While code bytes change, every other thread of the process is held in a
// signal handler; a held thread stopped inside a replaced prologue is moved
// to the same instruction in the trampoline (attach) or back into the
// restored prologue (detach). A thread that does not answer within 100 ms
// fails the commit, and nothing is changed.
//
// One transaction runs at a time in the process: the constructor waits for
// the one before to end. A transaction ended without Commit changes
// nothing.
#include <memory>
#include <string>

namespace plat {

enum class HookResult {
    Ok = 0,
    Refused,      // the target's prologue cannot be moved (a relative branch, or too short)
    NotHooked,    // detach of a pointer that is not attached here
    NoMemory,     // no trampoline within 2 GiB of the target
    Protect,      // the target's page could not be made writable
    Hold,         // a thread did not answer the hold in time
    Busy,         // the transaction was already committed or is in a failed state
};
const char* HookResultName(HookResult r);

class HookTransaction {
public:
    HookTransaction();
    ~HookTransaction();
    HookTransaction(const HookTransaction&) = delete;
    HookTransaction& operator=(const HookTransaction&) = delete;

    // *ppPointer is the target. Refused targets are left as they are; the
    // transaction goes on with the others.
    HookResult Attach(void** ppPointer, void* pReplacement);
    // *ppPointer is the trampoline an earlier attach gave.
    HookResult Detach(void** ppPointer, void* pReplacement);
    // Applies every operation, or none of them.
    HookResult Commit();
    // Why the last call failed, for the caller's log.
    const std::string& Error() const { return m_error; }

    struct Op;
    struct State;

private:
    std::unique_ptr<State> m_p;
    std::string m_error;
};

}  // namespace plat
