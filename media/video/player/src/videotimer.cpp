/*
 * Runs one timer thread that posts render ticks to registered threads. Create checks the period
 * and resolution, stops any earlier thread and starts Loop. Loop, holding m_cs except while it
 * waits, sleeps until the slot that NextDueSlotLocked finds, brings the slot count up to the clock
 * with CatchUpLocked, and then lets TickLocked post the messages. RegisterEx and UnRegister change
 * the table under m_cs and wake the loop. Create and Stop are serialised by m_csLife and wait for
 * the old thread outside m_cs, because the loop needs m_cs to end.
 */
#include "videotimer.h"

#include <cmath>

#include "platform/msgqueue.h"

CvxvVideoTimer::~CvxvVideoTimer() { Stop(); }

std::unique_ptr<plat::Thread> CvxvVideoTimer::StopLocked() {
    // m_bRun is cleared and the loop woken before the state is cleared, so a loop waiting on m_cv
    // sees the stop at once. The table is emptied too, so a restarted timer starts with no
    // registrations.
    m_bRun = false;
    m_cv.notify_all();
    m_nPeriod = 0;
    m_nResolution = 0;
    m_dfElapsed = 0;
    m_llSlot = 0;
    m_byCount = 0;
    for (auto& r : m_aReg) r = TVTimerReg{};
    return std::move(m_th);
}

void CvxvVideoTimer::Stop() {
    std::lock_guard<std::mutex> life(m_csLife);
    std::unique_ptr<plat::Thread> th;
    {
        std::lock_guard<std::mutex> lk(m_cs);
        th = StopLocked();
    }
    // The loop ends within one period; it takes m_cs on each tick, so it is
    // waited for outside it.
    if (th && !th->WaitExit(2000))
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "<%s> timer thread did not end", "CvxvVideoTimer::Stop");
}

int CvxvVideoTimer::Create(int nPeriod, int nResolution) {
    std::lock_guard<std::mutex> life(m_csLife);
    std::unique_ptr<plat::Thread> old;
    {
        std::lock_guard<std::mutex> lk(m_cs);
        // For example, period 4 with resolution 2 is accepted, while period 3 with resolution 2 is
        // refused.
        if (nResolution <= 0 || nPeriod < nResolution || nPeriod % nResolution != 0) return 0;
        // The same running configuration is kept with its table. Any other one goes through
        // StopLocked, which empties the table.
        if (m_th && m_nPeriod == nPeriod && m_nResolution == nResolution) return 1;
        old = StopLocked();
    }
    // This is waited for outside m_cs, because the old loop takes m_cs on every pass.
    if (old) old->WaitExit(2000);
    std::lock_guard<std::mutex> lk(m_cs);
    m_nPeriod = nPeriod;
    m_nResolution = nResolution;
    m_tBase = TClock::now();
    m_llSlot = 0;
    m_dfElapsed = 0;
    m_bRun = true;
    // The loop gets the period by value, so it does not read m_nPeriod while it waits.
    m_th = plat::Thread::Start([this, nPeriod] { Loop(nPeriod); }, 0);
    if (!m_th) {
        // Only the cleared state matters here. m_th is null, so the returned pointer is empty.
        StopLocked();
        return 0;
    }
    if (!m_th->SetPriority(plat::ThreadPriority::TimeCritical))
        NexoPrintLog(NEXO_LOG_WARN, kVpTag, "<%s> timer thread keeps its priority", "CvxvVideoTimer::Create");
    return 1;
}

void CvxvVideoTimer::CatchUpLocked(TClock::time_point now) {
    if (m_nPeriod <= 0 || now <= m_tBase) return;
    // Integer slot count: at period 2, 7 ms after m_tBase gives slot 3 and elapsed time 6.
    const long long slot = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_tBase).count() / m_nPeriod;
    // The slot count never moves backwards.
    if (slot <= m_llSlot) return;
    m_llSlot = slot;
    m_dfElapsed = static_cast<double>(slot) * m_nPeriod;
}

void CvxvVideoTimer::TickLocked() {
    for (int i = 0; i < m_byCount; ++i) {
        TVTimerReg& r = m_aReg[i];
        // Number of whole intervals elapsed. With interval 40 and elapsed 80 this gives 2, so a
        // registration waiting for index 2 is posted once, and its next index becomes 3.
        const auto n = static_cast<i32>(m_dfElapsed / r.dfInterval);
        if (n >= r.nNextIndex) {
            // Several missed intervals still produce one message, because the next index jumps
            // past all of them.
            r.nNextIndex = n + 1;
            // A thread that is gone just misses its tick.
            plat::PostThreadMsg(r.dwThreadId, kVpMsgRender, 0, 0);
        }
    }
}

