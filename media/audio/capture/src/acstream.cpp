// The capture stream: open and close, the capture thread and its two loops.
#include "acstream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include "audenc/vxaudioencode.h"
#include "vxmedia/mediatype.h"
#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"

namespace {
constexpr const char* kTag = "AudioCapture";
constexpr int kNoDevice = -1;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// 16000 Hz 16-bit mono: the chain's own format.
constexpr u32 kChainRate = 16000;
constexpr u32 kLevelRate = 32000;
constexpr u32 kLevelBlock = 640;  // 10 ms at the level's format

std::atomic<bool> g_bPriorityLogged{false};

// What the processing stages hold back, measured with clicks through the
// chain on the rig: the noise suppression's analysis window is 96 samples
// at 16000 Hz (6 ms) longer than its block; the echo canceller adds about
// 18 ms. The converters and the gain control add under a millisecond.
constexpr u64 kSpeDelayUs = 6000;
constexpr u64 kAecDelayUs = 18000;
// Capture times further than these from now are not believed.
constexpr u64 kMaxAgeUs = 10000000;
constexpr u64 kMaxAheadUs = 1000000;
// A wall-clock step larger than this re-bases the stamps.
constexpr i64 kWallStepMs = 100;
}  // namespace

CACStream::~CACStream() { Uninit(); }

void CACStream::ApplyMuteVolume(TAudPcmFrame* pFrame, int nMute, int nVolume) {
    if (pFrame->dwLength == 0) return;
    if (nMute == 1) {
        std::memset(pFrame->abyData, pFrame->dwBits == 8 ? 0x80 : 0, pFrame->dwLength);
        return;
    }
    if (nVolume == 255 || pFrame->dwBits != 16) return;
    // s x v / 255 in integers: v / 255 first would silence every volume below 255.
    for (u32 i = 0; i + 2 <= pFrame->dwLength; i += 2) {
        int16_t s;
        std::memcpy(&s, pFrame->abyData + i, 2);
        const int v = std::clamp(s * nVolume / 255, -32768, 32767);
        s = static_cast<int16_t>(v);
        std::memcpy(pFrame->abyData + i, &s, 2);
    }
}

u64 CACStream::ChainDelayUs(bool bSpe, bool bAec) { return (bSpe ? kSpeDelayUs : 0) + (bAec ? kAecDelayUs : 0); }

u64 CACStream::CodecPrimingUs(u32 dwMediaType, u32 dwSampleRate) {
    if (dwSampleRate == 0) return 0;
    switch (dwMediaType) {
    // AAC-LC: one frame of 1024 samples per channel before the first input sample.
    case MEDIA_TYPE_AACLC: return 1024ull * 1000000u / dwSampleRate;
    // Opus: the encoder's look-ahead, 6.5 ms at every rate.
    case MEDIA_TYPE_OPUS: return 6500;
    default: return 0;
    }
}

u64 CACStream::StampMs(u64 qwCaptureUs) {
    const u64 nowUs = plat::MonotonicUs();
    const i64 offset = static_cast<i64>(VDMilliseconds()) - static_cast<i64>(nowUs / 1000);
    // The wall clock was set meanwhile: follow it.
    if (!m_bWallOffset || offset - m_llWallOffsetMs > kWallStepMs || m_llWallOffsetMs - offset > kWallStepMs) {
        m_llWallOffsetMs = offset;
        m_bWallOffset = true;
    }
    // A monitor's sound counts as captured when it plays, which may lie a
    // little ahead; a time unknown or further off than that is taken as now.
    const bool bKnown = qwCaptureUs != 0 && qwCaptureUs + kMaxAgeUs > nowUs && qwCaptureUs < nowUs + kMaxAheadUs;
    const u64 us = bKnown ? qwCaptureUs : nowUs;
    const u64 ms = static_cast<u64>(static_cast<i64>((us + 500) / 1000) + m_llWallOffsetMs);
    if (ms < m_qwLastStampMs) return m_qwLastStampMs;
    m_qwLastStampMs = ms;
    return ms;
}

u64 CACStream::FrameEndUs(const TAudPcmFrame& tFrame) {
    const u64 den = u64{tFrame.dwSampleRate} * tFrame.dwChannels * (tFrame.dwBits / 8);
    if (tFrame.qwCaptureUs == 0 || den == 0) return 0;
    return tFrame.qwCaptureUs + u64{tFrame.dwLength} * 1000000u / den;
}

