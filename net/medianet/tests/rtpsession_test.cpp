// Session pairs on the loop-back interface, checked on the wire by tshark
// decoding the ports as RTP and RTCP, and an RTCP sender report from ffmpeg.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "medianet/netsettings.h"
#include "medianet/vxvrtcp.h"
#include "medianet/vxvrtp.h"
#include "netsock_helpers.h"
#include "rtp_helpers.h"

using namespace rtptest;
using nettest::LOOPBACK;

namespace {

constexpr u32 kSndSSRC = 0x11223344;
constexpr u32 kRcvSSRC = 0x55667788;

// What the receiving RTP session hands its owner.
struct TCollect {
    std::mutex mu;  // guards seqs
    std::vector<u16> seqs;
    static void CallBack(TRtpPack* p, ZepParam ctx) {
        auto* self = reinterpret_cast<TCollect*>(ctx);
        std::lock_guard<std::mutex> lk(self->mu);
        self->seqs.push_back(p->m_wSequence);
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lk(mu);
        return seqs.size();
    }
    std::vector<u16> Take() {
        std::lock_guard<std::mutex> lk(mu);
        return std::exchange(seqs, {});
    }
};

TRemoteAddr Remote(u16 port) {
    TRemoteAddr r;
    r.m_dwAddr = LOOPBACK;
    r.m_wPort = port;
    return r;
}

// A sending pair on ports (s, s+1) and a receiving pair on (r, r+1). The
// receiving RTP session reads through a receive socket of its own.
struct TPairs {
    // Declared in the order they may go: the receive socket goes first, so
    // no datagram reaches a session or the collector being destroyed; the
    // RTCP sessions close their sockets before their RTP partners go.
    TCollect got;
    u16 s = FreePortPair(), r = FreePortPair();
    CVxvRtp sndRtp, rcvRtp;
    CVxvRtcp sndRtcp, rcvRtcp;
    CVxvSocket rcvRtpSock;

    void Open() {
        ASSERT_NE(s, 0);
        ASSERT_NE(r, 0);
        ASSERT_EQ(sndRtp.Create(kSndSSRC, FALSE, TRUE, 1), RTP_OK);
        ASSERT_EQ(sndRtcp.Create(kSndSSRC), RTP_OK);
        sndRtp.SetRtcp(&sndRtcp);
        sndRtcp.SetRtp(&sndRtp);
        ASSERT_EQ(sndRtp.SetLocalAddr(LOOPBACK, s, 0, nullptr), RTP_OK);
        ASSERT_EQ(sndRtcp.SetLocalAddr(LOOPBACK, static_cast<u16>(s + 1), 0, nullptr), RTP_OK);
        TRemoteAddr ra = Remote(r), rc = Remote(static_cast<u16>(r + 1));
        ASSERT_EQ(sndRtp.SetRemoteAddr(1, &ra), RTP_OK);
        ASSERT_EQ(sndRtcp.SetRemoteAddr(1, &rc), RTP_OK);

        ASSERT_EQ(rcvRtp.Create(kRcvSSRC, FALSE, TRUE, 1), RTP_OK);
        ASSERT_EQ(rcvRtcp.Create(kRcvSSRC), RTP_OK);
        rcvRtp.SetRtcp(&rcvRtcp);
        rcvRtcp.SetRtp(&rcvRtp);
        rcvRtp.SetCallBack(&TCollect::CallBack, reinterpret_cast<ZepParam>(&got));
        rcvRtpSock.SetCallBack(RtpCallBackProc, reinterpret_cast<ZepParam>(&rcvRtp));
        ASSERT_TRUE(rcvRtpSock.Create(TRUE, 0, r, LOOPBACK));
        ASSERT_EQ(rcvRtcp.SetLocalAddr(LOOPBACK, static_cast<u16>(r + 1), 0, nullptr), RTP_OK);
        TRemoteAddr back = Remote(static_cast<u16>(s + 1));
        ASSERT_EQ(rcvRtcp.SetRemoteAddr(1, &back), RTP_OK);
    }
    std::string Filter() const {
        return "udp and (port " + std::to_string(s) + " or port " + std::to_string(s + 1) + " or port " +
               std::to_string(r) + " or port " + std::to_string(r + 1) + ")";
    }
    std::string Decode() const { return DecodeAs(r) + " " + DecodeAs(s); }
};

u16 WritePacket(CVxvRtp& rtp, u32 ts, bool marker, bool ext, u32 payload = 100) {
    std::vector<u8> buf(64 + payload, 0x3C);
    u8 exData[8] = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x2A};
    TRtpPack p;
    p.m_byMark = marker ? 1 : 0;
    p.m_byPayload = 96;
    p.m_dwTimeStamp = ts;
    p.m_byExtence = ext ? 1 : 0;
    p.m_pExData = exData;
    p.m_nExSize = 2;
    p.m_pRealData = buf.data() + 64;
    p.m_nRealSize = static_cast<i32>(payload);
    p.m_nPreBufSize = ts % 2 ? 64 : 0;  // both ways of building: in front, or in the packet buffer
    return rtp.Write(&p, TRUE);
}

