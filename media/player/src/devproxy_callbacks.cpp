// The built-in back end's callbacks: decoded pictures and the decoder's
// notices and run-time information (decode thread), decoded sound (the
// audio decoder's caller), the audio players' end of play, and the host's
// callback setters.
#include <cstring>

#include "audplay/vxaudioplay.h"
#include "devproxy.h"
#include "nexort/nexolog.h"
#include "portframe.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"
#include "vxplay/vxvideoplay.h"

namespace {
// Named as the source file in the error log written when the video player rejects a picture.
constexpr const char* kSource = "CVXDevProxy";
constexpr u32 kNoticeStopped = static_cast<u32>(-1);
}  // namespace

// Hands the decoder the three static entries. Each one casts its user pointer back to CVXDevProxy
// and does nothing when that pointer is null.
void RegisterDevProxyDecoderCallbacks() {
    VXVD_SetFrontCallbacks(&CVXDevProxy::pPDECCallBack, &CVXDevProxy::pUserDecCallBackFwd,
                           &CVXDevProxy::pVXRunTimeInfo);
}

// Port values -1 and -2 carry decoder notices rather than pictures, so they go to OnDecoderNotice.
// Any other port with a frame goes to OnPicture. The decoder always gets 0 back, even for a null
// frame, which is only logged.
int CVXDevProxy::pPDECCallBack(int nPort, __tVXFrameInfo* pFrame, void* pUser) {
    auto* self = static_cast<CVXDevProxy*>(pUser);
    if (!self) return 0;
    if (nPort == -1 || nPort == -2) {
        self->OnDecoderNotice(nPort);
        return 0;
    }
    if (!pFrame) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "<%s>[%d] Frame:%d, context:%d", "pPDECCallBack", nPort, 0, 1);
        return 0;
    }
    self->OnPicture(pFrame);
    return 0;
}

// Both notices are handled alike: the re-encoder's device is reset when it has a port, and so is
// the video player's. Clearing m_bPlayerOpen makes the next OnPicture call VXVP_Open again, using
// that picture's width and height.
void CVXDevProxy::OnDecoderNotice(int /*nNotice*/) {
    const i32 enc = m_pVideoReEncode->EncPort();
    if (enc != -1) {
        if (int r = VXVE_ResetDevice(static_cast<u32>(enc)); r != 0)
            NexoPrintLog(NEXO_LOG_ERROR, "VideoReEncode", "[%d]<%s> VXVE_ResetDevice fail: %d", m_nPort,
                         "pPDECCallBack", r);
    }
    if (m_nVpPort != -1) {
        const int r = VXVP_ResetDevice(m_nVpPort);
        if (r != 0) m_dwLastError = static_cast<u32>(r);
        m_bPlayerOpen = 0;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s>VXVP_Close return value %d.", m_nPort, "pPDECCallBack", r);
    }
}

// The record goes straight through pVXRunTimeInfo with this object as its user, so it is logged
// and reaches the host's run-time callback just as decoder reports do. Callers pass mode 3 for
// player failures and mode 4 for re-encoder failures. The time stamp keeps only the low 32 bits:
// 0x100000005 becomes 5.
void CVXDevProxy::ReportRunTime(u32 dwMode, const __tVXFrameInfo* pFrame, int nCode) {
    TVxRunTimeInfo info{};
    info.dwMode = dwMode;
    info.dwSubKind = 1;
    info.dwFrameId = pFrame ? pFrame->m_dwFrameId : 0;
    info.dwTimeStamp = pFrame ? static_cast<u32>(pFrame->m_qwNetTimeStamp) : 0;
    info.dwErrCode = static_cast<u32>(nCode);
    pVXRunTimeInfo(m_nPort, &info, this);
}

// Called when the last video picture is shown and when an audio player reports its end.
void CVXDevProxy::CallFileEnd() {
    m_tFileEndCb.Invoke([&](PFN_HostFileEndCB fn, void* user) { fn(m_nPort, user); });
}

