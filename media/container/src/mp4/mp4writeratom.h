#pragma once
// The MP4 box writer: a file at the root of a tree of boxes that are being
// written. A box appends to its parent (through an optional block buffer)
// and patches its size field when it is closed. A box keeps a plain pointer
// to its parent, which outlives it; one writer owns a tree, no locking inside.
#include <memory>
#include <vector>

#include "fileio.h"
#include "zep/zeptypes.h"

// ---- box writer results (besides the file codes of fileio.h) ----
enum : int {
    MP4_WRITE_ERR_SEEK = 12,     // SeekToMoovBegin could not move the file handle
    MP4_WRITE_ERR_TOO_BIG = -1,  // a box of 4 GiB or more cannot be closed
};

class IWriterAtom {
public:
    virtual ~IWriterAtom() = default;
    // Bytes written so far (a box's header included; a file's append position).
    virtual u64 Length() const = 0;
    // Length = qwValue when that is larger.
    virtual void RaiseLength(u64 qwValue) = 0;
    // Absolute file offset of the node.
    virtual u64 Position() const = 0;
    // Overwrites bytes at qwOffset from the node's start; the length stays.
    virtual int Replace(u64 qwOffset, const void* pData, u32 dwSize) = 0;
    // Appends bytes.
    virtual int Write(const void* pData, u32 dwSize) = 0;
    virtual int Open(const char* szPath) = 0;
    virtual int SeekToMoovBegin(u64 qwOffset) = 0;
    virtual int Close() = 0;
    virtual int Flush() = 0;
    virtual int ResetLength() = 0;

protected:
    IWriterAtom() = default;
    IWriterAtom(const IWriterAtom&) = delete;
    IWriterAtom& operator=(const IWriterAtom&) = delete;
};

// A file at the root of a box tree. Writes land at the logical length, which
// grows even when a write fails, so the next write lands where it would have.
// Appends gather in a write buffer that goes out when it is full, before a
// seek or a length change, and on Flush and Close; a failed buffer write is
// the result of the call that sent it out.
class CWriterFile final : public IWriterAtom {
public:
    static constexpr u32 kBufferBytes = 256 * 1024;

    CWriterFile() = default;
    ~CWriterFile() override { Close(); }

    u64 Length() const override { return m_qwLength; }
    void RaiseLength(u64 qwValue) override;
    u64 Position() const override { return 0; }
    int Replace(u64 qwOffset, const void* pData, u32 dwSize) override;
    int Write(const void* pData, u32 dwSize) override;
    // Creates the file anew for reading and writing: 0, or 13.
    int Open(const char* szPath) override;
    int SeekToMoovBegin(u64 qwOffset) override;
    int Close() override;
    // The buffered bytes into the file, then its data and size through to
    // the disk: 0, or the code of the failed write or 11 for a failed sync.
    int Flush() override;
    int ResetLength() override;
    bool IsOpen() const { return m_file.IsOpen(); }

private:
    // Writes the buffered bytes at their place: 0 or the file's code.
    int WriteBuffer();
    int WriteAt(u64 qwOffset, const void* pData, u32 dwSize);

    u64 m_qwLength = 0;
    CFileIO m_file;
    std::unique_ptr<u8[]> m_pBuffer;  // made at the first append
    u64 m_qwBufferAt = 0;             // file offset of its first byte
    u32 m_dwBuffered = 0;             // it ends at m_qwLength while not 0
};

// A root of a box tree in memory: boxes built whole before they go to a file.
class CWriterBytes final : public IWriterAtom {
public:
    u64 Length() const override { return m_bytes.size(); }
    void RaiseLength(u64 qwValue) override {
        if (qwValue > m_bytes.size()) m_bytes.resize(qwValue, 0);
    }
    u64 Position() const override { return 0; }
    int Replace(u64 qwOffset, const void* pData, u32 dwSize) override;
    int Write(const void* pData, u32 dwSize) override;
    int Open(const char*) override { return 0; }
    int SeekToMoovBegin(u64) override { return 0; }
    int Close() override { return 0; }
    int Flush() override { return 0; }
    int ResetLength() override {
        m_bytes.clear();
        return 0;
    }
    const std::vector<u8>& Bytes() const { return m_bytes; }

private:
    std::vector<u8> m_bytes;
};

// A box: created at its parent's current length, its 8-byte header written at
// once. With a fixed size, that size stands in the header from the start and
// is never patched; otherwise the header reads 8 until Close patches it.
class CWriterAtom final : public IWriterAtom {
public:
    CWriterAtom(IWriterAtom& parent, u32 dwType, u64 qwBlockSize = 0, u64 qwFixedSize = 0);
    // Closes the box if it is still open.
    ~CWriterAtom() override;

    // Code of the header write at creation.
    int HeaderCode() const { return m_nHeaderCode; }

    u64 Length() const override { return m_qwLength; }
    void RaiseLength(u64 qwValue) override {
        if (qwValue > m_qwLength) m_qwLength = qwValue;
    }
    u64 Position() const override { return m_parent.Position() + m_qwOffset; }
    int Replace(u64 qwOffset, const void* pData, u32 dwSize) override;
    int Write(const void* pData, u32 dwSize) override;
    int Open(const char*) override { return 0; }
    int SeekToMoovBegin(u64) override { return 0; }
    // Writes the buffered bytes to the parent and patches the size field:
    // 0, the parent's code, or -1 for a box of 4 GiB or more.
    int Close() override;
    // Leaves the box unfinished: the buffered bytes go to the parent, the
    // size field stays as it is (8 unless fixed). For a recording that
    // stops without its end.
    int Detach();
    // Writes the buffered bytes to the parent and keeps the box open, so a
    // later index can describe every byte written so far.
    int FlushBlock() { return m_pBlock && m_qwFill ? WriteBlock() : 0; }
    int Flush() override { return 0; }
    int ResetLength() override { return 0; }
    bool IsClosed() const { return m_bClosed; }

private:
    int WriteBlock();

    IWriterAtom& m_parent;
    bool m_bClosed = false;
    u64 m_qwOffset;           // in the parent: the parent's length at creation
    u64 m_qwLength = 0;       // header included
    u64 m_qwFixedSize;        // 0: patched at close
    u64 m_qwBlockSize = 0;    // 0: unbuffered
    u64 m_qwFill = 0;         // bytes in the block buffer
    std::unique_ptr<u8[]> m_pBlock;
    int m_nHeaderCode = 0;
};
