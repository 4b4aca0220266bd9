#pragma once
// The MP4 reader's box tree: a file box at the root and boxes whose children
// are parsed when first asked for. A box reads its bytes through its parent,
// or from memory once it or an ancestor is loaded. Boxes are owned by their
// parent box (the root by its owner) and keep a plain pointer to the parent,
// which outlives them. One reader owns a tree; no locking inside.
#include <memory>
#include <vector>

#include "fileio.h"
#include "zep/zeptypes.h"

class IReaderAtom {
public:
    virtual ~IReaderAtom() = default;
    // Copies dwLength bytes from qwOffset (counted from the box's own start,
    // header included): 0, a file code, or 18 for a range past the box's end.
    virtual u16 Read(u64 qwOffset, u32 dwLength, void* pDest) = 0;
    // Size, header included.
    virtual u64 GetSize() const = 0;
    // True while the box's bytes, or those of an ancestor, are in memory.
    virtual bool IsLoaded() const = 0;
    // The box's bytes (GetSize() of them, header included), loaded on first
    // use and counted per user; null when they cannot be loaded. Each
    // non-null result is given back through ReleaseData.
    virtual const u8* GetData() = 0;
    virtual void ReleaseData() = 0;

protected:
    IReaderAtom() = default;
    IReaderAtom(const IReaderAtom&) = delete;
    IReaderAtom& operator=(const IReaderAtom&) = delete;
};

// The file under a tree: reads by seeking and reading; never loaded.
class CReaderFile final : public IReaderAtom {
public:
    // 0, or the wrapper's 10 when the file cannot be opened or sized.
    u16 Open(const char* szPath);
    void Close() { m_file.Close(); }

    u16 Read(u64 qwOffset, u32 dwLength, void* pDest) override;
    u64 GetSize() const override { return m_qwLength; }
    bool IsLoaded() const override { return false; }
    const u8* GetData() override { return nullptr; }
    void ReleaseData() override {}

private:
    CFileIO m_file;
    u64 m_qwLength = 0;
};

class CReaderAtom final : public IReaderAtom {
public:
    // Boxes of 2 GiB or more are never loaded.
    static constexpr u64 kLoadLimit = 0x80000000ull;
    // Boxes this deep below the root get no children: real files nest a
    // dozen levels, and every read walks up through the levels.
    static constexpr u32 kMaxDepth = 64;

    // qwOffset: where the box starts in its parent. dwHeaderSize: bytes before
    // the payload (for the root: where its children start).
    CReaderAtom(IReaderAtom* pParent, u64 qwOffset, u64 qwSize, u32 dwHeaderSize, u32 dwType);
    ~CReaderAtom() override;

    u16 Read(u64 qwOffset, u32 dwLength, void* pDest) override;
    u64 GetSize() const override { return m_qwSize; }
    bool IsLoaded() const override;
    const u8* GetData() override;
    void ReleaseData() override;

    // Four letters as a big-endian value (mp4layout.h's Mp4BoxType).
    u32 GetType() const { return m_dwType; }
    // 8, or 16 with a 64-bit size, plus 16 for "uuid" boxes.
    u32 GetHeaderSize() const { return m_dwHeaderSize; }
    u64 GetOffset() const { return m_qwOffset; }
    // The payload's size (size less header).
    u64 GetPayloadSize() const { return m_qwSize - m_dwHeaderSize; }

    // Children, parsed from the payload's start on first use.
    u32 GetChildCount();
    CReaderAtom* GetChild(u32 dwIndex);
    CReaderAtom* FindChild(u32 dwType);
    // Builds the child list from qwStart (an offset from the box's start) once;
    // later calls keep the first list. Boxes whose children follow fields of
    // their own (sample descriptions, sample entries) are parsed with the
    // start past those fields before anyone counts their children.
    void ParseChildren(u64 qwStart);

private:
    // The in-memory bytes of this box from a loaded ancestor, or none.
    std::shared_ptr<const u8> BorrowFromAncestor() const;

    IReaderAtom* m_pParent;
    CReaderAtom* m_pParentAtom;  // the parent when it is a box, else null
    u64 m_qwOffset;
    u64 m_qwSize;
    u32 m_dwHeaderSize;
    u32 m_dwType;
    u32 m_dwDepth;  // 0 for the root
    std::shared_ptr<const u8> m_pData;  // loaded bytes, own or into an ancestor's
    u32 m_dwUsers = 0;
    bool m_bParsed = false;
    std::vector<std::unique_ptr<CReaderAtom>> m_children;
};

// Uses a box's bytes for one scope.
class CReaderAtomData {
public:
    explicit CReaderAtomData(IReaderAtom& atom) : m_pAtom(&atom), m_pData(atom.GetData()) {}
    ~CReaderAtomData() {
        if (m_pData) m_pAtom->ReleaseData();
    }
    CReaderAtomData(const CReaderAtomData&) = delete;
    CReaderAtomData& operator=(const CReaderAtomData&) = delete;
    const u8* Get() const { return m_pData; }

private:
    IReaderAtom* m_pAtom;
    const u8* m_pData;
};
