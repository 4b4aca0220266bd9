// DuvUV's outgoing TCP connections and UDP endpoints against plain loopback
// sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testnet.h"
#include "zorb/duvuv.h"

namespace {

// Host byte order: address arguments and connect reports go through htonl, while DuvUVSendUdp and
// the UDP receive report take and give this value as it is.
constexpr u32 kLoopbackHost = 0x7f000001;  // 127.0.0.1

// One pfConnect report; id 0 marks a connect that failed or timed out, and then both local fields
// are 0 too.
struct ConnectResult {
    u32 id, remoteIp;
    u16 remotePort;
    u32 localIp;
    u16 localPort;
};
// Sender of one datagram as pfUdpRecv gave it; ip arrives in host byte order (compared against
// kLoopbackHost directly).
struct Datagram {
    std::string data;
    u32 ip;
    u16 port;
};

// What the library reported to one application.
struct Peer {
    std::mutex mu;  // guards everything below
    std::vector<ConnectResult> connects;
    std::vector<u32> listens;
    std::map<u32, std::string> tcpData;
    std::map<u32, int> closes;
    std::vector<Datagram> datagrams;
    bool echo = false;  // UDP: send every datagram back to its sender

    // The application id is this Peer's own address, from Id(), so the Peer must stay alive for as
    // long as the library may call back.
    static Peer* Of(i64 app) { return reinterpret_cast<Peer*>(static_cast<uintptr_t>(app)); }
    static void OnConnect(i64 app, u32 id, u32 rip, u16 rport, u32 lip, u16 lport) {
        std::lock_guard l(Of(app)->mu);
        Of(app)->connects.push_back({id, rip, rport, lip, lport});
    }
    static void OnListen(i64 app, u32 id) {
        std::lock_guard l(Of(app)->mu);
        Of(app)->listens.push_back(id);
    }
    // A negative length reports the connection's end; counting per id lets a test see a close
    // reported twice as 2.
    static void OnTcpRecv(i64 app, u32 id, const u8* p, i32 n) {
        std::lock_guard l(Of(app)->mu);
        if (n < 0) Of(app)->closes[id]++;
        else Of(app)->tcpData[id].append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    // For UDP a negative length means the endpoint is gone, and the data pointer must then be
    // null.
    static void OnUdpRecv(i64 app, u32 id, const u8* p, i32 n, u32 ip, u16 port) {
        Peer* self = Of(app);
        std::lock_guard l(self->mu);
        if (n < 0) {
            EXPECT_EQ(p, nullptr);
            self->closes[id]++;
            return;
        }
        self->datagrams.push_back({std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)), ip, port});
        // Sending from inside the callback, with the reported ip and port unchanged, shows that
        // the sender address can be reused for a reply as given.
        if (self->echo) {
            EXPECT_EQ(DuvUVSendUdp(id, p, static_cast<u32>(n), ip, port), 0);
        }
    }
    template <class F>
    auto With(F f) {
        std::lock_guard l(mu);
        return f();
    }
    i64 Id() { return static_cast<i64>(reinterpret_cast<uintptr_t>(this)); }
    // Sets all four callbacks; PostingCallsRefuseIncompleteRequests clears one at a time to check
    // that each is required.
    TDuvUvCallbacks Callbacks() {
        TDuvUvCallbacks cb;
        cb.pfListen = OnListen;
        cb.pfConnect = OnConnect;
        cb.pfTcpRecv = OnTcpRecv;
        cb.pfUdpRecv = OnUdpRecv;
        return cb;
    }
};

// A plain UDP socket on 127.0.0.1 (port 0: any).
int UdpSocket(u16 port, u16* pBound = nullptr) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A failed bind returns -1, which the tests use to tell whether a port is still taken by a
    // DuvUV endpoint.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    socklen_t l = sizeof a;
    // With port 0 the system chooses the port, so it is read back here for the caller.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    if (pBound) *pBound = ntohs(a.sin_port);
    return s;
}

u16 FreeUdpPort() { return rig::FreeLoopbackPorts(SOCK_DGRAM); }

