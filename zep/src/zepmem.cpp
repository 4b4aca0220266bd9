/*
 * Keeps blocks in size classes. Each class is a TZepMemStack with a free list of cached blocks and
 * a used list hung off a sentinel, both threaded through a header placed just before the data.
 * ZepAlloc maps a size to a class and takes a cached block or a fresh calloc one. ZepFree steps
 * back from the data to the header and hands the block to its owner stack, which caches or frees
 * it by the pool percentage. A pool must be initialised before it allocates, and each block
 * carries its stack's mark, so StackReturn refuses blocks that bear another mark.
 */
#include "zep/zepmem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zep/zeplog.h"
#include "zepinternal.h"

namespace {

constexpr u32 kHdr = sizeof(TZepMemBlkHdr);

// The data always starts kHdr bytes past its header, because both come from one calloc.
TZepMemBlkHdr* HeaderOf(void* data) {
    return reinterpret_cast<TZepMemBlkHdr*>(static_cast<u8*>(data) - kHdr);
}

// Inserts right after the sentinel usedList, so a listed block always has a non-null prev.
void UsedPushFront(TZepMemStack* s, TZepMemBlkHdr* h) {
    TZepMemBlkHdr* head = &s->usedList;
    h->prev = head;
    h->next = head->next;
    if (head->next) head->next->prev = h;
    head->next = h;
}

void UsedUnlink(TZepMemBlkHdr* h) {
    if (h->prev) h->prev->next = h->next;
    if (h->next) h->next->prev = h->prev;
    h->next = h->prev = nullptr;
}

// The low 32 bits of the pool address, stamped on every block of that pool's stacks.
u32 MarkOf(const TZepMemPool* pool) {
    return static_cast<u32>(reinterpret_cast<std::uintptr_t>(pool));
}

}  // namespace

TZepMemPool* ZepGlobalMemPool() {
    static TZepMemPool pool;
    return &pool;
}

std::unique_ptr<TZepMemStack> StackCreate(u32 dwBlockSize, u32 dwMark, u32 dwPercentage) {
    auto s = std::make_unique<TZepMemStack>();
    s->m_dwStackMemBlkSize = dwBlockSize;
    s->mark = dwMark;
    s->percentage = dwPercentage;
    return s;
}

namespace {

// A block of dwSize data bytes from stack s (its block size, or less for an
// exact block).
void* StackAllocSized(TZepMemStack* s, u32 dwSize) {
    if (!s) return nullptr;
    std::lock_guard<std::mutex> lk(s->lock);
    // In exact mode blocks differ in size, so the free list is bypassed and every allocation is
    // fresh.
    TZepMemBlkHdr* h = ZEP_MEM_EXACT_BLOCKS ? nullptr : s->freeHead;
    if (h) {
        s->freeHead = h->next;
        h->next = h->prev = nullptr;
        h->freeFlag = 0;
        // A reused block is zeroed, matching a freshly calloc'd one.
        std::memset(h->data, 0, s->m_dwStackMemBlkSize);
        --s->m_dwStackAvailbleBlkNum;
    } else {
        h = static_cast<TZepMemBlkHdr*>(std::calloc(1, dwSize + kHdr));
        if (!h) {
            std::printf("malloc size:%u failed,errno:%d\n", dwSize, errno);
            return nullptr;
        }
        h->mark = s->mark;
        h->owner = s;
        h->freeFlag = 0;
        h->data = reinterpret_cast<u8*>(h) + kHdr;
        // Total counts cached and handed-out blocks together; the available count covers only
        // cached ones.
        ++s->m_dwdStackTotalBlkNum;
    }
    UsedPushFront(s, h);
    return h->data;
}

}  // namespace

void* StackAlloc(TZepMemStack* s) { return s ? StackAllocSized(s, s->m_dwStackMemBlkSize) : nullptr; }

