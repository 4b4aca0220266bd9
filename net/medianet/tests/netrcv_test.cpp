// The receiver's cases with packets made by hand and handed to its packet
// entry, the MPEG-2 header parser, and bad input that must be refused or
// skipped.
#include <gtest/gtest.h>

#include <thread>

#include "medianet/mediasnd.h"
#include "medianet/netrcv.h"
#include "medianet/netsettings.h"
#include "medianet/rtpvidhead.h"
#include "netrcv_helpers.h"
#include "platform/clock.h"
#include "vxmedia/mediatype.h"

namespace {

using rcvtest::CCollector;

void Feed(CVxvNetRcv& r, u8 pt, u16 seq, u32 ts, bool mark, std::vector<u8> data, std::vector<u8> ext = {},
          u32 ssrc = 0x55) {
    TRtpPack k;
    k.m_byPayload = pt;
    k.m_wSequence = seq;
    k.m_dwTimeStamp = ts;
    k.m_byMark = mark ? 1 : 0;
    k.m_dwSSRC = ssrc;
    k.m_pRealData = data.data();
    k.m_nRealSize = static_cast<i32>(data.size());
    if (!ext.empty()) {
        k.m_byExtence = 1;
        k.m_pExData = ext.data();
        k.m_nExSize = static_cast<i32>(ext.size() / 4);
    }
    r.DealRtpPack(&k);
}

class NetRcvCases : public ::testing::Test {
protected:
    void SetUp() override {
        nettest::StartPlatform();
        m_r.reset();
        m_pGot = std::make_unique<CCollector>();
        m_r = std::make_unique<CVxvNetRcv>();
        ASSERT_EQ(m_r->Create(), 0);
        m_r->SetFrameCallBack(&CCollector::Cb, reinterpret_cast<ZepParam>(m_pGot.get()));
        m_r->StartRcv();
    }
    TNetRcvStatus Status() {
        TNetRcvStatus s;
        m_r->GetStatus(&s);
        return s;
    }
    std::unique_ptr<CCollector> m_pGot;
    std::unique_ptr<CVxvNetRcv> m_r;
};

// One table of the audio checks: payload type and size in, frames and mode out.
TEST_F(NetRcvCases, AudioChecks) {
    struct TCase {
        const char* what;
        u8 pt;
        std::vector<u8> data;
        std::size_t frames;
        u8 mode;
        u32 lose;
    } cases[] = {
        {"H.263 counts but gives no frame", MEDIA_TYPE_H263, std::vector<u8>(100, 1), 0, 0, 0},
        {"G.723.1 of 22 bytes is refused", MEDIA_TYPE_G7231, std::vector<u8>(22, 1), 0, 0, 1},
        {"G.723.1 of 24 bytes", MEDIA_TYPE_G7231, std::vector<u8>(24, 1), 1, 7, 0},
        {"Opus TOC 0x78: 48 kHz mono", MEDIA_TYPE_OPUS, std::vector<u8>{0x78, 1, 2, 3}, 1, 5, 0},
        {"Opus TOC 0x4C: 16 kHz stereo", MEDIA_TYPE_OPUS, std::vector<u8>{0x4C, 1, 2, 3}, 1, 8, 0},
        {"PCMU", MEDIA_TYPE_PCMU, std::vector<u8>(160, 1), 1, 6, 0},
        {"PCMA", MEDIA_TYPE_PCMA, std::vector<u8>(160, 1), 1, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Feed(*m_r, c.pt, 1, 160, true, c.data);
        const auto f = m_pGot->Frames();
        EXPECT_EQ(Status().m_dwPackNum, 1u);
        EXPECT_EQ(Status().m_dwPackLose, c.lose);
        ASSERT_EQ(f.size(), c.frames);
        if (c.frames) {
            EXPECT_EQ(f[0].mode, c.mode);
            EXPECT_EQ(f[0].data, c.data);
        }
    }
}

TEST_F(NetRcvCases, AmrPacketOfTwoFramesGivesTwoFramesOf32Bytes) {
    std::vector<u8> d{0xF0, 0xBC, 0x3C};
    for (int i = 0; i < 62; ++i) d.push_back(static_cast<u8>(i));
    ASSERT_EQ(d.size(), 65u);
    Feed(*m_r, MEDIA_TYPE_AMR, 7, 320, true, d);
    const auto f = m_pGot->Frames();
    ASSERT_EQ(f.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(f[k].data.size(), 32u);
        EXPECT_EQ(f[k].data[0], 0x3C);
        EXPECT_EQ(f[k].data[1], 31 * k);
        EXPECT_EQ(f[k].mode, MEDIA_TYPE_AMR);
    }
    EXPECT_EQ(f[1].id, f[0].id + 1);
}

TEST_F(NetRcvCases, AacAuHeaderSectionIsDropped) {
    m_r->SetActivePT(96, MEDIA_TYPE_AACLC);
    std::vector<u8> d{0x00, 0x10, static_cast<u8>(6 >> 5), static_cast<u8>((6 & 0x1F) << 3), 1, 2, 3, 4, 5, 6};
    Feed(*m_r, 96, 1, 1024, true, d);
    std::vector<u8> other{0x00, 0x10, 0x00, 0x08, 1, 2, 3};  // AU size 1: not the rest
    Feed(*m_r, 96, 2, 2048, true, other);
    const auto f = m_pGot->Frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].data, (std::vector<u8>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(f[1].data, other);
}

// 128 slots: 100 slots past the frame start flushes the frame (more than
// three quarters), 116 (more than nine tenths) resets the table.
TEST_F(NetRcvCases, FarPacketsFlushOrResetTheTable) {
    ASSERT_EQ(m_r->TableSize(), 128u);
    for (const u16 far : {u16{100}, u16{116}}) {
        SCOPED_TRACE(far);
        SetUp();
        Feed(*m_r, MEDIA_TYPE_PCMA, 0, 0, false, std::vector<u8>(80, 1));
        Feed(*m_r, MEDIA_TYPE_PCMA, 1, 0, false, std::vector<u8>(80, 2));
        EXPECT_TRUE(m_pGot->Frames().empty());
        Feed(*m_r, MEDIA_TYPE_PCMA, far, 800, false, std::vector<u8>(80, 3));
        // The flush gives the frame up (the packets between it and the far
        // one may be its own, as none of its packets carried the marker);
        // the reset drops the table without counting.
        EXPECT_TRUE(m_pGot->Frames().empty());
        EXPECT_EQ(Status().m_dwPackLose, far == 100 ? 98u : 0u);
    }
}

TEST_F(NetRcvCases, PictureOf2160LinesSwitchesTo2MiBFramesOnce) {
    ASSERT_EQ(m_r->SetMaxFrameSize(524288, FALSE), 0);
    const u32 word = 4096u << 12 | 2160u;
    std::vector<u8> ext{static_cast<u8>(word >> 24), static_cast<u8>(word >> 16), static_cast<u8>(word >> 8),
                        static_cast<u8>(word), 0, 0, 0, 25};
    Feed(*m_r, MEDIA_TYPE_H264, 1, 0, false, {0x65, 0x88, 0x80}, ext);
    EXPECT_EQ(m_r->MaxFrameSize(), 2097152u);
    const u32 slots = m_r->TableSize();
    EXPECT_GT(slots, 128u);
    Feed(*m_r, MEDIA_TYPE_H264, 2, 0, false, {0x65, 0x88, 0x80}, ext);
    EXPECT_EQ(m_r->TableSize(), slots);
}

// The JFIF of an RTP/JPEG frame of type 1, Q 50, 640 x 480 (header bytes 80
// and 60); type 0 samples luminance 2x1.
TEST_F(NetRcvCases, JfifOfRtpJpegFrames) {
    for (const u8 type : {u8{1}, u8{0}}) {
        SCOPED_TRACE(type);
        SetUp();
        m_r->SetMaxFrameSize(524288, FALSE);
        std::vector<u8> d{0, 0, 0, 0, type, 50, 80, 60};
        for (int i = 0; i < 100; ++i) d.push_back(0x11);
        Feed(*m_r, MEDIA_TYPE_MJPEG, 1, 0, true, d);
        const auto f = m_pGot->Frames();
        ASSERT_EQ(f.size(), 1u);
        const auto& j = f[0].data;
        ASSERT_GT(j.size(), 200u);
        EXPECT_EQ(j[0], 0xFF);
        EXPECT_EQ(j[1], 0xD8);
        EXPECT_EQ(j[j.size() - 2], 0xFF);
        EXPECT_EQ(j[j.size() - 1], 0xD9);
        std::size_t sof = 0;
        for (std::size_t i = 0; i + 1 < j.size(); ++i)
            if (j[i] == 0xFF && j[i + 1] == 0xC0) sof = i;
        ASSERT_NE(sof, 0u);
        EXPECT_EQ(RtpGet16(&j[sof + 5]), 480);
        EXPECT_EQ(RtpGet16(&j[sof + 7]), 640);
        EXPECT_EQ(j[sof + 11], type == 1 ? 0x22 : 0x21);
        EXPECT_EQ(f[0].width, 640);
        EXPECT_EQ(f[0].height, 480);
        EXPECT_TRUE(f[0].key);
    }
}

TEST_F(NetRcvCases, ProgramStreamWithoutDemuxReachesOnlyTheProgramStreamCallback) {
    CCollector ps;
    m_r->SetPsFrameCallBack(&CCollector::Cb, reinterpret_cast<ZepParam>(&ps));
    m_r->SetCallBackFrameWithOutPs(FALSE);
    m_r->SetMaxFrameSize(524288, FALSE);
    const std::vector<u8> d{0x00, 0x00, 0x01, 0xBA, 1, 2, 3, 4};
    Feed(*m_r, MEDIA_TYPE_PS, 1, 3600, true, d);
    EXPECT_TRUE(m_pGot->Frames().empty());
    const auto f = ps.Frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, MEDIA_TYPE_PS);
    EXPECT_EQ(f[0].data, d);
}

// A key slice without SPS and PPS is held back, unless the switch says so;
// the first frame waits for the second, which fixes the divisor (90).
TEST_F(NetRcvCases, H264WithoutParameterSetsIsHeldBackUnlessSwitched) {
    for (const bool still : {false, true}) {
        SCOPED_TRACE(still);
        SetUp();
        m_r->SetMaxFrameSize(524288, FALSE);
        m_r->SetNoPPSSPSStillCallback(still ? TRUE : FALSE);
        for (u16 i = 0; i < 3; ++i) Feed(*m_r, MEDIA_TYPE_H264, i, 3600u * (i + 1), true, {0x65, 0x88, 0x84, 0x21});
        const auto f = m_pGot->Frames();
        if (!still) {
            EXPECT_TRUE(f.empty());
            continue;
        }
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0].ts, 40u);
        EXPECT_EQ(f[1].ts, 80u);
        EXPECT_EQ(f[0].data, (std::vector<u8>{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21}));
    }
}

