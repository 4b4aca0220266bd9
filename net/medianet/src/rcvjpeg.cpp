// RTP/JPEG (RFC 2435): the headers of the first packet, the JFIF header built
// as RFC 2435's sample code builds it, and the receiver's JPEG assembler.
#include <algorithm>

#include "medianet/netlog.h"
#include "medianet/netrcv.h"
#include "rcvframe.h"
#include "vxmedia/mediatype.h"

namespace rcvframe {
namespace {

// Position i in zig-zag order maps to index kZigzag[i] of a natural-order table. MakeTables uses
// it to emit its tables in zig-zag order.
constexpr u8 kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// The example tables of ITU-T T.81 Annex K, natural order.
constexpr u8 kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                          14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                          18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                          49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr u8 kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                            24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// These are the 16 code-length counts and the symbols of the Huffman tables written into each
// header. In each pair, the counts add up to the symbol count passed to Huffman (12 or 162).
constexpr u8 kLumDcLens[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr u8 kChmDcLens[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr u8 kDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr u8 kLumAcLens[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr u8 kLumAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr u8 kChmAcLens[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr u8 kChmAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The tables RFC 2435 derives from Q (1..99), in zig-zag order.
void MakeTables(u32 q, u8* lqt, u8* cqt) {
    // Q is clamped to 1..99, so Q 0 acts as 1 and Q 100..127 act as 99.
    const u32 factor = std::clamp<u32>(q, 1, 99);
    // The scale is a percentage. Q 50 gives 100, which keeps the base tables; Q 25 gives 5000/25 =
    // 200; Q 75 gives 200 - 150 = 50.
    const u32 scale = factor < 50 ? 5000 / factor : 200 - 2 * factor;
    for (u32 i = 0; i < 64; ++i) {
        // Each entry is rounded to nearest and kept in 1..255. For example, base 16 at scale 200
        // gives (3200 + 50) / 100 = 32, while base 99 at scale 5000 gives 4950, clamped to 255.
        lqt[i] = static_cast<u8>(std::clamp<u32>((kLuma[kZigzag[i]] * scale + 50) / 100, 1, 255));
        cqt[i] = static_cast<u8>(std::clamp<u32>((kChroma[kZigzag[i]] * scale + 50) / 100, 1, 255));
    }
}

// Writes one DHT segment. Its length field counts itself, the class/id byte, the 16 counts and the
// symbols; 12 symbols give 3 + 16 + 12 = 31.
void Huffman(CFrameWriter& w, const u8* lens, const u8* symbols, u32 nSymbols, u8 byClassId) {
    const u32 len = 3 + 16 + nSymbols;
    const u8 head[5] = {0xFF, 0xC4, static_cast<u8>(len >> 8), static_cast<u8>(len), byClassId};
    w.Put(head, 5);
    w.Put(lens, 16);
    w.Put(symbols, nSymbols);
}

}  // namespace

bool ParseJpegFirst(const u8* p, u32 n, TJpegHead* h) {
    if (n < 8) return false;
    // The 24-bit fragment offset must be 0, which marks the packet that starts the frame's scan
    // data.
    const u32 offset = u32{p[1]} << 16 | u32{p[2]} << 8 | p[3];
    if (offset != 0) return false;
    const u8 type = p[4];
    // A type in 64..127 means a 4-byte restart header follows. Only the low 6 bits are kept as the
    // type.
    h->byType = type & 0x3F;
    h->byQ = p[5];
    // Width and height travel in units of 8 pixels, so they range from 0 to 2040.
    h->dwWidth = u32{p[6]} * 8;
    h->dwHeight = u32{p[7]} * 8;
    u32 pos = 8;
    h->wRestart = 0;
    if (type >= 64 && type <= 127) {
        if (pos + 4 > n) return false;
        h->wRestart = static_cast<u16>(p[pos] << 8 | p[pos + 1]);
        pos += 4;
    }
    // Q of 128 or more sends the tables in band. A 4-byte header, whose last two bytes give the
    // length, is followed by 64 or 128 bytes. A single 64-byte table is copied for both
    // components.
    if (h->byQ >= 128) {
        if (pos + 4 > n) return false;
        const u32 len = u32{p[pos + 2]} << 8 | p[pos + 3];
        pos += 4;
        // Because pos + 4 was checked against n first, n - pos cannot wrap here.
        if (len > n - pos || (len != 64 && len != 128)) return false;
        std::memcpy(h->abyQTable, p + pos, len);
        if (len == 64) std::memcpy(h->abyQTable + 64, p + pos, 64);
        h->dwQLen = 128;
        pos += len;
    } else {
        MakeTables(h->byQ, h->abyQTable, h->abyQTable + 64);
        h->dwQLen = 128;
    }
    h->dwHeadLen = pos;
    return true;
}

u32 JpegHeadLen(const u8* p, u32 n) {
    if (n < 8) return 0;
    // Later packets carry the 8-byte main header plus, for types 64..127, the 4-byte restart
    // header.
    const u32 len = (p[4] >= 64 && p[4] <= 127) ? 12 : 8;
    return n >= len ? len : 0;
}

void WriteJfifHeader(CFrameWriter& w, const TJpegHead& h) {
    static const u8 kSoiApp0[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                    0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    // SOI is followed by a JFIF APP0 segment.
    w.Put(kSoiApp0, sizeof kSoiApp0);
    // A DRI segment is written only when a restart interval is set.
    if (h.wRestart) {
        const u8 dri[6] = {0xFF, 0xDD, 0x00, 0x04, static_cast<u8>(h.wRestart >> 8), static_cast<u8>(h.wRestart)};
        w.Put(dri, 6);
    }
    // Two DQT segments follow: id 0 from the first 64 bytes and id 1 from the next 64, both in the
    // zig-zag order in which they were built or received.
    for (u8 id = 0; id < 2; ++id) {
        const u8 dqt[5] = {0xFF, 0xDB, 0x00, 0x43, id};
        w.Put(dqt, 5);
        w.Put(h.abyQTable + 64 * id, 64);
    }
    // SOF0 declares three components. The first component's sampling byte is 0x21 for type 0 and
    // 0x22 for any other type; the other two use 0x11 with table 1.
    const u8 sof[19] = {0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<u8>(h.dwHeight >> 8), static_cast<u8>(h.dwHeight),
                        static_cast<u8>(h.dwWidth >> 8), static_cast<u8>(h.dwWidth), 0x03, 0x01,
                        static_cast<u8>(h.byType == 0 ? 0x21 : 0x22), 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    w.Put(sof, sizeof sof);
    // The segments for id 0 come first, then those for id 1, each DC before AC; the class/id byte
    // tells them apart.
    Huffman(w, kLumDcLens, kDcSymbols, 12, 0x00);
    Huffman(w, kLumAcLens, kLumAcSymbols, 162, 0x10);
    Huffman(w, kChmDcLens, kDcSymbols, 12, 0x01);
    Huffman(w, kChmAcLens, kChmAcSymbols, 162, 0x11);
    static const u8 kSos[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    w.Put(kSos, sizeof kSos);
}

}  // namespace rcvframe

int CVxvNetRcv::AssembleJpeg(u32 first, u32 last) {
    u8 pack[RTP_MAX_RCV_PAYLOAD];
    // The limit is the same as for H.26x: 1500 bytes short of the maximum.
    rcvframe::CFrameWriter w(m_pFrameBuf.get(), m_dwMaxFrameSize > 1500 ? m_dwMaxFrameSize - 1500 : 0);
    rcvframe::TJpegHead h;
    bool firstPack = true;
    for (u32 j = first;; j = (j + 1) & Mask()) {
        const TRcvSlot& s = m_atSlot[j];
        if (s.m_bUsed) {
            if (!ReadSlot(s, pack, sizeof pack)) return 0;
            u32 skip;
            // The first used slot must be the offset-0 packet with complete headers, or the whole
            // frame is dropped. The same happens when a later packet is shorter than its header.
            if (firstPack) {
                if (!rcvframe::ParseJpegFirst(pack, s.m_dwLen, &h)) {
                    // The offset is re-read only for the log message, and is 0 when the packet is
                    // too short to hold it.
                    const u32 off = s.m_dwLen >= 4 ? (u32{pack[1]} << 16 | u32{pack[2]} << 8 | pack[3]) : 0;
                    MedianetLevelLine(9, "jpeg first offset wrong:%d\n", static_cast<int>(off));
                    return 0;
                }
                rcvframe::WriteJfifHeader(w, h);
                skip = h.dwHeadLen;
                firstPack = false;
            } else {
                skip = rcvframe::JpegHeadLen(pack, s.m_dwLen);
                if (skip == 0) return 0;
            }
            w.Put(pack + skip, s.m_dwLen - skip);
        }
        if (j == last) break;
    }
    const u8* d = m_pFrameBuf.get();
    // An EOI marker is appended unless the data already ends with FF D9.
    if (w.Size() < 2 || d[w.Size() - 2] != 0xFF || d[w.Size() - 1] != 0xD9) {
        w.Byte(0xFF);
        w.Byte(0xD9);
    }
    // Overflow is checked after the EOI, so an EOI that did not fit also drops the frame.
    if (w.Overflow()) {
        MedianetPrint("[medianet] rcv frame larger than %d bytes, discard!\n", static_cast<int>(m_dwMaxFrameSize - 1500));
        return -1;
    }
    FRAMEHDR& f = m_tFrame;
    f = FRAMEHDR{};
    f.m_byMediaType = MEDIA_TYPE_MJPEG;
    f.m_pData = m_pFrameBuf.get();
    f.m_dwDataSize = w.Size();
    f.m_dwFrameID = ++m_dwFrameId;
    // The stamp is divided by m_dwSample, as learnt by the H.264 or rate code, when it is
    // non-zero; otherwise it passes unchanged.
    f.m_dwTimeStamp = m_atSlot[first].m_dwTimeStamp / (m_dwSample ? m_dwSample : 1);
    f.m_dwSSRC = m_dwCurSSRC;
    // Every JPEG frame is marked key with a fixed rate of 25. The size comes from the first
    // packet, at most 2040 in each dimension.
    f.m_bKeyFrame = TRUE;
    f.m_byFrameRate = 25;
    f.m_wVideoWidth = static_cast<u16>(h.dwWidth);
    f.m_wVideoHeight = static_cast<u16>(h.dwHeight);
    if (MayDeliver()) Deliver(f);
    return 0;
}
