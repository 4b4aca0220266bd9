#pragma once
// Bit reader over one kept parameter set (a NAL unit's payload): it skips the
// emulation-prevention bytes (a 0x03 after two zero bytes) and never reads
// past the unit. A read beyond the end gives zeros and marks the reader
// overrun, so a unit too short for its fields reads as absent.
#include "zep/zeptypes.h"

class CMp4BitReader {
public:
    CMp4BitReader(const u8* pbyData, u32 dwSize) : m_p(pbyData), m_dwSize(dwSize) {}

    // Up to 32 bits, most significant first.
    u32 Bits(u32 dwCount) {
        u32 v = 0;
        for (u32 i = 0; i < dwCount; ++i) v = v << 1 | Bit();
        return v;
    }
    u32 Bit() {
        if (m_nBit == 0) {
            if (!NextByte()) {
                m_bOverrun = true;
                return 0;
            }
            m_nBit = 8;
        }
        --m_nBit;
        return (m_byCur >> m_nBit) & 1u;
    }
    void Skip(u32 dwCount) {
        for (u32 i = 0; i < dwCount && !m_bOverrun; ++i) Bit();
    }
    // Unsigned Exp-Golomb code; more than 31 leading zeros is a broken unit.
    u32 Ue() {
        u32 dwZeros = 0;
        while (Bit() == 0) {
            if (m_bOverrun || ++dwZeros > 31) {
                m_bOverrun = true;
                return 0;
            }
        }
        if (dwZeros == 0) return 0;
        return static_cast<u32>((1ull << dwZeros) - 1 + Bits(dwZeros));
    }
    bool Overrun() const { return m_bOverrun; }

private:
    bool NextByte() {
        if (m_dwPos >= m_dwSize) return false;
        if (m_dwZeros >= 2 && m_p[m_dwPos] == 0x03) {
            m_dwZeros = 0;
            if (++m_dwPos >= m_dwSize) return false;
        }
        m_byCur = m_p[m_dwPos++];
        m_dwZeros = m_byCur == 0 ? m_dwZeros + 1 : 0;
        return true;
    }

    const u8* m_p;
    u32 m_dwSize;
    u32 m_dwPos = 0;
    u32 m_dwZeros = 0;  // zero bytes just read, for the emulation-prevention rule
    u8 m_byCur = 0;
    int m_nBit = 0;     // bits of m_byCur not yet read
    bool m_bOverrun = false;
};
