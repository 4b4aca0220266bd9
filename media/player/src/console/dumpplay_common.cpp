// What the dump players share: their threads and pacing, and the built-in
// back end's direct entry points.

#include "console/dumpplay.h"
#include "devproxy.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"
#include "portframe.h"

namespace {
// Stack size passed to each player thread.
constexpr size_t kPlayerStack = 1024 * 1024;
constexpr u32 kJoinMs = 0xFFFFFFFFu / 2;
}  // namespace

bool CPlayerThread::Start(std::function<void()> fn) {
    {
        std::lock_guard lk(m_mu);
        // The flag is cleared before the thread exists, so a thread started after a Stop does not
        // see the old stop request and end at once.
        m_bStop = false;
    }
    m_pThread = plat::Thread::Start(std::move(fn), kPlayerStack);
    if (!m_pThread) return false;
    m_pThread->SetPriority(plat::ThreadPriority::TimeCritical);
    return true;
}

void CPlayerThread::Stop() {
    {
        std::lock_guard lk(m_mu);
        m_bStop = true;
    }
    m_cv.notify_all();
    // The wait is skipped when Stop runs on the player thread itself, since a thread cannot wait
    // for its own exit.
    if (m_pThread && plat::CurrentThreadId() != m_pThread->Id()) m_pThread->WaitExit(kJoinMs);
    m_pThread.reset();
}

bool CPlayerThread::Running() const { return m_pThread && m_pThread->IsRunning(); }

bool CPlayerThread::Sleep(u32 dwMs) {
    std::unique_lock lk(m_mu);
    // wait_for with a predicate returns true once m_bStop is set, so Sleep gives true after a
    // full, undisturbed wait and false on a stop, even one asked for before the call.
    return !m_cv.wait_for(lk, std::chrono::milliseconds(dwMs), [&] { return m_bStop; });
}

bool CPlayerThread::Stopping() const {
    std::lock_guard lk(m_mu);
    return m_bStop;
}

bool PaceFrame(CPlayerThread& thread, u64 qwStartMs, u32 dwDurationMs, u32 dwFrame) {
    // The due time counts from the run's start, so lateness does not pile up; start 1000 ms, 40 ms
    // frames, frame 3 gives 1120. The clock is read again after each wait because a wait can end
    // before the due time.
    const u64 due = qwStartMs + static_cast<u64>(dwDurationMs) * dwFrame;
    for (u64 now = plat::MonotonicMs(); now < due; now = plat::MonotonicMs())
        if (!thread.Sleep(static_cast<u32>(due - now))) return false;
    // A frame already past due goes out with no wait, but a pending stop is still honoured.
    return !thread.Stopping();
}

namespace {
// Runs op on the port's built-in back end under the port's lock.
template <class Op>
bool WithBuiltIn(i32 nPort, Op&& op) {
    CFuncLock lock(nPort);
    IDevProxy* p = PortEntry(nPort);
    // Nothing runs for an empty port or one whose back end is a plug-in.
    if (!p || p->m_hModule != DEVPROXY_BUILTIN) return false;
    op(*static_cast<CVXDevProxy*>(p));
    return true;
}
}  // namespace

bool PlayDecodedPicture(i32 nPort, __tVXFrameInfo* pFrame) {
    return WithBuiltIn(nPort, [&](CVXDevProxy& b) { CVXDevProxy::pPDECCallBack(nPort, pFrame, &b); });
}

bool PlayDecodedSound(i32 nPort, const __tVXFrameInfo* pFrame) {
    return WithBuiltIn(nPort, [&](CVXDevProxy& b) { CVXDevProxy::pPCMCallBack(nPort, pFrame, &b); });
}

bool PortHasBackEnd(i32 nPort, bool* pbBuiltIn) {
    CFuncLock lock(nPort);
    IDevProxy* p = PortEntry(nPort);
    // pbBuiltIn is optional; when given it is false for an empty port.
    if (pbBuiltIn) *pbBuiltIn = p && p->m_hModule == DEVPROXY_BUILTIN;
    return p != nullptr;
}


