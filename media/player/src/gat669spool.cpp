// The play-by-file spool of the GA/T 669 proxy: stream input appended to a
// file in the working directory as records (u32 little-endian length, then
// the payload), and a reader thread that feeds the records to the vendor
// decoder, retrying when it refuses them.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "gat669proxy.h"
#include "portframe.h"

namespace {

constexpr std::size_t kReaderStack = 0x500000;
constexpr std::size_t kReaderBuffer = 2 * GAT669_SPOOL_MAX_RECORD;
// The reader's wait for more input; an append ends it at once.
constexpr auto kIdleWait = std::chrono::milliseconds(100);
// Retries of a refused record; before retry k the reader pauses 10 x k ms.
constexpr int kRetries = 12;
constexpr auto kStopLogAfter = std::chrono::seconds(3);

u32 GetLe32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// Bytes of the file from pos to its end; the position is left at pos.
long BytesFrom(std::FILE* f, long pos) {
    if (std::fseek(f, 0, SEEK_END) != 0) return 0;
    const long end = std::ftell(f);
    std::fseek(f, pos, SEEK_SET);
    return end - pos;
}

}  // namespace

BOOL32 CGat669Proxy::OpenSpoolFiles() {
    m_pFileWrite.reset(std::fopen(m_strSpoolName.c_str(), "ab+"));
    if (!m_pFileWrite) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "CGat669Proxy.StartPlayByFile open m_pFileWrite:%s error",
                     m_strSpoolName.c_str());
        return 0;
    }
    m_pFileRead.reset(std::fopen(m_strSpoolName.c_str(), "rb"));
    if (!m_pFileRead) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "CGat669Proxy.StartPlayByFile open m_pFileRead:%s error",
                     m_strSpoolName.c_str());
        m_pFileWrite.reset();
        return 0;
    }
    return 1;
}

BOOL32 CGat669Proxy::StartPlayByFile() {
    if (m_pReadThread) return 1;
    char szTime[32] = {};
    const std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    std::strftime(szTime, sizeof szTime, "%Y%m%d%H%M%S", &lt);
    char szName[260];
    std::snprintf(szName, sizeof szName, "gat669_playbyfile_%d_%s.dat", m_nPort, szTime);
    m_strSpoolName = szName;
    {
        std::lock_guard lock(m_csFile);
        if (!OpenSpoolFiles()) return 0;
        m_bReadThreadFinish = 0;
    }
    m_pReadThread = plat::Thread::Start([this] { Read2DecTask(); }, kReaderStack);
    if (!m_pReadThread) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]gat669:no spool reader thread", m_nPort);
        std::lock_guard lock(m_csFile);
        m_bReadThreadFinish = 1;
        m_pFileRead.reset();
        m_pFileWrite.reset();
        std::remove(m_strSpoolName.c_str());
        return 0;
    }
    // Best effort: without the right the reader runs at normal priority.
    m_pReadThread->SetPriority(plat::ThreadPriority::Highest);
    return 1;
}

BOOL32 CGat669Proxy::Input2File(const u8* pData, u32 dwLen) {
    if (dwLen > GAT669_SPOOL_MAX_RECORD || (!pData && dwLen)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]CGat669Proxy.Input2File record of %u bytes refused", m_nPort,
                     dwLen);
        return 0;
    }
    std::lock_guard lock(m_csFile);
    if (!m_pFileWrite || m_bReadThreadFinish) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "CGat669Proxy.Input2File m_pFileWrite:%d,m_bReadThreadFinish:%d\n",
                     m_pFileWrite ? 1 : 0, m_bReadThreadFinish.load());
        return 0;
    }
    const u8 hdr[4] = {static_cast<u8>(dwLen), static_cast<u8>(dwLen >> 8), static_cast<u8>(dwLen >> 16),
                       static_cast<u8>(dwLen >> 24)};
    std::FILE* f = m_pFileWrite.get();
    const bool bOk = std::fwrite(hdr, 1, 4, f) == 4 && (dwLen == 0 || std::fwrite(pData, 1, dwLen, f) == dwLen) &&
                     std::fflush(f) == 0;
    m_cvFile.notify_all();
    if (!bOk) NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]CGat669Proxy.Input2File write failed", m_nPort);
    return bOk ? 1 : 0;
}

