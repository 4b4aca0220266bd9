#pragma once
// One decoder stream: the object behind one decoder port, with its status
// word, loop buffer, codec and decode thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <queue>

#include "platform/thread.h"
#include "vdloopbuf.h"
#include "vdstatis.h"
#include "vxdecode/vxvideodecode.h"

// The status word. Host calls set the transitional values and wait; the
// decode thread sets the final ones.
enum VDStatus : int {
    VD_ST_NONE = 0,
    VD_ST_CREATING = 1,
    VD_ST_CREATED = 2,
    VD_ST_OPENED = 3,
    VD_ST_STARTING = 4,
    VD_ST_STARTED = 5,
    VD_ST_STOPPING = 6,
    VD_ST_EXITING = 7,
    VD_ST_PAUSING = 8,
    VD_ST_PAUSED = 9,
};

// Wakes the decode thread when a frame or a status arrives, and the host
// calls that wait for the thread when it sets a status. Its mutex is taken
// inside the stream lock, never the reverse.
class CVDWake {
public:
    void Frame();
    void Status();
    // Blocks until a status change, a frame (when bFrameToo) or the deadline
    // (dwMs; ~0u waits without one). Returns at once for a wake that came
    // while the thread was busy.
    void ThreadWait(u32 dwMs, bool bFrameToo);
    // The same with an absolute deadline on the steady clock.
    void ThreadWaitUntil(std::chrono::steady_clock::time_point tDeadline, bool bFrameToo);
    u64 StatusGeneration();
    // Waits up to dwMs for a status change after generation qwSeen.
    void HostWait(u64 qwSeen, u32 dwMs);

private:
    std::mutex m_mx;                  // guards the three fields below
    bool m_bFrame = false;
    bool m_bStatus = false;
    u64 m_qwStatusGen = 0;
    std::condition_variable m_cvThread;
    std::condition_variable m_cvHost;
};

// Header of a picture buffer of reverse play; the I420 picture follows it.
struct TVDReverseHdr {
    u32 dwFrameId;        // 0
    u32 dwReserved;       // 4
    u64 qwNetTimeStamp;   // 8
    u64 qwMediaTimeStamp; // 16
    u32 dwWidth;          // 24
    u32 dwHeight;         // 28
    u32 dwFrameRate;      // 32
    u32 dwKeyFlag;        // 36: 0 a key picture
};
static_assert(sizeof(TVDReverseHdr) == 40);

// One picture buffer of reverse play: the header and the picture bytes.
struct CVDReversePic {
    std::unique_ptr<u8[]> pBuf;
    u32 dwCapacity = 0;  // picture bytes after the header
    TVDReverseHdr& Hdr() { return *reinterpret_cast<TVDReverseHdr*>(pBuf.get()); }
    u8* Picture() { return pBuf.get() + sizeof(TVDReverseHdr); }
};

class CVDStream {
public:
    explicit CVDStream(int nPort);
    virtual ~CVDStream();
    CVDStream(const CVDStream&) = delete;
    CVDStream& operator=(const CVDStream&) = delete;

    // Host operations: each takes the stream lock; those that wait release
    // it while waiting.
    int Create(int nDecodeType);
    int Open(u32 dwBufSize);
    int StartVideoDec();
    int StopVideoDec();
    int PauseVideoDec();
    int ResumeVideoDec();
    int Close();
    int Delete();
    // Returns when the status equals nStatus or the wait limit passed; the
    // caller reads the status again.
    void WaitForStatus(int nStatus);
    int SetDecodeFrameType(int nType);
    int SetOutputMode(int nMode, void* hWnd);
    int SetDecodeState(int nType, const u32* pdwValue);
    int SetSourceCallback(void* p1, void* p2, void* p3);

    // Frame input on the host's feeding thread: loop buffer lock only.
    int InputAFrame(tagRawData* pFrame);
    int ResetBuffer(int nType);
    int GetCurrentFrame(__tVXFrameInfo* pFrame);
    int GetBufFrameNum();
    // Bytes readable in the loop buffer.
    int GetSourceBufferRemain();
    int SetPlaySpeed(int nSpeedIndex);
    int SetRtpNtpDiff(u64 qwDiff, int bVideo);
    // Pacing settings (the host's threads, under the stream lock).
    // 0; 1 above 1200 ms; 2 outside CREATED and OPENED.
    int SetDecodeDelay(u32 dwMs);
    // 0; 2 before the loop buffer exists; 36 NULL; or the resize's code.
    int SetMrtcRecvState(const TMrtcRecvState* pState);
    // Reference clock: type 0 none, 1 audio clock, 2 NTP. 0, or 1106 for a
    // non-zero type outside render mode 2.
    int SetClock(int nType, u64 qwTime);
    // Reverse play on (1) or off (0). On: *pdwTs (when given) receives the
    // time stamp from which the host feeds earlier frames; off: the time
    // stamp from which normal play goes on. nStreamMode 2 paces reverse
    // pictures by their time stamps, others by the frame rate. 0; 2 outside
    // STARTED; 40 nothing recorded yet; 1106 key frames more than 80 apart.
    int SetReversePlay(int bReverse, u32* pdwTs, int nStreamMode);
    int GetDecoderStatis(TVxvDecStatisEx* pStatis);
    // Pictures in the reverse-play list while reverse play is on, else 0.
    int GetReverseListCount();