BOOL32 StackReturn(void* pData, TZepMemStack* s) {
    if (!pData || !s) return FALSE;
    std::lock_guard<std::mutex> lk(s->lock);
    TZepMemBlkHdr* h = HeaderOf(pData);
    if (h->mark != s->mark) {
        std::printf("StackReturn flag %x is not %x\n", h->mark, s->mark);
        return FALSE;
    }
    if (h->freeFlag) return TRUE;  // a second return is harmless
    UsedUnlink(h);
    if (ZEP_MEM_EXACT_BLOCKS) {
        std::free(h);
        --s->m_dwdStackTotalBlkNum;
        return TRUE;
    }
    // Caches while the cached share stays below percentage, else frees. With total 10, available 4
    // and percentage 50, the sum is 5*100/10 = 50, so the block is freed. Total is at least 1 here
    // because the returned block is still counted.
    if ((s->m_dwStackAvailbleBlkNum + 1) * 100 / s->m_dwdStackTotalBlkNum >= s->percentage) {
        std::free(h);
        --s->m_dwdStackTotalBlkNum;
    } else {
        h->freeFlag = 1;
        h->next = s->freeHead;
        s->freeHead = h;
        ++s->m_dwStackAvailbleBlkNum;
    }
    // A class that is entirely unused keeps one cached block.
    if (s->m_dwStackAvailbleBlkNum == s->m_dwdStackTotalBlkNum) {
        // Frees cached blocks until one is left or the free list runs out.
        while (s->m_dwdStackTotalBlkNum > 1 && s->freeHead) {
            TZepMemBlkHdr* f = s->freeHead;
            s->freeHead = f->next;
            std::free(f);
            --s->m_dwdStackTotalBlkNum;
            --s->m_dwStackAvailbleBlkNum;
        }
    }
    return TRUE;
}

BOOL32 ZepStackDestroy(TZepMemStack* s) {
    if (!s) return FALSE;
    std::lock_guard<std::mutex> lk(s->lock);
    // Only a wrong mark on the free list fails the call; a wrong mark on the used list stops that
    // walk, but the call still returns TRUE.
    while (TZepMemBlkHdr* f = s->freeHead) {
        if (f->mark != s->mark) {
            std::printf("error Mark in %d size buff,still %d not free\n", s->m_dwStackMemBlkSize,
                        s->m_dwdStackTotalBlkNum);
            return FALSE;
        }
        s->freeHead = f->next;
        std::free(f);
        --s->m_dwdStackTotalBlkNum;
        --s->m_dwStackAvailbleBlkNum;
    }
    // Blocks that were never returned are freed as well, so pointers still held to them become
    // invalid.
    while (TZepMemBlkHdr* u = s->usedList.next) {
        std::printf("[zep]this is still mem not ZepFree,size:%d\n", s->m_dwStackMemBlkSize);
        if (u->mark != s->mark) {
            std::printf("[zepMem]error magic \n");
            break;
        }
        UsedUnlink(u);
        std::free(u);
        --s->m_dwdStackTotalBlkNum;
    }
    if (s->m_dwdStackTotalBlkNum != 0) {
        std::printf("maybe this still have %d blk size :%x not return\n", s->m_dwdStackTotalBlkNum,
                    s->m_dwStackMemBlkSize);
    }
    return TRUE;
}

void ZepStackShow(TZepMemStack* s) {
    if (!s) return;
    u32 size, avail, total;
    {
        std::lock_guard<std::mutex> lk(s->lock);
        size = s->m_dwStackMemBlkSize;
        avail = s->m_dwStackAvailbleBlkNum;
        total = s->m_dwdStackTotalBlkNum;
    }
    // Printed after the lock: the print itself takes a block from the pool.
    ZepPrintf(TRUE, FALSE, "\nm_dwStackMemBlkSize :%x\t,m_dwStackAvailbleBlkNum :%u\t,m_dwdStackTotalBlkNum :%u\t\n",
              size, avail, total);
}

BOOL32 ZepMemPoolInit(const TZepMemPoolSettings* settings, TZepMemPool* pool) {
    if (!pool) return FALSE;
    std::lock_guard<std::mutex> lk(pool->lock);
    // A second init is a no-op, so settings passed to it are ignored.
    if (pool->initialised) return TRUE;
    // Null settings keep the pool's current percentage and step.
    if (settings) {
        pool->percentage = settings->percentage;
        pool->largeStepMiB = settings->largeStepMiB;
    }
    // Class i holds 64<<i bytes: class 0 is 64, class 3 is 512 and class 15 is 2 MiB.
    for (int i = 0; i < 16; ++i) pool->stacks[i] = StackCreate(64u << i, MarkOf(pool), pool->percentage);
    if (pool->largeStepMiB != 0) {
        // Large class 16+k holds ZEP_MEM_SMALL_MAX plus (k+1) steps of largeStepMiB MiB; with a
        // zero step the large classes stay null.
        for (u32 k = 0; k < 16; ++k)
            pool->stacks[16 + k] =
                StackCreate(ZEP_MEM_SMALL_MAX + (k + 1) * (pool->largeStepMiB << 20), MarkOf(pool), pool->percentage);
    }
    pool->initialised = 1;
    return TRUE;
}

