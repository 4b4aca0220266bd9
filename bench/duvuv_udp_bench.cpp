// Datagrams through a DuvUV UDP endpoint beside a plain sendto loop, 64 and
// 1200 bytes, to a plain recvfrom loop in a child process. Run by hand:
//   build/bin/duvuv_udp_bench [datagram-count-scale]
// CPU per datagram is this process's CPU time (the posting thread, DuvUV's
// select thread and the platform's idle threads; the receiver is not in it)
// over the datagrams handed over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "benchclock.h"
#include "testing/child.h"
#include "zorb/duvuv.h"

namespace {

constexpr u32 kLoopbackHost = 0x7f000001;

// The receiver: counts datagrams; a 1-byte datagram asks for the count
// (written to its standard output, a pipe) and starts a new one.
[[noreturn]] void Receiver(int s) {
    std::vector<char> buf(65536);
    u64 count = 0;
    for (;;) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n == 1) {
            (void)!write(1, &count, sizeof count);
            count = 0;
        } else if (n > 1) {
            ++count;
        }
    }
}

int g_txSock = -1;
sockaddr_in g_rxAddr{};

// Asks the receiver for its count: markers until it answers.
u64 ReceivedCount(int fromChild) {
    for (;;) {
        sendto(g_txSock, "!", 1, 0, reinterpret_cast<sockaddr*>(&g_rxAddr), sizeof g_rxAddr);
        pollfd p{fromChild, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            u64 c = 0;
            if (read(fromChild, &c, sizeof c) == sizeof c) return c;
        }
    }
}

struct Figures {
    double seconds, cpu;
    u64 received;
    double callerCpu;  // of the sending thread alone
};

double CpuThread() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Figures PlainLoop(const std::string& d, u64 n, int fromChild) {
    const double w0 = WallSeconds(), c0 = CpuSelf(), t0 = CpuThread();
    for (u64 i = 0; i < n; ++i)
        sendto(g_txSock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&g_rxAddr), sizeof g_rxAddr);
    Figures f{WallSeconds() - w0, CpuSelf() - c0, 0, CpuThread() - t0};
    f.received = ReceivedCount(fromChild);
    return f;
}

std::mutex g_mu;  // guards g_udpId
u32 g_udpId = 0;
void OnListen(i64, u32 id) {
    std::lock_guard l(g_mu);
    g_udpId = id;
}
void OnUdpRecv(i64, u32, const u8*, i32, u32, u16) {}

Figures DuvUVLoop(u32 id, const std::string& d, u64 n, u16 rxPort, int fromChild) {
    const double w0 = WallSeconds(), c0 = CpuSelf(), t0 = CpuThread();
    for (u64 i = 0; i < n; ++i) {
        DuvUVSendUdp(id, d.data(), static_cast<u32>(d.size()), kLoopbackHost, rxPort);
        // Keeps the request queue bounded: the poster is faster than the
        // select thread's sendto. It sleeps meanwhile, as a paced sender would.
        if ((i & 255) == 255)
            while (DuvUVGetStats().dwQueuedRequests > 2048) usleep(100);
    }
    while (DuvUVGetStats().dwQueuedRequests > 0) usleep(100);
    Figures f{WallSeconds() - w0, CpuSelf() - c0, 0, CpuThread() - t0};
    usleep(50000);  // the last requests taken from the queue are still being sent
    f.received = ReceivedCount(fromChild);
    return f;
}

void Print(const char* what, size_t size, u64 n, const Figures& f) {
    std::printf("%-8s %-6zu %-9llu %-12.0f %-12llu %-13.2f %-10.2f\n", what, size, static_cast<unsigned long long>(n),
                static_cast<double>(n) / f.seconds, static_cast<unsigned long long>(f.received), f.cpu * 1e6 / double(n),
                f.callerCpu * 1e6 / double(n));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    g_rxAddr.sin_family = AF_INET;
    g_rxAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr*>(&g_rxAddr), sizeof g_rxAddr);
    socklen_t al = sizeof g_rxAddr;
    getsockname(rx, reinterpret_cast<sockaddr*>(&g_rxAddr), &al);
    const u16 rxPort = ntohs(g_rxAddr.sin_port);
    rig::TChildSpec spec;
    spec.pipeOut = true;
    rig::Child receiver;
    if (!receiver.Fork(spec, [rx]() -> int { Receiver(rx); })) return 1;
    close(rx);
    const int fromReceiver = receiver.OutFd();
    g_txSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    if (DuvUVInit() != 0) {
        std::fprintf(stderr, "DuvUV did not start\n");
        return 1;
    }
    TDuvUvCallbacks cb;
    cb.pfListen = OnListen;
    cb.pfUdpRecv = OnUdpRecv;
    DuvUVAddUdpListener(&cb, 1, 0, 0, 0);
    for (int i = 0; i < 2000; ++i) {
        std::lock_guard l(g_mu);
        if (g_udpId != 0) break;
        usleep(1000);
    }
    const u32 id = g_udpId;
    if (id == 0) {
        std::fprintf(stderr, "no UDP endpoint\n");
        return 1;
    }
    std::printf("\n%-8s %-6s %-9s %-12s %-12s %-13s %-10s\n", "sender", "bytes", "sent", "datagram/s", "received",
                "cpu us/dgram", "of it caller");
    struct Step {
        size_t size;
        u64 n;
    } steps[] = {{64, 300000}, {1200, 200000}};
    for (const Step& s : steps) {
        const u64 n = std::max<u64>(1000, static_cast<u64>(static_cast<double>(s.n) * scale));
        std::string d(s.size, 'd');
        DuvUVLoop(id, d, n / 10, rxPort, fromReceiver);  // warm-up, not shown
        Figures plain = PlainLoop(d, n, fromReceiver);
        Figures duv = DuvUVLoop(id, d, n, rxPort, fromReceiver);
        Print("sendto", s.size, n, plain);
        Print("DuvUV", s.size, n, duv);
        std::printf("%-8s %-6zu CPU per datagram: %.2f x the plain loop\n", "ratio", s.size, duv.cpu / plain.cpu);
    }
    DuvUVUnInit();
    receiver.Stop();
    return 0;
}
