// The port calls DUDOVO_*: each takes the port lock, finds the port's back
// end and calls its operation, with enter and quit lines at level 4. The
// calls that depart from that shape are written out below the table.
#include <cstdarg>

#include "audcap/vxaudiocapture.h"
#include "devproxy.h"
#include "nexoplay/portcalls.h"
#include "portframe.h"
#include "vxdecode/vxbasecodec.h"

namespace {

// The built-in back end of a port, or null for the other kinds.
CVXDevProxy* BuiltIn(IDevProxy& p) {
    // The static cast is sound only because a back end whose m_hModule equals DEVPROXY_BUILTIN is
    // taken to be a CVXDevProxy; for any other module value the answer is null, and every caller
    // below tests it before use.
    return p.m_hModule == DEVPROXY_BUILTIN ? static_cast<CVXDevProxy*>(&p) : nullptr;
}

// Wraps CallPort with an enter line and a quit line at NEXO_LOG_INFO. Op runs on the port's back
// end, and failValue comes back when the port has none.
template <class R, class Op>
R LoggedCall(i32 nPort, const char* szFn, R failValue, Op&& op) {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] enter %s", nPort, szFn);
    // Forwarding keeps the lambda's value category. The lambdas in this file capture the call's
    // arguments by reference, so they must run before this call returns, which CallPort does.
    const R r = CallPort<R>(nPort, failValue, std::forward<Op>(op));
    // The result is printed through an int cast. A float result such as GetPlayPos is logged as
    // its truncated integer: 0.75 prints "ret:0", and the -1.0f fail value prints "ret:-1".
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] quit %s; ret:%d", nPort, szFn, static_cast<int>(r));
    return r;
}

}  // namespace

// A port call of the common shape: DUDOVO_<Name>(port, params...) calls the
// operation op with args and answers fail for a port without a back end.
#define PORT_CALL(R, Name, fail, op, params, args)                                                 \
    NEXO_API R DUDOVO_##Name params {                                                                \
        return LoggedCall<R>(nPort, "DUDOVO_" #Name, fail, [&](IDevProxy& p) { return p.op args; }); \
    }

using CB = PFN_DUDOVO_Callback;

// Each table line expands to an exported DUDOVO_<Name> that logs, takes the port and calls the
// operation in the fourth column, which need not share the name. CloseStream calls StopStream and
// Pause calls SetPlayPause. SetVisableCallback calls SetYUVDataCallback with kind 1 where
// SetYUVDataCallback passes 0. StartLocalRecordExt calls the same operation as
// StartLocalRecordWithHeader but fixes bHeader to 0. GetSourceBufferRemain fixes kind 2, and both
// buffer getters answer 32 without a back end. SetAudioMutex turns any nonzero nMute into 1.
PORT_CALL(BOOL32, CachedDataTime, 0, CachedDataTime, (i32 nPort, i32 nTimeLen, i32 nBufLen), (nTimeLen, nBufLen))
PORT_CALL(BOOL32, CloseStream, 0, StopStream, (i32 nPort), ())
PORT_CALL(BOOL32, CloseFile, 0, StopFile, (i32 nPort), ())
PORT_CALL(BOOL32, Play, 0, PlayWndStart, (i32 nPort, DUDOVO_HWND hWnd), (hWnd))
PORT_CALL(BOOL32, Stop, 0, PlayWndStop, (i32 nPort), ())
PORT_CALL(BOOL32, PlaySound, 0, PlaySound, (i32 nPort), ())
PORT_CALL(BOOL32, PlaySoundEx, 0, PlaySoundEx, (i32 nPort, const char** ppszDevices, i32 nCount),
          (ppszDevices, nCount))
PORT_CALL(BOOL32, StopSound, 0, StopSound, (i32 nPort), ())
PORT_CALL(BOOL32, SetPlayTime, 0, SetPlayTime, (i32 nPort, i32 nTime), (nTime))
PORT_CALL(BOOL32, SetPlayPos, 0, SetPlayPos, (i32 nPort, float fPos), (fPos))
PORT_CALL(i32, GetTotalFrameNum, -1, GetTotalFrameNum, (i32 nPort), ())
PORT_CALL(i32, GetTotalTime, -1, GetTotalTime, (i32 nPort), ())
PORT_CALL(BOOL32, GetKeyFramePos, 0, GetKeyFramePos, (i32 nPort, i32 nValue, i32 nKind, void* pPos),
          (nValue, nKind, pPos))
