// The sender console commands, called as the debug shell calls them, with
// what they print on the screen log.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "medianet/mediasnd.h"
#include "medianet/netsettings.h"
#include "netinternal.h"
#include "netsock_helpers.h"
#include "platform/clock.h"
#include "rtp_helpers.h"
#include "zep/zeptesthook.h"

namespace {


}  // namespace

// Without any sender, stest prints and sends nothing.
TEST(NetCmds, StestWithoutSenderDoesNothing) {
    nettest::StartLibrary();
    // Waiting until the log is idle keeps the start-up lines out of the screen capture made next.
    ASSERT_TRUE(ZepLogWaitIdle(5000));  // the start-up's lines
    nettest::CScreen screen;
    EXPECT_EQ(stest(1, 160, 5, 0), 0);
    ASSERT_TRUE(ZepLogWaitIdle(5000));
    EXPECT_EQ(screen.Text(), "");
}

TEST(NetCmds, SenderCommandsAndTheirRefusals) {
    nettest::StartLibrary();
    // Afterwards the list holds one sender, which the commands address as object 1.
    ASSERT_EQ(medianetsndtest(), 0);
    const u8 key[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
    {
        medianet::TMedianet& n = medianet::Net();
        // The list is read under the sender semaphore. Do then runs the lambda on the underlying
        // sender to install a 16-byte AES key, so pbsend reports encryption.
        ZepSemTake(n.g_hMediaSndSem.get());
        auto* s = static_cast<CVxvMediaSnd*>(n.mediaSndList.at(0).pFacade);
        ZepSemGive(n.g_hMediaSndSem.get());
        ASSERT_EQ(s->Do([&](CVxvNetSnd& x) { return x.SetEncryptKey(key, 16, RTP_CRYPT_AES, 2, 0); }), 0);
    }
    const u16 port = rtptest::FreePortPair();
    const std::string p = std::to_string(port);
    struct TCase {
        std::function<int()> call;
        std::vector<std::string> shown, hidden;
    };
    // The rows depend on their order. A repeated address is refused. Three more addresses make
    // four, and a fifth hits the maximum. pbsend must not print the key's bytes. Each row lists
    // text that must appear and text that must not.
    const TCase cases[] = {
        {[] { return pbsend(0); },
         {"CVxvMediaSnd Object Num: 1", "[1] Object Addr", "Encryption:[1] EncryptMode:[1] KeySize:[16]"},
         {"a1b2", "A1B2"}},
        {[&] { return mediasendadd(1, "127.0.0.1", port); },
         {"After Add, Send info of Object:1", "Remote: RTP:127.0.0.1(" + p + ")"}, {}},
        {[&] { return mediasendadd(1, "127.0.0.1", port); }, {"RTP:127.0.0.1(" + p + ") is already existed."}, {"After Add"}},
        {[&] {
             mediasendadd(1, "127.0.0.2", port);
             mediasendadd(1, "127.0.0.3", port);
             return mediasendadd(1, "127.0.0.4", port);
         },
         {"Remote: RTP:127.0.0.4(" + p + ")"}, {}},
        {[&] { return mediasendadd(1, "127.0.0.5", port); }, {"Send Addrnum:4 is max."}, {"%D", "127.0.0.5(", "After Add"}},
        {[&] { return mediasenddel(1, "127.0.0.9", port); }, {"Not Find: RTP:127.0.0.9(" + p + ")"}, {"After Delete"}},
        {[&] { return mediasendadd(2, "127.0.0.1", port); }, {"Send object 2 is invalid!"}, {}},
        {[&] { return mediasendadd(1, "0.0.0.0", port); }, {"IP or Port is invalid!"}, {}},
        {[] { return setsendpacksize(1393); }, {"can't set size 1393 > MAX_EXTEND_PACK_SIZE"}, {}},
        {[] { return setrtcpmode(1, 999); }, {"settine time 999 not in range(1000-10000). Error"}, {"Complete"}},
        {[] { return pssinfo(1); }, {"Send object 1  socket info:", "RTP  UseRawSocket:0"}, {}},
        {[] { return mediasocketinfo(); }, {"Cur Snd object count:1 Total:1024"}, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        nettest::CScreen screen;
        cases[i].call();
        // The log thread must finish writing before the captured text is read.
        ASSERT_TRUE(ZepLogWaitIdle(5000));
        const std::string text = screen.Text();
        for (const auto& s : cases[i].shown) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
        for (const auto& s : cases[i].hidden) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
    }
    // The refused calls left the pack size at 1392, the RTCP interval at 5000 ms and the RTCP task
    // off.
    EXPECT_EQ(MedianetSettings().nSendPackSize, 1392);
    EXPECT_EQ(MedianetSettings().nRtcpIntervalMs, 5000);
    EXPECT_EQ(MedianetSettings().bRtcpTaskStart, 0);
    // The frame rate over one second: 0 means 1.
    nettest::CScreen screen;
    const u64 t0 = plat::MonotonicMs();
    mediasndframerate(1, 0);
    ASSERT_TRUE(ZepLogWaitIdle(5000));
    // A rate of 0 measures over one second, so at least 1000 ms must pass.
    EXPECT_GE(plat::MonotonicMs() - t0, 1000u);
    EXPECT_NE(screen.Text().find("Snd Object [1] Frame Rate: 0 [0/1]"), std::string::npos) << screen.Text();
}

// The UDP send simulation sends the asked count; raw packets carry the audio
// type-of-service byte.
TEST(NetCmds, SendTaskSendsRawPacketsWithTheAudioTos) {
    if (::geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
    nettest::StartLibrary();
    const u16 port = nettest::FreeUdpPorts(1)[0];
    // The capture is filtered to the chosen port and must be ready before anything is sent.
    rtptest::CTshark t("udp and dst port " + std::to_string(port));
    ASSERT_TRUE(t.Ready());
    startsndtask(5, 100, 1, port, "127.0.0.1");
    // showsimresult is polled for up to 20 s until it reports 5 packets. Either separator after
    // the number is accepted.
    ASSERT_TRUE(nettest::WaitFor([&] {
        nettest::CScreen s2;
        showsimresult();
        ZepLogWaitIdle(5000);
        return s2.Has("Sended PackNum:5,") || s2.Has("Sended PackNum:5 ");
    }, 20000));
    const auto rows = t.Fields("", "udp.dstport==" + std::to_string(port), {"ip.dsfield", "udp.length", "udp.srcport"});
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& r : rows) {
        EXPECT_EQ(std::stoul(r.at("ip.dsfield"), nullptr, 16), MedianetSettings().byAudTos.load());
        // A UDP length of 108 is the 8-byte header plus the 100-byte payload asked for. The source
        // port must be 20599 on every packet.
        EXPECT_EQ(r.at("udp.length"), "108");
        EXPECT_EQ(r.at("udp.srcport"), "20599");
    }
}
