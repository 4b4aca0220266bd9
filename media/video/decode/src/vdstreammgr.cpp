// The video decoder module: the stream table of 256 ports, the module's
// start-up and clean-up, the per-port operations and the debug commands.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "vdlog.h"
#include "vdstream.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"
#include "zep/zepos.h"

namespace {

// The stream table. An entry is filled once, under the manager lock, and
// holds the same stream until VXVD_Cleanup; other calls read the entries
// without the lock through the atomic view.
class CVDStreamMgr {
public:
    virtual ~CVDStreamMgr() = default;

    CNexoLock m_cs;  // manager lock: guards m_apStream
    // Owning entries. VXVD_Create fills an empty one and VXVD_Cleanup empties it, both under m_cs.
    // An emptied slot gets a new stream on the next VXVD_Create.
    std::unique_ptr<CVDStream> m_apStream[VXVD_MAX_PORT];
    // Mirrors m_apStream for lock-free lookups by Stream(). VXVD_Create sets an entry right after
    // allocating, and VXVD_Cleanup clears it before stopping the stream, so later per-port calls
    // on that port return VD_ERR_PORT.
    std::atomic<CVDStream*> m_apView[VXVD_MAX_PORT] = {};
};

// A stream still owned at process exit is freed by this object's destructor; one released by
// VXVD_Cleanup is not.
CVDStreamMgr g_VDStreamMgr;

// Module lock: held by the hardware back ends around device and session
// start and close, while it exists.
struct {
    CNexoLock cs;
    // VXVD_ModuleLock hands out the lock only while this is set: from VXVD_Startup to
    // VXVD_Cleanup, otherwise null.
    std::atomic<bool> bInit{false};
} g_ModuleLock;

// The result of GetDirect3DCreate9Ex, looked up by VXVD_Startup while null and cleared by
// VXVD_Cleanup. Null means hardware devices are unavailable.
std::atomic<void*> g_pDirect3DCreate9Ex{nullptr};
// Set only when VXVD_Startup's own ZepInit succeeded, so VXVD_Cleanup quits the platform only in
// that case. The exchange quits it at most once.
std::atomic<bool> g_bZepStartedHere{false};
// Read and written only through VXVD_StatusWaitLimit and VXVD_SetStatusWaitLimit; 60000 ms until
// set.
std::atomic<u32> g_dwWaitLimitMs{60000};

// The player front's callbacks, registered once at its start-up.
std::atomic<PFN_VD_DisplayCallBack> g_pfnDisplay{nullptr};
// The per-port setters copy the current pointer into the stream, so a port set before
// VXVD_SetFrontCallbacks keeps a null callback until it is set again.
std::atomic<PFN_VD_UserDecCallBack> g_pfnUserFwd{nullptr};
std::atomic<PFN_VD_RunTimeInfoCallBack> g_pfnRunTime{nullptr};

// Null for a port outside 0..VXVD_MAX_PORT-1, one never created, or one cleared by VXVD_Cleanup.
CVDStream* Stream(int nPort) {
    if (nPort < 0 || nPort >= static_cast<int>(VXVD_MAX_PORT)) return nullptr;
    return g_VDStreamMgr.m_apView[nPort].load();
}

}  // namespace

// Declares pStream in the calling function's scope and returns VD_ERR_PORT from that function when
// the lookup fails.
#define VD_STREAM_OR_RETURN(port)            \
    CVDStream* pStream = Stream(port);       \
    if (!pStream) return VD_ERR_PORT

void VXVD_SetStatusWaitLimit(u32 dwMs) { g_dwWaitLimitMs = dwMs; }
u32 VXVD_StatusWaitLimit() { return g_dwWaitLimitMs; }

void VXVD_SetFrontCallbacks(PFN_VD_DisplayCallBack pfnDisplay, PFN_VD_UserDecCallBack pfnUserFwd,
                            PFN_VD_RunTimeInfoCallBack pfnRunTime) {
    g_pfnDisplay = pfnDisplay;
    g_pfnUserFwd = pfnUserFwd;
    g_pfnRunTime = pfnRunTime;
}

// ------------------------------------------------------------------ module life

int VXVD_Startup() {
    // Another part of the process may already have started the platform; then it is used as it is,
    // and g_bZepStartedHere stays false.
    if (!ZepIsInitialized()) {
        // The telnet port may be taken by another library's copy of the
        // platform: the shell then takes the next free one.
        if (ZepInit(FALSE, 2520, "VXVIDEODECODER_DLL", 512, 1024)) {
            g_bZepStartedHere = true;
            ZepSetTelePrompt("VXVIDEODECODE_DLL");
        } else {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "(VXVD_Startup) ZepInit failed.");
        }
    }
    // Set even when ZepInit failed, so the module lock is available either way.
    g_ModuleLock.bInit = true;
    if (!g_pDirect3DCreate9Ex.load()) {
        g_pDirect3DCreate9Ex = GetDirect3DCreate9Ex();
        // Static, so the missing-entry warning appears once per process, even across repeated
        // Startup and Cleanup calls.
        static std::atomic<bool> s_bLogged{false};
        if (!g_pDirect3DCreate9Ex.load() && !s_bLogged.exchange(true))
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "(VXVD_Startup) no Direct3DCreate9Ex: hardware devices unavailable");
    }
    return 0;
}