PORT_CALL(BOOL32, GetNextKeyFramePos, 0, GetNextKeyFramePos, (i32 nPort, i32 nValue, i32 nKind, void* pPos),
          (nValue, nKind, pPos))
PORT_CALL(i32, GetCurrentFrameRate, -1, GetCurrentFrameRate, (i32 nPort), ())
PORT_CALL(float, GetPlayPos, -1.0f, GetPlayPos, (i32 nPort), ())
PORT_CALL(i32, GetPlayTime, -1, GetPlayTime, (i32 nPort), ())
PORT_CALL(i32, GetPlayedFrames, -1, GetPlayedFrames, (i32 nPort), ())
PORT_CALL(BOOL32, StartLocalRecordWithHeader, 0, StartLocalRecordExt,
          (i32 nPort, const char* szFile, i32 nRecordType, i32 nStreamType, i32 nFileLen, BOOL32 bFirstVideo,
           BOOL32 bHeader),
          (szFile, nRecordType, nStreamType, nFileLen, bFirstVideo, bHeader))
PORT_CALL(BOOL32, StartLocalRecordExt, 0, StartLocalRecordExt,
          (i32 nPort, const char* szFile, i32 nRecordType, i32 nStreamType, i32 nFileLen, BOOL32 bFirstVideo),
          (szFile, nRecordType, nStreamType, nFileLen, bFirstVideo, 0))
PORT_CALL(BOOL32, StopLocalRecord, 0, StopLocalRecord, (i32 nPort), ())
PORT_CALL(BOOL32, ConfigReEncode, 0, ConfigReEncode, (i32 nPort, void* pParam, i32 nKind), (pParam, nKind))
PORT_CALL(BOOL32, SetAudioVolume, 0, SetAudioVolume, (i32 nPort, i32 nVolume), (nVolume))
PORT_CALL(i32, GetAudioVolume, -1, GetAudioVolume, (i32 nPort), ())
PORT_CALL(BOOL32, SetAudioMutex, 0, SetAudioMutex, (i32 nPort, i32 nMute), (nMute != 0 ? 1 : 0))
PORT_CALL(BOOL32, AdjustWaveAudio, 0, AdjustWaveAudio, (i32 nPort, i32 nCoefficient), (nCoefficient))
PORT_CALL(BOOL32, SetAudioStream, 0, SetAudioStream, (i32 nPort, i32 nStream), (nStream))
PORT_CALL(BOOL32, Snapshot, 0, Snapshot, (i32 nPort, i32 nValue), (nValue))
PORT_CALL(BOOL32, SaveSnapshot, 0, SaveSnapshot, (i32 nPort, const char* szFile, i32 nPicType), (szFile, nPicType))
PORT_CALL(BOOL32, GetBmp, 0, GetBmp, (i32 nPort, u8* pBuf, i32 nSize, i32* pnWritten), (pBuf, nSize, pnWritten))
PORT_CALL(BOOL32, CatchResizePic, 0, CatchResizePic,
          (i32 nPort, const char* szFile, i32 nWidth, i32 nHeight, i32 nPicType),
          (szFile, nWidth, nHeight, nPicType))
PORT_CALL(BOOL32, SetDrawCallBack, 0, SetDrawCallBack, (i32 nPort, CB pfn, void* pUser), (pfn, pUser))
PORT_CALL(BOOL32, SetPlaySpeed, 0, SetPlaySpeed, (i32 nPort, i32 nSpeed), (nSpeed))
PORT_CALL(BOOL32, SetDecodeFrameType, 0, SetDecodeFrameType, (i32 nPort, i32 nType), (nType))
PORT_CALL(BOOL32, GetDecodeFrameType, 0, GetDecodeFrameType, (i32 nPort, i32* pnType), (pnType))
PORT_CALL(BOOL32, SetDecodeState, 0, SetDecodeState, (i32 nPort, i32 nType, void* pRecord), (nType, pRecord))
PORT_CALL(BOOL32, Fast, 0, Fast, (i32 nPort), ())
PORT_CALL(BOOL32, Slow, 0, Slow, (i32 nPort), ())
PORT_CALL(BOOL32, Pause, 0, SetPlayPause, (i32 nPort, BOOL32 bPause), (bPause))
PORT_CALL(BOOL32, OneByOne, 0, OneByOne, (i32 nPort), ())
PORT_CALL(BOOL32, PlayOneBack, 0, PlayOneBack, (i32 nPort), ())
PORT_CALL(BOOL32, ReversePlay, 0, SetReversePlay, (i32 nPort, BOOL32 bOn, i32 nValue, BOOL32 bAll, i32 nMode),
          (bOn, nValue, bAll, nMode))