long long CvxvVideoTimer::NextDueSlotLocked() const {
    long long best = -1;
    for (int i = 0; i < m_byCount; ++i) {
        const TVTimerReg& r = m_aReg[i];
        // The first slot k with floor(k x period / interval) >= next index,
        // found as the tick itself computes it.
        auto due = [&](long long k) {
            return static_cast<i32>(static_cast<double>(k) * m_nPeriod / r.dfInterval) >= r.nNextIndex;
        };
        // The first estimate is ceil(next × interval / period). The two loops then correct it to
        // the exact double rounding that TickLocked uses. Example: interval 40, next index 3,
        // period 2 gives k = 60. due(60) is 3 ≥ 3, and due(59) is floor(2.95) = 2, so the answer
        // stays 60.
        long long k = static_cast<long long>(std::ceil(r.nNextIndex * r.dfInterval / m_nPeriod));
        if (k < m_llSlot) k = m_llSlot;
        while (!due(k)) ++k;
        while (k > m_llSlot && due(k - 1)) --k;
        if (best < 0 || k < best) best = k;
    }
    // The fallback only applies with an empty table, which Loop never passes in.
    return best < 0 ? m_llSlot + 1 : best;
}

void CvxvVideoTimer::Loop(int nPeriod) {
    std::unique_lock<std::mutex> lk(m_cs);
    while (m_bRun) {
        if (m_byCount == 0) {
            m_cv.wait(lk, [&] { return !m_bRun || m_byCount > 0; });
            continue;
        }
        const long long due = NextDueSlotLocked();
        // A result equal to the current slot means a registration is already due, so the tick runs
        // without waiting.
        if (due > m_llSlot) {
            // Woken early by a registration or the stop: the table is looked at again.
            if (m_cv.wait_until(lk, m_tBase + std::chrono::milliseconds(due * nPeriod)) == std::cv_status::no_timeout)
                continue;
            if (!m_bRun) break;
            CatchUpLocked(TClock::now());
            // The slot reached, or the wait ran over it.
            if (m_llSlot < due) {
                // The slot is forced up to the due slot even if the clock reading rounds to an
                // earlier one. Without it, TickLocked would post nothing and the loop would spin.
                m_llSlot = due;
                m_dfElapsed = static_cast<double>(due) * nPeriod;
            }
        }
        TickLocked();
    }
}

int CvxvVideoTimer::RegisterEx(u32 dwThreadId, double dfInterval) {
    std::unique_lock<std::mutex> lk(m_cs);
    TVTimerReg* pReg = nullptr;
    // Only one entry per thread id is expected; if there were more, the last match would win.
    for (int i = 0; i < m_byCount; ++i)
        if (m_aReg[i].dwThreadId == dwThreadId) pReg = &m_aReg[i];
    // A registered thread is re-timed in place, also in a full table.
    if ((!pReg && m_byCount >= kMaxThreads) || dfInterval < m_nPeriod || dfInterval <= 0) {
        const int count = m_byCount;
        const int period = m_nPeriod;
        // The lock is released before logging, so the log call never runs under m_cs.
        lk.unlock();
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%u]<%s> threadnum: %d; delay: %f->%f", dwThreadId,
                     "CvxvVideoTimer::RegisterEx", count, dfInterval, static_cast<double>(period));
        return 0;
    }
    NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%u]<%s> delay: %f", dwThreadId, "CvxvVideoTimer::RegisterEx", dfInterval);
    if (!pReg) {
        pReg = &m_aReg[m_byCount++];
        pReg->dwThreadId = dwThreadId;
    }
    // The timer slept meanwhile: its slot count follows the wall clock.
    if (m_bRun) CatchUpLocked(TClock::now());
    pReg->dfInterval = dfInterval;
    // The first tick comes one whole interval after now. For example, elapsed 100 with interval 40
    // gives index 3, which is due at elapsed 120.
    pReg->nNextIndex = static_cast<i32>(m_dfElapsed / dfInterval) + 1;
    // This wakes a loop that is waiting for a first registration or sleeping toward a later slot,
    // so the new interval is taken into account.
    m_cv.notify_all();
    return 1;
}

int CvxvVideoTimer::UnRegister(u32 dwThreadId) {
    std::lock_guard<std::mutex> lk(m_cs);
    for (int i = 0; i < m_byCount; ++i) {
        if (m_aReg[i].dwThreadId != dwThreadId) continue;
        // Later entries are shifted down so table order, which ThreadAt reports, stays the order
        // of registration.
        for (int j = i; j + 1 < m_byCount; ++j) m_aReg[j] = m_aReg[j + 1];
        m_aReg[--m_byCount] = TVTimerReg{};
        return 1;
    }
    return 0;
}

int CvxvVideoTimer::Count() {
    std::lock_guard<std::mutex> lk(m_cs);
    return m_byCount;
}

bool CvxvVideoTimer::Interval(u32 dwThreadId, double* pdf) {
    std::lock_guard<std::mutex> lk(m_cs);
    for (int i = 0; i < m_byCount; ++i)
        if (m_aReg[i].dwThreadId == dwThreadId) {
            *pdf = m_aReg[i].dfInterval;
            return true;
        }
    return false;
}

int CvxvVideoTimer::Period() {
    std::lock_guard<std::mutex> lk(m_cs);
    return m_nPeriod;
}

u32 CvxvVideoTimer::ThreadAt(int i) {
    std::lock_guard<std::mutex> lk(m_cs);
    return i >= 0 && i < m_byCount ? m_aReg[i].dwThreadId : 0;
}
