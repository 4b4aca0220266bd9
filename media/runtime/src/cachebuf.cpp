// The element ring: read, write and cache positions with their laps, and the
// two-region view of what is readable.
#include <cstdlib>
#include <cstring>

#include "nexort/loopbuf.h"

namespace {

// Gives the write position on the same scale as dwRead. Once the writer has wrapped (dwWriteLap),
// it counts dwCount further, so the distance from dwRead stays positive. For example, with dwCount
// 8, dwRead 6 and dwWrite 2 with the lap set, this gives 10, so four elements are readable.
u64 WriteEnd(const TCacheBuffer* b) { return b->dwWrite + (b->dwWriteLap ? u64{b->dwCount} : 0); }
// Gives the read position on the same scale as dwCache: after the reader has wrapped (dwReadLap),
// it counts dwCount past the start.
u64 ReadEnd(const TCacheBuffer* b) { return b->dwRead + (b->dwReadLap ? u64{b->dwCount} : 0); }
// Clamps a negative distance to 0, so a position ahead of its partner yields no elements instead
// of a huge u32.
u32 NonNegative(i64 v) { return v > 0 ? static_cast<u32>(v) : 0; }

// Counts the elements between the read position and the write position.
u32 Readable(const TCacheBuffer* b) { return NonNegative(static_cast<i64>(WriteEnd(b)) - b->dwRead); }
// Counts the elements the reader has passed since the cache position. These are what MoveReadPtr
// may step back over and what ReadCacheBuffer returns.
u32 Cached(const TCacheBuffer* b) { return NonNegative(static_cast<i64>(ReadEnd(b)) - b->dwCache); }
// Free room ends at the cache position, not the read position, so elements kept for stepping back
// are never overwritten. Without a read lap the room is dwCount + cache - write end. For example,
// dwCount 8, cache 2 and write 5 leave 5.
u32 Writable(const TCacheBuffer* b) {
    const i64 room = b->dwReadLap ? static_cast<i64>(b->dwCache) - static_cast<i64>(WriteEnd(b))
                                  : static_cast<i64>(b->dwCount) + b->dwCache - static_cast<i64>(WriteEnd(b));
    return NonNegative(room);
}

}  // namespace

// Makes a ring of dwCount elements of dwSize bytes each. It returns nullptr when either is 0, when
// the total exceeds the u32 range, or when allocation fails. calloc zeroes the header, so every
// position and lap starts at 0; the storage itself is zeroed only by InitBuffer.
NEXO_API TCacheBuffer* CreateBuffer(u32 dwCount, u32 dwSize) {
    if (dwCount == 0 || dwSize == 0) return nullptr;
    const u64 bytes = u64{dwCount} * dwSize;
    if (bytes > 0xFFFFFFFFull) return nullptr;
    auto* b = static_cast<TCacheBuffer*>(std::calloc(1, sizeof(TCacheBuffer)));
    if (!b) return nullptr;
    b->pData = static_cast<u8*>(std::malloc(static_cast<size_t>(bytes)));
    if (!b->pData) {
        std::free(b);
        return nullptr;
    }
    b->dwCount = dwCount;
    b->dwSize = dwSize;
    return b;
}

// Rewinds all three positions and both laps and zeroes the storage; returns -1 for a null ring.
NEXO_API int InitBuffer(TCacheBuffer* b) {
    if (!b) return -1;
    b->dwRead = b->dwWrite = b->dwCache = 0;
    b->dwWriteLap = b->dwReadLap = 0;
    if (b->pData) std::memset(b->pData, 0, static_cast<size_t>(b->dwCount) * b->dwSize);
    return 0;
}

NEXO_API void FreeBuffer(TCacheBuffer* b) {
    if (!b) return;
    std::free(b->pData);
    std::free(b);
}

// Makes the read position the new cache position, which drops the elements kept behind it and
// clears the read lap.
NEXO_API TCacheBuffer* ResetCachePos(TCacheBuffer* b) {
    if (!b) return nullptr;
    b->dwCache = b->dwRead;
    b->dwReadLap = 0;
    return b;
}

// Copies every cached element, from the cache position up to the read position, into pDst, in two
// parts when they wrap. No position moves. pDst must hold CacheBufSize × dwSize bytes.
NEXO_API u32 ReadCacheBuffer(TCacheBuffer* b, void* pDst) {
    if (!b || !pDst) return 0;
    const u32 n = Cached(b);
    if (n == 0) return 0;
    auto* dst = static_cast<u8*>(pDst);
    // A cache position left at dwCount stands for the start of the storage.
    const u32 cache = b->dwCache >= b->dwCount ? b->dwCache - b->dwCount : b->dwCache;
    const u32 toEnd = b->dwCount - cache;
    const u32 first = n < toEnd ? n : toEnd;
    std::memcpy(dst, b->pData + static_cast<size_t>(cache) * b->dwSize, static_cast<size_t>(first) * b->dwSize);
    if (first < n)
        std::memcpy(dst + static_cast<size_t>(first) * b->dwSize, b->pData,
                    static_cast<size_t>(n - first) * b->dwSize);
    return n;
}

