// RTP and RTCP sessions without the network: packet parsing, the resend
// buffer, the statistics of the sources and the reports built from them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "medianet/netsettings.h"
#include "medianet/vxvrtcp.h"
#include "medianet/vxvrtp.h"
#include "netsock_helpers.h"
#include "rtp_helpers.h"

using namespace rtptest;

namespace {

// Counts and copies every packet the RTP callback delivers; ctx is the TGot given to SetCallBack,
// cast back, so a test can check how many packets arrived and what the last one held.
struct TGot {
    int calls = 0;
    TRtpPack last;
    std::vector<u8> payload, ext;
    static void CallBack(TRtpPack* p, ZepParam ctx) {
        auto* self = reinterpret_cast<TGot*>(ctx);
        ++self->calls;
        self->last = *p;
        self->payload.assign(p->m_pRealData, p->m_pRealData + p->m_nRealSize);
        // m_nExSize counts 32-bit words, so the extension spans 4 * m_nExSize bytes; two words
        // give 8.
        self->ext.assign(p->m_pExData, p->m_pExData + 4 * p->m_nExSize);
    }
};

// One datagram fed to DealData and its expected outcome: delivered says whether the callback must
// fire exactly once or not at all.
struct TDropCase {
    const char* name;
    std::vector<u8> bytes;
    bool delivered;
    int payload;  // expected payload size when delivered
};

// The 4-byte extension header (profile 0, then the length in words) sits at bytes 12..15, followed
// by words * 4 extension bytes and then the payload; WithExt(2, 5) is 12 + 4 + 8 + 5 = 29 bytes.
std::vector<u8> WithExt(u16 words, u32 payload) {
    auto p = RtpPacket(1, 2, 3, 4 + 4 * words + payload);
    p[0] |= RTP_EXT_BIT;
    RtpPut16(&p[12], 0);
    RtpPut16(&p[14], words);
    return p;
}

// Sets the padding bit and puts the pad count in the last byte, which also counts the pad bytes;
// WithPad(4, 10) leaves 10 - 4 = 6 payload bytes.
std::vector<u8> WithPad(u8 padCount, u32 payload) {
    auto p = RtpPacket(1, 2, 3, payload);
    p[0] |= RTP_PAD_BIT;
    p.back() = padCount;
    return p;
}

// total is the whole datagram length, and the 4 * cc bytes after the fixed header form the CSRC
// list: WithCsrc(3, 20) has 8 bytes where 12 are needed, while WithCsrc(2, 20) fills them exactly
// and leaves an empty payload.
std::vector<u8> WithCsrc(u8 cc, u32 total) {
    auto p = RtpPacket(1, 2, 3, total - RTP_HEAD_LEN);
    p[0] = static_cast<u8>(0x80 | cc);
    return p;
}

}  // namespace

