#pragma once
// The compressed-frame record, the element ring with its cache mark, and the
// frame queue built on it.
#include <memory>

#include "nexort/nexoapi.h"
#include "nexort/nexolock.h"
#include "vxmedia/vxmediarec.h"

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
// Describes at most n readable elements as one region from the read
// position, plus a second from the start of the storage when they wrap.
// Lengths are in bytes; the second region is NULL/0 when one suffices. Moves
// no position. Returns the element count.
NEXO_API u32 GetReadRegions(TCacheBuffer* pBuf, u32 n, u8** ppRegion1, u32* pLen1, u8** ppRegion2, u32* pLen2);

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
    // Frames held.
    u32 GetFrameNum();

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
