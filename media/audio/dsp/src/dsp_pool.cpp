// Bump-pointer arena per DSP context. With VXC_VideoManage_MODE odd, every
// block gets 1 KiB guard areas on both sides and a tracking record, so that
// overruns, bad frees and leaks are printed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio_dsp.h"

namespace {

// Only this many blocks can be tracked at once. A block allocated while every record is taken is
// still handed out, but it is never guard-checked or reported, and DspPoolFree prints it as
// invalid and returns -1.
constexpr int kTrackRecords = 128;
// Each tracked block gets this many guard bytes on each side, so tracking costs 2048 bytes per
// allocation on top of the alignment padding.
constexpr int kGuardBytes = 1024;
// Added to the requested arena size only in tracking mode, because there every allocation also
// takes its guard bytes from the arena.
constexpr int32_t kTrackExtra = 0x40000;

// One record per live tracked block. DspPoolFree frees a record by setting it back to all zeros,
// which makes pBlock null again.
struct TTrackRecord {
    uint8_t* pBlock;     // null: free record
    int32_t nSize;       // as asked for
    const char* pFile;   // caller's constant text
    int32_t nLine;
    // The low byte of the caller's dwGuard. Every guard byte is filled with it and later compared
    // against it.
    uint8_t byGuard;
};

// Aligning heap allocation: the distance to the heap block sits in the byte
// just before the returned address.
void* AlignedMalloc(size_t nSize, size_t nAlign)
{
    // Even without alignment, one leading byte stores the offset 1, so AlignedFree can step back
    // to the malloc start the same way as in the aligned case.
    if (nAlign == 0) {
        auto* p = static_cast<uint8_t*>(std::malloc(nSize + 1));
        if (!p) return nullptr;
        p[0] = 1;
        return p + 1;
    }
    // The mask below needs nAlign to be a power of two. The extra nAlign bytes cover the 1 to
    // nAlign bytes the returned address moves forward.
    auto* p = static_cast<uint8_t*>(std::malloc(nSize + nAlign));
    if (!p) return nullptr;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // Worked example: p at 0x1008 with nAlign 16 gives r = 0x1010 and an offset of 8. The offset
    // is never 0, so q[-1] always lies inside the malloc block.
    uintptr_t r = (a + nAlign) & ~(uintptr_t)(nAlign - 1);  // moves on by a whole nAlign when aligned
    uint8_t* q = p + (r - a);
    // AlignedFree reads this byte back to find the pointer to pass to free.
    q[-1] = static_cast<uint8_t>(r - a);
    return q;
}

// Accepts only null or pointers returned by AlignedMalloc, because it reads the offset byte just
// before p.
void AlignedFree(void* p)
{
    if (!p) return;
    auto* q = static_cast<uint8_t*>(p);
    std::free(q - q[-1]);
}

}  // namespace

// Owns up to three heap blocks: the pool itself, the arena and the track table. DspPoolDestroy
// releases all three, and arena blocks are never returned one by one.
struct TDspPool {
    uint8_t* pArena;          // 16-byte aligned
    int32_t nArenaSize;       // bytes
    // Only ever grows. DspPoolFree does not lower it, so arena space is not reused after a free.
    int32_t nUsed;            // bump counter
    int32_t nMode;            // bit 0: tracking
    TTrackRecord* pTrack;     // tracking mode only, kTrackRecords entries
};