// Runs on the decode thread for each picture. In order, it feeds the re-encoder, signals size
// changes, serves the host callbacks, opens and feeds the player, updates the play time and step
// state, and reports the end of the stream.
void CVXDevProxy::OnPicture(__tVXFrameInfo* pFrame) {
    __tVXFrameInfo& pic = *pFrame;
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "[%d]<%s> id:%d size:%d %dx%d rate:%d ts:%llu raw:%llu type:%d", m_nPort,
                 "pPDECCallBack", static_cast<int>(pic.m_dwFrameId), static_cast<int>(pic.m_dwLength),
                 pic.video.m_wWidth, pic.video.m_wHeight, pic.video.m_wFrameRate,
                 static_cast<unsigned long long>(pic.m_qwNetTimeStamp),
                 static_cast<unsigned long long>(pic.m_qwMediaTimeStamp), static_cast<int>(pic.m_dwFrameType));
    NexoSaveVideoYuv(&pic);
    // The re-encoder's copy carries the source's payload type.
    {
        // The re-encoder gets its own copy, so overwriting m_dwState does not change the picture
        // that the host and the player see.
        __tVXFrameInfo copy = pic;
        copy.m_dwState = m_wLastVideoType.load();
        if (const int r = m_pVideoReEncode->InputVideoData(&copy); r != 0) {
            m_dwLastError = static_cast<u32>(r);
            ReportRunTime(4, &pic, r);
        }
    }
    // The stored size is the previous picture's, so the host hears only of a change. For example,
    // 1280x720 followed by 1920x1080 fires once, before the new size is stored.
    if (pic.video.m_wWidth != m_wPicWidth.load() || pic.video.m_wHeight != m_wPicHeight.load())
        m_tEncTypeCb.Invoke([](PFN_HostUserCB fn, void* user) { fn(user); });
    m_wPicWidth = pic.video.m_wWidth;
    m_wPicHeight = pic.video.m_wHeight;
    m_wPicRate = pic.video.m_wFrameRate;
    // While a file seek or step runs, only its picture is shown; the ones
    // decoded on the way from the key frame are not.
    const int nShow = StepShows(pic);
    // StepShows decides whether the picture is shown. Its result is handed to StepShown only after
    // the picture has gone to the player.
    const bool bShow = nShow != kShowNot;
    // Only memory-kind pictures reach the YUV callback, because the other kinds carry no pixels
    // the host can read.
    if (bShow && pic.m_dwKind == VXFRAME_KIND_MEMORY)
        m_tYuvCb.Invoke([&](PFN_HostFrameCB fn, void* user) { fn(m_nPort, &pic, user); });
    // The host receives only the picture's description: its copy has no payload pointer and a
    // length of zero.
    m_tDecInfoCb.Invoke([&](PFN_HostFrameCB fn, void* user) {
        __tVXFrameInfo copy = pic;
        copy.m_pData = nullptr;
        copy.m_dwLength = 0;
        fn(m_nPort, &copy, user);
    });
    const DUDOVO_HWND wnd = m_hShowWnd.load();
    // The player is opened lazily on the first picture after a window is set, because the
    // picture's size is known only here.
    if (!m_bPlayerOpen && wnd != 0 && m_nVpPort != -1) {
        VXVP_HWND h = wnd;
        const int r = VXVP_Open(m_nVpPort, &h, pic.video.m_wWidth, pic.video.m_wHeight);
        if (r == 0) {
            m_bPlayerOpen = 1;
        } else {
            m_dwLastError = static_cast<u32>(r);
            ReportRunTime(3, &pic, r);
        }
    }
    // Without a player port the picture ends here with error 32. The play time, the shown id and
    // the end-of-stream check are then skipped.
    if (m_nVpPort == -1) {
        m_dwLastError = 32;
        return;
    }
    if (bShow && m_bPlayerOpen) {
        if (const int r = VXVP_InputVideoData(m_nVpPort, &pic, 0); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> Error: %d,\t%s\t%d\n", m_nPort,
                         "CVXDevProxy::pPDECCallBack", r, kSource, __LINE__);
            m_dwLastError = static_cast<u32>(r);
            ReportRunTime(3, &pic, r);
        }
    }
    // The play time moves only on shown pictures with a new time stamp, and the previous value is
    // kept in m_qwPrevPlayTime.
    if (bShow && pic.m_qwNetTimeStamp != m_qwPlayTime.load()) {
        m_qwPrevPlayTime = m_qwPlayTime.load();
        m_qwPlayTime = pic.m_qwNetTimeStamp;
    }
    m_dwLastShownId = pic.m_dwFrameId;
    if (bShow) StepShown(nShow);
    // The end is reported once: by whoever clears the flag (this thread or
    // the file's end-of-stream step).
    i32 eos = 1;
    // The end is reached when this picture or the last decoded one has the end id. The exchange
    // from 1 to 0 succeeds for one caller only.
    if ((pic.m_dwFrameId == m_nVideoEosId || m_nLastDecFrameID == m_nVideoEosId) &&
        m_nVideoEosFlag.compare_exchange_strong(eos, 0)) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]file: %d or strean display end frame id %d\n", m_nPort,
                     m_bFileMode, static_cast<int>(pic.m_dwFrameId));
        m_nVideoEosId = 0;
        CallFileEnd();
    }
    // Stored after the end check, so the next picture's check can match on this id.
    m_nLastDecFrameID = pic.m_dwFrameId;
}

