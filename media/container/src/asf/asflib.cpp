// The ASF library's start and stop, its entry pools, the open-file table and
// the result codes.
#include "asflib.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "asftimer.h"
#include "platform/clock.h"
#include "zep/zeplog.h"
#include "zep/zepmem.h"

namespace {

// Indexed by result code: entry n is the text of code n, so the order must follow the enum in
// asflib.h.
constexpr const char* kErrorTexts[] = {
    "No Error, return OK!",
    "Open the file FAILED for ASF file does not exist or the file cannot be open with \"rb\" mode!",
    "The opened file is invalid, it maybe not keep to ASF Specification, or occur some Error when parsing the file !",
    "Cannot find Object by the given index!",
    "It is a wrong index of Object!",
    "Cannot get value by the given index!",
    "The input parameter is illegal,for example pointer is NULL or parameter is not in the range!",
    "The file is only for reading!",
    "There is not enough space for write or new!",
    "Failed in newing space for pointer!",
    "Read file ERROR for the get bytes is not equal to the one that should get!",
    "Write file ERROR for the put bytes is not equal to the one that should put!",
    "Seek file ERROR !",
    "Create file ERROR !",
    "Create thread ERROR!",
    "Input pointer is NULL!",
    "there is too much stream or video stream!",
    "not supported codec format id, cannot play the asf file!",
    "to file end!",
    "There is an unknown Error!",
    "Invalid Qej File",
    "Disk Full",
    "Frame Check Error",
    "Read Disk Error",
    "Asflib not start up",
    "timer thread init failed",
};
// Keeps the table and the enum the same length: adding a code without its text, or a text without
// its code, stops the build.
static_assert(std::size(kErrorTexts) == ASF_ERR_TIMER + 1);

}  // namespace

// Codes past the table's end (26 and above) give null rather than reading beyond the array.
const char* AsfErrorText(u16 wCode) { return wCode < std::size(kErrorTexts) ? kErrorTexts[wCode] : nullptr; }

// Only ENOSPC maps to disk full (21); any other errno, including 0, reports a plain write error
// (11).
u16 AsfWriteErrorCode(int nErrno) { return nErrno == ENOSPC ? ASF_ERR_DISK_FULL : ASF_ERR_WRITE; }

// ---- pools ----

CAsfEntryPool::CAsfEntryPool(u32 dwEntrySize, u32 dwPerBlock, TTexts tTexts)
    : m_dwEntrySize(dwEntrySize), m_dwPerBlock(dwPerBlock), m_tTexts(tTexts) {}

CAsfEntryPool::~CAsfEntryPool() {
    for (void* p : m_vBlocks) ZepFree(p);
}

// Hands out entries from the free list and grows by one whole zeroed block when the list is empty;
// the pool's lock covers the whole step, so two callers never take the same entry.
u8* CAsfEntryPool::New() {
    std::lock_guard<std::mutex> lk(m_mtx);
    if (m_vFree.empty()) {
        // At 1024 blocks the pool stops growing and New answers null, even though earlier blocks
        // may still hold live entries.
        if (m_vBlocks.size() >= MAX_BLOCKS) {
            ZepPrintf(TRUE, FALSE, "%s", m_tTexts.szFull);
            return nullptr;
        }
        const u32 dwBytes = m_dwEntrySize * m_dwPerBlock;
        // Both vectors get their room before the memory is allocated: if a reserve throws, nothing
        // is held yet, and once the block exists the push_backs below cannot reallocate, so the
        // block cannot be lost.
        m_vBlocks.reserve(m_vBlocks.size() + 1);
        m_vFree.reserve(m_vFree.size() + m_dwPerBlock);
        auto* pBlock = static_cast<u8*>(ZepAllocMem(dwBytes));
        if (!pBlock) {
            ZepPrintf(TRUE, FALSE, "%s", m_tTexts.szAllocFail);
            return nullptr;
        }
        if (AsfLib().MemPrint())
            ZepPrintf(TRUE, FALSE, m_tTexts.szMemPrint, static_cast<int>(dwBytes), static_cast<int>(plat::TickCount32()),
                      static_cast<int>(m_vBlocks.size()));
        std::memset(pBlock, 0, dwBytes);
        m_vBlocks.push_back(pBlock);
        // The first entry of the block ends up at the head.
        for (u32 i = m_dwPerBlock; i-- > 0;) m_vFree.push_back(pBlock + static_cast<size_t>(i) * m_dwEntrySize);
    }
    // Takes the entry at the back, which is the list's head; with a fresh block of 100 entries
    // that is offset 0, then 49, and so on.
    u8* p = m_vFree.back();
    m_vFree.pop_back();
    // Zeroed again on every hand-out, so a caller always gets a cleared entry, whatever state the
    // pool left it in.
    std::memset(p, 0, m_dwEntrySize);
    return p;
}

