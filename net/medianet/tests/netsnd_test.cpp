// The RTP sender and its payload encryption: packets checked on the wire by
// tshark, streams decoded by ffmpeg, ciphers compared with the openssl tool.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "medianet/mediasnd.h"
#include "medianet/mediatype.h"
#include "medianet/netsettings.h"
#include "medianet/netsnd.h"
#include "medianet/rtpcrypt.h"
#include "netsock_helpers.h"
#include "rtp_helpers.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "tsps/tsps.h"

using namespace rtptest;

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so 0x3a becomes "3a" and a
// count of zero gives an empty string.
std::string Hex(const u8* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Makes a repeatable non-constant pattern from seed + 29*i + i/16, kept to 8 bits. For example,
// seed 1 at i = 17 gives 1 + 493 + 1 = 495, which is stored as 239.
std::vector<u8> Bytes(std::size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + 29 * i + (i >> 4));
    return v;
}

// Reads pairs of hex digits and skips a colon between bytes. On a colon, i is stepped back one so
// that the loop's +2 moves just past it: "0a:ff" reads "0a" at 0 and then "ff" at 3. A lone
// trailing digit is dropped.
std::vector<u8> FromHex(const std::string& s) {
    std::vector<u8> v;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        if (s[i] == ':') {
            --i;
            continue;
        }
        v.push_back(static_cast<u8>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return v;
}

// openssl enc of data (no padding); the output.
std::vector<u8> Openssl(const std::string& args, const std::vector<u8>& in) {
    // The input goes through a temporary directory. On a nonzero exit status the result stays
    // empty, so a comparison against it fails instead of reading a stale file. The directory is
    // removed in either case.
    const std::string dir = rig::MakeTempDir("rtpcrypt");
    {
        std::ofstream f(dir + "/in", std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
    }
    int st = -1;
    rig::Run("openssl enc " + args + " -nopad -in " + dir + "/in -out " + dir + "/out 2>&1", &st);
    std::vector<u8> out;
    if (st == 0) out = rig::ReadFile(dir + "/out");
    rig::Run("rm -rf " + dir);
    return out;
}

// The pack points into the caller's vector without copying it, so the vector must outlive the
// pack.
TRtpPack Pack(std::vector<u8>& payload, u16 seq, u32 ts) {
    TRtpPack p;
    p.m_pRealData = payload.data();
    p.m_nRealSize = static_cast<i32>(payload.size());
    p.m_wSequence = seq;
    p.m_dwTimeStamp = ts;
    return p;
}

}  // namespace

// The cases are: 100 bytes padded to 112 with a count of 12; 96 bytes kept as six whole blocks;
// 1450 refused with code 16215; and 1440, already whole blocks, accepted.
TEST(RtpCrypt, AesPaddingLimitsAndRoundTrip) {
    TRtpEncryptor enc;
    enc.Create();
    enc.m_tKey.m_abyKey = Bytes(16, 1);
    TRtpDecryptor dec;
    dec.Create();
    dec.m_tKey = enc.m_tKey;
    struct TCase {
        std::size_t len;
        u16 want;
        i32 size;
        u8 pad;
    };
    for (const TCase& c : {TCase{100, 0, 112, 12}, TCase{96, 0, 96, 0}, TCase{1450, 16215, 0, 0},
                           TCase{1440, 0, 1440, 0}}) {
        SCOPED_TRACE(c.len);
        std::vector<u8> payload = Bytes(c.len, 7);
        TRtpPack p = Pack(payload, 0, 0x01020304);
        // The vector is built from the sequence number passed here (4660, which is 0x1234), not
        // from the pack's own sequence field of 0. The decrypting pack therefore carries 4660.
        ASSERT_EQ(EncryptRtpData(enc, &p, 4660), c.want);
        // A refused case has nothing further to check.
        if (c.want) continue;
        EXPECT_EQ(p.m_nRealSize, c.size);
        EXPECT_EQ(p.m_byPadNum, c.pad);
        // The cipher is CBC under the vector of sequence number and time
        // stamp: openssl gives the same bytes.
        std::vector<u8> padded = payload;
        // The reference plaintext is zero-filled up to the padded size, with the count in the last
        // byte. For 100 bytes that is 11 zeros followed by 12.
        padded.resize(static_cast<std::size_t>(c.size), 0);
        if (c.pad) padded.back() = c.pad;
        u8 iv[16];
        RtpAesVector(4660, 0x01020304, iv);
        // The 16 bytes are the big-endian sequence (2 bytes) and time stamp (4 bytes) repeated,
        // cut to 6 + 6 + 4 bytes.
        EXPECT_EQ(Hex(iv, 16), "123401020304123401020304" "12340102");
        const std::vector<u8> cipher(p.m_pRealData, p.m_pRealData + p.m_nRealSize);
        EXPECT_EQ(cipher, Openssl("-e -aes-128-cbc -K " + Hex(enc.m_tKey.m_abyKey.data(), 16) + " -iv " + Hex(iv, 16),
                                  padded));
        std::vector<u8> wire = cipher;
        TRtpPack r = Pack(wire, 4660, 0x01020304);
        // The receiver learns only from this flag that padding exists. The count itself is taken
        // from the last decrypted byte.
        r.m_byPadNum = c.pad ? 1 : 0;  // the padding bit
        // Decryption returns 1 when it accepts the payload and 0 when it refuses it.
        ASSERT_EQ(DecryptRtpData(dec, &r), 1);
        EXPECT_EQ(std::vector<u8>(r.m_pRealData, r.m_pRealData + r.m_nRealSize), payload);
    }
}

// Mode 0 is checked against openssl's ECB and mode 1 against its CBC. The 64-byte payload is eight
// 8-byte blocks, so no padding is added.
TEST(RtpCrypt, DesEqualsOpensslWithTheLegacyProvider) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        TRtpEncryptor enc;
        enc.Create();
        enc.m_tKey.m_abyKey = Bytes(8, 90);
        enc.m_tKey.m_byMode = RTP_CRYPT_DES;
        enc.m_tKey.m_dwDesMode = mode;
        std::vector<u8> payload = Bytes(64, 3);
        TRtpPack p = Pack(payload, 0, 90000);
        ASSERT_EQ(EncryptRtpData(enc, &p, 17), 0);
        ASSERT_EQ(p.m_nRealSize, 64);
        u8 iv[8];
        RtpDesVector(17, 90000, iv);
        // DES lives in OpenSSL 3's legacy provider. The default provider is named as well so that
        // the rest of enc still loads.
        std::string args = std::string("-e -des-") + (mode ? "cbc" : "ecb") + " -provider legacy -provider default -K " +
                           Hex(enc.m_tKey.m_abyKey.data(), 8);
        // ECB takes no vector.
        if (mode) args += " -iv " + Hex(iv, 8);
        const std::vector<u8> cipher(p.m_pRealData, p.m_pRealData + 64);
        EXPECT_EQ(cipher, Openssl(args, payload));
        TRtpDecryptor dec;
        dec.Create();
        dec.m_tKey = enc.m_tKey;
        std::vector<u8> wire = cipher;
        TRtpPack r = Pack(wire, 17, 90000);
        ASSERT_EQ(DecryptRtpData(dec, &r), 1);
        EXPECT_EQ(std::vector<u8>(r.m_pRealData, r.m_pRealData + 64), payload);
        // 13 bytes: padded to 16 with a count of 3.
        std::vector<u8> odd = Bytes(13, 5);
        TRtpPack q = Pack(odd, 18, 90000);
        ASSERT_EQ(EncryptRtpData(enc, &q, 18), 0);
        EXPECT_EQ(q.m_nRealSize, 16);
        EXPECT_EQ(q.m_byPadNum, 3);
    }
}

