// Inline hooks on assembly functions of known prologues.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hook.h"
#include "testing/deafthread.h"

extern "C" {
// Assembly routines, each with one kind of prologue. kCases pairs each with the value it computes
// and whether Attach must accept it.
int hk_endbr(int);
int hk_riplea(int);
int hk_ripmov(int);
int hk_short(int);
int hk_reljmp(int);
int hk_jcc(int);
}

namespace {

using Fn = int (*)(int);
using Bytes = std::array<unsigned char, 16>;

// Copies the first 16 bytes of code at p, so a test can tell whether a commit patched a function's
// entry or left it exactly as it was.
Bytes Head(const void* p) {
    Bytes b;
    std::memcpy(b.data(), p, b.size());
    return b;
}

// A replacement per slot: counts its calls and answers through the saved
// pointer.
std::array<void*, 8> g_saved;
// One call counter per slot, reset by each test before it hooks that slot. It stays unchanged when
// calls go straight to the original.
std::array<std::atomic<long>, 8> g_calls;
template <int N>
int Repl(int x) {
    g_calls[N].fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<Fn>(g_saved[N])(x);
}
// Each slot has its own instantiation, so Repl<N> touches only g_saved[N] and g_calls[N]. Two
// hooks in one transaction therefore never share a counter.
constexpr std::array<Fn, 8> kRepl = {Repl<0>, Repl<1>, Repl<2>, Repl<3>, Repl<4>, Repl<5>, Repl<6>, Repl<7>};

// Calls through a pointer the compiler cannot see through.
int Call(Fn f, int x) {
    Fn volatile g = f;
    return g(x);
}

// One prologue case: accepted tells whether Attach answers Ok, and expect gives the value the
// function must return whether it is hooked or not.
struct TCase {
    const char* name;
    Fn fn;
    bool accepted;
    int (*expect)(int);
};
const TCase kCases[] = {
    {"endbr64 then push", hk_endbr, true, [](int x) { return 3 * x + 1; }},
    {"RIP-relative lea", hk_riplea, true, [](int x) { return 10 * ((x & 3) + 1); }},
    {"RIP-relative mov", hk_ripmov, true, [](int x) { return 1000 + x; }},
    {"3-byte function", hk_short, false, [](int x) { return x; }},
    {"relative jump", hk_reljmp, false, [](int x) { return x + 7; }},
    {"conditional jump", hk_jcc, false, [](int x) { return x + 2; }},
};

// Case i uses slot i. It is hooked, called six times, checked, unhooked and checked again before
// the next case starts.
TEST(Hook, PrologueTable) {
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const TCase& c = kCases[i];
        SCOPED_TRACE(c.name);
        const Bytes before = Head(reinterpret_cast<void*>(c.fn));
        // Attach takes the address of this variable, so it must already hold the target.
        g_saved[i] = reinterpret_cast<void*>(c.fn);
        g_calls[i] = 0;
        {
            plat::HookTransaction t;
            const plat::HookResult r = t.Attach(&g_saved[i], reinterpret_cast<void*>(kRepl[i]));
            // A refused prologue must answer Refused, yet the transaction with nothing attached
            // must still commit Ok.
            EXPECT_EQ(r == plat::HookResult::Ok, c.accepted) << t.Error();
            if (!c.accepted) {
                EXPECT_EQ(r, plat::HookResult::Refused);
            }
            EXPECT_EQ(t.Commit(), plat::HookResult::Ok) << t.Error();
        }
        // Six calls per case. For endbr, x=41 gives 3*41+1=124; for riplea, x=-5 gives
        // 10*((-5&3)+1)=10*4=40.
        for (int x : {0, 1, 2, 3, 41, -5}) EXPECT_EQ(Call(c.fn, x), c.expect(x)) << x;
        if (!c.accepted) {
            // Refused means untouched: no call went through the replacement, the entry bytes match
            // and the saved pointer still names the function.
            EXPECT_EQ(g_calls[i], 0);
            EXPECT_EQ(Head(reinterpret_cast<void*>(c.fn)), before);
            EXPECT_EQ(g_saved[i], reinterpret_cast<void*>(c.fn));
            continue;
        }
        // Each of the six calls passed through the replacement, which forwarded them to the saved
        // pointer and still got the expected values.
        EXPECT_EQ(g_calls[i], 6);
        EXPECT_NE(Head(reinterpret_cast<void*>(c.fn)), before);
        // The saved pointer reaches the original directly.
        EXPECT_EQ(reinterpret_cast<Fn>(g_saved[i])(9), c.expect(9));
        {
            plat::HookTransaction t;
            ASSERT_EQ(t.Detach(&g_saved[i], reinterpret_cast<void*>(kRepl[i])), plat::HookResult::Ok) << t.Error();
            ASSERT_EQ(t.Commit(), plat::HookResult::Ok) << t.Error();
        }
        // After detach, the entry bytes and the saved pointer are back. The count of 6 at the end
        // shows that neither the direct call through g_saved nor the call after detach reached the
        // replacement.
        EXPECT_EQ(Head(reinterpret_cast<void*>(c.fn)), before);
        EXPECT_EQ(g_saved[i], reinterpret_cast<void*>(c.fn));
        EXPECT_EQ(Call(c.fn, 5), c.expect(5));
        EXPECT_EQ(g_calls[i], 6);
    }
}