int VXVD_Cleanup() {
    {
        // Held across the whole loop, so VXVD_Create cannot take or refill a slot while streams
        // are being torn down.
        CAutoLock lk(&g_VDStreamMgr.m_cs);
        for (u32 i = 0; i < VXVD_MAX_PORT; ++i) {
            auto& entry = g_VDStreamMgr.m_apStream[i];
            if (!entry) continue;
            // The view is cleared before the stream is stopped, so new per-port lookups stop
            // finding it during teardown.
            g_VDStreamMgr.m_apView[i] = nullptr;
            // Stop, then Close, then Delete: each host operation waits on the decode thread's
            // status before the next one starts.
            entry->StopVideoDec();
            entry->Close();
            entry->Delete();
            if (entry->ThreadRunning()) {
                // Its thread still uses the object: it is left to the
                // process rather than freed under a running thread.
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]decode thread did not end: stream left allocated",
                             static_cast<int>(i));
                (void)entry.release();
                continue;
            }
            entry.reset();
        }
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "ClearAll");
    }
    g_pDirect3DCreate9Ex = nullptr;
    g_ModuleLock.bInit = false;
    if (!ZepUnRegistModule("vxvideodecode.dll"))
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "<%s>[L%d] ZepUnRegistModule %s fail \n", "VXVD_Cleanup", __LINE__,
                     "vxvideodecode.dll");
    // Only a platform this module started is quit; one started elsewhere keeps running.
    if (ZepIsInitialized() && g_bZepStartedHere.exchange(false)) ZepQuit();
    return 0;
}

int VXVD_GetVersionEx(u32* pdwLength, char* szText) {
    char buf[64];
    // n is the length of the formatted text; the result cannot exceed the 64-byte buffer.
    const int n = std::snprintf(buf, sizeof(buf), "VXVIDEODECODE %x.%x.%x %d %d", 1, 2, 0, 4183, 4228);
    if (pdwLength) *pdwLength = static_cast<u32>(n);
    // The caller's buffer must hold n bytes; the terminating zero is not copied, so the caller
    // uses *pdwLength for the length.
    if (szText) std::memcpy(szText, buf, static_cast<size_t>(n));
    // The return value is the version constant, not the text length.
    return static_cast<int>(VXVD_VERSION);
}

int VXVD_Create(int* pnPort, int nDecodeType) {
    // The manager lock is held across the scan and Create, so two callers cannot take the same
    // free port.
    CMfxDecFuncLock lock(&g_VDStreamMgr.m_cs);
    CVDStream* pTaken = nullptr;
    int port = -1;
    // The first port whose stream reports VD_ST_NONE is taken, and existing objects are reused
    // before new ones are made. Example: port 0 STARTED and port 1 NONE gives port 1 with no
    // allocation. An empty slot is allocated lazily and then checked the same way.
    for (u32 i = 0; i < VXVD_MAX_PORT; ++i) {
        auto& entry = g_VDStreamMgr.m_apStream[i];
        if (!entry) {
            NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]new a vdstream", static_cast<int>(i));
            entry.reset(new (std::nothrow) CVDStream(static_cast<int>(i)));
            // Allocation failure leaves the slot empty and the view untouched.
            if (!entry) return VD_ERR_NOMEM;
            g_VDStreamMgr.m_apView[i] = entry.get();
        }
        const int status = entry->GetStatus();
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "[%d]VDStream Pointer:%p,GetStatus:%d", static_cast<int>(i),
                     static_cast<void*>(entry.get()), status);
        if (status == VD_ST_NONE) {
            pTaken = entry.get();
            port = static_cast<int>(i);
            break;
        }
    }
    if (!pTaken) return VD_ERR_NO_STREAM_FREE;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]Create dec port is not null", port);
    const int r = pTaken->Create(nDecodeType);
    // *pnPort is written only when Create succeeds.
    if (r == 0 && pnPort) *pnPort = port;
    return r;
}

// The pointer stays valid only until VXVD_Cleanup empties the slot.
int VXVD_GetStream(int nPort, CVDStream** ppStream) {
    VD_STREAM_OR_RETURN(nPort);
    if (ppStream) *ppStream = pStream;
    return 0;
}

// ------------------------------------------------------------------ per port