struct TDiscardSpan {
    explicit TDiscardSpan(int n) { MedianetSettings().nSndDiscardSpan = n; }
    ~TDiscardSpan() { MedianetSettings().nSndDiscardSpan = 0; }
};

bool SkipWithoutTshark() { return !nettest::HaveTool("tshark"); }

}  // namespace

TEST(RtpSessionWire, HeadersReportsLossAndByeAsTsharkDecodesThem) {
    if (SkipWithoutTshark()) GTEST_SKIP() << "tshark is not installed";
    nettest::StartLibrary();
    TPairs t;
    ASSERT_NO_FATAL_FAILURE(t.Open());
    CTshark cap(t.Filter());
    ASSERT_TRUE(cap.Ready());

    {
        // 200 packets, every tenth held back by the discard span.
        TDiscardSpan span(10);
        for (u32 i = 0; i < 200; ++i) {
            ASSERT_EQ(WritePacket(t.sndRtp, 3000 * (i / 5) + i % 2, i % 5 == 4, i < 3), RTP_OK);
            // Paced by the receiver, so no socket buffer overflows on a loaded machine.
            if (i % 20 == 19) {
                ASSERT_TRUE(nettest::WaitFor([&] { return t.got.Count() >= (i + 1) / 10 * 9; }, 10000));
            }
        }
    }
    ASSERT_TRUE(nettest::WaitFor([&] { return t.got.Count() >= 180; }, 10000)) << t.got.Count();
    ASSERT_EQ(t.sndRtcp.SendRtcpReport(), RTP_OK);  // SR
    ASSERT_EQ(t.rcvRtcp.SendRtcpReport(), RTP_OK);  // RR with the loss
    // Numbers wrap from 65535 to 0.
    t.sndRtp.SetSeqNum(65533);
    for (u32 i = 0; i < 4; ++i) ASSERT_EQ(WritePacket(t.sndRtp, 900000, false, false), RTP_OK);
    ASSERT_EQ(t.sndRtcp.SendRtcpReport(), RTP_OK);  // SR
    ASSERT_EQ(t.sndRtcp.SendRtcpReport(), RTP_OK);  // RR: nothing sent since
    // A packet with the receiver's own SSRC from elsewhere.
    plat::Fd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GT(nettest::SendUdp(other.Get(), t.r, RtpPacket(1, 1, kRcvSSRC, 10)), 0);
    ASSERT_TRUE(nettest::WaitFor([&] { return t.rcvRtcp.ByeState() == 1; }, 5000));
    ASSERT_EQ(t.rcvRtcp.SendRtcpReport(), RTP_OK);  // ends with BYE
    ASSERT_EQ(t.rcvRtcp.SendRtcpReport(), RTP_OK);  // no BYE

    const auto rows = cap.Fields(t.Decode(), "rtp || rtcp",
                                 {"udp.srcport", "udp.dstport", "rtp.version", "rtp.seq", "rtp.marker", "rtp.p_type",
                                  "rtp.ssrc", "rtp.ext", "rtp.ext.profile", "rtp.ext.len", "rtp.hdr_ext", "rtcp.version",
                                  "rtcp.pt", "rtcp.senderssrc", "rtcp.sender.packetcount", "rtcp.ssrc.identifier",
                                  "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr", "rtcp.ssrc.high_seq", "rtcp.sdes.text"});
    std::vector<CTshark::TRow> rtp, snd, rcv;
    for (const auto& row : rows) {
        if (row.at("udp.dstport") == std::to_string(t.r) && row.at("rtp.ssrc") == "0x11223344") rtp.push_back(row);
        if (row.at("udp.srcport") == std::to_string(t.s + 1)) snd.push_back(row);
        if (row.at("udp.srcport") == std::to_string(t.r + 1)) rcv.push_back(row);
    }
    std::vector<u32> seqs;
    for (const auto& row : rtp) {
        EXPECT_EQ(row.at("rtp.version"), "2");
        EXPECT_EQ(row.at("rtp.p_type"), "96");
        const bool first = seqs.size() < 3;  // written with the extension
        seqs.push_back(static_cast<u32>(std::stoul(row.at("rtp.seq"))));
        const u32 seq = seqs.back();
        if (seqs.size() <= 180) {
            EXPECT_EQ(row.at("rtp.marker"), seq % 5 == 4 ? "1" : "0") << seq;
        }
        EXPECT_EQ(row.at("rtp.ext"), first ? "1" : "0");
        if (first) {
            EXPECT_EQ(row.at("rtp.ext.profile"), "0x0000");
            EXPECT_EQ(row.at("rtp.ext.len"), "2");
            EXPECT_EQ(row.at("rtp.hdr_ext"), "0xcafebabe,0x0000002a");
        }
    }
    std::vector<u32> want;
    for (u32 i = 0; i < 200; ++i)
        if ((i + 1) % 10 != 0) want.push_back(i);
    for (u32 s : {65534u, 65535u, 0u, 1u}) want.push_back(s);
    EXPECT_EQ(seqs, want);

    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Reports from the sender's RTCP port, in order: SR, SR, RR.
    ASSERT_EQ(snd.size(), 3u);
    EXPECT_EQ(snd[0].at("rtcp.pt"), "200,202");
    EXPECT_EQ(snd[0].at("rtcp.sender.packetcount"), "200") << "every packet counted, the held-back ones too";
    EXPECT_EQ(snd[1].at("rtcp.pt"), "200,202");
    EXPECT_EQ(snd[1].at("rtcp.sender.packetcount"), "204");
    EXPECT_EQ(snd[2].at("rtcp.pt"), "201,202");
    for (const auto& row : snd) {
        EXPECT_EQ(row.at("rtcp.version"), "2,2");
        EXPECT_EQ(row.at("rtcp.senderssrc"), "0x11223344");
        EXPECT_EQ(row.at("rtcp.sdes.text"), host);
    }
    // Reports from the receiver: RR with the loss; RR ... BYE; RR.
    ASSERT_EQ(rcv.size(), 3u);
    EXPECT_EQ(rcv[0].at("rtcp.pt"), "201,202");
    EXPECT_EQ(Split(rcv[0].at("rtcp.ssrc.identifier"))[0], "0x11223344") << "the block, then the SDES chunk";
    // Base 1: 198 expected, 19 lost: 19 x 256 / 198 = 24.
    EXPECT_EQ(rcv[0].at("rtcp.ssrc.fraction"), "24");
    EXPECT_EQ(rcv[0].at("rtcp.ssrc.cum_nr"), "19");
    EXPECT_EQ(rcv[0].at("rtcp.ssrc.high_seq"), "198");
    EXPECT_EQ(rcv[0].at("rtcp.sdes.text"), host);
    EXPECT_EQ(Split(rcv[1].at("rtcp.pt")).back(), "203");
    EXPECT_EQ(Split(rcv[2].at("rtcp.pt")).back(), "202");
}

