// RTP payload encryption: padding, vectors, limits and the ciphers.
#include "medianet/rtpcrypt.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>

#include "medianet/netlog.h"
#include "medianet/rtpwire.h"
#include "tsps/tsps.h"

namespace {

// Deleter that lets unique_ptr release a cipher context.
struct TCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct TCipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// The library's own context with the legacy provider (DES) loaded; made once
// and kept for the process. Fetched ciphers are kept with it.
struct TDesContext {
    OSSL_LIB_CTX* ctx = nullptr;
    OSSL_PROVIDER* legacy = nullptr;  // loaded into ctx; unloaded before it is freed
    OSSL_PROVIDER* deflt = nullptr;
    std::unique_ptr<EVP_CIPHER, TCipherFree> ecb, cbc;
    // If the context or either provider fails to load, or a fetch fails, the cipher pointers stay
    // null and RtpDes returns false. Nothing retries later.
    TDesContext() {
        ctx = OSSL_LIB_CTX_new();
        if (!ctx) return;
        legacy = OSSL_PROVIDER_load(ctx, "legacy");
        deflt = OSSL_PROVIDER_load(ctx, "default");
        if (!legacy || !deflt) return;
        ecb.reset(EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr));
        cbc.reset(EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr));
    }
    ~TDesContext() {
        // The fetched ciphers are freed first, because they come from the providers that are
        // unloaded next.
        ecb.reset();
        cbc.reset();
        // Each load is a reference the context does not drop by itself.
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (deflt) OSSL_PROVIDER_unload(deflt);
        OSSL_LIB_CTX_free(ctx);
    }
    TDesContext(const TDesContext&) = delete;
    TDesContext& operator=(const TDesContext&) = delete;
};

TDesContext& DesContext() {
    // A function-local static, so it is built on the first call, once, and destroyed at process
    // exit.
    static TDesContext s;
    return s;
}

}  // namespace

void RtpAesVector(u16 wSeq, u32 dwTimeStamp, u8 (&abyIV)[16]) {
    u8 six[6];
    RtpPut16(six, wSeq);
    RtpPut32(six + 2, dwTimeStamp);
    // The 16 bytes are the six-byte sequence-and-timestamp pattern written twice, then its first
    // four bytes again.
    for (u32 i = 0; i < 16; ++i) abyIV[i] = six[i % 6];
}

void RtpDesVector(u16 wSeq, u32 dwTimeStamp, u8 (&abyIV)[8]) {
    RtpPut16(abyIV, wSeq);
    RtpPut32(abyIV + 2, dwTimeStamp);
    // The 8 bytes are the sequence number, the timestamp, then the sequence number again.
    RtpPut16(abyIV + 6, wSeq);
}

// The data is transformed in place, so it must be whole 8-byte blocks. Mode 0 is ECB and ignores
// the vector; mode 1 is CBC. Any other mode fails.
bool RtpDes(u8* pbyData, u32 dwLen, const u8* pbyKey8, u32 dwMode, const u8 (&abyIV)[8], bool bEncrypt) {
    if (dwLen % 8 != 0 || dwMode > 1) return false;
    TDesContext& d = DesContext();
    EVP_CIPHER* c = dwMode == 0 ? d.ecb.get() : d.cbc.get();
    if (!c) return false;
    // Zero bytes succeed without a context, but only if the cipher was fetched.
    if (dwLen == 0) return true;
    std::unique_ptr<EVP_CIPHER_CTX, TCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), c, pbyKey8, dwMode == 0 ? nullptr : abyIV, bEncrypt ? 1 : 0,
                                   nullptr) != 1)
        return false;
    // With padding off and whole blocks, Update alone emits every byte, so no final call is made.
    // The n check confirms that all bytes were written.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0;
    return EVP_CipherUpdate(ctx.get(), pbyData, &n, pbyData, static_cast<int>(dwLen)) == 1 &&
           n == static_cast<int>(dwLen);
}

