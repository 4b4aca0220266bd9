// Stages of the capture chain.
#include "acproc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "audio_dsp.h"
#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"

namespace {
constexpr const char* kTag = "AudioCapture";

// The DSP library wants a memory configuration pointer it never reads.
int g_nDspMemConfig = 0;

struct TModulePath {
    std::mutex cs;     // guards path
    std::string path;  // ends in "/"
};
TModulePath& ModulePath() {
    static TModulePath m;
    return m;
}
}  // namespace

std::string ACModulePath() {
    TModulePath& m = ModulePath();
    std::lock_guard lk(m.cs);
    return m.path;
}

void ACSetModulePath(std::string path) {
    TModulePath& m = ModulePath();
    std::lock_guard lk(m.cs);
    m.path = std::move(path);
}

// Switching off closes the file at once; switching on opens it lazily on the next call. A failed
// open writes nothing and is retried on each later call while the switch stays on.
void CDumpFile::Write(bool bOn, const void* p, std::size_t n) {
    if (!bOn) {
        m_pFile.reset();
        return;
    }
    if (!m_pFile) {
        // The folder is read again at each open. While it is "", the bare name is opened relative
        // to the process's working directory.
        const std::string path = ACModulePath() + m_szName;
        m_pFile.reset(std::fopen(path.c_str(), "wb"));
        if (!m_pFile) return;
    }
    std::fwrite(p, 1, n, m_pFile.get());
    // Flushing every frame keeps the file complete up to the last frame, even if the process ends
    // without closing it.
    std::fflush(m_pFile.get());
}

// ---------------------------------------------------------------- conversion

CResample::~CResample() { CloseConverter(); }

void CResample::CloseConverter() {
    if (m_hProc) AudProcClose(m_hProc);
    m_hProc = nullptr;
}