u32 CACStream::GetCapFrameLen() const {
    u32 samples = 0;
    switch (m_dwMediaType) {
    case MEDIA_TYPE_PCMA:
    case MEDIA_TYPE_PCMU:
    case MEDIA_TYPE_G726_16:
    case MEDIA_TYPE_G726_24:
    case MEDIA_TYPE_G726_32:
    case MEDIA_TYPE_G726_40: samples = 240; break;
    case MEDIA_TYPE_G722: samples = 576; break;
    case MEDIA_TYPE_ADPCM: samples = 256; break;
    case MEDIA_TYPE_G728: samples = 80; break;
    case MEDIA_TYPE_G7221C: samples = 640; break;
    case MEDIA_TYPE_AMR: samples = 160; break;
    case MEDIA_TYPE_AACLC: samples = 1024 * m_dwChannels; break;
    case MEDIA_TYPE_OPUS: samples = m_dwSampleRate / 50 * m_dwChannels; break;
    default: return 0;
    }
    return samples * m_dwBits / 8;
}

void CACStream::SetProcess(int a, int b, int c, int d, int e, int f) {
    m_nAgcOn = a;
    m_nAgcLevel = b;
    m_nSpeOn = c;
    m_nSpePolicy = d;
    m_nAecOn = e;
    m_nDump = f;
    m_tAgc.SetDump(f == 1);
    m_tSpe.SetDump(f == 1);
    m_tAec.SetDump(f == 1);
}

int CACStream::Init(const __tVXFrameInfo* pFormat, PFN_VXAC_AudioCallBack pfnCallBack, void* pUser) {
    m_bActive = false;
    m_tCapFrame.dwLength = 0;
    m_tLoopFrame.dwLength = 0;
    m_dwSampleRate = pFormat->audio.m_wSampleRate;
    m_dwChannels = pFormat->audio.m_wChannels;
    m_dwBits = pFormat->audio.m_wBitsPerSample;
    m_dwBitrate = pFormat->audio.m_wBitrate;
    m_dwFrameLen = pFormat->m_dwLength;
    m_dwMediaType = pFormat->m_dwFrameType;
    m_bLoopbackOnly = pFormat->m_dwKind == VXACAP_MODE_LOOPBACK;
    m_pfnCallBack = pfnCallBack;
    m_pUser = pUser;
    m_dwFrameId = 0;
    m_qwChainEndUs = 0;
    m_qwChainDelayUs = 0;
    // The converters keep their state between records, but not their
    // queued sound: a new record starts with its own first sample.
    for (CResample* r : {&m_tEncResample, &m_tCapResample, &m_tRenderResample, &m_tCapLevelResample,
                         &m_tRenLevelResample})
        r->Clear();
    m_bWallOffset = false;
    m_qwLastStampMs = 0;
    SetProcess(1, 3, 1, 1, 1, 0);
    m_nMute = 0;
    m_nVolume = 255;

    if (m_dwMediaType != VXACAP_MEDIA_PCM) {
        NexoPrintLog(NEXO_LOG_INFO, kTag, "[%s]before call VXAE_OpenAudio: %d\n", "CACStream::Init", __LINE__);
        int r = VXAE_OpenAudio(&m_nEncPort);
        if (r != 0) {
            m_nEncPort = -1;
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "Open audio encoder failed: %d\n", r);
            return r;
        }
        NexoPrintLog(NEXO_LOG_INFO, kTag, "[%s]before call VXAE_SetAudioCallBack: %d\n", "CACStream::Init",
                     __LINE__);
        if ((r = VXAE_SetAudioCallBack(m_nEncPort, &CACStream::EncCallBack, this)) != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "set audio encoder callback failed: %d\n", r);
            return r;
        }
    }

    {
        std::lock_guard lk(m_cs);
        m_bStop = true;
    }
    m_pThread = plat::Thread::Start([this] { CapThreadProc(); }, 1 << 20);
    if (!m_pThread) return VXACAP_ERR_THREAD;
    m_dwThreadId = m_pThread->Id();
    if (!m_pThread->SetPriority(plat::ThreadPriority::Highest) && !g_bPriorityLogged.exchange(true))
        NexoPrintLog(NEXO_LOG_WARN, kTag, "capture thread priority not raised\n");
    for (;;) {
        {
            std::lock_guard lk(m_cs);
            if (!m_bStop) break;
        }
        SleepMs(10);
    }

    {
        std::lock_guard lk(m_cs);
        NexoPrintLog(NEXO_LOG_INFO, kTag, "[%s]before call CreateCaptureDevice: %d\n", "CACStream::Init", __LINE__);
        const int r = CreateCaptureDevice();
        NexoPrintLog(NEXO_LOG_INFO, kTag, "[%s]after call CreateCaptureDevice: %d\n", "CACStream::Init", __LINE__);
        if (r != 0) return r;
    }
    m_bActive = true;
    return 0;
}

