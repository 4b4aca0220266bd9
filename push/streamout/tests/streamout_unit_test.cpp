// Stream output pieces that need no server: the NAL walk, FLV
// bodies, the pull side's tag parsing, the frame cache and the id checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "datacache.h"
#include "flv.h"
#include "flvmsg.h"
#include "flvpull.h"
#include "rtmppush.h"
#include "medianet/mediatype.h"
#include "platform/clock.h"
#include "streamout/streamout.h"
#include "testing/ports.h"
#include "zep/zepmem.h"
#include "zep/zepnode.h"

using Bytes = std::vector<u8>;

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ZEP_LEAK_CHECK 1
#endif

// The audio mode table itself is tested with the conversions in the media
// network library.

namespace {
std::vector<sio::TNalu> Walk(const Bytes& d) {
    std::vector<sio::TNalu> out;
    sio::WalkNalus(d.data(), static_cast<u32>(d.size()), [&](const sio::TNalu& n) {
        out.push_back(n);
        return true;
    });
    return out;
}
}  // namespace

TEST(NalWalk, StartCodesOfAnyLengthAndZerosInside) {
    // 4-byte start code, SPS; 3-byte, PPS with a zero pair inside; 5-byte, IDR
    // whose last byte is 0 followed by nothing.
    const Bytes d = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0xAB, 0, 0, 1, 0x68, 0xCE, 0, 0, 2, 0x38,
                     0, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    const auto n = Walk(d);
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0].type, sio::NAL_SPS);
    EXPECT_EQ(n[0].len, 5u);
    EXPECT_TRUE(n[0].hasNext);
    EXPECT_EQ(n[1].type, sio::NAL_PPS);
    EXPECT_EQ(n[1].len, 6u) << "00 00 02 is not a start code";
    EXPECT_EQ(n[2].type, sio::NAL_SLICE_IDR);
    EXPECT_EQ(n[2].len, 3u);
    EXPECT_FALSE(n[2].hasNext);
    EXPECT_TRUE(Walk(Bytes{0x65, 0x88, 0, 0}).empty()) << "no start code, no NAL unit";
    EXPECT_TRUE(Walk(Bytes{0, 0, 1}).empty());
}

TEST(FlvBodies, AvcSequenceHeaderAndNalPrefix) {
    const Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xAC};
    const Bytes pps = {0x68, 0xEE, 0x3C};
    u8 out[sio::AVC_HEADER_MAX];
    const u32 len = sio::BuildAvcHeader(sps.data(), 5, pps.data(), 3, out);
    const Bytes want = {0x17, 0, 0, 0, 0, 1, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0, 5, 0x67, 0x64, 0x00, 0x28, 0xAC,
                        0x01, 0, 3, 0x68, 0xEE, 0x3C};
    EXPECT_EQ(Bytes(out, out + len), want);
    // SPS + PPS + 16 above 1024 bytes is not built; nor an SPS without its level byte.
    Bytes big(1000, 0x67);
    const Bytes bigPps(9, 0x68);
    EXPECT_EQ(sio::BuildAvcHeader(big.data(), 1000, bigPps.data(), 9, out), 0u);
    EXPECT_EQ(sio::BuildAvcHeader(big.data(), 1000, bigPps.data(), 8, out), 1000u + 8 + 16);
    EXPECT_EQ(sio::BuildAvcHeader(sps.data(), 3, pps.data(), 3, out), 0u);

    u8 pre[9];
    sio::BuildNaluPrefix(sio::NAL_SLICE_IDR, 0x01020304, pre);
    EXPECT_EQ(Bytes(pre, pre + 9), (Bytes{0x17, 1, 0, 0, 0, 1, 2, 3, 4}));
    sio::BuildNaluPrefix(sio::NAL_SEI, 7, pre);
    EXPECT_EQ(pre[0], 0x27);
}

