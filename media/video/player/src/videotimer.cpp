#include "videotimer.h"

#include <cerrno>
#include <ctime>

#include "platform/msgqueue.h"

CvxvVideoTimer::~CvxvVideoTimer() { Stop(); }

std::unique_ptr<plat::Thread> CvxvVideoTimer::StopLocked() {
    m_bRun = false;
    m_nPeriod = 0;
    m_nResolution = 0;
    m_dfElapsed = 0;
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
        if (nResolution <= 0 || nPeriod < nResolution || nPeriod % nResolution != 0) return 0;
        if (m_th && m_nPeriod == nPeriod && m_nResolution == nResolution) return 1;
        old = StopLocked();
    }
    if (old) old->WaitExit(2000);
    std::lock_guard<std::mutex> lk(m_cs);
    m_nPeriod = nPeriod;
    m_nResolution = nResolution;
    m_bRun = true;
    m_th = plat::Thread::Start([this, nPeriod] { Loop(nPeriod); }, 0);
    if (!m_th) {
        StopLocked();
        return 0;
    }
    if (!m_th->SetPriority(plat::ThreadPriority::TimeCritical))
        NexoPrintLog(NEXO_LOG_WARN, kVpTag, "<%s> timer thread keeps its priority", "CvxvVideoTimer::Create");
    return 1;
}

void CvxvVideoTimer::Loop(int nPeriod) {
    const long long step = static_cast<long long>(nPeriod) * 1000000LL;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    auto advance = [&](timespec& t) {
        long long ns = t.tv_nsec + step;
        t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
        t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    };
    while (m_bRun) {
        advance(next);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        if (!m_bRun) break;
        // Far behind (a stopped process): start counting from now instead of a burst.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long behind = (now.tv_sec - next.tv_sec) * 1000000000LL + (now.tv_nsec - next.tv_nsec);
        if (behind > 50 * step) next = now;
        Tick();
    }
}

void CvxvVideoTimer::Tick() {
    std::lock_guard<std::mutex> lk(m_cs);
    if (!m_bRun) return;
    m_dfElapsed += m_nPeriod;
    for (int i = 0; i < m_byCount; ++i) {
        TVTimerReg& r = m_aReg[i];
        const auto n = static_cast<i32>(m_dfElapsed / r.dfInterval);
        if (n >= r.nNextIndex) {
            r.nNextIndex = n + 1;
            // A thread that is gone just misses its tick.
            plat::PostThreadMsg(r.dwThreadId, kVpMsgRender, 0, 0);
        }
    }
}

int CvxvVideoTimer::RegisterEx(u32 dwThreadId, double dfInterval) {
    std::unique_lock<std::mutex> lk(m_cs);
    if (m_byCount >= kMaxThreads || dfInterval < m_nPeriod || dfInterval <= 0) {
        const int count = m_byCount;
        const int period = m_nPeriod;
        lk.unlock();
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%u]<%s> threadnum: %d; delay: %f->%f", dwThreadId,
                     "CvxvVideoTimer::RegisterEx", count, dfInterval, static_cast<double>(period));
        return 0;
    }
    NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%u]<%s> delay: %f", dwThreadId, "CvxvVideoTimer::RegisterEx", dfInterval);
    TVTimerReg* pReg = nullptr;
    for (int i = 0; i < m_byCount; ++i)
        if (m_aReg[i].dwThreadId == dwThreadId) pReg = &m_aReg[i];
    if (!pReg) {
        pReg = &m_aReg[m_byCount++];
        pReg->dwThreadId = dwThreadId;
    }
    pReg->dfInterval = dfInterval;
    pReg->nNextIndex = static_cast<i32>(m_dfElapsed / dfInterval) + 1;
    return 1;
}

int CvxvVideoTimer::UnRegister(u32 dwThreadId) {
    std::lock_guard<std::mutex> lk(m_cs);
    for (int i = 0; i < m_byCount; ++i) {
        if (m_aReg[i].dwThreadId != dwThreadId) continue;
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
