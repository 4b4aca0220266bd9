// The MP4 box writer.
#include "mp4writeratom.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "mp4layout.h"
#include "zep/zeplog.h"

int CWriterFile::Open(const char* szPath) {
    Close();
    m_qwLength = 0;
    return m_file.Create(szPath);
}

// The handle's position is not restored after the write, so each caller passes an explicit offset
// instead of relying on where the handle was left.
int CWriterFile::WriteAt(u64 qwOffset, const void* pData, u32 dwSize) {
    if (!m_file.Seek(qwOffset)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]CWriterFile::Replace(), SeekToBegin() error!\n");
        return FILEIO_ERR_WRITE;
    }
    return m_file.Write(dwSize, pData);
}

int CWriterFile::WriteBuffer() {
    if (m_dwBuffered == 0) return 0;
    // The count is cleared before the write, so bytes whose write fails leave the buffer and are
    // not sent again; only this call's result reports the failure.
    const u32 dwSize = m_dwBuffered;
    m_dwBuffered = 0;
    return WriteAt(m_qwBufferAt, m_pBuffer.get(), dwSize);
}

// The buffer must go out before the length jumps: while it is not empty it has to end at
// m_qwLength, and otherwise the next append would be copied in behind stale bytes instead of
// starting a fresh buffer at the new length.
void CWriterFile::RaiseLength(u64 qwValue) {
    if (qwValue <= m_qwLength) return;
    // A buffer write failing here shows again at the next write's place:
    // the logical length moves on either way.
    WriteBuffer();
    m_qwLength = qwValue;
}

int CWriterFile::ResetLength() {
    const int nRet = WriteBuffer();
    m_qwLength = 0;
    return nRet;
}

// Worked case: the buffer starts at 1000 and holds 200 bytes, and Replace(990, 20 bytes) is
// called; qwFrom is 1000 and qwTo is 1010, so 10 bytes from p+10 patch the start of the buffer,
// and bytes 990 to 999 go to the file at 990.
int CWriterFile::Replace(u64 qwOffset, const void* pData, u32 dwSize) {
    const auto* p = static_cast<const u8*>(pData);
    const u64 qwEnd = qwOffset + dwSize;
    // The part inside the buffer is patched there; the rest is in the file.
    if (m_dwBuffered && qwEnd > m_qwBufferAt && qwOffset < m_qwBufferAt + m_dwBuffered) {
        const u64 qwFrom = std::max(qwOffset, m_qwBufferAt);
        const u64 qwTo = std::min(qwEnd, m_qwBufferAt + m_dwBuffered);
        std::memcpy(m_pBuffer.get() + (qwFrom - m_qwBufferAt), p + (qwFrom - qwOffset), qwTo - qwFrom);
        int nRet = 0;
        if (qwOffset < qwFrom) nRet = WriteAt(qwOffset, p, static_cast<u32>(qwFrom - qwOffset));
        if (qwEnd > qwTo && nRet == 0) nRet = WriteAt(qwTo, p + (qwTo - qwOffset), static_cast<u32>(qwEnd - qwTo));
        return nRet;
    }
    return WriteAt(qwOffset, pData, dwSize);
}

int CWriterFile::Write(const void* pData, u32 dwSize) {
    // On a closed file the logical length still advances, so later offsets stay where they would
    // have been, and the write reports failure.
    if (!m_file.IsOpen()) {
        m_qwLength += dwSize;
        return FILEIO_ERR_WRITE;
    }
    int nRet = 0;
    // The buffer is made at the first append; if allocation fails, every write goes straight to
    // the file.
    if (!m_pBuffer) m_pBuffer.reset(new (std::nothrow) u8[kBufferBytes]);
    if (!m_pBuffer || dwSize >= kBufferBytes) {
        // Large writes go straight to the file, behind what is buffered.
        nRet = WriteBuffer();
        // The buffer is emptied first because a direct write moves the length past the buffer's
        // end; the buffer's error wins over this write's.
        const int nWrite = WriteAt(m_qwLength, pData, dwSize);
        if (nRet == 0) nRet = nWrite;
    } else {
        // With 250 KiB buffered and 10 KiB arriving, the buffer goes out and the 10 KiB then start
        // a fresh buffer at the current length.
        if (m_dwBuffered + dwSize > kBufferBytes) nRet = WriteBuffer();
        if (m_dwBuffered == 0) m_qwBufferAt = m_qwLength;
        std::memcpy(m_pBuffer.get() + m_dwBuffered, pData, dwSize);
        m_dwBuffered += dwSize;
    }
    m_qwLength += dwSize;
    return nRet;
}

int CWriterFile::SeekToMoovBegin(u64 qwOffset) {
    // Buffered bytes reach the file before the handle moves; that write's result is ignored here.
    WriteBuffer();
    if (!m_file.Seek(qwOffset)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]SeekToMoovBegin  Error!\n");
        return MP4_WRITE_ERR_SEEK;
    }
    return 0;
}

int CWriterFile::Close() {
    // The buffer is written out only while the file is open; the buffered count is dropped either
    // way.
    const int nRet = m_file.IsOpen() ? WriteBuffer() : 0;
    m_dwBuffered = 0;
    m_file.Close();
    return nRet;
}

int CWriterFile::Flush() {
    if (!m_file.IsOpen()) return 0;
    if (const int n = WriteBuffer()) return n;
    return m_file.SyncData() ? 0 : FILEIO_ERR_WRITE;
}

// Only bytes already present can be overwritten: a range past the end fails and nothing is copied.
int CWriterBytes::Replace(u64 qwOffset, const void* pData, u32 dwSize) {
    if (qwOffset + dwSize > m_bytes.size()) return FILEIO_ERR_WRITE;
    std::memcpy(m_bytes.data() + qwOffset, pData, dwSize);
    return 0;
}

