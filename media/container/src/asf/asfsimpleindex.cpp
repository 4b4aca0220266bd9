// The Simple Index Object: written after the data object, read for seeking.
#include <cstdio>

#include "asfheaderobjects.h"
#include "asflib.h"
#include "zep/zeplog.h"

// Drops both sources of entries, the array borrowed through Set and the vector filled by Read;
// ClearUnit also zeroes the dump flag.
void CVxvASFSimpleIndexObject::Reset() {
    ClearUnit();
    m_tFileId = {};
    m_qwIndexEntryTimeInterval = 0;
    m_dwMaximumPacketCount = 0;
    m_dwIndexEntriesCount = 0;
    m_ptEntries = nullptr;
    m_vOwned.clear();
    m_bOwned = false;
}

BOOL32 CVxvASFSimpleIndexObject::Set(const TVxvGUID* ptFileId, u32 dwEntryBytes, u32 dwEntryCount,
                                     u32 dwMaxPacketCount, const TAsfIndexEntry* ptEntries) {
    m_tGuid = AsfGuid(ASF_GUID_SIMPLE_INDEX);
    // The header fields are stored before the checks below, so a rejected call still leaves the
    // new size, count and File ID in the object.
    m_qwObjectSize = static_cast<u64>(dwEntryBytes) + FIXED_SIZE;
    m_tFileId = ptFileId ? *ptFileId : TVxvGUID{};
    m_qwIndexEntryTimeInterval = 10000000;
    m_dwMaximumPacketCount = dwMaxPacketCount;
    m_dwIndexEntriesCount = dwEntryCount;
    // Each entry takes 6 bytes, a u32 packet number and a u16 packet count: 60 bytes need a count
    // of 10. With integer division 62 bytes and 10 entries also pass here, but Write then refuses
    // the size.
    if (dwEntryCount != dwEntryBytes / 6) {
        ZepPrintf(TRUE, FALSE, "[asfsimpleindex]indexcount not equal to indexlen/6 \n");
        return FALSE;
    }
    if (!ptEntries || dwEntryBytes == 0) {
        ZepPrintf(TRUE, FALSE, "[asfsimpleindex]indexentry is null\n");
        return FALSE;
    }
    m_vOwned.clear();
    m_bOwned = false;
    // The entries are kept by pointer, not copied, so the array must stay valid while the object
    // uses it; entries owned from an earlier Read are released.
    m_ptEntries = ptEntries;
    return TRUE;
}

BOOL32 CVxvASFSimpleIndexObject::Write() {
    const TAsfIndexEntry* p = Entries();
    // The size must match the count exactly: 3 entries need FIXED_SIZE + 18.
    if (!p || m_qwObjectSize != FIXED_SIZE + 6ull * m_dwIndexEntriesCount) return FALSE;
    u8 head[FIXED_SIZE];
    // Head and body are both built in memory before any file write, so a failed put writes nothing
    // to the file.
    AttachBuffer(head, 0, sizeof head);
    const bool bHead = PutGUID(m_tGuid) && PutU64(m_qwObjectSize) && PutGUID(m_tFileId) &&
                       PutU64(m_qwIndexEntryTimeInterval) && PutU32(m_dwMaximumPacketCount) &&
                       PutU32(m_dwIndexEntriesCount);
    std::vector<u8> body(6ull * m_dwIndexEntriesCount);
    AttachBuffer(body.data(), 0, body.size());
    bool bBody = true;
    for (u32 i = 0; i < m_dwIndexEntriesCount && bBody; ++i)
        bBody = PutU32(p[i].dwPacketNumber) && PutU16(p[i].wPacketCount);
    DetachBuffer();
    // The buffer is detached before writing because head and body are locals; the body write is
    // skipped when there are no entries.
    return bHead && bBody && WriteFile(head, sizeof head) && (body.empty() || WriteFile(body.data(), static_cast<u32>(body.size())));
}

BOOL32 CVxvASFSimpleIndexObject::PraseIndexRawData(const u8* pbyData, u64 qwLength) {
    if (!AttachBuffer(pbyData, 0, qwLength)) return FALSE;
    const BOOL32 ok = Read();
    DetachBuffer();
    return ok;
}

BOOL32 CVxvASFSimpleIndexObject::Read() {
    // ReadHead consumes the 24-byte GUID and size; Holds then checks that the rest of the fixed
    // part lies inside both the object and the buffer.
    if (!(ReadHead() && Holds(FIXED_SIZE - 24) && GetGUID(&m_tFileId) && GetU64(&m_qwIndexEntryTimeInterval) &&
          GetU32(&m_dwMaximumPacketCount) && GetU32(&m_dwIndexEntriesCount)))
        return FALSE;
    // The count must fit the object before anything is allocated.
    if (!Holds(6ull * m_dwIndexEntriesCount)) return FALSE;
    MemPrint(31, "PraseIndexRawData", 6ull * m_dwIndexEntriesCount);
    // Entries are parsed into a local vector and replace m_vOwned only once all have been read, so
    // a failure keeps the entries held before.
    std::vector<TAsfIndexEntry> v(m_dwIndexEntriesCount);
    for (TAsfIndexEntry& e : v) {
        u32 dw = 0;
        u16 w = 0;
        if (!(GetU32(&dw) && GetU16(&w))) return FALSE;
        e.dwPacketNumber = dw;
        e.wPacketCount = w;
    }
    m_vOwned = std::move(v);
    m_bOwned = true;
    m_ptEntries = nullptr;
    return TRUE;
}