    // Setters of the port table: 2 outside their statuses.
    int SetDecodeType(int nType);
    int SetRenderMode(int nMode);
    int GetDecodeFrameType(int* pnType);
    int SetPDecCallBack(PFN_VD_DisplayCallBack pfn, void* pUser);
    int SetDecCallBack(PFN_VD_UserDecCallBack pfn, void* pUser);
    int SetAllocateMMCallback(PFN_VD_AllocateMMCallBack pfn, void* pUser);
    int SetRunTimeInfoCallBack(PFN_VD_RunTimeInfoCallBack pfn, void* pUser);
    int SetTSSampleRate(u32 dwRate);
    int SetModuRegion();
    // Post-processing selection, handed to the codec with the next frame.
    // enable 1 selects the algorithms named in dwFlags with pConfig's
    // values; another value deselects them. 0; 1 a value out of range
    // (earlier bits stay set); 2 no stream, or frame-rate conversion outside
    // render mode 1; 34 an algorithm the software codec cannot run.
    int SetModuConfig(const TModuConfig* pConfig, u32 dwFlags, int nEnable);
    int GetModuConfig(TModuConfig* pConfig, u32* pdwFlags);
    // VXVD_Close's codec step: the codec's and the stream's vertical sync 2.
    void ReleaseVerticalSync();
    // The vertical sync value: given to the codec when one exists, and kept
    // for the codec opened next.
    void SetVerticalSync(int nValue);
    int GetVerticalSync();
    // The host's render option (0..2), kept for it; the stream does not use it.
    void SetRenderOption(int nOption);
    int GetRenderOption();
    int ShowSurfaceStatis();

    int GetStatus();
    // True while the decode thread of the last Create still runs.
    bool ThreadRunning();

private:
    friend struct VDStreamProbe;  // tests read fields through it

    void SetStatusLocked(int nStatus);
    void CodecThreadProc();
    int CreateCodec();
    int InputAFrame2Codec(tagRawData* pFrame);
    int FeedLocked(tagRawData* pFrame);
    int DecAFrame();
    int GetOutputFrameFromCodecAndShowFrame();
    int CanStartDecode();
    // Under the stream lock: 0 show now, or 1101 with the wait in *pnWait.
    int ShowAFrame(const __tVXFrameInfo* pFrame, int* pnWait);
    // Under the stream lock: adjustment in ms of the picture's render time.
    i64 CalcFrameDelay(const __tVXFrameInfo* pFrame);
    i64 CalcMRtcFrameDelay(const __tVXFrameInfo* pFrame);
    // Their common start: false (no adjustment) without an expected delay
    // or after a gap in the frame ids.
    bool FrameDelayApplies(const char* szFn, const __tVXFrameInfo& frame, bool bGapRestartsClock);
    // Under the stream lock, after the first picture went out.
    void StartRenderClock(const __tVXFrameInfo& frame);
    // The show decision of a normal step for the peeked picture; entered
    // with the stream lock held, left without it.
    int PaceAndShow(__tVXFrameInfo* pPic);
    // Under the stream lock: 1108 when catch-up refuses the picture.
    int CatchUpDrop(const __tVXFrameInfo& frame);