PORT_CALL(BOOL32, RevertPlay, 0, RevertPlay, (i32 nPort), ())
PORT_CALL(BOOL32, SetYUVDataCallback, 0, SetYUVDataCallback, (i32 nPort, CB pfn, void* pUser), (pfn, pUser, 0))
PORT_CALL(BOOL32, SetVisableCallback, 0, SetYUVDataCallback, (i32 nPort, CB pfn, void* pUser), (pfn, pUser, 1))
PORT_CALL(BOOL32, SetDecInfoCallback, 0, SetDecInfoCallback, (i32 nPort, CB pfn, void* pUser), (pfn, pUser))
PORT_CALL(BOOL32, SetPCMDataCallback, 0, SetPCMDataCallback, (i32 nPort, CB pfn, void* pUser), (pfn, pUser, 1))
PORT_CALL(BOOL32, SetAllocateMMCallback, 0, SetAllocateMMCallback, (i32 nPort, CB pfn, void* pUser), (pfn, pUser))
PORT_CALL(BOOL32, SetRawDataCallback, 0, SetRawDataCallback, (i32 nPort, CB pfn, void* pUser), (pfn, pUser))
PORT_CALL(BOOL32, SetReEncodeCallback, 0, SetReEncodeCallback, (i32 nPort, CB pfn, void* pUser), (pfn, pUser))
PORT_CALL(BOOL32, SetEncTypeChangeCallBack, 0, SetEncTypeChangeCallBack, (i32 nPort, CB pfn, void* pUser),
          (pfn, pUser))
PORT_CALL(BOOL32, SetSourceCallback, 0, SetSourceCallback, (i32 nPort, void* p1, void* p2, void* p3), (p1, p2, p3))
PORT_CALL(BOOL32, NotifyRtpNTP, 0, NotifyRtpNTP, (i32 nPort, i32 nStream, u32 dwRtp, u32 dwFraction, u32 dwSeconds),
          (nStream, dwRtp, dwFraction, dwSeconds))
PORT_CALL(BOOL32, SyncToAudio, 0, SyncToAudio, (i32 nPort, BOOL32 bOn, i32 nKind), (bOn, nKind))
PORT_CALL(BOOL32, SetMrtcRecvState, 0, SetMrtcRecvState, (i32 nPort, TMrtcRecvState* pState), (pState))
PORT_CALL(BOOL32, EnableMixerAudio, 0, EnableMixerAudio, (i32 nPort, BOOL32 bEnable), (bEnable))
PORT_CALL(BOOL32, SetColor, 0, SetColor, (i32 nPort, i32 nRegion, i32 nBright, i32 nContrast, i32 nSat, i32 nHue),
          (nRegion, nBright, nContrast, nSat, nHue))
PORT_CALL(BOOL32, GetColor, 0, GetColor,
          (i32 nPort, i32 nRegion, i32* pnBright, i32* pnContrast, i32* pnSat, i32* pnHue),
          (nRegion, pnBright, pnContrast, pnSat, pnHue))
PORT_CALL(BOOL32, SetDisplayRegion, 0, SetDisplayRegion,
          (i32 nPort, i32 nRegion, TVXVPRect* pRect, DUDOVO_HWND hWnd, BOOL32 bEnable),
          (nRegion, pRect, hWnd, bEnable))
