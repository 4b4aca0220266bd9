// Counting semaphores and the pointer pipes mailboxes are built on.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/pipe.h"
#include "platform/sem.h"
#include "zep/zepos.h"

// A binary semaphore is a counting one with count 1 and maximum 1, so it starts available.
BOOL32 ZepSemBCreate(SEMHANDLE* ph) { return ZepSemCCreate(ph, 1, 1); }

BOOL32 ZepSemCCreate(SEMHANDLE* ph, u32 dwInitCount, u32 dwMaxCount) {
    // A maximum of zero, or a start count above the maximum, is refused.
    if (!ph || dwMaxCount == 0 || dwInitCount > dwMaxCount) return FALSE;
    *ph = std::make_unique<plat::Semaphore>(dwInitCount, dwMaxCount).release();  // freed by ZepSemDelete
    return TRUE;
}

BOOL32 ZepSemTake(SEMHANDLE h) {
    if (!h) return FALSE;
    h->Take();
    return TRUE;
}

BOOL32 ZepSemTakeByTime(SEMHANDLE h, u32 dwMilliseconds) {
    if (!h) {
        // A null handle is reported on standard output, not through the log.
        std::printf("ZepSemTakeByTime :%x return :%x\n", dwMilliseconds, 0xFFFFFFFFu);
        return FALSE;
    }
    return h->TakeFor(dwMilliseconds) ? TRUE : FALSE;
}

BOOL32 ZepSemGive(SEMHANDLE h) { return h && h->Give() ? TRUE : FALSE; }

BOOL32 ZepSemDelete(SEMHANDLE h) {
    if (!h) return FALSE;
    // Wrapping the raw handle in unique_ptr deletes the semaphore made by ZepSemCCreate.
    std::unique_ptr<plat::Semaphore> owned(h);
    return TRUE;
}


BOOL32 ZepPipeCreate(PIPEHANDLE* phRead, PIPEHANDLE* phWrite, u32 dwCount) {
    if (!phRead || !phWrite) return FALSE;
    plat::Fd r, w;
    // The pipe buffer is sized at dwCount * 28 bytes.
    if (!plat::PipeCreate(&r, &w, static_cast<std::size_t>(dwCount) * 28)) return FALSE;
    *phRead = r.Release();
    *phWrite = w.Release();
    return TRUE;
}

void ZepPipeClose(PIPEHANDLE hRead, PIPEHANDLE hWrite) {
    if (hRead >= 0) ::close(hRead);
    if (hWrite >= 0) ::close(hWrite);
}

BOOL32 ZepPipeWritePtr(PIPEHANDLE hWrite, const void* pValue) {
    if (!pValue) return FALSE;
    // pValue is the address of a pointer; the pointer stored there is written, not pValue itself.
    return plat::PipeWritePtr(hWrite, *static_cast<void* const*>(pValue)) ? TRUE : FALSE;
}

u32 ZepPipeCount(PIPEHANDLE hRead, u32 dwSize) {
    if (hRead < 0 || dwSize == 0) return 0;
    // Bytes waiting divided by dwSize + 24: with 256 bytes waiting and dwSize 8, this gives 256 /
    // 32 = 8.
    return static_cast<u32>(plat::PipeBytesWaiting(hRead) / (dwSize + 24));
}