u32 CACStream::FramePeriodMs() const {
    const u32 len = m_dwMediaType == VXACAP_MEDIA_PCM ? m_dwFrameLen : GetCapFrameLen();
    if (len == 0 || m_dwBits == 0 || m_dwChannels == 0 || m_dwSampleRate == 0) return 20;
    const u64 ms = static_cast<u64>(len) * 8 / m_dwBits / m_dwChannels * 1000 / m_dwSampleRate;
    return ms < 1 ? 1 : ms > 1000 ? 1000 : static_cast<u32>(ms);
}

std::unique_ptr<CBaseAudioCapture> CACStream::NewDevice(bool bFallBack) {
    if (bFallBack) return std::unique_ptr<CBaseAudioCapture>(new (std::nothrow) CAudioCapWinmm);
    return std::unique_ptr<CBaseAudioCapture>(new (std::nothrow) CAudioCoreCap);
}

int CACStream::CreateCaptureDevice() {
    std::unique_ptr<CBaseAudioCapture> dev = NewDevice(false);
    if (!dev) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "create capture under win failed,new failed");
        return 6;
    }
    int r = dev->Open(m_dwThreadId, 0xFFFF, 32000, m_dwChannels, m_dwBits, 2048, m_bLoopbackOnly);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "sound server capture open failed: %d\n", r);
        dev = NewDevice(true);
        if (!dev) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "create capture under win failed,new failed");
            return 6;
        }
        r = dev->Open(m_dwThreadId, 0xFFFF, 32000, m_dwChannels, m_dwBits, 2048, m_bLoopbackOnly);
    }
    m_pDevice = std::move(dev);
    return r;
}

int CACStream::Uninit() {
    m_bActive = false;
    if (m_pThread) {
        {
            std::lock_guard lk(m_cs);
            m_bStop = true;
        }
        while (!m_pThread->WaitExit(1000)) {
        }
        m_pThread.reset();
    }
    {
        std::lock_guard lk(m_cs);
        if (m_pDevice) m_pDevice->Close();
        m_pDevice.reset();
    }
    if (m_nEncPort >= 0) {
        VXAE_CloseAudio(m_nEncPort);  // 6012 when the encoder module has stopped
        m_nEncPort = -1;
    }
    m_tDumpCap.Close();
    m_tDumpRen.Close();
    m_tDumpEnc.Close();
    m_tAec.Close();
    m_tAgc.Close();
    m_tSpe.Close();
    return 0;
}

void CACStream::EncCallBack(int, const __tVXFrameInfo* pFrame, void* pUser) {
    static_cast<CACStream*>(pUser)->OnEncodedFrame(pFrame);
}

int CACStream::OnEncodedFrame(const __tVXFrameInfo* pFrame) {
    if (!pFrame) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "get a invalid encoded frame");
        return 36;
    }
    // The host learns the format it asked for from each frame, the bitrate included.
    __tVXFrameInfo f = *pFrame;
    // The encoder hands back, with each of its frames, the capture time of
    // the input frame it began with; its priming comes before that.
    const u64 primed = CodecPrimingUs(m_dwMediaType, m_dwSampleRate);
    const u64 us = f.m_qwMediaTimeStamp > primed ? f.m_qwMediaTimeStamp - primed : 0;
    f.m_qwNetTimeStamp = f.m_qwMediaTimeStamp = StampMs(us);
    f.m_dwFrameType = m_dwMediaType;
    f.audio.m_wBitrate = static_cast<u16>(m_dwBitrate);
    NexoPrintLog(NEXO_LOG_FRAME, kTag,
                 "audenc callback frame type %d ,len %d, frameid %d, channel %d, sample rate %d, bitwidth %d\n",
                 static_cast<int>(f.m_dwFrameType), static_cast<int>(f.m_dwLength), static_cast<int>(f.m_dwFrameId),
                 f.audio.m_wChannels, f.audio.m_wSampleRate, f.audio.m_wBitsPerSample);
    if (m_pfnCallBack) m_pfnCallBack(&f, m_pUser);
    return 0;
}

