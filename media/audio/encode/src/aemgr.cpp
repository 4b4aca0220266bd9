// The port table of the audio encoder and its exported interface.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "aeenc.h"

namespace {

enum class EEntry { Empty, Reserved, Open };

struct TAEEntry {
    // Empty -> Reserved under the table lock; Reserved -> Open under the port
    // lock; back to Empty under both (under the table lock alone after a
    // failed open).
    std::atomic<EEntry> eState{EEntry::Empty};
    std::unique_ptr<CAudEncPort> pPort;   // written under the table lock and this entry's port lock
};

// The module state, one per process.
struct TAEModule {
    std::atomic<bool> bStarted{false};
    int nMode = 0;                                    // set by AEMgrInit
    std::recursive_mutex csTable;                     // guards reservation and removal of entries
    std::array<std::recursive_mutex, VXAE_MAX_PORT> acsPort;  // one per entry: every call on that port
    std::array<TAEEntry, VXAE_MAX_PORT> aEntry;
};

// Function-local static, built on first use and one per process, so every manager and export call
// shares the same table.
TAEModule& Module() {
    static TAEModule m;
    return m;
}

bool BadIndex(int nPort) { return nPort < 0 || nPort >= VXAE_MAX_PORT; }

// Claims the lowest Empty index by marking it Reserved under the table lock; a Reserved entry has
// no port yet, so other opens skip it and input or callback calls on it get VXAE_ERR_NO_PORT.
int AEMgrFindFreePort(int* pnPort) {
    TAEModule& m = Module();
    std::lock_guard lk(m.csTable);
    for (int i = 0; i < VXAE_MAX_PORT; ++i) {
        if (m.aEntry[i].eState == EEntry::Empty) {
            m.aEntry[i].eState = EEntry::Reserved;
            *pnPort = i;
            return 0;
        }
    }
    return VXAE_ERR_NO_PORT;
}

}  // namespace

// Stores the mode for ports opened afterwards and destroys any remaining port, leaving all 16
// entries Empty.
int AEMgrInit(int nMode) {
    TAEModule& m = Module();
    std::lock_guard lk(m.csTable);
    m.nMode = nMode;
    for (auto& e : m.aEntry) {
        e.pPort.reset();
        e.eState = EEntry::Empty;
    }
    return 0;
}

// Each entry is emptied under the table lock and then its port lock, the order AEMgrCloseAudio
// uses; taking them per entry avoids holding them across all 16 port shutdowns.
int AEMgrUninit() {
    TAEModule& m = Module();
    for (int i = 0; i < VXAE_MAX_PORT; ++i) {
        std::lock_guard lkTable(m.csTable);
        std::lock_guard lkPort(m.acsPort[i]);
        m.aEntry[i].pPort.reset();
        m.aEntry[i].eState = EEntry::Empty;
    }
    return 0;
}

// Reserves an index, builds the port under that index's port lock and marks it Open; if allocation
// fails the reservation is given back.
int AEMgrOpenAudio(int* pnPort) {
    if (!pnPort) return VXAE_ERR_NULL;
    TAEModule& m = Module();
    int nPort = -1;
    if (const int r = AEMgrFindFreePort(&nPort); r != 0) return r;
    {
        std::lock_guard lk(m.acsPort[nPort]);
        // About 2.1 MB: the queue, the current frame and the output buffer.
        auto port = std::unique_ptr<CAudEncPort>(new (std::nothrow) CAudEncPort(nPort, m.nMode));
        if (port) {
            m.aEntry[nPort].pPort = std::move(port);
            m.aEntry[nPort].eState = EEntry::Open;
            *pnPort = nPort;
            return 0;
        }
    }
    // The table lock is never taken under a port lock.
    std::lock_guard lkTable(m.csTable);
    m.aEntry[nPort].eState = EEntry::Empty;
    return VXAE_ERR_MEMORY;
}

// Only Open entries close, Empty or Reserved give VXAE_ERR_NO_PORT; destroying the port joins its
// mode-1 worker, so this waits for any encode and callback in progress.
int AEMgrCloseAudio(int nPort) {
    if (BadIndex(nPort)) return VXAE_ERR_PARAM;
    TAEModule& m = Module();
    std::unique_ptr<CAudEncPort> port;
    {
        std::lock_guard lkTable(m.csTable);
        std::lock_guard lkPort(m.acsPort[nPort]);
        if (m.aEntry[nPort].eState != EEntry::Open) return VXAE_ERR_NO_PORT;
        port = std::move(m.aEntry[nPort].pPort);
        m.aEntry[nPort].eState = EEntry::Empty;
        // Freed under the port lock, so no caller still feeds it.
        port.reset();
    }
    return 0;
}

// The port lock is held for the whole call, so the port cannot be closed meanwhile; in mode 0 that
// span includes the encode and the callback.
int AEMgrInputAudioData(int nPort, tagRawData* pFrame) {
    if (!pFrame) return VXAE_ERR_NULL;
    if (BadIndex(nPort)) return VXAE_ERR_PARAM;
    TAEModule& m = Module();
    std::lock_guard lk(m.acsPort[nPort]);
    CAudEncPort* port = m.aEntry[nPort].pPort.get();
    if (!port) return VXAE_ERR_NO_PORT;
    const int r = port->AEEncInputAFrame(pFrame);
    // Every failure, a full queue included, is also printed.
    if (r != 0) std::printf("Encode Audio Frame error %d", r);
    return r;
}

