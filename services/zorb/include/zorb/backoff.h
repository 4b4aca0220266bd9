#pragma once
// The pause before the push worker is started again: 300 ms after a worker
// that had started; after workers that failed to start 300 ms, doubling with
// every further failure, at most 10 s.
#include <algorithm>

#include "zep/zeptypes.h"

class CRestartBackoff {
public:
    static constexpr u32 FIRST_MS = 300;
    static constexpr u32 MAX_MS = 10000;

    // The pause after a worker that answered its start with success.
    u32 Started() {
        m_dwNext = FIRST_MS;
        return FIRST_MS;
    }
    // The pause after a worker that failed to start.
    u32 Failed() { return Next(); }

private:
    u32 Next() {
        const u32 d = m_dwNext;
        m_dwNext = std::min(m_dwNext * 2, MAX_MS);
        return d;
    }
    u32 m_dwNext = FIRST_MS;
};
