// Packet forms of H.264, H.265 and SVAC as Annex B units.
#include "rcvframe.h"

namespace rcvframe {

void H264Packet(CFrameWriter& w, const u8* p, u32 n, bool& bInFu) {
    if (n == 0) return;
    const u32 type = p[0] & 0x1F;
    if (type == 28) {  // FU-A
        if (n < 2) return;
        if (p[1] & 0x80) {
            w.StartCode();
            w.Byte(static_cast<u8>((p[0] & 0xE0) | (p[1] & 0x1F)));
            bInFu = true;
        } else if (!bInFu) {
            return;
        }
        w.Put(p + 2, n - 2);
        if (p[1] & 0x40) bInFu = false;
        return;
    }
    bInFu = false;
    if (type == 24) {  // STAP-A
        for (u32 pos = 1; pos + 2 <= n;) {
            const u32 size = u32{p[pos]} << 8 | p[pos + 1];
            pos += 2;
            if (size == 0 || size > n - pos) break;
            w.Unit(p + pos, size);
            pos += size;
        }
        return;
    }
    w.Unit(p, n);
}

void H265Packet(CFrameWriter& w, const u8* p, u32 n, bool& bInFu) {
    if (n < 2) return;
    const u32 type = (p[0] >> 1) & 0x3F;
    if (type == 49) {  // fragmentation unit
        if (n < 3) return;
        if (p[2] & 0x80) {
            w.StartCode();
            w.Byte(static_cast<u8>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)));
            w.Byte(p[1]);
            bInFu = true;
        } else if (!bInFu) {
            return;
        }
        w.Put(p + 3, n - 3);
        if (p[2] & 0x40) bInFu = false;
        return;
    }
    bInFu = false;
    if (type == 48) {  // aggregation packet: each unit checked against the packet
        for (u32 pos = 2; pos + 2 <= n;) {
            const u32 size = u32{p[pos]} << 8 | p[pos + 1];
            pos += 2;
            if (size == 0 || size > n - pos) break;
            w.Unit(p + pos, size);
            pos += size;
        }
        return;
    }
    w.Unit(p, n);
}

void SvacPacket(CFrameWriter& w, const u8* p, u32 n, bool& bInFu) {
    if (n == 0) return;
    const u32 type = (p[0] >> 2) & 0x0F;
    if (type == 14) {  // fragment: the type in bits 2-5 of the second byte
        if (n < 2) return;
        if (p[1] & 0x80) {
            w.StartCode();
            w.Byte(static_cast<u8>((p[0] & 0xC3) | (p[1] & 0x3C)));
            bInFu = true;
        } else if (!bInFu) {
            return;
        }
        w.Put(p + 2, n - 2);
        if (p[1] & 0x40) bInFu = false;
        return;
    }
    bInFu = false;
    w.Unit(p, n);
}

}  // namespace rcvframe
