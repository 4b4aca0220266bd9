/*
 * Lists up to n readable elements of a ring of dwCount elements of dwSize bytes, as at most two
 * regions: from the read position to the storage's end, then from its start. Outputs are cleared
 * first, the buffer is not changed, and the element count is returned.
 */
#include "vxdecode/vxdecbase.h"

NEXO_API u32 GetReadRegions(TCacheBuffer* pBuf, u32 n, u8** ppRegion1, u32* pLen1, u8** ppRegion2, u32* pLen2) {
    if (ppRegion1) *ppRegion1 = nullptr;
    if (pLen1) *pLen1 = 0;
    if (ppRegion2) *ppRegion2 = nullptr;
    if (pLen2) *pLen2 = 0;
    if (!pBuf || !pBuf->pData || pBuf->dwCount == 0) return 0;
    // With dwWriteLap the writer is a lap ahead. For example, count 8, read 6 and write 2 give 4
    // readable: 2 at 6 and 2 at 0.
    const u64 writeEnd = pBuf->dwWrite + (pBuf->dwWriteLap ? u64{pBuf->dwCount} : 0);
    const u64 readable = writeEnd > pBuf->dwRead ? writeEnd - pBuf->dwRead : 0;
    const u32 take = static_cast<u32>(n < readable ? n : readable);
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
