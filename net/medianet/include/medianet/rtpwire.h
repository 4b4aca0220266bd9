#pragma once
// Wire records of the RTP sessions: RTP header fields, the resend request
// carried in an RTCP SDES NOTE item, and big-endian field access. Every
// multi-byte field is written and read in network byte order, one field at a
// time; the byte layouts stand beside the offsets.
#include <cstring>

#include "zep/zeptypes.h"

inline u16 RtpGet16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
inline u32 RtpGet32(const u8* p) {
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
inline void RtpPut16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}
inline void RtpPut32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

// Payload octets of an RTP packet as a sender report counts them: the packet
// without its header, CSRCs, header extension and padding (0 when those do
// not fit in it).
inline u32 RtpPayloadOctets(const u8* p, u32 len) {
    if (len < 12) return 0;
    u32 head = 12 + 4u * (p[0] & 0x0F);
    if (p[0] & 0x10) head = len >= head + 4 ? head + 4 + 4u * RtpGet16(p + head + 2) : len + 1;
    const u32 pad = p[0] & 0x20 ? p[len - 1] : 0;
    return len >= head + pad ? len - head - pad : 0;
}

// Units per second of the RTP time stamps of a payload type: the static
// types of RFC 3551, and for the dynamic ones the media types of this system
// (media/common mediatype.h) with the clocks of their RTP payload formats.
// AAC's clock is its sample rate, which the packets do not carry: the push's
// 48000 Hz is taken. Other types count at 90 kHz.
constexpr u32 RtpClockRate(u8 byPayload) {
    switch (byPayload) {
    case 0: case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12: case 15: case 18: case 20:
    case 105: case 112: case 113: case 114: case 115:
        return 8000;  // G.711, G.721, GSM, G.723.1, DVI4, LPC, G.722, QCELP, G.728, G.729, AMR, G.726
    case 6: case 13:
        return 16000;  // DVI4 16 kHz, G.722.1
    case 10: case 11:
        return 44100;  // L16
    case 16:
        return 11025;
    case 17:
        return 22050;
    case 98:
        return 32000;  // G.722.1 Annex C
    case 102: case 103: case 104: case 117:
        return 48000;  // AAC, Opus
    default:
        return 90000;  // video, MPEG audio and program streams
    }
}

// RTP fixed header:
//   0  u8  V(2) P(1) X(1) CC(4)      4  u32 time stamp
//   1  u8  M(1) PT(7)                8  u32 SSRC
//   2  u16 sequence number          12  CC x u32 CSRC
// Header extension after the CSRCs: u16 profile, u16 length in words, data.
constexpr u32 RTP_HEAD_LEN = 12;
constexpr u32 RTP_EXT_HEAD_LEN = 4;
constexpr u8 RTP_VERSION_BITS = 0x80;
constexpr u8 RTP_PAD_BIT = 0x20;
constexpr u8 RTP_EXT_BIT = 0x10;

// Resend request: the 32-byte NOTE item of a 40-byte SDES packet.
//   packet  0 u32 0x81CA0009 (V=2, one chunk, SDES, 9 words)
//   packet  4 u32 SSRC of the requester
//   packet  8 the request below
// Request offsets (the item's first byte is offset 0):
constexpr u32 RSQ_OFF_ITEM_TYPE = 0;   // u8  7 (NOTE)
constexpr u32 RSQ_OFF_ITEM_LEN = 1;    // u8  30
constexpr u32 RSQ_OFF_ADDR = 4;        // u32 requester's address (informational)
constexpr u32 RSQ_OFF_PORT = 8;        // u16 requester's port
constexpr u32 RSQ_OFF_TYPE = 10;       // u8  0 by sequence number, 1 by time stamp
constexpr u32 RSQ_OFF_COUNT = 11;      // u8  packets asked for, 1..95; 0 means 96
constexpr u32 RSQ_OFF_FIRST_SEQ = 12;  // u16 first sequence number
constexpr u32 RSQ_OFF_TIMESTAMP = 16;  // u32 time stamp, 0 = any
constexpr u32 RSQ_OFF_BITMAP = 20;     // 3 x u32: bit i (word i / 32, from the LSB) asks for first + i
constexpr u32 RSQ_REQ_LEN = 32;
constexpr u32 RSQ_PACK_LEN = 40;
constexpr u32 RSQ_PACK_HEADER = 0x81CA0009;
constexpr u8 RSQ_ITEM_TYPE = 7;
constexpr u8 RSQ_ITEM_LEN = 30;
constexpr u32 RSQ_MAX_PACKS = 96;
static_assert(RSQ_OFF_BITMAP + 3 * 4 == RSQ_REQ_LEN, "the bitmap ends the request");
static_assert(RSQ_REQ_LEN == 2 + RSQ_ITEM_LEN, "item header + item text");
static_assert(RSQ_PACK_LEN == 8 + RSQ_REQ_LEN && RSQ_PACK_LEN == 4 * (1 + (RSQ_PACK_HEADER & 0xFFFF)),
              "header, SSRC and the request make the packet");
