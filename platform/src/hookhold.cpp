#include "hookhold.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace plat {

namespace {

// States of one thread in a hold.
enum : int { kSignalled = 1, kArrived = 2, kLeft = 3, kAbandoned = 4 };
constexpr int kMaxHeld = 4096;

struct THeldThread {
    std::atomic<int> tid{0};
    std::atomic<int> state{0};
    ucontext_t* uc = nullptr;  // written by the thread before it turns kArrived
};

// The hold in progress, shared with the signal handler, which can reach
// nothing else. Holds run one at a time (the caller's transaction lock);
// the handler of a signal that arrives after its hold ended finds another
// generation and returns at once.
struct THoldTable {
    std::atomic<int> gen{0};       // the hold's generation; 0 between holds
    std::atomic<int> released{0};  // the generation released
    std::atomic<int> arrived{0};   // futex word: threads arrived
    std::atomic<int> left{0};      // futex word: threads that left the handler
    std::atomic<int> count{0};     // entries in th
    THeldThread th[kMaxHeld];
};
THoldTable g_hold;
int g_nLastGen = 0;                // under the caller's transaction lock
std::atomic<int> g_nSignal{0};

long Futex(std::atomic<int>* p, int op, int val, const timespec* ts) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int));
    return syscall(SYS_futex, reinterpret_cast<int*>(p), op, val, ts, nullptr, 0);
}
void Wake(std::atomic<int>* p) { Futex(p, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr); }
// Waits while *p is v, at most 1 ms.
void WaitBriefly(std::atomic<int>* p, int v) {
    const timespec ts{0, 1000000};
    Futex(p, FUTEX_WAIT_PRIVATE, v, &ts);
}

void OnHold(int, siginfo_t* si, void* uc) {
    const int nSavedErrno = errno;
    const int gen = si->si_value.sival_int;
    if (si->si_code == SI_QUEUE && si->si_pid == getpid() && gen != 0 && gen == g_hold.gen.load()) {
        const int tid = static_cast<int>(syscall(SYS_gettid));
        const int n = g_hold.count.load();
        for (int i = 0; i < n; ++i) {
            THeldThread& t = g_hold.th[i];
            if (t.tid.load() != tid) continue;
            t.uc = static_cast<ucontext_t*>(uc);
            int expected = kSignalled;
            if (!t.state.compare_exchange_strong(expected, kArrived)) break;  // abandoned: too late
            g_hold.arrived.fetch_add(1);
            Wake(&g_hold.arrived);
            for (int r = g_hold.released.load(); r != gen; r = g_hold.released.load())
                Futex(&g_hold.released, FUTEX_WAIT_PRIVATE, r, nullptr);
            t.state.store(kLeft);
            g_hold.left.fetch_add(1);
            Wake(&g_hold.left);
            break;
        }
    }
    errno = nSavedErrno;
}

bool OurHandlerAt(int sig) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0) return false;
    return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == OnHold;
}

// A real-time signal the process has no handler for, taken for good: a
// signal still pending on a thread that did not answer must never meet the
// default action, which ends the process.
int PickSignal() {
    const int sig = g_nSignal.load();
    if (sig != 0 && OurHandlerAt(sig)) return sig;
    for (int s = SIGRTMAX; s >= SIGRTMIN; --s) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_sigaction = OnHold;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigfillset(&sa.sa_mask);
        if (sigaction(s, &sa, nullptr) != 0) continue;
        g_nSignal.store(s);
        return s;
    }
    return 0;
}

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool Known(int tid) {
    const int n = g_hold.count.load();
    for (int i = 0; i < n; ++i)
        if (g_hold.th[i].tid.load() == tid) return true;
    return false;
}