int CWriterBytes::Write(const void* pData, u32 dwSize) {
    const auto* p = static_cast<const u8*>(pData);
    m_bytes.insert(m_bytes.end(), p, p + dwSize);
    return 0;
}

// m_qwOffset is the parent's length before the header goes out, so offset 0 in this box is its
// size field. If the block cannot be allocated, m_qwBlockSize stays 0 and the box writes
// unbuffered.
CWriterAtom::CWriterAtom(IWriterAtom& parent, u32 dwType, u64 qwBlockSize, u64 qwFixedSize)
    : m_parent(parent), m_qwOffset(parent.Length()), m_qwFixedSize(qwFixedSize) {
    if (qwBlockSize > 0) {
        m_pBlock.reset(new (std::nothrow) u8[qwBlockSize]);
        if (m_pBlock)
            m_qwBlockSize = qwBlockSize;
        else
            ZepPrintf(TRUE, FALSE, "[mp4lib]m_pBlocks malloc error\n");
    }
    u8 byHead[mp4::kBoxHeader];
    Mp4PutBe32(byHead, qwFixedSize ? static_cast<u32>(qwFixedSize) : mp4::kBoxHeader);
    Mp4PutBe32(byHead + 4, dwType);
    // The header goes through this box's own Write, so it counts in m_qwLength and may wait in the
    // block buffer.
    m_nHeaderCode = Write(byHead, sizeof byHead);
}

CWriterAtom::~CWriterAtom() {
    if (!m_bClosed) Close();
}

int CWriterAtom::WriteBlock() {
    // m_qwFill is reset even when the parent's write fails, so those bytes are not sent again.
    const int nRet = m_parent.Write(m_pBlock.get(), static_cast<u32>(m_qwFill));
    m_qwFill = 0;
    return nRet;
}

int CWriterAtom::Write(const void* pData, u32 dwSize) {
    // The length counts the bytes before any write, even one that fails.
    m_qwLength += dwSize;
    if (!m_pBlock) return m_parent.Write(pData, dwSize);
    const auto* p = static_cast<const u8*>(pData);
    u64 qwLeft = dwSize;
    int nRet = 0;
    // The test is strictly greater, so a block filled exactly stays unsent until the next write or
    // Close. Worked case: block 100, fill 70, write 250: 30 bytes complete the block and it goes
    // out, then one full block of 100 and a second one go out, and the last 20 stay with fill 20.
    while (qwLeft > m_qwBlockSize - m_qwFill) {
        const u64 qwTake = m_qwBlockSize - m_qwFill;
        std::memcpy(m_pBlock.get() + m_qwFill, p, qwTake);
        m_qwFill = m_qwBlockSize;
        p += qwTake;
        qwLeft -= qwTake;
        // The first error is kept; later blocks are still sent.
        if (const int n = WriteBlock(); n && !nRet) nRet = n;
    }
    if (qwLeft) std::memcpy(m_pBlock.get() + m_qwFill, p, qwLeft);
    m_qwFill += qwLeft;
    return nRet;
}

int CWriterAtom::Replace(u64 qwOffset, const void* pData, u32 dwSize) {
    // Bytes still in the block buffer are patched there; the rest already
    // went to the parent.
    const u64 qwBuffered = m_qwLength - m_qwFill;
    // qwBuffered counts the bytes already passed to the parent. With length 500 and fill 120,
    // bytes 0 to 379 are in the parent; Replace(370, 20) patches 10 bytes at the block's start and
    // sends the first 10 to the parent at 370.
    const u64 qwEnd = qwOffset + dwSize;
    if (m_pBlock && m_qwFill && qwOffset < m_qwLength && qwEnd > qwBuffered) {
        const u64 qwFrom = std::max(qwOffset, qwBuffered);
        std::memcpy(m_pBlock.get() + (qwFrom - qwBuffered), static_cast<const u8*>(pData) + (qwFrom - qwOffset),
                    std::min(qwEnd, m_qwLength) - qwFrom);
        if (qwOffset >= qwBuffered) return 0;
        dwSize = static_cast<u32>(qwBuffered - qwOffset);
    }
    // The offset is moved into the parent's frame; the chain of parents ends at the root writer.
    return m_parent.Replace(m_qwOffset + qwOffset, pData, dwSize);
}

int CWriterAtom::Close() {
    // The box is marked closed first so the destructor never closes it a second time; a box that
    // is too big drops its buffered bytes and keeps its header as it is.
    m_bClosed = true;
    if (m_qwLength >= mp4::kBoxLimit) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]writeatom close error byte is bigger than -1\n");
        m_pBlock.reset();
        m_qwFill = 0;
        return MP4_WRITE_ERR_TOO_BIG;
    }
    int nRet = 0;
    // The block goes out before the size patch, so the Replace at 0 goes to the parent and not
    // into a buffer that is about to be freed.
    if (m_pBlock && m_qwFill) nRet = WriteBlock();
    m_pBlock.reset();
    m_qwBlockSize = 0;
    if (nRet) return nRet;
    if (m_qwFixedSize) return 0;
    u8 bySize[4];
    // The size counts the header: a box given 100 payload bytes reads 108.
    Mp4PutBe32(bySize, static_cast<u32>(m_qwLength));
    return Replace(0, bySize, sizeof bySize);
}

int CWriterAtom::Detach() {
    // Marked closed so the destructor does not patch the size field.
    m_bClosed = true;
    int nRet = 0;
    if (m_pBlock && m_qwFill) nRet = WriteBlock();
    m_pBlock.reset();
    m_qwBlockSize = 0;
    return nRet;
}
