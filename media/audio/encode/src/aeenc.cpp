// One audio encoder port: format checks, codec (re)open, queue and encode.
#include "aeenc.h"

#include <cstdio>
#include <cstring>

#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "platform/module.h"

namespace {

constexpr const char* kTag = "AudioEncode";

// Bitrate carried by each of four media type values, 0 for all others; because it is compared in
// AEEncInputAFrame, a switch between G.726 rates counts as a format change and reopens the codec.
u32 G726BitrateOf(u32 dwMediaType) {
    switch (dwMediaType) {
    case 112: return 16000;
    case 113: return 24000;
    case 114: return 32000;
    case 115: return 40000;
    default: return 0;
    }
}

// Default bitrate of a codec in bit/s; 0 for codecs that are never opened.
i32 DefaultBitrate(u32 dwCodecIndex, u32 dwSampleRate, u32 dwG726Bitrate) {
    switch (dwCodecIndex) {
    case VXAC_CODEC_PCMA:
    case VXAC_CODEC_PCMU:
    case VXAC_CODEC_G722: return 64000;
    case VXAC_CODEC_G728: return 16000;
    case VXAC_CODEC_ADPCM: return 40000;
    case VXAC_CODEC_G7221C: return 32000;
    // AAC-LC depends on the rate: 16000 Hz gives 48000, 32000 Hz gives 72000, any other rate
    // 128000.
    case VXAC_CODEC_AACLC: return dwSampleRate == 16000 ? 48000 : dwSampleRate == 32000 ? 72000 : 128000;
    case VXAC_CODEC_AMR: return 6700;
    case VXAC_CODEC_G726: return static_cast<i32>(dwG726Bitrate);
    // Opus leaves the rate to the library's automatic setting; any override goes into its own
    // parameter block in AEEncOpen.
    case VXAC_CODEC_OPUS: return VXAC_AUTO;
    default: return 0;
    }
}

// The codec id handed to the codec library: 255 for the codecs that are not
// to be opened.
u32 CodecIdOf(u32 dwCodecIndex) {
    switch (dwCodecIndex) {
    case VXAC_CODEC_G7231:
    case VXAC_CODEC_G729:
    // These three have a codec index of their own but are handed to the library as
    // VXAC_CODEC_REFUSED instead of it.
    case VXAC_CODEC_MP3: return VXAC_CODEC_REFUSED;
    default: return dwCodecIndex;
    }
}

}  // namespace

// In mode 1 the worker starts here and sleeps on m_cvQueued until a frame is queued or the
// destructor sets m_bStop.
CAudEncPort::CAudEncPort(int nPort, int nMode) : m_nPort(nPort), m_nMode(nMode) {
    if (m_nMode == 1) m_thWorker = std::thread([this] { WorkerMain(); });
}

CAudEncPort::~CAudEncPort() {
    // The worker is stopped and joined before the codec is closed, since it may be inside
    // AEEncProcessFrames using m_hCodec; m_bStop is set under the lock so the wait predicate
    // cannot miss it.
    if (m_thWorker.joinable()) {
        {
            std::lock_guard lk(m_csInner);
            m_bStop = true;
        }
        m_cvQueued.notify_all();
        m_thWorker.join();
    }
    std::lock_guard lk(m_csInner);
    if (m_hCodec) AEEncClose();
}

void CAudEncPort::SetCallBack(PFN_VXAE_AudioCallBack pfn, void* pUser) {
    std::lock_guard lk(m_csInner);
    m_pfnCallBack = pfn;
    m_pUser = pUser;
}