// Equal time stamps on consecutive frames (an interval of 0) keep the last
// frame rate instead of dividing by 0.
TEST_F(NetRcvCases, EqualTimeStampsOnConsecutiveFrames) {
    m_r->SetMaxFrameSize(524288, FALSE);
    m_r->SetTimeStampSample(90000);
    for (u16 i = 0; i < 4; ++i) Feed(*m_r, MEDIA_TYPE_H265, i, 3600, true, {0x26, 0x01, 0xAF, 0x11});
    for (u16 i = 4; i < 8; ++i) Feed(*m_r, MEDIA_TYPE_MPEG2, i, 3600, true, {0, 0, 0, 0, 0, 0, 1, 0xB3});
    EXPECT_EQ(Status().m_dwPackNum, 8u);
}

// The first window that ends sets threshold 1 (no window before it); a
// stream of 25 frames a second sets 2 again when the next one ends.
TEST_F(NetRcvCases, ThresholdFollowsTheFrameRateOfTheLastWindow) {
    const u64 t0 = plat::MonotonicMs();
    bool sawOne = false;
    u16 seq = 0;
    while (plat::MonotonicMs() - t0 < 10400) {
        Feed(*m_r, MEDIA_TYPE_PCMA, seq, 320u * seq, true, std::vector<u8>(40, 1));
        ++seq;
        const u64 el = plat::MonotonicMs() - t0;
        if (el < 4900) {
            EXPECT_EQ(m_r->BuffNumTH(), 2u);
        }
        if (el > 5200 && el < 9900 && m_r->BuffNumTH() == 1) sawOne = true;
        plat::SleepMs(40);
    }
    EXPECT_TRUE(sawOne);
    EXPECT_EQ(m_r->BuffNumTH(), 2u);
}

