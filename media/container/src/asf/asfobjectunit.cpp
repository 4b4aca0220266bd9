// The ASF object base: cursor routines, file routines and debug prints.
#include "asfobjectunit.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <random>
#include <string>

#include "asflib.h"
#include "zep/zeplog.h"

static_assert(sizeof(off_t) == 8, "64-bit file positions");

// Neither file is closed here: ClearUnit only drops the two FILE pointers, and DetachBuffer then
// drops the cursor, which ClearUnit leaves in place.
CVxvASFObjectUnit::~CVxvASFObjectUnit() {
    ClearUnit();
    DetachBuffer();
}

// Zeroes the object's identity, files and positions, the dump flag included; the Reset routines of
// the header objects save the flag around this call for that reason.
void CVxvASFObjectUnit::ClearUnit() {
    m_wDumpFlag = 0;
    m_pReadFile = nullptr;
    m_pWriteFile = nullptr;
    m_tGuid = {};
    m_qwObjectSize = 0;
    m_qwPosition = 0;
    m_qwStartPosition = 0;
    m_dwWriteStep = 0;
}

BOOL32 CVxvASFObjectUnit::SetFilePosition(FILE* pFile, u64 qwPosition) {
    if (!pFile) return FALSE;
    // The file and position are stored before the seek, so after a failed seek m_qwPosition holds
    // the requested value rather than one reported by the file.
    m_pReadFile = pFile;
    m_qwPosition = qwPosition;
    return FSeek(SEEK_SET, pFile, qwPosition) != -1;
}

BOOL32 CVxvASFObjectUnit::SeekToPosition() {
    // With no read file there is nothing to seek; the call then succeeds with the position set to
    // 0.
    if (!m_pReadFile) {
        m_qwPosition = 0;
        return TRUE;
    }
    // Seeks to m_qwStartPosition, not to m_qwPosition; m_qwPosition then takes the offset ftello
    // reports.
    const std::int64_t pos = FSeek(SEEK_SET, m_pReadFile, m_qwStartPosition);
    if (pos == -1) return FALSE;
    m_qwPosition = static_cast<u64>(pos);
    return TRUE;
}

void CVxvASFObjectUnit::DumpObject() {
    // Prints nothing unless SetDumpFlag gave a non-zero flag; of the GUID only Data1 is shown
    // here.
    if (!m_wDumpFlag) return;
    Print("CVxvASFObjectUnit::DumpObject - Dumping Object Unit.\n");
    Print("CVxvASFObjectUnit::DumpObject - GUID: %d\n", static_cast<int>(m_tGuid.Data1));
    Print("CVxvASFObjectUnit::DumpObject - Object Size: %d\n", static_cast<int>(m_qwObjectSize));
    Print("CVxvASFObjectUnit::DumpObject - File Position: %d\n", static_cast<int>(m_qwPosition));
    Print("\n");
}

// ---- cursor ----

