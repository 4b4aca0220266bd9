// qepush's own debug shell drives the RTP sender it exports: a sender made,
// addressed and sending PCMU test frames that tshark decodes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/clock.h"
#include "platform/module.h"
#include "rtp_helpers.h"
#include "testing/child.h"
#include "testing/rigenv.h"
#include "testing/telnetpty.h"

namespace {

// The TCP port a process listens on, 0 while it listens on none.
unsigned ListeningPort(pid_t pid) {
    const std::string text = rig::Run("ss -Htlnp 2>/dev/null");
    const std::regex re("127\\.0\\.0\\.1:(\\d+) .*pid=" + std::to_string(pid) + ",");
    std::smatch m;
    return std::regex_search(text, m, re) ? static_cast<unsigned>(std::stoul(m[1])) : 0u;
}

}  // namespace

TEST(QePushShell, StestSendsPcmuThatTsharkDecodes) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    const std::string dir = rig::MakeTempDir("qepush-shell");
    rig::Run("cp " + plat::ProgramFolder() + "qepush " + dir + "/");
    // A command line qepush refuses: it starts no push and keeps its shell.
    rig::Child q;
    rig::TChildSpec spec;
    spec.argv = {dir + "/qepush", "x", "y", "z"};
    spec.outFile = dir + "/qepush.out";
    spec.stopSignal = SIGKILL;
    ASSERT_TRUE(q.Start(spec));
    unsigned shell = 0;
    const u64 end = plat::MonotonicMs() + 20000;
    while ((shell = ListeningPort(q.Pid())) == 0 && plat::MonotonicMs() < end) plat::SleepMs(50);
    ASSERT_NE(shell, 0u);

    const u16 port = rtptest::FreePortPair();
    rtptest::CTshark t("udp and port " + std::to_string(port));
    ASSERT_TRUE(t.Ready());
    {
        rig::CTelnetPty c(shell);
        ASSERT_TRUE(c.Login("", "", "qepush"));
        c.Type("medianetsndtest");
        ASSERT_TRUE(c.WaitFor("value=0"));
        c.Type("mediasendadd(1, \"127.0.0.1\", " + std::to_string(port) + ")");
        ASSERT_TRUE(c.WaitFor("After Add, Send info of Object:1"));
        c.Type("stest(1, 160, 50, 20)");
        ASSERT_TRUE(c.WaitFor("CVxvMediaSnd stest OK"));
    }
    const auto rows = t.Fields(rtptest::DecodeAs(port), "rtp",
                               {"rtp.p_type", "rtp.ssrc", "rtp.seq", "rtp.timestamp", "udp.length"});
    ASSERT_EQ(rows.size(), 50u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at("rtp.p_type"), "0");
        EXPECT_EQ(rows[i].at("rtp.ssrc"), "0x00001234");
        EXPECT_EQ(std::stoul(rows[i].at("rtp.seq")), i);
        EXPECT_EQ(std::stoul(rows[i].at("rtp.timestamp")), 160 * i);
        EXPECT_EQ(rows[i].at("udp.length"), std::to_string(8 + 12 + 160));
    }
    q.Stop(SIGKILL);
    rig::Run("rm -rf " + dir);
}
