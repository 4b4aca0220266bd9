#pragma once
// What the whole ASF library shares: its counted start and stop (which bring
// the ASF timer thread up and down), the two entry pools of the data object,
// the open-file table, the result codes with their texts, the print switches
// and the debug commands of the telnet shell.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zep/zeptypes.h"

#define ASFLIB_VERSION "asflib 50.10.00.00.150615"

// ---- result codes (u16) ----
enum : u16 {
    ASF_OK = 0,
    ASF_ERR_OPEN = 1,
    ASF_ERR_INVALID_FILE = 2,
    ASF_ERR_NOT_OPENED = 3,
    ASF_ERR_INDEX = 4,
    ASF_ERR_NO_VALUE = 5,
    ASF_ERR_PARAM = 6,
    ASF_ERR_READ_ONLY = 7,
    ASF_ERR_NO_SPACE = 8,
    ASF_ERR_NO_MEMORY = 9,
    ASF_ERR_READ = 10,
    ASF_ERR_WRITE = 11,
    ASF_ERR_SEEK = 12,
    ASF_ERR_CREATE_FILE = 13,
    ASF_ERR_CREATE_THREAD = 14,
    ASF_ERR_NULL = 15,
    ASF_ERR_TOO_MANY_STREAMS = 16,
    ASF_ERR_CODEC = 17,
    ASF_ERR_FILE_END = 18,
    ASF_ERR_UNKNOWN = 19,
    ASF_ERR_QEJ_FILE = 20,
    ASF_ERR_DISK_FULL = 21,
    ASF_ERR_FRAME_CHECK = 22,
    ASF_ERR_READ_DISK = 23,
    ASF_ERR_NOT_STARTED = 24,
    ASF_ERR_TIMER = 25,
};
// The text of a code; null for codes of 26 and above.
const char* AsfErrorText(u16 wCode);
// The code a caller reports for a failed write: 21 when the disk was full.
u16 AsfWriteErrorCode(int nErrno);

// ---- print levels of the readers and writers ----
constexpr u16 ASF_PRINT_LEVEL_NONE = 900;
// Which dumps a print level switches on.
struct TAsfDumpSwitches {
    bool bTopHeader = false;        // 100
    bool bFileProperties = false;   // 101
    bool bStreamProperties = false; // 102
    bool bHeaderExtension = false;  // 103
    bool bErrorCorrection = false;  // 108
    bool bContentDescription = false;  // 109
    bool bStreamBitrate = false;    // 112
    bool bPadding = false;          // 117
    bool bUserInfo = false;         // 118
    bool bData = false;             // 200: DumpObject, DumpObjectTOC
    bool bDataPacket = false;       // 201
    bool bData202 = false;
    bool bData203 = false;
    bool bData204 = false;
    bool bDataPayload = false;      // 205
    bool bSimpleIndex = false;      // 300
    bool bFile = false;             // 402
    bool operator==(const TAsfDumpSwitches&) const = default;
};
TAsfDumpSwitches AsfDumpSwitches(u16 wLevel);

// ---- what the debug commands show of an open file ----
struct TAsfDebugStream {
    u32 dwNumber = 0;
    u32 dwType = 0;      // 0 audio, 1 video, else neither
    u32 dwCodecId = 0;   // format tag or four-character code
};
struct TAsfDebugInfo {
    u32 dwVideoStreams = 0;
    u32 dwAudioStreams = 0;
    u64 qwFileSize = 0;
    u32 dwPacketSize = 0;
    u64 qwPreroll = 0;
    u64 qwPacketsCount = 0;
    u64 qwSendDuration = 0;
    u64 qwPlayDuration = 0;
    u64 qwCreateTime = 0;
    std::vector<TAsfDebugStream> streams;
    std::string author, copyright, description, title;  // UTF-8
    u32 dwSimpleIndex = 0;  // 1 when a simple index is generated
};
// An open reader's or writer's file as the open-file table holds it.
class IAsfDebugFile {
public:
    virtual void SetDebugLevel(int nLevel) = 0;
    virtual int DebugLevel() const = 0;
    virtual TAsfDebugInfo DebugInfo() const = 0;

protected:
    ~IAsfDebugFile() = default;
};
// The header block (level 6) and the index block (level 5) of a file.
void AsfPrintDebugInfo(const IAsfDebugFile& file, int nLevel);