// A padding count of 0 or beyond the payload is refused (it once moved the
// length below 0 and the read before the buffer).
TEST(RtpCrypt, DecryptRefusesImpossiblePadding) {
    TRtpDecryptor dec;
    dec.Create();
    dec.m_tKey.m_abyKey = Bytes(16, 1);
    TRtpEncryptor enc;
    enc.Create();
    enc.m_tKey = dec.m_tKey;
    for (u8 last : {u8{0}, u8{17}, u8{255}, u8{16}}) {
        SCOPED_TRACE(static_cast<int>(last));
        std::vector<u8> plain = Bytes(16, 2);
        plain.back() = last;
        TRtpPack p = Pack(plain, 5, 6);
        // Sixteen bytes form a whole block, so encryption adds no padding and the chosen last byte
        // survives as the padding count.
        ASSERT_EQ(EncryptRtpData(enc, &p, 5), 0);
        std::vector<u8> wire(p.m_pRealData, p.m_pRealData + 16);
        TRtpPack r = Pack(wire, 5, 6);
        r.m_byPadNum = 1;
        // Only 16 fits a 16-byte payload. It strips everything and leaves size 0, while 0, 17 and
        // 255 are refused.
        EXPECT_EQ(DecryptRtpData(dec, &r), last == 16 ? 1 : 0);
        if (last == 16) {
            EXPECT_EQ(r.m_nRealSize, 0);
        }
    }
    // A received AES payload that is not whole blocks.
    std::vector<u8> odd(100, 1);
    TRtpPack r = Pack(odd, 1, 1);
    // A length of 100 is not a multiple of 16, so it cannot be AES output.
    EXPECT_EQ(DecryptRtpData(dec, &r), 0);
}

