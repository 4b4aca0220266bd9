// One audio decoder port: codec open and close, decoding a frame, and the
// two-stream ADPCM mix through a second codec and the mixer.
#include <algorithm>
#include <cstring>
#include <utility>

#include "addec.h"
#include "audio_dsp.h"
#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "platform/module.h"

namespace {

constexpr const char* kTag = "AudioDecode";
constexpr int kMixWeight = 85;  // each stream at about a third

// AAC sampling-frequency index of a rate; false for a rate without one here.
bool AacFreqIndex(u32 dwRate, u32* pIndex) {
    switch (dwRate) {
    case 96000: *pIndex = 0; return true;
    case 48000: *pIndex = 3; return true;
    case 44100: *pIndex = 4; return true;
    case 32000: *pIndex = 5; return true;
    case 24000: *pIndex = 6; return true;
    case 16000: *pIndex = 8; return true;
    case 8000: *pIndex = 11; return true;
    default: return false;
    }
}

// Closes a codec through the loaded library's own entry point; -1 when the
// library or the entry point is missing.
int CloseCodec(HVXAUDCODEC h) {
    void* lib = Dll_AudCodecModule();
    auto fn = lib ? reinterpret_cast<PFN_AudDecClose>(plat::ModuleSymbol(lib, "AudDecClose")) : nullptr;
    return fn ? fn(h) : -1;
}

// Opens a codec of the library: 0 with *ph set, else the library's answer
// (-1 for a success without a handle).
int OpenCodec(u32 dwCodec, i32 nBitrate, const void* pCodecParam, HVXAUDCODEC* ph) {
    const TAudDecParam param{sizeof(TAudDecParam), dwCodec, nBitrate, 0, pCodecParam};
    TAudDecOpenOutput out{sizeof(TAudDecOpenOutput), {0, 0, 0}};
    HVXAUDCODEC h = nullptr;
    const int r = AudDecOpen(&h, &param, &out);
    if (r != 0) return r;
    if (!h) return -1;
    *ph = h;
    return 0;
}

}  // namespace

int CAudDecPort::ADDecOpen(const TADCodecRec& rec) {
    m_dwDecoded = m_dwFailed = 0;
    m_dwWrite = 1;
    m_dwRead = 0;
    const TAudDecOpusParam opus{rec.dwSampleRate, rec.dwChannels};
    const int r = OpenCodec(rec.dwCodecIndex, rec.nBitrate, rec.dwCodecIndex == VXAC_CODEC_OPUS ? &opus : nullptr,
                            &m_hCodec);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]Aud Dec Open Dec failed.Ret=%d", m_nPort, r);
        return VXAD_ERR_OPEN;
    }
    return 0;
}

int CAudDecPort::ADDecClose() {
    if (!m_hCodec) return VXAD_ERR_CLOSE;
    int ret = 0;
    // Each handle is forgotten whatever its close answered: never closed twice.
    if (const int r = CloseCodec(std::exchange(m_hCodec, nullptr)); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]Aud Dec Close failed.Ret=%d", m_nPort, r);
        ret = VXAD_ERR_CLOSE;
    }
    if (m_hMixCodec) {
        if (const int r = CloseCodec(std::exchange(m_hMixCodec, nullptr)); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]Aud Dec Mix Close failed.Ret=%d", m_nPort, r);
            ret = VXAD_ERR_CLOSE;
        }
    }
    if (m_hMixer) {
        if (const int r = AudMixClose(std::exchange(m_hMixer, nullptr)); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d] AudMixClose failed.Ret=%d", m_nPort, r);
            ret = VXAD_ERR_CLOSE;
        }
    }
    return ret;
}

