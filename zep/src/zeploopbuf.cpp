// The loop buffer: length-prefixed records in one ring.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "zep/zepos.h"

// Ring of records, each a 4-byte length followed by its bytes; readPos equal to writePos means
// empty, and either position goes back to 0 only after it has reached or passed ringSize.
struct TZepLoopBuf {
    u32 signature = 0;  // 0x88AB1435 while created
    u32 ringSize = 0;
    u32 maxRecord = 0;
    std::unique_ptr<u8[]> buf;  // ringSize + maxRecord + 4: a record may run past the ring's end
    u32 readPos = 0;
    u32 writePos = 0;
    u32 created = 0;
    u32 writerBusy = 0, readerBusy = 0;
    u8 userFlag = 0;
};

namespace {
constexpr u32 kLbSign = 0x88AB1435;
// Checks null, then created, then the signature, and returns the first failure, so a destroyed or
// foreign buffer is refused before any other field is used.
u32 LbCheck(const TZepLoopBuf* lb) {
    if (!lb) return ZEP_LB_BADARG;
    if (!lb->created) return ZEP_LB_NOTCREATED;
    if (lb->signature != kLbSign) return ZEP_LB_BADSIGN;
    return ZEP_LB_OK;
}
}  // namespace

u32 ZepLoopBufCreate(TZepLoopBuf** ppLb, u32 dwRingSize, u32 dwMaxRecord) {
    // The ring must hold at least one largest record: a ring of 100 with a maximum record of 200
    // is refused.
    if (!ppLb || dwRingSize == 0 || dwMaxRecord == 0 || dwRingSize < dwMaxRecord) return ZEP_LB_BADARG;
    auto lb = std::make_unique<TZepLoopBuf>();
    size_t bytes = static_cast<size_t>(dwRingSize) + dwMaxRecord + 4;
    lb->buf.reset(new (std::nothrow) u8[bytes]);
    if (!lb->buf) {
        std::printf("lb malloc size[%d[ fail\n", static_cast<int>(bytes));
        return ZEP_LB_NOMEM;
    }
    lb->signature = kLbSign;
    lb->ringSize = dwRingSize;
    lb->maxRecord = dwMaxRecord;
    lb->created = 1;
    *ppLb = lb.release();  // owned by the caller until ZepLoopBufDestroy
    return ZEP_LB_OK;
}

u32 ZepLoopBufDestroy(TZepLoopBuf* pLb) {
    if (u32 rc = LbCheck(pLb)) return rc;
    std::unique_ptr<TZepLoopBuf> owned(pLb);
    owned->signature = 0;
    owned->created = 0;
    return ZEP_LB_OK;
}

u32 ZepLoopBufWrite(TZepLoopBuf* lb, const void* pData, u32 dwLen) {
    if (u32 rc = LbCheck(lb)) return rc;
    if (!pData || dwLen == 0 || dwLen > lb->maxRecord) return ZEP_LB_BADARG;
    // Wrapping while the reader is still at 0 would leave both positions at 0, which reads as
    // empty, so the write is refused as full.
    if (lb->writePos >= lb->ringSize) {
        if (lb->readPos == 0) return ZEP_LB_FULL;
        lb->writePos = 0;
    }
    // Ahead of the reader a record always fits, because writePos is below ringSize and the buffer
    // has maxRecord+4 spare bytes past it. Behind the reader the gap must exceed dwLen+4: with
    // read 100, write 40 and dwLen 55 the record fits and write moves to 99, while dwLen 56 is
    // full.
    bool fits = lb->writePos >= lb->readPos ? true : (lb->readPos - lb->writePos) >= dwLen + 4;
    // Writing may not catch the reader up: equal positions mean empty.
    if (lb->writePos < lb->readPos && lb->readPos - lb->writePos == dwLen + 4) fits = false;
    if (!fits) return ZEP_LB_FULL;
    std::memcpy(lb->buf.get() + lb->writePos, &dwLen, 4);
    std::memcpy(lb->buf.get() + lb->writePos + 4, pData, dwLen);
    lb->writePos += dwLen + 4;
    return ZEP_LB_OK;
}

u32 ZepLoopBufRead(TZepLoopBuf* lb, void* pBuf, u32 dwBufLen, u32* pdwLen) {
    if (u32 rc = LbCheck(lb)) return rc;
    if (!pBuf || !pdwLen) return ZEP_LB_BADARG;
    if (lb->readPos == lb->writePos) return ZEP_LB_EMPTY;
    if (lb->readPos >= lb->ringSize) {
        lb->readPos = 0;
        if (lb->readPos == lb->writePos) return ZEP_LB_EMPTY;
    }
    u32 len;
    std::memcpy(&len, lb->buf.get() + lb->readPos, 4);
    // A length above maxRecord means the prefix is not a record, so the read stops without moving
    // readPos.
    if (len > lb->maxRecord) return ZEP_LB_BADLEN;
    // A caller buffer that is too small leaves the record unread, so a retry with a larger buffer
    // still gets it.
    if (len > dwBufLen) return ZEP_LB_BADARG;
    std::memcpy(pBuf, lb->buf.get() + lb->readPos + 4, len);
    lb->readPos += len + 4;
    *pdwLen = len;
    return ZEP_LB_OK;
}

u32 ZepLoopBufReset(TZepLoopBuf* lb) {
    if (u32 rc = LbCheck(lb)) return rc;
    lb->readPos = lb->writePos = 0;
    return ZEP_LB_OK;
}

u32 ZepLoopBufSize(const TZepLoopBuf* lb) { return LbCheck(lb) == ZEP_LB_OK ? lb->ringSize : 0; }

BOOL32 ZepLoopBufIsEmpty(const TZepLoopBuf* lb) {
    return LbCheck(lb) == ZEP_LB_OK && lb->readPos == lb->writePos ? TRUE : FALSE;
}

u32 ZepLoopBufDistance(const TZepLoopBuf* lb) {
    if (LbCheck(lb) != ZEP_LB_OK) return 0;
    // Counts payload and prefix bytes still pending: with a ring of 1000, read at 900 and write at
    // 100 it gives 200.
    return lb->writePos >= lb->readPos ? lb->writePos - lb->readPos : lb->ringSize - lb->readPos + lb->writePos;
}
