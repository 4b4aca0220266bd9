#pragma once
// IDevProxy: the back end of one nexoplay port. The port table holds one per
// port and every DUDOVO_* port call is forwarded to one of its operations.
// Plug-in adapter libraries are built apart from nexoplay and implement this
// interface themselves, so the order of the operations, their arguments and
// results and the data members are a fixed contract: never reorder, insert
// or remove an operation. Under g++ the virtual destructor takes two slots
// (complete and deleting) at the head of the table; 99 operations follow it
// as listed.
//
// Results: BOOL32 1 success, 0 failure, unless noted. A failing operation
// records its code in m_dwLastError, the port's only last error.
#include "vxencode/vxencdef.h"
#include "vxmedia/vxmediarec.h"
#include "zep/zeptypes.h"

// A window: the X11 window id on the display named by DISPLAY.
using DUDOVO_HWND = unsigned long;

// Kind of back end in IDevProxy::m_hModule.
inline const void* const DEVPROXY_BUILTIN = nullptr;
inline const void* const DEVPROXY_GAT669 = reinterpret_cast<const void*>(std::uintptr_t{0x10000});

// Codes the interface itself writes into the last error.
enum : u32 { DEVPROXY_ERR_NOT_SUPPORTED = 34 };

// Records that pass through the interface by pointer; the modules that fill
// them define them.
struct TVxRunTimeInfo;
struct TMrtcRecvState;
struct TModuConfig;
struct tagExtVkekInfo;
struct TVXVPRect;

// A host callback handed through to the back end, which calls it with the
// arguments of the port call that registered it.
using PFN_DUDOVO_Callback = void (*)();
// The YUV callback of DUDOVO_SetYUVDataCallbackExt: port, frame, kind, user
// and a pointer the back end adds.
using PFN_DUDOVO_YUVDataCallbackEx = void (*)(int nPort, __tVXFrameInfo* pFrame, int nKind, void* pUser,
                                              void* pExtra);

class IDevProxy {
public:
    IDevProxy() = default;
    // 0: deleting destructor (bit 0 of the flag frees the memory); nothing to release here.
    virtual ~IDevProxy() {}
    IDevProxy(const IDevProxy&) = delete;
    IDevProxy& operator=(const IDevProxy&) = delete;

