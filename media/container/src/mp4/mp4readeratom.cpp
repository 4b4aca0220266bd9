// Box tree of the MP4 reader.
#include "mp4readeratom.h"

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <new>

#include "mp4layout.h"
#include "vxmfiledebug.h"
#include "zep/zeplog.h"

// The length is cleared first, so a failed open leaves GetSize at 0; a file that opens but cannot
// be sized is closed again rather than kept half open.
u16 CReaderFile::Open(const char* szPath) {
    m_qwLength = 0;
    if (const u16 wRet = m_file.Open(szPath)) return wRet;
    if (!m_file.GetSize(&m_qwLength)) {
        m_file.Close();
        return FILEIO_ERR_READ;
    }
    return FILEIO_OK;
}

u16 CReaderFile::Read(u64 qwOffset, u32 dwLength, void* pDest) {
    // The offset is tested alone before the room after it is taken, so nothing wraps: with a
    // 100-byte file, offset 96 and length 8 give 8 > 4, which is end of file.
    if (qwOffset > m_qwLength || dwLength > m_qwLength - qwOffset) return FILEIO_ERR_EOF;
    if (!m_file.Seek(qwOffset)) return m_file.IsOpen() ? FILEIO_ERR_READ : FILEIO_ERR_NOT_OPEN;
    return m_file.Read(dwLength, pDest);
}

// The parent counts as a box only when the cast succeeds; with the file as parent, m_pParentAtom
// stays null and this box is the root at depth 0.
CReaderAtom::CReaderAtom(IReaderAtom* pParent, u64 qwOffset, u64 qwSize, u32 dwHeaderSize, u32 dwType)
    : m_pParent(pParent),
      m_pParentAtom(dynamic_cast<CReaderAtom*>(pParent)),
      m_qwOffset(qwOffset),
      m_qwSize(qwSize),
      m_dwHeaderSize(dwHeaderSize),
      m_dwType(dwType),
      m_dwDepth(m_pParentAtom ? m_pParentAtom->m_dwDepth + 1 : 0) {}

CReaderAtom::~CReaderAtom() {
    // A tree of outside bytes can be deep: free it level by level, not by
    // recursion.
    std::vector<std::unique_ptr<CReaderAtom>> pending = std::move(m_children);
    while (!pending.empty()) {
        // Each popped box loses its children to the list before it is freed at the end of the
        // pass, so its own destructor finds an empty list.
        std::unique_ptr<CReaderAtom> p = std::move(pending.back());
        pending.pop_back();
        for (auto& c : p->m_children) pending.push_back(std::move(c));
        p->m_children.clear();
    }
}

// Walks up, adding each box's offset within its parent, until a box with bytes in memory is met,
// then copies from that buffer; otherwise the root hands the summed offset to the file. Example:
// Read(4) on a box at 8 inside a box at 1000 inside a root at 0 reads file offset 1012.
u16 CReaderAtom::Read(u64 qwOffset, u32 dwLength, void* pDest) {
    if (qwOffset > m_qwSize || dwLength > m_qwSize - qwOffset) return FILEIO_ERR_EOF;
    u64 qwAt = qwOffset;
    for (const CReaderAtom* p = this;; p = p->m_pParentAtom) {
        if (p->m_pData) {
            std::memcpy(pDest, p->m_pData.get() + qwAt, dwLength);
            return FILEIO_OK;
        }
        qwAt += p->m_qwOffset;
        if (!p->m_pParentAtom) {
            if (!p->m_pParent) return FILEIO_ERR_NOT_OPEN;
            return p->m_pParent->Read(qwAt, dwLength, pDest);
        }
    }
}

bool CReaderAtom::IsLoaded() const {
    for (const CReaderAtom* p = this; p; p = p->m_pParentAtom)
        if (p->m_pData) return true;
    return false;
}

// The aliasing shared_ptr shares the ancestor's buffer while pointing at this box's start, so the
// bytes stay alive after the ancestor's last release.
std::shared_ptr<const u8> CReaderAtom::BorrowFromAncestor() const {
    u64 qwAt = m_qwOffset;
    for (const CReaderAtom* p = m_pParentAtom; p; p = p->m_pParentAtom) {
        if (p->m_pData) return std::shared_ptr<const u8>(p->m_pData, p->m_pData.get() + qwAt);
        qwAt += p->m_qwOffset;
    }
    return nullptr;
}

