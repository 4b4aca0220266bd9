#pragma once
// CVXDevProxy: the built-in back end of a port. One object per port joins
// the library's modules into one channel: a video decoder port, a video
// player port, an audio decoder port, six audio player ports, the sound
// capture, the mixer loop buffer and the two audio re-encoders.
//
// This back end serves the channel's life cycle (stream open and close, the
// play window), its versions and last error, the sound output, the sound
// capture with its mixer, stream input (program and transport byte streams,
// single video and audio frames, time stamps, decryption), the
// decoded-picture, sound and run-time callbacks with the host's callback
// setters, the video re-encoder's feed, the decoder mode, the display with
// its OSD, snapshots, file playback (devproxy_file.cpp), trick play
// (devproxy_trick.cpp), the recording and re-encode hooks
// (devproxy_record.cpp), the debug dump files (devproxy_dump.cpp) and the
// statistics, buffer resets, decode delays and periodic status line
// (devproxy_statis.cpp).
//
// Threads: every operation runs on the host's thread under the port lock.
// The audio players' clock callback runs on the audio play thread and sets
// the decoder's reference clock (the stream's own lock).
// The decoder's callbacks run on the decode thread, the sound callback on
// the caller's thread (the audio decoder decodes in the caller), the
// re-encoder's on its encoder thread and the capture callback on the
// capture thread, all without the port lock. What they share with the
// port calls is either a callback pair (its own lock, cbpair.h) or an
// atomic below. Lock order: dump lock before mixer lock.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "nexoplay/idevproxy.h"
#include "nexoplay/portcalls.h"
#include "nexort/loopbuf.h"
#include "outside/vxssl.h"
#include "nexoplay/streamcache.h"
#include "nexoplay/tsconvert.h"
#include "cbpair.h"
#include "dumpfile/dumpwrite.h"
#include "filerecord.h"
#include "snapfile.h"
#include "tsps/tspsread.h"
#include "videoreencode.h"
#include "vxmfile/vxmfileinterface.h"

struct TVxRunTimeInfo;
class CVDStream;

class CAudioReEncode;
// The re-encoders are made and freed where their header is seen: it cannot
// share a unit with the audio player's header.
struct TAudReEncodeFree {
    void operator()(CAudioReEncode* p) const;
};
using AudReEncodePtr = std::unique_ptr<CAudioReEncode, TAudReEncodeFree>;
AudReEncodePtr MakeAudReEncode();

// How the host's callbacks are called.
using PFN_HostFrameCB = void (*)(int nPort, __tVXFrameInfo* pFrame, void* pUser);  // YUV, decode info, PCM
using PFN_HostRawCB = void (*)(tagRawData* pFrame, void* pUser);
using PFN_HostUserCB = void (*)(void* pUser);  // encoding type change
using PFN_HostRunTimeCB = void (*)(int nPort, TVxRunTimeInfo* pInfo, void* pUser);
using PFN_HostFileEndCB = void (*)(int nPort, void* pUser);
using PFN_HostAllocCB = void* (*)(void* pUser, u32 dwSize);

// Registers the back end's decoder callbacks with the video decoder module;
// the library's start-up calls it once the module runs.
void RegisterDevProxyDecoderCallbacks();

class CVXDevProxy final : public IDevProxy {
public:
    static constexpr i32 kApNum = 6;
    static constexpr i32 kTableSize = 256;
    static constexpr u32 kMixBufBytes = 1u << 20;
    static constexpr u32 kMixFrameBytes = 102400;
    static constexpr u32 kVersion = 0x01020000;
    static constexpr u32 kDefaultBufSize = 3000 * 1024;
    static constexpr u32 kMinBufSize = 52428;
    static constexpr u32 kMaxBufSize = 100u * 1024 * 1024;
    static constexpr u32 kDecryptBufBytes = 0x202000;  // the port's buffer for a decrypted frame
    static constexpr u32 kDecodeTries = 100;

    explicit CVXDevProxy(i32 nDecodeType);
    ~CVXDevProxy() override;

    // ---- operations of the interface served here
    u32 GetVersion() override { return kVersion; }
    i32 GetFileHeadLen() override;
    u32 GetLastError() override;
    BOOL32 OpenStream(void* pFileHead, u32 dwHeadLen, u32 dwBufSize) override;
    BOOL32 SetStreamMode(i32 nMode) override;
    BOOL32 StopStream() override;
    BOOL32 StopSound() override;
    // ---- sound output (devproxy_sound.cpp)
    // The default sink; the named sinks (1..6 names under 256 bytes each).
    BOOL32 PlaySound() override;
    BOOL32 PlaySoundEx(const char** aszDevice, i32 nCount) override;
    // 0..0xFFFF to the ports in use; the first port's volume or -1.
    BOOL32 SetAudioVolume(i32 nVolume) override;
    i32 GetAudioVolume() override;
    // Process-wide: non-zero lets only this port sound, 0 lets all sound.
    BOOL32 SetAudioMutex(BOOL32 bExclusive) override;
    // -100..100 to the gain 0..31 (16 neutral).
    BOOL32 AdjustWaveAudio(i32 nAdjust) override;
    // 1 or 2; always 1.
    BOOL32 SetAudioStream(i32 nStream) override;
    // 1: the audio players' clock becomes the decoder's reference clock.
    BOOL32 SyncToAudio(BOOL32 bOn, i32 nKind) override;
    BOOL32 SetDemuxAdpcm(BOOL32 bDemux) override;
    BOOL32 GetDemuxAdpcm(BOOL32* pbDemux) override;
    BOOL32 PlayWndStart(DUDOVO_HWND hWnd) override;
    BOOL32 PlayWndStop() override;
    BOOL32 GetKeyFramePos(i32, i32, void*) override { return NotSupported(); }
    BOOL32 GetNextKeyFramePos(i32, i32, void*) override { return NotSupported(); }
    BOOL32 Snapshot(i32) override { return NotSupported(); }
    BOOL32 RevertPlay() override { return NotSupported(); }
    BOOL32 EnableMixerAudio(BOOL32 bEnable) override;
    // 0 software, 1 hardware with software fall-back, 2 hardware only,
    // kept as given for the next decoder open.
    BOOL32 EnableHwAcceleration(BOOL32 nType) override;
    i32 SetPort(i32 nPort) override;
    // Enables the stream cache (time length 1000..3600000 ms), or switches it
    // off with 0: 1, or 0 with the cache's refusal as the last error.
    BOOL32 CachedDataTime(i32 nTimeLen, i32 nBufLen) override;

