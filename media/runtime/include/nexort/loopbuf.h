#pragma once
// The compressed-frame record, the element ring with its cache mark, and the
// frame queue built on it.
#include <memory>

#include "nexort/nexoapi.h"
#include "nexort/nexolock.h"

// One compressed frame. An in-process record: its field order is the
// design's, its size grows with the pointer (64 bytes on x86-64). The loop
// buffer stores it byte for byte ahead of the payload.
struct tagRawData {
    u8* m_pbyData;          // 0: payload bytes
    u32 m_dwReserved;       // 8
    u32 m_dwMediaType;      // 12: media type number
    u32 m_dwDataLen;        // 16: payload length
    u32 m_dwFrameId;        // 20
    u32 m_dwTimeStamp;      // 24: 32-bit media time stamp
    u32 m_dwSSRC;           // 28
    u32 m_dwUnused;         // 32
    u64 m_qwRawTimeStamp;   // 40: the loop buffer uses its low 32 bits
    union {                 // 48: 16 bytes, by media type
        struct {
            u8 m_byFrameType;   // low seven bits 0 = key frame; top two bits producer markers
            u8 m_byFrameRate;
            u16 m_wWidth;
            u16 m_wHeight;
            u8 m_abyUnused[10];
        } video;
        struct {
            u16 m_wChannels;
            u16 m_wSampleRate;
            u16 m_wBitsPerSample;
            u16 m_awExtra[3];   // passed on to the audio decoders
            u8 m_abyUnused[4];
        } audio;
    };
};
static_assert(sizeof(tagRawData) == 64);
static_assert(offsetof(tagRawData, m_qwRawTimeStamp) == 40);

// Ring of fixed-size elements; positions count elements. No lock: callers
// serialise access.
struct TCacheBuffer {
    u32 dwRead;      // read position
    u32 dwWrite;     // write position
    u32 dwCache;     // oldest element not yet released
    u32 dwCount;     // capacity in elements
    u32 dwSize;      // bytes per element
    u32 dwWriteLap;  // 1 while write has wrapped and read has not
    u32 dwReadLap;   // 1 while read has wrapped and the cache mark has not
    u8* pData;       // dwCount x dwSize bytes
};

NEXO_API TCacheBuffer* CreateBuffer(u32 dwCount, u32 dwSize);
NEXO_API int InitBuffer(TCacheBuffer* pBuf);
NEXO_API void FreeBuffer(TCacheBuffer* pBuf);
NEXO_API TCacheBuffer* ResetCachePos(TCacheBuffer* pBuf);
NEXO_API u32 ReadCacheBuffer(TCacheBuffer* pBuf, void* pDst);
NEXO_API u32 ReadBuffer(TCacheBuffer* pBuf, u8** ppOut, void* pDst, u32 n, int bConsume);
NEXO_API u32 WriteBuffer(TCacheBuffer* pBuf, const void* pSrc, u32 n);
NEXO_API int MoveReadPtr(TCacheBuffer* pBuf, int d);
NEXO_API u32 CacheBufSize(TCacheBuffer* pBuf);
NEXO_API u32 AvailableRead(TCacheBuffer* pBuf);
NEXO_API u32 AvailableWrite(TCacheBuffer* pBuf);

// Frame queue: each frame is its tagRawData header followed by its payload.
// Safe for one writer and one reader thread.
class NEXO_EXPORT CLoopBuf {
public:
    CLoopBuf();
    ~CLoopBuf();
    // Owns its ring and output buffer: never copied.
    CLoopBuf(const CLoopBuf&) = delete;
    CLoopBuf& operator=(const CLoopBuf&) = delete;

    // 0, 39 already initialised, 6 out of memory.
    u32 Init(u32 dwRingBytes, u32 dwMaxFrameBytes);
    u32 Uninit();
    u32 ClearAll();
    // 0, 6 not initialised, 11 full, 36 NULL frame, 45 frame above the maximum.
    u32 InputAFrame(const tagRawData* pFrame, void* pUnused = nullptr);
    // 0, 40 no complete frame, 45 frame above the maximum. The payload is
    // handed out in the loop buffer's own output buffer, valid until the next read.
    u32 ReadAFrame(tagRawData* pFrame, int bConsume);
    u32 GetTimeLen();
    u32 GetAvailableRead();
    u32 GetBufLen();

private:
    struct RingFree {
        void operator()(TCacheBuffer* p) const { FreeBuffer(p); }
    };
    CNexoLock m_cs;                                 // guards every field below
    std::unique_ptr<TCacheBuffer, RingFree> m_pRing;  // 1-byte elements
    u32 m_dwRingBytes = 0;
    std::unique_ptr<u8[]> m_pOutFrameBuf;
    u32 m_dwMaxFrameBytes = 0;
    u32 m_dwFrameNum = 0;
    u32 m_dwFirstTs = 0;
    u32 m_dwLastTs = 0;
};