namespace {

bool Tracking(const TDspPool* pPool) { return (pPool->nMode & 1) != 0; }

// Always charges nSize + nAlign, however much padding the rounding actually used. For example, 100
// bytes at alignment 64 use up 164 bytes of arena.
uint8_t* BumpAlloc(TDspPool* pPool, int32_t nSize, int32_t nAlign)
{
    // Alignments that are no power of two cannot be honoured by rounding.
    if (nAlign <= 0) nAlign = 1;
    // Reached with nAlign of at least 1. Values such as 48 are refused here.
    if ((nAlign & (nAlign - 1)) != 0 || nSize < 0) return nullptr;
    int64_t nNeed = int64_t(nSize) + nAlign;
    if (int64_t(pPool->nArenaSize) - pPool->nUsed < nNeed) return nullptr;
    uintptr_t a = reinterpret_cast<uintptr_t>(pPool->pArena + pPool->nUsed);
    // Rounds the current top of the arena up to the next multiple of nAlign.
    a = (a + nAlign - 1) & ~(uintptr_t)(nAlign - 1);
    pPool->nUsed += static_cast<int32_t>(nNeed);
    return reinterpret_cast<uint8_t*>(a);
}

void PrintOffset(int d, const uint8_t* p)
{
    std::printf("                  [offset:%d] 0x%x 0x%x 0x%x 0x%x .... .... \r\n", d, p[0], p[1], p[2], p[3]);
}

// Returns 1 when the area ahead of the block is damaged.
int CheckBefore(const TTrackRecord& r)
{
    // Reports only the first differing byte, with its offset from the block start. The byte just
    // before the block shows as -1.
    const uint8_t* pStart = r.pBlock - kGuardBytes;
    for (int i = 0; i < kGuardBytes; ++i) {
        if (pStart[i] != r.byGuard) {
            std::printf("[$videomanager]:   memory overflow-before at \r\n\t[%s] line:%d!\r\n", r.pFile, r.nLine);
            PrintOffset(i - kGuardBytes, pStart + i);
            return 1;
        }
    }
    return 0;
}

int CheckAfter(const TTrackRecord& r)
{
    // The offset printed here counts from the first byte past the block, so 0 means the first
    // guard byte.
    const uint8_t* pStart = r.pBlock + r.nSize;
    for (int i = 0; i < kGuardBytes; ++i) {
        if (pStart[i] != r.byGuard) {
            std::printf("[$videomanager]:   memory overflow-after at \r\n\t[%s] line:%d!\r\n", r.pFile, r.nLine);
            PrintOffset(i, pStart + i);
            return 1;
        }
    }
    return 0;
}

}  // namespace

extern "C" int DspPoolCreate(TDspPool** ppPool, const TDspPoolParam* pParam)
{
    if (!ppPool || !pParam || pParam->nArenaSize < 0) return -1;
    // The mode comes from the environment. atoi gives 0 when the variable is unset or not a
    // number, so tracking is off; any odd value turns it on.
    const char* pEnv = std::getenv("VXC_VideoManage_MODE");
    int nMode = pEnv ? std::atoi(pEnv) : 0;

    auto* pPool = static_cast<TDspPool*>(AlignedMalloc(sizeof(TDspPool), 16));
    if (!pPool) return -1;
    std::memset(pPool, 0, sizeof(*pPool));
    pPool->nMode = nMode;
    int64_t nArena = pParam->nArenaSize;
    if (Tracking(pPool)) {
        nArena += kTrackExtra;
        pPool->pTrack = static_cast<TTrackRecord*>(AlignedMalloc(sizeof(TTrackRecord) * kTrackRecords, 16));
        if (!pPool->pTrack) {
            AlignedFree(pPool);
            return -1;
        }
        std::memset(pPool->pTrack, 0, sizeof(TTrackRecord) * kTrackRecords);
    }
    // Keeps nArenaSize within int32_t when the tracking extra is added to a large request.
    if (nArena > INT32_MAX) nArena = INT32_MAX;
    pPool->nArenaSize = static_cast<int32_t>(nArena);
    pPool->pArena = static_cast<uint8_t*>(AlignedMalloc(static_cast<size_t>(nArena), 16));
    if (!pPool->pArena) {
        // In non-tracking mode pTrack is still null here, and AlignedFree returns early for null.
        AlignedFree(pPool->pTrack);
        AlignedFree(pPool);
        return -1;
    }
    *ppPool = pPool;
    return 0;
}