namespace {

// A sender on loop-back with one destination port, and tshark watching it.
class NetSnd : public ::testing::Test {
protected:
    // The packet size of 1392 sets the fragment sizes seen below. H.264 carries 1390 data bytes
    // after its 2-byte FU header, and H.265 carries 1389 after its 3-byte one.
    void SetUp() override {
        nettest::StartLibrary();
        MedianetSettings().nSendPackSize = 1392;
        m_port = FreePortPair();
        ASSERT_NE(m_port, 0);
        ASSERT_EQ(m_snd.Create(), 0);
        TNetSndParam p;
        p.m_tLocalNet.m_dwRTPAddr = nettest::LOOPBACK;
        p.m_byNum = 1;
        p.m_tRemoteNet[0].m_dwRTPAddr = nettest::LOOPBACK;
        p.m_tRemoteNet[0].m_wRTPPort = m_port;
        ASSERT_EQ(m_snd.SetNetSndParam(p), 0);
    }
    // Runs on the sender inside Do, with a maximum frame size of 4 << 20 bytes. A pt of 0 leaves
    // the type's usual payload type, such as 8 for PCMA. The result is SetLoopBuf's.
    u16 Setup(u8 type, bool loop, u8 pt = 0) {
        return m_snd.Do([=](CVxvNetSnd& s) {
            s.SetMediaType(type);
            s.SetMaxFrameSize(4 << 20);
            s.SetLocalActivePT(pt);
            return s.SetLoopBuf(loop);
        });
    }
    // Every frame claims 1920x1080 at 25 fps. The data pointer refers to d, which must stay alive
    // through SendFrame.
    u16 Frame(u8 type, const std::vector<u8>& d, u32 ts = 0, bool key = false) {
        FRAMEHDR f{};
        f.m_byMediaType = type;
        f.m_pData = const_cast<u8*>(d.data());
        f.m_dwDataSize = static_cast<u32>(d.size());
        f.m_dwTimeStamp = ts;
        f.m_bKeyFrame = key;
        f.m_wVideoWidth = 1920;
        f.m_wVideoHeight = 1080;
        f.m_byFrameRate = 25;
        return m_snd.SendFrame(f);
    }
    // DecodeAs makes tshark read the port's UDP traffic as RTP. Each row holds the ten named
    // fields.
    std::vector<CTshark::TRow> Rtp(CTshark& t) {
        return t.Fields(DecodeAs(m_port), "rtp",
                        {"rtp.p_type", "rtp.ssrc", "rtp.seq", "rtp.timestamp", "rtp.marker", "rtp.ext", "rtp.ext.len",
                         "rtp.padding", "rtp.payload", "udp.length"});
    }
    u16 m_port = 0;
    CVxvMediaSnd m_snd;
};

std::vector<u8> Payload(const CTshark::TRow& r) { return FromHex(r.at("rtp.payload")); }

}  // namespace