// One datagram within ms, with its sender's port; empty on time-out.
std::string RecvDatagram(int s, int ms, u16* pFromPort = nullptr) {
    pollfd p{s, POLLIN, 0};
    // A time-out or poll error gives an empty string, so an empty result cannot tell a lost
    // datagram from none sent.
    if (poll(&p, 1, ms) <= 0) return "";
    // 65536 bytes holds any UDP payload, so a datagram is never cut short here.
    char buf[65536];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (pFromPort) *pFromPort = ntohs(from.sin_port);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void SendDatagram(int s, const std::string& d, u16 port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // ASSERT in a void helper only returns from the helper; the calling test goes on, but the
    // failure is still recorded.
    ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
}

class DuvUVOutgoing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(DuvUVInit(), 0); }
    void TearDown() override {
        DuvUVUnInit();
        // The connect time-out is shared library state, so it is put back to the default after
        // every test, such as the one that lowers it to 400 ms.
        DuvUVSetConnectTimeout(DUVUV_CONNECT_TIMEOUT_MS);
    }
    bool Idle() {
        // Waits until every counter is back to zero, so a leaked request, connector, carrier,
        // endpoint or net id fails the test.
        return testnet::WaitUntil([] {
            TDuvUvStats s = DuvUVGetStats();
            return s.dwQueuedRequests == 0 && s.dwConnectors == 0 && s.dwCarriers == 0 && s.dwUdpEndpoints == 0 &&
                   s.dwNetIds == 0;
        });
    }
    // Opens a UDP endpoint for peer; returns its net id.
    u32 OpenUdp(u32 ipHost, u16 port) {
        auto cb = peer.Callbacks();
        // The address goes in network byte order; exactly one pfListen report is expected per
        // opened endpoint.
        EXPECT_EQ(DuvUVAddUdpListener(&cb, peer.Id(), htonl(ipHost), port, 0), 0);
        EXPECT_TRUE(testnet::WaitUntil([&] { return peer.With([&] { return peer.listens.size() == 1; }); }));
        // 0 is returned both when no report came and when the library reported a failed open with
        // id 0.
        return peer.With([&] { return peer.listens.empty() ? 0u : peer.listens[0]; });
    }
    ConnectResult WaitConnect() {
        EXPECT_TRUE(testnet::WaitUntil([&] { return peer.With([&] { return peer.connects.size() == 1; }); }));
        // Needs peer.connects cleared before each new connect, since it waits for exactly one
        // entry.
        return peer.With([&] { return peer.connects.empty() ? ConnectResult{} : peer.connects[0]; });
    }
    Peer peer;  // outlives the manager: its thread reports here until it stops
};

// No error is checked here; port 0 lets the system choose, and the chosen port is written back
// through pPort.
int PlainListener(u16* pPort, int backlog = 16) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, backlog);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    *pPort = ntohs(a.sin_port);
    return s;
}

// A listener that never accepts and whose queue is full: it drops further
// SYNs, so a new connect to it stays under way.
struct FullListener {
    u16 port = 0;
    // port is declared before ls, so its zero initialiser runs first and PlainListener then
    // overwrites it; with the order swapped the port would be reset to 0.
    int ls = PlainListener(&port, 0);
    std::vector<int> fill;
    FullListener() {
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, so each connect returns at once even if its SYN is dropped; these
            // sockets are never accepted and keep the backlog-0 queue full.
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fill.push_back(s);
        }
    }
    ~FullListener() {
        for (int s : fill) close(s);
        close(ls);
    }
};