int CResample::ProceAFrame(const TAudPcmFrame* pIn, u32 dwOutRate, u32 dwOutBits, u32 dwOutChannels) {
    if (!pIn) return -1;
    const u32 dwLen = pIn->dwLength;
    // 0x8000 is AC_FRAME_BYTES, so the copy path can never read past an input frame's buffer.
    if (dwLen > 0x8000) return -1;
    const bool bSame =
        pIn->dwSampleRate == dwOutRate && pIn->dwBits == dwOutBits && pIn->dwChannels == dwOutChannels;
    // Bytes this block adds, in 64 bits: the ratio of whole formats, so 32 to
    // 16 bits or stereo to mono does not truncate to 0. Whole output samples.
    u32 dwExpected = dwLen;
    if (!bSame) {
        // Example: 1920 bytes of 48000 Hz 16-bit stereo converted to 16000 Hz 16-bit mono gives
        // den = 16 x 2 x 48000 = 1536000 and n = 1920 x 16 x 1 x 16000 / 1536000 = 320 bytes.
        const u64 den = u64{pIn->dwBits} * pIn->dwChannels * pIn->dwSampleRate;
        if (den == 0) return -1;
        const u64 n = u64{dwLen} * dwOutBits * dwOutChannels * dwOutRate / den;
        // At least 1, so formats under 8 bits per sample cannot divide by zero. Rounding down to
        // whole samples keeps the queue sample-aligned.
        const u32 block = std::max<u32>(dwOutBits * dwOutChannels / 8, 1);
        dwExpected = static_cast<u32>(n / block * block);
    }
    // A block larger than the whole buffer could never fit, even with an empty queue.
    if (dwExpected > AC_FRAME_BYTES) return -1;
    // Make room: first move the queue to the start, then, when a consumer fell
    // behind, drop its oldest bytes rather than write past the buffer.
    if (m_dwWrite + dwExpected > AC_FRAME_BYTES) {
        // Compaction moves the unread bytes to offset 0, so the read position no longer wastes
        // room.
        const u32 dwQueued = m_dwWrite - m_dwRead;
        std::memmove(m_tOut.abyData, m_tOut.abyData + m_dwRead, dwQueued);
        m_dwRead = 0;
        m_dwWrite = dwQueued;
        // Example: after compaction 32000 bytes are queued and 1000 more are expected. Then 232 of
        // the oldest bytes are discarded, and the read position stays at 0.
        if (m_dwWrite + dwExpected > AC_FRAME_BYTES) {
            const u32 dwDrop = m_dwWrite + dwExpected - AC_FRAME_BYTES;
            NexoPrintLog(NEXO_LOG_WARN, kTag, "resample queue full, %u bytes dropped\n", dwDrop);
            std::memmove(m_tOut.abyData, m_tOut.abyData + dwDrop, m_dwWrite - dwDrop);
            m_dwWrite -= dwDrop;
        }
    }
    // A matching format is a plain copy. Any open converter is left as it is, and it is compared
    // again on the next converting call.
    if (bSame) {
        std::memcpy(m_tOut.abyData + m_dwWrite, pIn->abyData, dwLen);
        m_dwWrite += dwLen;
    } else {
        // The formats recorded at the end of the last successful call, whichever path it took,
        // decide whether the converter still fits. Any change reopens it.
        if (m_hProc && (pIn->dwSampleRate != m_dwInRate || pIn->dwBits != m_dwInBits ||
                        pIn->dwChannels != m_dwInChannels || dwOutRate != m_dwOutRate || dwOutBits != m_dwOutBits ||
                        dwOutChannels != m_dwOutChannels))
            CloseConverter();
        if (!m_hProc) {
            // {40, 0, input length, in rate, bits, channels, out rate, bits, channels, 0}
            const TAudProcOpenParam open{40,        0,          dwLen,         pIn->dwSampleRate, pIn->dwBits,
                                         pIn->dwChannels, dwOutRate, dwOutBits, dwOutChannels, 0};
            HVXAUDPROC h = nullptr;
            const int r = AudProcOpen(&h, &open, 1);
            if (r != 0) {
                NexoPrintLog(NEXO_LOG_ERROR, kTag,
                             "AudProcOpen in param[s:%d,bw:%d,chn:%d],out param[s:%d,bw:%d,chn:%d],failed:%d",
                             static_cast<int>(pIn->dwSampleRate), static_cast<int>(pIn->dwBits),
                             static_cast<int>(pIn->dwChannels), static_cast<int>(dwOutRate),
                             static_cast<int>(dwOutBits), static_cast<int>(dwOutChannels), r);
                return r;
            }
            m_hProc = h;
        }
        // {32, input, queue write position, input length, expected length, 16, 16 (gain), 0}
        const TAudProcInput in{32, pIn->abyData, m_tOut.abyData + m_dwWrite, dwLen, dwExpected, 16,
                               VXAP_GAIN_UNITY, 0};
        TAudProcOutput out{16, 0, {0, 0}};
        if (const int r = AudProcess(m_hProc, &in, &out); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "AudProcess failed, hr=%d\n", r);
            // The write position is not advanced, so nothing from the failed block is queued. The
            // closed converter is reopened on the next call.
            CloseConverter();
            return r;
        }
        m_dwWrite += dwExpected;
    }
    // The formats are recorded only on success, so after a failure the next call compares against
    // the last good formats.
    m_dwInRate = pIn->dwSampleRate;
    m_dwInBits = pIn->dwBits;
    m_dwInChannels = pIn->dwChannels;
    m_dwOutRate = dwOutRate;
    m_dwOutBits = dwOutBits;
    m_dwOutChannels = dwOutChannels;
    return 0;
}

