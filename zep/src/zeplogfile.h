#pragma once
// One kind of log file (run log or error log): a current file that rotates by
// size, with the oldest files of the same program and kind deleted so that at
// most the configured number remain. Only the log task writes; configure and
// close come from any thread. Every operation holds m_lock.
#include <cstdio>
#include <mutex>

#include "zep/zeptypes.h"

class CZepXLogFile {
public:
    enum : u32 { TYPE_ERR = 1, TYPE_RUN = 2 };
    explicit CZepXLogFile(u32 dwType);
    ~CZepXLogFile();
    CZepXLogFile(const CZepXLogFile&) = delete;
    CZepXLogFile& operator=(const CZepXLogFile&) = delete;

    void Configure(const char* szName, const char* szDir, u32 dwMaxSizeKB, u32 dwMaxFiles, u32 dwType);
    void Close();
    BOOL32 CheckDir();
    void WriteLogFile(const char* szText, u32 dwLen);
    // Pushes buffered texts to the file (the log task calls it when its queue runs dry).
    void Flush();

    u32 GetFileNum();
    BOOL32 GetEarlyFile(u64& lastTried, char* pPath);

    // Copies for the show command.
    void GetConfig(char* pDir, u32 dwDirLen, u32* pMaxSizeKB, u32* pMaxFiles);

private:
    const char* Suffix() const;
    bool Belongs(const char* szName) const;
    BOOL32 NewestFile(char* pPath);
    void NewFileName();
    bool OpenCurrent();
    u32 GetFileNumLocked();

    std::mutex m_lock;  // guards every field below
    u32 m_type;
    u32 m_number = 0;
    char m_dir[200] = {};
    char m_prefix[200] = {};
    u32 m_maxSizeKB = 0;
    u32 m_maxFiles = 0;
    u32 m_size = 0;
    char m_path[200] = {};
    std::FILE* m_stream = nullptr;
    bool m_dirty = false;  // written since the last flush
};
