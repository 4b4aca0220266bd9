#pragma once
// Encryption in the media cipher library's frame format, made with OpenSSL
// alone: AES-128-GCM under the first 16 bytes of SHA-256(key bytes ||
// version bytes), as 12-byte nonce, cipher text, 16-byte tag. Link OpenSSL's
// crypto library (testrig_ssl).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "outside/vxssl.h"

namespace rig {

// A key record of the given key and version texts (at most 20 and 36 bytes).
inline tagExtVkekInfo VkekOf(const std::string& key, const std::string& version) {
    tagExtVkekInfo v{};
    std::memcpy(v.m_abyVkek, key.data(), key.size());
    v.m_dwVkekLen = static_cast<std::uint32_t>(key.size());
    std::memcpy(v.m_abyVesion, version.data(), version.size());
    v.m_dwVesionLen = static_cast<std::uint32_t>(version.size());
    return v;
}

// The frame the library decrypts to plain under the key record; empty when
// OpenSSL fails.
inline std::vector<std::uint8_t> VxsslEncrypt(const tagExtVkekInfo& v, const std::vector<std::uint8_t>& plain) {
    std::vector<std::uint8_t> material(v.m_abyVkek, v.m_abyVkek + v.m_dwVkekLen);
    material.insert(material.end(), v.m_abyVesion, v.m_abyVesion + v.m_dwVesionLen);
    unsigned char digest[32];
    unsigned int dlen = 0;
    if (EVP_Digest(material.data(), material.size(), digest, &dlen, EVP_sha256(), nullptr) != 1) return {};
    std::vector<std::uint8_t> frame(VXSSL_NONCE_BYTES + plain.size() + VXSSL_TAG_BYTES);
    if (RAND_bytes(frame.data(), VXSSL_NONCE_BYTES) != 1) return {};
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    const bool ok =
        c && EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, digest, frame.data()) == 1 &&
        EVP_EncryptUpdate(c, frame.data() + VXSSL_NONCE_BYTES, &len, plain.data(), static_cast<int>(plain.size())) ==
            1 &&
        EVP_EncryptFinal_ex(c, frame.data() + VXSSL_NONCE_BYTES + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, VXSSL_TAG_BYTES, frame.data() + VXSSL_NONCE_BYTES + plain.size()) ==
            1;
    EVP_CIPHER_CTX_free(c);
    return ok ? frame : std::vector<std::uint8_t>{};
}

}  // namespace rig