// The format fields are filled even when the read fails. A short queue is left untouched, and
// VXACAP_ERR_FORMAT is returned.
int CResample::ReadAFrame(TAudPcmFrame* pOut, u32 dwLength) {
    pOut->dwSampleRate = m_dwOutRate;
    pOut->dwChannels = m_dwOutChannels;
    pOut->dwBits = m_dwOutBits;
    pOut->dwLength = dwLength;
    if (dwLength > AC_FRAME_BYTES || m_dwWrite - m_dwRead < dwLength) return VXACAP_ERR_FORMAT;
    std::memcpy(pOut->abyData, m_tOut.abyData + m_dwRead, dwLength);
    m_dwRead += dwLength;
    const u32 dwLeft = m_dwWrite - m_dwRead;
    // Compaction happens only when the remainder is smaller than what was consumed, which keeps
    // each move short. Example: reading 640 of 700 queued bytes leaves 60, so only 60 bytes are
    // moved.
    if (dwLeft < m_dwRead) {
        std::memmove(m_tOut.abyData, m_tOut.abyData + m_dwRead, dwLeft);
        m_dwRead = 0;
        m_dwWrite = dwLeft;
    }
    return 0;
}

u32 CResample::GetPcmFrameMs() const {
    // Example: 16000 Hz 16-bit mono gives 1 x 16 / 8 x 16 = 32 bytes per ms, so 640 queued bytes
    // are 20 ms. Rates under 1000 Hz give 0, and the result is then 0 ms.
    const u32 perMs = m_dwOutChannels * m_dwOutBits / 8 * (m_dwOutRate / 1000);
    return perMs ? (m_dwWrite - m_dwRead) / perMs : 0;
}

// ---------------------------------------------------------------- noise suppression

namespace {
// A stage that is switched off hands its input on unchanged.
TAudPcmFrame* CopyThrough(TAudPcmFrame* pOut, const TAudPcmFrame* pIn) {
    // Every header field before the data is copied, the capture time included, but only dwLength
    // data bytes.
    std::memcpy(pOut, pIn, offsetof(TAudPcmFrame, abyData) + pIn->dwLength);
    return pOut;
}
// The stage's output takes the input's format and length, and is dumped.
TAudPcmFrame* Finish(TAudPcmFrame* pOut, const TAudPcmFrame* pIn, CDumpFile& dump, bool bDump) {
    pOut->dwSampleRate = pIn->dwSampleRate;
    pOut->dwChannels = pIn->dwChannels;
    pOut->dwBits = pIn->dwBits;
    pOut->dwLength = pIn->dwLength;
    dump.Write(bDump, pOut->abyData, pOut->dwLength);
    return pOut;
}
}  // namespace

CSPE::~CSPE() { Close(); }

// With the handle gone, the next enabled frame opens a fresh context. The stored format returns to
// its defaults with policy 1.
void CSPE::Close() {
    m_tDump.Close();
    if (m_hSpe) SpeClose(m_hSpe);
    m_hSpe = nullptr;
    m_tFormat = TStageFormat{16000, 1, 16, 1};
}

int CSPE::ProceAFrame(const TAudPcmFrame* pIn, TAudPcmFrame** ppOut, bool bOn, int nPolicy) {
    if (!pIn) return -1;
    // A disabled stage keeps its context open, so switching it back on with the same format and
    // policy reuses that context.
    if (!bOn) {
        *ppOut = CopyThrough(&m_tOut, pIn);
        return 0;
    }
    // A change of rate, channels, bits or policy needs a new context, because all four are given
    // only at open.
    if (m_hSpe && m_tFormat.Differs(pIn, nPolicy)) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "NULL != m_pSpeHandle\n");
        SpeClose(m_hSpe);
        m_hSpe = nullptr;
    }
    if (!m_hSpe) {
        // The block size is given in 16-bit samples, dwLength / 2. For example, a 320-byte 10 ms
        // block at 16000 Hz is 160 samples.
        const TSpeOpenParam p{24,
                              static_cast<int32_t>(pIn->dwLength / 2),
                              static_cast<int32_t>(pIn->dwSampleRate),
                              static_cast<int32_t>(pIn->dwBits),
                              static_cast<int32_t>(pIn->dwChannels),
                              0};
        // A failed open leaves the handle null, so the next enabled frame tries again.
        if (const int r = SpeOpen(&m_hSpe, &p, &g_nDspMemConfig); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "SpeOpen failed, hr=%d\n", r);
            m_hSpe = nullptr;
            return r;
        }
    }
    const auto len = static_cast<int32_t>(pIn->dwLength);
    const TSpeFrame f{28, reinterpret_cast<const int16_t*>(pIn->abyData), len,
                      reinterpret_cast<int16_t*>(m_tOut.abyData), len, nPolicy, 0};
    TDspFrameResult res{16, 0, 0, 0};
    // A failed process closes the context so the next frame reopens it. This path returns -1
    // rather than the library's code.
    if (const int r = SpeProcess(m_hSpe, &f, &res); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "SpeProcess failed, hr=%d\n", r);
        SpeClose(m_hSpe);
        m_hSpe = nullptr;
        return -1;
    }
    // The format is stored only after a successful process, so a frame that failed in a new format
    // is retried as a change again.
    m_tFormat.Store(pIn, nPolicy);
    *ppOut = Finish(&m_tOut, pIn, m_tDump, m_bDump);
    return 0;
}

