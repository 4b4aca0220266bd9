#pragma once
// Capture devices: one 10 ms frame of microphone and one of loopback per
// call. CAudioCoreCap records from the sound server; CAudioCapWinmm reads
// ALSA's default device and has no loopback.
#include <atomic>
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

// How much of the loopback to drop so that it keeps pace with the
// microphone. The sound server hands each stream over in its own bursts, so
// for a moment either ring may hold tens of milliseconds more than the other;
// dropping on such a moment would shift the echo reference for good. Only a
// surplus of more than 20 ms that lasts a whole window (its smallest value in
// the window) is dropped, down to 10 to 20 ms.
class CLoopbackLag {
public:
    static constexpr int kWindow = 100;  // calls, one per 10 ms of microphone
    // Milliseconds each ring holds now; whole 10 ms blocks to drop.
    int Blocks(int nCapMs, int nLoopMs);

private:
    int m_nCalls = 0;
    int m_nMinSurplusMs = 0;  // of the current window
};

// Capture times of the bytes a ring holds: the server tells, with each block
// it hands over, when the block's first byte was captured; the ring keeps the
// time just after its newest byte, and an older byte's time is that less the
// bytes between them at the stream's byte rate. One figure per block, no
// smoothing: the stamps carry the server's own jitter (a millisecond or two).
class CRingClock {
public:
    void Start(u32 dwBytesPerSec);
    // A block of n bytes was written, its first byte captured at qwUs
    // (MonotonicUs; 0 when the server has not said: the block ends now).
    void Wrote(u32 n, u64 qwUs);
    // The capture time of the oldest of the dwHeld bytes the ring holds; 0
    // before the first block.
    u64 OldestOf(u32 dwHeld) const;

private:
    u32 m_dwBytesPerSec = 0;
    u64 m_qwEndUs = 0;  // capture time just after the newest byte; 0 none yet
};

// Sound a full ring dropped, reported at most once a second with what was
// dropped since the report before.
class CRingOverflow {
public:
    // Counts a drop; true when it is time to report.
    bool Dropped(u32 dwBytes, u64 qwNowUs);
    void Reported();
    u64 Bytes() const { return m_qwBytes; }
    u32 Times() const { return m_dwTimes; }

private:
    u64 m_qwBytes = 0;
    u32 m_dwTimes = 0;
    u64 m_qwLastUs = 0;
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
    // A ring dropped sound to take a new block (under m_csRing).
    void Overflowed(bool bLoop, u32 dwBytes);
    CLoopbackLag m_tLag;  // under m_csRing

    std::unique_ptr<plat::SoundRecorder> m_pServer;
    bool m_bCap = false;             // capture stream running
    bool m_bLoop = false;            // loopback stream running
    plat::SoundFormat m_tCapFormat;  // 16 bits at these
    plat::SoundFormat m_tLoopFormat;
    bool m_bLoopbackOnly = false;
    bool m_bLost = false;            // the server's loss is logged

    std::mutex m_csRing;             // guards both rings: filled on the server's thread
    Ring m_pCapRing;                 // 4 s of the stream, at least 32768 bytes
    Ring m_pLoopRing;
    CRingClock m_tCapClock;          // capture times of the rings' bytes (m_csRing)
    CRingClock m_tLoopClock;
    CRingOverflow m_tCapOverflow;    // (m_csRing)
    CRingOverflow m_tLoopOverflow;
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
