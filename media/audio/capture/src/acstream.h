#pragma once
// A capture stream: device, processing chain, encoder port and the capture
// thread that joins them.
#include <atomic>
#include <memory>
#include <mutex>

#include "acproc.h"
#include "platform/thread.h"

class CACStream {
public:
    CACStream() = default;
    virtual ~CACStream();
    CACStream(const CACStream&) = delete;
    CACStream& operator=(const CACStream&) = delete;

    // pFormat: the adjusted copy of the open record.
    int Init(const __tVXFrameInfo* pFormat, PFN_VXAC_AudioCallBack pfnCallBack, void* pUser);
    int Uninit();
    int CreateCaptureDevice();
    void SetProcess(int a, int b, int c, int d, int e, int f);
    int OnEncodedFrame(const __tVXFrameInfo* pFrame);
    // PCM bytes of one codec frame at the output format; 0 for none.
    u32 GetCapFrameLen() const;

    void SetMute(int n) { m_nMute = n; }
    int GetMute() const { return m_nMute; }
    void SetVolume(int n) { m_nVolume = n; }
    int GetVolume() const { return m_nVolume; }

    // What the processing chain holds back: a sample leaves it this much
    // later in the stream than it entered, with the noise suppression and
    // the echo cancellation on or off.
    static u64 ChainDelayUs(bool bSpe, bool bAec);
    // What the codec puts before the first sample in its first frame, as a
    // decoder plays it: the frames' stamps step back by it.
    static u64 CodecPrimingUs(u32 dwMediaType, u32 dwSampleRate);

    // Mute and volume on a 16-bit frame: mute zeroes it; a volume v other than
    // 255 scales each sample to s x v / 255, truncated toward zero.
    static void ApplyMuteVolume(TAudPcmFrame* pFrame, int nMute, int nVolume);

protected:
    // The sound server's capture device, or the fall-back device.
    virtual std::unique_ptr<CBaseAudioCapture> NewDevice(bool bFallBack);

private:
    void CapThreadProc();
    // Duration of one output frame, 1..1000 ms (20 when unknown).
    u32 FramePeriodMs() const;
    // Microphone with processing; loopback only. Each returns when stopped or
    // when a stage failed.
    void CaptureProcLoop();
    void CaptureLoop();
    // Waits for a cycle with sound (the capture frame; in loopback-only mode
    // the loopback frame) and applies mute and volume; device errors become
    // error frames on the way. False when the thread is to end.
    bool BeginCycle();
    // One device call under the stream lock: false when stopped; else the
    // device's result, or -1 while there is no active device.
    bool CaptureUnderLock(int* pResult);
    // A device failing for a while is opened anew (a sound server that went
    // away and came back); the fall-back device is never taken for it.
    void ReopenFailingDevice();
    void SendErrorFrame(int nCode);
    // A stage failed: the host gets one error frame, the failure is logged
    // with the stage's own code, and the thread ends.
    void StageFailed(const char* szWhat, int nCode);
    // Hands every whole codec frame queued in m_tEncResample to the encoder
    // (or, without one, to the host), carrying the two levels.
    void DeliverFrames(u16 wCapLevel, u16 wLoopLevel);
    // Peak level of the converter's whole 10 ms blocks, +100.5, as the host sees it.
    static u16 LevelOf(CResample& r, TAudPcmFrame* pScratch, float* pfKept);
    static void EncCallBack(int nPort, const __tVXFrameInfo* pFrame, void* pUser);
    // The capture time just after a device frame's last sample; 0 unknown.
    static u64 FrameEndUs(const TAudPcmFrame& tFrame);
    // A frame's stamp from the capture time of its first sample: wall-clock
    // milliseconds (VDMilliseconds' clock, as the desktop's frames), never
    // below the previous frame's.
    u64 StampMs(u64 qwCaptureUs);

    // Guards m_bStop, m_pDevice and each device call.
    std::recursive_mutex m_cs;
    bool m_bStop = false;
    std::unique_ptr<CBaseAudioCapture> m_pDevice;

    std::atomic<bool> m_bActive{false};
    std::unique_ptr<plat::Thread> m_pThread;
    u32 m_dwThreadId = 0;

    // Set by Init; read by the capture thread while it runs.
    PFN_VXAC_AudioCallBack m_pfnCallBack = nullptr;
    void* m_pUser = nullptr;
    int m_nEncPort = -1;
    u32 m_dwSampleRate = 0, m_dwChannels = 0, m_dwBits = 0, m_dwBitrate = 0, m_dwFrameLen = 0, m_dwMediaType = 0;
    bool m_bLoopbackOnly = false;
    u32 m_dwFrameId = 0;
    int m_nDeviceError = 0;  // the device's last failure, 0 while it works; capture thread only
    u64 m_qwFailingSinceUs = 0;  // when the device began to fail; capture thread only
    u64 m_qwLastReopenUs = 0;
    // Capture thread only: capture time just after the newest sample queued
    // in m_tEncResample (MonotonicUs; 0 unknown). A frame read from the
    // queue's front is older by what is queued behind it.
    u64 m_qwChainEndUs = 0;
    u64 m_qwChainDelayUs = 0;  // ChainDelayUs of the last cycle's path
    i64 m_llWallOffsetMs = 0;  // VDMilliseconds less MonotonicUs / 1000
    bool m_bWallOffset = false;
    u64 m_qwLastStampMs = 0;   // the capture thread's, or the encoder's callback's

    // Plain words written by the host, read by the capture thread.
    std::atomic<int> m_nAgcOn{1}, m_nAgcLevel{3}, m_nSpeOn{1}, m_nSpePolicy{1}, m_nAecOn{1}, m_nDump{0};
    std::atomic<int> m_nMute{0}, m_nVolume{255};

    // The chain, used on the capture thread only (and by Uninit after it ended).
    CAGC m_tAgc;
    CSPE m_tSpe;
    CAEC m_tAec;
    CResample m_tEncResample, m_tCapResample, m_tRenderResample, m_tCapLevelResample, m_tRenLevelResample;
    TAudPcmFrame m_tCapFrame{};   // filled by the device
    TAudPcmFrame m_tLoopFrame{};
    TAudPcmFrame m_tWork{};       // converted capture, then reference frames
    TAudPcmFrame m_tRef{};
    TAudPcmFrame m_tLevel{};      // 10 ms blocks for the level
    TAudPcmFrame m_tEncFrame{};   // one codec frame
    CDumpFile m_tDumpCap{"capproc.pcm"};
    CDumpFile m_tDumpRen{"renresample.pcm"};
    CDumpFile m_tDumpEnc{"encproc.dat"};
};

class CACStreamMgr {
public:
    ~CACStreamMgr();
    CACStream& Stream(int n) { return m_aStream[n]; }
    static constexpr int kStreams = 2;

private:
    CACStream m_aStream[kStreams];
};

// The process's one manager, made on first use.
CACStreamMgr& ACStreamMgr();
