#pragma once
// CGat669Proxy: the port back end over a GA/T 669 vendor decoder library.
// It takes one of 60 GA/T 669 port numbers (m_nPort; the argument of every
// vendor and hook call), maps the port operations onto the vendor's
// functions or answers them itself, turns the vendor's decode callback into
// the port's YUV, decode-information and PCM callbacks, spools stream input
// through a file to the decoder (play-by-file) and keeps the window OSD,
// drawn into the vendor's window through the overlay hook.
//
// Threads: the port operations run on the host's thread under the port
// lock. The vendor calls DecCallBack on threads of its own; the spool
// reader runs on its own thread. Lock rules are beside the data.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gat669bind.h"
#include "nexoplay/idevproxy.h"
#include "platform/thread.h"

constexpr int GAT669_PORT_NUM = 60;
// Largest record of the play-by-file spool.
constexpr u32 GAT669_SPOOL_MAX_RECORD = 0x100000;

// The port callbacks as the proxy calls them: GA/T 669 port, frame, user.
using PFN_Gat669PortFrame = void (*)(int nPort, __tVXFrameInfo* pFrame, void* pUser);

class CGat669Proxy : public IDevProxy {
public:
    // Binds the library (szCompanyOrPath: an absolute path when it holds a
    // "/", else a company code whose library is looked for in nexoplay's
    // folder; hModule: an already loaded module of it, or null), takes a free
    // GA/T 669 port number and initialises the library. Created() tells
    // whether all of that succeeded.
    CGat669Proxy(const char* szCompanyOrPath, void* hModule);
    ~CGat669Proxy() override;

    bool Created() const { return m_bCreated != 0; }
    // The bound vendor module.
    void* Module() const { return m_cGat669.Module(); }
    // Number of GA/T 669 ports taken in the process.
    static int TakenPorts();

    u32 GetVersion() override;
    i32 GetFileHeadLen() override;
    u32 GetLastError() override;
    BOOL32 OpenStream(void* pFileHead, u32 dwHeadLen, u32 dwBufSize) override;
    BOOL32 SetStreamMode(i32 nMode) override;
    BOOL32 StopStream() override;
    BOOL32 PlaySound() override { return NotSupported(); }
    BOOL32 PlaySoundEx(const char**, i32) override { return NotSupported(); }
    BOOL32 StopSound() override { return NotSupported(); }
    BOOL32 StartFile(const char* szFileName) override;
    BOOL32 StopFile() override;
    BOOL32 PlayWndStart(DUDOVO_HWND hWnd) override;
    BOOL32 PlayWndStop() override;
    BOOL32 SetPlayTime(i32 nTime) override;
    BOOL32 SetPlayPos(float fRelativePos) override;
    i32 GetTotalFrameNum() override;
    i32 GetTotalTime() override;
    BOOL32 SetFileEndCB(PFN_DUDOVO_Callback, void*) override { return NotSupported(); }
    BOOL32 SetRunTimeInfoCallBack(PFN_DUDOVO_Callback, void*) override { return NotSupported(); }
    BOOL32 GetKeyFramePos(i32, i32, void*) override { return NotSupported(); }
    BOOL32 GetNextKeyFramePos(i32, i32, void*) override { return NotSupported(); }
    i32 GetCurrentFrameRate() override { return NotSupportedMinus1(); }
    float GetPlayPos() override;
    i32 GetPlayTime() override;
    i32 GetPlayedFrames() override { return NotSupportedMinus1(); }
    i32 GetSourceBufferRemain(i32 nBufKind) override;
    BOOL32 StartLocalRecord(const char* szFileName) override;
    BOOL32 StartLocalRecordExt(const char* szFileName, i32, i32, i32, BOOL32, BOOL32) override;
    BOOL32 StopLocalRecord() override;
    BOOL32 SetAudioVolume(i32 nVolume) override;
    i32 GetAudioVolume() override { return NotSupportedMinus1(); }
    // Not supported: 0 with 34 (a -1 would read as success to BOOL callers).
    BOOL32 SetAudioMutex(BOOL32) override { return NotSupported(); }
    BOOL32 AdjustWaveAudio(i32) override { return NotSupported(); }
    BOOL32 Snapshot(i32) override { return NotSupported(); }
    BOOL32 SaveSnapshot(const char* szFileName, i32 nPicType) override;
    BOOL32 GetBmp(u8*, i32, i32*) override { return NotSupported(); }
    BOOL32 CatchResizePic(const char*, i32, i32, i32) override { return NotSupported(); }
    BOOL32 SetDrawCallBack(PFN_DUDOVO_Callback, void*) override { return NotSupported(); }
    BOOL32 SetPlaySpeed(i32 nSpeed) override;
    BOOL32 Fast() override;
    BOOL32 Slow() override;
    BOOL32 SetPlayPause(BOOL32 bPause) override;
    BOOL32 OneByOne() override;
    BOOL32 PlayOneBack() override { return NotSupported(); }
    BOOL32 RevertPlay() override { return NotSupported(); }
    BOOL32 SetYUVDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32 nKind) override;
    BOOL32 SetDecInfoCallback(PFN_DUDOVO_Callback pfn, void* pUser) override;
    BOOL32 SetPCMDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32 nKind) override;
    BOOL32 SetRawDataCallback(PFN_DUDOVO_Callback, void*) override { return NotSupported(); }
    BOOL32 SetEncTypeChangeCallBack(PFN_DUDOVO_Callback, void*) override { return NotSupported(); }
    BOOL32 InputStreamData(u8* pData, u32 dwLen, u32 dwPacketSeq) override;
    BOOL32 InputVideoData(tagRawData*) override { return NotSupported(); }
    BOOL32 InputAudioData(tagRawData* pFrame) override;
    BOOL32 GetColor(i32, i32*, i32*, i32*, i32*) override { return NotSupported(); }
    BOOL32 SetColor(i32, i32, i32, i32, i32) override { return NotSupported(); }
    BOOL32 SetDisplayRegion(i32 nRegion, TVXVPRect* pRect, DUDOVO_HWND hWnd, BOOL32 bEnable) override;
    BOOL32 RefreshPlay(i32) override { return NotSupported(); }
    BOOL32 VerticalSyncEnable(BOOL32) override { return NotSupported(); }
    BOOL32 GetPictureSize(i32*, i32*) override { return NotSupported(); }
    BOOL32 SetRotateAngle(i32) override { return NotSupported(); }
    BOOL32 GetDecoderStatis(TVxvDecStatis*) override { return NotSupported(); }
    BOOL32 DenoiseFilter(BOOL32, i32) override { return NotSupported(); }
    BOOL32 ResetBuffer(i32 nBufKind) override;
    BOOL32 SetDecoderMode(i32) override { return NotSupported(); }
    BOOL32 SetOsdParam(TVXOsdBmpParam* pParam, BOOL32 bOn) override;
    BOOL32 SetOsdParamEx(VX_OSD_MODECONFIG* pConfig) override;
    BOOL32 SetModuConfig(i32, TModuConfig*, i32) override { return NotSupported(); }
    BOOL32 SetModuRegion(i32, TVXVPRect*) override { return NotSupported(); }
    BOOL32 GetModuConfig(i32*, TModuConfig*) override { return NotSupported(); }
    BOOL32 GetOsdParam(i32 nIndex, const char* szPath, DUDOVO_HWND* phWnd, i32* pnEnabled, i32* pnFlags) override;

