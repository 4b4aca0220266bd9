// The player stream: feeding, the play thread and its device writes.
#include "apstream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "nexort/nexolog.h"
#include "platform/clock.h"

namespace {
// Tag on every log line this file writes.
constexpr const char* kTag = "AudioPlayer";
// Input frames longer than 49152 bytes are refused.
constexpr u32 kMaxFrameLength = 0xC000;
// When the ring overflows, it is cut back to its newest 60 ms.
constexpr u32 kKeepOnFullMs = 60;
// 10 ms at up to 48000 Hz (the largest rate the record's 16-bit field holds
// among the accepted ones), 4-byte samples, two channels, with room to spare.
constexpr u32 kMaxPlayFrame = 16384;
// StopPlay logs and then waits again every 3 s until the play thread ends.
constexpr u32 kStopWaitLogMs = 3000;
// An idle port tops its device up with silence this long before the device
// would run out, and sleeps at least a frame's time between top-ups.
constexpr int kSilenceLeadMs = 3;
constexpr int kIdleWaitMinMs = 10;
}  // namespace

// Rounds down, and gives 0 while the format has no block size or rate. With a BlockAlign of 4 at
// 48000 Hz, 1920 bytes give 10 ms.
u32 CAPStream::TFormat::MsOf(u32 dwBytes) const {
    const u64 perSecond = u64{BlockAlign()} * dwRate;
    return perSecond ? static_cast<u32>(u64{dwBytes} * 1000 / perSecond) : 0;
}

// The ring is not allocated until Init.
CAPStream::CAPStream(int nPort) : m_nPort(nPort) {}

// Ends the play thread and releases the device before the members go.
CAPStream::~CAPStream() { StopPlay(); }

int CAPStream::Init() { return m_tRing.Alloc() ? 0 : VXAP_ERR_NO_MEMORY; }

// ---------------------------------------------------------------- host side

int CAPStream::PlaySound(const char* szDevice, int nUnlimited) {
    // The thread starts only on the first call. A later call only rebinds the device, to the
    // sound-server kind.
    if (!m_pThread) {
        {
            std::lock_guard lk(m_csStream);
            // A fresh start: the ring is emptied and the start delay re-armed. An unlimited
            // maximum becomes 560 ms unless nUnlimited is set. m_bStop is set so that the wait
            // below lasts until the thread clears it.
            m_tRing.Reset();
            m_dwStartRemainMs = m_dwStartMs;
            if (m_dwMaxBufMs == 0xFFFFFFFF && nUnlimited == 0) m_dwMaxBufMs = 560;
            m_bStop = true;
        }
        m_pThread = plat::Thread::Start([this] { AudPlayTask(); }, 1 << 20);
        if (!m_pThread) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]create AudPlayTask failed", m_nPort);
            return VXAP_ERR_THREAD;
        }
        m_dwThreadId = m_pThread->Id();
        m_pThread->SetPriority(plat::ThreadPriority::Highest);
        std::unique_lock lk(m_csStream);
        // Returns only once AudPlayTask has entered its loop. m_bPlaying becomes true then, so
        // frames are accepted only while a thread reads them.
        m_cvStop.wait(lk, [this] { return !m_bStop.load(); });
        m_bPlaying = true;
        m_bEos = false;
    } else {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "APStreamInit create once");
    }
    int r;
    {
        std::lock_guard lk(m_csDevice);
        m_strDevice = szDevice ? szDevice : "";
        // Always the sound-server kind here; a kind chosen earlier with SetRenderType is replaced.
        r = BindLocked(VXAP_RENDER_DSOUND);
    }
    // A device that will not open also stops the thread that was just started.
    if (r != 0) StopPlay();
    return r;
}

// The caller holds m_csDevice. m_nKind stays VXAP_RENDER_NONE unless the open succeeds. The sound
// card itself opens only at the first format set on the play thread.
int CAPStream::BindLocked(int nKind) {
    m_tDevice.Release();
    m_tDevice.Bind(nKind == VXAP_RENDER_WAVEOUT ? &APWinmmDevOps() : &APDSoundDevOps());
    m_nKind = VXAP_RENDER_NONE;
    const int r = m_tDevice.Open(m_dwThreadId, m_strDevice.empty() ? nullptr : m_strDevice.c_str(), m_dwVolume,
                                 m_nPort);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]open device failed: %d", m_nPort, r);
        m_tDevice.Release();
        return VXAP_ERR_DEVICE_OPEN;
    }
    m_nKind = nKind;
    return 0;
}