TEST(RtpDealData, DropsMalformedDatagramsAndPassesTheRest) {
    auto ver1 = RtpPacket(1, 2, 3, 10);
    // 0x40 puts 1 in the two version bits, where RTP needs 2 (0x80).
    ver1[0] = 0x40;
    // Most malformed cases sit next to the nearest accepted one, so a limit that is off by one
    // fails on one side: 8193 against 8192 payload bytes, a pad count of 11 against 4 in a 10-byte
    // payload, and an extension that leaves no payload against one that leaves a byte.
    const std::vector<TDropCase> cases = {
        {"under 12 bytes", [] { auto p = RtpPacket(1, 2, 3, 0); p.pop_back(); return p; }(), false, 0},
        {"12 bytes with the extension bit", [] { auto p = RtpPacket(1, 2, 3, 0); p[0] |= RTP_EXT_BIT; return p; }(),
         false, 0},
        {"version 1", ver1, false, 0},
        {"CSRC count past the end", WithCsrc(3, 20), false, 0},
        {"CSRC words and an empty payload", WithCsrc(2, 20), true, 0},
        {"extension length past the end", WithExt(5, 0), false, 0},
        {"extension filling the payload", WithExt(1, 0), false, 0},
        {"extension and one payload byte", WithExt(1, 1), true, 1},
        {"payload over 8192 bytes", RtpPacket(1, 2, 3, 8193), false, 0},
        {"payload of 8192 bytes", RtpPacket(1, 2, 3, 8192), true, 8192},
        {"padding count larger than the payload", WithPad(11, 10), false, 0},
        {"padding within the payload", WithPad(4, 10), true, 6},
        {"header only", RtpPacket(1, 2, 3, 0), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session for each case, so no sequence or source state left by an earlier
        // datagram affects the next.
        CVxvRtp rtp;
        TGot got;
        rtp.SetCallBack(&TGot::CallBack, reinterpret_cast<ZepParam>(&got));
        // DealData is given a writable buffer, so each run works on a copy and the case's bytes
        // stay as built.
        std::vector<u8> d = c.bytes;
        rtp.DealData(d.data(), static_cast<u32>(d.size()));
        EXPECT_EQ(got.calls, c.delivered ? 1 : 0);
        // last is only filled in after a delivery, so the size is compared only when the callback
        // actually fired.
        if (c.delivered && got.calls) {
            EXPECT_EQ(got.last.m_nRealSize, c.payload);
        }
    }
}

TEST(RtpDealData, HeaderFieldsAndExtensionReachTheOwner) {
    // 29 bytes: the header, the extension header at 12..15, two extension words at 16..23 and 5
    // payload bytes.
    auto p = WithExt(2, 5);
    // Marker bit plus payload type 97 in the second byte.
    p[1] = 0x80 | 97;
    // Sequence 65535 and time stamp 0xDEADBEEF set their top bits, so a byte-order or field-width
    // slip shows up in the delivered values.
    RtpPut16(&p[2], 65535);
    RtpPut32(&p[4], 0xDEADBEEF);
    RtpPut32(&p[8], 0x01020304);
    for (int i = 0; i < 8; ++i) p[16 + i] = static_cast<u8>(i + 1);
    CVxvRtp rtp;
    TGot got;
    rtp.SetCallBack(&TGot::CallBack, reinterpret_cast<ZepParam>(&got));
    rtp.DealData(p.data(), static_cast<u32>(p.size()));
    ASSERT_EQ(got.calls, 1);
    EXPECT_EQ(got.last.m_byMark, 1);
    EXPECT_EQ(got.last.m_byPayload, 97);
    EXPECT_EQ(got.last.m_wSequence, 65535);
    EXPECT_EQ(got.last.m_dwTimeStamp, 0xDEADBEEFu);
    EXPECT_EQ(got.last.m_dwSSRC, 0x01020304u);
    EXPECT_EQ(got.last.m_byExtence, 1);
    EXPECT_EQ(got.last.m_nExSize, 2);
    EXPECT_EQ(got.ext, std::vector<u8>({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(got.payload.size(), 5u);
}

namespace {

// Keeps a copy of the last datagram the raw hook is given, for comparison with what was sent.
struct THook {
    std::vector<u8> seen;
    static void Hook(const u8* p, u32 n, ZepParam ctx) { reinterpret_cast<THook*>(ctx)->seen.assign(p, p + n); }
};

}  // namespace

TEST(RtpDealData, UserDataStrippedUnlessTheDatagramStartsLikeRtp) {
    nettest::StartLibrary();
    CVxvRtp rtp;
    ASSERT_EQ(rtp.Create(0x1111, FALSE, FALSE, 1), RTP_OK);
    const u8 ud[4] = {0x01, 0x02, 0x03, 0x04};
    // Registers 4 bytes of user data that datagrams may carry ahead of the RTP header.
    ASSERT_EQ(rtp.SetLocalAddr(nettest::LOOPBACK, 0, sizeof ud, ud), RTP_OK);
    TGot got;
    THook hook;
    rtp.SetCallBack(&TGot::CallBack, reinterpret_cast<ZepParam>(&got));
    rtp.SetRawHook(&THook::Hook, reinterpret_cast<ZepParam>(&hook));

    // 32 bytes sent behind the user data; the callback must still see sequence 7 and 20 payload
    // bytes.
    const auto pkt = RtpPacket(7, 8, 9, 20);
    std::vector<u8> d(ud, ud + 4);
    d.insert(d.end(), pkt.begin(), pkt.end());
    rtp.DealData(d.data(), static_cast<u32>(d.size()));
    ASSERT_EQ(got.calls, 1);
    EXPECT_EQ(got.last.m_wSequence, 7);
    EXPECT_EQ(got.payload.size(), 20u);
    EXPECT_EQ(hook.seen, pkt) << "the hook sees the datagram without the user data";

    // Starting with 0x80..0xBF: an RTP packet as it stands.
    std::vector<u8> plain = pkt;
    rtp.DealData(plain.data(), static_cast<u32>(plain.size()));
    ASSERT_EQ(got.calls, 2);
    EXPECT_EQ(got.payload.size(), 20u);

    // User data that leaves less than a header behind is dropped.
    std::vector<u8> shortOne(ud, ud + 4);
    // 4 user bytes followed by 11 bytes of 0x80: the first byte, 0x01, doesn't start like RTP, so
    // the prefix is stripped, and the 11 bytes left are fewer than the 12-byte header.
    shortOne.resize(15, 0x80);
    rtp.DealData(shortOne.data(), static_cast<u32>(shortOne.size()));
    EXPECT_EQ(got.calls, 2);
}

// Each request gives the smallest 128 times a power of two that is at least the request; 0 gives
// 128, and 9000 and 70000 both give 16384.
TEST(RtpResend, SlotCountsArePowersOfTwoTimes128) {
    nettest::StartLibrary();
    const struct {
        i32 req, slots;
    } cases[] = {{0, 128}, {100, 128}, {128, 128}, {129, 256}, {1000, 1024}, {8192, 8192}, {9000, 16384}, {70000, 16384}};
    for (const auto& c : cases) {
        CVxvRtp rtp;
        ASSERT_EQ(rtp.Create(1, FALSE, FALSE, 1), RTP_OK);
        ASSERT_EQ(rtp.ResetRSFlag(c.req, TRUE), RTP_OK);
        EXPECT_EQ(rtp.RlbPackNum(), c.slots) << c.req;
    }
}

TEST(RtpResend, StoresByNumberAndFindsByTimeStampFromTheNewest) {
    nettest::StartLibrary();
    CVxvRtp rtp;
    ASSERT_EQ(rtp.Create(1, FALSE, FALSE, 1), RTP_OK);
    // 100 rounds up to 128 slots.
    ASSERT_EQ(rtp.ResetRSFlag(100, TRUE), RTP_OK);
    u8 out[RLB_PACK_SIZE];
    i32 len = 0;
    EXPECT_EQ(rtp.ReadRLBBySN(out, &len, 0, 0), RTP_ERR_BUF_EMPTY) << "an empty slot holds nothing";
    EXPECT_EQ(rtp.FindRLBByTS(0), -1);
    // Sequence numbers 0..299, five packets per frame time stamp ((seq / 5) * 3000) and seq % 50
    // payload bytes, so at the end the 128 slots hold only 172..299.
    for (u32 seq = 0; seq < 300; ++seq) {
        const auto p = RtpPacket(static_cast<u16>(seq), (seq / 5) * 3000, 1, seq % 50);
        ASSERT_EQ(rtp.WriteRLB(static_cast<u16>(seq), (seq / 5) * 3000, p.data(), static_cast<i32>(p.size())), RTP_OK);
    }
    // 171 and 299 are 128 apart and share a slot, so the later write replaced the earlier one.
    EXPECT_EQ(rtp.ReadRLBBySN(out, &len, 0, 171), RTP_ERR_BUF_EMPTY) << "overwritten by 299";
    ASSERT_EQ(rtp.ReadRLBBySN(out, &len, 0, 172), RTP_OK);
    // 12 header bytes plus 172 % 50 = 22 payload bytes.
    EXPECT_EQ(len, static_cast<i32>(RTP_HEAD_LEN + 172 % 50));
    EXPECT_EQ(RtpGet16(out + 2), 172);
    // The time stamp must match as well as the number; on a miss, len is set to 0.
    EXPECT_EQ(rtp.ReadRLBBySN(out, &len, 999, 172), RTP_ERR_BUF_EMPTY) << "another time stamp";
    EXPECT_EQ(len, 0);
    // Frame 58 is packets 290..294, and searching from the newest write reaches 294 first.
    EXPECT_EQ(rtp.FindRLBByTS(58 * 3000), 294) << "the newest packet of the frame";
    // Frame 10 was packets 50..54, which have long been overwritten.
    EXPECT_EQ(rtp.FindRLBByTS(10 * 3000), -1) << "frame no longer stored";
    // A packet over RLB_PACK_SIZE is refused with a parameter error.
    EXPECT_EQ(rtp.WriteRLB(5, 0, out, RLB_PACK_SIZE + 1), RTP_ERR_BUF_PARAM);

    // A request below the count keeps the buffer; one equal to it empties it.
    ASSERT_EQ(rtp.ResetRSFlag(64, TRUE), RTP_OK);
    EXPECT_EQ(rtp.ReadRLBBySN(out, &len, 0, 299), RTP_OK);
    ASSERT_EQ(rtp.ResetRSFlag(128, TRUE), RTP_OK);
    EXPECT_EQ(rtp.ReadRLBBySN(out, &len, 0, 299), RTP_ERR_BUF_EMPTY);

    // Switched off: nothing stored or read, the buffer kept.
    ASSERT_EQ(rtp.ResetRSFlag(0, FALSE), RTP_OK);
    EXPECT_EQ(rtp.WriteRLB(1, 0, out, 20), RTP_ERR_BUF_NONE);
    EXPECT_EQ(rtp.RlbPackNum(), 128);
}

// Create(3) gives three units; entries come back first in, first out, each with its own length of
// 1, 2 or 3.
TEST(RtpLoopBuf, QueuesInOrderUpToItsSize) {
    CRtpLoopBuf b;
    ASSERT_TRUE(b.Create(3));
    u8 out[RLB_PACK_SIZE];
    u32 len = 0;
    EXPECT_EQ(b.Take(out, &len), RTP_ERR_BUF_EMPTY);
    const u8 a[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(b.Append(a, static_cast<u32>(i + 1)), RTP_OK);
    EXPECT_EQ(b.FreeUnits(), 0u);
    EXPECT_EQ(b.Append(a, 1), RTP_ERR_BUF_FULL);
    std::vector<u8> big(RLB_PACK_SIZE + 1);
    // Even while the buffer is full, an oversize entry gets a parameter error rather than full, so
    // size is judged before room.
    EXPECT_EQ(b.Append(big.data(), static_cast<u32>(big.size())), RTP_ERR_BUF_PARAM);
    for (u32 i = 0; i < 3; ++i) {
        ASSERT_EQ(b.Take(out, &len), RTP_OK);
        EXPECT_EQ(len, i + 1);
    }
    // Taking all three entries frees every unit again.
    EXPECT_EQ(b.FreeUnits(), 3u);
}

namespace {

// The report blocks of a built report: SSRC -> (fraction, cumulative, highest).
struct TBlock {
    u32 ssrc, fraction, cumulative, highest, jitter;
};
// In an SR the blocks follow the SSRC and 20 bytes of sender info, in an RR only the SSRC; each
// block is 24 bytes, with fraction lost in its fifth byte and the cumulative count in the low 24
// bits of that same word.
std::vector<TBlock> Blocks(const TPart& part) {
    std::vector<TBlock> out;
    const u32 first = part.type == RTCP_SR ? 24 : 4;
    for (u32 i = 0; i < part.count; ++i) {
        const u8* b = part.body.data() + first + 24 * i;
        out.push_back({RtpGet32(b), b[4], RtpGet32(b + 4) & 0xFFFFFF, RtpGet32(b + 8), RtpGet32(b + 12)});
    }
    return out;
}

// BuildRtcpReport takes no length, so it gets a buffer of RTCP_REPORT_CAPACITY bytes, and the
// result is split into its parts.
std::vector<TPart> Report(CVxvRtcp& rtcp) {
    u8 buf[RTCP_REPORT_CAPACITY];
    const u32 n = rtcp.BuildRtcpReport(buf);
    return Parts(buf, n);
}

}  // namespace

TEST(RtcpReport, LossWrapAndRestartFollowTheSequenceChecks) {
    nettest::StartLibrary();
    CVxvRtcp rtcp;
    ASSERT_EQ(rtcp.Create(0xAAAA), RTP_OK);
    // Source 1: every tenth packet lost. Source 2: numbers wrap. Source 3:
    // a jump, confirmed by the next packet, restarts it.
    for (u32 s = 0; s < 200; ++s)
        if ((s + 1) % 10 != 0) rtcp.UpdateRcvInfo(1, 1000 + s, s * 90, static_cast<u16>(s), 96);
    // 65530..65535 and then 0..9: the extended highest number is one cycle of 65536 plus 9.
    for (u32 s = 65530; s < 65536 + 10; ++s) rtcp.UpdateRcvInfo(2, 0, 0, static_cast<u16>(s), 96);
    // A jump from 13 to 20000 isn't taken on its own; 20001 following it confirms the restart, and
    // no loss is counted for the gap.
    for (u16 s : {10, 11, 12, 13, 20000, 20001, 20002}) rtcp.UpdateRcvInfo(3, 0, 0, s, 96);
    const auto parts = Report(rtcp);
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[0].type, RTCP_RR);
    const auto blocks = Blocks(parts[0]);
    ASSERT_EQ(blocks.size(), 3u);
    // Base 1 (0 adds the source): 1..198 expected, 9, 19 .. 189 lost.
    EXPECT_EQ(blocks[0].ssrc, 1u);
    // 19 lost of 198 expected gives 19 * 256 / 198 = 24 in the 8-bit fraction.
    EXPECT_EQ(blocks[0].fraction, 19u * 256 / 198);
    EXPECT_EQ(blocks[0].cumulative, 19u);
    EXPECT_EQ(blocks[0].highest, 198u);
    EXPECT_EQ(blocks[1].highest, 65536u + 9) << "one cycle";
    EXPECT_EQ(blocks[1].cumulative, 0u);
    EXPECT_EQ(blocks[2].highest, 20002u) << "restarted at 20001";
    EXPECT_EQ(blocks[2].cumulative, 0u);

    // Nothing new: no blocks; the next interval counts from the priors.
    EXPECT_EQ(Report(rtcp)[0].count, 0);
    // Source 1 again: 200..209 without 205, while 199 was never sent.
    for (u32 s = 200; s < 210; ++s)
        if (s != 205) rtcp.UpdateRcvInfo(1, 0, 0, static_cast<u16>(s), 96);
    const auto next = Blocks(Report(rtcp)[0]);
    ASSERT_EQ(next.size(), 1u);
    // 199..209 is 11 packets expected and 2 lost: 512 / 11 = 46.
    EXPECT_EQ(next[0].fraction, 256u * 2 / 11) << "199 and 205 of 199..209";
    // The 19 lost in the first interval plus these 2.
    EXPECT_EQ(next[0].cumulative, 21u);
}

// Jitter in the units of the source's clock, the first packet only setting
// the transit: packets 20 ms apart, every other one arriving late by the
// given time, settle at that time in clock units (RFC 3550 A.8 with |D|
// constant); on time, at 0.
TEST(RtcpReport, JitterIsInTheStreamClockFromTheSecondPacketOn) {
    nettest::StartLibrary();
    // The rate isn't passed to UpdateRcvInfo; each payload type is paired with the rate its time
    // stamps advance at, and the expected jitter is lateUs in that clock: 2 ms at 8 kHz is 16
    // units, 0.5 ms at 48 kHz is 24.
    struct Case { const char* what; u8 payload; u32 rate; u64 lateUs; u32 jitter; } cases[] = {
        {"8 kHz on time", 0, 8000, 0, 0},
        {"8 kHz, 2 ms late", 8, 8000, 2000, 16},
        {"90 kHz on time", 106, 90000, 0, 0},
        {"90 kHz, 1 ms late", 96, 90000, 1000, 90},
        {"Opus, 0.5 ms late", 117, 48000, 500, 24},
    };
    for (const auto& c : cases) {
        CVxvRtcp rtcp;
        ASSERT_EQ(rtcp.Create(0xAAAA), RTP_OK);
        // A time stamp base far from the arrival clock's.
        const u32 base = 0xF0000000u;
        const u64 start = 5'000'000'000ull;
        std::vector<u32> firstJitter;
        for (u32 i = 0; i < 300; ++i) {
            // Arrival times are in microseconds, 20000 apart, with odd packets shifted by lateUs,
            // so the transit difference alternates between +late and -late.
            const u64 at = start + i * 20000ull + (i % 2 ? c.lateUs : 0);
            // rate / 50 is 20 ms in clock units, e.g. 160 at 8 kHz.
            rtcp.UpdateRcvInfo(1, at, base + i * (c.rate / 50), static_cast<u16>(i), c.payload);
            // A report after three packets, when the estimate has seen only two differences.
            if (i == 2) firstJitter.push_back(Blocks(Report(rtcp)[0]).at(0).jitter);
        }
        // Bounded by 2 ms in clock units (16 at 8 kHz): had the first packet been compared with a
        // transit of zero, the far time stamp base would make this value huge.
        EXPECT_LE(firstJitter.at(0), c.rate / 1000 * 2) << c.what << ": the first report";
        const auto blocks = Blocks(Report(rtcp)[0]);
        ASSERT_EQ(blocks.size(), 1u);
        // With |D| constant, the estimate J += (|D| - J) / 16 settles at |D|, and 300 packets
        // bring it within one unit.
        EXPECT_NEAR(blocks[0].jitter, c.jitter, 1) << c.what;
    }
}

// Each packet counts once in the sender report whatever the number of
// destinations, and only its payload: not the header, CSRCs, extension or
// padding.
TEST(RtcpReport, SenderCountsPacketsOnceAndPayloadOctets) {
    nettest::StartLibrary();
    // ext carries 100 payload bytes behind 12 extension bytes; pad has 60 bytes, 7 of them
    // padding, so 53; csrc is 40 bytes less 12 of header and 12 of CSRCs, so 16.
    const std::vector<u8> ext = WithExt(2, 100), pad = WithPad(7, 60), csrc = WithCsrc(3, 40);
    EXPECT_EQ(RtpPayloadOctets(ext.data(), static_cast<u32>(ext.size())), 100u);
    EXPECT_EQ(RtpPayloadOctets(pad.data(), static_cast<u32>(pad.size())), 53u);
    EXPECT_EQ(RtpPayloadOctets(csrc.data(), static_cast<u32>(csrc.size())), 16u);
    // Cut to 17 bytes, while the extension header claims 36 bytes beyond itself.
    std::vector<u8> cut = WithExt(9, 0);
    EXPECT_EQ(RtpPayloadOctets(cut.data(), 17), 0u) << "an extension longer than the packet";

    CVxvRtp rtp;
    CVxvRtcp rtcp;
    ASSERT_EQ(rtp.Create(0x5152, FALSE, TRUE, 1), RTP_OK);
    ASSERT_EQ(rtcp.Create(0x5152), RTP_OK);
    // Linked both ways so that each packet written through rtp is counted in rtcp's sender report.
    rtp.SetRtcp(&rtcp);
    rtcp.SetRtp(&rtp);
    const u16 a = FreePortPair(), b = FreePortPair();
    ASSERT_EQ(rtp.SetLocalAddr(nettest::LOOPBACK, a, 0, nullptr), RTP_OK);
    TRemoteAddr to[2];
    to[0].m_dwAddr = to[1].m_dwAddr = nettest::LOOPBACK;
    // Two destinations, so each Write sends every packet twice, yet the report must count it once.
    to[0].m_wPort = static_cast<u16>(a + 1);
    to[1].m_wPort = b;
    ASSERT_EQ(rtp.SetRemoteAddr(2, to), RTP_OK);
    std::vector<u8> payload(300, 0x5A);
    u8 exData[8] = {};
    for (u32 i = 0; i < 150; ++i) {
        TRtpPack p;
        p.m_byPayload = 96;
        p.m_dwTimeStamp = i * 3600;
        // The extension on every other packet must not count as payload.
        p.m_byExtence = i % 2;
        p.m_pExData = exData;
        p.m_nExSize = 2;
        p.m_pRealData = payload.data();
        // Payloads cycle through 100, 101 and 102 bytes.
        p.m_nRealSize = 100 + static_cast<i32>(i % 3);
        ASSERT_EQ(rtp.Write(&p, TRUE), RTP_OK);
    }
    const auto parts = Report(rtcp);
    ASSERT_EQ(parts.at(0).type, RTCP_SR);
    EXPECT_EQ(RtpGet32(&parts[0].body[16]), 150u) << "packets";
    // 150 * 100 + 50 * (0 + 1 + 2) = 15150.
    EXPECT_EQ(RtpGet32(&parts[0].body[20]), 150u * 100 + 150 / 3 * (0 + 1 + 2)) << "payload octets";
}

TEST(RtcpReport, SenderReportOnlyAfterSendingAndCnameIsTheHostName) {
    nettest::StartLibrary();
    CVxvRtcp rtcp;
    ASSERT_EQ(rtcp.Create(0x5151), RTP_OK);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Payload octets and time stamp, as the checks show: the report holds the latest time stamp,
    // 12000, 2 packets and 100 + 60 octets.
    rtcp.UpdateSendInfo(100, 9000);
    rtcp.UpdateSendInfo(60, 12000);
    auto parts = Report(rtcp);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].type, RTCP_SR);
    // SR body: SSRC at 0, NTP time at 4..11, RTP time stamp at 12, packet count at 16, octet count
    // at 20.
    EXPECT_EQ(RtpGet32(&parts[0].body[0]), 0x5151u);
    EXPECT_EQ(RtpGet32(&parts[0].body[12]), 12000u);
    EXPECT_EQ(RtpGet32(&parts[0].body[16]), 2u);
    EXPECT_EQ(RtpGet32(&parts[0].body[20]), 160u);
    EXPECT_EQ(parts[1].type, RTCP_SDES);
    // SDES chunk: the SSRC, then the item type at 4, its length at 5 and the text from 6.
    EXPECT_EQ(parts[1].body[4], SDES_CNAME);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&parts[1].body[6]), parts[1].body[5]), host);
    EXPECT_EQ(parts[1].body.size() % 4, 0u);
    EXPECT_GT(parts[1].body.size(), 6u + parts[1].body[5]) << "at least one zero byte after the name";
    // Nothing has been sent since the last report, so the next one is a receiver report.
    EXPECT_EQ(Report(rtcp)[0].type, RTCP_RR);
}

