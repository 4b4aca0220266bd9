// Audio re-encoder: decoder port -> format converter -> encoder port.
#include "nexoplay/audioreencode.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audenc/vxaudioencode.h"
#include "auddec/vxaudiodecode.h"
#include "vxmedia/mediatype.h"
#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "platform/module.h"

namespace {

constexpr const char* kTag = "AudioReEncode";

// One row per target codec: the media type it is looked up by, and the sample rate, rate value and
// frame size that SetParam copies into the encoder settings.
struct TTarget {
    u32 dwType;
    u16 wSampleRate;
    u16 wBitrate;       // rate value: the encoder's bitrate field, in 10 bit/s (0 = its default)
    u32 dwFrameSamples; // per channel; 0 = 20 ms
};

// Every target is mono, 16 bits. G.722 is a 16 kHz codec. The G.726 rate
// values are their bitrates in the field's unit, so that the encoder codes
// the size the payload type names.
constexpr TTarget kTargets[] = {
    {MEDIA_TYPE_PCMU, 8000, 6400, 240},     {MEDIA_TYPE_PCMA, 8000, 6400, 240},
    {MEDIA_TYPE_G722, 16000, 6400, 576},    {MEDIA_TYPE_ADPCM, 8000, 4000, 256},
    {MEDIA_TYPE_G728, 8000, 1600, 80},      {MEDIA_TYPE_G7221C, 8000, 3200, 640},
    {MEDIA_TYPE_AACLC, 16000, 4800, 1024},  {MEDIA_TYPE_AMR, 8000, 670, 160},
    {MEDIA_TYPE_G726_16, 8000, 1600, 240},  {MEDIA_TYPE_G726_24, 8000, 2400, 240},
    {MEDIA_TYPE_G726_32, 8000, 3200, 240},  {MEDIA_TYPE_G726_40, 8000, 4000, 240},
    {MEDIA_TYPE_OPUS, 8000, 0, 0},
};

// Linear search of kTargets by media type; null means the type cannot be re-encoded, and SetParam
// answers that with 1.
const TTarget* FindTarget(u32 dwType) {
    for (const TTarget& t : kTargets)
        if (t.dwType == dwType) return &t;
    return nullptr;
}

template <class Fn>
Fn ProcEntry(const char* szName) {
    // Looks the entry point up on every call; null when the processing module is not loaded or
    // lacks the symbol, and callers treat null as failure.
    void* lib = Dll_AudProcModule();
    return lib ? reinterpret_cast<Fn>(plat::ModuleSymbol(lib, szName)) : nullptr;
}

}  // namespace

// Puts every member into its empty state without closing anything. Port numbers of -1 and a null
// converter handle mean none is open, and ClearParams turns the encoder type off, so Input and
// Output pass frames through.
void CAudioReEncode::Init() {
    m_nDecPort = m_nEncPort = -1;
    m_hAudProc = nullptr;
    m_dwProcRate = m_dwProcBits = m_dwProcChannels = 0;
    m_pPcm.reset();
    m_nPcmLen = 0;
    m_tPassFrame = tagRawData{};
    m_atOut.fill(tagRawData{});
    for (auto& p : m_apOutData) p.reset();
    ClearParams();
}

// Resets only the encoding settings and the running frame number and time; ports, buffers and the
// converter stay as they are.
void CAudioReEncode::ClearParams() {
    m_dwEncType = ENC_TYPE_OFF;
    m_wChannels = m_wBits = m_wSampleRate = m_wBitrate = 0;
    m_dwFrameSamples = 0;
    m_dwFrameNo = 0;
    m_qwTime = 0;
}

// Does nothing when no converter is open. Otherwise the handle and its remembered input format are
// cleared even when the close entry cannot be found, so the next OnPcm opens a fresh converter.
void CAudioReEncode::CloseConverter() {
    if (!m_hAudProc) return;
    if (auto fn = ProcEntry<PFN_AudProcClose>("AudProcClose")) fn(m_hAudProc);
    m_hAudProc = nullptr;
    m_dwProcRate = m_dwProcBits = m_dwProcChannels = 0;
}