// Messages of one frame as the publisher sends them.
struct Sent {
    u8 type;
    Bytes body;
};
std::vector<Sent> BuildFrame(sio::CFlvMsgBuilder& b, u8 mediaType, const Bytes& data, BOOL32 key,
                             sio::EFlvFrame* pResult, int failAt = -1) {
    FRAMEHDR f{};
    f.m_byMediaType = mediaType;
    f.m_pData = const_cast<u8*>(data.data());
    f.m_dwDataSize = static_cast<u32>(data.size());
    if (mediaType == MEDIA_TYPE_H264) f.m_bKeyFrame = key;
    else AudioModeFromFormat(mediaType, 44100, 2, &f.m_byAudioMode);
    std::vector<Sent> out;
    *pResult = b.Build(&f, [&](u8* body, u32 len, u8 type, u32) {
        if (static_cast<int>(out.size()) == failAt) return false;
        out.push_back({type, Bytes(body, body + len)});
        return true;
    });
    return out;
}

TEST(FlvBuilder, StreamStartsAtAKeyFrameWithItsParameterSets) {
    sio::CFlvMsgBuilder b;
    sio::EFlvFrame r;
    const Bytes sps = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC}, pps = {0, 0, 0, 1, 0x68, 0xEE, 0x3C},
                idr = {0, 0, 0, 1, 0x65, 0x88, 0x84}, p = {0, 0, 0, 1, 0x41, 0x9A};
    EXPECT_TRUE(BuildFrame(b, MEDIA_TYPE_H264, p, FALSE, &r).empty());
    EXPECT_EQ(r, sio::EFlvFrame::Dropped);
    EXPECT_TRUE(BuildFrame(b, MEDIA_TYPE_AACLC, Bytes(10, 1), FALSE, &r).empty());
    EXPECT_EQ(r, sio::EFlvFrame::Dropped);
    Bytes key = sps;
    key.insert(key.end(), pps.begin(), pps.end());
    key.insert(key.end(), idr.begin(), idr.end());
    auto m = BuildFrame(b, MEDIA_TYPE_H264, key, TRUE, &r);
    EXPECT_EQ(r, sio::EFlvFrame::Sent);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].body[0], 0x17);  // sequence header
    EXPECT_EQ(m[0].body[1], 0);
    EXPECT_EQ(m[1].body, (Bytes{0x17, 1, 0, 0, 0, 0, 0, 0, 3, 0x65, 0x88, 0x84}));
    // AAC: the configuration once, then each frame; an oversize frame is not built.
    m = BuildFrame(b, MEDIA_TYPE_AACLC, Bytes(10, 1), FALSE, &r);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].body.size(), 4u);
    EXPECT_EQ(m[1].body.size(), 12u);
    EXPECT_EQ(BuildFrame(b, MEDIA_TYPE_AACLC, Bytes(10, 1), FALSE, &r).size(), 1u);
    EXPECT_TRUE(BuildFrame(b, MEDIA_TYPE_AACLC, Bytes(sio::AUDIO_BODY_MAX, 1), FALSE, &r).empty());
    EXPECT_EQ(r, sio::EFlvFrame::Unsendable);
    // A failed send ends the frame there.
    Bytes twoP = p;
    twoP.insert(twoP.end(), p.begin(), p.end());
    BuildFrame(b, MEDIA_TYPE_H264, twoP, FALSE, &r, 0);
    EXPECT_EQ(r, sio::EFlvFrame::SendFailed);
    // After a reset the stream waits for a key frame again.
    b.Reset();
    EXPECT_TRUE(BuildFrame(b, MEDIA_TYPE_H264, p, FALSE, &r).empty());
}

