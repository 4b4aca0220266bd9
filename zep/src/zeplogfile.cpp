// Run and error log files: naming, rotation by size and count.
#include "zeplogfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstring>
#include <ctime>

#include "platform/module.h"

// Folder, prefix and path are cut to their 200-byte fields on purpose
// (clang does not know this warning).
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

namespace {

// The file name of this program's executable.
const char* ExeName() {
    // Filled once on first call under call_once, so concurrent first callers see a complete name;
    // it is cut to 255 bytes.
    static char name[256] = {};
    static std::once_flag once;
    std::call_once(once, [] { std::snprintf(name, sizeof name, "%s", plat::ProgramName().c_str()); });
    return name;
}

bool Accessible(const char* path) { return ::access(path, F_OK) == 0; }

// Creates every missing level of a folder path that ends in "/".
bool MakeDirs(const char* dir) {
    // Each '/' ends one level, so "a/b/" tries "a/" and then "a/b/". Text after the last '/' is
    // never created, and each level is cut to 199 bytes.
    for (const char* p = std::strchr(dir, '/'); p; p = std::strchr(p + 1, '/')) {
        char part[200];
        const size_t len = std::min<size_t>(static_cast<size_t>(p - dir) + 1, sizeof part - 1);
        std::memcpy(part, dir, len);
        part[len] = '\0';
        if (Accessible(part)) continue;
        if (::mkdir(part, 0755) != 0 && errno != EEXIST) {
            std::printf("make dir[%s] fail\n", part);
            return false;
        }
    }
    return true;
}

// Joins seconds and nanoseconds into one sortable count: 2 s and 5 ns give 2000000005.
u64 MTimeNs(const struct stat& st) {
    return static_cast<u64>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<u64>(st.st_mtim.tv_nsec);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Defaults are 1024 KB per file and at most 10 files in "./zeplog/".
CZepXLogFile::CZepXLogFile(u32 dwType) : m_type(dwType) { Configure("zeplog_", "./zeplog/", 1024, 10, dwType); }

CZepXLogFile::~CZepXLogFile() {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_stream) std::fclose(m_stream);
    m_stream = nullptr;
}

const char* CZepXLogFile::Suffix() const {
    if (m_type == TYPE_ERR) return ".errlog";
    if (m_type == TYPE_RUN) return ".runlog";
    return ".log";
}

// Only the settings and the rotation counter are reset; an open stream and the current path are
// left as they are.
void CZepXLogFile::Configure(const char* szName, const char* szDir, u32 dwMaxSizeKB, u32 dwMaxFiles, u32 dwType) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_type = dwType;
    std::snprintf(m_dir, sizeof m_dir, "%s", szDir ? szDir : "");
    for (char* p = m_dir; *p; ++p)
        if (*p == '\\') *p = '/';
    const size_t len = std::strlen(m_dir);
    // Forces a trailing '/' so file names can be appended directly. When the buffer is full, the
    // last character is overwritten instead.
    if (len == 0 || m_dir[len - 1] != '/') {
        if (len < sizeof m_dir - 1) {
            m_dir[len] = '/';
            m_dir[len + 1] = '\0';
        } else {
            m_dir[len - 1] = '/';
        }
    }
    // The prefix is the given name, a dash and the executable name, so programs sharing one folder
    // keep separate sets of files.
    std::snprintf(m_prefix, sizeof m_prefix, "%s-%s", szName ? szName : "", ExeName());
    m_maxSizeKB = dwMaxSizeKB;
    m_maxFiles = dwMaxFiles;
    m_number = 0;
}

void CZepXLogFile::Close() {
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_stream) return;
    // Clearing the folder makes later WriteLogFile calls return early until Configure runs again.
    // Clearing the path makes the next write pick or name a file afresh.
    m_dir[0] = m_prefix[0] = m_path[0] = '\0';
    std::fclose(m_stream);
    m_stream = nullptr;
    m_size = 0;
    m_dirty = false;
}

BOOL32 CZepXLogFile::CheckDir() {
    std::lock_guard<std::mutex> lk(m_lock);
    if (Accessible(m_dir)) return TRUE;
    return MakeDirs(m_dir) ? TRUE : FALSE;
}

void CZepXLogFile::GetConfig(char* pDir, u32 dwDirLen, u32* pMaxSizeKB, u32* pMaxFiles) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (pDir && dwDirLen) std::snprintf(pDir, dwDirLen, "%s", m_dir);
    if (pMaxSizeKB) *pMaxSizeKB = m_maxSizeKB;
    if (pMaxFiles) *pMaxFiles = m_maxFiles;
}

// A file counts only if its name is not hidden, its text from the last dot matches this type's
// suffix, and it starts with the prefix.
bool CZepXLogFile::Belongs(const char* name) const {
    if (name[0] == '.') return false;
    const char* dot = std::strrchr(name, '.');
    if (!dot || std::strcmp(dot, Suffix()) != 0) return false;
    return std::strncmp(name, m_prefix, std::strlen(m_prefix)) == 0;
}

u32 CZepXLogFile::GetFileNum() {
    std::lock_guard<std::mutex> lk(m_lock);
    return GetFileNumLocked();
}