// Validates the frame, reopens the codec when its format differs from the open one, copies the
// payload into the queue, then either wakes the worker (mode 1) or encodes at once on the caller's
// thread (mode 0).
int CAudEncPort::AEEncInputAFrame(const tagRawData* pFrame) {
    if (!pFrame) return VXAE_ERR_NULL;
    const u32 dwMediaType = pFrame->m_dwMediaType;
    const u32 dwCodec = GetAudCodecIndex(dwMediaType);
    const u32 dwChannels = pFrame->audio.m_wChannels;
    const u32 dwRate = pFrame->audio.m_wSampleRate;
    const u32 dwBits = pFrame->audio.m_wBitsPerSample;
    if (dwCodec == VXAC_CODEC_NONE || !pFrame->m_pbyData) return VXAE_ERR_PARAM;
    if ((dwChannels != 1 && dwChannels != 2) || !IsValidSampleRate(dwRate) || !IsValidBitWidth(dwBits))
        return VXAE_ERR_PARAM;
    const u32 dwOffset = pFrame->m_dwReserved;
    const u32 dwLen = pFrame->m_dwDataLen;
    // The payload is bytes dwOffset to dwLen-1, so dwLen must exceed the offset; with the 0x8000
    // cap it always fits a slot.
    if (dwLen == 0 || dwLen > VXAE_MAX_FRAME || dwLen <= dwOffset) return VXAE_ERR_LENGTH;

    std::unique_lock lk(m_csInner);
    // Frames are refused before any codec work until a callback is set, so nothing is encoded
    // without somewhere to deliver it.
    if (!m_pfnCallBack) return VXAE_ERR_NULL;

    const u32 dwG726 = G726BitrateOf(dwMediaType);
    // A change of codec, channels, rate, width or G.726 rate closes and reopens; AEEncOpen also
    // empties the queue and held stamps, so frames of the old format still waiting are dropped.
    if (dwCodec != m_dwCodecIndex || dwChannels != m_dwChannels || dwRate != m_dwSampleRate || dwBits != m_dwBits ||
        dwG726 != m_dwG726Bitrate) {
        if (m_hCodec) AEEncClose();
        // The first extra word is the requested bitrate in units of 10 bit/s; 0 keeps the codec
        // default.
        const int r = AEEncOpen(dwCodec, dwChannels, dwBits, dwRate, dwG726, pFrame->audio.m_awExtra[0]);
        if (r != 0) {
            // With the index left at none, the next frame differs again and so retries the open.
            m_dwCodecIndex = VXAC_CODEC_NONE;
            return r;
        }
        m_dwCodecIndex = dwCodec;
        m_dwBits = dwBits;
        m_dwChannels = dwChannels;
        m_dwSampleRate = dwRate;
        m_dwG726Bitrate = dwG726;
    }

    // Full when the write slot reaches the read slot: from write 1 and read 0, 63 frames can wait
    // before this returns.
    if (m_dwWrite == m_dwRead) return VXAE_ERR_QUEUE_FULL;
    TAEFrame& slot = m_aQueue[m_dwWrite];
    // Only the bytes after the offset are queued, e.g. length 1000 with offset 40 stores 960.
    slot.dwLen = dwLen - dwOffset;
    std::memcpy(slot.abyData.data(), pFrame->m_pbyData + dwOffset, slot.dwLen);
    slot.dwFrameId = pFrame->m_dwFrameId;
    slot.dwTimeStamp = pFrame->m_dwTimeStamp;
    // The 64-bit raw stamp is split into halves here and rejoined in AEEncProcessFrames.
    slot.dwRawLow = static_cast<u32>(pFrame->m_qwRawTimeStamp);
    slot.dwRawHigh = static_cast<u32>(pFrame->m_qwRawTimeStamp >> 32);
    slot.wChannels = static_cast<u16>(dwChannels);
    slot.wBits = static_cast<u16>(dwBits);
    slot.dwCodecIndex = dwCodec;
    slot.dwSampleRate = dwRate;
    slot.nLevel = static_cast<std::int16_t>(pFrame->audio.m_awExtra[1]);
    slot.nLoopLevel = static_cast<std::int16_t>(pFrame->audio.m_awExtra[2]);
    m_dwWrite = (m_dwWrite + 1) % AE_QUEUE_SLOTS;

    // The lock is released before notifying so the woken worker can take it at once.
    if (m_nMode == 1) {
        lk.unlock();
        m_cvQueued.notify_one();
        return 0;
    }
    // Mode 0 pops the frame just queued and encodes it under the lock; an encode error is
    // returned, but the frame has already left the queue.
    const int r = PopFrame();
    return r != 0 ? r : AEEncProcessFrames();
}

