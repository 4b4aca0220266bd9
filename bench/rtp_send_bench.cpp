// RTP packets per second through CVxvRtp::Write (header built in front of the
// payload, sent at once through DirectSend) with 1,400-byte payloads, to one
// and to five destinations on loop-back, beside a plain sendto loop of the
// same datagrams (the kernel's own rate); and the time to answer a resend
// request for 96 packets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "medianet/medianet.h"
#include "medianet/vxvrtcp.h"
#include "medianet/vxvrtp.h"
#include "platform/pipe.h"
#include "zep/zepnode.h"

namespace {

constexpr u32 kPayload = 1400;
constexpr double kSeconds = 2.0;
const u32 kLoop = htonl(INADDR_LOOPBACK);

// A bound socket whose datagrams a thread reads and counts.
struct TSink {
    // Binding to port 0 lets the kernel pick a free loop-back port, which getsockname then reads
    // back. The 8 MB buffer limits drops, and the 100 ms receive timeout lets the thread see stop.
    plat::Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    u16 port = 0;
    std::atomic<u64> got{0};
    std::atomic<bool> stop{false};
    std::thread th;
    TSink() {
        int big = 8 << 20;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        timeval tv{0, 100000};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = kLoop;
        ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        th = std::thread([this] {
            u8 buf[2048];
            while (!stop) {
                if (::recv(fd.Get(), buf, sizeof buf, 0) > 0) got.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // Joining can wait up to one receive timeout (100 ms).
    ~TSink() {
        stop = true;
        th.join();
    }
};

struct TRate {
    double sent, received;
};

// Calls sendOne(n) in rounds of 256 for kSeconds, then gives the packets
// sent per second and those each sink received per second.
template <typename F>
TRate Measure(const std::vector<std::unique_ptr<TSink>>& sinks, F sendOne) {
    // The clock is read once per 256 sends to keep timing cost low, so a run can overshoot
    // kSeconds by up to 255 sends. The 200 ms pause lets the sinks drain before counting, and
    // received is averaged over the sinks.
    u64 n = 0;
    const double t0 = WallSeconds();
    double t1 = t0;
    while (t1 - t0 < kSeconds) {
        for (int k = 0; k < 256; ++k) sendOne(n++);
        t1 = WallSeconds();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    u64 got = 0;
    for (auto& s : sinks) got += s->got;
    const double secs = t1 - t0;
    return {static_cast<double>(n) / secs, static_cast<double>(got) / static_cast<double>(sinks.size()) / secs};
}

// One sink per destination. The RTP and RTCP objects are linked to each other before addresses are
// set.
TRate ThroughSession(int nDest) {
    std::vector<std::unique_ptr<TSink>> sinks;
    std::vector<TRemoteAddr> remotes;
    for (int i = 0; i < nDest; ++i) {
        sinks.push_back(std::make_unique<TSink>());
        TRemoteAddr r;
        r.m_dwAddr = kLoop;
        r.m_wPort = sinks.back()->port;
        remotes.push_back(r);
    }
    CVxvRtp rtp;
    CVxvRtcp rtcp;
    rtp.Create(0x1234, FALSE, TRUE, 1);
    rtcp.Create(0x1234);
    rtp.SetRtcp(&rtcp);
    rtcp.SetRtp(&rtp);
    rtp.SetLocalAddr(kLoop, 0, 0, nullptr);
    rtp.SetRemoteAddr(static_cast<u8>(nDest), remotes.data());
    rtp.ResetRSFlag(1024, TRUE);
    // The 64 bytes in front of the payload give Write room to build the header in place, as
    // m_nPreBufSize tells it.
    std::vector<u8> buf(64 + kPayload, 0x5A);
    return Measure(sinks, [&](u64 n) {
        TRtpPack p;
        p.m_byPayload = 96;
        // Every ten packets share a time stamp, which then advances by 3000. For example, n=25
        // gives 2*3000 = 6000.
        p.m_dwTimeStamp = static_cast<u32>(n / 10 * 3000);
        p.m_pRealData = buf.data() + 64;
        p.m_nRealSize = kPayload;
        p.m_nPreBufSize = 64;
        rtp.Write(&p, TRUE);
    });
}

// One sendOne call sends a datagram to every sink, so with five destinations each counted send is
// five datagrams. The 12 bytes before the payload match the fixed RTP header size.
TRate PlainSendto(int nDest) {
    std::vector<std::unique_ptr<TSink>> sinks;
    for (int i = 0; i < nDest; ++i) sinks.push_back(std::make_unique<TSink>());
    plat::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::vector<u8> pkt(12 + kPayload, 0x5A);
    return Measure(sinks, [&](u64) {
        for (auto& s : sinks) {
            sockaddr_in d{};
            d.sin_family = AF_INET;
            d.sin_addr.s_addr = kLoop;
            d.sin_port = htons(s->port);
            ::sendto(fd.Get(), pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
        }
    });
}

// Sends 128 packets, then answers the same request 500 times and reports the time per answer.
void ResendAnswer() {
    TSink sink;
    CVxvRtp rtp;
    CVxvRtcp rtcp;
    rtp.Create(0x1234, FALSE, TRUE, 1);
    rtcp.Create(0x1234);
    rtp.SetRtcp(&rtcp);
    rtp.SetLocalAddr(kLoop, 0, 0, nullptr);
    TRemoteAddr r;
    r.m_dwAddr = kLoop;
    r.m_wPort = sink.port;
    rtp.SetRemoteAddr(1, &r);
    rtp.ResetRSFlag(128, TRUE);
    std::vector<u8> buf(64 + kPayload, 0x5A);
    for (int i = 0; i < 128; ++i) {
        TRtpPack p;
        p.m_byPayload = 96;
        p.m_pRealData = buf.data() + 64;
        p.m_nRealSize = kPayload;
        p.m_nPreBufSize = 64;
        rtp.Write(&p, TRUE);
    }
    TRsqRequest q;
    // The request starts empty; the Ask calls fill it with up to RSQ_MAX_PACKS entries from
    // sequence 20 on.
    q.m_byCount = 0;
    q.m_wFirstSeq = 20;
    for (u32 i = 0; i < RSQ_MAX_PACKS; ++i) q.Ask(i);
    std::vector<double> us;
    for (int i = 0; i < 500; ++i) {
        const double t0 = WallSeconds();
        rtp.DealRSQBackQuest(q);
        us.push_back((WallSeconds() - t0) * 1e6);
    }
    const SampleFigures f = SampleStats(us);
    // The rate takes the answer as 96 packets over the median time. For example, a 48 us median
    // gives 2,000,000 packets/s.
    std::printf("resend answer of 96 packets: mean %.1f us, median %.1f us, p99 %.1f us (%.0f packets/s)\n", f.mean,
                f.median, f.p99, 96.0 / (f.median * 1e-6));
}

}  // namespace

int main() {
    // Zep and the socket layer are started before any session is made, and ZepQuit is called last.
    ZepInit(FALSE);
    if (VxvSocketStartup() != MEDIANET_OK) {
        std::printf("start-up failed\n");
        return 1;
    }
    // For each count, the session run comes first and the plain loop after it, each with fresh
    // sinks.
    for (int nDest : {1, 5}) {
        const TRate s = ThroughSession(nDest);
        const TRate p = PlainSendto(nDest);
        std::printf("%d destination(s): Write+DirectSend %9.0f packets/s (%9.0f received per destination); "
                    "plain sendto %9.0f packets/s (%9.0f received per destination)\n",
                    nDest, s.sent, s.received, p.sent, p.received);
    }
    ResendAnswer();
    ZepQuit();
    return 0;
}