// The second word is widened to pointer size and passed to the host as its pointer argument.
int CVXDevProxy::pUserDecCallBackFwd(int /*nPort*/, __tVXFrameInfo* pFrame, u32 dwWord, void* pUser, u32 dwWord2) {
    auto* self = static_cast<CVXDevProxy*>(pUser);
    if (!self) return 0;
    self->m_tYuvExCb.Invoke([&](PFN_DUDOVO_YUVDataCallbackEx fn, void* user) {
        fn(self->m_nPort, pFrame, static_cast<int>(dwWord), user,
           reinterpret_cast<void*>(static_cast<std::uintptr_t>(dwWord2)));
    });
    return 0;
}

// Reached from the decoder, from the re-encoder and from ReportRunTime. Error code 6 sets
// m_bUnRecoverErr before the record is forwarded to the host.
int CVXDevProxy::pVXRunTimeInfo(int nPort, TVxRunTimeInfo* pInfo, void* pUser) {
    auto* self = static_cast<CVXDevProxy*>(pUser);
    if (!self || !pInfo) return 0;
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]<%s> mode %d id:%d; time:%d; err:%d", nPort, "pVXRunTimeInfo",
                 static_cast<int>(pInfo->dwMode), static_cast<int>(pInfo->dwFrameId),
                 static_cast<int>(pInfo->dwTimeStamp), static_cast<int>(pInfo->dwErrCode));
    if (pInfo->dwErrCode == 6) self->m_bUnRecoverErr = 1;
    self->m_tRunTimeCb.Invoke([&](PFN_HostRunTimeCB fn, void* user) { fn(self->m_nPort, pInfo, user); });
    return 0;
}

// The raw frame is dumped first. While the sound is muted, nothing further happens. Otherwise a
// copy goes through AudioProc, is dumped again as audio, goes to the host and then to every audio
// player port other than -1.
void CVXDevProxy::pPCMCallBack(int /*nPort*/, const __tVXFrameInfo* pFrame, void* pUser) {
    auto* self = static_cast<CVXDevProxy*>(pUser);
    if (!self) return;
    if (!pFrame) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] param NULL ", self->m_nPort, "pPCMCallBack", __LINE__);
        return;
    }
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]<%s> id:%d type:%d size:%d ch:%d rate:%d ts:%llu", self->m_nPort,
                 "pPCMCallBack", static_cast<int>(pFrame->m_dwFrameId), static_cast<int>(pFrame->m_dwFrameType),
                 static_cast<int>(pFrame->m_dwLength), pFrame->audio.m_wChannels, pFrame->audio.m_wSampleRate,
                 static_cast<unsigned long long>(pFrame->m_qwNetTimeStamp));
    self->DumpDecodedAudio(pFrame, 0);
    if (self->m_bAudioMute.load()) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] Mutex:%d; stopsound:%d", self->m_nPort, "pPCMCallBack",
                     __LINE__, 1, self->m_nApNum == 0);
        return;
    }
    __tVXFrameInfo pcm = *pFrame;
    self->AudioProc(pcm);
    pcm.m_dwKind = VXFRAME_KIND_AUDIO;
    self->DumpDecodedAudio(&pcm, 1);
    self->m_tPcmCb.Invoke([&](PFN_HostFrameCB fn, void* user) { fn(self->m_nPort, &pcm, user); });
    for (i32 i = 0; i < self->m_nApNum; ++i) {
        const i32 ap = self->m_anApPort[static_cast<size_t>(i)];
        if (ap == -1) continue;
        // While the audio player manager is not started, each port records error 5003. If several
        // ports fail, m_dwLastError keeps the last failure.
        const int r = APIsStarted() ? APMgrInputAudioData(ap, &pcm) : 5003;
        if (r != 0) self->m_dwLastError = static_cast<u32>(r);
    }
}

// The audio players' end of play is reported to the host as the file's end.
void CVXDevProxy::pAudPlayEndCallBack(void* pUser) {
    auto* self = static_cast<CVXDevProxy*>(pUser);
    if (!self) return;
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]<%s>[L%d] audplay end callback", self->m_nPort, "pAudPlayEndCallBack",
                 __LINE__);
    self->CallFileEnd();
}

// ---- setters

int CVXDevProxy::ApplyOutputMode() {
    // Memory output is chosen when either YUV callback is set; otherwise the decoder draws into
    // m_hPlayWnd.
    const bool mem = m_tYuvCb.IsSet() || m_tYuvExCb.IsSet();
    return VXVD_SetOutputMode(m_nVdPort, mem ? 1 : 0, mem ? nullptr : reinterpret_cast<void*>(m_hPlayWnd));
}

