// DUDOVO_GetLastError through the whole port-call shape (port lock, look-up,
// back-end call, no log line) on a back end that does nothing: one thread on
// one port, then two threads on two ports. With one lock per port the two
// threads should reach about twice the one thread's rate.
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "nexoplay/nexoplay.h"
#include "nullproxy.h"
#include "portframe.h"

namespace {

// Each back end on cache lines of its own, as the large real ones are.
struct alignas(64) TBenchProxy : CNullProxy {};

constexpr long kCalls = 20'000'000;

// Wall seconds for nThreads threads, each making kCalls calls on its own port.
double Run(const std::vector<i32>& ports) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<u32> sink{0};
    for (i32 port : ports) {
        threads.emplace_back([&, port] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            u32 acc = 0;
            for (long i = 0; i < kCalls; ++i) acc += DUDOVO_GetLastError(port);
            sink.fetch_add(acc);
        });
    }
    while (ready.load() < static_cast<int>(ports.size())) {
    }
    const double t0 = WallSeconds();
    go.store(true);
    for (auto& t : threads) t.join();
    const double t = WallSeconds() - t0;
    if (sink.load() != 0) std::printf("unexpected error codes read\n");
    return t;
}

}  // namespace

int main() {
    {
        std::lock_guard lib(LibraryLock());
        ++StartupCount();  // registration needs a started library; nothing else is started
    }
    auto a = std::make_unique<TBenchProxy>();
    auto b = std::make_unique<TBenchProxy>();
    const i32 pa = RegisterPort(a.get());
    const i32 pb = RegisterPort(b.get());
    if (pa < 0 || pb < 0) return 1;
    Run({pa});  // warm-up
    const double one = Run({pa});
    const double two = Run({pa, pb});
    const double oneRate = kCalls / one;
    const double twoRate = 2.0 * kCalls / two;
    std::printf("DUDOVO_GetLastError, %ld calls per thread, %u hardware threads\n", kCalls,
                std::thread::hardware_concurrency());
    std::printf("  1 thread,  1 port : %7.1f ns/call  %6.1f M calls/s\n", one * 1e9 / kCalls, oneRate / 1e6);
    std::printf("  2 threads, 2 ports: %7.1f ns/call  %6.1f M calls/s (per thread %.1f ns/call)\n",
                two * 1e9 / (2.0 * kCalls), twoRate / 1e6, two * 1e9 / kCalls);
    std::printf("  rate ratio 2 ports / 1 port: %.2f\n", twoRate / oneRate);
    UnRegisterPort(a.get());
    UnRegisterPort(b.get());
    return 0;
}
