// The receiver commands through this process's own debug shell: a receiver
// made by medianetrcvtest in the status, the frame rate of a 25 fps stream,
// and the relay that forwards every received packet until it is stopped.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "medianet/mediarcv.h"
#include "netinternal.h"
#include "netrcv_helpers.h"
#include "testing/child.h"
#include "testing/rigenv.h"
#include "testing/telnetpty.h"
#include "zep/zepos.h"
#include "zep/zeptelnet.h"

namespace {

// Reads the receiver list's size while holding its semaphore, so a receiver that is being added or
// removed is not counted halfway.
std::size_t ReceiverCount() {
    medianet::TMedianet& n = medianet::Net();
    ZepSemTake(n.g_hMediaRcvSem.get());
    const std::size_t c = n.mediaRcvList.size();
    ZepSemGive(n.g_hMediaRcvSem.get());
    return c;
}

TEST(NetRcvCmds, TestReceiverShowsInTheStatusWithoutAKey) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    nettest::StartLibrary();
    ZepSetTelePrompt("rcvtest");
    ASSERT_NE(ZepTelGetPort(), 0);
    const std::size_t before = ReceiverCount();
    rig::CTelnetPty t(ZepTelGetPort());
    ASSERT_TRUE(t.Login("", "", "rcvtest"));
    t.Type("medianetrcvtest");
    ASSERT_TRUE(t.WaitFor("value=0"));
    // The shell command is expected to leave exactly one new receiver in the list.
    EXPECT_EQ(ReceiverCount(), before + 1);
    // The argument is the old count, and the reply numbers that receiver one higher: with 2
    // receivers before, it types pbrecv(2) and waits for "[3] Object Addr".
    t.Type("pbrecv(" + std::to_string(before) + ")");
    ASSERT_TRUE(t.WaitFor("[" + std::to_string(before + 1) + "] Object Addr"));
    ASSERT_TRUE(t.WaitFor("PackIndexError"));
    const std::string& shown = t.Last();
    // The status should show no decryption, no key size and a receiver that was never started.
    EXPECT_NE(shown.find("Decryption:[0]"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("KeySize"), std::string::npos);
    EXPECT_NE(shown.find("bRcvStart:[0]"), std::string::npos);
}

TEST(NetRcvCmds, FrameRateAndRelayOfAStream) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    nettest::StartLibrary();
    ZepSetTelePrompt("rcvtest");
    ASSERT_NE(ZepTelGetPort(), 0);
    const std::string dir = rig::MakeTempDir("rcvcmds");
    int st = 0;
    rig::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -preset "
             "ultrafast -bf 0 -g 25 -pix_fmt yuv420p -f h264 " + dir + "/src", &st);
    ASSERT_EQ(st, 0);
    const u16 port = rtptest::FreePortPair();
    const u16 relay = nettest::FreeUdpPorts(1)[0];
    rcvtest::CCollector got;
    const std::size_t before = ReceiverCount();
    CVxvMediaRcv rcv;
    ASSERT_EQ(rcv.Create(), 0);
    // The lambda's result is SetLocalAddr's, so the assertion fails only if binding the loop-back
    // port fails.
    ASSERT_EQ(rcv.Do([&](CVxvNetRcv& r) {
        r.SetMaxFrameSize(524288, FALSE);
        r.SetFrameCallBack(&rcvtest::CCollector::Cb, reinterpret_cast<ZepParam>(&got));
        r.StartRcv();
        return r.SetLocalAddr(nettest::LOOPBACK, port, 0);
    }), 0);
    // Uses the same numbering as the status listing: one past the count before this receiver was
    // created.
    const int index = static_cast<int>(before) + 1;

    rtptest::CTshark tshark("udp and port " + std::to_string(relay));
    ASSERT_TRUE(tshark.Ready());
    rig::Child ff;
    ASSERT_TRUE(ff.Start({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "h264", "-framerate", "25", "-i",
                          dir + "/src", "-c", "copy", "-f", "rtp", "-payload_type", "106",
                          "rtp://127.0.0.1:" + std::to_string(port)}));
    // Gives the stream up to 5 seconds to deliver 5 frames before the shell commands run; the
    // frames themselves are not checked.
    got.Wait(5, 5000);
    {
        rig::CTelnetPty t(ZepTelGetPort());
        ASSERT_TRUE(t.Login("", "", "rcvtest"));
        t.Type("mediarecvframerate(" + std::to_string(index) + ", 1)");
        ASSERT_TRUE(t.WaitFor("/1]"));
        const std::string& text = t.Last();
        ASSERT_NE(text.find("Frame Rate:"), std::string::npos);
        // 11 is the length of "Frame Rate:"; atoi skips the spaces that follow and reads the
        // number.
        const int rate = std::atoi(text.c_str() + text.find("Frame Rate:") + 11);
        // The source runs at 25 frames a second, so a rate within one frame of that passes.
        EXPECT_GE(rate, 24);
        EXPECT_LE(rate, 26);
        t.Type("mediarelaystart(" + std::to_string(index) + ", \"127.0.0.1\", " + std::to_string(relay) + ")");
        ASSERT_TRUE(t.WaitFor("value=0"));
        // Relays for about one second before the stop.
        ZepDelay(1000);
        t.Type("mediarelaystop");
        ASSERT_TRUE(t.WaitFor("value=0"));
    }
    ff.Wait(20000);
    const auto rows = tshark.Fields("-d udp.port==" + std::to_string(relay) + ",rtp", "rtp", {"rtp.seq"});
    ASSERT_GT(rows.size(), 10u);
    // Every packet between start and stop, in order, none after the stop.
    std::vector<u32> seqs;
    for (const auto& r : rows) seqs.push_back(static_cast<u32>(std::stoul(r.at("rtp.seq"))));
    // The cast to u16 lets the sequence wrap: 65535 then 0 gives 0 - 65535, which is 1 as u16.
    for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(static_cast<u16>(seqs[i] - seqs[i - 1]), 1u) << i;
    TNetRcvStatus s;
    rcv.GetStatus(&s);
    // The relay must have forwarded at least 20 packets fewer than the receiver counted, which
    // shows the stop ended forwarding before the stream was over.
    EXPECT_LT(rows.size() + 20, s.m_dwPackNum);
    if (!std::getenv("RTPTEST_KEEP")) rig::Run("rm -rf " + dir);
}

}  // namespace