    // Reverse play (decode thread).
    int DecAFrameReverse();
    int ReversePlayAllRemainFrame();
    int AFrame2CodecReverse(tagRawData* pFrame, int bConsume);
    // Under the stream lock: the picture into the used list.
    void WriteListBuffer(const __tVXFrameInfo& pic);
    // Under the stream lock: the head of the used list into pRecord.
    int ReadListBuffer(__tVXFrameInfo* pRecord, int bForce);
    // Under the stream lock.
    int FreeReversePlayResource(int bSearch);
    // Under the stream lock: the codec's next picture (read type) into the
    // list; the codec's result.
    int TakeReversePicture(int nReadType);
    // The display part of a reverse step; the wait in *pnWait, true when a
    // picture was shown. Entered and left with the stream lock held.
    bool ShowReverse(int* pnWait);
    int DecCallBack(__tVXFrameInfo* pFrame);
    // Under the stream lock, for every frame the codec took or rejected.
    void UpdateStatis(const tagRawData& frame);
    // dwMode: the event type, 2 for decoding, 11 for reverse play.
    void SendRunTimeInfo(u32 dwSubKind, const tagRawData* pFrame, int nCode, u32 dwMode = 2);
    void SendEndOfStream();
    void SendCodecSwitch();
    void ConsumeFrame();
    void Snooze(u32 dwMs);
    // Made-up stamps count frames in decode order; pictures take them in
    // display order: the stamp of each frame the codec took, and for each
    // new picture the smallest stamp not yet given out. Under the stream lock.
    void NoteDecodeOrderStamp(u64 qwStamp);
    void DisplayOrderStamp(__tVXFrameInfo* pPic);
    void ClearOrderStamps();
    // Sleeps until the module clock reads qwMs (or a status change).
    void SnoozeUntil(u64 qwMs);
    int RenderMode();
    // Feeding thread: grows the ring for a frame of dwNeed bytes when a
    // loop-buffer maximum is set; 0, 11 (counted as a full loss) or the
    // resize's code.
    int GrowForInput(u32 dwNeed);
    // Feeding thread: the expected delay tuned from the arrival intervals.
    void TuneExpectedDelay(const tagRawData& frame);
    // Under the stream lock, after a change of the selection.
    void NoteVppSelection();

