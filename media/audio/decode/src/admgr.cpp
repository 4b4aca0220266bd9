// The port table of the audio decoder, its start-up and clean-up, and its
// exported interface.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "addec.h"
#include "audenc/vxaudioencode.h"
#include "nexort/nexolog.h"
#include "zep/zepnode.h"
#include "zep/zepos.h"

namespace {

constexpr const char* kTag = "AudioDecode";
// The one name given to ZepInit and registered with it, and unregistered at uninit, so the
// unregister removes the very entry that was registered.
constexpr const char* kZepModule = "VXAudDec";

// Reserved holds an index FindFreePort handed out while its port is still being built: no other
// create can take it, and ADMgrDelete refuses it because only Open counts.
enum class EEntry { Empty, Reserved, Open };

struct TADEntry {
    // Empty -> Reserved under the table lock; Reserved -> Open under the port
    // lock; back to Empty under both (under the table lock alone after a
    // failed create).
    std::atomic<EEntry> eState{EEntry::Empty};
    std::unique_ptr<CAudDecPort> pPort;  // written under the table lock and this entry's port lock
};

// The module state, one per process.
struct TADModule {
    // Atomic because every export reads it through Started() without the table lock; ADMgrInit and
    // ADMgrUninit write it under that lock.
    std::atomic<bool> bStarted{false};
    int nMode = 0;                   // set by ADMgrInit
    bool bZepByUs = false;           // this module started the Zep platform
    bool bZepRegistered = false;
    std::recursive_mutex csTable;    // guards reservation and removal of entries; before a port lock
    std::array<std::recursive_mutex, VXAD_MAX_PORT> acsPort;  // one per entry: every call on that port
    std::array<TADEntry, VXAD_MAX_PORT> aEntry;
};

TADModule& Module() {
    static TADModule m;
    return m;
}

bool BadIndex(int nPort) { return nPort < 0 || nPort >= VXAD_MAX_PORT; }

// Runs fn(port) under the entry's port lock: 3003 bad index, 8 no port.
template <class Fn>
int WithPort(int nPort, Fn fn) {
    if (BadIndex(nPort)) return VXAD_ERR_PORT;
    TADModule& m = Module();
    // Only the port lock: ADMgrDelete and ADMgrCreate change pPort while holding this same lock,
    // so the port can be neither freed nor half-built while fn runs.
    std::lock_guard lk(m.acsPort[nPort]);
    CAudDecPort* port = m.aEntry[nPort].pPort.get();
    // An unused index, or one whose create failed and is about to return to Empty, has no port.
    if (!port) return VXAD_ERR_EMPTY_PORT;
    return fn(*port);
}

// Scans from 0, so the lowest Empty index is taken; the table lock makes the check and the mark
// one step, so two creates never get the same index. A full table answers like a bad index.
int FindFreePort(int* pnPort) {
    TADModule& m = Module();
    std::lock_guard lk(m.csTable);
    for (int i = 0; i < VXAD_MAX_PORT; ++i) {
        if (m.aEntry[i].eState == EEntry::Empty) {
            m.aEntry[i].eState = EEntry::Reserved;
            *pnPort = i;
            return 0;
        }
    }
    return VXAD_ERR_PORT;
}

bool Started() { return Module().bStarted.load(); }

}  // namespace

// Runs wholly under the table lock, so a second init racing the first sees bStarted and gets
// VXAD_ERR_STARTED.
int ADMgrInit(int nMode) {
    TADModule& m = Module();
    std::lock_guard lk(m.csTable);
    if (m.bStarted.load()) return VXAD_ERR_STARTED;
    if (!ZepIsInitialized()) {
        // A failed ZepInit is only logged: init still succeeds, and bZepByUs stays false so uninit
        // will not quit a platform it never started.
        if (ZepInit(FALSE, 2520, kZepModule, 512, 1024)) {
            m.bZepByUs = true;
            m.bZepRegistered = ZepRegistModule(kZepModule);
        } else {
            NexoPrintLog(NEXO_LOG_WARN, kTag, "in ad,ZepInit Failed");
        }
    }
    m.nMode = nMode;
    for (auto& e : m.aEntry) {
        e.pPort.reset();
        e.eState = EEntry::Empty;
    }
    // Set last, so an export that sees the module started finds the table already reset.
    m.bStarted.store(true);
    NexoPrintLog(NEXO_LOG_WARN, kTag, "admgr init ok");
    return 0;
}