PORT_CALL(BOOL32, RefreshPlay, 0, RefreshPlay, (i32 nPort, i32 nRegion), (nRegion))
PORT_CALL(BOOL32, VerticalSyncEnable, 0, VerticalSyncEnable, (i32 nPort, BOOL32 bEnable), (bEnable))
PORT_CALL(BOOL32, GetPictureSize, 0, GetPictureSize, (i32 nPort, i32* pnWidth, i32* pnHeight), (pnWidth, pnHeight))
PORT_CALL(BOOL32, SetRotateAngle, 0, SetRotateAngle, (i32 nPort, i32 nAngle), (nAngle))
PORT_CALL(BOOL32, GetDecoderStatis, 0, GetDecoderStatis, (i32 nPort, TVxvDecStatis* pStatis), (pStatis))
PORT_CALL(BOOL32, GetDecoderStatisEx, 0, GetDecoderStatisEx, (i32 nPort, TVxvDecStatisEx* pStatis), (pStatis))
PORT_CALL(BOOL32, DenoiseFilter, 0, DenoiseFilter, (i32 nPort, BOOL32 bEnable, i32 nLevel), (bEnable, nLevel))
PORT_CALL(i32, GetSourceBufferRemain, 32, GetSourceBufferRemain, (i32 nPort), (2))
PORT_CALL(i32, GetSourceBufferRemainEx, 32, GetSourceBufferRemain, (i32 nPort, i32 nKind), (nKind))
PORT_CALL(BOOL32, SetDecoderMode, 0, SetDecoderMode, (i32 nPort, i32 nMode), (nMode))
PORT_CALL(BOOL32, SetTSSampleRate, 0, SetTSSampleRate, (i32 nPort, i32 nKind, i32 nRate), (nKind, nRate))
PORT_CALL(BOOL32, SetFileEndCB, 0, SetFileEndCB, (i32 nPort, CB pfn, void* pUser), (pfn, pUser))
PORT_CALL(BOOL32, SetRunTimeInfoCallBack, 0, SetRunTimeInfoCallBack, (i32 nPort, CB pfn, void* pUser), (pfn, pUser))
PORT_CALL(BOOL32, SetModuRegion, 0, SetModuRegion, (i32 nPort, i32 nRegion, TVXVPRect* pRect), (nRegion, pRect))
PORT_CALL(BOOL32, SetDemuxAdpcm, 0, SetDemuxAdpcm, (i32 nPort, BOOL32 bDemux), (bDemux))
PORT_CALL(BOOL32, GetDemuxAdpcm, 0, GetDemuxAdpcm, (i32 nPort, BOOL32* pbDemux), (pbDemux))
PORT_CALL(BOOL32, GetDisplayBuf, 0, GetDisplayBuf, (i32 nPort, i32* pnCount, i32* pnFilled), (pnCount, pnFilled))
PORT_CALL(BOOL32, SetDisplayBuf, 0, SetDisplayBuf, (i32 nPort, i32 nCount), (nCount))
PORT_CALL(BOOL32, SetVKEK, 0, SetVKEK, (i32 nPort, tagExtVkekInfo* pVkek), (pVkek))
PORT_CALL(BOOL32, EnableHwAcceleration, 0, EnableHwAcceleration, (i32 nPort, BOOL32 bEnable), (bEnable))

#undef PORT_CALL

// ---- calls of their own shape

NEXO_API i32 DUDOVO_GetFileHeadLen(i32 nPort) {
    // Has no enter or quit line, unlike the table. Answers -1 when the port has no back end.
    return CallPort<i32>(nPort, -1, [](IDevProxy& p) { return p.GetFileHeadLen(); });
}

// Uses a fail value of its own, so a port without a back end is told apart from a back end that
// returned 0.
NEXO_API BOOL32 DUDOVO_OpenStream(i32 nPort, void* pFileHead, u32 dwHeadLen, u32 dwBufSize) {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] enter %s", nPort, __func__);
    // -2 is the CallPort fail value. It is never passed on to the host: the branch below turns it
    // into 0.
    const BOOL32 r = CallPort<BOOL32>(nPort, -2, [&](IDevProxy& p) {
        // This warning runs inside the operation, so it appears only when the port has a back end.
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]open stream,head:%p,headlen:%d,buflen:%d!", nPort, pFileHead,
                     static_cast<int>(dwHeadLen), static_cast<int>(dwBufSize));
        return p.OpenStream(pFileHead, dwHeadLen, dwBufSize);
    });
    // For a missing back end, the error line replaces the quit line. A back end's own 0 goes on to
    // the quit line below and is returned as it is.
    if (r == -2) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]open stream failed!", nPort);
        return 0;
    }
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] quit %s; ret:%d", nPort, __func__, r);
    return r;
}