// Takes up to n elements. When the readable part wraps, both parts are copied into pDst and *ppOut
// points at pDst. When it is contiguous and ppOut is given, *ppOut points straight into the ring
// and nothing is copied. Only bConsume 1 advances the read position.
NEXO_API u32 ReadBuffer(TCacheBuffer* b, u8** ppOut, void* pDst, u32 n, int bConsume) {
    if (!b || !pDst) return 0;
    u8 *p1 = nullptr, *p2 = nullptr;
    u32 l1 = 0, l2 = 0;
    const u32 got = GetReadRegions(b, n, &p1, &l1, &p2, &l2);
    if (got == 0) return 0;
    auto* dst = static_cast<u8*>(pDst);
    if (p2) {
        std::memcpy(dst, p1, l1);
        std::memcpy(dst + l1, p2, l2);
        if (ppOut) *ppOut = dst;
    } else if (ppOut) {
        *ppOut = p1;
    } else {
        std::memcpy(dst, p1, l1);
    }
    if (bConsume == 1) MoveReadPtr(b, static_cast<int>(got));
    return got;
}

// Stores up to n elements, clamped to Writable, so a smaller return value means a partial write.
NEXO_API u32 WriteBuffer(TCacheBuffer* b, const void* pSrc, u32 n) {
    if (!b || !pSrc || !b->pData) return 0;
    const u32 room = Writable(b);
    if (n > room) n = room;
    if (n == 0) return 0;
    const auto* src = static_cast<const u8*>(pSrc);
    const size_t es = b->dwSize;
    const u32 toEnd = b->dwCount - b->dwWrite;
    // For example, with dwCount 8, dwWrite 6 and n 4, two elements go to 6..7, the lap is set, and
    // two go to 0..1, leaving dwWrite at 2.
    if (toEnd < n) {
        std::memcpy(b->pData + b->dwWrite * es, src, toEnd * es);
        b->dwWrite = 0;
        b->dwWriteLap = 1;
        std::memcpy(b->pData, src + toEnd * es, (n - toEnd) * es);
        b->dwWrite = n - toEnd;
    } else {
        std::memcpy(b->pData + b->dwWrite * es, src, n * es);
        b->dwWrite += n;
    }
    return n;
}

// Moves the read position by d elements, limited forward by Readable and backward by Cached;
// returns the distance actually moved.
NEXO_API int MoveReadPtr(TCacheBuffer* b, int d) {
    if (!b) return 0;
    i64 dist = d;
    const i64 forward = Readable(b);
    const i64 back = Cached(b);
    if (dist > forward) dist = forward;
    if (dist < -back) dist = -back;
    i64 pos = static_cast<i64>(b->dwRead) + dist;
    // Wrapping forward sets the read lap and clears the write lap, so both positions are compared
    // on one scale again. For example, dwCount 8, read 7, write 3 with lap, d 3 gives pos 10, then
    // 2, leaving 1 readable. Landing exactly on dwCount does not wrap.
    if (pos > static_cast<i64>(b->dwCount)) {
        pos -= b->dwCount;
        b->dwWriteLap = 0;
        b->dwReadLap = 1;
    } else if (pos < 0) {
        pos += b->dwCount;
        b->dwWriteLap = 1;
        b->dwReadLap = 0;
    }
    b->dwRead = static_cast<u32>(pos);
    return static_cast<int>(dist);
}

NEXO_API u32 CacheBufSize(TCacheBuffer* b) { return b ? Cached(b) : 0; }
NEXO_API u32 AvailableRead(TCacheBuffer* b) { return b ? Readable(b) : 0; }
NEXO_API u32 AvailableWrite(TCacheBuffer* b) { return b ? Writable(b) : 0; }

// Reports the next readable elements, at most n, as one or two byte ranges without moving
// anything, and returns their element count. Lengths are in bytes. For example, dwCount 8, dwSize
// 2, read 6 and n 4 give region 1 at byte 12 with 4 bytes and region 2 at the start with 4 bytes,
// returning 4. Outputs are cleared first, so every failure leaves them null or 0.
NEXO_API u32 GetReadRegions(TCacheBuffer* pBuf, u32 n, u8** ppRegion1, u32* pLen1, u8** ppRegion2, u32* pLen2) {
    if (ppRegion1) *ppRegion1 = nullptr;
    if (pLen1) *pLen1 = 0;
    if (ppRegion2) *ppRegion2 = nullptr;
    if (pLen2) *pLen2 = 0;
    if (!pBuf || !pBuf->pData || pBuf->dwCount == 0) return 0;
    const u32 readable = Readable(pBuf);
    const u32 take = n < readable ? n : readable;
    if (take == 0) return 0;
    // A read position left at the end of the storage is its start.
    const u32 read = pBuf->dwRead >= pBuf->dwCount ? pBuf->dwRead - pBuf->dwCount : pBuf->dwRead;
    const u32 toEnd = pBuf->dwCount - read;
    const u32 first = take < toEnd ? take : toEnd;
    if (ppRegion1) *ppRegion1 = pBuf->pData + static_cast<size_t>(read) * pBuf->dwSize;
    if (pLen1) *pLen1 = first * pBuf->dwSize;
    if (first < take) {
        if (ppRegion2) *ppRegion2 = pBuf->pData;
        if (pLen2) *pLen2 = (take - first) * pBuf->dwSize;
    }
    return take;
}