// One picture of several NAL units goes out as one message: the sequence
// header from its SPS and PPS first, then the SEI and the slices behind their
// lengths; delimiters and parameter sets stay out of it.
TEST(FlvBuilder, OnePictureIsOneMessage) {
    sio::CFlvMsgBuilder b;
    sio::EFlvFrame r;
    const Bytes key = {0, 0, 0, 1, 0x09, 0xF0,                    // delimiter
                       0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xAC,  // SPS
                       0, 0, 0, 1, 0x68, 0xCE, 0x3C,              // PPS
                       0, 0, 1, 0x06, 0x05, 0x01,                 // SEI
                       0, 0, 1, 0x65, 0x88, 0x84,                 // slice 1
                       0, 0, 0, 1, 0x65, 0x00, 0x00, 0x02, 0x11}; // slice 2, zeros inside
    auto m = BuildFrame(b, MEDIA_TYPE_H264, key, TRUE, &r);
    EXPECT_EQ(r, sio::EFlvFrame::Sent);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].body[1], 0) << "sequence header";
    EXPECT_EQ(m[1].body, (Bytes{0x17, 1, 0, 0, 0, 0, 0, 0, 3, 0x06, 0x05, 0x01, 0, 0, 0, 3, 0x65, 0x88, 0x84,
                                0, 0, 0, 5, 0x65, 0x00, 0x00, 0x02, 0x11}));
    // A picture of SEI and two non-IDR slices.
    m = BuildFrame(b, MEDIA_TYPE_H264, Bytes{0, 0, 1, 0x06, 7, 0, 0, 1, 0x41, 1, 0, 0, 1, 0x41, 2}, FALSE, &r);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].body, (Bytes{0x27, 1, 0, 0, 0, 0, 0, 0, 2, 0x06, 7, 0, 0, 0, 2, 0x41, 1, 0, 0, 0, 2, 0x41, 2}));
    // A frame of a delimiter only sends nothing.
    EXPECT_TRUE(BuildFrame(b, MEDIA_TYPE_H264, Bytes{0, 0, 0, 1, 0x09, 0xF0}, FALSE, &r).empty());
    EXPECT_EQ(r, sio::EFlvFrame::Sent);
}

// x264's SPS with 0, 1 and 2 pictures of reordering, Baseline, and a High
// SPS cut before its VUI.
TEST(FlvBodies, ReorderDepthFromTheSps) {
    struct Case { const char* what; Bytes sps; u32 depth; } cases[] = {
        {"no B", {0x67, 0x64, 0x00, 0x0A, 0xAC, 0xB2, 0x08, 0xF6, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00,
                  0x00, 0x06, 0x41, 0xE2, 0x44, 0xC9}, 0},
        {"B", {0x67, 0x64, 0x00, 0x0A, 0xAC, 0xE4, 0x11, 0xEC, 0x04, 0x40, 0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00,
               0x0C, 0x83, 0xC4, 0x89, 0x44, 0x80}, 1},
        {"B pyramid", {0x67, 0x64, 0x00, 0x0A, 0xAC, 0xD9, 0x44, 0x7B, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10,
                       0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x22, 0x59, 0x60}, 2},
        {"Baseline", {0x67, 0x42, 0xC0, 0x0A, 0xD9, 0x04, 0x7B, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00,
                      0x03, 0x03, 0x20, 0xF1, 0x22, 0x64, 0x80}, 0},
        {"High, cut short", {0x67, 0x64, 0x00, 0x0A, 0xAC, 0xD9}, 2},
        {"Baseline, cut short", {0x67, 0x42, 0xC0, 0x0A, 0xD9}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sio::ReorderDepthOf(c.sps.data(), static_cast<u32>(c.sps.size())), c.depth) << c.what;
}

// Pictures stamped with presentation times in decode order: the tag time is
// the decode time, never going back, and the composition time the rest.
TEST(FlvBuilder, TagTimeIsTheDecodeTime) {
    struct Case {
        const char* what;
        u32 depth;
        std::vector<u32> pts;  // in decode order, 40 ms apart
        std::vector<u32> dts;
    } cases[] = {
        {"no reordering", 0, {1000, 1040, 1080}, {1000, 1040, 1080}},
        {"IPBB", 1, {1000, 1120, 1040, 1080, 1240, 1160, 1200}, {960, 1000, 1040, 1080, 1120, 1160, 1200}},
        {"pyramid", 2, {1000, 1160, 1080, 1040, 1120, 1320}, {920, 960, 1000, 1040, 1080, 1120}},
        {"near 0", 2, {0, 120, 40}, {0, 0, 0}},
        {"deeper than said", 0, {1000, 1120, 1040, 1080, 1160}, {1000, 1120, 1120, 1120, 1160}},
    };
    for (const auto& c : cases) {
        sio::CDecodeClock clock;
        clock.Start(c.depth);
        std::vector<u32> got;
        for (u32 t : c.pts) got.push_back(clock.Next(t, 40));
        EXPECT_EQ(got, c.dts) << c.what;
    }
    // Through the builder: x264's SPS with one picture of reordering.
    const Bytes sps = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x0A, 0xAC, 0xE4, 0x11, 0xEC, 0x04, 0x40, 0x00, 0x00, 0x03,
                       0x00, 0x40, 0x00, 0x00, 0x0C, 0x83, 0xC4, 0x89, 0x44, 0x80};
    Bytes key = sps;
    key.insert(key.end(), {0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0, 0, 0, 1, 0x65, 0x88, 0x84});
    sio::CFlvMsgBuilder b;
    std::vector<std::pair<u32, i32>> tags;  // tag time, composition time
    const auto send = [&](u8* body, u32, u8, u32 ts) {
        if (body[1] == 1) tags.emplace_back(ts, static_cast<i32>(sio::GetBE24(body + 2) << 8) >> 8);
        return true;
    };
    const Bytes p = {0, 0, 0, 1, 0x41, 0x9A};
    const std::pair<const Bytes*, u32> frames[] = {{&key, 5000}, {&p, 5080}, {&p, 5040}};
    for (const auto& [data, pts] : frames) {
        FRAMEHDR f{};
        f.m_byMediaType = MEDIA_TYPE_H264;
        f.m_pData = const_cast<u8*>(data->data());
        f.m_dwDataSize = static_cast<u32>(data->size());
        f.m_dwTimeStamp = pts;
        f.m_byFrameRate = 25;
        f.m_bKeyFrame = data == &key;
        EXPECT_EQ(b.Build(&f, send), sio::EFlvFrame::Sent);
    }
    EXPECT_EQ(tags, (std::vector<std::pair<u32, i32>>{{4960, 40}, {5000, 80}, {5040, 0}}));
}