TEST_F(DuvUVOutgoing, ConnectReportsBothAddressesAndCarriesDataBothWays) {
    u16 port = 0;
    int ls = PlainListener(&port);
    auto cb = peer.Callbacks();
    ASSERT_EQ(DuvUVAddConnect(&cb, peer.Id(), 0, 0, htonl(kLoopbackHost), port, 0), 0);
    ConnectResult r = WaitConnect();
    ASSERT_NE(r.id, 0u);
    EXPECT_EQ(r.remoteIp, htonl(kLoopbackHost));
    EXPECT_EQ(r.remotePort, port);
    int c = accept(ls, nullptr, nullptr);
    ASSERT_GE(c, 0);
    sockaddr_in far{};
    socklen_t fl = sizeof far;
    getpeername(c, reinterpret_cast<sockaddr*>(&far), &fl);
    // The accepted socket's far end is DuvUV's own socket, so its address must match the local
    // address the library reported.
    EXPECT_EQ(r.localIp, far.sin_addr.s_addr);
    EXPECT_EQ(r.localPort, ntohs(far.sin_port));
    EXPECT_EQ(DuvUVGetStats().dwConnectors, 0u);
    // Once connected, the connector is gone and a carrier holds the connection.
    EXPECT_EQ(DuvUVGetStats().dwCarriers, 1u);

    ASSERT_EQ(DuvUVSendMessage(r.id, "out", 3), 0);
    EXPECT_EQ(testnet::RecvFor(c, 300), "out");
    ASSERT_TRUE(testnet::SendAll(c, "back"));
    ASSERT_TRUE(testnet::WaitUntil([&] { return peer.With([&] { return peer.tcpData[r.id] == "back"; }); }));
    close(c);
    // Closing the accepted socket must produce exactly one negative-length report for this id.
    ASSERT_TRUE(testnet::WaitUntil([&] { return peer.With([&] { return peer.closes[r.id] == 1; }); }));
    EXPECT_TRUE(Idle());
    close(ls);
}

TEST_F(DuvUVOutgoing, RefusedConnectReportsNetIdZero) {
    u16 closedPort = testnet::FreePort();
    struct Case {
        const char* what;
        u32 ipHost;
        u16 port;
    } cases[] = {
        {"the connect call itself fails", 0xffffffff, 80},   // broadcast: unreachable at once
        {"the peer resets a started connect", kLoopbackHost, closedPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so WaitConnect, which waits for exactly one report, sees this case's report.
        peer.With([&] { peer.connects.clear(); });
        auto cb = peer.Callbacks();
        ASSERT_EQ(DuvUVAddConnect(&cb, peer.Id(), 0, 0, htonl(c.ipHost), c.port, 0), 0);
        ConnectResult r = WaitConnect();
        EXPECT_EQ(r.id, 0u);
        EXPECT_EQ(r.remoteIp, htonl(c.ipHost));
        EXPECT_EQ(r.remotePort, c.port);
        // A failed connect has no local end, so both local fields come back as zero.
        EXPECT_EQ(r.localIp, 0u);
        EXPECT_EQ(r.localPort, 0u);
        EXPECT_TRUE(Idle());
    }
}

TEST_F(DuvUVOutgoing, ConnectStillPendingIsGivenUpAfterTheTimeout) {
    FullListener full;
    // With 400 ms and a full listener the connect can only end by time-out; the check below allows
    // 10 ms of timer slack (390).
    DuvUVSetConnectTimeout(400);
    auto cb = peer.Callbacks();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(DuvUVAddConnect(&cb, peer.Id(), 0, 0, htonl(kLoopbackHost), full.port, 0), 0);
    ConnectResult r = WaitConnect();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.id, 0u);
    EXPECT_GE(ms, 390);
    EXPECT_TRUE(Idle());
}

TEST_F(DuvUVOutgoing, RemovingTheApplicationGivesUpItsPendingConnect) {
    FullListener full;
    auto cb = peer.Callbacks();
    ASSERT_EQ(DuvUVAddConnect(&cb, peer.Id(), 0, 0, htonl(kLoopbackHost), full.port, 0), 0);
    // Waits until the connect is really pending, so removing the application has a connector to
    // give up.
    ASSERT_TRUE(testnet::WaitUntil([] { return DuvUVGetStats().dwConnectors == 1; }));
    u32 udp = OpenUdp(kLoopbackHost, FreeUdpPort());
    ASSERT_NE(udp, 0u);
    ASSERT_EQ(DuvUVDelApp(peer.Id()), 0);
    // Done by the time the call returns: both reported.
    EXPECT_EQ(peer.With([&] { return peer.connects.size(); }), 1u);
    EXPECT_EQ(peer.With([&] { return peer.closes[udp]; }), 1);
    EXPECT_TRUE(Idle());
}

