// The built-in back end's sound output: the audio player ports of the port
// (start, stop, pause, buffer reset, volume), the exclusive-sound switch over
// the living proxies, the gain step, the audio stream choice, the ADPCM
// demultiplexing switch and the synchronisation of pictures with the sound.
#include <cstring>

#include "audplay/vxaudioplay.h"
#include "auddec/vxaudiodecode.h"
#include "devproxy.h"
#include "nexort/nexolog.h"
#include "portframe.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"

// Without a first audio port this sets error 2 yet returns 1. Otherwise it pauses or resumes each
// of m_nApNum ports in order and stops at the first failure, leaving earlier ports already
// changed.
BOOL32 CVXDevProxy::AudioPause(BOOL32 bPause) {
    if (m_anApPort[0] == -1) {
        m_dwLastError = 2;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]audio[%d] already started", m_nPort, m_anApPort[0]);
        return 1;
    }
    for (i32 i = 0; i < m_nApNum; ++i) {
        const i32 ap = m_anApPort[static_cast<size_t>(i)];
        // A -1 slot yields VXAP_ERR_PORT, and a manager that is not started yields
        // VXAP_ERR_NOT_STARTED; either becomes the error without calling the manager.
        const int r = ap == -1 ? VXAP_ERR_PORT : APIsStarted() ? APMgrPause(ap, bPause ? 1 : 0) : VXAP_ERR_NOT_STARTED;
        if (r != 0) {
            m_dwLastError = static_cast<u32>(r);
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]play pause[id %d,port %d] failed,ret:%d", m_nPort, i, ap, r);
            return 0;
        }
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]play pause[id %d,port %d] failed,ret:%d", m_nPort, i, ap, r);
    }
    return 1;
}

// Returns codes, not BOOL32: 2 with no player, 0 on success, or the code of the first port that
// fails. ResetBuffer hands that code to Fail.
i32 CVXDevProxy::AudioResetBuf() {
    if (m_anApPort[0] == -1) {
        m_dwLastError = 2;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]audio[%d] already started", m_nPort, m_anApPort[0]);
        return 2;
    }
    for (i32 i = 0; i < m_nApNum; ++i) {
        const i32 ap = m_anApPort[static_cast<size_t>(i)];
        const int r = ap == -1 ? VXAP_ERR_PORT : APIsStarted() ? APMgrResetBuf(ap) : VXAP_ERR_NOT_STARTED;
        if (r != 0) {
            m_dwLastError = static_cast<u32>(r);
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]play resetbuf[%d:%d] failed,ret:%d", m_nPort, i, ap, r);
            return r;
        }
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]play resetbuf[id %d,port %d] ret,ret:%d", m_nPort, i, ap, r);
    }
    return 0;
}

namespace {

// The process-wide exclusive-sound switch; the mute flags of the proxies
// are atomics of their own. Both are changed under the proxy table's lock
// (SetAudioMutex), read without it by the sound paths.
std::atomic<u8> g_byAudioMutex{0};

}  // namespace

// Starts the first nCount ports, each on its named device or on the default device when aszDevice
// is null. It then registers the end-of-stream callback with this proxy as user data. A failure
// stops at that port, and the ports already started keep playing.
BOOL32 CVXDevProxy::StartSoundOn(const char* const* aszDevice, i32 nCount) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]start playsound", m_nPort);
    for (i32 i = 0; i < nCount; ++i) {
        const i32 ap = m_anApPort[static_cast<size_t>(i)];
        const char* szDev = aszDevice ? aszDevice[i] : nullptr;
        const char* szShown = szDev ? szDev : "default";
        if (ap == -1) {
            m_dwLastError = VXAP_ERR_PORT;
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d] play sound[id %d,port %s] failed,ret:%d", m_nPort, i, szShown,
                         VXAP_ERR_PORT);
            return 0;
        }
        // The 1 and the proxy's stream mode are passed through to the player manager unchanged.
        int r = APIsStarted() ? APMgrPlaySound(ap, szDev, 1, m_nStreamMode) : VXAP_ERR_NOT_STARTED;
        if (r != 0) {
            m_dwLastError = static_cast<u32>(r);
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d] play sound[id %d,port %s] failed,ret:%d", m_nPort, i, szShown,
                         r);
            return 0;
        }
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] play sound[id %d,port %s],ret:%d", m_nPort, i, szShown, r);
        // The callback is registered only after the port has started playing.
        r = APMgrSetEosCB(ap, &pAudPlayEndCallBack, this);
        if (r != 0) {
            m_dwLastError = static_cast<u32>(r);
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d] play sound[id %d,port %s] set Eos Callback failed,ret:%d",
                         m_nPort, i, szShown, r);
            return 0;
        }
    }
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]end playsound", m_nPort);
    return 1;
}

