#pragma once
// Writes bits and Exp-Golomb codes MSB first, and wraps an RBSP into a NAL
// unit behind a four-byte start code with its emulation prevention bytes.
#include <cstdint>
#include <vector>

#include "zep/zeptypes.h"

class CVdBitWriter {
public:
    void U(u32 n, u32 v) {
        for (u32 i = n; i-- > 0;) Bit((v >> i) & 1);
    }
    void Ue(u32 v) {
        const u64 x = u64{v} + 1;
        u32 len = 0;
        while ((x >> len) > 1) ++len;
        U(len, 0);
        for (u32 i = len + 1; i-- > 0;) Bit(static_cast<u32>((x >> i) & 1));
    }
    void Se(i32 v) {
        Ue(v > 0 ? static_cast<u32>(2 * static_cast<u64>(v) - 1) : static_cast<u32>(-2 * static_cast<std::int64_t>(v)));
    }
    // rbsp_trailing_bits, then the bytes.
    std::vector<u8> Rbsp() {
        Bit(1);
        while (m_n % 8) Bit(0);
        return m_b;
    }

private:
    void Bit(u32 b) {
        if (m_n % 8 == 0) m_b.push_back(0);
        if (b) m_b.back() |= static_cast<u8>(0x80 >> (m_n % 8));
        ++m_n;
    }
    std::vector<u8> m_b;
    u32 m_n = 0;
};

// Start code, header byte and the escaped RBSP, appended to out.
inline void VdAppendNal(u32 dwRefIdc, u32 dwType, const std::vector<u8>& rbsp, std::vector<u8>* pOut) {
    std::vector<u8>& out = *pOut;
    out.reserve(out.size() + 5 + rbsp.size() + rbsp.size() / 2);
    for (u8 v : {u8{0}, u8{0}, u8{0}, u8{1}, static_cast<u8>((dwRefIdc << 5) | dwType)}) out.push_back(v);
    u32 zeros = 0;
    for (u8 v : rbsp) {
        if (zeros >= 2 && v <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(v);
        zeros = v == 0 ? zeros + 1 : 0;
    }
}
