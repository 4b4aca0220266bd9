/*
 * Reads one decimal length per call from a text stream, skipping white space and leaving the byte
 * after the number for the next read; values outside 0..kMaxPlayFrame come back clamped and marked
 * TooLong.
 */
#include "console/lenfile.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

ELenRead ReadNextLength(std::FILE* pFile, i32* pnLen) {
    int c = std::fgetc(pFile);
    while (c != EOF && std::isspace(c)) c = std::fgetc(pFile);
    bool bNegative = false;
    if (c == '-' || c == '+') {
        bNegative = c == '-';
        c = std::fgetc(pFile);
    }
    if (c == EOF || !std::isdigit(c)) {
        if (c != EOF) std::ungetc(c, pFile);
        return ELenRead::End;
    }
    // Digits beyond the limit are still taken, so that the next read starts
    // after the number.
    std::int64_t v = 0;
    for (; c != EOF && std::isdigit(c); c = std::fgetc(pFile))
        if (v <= kMaxPlayFrame) v = v * 10 + (c - '0');
    if (c != EOF) std::ungetc(c, pFile);
    if (bNegative) v = -v;
    *pnLen = static_cast<i32>(std::clamp<std::int64_t>(v, -kMaxPlayFrame - 1, kMaxPlayFrame + 1));
    return v < 0 || v > kMaxPlayFrame ? ELenRead::TooLong : ELenRead::Ok;
}