// A port without audio player ports cannot sound: that is a failure, not
// the success with error 2 it once was.
BOOL32 CVXDevProxy::PlaySound() {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]enter playsound", m_nPort);
    if (m_anApPort[0] == -1) {
        m_dwLastError = 2;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]audio[%d] already started", m_nPort, m_anApPort[0]);
        return 0;
    }
    // Only the first port is started, on the default device.
    if (!StartSoundOn(nullptr, 1)) return 0;
    // The sound state is recorded only after every port has started, so a failure leaves
    // m_bSoundOn and m_nApNum as they were. The device names are cleared because the default
    // device was used.
    m_bSoundOn = 1;
    m_aszDevice = {};
    m_nApNum = 1;
    return 1;
}

BOOL32 CVXDevProxy::PlaySoundEx(const char** aszDevice, i32 nCount) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s>", m_nPort, "PlaySoundEx");
    // A null array gives error 36.
    if (!aszDevice) {
        m_dwLastError = 36;
        return 0;
    }
    // Six ports with a slot of 256 bytes each.
    if (nCount < 1 || nCount > kApNum) {
        m_dwLastError = 1;
        return 0;
    }
    for (i32 i = 0; i < nCount; ++i) {
        // Every name is checked before any port starts: a null name gives 36, and a name of
        // kDeviceBytes or more characters gives 1. Because of this the later copy fits with its
        // terminator.
        if (!aszDevice[i]) {
            m_dwLastError = 36;
            return 0;
        }
        if (std::strlen(aszDevice[i]) >= kDeviceBytes) {
            m_dwLastError = 1;
            return 0;
        }
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s> guid:%s", m_nPort, "PlaySoundEx", aszDevice[i]);
    }
    if (m_anApPort[0] == -1) {
        m_dwLastError = 2;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]audio[%d] already started", m_nPort, m_anApPort[0]);
        return 0;
    }
    if (!StartSoundOn(aszDevice, nCount)) return 0;
    m_bSoundOn = 1;
    // Slots are zeroed first, and strncpy copies at most kDeviceBytes-1 characters, so the last
    // byte always terminates the name.
    m_aszDevice = {};
    for (i32 i = 0; i < nCount; ++i)
        std::strncpy(m_aszDevice[static_cast<size_t>(i)].data(), aszDevice[i], kDeviceBytes - 1);
    // m_nApNum becomes nCount, so later pause, reset, volume and stop loops cover exactly these
    // ports.
    m_nApNum = nCount;
    return 1;
}

// Stops each of m_nApNum ports, recording a failing code but carrying on, and clears the sound
// state even when ports fail. It returns 0 only when the decoder clock cannot be reset.
BOOL32 CVXDevProxy::StopSound() {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]enter StopSoundInter", m_nPort);
    if (m_anApPort[0] == -1) {
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]audioplayer not started", m_nPort);
    } else {
        for (i32 i = 0; i < m_nApNum; ++i) {
            const i32 ap = m_anApPort[static_cast<size_t>(i)];
            const int r = APIsStarted() ? APMgrStopSound(ap) : VXAP_ERR_NOT_STARTED;
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]stopsound ap[id %d,port %d,ret:%d", m_nPort, i, ap, r);
            if (r != 0) m_dwLastError = static_cast<u32>(r);
        }
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]end stopsound", m_nPort);
    }
    m_bSoundOn = 0;
    m_nApNum = 0;
    m_aszDevice = {};
    if (m_nVdPort != -1) {
        CVDStream* pStream = nullptr;
        // With no stream the result is 1025. Otherwise the decoder clock is set with type 0 and
        // time 0, as SyncToAudio does when it turns off.
        int r = VXVD_GetStream(m_nVdPort, &pStream) == 0 && pStream ? pStream->SetClock(0, 0) : 1025;
        if (r != 0) {
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d] StopSound SetClock error, port %d, ret %d\n", m_nPort,
                         m_nVdPort, r);
            m_dwLastError = static_cast<u32>(r);
            return 0;
        }
    }
    return 1;
}

