// Output device kind 0: ALSA's "default" playback device, six one-frame
// blocks, started with 60 ms of queued silence. ALSA has no volume on a
// device: the volume scales the samples.
#include <cstring>
#include <memory>
#include <new>

#include "apdevice.h"
#include "nexort/nexolog.h"
#include "platform/soundplay.h"

namespace {

constexpr const char* kTag = "AudioPlayer";
constexpr u32 kBlocks = 6;
// Write passes this as the most it waits for room; when the wait runs out it answers
// VXAP_DEV_BUSY, so the caller loops and can check for a stop between tries.
constexpr u32 kWriteWaitMs = 10;  // longest wait for room, so a stop is seen soon

class CWinmmDev {
public:
    // The device name and port are ignored because this kind always opens ALSA's "default" device;
    // a volume above 0xFFFF is clamped to full.
    CWinmmDev(u32 dwThreadId, const char*, u32 dwVolume, int /*nPort*/)
        : m_dwThreadId(dwThreadId), m_dwVolume(dwVolume > 0xFFFF ? 0xFFFF : dwVolume) {}

    int Write(const u8* pData, u32 dwLength);
    int Ctrl(int nCmd, const void* pArg);
    int Query(int nCmd, int* pnOut);

private:
    // WinmmDevIOCtrl: closes the card and opens it in the stored format.
    int Reopen();
    void Close() {
        m_pCard.reset();
        m_pScaled.reset();
    }
    // The frame at the volume, in m_pScaled.
    const u8* Scaled(const u8* pData, u32 dwLength);

    u32 m_dwThreadId;
    u32 m_dwVolume;  // 0..0xFFFF, linear
    TAPDevParam m_tFormat = kAPDevNoFormat;
    std::unique_ptr<plat::AlsaPlayback> m_pCard;
    std::unique_ptr<u8[]> m_pScaled;  // one frame
    u32 m_dwHeldFrames = 0;           // in the ring, as of the last silence written
};

int CWinmmDev::Reopen() {
    Close();
    // Bytes per sample frame across channels, e.g. 2 channels x 16 bits = 4; a 1920-byte frame
    // then gives ALSA periods of 480 frames, kBlocks of them. Checking zero first keeps the modulo
    // from dividing by zero.
    const u32 frameBytes = m_tFormat.dwChannels * m_tFormat.dwBits / 8;
    if (frameBytes == 0 || m_tFormat.dwFrameBytes % frameBytes != 0 || m_tFormat.dwFrameBytes == 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> WinmmDevOpen fail: 0x%x", "Reopen", VXAP_ERR_DEVICE_OPEN);
        return VXAP_ERR_DEVICE_OPEN;
    }
    int err = 0;
    m_pCard = plat::AlsaPlayback::Open("default", m_tFormat.dwSampleRate, m_tFormat.dwChannels, m_tFormat.dwBits,
                                       m_tFormat.dwFrameBytes / frameBytes, kBlocks, &err);
    if (!m_pCard) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "waveOutOpen failed, retno=%ld!\n", static_cast<long>(err));
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> WinmmDevOpen fail: 0x%x", "Reopen", VXAP_ERR_DEVICE_OPEN);
        return VXAP_ERR_DEVICE_OPEN;
    }
    // The scratch buffer holds one frame, so Scaled can only scale frames no longer than
    // dwFrameBytes.
    m_pScaled.reset(new (std::nothrow) u8[m_tFormat.dwFrameBytes]);
    if (!m_pScaled) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "waveOutOpen malloc buffer failed!\n");
        Close();
        return VXAP_ERR_NO_MEMORY;
    }
    return 0;
}

const u8* CWinmmDev::Scaled(const u8* pData, u32 dwLength) {
    // At full volume, or for a frame longer than the scratch buffer, the input goes out unscaled.
    // Example: volume 0x8000 on the 16-bit sample 1000 gives 1000 x 32768 / 65535 = 500.
    if (m_dwVolume >= 0xFFFF || dwLength > m_tFormat.dwFrameBytes) return pData;
    const i64 v = m_dwVolume;
    u8* out = m_pScaled.get();
    switch (m_tFormat.dwBits) {
    case 8:
        // 8-bit samples are unsigned around 128, so the offset from 128 is scaled and then added
        // back.
        for (u32 i = 0; i < dwLength; ++i) out[i] = static_cast<u8>(128 + (i64{pData[i]} - 128) * v / 0xFFFF);
        break;
    case 16:
        for (u32 i = 0; i + 2 <= dwLength; i += 2) {
            int16_t s;
            std::memcpy(&s, pData + i, 2);
            s = static_cast<int16_t>(s * v / 0xFFFF);
            std::memcpy(out + i, &s, 2);
        }
        break;
    // Any depth other than 8 or 16 is scaled as 4-byte signed samples.
    default:
        for (u32 i = 0; i + 4 <= dwLength; i += 4) {
            int32_t s;
            std::memcpy(&s, pData + i, 4);
            s = static_cast<int32_t>(s * v / 0xFFFF);
            std::memcpy(out + i, &s, 4);
        }
        break;
    }
    return out;
}