// Boxes of kLoadLimit or more are refused, which also keeps the size within the u32 read; a loaded
// ancestor's bytes are reused, else the whole box is read into a new buffer. A failed allocation
// or read returns null and counts no user.
const u8* CReaderAtom::GetData() {
    if (!m_pData) {
        if (m_qwSize >= kLoadLimit) return nullptr;
        m_pData = BorrowFromAncestor();
        if (!m_pData) {
            std::shared_ptr<u8> pBuf(new (std::nothrow) u8[m_qwSize], std::default_delete<u8[]>());
            if (!pBuf || Read(0, static_cast<u32>(m_qwSize), pBuf.get()) != FILEIO_OK) return nullptr;
            m_pData = std::move(pBuf);
        }
        // A fresh load starts the count over; the increment below counts this caller, so repeated
        // GetData on a loaded box only adds users.
        m_dwUsers = 0;
    }
    ++m_dwUsers;
    return m_pData.get();
}

void CReaderAtom::ReleaseData() {
    if (m_dwUsers == 0) return;
    // The last release drops this box's pointer, freeing its own buffer or only its share of an
    // ancestor's.
    if (--m_dwUsers == 0) m_pData.reset();
}

u32 CReaderAtom::GetChildCount() {
    // Parses from the payload start unless ParseChildren already ran with another start, in which
    // case that first list is kept.
    ParseChildren(m_dwHeaderSize);
    return static_cast<u32>(m_children.size());
}

CReaderAtom* CReaderAtom::GetChild(u32 dwIndex) {
    ParseChildren(m_dwHeaderSize);
    return dwIndex < m_children.size() ? m_children[dwIndex].get() : nullptr;
}

CReaderAtom* CReaderAtom::FindChild(u32 dwType) {
    ParseChildren(m_dwHeaderSize);
    for (auto& c : m_children)
        if (c->m_dwType == dwType) return c.get();
    return nullptr;
}

void CReaderAtom::ParseChildren(u64 qwStart) {
    if (m_bParsed) return;
    m_bParsed = true;
    if (m_dwDepth >= kMaxDepth) {
        if (VxmFileDebug().m_bDetail)
            ZepPrintf(TRUE, FALSE, "[mp4lib] box at depth %u: its children are not read\n", m_dwDepth);
        return;
    }
    u64 qwPos = qwStart;
    // The first header that is short, unreadable or impossible ends the list, and the children
    // found before it are kept.
    while (qwPos < m_qwSize) {
        const u64 qwRoom = m_qwSize - qwPos;
        u8 byHead[mp4::kLargeBoxHeader];
        if (qwRoom < mp4::kBoxHeader || Read(qwPos, mp4::kBoxHeader, byHead) != FILEIO_OK) break;
        u64 qwSize = Mp4Be32(byHead);
        const u32 dwType = Mp4Be32(byHead + 4);
        u32 dwHeader = mp4::kBoxHeader;
        // Size 1 means a 64-bit size follows the type; size 0 means the box runs to this box's
        // end, e.g. 92 bytes for a child at offset 8 of a 100-byte box.
        if (qwSize == 1) {
            if (qwRoom < mp4::kLargeBoxHeader || Read(qwPos + 8, 8, byHead + 8) != FILEIO_OK) break;
            qwSize = Mp4Be64(byHead + 8);
            dwHeader = mp4::kLargeBoxHeader;
        } else if (qwSize == 0) {
            qwSize = qwRoom;
        }
        if (dwType == Mp4BoxType("uuid")) dwHeader += mp4::kUuidExtra;
        // A size past the bytes left here is refused, which keeps every child inside its parent,
        // so Read can copy from any loaded ancestor.
        if (static_cast<std::int64_t>(qwSize) < 0 || qwSize > qwRoom) break;
        // A box smaller than its own header would overlap the next one.
        if (qwSize < dwHeader) {
            if (VxmFileDebug().m_bDetail)
                ZepPrintf(TRUE, FALSE, "[mp4lib] box at %" PRIu64 " of size %" PRIu64 " is smaller than its header %u\n",
                          qwPos, qwSize, dwHeader);
            break;
        }
        m_children.push_back(std::make_unique<CReaderAtom>(this, qwPos, qwSize, dwHeader, dwType));
        qwPos += qwSize;
    }
}
