// VxvAES: the checks, key and vector handling and result rules around the
// cryptographic library's AES.
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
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
    thread_local std::unique_ptr<EVP_CIPHER_CTX, TCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return -5;
    const EVP_CIPHER* c = Cipher(dwKeyLen, byMode);
    if (!c) return -5;
    if (EVP_CipherInit_ex(ctx.get(), c, nullptr, pbyKey, byMode == 1 ? nullptr : iv,
                          byDirection == 0 ? 1 : 0) != 1)
        return -5;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int nOut = 0;
    if (EVP_CipherUpdate(ctx.get(), pbyOut, &nOut, pbyIn, static_cast<int>(dwBytes)) != 1 ||
        nOut != static_cast<int>(dwBytes))
        return -5;
    return static_cast<int>(dwBytes * 8);
}
