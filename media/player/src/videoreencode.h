#pragma once
// CVideoReEncode: encodes a port's decoded pictures again through a video
// encoder port, for the host's re-encode callback and for a recording of
// the re-encoded stream. The encoder port is made by the first picture that
// arrives while a callback is set or a recording runs.
//
// Threads: InputVideoData runs on the port's decode thread, the encoded
// frame callback and the run-time relay on the encoder port's thread, the
// other operations on the host's thread under the port lock. The callback
// pairs have their own locks (cbpair.h); the recorder has its own lock. The
// parameters, the statistics and the encoder port are written by the host's
// operations only while the decode thread does not feed (configuration
// comes before playing) or by the decode thread itself; the flags both
// sides read are atomics.
#include <atomic>
#include <memory>
#include <mutex>

#include "cbpair.h"
#include "dumpfile/dumpwrite.h"
#include "filerecord.h"
#include "nexoplay/tsconvert.h"
#include "vxencode/vxvideoencode.h"
#include "vxmedia/vxmediarec.h"

struct TVxRunTimeInfo;

// The encoder's pace statistics (88 bytes).
struct TVReEncStat {
    u32 dwSize = 88;           // 0
    u32 dwWinPictures = 0;     // 4: pictures of the current window
    u32 dwWinAccepted = 0;     // 8: pictures the encoder took in the window
    u32 dwTotalPictures = 0;   // 12
    u32 dwTotalAccepted = 0;   // 16
    u32 dwAvgInterval = 0;     // 20: ms per accepted picture in the last window
    u32 bKeepingUp = 0;        // 24: the encoder took every picture of the last window
    u32 dwPad = 0;             // 28
    u64 qwFirst = 0;           // 32: ms of VDMilliseconds
    u64 qwPrev = 0;            // 40
    u64 qwCur = 0;             // 48
    u64 qwLastPass = 0;        // 56
    u64 qwWinEnd = 0;          // 64
    u32 dwWindowMs = 5000;     // 72
    u8 byFrameRate = 25;       // 76
    u8 abyPad[3] = {};         // 77
    u32 dwFullRefusals = 0;    // 80
    u32 dwLastInputMs = 0;     // 84: duration of the last encoder input call
};
static_assert(sizeof(TVReEncStat) == 88);

class CVideoReEncode {
public:
    using PFN_ReEncodeCB = void (*)(int nPort, __tVXFrameInfo* pFrame, void* pUser);
    using PFN_RunTimeCB = int (*)(int nPort, TVxRunTimeInfo* pInfo, void* pUser);

    CVideoReEncode();
    ~CVideoReEncode();
    CVideoReEncode(const CVideoReEncode&) = delete;
    CVideoReEncode& operator=(const CVideoReEncode&) = delete;

    void SetPort(i32 nPort) { m_nPort = nPort; }
    // Back to the defaults; stops a recording; the encoder port stays.
    void Reset();
    // 0, 1 values out of range, 47 media type not taken, or the encoder's code.
    int ConfigReEncode(const TVEEncParam* pParam);
    // Forgets the configuration: the next picture derives the parameters.
    void ClearConfig();
    // One decoded picture; m_dwState holds the source's payload type. 0 or a code.
    int InputVideoData(const __tVXFrameInfo* pPicture);
    // 0 or the encoder's code.
    int EnableHwAcceleration(int bHw);
    // 1 when the configuration is not for the re-encoded stream (mode bit 2
    // clear), else 0 or a code (11 font path too long).
    int SetOsdParamEx(const VX_OSD_MODECONFIG* pConfig);
    int StartLocalRecordExt(i32 nMaxSizeKB, const char* szFileName, i32 nAudioAfterVideo);
    int StopLocalRecord();
    bool NeedTransRecord();
    bool Recording() const { return m_bRecording.load() != 0; }
    TFileRecord& FileRecord() { return m_tFileRecord; }
    // The converter's clock rate: 0, or 2 once a run started.
    int SetTsClockRate(u32 dwRate);
    void ResetTimeStamp();

    void SetReEncodeCallback(PFN_ReEncodeCB pfn, void* pUser) { m_tReEncodeCb.Set(pfn, pUser); }
    void SetRunTimeCallback(PFN_RunTimeCB pfn, void* pUser) { m_tRunTimeCb.Set(pfn, pUser); }
    // The re-encoded video dump: P.dat, P.txt, P.info, cyclic with save type
    // 1 as the video input dump. 0, or -1 when a file cannot be created or
    // the path is too long. Under the dump lock, which the encoder thread's
    // writer takes too.
    i32 SetDump(const char* szPath, BOOL32 bOn, i32 nSaveType, i32 nKeyInterval);
    // 1 thins the pictures to the measured encoding pace.
    void SetPaceMode(BOOL32 bOn) { m_bPaceMode = bOn ? 1 : 0; }
    BOOL32 PaceMode() const { return m_bPaceMode.load(); }

    // The pace decision for a picture arriving at qwNow (ms): true passes it.
    bool EncStatistics(u64 qwNow);
    // Counts a picture the encoder took.
    void CountAccepted() { ++m_tStat.dwWinAccepted; }
    i32 EncPort() const { return m_nEncPort; }
    const TVEEncParam& EncParam() const { return m_tEncParam; }

private:
    static void pVEncFrameCallBackFun(TVEEncFrame* pFrame, TVEMD5Info* pMD5, void* pUser);
    static void RunTimeRelay(u32 dwPort, TVERunTimeInfo* pInfo, void* pUser);
    int OpenEncoder(const __tVXFrameInfo& pic);
    void DeriveParams(const __tVXFrameInfo& pic);
    void RestartStatistics();
    void OnEncoded(const TVEEncFrame& f);
    // The encoded frame to the dump, under the dump lock (encoder thread).
    void DumpEncoded(const tagRawData& raw);

    i32 m_nPort = -1;
    i32 m_nEncPort = -1;
    TFileRecord m_tFileRecord;
    i32 m_bAudioAfterVideo = 0;
    u32 m_dwFrameNo = 0;  // encoder thread
    TVReEncStat m_tStat;
    std::atomic<i32> m_bPaceMode{0};
    TCallbackPair<PFN_ReEncodeCB> m_tReEncodeCb;
    TCallbackPair<PFN_RunTimeCB> m_tRunTimeCb;
    TTimeStampConvert m_tTsConvert;  // encoder thread after the first frame
    std::atomic<i32> m_bConfigured{0};
    std::atomic<i32> m_bReDerive{0};
    i32 m_bHwAccel = 0;
    std::atomic<i32> m_bRecording{0};
    TVEEncParam m_tEncParam{};
    VX_OSD_MODECONFIG m_tOsdCfg{};
    std::unique_ptr<char[]> m_pszFontPath;
    i32 m_nLastWidth = 0, m_nLastHeight = 0, m_nLastType = 0;
    // Dump lock: guards the re-encoded video dump (console thread switches,
    // encoder thread writes).
    std::mutex m_csDump;
    CCyclicRawDump m_tDump;
};
