// The play buffer's chunked byte queue.
#include "vdchunks.h"

#include <algorithm>
#include <cstring>

// A dwMaxBytes below one chunk still allows one chunk.
CVDChunkQueue::CVDChunkQueue(u32 dwMaxBytes) : m_dwMaxChunks(std::max<u32>(1, dwMaxBytes / kChunkBytes)) {}

bool CVDChunkQueue::Reserve(u32 dwBytes) {
    if (dwBytes > Room()) return false;
    const u64 end = u64{m_dwHead} + m_dwSize + dwBytes;
    // Counts the chunks needed to reach the end of the appended bytes, from the first chunk. With
    // head 100, nothing held and kChunkBytes to add, that is two chunks.
    const size_t want = static_cast<size_t>((end + kChunkBytes - 1) / kChunkBytes);
    while (m_aUsed.size() < want) {
        // Spare chunks are reused before any allocation. If an allocation fails, chunks already
        // moved stay in use and the bytes held are unchanged.
        if (m_aSpare.empty()) {
            Chunk c = plat::BigBlockAlloc(kChunkBytes);
            if (!c) return false;
            m_aSpare.push_back(std::move(c));
        }
        m_aUsed.push_back(std::move(m_aSpare.back()));
        m_aSpare.pop_back();
    }
    return true;
}

void CVDChunkQueue::Append(const void* pSrc, u32 dwBytes) {
    const u8* src = static_cast<const u8*>(pSrc);
    u64 pos = u64{m_dwHead} + m_dwSize;
    m_dwSize += dwBytes;
    while (dwBytes) {
        // The absolute position splits into a chunk index and an offset, so no single copy crosses
        // a chunk edge.
        const u32 in = static_cast<u32>(pos % kChunkBytes);
        const u32 n = std::min(dwBytes, kChunkBytes - in);
        std::memcpy(m_aUsed[static_cast<size_t>(pos / kChunkBytes)].get() + in, src, n);
        src += n;
        pos += n;
        dwBytes -= n;
    }
}

void CVDChunkQueue::CopyOut(u32 dwOffset, void* pDst, u32 dwBytes) const {
    u8* dst = static_cast<u8*>(pDst);
    u64 pos = u64{m_dwHead} + dwOffset;
    while (dwBytes) {
        const u32 in = static_cast<u32>(pos % kChunkBytes);
        const u32 n = std::min(dwBytes, kChunkBytes - in);
        std::memcpy(dst, m_aUsed[static_cast<size_t>(pos / kChunkBytes)].get() + in, n);
        dst += n;
        pos += n;
        dwBytes -= n;
    }
}

void CVDChunkQueue::Drop(u32 dwBytes) {
    dwBytes = std::min(dwBytes, m_dwSize);
    m_dwSize -= dwBytes;
    m_dwHead += dwBytes;
    // An empty queue starts again at the front of a chunk.
    const bool empty = m_dwSize == 0;
    // Front chunks the head has fully passed go to the spare list, and an empty queue moves every
    // used chunk there.
    while (!m_aUsed.empty() && (m_dwHead >= kChunkBytes || empty)) {
        m_aSpare.push_back(std::move(m_aUsed.front()));
        m_aUsed.pop_front();
        m_dwHead = m_dwHead >= kChunkBytes ? m_dwHead - kChunkBytes : 0;
    }
    if (empty) m_dwHead = 0;
}