int CAudDecPort::ADDecDecodeAFrame(const TDecodeArgs& a) {
    if (!m_hCodec) return VXAD_ERR_OPEN;
    if (!a.pfnCallBack) return VXAD_ERR_NULL;
    const TADFrame& f = m_tCurrent;
    u32 dwFreqIndex = 0;
    if (f.dwCodecIndex == VXAC_CODEC_AACLC && !AacFreqIndex(f.dwSampleRate, &dwFreqIndex)) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]get aaclc sample fre failed", m_nPort);
        return VXAD_ERR_FORMAT;
    }
    // A two-stream ADPCM frame gives only its first half to this codec; any
    // other frame is decoded whole.
    const bool bTwoStream = f.dwCodecIndex == VXAC_CODEC_ADPCM && f.dwLen == AD_MIX_FRAME;
    const u32 dwLen = bTwoStream ? AD_MIX_HALF : f.dwLen;
    const TAudDecInput in{sizeof(TAudDecInput), f.abyData.data(), dwLen, m_abyOut.data(), AD_OUT_SIZE, dwLen,
                          dwFreqIndex, f.wChannels, 0};
    TAudDecOutput out{sizeof(TAudDecOutput), 0, {0, 0}};
    if (const int r = AudDecProcess(m_hCodec, &in, &out); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]Aud Dec A Frame failed.Ret=%d,FrameId:%d,FrameLen:%d,EncType:%d",
                     m_nPort, r, f.dwFrameId, f.dwLen, f.dwCodecIndex);
        ++m_dwFailed;
        return VXAD_ERR_DECODE;
    }
    ++m_dwDecoded;
    // The codec library gives 16-bit PCM whatever the compressed frame's
    // bits field says.
    constexpr u16 kPcmBits = 16;
    u32 dwSamples = std::min<u32>(out.dwSamples, AD_OUT_SIZE / 2);
    bool bMixed = false;
    if (bTwoStream && a.nDemux == 0) {
        if (const int r = ADDecMixDecode(&dwSamples, &bMixed); r != 0) return r;
    }

    __tVXFrameInfo info{};
    info.m_pData = bMixed ? m_abyMix.data() : m_abyOut.data();
    info.m_dwLength = dwSamples * kPcmBits / 8;
    info.m_dwKind = 1;
    info.m_dwFrameId = f.dwFrameId;
    info.m_qwNetTimeStamp = f.dwTimeStamp;
    info.m_qwMediaTimeStamp = f.qwRawTimeStamp;
    info.m_dwFrameType = 0;
    info.audio.m_wChannels = f.wChannels;
    info.audio.m_wBitsPerSample = kPcmBits;
    info.audio.m_wSampleRate = static_cast<u16>(f.dwSampleRate);
    NexoPrintLog(NEXO_LOG_FRAME, kTag, "[%d]Aud Dec Decoded a frame.FrameId:%d,FrameLen:%d", m_nPort, f.dwFrameId,
                 f.dwLen);
    a.pfnCallBack(m_nPort, &info, a.pUser);
    return 0;
}

int CAudDecPort::ADDecMixDecode(u32* pdwSamples, bool* pbMixed) {
    *pbMixed = false;
    if (!m_hMixCodec) {
        if (const int r = OpenCodec(VXAC_CODEC_ADPCM, 0, nullptr, &m_hMixCodec); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]Aud MixDec Open Dec failed.Ret=%d", m_nPort, r);
            return VXAD_ERR_OPEN;
        }
    }
    if (!m_hMixer) {
        const TAudMixParam none{};
        if (const int r = AudMixOpen(&m_hMixer, &none, nullptr); r != 0) {
            m_hMixer = nullptr;
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]Aud Open Mix failed.Ret=%d", m_nPort, r);
            return VXAD_ERR_OPEN;
        }
    }
    TADFrame& f = m_tCurrent;
    // The second stream travels with the words at 24 and 28 exchanged.
    u8* second = f.abyData.data() + AD_MIX_HALF;
    u8 word[4];
    std::memcpy(word, second + 24, 4);
    std::memmove(second + 24, second + 28, 4);
    std::memcpy(second + 28, word, 4);
    const TAudDecInput in{sizeof(TAudDecInput), second, AD_MIX_HALF, m_abyMixOut.data(), AD_MIX_OUT_SIZE,
                          AD_MIX_HALF, 0, f.wChannels, 0};
    TAudDecOutput out{sizeof(TAudDecOutput), 0, {0, 0}};
    if (const int r = AudDecProcess(m_hMixCodec, &in, &out); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]Aud Dec A Frame failed.Ret=%d,FrameId:%d,FrameLen:%d,EncType:%d",
                     m_nPort, r, f.dwFrameId, f.dwLen, f.dwCodecIndex);
        return VXAD_ERR_DECODE;
    }
    TAudMixInput first{m_abyOut.data(), kMixWeight};
    TAudMixInput other{m_abyMixOut.data(), kMixWeight};
    TAudMixInput* inputs[32] = {&first, &other};
    TAudMixOutput mix{m_abyMix.data()};
    // Both halves are 160 bytes and give as many samples; never read past
    // what either gave.
    const u32 dwCount = std::min({*pdwSamples, out.dwSamples, AD_MIX_OUT_SIZE / 2});
    const TAudMixParam param{2, inputs, 3, nullptr, &mix, dwCount};
    if (const int r = AudMixProcess(m_hMixer, &param, nullptr); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]Aud Process Mix failed.Ret=%d", m_nPort, r);
        return VXAD_ERR_OPEN;
    }
    *pbMixed = true;
    *pdwSamples = dwCount;
    return 0;
}
