// Capture devices over the platform's sound layer.
#include "acdevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nexort/nexolog.h"
#include "platform/clock.h"

namespace {
constexpr const char* kTag = "AudioCapture";
// A ring holds this much of its stream: some sources hand their sound over
// in blocks of a second or more, asked for small fragments or not.
constexpr u32 kRingMs = 4000;
// Each ring holds 4 s of 16-bit sound and at least this much: 48000 Hz stereo gives 2 x 2 x 48000
// / 1000 x 4000 = 768000 bytes.
constexpr u32 kMinRingBytes = 32768;
// About 10 ms per block from the server.
u32 TenMsBytes(const plat::SoundFormat& f) { return f.channels * 2 * (f.rate / 100); }
u32 RingBytes(const plat::SoundFormat& f) {
    return std::max(kMinRingBytes, f.channels * 2 * f.rate / 1000 * kRingMs);
}
// Converts bytes of 16-bit sound to milliseconds, 0 for a format with no rate or channels: 19200
// bytes at 48000 Hz stereo is 19200 x 1000 / 192000 = 100 ms.
u32 MsOf(u64 qwBytes, const plat::SoundFormat& f) {
    const u64 perSec = u64{f.rate} * f.channels * 2;
    return perSec ? static_cast<u32>(qwBytes * 1000 / perSec) : 0;
}
}  // namespace

// ---------------------------------------------------------------- overflow

bool CRingOverflow::Dropped(u32 dwBytes, u64 qwNowUs) {
    // Every drop is counted, but the result is true only on the first drop and then once a second
    // has passed since the last true; the caller then logs the totals and calls Reported to clear
    // them.
    m_qwBytes += dwBytes;
    ++m_dwTimes;
    if (m_qwLastUs != 0 && qwNowUs - m_qwLastUs < 1000000u) return false;
    m_qwLastUs = qwNowUs;
    return true;
}

void CRingOverflow::Reported() {
    m_qwBytes = 0;
    m_dwTimes = 0;
}

// ---------------------------------------------------------------- capture times

void CRingClock::Start(u32 dwBytesPerSec) {
    // Bytes per second of the stream; zero turns the clock off, so Wrote and OldestOf do nothing.
    m_dwBytesPerSec = dwBytesPerSec;
    m_qwEndUs = 0;
}

void CRingClock::Wrote(u32 n, u64 qwUs) {
    if (m_dwBytesPerSec == 0) return;
    const u64 dur = u64{n} * 1000000u / m_dwBytesPerSec;
    // m_qwEndUs is the capture time just past the newest byte: the block's own stamp plus its
    // duration, or now when the server gives no stamp; 1920 bytes at 192000 B/s stamped 5000000 us
    // ends at 5010000.
    m_qwEndUs = qwUs != 0 ? qwUs + dur : plat::MonotonicUs();
}

// Counts back from the newest end by the duration of the bytes still held; gives 0 before any
// write or when that span reaches before zero.
u64 CRingClock::OldestOf(u32 dwHeld) const {
    if (m_qwEndUs == 0 || m_dwBytesPerSec == 0) return 0;
    const u64 back = u64{dwHeld} * 1000000u / m_dwBytesPerSec;
    return m_qwEndUs > back ? m_qwEndUs - back : 0;
}

// ---------------------------------------------------------------- sound server

CAudioCoreCap::~CAudioCoreCap() { Close(); }

int CAudioCoreCap::Close() {
    // Stops the server's thread first: no callback touches the rings after it.
    m_pServer.reset();
    m_bCap = m_bLoop = false;
    // The rings are released under the lock, so a reader holding it finishes first.
    std::lock_guard lk(m_csRing);
    m_pCapRing.reset();
    m_pLoopRing.reset();
    return 0;
}