void CACStream::SendErrorFrame(int nCode) {
    __tVXFrameInfo f{};
    f.audio.m_wCapError = static_cast<u16>(nCode);
    if (m_pfnCallBack) m_pfnCallBack(&f, m_pUser);
}

void CACStream::StageFailed(const char* szWhat, int nCode) {
    NexoPrintLog(NEXO_LOG_ERROR, kTag, "%s: %d\n", szWhat, nCode);
    SendErrorFrame(VXACAP_ERR_DEVICE);
}

void CACStream::CapThreadProc() {
    {
        std::lock_guard lk(m_cs);
        m_bStop = false;
    }
    m_nDeviceError = 0;
    if (m_bLoopbackOnly)
        CaptureLoop();
    else
        CaptureProcLoop();
}

bool CACStream::CaptureUnderLock(int* pResult) {
    std::lock_guard lk(m_cs);
    if (m_bStop) return false;
    if (!m_pDevice || !m_bActive) {
        *pResult = kNoDevice;
        return true;
    }
    *pResult = m_pDevice->CaptureAFrame(&m_tCapFrame, &m_tLoopFrame);
    return true;
}

u16 CACStream::LevelOf(CResample& r, TAudPcmFrame* pScratch, float* pfKept) {
    bool bAny = false;
    float kept = 0.0f;
    while (r.Queued() >= kLevelBlock) {
        r.ReadAFrame(pScratch, kLevelBlock);
        const float db = CalcPcmDbLevel(reinterpret_cast<const int16_t*>(pScratch->abyData));
        // The largest magnitude: below full scale, the quietest 10 ms.
        if (std::fabs(db) > std::fabs(kept)) kept = db;
        bAny = true;
    }
    if (pfKept) *pfKept = kept;
    if (!bAny) return 100;
    const float v = kept + 100.5f;
    return v < 0 ? 0 : static_cast<u16>(v);
}

void CACStream::DeliverFrames(u16 wCapLevel, u16 wLoopLevel) {
    const u32 dwLen = m_dwMediaType == VXACAP_MEDIA_PCM ? m_dwFrameLen : GetCapFrameLen();
    if (dwLen == 0 || dwLen > AC_FRAME_BYTES || m_dwBits == 0 || m_dwChannels == 0) return;
    const u64 qwBytesPerSec = u64{m_dwSampleRate} * m_dwChannels * (m_dwBits / 8);
    while (m_tEncResample.ReadAFrame(&m_tEncFrame, dwLen) == 0) {
        // The frame's first sample: the newest one's time less this frame
        // and what is queued behind it, less the chain's own delay.
        const u64 qwBack = qwBytesPerSec ? (u64{dwLen} + m_tEncResample.Queued()) * 1000000u / qwBytesPerSec : 0;
        const u64 qwCaptureUs =
            m_qwChainEndUs > qwBack + m_qwChainDelayUs ? m_qwChainEndUs - qwBack - m_qwChainDelayUs : 0;
        __tVXFrameInfo f{};
        f.m_pData = m_tEncFrame.abyData;
        f.m_dwLength = dwLen;
        f.m_dwFrameId = m_dwFrameId++;
        // PCM goes out stamped; the encoder carries the capture time in
        // microseconds to its frame (OnEncodedFrame stamps it).
        if (m_dwMediaType == VXACAP_MEDIA_PCM)
            f.m_qwNetTimeStamp = f.m_qwMediaTimeStamp = StampMs(qwCaptureUs);
        else
            f.m_qwMediaTimeStamp = qwCaptureUs;
        f.m_dwFrameType = m_dwMediaType;
        f.audio.m_wChannels = static_cast<u16>(m_dwChannels);
        f.audio.m_wBitsPerSample = static_cast<u16>(m_dwBits);
        f.audio.m_wSampleRate = static_cast<u16>(m_dwSampleRate);
        f.audio.m_wBitrate = static_cast<u16>(m_dwBitrate);
        f.audio.m_wCapLevel = wCapLevel;
        f.audio.m_wLoopLevel = wLoopLevel;
        m_tDumpEnc.Write(m_nDump == 1, m_tEncFrame.abyData, dwLen);
        if (m_dwMediaType == VXACAP_MEDIA_PCM) {
            if (m_pfnCallBack) m_pfnCallBack(&f, m_pUser);
        } else if (const int r = VXAE_InputAudioData(m_nEncPort, &f); r != 0) {
            NexoPrintLog(NEXO_LOG_WARN, kTag, "audio encode data failed %d\n", r);
        }
    }
}

