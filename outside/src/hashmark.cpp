// Stand-in of the digest library: SHA-1 of each buffer, as 40 hex characters.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "outside/hashmark.h"

#define HASHMARK_API extern "C" __attribute__((visibility("default")))

// Allocates a zeroed buffer of HASHMARK_DIGEST_CHARS plus one byte, so the digest text is always
// terminated, and sets dwState to 1, the only state H264EncoderMD5 accepts.
HASHMARK_API int H264MD5Create(TNexoMD5Buffer* pCtx) {
    if (!pCtx) return HASHMARK_ERR_PARAM;
    auto* text = static_cast<char*>(std::calloc(HASHMARK_DIGEST_CHARS + 1, 1));
    if (!text) return HASHMARK_ERR_MEMORY;
    pCtx->pszDigest = text;
    pCtx->dwState = 1;
    return HASHMARK_OK;
}

// Hashes dwBytes of pbyData with SHA-1 and writes two lowercase hex characters per digest byte;
// null data with zero bytes is hashed as an empty buffer through kEmpty.
HASHMARK_API int H264EncoderMD5(TNexoMD5Buffer* pCtx, std::uint32_t dwBytes) {
    if (!pCtx || pCtx->dwState != 1 || !pCtx->pszDigest || (!pCtx->pbyData && dwBytes)) return HASHMARK_ERR_PARAM;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    static const unsigned char kEmpty = 0;
    if (!EVP_Digest(pCtx->pbyData ? pCtx->pbyData : &kEmpty, dwBytes, md, &len, EVP_sha1(), nullptr) ||
        len * 2 != HASHMARK_DIGEST_CHARS)
        return HASHMARK_ERR_DIGEST;
    // Each snprintf writes two characters and a terminator that the next pair overwrites; the last
    // terminator lands on the spare byte from H264MD5Create.
    for (unsigned int i = 0; i < len; ++i) std::snprintf(pCtx->pszDigest + 2 * i, 3, "%02x", md[i]);
    return HASHMARK_OK;
}

// Frees the digest text and sets dwState to 0, so H264EncoderMD5 refuses this context until
// H264MD5Create runs again.
HASHMARK_API void H264MD5Delete(TNexoMD5Buffer* pCtx) {
    if (!pCtx) return;
    std::free(pCtx->pszDigest);
    pCtx->pszDigest = nullptr;
    pCtx->dwState = 0;
}