void CAudioCoreCap::OnData(bool bLoop, const void* p, std::size_t n, u64 qwCaptureUs) {
    // Runs on the server's thread for each block and writes it to the capture or loopback ring
    // under the ring lock, trimming so the newest sound always fits.
    std::lock_guard lk(m_csRing);
    TCacheBuffer* ring = bLoop ? m_pLoopRing.get() : m_pCapRing.get();
    if (!ring) return;
    const plat::SoundFormat& f = bLoop ? m_tLoopFormat : m_tCapFormat;
    // size is the ring's whole capacity, readable plus free space.
    const u32 size = AvailableRead(ring) + AvailableWrite(ring);
    if (n > size) {
        // Only the newest part of a block larger than the whole ring fits.
        p = static_cast<const u8*>(p) + (n - size);
        // Cutting the front of the block moves its capture stamp forward by the duration of the
        // part cut off.
        if (qwCaptureUs != 0) qwCaptureUs += u64{MsOf(n - size, f)} * 1000u;
        Overflowed(bLoop, static_cast<u32>(n - size));
        n = size;
    }
    if (AvailableWrite(ring) < n) {
        // The reader fell behind by the whole ring: its oldest sound goes, so
        // that what it reads next stays in order with what follows.
        const u32 drop = static_cast<u32>(n) - AvailableWrite(ring);
        // A 1920-byte block with 1000 bytes free moves the read pointer on by 920 bytes before the
        // write.
        MoveReadPtr(ring, static_cast<int>(drop));
        ResetCachePos(ring);
        Overflowed(bLoop, drop);
    }
    WriteBuffer(ring, p, static_cast<u32>(n));
    (bLoop ? m_tLoopClock : m_tCapClock).Wrote(static_cast<u32>(n), qwCaptureUs);
}

// Goes through the once-a-second throttle and turns the bytes dropped since the last report into
// milliseconds of that stream's format.
void CAudioCoreCap::Overflowed(bool bLoop, u32 dwBytes) {
    CRingOverflow& o = bLoop ? m_tLoopOverflow : m_tCapOverflow;
    if (!o.Dropped(dwBytes, plat::MonotonicUs())) return;
    const plat::SoundFormat& f = bLoop ? m_tLoopFormat : m_tCapFormat;
    NexoPrintLog(NEXO_LOG_ERROR, kTag, "%s ring full: %u ms of sound dropped (%u times) since the last report\n",
                 bLoop ? "loopback" : "capture", MsOf(o.Bytes(), f), o.Times());
    o.Reported();
}