// Counts only regular files that pass Belongs; a folder that cannot be opened counts as zero.
u32 CZepXLogFile::GetFileNumLocked() {
    std::unique_ptr<DIR, DirCloser> d(::opendir(m_dir));
    if (!d) return 0;
    u32 n = 0;
    while (dirent* e = ::readdir(d.get())) {
        if (!Belongs(e->d_name)) continue;
        char path[512];
        std::snprintf(path, sizeof path, "%s%s", m_dir, e->d_name);
        struct stat st;
        if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) ++n;
    }
    return n;
}

// Returns the oldest matching file strictly newer than lastTried and moves lastTried to it.
// Repeated calls therefore walk forward even when a returned file could not be deleted.
BOOL32 CZepXLogFile::GetEarlyFile(u64& lastTried, char* pPath) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(m_dir));
    if (!d) return FALSE;
    bool found = false;
    u64 best = 0;
    while (dirent* e = ::readdir(d.get())) {
        if (!Belongs(e->d_name)) continue;
        char path[512];
        std::snprintf(path, sizeof path, "%s%s", m_dir, e->d_name);
        struct stat st;
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const u64 t = MTimeNs(st);
        if (t <= lastTried) continue;
        if (!found || t < best) {
            found = true;
            best = t;
            std::snprintf(pPath, 200, "%s", path);
        }
    }
    if (found) lastTried = best;
    return found ? TRUE : FALSE;
}

// Picks the file with the latest change time. WriteLogFile uses it to keep appending to the last
// file after a restart.
BOOL32 CZepXLogFile::NewestFile(char* pPath) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(m_dir));
    if (!d) return FALSE;
    bool found = false;
    u64 best = 0;
    while (dirent* e = ::readdir(d.get())) {
        if (!Belongs(e->d_name)) continue;
        char path[512];
        std::snprintf(path, sizeof path, "%s%s", m_dir, e->d_name);
        struct stat st;
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const u64 t = MTimeNs(st);
        if (!found || t > best) {
            found = true;
            best = t;
            std::snprintf(pPath, 200, "%s", path);
        }
    }
    return found ? TRUE : FALSE;
}

void CZepXLogFile::NewFileName() {
    u32 n = 0;
    if (m_maxFiles) {
        // Cycles 1..m_maxFiles: with 10 files and m_number 10, n becomes 1. A limit of 0 leaves
        // the number at 0.
        n = m_number % m_maxFiles + 1;
        m_number = n;
    }
    time_t now = std::time(nullptr);
    tm t;
    localtime_r(&now, &t);
    // The name is the folder, the prefix, the local time as year-month-day-hour-min-sec, then the
    // number and the suffix.
    std::snprintf(m_path, sizeof m_path, "%s%s-%04d-%02d-%02d-%02d-%02d-%02d-%u%s", m_dir, m_prefix, t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, n, Suffix());
}

bool CZepXLogFile::OpenCurrent() {
    // Append mode keeps what an existing file already holds. Its current size is read so rotation
    // counts those bytes too.
    m_stream = std::fopen(m_path, "a+");
    if (!m_stream) {
        std::printf("zep-CZepXLogFile::WriteLogFile-fopen[%s] fail\n", m_path);
        return false;
    }
    struct stat st;
    m_size = (::stat(m_path, &st) == 0) ? static_cast<u32>(st.st_size) : 0;
    return true;
}

void CZepXLogFile::WriteLogFile(const char* szText, u32 dwLen) {
    std::lock_guard<std::mutex> lk(m_lock);
    // An empty folder means Close ran, or Configure was given no folder usable here.
    if (m_dir[0] == '\0') {
        std::printf("ZEP: WriteLogFile log dir is null\nd");
        return;
    }
    if (m_path[0] == '\0') {
        // On the first write, the newest matching file is resumed if one exists; otherwise a fresh
        // name is made.
        if (GetFileNumLocked() == 0 || !NewestFile(m_path)) NewFileName();
    }
    // The path is kept, so OpenCurrent below recreates the file under the same name.
    if (!Accessible(m_path)) {
        // The current file was removed from outside: start it again.
        if (m_stream) std::fclose(m_stream);
        m_stream = nullptr;
        m_size = 0;
    } else {
        if (!m_stream && !OpenCurrent()) return;
        // With the default 1024 KB, rotation starts once 1048576 bytes are counted.
        if (m_size >= m_maxSizeKB * 1024) {
            std::fclose(m_stream);
            m_stream = nullptr;
            m_size = 0;
            u32 n = GetFileNumLocked();
            u64 lastTried = 0;
            // Deletes oldest files until fewer than m_maxFiles remain, leaving room for the new
            // one: with 10 files and a limit of 10, one is deleted.
            while (n >= m_maxFiles) {
                char old[200];
                if (!GetEarlyFile(lastTried, old)) break;  // nothing left to try
                if (::unlink(old) == 0) --n;
            }
            NewFileName();
        }
    }
    if (!m_stream && !OpenCurrent()) return;
    // Size and the dirty mark change only when the whole text was written.
    if (std::fwrite(szText, 1, dwLen, m_stream) == dwLen) {
        m_size += dwLen;
        m_dirty = true;
    }
}

void CZepXLogFile::Flush() {
    std::lock_guard<std::mutex> lk(m_lock);
    // Skips the flush when nothing was written since the last one.
    if (m_stream && m_dirty) std::fflush(m_stream);
    m_dirty = false;
}
