#pragma once
// Capture devices: one 10 ms frame of microphone and one of loopback per
// call. CAudioCoreCap records from the sound server; CAudioCapWinmm reads
// ALSA's default device and has no loopback.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "audcap/vxaudiocapture.h"
#include "nexort/loopbuf.h"
#include "platform/soundcap.h"

constexpr u32 AC_FRAME_BYTES = 32768;

// PCM frame between the devices and the processing stages.
struct TAudPcmFrame {
    u32 dwSampleRate = 0;  // Hz
    u32 dwChannels = 0;
    u32 dwBits = 0;
    u32 dwLength = 0;      // bytes in abyData
    u64 qwCaptureUs = 0;   // when the first sample was captured (plat::MonotonicUs); 0 unknown
    alignas(8) u8 abyData[AC_FRAME_BYTES];
};

class CBaseAudioCapture {
public:
    virtual ~CBaseAudioCapture() = default;
    virtual int Close() { return VXACAP_ERR_DEVICE; }
    virtual int Open(u32 /*dwThreadId*/, u32 /*dwUnused*/, u32 /*dwRate*/, u32 /*dwChannels*/, u32 /*dwBits*/,
                     u32 /*dwBufBytes*/, bool /*bLoopbackOnly*/) {
        return VXACAP_ERR_DEVICE;
    }
    virtual int CaptureAFrame(TAudPcmFrame* /*pCap*/, TAudPcmFrame* /*pLoop*/) { return VXACAP_ERR_DEVICE; }
    // Two operations nothing calls.
    virtual int Reserved1(void*, void*) { return VXACAP_ERR_DEVICE; }
    virtual int Reserved2(void*, void*) { return VXACAP_ERR_DEVICE; }
};

// Capture times of the bytes that passed through a ring: each block written
// brings the capture time of its first byte; a byte's time is its block's
// plus its distance into the stream at the stream's byte rate.
class CRingClock {
public:
    void Start(u32 dwBytesPerSec);
    // A block of n bytes was written, its first byte captured at qwUs.
    void Wrote(u32 n, u64 qwUs);
    // n bytes were taken; returns the capture time of the first of them.
    u64 Took(u32 n);

private:
    struct TAnchor {
        u64 qwPos;  // stream byte of the block's first byte
        u64 qwUs;
    };
    u32 m_dwBytesPerSec = 0;
    u64 m_qwWritten = 0, m_qwRead = 0;
    std::deque<TAnchor> m_dqAnchors;
};

class CAudioCoreCap final : public CBaseAudioCapture {
public:
    ~CAudioCoreCap() override;
    int Close() override;
    // Opens the default source (microphone) and the default sink's monitor
    // (loopback); the format arguments are not used: each stream runs at its
    // source's own rate and channels, in 16 bits.
    int Open(u32 dwThreadId, u32 dwUnused, u32 dwRate, u32 dwChannels, u32 dwBits, u32 dwBufBytes,
             bool bLoopbackOnly) override;
    // Never blocks.
    int CaptureAFrame(TAudPcmFrame* pCap, TAudPcmFrame* pLoop) override;

private:
    struct RingFree {
        void operator()(TCacheBuffer* p) const { FreeBuffer(p); }
    };
    using Ring = std::unique_ptr<TCacheBuffer, RingFree>;
    // Called on the sound server's thread.
    void OnData(bool bLoop, const void* p, std::size_t n, u64 qwCaptureUs);
    // Moves 10 ms from the ring into the frame; false when less is held.
    bool TakeTenMs(TCacheBuffer* ring, CRingClock& clock, const plat::SoundFormat& f, TAudPcmFrame* pFrame);
    // Keeps the loopback at most 10 ms behind the microphone.
    void DropLoopbackLag();

    std::unique_ptr<plat::SoundRecorder> m_pServer;
    bool m_bCap = false;             // capture stream running
    bool m_bLoop = false;            // loopback stream running
    plat::SoundFormat m_tCapFormat;  // 16 bits at these
    plat::SoundFormat m_tLoopFormat;
    bool m_bLoopbackOnly = false;

    std::mutex m_csRing;             // guards both rings: filled on the server's thread
    Ring m_pCapRing;                 // 32768 bytes
    Ring m_pLoopRing;
    CRingClock m_tCapClock;          // capture times of the rings' bytes (m_csRing)
    CRingClock m_tLoopClock;
    std::atomic<bool> m_bCapGap{false};   // the server lost microphone data
    std::atomic<bool> m_bLoopGap{false};
};

class CAudioCapWinmm final : public CBaseAudioCapture {
public:
    ~CAudioCapWinmm() override;
    int Close() override;
    // ALSA "default" at the given rate, channels and bits; reads of dwBufBytes.
    int Open(u32 dwThreadId, u32 dwUnused, u32 dwRate, u32 dwChannels, u32 dwBits, u32 dwBufBytes,
             bool bLoopbackOnly) override;
    // Blocks for one buffer; the loopback frame is not touched.
    int CaptureAFrame(TAudPcmFrame* pCap, TAudPcmFrame* pLoop) override;

private:
    std::unique_ptr<plat::AlsaCapture> m_pDev;
    std::unique_ptr<u8[]> m_pBuf;
    u32 m_dwBufBytes = 0;
    u32 m_dwRate = 0;
    u32 m_dwChannels = 0;
    u32 m_dwBits = 0;
    bool m_bLoopbackOnly = false;
};