void CAudioReEncode::Release() {
    CloseConverter();
    // The decoder port is closed and deleted only while the decode manager runs. Its number
    // becomes -1 either way, so Release may run again.
    if (m_nDecPort >= 0 && ADMgrIsStarted()) {
        ADMgrCloseAudio(m_nDecPort);
        ADMgrDelete(m_nDecPort);
    }
    m_nDecPort = -1;
    // VXAE_CloseAudio closes the port only while the encoder module runs.
    if (m_nEncPort >= 0) VXAE_CloseAudio(m_nEncPort);
    m_nEncPort = -1;
    m_pPcm.reset();
    m_nPcmLen = 0;
    // Queued encoded frames go with their buffers, so Output answers 1 until new frames are
    // encoded.
    m_atOut.fill(tagRawData{});
    for (auto& p : m_apOutData) p.reset();
}

int CAudioReEncode::SetParam(const __tVXFrameInfo* pParam) {
    // A null or unknown format, or an allocation failure below, leaves the encoder type off, so
    // Input passes frames through.
    ClearParams();
    // Null turns re-encoding off, drops the frame waiting to pass through, and still returns 0.
    if (!pParam) {
        m_tPassFrame = tagRawData{};
        NexoPrintLog(NEXO_LOG_WARN, kTag, "reset audio encode param\n");
        return 0;
    }
    const TTarget* t = FindTarget(pParam->m_dwFrameType);
    if (!t) return 1;

    // A known target first tears down the ports, converter and buffers of any earlier setting.
    Release();
    m_dwFrameNo = 0;
    m_qwTime = 0;
    for (u32 i = 0; i < OUT_SLOTS; ++i) {
        m_atOut[i] = tagRawData{};
        // Each output slot gets its own buffer of OUT_SLOT_SIZE bytes; 6 means an allocation
        // failed.
        m_apOutData[i].reset(new (std::nothrow) u8[OUT_SLOT_SIZE]);
        if (!m_apOutData[i]) return 6;
    }
    m_pPcm.reset(new (std::nothrow) u8[PCM_SIZE]);
    if (!m_pPcm) return 6;

    m_dwEncType = t->dwType;
    m_wSampleRate = t->wSampleRate;
    m_wBitrate = t->wBitrate;
    m_wChannels = 1;
    m_wBits = 16;
    // A zero frame size means 20 ms at the target rate. For example, Opus at 8000 Hz gives
    // 8000*20/1000 = 160 samples.
    m_dwFrameSamples = t->dwFrameSamples ? t->dwFrameSamples : t->wSampleRate * 20u / 1000u;

    // Ports are set up in order. The decoder is created, opened and given DecCallBack, then the
    // encoder is opened and given EncCallBack. A failure returns that call's code, and what is
    // already open is left for the next Release.
    if (!ADMgrIsStarted()) return VXAD_ERR_NOT_STARTED;
    if (const int r = ADMgrCreate(&m_nDecPort); r != 0) {
        m_nDecPort = -1;
        return r;
    }
    if (const int r = ADMgrOpenAudio(m_nDecPort); r != 0) return r;
    // The object itself is the user value, so it has to stay alive as long as either port can call
    // back.
    if (const int r = ADMgrSetAudioCallBack(m_nDecPort, &CAudioReEncode::DecCallBack, this); r != 0) return r;
    if (const int r = VXAE_OpenAudio(&m_nEncPort); r != 0) {
        m_nEncPort = -1;
        return r;
    }
    if (const int r = VXAE_SetAudioCallBack(m_nEncPort, &CAudioReEncode::EncCallBack, this); r != 0) return r;
    m_nPcmLen = 0;
    NexoPrintLog(NEXO_LOG_WARN, kTag, "set audio encode param,type:%d,sample rate:%d\n", m_dwEncType, m_wSampleRate);
    return 0;
}

int CAudioReEncode::Input(const tagRawData* pFrame) {
    if (!pFrame) return 1;
    // Every call empties the output slots first, so encoded frames that Output did not take before
    // the next Input are lost.
    for (auto& slot : m_atOut) slot.m_dwDataLen = 0;
    if (m_dwEncType == ENC_TYPE_OFF) {
        // Only the latest frame's record is kept. The struct copy carries the caller's data
        // pointer, not the bytes.
        m_tPassFrame = *pFrame;
        return 0;
    }
    // Returns 2 when encoding is on but SetParam did not finish opening both ports.
    if (m_nDecPort < 0 || m_nEncPort < 0) return 2;
    if (!ADMgrIsStarted()) return VXAD_ERR_NOT_STARTED;
    // Decoded PCM comes back through DecCallBack to OnPcm, which feeds the encoder. The encoder's
    // EncCallBack then reaches OnEncoded, which fills the slots that Output reads.
    return ADMgrInputAudioData(m_nDecPort, pFrame);
}

