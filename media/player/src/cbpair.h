#pragma once
// A host callback: function and caller value, stored and read as one pair.
//
// Lock rule: the pair's own lock guards both fields and is held for the
// whole of a delivery, so a setter on another thread waits until a delivery
// in progress has returned: the host never gets its new function with the
// old value, nor a call with a value after the setter that replaced it
// returned. The lock is recursive, so a callback may replace its own pair.
// A callback must not wait for a port call of its own port (that call may be
// the setter waiting for it).
#include <mutex>
#include <utility>

template <class Fn>
class TCallbackPair {
public:
    void Set(Fn fn, void* pUser) {
        std::lock_guard lk(m_cs);
        m_fn = fn;
        m_pUser = pUser;
    }
    std::pair<Fn, void*> Get() {
        std::lock_guard lk(m_cs);
        return {m_fn, m_pUser};
    }
    bool IsSet() {
        std::lock_guard lk(m_cs);
        return m_fn != nullptr;
    }
    // Runs op(fn, user) under the pair's lock when a function is set; false
    // when none is.
    template <class Op>
    bool Invoke(Op&& op) {
        std::lock_guard lk(m_cs);
        if (!m_fn) return false;
        op(m_fn, m_pUser);
        return true;
    }

private:
    std::recursive_mutex m_cs;
    Fn m_fn = nullptr;
    void* m_pUser = nullptr;
};