// An encrypted stream of our sender decrypts; a packet of another payload
// type asks the change callback and is refused.
TEST(NetRcvCrypt, EncryptedStreamFromOurSenderDecrypts) {
    nettest::StartLibrary();
    const u16 port = rtptest::FreePortPair();
    ASSERT_NE(port, 0);
    CCollector got;
    auto r = rcvtest::MakeReceiver(port, got);
    ASSERT_TRUE(r);
    const std::vector<u8> key(16, 0x5A);
    ASSERT_EQ(r->SetDecryptKey(key.data(), 16, RTP_CRYPT_AES, 2, 0), 0);
    r->SetActivePT(MEDIA_TYPE_PCMA, MEDIA_TYPE_PCMA);
    static std::atomic<int> changes{0};
    r->SetPtChangeCallBack([](TRtpPack*, ZepParam) { ++changes; }, 0);

    CVxvMediaSnd snd;
    ASSERT_EQ(rcvtest::AimSender(snd, port), 0);
    const u16 set = snd.Do([&](CVxvNetSnd& s) {
        s.SetMediaType(MEDIA_TYPE_PCMA);
        return s.SetEncryptKey(key.data(), 16, RTP_CRYPT_AES, 2, 0);
    });
    ASSERT_EQ(set, 0);
    std::vector<std::vector<u8>> sent;
    for (int i = 0; i < 5; ++i) {
        sent.emplace_back(160, static_cast<u8>(0x30 + i));
        FRAMEHDR f{};
        f.m_byMediaType = MEDIA_TYPE_PCMA;
        f.m_pData = sent.back().data();
        f.m_dwDataSize = 160;
        ASSERT_EQ(snd.SendFrame(f), 0);
    }
    const auto frames = got.Wait(4, 5000);
    ASSERT_GE(frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].data, sent[i]);

    plat::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    nettest::SendUdp(s.Get(), port, rtptest::RtpPacket(900, 9000, 0x77, 32, MEDIA_TYPE_PCMU, true));
    ASSERT_TRUE(nettest::WaitFor([] { return changes.load() > 0; }, 5000));
    TNetRcvStatus st;
    r->GetStatus(&st);
    EXPECT_GE(st.m_dwPackLose, 1u);
    EXPECT_EQ(got.Frames().size(), frames.size());
}

