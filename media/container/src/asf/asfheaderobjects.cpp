// The smaller header objects: Index Parameters, Content Description,
// Padding, Header Extension, user information, File Properties and Stream
// Bitrate Properties.
#include "asfheaderobjects.h"

#include <chrono>
#include <cstdio>

#include "asflib.h"
#include "zep/zeplog.h"

// ---- Index Parameters ----

void CVxvIndexParameterObject::Reset() {
    ClearUnit();
    m_dwIndexEntryTimeInterval = 0;
    m_wIndexSpecifiersCount = 0;
    m_vSpecifiers.clear();
}

// Builds the object for writing: 30 bytes of GUID, size, interval and count, plus 4 per specifier.
// E.g. 2 specifiers give 38 bytes, with an entry interval of 1000.
BOOL32 CVxvIndexParameterObject::Set(u16 wCount, const TAsfIndexSpecifier* ptSpecifiers) {
    if (!ptSpecifiers) return FALSE;
    m_tGuid = AsfGuid(ASF_GUID_INDEX_PARAMETERS);
    m_qwObjectSize = 30 + 4u * wCount;
    m_dwIndexEntryTimeInterval = 1000;
    m_wIndexSpecifiersCount = wCount;
    m_vSpecifiers.assign(ptSpecifiers, ptSpecifiers + wCount);
    return TRUE;
}

BOOL32 CVxvIndexParameterObject::Write() {
    if (!(PutGUID(m_tGuid) && PutU64(m_qwObjectSize) && PutU32(m_dwIndexEntryTimeInterval) &&
          PutU16(m_wIndexSpecifiersCount)))
        return FALSE;
    // Each specifier is 4 bytes, stream number then index type, as the size in Set counts.
    for (const TAsfIndexSpecifier& s : m_vSpecifiers)
        if (!(PutU16(s.wStreamNumber) && PutU16(s.wIndexType))) return FALSE;
    return TRUE;
}

// Reads the interval and count, then checks that the specifiers fit and steps over them.
// m_vSpecifiers stays empty after a read.
BOOL32 CVxvIndexParameterObject::Read() {
    m_vSpecifiers.clear();
    // Holds(6) makes sure the 4-byte interval and 2-byte count lie inside the object before they
    // are read.
    if (!(ReadHead() && Holds(6) && GetU32(&m_dwIndexEntryTimeInterval) && GetU16(&m_wIndexSpecifiersCount)))
        return FALSE;
    const u64 qwBytes = 4ull * m_wIndexSpecifiersCount;
    return Holds(qwBytes) && Skip(qwBytes);
}

// ---- Content Description ----

void CVxvASFContentDescriptionObject::Reset() {
    ClearUnit();
    for (int i = 0; i < COUNT; ++i) {
        m_awLength[i] = 0;
        m_avText[i].clear();
    }
}

// Copies the caller's texts for writing and sets the size to 34 (GUID, size and five 16-bit
// lengths) plus the text lengths, e.g. a 10-byte title and 6-byte author give 50.
BOOL32 CVxvASFContentDescriptionObject::Set(const TVxmContentDescription* p) {
    if (!p) return FALSE;
    const u16 awLen[] = {p->m_wTitleLength, p->m_wAuthorLength, p->m_wCopyrightLength, p->m_wDescriptionLength};
    const u8* apby[] = {p->m_pbyTitle, p->m_pbyAuthor, p->m_pbyCopyright, p->m_pbyDescription};
    // The dump flag is kept across Reset.
    const u16 wDump = m_wDumpFlag;
    Reset();
    m_wDumpFlag = wDump;
    m_tGuid = AsfGuid(ASF_GUID_CONTENT_DESCRIPTION);
    m_qwObjectSize = 34;
    // Only the fields before RATING come from the caller. The rating length stays 0 from Reset.
    for (int i = 0; i < RATING; ++i) {
        // A string without its bytes counts as empty.
        m_awLength[i] = apby[i] ? awLen[i] : 0;
        if (m_awLength[i]) {
            MemPrintShort(61 + i, m_awLength[i]);
            m_avText[i].assign(apby[i], apby[i] + m_awLength[i]);
        }
        m_qwObjectSize += m_awLength[i];
    }
    return TRUE;
}