BOOL32 ZepMemPoolDestroyStacks(TZepMemPool* pool) {
    if (!pool) return FALSE;
    std::lock_guard<std::mutex> lk(pool->lock);
    int failed = 0;
    for (int i = 0; i < ZEP_MEM_CLASSES; ++i) {
        if (!pool->stacks[i]) continue;
        if (!ZepStackDestroy(pool->stacks[i].get())) {
            std::printf("the stack %d destroy fail\n", i);
            ++failed;
            // A stack with foreign blocks on its lists is leaked rather than freed under them.
            (void)pool->stacks[i].release();
            continue;
        }
        pool->stacks[i].reset();
    }
    if (failed) std::printf("there is still %d stack undestroy\n", failed);
    pool->initialised = 0;
    return failed == 0;
}

BOOL32 ZepMemPoolCreate(const TZepMemPoolSettings* settings, TZepMemPool** ppPool) {
    if (!ppPool) {
        std::printf("the arg is NULL\n");
        return FALSE;
    }
    auto pool = std::make_unique<TZepMemPool>();
    if (!ZepMemPoolInit(settings, pool.get())) return FALSE;
    *ppPool = pool.release();  // owned by the caller until ZepMemPoolDestroy
    return TRUE;
}

BOOL32 ZepMemPoolDestroy(TZepMemPool* pool) {
    if (!pool) return FALSE;
    // The pool object is deleted even when one of its stacks fails to destroy.
    std::unique_ptr<TZepMemPool> owned(pool);
    return ZepMemPoolDestroyStacks(owned.get());
}

void* ZepAlloc(TZepMemPool* pool, u32 dwSize) {
    if (!pool) {
        pool = ZepGlobalMemPool();
        if (!pool->initialised) return nullptr;
    }
    if (dwSize == 0) {
        std::printf("ZepAlloc--error arg\n");
        return nullptr;
    }
    int cls;
    if (dwSize <= ZEP_MEM_SMALL_MAX) {
        // Picks the smallest class that fits: 100 bytes gives class 1, which holds 128 bytes.
        cls = 0;
        while ((64u << cls) < dwSize) ++cls;
    } else {
        if (pool->largeStepMiB == 0) return nullptr;
        // Sizes from just above ZEP_MEM_SMALL_MAX up to one step map to k 0. With a 1 MiB step,
        // ZEP_MEM_SMALL_MAX plus 1.5 MiB gives k 1, which is class 17, whose blocks are
        // ZEP_MEM_SMALL_MAX plus 2 MiB.
        u32 k = (dwSize - (ZEP_MEM_SMALL_MAX + 1)) / (pool->largeStepMiB << 20);
        if (k > 15) {
            if (ZepState().initialised) ZepLog(ERROR_LEV, "ZepAllocMem -- arg %u,is too large ,out of mem\n", dwSize);
            else std::printf("ZepAllocMem -- arg %u is too large ,out of mem\n", dwSize);
            return nullptr;
        }
        cls = 16 + static_cast<int>(k);
    }
    TZepMemStack* s = pool->stacks[cls].get();
    // Exact mode allocates just dwSize; otherwise the block has the full class size.
    return s ? StackAllocSized(s, ZEP_MEM_EXACT_BLOCKS ? dwSize : s->m_dwStackMemBlkSize) : nullptr;
}

void* ZepAllocMem(u32 dwSize) {
    TZepMemPool* pool = ZepGlobalMemPool();
    if (!pool->initialised) return nullptr;
    return ZepAlloc(pool, dwSize);
}

void ZepFree(void* p) {
    if (!p) {
        std::printf("this arg is NULL\n");
        return;
    }
    TZepMemBlkHdr* h = HeaderOf(p);
    // A header with no owner is ignored.
    if (!h->owner) return;
    StackReturn(p, h->owner);
}

ZEP_API void ZepMemShow() {
    TZepMemPool* pool = ZepGlobalMemPool();
    std::lock_guard<std::mutex> lk(pool->lock);
    ZepPrintf(TRUE, FALSE, "\n=======================================================\n");
    for (auto& s : pool->stacks)
        if (s) ZepStackShow(s.get());
    ZepPrintf(TRUE, FALSE, "\n=======================================================\n");
}