private:
    // The vendor's decode callback; pUser is the proxy.
    static void DecCallBack(int nPort, char* pBuf, int nSize, TGat669FrameInfo* pInfo, void* pUser);

    struct TCallback {
        PFN_DUDOVO_Callback pfn = nullptr;
        void* pUser = nullptr;
    };
    struct TCallbacks {
        TCallback tYUV, tDecInfo, tPCM;
    };
    // Registers or clears one of the three port callbacks (which are served by
    // the vendor's one decode callback).
    BOOL32 SetCallback(TCallback TCallbacks::*pSlot, PFN_DUDOVO_Callback pfn, void* pUser, bool bStoreAlways);

    i32 NotSupportedMinus1() {
        m_dwLastError = DEVPROXY_ERR_NOT_SUPPORTED;
        return -1;
    }
    // The state checks of the operations: false (last error 2) without an
    // open stream or file / an open file / an open stream.
    bool NeedStreamOrFile();
    bool NeedFile();
    bool NeedStream();
    bool InOneByOne();

    // Play-by-file spool (gat669spool.cpp).
    BOOL32 StartPlayByFile();
    BOOL32 OpenSpoolFiles();  // m_csFile held
    BOOL32 Input2File(const u8* pData, u32 dwLen);
    void StopPlayByFile();
    BOOL32 TruncateSpool();
    void Read2DecTask();
    // Hands one record to the vendor, retrying with growing pauses.
    void DeliverRecord(u8* pData, u32 dwLen);

    // Window OSD (gat669osd.cpp).
    void ClearWndOsd();
    void HandOverOsd(DUDOVO_HWND hWnd);
    // Checks of SetOsdParamEx before anything is drawn: 0 or the code.
    u32 CheckOsdConfig(const VX_OSD_MODECONFIG& cfg);

    CComGat669 m_cGat669;
    int m_bCreated = 0;
    DUDOVO_HWND m_hPlayWnd = 0;
    int m_bStreamOpen = 0;
    int m_bFileOpen = 0;
    int m_nSpeed = 0;  // 0..8, 4 normal

    // The callback pairs, written on the host's thread and read on the
    // vendor's; m_csCallback guards them (pairs are read as pairs).
    std::mutex m_csCallback;
    TCallbacks m_tCallbacks;

    // Spool. m_bPlayByFile, m_pReadThread and m_strSpoolName belong to the
    // host's thread (port lock). m_csFile guards the two file handles, which
    // the reader uses and ResetBuffer replaces; m_cvFile signals an append,
    // the stop request and the reader's end (m_pFileRead cleared).
    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    using FilePtr = std::unique_ptr<std::FILE, FileClose>;
    u8 m_bPlayByFile = 0;
    std::unique_ptr<plat::Thread> m_pReadThread;
    std::string m_strSpoolName;
    std::mutex m_csFile;
    std::condition_variable m_cvFile;
    FilePtr m_pFileWrite;
    FilePtr m_pFileRead;
    std::atomic<int> m_bReadThreadFinish{1};

    // OSD (host's thread): the last bitmap OSD with a private copy of its
    // image, the last text OSD with a private copy of its font path.
    TVXOsdBmpParam m_tOsdBmp{};
    std::vector<u8> m_vOsdBmpBuf;
    int m_bOsdShow = 0;
    int m_nOsdKind = 0;  // 0 none, 1 bitmap, 2 text
    VX_OSD_MODECONFIG m_tOsdModeCfg{};
    char m_szOsdFont[513] = {};
};

// Console commands.
ZEP_API int gat669ver();
ZEP_API int gat669help();
