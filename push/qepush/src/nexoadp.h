#pragma once
// Adapters over the two media libraries: each loads its library from the
// program's folder, looks an entry point up at each call and turns the
// library's frame records into FRAMEHDRs for the push pipeline.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "nexort/dllentry.h"
#include "pushlib.h"
#include "qepush/nexoabi.h"
#include "streamout/streamout.h"

using TFrameSink = void (*)(FRAMEHDR* pFrame, void* pContext);

// Lays the media libraries' capture times (wall-clock milliseconds since
// 1601, the libraries' own clock) onto the tick clock the stream's time
// stamps are counted on, the same way for the pictures and the sound, so
// that what was captured together is stamped together. A wall clock set
// by more than 100 ms re-bases the mapping. Any thread.
class CCaptureTick {
public:
    u32 ToTick(u64 qwCaptureMs);

private:
    std::mutex m_cs;
    std::int64_t m_llOffset = 0;  // tick less wall clock (m_cs)
    bool m_bOffset = false;
};

// One stream's stamps: never before the previous one of the same stream.
// One thread (the stream's).
class CStreamTick {
public:
    u32 Next(u32 dwTick);

private:
    u32 m_dwLast = 0;
    bool m_bAny = false;
};

class CNexoplayCapAdp {
public:
    CNexoplayCapAdp() = default;
    ~CNexoplayCapAdp() = default;  // unload only: the library's Cleanup is never called
    CNexoplayCapAdp(const CNexoplayCapAdp&) = delete;
    CNexoplayCapAdp& operator=(const CNexoplayCapAdp&) = delete;

    BOOL32 Init();
    BOOL32 IsLoaded() const { return m_hDll != nullptr; }

    u32 StartDeskTopCap(void* pContext, i32 nBitrate, u32 dwKeyInterval, i32 nFrameRate, i32 nHwUse, i32 nRectW,
                        i32 nRectH, i32 nRectX, i32 nRectY, i32 nOutW, i32 nOutH);
    u32 StartCap(i32 nFrameRate, void* pContext, i32 nBitrate, u32 dwKeyInterval, i32 nHwUse, i32 nOutW, i32 nOutH);
    void StopCap();
    // Fills (width, height) pairs of camera 0; returns the count, or -1.
    i32 GetResolution(u32 (*pRes)[2], u32 dwMax);
    i32 OsdCreateRegion(const char* szFile, i32 x, i32 y);
    i32 OsdDestroyRegion(i32 nIndex);

    // The push pipeline's frame sink, made the adapter's sink by each capture start.
    void SetSink(TFrameSink pfn) { m_pfnSink = pfn; }
    // The clock the pictures are stamped on (the pipeline's; outlives the adapter's captures).
    void SetTick(CCaptureTick* p) { m_pTick = p; }
    BOOL32 IsCapStarted() const { return m_bCapStarted; }
    const VideoCodecInfo& CodecInfo() const { return m_tCodecInfo; }
    const TVXCameraParam& CamParam() const { return m_tCamParam; }

    // The encoded-frame callback given to the capture library.
    static void OnEncodedVideo(TVEEncFrame* pFrame, TVEMD5Info* pDigest, void* pUser);

private:
    u32 StartCodec(i32 nHwUse);
    static TVXCameraParam GetCaptrueParam(const TVXCaptureDevInfo& info, i32 nWantW, i32 nWantH);

    TFrameSink m_pfnSink = nullptr;
    TFrameSink m_pfnFrame = nullptr;  // set by each capture start, before the encoder runs
    void* m_pUser = nullptr;
    PushLibHandle m_hDll;
    std::atomic<u32> m_dwFrameCount{0};  // encoder thread
    // The tick a picture is sent with: its capture time on the stream's
    // tick clock; without one, its arrival.
    u32 VideoTick(u64 qwCaptureMs);
    CCaptureTick* m_pTick = nullptr;
    CStreamTick m_tVideoTick;  // encoder thread
    VideoCodecInfo m_tCodecInfo{};       // written on the Zep task while no encoder runs
    TVXCameraParam m_tCamParam{};
    BOOL32 m_bCapStarted = FALSE;
    BOOL32 m_bDesktop = FALSE;
};

class CNexoPlayAdp {
public:
    CNexoPlayAdp() = default;
    virtual ~CNexoPlayAdp();
    CNexoPlayAdp(const CNexoPlayAdp&) = delete;
    CNexoPlayAdp& operator=(const CNexoPlayAdp&) = delete;

    BOOL32 Init();
    BOOL32 IsLoaded() const { return m_hDll != nullptr; }

    i32 GetLastError(i32 nPort);
    i32 GetPort(const char* szCompany, i32 bHwDecode, i32* pnPort);
    i32 OpenStream(unsigned long hWnd, i32* pnPort);
    i32 PlaySoundA(i32 nPort);
    i32 InputVideoData(i32 nPort, tagRawData* pData);
    i32 InputAudioData(i32 nPort, tagRawData* pData);
    i32 OpenCaptureAudio(i32* pnPort, void* pContext, TFrameSink pfnSink);
    i32 CloseCaptureAudio(i32 nPort);
    i32 GetCapMute(i32 nPort, i32* pnMute);
    i32 SetCapMute(i32 nPort, i32 nMute);
    i32 GetAudCapVolume(i32 nPort, i32* pnVolume);
    i32 SetAudCapVolume(i32 nPort, i32 nVolume);
    i32 InputPreviewFrame(i32 nPort, const FRAMEHDR* pFrame);
    // The clock the sound is stamped on (the pipeline's; outlives the capture).
    void SetTick(CCaptureTick* p) { m_pTick = p; }

    // The capture callback given to the playing library.
    static void OnCapturedAudio(__tVXFrameInfo* pFrame, void* pUser);

private:
    // What a call answers when the entry point is missing: 0, logged or not.
    enum class Missing { Log, Quiet };
    bool Loaded(const char* szFn) const;
    // An entry point of the playing library through the generic forwarder:
    // 0 without the library or the entry point (szFn names the caller in the log).
    template <class Fn, class... A>
    i32 Call(const char* szFn, const nexort::TDllEntry<Fn>& e, Missing how, A... args);
    void Unload();
    i32 FreePort(i32 nPort);

    PushLibHandle m_hDll;
    TFrameSink m_pfnFrame = nullptr;  // set before the capture opens
    void* m_pUser = nullptr;
    CCaptureTick* m_pTick = nullptr;
    CStreamTick m_tAudioTick;  // capture thread
};