BOOL32 CVXDevProxy::SetAudioVolume(i32 nVolume) {
    // The range 0..0xFFFF matches the u16 that the player manager takes.
    if (nVolume < 0 || nVolume > 0xFFFF) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]err volume:%d", m_nPort, nVolume);
        m_dwLastError = 1;
        return 0;
    }
    if (m_anApPort[0] == -1) {
        m_dwLastError = 2;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]audio[%d] already stoped", m_nPort, m_anApPort[0]);
        return 0;
    }
    for (i32 i = 0; i < m_nApNum; ++i) {
        const i32 ap = m_anApPort[static_cast<size_t>(i)];
        // Slots holding -1 are skipped here, whereas pause and buffer reset fail on them.
        if (ap == -1) continue;
        const int r = APIsStarted() ? APMgrSetVolume(ap, static_cast<u16>(nVolume)) : VXAP_ERR_NOT_STARTED;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]play set volume[id %d,port %d] failed,ret:%d", m_nPort, i, ap, r);
        if (r != 0) {
            m_dwLastError = static_cast<u32>(r);
            return 0;
        }
    }
    return 1;
}

i32 CVXDevProxy::GetAudioVolume() {
    // Only the first port's volume is read. Each failure returns -1 with the error set.
    if (m_anApPort[0] == -1) {
        m_dwLastError = 32;
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]no aud player", m_nPort);
        return -1;
    }
    if (!APIsStarted()) {
        m_dwLastError = VXAP_ERR_NOT_STARTED;
        return -1;
    }
    short nVolume = 0;
    if (const int r = APMgrGetVolume(m_anApPort[0], &nVolume); r != 0) {
        m_dwLastError = static_cast<u32>(r);
        return -1;
    }
    // Casting through u16 makes volumes above 0x7FFF, which are stored negative in the short, come
    // back positive: a short of -1 gives 65535.
    return static_cast<u16>(nVolume);
}

BOOL32 CVXDevProxy::SetAudioMutex(BOOL32 bExclusive) {
    BOOL32 bResult = 1;
    // The check and the change run under one hold of the table's lock, so
    // two ports cannot both take the switch.
    WithLivingProxies([&](const TProxySlots& aProxy) {
        // While the switch is held, any other living proxy that is unmuted makes the request fail
        // with 2. The holder passes because every other proxy is muted. A different port fails
        // because it finds the holder unmuted.
        if (g_byAudioMutex.load() == 1) {
            for (size_t i = 0; i < aProxy.size(); ++i) {
                CVXDevProxy* p = aProxy[i];
                if (!p || p == this || p->m_bAudioMute.load()) continue;
                NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] bMutex:%d", static_cast<int>(i), "SetAudioMutex",
                             __LINE__, 1);
                bResult = 0;
                return;
            }
        }
        // On success, taking the switch mutes every proxy except this one, and releasing it
        // unmutes them all.
        for (CVXDevProxy* p : aProxy)
            if (p) p->m_bAudioMute = bExclusive && p != this;
        g_byAudioMutex = static_cast<u8>(bExclusive);
    });
    if (!bResult) m_dwLastError = 2;
    return bResult;
}

BOOL32 CVXDevProxy::AdjustWaveAudio(i32 nAdjust) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s>[L%d] adjust from %d to %d; now %d", m_nPort, "AdjustWaveAudio",
                 __LINE__, -100, 100, nAdjust);
    // Out-of-range steps give error 1 and leave the gain unchanged.
    if (nAdjust < -100 || nAdjust > 100) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] adjust from %d to %d; not %d", m_nPort,
                     "AdjustWaveAudio", __LINE__, -100, 100, nAdjust);
        m_dwLastError = 1;
        return 0;
    }
    // Zero gives 16. Positive steps add 0.15 each and negative steps 0.16 each, truncated toward
    // zero: +100 gives 31, -100 gives 0, and +10 gives 17.
    const double gain = 16.0 + (nAdjust > 0 ? 0.15 : 0.16) * nAdjust;
    m_nGain = static_cast<i32>(gain);
    return 1;
}

BOOL32 CVXDevProxy::SetAudioStream(i32 nStream) {
    // Only streams 1 and 2 are taken. Any other value is logged, the stream is left unchanged, and
    // 1 is still returned.
    if (nStream == 1 || nStream == 2) m_nAudioStream = nStream;
    else NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "invalid nStreamID.");
    return 1;
}