int AEMgrSetAudioCallBack(int nPort, PFN_VXAE_AudioCallBack pfnCallBack, void* pUser) {
    if (!pfnCallBack) return VXAE_ERR_NULL;
    if (BadIndex(nPort)) return VXAE_ERR_PARAM;
    TAEModule& m = Module();
    std::lock_guard lk(m.acsPort[nPort]);
    CAudEncPort* port = m.aEntry[nPort].pPort.get();
    if (!port) return VXAE_ERR_NO_PORT;
    port->SetCallBack(pfnCallBack, pUser);
    return 0;
}

// The exports check this flag before each call; the library start-up sets it around AEMgrInit and
// AEMgrUninit.
void AESetStarted(bool bStarted) { Module().bStarted.store(bStarted); }
bool AEIsStarted() { return Module().bStarted.load(); }

// ---------------------------------------------------------------- exports

NEXO_API int VXAE_Startup(int nMode) {
    TAEModule& m = Module();
    // A second startup returns 0 and keeps the first mode; any mode other than 1 becomes 0.
    if (m.bStarted.load()) return 0;
    const int r = AEMgrInit(nMode == 1 ? 1 : 0);
    if (r == 0) m.bStarted.store(true);
    return r;
}

NEXO_API int VXAE_Cleanup() {
    TAEModule& m = Module();
    // Cleanup before startup, or a second cleanup, returns VXAE_ERR_NOT_STARTED.
    if (!m.bStarted.load()) return VXAE_ERR_NOT_STARTED;
    AEMgrUninit();
    m.bStarted.store(false);
    return 0;
}

NEXO_API int VXAE_OpenAudio(int* pnPort) {
    if (!Module().bStarted.load()) return VXAE_ERR_NOT_STARTED;
    if (!pnPort) return VXAE_ERR_NULL;
    return AEMgrOpenAudio(pnPort);
}

NEXO_API int VXAE_CloseAudio(int nPort) {
    if (!Module().bStarted.load()) return VXAE_ERR_NOT_STARTED;
    return AEMgrCloseAudio(nPort);
}

NEXO_API int VXAE_InputAudioData(int nPort, const __tVXFrameInfo* pFrame) {
    if (!Module().bStarted.load()) return VXAE_ERR_NOT_STARTED;
    if (!pFrame) return VXAE_ERR_NULL;
    // Converts the public frame into the internal record; the payload pointer is passed on, and
    // AEEncInputAFrame copies the bytes into its queue before returning.
    tagRawData raw{};
    raw.m_pbyData = pFrame->m_pData;
    raw.m_dwReserved = 0;  // start offset of the payload
    raw.m_dwDataLen = pFrame->m_dwLength;
    raw.m_dwMediaType = pFrame->m_dwFrameType;
    raw.m_dwFrameId = pFrame->m_dwFrameId;
    // Only the low 32 bits of the network stamp survive, while the media stamp stays 64-bit.
    raw.m_dwTimeStamp = static_cast<u32>(pFrame->m_qwNetTimeStamp);
    raw.m_qwRawTimeStamp = pFrame->m_qwMediaTimeStamp;
    raw.audio.m_wChannels = pFrame->audio.m_wChannels;
    raw.audio.m_wSampleRate = pFrame->audio.m_wSampleRate;
    raw.audio.m_wBitsPerSample = pFrame->audio.m_wBitsPerSample;
    raw.audio.m_awExtra[0] = pFrame->audio.m_wBitrate;  // bitrate in 10 bit/s
    raw.audio.m_awExtra[1] = pFrame->audio.m_wCapLevel;  // passed on
    raw.audio.m_awExtra[2] = pFrame->audio.m_wLoopLevel;  // passed on
    return AEMgrInputAudioData(nPort, &raw);
}

NEXO_API int VXAE_SetAudioCallBack(int nPort, PFN_VXAE_AudioCallBack pfnCallBack, void* pUser) {
    if (!Module().bStarted.load()) return VXAE_ERR_NOT_STARTED;
    if (!pfnCallBack) return VXAE_ERR_NULL;
    return AEMgrSetAudioCallBack(nPort, pfnCallBack, pUser);
}

// Nothing is written without pnLength, and szText is filled only together with it.
int AudVersionText(const char* szModule, char* szText, int* pnLength) {
    if (pnLength) {
        char buf[1024];
        const int n = std::snprintf(buf, sizeof buf, "%s %x.%x.%x %d %d", szModule, 0, 1, 0, 3885, 4228);
        *pnLength = n;
        // snprintf returns the full formatted length, so the copy is capped at the 1024-byte
        // buffer and no terminating NUL is copied.
        if (szText) std::memcpy(szText, buf, static_cast<size_t>(n < 1024 ? n : 1024));
    }
    return 0x10000;
}

NEXO_API int VXAE_GetVersionEx(char* szText, int* pnLength) { return AudVersionText("vxaudioencode", szText, pnLength); }

// The same constant AudVersionText returns.
NEXO_API int VXAE_GetVersion() { return 0x10000; }