BOOL32 CVXDevProxy::SetAllocateMMCallback(PFN_DUDOVO_Callback pfn, void* pUser) {
    m_tAllocCb.Set(reinterpret_cast<PFN_HostAllocCB>(pfn), pUser);
    return 1;
}

BOOL32 CVXDevProxy::SwitchMemoryOutput(bool bOn) {
    CVDStream* pStream = nullptr;
    // Both a decoder port and its stream are needed; when either is missing, the call fails with
    // error 1025.
    if (m_nVdPort == -1 || VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) {
        m_dwLastError = 1025;
        return 0;
    }
    const int r = bOn ? pStream->SetOutputMode(1, reinterpret_cast<void*>(m_hPlayWnd)) : pStream->SetOutputMode(0, nullptr);
    if (r != 0) {
        m_dwLastError = static_cast<u32>(r);
        return 0;
    }
    return 1;
}

BOOL32 CVXDevProxy::SetYUVDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32 /*nMode*/) {
    // The callback is stored before the switch, so it stays registered even when the switch fails.
    // A null pfn switches the stream's memory output off.
    m_tYuvCb.Set(reinterpret_cast<PFN_HostFrameCB>(pfn), pUser);
    return SwitchMemoryOutput(pfn != nullptr);
}

BOOL32 CVXDevProxy::SetYUVDataCallbackEx(PFN_DUDOVO_YUVDataCallbackEx pfn, void* pUser) {
    m_tYuvExCb.Set(pfn, pUser);
    return SwitchMemoryOutput(pfn != nullptr);
}

BOOL32 CVXDevProxy::SetDecInfoCallback(PFN_DUDOVO_Callback pfn, void* pUser) {
    m_tDecInfoCb.Set(reinterpret_cast<PFN_HostFrameCB>(pfn), pUser);
    return 1;
}

BOOL32 CVXDevProxy::SetPCMDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32 /*nValue*/) {
    m_tPcmCb.Set(reinterpret_cast<PFN_HostFrameCB>(pfn), pUser);
    return 1;
}

BOOL32 CVXDevProxy::SetRawDataCallback(PFN_DUDOVO_Callback pfn, void* pUser) {
    m_tRawCb.Set(reinterpret_cast<PFN_HostRawCB>(pfn), pUser);
    return 1;
}

BOOL32 CVXDevProxy::SetEncTypeChangeCallBack(PFN_DUDOVO_Callback pfn, void* pUser) {
    m_tEncTypeCb.Set(reinterpret_cast<PFN_HostUserCB>(pfn), pUser);
    return 1;
}

BOOL32 CVXDevProxy::SetReEncodeCallback(PFN_DUDOVO_Callback pfn, void* pUser) {
    // The same function is kept here and also handed to the re-encoder, which calls it itself.
    m_tReEncodeCb.Set(reinterpret_cast<PFN_HostFrameCB>(pfn), pUser);
    m_pVideoReEncode->SetReEncodeCallback(reinterpret_cast<CVideoReEncode::PFN_ReEncodeCB>(pfn), pUser);
    return 1;
}

BOOL32 CVXDevProxy::SetRunTimeInfoCallBack(PFN_DUDOVO_Callback pfn, void* pUser) {
    m_tRunTimeCb.Set(reinterpret_cast<PFN_HostRunTimeCB>(pfn), pUser);
    // The re-encoder's reports are routed through pVXRunTimeInfo, so they are logged and flag code
    // 6 before they reach the host.
    m_pVideoReEncode->SetRunTimeCallback(&pVXRunTimeInfo, this);
    return 1;
}

BOOL32 CVXDevProxy::SetFileEndCB(PFN_DUDOVO_Callback pfn, void* pUser) {
    // Holding m_csFile keeps the callback from being replaced in the middle of file handling that
    // takes the same lock.
    std::lock_guard lk(m_csFile);
    m_tFileEndCb.Set(reinterpret_cast<PFN_HostFileEndCB>(pfn), pUser);
    return 1;
}

BOOL32 CVXDevProxy::SetDecoderMode(i32 nMode) {
    if (m_nVdPort == -1) return Fail(32, "CVXDevProxy::SetDecoderMode", __LINE__);
    // The mode may change only while stopped. During play the call fails with error 2 and leaves
    // the decoder as it is.
    if (!m_bStop) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]already play", m_nPort);
        m_dwLastError = 2;
        return 0;
    }
    const int r = VXVD_SetDecoderMode(m_nVdPort, nMode);
    if (r != 0) return Fail(static_cast<u32>(r), "CVXDevProxy::SetDecoderMode", __LINE__);
    // Recorded only after the decoder has accepted the mode.
    m_nDecoderMode = nMode;
    return 1;
}
