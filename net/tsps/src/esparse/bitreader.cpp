// The bit reader and the NAL head copy the header parsers read through.
#include <algorithm>
#include <cstring>

#include "tsps/esparse.h"

// Reads bits most significant first; m_dwBitsLeft counts the unread low bits of the byte at
// m_dwPos, so one read may span bytes. A NULL buffer gets length 0, so the first read sets the
// overrun flag.
void TBitReader::Init(const u8* pbyData, u32 dwLen) {
    m_pbyData = pbyData;
    m_dwLen = pbyData ? dwLen : 0;
    m_dwPos = 0;
    m_dwBitsLeft = 8;
    m_bOverrun = false;
}

// Example: on byte 0xB4 (1011 0100), Read(3) returns 5 and leaves 5 bits in that byte. Once the
// end is reached the overrun flag stays set, and callers test it after a run of reads rather than
// after each one.
u32 TBitReader::Read(u32 dwBits) {
    u32 v = 0;
    while (dwBits > 0) {
        if (m_dwPos >= m_dwLen) {
            m_bOverrun = true;
            // What is left reads as zeros.
            v = dwBits >= 32 ? 0 : v << dwBits;
            return v;
        }
        const u32 n = std::min(dwBits, m_dwBitsLeft);
        const u32 shift = m_dwBitsLeft - n;
        const u32 bits = (static_cast<u32>(m_pbyData[m_dwPos]) >> shift) & ((1u << n) - 1);
        v = n >= 32 ? bits : (v << n) | bits;
        dwBits -= n;
        m_dwBitsLeft -= n;
        if (m_dwBitsLeft == 0) {
            ++m_dwPos;
            m_dwBitsLeft = 8;
        }
    }
    return v;
}

// Read returns at most 32 bits, so a long skip goes in 32-bit steps.
void TBitReader::Skip(u32 dwBits) {
    while (dwBits > 32) {
        Read(32);
        dwBits -= 32;
    }
    Read(dwBits);
}

// Exp-Golomb: leading zeros, a one, then that many value bits. Example: 00111 gives zeros=2 and
// suffix 3, so 3+3=6. An overrun inside the zero run returns 0; a run of 32 zeros stops counting
// and the result is capped at 0xFFFFFFFF.
u32 TBitReader::ReadUe() {
    u32 zeros = 0;
    while (Read(1) == 0) {
        if (m_bOverrun) return 0;
        if (++zeros == 32) break;
    }
    const u64 v = (u64{1} << zeros) - 1 + Read(zeros);
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(v);
}

// Odd codes map to positive values, even ones to negative: 3 gives 2, 4 gives -2.
i32 TBitReader::ReadSe() {
    const u32 k = ReadUe();
    return (k & 1) ? static_cast<i32>((u64{k} + 1) / 2) : -static_cast<i32>(k / 2);
}

// Removes emulation-prevention bytes in place inside the copy; the write index never passes the
// read index, so no byte is overwritten before it is read. A NULL source leaves the reader empty.
void NaluHeadCopy(u32 dwLen, TNaluHeadCopy* ptCopy, const u8* pbySrc) {
    if (!ptCopy) return;
    const u32 n = pbySrc ? std::min(dwLen, NALU_HEAD_COPY) : 0;
    if (n) std::memcpy(ptCopy->m_abyArea, pbySrc, n);
    u8* a = ptCopy->m_abyArea;
    u32 out = 0;
    u32 zeros = 0;
    for (u32 i = 0; i < n; ++i) {
        const u8 b = a[i];
        if (zeros >= 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        if (zeros >= 2 && b <= 0x01) {
            // A start code follows: the unit ends here.
            break;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        a[out++] = b;
    }
    ptCopy->m_tReader.Init(a, out);
}