// With no thread running, this only releases the device and silences the ring, so calling it twice
// does no harm.
void CAPStream::StopPlay() {
    {
        std::lock_guard lk(m_csStream);
        // Cleared first, so APMgrInputAudioData refuses frames while the thread shuts down.
        m_bPlaying = false;
    }
    if (!m_pThread) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "astream delete once");
    } else {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "start quit AudPlayTask,port:%d,stream:%p", m_nPort,
                     static_cast<void*>(this));
        {
            std::lock_guard lk(m_csStream);
            m_bStop = true;
        }
        // Wakes the thread from any m_cvWork wait. WritePcm2Driver checks m_bStop before each
        // retry.
        m_cvWork.notify_all();
        // A thread is never killed: past 3 s this is logged and the wait goes on.
        if (!m_pThread->WaitExit(kStopWaitLogMs)) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]AudPlayTask still running after %u ms, waiting", m_nPort,
                         kStopWaitLogMs);
            while (!m_pThread->WaitExit(kStopWaitLogMs)) {
            }
        }
        m_pThread.reset();
        m_dwThreadId = 0;
        NexoPrintLog(NEXO_LOG_WARN, kTag, "end quit AudPlayTask,port:%d,stream:%p", m_nPort,
                     static_cast<void*>(this));
    }
    {
        std::lock_guard lk(m_csDevice);
        // Released only after the thread has ended, so no write can reach a released device
        // object.
        m_tDevice.Release();
    }
    std::lock_guard lk(m_csStream);
    // Silence keeps the read and write positions, unlike Reset.
    m_tRing.Silence(SilentByte());
}

// An unsupported kind also releases the device, leaving the port with no renderer.
int CAPStream::SetRenderType(int nKind) {
    if (nKind != VXAP_RENDER_WAVEOUT && nKind != VXAP_RENDER_DSOUND) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]render type %d not supported", m_nPort, nKind);
        std::lock_guard lk(m_csDevice);
        m_tDevice.Release();
        m_nKind = VXAP_RENDER_NONE;
        return VXAP_ERR_PARAM;
    }
    std::lock_guard lk(m_csDevice);
    return BindLocked(nKind);
}

int CAPStream::RenderType() {
    std::lock_guard lk(m_csDevice);
    return m_nKind;
}

// Returns at once when the flag is unchanged. The two locks are taken one after the other, never
// together.
void CAPStream::SetSoundFlag(int nSound) {
    {
        std::lock_guard lk(m_csStream);
        if (m_nSound == nSound) return;
        m_nSound = nSound;
        m_tRing.Reset();
    }
    std::lock_guard lk(m_csDevice);
    if (nSound == 0)
        m_tDevice.Release();
    else if (m_nKind == VXAP_RENDER_WAVEOUT || m_nKind == VXAP_RENDER_DSOUND)
        BindLocked(m_nKind);
}

int CAPStream::SoundFlag() {
    std::lock_guard lk(m_csStream);
    return m_nSound;
}

bool CAPStream::IsPlaying() {
    std::lock_guard lk(m_csStream);
    return m_bPlaying;
}

