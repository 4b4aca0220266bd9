#pragma once
// The platform's pool allocator: size classes of 64 x 2^i bytes, each a stack
// that caches returned blocks. Every block carries a header naming its stack,
// so ZepFree needs no size. Blocks are zero-filled when handed out.
#include <memory>
#include <mutex>

#include "zep/zeptypes.h"

struct TZepMemStack;

// Sanitizer builds: every block from the pool's size classes is exactly the
// size asked for, taken from the system allocator and given back to it when
// freed, so that an overrun is reported instead of landing in the class's
// slack. The classes and their counts of blocks in use stay.
#if defined(__SANITIZE_ADDRESS__)
#define ZEP_MEM_EXACT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEP_MEM_EXACT 1
#endif
#endif
#ifndef ZEP_MEM_EXACT
#define ZEP_MEM_EXACT 0
#endif
constexpr bool ZEP_MEM_EXACT_BLOCKS = ZEP_MEM_EXACT != 0;

// Header in front of every block's data.
struct TZepMemBlkHdr {
    u32 mark;              // the owning stack's mark
    TZepMemStack* owner;   // owning stack
    u32 freeFlag;          // 1 on the free list, 0 in use
    TZepMemBlkHdr* next;
    TZepMemBlkHdr* prev;
    void* data;            // the address just behind this header
};

struct TZepMemStack {
    u32 m_dwStackAvailbleBlkNum = 0;  // blocks on the free list
    u32 m_dwdStackTotalBlkNum = 0;    // blocks owned, free and in use
    u32 percentage = 100;
    std::mutex lock;                  // guards everything in this stack
    u32 m_dwStackMemBlkSize = 0;      // data bytes per block, header not counted
    u32 mark = 0;
    TZepMemBlkHdr* freeHead = nullptr;  // singly linked through next
    TZepMemBlkHdr usedList{};           // sentinel of the doubly linked in-use list
};

struct TZepMemPoolSettings {
    u32 percentage = 100;
    u32 largeStepMiB = 0;
};

constexpr int ZEP_MEM_CLASSES = 32;
constexpr u32 ZEP_MEM_SMALL_MAX = 2097152;  // block size of class 15

struct TZepMemPool {
    u32 percentage = 100;
    u32 largeStepMiB = 0;
    std::mutex lock;  // guards initialised and the stack table
    u32 initialised = 0;
    std::unique_ptr<TZepMemStack> stacks[ZEP_MEM_CLASSES];
};

// Marks of the two fixed-size stacks of the timer service.
constexpr u32 ZEP_TIMER_ITEM_MARK = 0xAEEFAEEF;
constexpr u32 ZEP_INST_TIMER_MARK = 0xDEEFDEEF;

void* ZepAllocMem(u32 dwSize);
void ZepFree(void* p);
void* ZepAlloc(TZepMemPool* pool, u32 dwSize);

BOOL32 ZepMemPoolInit(const TZepMemPoolSettings* settings, TZepMemPool* pool);
BOOL32 ZepMemPoolCreate(const TZepMemPoolSettings* settings, TZepMemPool** ppPool);
BOOL32 ZepMemPoolDestroy(TZepMemPool* pool);
// Destroys the stacks of a pool and leaves it uninitialised.
BOOL32 ZepMemPoolDestroyStacks(TZepMemPool* pool);
// The process-wide pool behind ZepAllocMem.
TZepMemPool* ZepGlobalMemPool();

std::unique_ptr<TZepMemStack> StackCreate(u32 dwBlockSize, u32 dwMark, u32 dwPercentage = 100);
void* StackAlloc(TZepMemStack* stack);
BOOL32 StackReturn(void* pData, TZepMemStack* stack);
BOOL32 ZepStackDestroy(TZepMemStack* stack);
// The show line of one stack, printed under its lock.
void ZepStackShow(TZepMemStack* stack);

ZEP_API void ZepMemShow();

// Deleter for unique_ptr over pool blocks.
struct ZepFreeDeleter {
    void operator()(void* p) const { ZepFree(p); }
};