// Shared checks for the ADPCM calls. No decoder port gives 32, and having neither a stream nor a
// file open gives 2. A manager that is not started gives its error without the call running. Any
// nonzero result becomes the error.
BOOL32 CVXDevProxy::DemuxAdpcmCall(const char* szOp, const std::function<int()>& call) {
    if (m_nAdPort == -1) {
        m_dwLastError = 32;
        return 0;
    }
    if (!m_bOpen && !m_bFileMode) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s>openfile or openstream not used", m_nPort, szOp);
        m_dwLastError = 2;
        return 0;
    }
    const int r = ADMgrIsStarted() ? call() : VXAD_ERR_NOT_STARTED;
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> ret %d", m_nPort, szOp, r);
        m_dwLastError = static_cast<u32>(r);
        return 0;
    }
    return 1;
}

BOOL32 CVXDevProxy::SetDemuxAdpcm(BOOL32 bDemux) {
    return DemuxAdpcmCall("SetDemuxAdpcm", [&] { return ADMgrSetDemuxAdpcm(m_nAdPort, bDemux); });
}

BOOL32 CVXDevProxy::GetDemuxAdpcm(BOOL32* pbDemux) {
    if (!pbDemux) {
        m_dwLastError = 36;
        return 0;
    }
    return DemuxAdpcmCall("GetDemuxAdpcm", [&] {
        int n = 0;
        const int r = ADMgrGetDemuxAdpcm(m_nAdPort, &n);
        // The output is written only on success.
        if (r == 0) *pbDemux = n;
        return r;
    });
}

// The decoder's reference clock: 1025 without a stream, else its answer.
static int SetDecoderClock(i32 nVdPort, int nType, u64 qwTime) {
    CVDStream* pStream = nullptr;
    if (nVdPort == -1 || VXVD_GetStream(nVdPort, &pStream) != 0 || !pStream) return 1025;
    return pStream->SetClock(nType, qwTime);
}

BOOL32 CVXDevProxy::SyncToAudio(BOOL32 bOn, i32 nKind) {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "port %d bSyncToAudio %d\n", m_nPort, bOn);
    // Turning sync on while it is already on is a successful no-op; turning it off always runs.
    if (m_bSyncToAudio && bOn) {
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] audio sync already\n", m_nPort);
        return 1;
    }
    const i32 ap = m_anApPort[0];
    // Only exactly 1 turns sync on; any other value, nonzero included, takes the disable path.
    if (bOn == 1) {
        // AudioClockCallback is registered on the first port with this proxy as user data. The
        // sync kind is stored only once that succeeds.
        const int r = ap == -1 ? VXAP_ERR_PORT
                      : APIsStarted() ? APMgrSetAudioClockCB(ap, &AudioClockCallback, this)
                                      : VXAP_ERR_NOT_STARTED;
        if (r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d] SetAudClkCB failed audio port %d\n", m_nPort, ap);
            m_dwLastError = static_cast<u32>(r);
            return 0;
        }
        m_bSyncToAudio = 1;
        m_nSyncKind = nKind;
        return 1;
    }
    // Disabling clears the callback when there is a port, then resets the decoder clock.
    // m_bSyncToAudio is cleared only if both steps succeed.
    if (ap != -1) {
        const int r = APIsStarted() ? APMgrSetAudioClockCB(ap, nullptr, nullptr) : VXAP_ERR_NOT_STARTED;
        if (r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d] SetAudClkCB NULL failed audio port %d, ret %d\n", m_nPort, ap,
                         r);
            m_dwLastError = static_cast<u32>(r);
            return 0;
        }
    }
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] SyncToAudio Disabled\n", m_nPort);
    if (m_nVdPort != -1) {
        if (const int r = SetDecoderClock(m_nVdPort, 0, 0); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d] SyncToAudio SetClock error, port %d, ret %d\n", m_nPort,
                         m_nVdPort, r);
            m_dwLastError = static_cast<u32>(r);
            return 0;
        }
    }
    m_bSyncToAudio = 0;
    return 1;
}

// Receives the audio player's play time and passes it to the decoder as its reference clock. A
// failure is only logged.
void CVXDevProxy::AudioClockCallback(u64 qwPlayTime, void* pUser) {
    auto* self = static_cast<CVXDevProxy*>(pUser);
    if (!self) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "AudioClockCB pUserData NULL\n");
        return;
    }
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "port %d ,audio cb ts %llu\n", self->m_nPort,
                 static_cast<unsigned long long>(qwPlayTime));
    // Type 2 when both the video and audio RTP-to-NTP differences are known, otherwise type 1.
    const int nType = self->m_qwVideoRtpNtpDiff.load() != 0 && self->m_qwAudioRtpNtpDiff.load() != 0 ? 2 : 1;
    if (const int r = SetDecoderClock(self->m_nVdPort, nType, qwPlayTime); r != 0)
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "AudioClockCallback VXVD_SetClock Error %d\n", r);
}