struct TDirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Signals every thread of the process not yet in the table: the number
// signalled, or -1 when the table is full or the task list does not open.
int SignalNewThreads(int sig, int gen) {
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int self = static_cast<int>(syscall(SYS_gettid));
    const int pid = getpid();
    int nNew = 0;
    alignas(8) char buf[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const TDirent64*>(buf + off);
            off += d->d_reclen;
            int tid = 0;
            for (const char* c = d->d_name; *c; ++c) {
                if (*c < '0' || *c > '9') {
                    tid = 0;
                    break;
                }
                tid = tid * 10 + (*c - '0');
            }
            if (tid == 0 || tid == self || Known(tid)) continue;
            const int i = g_hold.count.load();
            if (i == kMaxHeld) {
                ::close(fd);
                return -1;
            }
            g_hold.th[i].tid.store(tid);
            g_hold.th[i].state.store(kSignalled);
            g_hold.th[i].uc = nullptr;
            g_hold.count.store(i + 1);
            siginfo_t si;
            std::memset(&si, 0, sizeof si);
            si.si_signo = sig;
            si.si_code = SI_QUEUE;
            si.si_pid = pid;
            si.si_uid = getuid();
            si.si_value.sival_int = gen;
            if (syscall(SYS_rt_tgsigqueueinfo, pid, tid, sig, &si) != 0) {
                g_hold.th[i].state.store(kAbandoned);  // it has ended
                continue;
            }
            ++nNew;
        }
    }
    ::close(fd);
    return nNew;
}

// Threads signalled that have neither arrived nor ended; ended ones are
// dropped.
int Waiting() {
    const int pid = getpid();
    int n = 0;
    const int count = g_hold.count.load();
    for (int i = 0; i < count; ++i) {
        THeldThread& t = g_hold.th[i];
        if (t.state.load() != kSignalled) continue;
        if (syscall(SYS_tgkill, pid, t.tid.load(), 0) != 0 && errno == ESRCH) {
            int expected = kSignalled;
            t.state.compare_exchange_strong(expected, kAbandoned);
            continue;
        }
        ++n;
    }
    return n;
}

}  // namespace

int ThreadHold::Signal() { return g_nSignal.load(); }

bool ThreadHold::Hold(int nTimeoutMs) {
    Release();
    const int sig = PickSignal();
    if (sig == 0) {
        m_szError = "no free real-time signal";
        return false;
    }
    g_nLastGen = g_nLastGen == INT_MAX ? 1 : g_nLastGen + 1;
    const int gen = g_nLastGen;
    g_hold.count.store(0);
    g_hold.arrived.store(0);
    g_hold.left.store(0);
    g_hold.released.store(0);
    g_hold.gen.store(gen);
    m_bHeld = true;
    const long long deadline = NowMs() + nTimeoutMs;
    // Threads may start threads until they are held: the task list is read
    // again until it shows no thread not yet held.
    for (;;) {
        const int nNew = SignalNewThreads(sig, gen);
        if (nNew < 0) {
            m_szError = "the task list cannot be read or is too long";
            Release();
            return false;
        }
        for (;;) {
            const int seen = g_hold.arrived.load();
            if (Waiting() == 0) break;
            if (NowMs() >= deadline) {
                m_szError = "a thread did not answer the hold";
                Release();
                return false;
            }
            WaitBriefly(&g_hold.arrived, seen);
        }
        if (nNew == 0) return true;
    }
}

void ThreadHold::ForEachIp(void (*fn)(std::uintptr_t* pIp, void* pCtx), void* pCtx) {
    if (!m_bHeld) return;
    const int count = g_hold.count.load();
    for (int i = 0; i < count; ++i) {
        THeldThread& t = g_hold.th[i];
        if (t.state.load() != kArrived || !t.uc) continue;
        auto* pIp = reinterpret_cast<std::uintptr_t*>(&t.uc->uc_mcontext.gregs[REG_RIP]);
        fn(pIp, pCtx);
    }
}

void ThreadHold::Release() {
    if (!m_bHeld) return;
    m_bHeld = false;
    const int gen = g_hold.gen.load();
    const int count = g_hold.count.load();
    for (int i = 0; i < count; ++i) {
        int expected = kSignalled;
        g_hold.th[i].state.compare_exchange_strong(expected, kAbandoned);
    }
    g_hold.released.store(gen);
    Wake(&g_hold.released);
    // The table stays in use until every held thread has left the handler.
    for (;;) {
        int nIn = 0;
        for (int i = 0; i < count; ++i)
            if (g_hold.th[i].state.load() == kArrived) ++nIn;
        if (nIn == 0) break;
        WaitBriefly(&g_hold.left, g_hold.left.load());
    }
    g_hold.gen.store(0);
}

}  // namespace plat
