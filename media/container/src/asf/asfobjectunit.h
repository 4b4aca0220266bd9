#pragma once
// The base of every ASF object of the library: the fields each object has
// (GUID and 64-bit size), its files and position, and a byte cursor over a
// memory buffer through which objects are parsed and serialised. All ASF
// numbers are little-endian; the cursor routines write and read them byte by
// byte, so the file stays little-endian on any host. The cursor knows the end
// of its buffer: a get or put that would pass it fails and changes nothing.
#include <cstddef>
#include <cstdio>

#include "zep/zeptypes.h"

// A GUID in the ASF layout: u32, u16, u16, then 8 bytes as they stand.
struct TVxvGUID {
    u32 Data1;
    u16 Data2;
    u16 Data3;
    u8 Data4[8];
    bool operator==(const TVxvGUID&) const = default;
};
static_assert(sizeof(TVxvGUID) == 16);

// ---- the GUID table: indexes of the entries the library uses ----
enum : u32 {
    ASF_GUID_HEADER = 0,
    ASF_GUID_DATA = 1,
    ASF_GUID_SIMPLE_INDEX = 2,
    ASF_GUID_FILE_PROPERTIES = 6,
    ASF_GUID_STREAM_PROPERTIES = 7,
    ASF_GUID_HEADER_EXTENSION = 8,
    ASF_GUID_ERROR_CORRECTION = 13,
    ASF_GUID_CONTENT_DESCRIPTION = 14,
    ASF_GUID_STREAM_BITRATE = 17,
    ASF_GUID_PADDING = 22,
    ASF_GUID_INDEX_PARAMETERS = 31,
    ASF_GUID_AUDIO_MEDIA = 34,
    ASF_GUID_VIDEO_MEDIA = 35,
    ASF_GUID_NO_ERROR_CORRECTION = 43,
    ASF_GUID_AUDIO_SPREAD = 44,
    ASF_GUID_RESERVED_1 = 45,
    ASF_GUID_USER_INFO = 59,
    ASF_GUID_COUNT = 61,  // the lookup's answer for a GUID not in the table
};

// Entry i of the table (i below ASF_GUID_COUNT) and its name.
const TVxvGUID& AsfGuid(u32 dwIndex);
const char* AsfGuidName(u32 dwIndex);
// Index of the first equal entry, stored and returned; ASF_GUID_COUNT when
// none is equal. A null GUID stores 0 and returns -1.
int AsfGuidLookup(const TVxvGUID* ptGuid, u32* pdwIndex);
// Prints the GUID line to standard output.
void AsfGuidPrint(const TVxvGUID& tGuid);
// Logs the bytes 16 per line, the two halves of a line apart. Nothing for a
// null pointer or a length of 0.
void AsfHexDump(const u8* pbyData, u32 dwLength);
// Fills 16 bytes with random values (the File ID of a new file).
void AsfRandomBytes(u8 (&abyOut)[16]);

class CVxvASFObjectUnit {
public:
    CVxvASFObjectUnit() = default;
    CVxvASFObjectUnit(const CVxvASFObjectUnit&) = delete;
    CVxvASFObjectUnit& operator=(const CVxvASFObjectUnit&) = delete;

    // ---- virtual slots, in order ----
    virtual ~CVxvASFObjectUnit();
    virtual BOOL32 ReadObject() { return TRUE; }
    // Null file: 0 and nothing changes. Else stores both and seeks there.
    virtual BOOL32 SetFilePosition(FILE* pFile, u64 qwPosition);
    virtual void SetDumpFlag(u16 wFlag) { m_wDumpFlag = wFlag; }
    // Seeks the read file back to the start position.
    virtual BOOL32 SeekToPosition();
    virtual void DumpObject();