static_assert(RSQ_MAX_PACKS == 3 * 32, "one bit a packet");

enum : u8 { SEQNUM_RSQ_TYPE = 0, TIMESTAMP_RSQ_TYPE = 1 };

// A resend request in host order.
struct TRsqRequest {
    u32 m_dwAddr = 0;  // network order, as any address of the library
    u16 m_wPort = 0;
    u8 m_byType = SEQNUM_RSQ_TYPE;
    u8 m_byCount = 0;
    u16 m_wFirstSeq = 0;
    u32 m_dwTimeStamp = 0;
    u32 m_adwBitmap[3] = {};

    void Encode(u8* p) const {
        std::memset(p, 0, RSQ_REQ_LEN);
        p[RSQ_OFF_ITEM_TYPE] = RSQ_ITEM_TYPE;
        p[RSQ_OFF_ITEM_LEN] = RSQ_ITEM_LEN;
        std::memcpy(p + RSQ_OFF_ADDR, &m_dwAddr, 4);
        RtpPut16(p + RSQ_OFF_PORT, m_wPort);
        p[RSQ_OFF_TYPE] = m_byType;
        p[RSQ_OFF_COUNT] = m_byCount;
        RtpPut16(p + RSQ_OFF_FIRST_SEQ, m_wFirstSeq);
        RtpPut32(p + RSQ_OFF_TIMESTAMP, m_dwTimeStamp);
        for (u32 i = 0; i < 3; ++i) RtpPut32(p + RSQ_OFF_BITMAP + 4 * i, m_adwBitmap[i]);
    }
    static TRsqRequest Decode(const u8* p) {
        TRsqRequest r;
        std::memcpy(&r.m_dwAddr, p + RSQ_OFF_ADDR, 4);
        r.m_wPort = RtpGet16(p + RSQ_OFF_PORT);
        r.m_byType = p[RSQ_OFF_TYPE];
        r.m_byCount = p[RSQ_OFF_COUNT];
        r.m_wFirstSeq = RtpGet16(p + RSQ_OFF_FIRST_SEQ);
        r.m_dwTimeStamp = RtpGet32(p + RSQ_OFF_TIMESTAMP);
        for (u32 i = 0; i < 3; ++i) r.m_adwBitmap[i] = RtpGet32(p + RSQ_OFF_BITMAP + 4 * i);
        return r;
    }
    // Asks for first + i (i < 96).
    void Ask(u32 i) { m_adwBitmap[i / 32] |= 1u << (i % 32); }
    bool Asks(u32 i) const { return (m_adwBitmap[i / 32] >> (i % 32)) & 1u; }
};

// RTCP packet types and fixed words.
enum : u8 { RTCP_SR = 200, RTCP_RR = 201, RTCP_SDES = 202, RTCP_BYE = 203 };
constexpr u32 RTCP_SDES_HEADER = 0x81CA0001;  // + words of the CNAME item
constexpr u32 RTCP_BYE_WORD = 0x81CB0001;
constexpr u32 RTCP_REPORT_BLOCK_LEN = 24;     // SSRC, lost, highest, jitter, LSR, DLSR
constexpr u32 RTCP_SENDER_INFO_LEN = 20;      // NTP s, NTP frac, RTP ts, packets, octets
constexpr u32 RTCP_MAX_BLOCKS = 31;
constexpr u8 SDES_CNAME = 1;
