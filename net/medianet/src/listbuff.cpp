// The fixed-block buffer pool.
#include "medianet/listbuff.h"

#include <cstring>
#include <new>

#include "medianet/netlog.h"

namespace {
// Strides are rounded up to this alignment so every block header in the array starts at an aligned
// offset.
constexpr u32 kAlign = alignof(TListBlock);
}

TListBlock* CListBuffMgr::BlockAt(u32 i) const {
    // The offset is computed in 64 bits, so a large index times the stride does not wrap around.
    return reinterpret_cast<TListBlock*>(m_pBuf.get() + static_cast<u64>(i) * m_dwStride);
}

// Rebuilds the pool from scratch: the buffer is reused when it is large enough, and every block
// returns to the free list. Each block is its header plus dwBlockSize data bytes, rounded up to a
// multiple of kAlign.
BOOL32 CListBuffMgr::Create(u32 dwBlockSize, u32 dwBlockNum) {
    if (dwBlockNum == 0 || dwBlockSize == 0) return FALSE;
    MedianetLevelPrint(6, "CListBuffMgr::Create dwBlockSize=%d dwBlockNum=%d\n", dwBlockSize, dwBlockNum);
    const u64 stride = (sizeof(TListBlock) + static_cast<u64>(dwBlockSize) + kAlign - 1) / kAlign * kAlign;
    const u64 need = stride * dwBlockNum;
    if (stride > 0xFFFFFFFFu) return FALSE;
    // The buffer only grows; a smaller pool keeps the larger allocation, and m_qwAllocSize records
    // its real size.
    if (!m_pBuf || m_qwAllocSize < need) {
        m_pBuf.reset(new (std::nothrow) u8[need]);
        // The old buffer is already gone after reset, so the pool is left empty with all counts
        // zero.
        if (!m_pBuf) {
            m_qwAllocSize = 0;
            m_dwTotalNum = m_dwFreeNum = m_dwMinFreeNum = 0;
            m_pFreeHead = nullptr;
            MedianetPrint("Medianet Malloc Buff failed, size=%llu\n", static_cast<unsigned long long>(need));
            return FALSE;
        }
        m_qwAllocSize = need;
    }
    std::memset(m_pBuf.get(), 0, need);
    m_dwBlockSize = dwBlockSize;
    m_dwStride = static_cast<u32>(stride);
    // Blocks are linked in address order, and the last block's link is null.
    for (u32 i = 0; i < dwBlockNum; ++i) BlockAt(i)->pNext = i + 1 < dwBlockNum ? BlockAt(i + 1) : nullptr;
    m_pFreeHead = BlockAt(0);
    // The low-water mark of free blocks restarts here and is lowered by each take.
    m_dwFreeNum = m_dwMinFreeNum = m_dwTotalNum = dwBlockNum;
    return TRUE;
}

void CListBuffMgr::Close() {
    m_pBuf.reset();
    m_qwAllocSize = 0;
    m_pFreeHead = nullptr;
    m_dwFreeNum = m_dwMinFreeNum = m_dwTotalNum = 0;
}

TListBlock* CListBuffMgr::GetOneBlock() {
    TListBlock* b = m_pFreeHead;
    if (!b || m_dwFreeNum == 0) return nullptr;
    m_pFreeHead = b->pNext;
    b->pNext = nullptr;
    b->dwLen = 0;
    --m_dwFreeNum;
    if (m_dwFreeNum < m_dwMinFreeNum) m_dwMinFreeNum = m_dwFreeNum;
    return b;
}