int CAudioReEncode::Output(tagRawData* pFrame) {
    if (!pFrame) return 1;
    if (m_dwEncType == ENC_TYPE_OFF) {
        // Each pass-through frame is returned once; 1 means nothing is waiting.
        if (m_tPassFrame.m_dwDataLen == 0) return 1;
        *pFrame = m_tPassFrame;
        m_tPassFrame.m_dwDataLen = 0;
        return 0;
    }
    // Slots are handed out lowest index first, one per call, with 1 once all are empty.
    for (auto& slot : m_atOut) {
        if (slot.m_dwDataLen == 0) continue;
        *pFrame = slot;
        slot.m_dwDataLen = 0;
        return 0;
    }
    return 1;
}

void CAudioReEncode::DecCallBack(int, const __tVXFrameInfo* pFrame, void* pUser) {
    static_cast<CAudioReEncode*>(pUser)->OnPcm(pFrame);
}

void CAudioReEncode::EncCallBack(int, const __tVXFrameInfo* pFrame, void* pUser) {
    static_cast<CAudioReEncode*>(pUser)->OnEncoded(pFrame);
}

int CAudioReEncode::OnPcm(const __tVXFrameInfo* pPcm) {
    // Returns 11 when there is no PCM buffer, that is, when SetParam has not run or failed before
    // allocating it.
    if (!m_pPcm) return 11;
    const u32 dwLen = pPcm->m_dwLength;
    // The check uses the input length, also when the data will be converted, so an input that
    // would not fit is dropped whole.
    if (m_nPcmLen + dwLen > PCM_SIZE) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "buffer overflow.");
        return 11;
    }
    const u32 dwInRate = pPcm->audio.m_wSampleRate, dwInBits = pPcm->audio.m_wBitsPerSample, dwInChannels = pPcm->audio.m_wChannels;
    if (dwInRate == m_wSampleRate && dwInBits == m_wBits && dwInChannels == m_wChannels) {
        std::memcpy(m_pPcm.get() + m_nPcmLen, pPcm->m_pData, dwLen);
        m_nPcmLen += dwLen;
    } else {
        // A converter opened for another input format is closed, then reopened below with zeroed
        // sample counters.
        if (m_hAudProc &&
            (dwInRate != m_dwProcRate || dwInBits != m_dwProcBits || dwInChannels != m_dwProcChannels))
            CloseConverter();
        if (!m_hAudProc) {
            const TAudProcOpenParam open{40, 0, dwLen, dwInRate, dwInBits, dwInChannels, m_wSampleRate, m_wBits,
                                         m_wChannels, 0};
            if (AudProcOpen(&m_hAudProc, &open, 1) != 0 || !m_hAudProc) {
                m_hAudProc = nullptr;
                NexoPrintLog(NEXO_LOG_ERROR, kTag, "audio proc open failed\n");
                return 8;
            }
            m_dwProcRate = dwInRate;
            m_dwProcBits = dwInBits;
            m_dwProcChannels = dwInChannels;
            m_qwProcIn = m_qwProcOut = 0;
        }
        // The converter hands out exactly the length it is asked for: ask for
        // what the input makes at the target rate, counted since it opened,
        // so no fraction of a sample is lost or made up over time.
        const u32 dwInBlock = dwInChannels * dwInBits / 8;
        const u32 dwOutBlock = u32{m_wChannels} * m_wBits / 8;
        // The counters are in sample frames. Input frames are summed since the converter opened,
        // and the output due is that total scaled by the two rates. Example: 960 bytes of 48000 Hz
        // mono 16-bit input is 480 frames. At 8000 Hz that is 480*8000/48000 = 80 frames, so 160
        // bytes are asked for.
        m_qwProcIn += dwInBlock ? dwLen / dwInBlock : 0;
        const u64 qwDue = m_qwProcIn * m_wSampleRate / dwInRate;
        // The request is capped at the whole output frames that still fit in the PCM buffer.
        const u32 dwAsk = static_cast<u32>(std::min<u64>((qwDue - m_qwProcOut) * dwOutBlock,
                                                         (PCM_SIZE - m_nPcmLen) / dwOutBlock * dwOutBlock));
        m_qwProcOut += dwAsk / dwOutBlock;
        const TAudProcInput in{32, pPcm->m_pData, m_pPcm.get() + m_nPcmLen, dwLen, dwAsk, 16, 16, 0};
        TAudProcOutput out{16, 0, {0, 0}};
        auto fn = ProcEntry<PFN_AudProcess>("AudProcess");
        if (!fn || fn(m_hAudProc, &in, &out) != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "audio proc failed\n");
            return 8;
        }
        // No more than the amount asked for is added, even if the converter reports a longer
        // output.
        m_nPcmLen += std::min(out.dwOutLength, dwAsk);
    }

    const u32 dwBytes = u32{m_wBits} / 8 * m_wChannels;
    const u32 dwFrame = m_dwFrameSamples * dwBytes;
    // A frame's length in whole milliseconds. For example, 240 samples of mono 16-bit at 8000 Hz
    // is 480 bytes, and 480*1000/(2*8000) = 30 ms.
    const u32 dwMs = dwFrame * 1000 / (dwBytes * m_wSampleRate);
    u32 dwAt = 0;
    // Cuts every whole frame in the buffer. Each frame gets the next frame number and the running
    // time, which grows by dwMs per frame.
    while (m_nPcmLen - dwAt >= dwFrame) {
        __tVXFrameInfo info{};
        info.m_pData = m_pPcm.get() + dwAt;
        info.m_dwLength = dwFrame;
        info.m_dwKind = 1;
        info.m_dwFrameId = m_dwFrameNo++;
        info.m_qwNetTimeStamp = m_qwTime;
        info.m_dwFrameType = m_dwEncType;
        info.audio.m_wChannels = m_wChannels;
        info.audio.m_wBitsPerSample = m_wBits;
        info.audio.m_wSampleRate = m_wSampleRate;
        info.audio.m_wBitrate = m_wBitrate;
        // An encoder error is only logged; the frame still counts, so numbering and time go on.
        if (const int r = VXAE_InputAudioData(m_nEncPort, &info); r != 0)
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "audio encode data failed %d\n", r);
        dwAt += dwFrame;
        m_qwTime += dwMs;
    }
    // The remainder, shorter than a frame, moves to the front of the buffer for the next call.
    m_nPcmLen -= dwAt;
    std::memmove(m_pPcm.get(), m_pPcm.get() + dwAt, m_nPcmLen);
    return 0;
}