TEST_F(DuvUVOutgoing, UdpEndpointEchoesToTheSenderGivenInHostOrder) {
    u16 port = FreeUdpPort();
    peer.echo = true;
    u32 id = OpenUdp(kLoopbackHost, port);
    ASSERT_NE(id, 0u);
    u16 myPort = 0;
    int s = UdpSocket(0, &myPort);
    SendDatagram(s, "ping", port);
    u16 from = 0;
    EXPECT_EQ(RecvDatagram(s, 10000, &from), "ping");
    // The echo leaves from the endpoint's own port, so the reply source equals the port it was
    // opened on.
    EXPECT_EQ(from, port);
    ASSERT_TRUE(testnet::WaitUntil([&] { return peer.With([&] { return peer.datagrams.size() == 1; }); }));
    peer.With([&] {
        EXPECT_EQ(peer.datagrams[0].ip, kLoopbackHost);
        EXPECT_EQ(peer.datagrams[0].port, myPort);
    });
    // A datagram as large as the receive area allows arrives whole.
    std::string big(DUVUV_MAX_UDP_PAYLOAD, 'b');
    int sz = 1 << 20;
    // A 1 MiB receive buffer keeps the test socket from dropping the large echoed datagram.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    SendDatagram(s, big, port);
    EXPECT_EQ(RecvDatagram(s, 10000), big);
    close(s);
}

TEST_F(DuvUVOutgoing, UdpEndpointWithAddressZeroStaysUnboundUntilItSends) {
    u16 port = FreeUdpPort();
    u32 id = OpenUdp(0, port);
    ASSERT_NE(id, 0u);
    // The port is still free: the endpoint did not take it.
    int onPort = UdpSocket(port);
    // Binding here succeeding proves the address-0 endpoint has not taken the port yet.
    ASSERT_GE(onPort, 0);
    u16 rxPort = 0;
    int rx = UdpSocket(0, &rxPort);
    ASSERT_EQ(DuvUVSendUdp(id, "first", 5, kLoopbackHost, rxPort), 0);
    u16 from = 0;
    EXPECT_EQ(RecvDatagram(rx, 10000, &from), "first");
    // The reply source differs from the requested port: the first send bound the endpoint
    // elsewhere.
    EXPECT_NE(from, port);
    // Its first send bound it to a port of the system's choice, where it now
    // receives.
    SendDatagram(rx, "reply", from);
    ASSERT_TRUE(testnet::WaitUntil([&] { return peer.With([&] { return peer.datagrams.size() == 1; }); }));
    EXPECT_EQ(peer.With([&] { return peer.datagrams[0].data; }), "reply");
    close(onPort);
    close(rx);
}

TEST_F(DuvUVOutgoing, DatagramRefusedForItsDestinationIsDroppedAndTheEndpointStays) {
    u32 id = OpenUdp(kLoopbackHost, FreeUdpPort());
    ASSERT_NE(id, 0u);
    u16 rxPort = 0;
    int rx = UdpSocket(0, &rxPort);
    ASSERT_EQ(DuvUVSendUdp(id, "bcast", 5, 0xffffffff, 9), 0);      // broadcast without permission
    ASSERT_EQ(DuvUVSendUdp(id, "port0", 5, kLoopbackHost, 0), 0);   // no port
    // The two earlier sends are still accepted for posting (0); their failure happens later and is
    // dropped without closing the endpoint, so this third one gets through.
    ASSERT_EQ(DuvUVSendUdp(id, "after", 5, kLoopbackHost, rxPort), 0);
    EXPECT_EQ(RecvDatagram(rx, 10000), "after");
    EXPECT_EQ(DuvUVGetStats().dwUdpEndpoints, 1u);
    EXPECT_EQ(peer.With([&] { return peer.closes.size(); }), 0u);
    close(rx);
}