// Copies the frame into a chain of ceil(dwLen / block size) blocks taken from the free head, each
// full except the last. For example, 3000 bytes with 1024-byte blocks gives three blocks of 1024,
// 1024 and 952 bytes.
TListBlock* CListBuffMgr::WriteBuff(const u8* pbyData, u32 dwLen) {
    if (!pbyData || dwLen == 0 || !m_pFreeHead || m_dwBlockSize == 0) return nullptr;
    const u32 limit = m_bLargeFrame ? LARGE_FRAME_MAX : FRAME_MAX;
    if (dwLen > limit) return nullptr;
    const u32 need = (dwLen + m_dwBlockSize - 1) / m_dwBlockSize;
    if (need > m_dwFreeNum) return nullptr;
    // Walk the chain first, so that a short free list changes nothing.
    TListBlock* last = m_pFreeHead;
    for (u32 i = 1; i < need; ++i) {
        last = last->pNext;
        if (!last) {
            MedianetPrint("CListBuffMgr: FreeBlockNum error! Free Num=%d But block ptr=NULL\n", m_dwFreeNum);
            return nullptr;
        }
    }
    TListBlock* first = m_pFreeHead;
    TListBlock* b = first;
    u32 left = dwLen;
    for (u32 i = 0; i < need; ++i, b = b->pNext) {
        const u32 n = left < m_dwBlockSize ? left : m_dwBlockSize;
        std::memcpy(b->Data(), pbyData + (dwLen - left), n);
        b->dwLen = n;
        left -= n;
    }
    // The chain is cut off only after the copy, so each early return leaves the free list
    // untouched.
    m_pFreeHead = last->pNext;
    last->pNext = nullptr;
    m_dwFreeNum -= need;
    if (m_dwFreeNum < m_dwMinFreeNum) m_dwMinFreeNum = m_dwFreeNum;
    return first;
}

// Copies the chain in order and returns its total length, or 0 on an empty chain. It also returns
// 0 once a block would overflow dwDstSize, even though earlier blocks were already written; done
// never exceeds dwDstSize, so the subtraction cannot wrap.
u32 CListBuffMgr::ReadBuff(u8* pbyDst, const TListBlock* pChain, u32 dwDstSize) const {
    if (!pbyDst) return 0;
    u32 done = 0;
    for (const TListBlock* b = pChain; b; b = b->pNext) {
        if (b->dwLen > dwDstSize - done) {
            MedianetPrint("CListBuffMgr::ReadBuff pbyBuf Size = %d < %d\n", dwDstSize, done + b->dwLen);
            return 0;
        }
        std::memcpy(pbyDst + done, b->Data(), b->dwLen);
        done += b->dwLen;
    }
    return done;
}

// Skips dwSkip bytes of the first block only, capped at that block's length. With blocks of 1024
// and 952 bytes and a skip of 1100, 952 bytes are copied. pbyDst must hold the chain length minus
// that skip.
u32 CListBuffMgr::ReadBuffFrom(u8* pbyDst, const TListBlock* pChain, u32 dwSkip) const {
    if (!pbyDst) return 0;
    u32 done = 0;
    for (const TListBlock* b = pChain; b; b = b->pNext) {
        const u32 skip = b == pChain ? (dwSkip < b->dwLen ? dwSkip : b->dwLen) : 0;
        std::memcpy(pbyDst + done, b->Data() + skip, b->dwLen - skip);
        done += b->dwLen - skip;
    }
    return done;
}

// Walks to the tail, counting the blocks and clearing their lengths, then splices the whole chain
// onto the free head so its blocks are taken first.
void CListBuffMgr::FreeBuff(TListBlock* pChain) {
    if (!pChain) return;
    u32 n = 1;
    TListBlock* last = pChain;
    last->dwLen = 0;
    while (last->pNext) {
        last = last->pNext;
        last->dwLen = 0;
        ++n;
    }
    last->pNext = m_pFreeHead;
    m_pFreeHead = pChain;
    m_dwFreeNum += n;
    // A free count above the total is logged and clamped to the total; the list links are left as
    // they are.
    if (m_dwFreeNum > m_dwTotalNum) {
        MedianetPrint("CListBuffMgr::FreeBuff Total Block num=%d, but Free Block num=%d\n", m_dwTotalNum, m_dwFreeNum);
        m_dwFreeNum = m_dwTotalNum;
    }
}