NEXO_API BOOL32 DUDOVO_SetStreamMode(i32 nPort, i32 nMode) {
    // Modes other than 0 and 1 are refused before the port is looked up, with no log line and no
    // last error set.
    if (nMode != 0 && nMode != 1) return 0;
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) { return p.SetStreamMode(nMode); });
}

NEXO_API BOOL32 DUDOVO_OpenFile(i32 nPort, const char* szFile) {
    // A null name is refused before the port is looked up, so no enter line is printed and the
    // back end's last error stays untouched.
    if (!szFile) return 0;
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) { return p.StartFile(szFile); });
}

NEXO_API BOOL32 DUDOVO_StartLocalRecord(i32 nPort, const char* szFile, i32 nType) {
    // nType is only logged. The recording below always uses record type 0, stream type 0, file
    // length -1 and no first-video or header flag.
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] record type:%d", nPort, nType);
    return LoggedCall<BOOL32>(nPort, __func__, 0,
                              [&](IDevProxy& p) { return p.StartLocalRecordExt(szFile, 0, 0, -1, 0, 0); });
}

// The type-decorated export.
NEXO_EXPORT int DUDOVO_SetYUVDataCallbackExt(int nPort, void (*pfn)(int, struct __tVXFrameInfo*, int, void*, void*),
                                             void* pUser) {
    // The extended callback takes an int and a second void* beyond the plain YUV callback. The
    // BOOL32 result is returned as int for the decorated export.
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) { return p.SetYUVDataCallbackEx(pfn, pUser); });
}

NEXO_API BOOL32 DUDOVO_InputStreamData(i32 nPort, tagRawData* pData) {
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) -> BOOL32 {
        // The null check runs inside the port call, so the enter and quit lines are printed even
        // for a null pData.
        if (!pData) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> pVData NULL", nPort, "DUDOVO_InputStreamData");
            return 0;
        }
        // Only the built-in back end filters on media type, and only the low byte is classified:
        // 0x105 is classified as 0x05. Any class other than 2 is refused. Other back ends receive
        // every media type.
        if (p.m_hModule == DEVPROXY_BUILTIN && ClassifyMediaType(static_cast<u8>(pData->m_dwMediaType)) != 2) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> MediaEnc: %d", nPort, "DUDOVO_InputStreamData",
                         static_cast<int>(pData->m_dwMediaType));
            return 0;
        }
        NexoPrintLog(NEXO_LOG_FRAME, kRuruTag, "[%d]input stream,data:%p,len:%d frameID;%d!", nPort,
                     static_cast<void*>(pData->m_pbyData), static_cast<int>(pData->m_dwDataLen),
                     static_cast<int>(pData->m_dwFrameId));
        // The frame id is handed on as the packet sequence argument of InputStreamData.
        return p.InputStreamData(pData->m_pbyData, pData->m_dwDataLen, pData->m_dwFrameId);
    });
}

NEXO_API BOOL32 DUDOVO_InputVideoData(i32 nPort, tagRawData* pData) {
    // Unlike LoggedCall, this prints no enter or quit line. It answers 0 when the port has no back
    // end, and pData is passed on unchecked.
    return CallPort<BOOL32>(nPort, 0, [&](IDevProxy& p) { return p.InputVideoData(pData); });
}

NEXO_API BOOL32 DUDOVO_InputAudioData(i32 nPort, tagRawData* pData) {
    // Has the same shape as InputVideoData: no log lines, pData unchecked, and 0 without a back
    // end.
    return CallPort<BOOL32>(nPort, 0, [&](IDevProxy& p) { return p.InputAudioData(pData); });
}

NEXO_API BOOL32 DUDOVO_InputVideoDataExt(i32 nPort, void* p1, void* p2) {
    // The one port call without the port lock.
    IDevProxy* p = PortEntry(nPort);
    // Uses the entry from PortEntry without the port lock, so this call can overlap the locked
    // port calls on the same back end. It answers 0 when the port has no entry.
    return p ? p->InputVideoDataExt(p1, p2) : 0;
}