int CAPStream::InputAFrame(const __tVXFrameInfo& f) {
    const TFormat in{f.audio.m_wSampleRate, f.audio.m_wChannels, f.audio.m_wBitsPerSample};
    const u32 len = f.m_dwLength;
    const u32 block = in.BlockAlign();
    // Shorter than 2 ms: len / block samples x 1000 / rate < 2.
    if (len > kMaxFrameLength || block == 0 || u64{len} * 1000 < u64{2} * block * in.dwRate) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag,
                     "[%d]frame size error.FrameId:%d,FrameLen:%d,bitwidth:%d,samplerate:%d,channels:%d", m_nPort,
                     static_cast<int>(f.m_dwFrameId), static_cast<int>(len), in.dwBits, in.dwRate, in.dwChannels);
        return VXAP_ERR_PARAM;
    }
    if (len % block != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag,
                     "[%d]frame len error.FrameId:%d,FrameLen:%d,bitwidth:%d,samplerate:%d,channels:%d", m_nPort,
                     static_cast<int>(f.m_dwFrameId), static_cast<int>(len), in.dwBits, in.dwRate, in.dwChannels);
        return VXAP_ERR_PARAM;
    }

    std::lock_guard lk(m_csStream);
    // A port that another port has silenced refuses sound.
    if (m_nSound == 0) return VXAP_ERR_MUTED;
    // Bytes in the old format cannot be played in the new one, so a format change drops everything
    // buffered.
    if (!(in == m_tFormat)) {
        m_tFormat = in;
        m_tRing.Reset();
    }
    const u32 bufferedMs = m_tFormat.MsOf(m_tRing.Buffered());
    NexoPrintLog(NEXO_LOG_INFO, kTag, "Audio player buffer timeall:%d", static_cast<int>(bufferedMs));
    const u32 frameMs = m_tFormat.MsOf(len);
    const u32 keep = m_tFormat.BytesOf(kKeepOnFullMs);
    // For example, with a 560 ms maximum, 550 ms buffered and a 20 ms frame, 570 >= 560. The ring
    // keeps its newest 60 ms, and after the write it holds 80 ms.
    if ((m_tRing.Free() < len || u64{frameMs} + bufferedMs >= m_dwMaxBufMs) && m_tRing.Buffered() > keep) {
        m_tRing.KeepNewest(keep);
        NexoPrintLog(NEXO_LOG_INFO, kTag,
                     "[%d]Audio Player Stream:%p recv buf is full.Buf free len:%d,frame len:%d,iFrameTimeAll:%d,"
                     "uiMaxBufTimeLen:%d",
                     m_nPort, static_cast<void*>(this), static_cast<int>(m_tRing.Free()), static_cast<int>(len),
                     static_cast<int>(bufferedMs), static_cast<int>(m_dwMaxBufMs));
    }
    // Can still fail when the ring held 60 ms or less and still lacks room.
    if (!m_tRing.Write(f.m_pData, len)) return VXAP_ERR_PARAM;

    const u64 ts = f.m_qwMediaTimeStamp;
    // A clock of 0 means unset: the first frame, or a frame after SetClockCB. A gap in frame ids
    // re-anchors the clock to the media timestamp as well.
    if (m_tClock.Ms() == 0) {
        m_tClock.Set(ts);
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d] first Clock Time, frame ts %d,id:%d\n", m_nPort,
                     static_cast<int>(ts), static_cast<int>(f.m_dwFrameId));
    } else if (f.m_dwFrameId != m_dwLastFrameId + 1) {
        m_tClock.Set(ts);
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d] frame id jump, ts %d,id:%d\n", m_nPort, static_cast<int>(ts),
                     static_cast<int>(f.m_dwFrameId));
    }
    m_dwLastFrameId = f.m_dwFrameId;
    // Wakes the play thread, which may be waiting for the start amount or idling on silence.
    m_cvWork.notify_one();
    return 0;
}

// Stored even without a device, so the next open and every format set use it.
int CAPStream::SetVolume(u32 dwVolume) {
    std::lock_guard lk(m_csDevice);
    m_dwVolume = dwVolume & 0xFFFF;
    if (!m_tDevice.HasObject()) return VXAP_ERR_NULL;
    return m_tDevice.Ctrl(AP_DEV_VOLUME, &m_dwVolume);
}

int CAPStream::GetVolume(short* pnVolume) {
    std::lock_guard lk(m_csDevice);
    if (!m_tDevice.HasObject()) return VXAP_ERR_NULL;
    int v = 0;
    const int r = m_tDevice.Query(AP_DEV_VOLUME, &v);
    // The sound-server kind answers VXAP_ERR_DEVICE_OPEN until its card opens.
    if (r == VXAP_ERR_DEVICE_OPEN) {
        v = static_cast<int>(m_dwVolume);  // no sound card yet
    } else if (r != 0) {
        return r;
    }
    *pnVolume = static_cast<short>(v);
    return 0;
}