// ---- MPEG-2 video headers ----------------------------------------------------

class CBits {
public:
    void Put(u32 v, u32 n) {
        for (u32 i = n; i-- > 0;) {
            if (m_bit % 8 == 0) m_d.push_back(0);
            if ((v >> i) & 1) m_d.back() |= static_cast<u8>(0x80 >> (m_bit % 8));
            ++m_bit;
        }
    }
    void Align() {
        while (m_bit % 8) Put(0, 1);
    }
    void Code(u8 c) {
        Align();
        Put(0x000001, 24);
        Put(c, 8);
    }
    std::vector<u8> m_d;
    u32 m_bit = 0;
};

std::vector<u8> Mpeg2Frame(u32 w, u32 h, u32 progressive, u32 picType, bool sliceFirst = false) {
    CBits b;
    if (sliceFirst) b.Code(0x01);
    b.Code(0xB3);
    b.Put(w, 12);
    b.Put(h, 12);
    b.Put(2, 4);
    b.Put(3, 4);
    b.Put(20000, 18);
    b.Put(1, 1);
    b.Put(112, 10);
    b.Put(0, 1);
    b.Put(0, 1);
    b.Put(0, 1);
    b.Code(0xB5);
    b.Put(1, 4);
    b.Put(0x48, 8);
    b.Put(progressive, 1);
    b.Put(1, 2);
    b.Put(0, 2);
    b.Put(0, 2);
    b.Put(0, 12);
    b.Put(1, 1);
    b.Put(0, 8);
    b.Put(0, 1);
    b.Put(0, 2);
    b.Put(0, 5);
    b.Code(0xB8);
    b.Put(0, 25);
    b.Put(1, 1);
    b.Put(0, 1);
    b.Code(0x00);
    b.Put(0, 10);
    b.Put(picType, 3);
    b.Put(0xFFFF, 16);
    if (picType == 2 || picType == 3) b.Put(0x7, 4);
    if (picType == 3) b.Put(0x7, 4);
    b.Put(0, 1);
    b.Code(0x01);
    b.Put(0xABCDEF, 24);
    return b.m_d;
}

