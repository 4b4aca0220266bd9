#pragma once
// Bit reader over an unescaped RBSP: fixed-length, ue(v) and se(v) reads,
// each checked against the RBSP's length (which ends before the stop bit).
// A read past it prints the range on standard output and fails.
#include <cstdio>
#include <cstring>

#include <cstdint>

#include "zep/zeptypes.h"

using i64 = std::int64_t;

// Who wants every syntax element read, by its name (tests compare them with
// other parsers' traces).
class IH264SyntaxTrace {
public:
    virtual void OnNal(u32 dwType) = 0;
    virtual void OnSyntax(const char* szName, i64 nValue) = 0;

protected:
    ~IH264SyntaxTrace() = default;
};

class CH264Bits {
public:
    // nBytes of RBSP: the length ends before the last byte's stop bit
    // (trailing zero bytes are not part of it).
    void Init(const u8* p, u32 nBytes, IH264SyntaxTrace* pTrace) {
        m_p = p;
        m_nBytes = nBytes;
        m_pos = 0;
        m_pTrace = pTrace;
        u32 n = nBytes;
        while (n && p[n - 1] == 0) --n;
        m_len = n ? (n - 1) * 8 + (7 - static_cast<u32>(__builtin_ctz(p[n - 1]))) : 0;
    }
    u32 Pos() const { return m_pos; }
    u32 Len() const { return m_len; }
    bool MoreRbspData() const { return m_pos < m_len; }
    // Byte of the RBSP at the read position's byte (the position rounded up).
    u32 BytePos() const { return (m_pos + 7) / 8; }
    void SetBytePos(u32 n) { m_pos = n * 8; }
    u32 Bytes() const { return m_nBytes; }
    const u8* Data() const { return m_p; }

    // 1 to 32 bits.
    bool U(u32 n, u32* pv, const char* szName) {
        if (m_pos + n > m_len) return OutOfRange(n);
        *pv = static_cast<u32>(Peek64() >> (64 - n));
        m_pos += n;
        Trace(szName, *pv);
        return true;
    }
    bool Ue(u32* pv, const char* szName) {
        const u64 w = Peek64();
        const u32 lz = w ? static_cast<u32>(__builtin_clzll(w)) : 64;
        if (lz <= 28) {
            const u32 total = 2 * lz + 1;
            if (m_pos + total > m_len) return OutOfRange(total);
            *pv = static_cast<u32>((w >> (64 - total)) - 1);
            m_pos += total;
        } else {
            // Long codes, bit by bit: at most 31 leading zeros.
            u32 zeros = 0, bit = 0;
            for (;;) {
                if (m_pos >= m_len) return OutOfRange(1);
                bit = Bit();
                if (bit) break;
                if (++zeros > 31) return OutOfRange(1);
            }
            u64 v = 1;
            for (u32 i = 0; i < zeros; ++i) {
                if (m_pos >= m_len) return OutOfRange(zeros - i);
                v = (v << 1) | Bit();
            }
            if (v - 1 > 0xFFFFFFFEull) return OutOfRange(0);
            *pv = static_cast<u32>(v - 1);
        }
        Trace(szName, *pv);
        return true;
    }
    bool Se(i32* pv, const char* szName) {
        u32 k = 0;
        IH264SyntaxTrace* t = m_pTrace;
        m_pTrace = nullptr;
        const bool ok = Ue(&k, szName);
        m_pTrace = t;
        if (!ok) return false;
        const i64 v = (k & 1) ? static_cast<i64>((k + 1ull) / 2) : -static_cast<i64>(k / 2);
        *pv = static_cast<i32>(v);
        Trace(szName, v);
        return true;
    }

private:
    u32 Bit() {
        const u32 b = (m_p[m_pos >> 3] >> (7 - (m_pos & 7))) & 1;
        ++m_pos;
        return b;
    }
    u64 Peek64() const {
        const u32 byte = m_pos >> 3;
        u64 w = 0;
        if (byte + 8 <= m_nBytes) {
            std::memcpy(&w, m_p + byte, 8);
            w = __builtin_bswap64(w);
        } else {
            for (u32 i = 0; i < 8; ++i) w = (w << 8) | (byte + i < m_nBytes ? m_p[byte + i] : 0);
        }
        return w << (m_pos & 7);
    }
    bool OutOfRange(u32 n) const {
        std::printf("bitstream out of range: start addr:%p tail addr:%p real len:%d len1:%d\n",
                    static_cast<const void*>(m_p), static_cast<const void*>(m_p + m_nBytes), static_cast<int>(m_len),
                    static_cast<int>(m_pos + n));
        return false;
    }
    void Trace(const char* szName, i64 v) const {
        if (m_pTrace) m_pTrace->OnSyntax(szName, v);
    }

    const u8* m_p = nullptr;
    u32 m_nBytes = 0;
    u32 m_len = 0;  // bits
    u32 m_pos = 0;
    IH264SyntaxTrace* m_pTrace = nullptr;
};