int ADMgrUninit() {
    TADModule& m = Module();
    // Every index is deleted before the table lock is taken here; Empty ones answer
    // VXAD_ERR_EMPTY_PORT, which is ignored.
    for (int i = 0; i < VXAD_MAX_PORT; ++i) ADMgrDelete(i);
    std::lock_guard lk(m.csTable);
    // The name it was registered under, so that it really leaves the table.
    if (m.bZepRegistered && !ZepUnRegistModule(kZepModule))
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s>[L%d] ZepUnRegistModule %s fail \n", __func__, __LINE__, kZepModule);
    m.bZepRegistered = false;
    // Zep is quit only when this module started it; a platform already running at init is left
    // alone.
    if (m.bZepByUs) {
        ZepQuit();
        m.bZepByUs = false;
    }
    m.bStarted.store(false);
    NexoPrintLog(NEXO_LOG_WARN, kTag, "admgr uninit ok");
    return 0;
}

bool ADMgrIsStarted() { return Started(); }

int ADMgrCreate(int* pnPort) {
    if (!pnPort) return VXAD_ERR_NULL;
    TADModule& m = Module();
    int nPort = -1;
    if (const int r = FindFreePort(&nPort); r != 0) return r;
    // Preset so that a failed nothrow new, which leaves port null and skips Start, returns the
    // memory error.
    int ret = VXAD_ERR_MEMORY;
    {
        std::lock_guard lk(m.acsPort[nPort]);
        // About 110 KB: the queue, the current frame and the decode buffers.
        auto port = std::unique_ptr<CAudDecPort>(new (std::nothrow) CAudDecPort(nPort, m.nMode));
        // In mode 0 Start has nothing to do and answers 0; in mode 1 it launches the port's
        // thread, and its error code becomes this call's answer.
        if (port) ret = port->Start();
        if (ret == 0) {
            m.aEntry[nPort].pPort = std::move(port);
            m.aEntry[nPort].eState = EEntry::Open;
            *pnPort = nPort;
            return 0;
        }
    }
    // The table lock is never taken under a port lock.
    std::lock_guard lkTable(m.csTable);
    // A port built on this path was already destroyed with its unique_ptr when the block ended;
    // only the reservation is left to release.
    m.aEntry[nPort].eState = EEntry::Empty;
    return ret;
}

int ADMgrDelete(int nPort) {
    if (BadIndex(nPort)) return VXAD_ERR_PORT;
    TADModule& m = Module();
    std::lock_guard lkTable(m.csTable);
    // Table lock first, then port lock; holding the port lock waits out any call still running
    // through WithPort.
    std::lock_guard lkPort(m.acsPort[nPort]);
    // A Reserved index is refused too, so an index still being created cannot be deleted.
    if (m.aEntry[nPort].eState != EEntry::Open) return VXAD_ERR_EMPTY_PORT;
    // Stopped and freed under the port lock, so no caller still feeds it.
    m.aEntry[nPort].pPort.reset();
    m.aEntry[nPort].eState = EEntry::Empty;
    return 0;
}

int ADMgrOpenAudio(int nPort) {
    return WithPort(nPort, [](CAudDecPort& p) {
        // Input stays refused with VXAD_ERR_NOT_ENABLED until this runs.
        p.SetEnabled(true);
        return 0;
    });
}

int ADMgrCloseAudio(int nPort) {
    return WithPort(nPort, [](CAudDecPort& p) {
        p.SetEnabled(false);
        return 0;
    });
}

int ADMgrInputAudioData(int nPort, const tagRawData* pFrame) {
    // Checked before the port lookup, so a NULL frame is reported as VXAD_ERR_NULL even on a bad
    // or empty index.
    if (!pFrame) return VXAD_ERR_NULL;
    return WithPort(nPort, [pFrame](CAudDecPort& p) { return p.ADDecInputAFrame(pFrame); });
}