RTMPPacket Invoke(Bytes& body) {
    RTMPPacket pkt{};
    pkt.m_packetType = RTMP_PACKET_TYPE_INVOKE;
    pkt.m_body = reinterpret_cast<char*>(body.data());
    pkt.m_nBodySize = static_cast<u32>(body.size());
    return pkt;
}

Bytes Amf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A server reply that does not decode leaves nothing allocated behind.
TEST(StatusCheck, ErrorLevelAndBodiesThatDoNotDecode) {
    const std::string head = std::string("\x02\x00\x08onStatus\x00", 12) + std::string(8, '\0') + "\x05\x03";
    const std::string level = std::string("\x00\x05level\x02\x00", 9);
    struct Case {
        const char* what;
        Bytes body;
        bool error;
    } cases[] = {
        {"error", Amf(head + level + std::string("\x05" "error\x00\x00\x09", 9)), true},
        {"status", Amf(head + level + std::string("\x06status\x00\x00\x09", 10)), false},
        {"undefined, then a bad type", Bytes{0x06, 0xEB, 0x06, 0xEB}, false},
        {"cut inside the info object", Amf(head + level + "\x05" "err"), false},
        {"string inside the info object longer than the body",
         Amf(head + level + std::string("\x05" "error\x00\x04code\x02\x00\x1A" "NetStream.Publish.BadName\x00\x00\x09", 43)),
         false},
        {"ECMA array", Amf(head.substr(0, head.size() - 1) + std::string("\x08\x00\x00\x00\x01", 5) + level +
                           std::string("\x05" "error\x00\x00\x09", 9)),
         true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(sio::IsErrorStatus(Invoke(c.body)), c.error) << c.what;
#ifdef ZEP_LEAK_CHECK
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << c.what;
#endif
    }
}

TEST(FlvBodies, SoundByteAndAacConfig) {
    struct Case { u8 type, mode, byte; bool aac; } cases[] = {
        {MEDIA_TYPE_AACLC, 0x11, 0xAE, true},  // 48000 Hz mono
        {MEDIA_TYPE_AACLC, 0x14, 0xA6, true},  // 16000 Hz mono
        {MEDIA_TYPE_AACLC, 0x21, 0xAF, true},  // 48000 Hz stereo
        {MEDIA_TYPE_PCMU, 0, 0x82, false},     // 8000 Hz mono
        {MEDIA_TYPE_PCMA, 0, 0x72, false},
        {MEDIA_TYPE_MP3, 9, 0xAF, false},      // undecodable mode
    };
    for (const auto& c : cases) {
        const auto sb = sio::SoundByteOf(c.type, c.mode);
        EXPECT_EQ(sb.byte, c.byte) << int(c.type) << " " << int(c.mode);
        EXPECT_EQ(sb.aac, c.aac) << int(c.type);
    }
    EXPECT_EQ(sio::AacConfigOf(48000, 1), 0x1188);
    EXPECT_EQ(sio::AacConfigOf(16000, 1), 0x1408);
    EXPECT_EQ(sio::AacConfigOf(48000, 2), 0x1190);
    EXPECT_EQ(sio::AacConfigOf(22222, 1), 0x1000 + 13 * 128 + 8);
}

namespace {

// One FLV tag with its trailing previous-tag size.
Bytes Tag(u8 type, const Bytes& data) {
    Bytes t(11);
    t[0] = type;
    sio::PutBE24(&t[1], static_cast<u32>(data.size()));
    t.insert(t.end(), data.begin(), data.end());
    u8 size[4];
    sio::PutBE32(size, static_cast<u32>(t.size()));
    t.insert(t.end(), size, size + 4);
    return t;
}

Bytes AvcHeaderTag(const Bytes& sps, const Bytes& pps) {
    u8 body[sio::AVC_HEADER_MAX];
    const u32 n = sio::BuildAvcHeader(sps.data(), static_cast<u32>(sps.size()), pps.data(),
                                      static_cast<u32>(pps.size()), body);
    return Tag(9, Bytes(body, body + n));
}

Bytes NaluTag(const Bytes& nal) {
    Bytes b(9);
    sio::BuildNaluPrefix(nal[0] & 0x1F, static_cast<u32>(nal.size()), b.data());
    b.insert(b.end(), nal.begin(), nal.end());
    return Tag(9, b);
}

struct Pulled {
    std::vector<Bytes> data;
    std::vector<FRAMEHDR> hdr;
};

Pulled Parse(sio::TRcvAsm& a, const Bytes& read) {
    Pulled p;
    std::atomic<u32> v{0}, au{0};
    sio::ParseFlvRead(a, read.data(), static_cast<u32>(read.size()), v, au, [&](FRAMEHDR& f) {
        p.data.emplace_back(f.m_pData, f.m_pData + f.m_dwDataSize);
        p.hdr.push_back(f);
    });
    return p;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(PullTags, SequenceHeaderGoesInFrontOfTheNextFrameOnly) {
    const Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xAC}, pps = {0x68, 0xEE}, idr = {0x65, 1, 2, 3}, p = {0x41, 9};
    sio::TRcvAsm a;
    // The first read of a session starts with the FLV file header.
    const Bytes flvHeader = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    auto got = Parse(a, Cat({flvHeader, AvcHeaderTag(sps, pps), NaluTag(idr)}));
    ASSERT_EQ(got.data.size(), 1u);
    EXPECT_EQ(got.data[0], Cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps, {0, 0, 0, 1}, idr}));
    EXPECT_EQ(got.hdr[0].m_byMediaType, MEDIA_TYPE_H264);
    EXPECT_EQ(got.hdr[0].m_bKeyFrame, 1);
    got = Parse(a, NaluTag(p));
    ASSERT_EQ(got.data.size(), 1u);
    EXPECT_EQ(got.data[0], Cat({{0, 0, 0, 1}, p}));
    EXPECT_EQ(got.hdr[0].m_bKeyFrame, 0);
}

