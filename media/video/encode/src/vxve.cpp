// Exported surface of the video encoder ports: the table of 72 ports, the
// module's start-up and clean-up, and its debug commands.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "veenc.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"
#include "zep/zepos.h"

namespace {

// The port table: slots are filled by VXVE_Create under the table lock and
// emptied only by VXVE_Cleanup; other exports read them without it.
CNexoLock g_csTable;
// A slot once filled keeps its stream until Cleanup; VXVE_Create reuses a stream whose status is
// closed instead of making a new one.
std::unique_ptr<CVEStream> g_apPort[VXVE_MAX_PORT];  // guarded by g_csTable
std::atomic<CVEStream*> g_apPortView[VXVE_MAX_PORT];  // lock-free view of g_apPort
// This module started the Zep platform.
std::atomic<bool> g_bZepStarted{false};

// Debug-level trace of entry into an export, with port, function name and source line.
void EntryLine(u32 port, const char* fn, int line) {
    NexoPrintLog(NEXO_LOG_DEBUG, kVeTag, "[%d]<%s>[L%d] ", static_cast<int>(port), fn, line);
}

// The port's object, or NULL with the error in *pErr.
CVEStream* CheckPort(u32 port, const char* fn, int line, int* pErr) {
    // On failure returns null and sets *pErr: VE_ERR_NO_PORT for a number beyond the table,
    // VE_ERR_NULL_PORT for a slot never filled. On success *pErr is left untouched.
    if (port >= VXVE_MAX_PORT) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] port  out of %d", static_cast<int>(port), fn, line,
                     static_cast<int>(VXVE_MAX_PORT));
        *pErr = VE_ERR_NO_PORT;
        return nullptr;
    }
    CVEStream* p = g_apPortView[port].load();
    if (!p) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>[L%d] vencode NULL", static_cast<int>(port), fn, line);
        *pErr = VE_ERR_NULL_PORT;
    }
    return p;
}

}  // namespace

// Declares nErr_ and pPort in the caller's scope, so it is used once, at the start of an export,
// after which pPort is the port's stream. A false entry skips the trace; InputVideoData, SaveYuv
// and SaveBit pass false.
#define VE_PORT_OR_RETURN(port, fn, entry)                          \
    if (entry) EntryLine(port, fn, __LINE__);                       \
    int nErr_ = 0;                                                  \
    CVEStream* pPort = CheckPort(port, fn, __LINE__, &nErr_);       \
    if (!pPort) return nErr_

// Starts the Zep platform only if nothing in the process has started it; a failed start is logged
// and Startup still returns 0. g_bZepStarted records that this module started the platform so
// Cleanup stops only that.
NEXO_API int VXVE_Startup() {
    // Direct3DCreate9Ex is not fetched: the Linux Media SDK reaches the GPU
    // through VA-API and needs no Direct3D device.
    if (!ZepIsInitialized()) {
        if (ZepInit(FALSE, 2520, "VXVIDEOENCODE_DLL", 512, 1024)) {
            g_bZepStarted = true;
            ZepSetTelePrompt("VXVIDEOENCODE_DLL");
        } else {
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "<VXVE_Startup> ZepInit failed.");
        }
    }
    return 0;
}

NEXO_API int VXVE_GetVersion() { return VXVE_VERSION; }

NEXO_API int VXVE_Create(u32* pdwPort) {
    static constexpr const char* kFn = "VXVE_Create";
    // The trace shows the incoming value of *pdwPort, or 0 when the pointer is null.
    EntryLine(pdwPort ? *pdwPort : 0, kFn, __LINE__);
    if (!pdwPort) return VE_ERR_NULL;
    CAutoLock lock(&g_csTable);
    // Scans slots in order: an empty slot first gets a new stream, then the first slot whose
    // stream is closed is opened and returned, and streams in any other state are passed over.
    // nothrow turns an allocation failure into VE_ERR_NO_MEMORY, and the view is set only once the
    // object exists.
    for (u32 i = 0; i < VXVE_MAX_PORT; ++i) {
        if (!g_apPort[i]) {
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]new a CVEStream", static_cast<int>(i));
            g_apPort[i].reset(new (std::nothrow) CVEStream(i));
            if (!g_apPort[i]) return VE_ERR_NO_MEMORY;
            g_apPortView[i] = g_apPort[i].get();
        }
        if (g_apPort[i]->GetStatus() != VE_STATE_CLOSED) continue;
        // A failing Create returns its code at once; later slots are not tried.
        if (int r = g_apPort[i]->Create()) return r;
        *pdwPort = i;
        return 0;
    }
    // Reached when every slot holds a stream that is not closed.
    return VE_ERR_NO_PORT;
}

NEXO_API int VXVE_InputVideoData(u32 dwPort, TVERawFrame* pFrame) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_InputVideoData", false);
    return pPort->InputVideoData(pFrame);
}

NEXO_API int VXVE_SetEncodeCallback(u32 dwPort, PFN_VXVE_EncodeCallback pfnCallback, void* pContext) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_SetEncodeCallback", true);
    return pPort->SetEncodeCallback(pfnCallback, pContext);
}

