#pragma once
// A player stream: the PCM ring and format, the play thread that writes the
// ring in 10 ms frames to the output device, and the port's callbacks.
//
// Locks, in this order: the port lock (the manager's, around every call
// below), the stream lock, the device lock. The play thread never holds the
// stream lock while it calls the device.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "apdevice.h"
#include "apring.h"
#include "platform/thread.h"

class CAPStream {
public:
    explicit CAPStream(int nPort);
    ~CAPStream();  // stops the play thread and releases the device
    CAPStream(const CAPStream&) = delete;
    CAPStream& operator=(const CAPStream&) = delete;

    // Allocates the ring: 0 or 6.
    int Init();

    // Starting sound: the play thread (when there is none) and the
    // sound-server device on the sink (empty: default). 0, 5014 or 5008.
    int PlaySound(const char* szDevice, int nUnlimited);
    // APStreamStopPlay: ends the play thread, releases the device and
    // silences the ring's bytes (their positions stay).
    void StopPlay();
    // APStreamSetRenderType: binds and opens a device of kind 0 or 2 (5002
    // for others, 5008 when it does not open).
    int SetRenderType(int nKind);
    int RenderType();
    // Mutex sound: a flag that differs from nSound is set, the ring emptied
    // and the device bound again with the current kind (1) or released (0).
    void SetSoundFlag(int nSound);
    int SoundFlag();

    // APStreamInputAFrame: the frame's checks, the ring and the clock.
    int InputAFrame(const __tVXFrameInfo& f);
    bool IsPlaying();

    int SetVolume(u32 dwVolume);
    int GetVolume(short* pnVolume);
    // Buffered time in ms; -1 without a format.
    int BufferedMs();
    int SetPlayDelay(u32 dwStartMs, u32 dwMaxMs);
    void GetPlayDelay(u32* pdwStartMs, u32* pdwMaxMs);
    void SetAecCB(PFN_VXAP_AecCallBack pfn, void* pUser);
    void SetClockCB(PFN_VXAP_ClockCallBack pfn, void* pUser);
    void SetEosCB(PFN_VXAP_EosCallBack pfn, void* pUser);
    void SetEosSignal();
    void Pause(int nPause);
    void ResetBuf();
    int SavePcm(const char* szPath);
    int Port() const { return m_nPort; }

private:
    struct TFormat {
        u32 dwRate = 192001, dwChannels = 3, dwBits = 34;  // match no real format
        u32 BlockAlign() const { return dwBits / 8 * dwChannels; }
        // (rate / 1000, whole samples) x 10 ms
        u32 FrameBytes() const { return dwRate / 1000 * BlockAlign() * 10; }
        u32 MsOf(u32 dwBytes) const;
        u32 BytesOf(u32 dwMs) const { return static_cast<u32>(u64{dwRate} * dwMs / 1000) * BlockAlign(); }
        bool operator==(const TFormat&) const = default;
    };

    void AudPlayTask();
    // Under the device lock: ctrl 7 with the format (6011 counts as success),
    // then the volume. 5001 without a device that can write.
    int SetDevParam(const TFormat& f, u32 dwFrameBytes);
    // Writes until the device took the frame, gave another answer, or the
    // port stops; the frame then goes to the echo-reference callback. False
    // when given up because of the stop.
    bool WritePcm2Driver(const u8* pFrame, u32 dwLength, const TFormat& f, PFN_VXAP_AecCallBack pfnAec,
                         void* pAecUser);
    // With nothing to play: tops the device up with silence, a frame at a
    // time while it has room, and answers how long (ms) it can go on
    // playing; -1 when there is no sound card to feed.
    int KeepDeviceFed();
    // At the end of stream: waits (bounded) until the device has played what
    // it holds, then the end-of-stream callback; the signal is cleared.
    void DrainAndSignalEos();
    // Under the device lock: releases the device and binds kind nKind's
    // table, opening the object; 5008 when it does not open.
    int BindLocked(int nKind);
    u8 SilentByte() const { return m_tFormat.dwBits == 8 ? 0x80 : 0; }

    const int m_nPort;

    // The stream lock guards everything down to the callbacks.
    std::mutex m_csStream;
    std::condition_variable m_cvStop;   // the play thread cleared m_bStop
    std::condition_variable m_cvWork;   // for the play thread: sound came, or stop, pause or end of stream changed
    CAPRing m_tRing;
    TFormat m_tFormat;
    int m_nSound = 1;                   // 1: this port may sound
    u32 m_dwStartMs = 200;              // start amount
    u32 m_dwStartRemainMs = 200;        // waited for once after each start
    u32 m_dwMaxBufMs = 0xFFFFFFFF;      // maximum buffered time; all ones: none
    bool m_bPlaying = false;
    bool m_bPause = false;
    bool m_bEos = false;
    CAPClock m_tClock;
    u32 m_dwLastFrameId = 0;
    PFN_VXAP_AecCallBack m_pfnAec = nullptr;
    void* m_pAecUser = nullptr;
    PFN_VXAP_ClockCallBack m_pfnClock = nullptr;
    void* m_pClockUser = nullptr;
    PFN_VXAP_EosCallBack m_pfnEos = nullptr;
    void* m_pEosUser = nullptr;

    // Set under the stream lock; read anywhere.
    std::atomic<bool> m_bStop{true};

    // The device lock guards these.
    std::mutex m_csDevice;
    CAPDevice m_tDevice;
    int m_nKind = VXAP_RENDER_NONE;
    u32 m_dwVolume = 0xFFFF;
    std::string m_strDevice;            // the sink of the last start

    // Under the port lock only.
    std::unique_ptr<plat::Thread> m_pThread;
    u32 m_dwThreadId = 0;
};