TEST(RtpSessionWire, ResendAnswersCarryTheStoredPacketsUnchanged) {
    if (SkipWithoutTshark()) GTEST_SKIP() << "tshark is not installed";
    nettest::StartLibrary();
    TPairs t;
    ASSERT_NO_FATAL_FAILURE(t.Open());
    ASSERT_EQ(t.sndRtp.ResetRSFlag(128, TRUE), RTP_OK);
    CTshark cap(t.Filter());
    ASSERT_TRUE(cap.Ready());
    // 0..259, then a gap of ten numbers, then 270..299; five packets a frame.
    for (u32 i = 0; i < 300; ++i) {
        if (i == 260) t.sndRtp.SetSeqNum(269);
        if (i >= 260 && i < 270) continue;
        ASSERT_EQ(WritePacket(t.sndRtp, 3000 * (i / 5) + 7, false, false, 50 + i), RTP_OK);
        if (i % 20 == 19) {
            const std::size_t sent = i < 260 ? i + 1 : i - 9;
            ASSERT_TRUE(nettest::WaitFor([&] { return t.got.Count() >= sent; }, 10000));
        }
    }
    ASSERT_TRUE(nettest::WaitFor([&] { return t.got.Count() == 290; }, 10000)) << t.got.Count();
    t.got.Take();

    // Each request goes as an SDES packet to the sender's RTCP port; the
    // answers arrive at the receiving RTP session.
    auto ask = [&](u8 type, u8 count, u16 first, u32 ts, std::vector<u32> bits, std::size_t expect) {
        TRsqRequest q;
        q.m_dwAddr = LOOPBACK;
        q.m_wPort = t.r;
        q.m_byType = type;
        q.m_byCount = count;
        q.m_wFirstSeq = first;
        q.m_dwTimeStamp = ts;
        for (u32 b : bits) q.Ask(b);
        u8 req[RSQ_REQ_LEN];
        q.Encode(req);
        EXPECT_EQ(t.rcvRtcp.SendRSQ(req), RTP_OK);
        // A one-packet request behind it marks the end of the answer.
        TRsqRequest mark;
        mark.m_byCount = 1;
        mark.m_wFirstSeq = 299;
        mark.Ask(0);
        mark.Encode(req);
        EXPECT_EQ(t.rcvRtcp.SendRSQ(req), RTP_OK);
        EXPECT_TRUE(nettest::WaitFor([&] { return t.got.Count() >= expect + 1; }, 5000));
        plat::SleepMs(50);
        auto seqs = t.got.Take();
        EXPECT_EQ(seqs.back(), 299);
        seqs.pop_back();
        return seqs;
    };
    EXPECT_EQ(ask(SEQNUM_RSQ_TYPE, 10, 200, 0, {0, 2, 4}, 3), (std::vector<u16>{200, 202, 204}));
    std::vector<u32> all;
    for (u32 i = 0; i < 96; ++i) all.push_back(i);
    std::vector<u16> upTo96;
    for (u16 s = 172; s < 172 + 96; ++s)
        if (s < 260) upTo96.push_back(s);
    EXPECT_EQ(ask(SEQNUM_RSQ_TYPE, 0, 172, 0, all, upTo96.size()), upTo96) << "count 0: up to 96, to the gap";
    EXPECT_TRUE(ask(SEQNUM_RSQ_TYPE, 96, 200, 0, all, 0).empty()) << "count 96 is ignored";
    EXPECT_EQ(ask(SEQNUM_RSQ_TYPE, 20, 258, 0, {0, 1, 2, 15}, 2), (std::vector<u16>{258, 259}))
        << "stops at 260, no longer stored, though 273 is";
    EXPECT_TRUE(ask(SEQNUM_RSQ_TYPE, 5, 150, 0, {0, 1}, 0).empty()) << "overwritten";
    EXPECT_EQ(ask(TIMESTAMP_RSQ_TYPE, 0, 0, 3000 * 58 + 7, {}, 5), (std::vector<u16>{294, 293, 292, 291, 290}))
        << "backwards from the newest of the frame";

    // On the wire every answer is byte for byte the packet first sent.
    const auto rows = cap.Fields(t.Decode(), "rtp && udp.dstport==" + std::to_string(t.r), {"rtp.seq", "udp.payload"});
    std::map<std::string, std::string> first;
    std::size_t resent = 0;
    for (const auto& row : rows) {
        auto [it, fresh] = first.emplace(row.at("rtp.seq"), row.at("udp.payload"));
        if (!fresh) {
            ++resent;
            EXPECT_EQ(row.at("udp.payload"), it->second) << "seq " << row.at("rtp.seq");
        }
    }
    EXPECT_EQ(resent, 3 + upTo96.size() + 2 + 5 + 6 /* the marks */);
}