NEXO_API BOOL32 DUDOVO_ResetBuffer(i32 nPort, i32 nKind) {
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) {
        // The buffer is reset first and the time stamp second. Kind 1 resets time stamp 0 and kind
        // 2 resets time stamp 1; other kinds reset none. Only ResetBuffer's result is returned.
        const BOOL32 r = p.ResetBuffer(nKind);
        if (nKind == 1) p.ResetTimeStamp(0);
        if (nKind == 2) p.ResetTimeStamp(1);
        return r;
    });
}

NEXO_API BOOL32 DUDOVO_SetDecodeDelay(i32 nPort, i32 nVideoStart, i32 nVideoFast, i32 nAudioStart) {
    // The u32 casts let one comparison refuse both negative and large delays: -1 becomes
    // 4294967295, which is above 1200. nVideoFast is not range-checked.
    if (static_cast<u32>(nVideoStart) > 1200 || static_cast<u32>(nAudioStart) > 1200) return 0;
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) {
        // The fourth delay is derived as the audio start plus 360, so an audio start of 1200 gives
        // 1560.
        return p.SetDecodeDelay(nVideoStart, nVideoFast, nAudioStart, nAudioStart + 360);
    });
}

NEXO_API BOOL32 DUDOVO_EnableAec(i32 nPort, BOOL32 /*bOn*/) {
    // Takes only the port lock and calls no back end. It returns 0 whatever bOn is.
    CFuncLock lock(nPort);
    return 0;
}

// Is variadic and ignores every argument. It takes no port lock and always answers 1.
NEXO_API BOOL32 DUDOVO_EnableCapAEC(...) { return 1; }

NEXO_API BOOL32 DUDOVO_SetOsdParam(i32 nPort, TVXOsdBmpParam* pParam, BOOL32 bOn) {
    // The enter and quit lines are printed only when pParam is set. A null pParam is still handed
    // to the back end's SetOsdParam.
    if (pParam)
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] enter %s len:%d buf:%p", nPort, __func__,
                     static_cast<int>(pParam->dwLength), static_cast<void*>(pParam->pBmp));
    const BOOL32 r = CallPort<BOOL32>(nPort, 0, [&](IDevProxy& p) { return p.SetOsdParam(pParam, bOn); });
    if (pParam)
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] quit %s len:%d buf:%p; ret:%d", nPort, __func__,
                     static_cast<int>(pParam->dwLength), static_cast<void*>(pParam->pBmp), r);
    return r;
}

NEXO_API BOOL32 DUDOVO_SetOsdParamEx(i32 nPort, VX_OSD_MODECONFIG* pConfig) {
    // %.128s prints at most 128 characters of the OSD text. The whole configuration is logged only
    // when pConfig is set.
    if (pConfig)
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag,
                     "[%d] enter %s size:%u mode:%u enable:%u color:0x%x font:%u angle:%d layer:%d text:%.128s "
                     "w:%d h:%d auto:%u",
                     nPort, __func__, pConfig->m_dwSize, pConfig->m_dwMode, pConfig->m_dwEnable, pConfig->m_dwColor,
                     pConfig->m_dwFontSize, pConfig->m_nAngle, pConfig->m_nLayer, pConfig->m_szText,
                     pConfig->m_nWidth, pConfig->m_nHeight, pConfig->m_dwAutoSize);
    // A null pConfig is passed on; here only the log lines depend on it.
    const BOOL32 r = CallPort<BOOL32>(nPort, 0, [&](IDevProxy& p) { return p.SetOsdParamEx(pConfig); });
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] quit %s; ret:%d", nPort, __func__, r);
    return r;
}

