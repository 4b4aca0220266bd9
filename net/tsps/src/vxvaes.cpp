// VxvAES: the checks, key and vector handling and result rules around the
// cryptographic library's AES.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "tsps/tsps.h"

namespace {

struct TCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

struct TCipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// The nine ciphers, fetched once: an implicit fetch on every call costs more
// than ciphering a packet.
class CAesCiphers {
public:
    CAesCiphers() {
        static const char* const kModes[] = {"ECB", "CBC", "CFB1"};
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m) {
                const std::string name = "AES-" + std::to_string(128 + 64 * k) + "-" + kModes[m];
                m_apCipher[k][m].reset(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
            }
    }
    const EVP_CIPHER* Get(u32 dwKeyLen, u8 byMode) const {
        return m_apCipher[(dwKeyLen - 16) / 8][byMode - 1].get();
    }

private:
    std::unique_ptr<EVP_CIPHER, TCipherFree> m_apCipher[3][3];
};

const EVP_CIPHER* Cipher(u32 dwKeyLen, u8 byMode) {
    static const CAesCiphers s_ciphers;
    return s_ciphers.Get(dwKeyLen, byMode);
}

// A thread's cipher context with the key it was set up with. Packets of one
// stream share their key and differ in their vector: setting up the key
// schedule again for every packet cost more than ciphering it, so a call
// with the same cipher, key and direction only sets the vector.
class CAesContext {
public:
    ~CAesContext() { OPENSSL_cleanse(m_abyKey, sizeof m_abyKey); }
    // The context ready for a run over pbyIV (null for ECB), or null.
    EVP_CIPHER_CTX* Ready(const EVP_CIPHER* c, const u8* pbyKey, u32 dwKeyLen, const u8* pbyIV, int nEnc) {
        if (!m_ctx) return nullptr;
        if (c == m_pCipher && nEnc == m_nEnc && dwKeyLen == m_dwKeyLen && !std::memcmp(pbyKey, m_abyKey, dwKeyLen)) {
            if (EVP_CipherInit_ex(m_ctx.get(), nullptr, nullptr, nullptr, pbyIV, nEnc) == 1) return m_ctx.get();
        } else if (EVP_CipherInit_ex(m_ctx.get(), c, nullptr, pbyKey, pbyIV, nEnc) == 1 &&
                   EVP_CIPHER_CTX_set_padding(m_ctx.get(), 0) == 1) {
            m_pCipher = c;
            m_nEnc = nEnc;
            m_dwKeyLen = dwKeyLen;
            std::memcpy(m_abyKey, pbyKey, dwKeyLen);
            return m_ctx.get();
        }
        Forget();
        return nullptr;
    }
    void Forget() { m_pCipher = nullptr; }

private:
    std::unique_ptr<EVP_CIPHER_CTX, TCtxFree> m_ctx{EVP_CIPHER_CTX_new()};
    const EVP_CIPHER* m_pCipher = nullptr;  // null: no key set up
    int m_nEnc = 0;
    u32 m_dwKeyLen = 0;
    u8 m_abyKey[32] = {};
};

}  // namespace

int VxvAES(u8* pbyOut, u8 byDirection, const u8* pbyKey, u32 dwKeyLen, u8 byMode, const u8* pbyIV, const u8* pbyIn,
           u32 dwInLen) {
    if (byDirection > 1) return -1;
    if (dwKeyLen != 16 && dwKeyLen != 24 && dwKeyLen != 32) return -2;
    if (byMode < 1 || byMode > 3) return -4;
    if (!pbyKey || ((!pbyOut || !pbyIn) && dwInLen >= TS_AES_BLOCK)) return -3;
    const u32 dwBytes = dwInLen / TS_AES_BLOCK * TS_AES_BLOCK;
    if (dwBytes > INT_MAX / 8) return -3;
    if (dwBytes == 0) return 0;
    u8 iv[TS_AES_BLOCK] = {};
    if (pbyIV) std::copy(pbyIV, pbyIV + TS_AES_BLOCK, iv);
    // One context per thread, kept: making one per call costs more than the
    // cipher itself on packet-sized inputs.
    thread_local CAesContext s_ctx;
    const EVP_CIPHER* c = Cipher(dwKeyLen, byMode);
    if (!c) return -5;
    EVP_CIPHER_CTX* ctx = s_ctx.Ready(c, pbyKey, dwKeyLen, byMode == 1 ? nullptr : iv, byDirection == 0 ? 1 : 0);
    if (!ctx) return -5;
    int nOut = 0;
    if (EVP_CipherUpdate(ctx, pbyOut, &nOut, pbyIn, static_cast<int>(dwBytes)) != 1 ||
        nOut != static_cast<int>(dwBytes)) {
        s_ctx.Forget();
        return -5;
    }
    return static_cast<int>(dwBytes * 8);
}
