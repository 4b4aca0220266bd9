// RTCP reports against real peers: our receiver's jitter for an ffmpeg RTP
// stream beside RFC 3550's computation from a tshark capture of the same
// packets, and our sender's reports as ffmpeg and GStreamer receivers get
// them.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "medianet/vxvrtcp.h"
#include "medianet/vxvrtp.h"
#include "netsock_helpers.h"
#include "rtp_helpers.h"
#include "testing/rigenv.h"

using namespace rtptest;
using nettest::LOOPBACK;

namespace {

constexpr u32 kOurSSRC = 0x51525354;
constexpr u32 kPeerSSRC = 305419896;  // 0x12345678, given to ffmpeg

void DiscardPackets(TRtpPack*, ZepParam) {}

// An RTP session and its RTCP partner with our SSRC.
void OpenPair(CVxvRtp& rtp, CVxvRtcp& rtcp, BOOL32 bVideo) {
    ASSERT_EQ(rtp.Create(kOurSSRC, FALSE, bVideo, 1), RTP_OK);
    ASSERT_EQ(rtcp.Create(kOurSSRC), RTP_OK);
    rtp.SetRtcp(&rtcp);
    rtcp.SetRtp(&rtp);
}

plat::Fd BoundUdp(u16 port) {
    plat::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = LOOPBACK;
    sa.sin_port = htons(port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
    return fd;
}

// Forwards the datagrams reaching one port to another, leaving out every
// n-th (none when n is 0).
class CRelay {
public:
    CRelay(u16 from, u16 to, u32 dropEvery) : m_in(BoundUdp(from)), m_to(to), m_drop(dropEvery) {
        m_thread = std::thread([this] { Run(); });
    }
    ~CRelay() {
        m_stop = true;
        m_thread.join();
    }
    bool Ok() const { return m_in.Valid(); }
    u32 Forwarded() const { return m_forwarded; }

private:
    void Run() {
        plat::Fd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        u8 buf[2048];
        u32 n = 0;
        while (!m_stop && m_in.Valid()) {
            pollfd p{m_in.Get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t len = ::recv(m_in.Get(), buf, sizeof buf, 0);
            if (len <= 0) continue;
            if (m_drop && ++n % m_drop == 0) continue;
            nettest::SendUdp(out.Get(), m_to, std::vector<u8>(buf, buf + len));
            ++m_forwarded;
        }
    }
    plat::Fd m_in;
    u16 m_to;
    u32 m_drop;
    std::atomic<bool> m_stop{false};
    std::atomic<u32> m_forwarded{0};
    std::thread m_thread;
};

// RFC 3550 A.8 over packets in arrival order: arrival in seconds, RTP time
// stamp; transit = arrival in clock units - time stamp, the first packet only
// setting it.
double Rfc3550Jitter(const std::vector<std::pair<double, u32>>& packets, double rate) {
    double jitter = 0, last = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // The time stamp relative to the first keeps the double exact.
        const double transit = packets[i].first * rate - static_cast<double>(packets[i].second - packets[0].second);
        if (i > 0) jitter += (std::fabs(transit - last) - jitter) / 16;
        last = transit;
    }
    return jitter;
}

struct TJitterCase {
    const char* name;
    std::vector<std::string> source;  // ffmpeg's input and encoder
    double rate;                      // the stream's clock
    u32 dropEvery;
};

class RtcpPeerJitter : public ::testing::TestWithParam<TJitterCase> {};

// ffmpeg streams at its own pace through a relay of the test to our
// receiving session; our receiver report's jitter is the one RFC 3550 gives
// for the packets tshark saw arrive.
TEST_P(RtcpPeerJitter, ReceiverReportJitterIsRfc3550sOfTheCapture) {
    const TJitterCase& c = GetParam();
    if (!nettest::HaveTool("tshark") || !nettest::HaveTool("ffmpeg")) GTEST_SKIP() << "tshark or ffmpeg missing";
    nettest::StartLibrary();
    const u16 relay = FreePortPair(), r = FreePortPair(), sink = FreePortPair();
    ASSERT_TRUE(relay && r && sink);
    CVxvRtp rtp;
    CVxvRtcp rtcp;
    ASSERT_NO_FATAL_FAILURE(OpenPair(rtp, rtcp, TRUE));
    rtp.SetCallBack(DiscardPackets, 0);
    ASSERT_EQ(rtcp.SetLocalAddr(LOOPBACK, static_cast<u16>(r + 1), 0, nullptr), RTP_OK);
    TRemoteAddr to;
    to.m_dwAddr = LOOPBACK;
    to.m_wPort = sink;
    ASSERT_EQ(rtcp.SetRemoteAddr(1, &to), RTP_OK);
    const plat::Fd sinkFd = BoundUdp(sink);  // takes the reports, so no port-unreachable answers
    CVxvSocket sock;
    sock.SetCallBack(RtpCallBackProc, reinterpret_cast<ZepParam>(&rtp));
    ASSERT_TRUE(sock.Create(TRUE, 0, r, LOOPBACK));
    CTshark cap("udp and (dst port " + std::to_string(r) + " or src port " + std::to_string(r + 1) + ")");
    ASSERT_TRUE(cap.Ready());
    {
        CRelay relayThread(relay, r, c.dropEvery);
        ASSERT_TRUE(relayThread.Ok());
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-re"};
        argv.insert(argv.end(), c.source.begin(), c.source.end());
        argv.insert(argv.end(), {"-ssrc", std::to_string(kPeerSSRC), "-f", "rtp",
                                 "rtp://127.0.0.1:" + std::to_string(relay)});
        rig::Child ffmpeg;
        ASSERT_TRUE(ffmpeg.Start(argv));
        ASSERT_EQ(ffmpeg.Wait(60000), 0);
        TRtcpSource s;
        // The first two packets only add the source and set its sequence number.
        ASSERT_TRUE(nettest::WaitFor(
            [&] { return rtcp.FindSource(kPeerSSRC, &s) && s.dwReceived + 2 >= relayThread.Forwarded(); }, 10000))
            << "forwarded " << relayThread.Forwarded() << ", received " << s.dwReceived;
    }
    ASSERT_EQ(rtcp.SendRtcpReport(), RTP_OK);

    const auto rows = cap.Fields(DecodeAs(r), "rtp || rtcp",
                                 {"frame.time_epoch", "udp.dstport", "rtp.timestamp", "rtcp.ssrc.jitter",
                                  "rtcp.ssrc.cum_nr"});
    std::vector<std::pair<double, u32>> packets;
    std::string jitter, lost;
    for (const auto& row : rows) {
        if (row.at("udp.dstport") == std::to_string(r) && !row.at("rtp.timestamp").empty()) {
            packets.emplace_back(std::stod(row.at("frame.time_epoch")),
                                 static_cast<u32>(std::stoul(row.at("rtp.timestamp"))));
        } else if (!row.at("rtcp.ssrc.jitter").empty()) {
            jitter = row.at("rtcp.ssrc.jitter");
            lost = row.at("rtcp.ssrc.cum_nr");
        }
    }
    ASSERT_GT(packets.size(), 100u);
    ASSERT_FALSE(jitter.empty()) << "no receiver report in the capture";
    const double want = Rfc3550Jitter(packets, c.rate);
    const double got = std::stod(jitter);
    std::printf("%s: %zu packets, jitter %s (RFC 3550 from the capture: %.1f), lost %s\n", c.name, packets.size(),
                jitter.c_str(), want, lost.c_str());
    // Our arrival times are the kernel's stamps on our socket, tshark's the
    // kernel's stamps on its capture, a few microseconds apart: the
    // tolerance is a millisecond's worth of clock units at most, or a tenth.
    EXPECT_NEAR(got, want, std::max(std::min(c.rate / 1000, 0.1 * want), 2.0));
    if (c.dropEvery) {
        EXPECT_GT(std::stoul(lost), 0u);
    }
}

const TJitterCase kJitterCases[] = {
    {"pcmu",
     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:samples_per_frame=160", "-t", "4", "-c:a",
      "pcm_mulaw"},
     8000, 0},
    {"pcmu_every_tenth_lost",
     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:samples_per_frame=160", "-t", "4", "-c:a",
      "pcm_mulaw"},
     8000, 10},
    {"h264_every_tenth_lost",
     {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast",
      "-tune", "zerolatency", "-pix_fmt", "yuv420p"},
     90000, 10},
};
INSTANTIATE_TEST_SUITE_P(Ffmpeg, RtcpPeerJitter, ::testing::ValuesIn(kJitterCases),
                         [](const ::testing::TestParamInfo<TJitterCase>& i) { return std::string(i.param.name); });

