// Output device kind 2: a playback stream on a sink of the sound server,
// holding six 10 ms frames, with the play thread paced by the stream's
// requests for data.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "apdevice.h"
#include "nexort/nexolog.h"
#include "platform/soundplay.h"

namespace {

constexpr const char* kTag = "AudioPlayer";
constexpr u32 kFramesInBuffer = 6;
constexpr u32 kWriteWaitMs = 10;
constexpr u32 kMaxTimeouts = 10;

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

class CDSoundDev {
public:
    CDSoundDev(u32 dwThreadId, const char* szDevice, u32 dwVolume, int nPort)
        : m_nPort(nPort), m_dwThreadId(dwThreadId), m_dwVolume(dwVolume) {
        if (szDevice) std::snprintf(m_szDevice, sizeof m_szDevice, "%s", szDevice);
        m_nVolumeDb = VolumeDb(dwVolume);
    }

    int Write(const u8* pData, u32 dwLength);
    int Ctrl(int nCmd, const void* pArg);
    int Query(int nCmd, int* pnOut);

private:
    // WinDSoundDevOpen: opens the sound card in the stored format.
    int OpenCard();
    void CloseCard() {
        m_pCard.reset();
        m_bPlaying = false;
    }
    // WinDSoundDevVolume: stores the volume and gives it to the card.
    int SetVolume(u32 dwVolume);
    // 0xFFFF and above full (0), 0 silent (-10000), else 2000 x log10(v / 65535)
    // hundredths of a dB.
    static int VolumeDb(u32 v) {
        if (v >= 0xFFFF) return 0;
        if (v == 0) return -10000;
        return static_cast<int>(2000.0 * std::log10(double(v) / 65535.0));
    }

    const int m_nPort;
    u32 m_dwThreadId;
    char m_szDevice[256] = {};  // the sink's name; empty: the default sink
    u32 m_dwVolume;             // 0..0xFFFF
    int m_nVolumeDb;
    TAPDevParam m_tFormat = kAPDevNoFormat;
    std::unique_ptr<plat::SoundPlayer> m_pCard;
    bool m_bPlaying = false;
    u32 m_dwTimeouts = 0;       // write time-outs in a row
    u32 m_dwHeldBytes = 0;      // queued ahead, as of the last silence written
    std::unique_ptr<std::FILE, FileClose> m_pDump;
};

int CDSoundDev::OpenCard() {
    if (m_pCard) return 0;
    int err = 0;
    const plat::SoundFormat f{m_tFormat.dwSampleRate, m_tFormat.dwChannels};
    m_pCard = plat::SoundPlayer::Open("AudioPlayer", m_szDevice, f, m_tFormat.dwBits,
                                      kFramesInBuffer * m_tFormat.dwFrameBytes, m_tFormat.dwFrameBytes, m_nVolumeDb,
                                      &err);
    NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]<%s>cmp:%s : %s :", m_nPort, "OpenCard", m_szDevice,
                 m_pCard ? "found" : "none");
    if (!m_pCard) {
        if (err == plat::kSoundErrNoEntity) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s>[L%d] DirectSoundCreate() ERR, ret is 0x%x", m_nPort,
                         "OpenCard", __LINE__, static_cast<unsigned>(err));
            return VXAP_ERR_NO_DEVICE_MATCH;
        }
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s>[L%d] CreateSoundBuffer() ERR, ret is %d", m_nPort, "OpenCard",
                     __LINE__, err);
        return err;
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]<%s>[L%d] IDirectSoundBuffer_Play,hr:%x", m_nPort, "OpenCard", __LINE__,
                 0u);
    m_bPlaying = true;
    m_dwTimeouts = 0;
    return 0;
}

int CDSoundDev::SetVolume(u32 dwVolume) {
    m_dwVolume = dwVolume;
    m_nVolumeDb = VolumeDb(dwVolume);
    NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]<%s> vol %d; %x", m_nPort, "SetVolume", m_nVolumeDb, dwVolume);
    if (!m_pCard) return 0;
    const int r = m_pCard->SetVolume(m_nVolumeDb);
    if (r != 0) NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s>[L%d] SetVolume fail %d", m_nPort, "SetVolume", __LINE__, r);
    return r;
}