void CAsfEntryPool::Free(u8* pEntry) {
    if (!pEntry) return;
    std::lock_guard<std::mutex> lk(m_mtx);
    // Only an entry of a block the pool holds now goes back: one from before
    // the library's last stop lies in memory that another owner may hold.
    const auto addr = reinterpret_cast<std::uintptr_t>(pEntry);
    // Worked case with the TOC pool (entry 49 bytes, 100 per block, so 4900 bytes): base+98 passes
    // (98 % 49 == 0), base+50 fails the alignment test, base+4900 fails the range test.
    const size_t dwBlockBytes = static_cast<size_t>(m_dwEntrySize) * m_dwPerBlock;
    const bool bOurs = std::any_of(m_vBlocks.begin(), m_vBlocks.end(), [&](void* pBlock) {
        const auto base = reinterpret_cast<std::uintptr_t>(pBlock);
        return addr >= base && addr - base < dwBlockBytes && (addr - base) % m_dwEntrySize == 0;
    });
    if (!bOurs) {
        ZepPrintf(TRUE, FALSE, "[asflib]free of an entry %p outside the pool's blocks refused\n",
                  static_cast<void*>(pEntry));
        return;
    }
    std::memset(pEntry, 0, m_dwEntrySize);
    m_vFree.push_back(pEntry);
}

// Entries handed out before this call point into freed memory; Free later refuses them, because
// the block list is empty or holds other blocks.
void CAsfEntryPool::FreeAll(const char* szLog) {
    std::lock_guard<std::mutex> lk(m_mtx);
    ZepPrintf(TRUE, FALSE, "%s", szLog);
    for (void* p : m_vBlocks) ZepFree(p);
    m_vBlocks.clear();
    m_vFree.clear();
}

u32 CAsfEntryPool::Blocks() const {
    std::lock_guard<std::mutex> lk(m_mtx);
    return static_cast<u32>(m_vBlocks.size());
}

// ---- the library ----

CAsfLib::CAsfLib()
    : m_tToc(ASF_TOC_ENTRY_SIZE, 100,
             {"[asflib 01 ]NewAsfTocEntry ZepAllocMem mem: %d at tick:%d, blocknum:%d\n",
              "[asflib]newasftocentry alloc mem for toc entry block fail\n",
              "[asflib]toc entry block num reached the max num,please add the max num\n"}),
      m_tPayload(ASF_PAYLOAD_ENTRY_SIZE, 20,
                 {"[asflib 02 ]NewMultiPayloadList ZepAllocMem mem: %d at tick:%d, blocknum:%d\n",
                  "[asflib]newmultipayloadlist alloc mem for toc entry block fail\n",
                  "[asflib]multipayload list block num reached the max num,please add the max num\n"}) {}

// A function-local static: it is built on the first call, and C++ makes that first construction
// thread-safe, so the pools and the table exist before any start.
CAsfLib& AsfLib() {
    static CAsfLib s_lib;
    return s_lib;
}

// Reference-counted: only the call that finds the count at 0 starts the timer thread, and when
// that start fails the count stays 0 so the next call tries again.
BOOL32 CAsfLib::Startup() {
    std::lock_guard<std::mutex> lk(m_mtxStart);
    if (m_nRef > 0) {
        ++m_nRef;
        ZepPrintf(TRUE, FALSE, "asf timer thread refernce+1:[%d]\n", m_nRef);
        m_bStarted = true;
        return TRUE;
    }
    // The timer's own start logs its creation or failure.
    if (!AsfTimerThreadStart()) return FALSE;
    ++m_nRef;
    m_bStarted = true;
    return TRUE;
}