TEST(RtpSessionWire, SenderReportOfFfmpegReachesTheReceivingSession) {
    if (SkipWithoutTshark() || !nettest::HaveTool("ffmpeg")) GTEST_SKIP() << "tshark or ffmpeg is not installed";
    nettest::StartLibrary();
    const u16 port = FreePortPair();
    ASSERT_NE(port, 0);
    CVxvRtcp rtcp;
    ASSERT_EQ(rtcp.Create(0x0BADF00D), RTP_OK);
    ASSERT_EQ(rtcp.SetLocalAddr(LOOPBACK, static_cast<u16>(port + 1), 0, nullptr), RTP_OK);
    CTshark cap("udp and port " + std::to_string(port + 1));
    ASSERT_TRUE(cap.Ready());

    const std::string url = "rtp://127.0.0.1:" + std::to_string(port);
    rig::TChildSpec spec;
    spec.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                 "testsrc2=size=320x240:rate=25", "-t", "20", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                 "zerolatency", "-ssrc", "305419896", "-f", "rtp", url};
    spec.stopSignal = SIGKILL;
    rig::Child ffmpeg;
    ASSERT_TRUE(ffmpeg.Start(spec));
    TRtcpSource src;
    const bool heard = nettest::WaitFor([&] { return rtcp.FindSource(0x12345678, &src) && src.byLastType == RTCP_SR; },
                                        15000);
    // Killed before its closing report (with BYE) can go out.
    ffmpeg.Stop(SIGKILL);
    ASSERT_TRUE(heard);

    const auto rows = cap.Fields(DecodeAs(port), "rtcp.pt==200",
                                 {"rtcp.senderssrc", "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw",
                                  "rtcp.sender.packetcount"});
    ASSERT_FALSE(rows.empty());
    const auto& last = rows.back();
    EXPECT_EQ(last.at("rtcp.senderssrc"), "0x12345678");
    EXPECT_EQ(std::stoul(last.at("rtcp.timestamp.ntp.msw")), src.tLastSR.dwNtpSec);
    EXPECT_EQ(std::stoul(last.at("rtcp.timestamp.ntp.lsw")), src.tLastSR.dwNtpFrac);
    EXPECT_EQ(std::stoul(last.at("rtcp.sender.packetcount")), src.tLastSR.dwPackets);
}

