#pragma once
// Digest library "hashmark.dll" (built as libhashmark.so): the records and
// entry points both the library and its callers use.
#include <cstddef>
#include <cstdint>

// Digest context, embedded by its user. In-process record: field order as
// designed, 24 bytes on x86-64.
struct TNexoMD5Buffer {
    std::uint32_t dwState;       // 0: belongs to the library (1 while created)
    char* pszDigest;             // 8: digest text set by the library, HASHMARK_DIGEST_CHARS + NUL
    const std::uint8_t* pbyData; // 16: bytes to digest, set by the caller before each H264EncoderMD5
};
static_assert(sizeof(TNexoMD5Buffer) == 24);
static_assert(offsetof(TNexoMD5Buffer, pbyData) == 16);

// The digest text: 40 lower-case hex characters, the SHA-1 of the bytes
// given to one H264EncoderMD5 call.
constexpr std::size_t HASHMARK_DIGEST_CHARS = 40;

// Answers of the library's own (0 success).
enum : int { HASHMARK_OK = 0, HASHMARK_ERR_PARAM = 1, HASHMARK_ERR_MEMORY = 2, HASHMARK_ERR_DIGEST = 3 };

extern "C" {
using PFN_H264MD5Create = int (*)(TNexoMD5Buffer* pCtx);
using PFN_H264EncoderMD5 = int (*)(TNexoMD5Buffer* pCtx, std::uint32_t dwBytes);
using PFN_H264MD5Delete = void (*)(TNexoMD5Buffer* pCtx);
}
