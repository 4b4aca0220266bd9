/*
 * Reads and writes the header of an uncompressed 32-bit BMP held in memory, with every field
 * little-endian. VpParseBmp checks a buffer and returns a view of its pixels without copying them.
 * VpWriteBmpHeader fills the kVpBmpHeaderLen bytes that go in front of w x h pixels.
 */
#include "vxplay/osdbmp.h"

#include <cstring>

namespace {
// The top byte is widened to u32 before its shift, so a byte of 0x80 or more does not shift into
// the sign bit of an int.
u32 GetU32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u16 GetU16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
void PutU32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void PutU16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
// Larger than any window this library draws into.
constexpr i64 kMaxSide = 32768;
}  // namespace

bool VpParseBmp(const u8* p, u32 len, TVpBmpView* pOut) {
    if (!p || len < kVpBmpHeaderLen || p[0] != 'B' || p[1] != 'M') return false;
    const u32 off = GetU32(p + 10);
    // Width and height are stored as signed values; a negative height marks rows stored top to
    // bottom, and bTopDown records this.
    const i64 w = static_cast<i32>(GetU32(p + 18));
    const i64 hSigned = static_cast<i32>(GetU32(p + 22));
    const u16 bpp = GetU16(p + 28);
    const u32 compression = GetU32(p + 30);
    const i64 h = hSigned < 0 ? -hSigned : hSigned;
    if (bpp != 32 || compression != 0 || w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return false;
    // The size check runs in 64 bits. With both sides capped at kMaxSide, the pixel bytes reach at
    // most 4 GiB, which fits easily in i64.
    if (off < kVpBmpHeaderLen || static_cast<i64>(off) + w * h * 4 > static_cast<i64>(len)) return false;
    pOut->pPixels = p + off;
    pOut->nWidth = static_cast<int>(w);
    pOut->nHeight = static_cast<int>(h);
    pOut->bTopDown = hSigned < 0;
    return true;
}

void VpWriteBmpHeader(u8* p, int w, int h) {
    std::memset(p, 0, kVpBmpHeaderLen);
    const u32 image = static_cast<u32>(w) * static_cast<u32>(h) * 4;
    p[0] = 'B';
    p[1] = 'M';
    PutU32(p + 2, image + kVpBmpHeaderLen);
    PutU32(p + 10, kVpBmpHeaderLen);
    PutU32(p + 14, 40);
    PutU32(p + 18, static_cast<u32>(w));
    PutU32(p + 22, static_cast<u32>(h));
    PutU16(p + 26, 1);
    PutU16(p + 28, 32);
    PutU32(p + 34, image);
}
