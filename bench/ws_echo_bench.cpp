// WebSocket echo throughput and round-trip time of zorb's control-port
// server at 1, 100 and 1000 concurrent clients. Run by hand:
//   build/bin/ws_echo_bench [messages-per-client-scale]
// The server runs in this process with an echo callback; the clients are
// driven from one thread over loopback, each waiting for its echo before
// sending the next message (64-byte text).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "rzserver.h"

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    rztest::EchoServer srv;
    if (!srv.Start()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    srv.m_record = false;
    struct Step { int clients; int messages; } steps[] = {{1, 5000}, {100, 200}, {1000, 50}};
    // One unmeasured pass so the worker pool has its threads.
    wstest::RunEchoLoad(srv.m_port, 1000, 5, 64, 120, false);
    std::printf("\n%-8s %-9s %-10s %-12s %-14s %-14s\n", "clients", "msgs", "failures", "msg/s", "rtt median us",
                "rtt p99 us");
    for (auto s : steps) {
        int msgs = std::max(1, static_cast<int>(s.messages * scale));
        auto r = wstest::RunEchoLoad(srv.m_port, s.clients, msgs, 64, 600, true);
        std::sort(r.rttUs.begin(), r.rttUs.end());
        auto pct = [&](double p) {
            return r.rttUs.empty() ? 0.0 : r.rttUs[static_cast<size_t>(p * static_cast<double>(r.rttUs.size() - 1))];
        };
        std::printf("%-8d %-9ld %-10d %-12.0f %-14.0f %-14.0f\n", s.clients, r.messagesEchoed, r.failures,
                    static_cast<double>(r.messagesEchoed) / r.seconds, pct(0.5), pct(0.99));
        std::fflush(stdout);
        testnet::WaitUntil([&] { return srv.Idle(); }, 60000);
    }
    srv.Stop();
    RZ_HttpUnInit();
    return 0;
}
