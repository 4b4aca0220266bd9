// Stand-in of the media cipher library: AES-128-GCM frames under a key
// derived from the caller's key record.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "outside/vxssl.h"

#define VXSSL_API extern "C" __attribute__((visibility("default")))

namespace {

// Deleter for the unique_ptr below, so the cipher context is freed on every return path of
// MediaCipherDecProcess.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One handle from MediaCipherCreate; it has no key until MediaCipherDecUpdateVkek succeeds, and
// the destructor wipes the key.
struct TCipher {
    std::mutex lock;                          // guards key and hasKey
    unsigned char key[VXSSL_KEY_BYTES] = {};
    bool hasKey = false;
    ~TCipher() { OPENSSL_cleanse(key, sizeof key); }
};

// SHA-256 over the vkek bytes, then the version bytes; the first VXSSL_KEY_BYTES bytes of the
// digest become the key. False when any digest step fails, with key left untouched.
bool DeriveKey(const tagExtVkekInfo& v, unsigned char* key) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md || !EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) ||
        !EVP_DigestUpdate(md.get(), v.m_abyVkek, v.m_dwVkekLen) ||
        !EVP_DigestUpdate(md.get(), v.m_abyVesion, v.m_dwVesionLen) || !EVP_DigestFinal_ex(md.get(), out, &len))
        return false;
    std::memcpy(key, out, VXSSL_KEY_BYTES);
    OPENSSL_cleanse(out, sizeof out);
    return true;
}

}  // namespace

VXSSL_API void* MediaCipherCreate(tagMediaCipherCreateParam* pParam) {
    // Only mode 1 gives a handle; any other mode, or no memory, gives null.
    if (!pParam || pParam->dwMode != 1) return nullptr;
    return new (std::nothrow) TCipher;
}

VXSSL_API int MediaCipherDecSetParam(void* hCipher, tagMediaCipherDecParam* pParam) {
    // Only the arguments are checked; nothing is stored.
    return (hCipher && pParam) ? VXSSL_OK : VXSSL_ERR_PARAM;
}

VXSSL_API int MediaCipherDecUpdateVkek(void* hCipher, tagExtVkekInfo* pVkek) {
    // The length checks keep both digest reads inside the record's fixed arrays; an empty vkek is
    // refused, an empty version is allowed.
    if (!hCipher || !pVkek || pVkek->m_dwVkekLen == 0 || pVkek->m_dwVkekLen > sizeof pVkek->m_abyVkek ||
        pVkek->m_dwVesionLen > sizeof pVkek->m_abyVesion)
        return VXSSL_ERR_PARAM;
    auto* c = static_cast<TCipher*>(hCipher);
    unsigned char key[VXSSL_KEY_BYTES];
    // The key is derived outside the lock; only the copy into the handle is guarded.
    if (!DeriveKey(*pVkek, key)) return VXSSL_ERR_CRYPTO;
    std::lock_guard<std::mutex> lk(c->lock);
    std::memcpy(c->key, key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    c->hasKey = true;
    return VXSSL_OK;
}

VXSSL_API int MediaCipherDecProcess(void* hCipher, tagFrameData* pIn, tagFrameData* pOut, tagExtMediaInfo* /*pMedia*/,
                                    tagExtAuthInfo* /*pAuth*/) {
    if (!hCipher || !pIn || !pOut || !pIn->pbyData || !pOut->pbyData) return VXSSL_ERR_PARAM;
    // A frame is nonce, then body, then tag; the body is dwDataLen minus both, and may be empty.
    if (pIn->dwDataLen < VXSSL_NONCE_BYTES + VXSSL_TAG_BYTES) return VXSSL_ERR_FRAME;
    auto* c = static_cast<TCipher*>(hCipher);
    // The key is copied under the lock, so a key update during this call does not change this
    // frame's key.
    unsigned char key[VXSSL_KEY_BYTES];
    {
        std::lock_guard<std::mutex> lk(c->lock);
        if (!c->hasKey) return VXSSL_ERR_NO_KEY;
        std::memcpy(key, c->key, sizeof key);
    }
    const unsigned char* nonce = pIn->pbyData;
    const unsigned char* body = nonce + VXSSL_NONCE_BYTES;
    const int bodyLen = static_cast<int>(pIn->dwDataLen - VXSSL_NONCE_BYTES - VXSSL_TAG_BYTES);
    unsigned char tag[VXSSL_TAG_BYTES];
    std::memcpy(tag, body + bodyLen, sizeof tag);

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    // The IV length must be set before the key and nonce are given, and the expected tag before
    // the final step checks it.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, VXSSL_NONCE_BYTES, nullptr) &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) &&
                    EVP_DecryptUpdate(ctx.get(), pOut->pbyData, &len, body, bodyLen) &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, VXSSL_TAG_BYTES, tag);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) return VXSSL_ERR_CRYPTO;
    // A tag mismatch fails here; the plaintext already written to pOut is wiped, so no
    // unauthenticated bytes stay in it.
    if (EVP_DecryptFinal_ex(ctx.get(), pOut->pbyData + len, &fin) <= 0) {
        OPENSSL_cleanse(pOut->pbyData, static_cast<size_t>(bodyLen));
        return VXSSL_ERR_AUTH;
    }
    pOut->dwDataLen = static_cast<std::uint32_t>(len + fin);
    return VXSSL_OK;
}

VXSSL_API int MediaCipherDestory(void* hCipher) {
    if (!hCipher) return VXSSL_ERR_PARAM;
    // The destructor wipes the key before the memory goes.
    delete static_cast<TCipher*>(hCipher);
    return VXSSL_OK;
}