    // ---- byte-stream input (a program or transport stream, by its first
    // byte after an open) and frame input with time stamps
    BOOL32 InputStreamData(u8* pData, u32 dwSize, u32 dwSeq) override;
    BOOL32 InputVideoData(tagRawData* pFrame) override;
    BOOL32 InputAudioData(tagRawData* pFrame) override;
    BOOL32 SetSourceCallback(void* p1, void* p2, void* p3) override;
    // Stream 0 audio 1, 1 video, 2 audio 2.
    BOOL32 SetTSSampleRate(i32 nStream, i32 nRate) override;
    // Kind 0 video, 1 audio; always 0.
    BOOL32 ResetTimeStamp(i32 nKind) override;
    // Stream 1 video, 0 audio.
    BOOL32 NotifyRtpNTP(i32 nStream, u32 dwRtp, u32 dwNtpFraction, u32 dwNtpSeconds) override;
    BOOL32 SetVKEK(tagExtVkekInfo* pInfo) override;
    // 0 while playing with error 2; else the decoder's answer.
    BOOL32 SetDecoderMode(i32 nMode) override;

    // ---- the host's callbacks
    BOOL32 SetFileEndCB(PFN_DUDOVO_Callback pfn, void* pUser) override;
    BOOL32 SetAllocateMMCallback(PFN_DUDOVO_Callback pfn, void* pUser) override;
    BOOL32 SetYUVDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32 nMode) override;
    BOOL32 SetYUVDataCallbackEx(PFN_DUDOVO_YUVDataCallbackEx pfn, void* pUser) override;
    BOOL32 SetDecInfoCallback(PFN_DUDOVO_Callback pfn, void* pUser) override;
    BOOL32 SetPCMDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32 nValue) override;
    BOOL32 SetRawDataCallback(PFN_DUDOVO_Callback pfn, void* pUser) override;
    BOOL32 SetEncTypeChangeCallBack(PFN_DUDOVO_Callback pfn, void* pUser) override;
    BOOL32 SetReEncodeCallback(PFN_DUDOVO_Callback pfn, void* pUser) override;

    // ---- display and OSD (devproxy_display.cpp)
    BOOL32 SetDrawCallBack(PFN_DUDOVO_Callback pfn, void* pUser) override;
    BOOL32 GetColor(i32 nRegion, i32* pnB, i32* pnC, i32* pnS, i32* pnH) override;
    // Region 0..5; a value outside 0..128 makes all four 64.
    BOOL32 SetColor(i32 nRegion, i32 nB, i32 nC, i32 nS, i32 nH) override;
    // Region 0 also records the play window.
    BOOL32 SetDisplayRegion(i32 nRegion, TVXVPRect* pRect, DUDOVO_HWND hWnd, BOOL32 bEnable) override;
    BOOL32 RefreshPlay(i32 nRegion) override;
    BOOL32 VerticalSyncEnable(BOOL32 bOn) override;
    // 0xFFFF each before the first picture.
    BOOL32 GetPictureSize(i32* pnWidth, i32* pnHeight) override;
    // 0, 90, 180 or 270 on a stopped port.
    BOOL32 SetRotateAngle(i32 nAngle) override;
    // The bitmap OSD of the player; refused while a text OSD is set.
    BOOL32 SetOsdParam(TVXOsdBmpParam* pParam, BOOL32 bOn) override;
    // The text OSD: mode bit 0 the player, 1 the snapshots, 2 the re-encoded
    // video; layer 2 only measures the text (width into the colour field,
    // height into the font size field).
    BOOL32 SetOsdParamEx(VX_OSD_MODECONFIG* pConfig) override;
    BOOL32 SetModuConfig(i32 nBits, TModuConfig* pConfig, i32 nValue) override;
    BOOL32 SetModuRegion(i32 nRegion, TVXVPRect* pRect) override;
    BOOL32 GetModuConfig(i32* pnBits, TModuConfig* pConfig) override;
    BOOL32 GetOsdParam(i32 nIndex, const char* szPath, DUDOVO_HWND* phWnd, i32* pnA, i32* pnB) override;
    BOOL32 GetDisplayBuf(i32* pnCount, i32* pnFilled) override;
    BOOL32 SetDisplayBuf(i32 nCount) override;
    // Item 1 or 2 to the player; item 0 (state 0..2) kept by the decoder and
    // given to the player; other items change nothing.
    BOOL32 ConfigRenderState(i32 nItem, i32 nState) override;

    // ---- snapshots of the last decoded picture (devproxy_snapshot.cpp)
    // Types 0 and 6 BMP (32 and 24 bits), 1..5 JPEG.
    BOOL32 SaveSnapshot(const char* szPath, i32 nType) override;
    // A BMP file image of w x h x 4 + 54 bytes into pBuf.
    BOOL32 GetBmp(u8* pBuf, i32 nSize, i32* pnWritten) override;
    // The picture scaled to w x h (even, at most 4096 x 2160) as a file.
    BOOL32 CatchResizePic(const char* szPath, i32 nWidth, i32 nHeight, i32 nType) override;

    // ---- file playback (devproxy_file.cpp)
    BOOL32 StartFile(const char* szPath) override;
    BOOL32 StopFile() override;
    BOOL32 SetPlayTime(i32 nMs) override;
    BOOL32 SetPlayPos(float fPos) override;
    i32 GetTotalFrameNum() override;
    i32 GetTotalTime() override;
    float GetPlayPos() override;
    i32 GetPlayTime() override;

    // ---- trick play (devproxy_trick.cpp)
    BOOL32 SetPlaySpeed(i32 nIndex) override;
    BOOL32 Fast() override;
    BOOL32 Slow() override;
    BOOL32 SetPlayPause(BOOL32 bPause) override;
    BOOL32 OneByOne() override;
    BOOL32 PlayOneBack() override;
    BOOL32 SetDecodeFrameType(i32 nType) override;
    BOOL32 GetDecodeFrameType(i32* pnType) override;
    BOOL32 SetDecodeState(i32 nType, void* pRecord) override;
    BOOL32 SetReversePlay(BOOL32 bOn, i32 nValue, BOOL32 bAllFrames, i32 nStreamMode) override;

    // ---- recording and re-encode hooks (devproxy_record.cpp)
    BOOL32 StartLocalRecordExt(const char* szName, i32 nRecordType, i32 nStreamType, i32 nMaxLenKB,
                               BOOL32 bFirstVideo, BOOL32 bHeader) override;
    BOOL32 StopLocalRecord() override;
    BOOL32 StartLocalRecord(const char* szName) override;
    BOOL32 ConfigReEncode(void* pRecord, i32 nKind) override;

    BOOL32 SetRunTimeInfoCallBack(PFN_DUDOVO_Callback pfn, void* pUser) override;

    // ---- statistics, buffers and delays (devproxy_statis.cpp)
    // The player's frame rate (0 without a player, -1 on its failure) and
    // played frames (-1 without a player or on its failure).
    i32 GetCurrentFrameRate() override;
    i32 GetPlayedFrames() override;
    // Kind 0 frames and 2 bytes in the decoder's loop buffer, 1 frames and 3
    // bytes in the stream cache, 4 pictures of the reverse-play list; 1025
    // for kinds 0, 2 and 4 without a decoder stream; 0 for other kinds.
    i32 GetSourceBufferRemain(i32 nKind) override;
    BOOL32 SetMrtcRecvState(TMrtcRecvState* pState) override;
    // The decoder's and the audio decoder's counters in one record; the
    // older record has every field 4 bytes earlier and no stream fields.
    BOOL32 GetDecoderStatis(TVxvDecStatis* pStatis) override;
    BOOL32 GetDecoderStatisEx(TVxvDecStatisEx* pStatis) override;
    // Never served: 32 without a decoder port, 34 for a level 0..4, else 1.
    BOOL32 DenoiseFilter(BOOL32 bEnable, i32 nLevel) override;
    // Kind 1 the compressed frames, 2 the audio players, 3 the pictures in
    // the codec; paused around the reset. Kind 0 fails with 34.
    BOOL32 ResetBuffer(i32 nKind) override;
    // The video start delay to the decoder stream, the audio start delay
    // (with a maximum 360 ms above it) to every audio player; -1 leaves the
    // audio players. A stopped port only.
    BOOL32 SetDecodeDelay(i32 nVideoStart, i32 nVideoFast, i32 nAudioStart, i32 nAudioMax) override;

    // ---- the periodic status line (devproxy_statis.cpp)
    // Called at the entry of the input operations: every 10 s (by the status
    // clock) writes the four status lines of the port to the log.
    void StatusLine();
    // The four status lines now. The port's last error is kept as it was.
    void WriteStatusLines();
    // The status clock in milliseconds (the monotonic clock unless a test
    // gives another; nullptr restores it). The next line is due 10 s after the
    // clock's present reading.
    using StatusClockFn = u64 (*)();
    void SetStatusClock(StatusClockFn pfn);

    // ---- operations of the channel this back end does not serve (34)
    BOOL32 InputVideoDataExt(void*, void*) override { return NotSupported(); }
    // ---- called by the port frame on a built-in back end only
    BOOL32 OpenCatureAudio(PFN_DUDOVO_CapAudioCB pfnCallBack, const __tVXFrameInfo* pFormat, void* pUser);
    BOOL32 CloseCatureAudio();
    // 1, or 0 with the last error: 34 while no port of the process ever
    // opened the capture, 4013 while the capture module is not started.
    i32 SetAudioCapMute(i32 nMute);
    i32 SetAudioCapVolume(i32 nVolume);
    // The six switches of the capture: gain control on and level, noise
    // suppression on and policy, echo cancellation on, dump files.
    i32 SetAudioCapProcess(i32 a, i32 b, i32 c, i32 d, i32 e, i32 f);
    // The player's window clearing (0 freeze, 1 colour bars, 2 blue, 3
    // black, 4 normal) and draw mode.
    BOOL32 ClearWindow(i32 nMode);
    BOOL32 GetDrawMode(i32* pnMode);
    // Prints the channel's state on the console screen; returns 1.
    BOOL32 ShowDecoderStatus();
    // Pauses (1) or resumes (0) the audio player ports in use: 1, or 0 with
    // the player's code. Without audio player ports: 1 with last error 2.
    BOOL32 AudioPause(BOOL32 bPause);
    // Empties the buffers of the audio player ports in use: 0, or the
    // player's code (also the last error). Without audio player ports: 2.
    i32 AudioResetBuf();

    // "ruruzavuri 1.2.0 4211 4228" without a terminating zero; logs the
    // modules' version texts; returns 0.
    static i32 GetVersionEx(char* szDst, i32* pnLen);
    // The process-wide capture-opened flag: set by the first successful
    // capture open of any port, never cleared while the library is loaded.
    static bool CaptureEverOpened();
    // One capture stream serves the whole process; its owner, or null.
    static CVXDevProxy* CaptureOwner();
    // The proxy table: living proxies.
    static i32 LivingCount();

    // The port's capture callback, registered with the capture module.
    static void CapAudioCallBack(const __tVXFrameInfo* pFrame, void* pUser);

    // The decoder's callbacks (decode thread): a decoded picture or a notice
    // (-1 stream stopped, -2 codec replaced) with no picture; the host's YUV
    // callback with frame record; run-time information (also the
    // re-encoder's). The sound decoder's PCM callback and the audio players'
    // end-of-play callback.
    static int pPDECCallBack(int nPort, __tVXFrameInfo* pFrame, void* pUser);
    static int pUserDecCallBackFwd(int nPort, __tVXFrameInfo* pFrame, u32 dwWord, void* pUser, u32 dwWord2);
    static int pVXRunTimeInfo(int nPort, TVxRunTimeInfo* pInfo, void* pUser);
    static void pPCMCallBack(int nPort, const __tVXFrameInfo* pFrame, void* pUser);
    static void pAudPlayEndCallBack(void* pUser);
    // The TS/PS reader's frame callback (inside InputStreamData).
    static void StreamDataCallBack(FRAMEHDR* pFrame, void* pContext);

    // The first audio player port's clock (audio play thread): the time of
    // the sound it plays becomes the decoder's reference clock.
    static void AudioClockCallback(u64 qwPlayTime, void* pUser);

    // The living proxies, their slots as the table holds them: fn runs under
    // the table's lock, so no proxy comes or goes meanwhile.
    using TProxySlots = std::array<CVXDevProxy*, kTableSize>;
    static void WithLivingProxies(const std::function<void(const TProxySlots&)>& fn);
    bool AudioMuted() const { return m_bAudioMute.load(); }
    i32 Gain() const { return m_nGain.load(); }
    i32 AudioStream() const { return m_nAudioStream; }

    // The file reader's frame sink (reader's timer thread, or the caller of
    // a seek or step): one frame of the open file to the frame input; state
    // 2 is the end of the file.
    static void ASFReadCallBack(void* pUser, u16 wState, u32 dwTime, TVxmFrameData* pFrame);
    // The media type of a file stream by its details: a sound stream by its
    // format tag, a video stream by its four-character code; 255 for none.
    static u8 MediaTypeFromStreamDetails(const TVxmStreamProperty& tProp);
    // The seek and step engine of a file: repositions the reader, feeds
    // frames up to the picture at (or, backward, before) dwTarget and waits
    // until that picture has been shown. Takes no lock: the caller holds
    // the file lock.
    BOOL32 AsfReadFrames(u32 dwTarget, BOOL32 bBackward);
    // File times found by StartFile's scan (ms).
    u32 FirstVideoTime() const { return m_dwFirstVideoTime; }
    u32 LastVideoTime() const { return m_dwLastVideoTime; }
    u32 LastAudioTime() const { return m_dwLastAudioTime; }

    // The decryption handle of the outside cipher library: made with its
    // parameters (0, or the failure's code: 44 library, 63 entry point, or
    // the library's answer), released (0 or the code). File start and stop
    // call them.
    int CreateCipherHandle();
    int ReleaseCipherHandle();
    bool DecryptOn() const { return m_bDecrypt.load() != 0; }
    // The RTP/NTP difference the decoder took last (milliseconds).
    u64 VideoRtpNtpDiff() const { return m_qwVideoRtpNtpDiff; }
    u64 AudioRtpNtpDiff() const { return m_qwAudioRtpNtpDiff; }
    CVideoReEncode& VideoReEncode() { return *m_pVideoReEncode; }
    TFileRecord& FileRecord() { return m_tFileRecord; }
    i32 DecoderMode() const { return m_nDecoderMode; }
    // What the console's status shows (under the port lock): the window
    // played into, the positions reached in the three input calls (audio,
    // video, stream), the flag a run-time report of kind 6 set, the play
    // speed index.
    DUDOVO_HWND PlayWnd() const { return m_hPlayWnd; }
    std::array<i32, 3> InputLines() const { return {m_nAudioInLine, m_nVideoInLine, m_nStreamInLine}; }
    BOOL32 AutoDecStopped() const { return m_bUnRecoverErr.load(); }
    i32 PlaySpeedIndex() const { return m_nSpeed; }

    // Filled with received ADPCM frames by the stream input; read by the
    // capture callback while the mixer is on.
    CLoopBuf& MixerLoopBuf() { return m_tMixLoopBuf; }
    // The capture callback's mixing step: while the mixer is on, the oldest
    // received frame is taken out and, when it is ADPCM, appended to the
    // captured frame in the mixing buffer.
    void MixInto(__tVXFrameInfo* pFrame);
    // ---- debug dump switches (devproxy_dump.cpp), each under the dump
    // lock: 0, or -1 when a file cannot be created (those created before stay
    // open) or a name would not fit its 512-byte buffer (nothing opened).
    // A null path or bOn 0 closes the family's files.
    // Video input: P.dat, P.txt, P.info; save type 1 is cyclic, a new file
    // set after nKeyInterval key frames.
    i32 SetVideoBitDump(const char* szPath, BOOL32 bOn, i32 nSaveType, i32 nKeyInterval);
    // Decoded pictures: P.yuv, P.info, the next nCount pictures (below 1: 1).
    i32 SetYuvDump(const char* szPath, BOOL32 bOn, i32 nCount);
    // Audio input: P.dat, P.txt, P.info and P2.* for the second stream.
    i32 SetAudioBitDump(const char* szPath, BOOL32 bOn);
    // Decoded sound: P-ad.pcm/.info, P-adproc.pcm/.info and P--N.pcm per
    // audio player port in use. -1 with last error 2 without the first audio
    // player port (the four files are switched all the same).
    i32 SetPcmDump(BOOL32 bOn, const char* szPath);
    // Captured frames: the payloads to szPath, their lengths to szPath.txt.
    i32 SetCaptureDump(const char* szPath, BOOL32 bOn);
    // The writers of the hot paths (each does nothing while its family is
    // off): the frames the input operations take, the decoded pictures,
    // the decoded sound after decoding (bProcessed 0) and after the gain
    // step (1).
    void DumpVideoInputFrame(const tagRawData* pFrame);
    void DumpAudioInputFrame(const tagRawData* pFrame, BOOL32 bSecondStream);
    void NexoSaveVideoYuv(const __tVXFrameInfo* pPicture);
    void DumpDecodedAudio(const __tVXFrameInfo* pFrame, BOOL32 bProcessed);

    i32 VdPort() const { return m_nVdPort; }
    i32 VpPort() const { return m_nVpPort; }
    i32 AdPort() const { return m_nAdPort; }
    i32 ApPort(i32 i) const { return m_anApPort[static_cast<size_t>(i)]; }
    i32 AcPort() const { return m_nAcPort; }
    u32 BufSize() const { return m_dwBufSize; }
    i32 DecodeType() const { return m_nDecodeType; }
    CStreamCache& StreamCache() { return m_tStreamCache; }
    // The time stamp converter of a frame kind (TS_KIND_*).
    TTimeStampConvert& TsConvert(int nKind) {
        return nKind == TS_KIND_VIDEO ? m_tTsVideo : nKind == TS_KIND_AUDIO2 ? m_tTsAudio2 : m_tTsAudio1;
    }