TEST(RcvMpeg2Head, Cases) {
    struct TCase {
        const char* what;
        std::vector<u8> frame;
        int ret;
        u16 w, h;
        BOOL32 key;
    } cases[] = {
        {"720x576 interlaced I picture", Mpeg2Frame(720, 576, 0, 1), 0, 720, 576, TRUE},
        {"1080 lines interlaced", Mpeg2Frame(1920, 1080, 0, 1), 0, 1920, 1088, TRUE},
        {"1080 lines progressive", Mpeg2Frame(1920, 1080, 1, 1), 0, 1920, 1088, TRUE},
        {"P picture", Mpeg2Frame(720, 576, 0, 2), 0, 720, 576, FALSE},
        {"slice first", Mpeg2Frame(720, 576, 0, 1, true), -1, 0, 0, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TMpeg2HeadInfo i;
        EXPECT_EQ(ParseMpeg2Head(static_cast<u32>(c.frame.size()), c.frame.data(), &i), c.ret);
        EXPECT_EQ(i.m_wWidth, c.w);
        EXPECT_EQ(i.m_wHeight, c.h);
        EXPECT_EQ(i.m_bKeyFrame, c.key);
    }
    TMpeg2HeadInfo i;
    EXPECT_EQ(ParseMpeg2Head(0, nullptr, &i), -1);
}

// ---- bad input -----------------------------------------------------------------

// Start-code MPEG-2 packets whose index is 0 or above their count are
// refused before anything is written into the frame block.
TEST_F(NetRcvCases, Mpeg2PacketsWithBadIndexAreRefused) {
    m_r->SetMaxFrameSize(524288, FALSE);
    for (const auto& ci : std::vector<std::pair<u8, u8>>{{3, 0}, {3, 4}, {1, 200}}) {
        std::vector<u8> ext{ci.first, ci.second, 0, 25, 0, 0, 0, 1, 0, 16, 0, 16};
        Feed(*m_r, MEDIA_TYPE_H262, static_cast<u16>(ci.second + 10), 40, true, std::vector<u8>(1000, 7), ext);
    }
    EXPECT_TRUE(m_pGot->Frames().empty());
    EXPECT_EQ(Status().m_dwPackLose, 3u);
    // A good frame of two packets still comes through whole.
    std::vector<u8> e1{2, 1, 1, 25, 0, 0, 0, 9, 0, 16, 0, 16}, e2{2, 2, 1, 25, 0, 0, 0, 9, 0, 16, 0, 16};
    Feed(*m_r, MEDIA_TYPE_H262, 50, 80, false, std::vector<u8>(1000, 1), e1);
    Feed(*m_r, MEDIA_TYPE_H262, 51, 80, true, std::vector<u8>(10, 2), e2);
    const auto f = m_pGot->Frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].data.size(), 1010u);
    EXPECT_EQ(f[0].id, 9u);
}

// RFC 2435 packets whose restart or table headers run past the packet.
TEST_F(NetRcvCases, JpegHeadersPastThePacketAreRefused) {
    const std::vector<std::vector<u8>> bad{
        {0, 0, 0, 0, 65, 50, 80, 60, 0},              // restart header cut short
        {0, 0, 0, 0, 1, 255, 80, 60, 0, 0, 0, 128, 1},  // 128 table bytes announced, 1 present
        {0, 0, 0, 0, 1, 255, 80, 60, 0, 0},            // table header cut short
    };
    u16 seq = 1;
    for (const auto& d : bad) {
        Feed(*m_r, MEDIA_TYPE_MJPEG, seq, seq * 3600u, true, d);
        ++seq;
    }
    EXPECT_TRUE(m_pGot->Frames().empty());
}

// H.265 aggregation units larger than the packet are skipped.
TEST_F(NetRcvCases, H265AggregationUnitsLargerThanThePacketAreSkipped) {
    m_r->SetMaxFrameSize(524288, FALSE);
    const std::vector<u8> ap{0x60, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0C, 0xFF, 0xF0, 0x26};
    Feed(*m_r, MEDIA_TYPE_H265, 1, 3600, true, ap);
    Feed(*m_r, MEDIA_TYPE_H265, 2, 7200, true, ap);
    EXPECT_EQ(Status().m_dwPackNum, 2u);
    EXPECT_TRUE(m_pGot->Frames().empty());  // no SPS or PPS was ever valid
}

}  // namespace