BOOL32 CVxvASFObjectUnit::AttachBuffer(u8* pbyBuffer, u64 qwOffset, u64 qwLength) {
    // The const overload always clears m_bWritable, so the flag can only be raised after it
    // returns; when it fails nothing has changed and the old buffer stays attached.
    if (!AttachBuffer(static_cast<const u8*>(pbyBuffer), qwOffset, qwLength)) return FALSE;
    m_bWritable = true;
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::AttachBuffer(const u8* pbyBuffer, u64 qwOffset, u64 qwLength) {
    // An offset equal to the length is allowed and gives an empty cursor: (buf, 30, 30) attaches
    // with BufferLeft() 0, while (buf, 31, 30) fails.
    if (!pbyBuffer || qwOffset > qwLength) return FALSE;
    m_pbyBegin = pbyBuffer;
    // The put routines write only through a buffer attached as writable.
    m_pbyCursor = const_cast<u8*>(pbyBuffer) + qwOffset;
    m_pbyEnd = pbyBuffer + qwLength;
    m_bWritable = false;
    m_qwBufferOffset = qwOffset;
    return TRUE;
}

// After this every get, put and skip fails in Take until a buffer is attached again.
void CVxvASFObjectUnit::DetachBuffer() {
    m_pbyBegin = nullptr;
    m_pbyCursor = nullptr;
    m_pbyEnd = nullptr;
    m_bWritable = false;
    m_qwBufferOffset = 0;
}

u8* CVxvASFObjectUnit::Take(u64 qwLength, bool bWrite) {
    // A write needs a buffer attached through the non-const overload; a read-only buffer gives
    // null here and the cursor stays.
    if (!m_pbyCursor || !m_pbyBegin || (bWrite && !m_bWritable)) return nullptr;
    // Compares against the bytes left instead of adding to the cursor, so a huge qwLength cannot
    // wrap the pointer. Example: a 30-byte buffer with the cursor at 28 gives null for Take(4),
    // cursor still 28; Take(2) returns begin + 28 and leaves the cursor at 30.
    if (qwLength > static_cast<u64>(m_pbyEnd - m_pbyCursor)) return nullptr;
    u8* p = m_pbyCursor;
    m_pbyCursor += qwLength;
    // Keeps BufferOffset() equal to the cursor's distance from begin; Holds in the header objects
    // measures its progress by it.
    m_qwBufferOffset = static_cast<u64>(m_pbyCursor - m_pbyBegin);
    return p;
}

BOOL32 CVxvASFObjectUnit::GetBytes(void* pDest, u64 qwLength, u64 qwOffset) {
    if (!pDest || !m_pbyBegin) return FALSE;
    // An offset of 0 means read at the cursor, so this routine cannot jump back to the very first
    // byte; a non-zero offset moves the cursor to begin + qwOffset before the copy.
    if (qwOffset != 0) {
        if (qwOffset > static_cast<u64>(m_pbyEnd - m_pbyBegin)) return FALSE;
        // Both checks run before the cursor moves, so a request past the end changes nothing: with
        // 30 bytes, offset 20 and length 16 fail because only 10 bytes follow offset 20.
        if (qwLength > static_cast<u64>(m_pbyEnd - m_pbyBegin) - qwOffset) return FALSE;
        m_pbyCursor = const_cast<u8*>(m_pbyBegin) + qwOffset;
        m_qwBufferOffset = qwOffset;
    }
    const u8* p = Take(qwLength, false);
    if (!p) return FALSE;
    // A zero length copies nothing; Take(0) succeeds and leaves the cursor where it is.
    if (qwLength) std::memcpy(pDest, p, qwLength);
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::Skip(u64 qwLength) { return Take(qwLength, false) != nullptr; }

namespace {
template <typename T>
T LoadLe(const u8* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}
template <typename T>
void StoreLe(u8* p, T v) {
    // Lowest byte first: 0x1234 is stored as 34 12.
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
}  // namespace

BOOL32 CVxvASFObjectUnit::GetU8(u8* pbyValue) {
    // A null destination fails before Take, so the cursor does not move; the other get routines
    // follow the same pattern.
    const u8* p = pbyValue ? Take(1, false) : nullptr;
    if (!p) return FALSE;
    *pbyValue = *p;
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::GetU16(u16* pwValue) {
    const u8* p = pwValue ? Take(2, false) : nullptr;
    if (!p) return FALSE;
    *pwValue = LoadLe<u16>(p);
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::GetU32(u32* pdwValue) {
    const u8* p = pdwValue ? Take(4, false) : nullptr;
    if (!p) return FALSE;
    *pdwValue = LoadLe<u32>(p);
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::GetU64(u64* pqwValue) {
    const u8* p = pqwValue ? Take(8, false) : nullptr;
    if (!p) return FALSE;
    *pqwValue = LoadLe<u64>(p);
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::GetGUID(TVxvGUID* ptGuid, u64 qwOffset) {
    u8 raw[16];
    // The 16 bytes are fetched whole first, so a short buffer leaves *ptGuid untouched; qwOffset
    // has the same meaning as in GetBytes.
    if (!ptGuid || !GetBytes(raw, sizeof raw, qwOffset)) return FALSE;
    // Data1, Data2 and Data3 are little-endian and Data4 is taken byte for byte, the same layout
    // PutGUID writes.
    ptGuid->Data1 = LoadLe<u32>(raw);
    ptGuid->Data2 = LoadLe<u16>(raw + 4);
    ptGuid->Data3 = LoadLe<u16>(raw + 6);
    std::memcpy(ptGuid->Data4, raw + 8, 8);
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::PutBytes(const void* pSrc, u64 qwLength) {
    // A null source fails before Take, so no buffer space is consumed.
    u8* p = pSrc ? Take(qwLength, true) : nullptr;
    if (!p) return FALSE;
    if (qwLength) std::memcpy(p, pSrc, qwLength);
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::PutU8(u8 byValue) {
    u8* p = Take(1, true);
    if (!p) return FALSE;
    *p = byValue;
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::PutU16(u16 wValue) {
    u8* p = Take(2, true);
    if (!p) return FALSE;
    StoreLe(p, wValue);
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::PutU32(u32 dwValue) {
    u8* p = Take(4, true);
    if (!p) return FALSE;
    StoreLe(p, dwValue);
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::PutU64(u64 qwValue) {
    u8* p = Take(8, true);
    if (!p) return FALSE;
    StoreLe(p, qwValue);
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::PutGUID(const TVxvGUID& tGuid) {
    // All 16 bytes are taken at once, so a GUID is either written whole or not at all.
    u8* p = Take(16, true);
    if (!p) return FALSE;
    StoreLe(p, tGuid.Data1);
    StoreLe(p + 4, tGuid.Data2);
    StoreLe(p + 6, tGuid.Data3);
    std::memcpy(p + 8, tGuid.Data4, 8);
    return TRUE;
}

// ---- files ----

std::int64_t CVxvASFObjectUnit::FSeek(int nOrigin, FILE* pFile, u64 qwPosition) {
    // A position above INT64_MAX cannot be held by the signed 64-bit off_t; it fails and is logged
    // like a failed seek.
    if (!pFile || qwPosition > static_cast<u64>(INT64_MAX) ||
        ::fseeko(pFile, static_cast<off_t>(qwPosition), nOrigin) != 0) {
        ZepPrintf(TRUE, FALSE, "[FSeek] _fseeki64(%llu) failed!\n", static_cast<unsigned long long>(qwPosition));
        return -1;
    }
    // For SEEK_SET this equals qwPosition; if ftello itself fails its -1 is passed through to the
    // caller.
    return ::ftello(pFile);
}

BOOL32 CVxvASFObjectUnit::SeekReadFile(u64 qwPosition) {
    const std::int64_t pos = FSeek(SEEK_SET, m_pReadFile, qwPosition);
    if (pos == -1) return FALSE;
    m_qwPosition = static_cast<u64>(pos);
    return TRUE;
}

BOOL32 CVxvASFObjectUnit::SeekWriteFile(FILE* pFile, u64 qwPosition) {
    // A write file already set is kept: pFile is taken only when none is set, so a later call with
    // another file still seeks the first one.
    if (!m_pWriteFile) m_pWriteFile = pFile;
    const std::int64_t pos = FSeek(SEEK_SET, m_pWriteFile, qwPosition);
    if (pos == -1) return FALSE;
    m_qwPosition = static_cast<u64>(pos);
    return TRUE;
}

std::int64_t CVxvASFObjectUnit::FileLength(FILE* pFile) {
    if (!pFile) return -1;
    // The current position is saved to restore it after measuring; a failure at any of the three
    // steps gives -1, even once the end has been found.
    const off_t here = ::ftello(pFile);
    if (here < 0 || ::fseeko(pFile, 0, SEEK_END) != 0) return -1;
    const off_t end = ::ftello(pFile);
    if (::fseeko(pFile, here, SEEK_SET) != 0) return -1;
    return end;
}

BOOL32 CVxvASFObjectUnit::ReadFromFile(void* pBuffer, u32 dwLength) {
    if (!m_pReadFile || !pBuffer) return FALSE;
    // A short read counts as success when it stopped at the end of the file, so the buffer may be
    // only partly filled; m_qwPosition follows the file either way.
    const size_t n = std::fread(pBuffer, 1, dwLength, m_pReadFile);
    const off_t pos = ::ftello(m_pReadFile);
    if (pos >= 0) m_qwPosition = static_cast<u64>(pos);
    return n == dwLength || std::feof(m_pReadFile);
}

BOOL32 CVxvASFObjectUnit::WriteFile(const void* pData, u32 dwLength) {
    // m_dwWriteStep is overwritten at each stage, so after the call it holds the value of the last
    // stage reached.
    m_dwWriteStep = 1;
    if (!m_pWriteFile || !pData) {
        m_dwWriteStep = 2;
        ZepPrintf(TRUE, FALSE, m_pWriteFile ? "data buf for write is null\n" : "m_fileforwrite is null\n");
        return FALSE;
    }
    const u8* p = static_cast<const u8*>(pData);
    size_t nDone = 0;
    int nCalls = 0;
    m_nWriteErrno = 0;
    // After a partial fwrite the remainder is written again, for at most 100 calls; a call that
    // writes nothing stops the loop with its errno kept.
    while (nDone < dwLength && nCalls < 100) {
        m_dwWriteStep = 7;
        ++nCalls;
        errno = 0;
        const size_t n = std::fwrite(p + nDone, 1, dwLength - nDone, m_pWriteFile);
        m_dwWriteStep = 8;
        if (n == 0) {
            m_nWriteErrno = errno;
            ZepPrintf(TRUE, FALSE, "[FILE]WriteFile need write %d bytes just write %d bytes, errno=%d, errmsg:%s\n",
                      static_cast<int>(dwLength - nDone), static_cast<int>(n), m_nWriteErrno,
                      std::strerror(m_nWriteErrno));
            break;
        }
        m_dwWriteStep = 9;
        nDone += n;
    }
    // stdio keeps a short write in its buffer; flushing here shows a full
    // disk now instead of at close.
    if (nDone == dwLength && std::fflush(m_pWriteFile) != 0) {
        m_nWriteErrno = errno;
        ZepPrintf(TRUE, FALSE, "[FILE]WriteFile need write %d bytes just write %d bytes, errno=%d, errmsg:%s\n",
                  static_cast<int>(dwLength), 0, m_nWriteErrno, std::strerror(m_nWriteErrno));
        // A failed flush turns a complete write into a failure: nDone is cleared so the result
        // below is FALSE.
        nDone = 0;
    }
    if (nDone < dwLength && nCalls >= 100 && AsfLib().ErrPrint())
        ZepPrintf(TRUE, FALSE, "[asfunitobject]writedatatofile: call fwrite looped 100 times,break\n");
    m_dwWriteStep = 10;
    // m_qwPosition follows the write file after a failure as well.
    const off_t pos = ::ftello(m_pWriteFile);
    if (pos >= 0) m_qwPosition = static_cast<u64>(pos);
    m_dwWriteStep = 13;
    if (nDone == dwLength) {
        m_dwWriteStep = 17;
        return TRUE;
    }
    m_dwWriteStep = 14;
    ZepPrintf(TRUE, FALSE,
              "[asfunitobject]writedatatofile: write data to file length != want to write,inlength is [%u],return "
              "is[%u], file desc:[0x%x]\n",
              dwLength, static_cast<unsigned>(nDone), static_cast<unsigned>(::fileno(m_pWriteFile)));
    return FALSE;
}

void CVxvASFObjectUnit::Print(const char* szFormat, ...) {
    // The two bytes past 256 hold the "\r\n" appended after at most 255 characters.
    char sz[256 + 2];
    va_list ap;
    va_start(ap, szFormat);
    const int n = std::vsnprintf(sz, 256, szFormat, ap);
    va_end(ap);
    // vsnprintf stores at most 255 characters in 256 bytes. A 300-character line gives n = 300 and
    // len 255, then 257 bytes are logged with "\r\n"; the buffer is not NUL-terminated, so the
    // length is passed explicitly. A formatting error (n < 0) logs only "\r\n".
    size_t len = n < 0 ? 0 : (n >= 256 ? 255 : static_cast<size_t>(n));
    sz[len++] = '\r';
    sz[len++] = '\n';
    ZepLogText(TRUE, FALSE, sz, static_cast<u32>(len));
}

// ---- free routines ----

void AsfHexDump(const u8* pbyData, u32 dwLength) {
    if (!pbyData || dwLength == 0) return;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    // Each byte takes four characters, two hex digits and two spaces; the rest covers line breaks
    // and the "--  " separators.
    s.reserve(dwLength * 4 + dwLength / 16 * 8 + 8);
    for (u32 i = 0; i < dwLength; ++i) {
        // A break comes before bytes 0, 16, 32 and so on, and "--  " before byte 8 of each line:
        // 20 bytes give one full line and one line of 4 bytes.
        if (i % 16 == 0) s += '\n';
        else if (i % 16 == 8) s += "--  ";
        s += kHex[pbyData[i] >> 4];
        s += kHex[pbyData[i] & 0xF];
        s += "  ";
    }
    s += '\n';
    ZepLogText(TRUE, FALSE, s.data(), static_cast<u32>(s.size()));
}

void AsfRandomBytes(u8 (&abyOut)[16]) {
    // Drawn from the system's entropy: two files begun within the same second
    // get different File IDs.
    std::random_device rd;
    // Four 32-bit draws fill the 16 bytes, each split low byte first.
    for (size_t i = 0; i < 16; i += 4) {
        const u32 v = rd();
        for (size_t k = 0; k < 4; ++k) abyOut[i + k] = static_cast<u8>(v >> (8 * k));
    }
}

// ---- the Header Object's own header ----

void CVxvASFTopHeaderObject::Set(u64 qwHeaderSize, u32 dwObjectCount) {
    m_tGuid = AsfGuid(ASF_GUID_HEADER);
    m_qwObjectSize = qwHeaderSize;
    m_dwNumberOfHeaderObjects = dwObjectCount;
    // The two reserved bytes are fixed values, written as they stand.
    m_byReserved1 = 1;
    m_byReserved2 = 2;
}

BOOL32 CVxvASFTopHeaderObject::Write() {
    // Field order gives 16 + 8 + 4 + 1 + 1 = 30 bytes, SIZE; the puts stop at the first failure,
    // but bytes already put stay in the buffer.
    return PutGUID(m_tGuid) && PutU64(m_qwObjectSize) && PutU32(m_dwNumberOfHeaderObjects) && PutU8(m_byReserved1) &&
           PutU8(m_byReserved2);
}

BOOL32 CVxvASFTopHeaderObject::Parse() {
    // Same order as Write, so bytes produced by Write parse back to the same fields.
    return GetGUID(&m_tGuid) && GetU64(&m_qwObjectSize) && GetU32(&m_dwNumberOfHeaderObjects) &&
           GetU8(&m_byReserved1) && GetU8(&m_byReserved2);
}

BOOL32 CVxvASFTopHeaderObject::ReadObject() {
    u8 raw[SIZE] = {};
    if (!m_pReadFile || std::fread(raw, 1, SIZE, m_pReadFile) != SIZE) {
        // The end of the file counts as read; the fields then come from zeros.
        if (!m_pReadFile || !std::feof(m_pReadFile)) return FALSE;
    }
    const off_t pos = ::ftello(m_pReadFile);
    if (pos >= 0) m_qwPosition = static_cast<u64>(pos);
    // raw is a local array, so the buffer is detached again before returning and the cursor never
    // outlives it.
    if (!AttachBuffer(static_cast<const u8*>(raw), 0, SIZE)) return FALSE;
    const BOOL32 ok = Parse();
    DetachBuffer();
    return ok;
}

void CVxvASFTopHeaderObject::DumpObject() {
    if (!m_wDumpFlag) return;
    Print("CVxvASFTopHeaderObject::DumpObject - Dumping Object Unit.\n");
    Print("CVxvASFTopHeaderObject::DumpObject - GUID: ");
    // AsfGuidPrint writes to standard output, not to the log the other lines go to.
    AsfGuidPrint(m_tGuid);
    Print("CVxvASFTopHeaderObject::DumpObject - Object Size: %d\n", static_cast<int>(m_qwObjectSize));
    Print("CVxvASFTopHeaderObject::DumpObject - NumberOfHeaderObject: %d\n",
          static_cast<int>(m_dwNumberOfHeaderObjects));
    Print("CVxvASFTopHeaderObject::DumpObject - Reserved1: %X\n", m_byReserved1);
    Print("CVxvASFTopHeaderObject::DumpObject - Reserved2: %X\n", m_byReserved2);
    Print("\n");
}