extern "C" void* DspPoolAlloc(TDspPool* pPool, int32_t nSize, int32_t nAlign, uint32_t dwGuard, const char* pFile,
                              int32_t nLine)
{
    if (!pPool || nSize <= 0) return nullptr;
    if (!Tracking(pPool)) return BumpAlloc(pPool, nSize, nAlign);

    // Stops nSize plus both guard areas from overflowing int32_t.
    if (nSize > INT32_MAX - 2 * kGuardBytes) return nullptr;
    // The alignment applies to the front guard, not the block. The returned address is p + 1024,
    // so it keeps only alignments that divide 1024.
    uint8_t* p = BumpAlloc(pPool, nSize + 2 * kGuardBytes, nAlign);
    if (!p) return nullptr;
    const auto byGuard = static_cast<uint8_t>(dwGuard & 0xFF);
    std::memset(p, byGuard, kGuardBytes);
    std::memset(p + kGuardBytes + nSize, byGuard, kGuardBytes);
    uint8_t* pBlock = p + kGuardBytes;
    // Takes the first free slot. If none is free, the block stays untracked.
    for (int i = 0; i < kTrackRecords; ++i) {
        TTrackRecord& r = pPool->pTrack[i];
        if (!r.pBlock) {
            r = TTrackRecord{pBlock, nSize, pFile, nLine, byGuard};
            break;
        }
    }
    return pBlock;
}

extern "C" int DspPoolFree(TDspPool* pPool, void* pBlock, const char* pFile, int32_t nLine)
{
    if (!pPool || !pBlock) return -1;
    // Without tracking, freeing does nothing and reports success, since the arena reclaims
    // nothing.
    if (!Tracking(pPool)) return 0;
    for (int i = 0; i < kTrackRecords; ++i) {
        TTrackRecord& r = pPool->pTrack[i];
        if (r.pBlock != pBlock) continue;
        if (CheckBefore(r)) std::printf("               free at %s \t line:%d\r\n", pFile, nLine);
        if (CheckAfter(r)) std::printf("               free at %s \t line:%d\r\n", pFile, nLine);
        // The record is cleared even when a guard was damaged, so a later report will not list the
        // block.
        r = TTrackRecord{};
        std::fflush(stdout);
        return 0;
    }
    std::printf("[$videomanager]:trying to free invalid memory:0x%x\r\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(pBlock)));
    std::printf("                free at %s \t line:%d\r\n", pFile, nLine);
    std::fflush(stdout);
    return -1;
}

// Lists every live tracked block. A block damaged on both sides adds 2 to the overflow count.
extern "C" void DspPoolReport(TDspPool* pPool)
{
    if (!pPool || !Tracking(pPool)) return;
    std::printf("\r\n============= $videomanager: memory usage list =============\r\n");
    int nLeaks = 0, nOverflow = 0;
    int64_t nTotal = 0;
    for (int i = 0; i < kTrackRecords; ++i) {
        const TTrackRecord& r = pPool->pTrack[i];
        if (!r.pBlock) continue;
        std::printf(" %8d bytes, alloc at %s \tline:%d\r\n", r.nSize, r.pFile, r.nLine);
        nOverflow += CheckBefore(r);
        nOverflow += CheckAfter(r);
        nTotal += r.nSize;
        ++nLeaks;
    }
    std::printf("===== $leaking: %d , $total %d bytes, $overflow:%d =====\r\n\r\n", nLeaks, static_cast<int>(nTotal),
                nOverflow);
    std::fflush(stdout);
}

extern "C" int DspPoolDestroy(TDspPool* pPool)
{
    if (!pPool) return -1;
    // A report is printed only when at least one tracked block is still live, that is, when
    // something was never freed.
    if (Tracking(pPool)) {
        for (int i = 0; i < kTrackRecords; ++i) {
            if (pPool->pTrack[i].pBlock) {
                DspPoolReport(pPool);
                break;
            }
        }
    }
    // Releasing the arena invalidates every block it handed out, including the caller's context.
    // AgcClose therefore reads pPool and pCore before freeing.
    AlignedFree(pPool->pArena);
    AlignedFree(pPool->pTrack);
    AlignedFree(pPool);
    return 0;
}