NEXO_API int VXVE_SetEncodeObserver(u32 dwPort, PFN_VXVE_EncodeObserver pfnObserver) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_SetEncodeObserver", true);
    return pPort->SetEncodeObserver(pfnObserver);
}

NEXO_API int VXVE_StartEncode(u32 dwPort, TVEEncParam* pParam) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_StartEncode", true);
    return pPort->StartEncode(pParam);
}

NEXO_API int VXVE_StopEncode(u32 dwPort) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_StopEncode", true);
    return pPort->StopEncode();
}

NEXO_API int VXVE_EnableMD5(u32 dwPort, int bEnable) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_EnableMD5", true);
    return pPort->EnableMD5(bEnable);
}

NEXO_API int VXVE_ForceKeyFrame(u32 dwPort) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_ForceKeyFrame", true);
    return pPort->ForceKeyFrame();
}

NEXO_API int VXVE_SetEncParam(u32 dwPort, TVEEncParam tParam) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_SetEncParam", true);
    return pPort->SetEncParam(tParam);
}

NEXO_API int VXVE_ResetDevice(u32 dwPort) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_ResetDevice", true);
    return pPort->ResetDevice();
}

NEXO_API int VXVE_Close(u32 dwPort) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_Close", true);
    return pPort->Close();
}

// Each view entry is nulled before its object is destroyed, so CheckPort returns null for that
// slot from then on. Zep is stopped only when Startup started it, and exchange makes a second
// Cleanup skip it.
NEXO_API int VXVE_Cleanup() {
    {
        CAutoLock lock(&g_csTable);
        for (u32 i = 0; i < VXVE_MAX_PORT; ++i) {
            g_apPortView[i] = nullptr;
            g_apPort[i].reset();  // stops and joins the port's thread
        }
    }
    if (g_bZepStarted.exchange(false) && ZepIsInitialized()) ZepQuit();
    return 0;
}

NEXO_API int VXVE_EnableHwAcceleration(u32 dwPort, int nMode) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_EnableHwAcceleration", true);
    return pPort->EnableHwAcceleration(nMode);
}

NEXO_API int VXVE_SetOsdParamEx(u32 dwPort, VX_OSD_MODECONFIG* pConfig) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_SetOsdParamEx", true);
    return pPort->SetOsdParamEx(pConfig);
}

NEXO_API int VXVE_SetRunTimeInfoCallBack(u32 dwPort, PFN_VXVE_RunTimeInfoCallback pfnCallback, void* pContext) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_SetRunTimeInfoCallBack", true);
    return pPort->SetRunTimeInfoCallBack(pfnCallback, pContext);
}

NEXO_API int VXVE_SaveYuv(u32 dwPort, const char* szPath, int nCount) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_SaveYuv", false);
    return pPort->SaveYuv(szPath, nCount);
}

NEXO_API int VXVE_SaveBit(u32 dwPort, const char* szPath) {
    VE_PORT_OR_RETURN(dwPort, "VXVE_SaveBit", false);
    return pPort->SaveBit(szPath);
}

// ------------------------------------------------------------------ debug commands

ZEP_API void nexovehelp() {
    ZepPrintf(TRUE, FALSE, "nexovesavebit(u32 nID, s8* path) -- 存文件,path:路径及文件名\n");
    ZepPrintf(TRUE, FALSE, "nexovesaveyuv(u32 nID, char* path, int num) -- 存yuv,path:路径及文件名\n");
    ZepPrintf(TRUE, FALSE, "nexovekey(u32 nID) -- key\n");
    ZepPrintf(TRUE, FALSE, "nexovesnap(const char *sFileName, int dwMediaType, int dwWidth, int dwHeight) -- \n");
    ZepPrintf(TRUE, FALSE, "nexovestop(u32 nID, BOOL bStop) -- \n");
}

ZEP_API void nexovestop(ZepParam dwPort, ZepParam bStop) {
    const auto port = static_cast<u32>(dwPort);
    if (bStop) {
        const int r = VXVE_StartEncode(port, nullptr);
        ZepPrintf(TRUE, FALSE, "[%d]<%s> StartEncode ret: %d\n", static_cast<int>(port), "nexovestop", r);
    } else {
        const int r = VXVE_StopEncode(port);
        ZepPrintf(TRUE, FALSE, "[%d]<%s> StopEncode ret: %d\n", static_cast<int>(port), "nexovestop", r);
    }
}

ZEP_API void nexovesavebit(ZepParam dwPort, ZepParam szPath) {
    VXVE_SaveBit(static_cast<u32>(dwPort), reinterpret_cast<const char*>(szPath));
}

ZEP_API void nexovesaveyuv(ZepParam dwPort, ZepParam szPath, ZepParam nNum) {
    VXVE_SaveYuv(static_cast<u32>(dwPort), reinterpret_cast<const char*>(szPath), static_cast<int>(nNum));
}

// Prints through printf and flushes stdout, unlike the other commands, which print through
// ZepPrintf.
ZEP_API void nexovekey(ZepParam dwPort) {
    const int r = VXVE_ForceKeyFrame(static_cast<u32>(dwPort));
    std::printf("[%d]<%s> ret: %d\n", static_cast<int>(dwPort), "nexovekey", r);
    std::fflush(stdout);
}