void CAudioReEncode::OnEncoded(const __tVXFrameInfo* pFrame) {
    // A frame larger than a slot is dropped, and so is one that arrives while every slot is full.
    if (pFrame->m_dwLength > OUT_SLOT_SIZE) return;
    for (u32 i = 0; i < OUT_SLOTS; ++i) {
        tagRawData& slot = m_atOut[i];
        // A slot is free when its length is zero and it has a buffer.
        if (slot.m_dwDataLen != 0 || !m_apOutData[i]) continue;
        std::memcpy(m_apOutData[i].get(), pFrame->m_pData, pFrame->m_dwLength);
        slot = tagRawData{};
        slot.m_pbyData = m_apOutData[i].get();
        slot.m_dwMediaType = pFrame->m_dwFrameType;
        slot.m_dwDataLen = pFrame->m_dwLength;
        slot.m_dwFrameId = pFrame->m_dwFrameId;
        // The 32-bit stamp keeps only the low bits; the full value stays in m_qwRawTimeStamp.
        slot.m_dwTimeStamp = static_cast<u32>(pFrame->m_qwNetTimeStamp);
        slot.m_qwRawTimeStamp = pFrame->m_qwNetTimeStamp;
        slot.audio.m_wChannels = pFrame->audio.m_wChannels;
        slot.audio.m_wSampleRate = pFrame->audio.m_wSampleRate;
        slot.audio.m_wBitsPerSample = pFrame->audio.m_wBitsPerSample;
        return;
    }
}