namespace {

// A resend request as the receiving session sends it, for packets first ..
// first + n - 1.
std::vector<u8> RsqDatagram(u16 first, u8 n) {
    TRsqRequest q;
    q.m_dwAddr = LOOPBACK;
    q.m_byType = SEQNUM_RSQ_TYPE;
    q.m_byCount = n;
    q.m_wFirstSeq = first;
    for (u8 i = 0; i < n; ++i) q.Ask(i);
    std::vector<u8> d(RSQ_PACK_LEN);
    RtpPut32(d.data(), RSQ_PACK_HEADER);
    RtpPut32(d.data() + 4, kRcvSSRC);
    q.Encode(d.data() + 8);
    d[8 + RSQ_OFF_ITEM_TYPE] = RSQ_ITEM_TYPE;
    d[8 + RSQ_OFF_ITEM_LEN] = RSQ_ITEM_LEN;
    return d;
}

// A plain socket on loopback port (0: any) that sends datagrams.
struct TStranger {
    explicit TStranger(u16 port = 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = LOOPBACK;
        a.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~TStranger() { ::close(fd); }
    void SendTo(u16 port, const std::vector<u8>& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = LOOPBACK;
        a.sin_port = htons(port);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    int fd = -1;
    bool bound = false;
};

}  // namespace

// Resend requests and reports count only from the session's own remote:
// another source's make no resends and no sources, and the remote's own are
// bounded per second.
TEST(RtpSessionWire, ResendRequestsAndReportsOnlyFromTheSessionsRemote) {
    nettest::StartLibrary();
    TPairs t;
    ASSERT_NO_FATAL_FAILURE(t.Open());
    ASSERT_EQ(t.sndRtp.ResetRSFlag(128, TRUE), RTP_OK);
    for (u32 i = 0; i < 40; ++i) ASSERT_EQ(WritePacket(t.sndRtp, 3000 * i, false, false), RTP_OK);
    ASSERT_TRUE(nettest::WaitFor([&] { return t.got.Count() == 40; }, 10000));
    t.got.Take();
    const u16 rtcpPort = static_cast<u16>(t.s + 1);

    // A stranger: 200 requests for ten packets each, and reports of 200 SSRCs.
    TStranger stranger;
    ASSERT_TRUE(stranger.bound);
    const int sourcesBefore = t.sndRtcp.SourceNum();
    for (u32 i = 0; i < 200; ++i) {
        stranger.SendTo(rtcpPort, RsqDatagram(10, 10));
        std::vector<u8> rr(8);
        RtpPut32(rr.data(), 0x80C90001);  // RR, no blocks
        RtpPut32(rr.data() + 4, 0x5000 + i);
        stranger.SendTo(rtcpPort, rr);
    }
    plat::SleepMs(300);
    EXPECT_EQ(t.got.Count(), 0u) << "a stranger's requests were answered";
    EXPECT_EQ(t.sndRtcp.SourceNum(), sourcesBefore) << "a stranger's reports made sources";

    // The remote itself (its RTCP socket's address): a burst of 120 one-packet
    // requests gets at most a second's share answered.
    CVxvSocket* peer = t.rcvRtcp.Socket();
    ASSERT_NE(peer, nullptr);
    for (u32 i = 0; i < 120; ++i) ASSERT_EQ(t.rcvRtcp.SendRSQ(RsqDatagram(static_cast<u16>(i % 40), 1).data() + 8),
                                            RTP_OK);
    ASSERT_TRUE(nettest::WaitFor([&] { return t.got.Count() >= RTCP_MAX_RSQ_PER_SEC; }, 5000));
    plat::SleepMs(300);
    EXPECT_LE(t.got.Count(), RTCP_MAX_RSQ_PER_SEC + 1);
}
