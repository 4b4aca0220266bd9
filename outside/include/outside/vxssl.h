#pragma once
// Media cipher library "libvxssl-ext.dll" (built as libvxssl-ext.so): the
// records both the library and its callers use. Fields are u32 in this
// order; records holding a pointer grow with it on x86-64.
//
// An encrypted frame is AES-128-GCM: 12-byte nonce, cipher text, 16-byte tag.
// The key is the first 16 bytes of SHA-256(key bytes || version bytes) of the
// caller's key record. The decrypted frame is 28 bytes shorter than the input.
#include <cstddef>
#include <cstdint>

struct tagMediaCipherCreateParam {  // 20 bytes
    std::uint32_t dwMode;           // 0: 1 = decryption
    std::uint32_t adwReserved[4];   // 4: 0
};
static_assert(sizeof(tagMediaCipherCreateParam) == 20);

struct tagMediaCipherDecParam {     // 4 bytes
    std::uint32_t dwReserved;       // 0: 0
};
static_assert(sizeof(tagMediaCipherDecParam) == 4);

struct tagFrameData {               // 24 bytes on x86-64
    std::uint32_t dwCodec;          // 0: input: 2 H.265, 3 SVAC, 1 other video; output: 0
    std::uint8_t* pbyData;          // 8: input bytes, or the output buffer (at least the input length)
    std::uint32_t dwDataLen;        // 16: input length, or the output length written by the library
    std::uint32_t dwFrameKind;      // 20: input: 1 key frame, 2 other; output: 0
};
static_assert(sizeof(tagFrameData) == 24);
static_assert(offsetof(tagFrameData, dwDataLen) == 16);

struct tagExtMediaInfo {            // 8 bytes, zero
    std::uint32_t adwReserved[2];
};
static_assert(sizeof(tagExtMediaInfo) == 8);

struct tagExtAuthInfo {             // 4 bytes, zero
    std::uint32_t dwReserved;
};
static_assert(sizeof(tagExtAuthInfo) == 4);

struct tagExtVkekInfo {             // 64 bytes, the caller's key record
    std::uint8_t m_abyVkek[20];     // 0: key bytes
    std::uint32_t m_dwVkekLen;      // 20
    std::uint8_t m_abyVesion[36];   // 24: version bytes
    std::uint32_t m_dwVesionLen;    // 60
};
static_assert(sizeof(tagExtVkekInfo) == 64);
static_assert(offsetof(tagExtVkekInfo, m_dwVesionLen) == 60);

constexpr std::size_t VXSSL_NONCE_BYTES = 12;
constexpr std::size_t VXSSL_TAG_BYTES = 16;
constexpr std::size_t VXSSL_KEY_BYTES = 16;

// Answers of the library's own (0 success).
enum : int {
    VXSSL_OK = 0,
    VXSSL_ERR_PARAM = 1,     // NULL handle or record, bad lengths
    VXSSL_ERR_NO_KEY = 2,    // no key record given yet
    VXSSL_ERR_FRAME = 3,     // frame shorter than nonce and tag
    VXSSL_ERR_AUTH = 4,      // the frame does not decrypt under this key
    VXSSL_ERR_CRYPTO = 5,    // the cipher itself failed
};

extern "C" {
using PFN_MediaCipherCreate = void* (*)(tagMediaCipherCreateParam* pParam);
using PFN_MediaCipherDecSetParam = int (*)(void* hCipher, tagMediaCipherDecParam* pParam);
using PFN_MediaCipherDecUpdateVkek = int (*)(void* hCipher, tagExtVkekInfo* pVkek);
using PFN_MediaCipherDecProcess = int (*)(void* hCipher, tagFrameData* pIn, tagFrameData* pOut,
                                          tagExtMediaInfo* pMedia, tagExtAuthInfo* pAuth);
using PFN_MediaCipherDestory = int (*)(void* hCipher);
}