int VXVD_InputAFrame(int nPort, tagRawData* pFrame) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->InputAFrame(pFrame);
}

int VXVD_StartVideoDec(int nPort) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->StartVideoDec();
}

int VXVD_StopVideoDec(int nPort) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->StopVideoDec();
}

int VXVD_PauseVideoDec(int nPort) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->PauseVideoDec();
}

int VXVD_ResumeVideoDec(int nPort) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->ResumeVideoDec();
}

int VXVD_Close(int nPort) {
    VD_STREAM_OR_RETURN(nPort);
    const int r = pStream->Close();
    // Runs whatever Close returned; Close's result is what the caller gets.
    pStream->ReleaseVerticalSync();
    return r;
}

int VXVD_ResetBuffer(int nPort, int nType) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->ResetBuffer(nType);
}

int VXVD_GetCurrentFrame(int nPort, __tVXFrameInfo* pFrame) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->GetCurrentFrame(pFrame);
}

int VXVD_GetBufFrameNum(int nPort) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->GetBufFrameNum();
}

int VXVD_SetPlaySpeed(int nPort, int nSpeedIndex) {
    // The index is checked before the port, so a bad index on a bad port gives VD_ERR_PARAM, not
    // VD_ERR_PORT.
    if (nSpeedIndex < 0 || nSpeedIndex > 8) return VD_ERR_PARAM;
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetPlaySpeed(nSpeedIndex);
}

int VXVD_SetDecodeFrameType(int nPort, int nType) {
    if (nType < 0 || nType > 2) return VD_ERR_PARAM;
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetDecodeFrameType(nType);
}

int VXVD_SetDecoderMode(int nPort, int nMode) {
    // Decoder modes 0..4 map to render modes 0, 1, 1, 2, 3, so modes 1 and 2 select the same
    // render mode.
    static constexpr int kRenderMode[5] = {0, 1, 1, 2, 3};
    if (nMode < 0 || nMode > 4) return VD_ERR_PARAM;
    return VXVD_SetRenderMode(nPort, kRenderMode[nMode]);
}

int VXVD_SetOutputMode(int nPort, int nMode, void* hWnd) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetOutputMode(nMode, hWnd);
}

int VXVD_SetRtpNtpDiff(int nPort, u64 qwDiff, int bVideo) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetRtpNtpDiff(qwDiff, bVideo);
}

int VXVD_SetModuRegion(int nPort) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetModuRegion();
}

int VXVD_GetDecoderStatis(int nPort, TVxvDecStatisEx* pStatis) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->GetDecoderStatis(pStatis);
}

// ------------------------------------------------------------------ setters

int VXVD_SetDecodeType(int nPort, int nType) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetDecodeType(nType);
}

int VXVD_SetRenderMode(int nPort, int nMode) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetRenderMode(nMode);
}

int VXVD_GetDecodeFrameType(int nPort, int* pnType) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->GetDecodeFrameType(pnType);
}

int VXVD_SetPDecCallBack(int nPort, void* pUser) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetPDecCallBack(g_pfnDisplay.load(), pUser);
}

int VXVD_SetDecCallBack(int nPort, void* pUser) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetDecCallBack(g_pfnUserFwd.load(), pUser);
}

int VXVD_SetAllocateMMCallback(int nPort, PFN_VD_AllocateMMCallBack pfn, void* pUser) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetAllocateMMCallback(pfn, pUser);
}

int VXVD_SetRunTimeInfoCallBack(int nPort, void* pUser) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetRunTimeInfoCallBack(g_pfnRunTime.load(), pUser);
}

int VXVD_SetTSSampleRate(int nPort, u32 dwRate) {
    VD_STREAM_OR_RETURN(nPort);
    return pStream->SetTSSampleRate(dwRate);
}

// ------------------------------------------------------------------ module lock

CNexoLock* VXVD_ModuleLock() { return g_ModuleLock.bInit ? &g_ModuleLock.cs : nullptr; }
void* VXVD_Direct3DCreate9Ex() { return g_pDirect3DCreate9Ex.load(); }

// ------------------------------------------------------------------ debug commands

ZEP_API void vdhelp() {
    ZepPrintf(TRUE, FALSE, "<videodecode> compile time: %s,%s \n\n", __TIME__, __DATE__);
    ZepPrintf(TRUE, FALSE, "vdsurface(int nPort) -- \n");
    ZepPrintf(TRUE, FALSE, "nexosavebs(int nValue) -- \n");
}

ZEP_API void vdsurface(ZepParam nPort) {
    // Rejects large values before the narrowing cast; Stream() repeats the range check on the int.
    if (nPort >= VXVD_MAX_PORT) return;
    if (CVDStream* p = Stream(static_cast<int>(nPort))) p->ShowSurfaceStatis();
}