    // 1. identity and thread
    const i32 m_nPort;
    std::unique_ptr<plat::Thread> m_pThread;  // host calls only (Create, Delete)
    u32 m_dwThreadId = 0;
    // 2. the stream lock: every field below, except the loop buffer (own
    // lock) and the fields InputAFrame alone writes (marked "feeding thread")
    CNexoLock m_cs;
    CVDWake m_wake;
    // 3.
    std::atomic<int> m_nStatus{VD_ST_NONE};  // written under the lock; read bare by waits and input
    std::unique_ptr<CVxBaseCodec> m_pCodec;
    // 4.
    i32 m_nPlaySpeed = 1;
    // 5. format of the codec's input
    u32 m_dwCodecWidth = 0, m_dwCodecHeight = 0, m_dwCodecMediaType = 255, m_dwCodecSSRC = 0;
    // 6.
    i32 m_nDecodeType = 0;
    i32 m_bHwFailed = 0;
    // 7.
    u32 m_dwDecodeDelay = 0;
    u32 m_dwStartDecTimeLen = 0;
    i32 m_nPlaySpeedApplied = 1;
    // 8.
    CVDVideoLoopBuf m_LoopBuf;
    // 9. render clock
    u64 m_qwRenderStartSys = 0;
    u64 m_qwFirstMediaTs = 0;
    u64 m_qwLastMediaTs = 0;
    u64 m_qwVideoStartTime = 0;
    i32 m_bVideoStartPending = 0;
    i32 m_bSpeedChanged = 0;
    i64 m_llPlayTimeAdjust = 0;
    u64 m_qwPauseTime = 0;
    u64 m_qwLatestRenderedTs = 0;  // net time stamp of the last picture the codec let go after showing
    // Made-up stamps of frames the codec took whose pictures have not come
    // out yet (at most kReorderMax: a frame that made no picture leaves its
    // stamp only until then), and the picture that took the last one.
    static constexpr size_t kReorderMax = 16;
    std::priority_queue<u64, std::vector<u64>, std::greater<u64>> m_qOrderStamps;
    u64 m_qwLastOrderStamp = 0;
    bool m_bStampGiven = false;
    u32 m_dwStampGivenId = 0;
    u64 m_qwStampGiven = 0;
    u64 m_qwDueSys = 0;  // module clock time the picture ShowAFrame last held back is due; 0: another clock
    // 10.
    i32 m_nRenderMode = 1;
    i32 m_nDecFrameType = 0;
    u32 m_dwLastRenderedId = 0;
    i32 m_bWaitKeyFrame = 1;
    u32 m_dwLastDecodedId = 0;
    u32 m_dwRecvAtLastDecode = 0;
    // 11.
    u32 m_dwHold1 = 1000, m_dwHold2 = 1500;
    u32 m_dwDrop4 = 0, m_dwDrop2 = 0;
    // 12. feeding thread
    i32 m_bFormatCheck = 1;
    i32 m_bInputReset = 1;
    u32 m_dwLastInputId = 0;
    u32 m_dwLastInWidth = 0, m_dwLastInHeight = 0, m_dwLastInMediaType = 255, m_dwLastInSSRC = 0;
    // 13. callbacks
    PFN_VD_DisplayCallBack m_pfnDisplay = nullptr;
    PFN_VD_UserDecCallBack m_pfnUserDec = nullptr;
    void* m_pDecUser = nullptr;
    PFN_VD_AllocateMMCallBack m_pfnAllocMM = nullptr;
    void* m_pAllocMMUser = nullptr;
    void* m_apSource[3] = {};
    PFN_VD_RunTimeInfoCallBack m_pfnRunTime = nullptr;
    void* m_pRunTimeUser = nullptr;
    // 14. statistics: the record; receive and input-loss counters are
    // written by the feeding thread, the rest by the decode thread
    TVxvDecStatisEx m_tStatis{};
    CVDStatis m_Statis;  // decode thread: the windows and the frame-info list
    u32 m_dwShownCount = 0;
    i32 m_bStatisStarted = 0;  // a frame was decoded since the start
    u64 m_qwLastNetTs = 0;
    // 15.
    u32 m_dwOutputModeReq = 1, m_dwOutputMode = 1;
    void* m_hWnd = nullptr;
    i32 m_anVppValues[8] = {};  // a TModuConfig
    u32 m_dwVppFlags = 0;
    std::atomic<bool> m_bFrcSelected{false};  // flag 2 with mode 1 or 2: read bare by the feeding thread
    u32 m_dwFedSinceOutput = 0;
    // 16. reference clock
    u64 m_qwClockTime = 0, m_qwFirstClockTime = 0;
    i32 m_nClockTypeApplied = 0;
    std::atomic<i32> m_nClockType{0};  // written under the lock; read bare by the feeding thread
    u64 m_qwRtpNtpDiffVideo = 0, m_qwRtpNtpDiffAudio = 0;
    i32 m_bFastSkip = 1;
    // 17. arrival window (feeding thread)
    u32 m_adwArrival[200] = {};
    u32 m_dwArrivalCount = 0;
    u64 m_qwLastArrival = 0;
    // 18. written under the lock or by the feeding thread, read by both:
    // atomics
    std::atomic<u32> m_dwExpectedDelay{0};  // ms: from the receive state or tuned from arrivals
    std::atomic<i32> m_bMrtcMode{0};
    u32 m_u32StrmBitrate = 0;
    std::atomic<u32> m_dwLoopBufSize{0};
    std::atomic<u32> m_dwLoopBufMax{0};     // 0: the ring does not grow on input
    // 19.
    u32 m_dwCodecParam = 0;
    i32 bReversePlay = 0;
    i32 m_eRenderModeReverse = 1;
    i32 m_bEndofStream = 0;
    u32 m_dwKeyFrameInterval = 30;
    u32 m_dwSinceKeyFrame = 0;
    u32 m_dwTsRate = 1000;
    // 20.
    TMrtcRecvState m_tRecvState{};
    // 21. reverse play: the picture lists, newest picture at the used
    // list's head; the reverse clock; the display record
    std::list<CVDReversePic> m_lYUVFree, m_lYUVUsed;
    std::list<CVDReversePic>::iterator m_itInsert;  // tail mode: insert before this
    i32 m_bInsertTail = 0;
    u64 m_u64StartTimeStampReverse = 0;  // 0: the reverse clock has not started
    u64 m_u64PlayTimeStampReverse = 0;
    u64 m_qwReverseRefTs = 0;
    u64 m_qwReversePauseTime = 0;
    u32 m_dwReverseCountedId = ~0u;  // head whose interval is in the accumulated time
    u32 m_dwLastShownReverseId = ~0u;
    u32 m_u32LastFrameIDYUVBufReverse = 0;
    i32 m_bWaitKeyFrameReverse = 1;
    i32 m_bStartDraw = 0;
    i32 m_nKeyFrameNumInYUVBuf = 0;
    i32 m_bReverseEOS = 0;
    i32 m_bHighRes = 0;
    u32 m_dwGopKept = 0;      // pictures kept since the last key picture
    u32 m_dwGopNonKey = 0;    // non-key pictures met since the last key picture
    std::unique_ptr<u8[]> m_pDisplayBuf;
    u32 m_dwDisplayCap = 0;
    __tVXFrameInfo m_tDisplay{};
    // leaving reverse play: pictures before the last one shown in reverse
    // are refused while the flag is set
    i32 m_bReverse2Normal = 0;
    u64 m_qwLastReverseNetTs = 0;
    i32 m_bLastReverseKey = 0;
    u64 m_qwFoundKeyTs = 0;
    i32 m_nVerticalSync = 0;
    i32 m_nRenderOption = 0;
    u32 m_adwDecThread[2] = {};
    i32 m_bDecThreadGiven = 0;
};
