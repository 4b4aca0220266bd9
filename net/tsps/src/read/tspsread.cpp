// The reader handle functions.
#include <new>

#include "read/readinternal.h"

namespace tspsread {
#ifdef TSPS_PLAYER_BUILD
void RegisterPicInfo(TTspsPicInfoFunc pfnH264, TTspsPicInfoFunc pfnH265, TTspsPicInfoFunc pfnSvac);
#endif
}  // namespace tspsread

namespace {

#ifdef TSPS_PLAYER_BUILD
// 0x200000 bytes (2 MiB) is the frame size every player-build reader uses.
constexpr u32 kPlayerFrameSize = 0x200000;
#endif

// 0 for a valid handle; logs and gives 18000 otherwise.
u16 CheckHandle(const TTspsReadHandle* h) {
    if (!h) {
        TspsLog(TSPS_LOG_ERR, "object handle == NULL !");
        return TSPS_ERR_READ_HANDLE;
    }
    // A handle is valid only when the reader matching its kind exists.
    const bool valid = (h->m_dwKind == TSPS_READ_KIND_PS && h->m_ptPsRead) ||
                       (h->m_dwKind == TSPS_READ_KIND_TS && h->m_ptTsRead);
    if (!valid) {
        TspsLog(TSPS_LOG_ERR, "Incorrect initialization!");
        return TSPS_ERR_READ_HANDLE;
    }
    return TSPS_OK;
}

TSPSREADHANDLE OpenPs(void* pContext, u32 dwMaxFrameSize, TTspsFrameCallBack pfnFrame) {
    std::unique_ptr<TTspsReadHandle> h(new (std::nothrow) TTspsReadHandle());
    if (!h) {
#ifdef TSPS_PLAYER_BUILD
        TspsLog(TSPS_LOG_ERR, "TspsReadOpen malloc fail.");
#else
        TspsLog(TSPS_LOG_ERR, "TspsReadOpen fail: no memory for the handle.");
#endif
        return nullptr;
    }
    h->m_dwKind = TSPS_READ_KIND_PS;
    h->m_ptPsRead = tspsread::PsReadOpen(dwMaxFrameSize, pContext, pfnFrame);
    // If the reader cannot be made, h frees the handle as it goes out of scope.
    if (!h->m_ptPsRead) return nullptr;
    return h.release();
}

}  // namespace

#ifdef TSPS_PLAYER_BUILD
// In this build the caller cannot choose the frame size.
TSPSREADHANDLE TspsReadOpen(void* pContext, TTspsFrameCallBack pfnFrame) {
    return OpenPs(pContext, kPlayerFrameSize, pfnFrame);
}

void TspsReadSetPicInfoFuncs(TTspsPicInfoFunc pfnH264, TTspsPicInfoFunc pfnH265, TTspsPicInfoFunc pfnSvac) {
    tspsread::RegisterPicInfo(pfnH264, pfnH265, pfnSvac);
}
#else
// PsReadOpen raises a dwMaxFrameSize below 0x80000 to that size.
TSPSREADHANDLE TspsReadOpen(void* pContext, u32 dwMaxFrameSize, TTspsFrameCallBack pfnFrame) {
    return OpenPs(pContext, dwMaxFrameSize, pfnFrame);
}
#endif

TSPSREADHANDLE TspsReadOpenTs(void* pContext, TTspsFrameCallBack pfnFrame) {
    std::unique_ptr<TTspsReadHandle> h(new (std::nothrow) TTspsReadHandle());
    if (!h) return nullptr;
    h->m_dwKind = TSPS_READ_KIND_TS;
    h->m_ptTsRead = tspsread::TsReadOpen(pContext, pfnFrame);
    if (!h->m_ptTsRead) return nullptr;
    return h.release();
}

// The callback and its context go to whichever reader the handle's kind names.
u16 TspsReadSetStreamInfoCallBack(TSPSREADHANDLE hHandle, TTspsStreamInfoCallBack pfn, void* pContext) {
    if (const u16 e = CheckHandle(hHandle)) return e;
    if (hHandle->m_dwKind == TSPS_READ_KIND_PS) {
        hHandle->m_ptPsRead->m_pfnStreamInfo = pfn;
        hHandle->m_ptPsRead->m_pStreamInfoContext = pContext;
    } else {
        hHandle->m_ptTsRead->m_pfnStreamInfo = pfn;
        hHandle->m_ptTsRead->m_pStreamInfoContext = pContext;
    }
    return TSPS_OK;
}

// An invalid handle is logged and left alone. A valid one is deleted through the unique_ptr, which
// also frees its reader and buffers.
u16 TspsReadClose(TSPSREADHANDLE hHandle) {
    if (const u16 e = CheckHandle(hHandle)) {
        TspsLog(TSPS_LOG_ERR, "TspsReadClose fail. ErrCode[%d]", e);
        return e;
    }
    std::unique_ptr<TTspsReadHandle> h(hHandle);
    return TSPS_OK;
}

u16 TspsReadInputStream(TSPSREADHANDLE hHandle, const u8* pbyData, u32 dwLen, u32 dwRtpTimeStamp) {
    u16 e = CheckHandle(hHandle);
    if (e == TSPS_OK) {
        // The kind picks the reader; the TS reader does not take the RTP timestamp.
        e = hHandle->m_dwKind == TSPS_READ_KIND_PS
                ? tspsread::PsReadInputStream(hHandle->m_ptPsRead.get(), pbyData, dwLen, dwRtpTimeStamp)
                : tspsread::TsReadInputStream(hHandle->m_ptTsRead.get(), pbyData, dwLen);
    }
    if (e) TspsLog(TSPS_LOG_ERR, "TspsReadInputStream fail. ErrCode[%d]", e);
    return e;
}

u16 TspsReadREsetStream(TSPSREADHANDLE hHandle) {
    u16 e = CheckHandle(hHandle);
    // For a TS handle, nothing is reset and TSPS_OK is returned.
    if (e == TSPS_OK && hHandle->m_dwKind == TSPS_READ_KIND_PS) e = tspsread::PsReadReset(hHandle->m_ptPsRead.get());
    if (e) TspsLog(TSPS_LOG_ERR, "TspsReadREsetStream fail. ErrCode[%d]", e);
    return e;
}