TEST(PullTags, MalformedTagsDeliverNothing) {
    const Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xAC}, pps = {0x68, 0xEE};
    struct Case { const char* what; Bytes read; } cases[] = {
        // A NAL length that is not data size - 9.
        {"nal length", [] { Bytes t = NaluTag({0x41, 1, 2}); t[11 + 8] = 9; return t; }()},
        // An SPS length reaching past the tag.
        {"sps length", [&] { Bytes t = AvcHeaderTag(sps, pps); t[11 + 11] = 0xFF; return t; }()},
        // A PPS length reaching past the tag.
        {"pps length", [&] { Bytes t = AvcHeaderTag(sps, pps); t[11 + 13 + 5 + 2] = 0x40; return t; }()},
        // A tag longer than the read.
        {"short read", [] { const Bytes t = NaluTag({0x41, 1, 2}); return Bytes(t.begin(), t.begin() + 13); }()},
        // Not AVC.
        {"codec", [] { Bytes t = NaluTag({0x41, 1, 2}); t[11] = 0x22; return t; }()},
    };
    for (const auto& c : cases) {
        sio::TRcvAsm a;
        const auto got = Parse(a, Cat({NaluTag({0x41, 7}), c.read}));
        // Only the good tag in front of it.
        ASSERT_EQ(got.data.size(), 1u) << c.what;
        EXPECT_EQ(got.data[0], (Bytes{0, 0, 0, 1, 0x41, 7})) << c.what;
        EXPECT_FALSE(a.bPending) << c.what;
    }
}