NEXO_API BOOL32 DUDOVO_SetModuConfig(i32 nPort, i32 nBits, TModuConfig* pConfig, i32 nValue) {
    return CallPort<BOOL32>(nPort, 0, [&](IDevProxy& p) -> BOOL32 {
        // A null configuration sets last error 36 on the back end, because the check runs inside
        // the port call where the back end is at hand.
        if (!pConfig) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> point null", nPort, __func__);
            p.m_dwLastError = 36;
            return 0;
        }
        // Pairs a module bit of nBits with the range check of its field, the log format, and the
        // value printed when the check fails.
        struct TCheck {
            i32 bit;
            bool ok;
            const char* line;
            i32 value;
        };
        // All four checks are evaluated up front, which is possible only because pConfig is known
        // to be non-null here. The accepted ranges are denoise and sharpen 0..255, and FRC and
        // stabilisation mode 1 or 2.
        const TCheck checks[] = {
            {VD_MODU_DENOISE, pConfig->nDenoise >= 0 && pConfig->nDenoise <= 255,
             "[%d]<%s> modu: 0x%x; denoise level[0,255] %d", pConfig->nDenoise},
            {VD_MODU_FRC, pConfig->nFrcMode == 1 || pConfig->nFrcMode == 2, "[%d]<%s> modu: 0x%x; frc[cpu or gpu] %d",
             pConfig->nFrcMode},
            {VD_MODU_STAB, pConfig->nStabMode == 1 || pConfig->nStabMode == 2,
             "[%d]<%s> modu: 0x%x; stab[UPSCALE or BOXING] %d", pConfig->nStabMode},
            {VD_MODU_SHARPEN, pConfig->nSharpen >= 0 && pConfig->nSharpen <= 255,
             "[%d]<%s> modu: 0x%x; sharp level[0,255] %d", pConfig->nSharpen},
        };
        for (const TCheck& c : checks) {
            // Only fields whose bit is set in nBits are checked, and the first failure stops the
            // call with last error 1. For example, DENOISE|SHARPEN with nSharpen 300 fails on
            // sharpen, while a bad nFrcMode is ignored because its bit is unset.
            if (!(nBits & c.bit) || c.ok) continue;
            // Each format takes the port, the call name, nBits in hex and the field's value, in
            // that order.
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, c.line, nPort, "DUDOVO_SetModuConfig", nBits, c.value);
            p.m_dwLastError = 1;
            return 0;
        }
        // Reached only when every set bit passed its check. nValue is passed on unchecked.
        return p.SetModuConfig(nBits, pConfig, nValue);
    });
}

NEXO_API BOOL32 DUDOVO_GetModuConfig(i32 nPort, i32* pnBits, TModuConfig* pConfig) {
    return CallPort<BOOL32>(nPort, 0, [&](IDevProxy& p) -> BOOL32 {
        // Either null pointer sets last error 36 and answers 0 without calling the back end.
        if (!pnBits || !pConfig) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> point null", nPort, __func__);
            p.m_dwLastError = 36;
            return 0;
        }
        return p.GetModuConfig(pnBits, pConfig);
    });
}

// ---- calls only the built-in back end serves

NEXO_API BOOL32 DUDOVO_ConfigRenderState(i32 nPort, i32 nItem, i32 nState) {
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) -> BOOL32 {
        // ConfigRenderState exists on every back end, but here only the built-in one is served.
        // Other back ends get 0 with their last error left as it was.
        if (!BuiltIn(p)) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> only vaxo supportted", nPort, "DUDOVO_ConfigRenderState");
            return 0;
        }
        return p.ConfigRenderState(nItem, nState);
    });
}

NEXO_API BOOL32 DUDOVO_GetDrawMode(i32 nPort, i32* pnMode) {
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) -> BOOL32 {
        CVXDevProxy* b = BuiltIn(p);
        if (!b) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> only vaxo supportted", nPort, "DUDOVO_GetDrawMode");
            return 0;
        }
        // GetDrawMode is called through the CVXDevProxy pointer; pnMode is passed on unchecked.
        return b->GetDrawMode(pnMode);
    });
}

NEXO_API BOOL32 DUDOVO_OpenCaptureAudio(i32 nPort, PFN_DUDOVO_CapAudioCB pfn, const __tVXFrameInfo* pParam,
                                        void* pUser) {
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) -> BOOL32 {
        CVXDevProxy* b = BuiltIn(p);
        // A non-built-in back end or a null pParam answers 0 before the open lines are logged, and
        // no last error is set.
        if (!b || !pParam) return 0;
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]open capture audio,type:%d", nPort,
                     static_cast<int>(pParam->m_dwFrameType));
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]open capture audio,rate:%d,channels:%d", nPort,
                     pParam->audio.m_wSampleRate, pParam->audio.m_wChannels);
        return b->OpenCatureAudio(pfn, pParam, pUser);
    });
}

NEXO_API BOOL32 DUDOVO_CloseCaptureAudio(i32 nPort) {
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) -> BOOL32 {
        CVXDevProxy* b = BuiltIn(p);
        // A non-built-in back end answers 0 and sets no last error.
        return b ? b->CloseCatureAudio() : 0;
    });
}