u16 CVxvASFSimpleIndexObject::ReadSimpleIndexObject(u64 qwPosition) {
    if (m_vReadBuffer.empty()) {
        MemPrint(29, "ReadSimpleIndexObject", READ_BUFFER);
        m_vReadBuffer.resize(READ_BUFFER);
    }
    // Only the GUID and size are read first, to learn how many bytes the whole object needs.
    u8 head[24] = {};
    if (!SeekReadFile(qwPosition) || !ReadFromFile(head, sizeof head)) return ASF_ERR_NO_MEMORY;
    TVxvGUID g{};
    u64 qwSize = 0;
    CVxvASFObjectUnit cur;
    cur.AttachBuffer(static_cast<const u8*>(head), 0, sizeof head);
    u32 idx = 0;
    if (!cur.GetGUID(&g) || !cur.GetU64(&qwSize) || AsfGuidLookup(&g, &idx) != static_cast<int>(ASF_GUID_SIMPLE_INDEX))
        return ASF_ERR_NO_MEMORY;
    // A size past the end of the file cannot be read whole.
    const std::int64_t nLength = FileLength(m_pReadFile);
    // The object must lie between qwPosition and the end of the file and fit in a u32: in a
    // 1000-byte file at position 900, a size of 120 fails since only 100 bytes remain.
    if (qwSize < FIXED_SIZE || nLength < 0 || qwSize > static_cast<u64>(nLength) - qwPosition ||
        qwSize > 0xFFFFFFFFull) {
        ZepPrintf(TRUE, FALSE, "[asffile]read data from file fail\n");
        return ASF_ERR_READ;
    }
    // The buffer survives between calls and only grows; an object no larger than READ_BUFFER
    // reuses it.
    if (qwSize > READ_BUFFER) {
        MemPrint(30, "ReadSimpleIndexObject", qwSize);
        m_vReadBuffer.assign(qwSize, 0);
    }
    // The head read moved the file 24 bytes on, so it seeks back and reads the whole object, head
    // included, for Read to parse from its start.
    if (!SeekReadFile(qwPosition) ||
        std::fread(m_vReadBuffer.data(), 1, qwSize, m_pReadFile) != qwSize) {
        ZepPrintf(TRUE, FALSE, "[asffile]read data from file fail\n");
        return ASF_ERR_READ;
    }
    m_qwPosition = qwPosition + qwSize;
    if (!PraseIndexRawData(m_vReadBuffer.data(), qwSize)) {
        ZepPrintf(TRUE, FALSE, "[asffile]readsimpleindex: simpleindex 1 readasfsimleindexobject fail\n");
        return ASF_ERR_READ;
    }
    return ASF_OK;
}

u16 CVxvASFSimpleIndexObject::LookupByTime(u32 dwMs, u32* pdwPacketNumber) const {
    const TAsfIndexEntry* p = Entries();
    if (!p || m_dwIndexEntriesCount == 0) {
        ZepPrintf(TRUE, FALSE, "No Index.\n");
        if (pdwPacketNumber) *pdwPacketNumber = 0;
        return ASF_ERR_NOT_OPENED;
    }
    // One entry per whole second of dwMs, clamped to the last: 4500 ms with 3 entries gives index
    // 4, clamped to 2.
    u32 i = dwMs / 1000;
    if (i >= m_dwIndexEntriesCount) i = m_dwIndexEntriesCount - 1;
    if (pdwPacketNumber) *pdwPacketNumber = p[i].dwPacketNumber;
    return ASF_OK;
}

void CVxvASFSimpleIndexObject::DumpObject() {
    if (!m_wDumpFlag) return;
    constexpr char k[] = "CVxvASFSimpleIndexObject";
    DumpHead(k);
    Print("%s::DumpObject - Object Size: %d\n", k, static_cast<int>(m_qwObjectSize));
    Print("%s::DumpObject - File ID: ", k);
    AsfGuidPrint(m_tFileId);
    Print("%s::DumpObject - IndexEntryTimeInterval: %d\n", k, static_cast<int>(m_qwIndexEntryTimeInterval));
    Print("%s::DumpObject - MaximumPacketCount: %d\n", k, static_cast<int>(m_dwMaximumPacketCount));
    Print("%s::DumpObject - IndexEntriesCount: %d\n", k, static_cast<int>(m_dwIndexEntriesCount));
    const TAsfIndexEntry* p = Entries();
    // The loop prints entries only when some are held, borrowed or owned.
    for (u32 i = 0; p && i < m_dwIndexEntriesCount; ++i) {
        Print("IndexEntry No. [ %d ]\n", static_cast<int>(i));
        Print("IndexEntry PacketNumber [ %d ]\n", static_cast<int>(p[i].dwPacketNumber));
        Print("IndexEntry PacketCount [ %d ]\n", p[i].wPacketCount);
    }
    Print("\n");
}
