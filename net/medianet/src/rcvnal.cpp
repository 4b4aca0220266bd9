// Packet forms of H.264, H.265 and SVAC as Annex B units.
#include "rcvframe.h"

namespace rcvframe {
namespace {

// A fragment whose FU byte (start bit 0x80, end bit 0x40) is p[dwFuAt]: the
// start writes a start code and the rebuilt header, every fragment its data
// after the FU byte; fragments whose start was not seen are skipped.
void Fragment(CFrameWriter& w, const u8* p, u32 n, u32 dwFuAt, const u8* pbyHead, u32 dwHeadLen, bool& bInFu) {
    if (n <= dwFuAt) return;
    const u8 fu = p[dwFuAt];
    if (fu & 0x80) {
        w.StartCode();
        w.Put(pbyHead, dwHeadLen);
        bInFu = true;
    } else if (!bInFu) {
        return;
    }
    w.Put(p + dwFuAt + 1, n - dwFuAt - 1);
    if (fu & 0x40) bInFu = false;
}

// Aggregated units from p[dwAt]: a 16-bit big-endian size, then the unit,
// each behind a start code while it fits in the packet.
void Aggregated(CFrameWriter& w, const u8* p, u32 n, u32 dwAt) {
    for (u32 pos = dwAt; pos + 2 <= n;) {
        const u32 size = u32{p[pos]} << 8 | p[pos + 1];
        pos += 2;
        if (size == 0 || size > n - pos) break;
        w.Unit(p + pos, size);
        pos += size;
    }
}

}  // namespace

void H264Packet(CFrameWriter& w, const u8* p, u32 n, bool& bInFu) {
    if (n == 0) return;
    const u32 type = p[0] & 0x1F;
    if (type == 28) {  // FU-A
        if (n < 2) return;
        const u8 head = static_cast<u8>((p[0] & 0xE0) | (p[1] & 0x1F));
        Fragment(w, p, n, 1, &head, 1, bInFu);
        return;
    }
    bInFu = false;
    if (type == 24) Aggregated(w, p, n, 1);  // STAP-A
    else w.Unit(p, n);
}

void H265Packet(CFrameWriter& w, const u8* p, u32 n, bool& bInFu) {
    if (n < 2) return;
    const u32 type = (p[0] >> 1) & 0x3F;
    if (type == 49) {  // fragmentation unit
        if (n < 3) return;
        const u8 head[2] = {static_cast<u8>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]};
        Fragment(w, p, n, 2, head, 2, bInFu);
        return;
    }
    bInFu = false;
    if (type == 48) Aggregated(w, p, n, 2);  // aggregation packet: each unit checked against the packet
    else w.Unit(p, n);
}

void SvacPacket(CFrameWriter& w, const u8* p, u32 n, bool& bInFu) {
    if (n == 0) return;
    if (((p[0] >> 2) & 0x0F) == 14) {  // fragment: the type in bits 2-5 of the second byte
        if (n < 2) return;
        const u8 head = static_cast<u8>((p[0] & 0xC3) | (p[1] & 0x3C));
        Fragment(w, p, n, 1, &head, 1, bInFu);
        return;
    }
    bInFu = false;
    w.Unit(p, n);
}

}  // namespace rcvframe