    virtual u32 GetVersion() = 0;                                                          // 1
    virtual i32 GetFileHeadLen() = 0;                                                      // 2
    // 3: returns the port's last error and clears it.
    virtual u32 GetLastError() = 0;
    virtual BOOL32 OpenStream(void* pFileHead, u32 dwHeadLen, u32 dwBufSize) = 0;          // 4
    virtual BOOL32 SetStreamMode(i32 nMode) = 0;                                           // 5
    virtual BOOL32 CachedDataTime(i32 /*nTimeLen*/, i32 /*nBufLen*/) { return 0; }         // 6
    virtual BOOL32 StopStream() = 0;                                                       // 7
    virtual BOOL32 PlaySound() = 0;                                                        // 8
    virtual BOOL32 PlaySoundEx(const char** ppszDevices, i32 nCount) = 0;                 // 9
    virtual BOOL32 StopSound() = 0;                                                        // 10
    virtual BOOL32 SetTSSampleRate(i32 /*nStreamKind*/, i32 /*nRate*/) { return 0; }       // 11
    virtual BOOL32 StartFile(const char* szFileName) = 0;                                  // 12
    virtual BOOL32 StopFile() = 0;                                                         // 13
    virtual BOOL32 PlayWndStart(DUDOVO_HWND hWnd) = 0;                                     // 14
    virtual BOOL32 PlayWndStop() = 0;                                                      // 15
    virtual BOOL32 SetPlayTime(i32 nTime) = 0;                                             // 16
    virtual BOOL32 SetPlayPos(float fRelativePos) = 0;                                     // 17
    virtual i32 GetTotalFrameNum() = 0;                                                    // 18
    virtual i32 GetTotalTime() = 0;                                                        // 19
    virtual BOOL32 SetFileEndCB(PFN_DUDOVO_Callback /*pfn*/, void* /*pUser*/) { return 0; }  // 20
    virtual BOOL32 SetRunTimeInfoCallBack(PFN_DUDOVO_Callback pfn, void* pUser) = 0;      // 21
    virtual BOOL32 GetKeyFramePos(i32 nValue, i32 nKind, void* pPos) = 0;                  // 22
    virtual BOOL32 GetNextKeyFramePos(i32 nValue, i32 nKind, void* pPos) = 0;              // 23
    virtual i32 GetCurrentFrameRate() = 0;                                                 // 24
    virtual float GetPlayPos() = 0;                                                        // 25
    virtual i32 GetPlayTime() = 0;                                                         // 26
    virtual i32 GetPlayedFrames() = 0;                                                     // 27
    virtual i32 GetSourceBufferRemain(i32 /*nBufKind*/) { return 0; }                      // 28
    virtual BOOL32 StartLocalRecord(const char* szFileName) = 0;                           // 29
    // 30: record type, stream type, maximum file length, start at a video
    // frame, file-header switch.
    virtual BOOL32 StartLocalRecordExt(const char* /*szFileName*/, i32 /*nRecordType*/, i32 /*nStreamType*/,
                                       i32 /*nMaxFileLen*/, BOOL32 /*bFirstVideoFrame*/, BOOL32 /*bHeader*/) {
        return 0;
    }
    virtual BOOL32 StopLocalRecord() = 0;                                                  // 31
    virtual BOOL32 SetAudioVolume(i32 nVolume) = 0;                                        // 32
    virtual i32 GetAudioVolume() = 0;                                                      // 33
    virtual BOOL32 SetAudioMutex(BOOL32 bMute) = 0;                                        // 34
    virtual BOOL32 AdjustWaveAudio(i32 nCoefficient) = 0;                                  // 35
    virtual BOOL32 EnableMixerAudio(BOOL32 /*bEnable*/) { return 0; }                      // 36
    virtual BOOL32 SetAudioStream(i32 /*nStream*/) { return 0; }                           // 37
    virtual BOOL32 SyncToAudio(BOOL32 /*bOn*/, i32 /*nStampKind*/) { return 0; }          // 38
    // 39: stream 1 video, 0 audio.
    virtual BOOL32 NotifyRtpNTP(i32 /*nStream*/, u32 /*dwRtpStamp*/, u32 /*dwNtpFraction*/, u32 /*dwNtpSeconds*/) {
        return 0;
    }
    virtual BOOL32 SetMrtcRecvState(TMrtcRecvState* /*pState*/) { return 0; }            // 40
    virtual BOOL32 Snapshot(i32 nValue) = 0;                                               // 41
    virtual BOOL32 SaveSnapshot(const char* szFileName, i32 nPicType) = 0;                 // 42
    virtual BOOL32 GetBmp(u8* pBuf, i32 nSize, i32* pnWritten) = 0;                       // 43
    virtual BOOL32 CatchResizePic(const char* szFileName, i32 nWidth, i32 nHeight, i32 nPicType) = 0;  // 44
    virtual BOOL32 SetDrawCallBack(PFN_DUDOVO_Callback pfn, void* pUser) = 0;             // 45
    virtual BOOL32 SetPlaySpeed(i32 nSpeed) = 0;                                           // 46
    virtual BOOL32 SetDecodeFrameType(i32 /*nType*/) { return NotSupported(); }           // 47
    virtual BOOL32 GetDecodeFrameType(i32* /*pnType*/) { return NotSupported(); }         // 48
    virtual BOOL32 SetDecodeState(i32 /*nType*/, void* /*pRecord*/) { return NotSupported(); }  // 49
    virtual BOOL32 Fast() = 0;                                                             // 50
    virtual BOOL32 Slow() = 0;                                                             // 51
    virtual BOOL32 SetPlayPause(BOOL32 bPause) = 0;                                        // 52
    virtual BOOL32 OneByOne() = 0;                                                         // 53
    virtual BOOL32 PlayOneBack() = 0;                                                      // 54
    virtual BOOL32 RevertPlay() = 0;                                                       // 55
    virtual BOOL32 SetReversePlay(BOOL32 /*bOn*/, i32 /*nValue*/, BOOL32 /*bAllFrames*/, i32 /*nStreamMode*/) {
        return 0;
    }                                                                                      // 56
    virtual BOOL32 SetAllocateMMCallback(PFN_DUDOVO_Callback /*pfn*/, void* /*pUser*/) { return 0; }  // 57
    // 58: kind 0 decoded pictures, 1 displayed pictures.
    virtual BOOL32 SetYUVDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32 nKind) = 0;
    virtual BOOL32 SetYUVDataCallbackEx(PFN_DUDOVO_YUVDataCallbackEx /*pfn*/, void* /*pUser*/) { return 0; }  // 59
    virtual BOOL32 SetDecInfoCallback(PFN_DUDOVO_Callback pfn, void* pUser) = 0;          // 60
    virtual BOOL32 SetReEncodeCallback(PFN_DUDOVO_Callback /*pfn*/, void* /*pUser*/) { return 0; }  // 61
    virtual BOOL32 SetPCMDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32 nValue) = 0;  // 62
    virtual BOOL32 SetRawDataCallback(PFN_DUDOVO_Callback pfn, void* pUser) = 0;          // 63
    virtual BOOL32 SetEncTypeChangeCallBack(PFN_DUDOVO_Callback pfn, void* pUser) = 0;    // 64
    virtual BOOL32 InputStreamData(u8* pData, u32 dwLen, u32 dwPacketSeq) = 0;            // 65
    virtual BOOL32 InputVideoData(tagRawData* pFrame) = 0;                                 // 66
    virtual BOOL32 SetSourceCallback(void* /*pValue1*/, void* /*pValue2*/, void* /*pValue3*/) { return 0; }  // 67
    virtual BOOL32 InputVideoDataExt(void* /*pValue1*/, void* /*pValue2*/) { return 0; }  // 68
    virtual BOOL32 InputAudioData(tagRawData* pFrame) = 0;                                 // 69
    virtual BOOL32 GetColor(i32 nRegion, i32* pnBrightness, i32* pnContrast, i32* pnSaturation, i32* pnHue) = 0;  // 70
    virtual BOOL32 SetColor(i32 nRegion, i32 nBrightness, i32 nContrast, i32 nSaturation, i32 nHue) = 0;  // 71
    virtual BOOL32 SetDisplayRegion(i32 nRegion, TVXVPRect* pRect, DUDOVO_HWND hWnd, BOOL32 bEnable) = 0;  // 72
    virtual BOOL32 RefreshPlay(i32 nRegion) = 0;                                           // 73
    virtual BOOL32 VerticalSyncEnable(BOOL32 bEnable) = 0;                                 // 74
    virtual BOOL32 GetPictureSize(i32* pnWidth, i32* pnHeight) = 0;                        // 75
    virtual BOOL32 SetRotateAngle(i32 nAngle) = 0;                                         // 76
    virtual BOOL32 GetDecoderStatis(TVxvDecStatis* pStatis) = 0;                           // 77
    virtual BOOL32 GetDecoderStatisEx(TVxvDecStatisEx* /*pStatis*/) { return NotSupported(); }  // 78
    virtual BOOL32 DenoiseFilter(BOOL32 bEnable, i32 nLevel) = 0;                          // 79
    virtual BOOL32 ResetBuffer(i32 nBufKind) = 0;                                          // 80
    virtual BOOL32 SetDecoderMode(i32 nMode) = 0;                                          // 81
    // 82, 83: a back end without hardware decoding or delay settings accepts them.
    virtual BOOL32 EnableHwAcceleration(BOOL32 /*bEnable*/) { return 1; }
    virtual BOOL32 SetDecodeDelay(i32 /*nVideoStart*/, i32 /*nVideoFast*/, i32 /*nAudioStart*/, i32 /*nAudioMax*/) {
        return 1;
    }
    virtual BOOL32 ConfigReEncode(void* /*pParam*/, i32 /*nKind*/) { return 0; }          // 84
    virtual BOOL32 SetOsdParam(TVXOsdBmpParam* /*pParam*/, BOOL32 /*bOn*/) { return 0; }  // 85
    virtual BOOL32 SetOsdParamEx(VX_OSD_MODECONFIG* /*pConfig*/) { return 0; }            // 86
    virtual BOOL32 SetModuConfig(i32 /*nBits*/, TModuConfig* /*pConfig*/, i32 /*nValue*/) { return 0; }  // 87
    virtual BOOL32 SetModuRegion(i32 /*nRegion*/, TVXVPRect* /*pRect*/) { return 0; }     // 88
    virtual BOOL32 GetModuConfig(i32* /*pnBits*/, TModuConfig* /*pConfig*/) { return 0; }  // 89
    // 90: window, enabled state and drawing flags of an OSD slot; its bitmap goes to the path.
    virtual BOOL32 GetOsdParam(i32 /*nIndex*/, const char* /*szPath*/, DUDOVO_HWND* /*phWnd*/, i32* /*pnEnabled*/,
                               i32* /*pnFlags*/) {
        return 0;
    }
    virtual BOOL32 GetDisplayBuf(i32* /*pnCount*/, i32* /*pnFilled*/) { return 0; }       // 91
    virtual BOOL32 SetDisplayBuf(i32 /*nCount*/) { return 0; }                             // 92
    virtual BOOL32 SetDemuxAdpcm(BOOL32 /*bDemux*/) { return 0; }                          // 93
    virtual BOOL32 GetDemuxAdpcm(BOOL32* /*pbDemux*/) { return 0; }                        // 94
    virtual BOOL32 ConfigRenderState(i32 /*nItem*/, i32 /*nState*/) { return 0; }         // 95
    // 96: kind 0 after a buffer reset of kind 1, 1 after kind 2.
    virtual BOOL32 ResetTimeStamp(i32 /*nKind*/) { return 0; }
    // 97: the port number this back end serves.
    virtual i32 SetPort(i32 nPort) {
        m_nPort = nPort;
        return 0;
    }
    virtual BOOL32 SetVKEK(tagExtVkekInfo* /*pVkek*/) { return 0; }                        // 98

    // Kind of back end: DEVPROXY_BUILTIN, DEVPROXY_GAT669, or the handle of
    // the adapter library that made the object. Pointer-wide.
    const void* m_hModule = DEVPROXY_BUILTIN;
    // The port's last error; written by the port frame for argument errors,
    // by the defaults (34) and by the back end; read and cleared by GetLastError.
    u32 m_dwLastError = 0;
    i32 m_nPort = -1;

protected:
    BOOL32 NotSupported() {
        m_dwLastError = DEVPROXY_ERR_NOT_SUPPORTED;
        return 0;
    }
};

// The layout that adapters built apart rely on.
static_assert(sizeof(void*) == 8);
static_assert(sizeof(IDevProxy) == 24);