u16 EncryptRtpData(TRtpEncryptor& tEnc, TRtpPack* ptPack, u16 wSeq) {
    const TRtpCryptKey& k = tEnc.m_tKey;
    // With no key the packet goes out unchanged and the call reports success.
    if (k.m_abyKey.empty()) return 0;
    if (!tEnc.m_pbyEncryptInBuf || !tEnc.m_pbyEncryptOutBuf) {
        MedianetLevelLine(14, "[EncryptRtpData] step 1 (NULL==m_pbyEncryptOut/InBuf) return ... \n");
        return RTP_ERR_ENCRYPT;
    }
    const i32 nLen = ptPack->m_nRealSize;
    const u32 dwBlock = k.m_byMode == RTP_CRYPT_AES ? 16 : k.m_byMode == RTP_CRYPT_DES ? 8 : 1;
    // Padding fills the payload up to the block size. For AES, 100 bytes gives 100 % 16 = 4, so 12
    // bytes of padding and 112 in all. For DES the same 100 bytes gives 4 bytes of padding and 104
    // in all.
    const u32 dwPad = nLen % static_cast<i32>(dwBlock) == 0 ? 0 : dwBlock - static_cast<u32>(nLen) % dwBlock;
    const i32 nReal = nLen + static_cast<i32>(dwPad);
    if (nLen < 0 || nReal > MAX_SND_ENCRYPT_PACK_SIZE) {
        MedianetLevelLine(14, "[EncryptRtpData] step 3 (m_nRealSize=%d>MAX_SND_ENCRYPT_PACK_SIZE) return ... \n",
                          nReal);
        return RTP_ERR_ENCRYPT;
    }
    // Modes other than AES and DES have no cipher, so the packet is left as it was, once the size
    // check has passed.
    if (dwBlock == 1) return 0;  // no cipher for other modes
    // AES reads from the in buffer and writes to the out buffer. DES works in place in the out
    // buffer. Either way the result ends up in the out buffer.
    u8* in = k.m_byMode == RTP_CRYPT_AES ? tEnc.m_pbyEncryptInBuf.get() : tEnc.m_pbyEncryptOutBuf.get();
    if (nLen) std::memcpy(in, ptPack->m_pRealData, static_cast<std::size_t>(nLen));
    if (dwPad) {
        // The padding is zero bytes followed by the count in the last byte. For example, a pad of
        // 4 gives 00 00 00 04.
        std::memset(in + nLen, 0, dwPad - 1);
        in[nReal - 1] = static_cast<u8>(dwPad);
    }
    if (k.m_byMode == RTP_CRYPT_AES) {
        u8 iv[16];
        RtpAesVector(wSeq, ptPack->m_dwTimeStamp, iv);
        const int r = VxvAES(tEnc.m_pbyEncryptOutBuf.get(), 0, k.m_abyKey.data(), static_cast<u32>(k.m_abyKey.size()),
                             k.m_byAesMode, iv, in, static_cast<u32>(nReal));
        if (r < 0) {
            MedianetLevelLine(14, "[EncryptRtpData] VxvAES Err, nAesRet=%d return ... \n", r);
            return RTP_ERR_ENCRYPT;
        }
    } else {
        u8 iv[8];
        RtpDesVector(wSeq, ptPack->m_dwTimeStamp, iv);
        if (k.m_abyKey.size() < 8 || !RtpDes(in, static_cast<u32>(nReal), k.m_abyKey.data(), k.m_dwDesMode, iv, true)) {
            MedianetLevelLine(14, "[EncryptRtpData] DES failed return ... \n");
            return RTP_ERR_ENCRYPT;
        }
    }
    // The packet now points at the encryptor's out buffer, which the next call overwrites.
    ptPack->m_pRealData = tEnc.m_pbyEncryptOutBuf.get();
    ptPack->m_nRealSize = nReal;
    ptPack->m_byPadNum = static_cast<u8>(dwPad);
    ptPack->m_nPreBufSize = 0;
    return 0;
}