int CAudEncPort::PopFrame() {
    const u32 dwNext = (m_dwRead + 1) % AE_QUEUE_SLOTS;
    // Empty when the slot after m_dwRead is m_dwWrite, e.g. read 0 and write 1 right after an
    // open.
    if (dwNext == m_dwWrite) return VXAE_ERR_QUEUE_EMPTY;
    const TAEFrame& slot = m_aQueue[dwNext];
    // Only the payload's own bytes are copied, not the whole slot.
    std::memcpy(m_tCurrent.abyData.data(), slot.abyData.data(), slot.dwLen);
    m_tCurrent.dwLen = slot.dwLen;
    m_tCurrent.dwFrameId = slot.dwFrameId;
    m_tCurrent.dwTimeStamp = slot.dwTimeStamp;
    m_tCurrent.dwRawLow = slot.dwRawLow;
    m_tCurrent.dwRawHigh = slot.dwRawHigh;
    m_tCurrent.wChannels = slot.wChannels;
    m_tCurrent.wBits = slot.wBits;
    m_tCurrent.dwCodecIndex = slot.dwCodecIndex;
    m_tCurrent.dwSampleRate = slot.dwSampleRate;
    m_tCurrent.nLevel = slot.nLevel;
    m_tCurrent.nLoopLevel = slot.nLoopLevel;
    m_dwRead = dwNext;
    return 0;
}

int CAudEncPort::AEEncOpen(u32 dwCodecIndex, u32 dwChannels, u32 dwBits, u32 dwSampleRate, u32 dwG726Bitrate,
                           u16 wBitrateField) {
    // The open format is cleared first, so a failed open leaves no codec and no format; the caller
    // records the format only after success.
    m_dwCodecIndex = VXAC_CODEC_NONE;
    m_dwG726Bitrate = m_dwBits = m_dwChannels = m_dwSampleRate = 0;
    m_dwEncoded = m_dwFailed = 0;
    // Resetting the indices discards frames of the previous format; the caller queues the current
    // frame only after this returns.
    m_dwWrite = 1;
    m_dwRead = 0;
    m_dqHeld.clear();

    const u32 dwFrameLen = GetAudEncFrameLen(dwCodecIndex, dwChannels, dwBits, dwSampleRate);
    TAudEncParam param{};
    param.dwSize = sizeof(TAudEncParam);
    param.dwCodecId = CodecIdOf(dwCodecIndex);
    param.dwChannels = dwChannels;
    param.dwBitsPerSample = dwBits;
    param.dwSampleRate = dwSampleRate;
    param.nBitrate = DefaultBitrate(dwCodecIndex, dwSampleRate, dwG726Bitrate);
    // Samples per frame from bytes and width, e.g. 3840 bytes at 16 bits gives 1920; a frame
    // length of 0 gives 0.
    param.dwFrameSamples = dwFrameLen * 8 / dwBits;
    param.dwReserved = 0;
    param.pCodecParam = nullptr;
    // A nonzero request replaces the default, e.g. 3200 becomes 32000 bit/s; Opus takes it in its
    // own block instead.
    if (dwCodecIndex != VXAC_CODEC_OPUS && wBitrateField != 0) {
        param.nBitrate = wBitrateField * 10;
        NexoPrintLog(NEXO_LOG_INFO, kTag, "audio enc param bitrate %d\n", param.nBitrate);
    }
    if (dwCodecIndex == VXAC_CODEC_AMR) param.pCodecParam = &m_tAmrOpen;
    if (dwCodecIndex == VXAC_CODEC_OPUS) {
        std::printf("start to open opus encoder\n");
        // The Opus block is rebuilt on every open, so an override from an earlier open does not
        // carry over.
        m_tOpus = TAudOpusParam{2048, VXAC_AUTO, 1105, VXAC_AUTO, 1, 1, 0, 9, 0, 0};
        if (wBitrateField != 0) {
            m_tOpus.nBitrate = wBitrateField * 10;
            std::printf("opus encode bitrate %d\n", wBitrateField);
        }
        param.pCodecParam = &m_tOpus;
    }

    HVXAUDCODEC h = nullptr;
    const int r = AudEncOpen(&h, &param, 1);
    if (r != 0 || !h) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> codec %u open fail %d\n", m_nPort, "AEEncOpen",
                     param.dwCodecId, r);
        m_hCodec = nullptr;
        return VXAE_ERR_OPEN;
    }
    m_hCodec = h;
    return 0;
}

