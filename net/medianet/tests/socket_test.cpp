// Receive sockets through the receive thread, and the raw send path captured
// by tshark on the loop-back interface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "medianet/medianet.h"
#include "medianet/netlog.h"
#include "medianet/netsettings.h"
#include "medianet/vxvsocket.h"
#include "netsock_helpers.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "zep/zeplog.h"

using namespace nettest;

namespace {

// Collects a copy of each datagram the socket's callback delivers. The mutex is needed because the
// callback runs on the receive thread while the test thread reads the count and the packets.
struct TReceived {
    std::mutex mu;  // guards packets
    std::vector<std::vector<u8>> packets;
    // Copies the len bytes into a vector of its own, so the test can compare contents after the
    // callback has returned.
    static void CallBack(u8* p, u32 len, ZepParam ctx) {
        auto* self = reinterpret_cast<TReceived*>(ctx);
        std::lock_guard<std::mutex> lk(self->mu);
        self->packets.emplace_back(p, p + len);
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lk(mu);
        return packets.size();
    }
};

}  // namespace

// Datagrams from 1 to 8204 bytes each arrive whole and in sending order. After Close, the handle
// reads -1 and a later datagram gives no callback.
TEST(RcvSocket, GetsEveryDatagramUntilClosed) {
    StartLibrary();
    TReceived got;
    auto sock = std::make_unique<CVxvSocket>();
    sock->SetCallBack(&TReceived::CallBack, reinterpret_cast<ZepParam>(&got));
    // Port 0 lets the system choose the port, and BoundPort reads it back.
    ASSERT_TRUE(sock->Create(TRUE, 0, 0, LOOPBACK));
    const u16 port = BoundPort(sock->Handle());
    ASSERT_NE(port, 0);
    EXPECT_GE(sock->RcvBufSize(), 64000);

    plat::Fd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::vector<std::vector<u8>> sent;
    for (u32 len : {1u, 2u, 100u, 1400u, 8000u, 8204u}) {
        std::vector<u8> d(len);
        // Each byte depends on both its index and the datagram's length, so a swapped, truncated
        // or mixed-up datagram fails the comparison below.
        for (u32 i = 0; i < len; ++i) d[i] = static_cast<u8>(i * 7 + len);
        ASSERT_EQ(SendUdp(tx.Get(), port, d), static_cast<ssize_t>(len));
        sent.push_back(d);
    }
    ASSERT_TRUE(WaitFor([&] { return got.Count() >= sent.size(); }, 5000));
    {
        std::lock_guard<std::mutex> lk(got.mu);
        // The vectors are compared whole, so both the order and the bytes of every datagram must
        // match.
        EXPECT_EQ(got.packets, sent);
    }
    sock->Close(TRUE);
    EXPECT_EQ(sock->Handle(), -1);
    // The datagram sent after Close is given 200 ms to arrive before the count is checked again.
    SendUdp(tx.Get(), port, std::vector<u8>(10, 1));
    plat::SleepMs(200);
    EXPECT_EQ(got.Count(), sent.size()) << "no callback after Close";
}

// 8205 bytes is one more than the longest length the previous test sees delivered. The 5-byte
// datagram sent after it shows that the socket keeps receiving once the long one has been dropped.
TEST(RcvSocket, LongDatagramDroppedWithLevelNineLine) {
    StartLibrary();
    CScreen screen;
    TReceived got;
    CVxvSocket sock;
    sock.SetCallBack(&TReceived::CallBack, reinterpret_cast<ZepParam>(&got));
    ASSERT_TRUE(sock.Create(TRUE, 0, 0, LOOPBACK));
    const u16 port = BoundPort(sock.Handle());
    plat::Fd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Level 9 is set through pdinfo before the long datagram is sent, and set back to 0
    // afterwards.
    pdinfo(9);
    ASSERT_EQ(SendUdp(tx.Get(), port, std::vector<u8>(8205, 3)), 8205);
    ASSERT_EQ(SendUdp(tx.Get(), port, std::vector<u8>(5, 4)), 5);
    ASSERT_TRUE(WaitFor([&] { return got.Count() >= 1; }, 5000));
    EXPECT_TRUE(WaitFor([&] { return screen.Has("[SocketRcvTaskProc] recvfrom Exception: nRcvNum = 8205"); }, 5000))
        << screen.Text();
    pdinfo(0);
    // Gives a late callback for the dropped datagram time to show up in the count checked next.
    plat::SleepMs(50);
    std::lock_guard<std::mutex> lk(got.mu);
    ASSERT_EQ(got.packets.size(), 1u);
    EXPECT_EQ(got.packets[0], std::vector<u8>(5, 4));
}