private:
    friend struct TDevProxyFileProbe;  // the tests' view of the file state
    friend struct TDevProxyStatisProbe;  // the tests' view of the sub-module ports
    BOOL32 Fail(u32 dwCode, const char* szOp, int nLine);
    // Statistics helpers (devproxy_statis.cpp): the vertical sync value of
    // the statistics for a decode type into *pdwValue (left as it was on an
    // error, which is stored); the audio decoder's record (0 or its code);
    // the status clock's reading.
    void GetVerticalSync(u32 dwDecodeType, u32* pdwValue);
    // A value of the video player through pfnGet: nNoPlayer without a player
    // (error 32, logged when bLogNoPlayer), -1 with the player's code (stored
    // and logged as szOp's at nLine).
    i32 PlayerCount(int (*pfnGet)(int, int*), i32 nNoPlayer, bool bLogNoPlayer, const char* szOp, int nLine);
    int QueryAudioStatis(TVxvDecStatisEx* pOut);
    u64 StatusNow() const;
    void ResetChannel();
    BOOL32 CreateStream(u32 dwBufSize);
    // The decoder's output mode: the window with memory output off while the
    // host takes no picture, else pictures in memory without a window.
    int ApplyOutputMode();
    // Memory output on (with the window) or off for the host's YUV
    // callbacks; 0 with 1025 without a decoder stream.
    BOOL32 SwitchMemoryOutput(bool bOn);
    // Brings the decoder stream to decoding on the first frame while playing.
    BOOL32 OpenDecoderForInput(BOOL32* pbResult);
    // Decrypts the frame into the port's buffer and points *pFrame at it. 1,
    // or 0 with the last error set (the frame is dropped).
    BOOL32 DecryptFrame(tagRawData* pFrame);
    // Gives a pending RTP/NTP pair to the decoder as a difference.
    void SendRtpNtpDiff(bool bVideo, TTimeStampConvert& conv);
    // The audio decoding step of a frame of the selected stream.
    BOOL32 InputAudioDataAfterReEncode(tagRawData* pFrame);
    // One picture of the decode thread (pPDECCallBack without the notices).
    void OnPicture(__tVXFrameInfo* pFrame);
    void OnDecoderNotice(int nNotice);
    // Reports a run-time event of the proxy's own (mode 3 player, 4 re-encoder).
    void ReportRunTime(u32 dwMode, const __tVXFrameInfo* pFrame, int nCode);
    void CallFileEnd();
    // The byte-stream reader, opened for the kind the first bytes show;
    // false when none could be made.
    bool OpenStreamReader(const u8* pFirst);
    void CloseStreamReader();
    // What the transport reader leaves to its caller (the program-stream
    // reader does it itself): frame ids counted per kind; for video, key
    // flag and picture size by the stream info parsers (the last size found
    // where a frame has none); AAC, which the reader's stream-type map does
    // not name, recognised by its ADTS header.
    void CompleteTsFrame(tagRawData& raw);
    // The ADTS frames of one AAC packet of a transport stream, one by one
    // (the sound decoder takes single frames).
    void InputAdtsFrames(const tagRawData& raw);

    // Starts the first nCount audio player ports on the devices (null: the
    // default sink); ports started before a failure stay started.
    BOOL32 StartSoundOn(const char* const* aszDevice, i32 nCount);
    // The gain step of a decoded sound frame (the audio decoder's caller):
    // points the frame at the processed sound unless the gain is neutral or
    // the step fails.
    void AudioProc(__tVXFrameInfo& tFrame);
    // Display helpers: the "not open" refusal (2); a player's or decoder's
    // answer to 1, or 0 with it as the error; the checks of the decoder's
    // post-processing calls around the call.
    BOOL32 NotOpen(const char* szOp);
    BOOL32 PlayerCall(int r);
    BOOL32 ModuleCall(const char* szOp, const std::function<int(CVDStream*)>& call);
    // Copies the last decoded picture into the source buffer, the buffers
    // made ready for a w x h result: 1 with *pPic describing it, or 0 with the
    // error set.
    BOOL32 TakePicture(i32 nWidth, i32 nHeight, __tVXFrameInfo* pPic);
    // Writes an I420 picture as a snapshot file of the type (0/6 BMP, 1..5 JPEG).
    BOOL32 WriteSnapshot(const char* szPath, const __tVXFrameInfo& tPic, i32 nType);
    // The checks of the ADPCM demultiplexing switch around the decoder's call.
    BOOL32 DemuxAdpcmCall(const char* szOp, const std::function<int()>& call);

    // One picture's show step: not shown (decoded on the way to a file
    // step's picture), shown as usual, or shown as the file step's picture.
    enum { kShowNot = 0, kShowNormal = 1, kShowStep = 2 };
    int StepShows(const __tVXFrameInfo& pic);
    // After a shown picture: ends a waiting step (decode thread).
    void StepShown(int nShow);
    // File playback steps (devproxy_file.cpp).
    struct TFileStream;
    const TFileStream* FindFileStream(u8 byStreamNum) const;
    // Builds the frame record of a file frame: false when it is dropped.
    bool FileFrameToRaw(const TFileStream& st, const TVxmFrameData& f, tagRawData* pRaw) const;
    void OnFileFrame(u16 wState, u32 dwTime, TVxmFrameData* pFrame);
    BOOL32 GetVideoFileTimeInfo();
    int SetVideoDecodeEos(const TVxmFrameData& tFrame, i32 nFinal);
    void ClearFileState();
    // The reader started at 0 (PlayWndStart) or stopped (PlayWndStop) under
    // the file lock: 1, or 0 with the error set.
    BOOL32 StartFileReader();
    BOOL32 StopFileReader();
    // The three converters and the re-encoder's to a clock rate, each only
    // while idle.
    void SetConvertersClockRate(u32 dwRate);
    // The step engine's wait for the picture (false: timed out).
    bool WaitStepShown(std::atomic<BOOL32>& flag, u32 dwMs);
    // The cache dump of StartLocalRecordExt (record type 1).
    BOOL32 DumpCache(const char* szName, i32 nMaxLenKB);
    // Stores a capture setting of the one capture stream through pfnSet.
    i32 SetCapValue(int (*pfnSet)(int), i32 nValue, const char* szOp);

    // Sub-module ports, -1 for none.
    i32 m_nVdPort = -1;
    i32 m_nVpPort = -1;
    i32 m_nAdPort = -1;
    std::array<i32, kApNum> m_anApPort{-1, -1, -1, -1, -1, -1};
    i32 m_nApNum = 0;
    std::atomic<i32> m_nAcPort{-1};

    // Channel state (host thread, under the port lock).
    BOOL32 m_bOpen = 0;
    BOOL32 m_bFileMode = 0;
    BOOL32 m_bStop = 1;
    i32 m_nPlayState = 0;
    BOOL32 m_bWndSet = 0;
    DUDOVO_HWND m_hPlayWnd = 0;
    BOOL32 m_bVidDecOpen = 0;
    BOOL32 m_bAudDecOpen = 0;
    i32 m_nStreamMode = 0;
    i32 m_nDecodeType;
    i32 m_nSavedDecodeType;
    i32 m_nDecoderMode = 2;
    u32 m_dwBufSize = 0;
    i32 m_nSpeed = 4;
    i32 m_nAngle = 0;
    std::array<i32, 4> m_anColor{64, 64, 64, 64};
    u32 m_dwLastPacketSeq = 0;
    u32 m_dwStatusStartMs = 0;
    u16 m_wMaxWidth = 0, m_wMaxHeight = 0;
    i32 m_nSyncKind = 1;
    i32 m_nAudioStream = 0;  // selected sound stream: 0 or 1 stream 1, 2 stream 2
    u32 m_dwInputTries = 0;
    u64 m_qwLastInputTs = 0, m_qwPrevInputTs = 0;
    // Call-position markers of the three input calls (0 outside them).
    i32 m_nAudioInLine = 0, m_nVideoInLine = 0, m_nStreamInLine = 0;
    i32 m_nOsdKind = 0;

    // Statistics and the status line. The status line runs on whichever
    // input thread comes first, so what it writes is atomic.
    std::atomic<i32> m_nBufNum{0};           // frames in the decoder's loop buffer at the last look
    std::atomic<u64> m_qwStatusTime{0};      // status clock at the last status line
    std::atomic<StatusClockFn> m_pfnStatusClock{nullptr};  // nullptr: plat::MonotonicMs
    i32 m_nAudRetry = 0;                     // shown in the status line; nothing counts it

    // Sound output (host thread, under the port lock): the sound-on flag,
    // the devices of PlaySoundEx and the sync switch. m_nApNum is read by
    // the sound path too.
    static constexpr size_t kDeviceBytes = 256;
    BOOL32 m_bSoundOn = 0;
    std::array<std::array<char, kDeviceBytes>, kApNum> m_aszDevice{};
    BOOL32 m_bSyncToAudio = 0;
    // Read by the sound path without the port lock.
    std::atomic<bool> m_bAudioMute{false};  // changed under the proxy table's lock
    std::atomic<i32> m_nGain{16};
    // Gain step lock: the processor, its format and its output buffer.
    static constexpr u32 kAudProcBufBytes = 32768;  // the largest decoded frame
    struct TAudFormat {
        u32 wRate = 0, wBits = 0, wChannels = 0;
        bool operator==(const TAudFormat&) const = default;
    };
    struct TAudProcClose {
        void operator()(void* h) const;
    };
    std::mutex m_csAudProc;
    std::unique_ptr<void, TAudProcClose> m_pAudProcHandle;
    TAudFormat m_tAudProcFormat;
    std::unique_ptr<u8[]> m_pAudProc;

    // Shared with the decode thread: written by both sides, so atomics.
    std::atomic<u16> m_wLastVideoType{0};
    std::atomic<u16> m_wPicWidth{0xFFFF}, m_wPicHeight{0xFFFF}, m_wPicRate{0};
    std::atomic<BOOL32> m_bPlayerOpen{0};
    std::atomic<i32> m_nVideoEosFlag{0};
    std::atomic<u32> m_nVideoEosId{0};
    std::atomic<u32> m_nLastDecFrameID{0};
    std::atomic<u32> m_dwLastShownId{0};
    std::atomic<BOOL32> m_bUnRecoverErr{0};
    BOOL32 m_bUnRecoverStopped = 0;
    std::atomic<u64> m_qwPlayTime{0}, m_qwPrevPlayTime{0};
    // The recorded window as the decode thread sees it (0 none).
    std::atomic<DUDOVO_HWND> m_hShowWnd{0};

    // File lock: guards the file reader, the file-end callback's setter and
    // the positions of seek and step (held by the port calls that drive the
    // reader; never taken by the frame sink or the decode thread).
    std::mutex m_csFile;
    // File playback. The stream table and the file's times are written by
    // StartFile under the file lock before the reader delivers; the frame
    // sink reads them. What the sink writes is atomic.
    struct TFileStream {
        u8 bAudio = 0;
        u16 wWidth = 0, wHeight = 0;
        u8 byStreamNum = 0;
        u8 byMediaType = 255;
        u16 wChannels = 0, wSampleRate = 0, wBits = 16;
    };
    static constexpr size_t kMaxFileStreams = 3;
    std::unique_ptr<IVxmFileReader> m_pcAsfReader;
    std::array<char, 512> m_szFilePath{};
    u8 m_byStreamCount = 0;
    std::array<TFileStream, kMaxFileStreams> m_atFileStream{};
    BOOL32 m_bAudioOnly = 0;
    i32 m_nFileAudioStreams = 0;
    u32 m_dwTotalTime = 0;
    i32 m_nTotalFrames = 0;
    u32 m_dwFirstVideoTime = 0, m_dwLastVideoTime = 0, m_dwLastAudioTime = 0;
    std::atomic<u32> m_dwLastFileTime{0};
    std::atomic<u32> m_dwVideoFrameNo{0}, m_dwAudioFrameNo{0};     // frame ids of the file's frames
    std::atomic<u32> m_dwFileVideoCount{0}, m_dwFileAudioCount{0};  // frames in the current second
    std::atomic<i32> m_nFileSpeedMode{0};                          // 0 normal, 1 fast, 2 slow
    i32 m_nFileSpeedIndex = 4;
    // Steps: set by the port calls, cleared by the decode thread when the
    // picture is shown; m_csStep/m_cvStep wake the waiting call.
    std::atomic<BOOL32> m_bOneBack{0};
    std::atomic<BOOL32> m_bOneByOne{0};
    std::atomic<i64> m_nStepTarget{-1};
    std::mutex m_csStep;
    std::condition_variable m_cvStep;
    BOOL32 m_bReversePlay = 0;

    // Recording: the first-video switch (read by the input paths), the live
    // recording flag (port calls only) and the writer of StartLocalRecord.
    std::atomic<BOOL32> m_bRecFirstVideo{0};
    BOOL32 m_bLocalRecord = 0;
    BOOL32 m_bWriterRecord = 0;
    std::mutex m_csRec;  // guards m_pRecWriter
    std::unique_ptr<IVxmFileWriter> m_pRecWriter;
    // The host's callbacks (each pair its own lock).
    TCallbackPair<PFN_HostAllocCB> m_tAllocCb;
    TCallbackPair<PFN_HostFrameCB> m_tYuvCb;
    TCallbackPair<PFN_DUDOVO_YUVDataCallbackEx> m_tYuvExCb;
    TCallbackPair<PFN_HostFrameCB> m_tDecInfoCb;
    TCallbackPair<PFN_HostFrameCB> m_tReEncodeCb;
    TCallbackPair<PFN_HostFrameCB> m_tPcmCb;
    TCallbackPair<PFN_HostRawCB> m_tRawCb;
    TCallbackPair<PFN_HostUserCB> m_tEncTypeCb;
    TCallbackPair<PFN_HostRunTimeCB> m_tRunTimeCb;
    TCallbackPair<PFN_HostFileEndCB> m_tFileEndCb;  // the file lock's part

    // RTP/NTP pairs of NotifyRtpNTP (host thread, under the port lock) and
    // the differences the decoder took.
    struct TRtpNtp {
        u32 dwRtp = 0;
        u64 qwNtpMs = 0;
        bool bPending = false;
    };
    TRtpNtp m_tVideoRtpNtp, m_tAudioRtpNtp;
    // Read by the audio clock callback (audio play thread).
    std::atomic<u64> m_qwVideoRtpNtpDiff{0}, m_qwAudioRtpNtpDiff{0};

    // The byte-stream reader from the first InputStreamData until
    // StopStream, with a transport packet cut between two chunks (host
    // thread, under the port lock).
    static constexpr u32 kTsPacket = 188;
    struct TReaderClose {
        void operator()(TTspsReadHandle* h) const;
    };
    std::unique_ptr<TTspsReadHandle, TReaderClose> m_pTspsRead;
    bool m_bStreamIsTs = false;
    bool m_bStreamFed = false;  // a packet reached the reader since it opened
    std::array<u8, kTsPacket> m_abyTsPacket{};
    u32 m_dwTsHeld = 0;
    u16 m_wTsWidth = 0, m_wTsHeight = 0;
    u32 m_dwTsVideoNo = 0, m_dwTsAudioNo = 0;

    // Decryption: the switch, the cipher handle and the port's buffer for a
    // decrypted frame (host thread, under the port lock).
    std::atomic<BOOL32> m_bDecrypt{0};
    struct TCipherClose {
        void operator()(void* h) const;
    };
    std::unique_ptr<void, TCipherClose> m_pVXSSLDecHandle;
    std::unique_ptr<u8[]> m_pVXSSLDecryptData;
    std::unique_ptr<tagExtVkekInfo> m_pVkek;  // the last key record taken; never logged

    // The host's capture callback pair: written by OpenCatureAudio while no
    // capture runs on this port, read by the capture thread.
    std::atomic<PFN_DUDOVO_CapAudioCB> m_pfnCapAudio{nullptr};
    std::atomic<void*> m_pCapUser{nullptr};

    // Dump lock: guards every dump family below; the switches (console
    // thread) and the writers (input, decode and capture threads) take it.
    // Taken before the mixer lock; nothing else is taken under it.
    std::mutex m_csDump;
    CCyclicRawDump m_tVideoInDump;
    CRawDump m_tAudioInDump, m_tAudioIn2Dump;
    CFrameDump m_tYuvDump;
    i32 m_nYuvDumpLeft = 0;  // pictures still to save
    bool m_bYuvDumpOn = false;
    CFrameDump m_tPcmDump, m_tPcmProcDump;
    bool m_bPcmDumpOn = false;
    CCaptureDump m_tCapDump;

    // Mixer lock: guards the mixer switch and the mixing buffer.
    std::mutex m_csMixer;
    BOOL32 m_bMixer = 0;
    std::unique_ptr<u8[]> m_pMixBuf;  // kMixBufBytes, made at the first switch-on
    CLoopBuf m_tMixLoopBuf;           // own lock

    // The stream cache (its own lock) and the time stamp converters of the
    // input paths (covered by the input lock of the frame input).
    CStreamCache m_tStreamCache;
    TTimeStampConvert m_tTsAudio1;
    TTimeStampConvert m_tTsAudio2;
    TTimeStampConvert m_tTsVideo;

    // The video re-encoder (fed on the decode thread, see its header).
    std::unique_ptr<CVideoReEncode> m_pVideoReEncode;
    // The re-encoders of audio streams 1 and 2.
    AudReEncodePtr m_pAudReEncode1;
    AudReEncodePtr m_pAudReEncode2;

    // The draw callback pair as given to the player (host thread).
    PFN_DUDOVO_Callback m_pfnDraw = nullptr;
    void* m_pDrawUser = nullptr;
    // Snapshot picture buffers (host thread, under the port lock), their
    // capacities in pixels: the last picture (I420), its 32-bit pixels or
    // the encoder's work room, the picture scaled (I420). Never shrink.
    std::unique_ptr<u8[]> m_pSrcBuf, m_pColorBuf, m_pScaleBuf;
    u64 m_qwSrcCap = 0, m_qwColorCap = 0, m_qwScaleCap = 0;

    // The port's recorder (its own lock; frames come on the input threads)
    // and snapshot encoder (host thread, under the port lock).
    TFileRecord m_tFileRecord;
    CSnapFile m_tSnapFile;
};

// The re-encode pace mode of a port (the debug console's way in): mode 1
// thins the re-encoded pictures to the measured encoding pace, any other
// value passes every picture. 1, or 0 for a port without a built-in back end.
BOOL32 SetPortReEncodePaceMode(i32 nPort, i32 nMode);

// The GA/T 669 back end of a company; null when none can be made.
IDevProxy* CreateGAT669ByRegisterPath(const char* szCompany);
// Empties the company registry and frees its libraries (last clean-up).
void ClearCompanyRegistry();
// Companies registered since the last clean-up.
std::size_t CompanyCount();
