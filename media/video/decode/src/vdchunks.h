#pragma once
// A byte queue over fixed-size chunks, for the play buffer: appending never
// moves what is held, and chunks emptied at the front are kept and reused,
// so a long group of pictures costs no more per byte than a short one.
// Chunks are huge pages where the system has them.
#include <deque>
#include <vector>

#include "platform/bigmem.h"
#include "vxdecode/vxdecrec.h"

class CVDChunkQueue {
public:
    static constexpr u32 kChunkBytes = static_cast<u32>(plat::kBigPageBytes);

    // At most dwMaxBytes (rounded down to whole chunks, at least one) are
    // ever owned, held and spare together.
    explicit CVDChunkQueue(u32 dwMaxBytes);
    CVDChunkQueue(const CVDChunkQueue&) = delete;
    CVDChunkQueue& operator=(const CVDChunkQueue&) = delete;

    // Bytes held.
    u32 Size() const { return m_dwSize; }
    // Bytes that can still be appended within the cap.
    u32 Room() const { return m_dwMaxChunks * kChunkBytes - m_dwHead - m_dwSize; }
    // Bytes of the chunks owned, held and spare.
    u32 OwnedBytes() const { return static_cast<u32>(m_aUsed.size() + m_aSpare.size()) * kChunkBytes; }
    // Makes sure dwBytes can be appended without allocating: false when they
    // exceed Room() or memory is short (what is held stays as it is).
    bool Reserve(u32 dwBytes);
    // Appends dwBytes after Reserve said yes for at least as many.
    void Append(const void* pSrc, u32 dwBytes);
    // Copies dwBytes starting dwOffset bytes after the front; the range lies
    // within Size().
    void CopyOut(u32 dwOffset, void* pDst, u32 dwBytes) const;
    // Drops dwBytes (at most Size()) from the front; emptied chunks are kept.
    void Drop(u32 dwBytes);

private:
    using Chunk = plat::BigBlock;
    u32 m_dwMaxChunks;
    std::deque<Chunk> m_aUsed;   // the held bytes start m_dwHead into the first
    std::vector<Chunk> m_aSpare;
    u32 m_dwHead = 0;
    u32 m_dwSize = 0;
};
