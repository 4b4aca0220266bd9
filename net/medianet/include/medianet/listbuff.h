#pragma once
// Fixed-block buffer pool: one allocation divided into equal blocks; a frame
// is stored as a chain of blocks linked in order, the last link null.
#include <memory>

#include "zep/zeptypes.h"

struct TListBlock {
    TListBlock* pNext;  // next block of the chain or of the free list
    u32 dwLen;          // data bytes held
    // the data follows, m_dwBlockSize bytes
    u8* Data() { return reinterpret_cast<u8*>(this + 1); }
    const u8* Data() const { return reinterpret_cast<const u8*>(this + 1); }
};

class CListBuffMgr {
public:
    static constexpr u32 LARGE_FRAME_MAX = 2097152;
    static constexpr u32 FRAME_MAX = 524288;

    // count blocks of dwBlockSize bytes; keeps the old allocation when large
    // enough. 0 for a count or size of 0 or no memory.
    BOOL32 Create(u32 dwBlockSize, u32 dwBlockNum);
    void Close();
    // Limits one write to 2097152 bytes when set, 524288 when clear.
    void SetLargeFrame(BOOL32 bLarge) { m_bLargeFrame = bLarge; }

    TListBlock* GetOneBlock();
    // The chain holding the data, or null (and nothing changed) when it does
    // not fit the free blocks or the frame limit.
    TListBlock* WriteBuff(const u8* pbyData, u32 dwLen);
    // Bytes copied; 0 when a block does not fit the space left.
    u32 ReadBuff(u8* pbyDst, const TListBlock* pChain, u32 dwDstSize) const;
    // Bytes copied, leaving out the first dwSkip bytes of the first block.
    u32 ReadBuffFrom(u8* pbyDst, const TListBlock* pChain, u32 dwSkip) const;
    void FreeBuff(TListBlock* pChain);

    u32 FreeNum() const { return m_dwFreeNum; }
    u32 MinFreeNum() const { return m_dwMinFreeNum; }
    u32 TotalNum() const { return m_dwTotalNum; }
    u32 BlockSize() const { return m_dwBlockSize; }

private:
    TListBlock* BlockAt(u32 i) const;

    BOOL32 m_bLargeFrame = FALSE;
    u32 m_dwBlockSize = 0;
    u32 m_dwStride = 0;  // header + data, rounded for the header's alignment
    std::unique_ptr<u8[]> m_pBuf;
    u32 m_dwFreeNum = 0;
    TListBlock* m_pFreeHead = nullptr;
    u32 m_dwMinFreeNum = 0;
    u64 m_qwAllocSize = 0;
    u32 m_dwTotalNum = 0;
};