int CAPStream::BufferedMs() {
    std::lock_guard lk(m_csStream);
    // -1 until a frame has set a usable format.
    if (m_tFormat.BlockAlign() == 0 || m_tFormat == TFormat{}) return -1;
    return static_cast<int>(m_tFormat.MsOf(m_tRing.Buffered()));
}

int CAPStream::SetPlayDelay(u32 dwStartMs, u32 dwMaxMs) {
    // For example, 200 and 560 are accepted; 600 and 600 are refused.
    if (dwStartMs > 1200 || dwStartMs >= dwMaxMs) return VXAP_ERR_PARAM;
    std::lock_guard lk(m_csStream);
    // Re-arming the remaining delay makes a running thread wait again for that much sound before
    // it plays.
    m_dwStartMs = m_dwStartRemainMs = dwStartMs;
    m_dwMaxBufMs = dwMaxMs;
    return 0;
}

void CAPStream::GetPlayDelay(u32* pdwStartMs, u32* pdwMaxMs) {
    std::lock_guard lk(m_csStream);
    *pdwStartMs = m_dwStartMs;
    *pdwMaxMs = m_dwMaxBufMs;
}

void CAPStream::SetAecCB(PFN_VXAP_AecCallBack pfn, void* pUser) {
    std::lock_guard lk(m_csStream);
    m_pfnAec = pfn;
    m_pAecUser = pUser;
}

void CAPStream::SetClockCB(PFN_VXAP_ClockCallBack pfn, void* pUser) {
    std::lock_guard lk(m_csStream);
    m_pfnClock = pfn;
    m_pClockUser = pUser;
    // The next frame's timestamp re-anchors the clock.
    m_tClock.Set(0);
}

void CAPStream::SetEosCB(PFN_VXAP_EosCallBack pfn, void* pUser) {
    std::lock_guard lk(m_csStream);
    m_pfnEos = pfn;
    m_pEosUser = pUser;
}

void CAPStream::SetEosSignal() {
    std::lock_guard lk(m_csStream);
    // The thread acts on it once the ring holds less than a frame and no pause is set.
    m_bEos = true;
    m_cvWork.notify_one();
}

void CAPStream::Pause(int nPause) {
    std::lock_guard lk(m_csStream);
    m_bPause = nPause != 0;
    m_cvWork.notify_one();
}

void CAPStream::ResetBuf() {
    std::lock_guard lk(m_csStream);
    m_tRing.Reset();
    NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]ap resetnbuf \n", m_nPort);
}

int CAPStream::SavePcm(const char* szPath) {
    std::lock_guard lk(m_csDevice);
    m_tDevice.Ctrl(AP_DEV_DUMP, szPath);
    NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]ap saveppcm \n", m_nPort);
    return 0;
}

// ---------------------------------------------------------------- play thread

int CAPStream::SetDevParam(const TFormat& f, u32 dwFrameBytes) {
    // The caller holds m_csDevice. This runs for every frame: the sound-server kind ignores a
    // format and a volume equal to the stored ones, and opens the card only when the format
    // changes. VXAP_DEV_PARAM_SET counts as success.
    if (!m_tDevice.CanWrite()) return VXAP_ERR_NOTHING;
    const TAPDevParam p{f.dwRate, f.dwChannels, f.dwBits, dwFrameBytes};
    int r = m_tDevice.Ctrl(AP_DEV_FORMAT, &p);
    if (r != 0 && r != VXAP_DEV_PARAM_SET) return r;
    r = m_tDevice.Ctrl(AP_DEV_VOLUME, &m_dwVolume);
    return r;
}