int ADMgrSetAudioCallBack(int nPort, PFN_VXAD_AudioCallBack pfnCallBack, void* pUser) {
    if (!pfnCallBack) return VXAD_ERR_NULL;
    return WithPort(nPort, [=](CAudDecPort& p) {
        p.SetCallBack(pfnCallBack, pUser);
        return 0;
    });
}

int ADMgrQueryAudioDecStatis(int nPort, TVxvDecStatisEx* pStatis) {
    if (!pStatis) return VXAD_ERR_NULL;
    return WithPort(nPort, [pStatis](CAudDecPort& p) {
        p.QueryStatis(pStatis);
        return 0;
    });
}

int ADMgrSetDemuxAdpcm(int nPort, int nDemux) {
    return WithPort(nPort, [=](CAudDecPort& p) {
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d]<%s> in: %d", nPort, "ADMgrSetDemuxAdpcm", nDemux);
        p.SetDemuxAdpcm(nDemux);
        return 0;
    });
}

int ADMgrGetDemuxAdpcm(int nPort, int* pnDemux) {
    return WithPort(nPort, [=](CAudDecPort& p) {
        // Checked inside the lambda, unlike the other NULL checks, so here a bad or empty port is
        // reported before a NULL pointer.
        if (!pnDemux) return static_cast<int>(VXAD_ERR_NULL);
        *pnDemux = p.GetDemuxAdpcm();
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d]<%s> out: %d", nPort, "ADMgrGetDemuxAdpcm", *pnDemux);
        return 0;
    });
}

// ---------------------------------------------------------------- exports

NEXO_API int VXAD_Startup(int nMode) {
    if (Started()) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "Already initialized");
        return VXAD_ERR_STARTED;
    }
    // Any mode other than 1 becomes mode 0.
    return ADMgrInit(nMode == 1 ? 1 : 0);
}

NEXO_API int VXAD_Cleanup() {
    NexoPrintLog(NEXO_LOG_WARN, kTag, "start to cleanup");
    if (!Started()) return VXAD_ERR_NOT_STARTED;
    ADMgrUninit();
    NexoPrintLog(NEXO_LOG_WARN, kTag, "cleanup ok");
    return 0;
}

NEXO_API int VXAD_Create(int* pnPort) {
    if (!Started()) return VXAD_ERR_NOT_STARTED;
    return ADMgrCreate(pnPort);
}

NEXO_API int VXAD_Delete(int nPort) { return Started() ? ADMgrDelete(nPort) : VXAD_ERR_NOT_STARTED; }
NEXO_API int VXAD_OpenAudio(int nPort) { return Started() ? ADMgrOpenAudio(nPort) : VXAD_ERR_NOT_STARTED; }
NEXO_API int VXAD_CloseAudio(int nPort) { return Started() ? ADMgrCloseAudio(nPort) : VXAD_ERR_NOT_STARTED; }

NEXO_API int VXAD_InputAudioData(int nPort, const tagRawData* pFrame) {
    return Started() ? ADMgrInputAudioData(nPort, pFrame) : VXAD_ERR_NOT_STARTED;
}

NEXO_API int VXAD_SetAudioCallBack(int nPort, PFN_VXAD_AudioCallBack pfnCallBack, void* pUser) {
    return Started() ? ADMgrSetAudioCallBack(nPort, pfnCallBack, pUser) : VXAD_ERR_NOT_STARTED;
}

NEXO_API int VXAD_QueryAudioDecStatis(int nPort, TVxvDecStatisEx* pStatis) {
    return Started() ? ADMgrQueryAudioDecStatis(nPort, pStatis) : VXAD_ERR_NOT_STARTED;
}

NEXO_API int VXAD_SetDemuxAdpcm(int nPort, int nDemux) {
    return Started() ? ADMgrSetDemuxAdpcm(nPort, nDemux) : VXAD_ERR_NOT_STARTED;
}

NEXO_API int VXAD_GetDemuxAdpcm(int nPort, int* pnDemux) {
    return Started() ? ADMgrGetDemuxAdpcm(nPort, pnDemux) : VXAD_ERR_NOT_STARTED;
}

NEXO_API int VXAD_GetVersionEx(char* szText, int* pnLength) { return AudVersionText("vxaudiodecode", szText, pnLength); }

NEXO_API int VXAD_GetVersion() { return 0x10000; }