// stest's frames: PCMU, SSRC 0x1234, numbers in a row, 160 apart; 1452 bytes
// are one packet, 1453 fail.
TEST_F(NetSnd, AudioFramesAndTheirLimits) {
    CTshark t("udp and port " + std::to_string(m_port));
    ASSERT_TRUE(t.Ready());
    // With self-send on, Send(160, 5, 0) puts out the five PCMU packets of rows 0 to 4, with time
    // stamps 0, 160, ... 640.
    MedianetSettings().nSelfSend = 1;
    ASSERT_EQ(m_snd.Send(160, 5, 0), 0);
    ASSERT_EQ(Setup(MEDIA_TYPE_PCMA, false), 0);
    EXPECT_EQ(Frame(MEDIA_TYPE_PCMA, Bytes(1452, 1)), 0);
    EXPECT_EQ(Frame(MEDIA_TYPE_PCMA, Bytes(1453, 1)), NETSND_ERR_AUDIO_SIZE);
    ASSERT_EQ(Setup(MEDIA_TYPE_AMR, false), 0);
    EXPECT_EQ(Frame(MEDIA_TYPE_AMR, Bytes(31, 4)), 0);
    EXPECT_EQ(Frame(MEDIA_TYPE_AMR, Bytes(1437, 4)), NETSND_ERR_AUDIO_SIZE);
    ASSERT_EQ(Setup(MEDIA_TYPE_PCMU, false, 96), 0);
    EXPECT_EQ(Frame(MEDIA_TYPE_PCMU, Bytes(20, 4)), 0);
    const auto rows = Rtp(t);
    // That is 5 generated packets plus one each for PCMA, AMR and PCMU; refused frames send
    // nothing. The sequence numbers 0 to 7 run on across changes of media type.
    ASSERT_EQ(rows.size(), 8u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at("rtp.ssrc"), "0x00001234");
        EXPECT_EQ(std::stoi(rows[i].at("rtp.seq")), static_cast<int>(i));
        EXPECT_EQ(rows[i].at("rtp.marker"), "0");
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i].at("rtp.p_type"), "0");
        EXPECT_EQ(std::stoul(rows[i].at("rtp.timestamp")), 160u * i);
        EXPECT_EQ(Payload(rows[i]).size(), 160u);
    }
    EXPECT_EQ(rows[5].at("rtp.p_type"), "8");
    EXPECT_EQ(Payload(rows[5]), Bytes(1452, 1));
    // The 31-byte AMR frame gains a one-byte header: 31 + 1 = 32.
    EXPECT_EQ(Payload(rows[6]).size(), 32u) << "AMR: one leading byte";
    EXPECT_EQ(Payload(rows[6])[0], 0xF0);
    EXPECT_EQ(rows[7].at("rtp.p_type"), "96");
}

