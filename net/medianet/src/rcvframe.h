#pragma once
// Pieces of the receiver's frame assembly: a bounded frame writer, the
// packet forms of H.264 (RFC 6184), H.265 (RFC 7798) and SVAC turned into
// Annex B units, and the JFIF header of an RTP/JPEG frame (RFC 2435).
#include <cstring>

#include "zep/zeptypes.h"

namespace rcvframe {

// Writes into a frame buffer; a write that would reach the limit marks the
// frame as overflowing and writes nothing more.
class CFrameWriter {
public:
    CFrameWriter(u8* pbyBuf, u32 dwLimit) : m_p(pbyBuf), m_dwLimit(dwLimit) {}
    void Put(const u8* pbyData, u32 dwLen) {
        if (m_bOverflow) return;
        if (u64{m_dwPos} + dwLen >= m_dwLimit) {
            m_bOverflow = true;
            return;
        }
        std::memcpy(m_p + m_dwPos, pbyData, dwLen);
        m_dwPos += dwLen;
    }
    void Byte(u8 b) { Put(&b, 1); }
    void StartCode() {
        static const u8 kCode[4] = {0, 0, 0, 1};
        Put(kCode, 4);
    }
    // A whole NAL unit behind a start code.
    void Unit(const u8* pbyData, u32 dwLen) {
        StartCode();
        Put(pbyData, dwLen);
    }
    bool Overflow() const { return m_bOverflow; }
    u32 Size() const { return m_dwPos; }

private:
    u8* m_p;
    u32 m_dwLimit;
    u32 m_dwPos = 0;
    bool m_bOverflow = false;
};

// One packet's payload; bInFu carries a fragmented unit across packets
// (fragments whose start was not seen are skipped).
void H264Packet(CFrameWriter& w, const u8* p, u32 n, bool& bInFu);
void H265Packet(CFrameWriter& w, const u8* p, u32 n, bool& bInFu);
void SvacPacket(CFrameWriter& w, const u8* p, u32 n, bool& bInFu);

// RFC 2435 main header of the first packet, with what its restart-marker
// and quantisation-table headers add.
struct TJpegHead {
    u8 byType = 0;      // without the restart bit
    u8 byQ = 0;
    u32 dwWidth = 0;    // pixels
    u32 dwHeight = 0;
    u16 wRestart = 0;   // restart interval, 0 none
    u8 abyQTable[128] = {};
    u32 dwQLen = 0;     // 64 or 128 bytes of tables
    u32 dwHeadLen = 0;  // bytes before the scan data in the first packet
};
// Reads the headers of the first packet of a frame: false when the offset
// is not 0 or a header runs past the packet.
bool ParseJpegFirst(const u8* p, u32 n, TJpegHead* ptHead);
// Bytes of header before the scan data of a later packet (8, or 12 with the
// restart-marker header); 0 when the packet is shorter.
u32 JpegHeadLen(const u8* p, u32 n);
// Writes SOI .. SOS for the frame.
void WriteJfifHeader(CFrameWriter& w, const TJpegHead& h);

}  // namespace rcvframe