// Returns 1 on success or when there is no key, and 0 on any failure.
int DecryptRtpData(TRtpDecryptor& tDec, TRtpPack* ptPack) {
    const TRtpCryptKey& k = tDec.m_tKey;
    if (k.m_abyKey.empty()) return 1;
    // The counter advances on each call that has a key. Logging happens on the 1st, 21st, 41st
    // call and so on.
    const bool bLog = tDec.m_dwPackCount++ % 20 == 0;
    if (!tDec.m_pbyDecryptOutBuf) {
        if (bLog) MedianetLevelLine(15, "[DecryptRtpData] step 0 (NULL==m_pbyDecryptOutBuf) return ... \n");
        return 0;
    }
    // On a payload-type mismatch, the callback may change the active type through its context. The
    // check is then repeated.
    if (ptPack->m_byPayload != tDec.m_byRmtActivePT) {
        if (tDec.m_pfnPtChange) tDec.m_pfnPtChange(ptPack, tDec.m_pPtChangeContext);
        if (ptPack->m_byPayload != tDec.m_byRmtActivePT) {
            if (bLog)
                MedianetLevelLine(15, "[DecryptRtpData] step 1 (%d != %d) return ... \n", ptPack->m_byPayload,
                                  tDec.m_byRmtActivePT);
            return 0;
        }
    }
    const i32 nLen = ptPack->m_nRealSize;
    // The length must fit the decrypt buffer, and a non-empty payload needs data.
    if (nLen < 0 || nLen > static_cast<i32>(RTP_DECRYPT_BUF_LEN) || (nLen > 0 && !ptPack->m_pRealData)) return 0;
    if (k.m_byMode == RTP_CRYPT_AES) {
        if (nLen % 16 != 0) {
            if (bLog) MedianetLevelLine(15, "[DecryptRtpData AES] step 3 (m_nRealSize=%d) return ... \n", nLen);
            return 0;
        }
        u8 iv[16];
        RtpAesVector(ptPack->m_wSequence, ptPack->m_dwTimeStamp, iv);
        const int r = VxvAES(tDec.m_pbyDecryptOutBuf.get(), 1, k.m_abyKey.data(), static_cast<u32>(k.m_abyKey.size()),
                             k.m_byAesMode, iv, ptPack->m_pRealData, static_cast<u32>(nLen));
        if (r < 0) {
            if (bLog) MedianetLevelLine(15, "[DecryptRtpData AES] step 4 VxvAES Err, nAesRet=%d return ... \n", r);
            return 0;
        }
        // AES output goes to the decrypt buffer, whereas DES decrypts in place in the packet's own
        // data.
        ptPack->m_pRealData = tDec.m_pbyDecryptOutBuf.get();
    } else if (k.m_byMode == RTP_CRYPT_DES) {
        if (nLen % 8 != 0) {
            if (bLog) MedianetLevelLine(15, "[DecryptRtpData DES] step 3 (m_nRealSize=%d) return ... \n", nLen);
            return 0;
        }
        u8 iv[8];
        RtpDesVector(ptPack->m_wSequence, ptPack->m_dwTimeStamp, iv);
        if (k.m_abyKey.size() < 8 ||
            !RtpDes(ptPack->m_pRealData, static_cast<u32>(nLen), k.m_abyKey.data(), k.m_dwDesMode, iv, false))
            return 0;
    }
    // Padding is stripped only when the packet is flagged as padded, for any mode. For example,
    // 112 bytes ending in 12 leaves 100.
    if (ptPack->m_byPadNum) {
        // The last plain byte counts the padding: 1 up to the payload's length.
        const u8 p = nLen > 0 ? ptPack->m_pRealData[nLen - 1] : 0;
        if (p == 0 || p > nLen) {
            if (bLog) MedianetLevelLine(15, "[DecryptRtpData] padding %d of %d bytes return ... \n", p, nLen);
            return 0;
        }
        ptPack->m_nRealSize = nLen - p;
        ptPack->m_byPadNum = p;
    }
    return 1;
}
