/*
 * Tests that the owner of the local peer of a TCP socket is found as a user id, and that a
 * sock_diag netlink reply is accepted only when it holds one whole record. Listener opens a
 * loopback listener on a port the kernel picks, and AcceptWithin waits a bounded time for the
 * connection. The tests therefore need no fixed port and never hang in accept. One test starts its
 * client as another user and is skipped unless run as root.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/sockowner.h"
#include "testing/child.h"

using plat::Fd;

namespace {

// Leaves sin_port at zero so that bind picks a free port; getsockname then reads that port back
// into *port. On any failure it returns an empty Fd and leaves *port as it was.
Fd Listener(uint16_t* port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Get(), 4) != 0 ||
        ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return Fd();
    *port = ntohs(a.sin_port);
    return s;
}

// poll bounds the wait: if no connection is ready within ms, an empty Fd comes back instead of
// blocking in accept.
Fd AcceptWithin(int server, int ms) {
    pollfd p{server, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return Fd();
    return Fd(::accept(server, nullptr, nullptr));
}

}  // namespace

TEST(SockOwner, PeerOfThisProcessIsItsOwnUser) {
    uint16_t port = 0;
    Fd server = Listener(&port);
    ASSERT_TRUE(server.Valid());
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Fd conn = AcceptWithin(server.Get(), 5000);
    ASSERT_TRUE(conn.Valid());
    // The accepted socket's peer is the client in this same process, so its owner is this
    // process's effective user.
    const auto owner = plat::LocalPeerOwner(conn.Get());
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(*owner, ::geteuid());
    EXPECT_TRUE(plat::PeerIsOwnUser(conn.Get(), false));
    // Both ends are ours: the client's peer is the accepted socket.
    EXPECT_EQ(plat::LocalPeerOwner(client.Get()), ::geteuid());
}

TEST(SockOwner, PeerOfAnotherUserIsNamedAndNotAdmitted) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    uint16_t port = 0;
    Fd server = Listener(&port);
    ASSERT_TRUE(server.Valid());
    rig::Child client;
    // setpriv runs bash as user and group 65534. bash connects through /dev/tcp and waits up to 10
    // s for a line, so its socket stays open while the server checks it.
    ASSERT_TRUE(client.Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c",
                              "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; read -t 10 x <&3"}));
    Fd conn = AcceptWithin(server.Get(), 10000);
    ASSERT_TRUE(conn.Valid());
    const auto owner = plat::LocalPeerOwner(conn.Get());
    ASSERT_TRUE(owner.has_value());
    // The owner is the client's user, not the server's.
    EXPECT_EQ(*owner, 65534u);
    EXPECT_FALSE(plat::PeerIsOwnUser(conn.Get(), true));
    ::write(conn.Get(), "x\n", 2);  // lets the client go
}

TEST(SockOwner, NoPeerNoOwner) {
    Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_FALSE(plat::LocalPeerOwner(unconnected.Get()).has_value());
    EXPECT_FALSE(plat::PeerIsOwnUser(unconnected.Get(), true));
    // A descriptor of -1 gives no owner rather than an error.
    EXPECT_FALSE(plat::LocalPeerOwner(-1).has_value());
}

TEST(SockOwner, ReplyParserTakesOnlyAWholeSocketRecord) {
    struct Msg {
        nlmsghdr h;
        inet_diag_msg m;
    };
    Msg ok{};
    ok.h.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
    ok.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ok.m.idiag_uid = 1234;
    // A header with one inet_diag_msg and a matching length: the parser answers idiag_uid, here
    // 1234.
    EXPECT_EQ(plat::ParseSockDiagReply(&ok, sizeof ok), 1234u);

    struct Case {
        const char* what;
        Msg msg;
        size_t len;
    };
    Msg err = ok;
    err.h.nlmsg_type = NLMSG_ERROR;
    Msg shortRec = ok;
    // Each case breaks one rule: an error type, a length covering only 4 bytes of payload, a
    // length 64 bytes past the buffer, a length of 3 below any header, and a buffer one byte short
    // of the 16-byte header.
    shortRec.h.nlmsg_len = NLMSG_LENGTH(4);
    Msg overlong = ok;
    overlong.h.nlmsg_len = sizeof(Msg) + 64;
    Msg tiny = ok;
    tiny.h.nlmsg_len = 3;
    const Case cases[] = {
        {"error reply", err, sizeof err},
        {"record too short for a socket", shortRec, sizeof shortRec},
        {"length past the buffer", overlong, sizeof overlong},
        {"length below a header", tiny, sizeof tiny},
        {"buffer cut inside the header", ok, sizeof(nlmsghdr) - 1},
    };
    for (const Case& c : cases) EXPECT_FALSE(plat::ParseSockDiagReply(&c.msg, c.len).has_value()) << c.what;
    // A null buffer gives no answer, whatever length is passed.
    EXPECT_FALSE(plat::ParseSockDiagReply(nullptr, 100).has_value());
}