// All length fields are written first, then the texts in the same order, skipping empty ones. This
// matches the size counted in Set.
BOOL32 CVxvASFContentDescriptionObject::Write() {
    if (!(PutGUID(m_tGuid) && PutU64(m_qwObjectSize))) return FALSE;
    for (u16 w : m_awLength)
        if (!PutU16(w)) return FALSE;
    for (const auto& v : m_avText)
        if (!v.empty() && !PutBytes(v.data(), v.size())) return FALSE;
    return TRUE;
}

// Reads the five lengths and checks that their total fits before reading any text. Then it reads
// each non-empty text into m_avText.
BOOL32 CVxvASFContentDescriptionObject::Read() {
    const u16 wDump = m_wDumpFlag;
    Reset();
    m_wDumpFlag = wDump;
    // Holds(10) covers the five 16-bit lengths.
    if (!(ReadHead() && Holds(10))) return FALSE;
    u64 qwTotal = 0;
    for (u16& w : m_awLength) {
        if (!GetU16(&w)) return FALSE;
        // The total is summed in 64 bits, so five maximal lengths cannot overflow it.
        qwTotal += w;
    }
    if (!Holds(qwTotal)) return FALSE;
    for (int i = 0; i < COUNT; ++i) {
        if (!m_awLength[i]) continue;
        MemPrintShort(66 + i % 4, m_awLength[i]);
        if (!GetVector(m_avText[i], m_awLength[i])) return FALSE;
    }
    return TRUE;
}

void CVxvASFContentDescriptionObject::DumpObject() {
    // Dumps only when the dump flag is set. Lengths are printed, texts are not.
    if (!m_wDumpFlag) return;
    constexpr char k[] = "CVxvASFContentDescriptionObject";
    DumpHead(k);
    Print("%s::DumpObject - Object Size: %d\n", k, static_cast<int>(m_qwObjectSize));
    const char* labels[] = {"TitleLength", "AuthorLength", "CopyrightLength", "DescriptionLength", "RatingLength"};
    for (int i = 0; i < COUNT; ++i) Print("%s::DumpObject - %s: [ %d ]\n", k, labels[i], m_awLength[i]);
    Print("\n");
}

// ---- Padding ----

void CVxvASFPaddingObject::Reset() {
    ClearUnit();
    m_vPaddingData.clear();
}

// Shrinks the padding by dwGrowth bytes: object size FIRST_SIZE - dwGrowth and a payload of 1000 -
// dwGrowth zero bytes, e.g. a growth of 200 gives 800 zeros.
BOOL32 CVxvASFPaddingObject::SetASFPaddingObject(u32 dwGrowth) {
    if (dwGrowth > 1000) return FALSE;  // the header has no room left
    m_vPaddingData.clear();
    m_tGuid = AsfGuid(ASF_GUID_PADDING);
    m_qwObjectSize = FIRST_SIZE - dwGrowth;
    // At a growth of exactly 1000 no payload is kept.
    if (dwGrowth != 1000) {
        MemPrint(28, "SetASFPaddingObject", 1000 - dwGrowth);
        m_vPaddingData.assign(1000 - dwGrowth, 0);
    }
    return TRUE;
}

BOOL32 CVxvASFPaddingObject::Write() {
    if (!(PutGUID(m_tGuid) && PutU64(m_qwObjectSize))) return FALSE;
    // A bare 24-byte object has only its GUID and size. Otherwise the payload must be exactly the
    // size less 24, or Write fails after the head.
    if (m_qwObjectSize == 24) return TRUE;
    if (m_vPaddingData.size() != m_qwObjectSize - 24) return FALSE;
    return PutBytes(m_vPaddingData.data(), m_vPaddingData.size());
}

BOOL32 CVxvASFPaddingObject::ReadASFPaddingObject() {
    m_vPaddingData.clear();
    if (!ReadHead()) return FALSE;
    // An object of 24 bytes or less carries no payload and is accepted as is.
    if (m_qwObjectSize < 25) return TRUE;
    if (!Holds(m_qwObjectSize - 24)) {
        std::printf("this arg is NULL\n");
        return FALSE;
    }
    MemPrint(27, "ReadASFPaddingObject", m_qwObjectSize - 24);
    return GetVector(m_vPaddingData, m_qwObjectSize - 24);
}