bool CACStream::BeginCycle() {
    for (;;) {
        int r = 0;
        if (!CaptureUnderLock(&r)) return false;
        if (r == kNoDevice) {
            SleepMs(10);
            continue;
        }
        if (m_bLoopbackOnly && r == VXACAP_ERR_NO_CLIENT) {
            // No loopback will ever come (the fall-back device has none): say so once and stop.
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "no loopback to capture: %d\n", r);
            SendErrorFrame(r);
            return false;
        }
        if (!m_bLoopbackOnly && r == VXACAP_ERR_LOOP_GAP) {
            m_tRenderResample.Clear();
            r = 0;
        }
        if (r != 0 && r != VXACAP_ERR_NO_DATA) {
            // A failing device is asked again once per frame period, each
            // failure an error frame for the frame that did not come; the
            // log says it once per change.
            if (r != m_nDeviceError) {
                NexoPrintLog(NEXO_LOG_ERROR, kTag, "capture device failed: %d\n", r);
                if (m_nDeviceError == 0) m_qwFailingSinceUs = plat::MonotonicUs();
                m_nDeviceError = r;
            }
            SendErrorFrame(r);
            ReopenFailingDevice();
            SleepMs(static_cast<int>(FramePeriodMs()));
            continue;
        }
        if (m_nDeviceError != 0) {
            NexoPrintLog(NEXO_LOG_WARN, kTag, "capture device works again after error %d\n", m_nDeviceError);
            m_nDeviceError = 0;
        }
        if ((m_bLoopbackOnly ? m_tLoopFrame : m_tCapFrame).dwLength == 0) {
            SleepMs(10);
            continue;
        }
        const int nMute = m_nMute, nVolume = m_nVolume;
        ApplyMuteVolume(&m_tCapFrame, nMute, nVolume);
        ApplyMuteVolume(&m_tLoopFrame, nMute, nVolume);
        return true;
    }
}

void CACStream::ReopenFailingDevice() {
    // A one-off failure (a gap in the server's data) passes by itself; a
    // device still failing after this long has lost its server.
    constexpr u64 kFailingUs = 300000, kRetryUs = 500000;
    const u64 now = plat::MonotonicUs();
    if (now - m_qwFailingSinceUs < kFailingUs || now - m_qwLastReopenUs < kRetryUs) return;
    m_qwLastReopenUs = now;
    std::unique_ptr<CBaseAudioCapture> dev = NewDevice(false);
    if (!dev) return;
    const int r = dev->Open(m_dwThreadId, 0xFFFF, 32000, m_dwChannels, m_dwBits, 2048, m_bLoopbackOnly);
    if (r != 0) return;
    std::lock_guard lk(m_cs);
    if (m_bStop) return;
    if (m_pDevice) m_pDevice->Close();
    m_pDevice = std::move(dev);
    m_tRenderResample.Clear();
    NexoPrintLog(NEXO_LOG_WARN, kTag, "capture reopened on the sound server\n");
}

