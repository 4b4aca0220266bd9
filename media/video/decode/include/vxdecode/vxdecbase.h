#pragma once
// What the rest of the media libraries use of the video decoder: the frame
// record, the decoder's scoped lock and the two-region read of a ring.
#include <cstddef>
#include <mutex>

#include "nexort/loopbuf.h"

// One raw or decoded frame (video or audio). An in-process record: field
// order as designed, 72 bytes on x86-64 because the data pointer is 8 bytes.
struct __tVXFrameInfo {
    u8* m_pData;            // 0: picture or sound bytes; kind 2: the decoder's hand-over record
    u32 m_dwLength;         // 8: bytes
    u32 m_dwKind;           // 12: 0 picture in memory, 1 audio PCM / capture parameters, 2 decoder GPU surface
    u32 m_dwState;          // 16: 0 from the decoders; the player accepts 0..2
    u32 m_dwFrameId;        // 20
    u32 m_dwReserved;       // 24
    u64 m_qwNetTimeStamp;   // 32: the compressed frame's 32-bit time stamp, high half 0
    u64 m_qwMediaTimeStamp; // 40: the compressed frame's raw time stamp
    u32 m_dwFrameType;      // 48: 101 RGB24, 102 ARGB32, 108 YUY2, 111 NV12, 112 I420; audio: media type
    u16 m_wFrameRate;       // 52: audio: channels
    u16 m_wWidth;           // 54: audio: bits per sample
    u16 m_wHeight;          // 56: audio: sample rate
    u16 m_wFrameFlags;      // 58: kind byte of the compressed frame
    u16 m_wReserved0;       // 60
    u16 m_wReserved1;       // 62
    u16 m_wAudioValue1;     // 64: audio value passed on (encoder bitrate in capture parameters)
    u16 m_wAudioValue2;     // 66: audio value passed on
    u16 m_wReserved2;       // 68
    u16 m_wAudioValue3;     // 70: audio value passed on
};
static_assert(sizeof(__tVXFrameInfo) == 72);
static_assert(offsetof(__tVXFrameInfo, m_qwNetTimeStamp) == 32);
static_assert(offsetof(__tVXFrameInfo, m_dwFrameType) == 48);

// Enters the given lock at construction and leaves it at destruction.
class NEXO_EXPORT CMfxDecFuncLock {
public:
    explicit CMfxDecFuncLock(std::recursive_mutex* pCs) : m_pCs(pCs) {
        if (m_pCs) m_pCs->lock();
    }
    explicit CMfxDecFuncLock(CNexoLock* pLock) : CMfxDecFuncLock(pLock ? &pLock->Native() : nullptr) {}
    virtual ~CMfxDecFuncLock() {
        if (m_pCs) m_pCs->unlock();
    }
    CMfxDecFuncLock(const CMfxDecFuncLock&) = delete;
    CMfxDecFuncLock& operator=(const CMfxDecFuncLock&) = delete;

private:
    std::recursive_mutex* m_pCs;
};

// Describes at most n readable elements of a ring as one region from the read
// position, plus a second from the start of the storage when they wrap.
// Lengths are in bytes; the second region is NULL/0 when one suffices. Moves
// no position. Returns the element count.
NEXO_API u32 GetReadRegions(TCacheBuffer* pBuf, u32 n, u8** ppRegion1, u32* pLen1, u8** ppRegion2, u32* pLen2);