TEST(Hook, DetachOfWhatIsNotAttached) {
    // A local pointer that was never attached; Detach must answer NotHooked.
    void* p = reinterpret_cast<void*>(hk_endbr);
    plat::HookTransaction t;
    EXPECT_EQ(t.Detach(&p, reinterpret_cast<void*>(kRepl[0])), plat::HookResult::NotHooked);
}

// Four threads call the hooked function in a tight loop while it is attached
// and detached again and again; every call answers right. On a loaded
// machine a caller may not be scheduled within the hold's 100 ms: that
// commit fails whole, which is checked, and the round is done again.
TEST(Hook, AttachAndDetachUnderCallers) {
    // Even rounds attach and odd rounds detach, so after 2000 rounds the function ends unhooked
    // and its head must equal before.
    constexpr int kRounds = 2000;
    const Bytes before = Head(reinterpret_cast<void*>(hk_endbr));
    g_saved[7] = reinterpret_cast<void*>(hk_endbr);
    g_calls[7] = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0}, calls{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k)
        callers.emplace_back([&, k] {
            long n = 0;
            // Thread k uses x = k, k+4, … masked to 16 bits, so 3*x+1 is at most 3*65535+1 =
            // 196606 and stays within int.
            for (int x = k; !stop.load(std::memory_order_relaxed); x = (x + 4) & 0xFFFF, ++n)
                if (Call(hk_endbr, x) != 3 * x + 1) wrong.fetch_add(1);
            calls.fetch_add(n);
        });
    int nHoldFailed = 0;
    for (int r = 0; r < kRounds; ++r) {
        const Bytes now = Head(reinterpret_cast<void*>(hk_endbr));
        void* const pSaved = g_saved[7];
        plat::HookTransaction t;
        if (r % 2 == 0)
            ASSERT_EQ(t.Attach(&g_saved[7], reinterpret_cast<void*>(kRepl[7])), plat::HookResult::Ok) << t.Error();
        else
            ASSERT_EQ(t.Detach(&g_saved[7], reinterpret_cast<void*>(kRepl[7])), plat::HookResult::Ok) << t.Error();
        const plat::HookResult res = t.Commit();
        // A Hold failure must leave both the code bytes and g_saved as they were at the start of
        // the round. Then --r repeats that round.
        if (res == plat::HookResult::Hold) {
            // Caps the retries, so a machine where every hold fails ends the test instead of
            // looping forever.
            ASSERT_LT(++nHoldFailed, kRounds);
            ASSERT_EQ(Head(reinterpret_cast<void*>(hk_endbr)), now);
            ASSERT_EQ(g_saved[7], pSaved);
            --r;
            continue;
        }
        ASSERT_EQ(res, plat::HookResult::Ok) << t.Error();
    }
    stop = true;
    for (auto& th : callers) th.join();
    RecordProperty("HoldFailures", nHoldFailed);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(g_calls[7].load(), 0);
    // Callers also run while the function is unhooked, and those calls do not count in g_calls[7],
    // so the callers' total must be larger.
    EXPECT_GT(calls.load(), g_calls[7].load());
    EXPECT_EQ(Head(reinterpret_cast<void*>(hk_endbr)), before);
}