void CGat669Proxy::StopPlayByFile() {
    if (!m_pReadThread) return;
    {
        std::unique_lock lock(m_csFile);
        m_bReadThreadFinish = 1;
        m_cvFile.notify_all();
        // The reader clears the read handle as its last step.
        const auto start = std::chrono::steady_clock::now();
        bool bLogged = false;
        while (m_pFileRead) {
            m_cvFile.wait_for(lock, kIdleWait);
            if (!bLogged && m_pFileRead && std::chrono::steady_clock::now() - start > kStopLogAfter) {
                NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]gat669:spool reader still running", m_nPort);
                bLogged = true;
            }
        }
        m_pFileWrite.reset();
    }
    m_pReadThread->WaitExit(5000);
    m_pReadThread.reset();
    std::remove(m_strSpoolName.c_str());
    m_strSpoolName.clear();
}

BOOL32 CGat669Proxy::TruncateSpool() {
    if (!m_pReadThread) return 1;
    // Under the file lock: the reader never reads through a closed file,
    // and reads the new file from its start.
    std::lock_guard lock(m_csFile);
    m_pFileRead.reset();
    m_pFileWrite.reset();
    std::remove(m_strSpoolName.c_str());
    return OpenSpoolFiles();
}

void CGat669Proxy::DeliverRecord(u8* pData, u32 dwLen) {
    const PFN_GAT669_InputVideoData pfnInput = m_cGat669.GAT669_InputVideoData;
    for (int k = 1;; ++k) {
        if (pfnInput && pfnInput(m_nPort, pData, dwLen) != 0) return;
        if (k > kRetries) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * k));
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "gat669[%d]<%s>buf:%p size:%u error:%s reput:%d", m_nPort,
                     "CGat669Proxy::Read2DecTask", static_cast<void*>(pData), dwLen,
                     m_cGat669.GetErrorText().c_str(), k);
    }
    NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "gat669[%d]<%s> record of %u bytes dropped", m_nPort,
                 "CGat669Proxy::Read2DecTask", dwLen);
}

void CGat669Proxy::Read2DecTask() {
    std::vector<u8> buf(kReaderBuffer);
    std::unique_lock lock(m_csFile);
    while (!m_bReadThreadFinish) {
        std::FILE* f = m_pFileRead.get();
        if (!f) break;  // the spool could not be opened again
        const long pos = std::ftell(f);
        u8 hdr[4];
        if (std::fread(hdr, 1, 4, f) < 4) {
            // Nothing new: back to the record's start until the writer adds.
            std::fseek(f, pos, SEEK_SET);
            m_cvFile.wait_for(lock, kIdleWait);
            continue;
        }
        const u32 dwLen = GetLe32(hdr);
        if (dwLen > GAT669_SPOOL_MAX_RECORD) {
            NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "gat669[%d]<%s> size:0x%x > 0x%x", m_nPort,
                         "CGat669Proxy::Read2DecTask", dwLen, GAT669_SPOOL_MAX_RECORD);
            // The payload is skipped, never read as the next length; until
            // all of it is there the reader waits at the record's start.
            if (BytesFrom(f, pos + 4) >= static_cast<long>(dwLen)) {
                std::fseek(f, pos + 4 + static_cast<long>(dwLen), SEEK_SET);
            } else {
                std::fseek(f, pos, SEEK_SET);
                m_cvFile.wait_for(lock, kIdleWait);
            }
            continue;
        }
        if (std::fread(buf.data(), 1, dwLen, f) < dwLen) {
            // Still being written: read again from its header once more came.
            std::fseek(f, pos, SEEK_SET);
            m_cvFile.wait_for(lock, kIdleWait);
            continue;
        }
        lock.unlock();
        DeliverRecord(buf.data(), dwLen);
        lock.lock();
    }
    m_pFileRead.reset();
    m_cvFile.notify_all();
}