// A picture of several NAL units in one tag comes back as one Annex B frame;
// lengths that do not fill the tag exactly deliver nothing.
TEST(PullTags, PictureOfSeveralUnits) {
    const Bytes body = {0x27, 1, 0, 0, 0, 0, 0, 0, 2, 0x06, 7, 0, 0, 0, 3, 0x41, 1, 2};
    sio::TRcvAsm a;
    auto got = Parse(a, Tag(9, body));
    ASSERT_EQ(got.data.size(), 1u);
    EXPECT_EQ(got.data[0], (Bytes{0, 0, 0, 1, 0x06, 7, 0, 0, 0, 1, 0x41, 1, 2}));
    for (const Bytes& bad : {Cat({body, {0, 0}}), Cat({body, {0, 0, 0, 1}}), Bytes(body.begin(), body.end() - 1)})
        EXPECT_TRUE(Parse(a, Tag(9, bad)).data.empty());
}

TEST(PullTags, AudioFrameIsTheTagDataOnly) {
    sio::TRcvAsm a;
    const auto got = Parse(a, Tag(8, {0xAF, 0x01, 0x21, 0x22, 0x23}));
    ASSERT_EQ(got.data.size(), 1u);
    EXPECT_EQ(got.data[0], (Bytes{0x21, 0x22, 0x23})) << "no trailing tag size";
    EXPECT_EQ(got.hdr[0].m_byMediaType, MEDIA_TYPE_AACLC);
    EXPECT_EQ(got.hdr[0].m_byAudioMode, 0x11);
}

namespace {

struct Sink {
    std::atomic<u32> count{0};
    std::atomic<u32> lastId{0};
    std::atomic<bool> inOrder{true};
};

void Collect(FRAMEHDR* f, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (s->count > 0 && f->m_dwFrameID != s->lastId + 1) s->inOrder = false;
    s->lastId = f->m_dwFrameID;
    ++s->count;
}

}  // namespace

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override { ZepMemPoolInit(nullptr, ZepGlobalMemPool()); }
    // The pool keeps returned blocks for reuse; give them back to the system.
    void TearDown() override { ZepMemPoolDestroyStacks(ZepGlobalMemPool()); }
};