// A null pData asks for silence: dwLength is ignored, and FillSilence updates m_dwHeldFrames,
// which Query reports. m_pCard exists only after Reopen found frameBytes non-zero.
int CWinmmDev::Write(const u8* pData, u32 dwLength) {
    if (!m_pCard) return VXAP_DEV_NO_CARD;
    const u32 frameBytes = m_tFormat.dwChannels * m_tFormat.dwBits / 8;
    // Silence fills the room the device has now; data waits for room.
    const int r = pData ? m_pCard->Write(Scaled(pData, dwLength), dwLength / frameBytes, kWriteWaitMs)
                        : m_pCard->FillSilence(&m_dwHeldFrames);
    if (r == plat::AlsaPlayback::kNoRoom) return VXAP_DEV_BUSY;
    if (r < 0) {
        // A device that cannot take frames any more: the next format set opens it again.
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "waveOutPrepareHeader failed mmReturn = %d!\n", r);
        // Returning 0 makes the caller count the frame as written; later writes answer
        // VXAP_DEV_NO_CARD, and clearing the format makes any next AP_DEV_FORMAT differ and
        // reopen.
        Close();
        m_tFormat = kAPDevNoFormat;
        return 0;
    }
    NexoPrintLog(NEXO_LOG_FRAME, kTag, "Aud Player,Play a frame.FrameLen:%d\n", static_cast<int>(dwLength));
    return 0;
}

int CWinmmDev::Ctrl(int nCmd, const void* pArg) {
    switch (nCmd) {
    case AP_DEV_VOLUME: {
        if (!pArg) return VXAP_ERR_NULL;
        const u32 v = *static_cast<const u32*>(pArg) & 0xFFFF;
        // Without an open card the new volume is dropped but 0 is still returned; with one, it
        // applies from the next Scaled frame.
        if (m_pCard && v != m_dwVolume) {
            m_dwVolume = v;
            NexoPrintLog(NEXO_LOG_WARN, kTag, "set volume:%d", static_cast<int>(v));
        }
        return 0;
    }
    case AP_DEV_THREAD:
        if (!pArg) return VXAP_ERR_NULL;
        m_dwThreadId = *static_cast<const u32*>(pArg);
        return 0;
    case AP_DEV_FORMAT: {
        if (!pArg) return VXAP_ERR_NULL;
        const auto& p = *static_cast<const TAPDevParam*>(pArg);
        // The same format leaves the open card alone; after a failed reopen the stored format is
        // cleared, so repeating the same call tries again.
        if (p == m_tFormat) return 0;
        m_tFormat = p;
        const int r = Reopen();
        NexoPrintLog(NEXO_LOG_WARN, kTag, "set param,chn:%d,bw:%d,sample:%d,framelen:%d,ret:%d",
                     static_cast<int>(p.dwChannels), static_cast<int>(p.dwBits), static_cast<int>(p.dwSampleRate),
                     static_cast<int>(p.dwFrameBytes), r);
        if (r != 0) m_tFormat = kAPDevNoFormat;
        return r;
    }
    default: return VXAP_ERR_PARAM;
    }
}

int CWinmmDev::Query(int nCmd, int* pnOut) {
    if (!m_pCard) return VXAP_ERR_NULL;
    // Commands QueryStored answers from the stored format and volume succeed without touching the
    // card.
    if (QueryStored(m_tFormat, m_dwVolume, nCmd, pnOut)) return 0;
    if (nCmd != AP_DEV_HELD_MS) return VXAP_ERR_PARAM;
    *pnOut = static_cast<int>(u64{m_dwHeldFrames} * 1000 / m_tFormat.dwSampleRate);
    return 0;
}

}  // namespace

// The table through which the stream drives this kind of device.
const TAPDevOps& APWinmmDevOps() { return TAPDevOpsOf<CWinmmDev>::kOps; }