// The first six arguments are ignored; the formats come from the server's default source and
// monitor. Loopback-only mode needs the monitor; otherwise the microphone is required and the
// monitor is optional.
int CAudioCoreCap::Open(u32, u32, u32, u32, u32, u32, bool bLoopbackOnly) {
    m_bLoopbackOnly = bLoopbackOnly;
    int hr = 0;
    m_pServer = plat::SoundRecorder::Connect("AudioCapture", &hr);
    // hr carries Connect's error, which can be a negative sound-server code passed on to the
    // caller.
    if (!m_pServer) return hr;

    bool bHaveCap = false, bHaveLoop = false;
    if (bLoopbackOnly) {
        if ((hr = m_pServer->SourceFormat(plat::kDefaultMonitor, &m_tLoopFormat)) != 0) {
            NexoPrintLog(NEXO_LOG_WARN, kTag, "Get RendDevice failed, hr=%d\n", hr);
            Close();
            return hr;
        }
        bHaveLoop = true;
    } else {
        if ((hr = m_pServer->SourceFormat(plat::kDefaultSource, &m_tCapFormat)) != 0) {
            NexoPrintLog(NEXO_LOG_WARN, kTag, "Get CapDevice failed, hr=%d\n", hr);
            Close();
            return hr;
        }
        bHaveCap = true;
        if (const int r = m_pServer->SourceFormat(plat::kDefaultMonitor, &m_tLoopFormat); r != 0)
            NexoPrintLog(NEXO_LOG_WARN, kTag, "Get RendDevice failed, hr=%d\n", r);
        else
            bHaveLoop = true;
    }

    // The rings exist before the first block can arrive.
    {
        std::lock_guard lk(m_csRing);
        // Both rings are created in every mode, so each reader finds its ring present.
        m_pCapRing.reset(CreateBuffer(RingBytes(m_tCapFormat), 1));
        m_pLoopRing.reset(CreateBuffer(RingBytes(m_tLoopFormat), 1));
        m_tCapOverflow = CRingOverflow{};
        m_tLoopOverflow = CRingOverflow{};
        if (!m_pCapRing || !m_pLoopRing) {
            m_pCapRing.reset();
            m_pLoopRing.reset();
            m_pServer.reset();
            // A ring that cannot be created releases everything and returns 6.
            return 6;
        }
    }
    // Gap flags, the lag tracker and the clocks are reset on each open, so nothing from a previous
    // open carries over.
    m_bCapGap = m_bLoopGap = false;
    m_tLag = CLoopbackLag{};
    {
        std::lock_guard lk(m_csRing);
        // The clocks get bytes per second of 16-bit sound, matching the factor 2 in TenMsBytes and
        // RingBytes.
        m_tCapClock.Start(m_tCapFormat.rate * m_tCapFormat.channels * 2);
        m_tLoopClock.Start(m_tLoopFormat.rate * m_tLoopFormat.channels * 2);
    }

    if (bHaveCap) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "CAP samplerate:%d\n", static_cast<int>(m_tCapFormat.rate));
        // A microphone above 48000 Hz fails the whole open with 4002, whereas a monitor above it
        // only leaves loopback off.
        if (m_tCapFormat.rate > 48000) {
            Close();
            return VXACAP_ERR_RATE_HIGH;
        }
        // The server is asked for about 10 ms blocks; the data callback fills the ring, and the
        // gap callback raises a flag that CaptureAFrame turns into an error on its next call.
        hr = m_pServer->StartRecord(
            plat::kDefaultSource, m_tCapFormat, TenMsBytes(m_tCapFormat),
            [this](const void* p, std::size_t n, u64 us) { OnData(false, p, n, us); }, [this] { m_bCapGap = true; });
        if (hr != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "m_CapAudioClient->Initialize failed, hr=%d\n", hr);
            Close();
            return hr;
        }
        m_bCap = true;
    }
    if (bHaveLoop) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "REN samplerate:%d\n", static_cast<int>(m_tLoopFormat.rate));
        if (m_tLoopFormat.rate > 48000) {
            NexoPrintLog(NEXO_LOG_WARN, kTag, "m_RenWaveFormat->nSamplesPerSec > 48000\n");
        } else if (const int r = m_pServer->StartRecord(
                       plat::kDefaultMonitor, m_tLoopFormat, TenMsBytes(m_tLoopFormat),
                       [this](const void* p, std::size_t n, u64 us) { OnData(true, p, n, us); },
                       [this] { m_bLoopGap = true; });
                   r != 0) {
            NexoPrintLog(NEXO_LOG_WARN, kTag, "m_RenWaveFormat->Initialize failed, hr=%d\n", r);
        } else {
            m_bLoop = true;
        }
        // A loopback failure never fails the open: it returns 0 with m_bLoop false, and
        // CaptureAFrame then gives 4101 in loopback-only mode or 4102 otherwise.
        if (!m_bLoop) NexoPrintLog(NEXO_LOG_WARN, kTag, "m_RenAudioClient bRenAudioClentOK is FALSE.\n");
    }
    return 0;
}

bool CAudioCoreCap::TakeTenMs(TCacheBuffer* ring, CRingClock& clock, const plat::SoundFormat& f,
                              TAudPcmFrame* pFrame) {
    // Appends exactly one 10 ms block from the ring to the frame, or nothing.
    const u32 n = TenMsBytes(f);
    std::lock_guard lk(m_csRing);
    // A frame that cannot take another 10 ms keeps the data in the ring.
    if (AvailableRead(ring) < n || pFrame->dwLength + n > AC_FRAME_BYTES) return false;
    // The frame's capture time is set only for its first block, as the time of the oldest byte
    // still in the ring.
    if (pFrame->dwLength == 0) pFrame->qwCaptureUs = clock.OldestOf(AvailableRead(ring));
    ReadBuffer(ring, nullptr, pFrame->abyData + pFrame->dwLength, n, 1);
    ResetCachePos(ring);
    pFrame->dwLength += n;
    return true;
}

// Keeps the smallest loopback surplus over kWindow calls, so short spikes are ignored, and at the
// end of each window returns the 10 ms blocks to drop: a minimum of 45 ms gives (45 - 10) / 10 =
// 3, leaving 15 ms ahead.
int CLoopbackLag::Blocks(int nCapMs, int nLoopMs) {
    const int surplus = nLoopMs - nCapMs;
    m_nMinSurplusMs = m_nCalls == 0 ? surplus : std::min(m_nMinSurplusMs, surplus);
    if (++m_nCalls < kWindow) return 0;
    m_nCalls = 0;
    // One block of surplus is the stream's own granularity; more is trimmed
    // back to 10 to 20 ms.
    return m_nMinSurplusMs > 20 ? (m_nMinSurplusMs - 10) / 10 : 0;
}