int CAudEncPort::AEEncClose() {
    if (!m_hCodec) return VXAE_ERR_OPEN;
    // Through the library's own entry point, not the forwarder.
    void* lib = Dll_AudCodecModule();
    auto fn = lib ? reinterpret_cast<PFN_AudEncClose>(plat::ModuleSymbol(lib, "AudEncClose")) : nullptr;
    const int r = fn ? fn(m_hCodec) : -1;
    // Never closed twice, whatever the library answered.
    m_hCodec = nullptr;
    return r == 0 ? 0 : VXAE_ERR_CLOSE;
}

// Encodes m_tCurrent into m_abyOut and, when the codec yields output, hands it to the callback; it
// runs under m_csInner, called from AEEncInputAFrame in mode 0 or WorkerMain in mode 1.
int CAudEncPort::AEEncProcessFrames() {
    if (!m_hCodec || !m_pfnCallBack) return VXAE_ERR_NO_OBJECT;
    // Output room is the fixed VXAE_OUT_SIZE buffer; only AMR gets a per-frame parameter block.
    TAudEncInput in{sizeof(TAudEncInput), m_tCurrent.abyData.data(), m_tCurrent.dwLen, m_abyOut.data(),
                    VXAE_OUT_SIZE, m_dwCodecIndex == VXAC_CODEC_AMR ? &m_tAmrFrame : nullptr};
    TAudEncOutput out{sizeof(TAudEncOutput), 0, {0, 0}};
    // A failed frame is counted and dropped before its stamp is pushed, so held stamps stay in
    // step with the frames the codec accepted.
    if (AudEncProcess(m_hCodec, &in, &out) != 0) {
        ++m_dwFailed;
        return VXAE_ERR_ENCODE;
    }
    ++m_dwEncoded;
    // The stamp is queued before the output is checked, so each output is labelled with the oldest
    // unanswered input, e.g. a codec one frame behind labels the second frame's output with the
    // first frame's stamps.
    m_dqHeld.push_back({m_tCurrent.dwTimeStamp, m_tCurrent.dwRawLow, m_tCurrent.dwRawHigh});
    // A codec with a look-ahead gives nothing for its first frames.
    if (out.dwOutLen == 0) {
        // Never more held than the codec could hold: a codec that stays silent is not queued for.
        if (m_dqHeld.size() > AE_QUEUE_SLOTS) m_dqHeld.pop_front();
        return 0;
    }
    const TStamp stamp = m_dqHeld.front();
    m_dqHeld.pop_front();
    __tVXFrameInfo f{};
    f.m_pData = m_abyOut.data();
    f.m_dwLength = out.dwOutLen;
    f.m_dwKind = 1;
    // The frame id is the current input's, while both time stamps come from the oldest held input.
    f.m_dwFrameId = m_tCurrent.dwFrameId;
    f.m_qwNetTimeStamp = stamp.dwTimeStamp;
    f.m_qwMediaTimeStamp = (static_cast<u64>(stamp.dwRawHigh) << 32) | stamp.dwRawLow;
    f.m_dwFrameType = GetAudMediaTypeByCodec(m_dwCodecIndex, m_dwG726Bitrate);
    f.audio.m_wChannels = m_tCurrent.wChannels;
    f.audio.m_wBitsPerSample = m_tCurrent.wBits;
    f.audio.m_wSampleRate = static_cast<u16>(m_tCurrent.dwSampleRate);
    f.audio.m_wCapLevel = static_cast<u16>(m_tCurrent.nLevel);
    f.audio.m_wLoopLevel = static_cast<u16>(m_tCurrent.nLoopLevel);
    // The callback runs with m_csInner held, so it must not call back into this port.
    m_pfnCallBack(m_nPort, &f, m_pUser);
    return 0;
}

// The lock is held except while waiting, so SetCallBack, input and the destructor all wait for an
// encode in progress.
void CAudEncPort::WorkerMain() {
    std::unique_lock lk(m_csInner);
    for (;;) {
        m_cvQueued.wait(lk, [this] { return m_bStop || (m_dwRead + 1) % AE_QUEUE_SLOTS != m_dwWrite; });
        // Stop wins over queued frames: anything still waiting is discarded.
        if (m_bStop) return;
        if (PopFrame() != 0) continue;
        const int r = AEEncProcessFrames();
        if (r != 0) std::printf("Encode Audio Frame error %d", r);
    }
}