void CVxvASFPaddingObject::DumpObject() {
    if (!m_wDumpFlag) return;
    constexpr char k[] = "CVxvASFPaddingObject";
    DumpHead(k);
    Print("%s::DumpObject - Object Size: %d\n", k, static_cast<int>(m_qwObjectSize));
    // Padding is zeros: it prints as an empty text.
    Print("%s::DumpObject - PaddingData: %s\n", k, "");
    Print("\n");
}

// ---- Header Extension ----

void CVxvASFHeaderExtensionObject::Reset() {
    ClearUnit();
    m_tReservedField1 = {};
    m_wReservedField2 = 0;
    m_dwHeaderExtensionDataSize = 0;
    m_vData.clear();
}

// Builds an empty extension of 46 bytes: GUID, size, reserved GUID, reserved 16-bit value 6 and a
// zero data size.
BOOL32 CVxvASFHeaderExtensionObject::Set() {
    m_tGuid = AsfGuid(ASF_GUID_HEADER_EXTENSION);
    m_qwObjectSize = 46;
    m_tReservedField1 = AsfGuid(ASF_GUID_RESERVED_1);
    m_wReservedField2 = 6;
    m_dwHeaderExtensionDataSize = 0;
    m_vData.clear();
    return TRUE;
}

BOOL32 CVxvASFHeaderExtensionObject::Write() {
    // The data size written is taken from m_vData, not from m_dwHeaderExtensionDataSize.
    return PutGUID(m_tGuid) && PutU64(m_qwObjectSize) && PutGUID(m_tReservedField1) && PutU16(m_wReservedField2) &&
           PutU32(static_cast<u32>(m_vData.size())) && (m_vData.empty() || PutBytes(m_vData.data(), m_vData.size()));
}

BOOL32 CVxvASFHeaderExtensionObject::ReadASFHeaderExtensionObject() {
    m_vData.clear();
    // Holds(22) covers the reserved GUID, the 16-bit field and the 32-bit data size.
    if (!(ReadHead() && Holds(22) && GetGUID(&m_tReservedField1) && GetU16(&m_wReservedField2) &&
          GetU32(&m_dwHeaderExtensionDataSize)))
        return FALSE;
    if (m_dwHeaderExtensionDataSize == 0) return TRUE;
    MemPrint(25, "ReadASFHeaderExtensionObject", m_dwHeaderExtensionDataSize);
    return GetVector(m_vData, m_dwHeaderExtensionDataSize);
}

void CVxvASFHeaderExtensionObject::DumpObject() {
    if (!m_wDumpFlag) return;
    constexpr char k[] = "CVxvASFHeaderExtensionObject";
    DumpHead(k);
    if (m_tReservedField1 == AsfGuid(ASF_GUID_RESERVED_1)) {
        Print("%s::DumpObject - Reserved 1: %s\n", k, "ASF_Reserved_1");
    } else {
        Print("%s::DumpObject - Reserved 1: ", k);
        AsfGuidPrint(m_tReservedField1);
    }
    Print("%s::DumpObject - ReservedField2: %d\n", k, m_wReservedField2);
    Print("%s::DumpObject - HeaderExtensionDataSize: %d\n", k, static_cast<int>(m_dwHeaderExtensionDataSize));
    Print("%s::DumpObject - HeaderExtensionData: \n", k);
    AsfHexDump(m_vData.data(), static_cast<u32>(m_vData.size()));
    Print("\n");
}

// ---- user information ----

void CVxvASFUserInfoObject::Reset() {
    ClearUnit();
    m_dwVersion = 0;
    m_dwCount = 0;
    m_vRecords.clear();
}

// Records are taken only when both the pointer and the count are given. Each is 12 bytes after a
// 32-byte head, e.g. 3 records give 68.
BOOL32 CVxvASFUserInfoObject::Set(const TAsfUserFrameInfo* ptRecords, u16 wCount) {
    m_vRecords.clear();
    m_tGuid = AsfGuid(ASF_GUID_USER_INFO);
    m_dwVersion = 2;
    if (ptRecords && wCount) {
        m_vRecords.assign(ptRecords, ptRecords + wCount);
        m_dwCount = wCount;
        m_qwObjectSize = 12ull * wCount + 32;
    }
    return TRUE;
}