// ---- pools of fixed-size entries in blocks from the Zep memory pool ----
class CAsfEntryPool {
public:
    struct TTexts {
        const char* szMemPrint;  // "[asflib 0N ]...: %d at tick:%d, blocknum:%d\n"
        const char* szAllocFail;
        const char* szFull;
    };
    static constexpr u32 MAX_BLOCKS = 1024;

    CAsfEntryPool(u32 dwEntrySize, u32 dwPerBlock, TTexts tTexts);
    ~CAsfEntryPool();
    CAsfEntryPool(const CAsfEntryPool&) = delete;
    CAsfEntryPool& operator=(const CAsfEntryPool&) = delete;

    // A zeroed entry, or null when no block could be had.
    u8* New();
    // Gives an entry back; one outside the pool's current blocks (from
    // before a FreeAll) is refused and logged.
    void Free(u8* pEntry);
    // Returns every block to the Zep memory pool.
    void FreeAll(const char* szLog);
    u32 Blocks() const;

private:
    const u32 m_dwEntrySize;
    const u32 m_dwPerBlock;
    const TTexts m_tTexts;
    mutable std::mutex m_mtx;  // guards m_vBlocks and m_vFree
    std::vector<void*> m_vBlocks;  // owned: from ZepAllocMem, back by ZepFree
    std::vector<u8*> m_vFree;      // the free list; its back is the head
};

constexpr u32 ASF_TOC_ENTRY_SIZE = 49;
constexpr u32 ASF_PAYLOAD_ENTRY_SIZE = 34;
constexpr u32 ASF_OPEN_FILES_MAX = 400;

class CAsfLib {
public:
    CAsfLib();

    // Counted start and stop; the first start brings up the ASF timer
    // thread, the last stop joins it and then frees the pools.
    BOOL32 Startup();
    void Stop();
    bool Started() const { return m_bStarted; }
    int RefCount();

    CAsfEntryPool& TocPool() { return m_tToc; }
    CAsfEntryPool& PayloadPool() { return m_tPayload; }

    // ---- print switches ----
    bool ErrPrint() const { return m_bErrPrint; }
    bool MemPrint() const { return m_bMemPrint; }
    int PrintLevel() const { return m_nPrintLevel; }
    bool ToggleErrPrint();
    void SetMemPrint(bool bOn);
    void SetPrintLevel(int nLevel);

    // ---- open-file table ----
    // Lists the file when fewer than 400 are listed; the path is cut to 127
    // characters.
    void AddFile(const char* szPath, IAsfDebugFile* pFile);
    // Removes the file's own entry; later entries move down.
    void RemoveFile(const IAsfDebugFile* pFile);
    struct TOpenFile {
        char szPath[128];
        IAsfDebugFile* pFile;
    };
    std::vector<TOpenFile> OpenFiles() const;
    // asfdebuginfo: sets the level and prints, for the file at a position
    // from 1, or for every file for any other index.
    void DebugInfo(int nIndex, int nLevel);

private:
    std::mutex m_mtxStart;  // guards m_nRef and the start and stop sequence
    int m_nRef = 0;
    std::atomic<bool> m_bStarted{false};

    CAsfEntryPool m_tToc;
    CAsfEntryPool m_tPayload;

    // One lock guards the open-file table and the print switches' writers.
    // The switches are atomics so readers need not take it.
    mutable std::mutex m_mtxTable;
    std::vector<TOpenFile> m_vFiles;  // at most 400, in the order of opening
    std::atomic<bool> m_bErrPrint{false};
    std::atomic<bool> m_bMemPrint{false};
    std::atomic<int> m_nPrintLevel{0};
};

// The library of this process.
CAsfLib& AsfLib();

// The library start and stop run by the file timer's first start and last
// stop.
BOOL32 asfstartup();
void asfcleanup();

// The pools' entries, as the data object takes them.
u8* NewAsfTocEntry();
void FreeAsfTocEntry(u8* pEntry);
u8* NewMultiPayloadList();
void FreeMultiPayloadList(u8* pEntry);

// ---- debug commands of the telnet shell ----
ZEP_API void asferrdebug();
ZEP_API void asfmem(int n);
ZEP_API int setasfprint(int n);
ZEP_API int asffileinfo();
ZEP_API void asfdebuginfo(int nIndex, int nLevel);
ZEP_API void asflibversion();
ZEP_API void asflibhelp();
