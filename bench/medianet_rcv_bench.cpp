// Datagrams per second through the RTP media network's receive thread to the
// socket callbacks, with 1, 100 and 1000 receive sockets fed by loop-back
// senders, and the delay from sendto to the callback (median, 99th
// percentile).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "medianet/medianet.h"
#include "medianet/vxvsocket.h"
#include "platform/pipe.h"
#include "zep/zepnode.h"

namespace {

// One steady clock read by both the sender threads and the receive thread, so their difference is
// the delivery delay.
u64 NowNs() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::atomic<u64> g_count{0};
std::atomic<bool> g_measureDelay{false};
// Callback run per datagram. Its first 8 bytes are read as a send time; shorter datagrams are
// counted but not timed.
std::vector<u64> g_delays;  // written by the receive thread only while g_measureDelay

void OnData(u8* p, u32 len, ZepParam) {
    g_count.fetch_add(1, std::memory_order_relaxed);
    if (g_measureDelay.load(std::memory_order_relaxed) && len >= 8) {
        u64 sent;
        std::memcpy(&sent, p, 8);
        g_delays.push_back(NowNs() - sent);
    }
}

std::vector<u16> Ports(const std::vector<std::unique_ptr<CVxvSocket>>& socks) {
    std::vector<u16> out;
    for (const auto& s : socks) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(s->Handle(), reinterpret_cast<sockaddr*>(&a), &len);
        // Each socket's bound port, read back so the senders can address every socket.
        out.push_back(ntohs(a.sin_port));
    }
    return out;
}

void Run(int nSockets) {
    std::vector<std::unique_ptr<CVxvSocket>> socks;
    for (int i = 0; i < nSockets; ++i) {
        auto s = std::make_unique<CVxvSocket>();
        s->SetCallBack(OnData, 0);
        // Distinct ephemeral ports: bind 0 without sharing.
        plat::Fd probe(::socket(AF_INET, SOCK_DGRAM, 0));
        // A throwaway loopback socket bound to port 0 lets the kernel pick a free port; it is
        // closed, then the receive socket is created on that port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        probe.Reset();
        // A failure ends this run; sockets already made are destroyed on return.
        if (!s->Create(TRUE, 0, ntohs(a.sin_port), htonl(INADDR_LOOPBACK))) {
            std::printf("socket %d failed\n", i);
            return;
        }
        socks.push_back(std::move(s));
    }
    const std::vector<u16> ports = Ports(socks);

    // Throughput: three senders, 64-byte datagrams round-robin over the sockets.
    constexpr int kSenders = 3;
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    std::atomic<u64> sent{0};
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            plat::Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
            u8 buf[64] = {};
            sockaddr_in d{};
            d.sin_family = AF_INET;
            d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Each sender starts at its own index and steps round-robin: with 3 senders and 100
            // sockets, sender 1 goes to sockets 1, 2, 3 and on.
            std::size_t i = static_cast<std::size_t>(t);
            u64 n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                d.sin_port = htons(ports[i % ports.size()]);
                ++i;
                if (::sendto(fd.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&d), sizeof d) > 0) ++n;
            }
            sent += n;
        });
    }
    // Counting starts only after the warm-up, and the window is timed, not assumed to be 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
    const u64 c0 = g_count.load();
    const u64 t0 = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const u64 c1 = g_count.load();
    const u64 t1 = NowNs();
    stop = true;
    for (auto& th : senders) th.join();
    // Throughput datagrams carry all-zero payloads; one handled after g_measureDelay turns on
    // would read a send time of zero and record a huge delay, so the queue drains first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // For example 1,000,000 callbacks over 2.0 s gives 500,000 datagrams per second.
    const double rate = static_cast<double>(c1 - c0) / (static_cast<double>(t1 - t0) * 1e-9);

    // Delay: one datagram every 50 us, round-robin, time stamp in the payload.
    g_delays.clear();
    // Twice the 20000 datagrams sent, so the receive thread never reallocates while it appends.
    g_delays.reserve(40000);
    g_measureDelay = true;
    {
        plat::Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in d{};
        d.sin_family = AF_INET;
        d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 20000; ++i) {
            d.sin_port = htons(ports[static_cast<std::size_t>(i) % ports.size()]);
            const u64 now = NowNs();
            u8 buf[64] = {};
            std::memcpy(buf, &now, 8);
            ::sendto(fd.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
            const u64 until = now + 50000;
            // A busy wait paces sends at 50 us more finely than a sleep would; 20000 sends take
            // about one second.
            while (NowNs() < until) {
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_measureDelay = false;
    // The pause lets a callback already inside push_back finish before the vector is copied.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<u64> d = g_delays;
    std::sort(d.begin(), d.end());
    // With 20000 samples the median is element 10000 and the 99th percentile element 19800,
    // divided by 1000 for microseconds.
    const double med = d.empty() ? 0 : static_cast<double>(d[d.size() / 2]) / 1000.0;
    const double p99 = d.empty() ? 0 : static_cast<double>(d[d.size() * 99 / 100]) / 1000.0;
    std::printf("%5d sockets: %9.0f datagrams/s to callbacks (%llu sent in total), delay median %.1f us, p99 %.1f us "
                "(%zu samples)\n",
                nSockets, rate, static_cast<unsigned long long>(sent.load()), med, p99, d.size());
}

}  // namespace

int main() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    // Raises the open-file limit to its hard maximum so 1000 receive sockets plus the sender and
    // probe sockets fit.
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    ZepInit(FALSE);
    if (VxvSocketStartup() != MEDIANET_OK) {
        std::printf("start-up failed\n");
        return 1;
    }
    // Runs are sequential; each run's sockets are destroyed before the next starts.
    for (int n : {1, 100, 1000}) Run(n);
    return 0;
}