BOOL32 CVxvASFUserInfoObject::Write() {
    // Write fails when the record count and the vector size disagree.
    if (m_vRecords.size() != m_dwCount) return FALSE;
    if (!(PutGUID(m_tGuid) && PutU64(m_qwObjectSize) && PutU32(m_dwVersion) && PutU32(m_dwCount))) return FALSE;
    for (const TAsfUserFrameInfo& r : m_vRecords)
        if (!(PutU32(r.dwStreamNum) && PutU32(r.dwFrameRate) && PutU32(r.dwSampleCount))) return FALSE;
    return TRUE;
}

// Version 1 records hold stream number and frame rate in 8 bytes. Any other version adds a sample
// count, for 12 bytes. The total is checked before the vector is sized.
BOOL32 CVxvASFUserInfoObject::Read() {
    m_vRecords.clear();
    if (!(ReadHead() && Holds(8) && GetU32(&m_dwVersion) && GetU32(&m_dwCount))) return FALSE;
    if (m_dwCount == 0) return TRUE;
    const u64 qwPer = m_dwVersion == 1 ? 8 : 12;
    if (!Holds(qwPer * m_dwCount)) return FALSE;
    m_vRecords.resize(m_dwCount);
    for (TAsfUserFrameInfo& r : m_vRecords) {
        // Each record is zeroed first, so a version 1 record reports a sample count of 0.
        r = {};
        if (!(GetU32(&r.dwStreamNum) && GetU32(&r.dwFrameRate))) return FALSE;
        if (qwPer == 12 && !GetU32(&r.dwSampleCount)) return FALSE;
    }
    return TRUE;
}

// Prints the stream number and frame rate of each record. The sample count is not printed.
void CVxvASFUserInfoObject::DumpObject() {
    if (!m_wDumpFlag) return;
    constexpr char k[] = "CVxvASFUserInfoObject";
    DumpHead(k);
    Print("%s::DumpObject - Object Size: %d\n", k, static_cast<int>(m_qwObjectSize));
    Print("%s::DumpObject - dwFrameRateCount: %d\n", k, static_cast<int>(m_dwCount));
    int i = 0;
    for (const TAsfUserFrameInfo& r : m_vRecords) {
        Print("dwFrameRateCount No. [ %d ]\n", i++);
        Print("ASFUserFrameInfo dwStreamNum [ %d ]\n", static_cast<int>(r.dwStreamNum));
        Print("ASFUserFrameInfo dwFrameRate [ %d ]\n", static_cast<int>(r.dwFrameRate));
    }
    Print("\n");
}

// Only the low 8 bits of the requested number are compared. The first matching record wins, and 0
// means no record.
u32 CVxvASFUserInfoObject::FrameRate(u32 dwStreamNumber) const {
    for (const TAsfUserFrameInfo& r : m_vRecords)
        if (r.dwStreamNum == (dwStreamNumber & 0xFF)) return r.dwFrameRate;
    return 0;
}

// Matches the same way as FrameRate. Returns 0 when no record matches or the file is version 1.
u32 CVxvASFUserInfoObject::SampleCount(u32 dwStreamNumber) const {
    for (const TAsfUserFrameInfo& r : m_vRecords)
        if (r.dwStreamNum == (dwStreamNumber & 0xFF)) return r.dwSampleCount;
    return 0;
}

// ---- File Properties ----

u64 AsfNowFileTime() {
    // 100 ns units between 1601-01-01 and 1970-01-01.
    constexpr u64 kEpochDelta = 116444736000000000ull;
    // FILETIME counts 100 ns ticks since 1601. The system clock's time since 1970 is converted to
    // ticks and shifted by the epoch delta.
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    return kEpochDelta + static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100);
}

void CVxvASFFilePropertiesObject::Reset() {
    ClearUnit();
    m_tFileId = {};
    m_qwFileSize = m_qwCreationDate = m_qwDataPacketsCount = m_qwPlayDuration = m_qwSendDuration = m_qwPreroll = 0;
    m_dwFlags = m_dwMinimumDataPacketSize = m_dwMaximumDataPacketSize = m_dwMaximumBitrate = 0;
    // A reset object draws a new random file id at its next Set.
    m_bNewFileId = true;
}

