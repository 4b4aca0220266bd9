#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "medianet/mediatype.h"
#include "medianet/medianet.h"
#include "netsock_helpers.h"
#include "platform/pipe.h"
#include "zep/zepnode.h"

namespace {

int OpenFdCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

bool BindUdp(plat::Fd& fd, u16 port) {
    fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Takes this thread (and the threads it starts) into a network namespace of
// its own with lo up, so that holding every watch port keeps no other test
// process from starting. Needs root; without it the ports are taken on the
// machine's loop-back for a moment.
void PrivateLoopback() {
    if (::unshare(CLONE_NEWNET) != 0) return;
    plat::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (::ioctl(s.Get(), SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ::ioctl(s.Get(), SIOCSIFFLAGS, &ifr);
    }
}

}  // namespace

// One process-wide start-up, so the whole life runs in one test: a start-up
// with every watch port taken fails and counts nothing; the next one binds a
// port of the range; a second one only counts.
TEST(VxvSocketStartup, WatchPortRangeThenReferenceCount) {
    PrivateLoopback();
    // The receive thread's buffer comes from the platform's pool.
    nettest::StartPlatform();
    {
        std::vector<plat::Fd> taken(200);
        for (u16 i = 0; i < 200; ++i) BindUdp(taken[i], static_cast<u16>(20400 + i));
        EXPECT_EQ(VxvSocketStartup(), MEDIANET_ERR_WATCH_PORT);
        EXPECT_EQ(VxvWatchPort(), 0);
    }
    ASSERT_EQ(VxvSocketStartup(), MEDIANET_OK);
    const u16 port = VxvWatchPort();
    EXPECT_GE(port, 20400);
    EXPECT_LE(port, 20599);
    plat::Fd probe;
    EXPECT_FALSE(BindUdp(probe, port)) << "the watch socket holds its port";

    const int fds = OpenFdCount();
    EXPECT_EQ(VxvSocketStartup(), MEDIANET_OK);
    EXPECT_EQ(OpenFdCount(), fds) << "a second start-up opens nothing";
    EXPECT_EQ(VxvWatchPort(), port);
}

TEST(MediaType, KindsAndRtpRange) {
    struct Case { u8 type; EMediaKind kind; } cases[] = {
        {MEDIA_TYPE_PCMU, EMediaKind::Audio},   {MEDIA_TYPE_AACLC, EMediaKind::Audio},
        {MEDIA_TYPE_OPUS, EMediaKind::Audio},   {MEDIA_TYPE_G726_40, EMediaKind::Audio},
        {MEDIA_TYPE_H264, EMediaKind::Video},   {MEDIA_TYPE_H265, EMediaKind::Video},
        {MEDIA_TYPE_MJPEG, EMediaKind::Video},  {MEDIA_TYPE_PS, EMediaKind::ProgramStream},
        {MEDIA_TYPE_DATA, EMediaKind::Data},    {MEDIA_TYPE_NONE, EMediaKind::None},
        {1, EMediaKind::None},                  {116, EMediaKind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(MediaKindOf(c.type), c.kind) << int(c.type);
    for (int t = 0; t < 256; ++t) {
        if (MediaKindOf(static_cast<u8>(t)) != EMediaKind::None) {
            EXPECT_LT(t, 128);
        }
    }
}