// ---------------------------------------------------------------- gain control

CAGC::~CAGC() { Close(); }

void CAGC::Close() {
    m_tDump.Close();
    if (m_hAgc) AgcClose(m_hAgc);
    m_hAgc = nullptr;
    m_tFormat = TStageFormat{16000, 1, 16, 3};
}

int CAGC::ProceAFrame(const TAudPcmFrame* pIn, TAudPcmFrame** ppOut, bool bOn, int nLevel) {
    if (!pIn) return -1;
    if (!bOn) {
        *ppOut = CopyThrough(&m_tOut, pIn);
        return 0;
    }
    // A change of level also reopens the context, since the level is passed only at open.
    if (m_hAgc && m_tFormat.Differs(pIn, nLevel)) {
        AgcClose(m_hAgc);
        m_hAgc = nullptr;
    }
    if (!m_hAgc) {
        const TAgcOpenParam p{28,
                              static_cast<int32_t>(pIn->dwLength / 2),
                              static_cast<int32_t>(pIn->dwSampleRate),
                              static_cast<int32_t>(pIn->dwBits),
                              static_cast<int32_t>(pIn->dwChannels),
                              nLevel,
                              0};
        if (const int r = AgcOpen(&m_hAgc, &p, &g_nDspMemConfig); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "AgcOpen failed, hr=%d\n", r);
            m_hAgc = nullptr;
            return r;
        }
    }
    const auto len = static_cast<int32_t>(pIn->dwLength);
    const TAgcFrame f{24, reinterpret_cast<const int16_t*>(pIn->abyData), len,
                      reinterpret_cast<int16_t*>(m_tOut.abyData), len, 0};
    TDspFrameResult res{16, 0, 0, 0};
    if (const int r = AgcProcess(m_hAgc, &f, &res); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "AgcProcess failed, hr=%d\n", r);
        AgcClose(m_hAgc);
        m_hAgc = nullptr;
        return r;
    }
    m_tFormat.Store(pIn, nLevel);
    *ppOut = Finish(&m_tOut, pIn, m_tDump, m_bDump);
    return 0;
}

// ---------------------------------------------------------------- echo canceller

CAEC::~CAEC() { Close(); }

void CAEC::Close() {
    m_tDumpCap.Close();
    m_tDumpRef.Close();
    m_tDumpOut.Close();
    if (m_hAec) AecmClose(m_hAec);
    m_hAec = nullptr;
    m_dwCapMs = 20;
}