    // ---- the cursor ----
    // begin = pbyBuffer, cursor = begin + qwOffset, end = begin + qwLength.
    // 0 for a null pointer or an offset past the end.
    BOOL32 AttachBuffer(u8* pbyBuffer, u64 qwOffset, u64 qwLength);
    // A read-only buffer: the put routines refuse it.
    BOOL32 AttachBuffer(const u8* pbyBuffer, u64 qwOffset, u64 qwLength);
    void DetachBuffer();
    u64 BufferOffset() const { return m_qwBufferOffset; }
    u64 BufferLeft() const { return m_pbyCursor ? static_cast<u64>(m_pbyEnd - m_pbyCursor) : 0; }

    // Copies n bytes from the cursor (from begin + qwOffset when qwOffset is
    // non-zero) and advances past them.
    BOOL32 GetBytes(void* pDest, u64 qwLength, u64 qwOffset = 0);
    BOOL32 GetU8(u8* pbyValue);
    BOOL32 GetU16(u16* pwValue);
    BOOL32 GetU32(u32* pdwValue);
    BOOL32 GetU64(u64* pqwValue);
    BOOL32 GetGUID(TVxvGUID* ptGuid, u64 qwOffset = 0);
    // Advances over n bytes without copying them.
    BOOL32 Skip(u64 qwLength);
    BOOL32 PutBytes(const void* pSrc, u64 qwLength);
    BOOL32 PutU8(u8 byValue);
    BOOL32 PutU16(u16 wValue);
    BOOL32 PutU32(u32 dwValue);
    BOOL32 PutU64(u64 qwValue);
    BOOL32 PutGUID(const TVxvGUID& tGuid);

    // ---- files ----
    BOOL32 SeekReadFile(u64 qwPosition);
    // Takes pFile as the write file when none is set, and seeks it.
    BOOL32 SeekWriteFile(FILE* pFile, u64 qwPosition);
    // The new position, or -1 after a log line.
    static std::int64_t FSeek(int nOrigin, FILE* pFile, u64 qwPosition);
    // Length of the file; its position is kept. -1 on failure.
    static std::int64_t FileLength(FILE* pFile);
    // 1 when n bytes came or the end of the file was reached.
    BOOL32 ReadFromFile(void* pBuffer, u32 dwLength);
    // Writes n bytes at the write file's position: 1 when all were written.
    // After a failure LastWriteErrno() holds the errno of the failed call.
    BOOL32 WriteFile(const void* pData, u32 dwLength);
    int LastWriteErrno() const { return m_nWriteErrno; }

    // Formats into 256 bytes, appends "\r\n" and logs the line.
    static void Print(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

    // ---- fields ----
    u16 m_wDumpFlag = 0;
    FILE* m_pReadFile = nullptr;   // not owned
    FILE* m_pWriteFile = nullptr;  // not owned
    TVxvGUID m_tGuid{};
    u64 m_qwObjectSize = 0;
    u64 m_qwPosition = 0;
    u64 m_qwStartPosition = 0;
    u32 m_dwWriteStep = 0;

protected:
    // Clears the object's own fields; the cursor stays.
    void ClearUnit();

private:
    u8* Take(u64 qwLength, bool bWrite);

    const u8* m_pbyBegin = nullptr;
    u8* m_pbyCursor = nullptr;
    const u8* m_pbyEnd = nullptr;
    bool m_bWritable = false;
    u64 m_qwBufferOffset = 0;
    int m_nWriteErrno = 0;
};

// The 30-byte header of the ASF Header Object.
class CVxvASFTopHeaderObject : public CVxvASFObjectUnit {
public:
    static constexpr u32 SIZE = 30;

    void Set(u64 qwHeaderSize, u32 dwObjectCount);
    BOOL32 Write();                  // into the attached buffer
    BOOL32 ReadObject() override;    // 30 bytes from the read file
    BOOL32 Parse();                  // from the attached buffer
    void DumpObject() override;

    u32 m_dwNumberOfHeaderObjects = 0;
    u8 m_byReserved1 = 0;
    u8 m_byReserved2 = 0;
};