TEST_F(CacheTest, HoldsAtMost1001FramesAndSendsThemInOrder) {
    Sink sink;
    CDataCache cache;
    cache.PauseForTest(true);
    ASSERT_TRUE(cache.CreateCache(Collect, &sink));
    u8 byte = 7;
    FRAMEHDR f{};
    f.m_byMediaType = MEDIA_TYPE_AACLC;
    f.m_pData = &byte;
    f.m_dwDataSize = 1;
    for (u32 i = 0; i < 1001; ++i) {
        f.m_dwFrameID = i;
        ASSERT_TRUE(cache.SendFrame(&f)) << i;
    }
    f.m_dwFrameID = 1001;
    EXPECT_FALSE(cache.SendFrame(&f)) << "the 1002nd frame is refused";
    EXPECT_EQ(cache.Count(), 1001u);
    f.m_dwDataSize = 0;
    EXPECT_FALSE(cache.SendFrame(&f));
    cache.PauseForTest(false);
    for (int i = 0; i < 500 && sink.count < 1001; ++i) plat::SleepMs(10);
    EXPECT_EQ(sink.count, 1001u);
    EXPECT_TRUE(sink.inOrder);
    EXPECT_TRUE(cache.StopCache());
}

TEST_F(CacheTest, ClearDropsQueuedFrames) {
    Sink sink;
    CDataCache cache;
    cache.PauseForTest(true);
    ASSERT_TRUE(cache.CreateCache(Collect, &sink));
    u8 byte = 7;
    FRAMEHDR f{};
    f.m_pData = &byte;
    f.m_dwDataSize = 1;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(cache.SendFrame(&f));
    cache.ClearFrame();
    EXPECT_EQ(cache.Count(), 0u);
    cache.PauseForTest(false);
    EXPECT_TRUE(cache.StopCache());
    EXPECT_EQ(sink.count, 0u);
}

// Payload types the publisher cannot carry are refused before anything else,
// with their number in the log; a carried type fails only for want of a session.
TEST(PublisherInput, UnsupportedPayloadTypesAreRefusedAndNamed) {
    CRtmpPush push;
    u8 data[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    struct Case {
        u8 type;
        bool named;
    } cases[] = {{111, true}, {200, true}, {MEDIA_TYPE_H264, false}, {MEDIA_TYPE_AACLC, false}};
    for (const Case& c : cases) {
        FRAMEHDR h{};
        h.m_byMediaType = c.type;
        h.m_pData = data;
        h.m_dwDataSize = sizeof data;
        h.m_bKeyFrame = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(push.InputFrame(&h), FALSE) << int(c.type);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string named = "Mediatype:" + std::to_string(c.type) + " not support";
        EXPECT_EQ(out.find(named) != std::string::npos, c.named) << int(c.type) << ": " << out;
    }
}

TEST(SioIds, OutOfRangeAndEmptyIds) {
    ZepMemPoolInit(nullptr, ZepGlobalMemPool());
    SIO_Init();
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN) << "librtmp writes to sockets the server closed";
    u8 byte = 0;
    FRAMEHDR f{};
    f.m_pData = &byte;
    f.m_dwDataSize = 1;
    for (u32 id : {0u, 1001u, 5u}) {
        EXPECT_EQ(SIO_InputFrame(id, &f), SIO_BAD_ID) << id;
        EXPECT_EQ(SIO_CheckCnt(id), SIO_BAD_ID) << id;
        SIO_DestroyObj(id);  // logs, changes nothing
    }
}

TEST(SioIds, UnreachableServerFailsTheCreate) {
    ZepMemPoolInit(nullptr, ZepGlobalMemPool());
    SIO_Init();
    // A loopback port nobody listens on.
    const u16 port = rig::FreeLoopbackPorts(SOCK_STREAM);
    ASSERT_NE(port, 0);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/none";
    u32 id = 77;
    EXPECT_EQ(SIO_CreatePushObj(url.c_str(), &id, nullptr), SIO_CONNECT_FAILED);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(SIO_CreatePushObj("not a url", &id, nullptr), SIO_CONNECT_FAILED);
    EXPECT_EQ(id, 0u);
}

namespace {
// SIO_Init starts Zep when the host has not; a host quits it before it exits.
struct ZepQuitAtExit : ::testing::Environment {
    void TearDown() override {
        if (ZepIsInitialized()) ZepQuit();
    }
};
const auto* const g_zepQuit = ::testing::AddGlobalTestEnvironment(new ZepQuitAtExit);
}  // namespace
