#pragma once
// Helpers of the fuzz targets. A fuzz input read front to back:
// little-endian numbers and byte runs; past its end every read gives zeros
// (or nothing).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// A property the target checks: a crash libFuzzer reports with its input.
inline void FuzzCheck(bool ok) {
    if (!ok) __builtin_trap();
}

class CFuzzInput {
public:
    CFuzzInput(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}
    bool Empty() const { return m_n == 0; }
    // The next nBytes (at most 4) as a little-endian number.
    std::uint32_t Take(std::size_t nBytes) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < nBytes && m_n; ++i, ++m_p, --m_n) v |= static_cast<std::uint32_t>(*m_p) << (8 * i);
        return v;
    }
    // The next n bytes, fewer at the end.
    std::vector<std::uint8_t> Bytes(std::size_t n) {
        n = std::min(n, m_n);
        std::vector<std::uint8_t> v(m_p, m_p + n);
        m_p += n;
        m_n -= n;
        return v;
    }

private:
    const std::uint8_t* m_p;
    std::size_t m_n;
};