TEST(RtcpReport, ThirtyTwoSourcesGiveThirtyOneBlocksThenTheLast) {
    nettest::StartLibrary();
    CVxvRtcp rtcp;
    ASSERT_EQ(rtcp.Create(0x7777), RTP_OK);
    // 32 sources with three packets each, one more than a report's 5-bit block count can hold.
    for (u32 src = 1; src <= 32; ++src)
        for (u16 s = 0; s < 3; ++s) rtcp.UpdateRcvInfo(src, 0, 0, s, 96);
    const auto first = Blocks(Report(rtcp)[0]);
    ASSERT_EQ(first.size(), 31u);
    EXPECT_EQ(first.front().ssrc, 1u);
    EXPECT_EQ(first.back().ssrc, 31u);
    // The next report carries the remaining source, 32.
    const auto second = Blocks(Report(rtcp)[0]);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].ssrc, 32u);
}

TEST(RtcpReport, OwnSsrcFromElsewhereEndsTheNextReportWithOneBye) {
    nettest::StartLibrary();
    CVxvRtcp rtcp;
    ASSERT_EQ(rtcp.Create(0x4242), RTP_OK);
    // Without a conflict, a report ends with SDES.
    EXPECT_EQ(Report(rtcp).back().type, RTCP_SDES);
    // A packet carrying the session's own SSRC is refused, and a BYE becomes due.
    EXPECT_EQ(rtcp.UpdateRcvInfo(0x4242, 0, 0, 1, 96), RTP_ERR_OWN_SSRC);
    const auto parts = Report(rtcp);
    ASSERT_EQ(parts.back().type, RTCP_BYE);
    EXPECT_EQ(RtpGet32(parts.back().body.data()), 0x4242u);
    // The BYE goes out once; the report after it ends with SDES again.
    EXPECT_EQ(Report(rtcp).back().type, RTCP_SDES);
    rtcp.UpdateRcvInfo(0x4242, 0, 0, 2, 96);
    EXPECT_EQ(Report(rtcp).back().type, RTCP_SDES) << "BYE once";
}