void CAudioCoreCap::DropLoopbackLag() {
    // Each call moves at most 10 ms of each stream, so loopback that arrived
    // ahead of the microphone (its stream started first, or the server once
    // held the microphone back) would stay ahead for good, and the echo
    // reference would trail the echo it is to remove.
    std::lock_guard lk(m_csRing);
    const u32 capBlock = TenMsBytes(m_tCapFormat), loopBlock = TenMsBytes(m_tLoopFormat);
    // A format with no rate has no block size, so there is nothing to compare.
    if (capBlock == 0 || loopBlock == 0) return;
    // Fill levels in ms, rounded down to whole 10 ms blocks: 2000 bytes with a 1920-byte block
    // counts as 10 ms.
    const int capMs = static_cast<int>(AvailableRead(m_pCapRing.get()) * 10 / capBlock);
    const int loopMs = static_cast<int>(AvailableRead(m_pLoopRing.get()) * 10 / loopBlock);
    // Never drops more whole blocks than the loopback ring holds.
    const int n = std::min(m_tLag.Blocks(capMs, loopMs), loopMs / 10);
    if (n <= 0) return;
    MoveReadPtr(m_pLoopRing.get(), static_cast<int>(loopBlock) * n);
    ResetCachePos(m_pLoopRing.get());
    NexoPrintLog(NEXO_LOG_DEBUG, kTag, "loopback %d ms behind, dropped\n", n * 10);
}

int CAudioCoreCap::CaptureAFrame(TAudPcmFrame* pCap, TAudPcmFrame* pLoop) {
    // Takes one 10 ms microphone block and one 10 ms loopback block, or only the loopback in
    // loopback-only mode; a microphone block already appended stays in pCap when the loopback step
    // then fails.
    if (!pCap || !pLoop) return 36;
    if ((!m_bLoopbackOnly && !m_bCap) || (m_bLoopbackOnly && !m_bLoop)) return VXACAP_ERR_NO_CLIENT;
    if (!m_pServer->Good()) {
        // The server went away: nothing more comes on these streams. The
        // stream reopens the device until the server is back.
        if (!m_bLost) NexoPrintLog(NEXO_LOG_ERROR, kTag, "sound server connection lost: capture stopped\n");
        // m_bLost keeps the message to the first failing call.
        m_bLost = true;
        return VXACAP_ERR_DEVICE;
    }

    if (m_bCap) {
        // exchange clears the gap flag as it reads it, so one discontinuity gives one 4001 and the
        // next call carries on.
        if (m_bCapGap.exchange(false)) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "m_CapCaptureClient->GetBuffer  flags:%d %d framesAvailable:%d\n", 1,
                         0, 0);
            return VXACAP_ERR_DEVICE;
        }
        pCap->dwSampleRate = m_tCapFormat.rate;
        pCap->dwChannels = m_tCapFormat.channels;
        // Bits are always 16, the sample size the rings and clocks are sized for.
        pCap->dwBits = 16;
        if (!TakeTenMs(m_pCapRing.get(), m_tCapClock, m_tCapFormat, pCap)) {
            NexoPrintLog(NEXO_LOG_FRAME, kTag, "CAudioCoreCap::CaptureAFrame read cap data failed:%d",
                         static_cast<int>(AvailableRead(m_pCapRing.get())));
            return VXACAP_ERR_NO_DATA;
        }
    }
    if (!m_bLoop) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "NULL == m_RenCaptureClient \n");
        return VXACAP_ERR_NO_DATA;
    }
    pLoop->dwSampleRate = m_tLoopFormat.rate;
    pLoop->dwChannels = m_tLoopFormat.channels;
    pLoop->dwBits = 16;
    if (m_bLoopGap.exchange(false)) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "m_RenCaptureClient->GetBuffer  flags:%d\n", 1);
        return VXACAP_ERR_LOOP_GAP;
    }
    // Lag is trimmed only when both streams run, just before the loopback block is taken.
    if (m_bCap) DropLoopbackLag();
    if (!TakeTenMs(m_pLoopRing.get(), m_tLoopClock, m_tLoopFormat, pLoop)) {
        NexoPrintLog(NEXO_LOG_FRAME, kTag, "CAudioCoreCap::CaptureAFrame read rend data failed:%d",
                     static_cast<int>(AvailableRead(m_pLoopRing.get())));
        return VXACAP_ERR_NO_DATA;
    }
    return 0;
}