// A thread that blocks every signal does not answer the hold: the commit
// fails and changes nothing; once it is gone the next commit succeeds.
TEST(Hook, ThreadThatBlocksTheHold) {
    const Bytes before = Head(reinterpret_cast<void*>(hk_ripmov));
    rig::DeafThread deaf;
    g_saved[2] = reinterpret_cast<void*>(hk_ripmov);
    {
        plat::HookTransaction t;
        ASSERT_EQ(t.Attach(&g_saved[2], reinterpret_cast<void*>(kRepl[2])), plat::HookResult::Ok);
        // The attach itself succeeds; only the commit answers Hold while that thread is alive.
        EXPECT_EQ(t.Commit(), plat::HookResult::Hold);
    }
    EXPECT_EQ(Head(reinterpret_cast<void*>(hk_ripmov)), before);
    EXPECT_EQ(g_saved[2], reinterpret_cast<void*>(hk_ripmov));
    deaf.End();
    {
        plat::HookTransaction t;
        ASSERT_EQ(t.Attach(&g_saved[2], reinterpret_cast<void*>(kRepl[2])), plat::HookResult::Ok);
        ASSERT_EQ(t.Commit(), plat::HookResult::Ok) << t.Error();
    }
    // Hooked now: the call goes through Repl<2> and still returns 1000+1.
    EXPECT_EQ(Call(hk_ripmov, 1), 1001);
    {
        plat::HookTransaction t;
        ASSERT_EQ(t.Detach(&g_saved[2], reinterpret_cast<void*>(kRepl[2])), plat::HookResult::Ok);
        ASSERT_EQ(t.Commit(), plat::HookResult::Ok);
    }
    EXPECT_EQ(Head(reinterpret_cast<void*>(hk_ripmov)), before);
}

// Code in a mapping of a file opened read-only cannot be made writable:
// the commit fails and the other target of the transaction stays as it was.
TEST(Hook, ProtectionRefusedUndoesAll) {
    // The code copy lives in a memory file that is then mapped through a second, read-only
    // descriptor. A shared mapping of a read-only file cannot be given write access.
    const int fd = memfd_create("hookcode", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> code(4096, 0xCC);
    // The rest of the page keeps the 0xCC filler. The test expects the first 16 bytes of hk_endbr
    // to compute 3x+1 on their own: Call(copy, 4) gives 13.
    std::memcpy(code.data(), reinterpret_cast<void*>(hk_endbr), 16);
    ASSERT_EQ(write(fd, code.data(), code.size()), static_cast<ssize_t>(code.size()));
    const int ro = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_SHARED, ro, 0);
    ASSERT_NE(p, MAP_FAILED);
    const Fn copy = reinterpret_cast<Fn>(p);
    const Bytes beforeCopy = Head(p), beforeEndbr = Head(reinterpret_cast<void*>(hk_endbr));
    g_saved[0] = reinterpret_cast<void*>(hk_endbr);
    // Slot 1's target is the read-only copy, so one commit holds one writable and one unwritable
    // target.
    g_saved[1] = p;
    {
        plat::HookTransaction t;
        ASSERT_EQ(t.Attach(&g_saved[0], reinterpret_cast<void*>(kRepl[0])), plat::HookResult::Ok);
        ASSERT_EQ(t.Attach(&g_saved[1], reinterpret_cast<void*>(kRepl[1])), plat::HookResult::Ok);
        // Protect must come from the commit, not from either Attach.
        EXPECT_EQ(t.Commit(), plat::HookResult::Protect) << t.Error();
    }
    // Neither target was patched and slot 0's saved pointer still names hk_endbr: the failure
    // undid the writable target as well.
    EXPECT_EQ(Head(p), beforeCopy);
    EXPECT_EQ(Head(reinterpret_cast<void*>(hk_endbr)), beforeEndbr);
    EXPECT_EQ(g_saved[0], reinterpret_cast<void*>(hk_endbr));
    EXPECT_EQ(Call(copy, 4), 13);
    EXPECT_EQ(Call(hk_endbr, 4), 13);
    munmap(p, 4096);
    close(ro);
    close(fd);
}

}  // namespace