int CDSoundDev::Write(const u8* pData, u32 dwLength) {
    if (!m_pCard) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]WinDSoundDevPlay device = NULL:%d", m_nPort, VXAP_DEV_NO_CARD);
        return VXAP_DEV_NO_CARD;
    }
    if (!m_bPlaying) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]WinDSoundDevPlay un Open:%d", m_nPort, VXAP_DEV_NOT_READY);
        return VXAP_DEV_NOT_READY;
    }
    // Silence fills the room the stream has now; data waits for room.
    const u32 n = pData ? dwLength : m_tFormat.dwFrameBytes;
    const int r = pData ? m_pCard->Write(pData, n, kWriteWaitMs) : m_pCard->FillSilence(n, &m_dwHeldBytes);
    if (!pData && r == plat::SoundPlayer::kNoRoom) return VXAP_DEV_BUSY;
    if (r == 0) {
        m_dwTimeouts = 0;
        if (m_pDump && pData) std::fwrite(pData, 1, n, m_pDump.get());
        return 0;
    }
    // No room in time, or a stream that failed: after more than ten in a row
    // a failed stream closes the card, and the next format set opens it again.
    if (++m_dwTimeouts > kMaxTimeouts && !m_pCard->Good()) {
        CloseCard();
        m_tFormat = kAPDevNoFormat;
        m_dwTimeouts = 0;
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> dsound %d failed. mmReturn = %d", m_nPort, "Write",
                     static_cast<int>(kMaxTimeouts), r);
        return 0;
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]<%s> dsound play timeout %d", m_nPort, "Write",
                 static_cast<int>(m_dwTimeouts));
    return VXAP_DEV_BUSY;
}

int CDSoundDev::Ctrl(int nCmd, const void* pArg) {
    switch (nCmd) {
    case AP_DEV_VOLUME: {
        if (!pArg) return VXAP_ERR_NULL;
        const u32 v = *static_cast<const u32*>(pArg);
        return m_pCard && v != m_dwVolume ? SetVolume(v) : 0;
    }
    case AP_DEV_THREAD:
        if (!pArg) return VXAP_ERR_NULL;
        m_dwThreadId = *static_cast<const u32*>(pArg);
        return 0;
    case AP_DEV_FORMAT: {
        if (!pArg) return VXAP_ERR_NULL;
        const auto& p = *static_cast<const TAPDevParam*>(pArg);
        if (p == m_tFormat) return 0;
        m_tFormat = p;
        CloseCard();
        const int r = OpenCard();
        NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]set param,chn:%d,bw:%d,sample:%d,framelen:%d,ret:%d", m_nPort,
                     static_cast<int>(p.dwChannels), static_cast<int>(p.dwBits), static_cast<int>(p.dwSampleRate),
                     static_cast<int>(p.dwFrameBytes), r);
        if (r != 0) m_tFormat = kAPDevNoFormat;  // the next format set tries again
        return r;
    }
    case AP_DEV_DUMP: {
        const auto* path = static_cast<const char*>(pArg);
        m_pDump.reset(path ? std::fopen(path, "wb") : nullptr);
        return path && !m_pDump ? VXAP_ERR_PARAM : 0;
    }
    default: return VXAP_ERR_NOTHING;
    }
}

int CDSoundDev::Query(int nCmd, int* pnOut) {
    if (!m_pCard) return VXAP_ERR_DEVICE_OPEN;
    if (QueryStored(m_tFormat, m_dwVolume, nCmd, pnOut)) return 0;
    switch (nCmd) {
    case AP_DEV_HELD_MS: {
        const u64 perSecond = u64{m_tFormat.dwSampleRate} * m_tFormat.dwChannels * m_tFormat.dwBits / 8;
        *pnOut = perSecond ? static_cast<int>(u64{m_dwHeldBytes} * 1000 / perSecond) : 0;
        return 0;
    }
    case AP_DEV_BUFFERS_LEFT: {
        const int r = m_pCard->Playing();
        if (r < 0) return r;
        *pnOut = r;
        return 0;
    }
    default: return VXAP_ERR_NOTHING;
    }
}

}  // namespace

const TAPDevOps& APDSoundDevOps() { return TAPDevOpsOf<CDSoundDev>::kOps; }