// Every socket is watched, well past 1024 descriptors; the list doubles
// when full.
TEST(RcvSocket, ElevenHundredSocketsAllReceive) {
    // 1100 sockets, plus the descriptors already open, exceed common default limits.
    RaiseFdLimit(4096);
    StartLibrary();
    constexpr int kSockets = 1100;
    // Sockets registered before this test are counted in, so the capacity checks are made on the
    // total count.
    const u32 base = VxvRcvSockCount();
    std::vector<std::atomic<int>> hits(kSockets);
    struct TCtx {
        std::atomic<int>* hit;
    };
    // Both vectors are sized once, so the addresses of hits[i] and ctx[i], passed as callback
    // contexts, stay valid.
    std::vector<TCtx> ctx(kSockets);
    std::vector<std::unique_ptr<CVxvSocket>> socks;
    // Distinct ports: sockets that share a port share its datagrams.
    // Free when looked up; another program may take one before it is bound,
    // so such a port is swapped for another free one.
    std::vector<u16> ports = FreeUdpPorts(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        ctx[i].hit = &hits[i];
        auto s = std::make_unique<CVxvSocket>();
        // A lambda with no captures converts to the plain function pointer that SetCallBack takes.
        s->SetCallBack([](u8*, u32, ZepParam c) { ++*reinterpret_cast<TCtx*>(c)->hit; },
                       reinterpret_cast<ZepParam>(&ctx[i]));
        bool created = s->Create(TRUE, 0, ports[i], LOOPBACK);
        for (int retry = 0; !created && retry < 5; ++retry) {
            ports[i] = FreeUdpPorts(1)[0];
            created = s->Create(TRUE, 0, ports[i], LOOPBACK);
        }
        ASSERT_TRUE(created) << i;
        socks.push_back(std::move(s));
        // The list's capacity is 512 when the 512th socket is registered and 1024 at the 513th.
        // With at least 1100 sockets it has doubled once more, to 2048 or beyond.
        if (base + i + 1 == 512) {
            EXPECT_EQ(VxvRcvSockCapacity(), 512u);
        }
        if (base + i + 1 == 513) {
            EXPECT_EQ(VxvRcvSockCapacity(), 1024u);
        }
    }
    EXPECT_EQ(VxvRcvSockCount(), base + kSockets);
    EXPECT_GE(VxvRcvSockCapacity(), 2048u);
    EXPECT_GT(socks.back()->Handle(), 1024) << "descriptors beyond the old set limit";
    plat::Fd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (u16 p : ports) SendUdp(tx.Get(), p, std::vector<u8>(16, 9));
    EXPECT_TRUE(WaitFor(
        [&] {
            for (auto& h : hits)
                if (h == 0) return false;
            return true;
        },
        10000));
    // Counts the silent sockets so that a timeout reports how many failed.
    int missing = 0;
    for (auto& h : hits) missing += h == 0;
    EXPECT_EQ(missing, 0);
    // Destroying the sockets unregisters them, so the count returns to its starting value.
    socks.clear();
    EXPECT_EQ(VxvRcvSockCount(), base);
}

TEST(RcvSocket, CreateBeforeStartUpFailsOnlyThen) {
    // In a process of its own this runs before any start-up.
    CVxvSocket early;
    // When start-up has already run in this process, a create that fails cannot be expected, so
    // the first check is skipped.
    if (VxvWatchPort() == 0) {
        EXPECT_FALSE(early.Create(TRUE, 0, 0, LOOPBACK));
    }
    StartLibrary();
    EXPECT_TRUE(early.Create(FALSE, 0, 0, LOOPBACK));
    // 17 bytes of user data are refused and 3 are kept. A send to port 9 succeeds without a
    // listener, but after Close the same send reports that there is no socket.
    EXPECT_FALSE(early.SetUserData(17, reinterpret_cast<const u8*>("01234567890123456")));
    EXPECT_TRUE(early.SetUserData(3, reinterpret_cast<const u8*>("abc")));
    EXPECT_EQ(early.UserDataLen(), 3u);
    EXPECT_EQ(early.SendTo(3, reinterpret_cast<const u8*>("abc"), LOOPBACK, 9), VXVSOCK_OK);
    early.Close(TRUE);
    EXPECT_EQ(early.SendTo(3, reinterpret_cast<const u8*>("abc"), LOOPBACK, 9), VXVSOCK_ERR_NO_SOCKET);
}