// ---------------------------------------------------------------- ALSA

CAudioCapWinmm::~CAudioCapWinmm() { Close(); }

int CAudioCapWinmm::Close() {
    // Returns 4007 when no device is open, so a second close reports it.
    if (!m_pDev) return VXACAP_ERR_NOT_OPEN;
    m_pDev.reset();
    m_pBuf.reset();
    return 0;
}

int CAudioCapWinmm::Open(u32, u32, u32 dwRate, u32 dwChannels, u32 dwBits, u32 dwBufBytes, bool bLoopbackOnly) {
    m_bLoopbackOnly = bLoopbackOnly;
    const u32 frameBytes = dwChannels * dwBits / 8;
    // The buffer must hold at least one sample frame and at most AC_FRAME_BYTES; the device is
    // opened with dwBufBytes / frameBytes frames, so 1920 bytes of 16-bit stereo is 480 frames.
    if (frameBytes == 0 || dwBufBytes < frameBytes || dwBufBytes > AC_FRAME_BYTES) return VXACAP_ERR_OPEN;
    int err = 0;
    m_pDev = plat::AlsaCapture::Open("default", dwRate, dwChannels, dwBits, dwBufBytes / frameBytes, &err);
    if (!m_pDev) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "waveInOpen failed, retno=%d\n", err);
        return VXACAP_ERR_OPEN;
    }
    // A failed buffer allocation closes the device again and returns 6.
    m_pBuf.reset(new (std::nothrow) u8[dwBufBytes]);
    if (!m_pBuf) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "malloc wdr[%d].lpData failed\n", 0);
        m_pDev.reset();
        return 6;
    }
    m_dwBufBytes = dwBufBytes;
    // The rate reported in frames is the device's own, not dwRate.
    m_dwRate = m_pDev->Rate();
    m_dwChannels = dwChannels;
    m_dwBits = dwBits;
    return 0;
}

int CAudioCapWinmm::CaptureAFrame(TAudPcmFrame* pCap, TAudPcmFrame*) {
    if (!pCap) return 36;
    // No loopback here: loopback-only mode can never be served.
    if (m_bLoopbackOnly) return VXACAP_ERR_NO_CLIENT;
    if (!m_pDev) return VXACAP_ERR_DEVICE;
    const u32 frameBytes = m_dwChannels * m_dwBits / 8;
    u64 us = 0;
    // Reads one whole buffer of frames; us receives the device's capture time.
    const long n = m_pDev->Read(m_pBuf.get(), m_dwBufBytes / frameBytes, &us);
    if (n < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "waveInAddBuffer failed, retno=%ld\n", n);
        // -ENOMEM maps to 4015, any other negative result to 4001.
        return n == -ENOMEM ? VXACAP_ERR_BUFFER : VXACAP_ERR_DEVICE;
    }
    const u32 got = static_cast<u32>(n) * frameBytes;
    // Only a full buffer is accepted: part of one gives 4010, nothing at all 4015.
    if (got != m_dwBufBytes) return got ? VXACAP_ERR_FORMAT : VXACAP_ERR_BUFFER;
    pCap->dwSampleRate = m_dwRate;
    pCap->dwChannels = m_dwChannels;
    pCap->dwBits = m_dwBits;
    // When the frame has no room left, the buffer is not appended, yet the call still returns 0.
    if (pCap->dwLength + got <= AC_FRAME_BYTES) {
        // The capture time is kept from the frame's first buffer.
        if (pCap->dwLength == 0) pCap->qwCaptureUs = us;
        std::memcpy(pCap->abyData + pCap->dwLength, m_pBuf.get(), got);
        pCap->dwLength += got;
    }
    return 0;
}