// Waits until some program has bound the UDP port.
bool WaitBound(u16 port) {
    return nettest::WaitFor([&] { return !BoundUdp(port).Valid(); }, 20000);
}

// Our sender streams G.711 to an ffmpeg and a GStreamer receiver at once,
// then reports. Each receiver got every packet; each report counts the
// packets and payload octets sent once, as each receiver got them, and
// GStreamer reads those counts from it.
TEST(RtcpPeerSender, SenderReportCountsWhatEachReceiverGot) {
    if (!nettest::HaveTool("tshark") || !nettest::HaveTool("ffmpeg") || !nettest::HaveTool("gst-launch-1.0"))
        GTEST_SKIP() << "tshark, ffmpeg or GStreamer missing";
    nettest::StartLibrary();
    const u16 s = FreePortPair(), a = FreePortPair(), b = FreePortPair();
    ASSERT_TRUE(s && a && b && a != b);
    const std::string dir = rig::MakeTempDir("rtcppeer");
    ASSERT_FALSE(dir.empty());
    {
        std::ofstream sdp(dir + "/in.sdp");
        sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=pcmu\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " << a
            << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    }
    rig::TChildSpec ff;
    ff.argv = {"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-i", dir + "/in.sdp",
               "-c:a", "pcm_s16le", "-f", "s16le", dir + "/ffmpeg.raw"};
    ff.outFile = dir + "/ffmpeg.log";
    ff.stopSignal = SIGINT;
    rig::TChildSpec gst;
    gst.argv = {"gst-launch-1.0", "-e", "rtpbin", "name=b", "udpsrc", "port=" + std::to_string(b),
                "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0", "!",
                "b.recv_rtp_sink_0", "b.", "!", "rtppcmudepay", "!", "mulawdec", "!", "filesink",
                "location=" + dir + "/gst.raw", "udpsrc", "port=" + std::to_string(b + 1), "!", "b.recv_rtcp_sink_0"};
    gst.env = {"GST_DEBUG=rtpsource:5", "GST_DEBUG_NO_COLOR=1"};
    gst.outFile = dir + "/gst.log";
    gst.stopSignal = SIGINT;
    rig::Child ffmpeg, gstreamer;
    ASSERT_TRUE(ffmpeg.Start(ff));
    ASSERT_TRUE(gstreamer.Start(gst));
    ASSERT_TRUE(WaitBound(a) && WaitBound(static_cast<u16>(a + 1))) << "ffmpeg does not listen";
    ASSERT_TRUE(WaitBound(b) && WaitBound(static_cast<u16>(b + 1))) << "GStreamer does not listen";

    CVxvRtp rtp;
    CVxvRtcp rtcp;
    ASSERT_NO_FATAL_FAILURE(OpenPair(rtp, rtcp, FALSE));
    ASSERT_EQ(rtp.SetLocalAddr(LOOPBACK, s, 0, nullptr), RTP_OK);
    ASSERT_EQ(rtcp.SetLocalAddr(LOOPBACK, static_cast<u16>(s + 1), 0, nullptr), RTP_OK);
    TRemoteAddr media[2], reports[2];
    for (int i = 0; i < 2; ++i) {
        media[i].m_dwAddr = reports[i].m_dwAddr = LOOPBACK;
        media[i].m_wPort = i ? b : a;
        reports[i].m_wPort = static_cast<u16>((i ? b : a) + 1);
    }
    ASSERT_EQ(rtp.SetRemoteAddr(2, media), RTP_OK);
    ASSERT_EQ(rtcp.SetRemoteAddr(2, reports), RTP_OK);
    CTshark cap("udp and src port " + std::to_string(s) + " or src port " + std::to_string(s + 1));
    ASSERT_TRUE(cap.Ready());

    // 2 s of 20 ms packets: 160 samples each.
    constexpr u32 kPackets = 100, kBytes = 160;
    std::vector<u8> pcm(kBytes);
    const u64 start = plat::MonotonicMs();
    for (u32 i = 0; i < kPackets; ++i) {
        for (u32 k = 0; k < kBytes; ++k) pcm[k] = static_cast<u8>(0x80 + (((i * kBytes + k) / 10) % 2 ? 0x30 : 0));
        TRtpPack p;
        p.m_byPayload = 0;
        p.m_dwTimeStamp = 1000 + i * kBytes;
        p.m_pRealData = pcm.data();
        p.m_nRealSize = kBytes;
        ASSERT_EQ(rtp.Write(&p, TRUE), RTP_OK);
        const u64 due = start + 20ull * (i + 1), now = plat::MonotonicMs();
        if (due > now) plat::SleepMs(static_cast<u32>(due - now));
    }
    ASSERT_EQ(rtcp.SendRtcpReport(), RTP_OK);
    const std::string logFile = dir + "/gst.log";
    std::string srLine;
    EXPECT_TRUE(nettest::WaitFor(
        [&] {
            std::ifstream f(logFile);
            for (std::string line; std::getline(f, line);)
                if (line.find("got SR packet: SSRC 51525354, NTP") != std::string::npos) srLine = line;
            return !srLine.empty();
        },
        10000))
        << "GStreamer did not take the report";
    EXPECT_NE(srLine.find("PC " + std::to_string(kPackets) + ", OC " + std::to_string(kPackets * kBytes)),
              std::string::npos)
        << srLine;
    ffmpeg.Stop(SIGINT, 20000);
    gstreamer.Stop(SIGINT, 20000);
    std::ifstream raw(dir + "/ffmpeg.raw", std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<long>(raw.tellg()), static_cast<long>(kPackets * kBytes * 2)) << "ffmpeg decoded every packet";

    const auto rows = cap.Fields(DecodeAs(s), "rtp || rtcp.pt==200",
                                 {"udp.dstport", "rtp.seq", "udp.length", "rtcp.sender.packetcount",
                                  "rtcp.sender.octetcount", "rtcp.senderssrc"});
    std::map<std::string, u32> packets, octets;
    std::vector<CTshark::TRow> srs;
    for (const auto& row : rows) {
        if (!row.at("rtp.seq").empty()) {
            ++packets[row.at("udp.dstport")];
            octets[row.at("udp.dstport")] += static_cast<u32>(std::stoul(row.at("udp.length"))) - 8 - RTP_HEAD_LEN;
        } else {
            srs.push_back(row);
        }
    }
    for (u16 port : {a, b}) {
        EXPECT_EQ(packets[std::to_string(port)], kPackets) << port;
        EXPECT_EQ(octets[std::to_string(port)], kPackets * kBytes) << port;
    }
    ASSERT_EQ(srs.size(), 2u) << "one report to each receiver";
    for (const auto& sr : srs) {
        EXPECT_EQ(sr.at("rtcp.senderssrc"), "0x51525354");
        EXPECT_EQ(sr.at("rtcp.sender.packetcount"), std::to_string(kPackets)) << sr.at("udp.dstport");
        EXPECT_EQ(sr.at("rtcp.sender.octetcount"), std::to_string(kPackets * kBytes)) << sr.at("udp.dstport");
    }
    rig::Run("rm -rf " + dir);
}

}  // namespace