// Retries until the frame is written or the stream stops. false means stopped. Any other device
// error drops the frame and returns true, so the clock still advances.
bool CAPStream::WritePcm2Driver(const u8* pFrame, u32 dwLength, const TFormat& f, PFN_VXAP_AecCallBack pfnAec,
                                void* pAecUser) {
    for (;;) {
        if (m_bStop) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]APStreamWritePcm2Driver :%d", m_nPort, 1);
            return false;
        }
        int r;
        {
            // The device lock is held for one attempt only, so host calls such as SetVolume can
            // get in between retries.
            std::lock_guard lk(m_csDevice);
            r = m_tDevice.Write(pFrame, dwLength);
            if (r == 0) {
                // The echo reference is exactly what the device accepted, given while the device
                // lock is still held. The sample rate is cut to 16 bits.
                if (pfnAec) {
                    __tVXFrameInfo ref{};
                    ref.m_pData = const_cast<u8*>(pFrame);
                    ref.m_dwLength = dwLength;
                    ref.audio.m_wChannels = static_cast<u16>(f.dwChannels);
                    ref.audio.m_wBitsPerSample = static_cast<u16>(f.dwBits);
                    ref.audio.m_wSampleRate = static_cast<u16>(f.dwRate);
                    pfnAec(&ref, pAecUser);
                }
                NexoPrintLog(NEXO_LOG_FRAME, kTag, "[%d]APStreamWritePcm2Driver ok :%d", m_nPort,
                             static_cast<int>(dwLength));
                return true;
            }
        }
        if (r == VXAP_DEV_NOT_READY) {
            // Not ready: a short sleep before the next try.
            plat::SleepMs(3);
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]APStreamWritePcm2Driver full :%d", m_nPort, r);
        } else if (r == VXAP_DEV_BUSY) {
            // The device waited for room already: try again at once.
            NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]APStreamWritePcm2Driver busy  :%d", m_nPort, r);
        } else {
            return true;
        }
    }
}

// -1 when there is no device to feed, which makes the caller wait without a timeout. 0 when the
// held time cannot be read.
int CAPStream::KeepDeviceFed() {
    std::lock_guard lk(m_csDevice);
    if (!m_tDevice.CanWrite()) return -1;
    if (m_tDevice.Write(nullptr, 0) == VXAP_DEV_NO_CARD) return -1;
    int held = 0;
    return m_tDevice.Query(AP_DEV_HELD_MS, &held) == 0 ? held : 0;
}

// Queries the device at most ten times, with 10 ms between them, and gives up early on a query
// error. Then it clears the end-of-stream flag and calls the callback with no lock held.
void CAPStream::DrainAndSignalEos() {
    // Waits (at most ten times 10 ms) until the device has played what it holds.
    for (int i = 0; i < 10; ++i) {
        int left = 0;
        int r;
        {
            std::lock_guard lk(m_csDevice);
            r = m_tDevice.Query(AP_DEV_BUFFERS_LEFT, &left);
        }
        if (r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]in apstream,audio stream end, get hw buffer left failed\n",
                         m_nPort);
            break;
        }
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d]in apstream,audio stream end,try get hw buffers left %d\n", m_nPort,
                     left);
        if (left <= 0) break;
        if (i == 9) {
            NexoPrintLog(NEXO_LOG_WARN, kTag,
                         "[%d]in apstream,audio stream end,try get hw buffer timeout buffers %d\n", m_nPort, left);
            break;
        }
        plat::SleepMs(10);
    }
    PFN_VXAP_EosCallBack pfn;
    void* user;
    {
        std::lock_guard lk(m_csStream);
        pfn = m_pfnEos;
        user = m_pEosUser;
        m_bEos = false;
    }
    if (pfn) pfn(user);
}