int CAEC::ProceAFrame(const TAudPcmFrame* pRef, const TAudPcmFrame* pCap, TAudPcmFrame** ppOut) {
    if (!pRef || !pCap || !ppOut || pCap->dwSampleRate == 0 || pRef->dwSampleRate == 0) return -1;
    // Durations are worked out as 16-bit mono. Example: 640 bytes at 16000 Hz gives 640 x 1000 /
    // 32000 = 20 ms.
    const u32 dwCapMs = pCap->dwLength * 1000 / (pCap->dwSampleRate * 2);
    const u32 dwRefMs = pRef->dwLength * 1000 / (pRef->dwSampleRate * 2);
    // Only a change in the capture block's duration reopens the canceller. The reference duration
    // is read only at open.
    if (m_hAec && dwCapMs != m_dwCapMs) {
        AecmClose(m_hAec);
        m_hAec = nullptr;
    }
    if (!m_hAec) {
        // The context is opened with every switch zeroed. The status is then read back into cfg,
        // only the chosen switches are set, and the whole configuration is written.
        TAecmSwitches sw{};
        TAecmConfig cfg{static_cast<int16_t>(dwCapMs), static_cast<int16_t>(dwRefMs), 16, &sw};
        int r = AecmOpen(&m_hAec, &cfg, &g_nDspMemConfig);
        if (r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "AecmOpen failed, hr=%d\n", r);
            m_hAec = nullptr;
            return r;
        }
        char szVersion[128] = {};
        uint32_t dwVerLen = 0;
        if ((r = AecmGetStatus(m_hAec, &cfg)) != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "AecmGetStatus failed, hr=%d\n", r);
        } else if ((r = AecmGetVersion(szVersion, sizeof szVersion, &dwVerLen, 16)) != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "AecmGetVersion failed, hr=%d\n", r);
        } else {
            // Echo cancellation only: the chain runs its own noise suppression and gain.
            sw = TAecmSwitches{{1, 0, 0, 0, 0, 0, 0, 1}};
            cfg.pSwitches = &sw;
            if ((r = AecmSetConfig(m_hAec, &cfg)) != 0)
                NexoPrintLog(NEXO_LOG_ERROR, kTag, "AecmSetConfig failed, hr=%d\n", r);
        }
        // A failure in any step after open closes the half-configured context, so the next frame
        // starts from open again.
        if (r != 0) {
            AecmClose(m_hAec);
            m_hAec = nullptr;
            return r;
        }
    }
    TAecmPlaySig play{reinterpret_cast<const int16_t*>(pRef->abyData), static_cast<int32_t>(pRef->dwLength * 4), 0,
                      0, 0};
    int r = AecmPlaySigSet(m_hAec, &play);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "AecmPlaySigSet failed, hr=%d\n", r);
    } else {
        TAecmFrame f{reinterpret_cast<const int16_t*>(pCap->abyData), static_cast<int32_t>(pRef->dwLength * 4),
                     reinterpret_cast<int16_t*>(m_tOut.abyData), 0};
        if ((r = AecmProcess(m_hAec, &f)) != 0) NexoPrintLog(NEXO_LOG_ERROR, kTag, "AecmProcess failed, hr=%d\n", r);
    }
    // A failure to set the reference or to process closes the context. m_dwCapMs stays unchanged,
    // so the next frame opens a new one.
    if (r != 0) {
        AecmClose(m_hAec);
        m_hAec = nullptr;
        return r;
    }
    m_tOut.dwSampleRate = pCap->dwSampleRate;
    m_tOut.dwChannels = pCap->dwChannels;
    m_tOut.dwBits = pCap->dwBits;
    m_tOut.dwLength = pCap->dwLength;
    m_dwCapMs = dwCapMs;
    // The switch is read once so that all three dumps agree on which frames they hold.
    const bool bDump = m_bDump;
    m_tDumpCap.Write(bDump, pCap->abyData, pCap->dwLength);
    m_tDumpRef.Write(bDump, pRef->abyData, pRef->dwLength);
    m_tDumpOut.Write(bDump, m_tOut.abyData, m_tOut.dwLength);
    *ppOut = &m_tOut;
    return 0;
}

// ---------------------------------------------------------------- level

float CalcPcmDbLevel(const std::int16_t* pSamples) {
    int peak = 0;
    // Exactly 320 samples (640 bytes) are read, so the caller must supply at least that many.
    for (int i = 0; i < 320; ++i) peak = std::max(peak, std::abs(static_cast<int>(pSamples[i])));
    if (peak == 0) return -INFINITY;
    // Example: a peak of 3277 gives 20 log10(0.8892 x 0.1) ≈ -21.0 dB, and a peak of 32768 gives
    // about -1.0 dB. Pure silence returns minus infinity.
    return static_cast<float>(20.0 * std::log10(0.8892 * peak / 32768.0));
}
