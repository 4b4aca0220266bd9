#pragma once
// RTP payload encryption: a payload format that peers of this system speak,
// not a security feature. AES (through VxvAES) or DES enciphers each payload
// under a key both ends hold, with a vector derived from the packet's
// sequence number and time stamp and no integrity check. Padding works as RTP
// padding: the last byte of the padded payload holds the padding count.
// Keys are never logged or printed.
#include <memory>
#include <vector>

#include "medianet/vxvrtp.h"
#include "zep/zeptypes.h"

enum : u16 {
    RTP_ERR_ENCRYPT = 16215,
};

constexpr i32 MAX_SND_ENCRYPT_PACK_SIZE = 1452;  // largest payload leaving the sender
constexpr u32 RTP_ENCRYPT_BUF_LEN = 1456;
constexpr u32 RTP_DECRYPT_BUF_LEN = 8192;

enum : u8 { RTP_CRYPT_DES = 0, RTP_CRYPT_AES = 1 };

// The key and modes of one sender or receiver.
struct TRtpCryptKey {
    std::vector<u8> m_abyKey;  // empty: no encryption
    u8 m_byMode = RTP_CRYPT_AES;  // 1 AES, 0 DES, other: no cipher
    u8 m_byAesMode = 2;           // VxvAES: 1 ECB, 2 CBC, 3 CFB-1
    u32 m_dwDesMode = 0;          // 0 ECB, 1 CBC
};

// Sender side: the key and the two buffers of 1456 bytes (padded input and
// output), made by Create.
struct TRtpEncryptor {
    TRtpCryptKey m_tKey;
    std::unique_ptr<u8[]> m_pbyEncryptInBuf, m_pbyEncryptOutBuf;
    void Create() {
        m_pbyEncryptInBuf = std::make_unique<u8[]>(RTP_ENCRYPT_BUF_LEN);
        m_pbyEncryptOutBuf = std::make_unique<u8[]>(RTP_ENCRYPT_BUF_LEN);
    }
};

// Receiver side: the key, the decrypted-payload buffer, and the remote active
// payload type a packet must carry (a mismatch asks the callback once, which
// may change it, and is refused when it persists).
struct TRtpDecryptor {
    TRtpCryptKey m_tKey;
    std::unique_ptr<u8[]> m_pbyDecryptOutBuf;
    u8 m_byRmtActivePT = 0;
    void (*m_pfnPtChange)(TRtpPack* ptPack, void* pContext) = nullptr;
    void* m_pPtChangeContext = nullptr;
    u32 m_dwPackCount = 0;  // packets seen: refusals log for every 20th
    void Create() { m_pbyDecryptOutBuf = std::make_unique<u8[]>(RTP_DECRYPT_BUF_LEN); }
};

// Enciphers the payload of ptPack, which will go out with sequence number
// wSeq. On success the payload pointer, length and padding count describe
// the enciphered payload (valid until the next call). 0 or 16215.
u16 EncryptRtpData(TRtpEncryptor& tEnc, TRtpPack* ptPack, u16 wSeq);
// Deciphers a received payload (sequence number and time stamp from
// ptPack). 1: pass the packet on, with the plain payload described; 0:
// refuse it.
int DecryptRtpData(TRtpDecryptor& tDec, TRtpPack* ptPack);

// The AES and DES vectors of a packet.
void RtpAesVector(u16 wSeq, u32 dwTimeStamp, u8 (&abyIV)[16]);
void RtpDesVector(u16 wSeq, u32 dwTimeStamp, u8 (&abyIV)[8]);
// DES over the network library's own library context (the legacy provider
// loaded there, the host's default context untouched): in place, whole 8-byte
// blocks; bEncrypt, dwMode 0 ECB / 1 CBC. False on failure.
bool RtpDes(u8* pbyData, u32 dwLen, const u8* pbyKey8, u32 dwMode, const u8 (&abyIV)[8], bool bEncrypt);