void CAPStream::AudPlayTask() {
    NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]play loop enter ", m_nPort);
    {
        std::lock_guard lk(m_csStream);
        // Clearing m_bStop and notifying releases the wait in PlaySound.
        m_bStop = false;
    }
    m_cvStop.notify_all();

    // One 16384-byte frame on this thread's stack. A frame larger than that is never read, and the
    // thread only idles.
    alignas(8) u8 frame[kMaxPlayFrame];
    bool bWasPaused = false;
    std::chrono::steady_clock::time_point tDropped;  // while paused: dropped up to here
    for (;;) {
        std::unique_lock lk(m_csStream);
        if (m_bStop) break;
        // A copy, so the steps outside the lock all use one format even if InputAFrame changes it.
        const TFormat f = m_tFormat;
        if (m_dwStartRemainMs != 0) {
            // For example, 16-bit stereo at 48000 Hz with 200 ms: 16 x 2 / 8 = 4 bytes, x 200 x
            // 48000 / 1000 = 38400 bytes.
            const u64 need = u64{f.dwBits} * f.dwChannels / 8 * m_dwStartRemainMs * f.dwRate / 1000;
            // Once the end of stream is signalled no more sound comes: what
            // is buffered plays at once, short of the start amount or not.
            if ((m_tRing.Buffered() < need && !m_bEos) || f == TFormat{}) {
                // Until more sound, the end of stream or the stop comes.
                m_cvWork.wait(lk);
                continue;
            }
            NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]start play,data len:%d,start play len:%d,start play timelen:%d",
                         m_nPort, static_cast<int>(m_tRing.Buffered()), static_cast<int>(need),
                         static_cast<int>(m_dwStartRemainMs));
            // Applied once per PlaySound or SetPlayDelay; after this, playing starts as soon as a
            // frame is buffered.
            m_dwStartRemainMs = 0;
        }
        const u32 frameBytes = f.FrameBytes();
        const bool bGot = frameBytes > 0 && frameBytes <= sizeof frame && m_tRing.Read(frame, frameBytes);
        const bool bPaused = m_bPause;
        if (bGot && bPaused) {
            // Paused sound is taken and dropped as fast as it would have
            // played, a frame per 10 ms since the last one dropped.
            const auto now = std::chrono::steady_clock::now();
            if (!bWasPaused) tDropped = now;
            // Beside the frame just read, an extra frame is dropped for each 10 ms that the mark
            // lags 20 ms or more behind now. A lag of 45 ms drops extras at 45, 35 and 25 ms, four
            // frames in all, and leaves the mark 5 ms ahead.
            for (; now - tDropped >= std::chrono::milliseconds(20) && m_tRing.Read(frame, frameBytes);)
                tDropped += std::chrono::milliseconds(10);
            tDropped += std::chrono::milliseconds(10);
        }
        bWasPaused = bPaused;
        // Copied under the lock so the callbacks run without it.
        const PFN_VXAP_AecCallBack pfnAec = m_pfnAec;
        void* const pAecUser = m_pAecUser;
        const bool bEos = m_bEos;
        lk.unlock();

        if (!bGot || bPaused) {
            // End of stream is handled only when not paused and the ring holds less than a frame.
            if (!bPaused && bEos) {
                DrainAndSignalEos();
                continue;
            }
            // The device plays silence meanwhile; the thread sleeps until
            // sound comes, the pause, stop or end of stream changes, or the
            // device is about to run out.
            const int heldMs = KeepDeviceFed();
            lk.lock();
            const auto woken = [&] {
                return m_bStop || (m_bEos && !m_bPause) || m_bPause != bPaused ||
                       (!m_bPause && m_tFormat.FrameBytes() <= sizeof frame &&
                        m_tRing.Buffered() >= m_tFormat.FrameBytes());
            };
            // With no device the thread waits for a wake-up only. Otherwise it waits for the held
            // time less 3 ms, at least 10 ms: 50 ms held gives 47 ms, and 0 gives 10 ms.
            if (heldMs < 0)
                m_cvWork.wait(lk, woken);
            else
                m_cvWork.wait_for(lk, std::chrono::milliseconds(std::max<int>(heldMs - kSilenceLeadMs, kIdleWaitMinMs)),
                                  woken);
            continue;
        }
        int r;
        {
            std::lock_guard lkDev(m_csDevice);
            r = SetDevParam(f, frameBytes);
        }
        // The frame just read is dropped, and the next pass tries the format again.
        if (r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]APSetDevParam ERR :%d", m_nPort, r);
            continue;
        }
        // false only when stopping; the loop then exits at its top.
        if (!WritePcm2Driver(frame, frameBytes, f, pfnAec, pAecUser)) continue;
        PFN_VXAP_ClockCallBack pfnClock;
        void* clockUser;
        u64 clock;
        {
            std::lock_guard lkClock(m_csStream);
            // Advances by the frame's samples at its rate. At 44100 Hz, 441 samples add exactly 10
            // ms; a leftover fraction carries to the next frame.
            clock = m_tClock.Advance(frameBytes / f.BlockAlign(), f.dwRate);
            pfnClock = m_pfnClock;
            clockUser = m_pClockUser;
        }
        // Called with no lock held, after the frame reached the device.
        if (pfnClock) pfnClock(clock, clockUser);
    }
    NexoPrintLog(NEXO_LOG_WARN, kTag, "AudPlayTask quit thread");
    NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]play loop exit", m_nPort);
}