// A 3000-byte IDR unit: three FU-A packets of 1390, 1390 and 219 data bytes,
// S first, E and the marker last, the three-word extension on each; frames at
// 1000 and 1040 ms get time stamps 0 and 40; without a loop buffer 16205.
TEST_F(NetSnd, H264FragmentsAndTimeStamps) {
    CTshark t("udp and port " + std::to_string(m_port));
    ASSERT_TRUE(t.Ready());
    // The unit after the start code is 0x65 plus 2999 body bytes. Its 2999 data bytes split as
    // 1390 + 1390 + 219.
    std::vector<u8> idr = {0, 0, 0, 1, 0x65};
    const std::vector<u8> body = Bytes(2999, 3);
    idr.insert(idr.end(), body.begin(), body.end());
    ASSERT_EQ(Setup(MEDIA_TYPE_H264, true), 0);
    EXPECT_EQ(Frame(MEDIA_TYPE_H264, idr, 1000, true), 0);
    const std::vector<u8> small = {0, 0, 0, 1, 0x41, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Frame(MEDIA_TYPE_H264, small, 1040), 0);
    // A start code with no unit after it is refused.
    EXPECT_EQ(Frame(MEDIA_TYPE_H264, {0, 0, 1}), NETSND_ERR_PARAM);
    ASSERT_EQ(Setup(MEDIA_TYPE_H264, false), 0);
    EXPECT_EQ(Frame(MEDIA_TYPE_H264, idr), NETSND_ERR_NO_ROOM);
    ASSERT_EQ(Setup(MEDIA_TYPE_H265, true), 0);
    // The pattern bytes carry no start code.
    EXPECT_EQ(Frame(MEDIA_TYPE_H265, Bytes(100, 1)), NETSND_ERR_NO_START_CODE);
    // A header byte of 0x26 gives unit type (0x26 >> 1) & 0x3F = 19, which the FU header repeats
    // below.
    std::vector<u8> h265 = {0, 0, 0, 1, 0x26, 0x01};
    h265.insert(h265.end(), body.begin(), body.end());
    EXPECT_EQ(Frame(MEDIA_TYPE_H265, h265), 0);
    const auto rows = Rtp(t);
    // There are 3 FU-A packets, 1 single H.264 unit and 3 H.265 fragments; refused frames send
    // nothing.
    ASSERT_EQ(rows.size(), 7u);
    const std::size_t sizes[] = {1390, 1390, 219};
    for (int i = 0; i < 3; ++i) {
        const auto p = Payload(rows[i]);
        ASSERT_EQ(p.size(), sizes[i] + 2) << i;
        // The indicator keeps the unit's NRI bits (0x60 from 0x65) with type 28. The FU header
        // below adds S (0x80) to the first packet and E (0x40) to the last, around type 5.
        EXPECT_EQ(p[0], 0x60 | 28);
        EXPECT_EQ(p[1], (i == 0 ? 0x80 : 0) | (i == 2 ? 0x40 : 0) | 5);
        EXPECT_EQ(rows[i].at("rtp.marker"), i == 2 ? "1" : "0");
        EXPECT_EQ(rows[i].at("rtp.ext"), "1");
        EXPECT_EQ(rows[i].at("rtp.ext.len"), "3");
        EXPECT_EQ(rows[i].at("rtp.timestamp"), "0");
        EXPECT_EQ(rows[i].at("rtp.p_type"), "106");
    }
    EXPECT_EQ(rows[3].at("rtp.timestamp"), "40");
    EXPECT_EQ(rows[3].at("rtp.marker"), "1");
    // A unit that fits one packet goes out whole, minus its start code.
    EXPECT_EQ(Payload(rows[3]), std::vector<u8>(small.begin() + 4, small.end()));
    // H.265: FU type 49, no extension, 1389-byte pieces.
    for (int i = 4; i < 7; ++i) {
        const auto p = Payload(rows[i]);
        EXPECT_EQ(rows[i].at("rtp.ext"), "0");
        EXPECT_EQ(p[0] >> 1 & 0x3F, 49);
        EXPECT_EQ(p[2] & 0x3F, 19);
        EXPECT_EQ(rows[i].at("rtp.p_type"), "111");
    }
    EXPECT_EQ(Payload(rows[4]).size(), 1392u);
    // The last H.265 piece is 3 header bytes plus 2999 - 2 × 1389 = 221 data bytes.
    EXPECT_EQ(Payload(rows[6]).size(), 3u + (2999 - 2 * 1389));
}
