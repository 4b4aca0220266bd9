// The file wrapper on POSIX descriptors. The 64-bit offsets and sizes are the
// plain calls on Linux x86-64: no look-up of wider variants is needed.
#include "fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "vxmfiledebug.h"
#include "zep/zeplog.h"

// Closing here means a writable file is fsynced before its descriptor goes away.
CFileIO::~CFileIO() { Close(); }

// Logs on every failed check, so each call made without a file leaves a log line.
bool CFileIO::CheckOpen() const {
    if (m_nFd >= 0) return true;
    ZepPrintf(TRUE, FALSE, "[FILE] file is not open! what a u doing?\n");
    return false;
}

u16 CFileIO::Open(const char* szPath) { return OpenExisting(szPath, false); }

u16 CFileIO::OpenReadWrite(const char* szPath) { return OpenExisting(szPath, true); }

u16 CFileIO::OpenExisting(const char* szPath, bool bWrite) {
    // The old file is closed first, so a failed open leaves the object with no file rather than
    // the previous one.
    Close();
    // A null path gives FILEIO_ERR_READ even when opening for writing.
    if (!szPath) return FILEIO_ERR_READ;
    const int fd = ::open(szPath, (bWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        ZepPrintf(TRUE, FALSE, "[FILE] createfile %s error %d\n", szPath, errno);
        return FILEIO_ERR_READ;
    }
    m_nFd = fd;
    m_bWritable = bWrite;
    if (VxmFileDebug().m_bDetail) ZepPrintf(TRUE, FALSE, "[mp4lib]fopen file %s !\n", szPath);
    return FILEIO_OK;
}

u16 CFileIO::Create(const char* szPath) {
    Close();
    if (!szPath) return FILEIO_ERR_CREATE;
    // O_TRUNC empties an existing file. The 0644 mode is further reduced by the process umask.
    const int fd = ::open(szPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ZepPrintf(TRUE, FALSE, "[FILE] createfile %s error %d\n", szPath, errno);
        return FILEIO_ERR_CREATE;
    }
    m_nFd = fd;
    m_bWritable = true;
    return FILEIO_OK;
}

void CFileIO::Close() {
    if (m_nFd < 0) return;
    // The flush result is ignored, and the descriptor is closed and reset to -1 regardless.
    if (m_bWritable) Flush();
    ::close(m_nFd);
    m_nFd = -1;
    m_bWritable = false;
}

bool CFileIO::GetSize(u64* pqwSize) {
    if (!CheckOpen() || !pqwSize) return false;
    struct stat st{};
    if (::fstat(m_nFd, &st) != 0) {
        ZepPrintf(TRUE, FALSE, "[FILE]Get File Size error %d", errno);
        return false;
    }
    *pqwSize = static_cast<u64>(st.st_size);
    return true;
}

bool CFileIO::Seek(u64 qwOffset) {
    if (!CheckOpen()) return false;
    // Offsets above INT64_MAX would turn negative when cast to off_t, so they are refused and
    // logged as EINVAL.
    if (qwOffset > static_cast<u64>(INT64_MAX) || ::lseek(m_nFd, static_cast<off_t>(qwOffset), SEEK_SET) < 0) {
        ZepPrintf(TRUE, FALSE, "[FILE]SetFilePointerEx error %d\n", qwOffset > static_cast<u64>(INT64_MAX) ? EINVAL : errno);
        return false;
    }
    return true;
}

u16 CFileIO::Read(u32 dwLength, void* pBuffer) {
    if (!CheckOpen()) return FILEIO_ERR_NOT_OPEN;
    auto* p = static_cast<u8*>(pBuffer);
    u32 dwDone = 0;
    // Loops because read may return fewer bytes than asked; EINTR also retries.
    while (dwDone < dwLength) {
        const ssize_t n = ::read(m_nFd, p + dwDone, dwLength - dwDone);
        if (n > 0) {
            dwDone += static_cast<u32>(n);
            continue;
        }
        // Reached when bytes run out partway. For example, asking for 100 bytes with 60 left fills
        // 60 bytes, then a read of 0 returns 18, leaving those 60 bytes in the buffer.
        if (n == 0) return FILEIO_ERR_EOF;
        if (errno == EINTR) continue;
        const int nErr = errno;
        ZepPrintf(TRUE, FALSE, "[FILE]ReadFile return false, ErrNum : %u, ErrMsg : %s\n", static_cast<unsigned>(nErr),
                  std::strerror(nErr));
        return FILEIO_ERR_READ;
    }
    return FILEIO_OK;
}

u16 CFileIO::Write(u32 dwLength, const void* pBuffer) {
    if (!CheckOpen()) return FILEIO_ERR_NOT_OPEN;
    const auto* p = static_cast<const u8*>(pBuffer);
    u32 dwDone = 0;
    // A write to a file is whole unless the device fills up on the way: the
    // kernel then reports the bytes it took, and the next call the error.
    while (dwDone < dwLength) {
        const ssize_t n = ::write(m_nFd, p + dwDone, dwLength - dwDone);
        if (n > 0) {
            dwDone += static_cast<u32>(n);
            continue;
        }
        // A write that takes no bytes without an error would loop forever, so it counts as a short
        // write.
        if (n == 0) {
            ZepPrintf(TRUE, FALSE, "[FILE]WriteFile need write %u bytes just write %u bytes", dwLength, dwDone);
            return FILEIO_ERR_WRITE;
        }
        if (errno == EINTR) continue;
        const int nErr = errno;
        ZepPrintf(TRUE, FALSE, "[FILE]WriteFile return false %d\n", nErr);
        // ENOSPC and EDQUOT both mean no room, so callers can tell a full disk from other
        // failures.
        return nErr == ENOSPC || nErr == EDQUOT ? FILEIO_ERR_DISK_FULL : FILEIO_ERR_WRITE;
    }
    return FILEIO_OK;
}

bool CFileIO::Flush() {
    if (!CheckOpen()) return false;
    // A descriptor that cannot be synced (a pipe, a character device) has
    // nothing buffered to flush.
    return ::fsync(m_nFd) == 0 || errno == EINVAL || errno == EROFS;
}

bool CFileIO::SyncData() {
    if (!CheckOpen()) return false;
    // Accepts the same unsyncable descriptors as Flush.
    return ::fdatasync(m_nFd) == 0 || errno == EINVAL || errno == EROFS;
}

bool CFileIO::Truncate(u64 qwLength) {
    if (!CheckOpen()) return false;
    // The same INT64_MAX guard as Seek. The file position is left unchanged, even if it now lies
    // past the new end.
    if (qwLength > static_cast<u64>(INT64_MAX) || ::ftruncate(m_nFd, static_cast<off_t>(qwLength)) != 0) {
        ZepPrintf(TRUE, FALSE, "[FILE]SetEndOfFile error %d\n", qwLength > static_cast<u64>(INT64_MAX) ? EINVAL : errno);
        return false;
    }
    return true;
}