namespace {

// A 32-bit word in network byte order.
std::vector<u8> Word(u32 w) {
    std::vector<u8> v(4);
    RtpPut32(v.data(), w);
    return v;
}
void Add(std::vector<u8>& to, const std::vector<u8>& v) { to.insert(to.end(), v.begin(), v.end()); }

}  // namespace

TEST(RtcpDealData, ReadsReportsSdesAndByeWithinTheirParts) {
    nettest::StartLibrary();
    CVxvRtcp rtcp;
    ASSERT_EQ(rtcp.Create(0x9000), RTP_OK);
    std::vector<u8> d;
    // SR of 0x1234 with one block about us.
    Add(d, Word(0x81C8000C));
    for (u32 w : {0x1234u, 0xE0000001u, 0x80000000u, 777u, 55u, 9999u}) Add(d, Word(w));
    // The block is about 0x9000, this session: fraction 5 and cumulative 7 packed in one word,
    // highest 300, jitter 4.
    for (u32 w : {0x9000u, 0x05000007u, 300u, 4u, 0u, 0u}) Add(d, Word(w));
    // SDES CNAME "peer".
    Add(d, Word(0x81CA0003));
    Add(d, Word(0x1234));
    d.insert(d.end(), {1, 4, 'p', 'e', 'e', 'r', 0, 0});
    // Both parts arrive in one compound datagram.
    rtcp.DealData(d.data(), static_cast<u32>(d.size()));
    TRtcpSource s;
    ASSERT_TRUE(rtcp.FindSource(0x1234, &s));
    EXPECT_EQ(s.byLastType, RTCP_SR);
    EXPECT_EQ(s.tLastSR.dwNtpSec, 0xE0000001u);
    EXPECT_EQ(s.tLastSR.dwPackets, 55u);
    // The lost word is stored whole, fraction and count together.
    EXPECT_EQ(s.tIn.dwLost, 0x05000007u);
    EXPECT_EQ(std::string(s.tCName.szText), "peer");

    // An RR claiming 31 blocks in a part with room for one: only that one is read.
    std::vector<u8> rr;
    // Count 31 and type 201 (RR), yet only 7 words: the SSRC and room for a single block.
    Add(rr, Word(0x9FC90007));
    Add(rr, Word(0x5678));
    for (u32 w : {0x9000u, 0x01000002u, 1u, 2u, 3u, 4u}) Add(rr, Word(w));
    rr.resize(rr.size() + 31 * 24, 0xEE);  // trailing bytes of the datagram, not of the part
    rtcp.DealData(rr.data(), static_cast<u32>(rr.size()));
    ASSERT_TRUE(rtcp.FindSource(0x5678, &s));
    EXPECT_EQ(s.tIn.dwLost, 0x01000002u);

    // An SDES item longer than its part is ignored.
    std::vector<u8> sd;
    // SDES of 2 words: the SSRC and 4 item bytes, while the item claims 200; the 300 bytes after
    // the part would be enough if the datagram's end were the bound.
    Add(sd, Word(0x81CA0002));
    Add(sd, Word(0x5678));
    sd.insert(sd.end(), {1, 200, 'x', 'y'});
    sd.resize(sd.size() + 300, 'z');
    rtcp.DealData(sd.data(), static_cast<u32>(sd.size()));
    ASSERT_TRUE(rtcp.FindSource(0x5678, &s));
    EXPECT_EQ(s.tCName.byLen, 0);

    // BYE frees the record; a part longer than the datagram ends the walk.
    std::vector<u8> bye;
    // The BYE for 0x1234 fits; the next BYE claims 5 words where only 1 remains, so 0x5678 is
    // never read.
    Add(bye, Word(0x81CB0001));
    Add(bye, Word(0x1234));
    Add(bye, Word(0x81CB0005));
    Add(bye, Word(0x5678));
    rtcp.DealData(bye.data(), static_cast<u32>(bye.size()));
    EXPECT_FALSE(rtcp.FindSource(0x1234, nullptr));
    EXPECT_TRUE(rtcp.FindSource(0x5678, nullptr));

    // Our own SSRC in a report: BYE due.
    std::vector<u8> own;
    // An RR with no blocks whose sender SSRC is this session's own.
    Add(own, Word(0x80C90001));
    Add(own, Word(0x9000));
    rtcp.DealData(own.data(), static_cast<u32>(own.size()));
    EXPECT_EQ(rtcp.ByeState(), 1);
}