// Fills the object for writing from the caller's file info. The file id is drawn once and kept
// across later Sets. Broadcast zeroes every size, count and duration and uses flags 9 with
// 8000-byte packets. Otherwise flags are 2 and the caller's values are used.
BOOL32 CVxvASFFilePropertiesObject::Set(const TVxmFileInfo* p, BOOL32 bBroadcast, u32 dwMaximumBitrate) {
    if (!p) return FALSE;
    m_tGuid = AsfGuid(ASF_GUID_FILE_PROPERTIES);
    m_qwObjectSize = SIZE;
    if (m_bNewFileId) {
        u8 raw[16];
        AsfRandomBytes(raw);
        CVxvASFObjectUnit cur;
        // The 16 random bytes are read through the cursor, so they become a GUID the same way one
        // is read from a file.
        cur.AttachBuffer(static_cast<const u8*>(raw), 0, sizeof raw);
        cur.GetGUID(&m_tFileId);
        m_bNewFileId = false;
    }
    // ASF dates are UTC.
    m_qwCreationDate = p->m_qwCreationTime ? p->m_qwCreationTime : AsfNowFileTime();
    m_dwMaximumBitrate = dwMaximumBitrate;
    if (bBroadcast) {
        m_qwPreroll = m_qwFileSize = m_qwDataPacketsCount = m_qwPlayDuration = m_qwSendDuration = 0;
        m_dwFlags = 9;
        m_dwMinimumDataPacketSize = m_dwMaximumDataPacketSize = 8000;
    } else {
        m_qwPreroll = p->m_qwPreroll;
        m_qwFileSize = p->m_qwFileLength;
        m_qwDataPacketsCount = p->m_qwCount;
        m_qwPlayDuration = p->m_qwPlayDuration;
        m_qwSendDuration = p->m_qwSendDuration;
        m_dwFlags = 2;
        // Minimum and maximum packet sizes both take the caller's maximum.
        m_dwMinimumDataPacketSize = m_dwMaximumDataPacketSize = p->m_dwMaxPacketSize;
    }
    return TRUE;
}

BOOL32 CVxvASFFilePropertiesObject::Write() {
    return PutGUID(m_tGuid) && PutU64(m_qwObjectSize) && PutGUID(m_tFileId) && PutU64(m_qwFileSize) &&
           PutU64(m_qwCreationDate) && PutU64(m_qwDataPacketsCount) && PutU64(m_qwPlayDuration) &&
           PutU64(m_qwSendDuration) && PutU64(m_qwPreroll) && PutU32(m_dwFlags) && PutU32(m_dwMinimumDataPacketSize) &&
           PutU32(m_dwMaximumDataPacketSize) && PutU32(m_dwMaximumBitrate);
}

BOOL32 CVxvASFFilePropertiesObject::Read() {
    // Holds(SIZE - 24) checks the whole fixed body before any field is read.
    return ReadHead() && Holds(SIZE - 24) && GetGUID(&m_tFileId) && GetU64(&m_qwFileSize) &&
           GetU64(&m_qwCreationDate) && GetU64(&m_qwDataPacketsCount) && GetU64(&m_qwPlayDuration) &&
           GetU64(&m_qwSendDuration) && GetU64(&m_qwPreroll) && GetU32(&m_dwFlags) &&
           GetU32(&m_dwMinimumDataPacketSize) && GetU32(&m_dwMaximumDataPacketSize) && GetU32(&m_dwMaximumBitrate);
}