TEST_F(DuvUVOutgoing, RemovingAnEndpointReportsMinusOneOnce) {
    u16 port = FreeUdpPort();
    u32 id = OpenUdp(kLoopbackHost, port);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(DuvUVDelUdpListener(id), 0);
    ASSERT_TRUE(testnet::WaitUntil([&] { return peer.With([&] { return peer.closes[id] == 1; }); }));
    EXPECT_TRUE(Idle());
    // The port is free again; requests for the gone id change nothing.
    int s = UdpSocket(port);
    EXPECT_GE(s, 0);
    // Posting for a removed id still returns 0, as the request is only queued; it must change
    // nothing, and 766 shows no datagram arrives within 200 ms.
    EXPECT_EQ(DuvUVSendUdp(id, "late", 4, kLoopbackHost, port), 0);
    EXPECT_EQ(DuvUVDelUdpListener(id), 0);
    EXPECT_TRUE(Idle());
    EXPECT_EQ(peer.With([&] { return peer.closes[id]; }), 1);
    EXPECT_EQ(RecvDatagram(s, 200), "");
    close(s);
}

TEST_F(DuvUVOutgoing, SecondEndpointOnAPortInUseReportsZero) {
    u16 port = 0;
    int s = UdpSocket(0, &port);
    auto cb = peer.Callbacks();
    ASSERT_EQ(DuvUVAddUdpListener(&cb, peer.Id(), htonl(kLoopbackHost), port, 0), 0);
    ASSERT_TRUE(testnet::WaitUntil([&] { return peer.With([&] { return peer.listens.size() == 1; }); }));
    // The port is held by s, so the open fails and is reported as net id 0 instead of a usable id.
    EXPECT_EQ(peer.With([&] { return peer.listens[0]; }), 0u);
    EXPECT_TRUE(Idle());
    close(s);
}

TEST_F(DuvUVOutgoing, PostingCallsRefuseIncompleteRequests) {
    TDuvUvCallbacks none;
    TDuvUvCallbacks noConnect = peer.Callbacks();
    noConnect.pfConnect = nullptr;
    TDuvUvCallbacks noTcpRecv = peer.Callbacks();
    noTcpRecv.pfTcpRecv = nullptr;
    TDuvUvCallbacks noUdpRecv = peer.Callbacks();
    noUdpRecv.pfUdpRecv = nullptr;
    TDuvUvCallbacks noListen = peer.Callbacks();
    noListen.pfListen = nullptr;
    EXPECT_EQ(DuvUVAddConnect(nullptr, 1, 0, 0, htonl(kLoopbackHost), 1, 0), -1);
    for (const TDuvUvCallbacks* cb : {&none, &noConnect, &noTcpRecv})
        EXPECT_EQ(DuvUVAddConnect(cb, 1, 0, 0, htonl(kLoopbackHost), 1, 0), -1);
    EXPECT_EQ(DuvUVAddUdpListener(nullptr, 1, 0, 1, 0), -1);
    for (const TDuvUvCallbacks* cb : {&none, &noUdpRecv, &noListen})
        EXPECT_EQ(DuvUVAddUdpListener(cb, 1, 0, 1, 0), -1);
    std::string big(DUVUV_MAX_UDP_PAYLOAD + 1, 'x');
    // A null payload, a zero length and a payload one byte over DUVUV_MAX_UDP_PAYLOAD are each
    // refused at once with -1.
    EXPECT_EQ(DuvUVSendUdp(1, nullptr, 4, kLoopbackHost, 1), -1);
    EXPECT_EQ(DuvUVSendUdp(1, "x", 0, kLoopbackHost, 1), -1);
    EXPECT_EQ(DuvUVSendUdp(1, big.data(), static_cast<u32>(big.size()), kLoopbackHost, 1), -1);
    // Refused requests never reach the queue.
    EXPECT_EQ(DuvUVGetStats().dwQueuedRequests, 0u);
}

}  // namespace