// The UDP checksum against a sum worked out by hand (RFC 768 example
// layout: pseudo-header, header, payload padded to even length).
TEST(RawSend, ChecksumOfOddLengthPayload) {
    // Source port 0x10E1 (4321), destination 0x0035 (53), length 0x000B (11 = 8-byte header + 3
    // bytes). The checksum field is 0 while the sum is taken, and 'c' is padded to the word
    // 0x6300.
    const u8 udp[] = {0x10, 0xE1, 0x00, 0x35, 0x00, 0x0B, 0x00, 0x00, 'a', 'b', 'c'};
    // Sum of the 16-bit words: source 127.0.0.9, destination 127.0.0.1, 17, 11,
    // then 0x10E1 0x0035 0x000B 0x0000 0x6162 0x6300.
    u32 sum = 0x7F00 + 0x0009 + 0x7F00 + 0x0001 + 17 + 11 + 0x10E1 + 0x0035 + 0x000B + 0x6162 + 0x6300;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Worked: the words sum to 0x1D3A9, which folds to 0xD3A9 + 1 = 0xD3AA, and its complement is
    // 0x2C55.
    EXPECT_EQ(VxvUdpChecksum(inet_addr("127.0.0.9"), inet_addr("127.0.0.1"), udp, sizeof udp),
              static_cast<u16>(~sum));
}

// Raw packets as tshark sees them on lo: type of service by media kind, TTL,
// the given source, and a checksum tshark finds good (or 0 when switched off).
TEST(RawSend, HeaderCapturedOnLoopback) {
    if (!HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
    if (!CanOpenRawSocket()) GTEST_SKIP() << "no CAP_NET_RAW: raw sockets cannot be opened, the raw path is not run";
    StartLibrary();
    TMedianetSettings& s = MedianetSettings();
    // audTos is set through the second slot of vxvSetMediaTOS, and wantTos is the hex form tshark
    // prints (184 = 0xb8).
    struct Case {
        const char* name;
        u8 kind;
        int audTos;  // through vxvSetMediaTOS
        u8 checksum;
        const char* wantTos;
        bool checksumGood;
    } cases[] = {
        {"video, defaults", VXV_KIND_VIDEO, 184, 1, "0xb8", true},
        {"audio, own TOS", VXV_KIND_AUDIO, 0x68, 1, "0x68", true},
        {"checksum off", VXV_KIND_DATA, 184, 0, "0xb8", false},
    };
    // One capture for all cases: each case's socket sends to its own port.
    const std::vector<u16> ports = FreeUdpPorts(3);
    std::vector<std::unique_ptr<CVxvSocket>> socks;
    std::mutex sendLock;  // the settings differ per case: one case sends at a time
    for (std::size_t i = 0; i < 3; ++i) {
        auto sock = std::make_unique<CVxvSocket>();
        // A TOS of 184 is set before Create, so the socket takes the raw path, as the next line
        // checks. The test ends by setting it to 0 again.
        vxvSetMediaTOS(184, 0);
        ASSERT_TRUE(sock->Create(FALSE, 0, 0, LOOPBACK));
        ASSERT_TRUE(sock->UsesRawSend());
        // The source address and port that each case's capture must show.
        sock->SetRawSrc(inet_addr("127.0.0.9"), 4321);
        socks.push_back(std::move(sock));
    }
    const std::string filter = "udp dst port " + std::to_string(ports[0]) + " or udp dst port " +
                               std::to_string(ports[1]) + " or udp dst port " + std::to_string(ports[2]);
    const auto packets = Capture("lo", filter, 9, "", [&] {
        std::lock_guard<std::mutex> lk(sendLock);
        for (std::size_t i = 0; i < 3; ++i) {
            // Each case starts from the default TOS, so the audio value of an earlier case does
            // not carry over into a later one.
            vxvSetMediaTOS(184, 0);
            vxvSetMediaTOS(cases[i].audTos, 1);
            s.byChecksum = cases[i].checksum;
            socks[i]->SetMediaKind(cases[i].kind);
            const u8 payload[] = "raw payload, odd length";
            socks[i]->SendTo(sizeof payload, payload, LOOPBACK, ports[i]);
        }
    });
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = cases[i];
        // Finds the captured packet for this case by its destination port.
        const std::string json = PacketWith(packets, "\"udp.dstport\": \"" + std::to_string(ports[i]) + "\"");
        ASSERT_FALSE(json.empty()) << c.name << ": not captured";
        EXPECT_NE(json.find("\"ip.dsfield\": \"" + std::string(c.wantTos) + "\""), std::string::npos) << c.name << json;
        EXPECT_NE(json.find("\"ip.ttl\": \"64\""), std::string::npos) << c.name << json;
        EXPECT_NE(json.find("\"ip.src\": \"127.0.0.9\""), std::string::npos) << c.name << json;
        EXPECT_NE(json.find("\"udp.srcport\": \"4321\""), std::string::npos) << c.name << json;
        // With the checksum on, tshark must validate it; with it off, the field must be zero.
        const std::string checksum = c.checksumGood ? "\"udp.checksum.status\": \"1\"" : "\"udp.checksum\": \"0x0000\"";
        EXPECT_NE(json.find(checksum), std::string::npos) << c.name << json;
    }
    // Puts the shared settings back, so later tests in the process do not inherit this test's
    // checksum or TOS values.
    s.byChecksum = 1;
    vxvSetMediaTOS(184, 0);
    vxvSetMediaTOS(0, 0);  // raw sending off again
}