// Only the call that takes the count from 1 to 0 tears down; a stop at 0 leaves it at 0 and just
// logs.
void CAsfLib::Stop() {
    std::lock_guard<std::mutex> lk(m_mtxStart);
    if (m_nRef != 1) {
        if (m_nRef > 0) --m_nRef;
        ZepPrintf(TRUE, FALSE, "asf timer thread refernce-1:[%d]\n", m_nRef);
        return;
    }
    m_bStarted = false;
    // The timer thread is joined first: no late timer callback reaches a
    // freed pool.
    AsfTimerThreadStop();
    // The count drops only after the timer is stopped, and both steps hold m_mtxStart, so a
    // concurrent Startup waits and then finds 0 and starts a fresh timer.
    --m_nRef;
    m_tToc.FreeAll("[asflib]free tocentry\n");
    m_tPayload.FreeAll("[asflib]free mpayloadlist mem block\n");
}

int CAsfLib::RefCount() {
    std::lock_guard<std::mutex> lk(m_mtxStart);
    return m_nRef;
}

// The flip runs under the table lock, so two toggles cannot read the same old value and cancel
// out.
bool CAsfLib::ToggleErrPrint() {
    std::lock_guard<std::mutex> lk(m_mtxTable);
    const bool bOn = !m_bErrPrint;
    m_bErrPrint = bOn;
    return bOn;
}

void CAsfLib::SetMemPrint(bool bOn) {
    std::lock_guard<std::mutex> lk(m_mtxTable);
    m_bMemPrint = bOn;
    AsfTimer().m_bMemLog = bOn;
}

// Negative levels clamp to 0; the timer's detail log follows whether the level is nonzero.
void CAsfLib::SetPrintLevel(int nLevel) {
    std::lock_guard<std::mutex> lk(m_mtxTable);
    m_nPrintLevel = nLevel < 0 ? 0 : nLevel;
    AsfTimer().m_bDetail = m_nPrintLevel != 0;
}

// When 400 files are already listed the file is dropped without a word; a null file is never
// listed.
void CAsfLib::AddFile(const char* szPath, IAsfDebugFile* pFile) {
    if (!pFile) return;
    std::lock_guard<std::mutex> lk(m_mtxTable);
    if (m_vFiles.size() >= ASF_OPEN_FILES_MAX) return;
    TOpenFile t{};
    // t is zero-initialised and at most 127 bytes are copied, so the path stays terminated; a
    // 200-character path keeps its first 127.
    if (szPath) std::strncpy(t.szPath, szPath, sizeof t.szPath - 1);
    t.pFile = pFile;
    m_vFiles.push_back(t);
}

// Only the first entry with this pointer is removed.
void CAsfLib::RemoveFile(const IAsfDebugFile* pFile) {
    std::lock_guard<std::mutex> lk(m_mtxTable);
    auto it = std::find_if(m_vFiles.begin(), m_vFiles.end(), [pFile](const TOpenFile& t) { return t.pFile == pFile; });
    if (it != m_vFiles.end()) m_vFiles.erase(it);
}

// Returns a copy, so the caller can walk it without holding the lock while files open and close.
std::vector<CAsfLib::TOpenFile> CAsfLib::OpenFiles() const {
    std::lock_guard<std::mutex> lk(m_mtxTable);
    return m_vFiles;
}

BOOL32 asfstartup() { return AsfLib().Startup(); }
void asfcleanup() { AsfLib().Stop(); }

u8* NewAsfTocEntry() { return AsfLib().TocPool().New(); }
void FreeAsfTocEntry(u8* pEntry) { AsfLib().TocPool().Free(pEntry); }
u8* NewMultiPayloadList() { return AsfLib().PayloadPool().New(); }
void FreeMultiPayloadList(u8* pEntry) { AsfLib().PayloadPool().Free(pEntry); }