void CVxvASFFilePropertiesObject::DumpObject() {
    if (!m_wDumpFlag) return;
    constexpr char k[] = "CVxvASFFilePropertiesObject";
    DumpHead(k);
    Print("%s::DumpObject - Object Size: %d\n", k, static_cast<int>(m_qwObjectSize));
    Print("%s::DumpObject - FileID: ", k);
    AsfGuidPrint(m_tFileId);
    Print("%s::DumpObject - FileSize: %d\n", k, static_cast<int>(m_qwFileSize));
    Print("%s::DumpObject - CreateDate: %u\n", k, static_cast<unsigned>(m_qwCreationDate));
    Print("%s::DumpObject - DataPacketsCount: %d\n", k, static_cast<int>(m_qwDataPacketsCount));
    Print("%s::DumpObject - PlayDuration: %u\n", k, static_cast<unsigned>(m_qwPlayDuration));
    Print("%s::DumpObject - SendDuration: %u\n", k, static_cast<unsigned>(m_qwSendDuration));
    Print("%s::DumpObject - Preroll: %d\n", k, static_cast<int>(m_qwPreroll));
    Print("%s::DumpObject - Flags: %d\n", k, static_cast<int>(m_dwFlags));
    Print("%s::DumpObject - MinimumDataPacketSize: %d\n", k, static_cast<int>(m_dwMinimumDataPacketSize));
    Print("%s::DumpObject - MaximumDataPacketSize: %d\n", k, static_cast<int>(m_dwMaximumDataPacketSize));
    Print("%s::DumpObject - MaximumBitrate: %d\n", k, static_cast<int>(m_dwMaximumBitrate));
    Print("\n");
}

// ---- Stream Bitrate Properties ----

void CVxvASFStreamBitratePropertiesObject::Reset() {
    ClearUnit();
    m_wCount = 0;
    m_vRecords.clear();
}

// Each record is 6 bytes (16-bit flags and 32-bit average bitrate) after a 26-byte head of GUID,
// size and count, e.g. 2 records give 38.
BOOL32 CVxvASFStreamBitratePropertiesObject::SetASFStreamBitratePropertiesObject(const TAsfBitrateRecord* ptRecords,
                                                                                 u16 wCount) {
    if (!ptRecords) return FALSE;
    m_tGuid = AsfGuid(ASF_GUID_STREAM_BITRATE);
    m_wCount = wCount;
    MemPrint(33, "SetASFStreamBitratePropertiesObject", 6u * wCount);
    m_vRecords.assign(ptRecords, ptRecords + wCount);
    m_qwObjectSize = 6ull * wCount + 26;
    return TRUE;
}

BOOL32 CVxvASFStreamBitratePropertiesObject::Write() {
    if (!(PutGUID(m_tGuid) && PutU64(m_qwObjectSize) && PutU16(m_wCount))) return FALSE;
    for (const TAsfBitrateRecord& r : m_vRecords)
        if (!(PutU16(r.wFlags) && PutU32(r.dwAverageBitrate))) return FALSE;
    return TRUE;
}

// Reads the count, checks that all 6-byte records fit, then reads them. GetStreamProperty matches
// the low 7 bits of wFlags against stream numbers.
BOOL32 CVxvASFStreamBitratePropertiesObject::ReadASFStreamBitratePropertiesObject() {
    m_vRecords.clear();
    if (!(ReadHead() && Holds(2) && GetU16(&m_wCount))) return FALSE;
    if (!Holds(6ull * m_wCount)) {
        std::printf("this arg is NULL\n");
        return FALSE;
    }
    MemPrint(32, "ReadASFStreamBitratePropertiesObject", 6u * m_wCount);
    m_vRecords.resize(m_wCount);
    for (TAsfBitrateRecord& r : m_vRecords) {
        u16 w = 0;
        u32 dw = 0;
        if (!(GetU16(&w) && GetU32(&dw))) return FALSE;
        r.wFlags = w;
        r.dwAverageBitrate = dw;
    }
    return TRUE;
}

void CVxvASFStreamBitratePropertiesObject::DumpObject() {
    if (!m_wDumpFlag) return;
    constexpr char k[] = "CVxvASFStreamBitratePropertiesObject";
    DumpHead(k);
    Print("%s::DumpObject - Object Size: %d\n", k, static_cast<int>(m_qwObjectSize));
    Print("%s::DumpObject - BitrateRecordsCount: %d\n", k, m_wCount);
    int i = 0;
    for (const TAsfBitrateRecord& r : m_vRecords) {
        Print("BitrateRecordsCount No. [ %d ]\n", i++);
        Print("BitrateRecord Flags [ %d ]\n", r.wFlags);
        Print("BitrateRecord AverageBitrate [ %d ]\n", static_cast<int>(r.dwAverageBitrate));
    }
    Print("\n");
}
