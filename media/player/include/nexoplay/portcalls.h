/*
 * Declares the C exports through which a host drives a port. The host gets a port number from
 * DUDOVO_GetPort, where the company name picks the kind of back end, and passes that number to
 * every other call here. Each call is forwarded to an operation of the IDevProxy object that the
 * port table holds for that port. Operations a back end does not override answer with the
 * interface defaults. So the same call can succeed on one kind of port and fail on another.
 */
#pragma once
// nexoplay's port calls. Each takes the port (0..255) first, holds the
// port's lock for the whole call (DUDOVO_InputVideoDataExt excepted) and
// answers 0 for a port without a back end, unless noted: the counts and
// times -1, DUDOVO_GetPlayPos -1.0, the buffer remainders 32. A failure
// leaves its code in the port's last error (DUDOVO_GetLastError).
#include "nexoplay/idevproxy.h"
#include "zep/zeptypes.h"

// The host's capture callback: one encoded sound frame and the caller value,
// on the capture thread.
using PFN_DUDOVO_CapAudioCB = void (*)(__tVXFrameInfo* pFrame, void* pUser);

// A back end that keeps the interface default answers 0 here without touching the last error. So a
// 0 from this call does not always come with a code. The same holds for DUDOVO_SetTSSampleRate and
// DUDOVO_SetFileEndCB.
NEXO_API BOOL32 DUDOVO_CachedDataTime(i32 nPort, i32 nTimeLen, i32 nBufLen);
NEXO_API BOOL32 DUDOVO_CloseStream(i32 nPort);
NEXO_API BOOL32 DUDOVO_CloseFile(i32 nPort);
// hWnd is an X11 window id on the display named by DISPLAY, the same kind of value
// DUDOVO_SetDisplayRegion takes.
NEXO_API BOOL32 DUDOVO_Play(i32 nPort, DUDOVO_HWND hWnd);
NEXO_API BOOL32 DUDOVO_Stop(i32 nPort);
NEXO_API BOOL32 DUDOVO_PlaySound(i32 nPort);
NEXO_API BOOL32 DUDOVO_PlaySoundEx(i32 nPort, const char** ppszDevices, i32 nCount);
NEXO_API BOOL32 DUDOVO_StopSound(i32 nPort);
NEXO_API BOOL32 DUDOVO_SetPlayTime(i32 nPort, i32 nTime);
NEXO_API BOOL32 DUDOVO_SetPlayPos(i32 nPort, float fPos);
NEXO_API i32 DUDOVO_GetTotalFrameNum(i32 nPort);
NEXO_API i32 DUDOVO_GetTotalTime(i32 nPort);
NEXO_API BOOL32 DUDOVO_GetKeyFramePos(i32 nPort, i32 nValue, i32 nKind, void* pPos);
NEXO_API BOOL32 DUDOVO_GetNextKeyFramePos(i32 nPort, i32 nValue, i32 nKind, void* pPos);
NEXO_API i32 DUDOVO_GetCurrentFrameRate(i32 nPort);
NEXO_API float DUDOVO_GetPlayPos(i32 nPort);
NEXO_API i32 DUDOVO_GetPlayTime(i32 nPort);
NEXO_API i32 DUDOVO_GetPlayedFrames(i32 nPort);
NEXO_API BOOL32 DUDOVO_StartLocalRecordExt(i32 nPort, const char* szFile, i32 nRecordType, i32 nStreamType,
                                           i32 nFileLen, BOOL32 bFirstVideo);
