#pragma once
// The 64-bit file wrapper under the MP4 reader, the MP4 writer and the repair
// of unfinished recordings: one POSIX descriptor with seek, read and write and
// the library's file codes. One owner; not shared between threads.
#include "zep/zeptypes.h"

// ---- file codes ----
enum : u16 {
    FILEIO_OK = 0,
    FILEIO_ERR_NOT_OPEN = 6,     // no file is open
    FILEIO_ERR_READ = 10,        // a read failed, or the file could not be opened for reading
    FILEIO_ERR_WRITE = 11,       // a write failed or was short
    FILEIO_ERR_CREATE = 13,      // the file could not be created
    FILEIO_ERR_EOF = 18,         // a short read: the end of the file came first
    FILEIO_ERR_DISK_FULL = 21,   // no space left on the device, or the quota is used up
};

class CFileIO {
public:
    CFileIO() = default;
    ~CFileIO();
    CFileIO(const CFileIO&) = delete;
    CFileIO& operator=(const CFileIO&) = delete;

    // Opens an existing file for reading: 0, or 10. An open file is flushed
    // and closed first.
    u16 Open(const char* szPath);
    // Opens an existing file for reading and writing: 0, or 10. An open file
    // is flushed and closed first.
    u16 OpenReadWrite(const char* szPath);
    // Creates the file anew (an existing one is truncated) for reading and
    // writing: 0, or 13. An open file is flushed and closed first.
    u16 Create(const char* szPath);
    bool IsOpen() const { return m_nFd >= 0; }
    // Flushes a file opened for writing and closes it.
    void Close();

    bool GetSize(u64* pqwSize);
    // Moves the file position to the offset from the start.
    bool Seek(u64 qwOffset);
    // 0 when all bytes were read, 18 when the end came first, 10 on another
    // failure, 6 without a file.
    u16 Read(u32 dwLength, void* pBuffer);
    // 0 when all bytes were written, 21 when the disk is full, 11 on another
    // failure or a short write, 6 without a file.
    u16 Write(u32 dwLength, const void* pBuffer);
    // Cuts the file (opened for writing) at that length.
    bool Truncate(u64 qwLength);
    // Writes the file's data and metadata through to the disk.
    bool Flush();
    // Writes the file's data, and its size, through to the disk.
    bool SyncData();

private:
    bool CheckOpen() const;
    u16 OpenExisting(const char* szPath, bool bWrite);

    int m_nFd = -1;
    bool m_bWritable = false;
};