void CACStream::CaptureProcLoop() {
    while (BeginCycle()) {
        int r = 0;
        const u64 qwEndUs = FrameEndUs(m_tCapFrame);
        // Levels at 32000 Hz mono.
        if ((r = m_tCapLevelResample.ProceAFrame(&m_tCapFrame, kLevelRate, 16, 1)) != 0)
            return StageFailed("m_tCapLevelResample.ProceAFrame failed", r);
        const u16 wCapLevel = LevelOf(m_tCapLevelResample, &m_tLevel, nullptr);
        u16 wLoopLevel = 0;
        if (m_tLoopFrame.dwLength != 0) {
            float kept = 0.0f;
            if (m_tRenLevelResample.ProceAFrame(&m_tLoopFrame, kLevelRate, 16, 1) == 0 &&
                m_tRenLevelResample.GetPcmFrameMs() >= 10)
                wLoopLevel = LevelOf(m_tRenLevelResample, &m_tLevel, &kept);
            NexoPrintLog(NEXO_LOG_FRAME, kTag, "DB callback %f,revers0:%d,reverse2:%d\n", static_cast<double>(kept),
                         wCapLevel, wLoopLevel);
        }

        // The microphone at 16000 Hz mono.
        if ((r = m_tCapResample.ProceAFrame(&m_tCapFrame, kChainRate, 16, 1)) != 0)
            return StageFailed("m_tCapResample.ProceAFrame failed", r);
        const u64 den = u64{m_tCapFrame.dwBits} * m_tCapFrame.dwChannels * m_tCapFrame.dwSampleRate;
        const u32 dwTake =
            den ? static_cast<u32>(u64{m_tCapFrame.dwLength} * 16 * 1 * kChainRate / den) / 2 * 2 : 0;
        if ((r = m_tCapResample.ReadAFrame(&m_tWork, dwTake)) != 0)
            return StageFailed("m_tCapResample.ReadAFrame failed", r);
        m_tDumpCap.Write(m_nDump == 1, m_tWork.abyData, m_tWork.dwLength);
        m_tCapFrame.dwLength = 0;

        TAudPcmFrame* pSpe = nullptr;
        const bool bSpeOn = m_nSpeOn != 0;
        bool bAec = false;
        const int nPolicy = m_nSpePolicy;
        if (m_nAecOn == 1) {
            if (m_tLoopFrame.dwLength != 0) {
                if ((r = m_tRenderResample.ProceAFrame(&m_tLoopFrame, kChainRate, 16, 1)) != 0)
                    return StageFailed("m_tRenderResample ProceAFrame failed", r);
                m_tLoopFrame.dwLength = 0;
            }
            const u32 dwCapMs = m_tWork.dwLength / (kChainRate / 1000 * 2);
            if (m_tRenderResample.GetPcmFrameMs() < dwCapMs) {
                if ((r = m_tSpe.ProceAFrame(&m_tWork, &pSpe, bSpeOn, nPolicy)) != 0)
                    return StageFailed("SPE ProceAFrame failed", r);
            } else {
                bAec = true;
                if ((r = m_tRenderResample.ReadAFrame(&m_tRef, m_tWork.dwLength)) != 0)
                    return StageFailed("m_tRenderResample.ReadAFrame failed", r);
                m_tDumpRen.Write(m_nDump == 1, m_tRef.abyData, m_tRef.dwLength);
                TAudPcmFrame* pAec = nullptr;
                if ((r = m_tAec.ProceAFrame(&m_tRef, &m_tWork, &pAec)) != 0)
                    return StageFailed("AEC ProceAFrame failed", r);
                if ((r = m_tSpe.ProceAFrame(pAec, &pSpe, bSpeOn, nPolicy)) != 0)
                    return StageFailed("SPE ProceAFrame failed", r);
            }
        } else {
            m_tLoopFrame.dwLength = 0;
            if ((r = m_tSpe.ProceAFrame(&m_tWork, &pSpe, bSpeOn, nPolicy)) != 0)
                return StageFailed("SPE failed", r);
        }
        TAudPcmFrame* pAgc = nullptr;
        if ((r = m_tAgc.ProceAFrame(pSpe, &pAgc, m_nAgcOn != 0, m_nAgcLevel)) != 0)
            return StageFailed("AGC ProceAFrame failed", r);

        if ((r = m_tEncResample.ProceAFrame(pAgc, m_dwSampleRate, m_dwBits, m_dwChannels)) != 0)
            return StageFailed("m_tEncResample.ProceAFrame failed", r);
        // The newest sample queued for the encoder: the device frame's last,
        // less what the microphone's converter holds back (16-bit mono).
        const u64 qwHeldUs = u64{m_tCapResample.Queued()} / 2 * 1000000u / kChainRate;
        m_qwChainEndUs = qwEndUs > qwHeldUs ? qwEndUs - qwHeldUs : 0;
        m_qwChainDelayUs = ChainDelayUs(bSpeOn, bAec);
        DeliverFrames(wCapLevel, wLoopLevel);
    }
}

void CACStream::CaptureLoop() {
    while (BeginCycle()) {
        int r = 0;
        if ((r = m_tEncResample.ProceAFrame(&m_tLoopFrame, m_dwSampleRate, m_dwBits, m_dwChannels)) != 0)
            return StageFailed("m_tEncResample.ProceAFrame failed", r);
        m_qwChainEndUs = FrameEndUs(m_tLoopFrame);
        DeliverFrames(0, 0);
        m_tLoopFrame.dwLength = 0;
    }
}

// ---------------------------------------------------------------- manager

CACStreamMgr::~CACStreamMgr() {
    for (auto& s : m_aStream) s.Uninit();
}

CACStreamMgr& ACStreamMgr() {
    // The encoder module's state is made first, so it outlives the streams
    // that close their encoder ports at exit.
    static const int nTouch = VXAE_CloseAudio(-1);
    (void)nTouch;
    static CACStreamMgr m;
    return m;
}