NEXO_API BOOL32 DUDOVO_StopLocalRecord(i32 nPort);
NEXO_API BOOL32 DUDOVO_ConfigReEncode(i32 nPort, void* pParam, i32 nKind);
NEXO_API BOOL32 DUDOVO_SetAudioVolume(i32 nPort, i32 nVolume);
NEXO_API i32 DUDOVO_GetAudioVolume(i32 nPort);
NEXO_API BOOL32 DUDOVO_SetAudioMutex(i32 nPort, i32 nMute);
NEXO_API BOOL32 DUDOVO_AdjustWaveAudio(i32 nPort, i32 nCoefficient);
NEXO_API BOOL32 DUDOVO_SetAudioStream(i32 nPort, i32 nStream);
NEXO_API BOOL32 DUDOVO_Snapshot(i32 nPort, i32 nValue);
NEXO_API BOOL32 DUDOVO_SaveSnapshot(i32 nPort, const char* szFile, i32 nPicType);
NEXO_API BOOL32 DUDOVO_GetBmp(i32 nPort, u8* pBuf, i32 nSize, i32* pnWritten);
NEXO_API BOOL32 DUDOVO_CatchResizePic(i32 nPort, const char* szFile, i32 nWidth, i32 nHeight, i32 nPicType);
NEXO_API BOOL32 DUDOVO_SetDrawCallBack(i32 nPort, PFN_DUDOVO_Callback pfn, void* pUser);
NEXO_API BOOL32 DUDOVO_SetPlaySpeed(i32 nPort, i32 nSpeed);
// The interface default for this call, the two after it and DUDOVO_GetDecoderStatisEx answers 0
// and sets the last error to 34 (DEVPROXY_ERR_NOT_SUPPORTED). So a port can refuse these calls
// with a code even when its back end exists.
NEXO_API BOOL32 DUDOVO_SetDecodeFrameType(i32 nPort, i32 nType);
NEXO_API BOOL32 DUDOVO_GetDecodeFrameType(i32 nPort, i32* pnType);
NEXO_API BOOL32 DUDOVO_SetDecodeState(i32 nPort, i32 nType, void* pRecord);
NEXO_API BOOL32 DUDOVO_Fast(i32 nPort);
NEXO_API BOOL32 DUDOVO_Slow(i32 nPort);
NEXO_API BOOL32 DUDOVO_Pause(i32 nPort, BOOL32 bPause);
NEXO_API BOOL32 DUDOVO_OneByOne(i32 nPort);
NEXO_API BOOL32 DUDOVO_PlayOneBack(i32 nPort);
// The interface default of SetReversePlay answers 0 without a last error, so reverse play needs a
// back end that overrides it.
NEXO_API BOOL32 DUDOVO_ReversePlay(i32 nPort, BOOL32 bOn, i32 nValue, BOOL32 bAll, i32 nMode);
NEXO_API BOOL32 DUDOVO_RevertPlay(i32 nPort);
// Takes no kind argument, although interface operation 58 takes one (0 decoded, 1 displayed
// pictures).
NEXO_API BOOL32 DUDOVO_SetYUVDataCallback(i32 nPort, PFN_DUDOVO_Callback pfn, void* pUser);
NEXO_API BOOL32 DUDOVO_SetVisableCallback(i32 nPort, PFN_DUDOVO_Callback pfn, void* pUser);
NEXO_API BOOL32 DUDOVO_SetDecInfoCallback(i32 nPort, PFN_DUDOVO_Callback pfn, void* pUser);
NEXO_API BOOL32 DUDOVO_SetPCMDataCallback(i32 nPort, PFN_DUDOVO_Callback pfn, void* pUser);
NEXO_API BOOL32 DUDOVO_SetAllocateMMCallback(i32 nPort, PFN_DUDOVO_Callback pfn, void* pUser);
NEXO_API BOOL32 DUDOVO_SetRawDataCallback(i32 nPort, PFN_DUDOVO_Callback pfn, void* pUser);
NEXO_API BOOL32 DUDOVO_SetReEncodeCallback(i32 nPort, PFN_DUDOVO_Callback pfn, void* pUser);
NEXO_API BOOL32 DUDOVO_SetEncTypeChangeCallBack(i32 nPort, PFN_DUDOVO_Callback pfn, void* pUser);
NEXO_API BOOL32 DUDOVO_SetSourceCallback(i32 nPort, void* p1, void* p2, void* p3);
// With the interface default this answers 0 and leaves the last error as it was, like
// DUDOVO_SyncToAudio, DUDOVO_SetMrtcRecvState and DUDOVO_EnableMixerAudio.
NEXO_API BOOL32 DUDOVO_NotifyRtpNTP(i32 nPort, i32 nStream, u32 dwRtp, u32 dwFraction, u32 dwSeconds);
NEXO_API BOOL32 DUDOVO_SyncToAudio(i32 nPort, BOOL32 bOn, i32 nKind);
NEXO_API BOOL32 DUDOVO_SetMrtcRecvState(i32 nPort, TMrtcRecvState* pState);
NEXO_API BOOL32 DUDOVO_EnableMixerAudio(i32 nPort, BOOL32 bEnable);
NEXO_API BOOL32 DUDOVO_SetColor(i32 nPort, i32 nRegion, i32 nBright, i32 nContrast, i32 nSat, i32 nHue);
NEXO_API BOOL32 DUDOVO_GetColor(i32 nPort, i32 nRegion, i32* pnBright, i32* pnContrast, i32* pnSat, i32* pnHue);
NEXO_API BOOL32 DUDOVO_SetDisplayRegion(i32 nPort, i32 nRegion, TVXVPRect* pRect, DUDOVO_HWND hWnd, BOOL32 bEnable);
NEXO_API BOOL32 DUDOVO_RefreshPlay(i32 nPort, i32 nRegion);
NEXO_API BOOL32 DUDOVO_VerticalSyncEnable(i32 nPort, BOOL32 bEnable);
NEXO_API BOOL32 DUDOVO_GetPictureSize(i32 nPort, i32* pnWidth, i32* pnHeight);
NEXO_API BOOL32 DUDOVO_SetRotateAngle(i32 nPort, i32 nAngle);
NEXO_API BOOL32 DUDOVO_GetDecoderStatis(i32 nPort, TVxvDecStatis* pStatis);
NEXO_API BOOL32 DUDOVO_GetDecoderStatisEx(i32 nPort, TVxvDecStatisEx* pStatis);
NEXO_API BOOL32 DUDOVO_DenoiseFilter(i32 nPort, BOOL32 bEnable, i32 nLevel);
// Against the interface default, both forms answer 0 remaining. A port without a back end answers
// 32 instead. So 0 is a back end's answer, not a sign that none exists.
NEXO_API i32 DUDOVO_GetSourceBufferRemain(i32 nPort);
NEXO_API i32 DUDOVO_GetSourceBufferRemainEx(i32 nPort, i32 nKind);
NEXO_API BOOL32 DUDOVO_SetDecoderMode(i32 nPort, i32 nMode);
NEXO_API BOOL32 DUDOVO_SetTSSampleRate(i32 nPort, i32 nKind, i32 nRate);
NEXO_API BOOL32 DUDOVO_SetFileEndCB(i32 nPort, PFN_DUDOVO_Callback pfn, void* pUser);
NEXO_API BOOL32 DUDOVO_SetRunTimeInfoCallBack(i32 nPort, PFN_DUDOVO_Callback pfn, void* pUser);
NEXO_API BOOL32 DUDOVO_SetModuRegion(i32 nPort, i32 nRegion, TVXVPRect* pRect);
// From here the ADPCM, display-buffer and VKEK calls, and the OSD, modulation and render-state
// calls further down, meet interface defaults that answer 0 with no last error when the back end
// leaves them.
NEXO_API BOOL32 DUDOVO_SetDemuxAdpcm(i32 nPort, BOOL32 bDemux);
NEXO_API BOOL32 DUDOVO_GetDemuxAdpcm(i32 nPort, BOOL32* pbDemux);
NEXO_API BOOL32 DUDOVO_GetDisplayBuf(i32 nPort, i32* pnCount, i32* pnFilled);
NEXO_API BOOL32 DUDOVO_SetDisplayBuf(i32 nPort, i32 nCount);
NEXO_API BOOL32 DUDOVO_SetVKEK(i32 nPort, tagExtVkekInfo* pVkek);
// Here the default accepts: a back end without hardware decoding answers 1. So a 1 does not show
// that hardware decoding was switched on.
NEXO_API BOOL32 DUDOVO_EnableHwAcceleration(i32 nPort, BOOL32 bEnable);
NEXO_API i32 DUDOVO_GetFileHeadLen(i32 nPort);
NEXO_API BOOL32 DUDOVO_OpenStream(i32 nPort, void* pFileHead, u32 dwHeadLen, u32 dwBufSize);
NEXO_API BOOL32 DUDOVO_SetStreamMode(i32 nPort, i32 nMode);
NEXO_API BOOL32 DUDOVO_OpenFile(i32 nPort, const char* szFile);
NEXO_API BOOL32 DUDOVO_StartLocalRecord(i32 nPort, const char* szFile, i32 nType);
// Takes a frame record, while the interface's InputStreamData takes a byte pointer, a length and a
// packet sequence number.
NEXO_API BOOL32 DUDOVO_InputStreamData(i32 nPort, tagRawData* pData);
NEXO_API BOOL32 DUDOVO_InputVideoData(i32 nPort, tagRawData* pData);
NEXO_API BOOL32 DUDOVO_InputAudioData(i32 nPort, tagRawData* pData);
NEXO_API BOOL32 DUDOVO_InputVideoDataExt(i32 nPort, void* p1, void* p2);
NEXO_API BOOL32 DUDOVO_ResetBuffer(i32 nPort, i32 nKind);
// The interface operation takes a fourth value (audio maximum) that this call does not take. A
// back end keeping the default answers 1 and ignores every delay.
NEXO_API BOOL32 DUDOVO_SetDecodeDelay(i32 nPort, i32 nVideoStart, i32 nVideoFast, i32 nAudioStart);
NEXO_API BOOL32 DUDOVO_EnableAec(i32 nPort, BOOL32 bOn);
NEXO_API BOOL32 DUDOVO_EnableCapAEC(...);
NEXO_API BOOL32 DUDOVO_SetOsdParam(i32 nPort, TVXOsdBmpParam* pParam, BOOL32 bOn);
NEXO_API BOOL32 DUDOVO_SetOsdParamEx(i32 nPort, VX_OSD_MODECONFIG* pConfig);
NEXO_API BOOL32 DUDOVO_SetModuConfig(i32 nPort, i32 nBits, TModuConfig* pConfig, i32 nValue);
NEXO_API BOOL32 DUDOVO_GetModuConfig(i32 nPort, i32* pnBits, TModuConfig* pConfig);
NEXO_API BOOL32 DUDOVO_ConfigRenderState(i32 nPort, i32 nItem, i32 nState);
NEXO_API BOOL32 DUDOVO_GetDrawMode(i32 nPort, i32* pnMode);
NEXO_API BOOL32 DUDOVO_OpenCaptureAudio(i32 nPort, PFN_DUDOVO_CapAudioCB pfn, const __tVXFrameInfo* pParam, void* pUser);
NEXO_API BOOL32 DUDOVO_CloseCaptureAudio(i32 nPort);
NEXO_API BOOL32 DUDOVO_SetAudCapMute(i32 nPort, i32 nMute);
NEXO_API BOOL32 DUDOVO_SetAudCapVolume(i32 nPort, i32 nVolume);
NEXO_API BOOL32 DUDOVO_GetAudCapMute(i32 nPort, i32* pnMute);
NEXO_API BOOL32 DUDOVO_GetAudCapVolume(i32 nPort, i32* pnVolume);
NEXO_API BOOL32 DUDOVO_ClearWindow(i32 nPort, i32 nMode);

// Ports and companies: a built-in port for NULL, "" and "varonix"; an
// adapter port for "dh", "hk" and "td"; a GA/T 669 port for any other name.
NEXO_API BOOL32 DUDOVO_GetPort(const char* szCompany, i32 bHw, i32* pnPort);
NEXO_API BOOL32 DUDOVO_RegisterCompany(const char* szCompany, const char* szPath);
NEXO_API void DUDOVO_FreePort(i32 nPort);

// Console command: DUDOVO_ConfigRenderState(port, item, state).
ZEP_API int nexorndstate(ZepParam nPort, ZepParam nItem, ZepParam nState);

// The type-decorated exports.
int DUDOVO_GetPortExt(signed char const* szCompany, int bHw, int* pnPort);
int DUDOVO_SetAudCapProcess(int nPort, int nAgcOn, int nAgcLevel, int nSpeOn, int nSpePolicy, int nAecOn);
// The callback has the shape of PFN_DUDOVO_YUVDataCallbackEx, whose fifth pointer the back end
// adds. Interface operation 59's default answers 0 without a last error.
int DUDOVO_SetYUVDataCallbackExt(int nPort, void (*pfn)(int, struct __tVXFrameInfo*, int, void*, void*), void* pUser);