NEXO_API BOOL32 DUDOVO_SetAudCapMute(i32 nPort, i32 nMute) {
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) -> BOOL32 {
        CVXDevProxy* b = BuiltIn(p);
        return b ? b->SetAudioCapMute(nMute) : 0;
    });
}

NEXO_API BOOL32 DUDOVO_SetAudCapVolume(i32 nPort, i32 nVolume) {
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) -> BOOL32 {
        CVXDevProxy* b = BuiltIn(p);
        return b ? b->SetAudioCapVolume(nVolume) : 0;
    });
}

// The type-decorated export: gain control on and level, noise suppression
// on and policy, echo cancellation on; the capture dump stays off.
NEXO_EXPORT int DUDOVO_SetAudCapProcess(int nPort, int nAgcOn, int nAgcLevel, int nSpeOn, int nSpePolicy,
                                        int nAecOn) {
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) -> BOOL32 {
        CVXDevProxy* b = BuiltIn(p);
        // The five host values are passed in order, followed by the fixed 0 that keeps the capture
        // dump off.
        return b ? b->SetAudioCapProcess(nAgcOn, nAgcLevel, nSpeOn, nSpePolicy, nAecOn, 0) : 0;
    });
}

namespace {
// The capture getters: 0 with last error 34 before any capture was opened,
// 0 with 4013 while the capture module is stopped, else the value and 1.
BOOL32 CapGetter(i32 nPort, const char* szFn, i32* pnOut, int (*get)()) {
    // The checks run in order: back end kind, then whether any capture was ever opened, then
    // whether the capture module runs. A non-built-in back end answers 0 without setting a last
    // error.
    return LoggedCall<BOOL32>(nPort, szFn, 0, [&](IDevProxy& p) -> BOOL32 {
        if (!BuiltIn(p)) return 0;
        if (!CVXDevProxy::CaptureEverOpened()) {
            p.m_dwLastError = DEVPROXY_ERR_NOT_SUPPORTED;
            return 0;
        }
        if (!ACIsStarted()) {
            p.m_dwLastError = VXACAP_ERR_NOT_STARTED;
            return 0;
        }
        // A null pnOut still answers 1, but then get is never called.
        if (pnOut) *pnOut = get();
        return 1;
    });
}
}  // namespace

NEXO_API BOOL32 DUDOVO_GetAudCapMute(i32 nPort, i32* pnMute) {
    // The capture library's getter is passed as the value source, so the mute state is read only
    // after both capture checks pass.
    return CapGetter(nPort, __func__, pnMute, &VXAC_GetAudioCapMute);
}

NEXO_API BOOL32 DUDOVO_GetAudCapVolume(i32 nPort, i32* pnVolume) {
    return CapGetter(nPort, __func__, pnVolume, &VXAC_GetAudioCapVolume);
}

NEXO_API BOOL32 DUDOVO_ClearWindow(i32 nPort, i32 nMode) {
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) -> BOOL32 {
        CVXDevProxy* b = BuiltIn(p);
        // Unlike the other built-in-only calls, a non-built-in back end answers 1 here, so
        // clearing reports success while doing nothing.
        return b ? b->ClearWindow(nMode) : 1;
    });
}

// Has no NEXO_API marker. It answers 0 for a port without a back end or with a non-built-in one,
// and 1 otherwise.
BOOL32 SetPortReEncodePaceMode(i32 nPort, i32 nMode) {
    return LoggedCall<BOOL32>(nPort, __func__, 0, [&](IDevProxy& p) -> BOOL32 {
        CVXDevProxy* b = BuiltIn(p);
        if (!b) return 0;
        // Only mode 1 turns pacing on; every other value, including 2 or -1, turns it off.
        b->VideoReEncode().SetPaceMode(nMode == 1);
        return 1;
    });
}

// Console command: nexorndstate(port, render item, render state).
ZEP_API int nexorndstate(ZepParam nPort, ZepParam nItem, ZepParam nState) {
    // Each console parameter is narrowed to i32 before the exported call, which keeps its logging
    // and built-in check.
    return DUDOVO_ConfigRenderState(static_cast<i32>(nPort), static_cast<i32>(nItem), static_cast<i32>(nState));
}
